#!/usr/bin/python3
"""Reads a table the maintenance program wrote with dbfread, an independent
xBase reader, and compares every record and memo value with what the run
must have made of the table it was given.

usage: dbfread_check.py BEFORE_DIR AFTER_DIR

BEFORE_DIR holds the table as it was before the run, AFTER_DIR the same
table after it. Expected: the live records of BEFORE in their order, the
deleted ones gone, each empty bookkeeping field filled with its default
(_OBJECTID with a fresh identifier whose third group of four hex digits is
the record's visit count), and every other value, memo values included,
unchanged. Prints one line per difference; exit status 0 when there is none.
"""
import os
import re
import sys

from dbfread import DBF

DEFAULTS = {"_OWNER": "_KORAX", "_PUBLIC": "T", "_TYPE": "E", "_CLASS": "1"}
OBJECT_ID = re.compile(r"[0-9a-f]{16}")


def table(directory):
    for name in os.listdir(directory):
        if name.lower() == "ldapext.dbf":
            return DBF(os.path.join(directory, name), encoding="cp1252", char_decode_errors="strict")
    sys.exit("no ldapext.dbf in " + directory)


def main():
    before, after = table(sys.argv[1]), table(sys.argv[2])
    expected = list(before.records)
    got = list(after.records)
    problems = []
    if before.field_names != after.field_names:
        problems.append("fields %r, expected %r" % (after.field_names, before.field_names))
    if after.header.numrecords != len(got):
        problems.append("header count %d, %d records" % (after.header.numrecords, len(got)))
    if len(after.deleted) != 0:
        problems.append("%d deleted records left" % len(after.deleted))
    if len(got) != len(expected):
        problems.append("%d records, expected %d" % (len(got), len(expected)))
    for k, (old, new) in enumerate(zip(expected, got)):
        want = dict(old)
        for name, text in DEFAULTS.items():
            if name in want and want[name] == "":
                want[name] = text
        if want.get("_OBJECTID") == "":
            oid = new.get("_OBJECTID", "")
            if not OBJECT_ID.fullmatch(oid) or oid[8:12] != "%04x" % (k % 65536):
                problems.append("record %d: _OBJECTID %r is not a fresh identifier" % (k + 1, oid))
            want["_OBJECTID"] = oid
        for name in before.field_names:
            if want[name] != new[name]:
                problems.append("record %d: %s is %r, expected %r" % (k + 1, name, new[name], want[name]))
    memo = sum(1 for r in got for f in after.fields if f.type == "M" and r[f.name] not in (None, ""))
    for line in problems[:20]:
        print(line)
    if problems:
        sys.exit(1)
    print("%d records, %d memo values agree" % (len(got), memo))


if __name__ == "__main__":
    main()
