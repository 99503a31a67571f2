// Decompressors of Btrfs file extents: the factory by kind and Btrfs's LZO framing.
#include <new>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/btrfsinode.h"
#include "fslib/btrfssuper.h"
#include "fslib/zlibcodec.h"

namespace VORN::Btrfs {

// The input starts with a 4-byte total length that includes itself, followed by segments, each a
// 4-byte length and its LZO data. The segments are unpacked one after another into dst. On an
// error *produced stays 0, even if some segments were already written.
api::status_t CBtrfsLzoCompression::Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                                               uint64_t* produced) {
    if (!src || !dst || !produced) return API_ERR(m_log, api::ERR_INVALIDARG);
    *produced = 0;
    if (srcLen < 4) return api::OK;
    const auto* s = static_cast<const uint8_t*>(src);
    uint64_t total = api::GetLe32(s);
    // Four bytes of header and nothing else mean no data, which counts as success with 0 bytes
    // produced.
    if (total < 5) return api::OK;
    if (total > srcLen) total = srcLen; // never past the stored bytes
    uint64_t pos = 4, out = 0;
    while (pos < total) {
        // A segment header never straddles a 4 KiB boundary: the writer
        // skips to the next one.
        if (4096 - pos % 4096 < 4) pos += 4096 - pos % 4096;
        // Fewer than 4 bytes remain, also after the skip above: at position 4094 only 2 bytes are
        // left in the block, so pos becomes 4096, which may already lie past total.
        if (pos + 4 > total) break;
        const uint64_t length = api::GetLe32(s + pos);
        pos += 4;
        // pos is at most total here, so the subtraction cannot wrap, whereas adding length to pos
        // would need a check of its own.
        if (length > total - pos) return API_ERR(m_log, api::ERR_DECODE);
        // There is another segment but no room left for it.
        if (out == dstCap) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
        uint64_t made = 0;
        if (api::status_t st = CLzoCompression::Decompress(s + pos, length, static_cast<uint8_t*>(dst) + out,
                                                           dstCap - out, &made))
            return API_ERR(m_log, st);
        out += made;
        pos += length;
    }
    *produced = out;
    return api::OK;
}

void CBtrfsLzoCompression::Release() { api::CMemBased<CLzoCompression>::Delete(this); }

// On success *out may still be null: kind 0 means the data is stored uncompressed and needs no
// codec.
api::status_t UCompressFactory::CreateCompressor(uint32_t type, api::ICompress** out) {
    if (!out) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    switch (type) {
    case 0: return api::OK;
    case 1: *out = api::CMemBased<CZlibCompressor>::New(m_memMgr); break;
    case 6:
        if (void* p = m_memMgr->Alloc(sizeof(CBtrfsLzoCompression), 0)) *out = ::new (p) CBtrfsLzoCompression(m_memMgr, m_log);
        break;
    case 7: *out = api::CMemBased<CZstdCompression>::New(m_memMgr, m_log); break;
    default: return api::ERR_NOTSUPPORTED;
    }
    // Every case that reaches this point tried to allocate, so a null pointer here means out of
    // memory.
    return *out ? api::OK : API_ERR(m_log, api::ERR_NOMEMORY);
}

CBtrfsInflater::~CBtrfsInflater() {
    for (api::ICompress* codec : m_codecs)
        if (codec) codec->Release();
    if (m_buffers) m_memMgr->Free(m_buffers);
}

// Creates each codec on first use and keeps it until the inflater is destroyed, so callers must
// not release it.
api::status_t CBtrfsInflater::Codec(uint8_t compression, api::ICompress** out) {
    // Maps the compression byte of a file extent (1 zlib, 2 LZO, 3 Zstandard) to the factory's
    // kinds.
    static constexpr uint32_t kKind[3] = {1, 6, 7};
    if (!out || compression == 0 || compression > 3) return API_ERR(m_log, api::ERR_INVALIDARG);
    // A reference to the slot, so the factory writes straight into the cache.
    api::ICompress*& codec = m_codecs[compression - 1];
    if (!codec) {
        UCompressFactory factory(m_memMgr, m_log);
        if (api::status_t st = factory.CreateCompressor(kKind[compression - 1], &codec)) return API_ERR(m_log, st);
    }
    *out = codec;
    return api::OK;
}

// One allocation serves two halves of BTRFS_MAX_EXTENT_RAM bytes: stored bytes in the first,
// inflated data in the second. It is made on first use and then kept.
api::status_t CBtrfsInflater::Buffers() {
    if (!m_buffers && !(m_buffers = static_cast<uint8_t*>(m_memMgr->Alloc(2ull * BTRFS_MAX_EXTENT_RAM, 0))))
        return API_ERR(m_log, api::ERR_NOMEMORY);
    return api::OK;
}

// The result lies in the shared second half and holds until the next Inflate. src may be the first
// half, as in InflateStored, because the two do not overlap.
api::status_t CBtrfsInflater::Inflate(uint8_t compression, const uint8_t* src, uint64_t srcLen, const uint8_t** out,
                                      uint64_t* produced) {
    api::ICompress* codec = nullptr;
    *produced = 0;
    m_heldCompression = 0; // the buffer is overwritten, whatever the outcome
    if (api::status_t st = Codec(compression, &codec)) return API_ERR(m_log, st);
    if (api::status_t st = Buffers()) return API_ERR(m_log, st);
    uint8_t* work = m_buffers + BTRFS_MAX_EXTENT_RAM;
    if (api::status_t st = codec->Decompress(src, srcLen, work, BTRFS_MAX_EXTENT_RAM, produced))
        return API_ERR(m_log, st);
    *out = work;
    return api::OK;
}

api::status_t CBtrfsInflater::InflateStored(CBtrFsSuperBlock* sb, uint8_t compression, uint64_t device,
                                            uint64_t storedSize, const uint8_t** out, uint64_t* produced) {
    // The upper limit is the size of the first half, into which the stored bytes are read.
    if (storedSize == 0 || storedSize > BTRFS_MAX_EXTENT_RAM) return API_ERR(m_log, api::ERR_INCONSISTENT);
    // The last extent stays inflated. Reading a 128 KiB extent in 32 pieces of 4 KiB therefore
    // inflates it once, as long as no other extent comes in between. A held compression of 0 means
    // that nothing is held.
    if (m_heldCompression != 0 && m_heldCompression == compression && m_heldDevice == device &&
        m_heldStored == storedSize) {
        *out = m_buffers + BTRFS_MAX_EXTENT_RAM;
        *produced = m_heldProduced;
        return api::OK;
    }
    if (api::status_t st = Buffers()) return API_ERR(m_log, st);
    if (m_log)
        m_log->Print(api::LOG_D1, 0, "Read %#zx stored bytes from %#llx", size_t(storedSize),
                     (unsigned long long)device);
    if (api::status_t st = sb->ReadBytes(device, m_buffers, storedSize)) return API_ERR(m_log, st);
    if (api::status_t st = Inflate(compression, m_buffers, storedSize, out, produced)) return API_ERR(m_log, st);
    // Recorded after Inflate, which clears m_heldCompression on entry; a failed read or inflation
    // thus never leaves a result marked as held.
    m_heldDevice = device;
    m_heldStored = storedSize;
    m_heldProduced = *produced;
    m_heldCompression = compression;
    return api::OK;
}

} // namespace VORN::Btrfs
