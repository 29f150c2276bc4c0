#!/usr/bin/env python3
"""Runs a program with its standard error (and standard output, unless
--pipe-out) on a pseudo-terminal, in a directory.

    pty_run.py [--pipe-out] OUTDIR DIR PROGRAM [ARG...]

Writes what the terminal received to OUTDIR/terminal and, with --pipe-out,
the program's standard output to OUTDIR/stdout; exits with the program's
exit status."""
import os
import pty
import select
import sys


def main():
    args = sys.argv[1:]
    pipe_out = args[0] == "--pipe-out"
    if pipe_out:
        args = args[1:]
    outdir, workdir, program = args[0], args[1], args[2:]
    out_r, out_w = os.pipe() if pipe_out else (None, None)
    pid, fd = pty.fork()
    if pid == 0:
        if pipe_out:
            os.dup2(out_w, 1)
            os.close(out_r)
            os.close(out_w)
        os.chdir(workdir)
        os.execv(program[0], program)
    if pipe_out:
        os.close(out_w)
    terminal, stdout = b"", b""
    open_fds = [fd] + ([out_r] if pipe_out else [])
    while open_fds:
        ready, _, _ = select.select(open_fds, [], [])
        for r in ready:
            try:
                data = os.read(r, 65536)
            except OSError:  # the terminal's other side is gone
                data = b""
            if not data:
                open_fds.remove(r)
            elif r == fd:
                terminal += data
            else:
                stdout += data
    _, status = os.waitpid(pid, 0)
    with open(os.path.join(outdir, "terminal"), "wb") as f:
        f.write(terminal)
    if pipe_out:
        with open(os.path.join(outdir, "stdout"), "wb") as f:
            f.write(stdout)
    sys.exit(os.waitstatus_to_exitcode(status))


main()
