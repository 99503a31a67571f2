#!/usr/bin/env python3
# Writes seeds for fuzz_ntfs_logapply: an MFT record with a resident value
# and an index root and the log records that update and extend them, an index
# block with an entry added, and a bitmap page with bits set.
# Usage: mkntfslogapplyseed.py DIR
import os
import struct
import sys


def pad8(b):
    return b + b'\0' * (-len(b) % 8)


def log_record(redo_op, undo_op, redo, undo, ro, ao, lcns=1):
    header = 0x28 if lcns <= 1 else 0x20 + 8 * lcns
    redo_p, undo_p = pad8(redo), pad8(undo)
    h = struct.pack('<HHHHHHHHHHHHQ', redo_op, undo_op, header, len(redo), header + len(redo_p), len(undo),
                    0x18, lcns, ro, ao, 0, 0, 0)
    h += b''.join(struct.pack('<Q', 100 + i) for i in range(max(lcns, 1)))
    return h[:header] + redo_p + undo_p


def name_entry(record, name, flags=0):
    key = struct.pack('<Q', 5) + bytes(range(56)) + bytes([len(name), 1]) + name.encode('utf-16-le')
    e = pad8(b'\0' * 16 + key)
    e = struct.pack('<QHHH', record | 1 << 48, len(e), len(key), flags) + e[14:]
    return e


LAST = struct.pack('<QHHH', 0, 16, 0, 2) + b'\0' * 2


def resident(type_, value, name=''):
    name_b = name.encode('utf-16-le')
    voff = 24 + len(pad8(name_b)) if name else 24
    a = bytearray(pad8(b'\0' * voff + value))
    struct.pack_into('<IIBBHHHIH', a, 0, type_, len(a), 0, len(name), 24 if name else 0, 0, 0, len(value), voff)
    a[24:24 + len(name_b)] = name_b
    return bytes(a)


def mft_record(attrs):
    r = bytearray(1024)
    struct.pack_into('<4sHHQHHHHII', r, 0, b'FILE', 0x30, 3, 0x100, 5, 1, 0x38, 1, 0, 1024)
    at = 0x38
    offsets = []
    for i, a in enumerate(attrs):
        offsets.append(at)
        r[at:at + len(a)] = a
        struct.pack_into('<H', r, at + 14, i)
        at += len(a)
    struct.pack_into('<I', r, at, 0xFFFFFFFF)
    struct.pack_into('<I', r, 24, at + 8)
    struct.pack_into('<H', r, 40, len(attrs))
    return bytes(r), offsets


def seed(flags, record, target):
    return bytes([flags]) + struct.pack('<H', len(record)) + record + target


entries = name_entry(20, 'alpha.txt') + LAST
root_value = struct.pack('<IIIB3x', 0x30, 1, 4096, 1) + struct.pack('<IIIB3x', 16, 16 + len(entries),
                                                                        16 + len(entries), 0) + entries
rec, at = mft_record([resident(0x10, b'\x11' * 0x48), resident(0x90, root_value, '$I30'), resident(0x100, b'\x33' * 8)])

block = bytearray(4096)
struct.pack_into('<4sHHQQ', block, 0, b'INDX', 0x28, 9, 0x100, 0)
struct.pack_into('<IIIB', block, 0x18, 0x28, 0x28 + len(entries), 4096 - 0x18, 0)
block[0x40:0x40 + len(entries)] = entries
usn = b'\x01\x00'
block[0x28:0x2A] = usn
for i in range(8):
    tail = 512 * (i + 1) - 2
    block[0x2A + 2 * i:0x2C + 2 * i] = block[tail:tail + 2]
    block[tail:tail + 2] = usn

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    'resident-value': seed(0, log_record(7, 7, b'\x44' * 40, b'\x33' * 8, at[2], 0x18 + 8), rec),
    'root-entry': seed(0, log_record(0x0C, 0x0D, name_entry(22, 'gamma.txt'), b'', at[1],
                                     24 + 8 + 0x20 + len(name_entry(20, 'alpha.txt'))), rec),
    'index-block': seed(2, log_record(0x0E, 0x0F, name_entry(22, 'gamma.txt'), b'', 0, 0x40), bytes(block)),
    'bitmap': seed(4, log_record(0x15, 0x16, struct.pack('<II', 13, 70), struct.pack('<II', 13, 70), 0, 0),
                   b'\0' * 4096),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
