#!/usr/bin/env python3
"""Fails when a room of the file layer includes a room above it.

The order of the rooms is the table at the top of engine/file/file4.cpp
(lines "//   name.cpp  ..." or "//   name.h  ...", the entry points first). A
file of a room (its .cpp and .h) may include the headers of its own room
and of the rooms after it in the table. Files of engine/file/ outside the
table use the entry points from above and may include any room, but no room
may include them.
"""
import pathlib
import re
import sys

ROOM = re.compile(r"^//\s{2,}(\w+)\.(?:cpp|h)\s")
INCLUDE = re.compile(r'^\s*#\s*include\s+"file/(\w+)\.h"')


def main(root):
    folder = pathlib.Path(root) / "engine" / "file"
    order = []
    for line in (folder / "file4.cpp").read_text().splitlines():
        if not line.startswith("//"):
            break
        match = ROOM.match(line)
        if match:
            order.append(match.group(1))
    if "file4" not in order or len(order) < 2:
        print("engine/file/file4.cpp: no table of rooms at the top")
        return 1
    rank = {name: i for i, name in enumerate(order)}
    faults = []
    for source in sorted(folder.iterdir()):
        if source.suffix not in (".h", ".cpp"):
            continue
        own = rank.get(source.stem)
        for number, line in enumerate(source.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or own is None:
                continue
            theirs = rank.get(match.group(1))
            if theirs is None:
                faults.append(f"engine/file/{source.name}:{number}: {match.group(1)}.h is not a room")
            elif theirs < own:
                faults.append(f"engine/file/{source.name}:{number}: {match.group(1)}.h is a room above")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]))
