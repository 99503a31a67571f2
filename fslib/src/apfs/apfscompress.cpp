// APFS compressed files: decmpfs data held in the attribute itself or in
// independently compressed 64 KiB chunks of the resource fork, decoded with
// zlib (types 3 and 4) or LZVN wrapped in LZFSE block headers (7 and 8).
// Chunk tables come from the disk and are checked against the fork's
// length before anything is allocated from them.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "apfsle.h"
#include "fslib/apfs.h"
#include "fslib/lzfse.h"
#include "fslib/zlibcodec.h"

namespace VORN::apfs {

namespace {

constexpr uint32_t DECMPFS_MAGIC = 0x636D7066; // "fpmc"
constexpr uint64_t DECMPFS_HEADER = 16;
// Plain bytes per chunk of a fork. A file offset divided by this gives the chunk's index in the
// table.
constexpr uint64_t CHUNK = 65536;
// The table follows the 4-byte count directly, but the chunk offsets in it are counted from the
// count field.
constexpr uint64_t ZLIB_COUNT_AT = 260, ZLIB_TABLE_AT = 264;

// Decodes one datum with the codec of the decmpfs type.
api::status_t Decode(api::IMemoryManager* mm, api::ILog* log, uint32_t type, const uint8_t* in, uint64_t inLength,
                     uint8_t* out, uint64_t capacity, uint64_t* produced) {
    *produced = 0;
    if (type == 3 || type == 4) {
        CZlibCompressor zlib(mm);
        return zlib.Decompress(in, inLength, out, capacity, produced);
    }
    // ReadCompressed() lets only types 7 and 8 get this far. Their input must already have passed
    // through WrapLzvn(), as the decoder expects LZFSE blocks.
    CLzfseCompression lzvn(mm, log);
    return lzvn.Decompress(in, inLength, out, capacity, produced);
}

// Wraps LZVN data of `stored` bytes at buf + 12 (compressed) or buf + 8 after
// its marker byte at buf + 7 (stored) in LZFSE block headers; answers the
// input length. buf holds stored + 16 bytes.
uint64_t WrapLzvn(uint8_t* buf, uint64_t stored, uint32_t plain, bool raw) {
    // The 8-byte raw header ends on buf + 7 and so overwrites the marker byte, which means the
    // data must be read in before this call. With 101 stored bytes the 100 plain ones lie at 8 to
    // 107, the end mark at 108, and the length is 112.
    if (raw) {
        api::PutLe32(buf, LZFSE_MAGIC_RAW);
        api::PutLe32(buf + 4, plain);
        api::PutLe32(buf + 7 + stored, LZFSE_MAGIC_END);
        return stored + 11;
    }
    // The header takes 12 bytes and the end mark 4, so 100 stored bytes make an input of 116.
    api::PutLe32(buf, LZFSE_MAGIC_LZVN);
    api::PutLe32(buf + 4, plain);
    api::PutLe32(buf + 8, uint32_t(stored));
    api::PutLe32(buf + 12 + stored, LZFSE_MAGIC_END);
    return stored + 16;
}

} // namespace

// Checks the decmpfs header and picks the reader by type: 3 and 7 keep the data behind the header
// in the attribute, 4 and 8 in the resource fork. The caller must preset *done to 0, since not
// every path writes it.
api::status_t CApfsInode::ReadCompressed(uint64_t offset, uint64_t* done, uint8_t* buffer, uint64_t count) {
    api::ILog* log = GetLog();
    Xattr decmpfs{};
    api::status_t st = FindXattr(APFS_XATTR_DECMPFS, sizeof(APFS_XATTR_DECMPFS) - 1, &decmpfs);
    if (st == api::ERR_NOFILEEXISTS) return API_ERR(log, api::ERR_INCONSISTENT); // compressed without its data
    if (st) return API_ERR(log, st);
    uint8_t header[DECMPFS_HEADER];
    if (decmpfs.length < DECMPFS_HEADER) return API_ERR(log, api::ERR_INCONSISTENT);
    if ((st = ReadXattr(decmpfs, 0, header, sizeof(header)))) return API_ERR(log, st);
    if (api::GetLe32(header) != DECMPFS_MAGIC) return API_ERR(log, api::ERR_WRONGOBJECTKIND);
    const uint32_t type = api::GetLe32(header + 4);
    switch (type) {
    case 3:
    case 7: st = ReadCompressedInline(type, decmpfs, offset, done, buffer, count); break;
    case 4:
    case 8: st = ReadCompressedFork(type, offset, done, buffer, count); break;
    default: return API_ERR_FMT(log, api::ERR_NOTSUPPORTED, "compression type %u is not supported", type);
    }
    return st ? API_ERR(log, st) : api::OK;
}

// Decodes the whole datum on each call and copies out the part asked for. The subtraction of the
// header length cannot wrap, because ReadCompressed() has already refused attributes shorter than
// the header.
api::status_t CApfsInode::ReadCompressedInline(uint32_t type, const Xattr& decmpfs, uint64_t offset,
                                               uint64_t* done, uint8_t* buffer, uint64_t count) {
    api::ILog* log = GetLog();
    api::IMemoryManager* mm = GetMemoryManager();
    uint8_t header[DECMPFS_HEADER];
    if (api::status_t st = ReadXattr(decmpfs, 0, header, sizeof(header))) return API_ERR(log, st);
    const uint64_t size = api::GetLe64(header + 8);
    if (size > CHUNK) return API_ERR(log, api::ERR_INVALIDARG);
    // The data of an inline attribute is small; a larger one is not an inline datum.
    const uint64_t stored = decmpfs.length - DECMPFS_HEADER;
    if (stored == 0 || stored > 2 * CHUNK) return API_ERR(log, api::ERR_INVALIDARG);
    api::CMemBlock input(mm), output(mm);
    // The 16 extra bytes hold the LZFSE header and end mark that WrapLzvn() adds. A plain size of
    // 0 still gets a one-byte buffer.
    if (!input.Alloc(stored + 16) || !output.Alloc(size ? size : 1)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* in = input.Get();
    uint64_t inLength = stored;
    if (type == 3) {
        if (api::status_t st = ReadXattr(decmpfs, DECMPFS_HEADER, in, stored)) return API_ERR(log, st);
    } else {
        // Data stored as is carries a marker byte and is therefore longer than the plain size: 20
        // plain bytes are stored as 21. It is read to offset 7, so that the plain bytes start at
        // 8, where the raw header ends.
        const bool raw = size < stored;
        if (api::status_t st = ReadXattr(decmpfs, DECMPFS_HEADER, in + (raw ? 7 : 12), stored)) return API_ERR(log, st);
        inLength = WrapLzvn(in, stored, uint32_t(size), raw);
    }
    uint64_t produced = 0;
    if (api::status_t st = Decode(mm, log, type, in, inLength, output.Get(), size, &produced)) return API_ERR(log, st);
    // Clipped to what was really decoded: with 150 bytes produced, offset 100 and count 200, 50
    // are copied. An offset at or past the end copies nothing and is still OK.
    if (offset < produced) {
        const uint64_t n = count < produced - offset ? count : produced - offset;
        std::memcpy(buffer, output.Get() + offset, n);
        *done = n;
    }
    return api::OK;
}

// Reads the chunk table into host-order pairs of absolute fork offset and size, the same form
// LoadLzvnForkTable() gives, so that one loop can serve both. On failure the table is emptied and
// *count stays 0.
api::status_t CApfsInode::LoadZlibForkTable(const Xattr& fork, api::CMemBlock* table, uint64_t* count,
                                            uint64_t* bufferSize) {
    api::ILog* log = GetLog();
    if (!table || !count || !bufferSize) return API_ERR(log, api::ERR_INVALIDARG);
    *count = 0;
    uint8_t n4[4];
    if (fork.length < ZLIB_TABLE_AT) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = ReadXattr(fork, ZLIB_COUNT_AT, n4, 4)) return API_ERR(log, st);
    const uint64_t n = api::GetLe32(n4);
    // The fork must have room for the whole table before it is allocated: a fork of 1000 bytes
    // allows at most (1000 - 264) / 8 = 92 entries.
    if (n == 0 || n > (fork.length - ZLIB_TABLE_AT) / 8) return API_ERR(log, api::ERR_INVALIDARG);
    if (!table->Alloc(n * 8)) return API_ERR(log, api::ERR_NOMEMORY);
    auto* t = table->Get<uint32_t>();
    if (api::status_t st = ReadXattr(fork, ZLIB_TABLE_AT, t, n * 8)) {
        table->Reset();
        return API_ERR(log, st);
    }
    uint64_t largest = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // In a fork with one chunk placed right behind the table, the entry holds 12 and the chunk
        // starts at 272. The sum is kept in 64 bits, so a large entry is refused below instead of
        // wrapping when it is stored back as 32 bits.
        const uint64_t start = ZLIB_COUNT_AT + api::GetLe32(reinterpret_cast<uint8_t*>(t + 2 * i));
        const uint64_t size = api::GetLe32(reinterpret_cast<uint8_t*>(t + 2 * i + 1));
        if (size == 0 || start > fork.length || size > fork.length - start || start > 0xFFFFFFFFull) {
            table->Reset();
            return API_ERR(log, api::ERR_INVALIDARG);
        }
        t[2 * i] = uint32_t(start);
        t[2 * i + 1] = uint32_t(size);
        if (size > largest) largest = size;
    }
    *count = n;
    *bufferSize = largest + 16;
    return api::OK;
}

