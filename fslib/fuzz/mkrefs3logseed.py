#!/usr/bin/env python3
"""Writes the redo-log seeds of fuzz_refs3_volume (the formatter's volume,
areas 14 and 15): patch lists whose record page the target seals with the
log's identity and checksum. Run once from this folder; the seeds are kept."""
import struct


def op(kind, flags, key, fields, generation=9):
    key_table = 56
    field_table = key_table + 8
    o = bytearray(field_table + 8 * len(fields))
    struct.pack_into('<IIIII', o, 4, kind, 1, key_table, len(fields), field_table)
    struct.pack_into('<Q', o, 32, generation)
    struct.pack_into('<I', o, 44, flags)

    def place(entry, b):
        struct.pack_into('<II', o, entry, len(o), len(b))
        o.extend(b)
        while len(o) % 8:
            o.append(0)
    place(key_table, key)
    for i, f in enumerate(fields):
        place(field_table + 8 * i, f)
    struct.pack_into('<I', o, 0, len(o))
    return bytes(o)


def block(ops):
    body = b''.join(ops)
    return struct.pack('<II', len(body), 8) + body


def top_key(schema, first, second):
    return struct.pack('<III', 0, schema, 0) + struct.pack('<QQ', first, second)


def record_page(data, lsn=1):
    r = bytearray(4096)
    r[0:4] = b'MLog'
    struct.pack_into('<II', r, 8, 1, 4096)
    struct.pack_into('<QQ', r, 40, lsn, 0)
    struct.pack_into('<II', r, 56, 1, 1)
    struct.pack_into('<I', r, 84, 120)
    struct.pack_into('<Q', r, 120, lsn)
    struct.pack_into('<I', r, 152, len(data))
    struct.pack_into('<III', r, 160, 56, 4096 - 120, 2)
    r[176:176 + len(data)] = data
    return bytes(r)


def patches(area, page, upto):
    out = bytearray()
    pieces = [(at, page[at:min(at + 255, upto)]) for at in range(0, upto, 255)]
    for i, (at, b) in enumerate(pieces):
        kind = 0x40 | area | (0x80 if i == len(pieces) - 1 else 0)
        out += struct.pack('<BHB', kind, at, len(b)) + b
    return bytes(out)


def write(name, data):
    with open('seeds/refs3volume/' + name, 'wb') as f:
        f.write(data)


def root_data(flags, kind=4):
    return op(kind, flags, top_key(0x150, 0, 256), [b'\x5a', b'\0\0\0\0'])


for name, ops in (('formatted-log-complete-group.seed', [root_data(3)]),
                  ('formatted-log-open-group.seed', [root_data(1)]),
                  ('formatted-log-unknown-type.seed', [root_data(3, 2)])):
    data = block(ops)
    write(name, patches(14, record_page(data), 176 + len(data)))
# Control copy 0 changed without sealing: its checksum no longer holds.
write('formatted-log-control-damaged.seed', struct.pack('<BHB', 0x4F, 200, 4) + b'\xde\xad\xbe\xef')
