#!/usr/bin/env python3
# Fills a mounted NTFS volume with one-cluster files, deletes every other one
# and writes a file "big" into the holes, so that it ends up in many fragments.
import os
import sys

mount, cluster = sys.argv[1], int(sys.argv[2])
block = b'y' * cluster
n = 0
try:
    while True:
        with open(f'{mount}/f{n}', 'wb') as f:
            f.write(block)
        n += 1
except OSError:
    pass
for i in range(0, n, 2):
    os.remove(f'{mount}/f{i}')
free = os.statvfs(mount).f_bavail * os.statvfs(mount).f_frsize // cluster
try:
    with open(f'{mount}/big', 'wb') as f:
        for i in range(max(free - 8, 1)):
            f.write(block)
except OSError:
    pass
