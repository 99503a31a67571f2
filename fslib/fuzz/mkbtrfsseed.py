#!/usr/bin/env python3
# Turns a Btrfs image into the sparse record form fuzz_btrfs_volume reads:
# records of (u64 LE device offset, u16 LE length, bytes) over the non-zero
# runs of the image. Usage: mkbtrfsseed.py IMAGE SEED
import struct
import sys

BLOCK = 4096
GAP = 16  # zero bytes that end a run

def runs(data):
    for base in range(0, len(data), BLOCK):
        block = data[base:base + BLOCK]
        if not any(block):
            continue
        i = 0
        while i < len(block):
            if block[i] == 0:
                i += 1
                continue
            end, zeros, k = i, 0, i
            while k < len(block):
                if block[k]:
                    end, zeros = k + 1, 0
                else:
                    zeros += 1
                    if zeros > GAP:
                        break
                k += 1
            yield base + i, block[i:end]
            i = end

def main():
    data = open(sys.argv[1], 'rb').read()
    with open(sys.argv[2], 'wb') as out:
        for offset, chunk in runs(data):
            out.write(struct.pack('<QH', offset, len(chunk)) + chunk)

if __name__ == '__main__':
    main()
