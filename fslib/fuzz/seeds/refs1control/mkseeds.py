# Writes the hand-made call lists of this folder.
import struct

def call(selector, flags, inp, out_size, in_size=None):
    size = len(inp) if in_size is None else in_size
    return struct.pack('<BBHH', selector, flags, size, out_size) + inp

def trim(start, length, minimum):
    return bytes(16) + struct.pack('<QQQ', start, length, minimum)

seeds = {
    'all-codes.seed': b'\x00' + call(0, 0, b'', 8) + call(1, 0, struct.pack('<I', 13), 64) + call(2, 0, b'', 8)
        + call(3, 0, struct.pack('<I', 4), 8) + call(4, 0, struct.pack('<Q', 65536), 4) + call(5, 0, b'', 192),
    'sieve-trim.seed': b'\x00' + call(6, 6, b'', 0) + call(6, 0, struct.pack('<IIII', 0, 0, 9, 0), 8)
        + call(7, 0, trim(0, 2**64 - 1, 65536), 24) + call(7, 0, trim(1 << 20, 1 << 24, 0), 24),
    'retrieval.seed': b'\x00' + call(8, 1, bytes(32), 16) + call(8, 0, bytes(32), 64),
    'check.seed': b'\x80' + call(1, 0, struct.pack('<I', 0), 9),
}
for name, data in seeds.items():
    with open(name, 'wb') as f:
        f.write(data)
