#!/usr/bin/env python3
"""Fails when an #include "..." under engine/, app/, tools/ or bench/ points up the stack.

Each source file gets the level of the first pattern below that matches its
path; an include may name a file on its own level or a lower one. The program,
the tools and the benchmarks reach the engine only through tessaly.h, and
may also use the header-only byte layouts in engine/format/.
"""
import fnmatch
import pathlib
import re
import sys

# One row per folder, bottom of the stack first: (pattern relative to the
# repository root, level). A file may include its own folder and the folders
# below it.
LAYERS = [
    ("engine/platform/*", 10),   # the operating system
    ("engine/format/*", 15),     # header-only byte layouts of the files and their byte coding
    ("engine/context/*", 20),    # errors, pools, lists, settings, the helper thread
    ("engine/values/*", 30),     # dates and collating sequences
    ("engine/file/*", 40),       # files, locks, workers, block cache, file images
    ("engine/record/*", 50),     # table and field structures, field types, numbers, record reads
    ("engine/memo/*", 60),       # memo files and memo fields
    ("engine/expr/*", 70),       # expressions
    ("engine/index/*", 80),      # index files, tags, keys, the external sort
    ("engine/log/*", 90),        # the shared log file
    ("engine/table/*", 100),     # open, write, pack, rebuild, navigation, locks, transactions
    ("engine/start/*", 110),     # the context's start and teardown
    ("engine/objects/*", 120),   # the object layer
    ("engine/tessaly.h", 130),   # the public header
    ("app/*", 200),
    ("tools/*", 200),
    ("bench/*", 200),
]

PUBLIC_ONLY = ("app/", "tools/", "bench/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def level(path):
    for pattern, lvl in LAYERS:
        if fnmatch.fnmatch(path, pattern):
            return lvl
    return None


def main(root):
    root = pathlib.Path(root)
    faults = []
    for top in ("engine", "app", "tools", "bench"):
        for source in sorted((root / top).rglob("*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            rel = source.relative_to(root).as_posix()
            own = level(rel)
            if own is None:
                faults.append(f"{rel}: no level in the layer table")
                continue
            for number, line in enumerate(source.read_text().splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                name = match.group(1)
                sibling = (source.parent / name).relative_to(root).as_posix()
                if (root / sibling).exists() and not sibling.startswith("engine/"):
                    target = sibling                  # the program's own headers
                elif rel.startswith(("bench/", "tools/")) and (root / "app" / name).exists():
                    target = "app/" + name            # the program's run and its error hook
                elif (root / "engine" / name).exists():
                    target = "engine/" + name
                else:
                    faults.append(f"{rel}:{number}: {name} not found")
                    continue
                if (rel.startswith(PUBLIC_ONLY) and target.startswith("engine/") and target != "engine/tessaly.h"
                        and not target.startswith("engine/format/")):
                    faults.append(f"{rel}:{number}: {name} is an engine internal; include tessaly.h")
                    continue
                theirs = level(target)
                if theirs is None or theirs > own:
                    faults.append(f"{rel}:{number}: {name} (level {theirs}) points up from level {own}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]))
