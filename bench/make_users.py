#!/usr/bin/env python3
"""Writes a users file of N records with varied names, levels and counts."""
import random
import struct
import sys

def main():
    count, path = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(count)
    template = bytearray(152)
    with open(path, "wb") as out:
        for n in range(count):
            r = bytearray(template)
            name = ("USER %d" % n).encode()
            r[0:len(name)] = name
            r[25:25 + 12] = b"SOMEWHERE, X"
            r[87:95] = b"04-18-87"
            struct.pack_into("<hhhhh", r, 119, rng.randrange(1, 120), rng.randrange(0, 3000), 0, rng.randrange(0, 5000), 0)
            struct.pack_into("<hh", r, 145, rng.randrange(0, 400), rng.randrange(0, 400))
            out.write(r)

main()
