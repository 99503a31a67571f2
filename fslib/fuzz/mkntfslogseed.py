#!/usr/bin/env python3
# Writes a small $LogFile seed for fuzz_ntfs_logfile: both restart pages with
# the NTFS client in use, and two record pages holding the client's restart
# area, a transaction table dump, commits and a record continued on the next
# page. The fuzz target pads its input with 0xFF to 256 KiB, the log size the
# LSNs here assume. Usage: mkntfslogseed.py SEED
import struct
import sys

PAGE, FIRST, DATA_OFF, SIZE = 4096, 0x4000, 0x40, 0x40000
F, SEQ_BITS, SEQ = 15, 49, 2
log = bytearray(b'\xff' * (FIRST + 2 * PAGE))
pages = {}
at = FIRST + DATA_OFF


def lsn_of(offset):
    return (SEQ << F) + offset // 8


def append(data, prev=0, undo_next=0, transaction=24):
    global at
    at = (at + 7) & ~7
    lsn = lsn_of(at)
    rec = bytearray(struct.pack('<QQQIHHIIH6x', lsn, prev, undo_next, len(data), 0, 0, 1, transaction, 0)) + data
    if PAGE - at % PAGE < len(rec):
        rec[0x28] = 1
    done = 0
    while True:
        page = at & ~(PAGE - 1)
        piece = min(len(rec) - done, PAGE - at % PAGE)
        log[at:at + piece] = rec[done:done + piece]
        info = pages.setdefault(page, {'last': 0, 'end': 0, 'ends': 0, 'next': 0})
        info['last'] = lsn
        done += piece
        at += piece
        if done == len(rec):
            info.update(end=lsn, ends=1, next=((at + 7) & ~7) - page)
            return lsn
        at = page + PAGE + DATA_OFF


def protect(offset, usa, count):
    usn = 1
    struct.pack_into('<H', log, offset + usa, usn)
    for i in range(1, count):
        tail = offset + i * 512 - 2
        log[offset + usa + 2 * i:offset + usa + 2 * i + 2] = log[tail:tail + 2]
        struct.pack_into('<H', log, tail, usn)


def ntfs_record(redo, undo, redo_data=b'', target=0, lcns=0):
    header = struct.pack('<12HQ', redo, undo, 0x28, len(redo_data), 0x28, 0, target, lcns, 0, 0, 0, 0, 0)
    return header + bytes(8) + redo_data


table = struct.pack('<HHH6xIII', 40, 2, 1, 0xFFFFFFFF, 24 + 40, 24 + 40)
table += struct.pack('<IB3xQQQII', 0xFFFFFFFF, 1, 0, 0, 0, 0, 0) + bytes(40)
dump = append(ntfs_record(0x20, 0, table))
area = bytearray(0x40)
struct.pack_into('<IIQ', area, 0, 1, 0, 0)
struct.pack_into('<Q', area, 0x28, dump)
struct.pack_into('<I', area, 0x3C, len(table))
first = append(ntfs_record(0x1A, 0))
restart = append(bytes(area), first)
big = append(ntfs_record(0, 0, bytes(0xF80)), restart, restart)
last = append(ntfs_record(0x1A, 0), big, big)

for page, info in pages.items():
    struct.pack_into('<IHHQIHHH6xQ', log, page, 0x44524352, 0x28, PAGE // 512 + 1, info['last'], info['ends'],
                     1, 1, info['next'], info['end'])
    protect(page, 0x28, PAGE // 512 + 1)
for offset in (0, PAGE):
    log[offset:offset + PAGE] = bytes(PAGE)
    struct.pack_into('<IHHQIIHHH', log, offset, 0x52545352, 0x1E, PAGE // 512 + 1, 0, PAGE, PAGE, 0x30, 1, 1)
    ra = offset + 0x30
    struct.pack_into('<QHHHHIHHQIHHI', log, ra, last, 1, 0xFFFF, 0, 0, SEQ_BITS, 0xA0, 0x40, SIZE, 0x28, 0x30,
                     DATA_OFF, 1)
    struct.pack_into('<QQHHHxxxxxxI', log, ra + 0x40, dump, restart, 0xFFFF, 0xFFFF, 0, 8)
    log[ra + 0x60:ra + 0x68] = 'NTFS'.encode('utf-16-le')
    protect(offset, 0x1E, PAGE // 512 + 1)
with open(sys.argv[1], 'wb') as out:
    out.write(log)