// The table is a row of offsets in which each chunk ends where the next begins. The first offset
// is also the table's length in bytes, as the data follows directly. *bufferSize includes the 16
// bytes WrapLzvn() needs around the largest chunk.
api::status_t CApfsInode::LoadLzvnForkTable(const Xattr& fork, api::CMemBlock* table, uint64_t* count,
                                            uint64_t* bufferSize) {
    api::ILog* log = GetLog();
    if (!table || !count || !bufferSize) return API_ERR(log, api::ERR_INVALIDARG);
    *count = 0;
    uint8_t t4[4];
    if (fork.length < 4) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = ReadXattr(fork, 0, t4, 4)) return API_ERR(log, st);
    const uint64_t length = api::GetLe32(t4);
    // At least two offsets are needed to bound one chunk, hence 8 bytes or more, in whole 4-byte
    // words and with data behind them.
    if (length <= 7 || length >= fork.length || length % 4) return API_ERR(log, api::ERR_INVALIDARG);
    api::CMemBlock raw(GetMemoryManager());
    if (!raw.Alloc(length)) return API_ERR(log, api::ERR_NOMEMORY);
    if (api::status_t st = ReadXattr(fork, 0, raw.Get(), length)) return API_ERR(log, st);
    // One offset more than chunks: the words 12, 500, 900 give n = 2, with chunks of 488 bytes at
    // 12 and 400 at 500.
    const uint64_t n = length / 4 - 1;
    if (!table->Alloc(n * 8)) return API_ERR(log, api::ERR_NOMEMORY);
    auto* t = table->Get<uint32_t>();
    uint64_t largest = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t start = api::GetLe32(raw.Get() + 4 * i), end = api::GetLe32(raw.Get() + 4 * i + 4);
        // Offsets must rise strictly, which keeps end - start above zero, and must stay within the
        // fork.
        if (start == 0 || end <= start || end > fork.length) {
            table->Reset();
            return API_ERR(log, api::ERR_INVALIDARG);
        }
        t[2 * i] = start;
        t[2 * i + 1] = end - start;
        if (end - start > largest) largest = end - start;
    }
    *count = n;
    *bufferSize = largest + 16;
    return api::OK;
}

// Decodes the chunks that the range touches, one at a time through two reused buffers, and joins
// the wanted parts in `buffer`.
api::status_t CApfsInode::ReadCompressedFork(uint32_t type, uint64_t offset, uint64_t* done, uint8_t* buffer,
                                             uint64_t count) {
    api::ILog* log = GetLog();
    api::IMemoryManager* mm = GetMemoryManager();
    Xattr fork{};
    if (api::status_t st = FindXattr(APFS_XATTR_RESOURCE_FORK, sizeof(APFS_XATTR_RESOURCE_FORK) - 1, &fork))
        return API_ERR(log, st == api::ERR_NOFILEEXISTS ? api::ERR_INCONSISTENT : st);
    api::CMemBlock table(mm);
    uint64_t chunks = 0, bufferSize = 0;
    api::status_t st = type == 8 ? LoadLzvnForkTable(fork, &table, &chunks, &bufferSize)
                                 : LoadZlibForkTable(fork, &table, &chunks, &bufferSize);
    if (st) return API_ERR(log, st);
    api::CMemBlock output(mm), chunk(mm);
    if (!output.Alloc(CHUNK) || !chunk.Alloc(bufferSize)) return API_ERR(log, api::ERR_NOMEMORY);
    // Offset 70000 with count 70000 gives first = 1 and end = 3. Chunk 1 is used from byte 4464 on
    // and yields 61072 bytes, chunk 2 the other 8928.
    const uint64_t first = offset / CHUNK;
    const uint64_t end = offset + count < offset ? ~0ull / CHUNK : (offset + count + CHUNK - 1) / CHUNK;
    const auto* t = table.Get<uint32_t>();
    uint64_t moved = 0;
    for (uint64_t i = first; i < end && i < chunks && moved < count; ++i) {
        const uint64_t at = t[2 * i], size = t[2 * i + 1];
        uint8_t* in = chunk.Get();
        uint64_t inLength = size;
        if (type == 8) {
            // The chunk's plain length: 65536, or what remains of the file.
            const uint64_t left = m_size > i * CHUNK ? m_size - i * CHUNK : 0;
            // For a file of 150000 bytes chunks 0 and 1 are full and chunk 2 has 18928. m_size is
            // the plain size, which Load() took from the decmpfs header.
            const uint32_t plain = uint32_t(left < CHUNK ? left : CHUNK);
            const bool raw = size > plain;
            if ((st = ReadXattr(fork, at, in + (raw ? 7 : 12), size))) return API_ERR(log, st);
            inLength = WrapLzvn(in, size, plain, raw);
        } else if ((st = ReadXattr(fork, at, in, size))) {
            return API_ERR(log, st);
        }
        uint64_t produced = 0;
        // Leaves the loop instead of returning, so that *done still counts the chunks copied
        // before the failure while st carries the error.
        if ((st = Decode(mm, log, type, in, inLength, output.Get(), CHUNK, &produced))) break;
        // Only the first chunk can be entered in the middle; later ones are used from their start.
        const uint64_t within = i == first ? offset % CHUNK : 0;
        if (produced <= within) break; // a short chunk ends the data
        const uint64_t n = produced - within < count - moved ? produced - within : count - moved;
        std::memcpy(buffer + moved, output.Get() + within, n);
        moved += n;
    }
    *done = moved;
    return st ? API_ERR(log, st) : api::OK;
}

} // namespace VORN::apfs
