/*
 * Holds one image block in memory as an expanded record (header, allocation bitmap, data) and
 * converts it to and from its compact stored form. Prepare has to come first, because reads,
 * writes and coding are refused without a buffer. Encode packs the allocated sectors, then
 * compresses, then encrypts; LoadBlock reads a stored record, checks it and passes it to Decode,
 * which undoes those steps in reverse. The bitmap and data pointers lie inside the one record
 * buffer, so resizing moves them together. What decoding learns about the cipher vector is kept in
 * m_withoutIv and shapes a later Encode.
 */
#include "zevd/zevdblock.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imbitmap.h"

namespace diraduru {

namespace {

constexpr uint32_t kRecordUnit = 4096;
constexpr uint32_t kMaxBlockSize = 1u << 28; // keeps every size below in 32 bits
constexpr uint32_t kNewBlockFlags = ZBD_BITMAP | ZBD_NEW;

// Rounds up to a multiple of unit, so 4097 with unit 4096 gives 8192 and 4096 stays 4096. The sum
// is done in 64 bits; the result must fit in 32, which the block size limit ensures for Size.
uint32_t RoundUp(uint64_t v, uint32_t unit) { return static_cast<uint32_t>((v + unit - 1) / unit * unit); }

} // namespace

ZevdBlock::ZevdBlock(api::IMemoryManager* mm, api::ILog* log, api::ICompress* compressor, api::ICipher* cipher,
                     uint32_t compressionType, uint32_t cryptType)
    : ImBase(mm, log), m_compressor(compressor), m_cipher(cipher), m_compressionType(compressionType),
      m_cryptType(cryptType) {}

ZevdBlock::~ZevdBlock() {
    m_mm->Free(m_buffer);
    m_mm->Free(m_scratch);
}

// Sizes the working record for a sector and block size; nothing changes on failure.
api::status_t ZevdBlock::Size(uint32_t sectorSize, uint32_t blockSize, uint32_t extentFlags) {
    if (sectorSize == 0 || blockSize == 0 || blockSize % sectorSize || blockSize > kMaxBlockSize)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t sectors = blockSize / sectorSize;
    // One bit per sector, padded to whole 32-bit words: a 1 MiB block of 512-byte sectors has 2048
    // sectors and a 256-byte bitmap, while 40 sectors take 8 bytes and leave 24 bits unused.
    const uint32_t bitmap = 4 * ((sectors + 31) / 32);
    uint64_t full = static_cast<uint64_t>(blockSize) + bitmap + 64;
    if (extentFlags & ZEVD_EXT_CIPHER_HEADER) {
        uint32_t keyHeader = 0;
        // Only the length of the key header is asked for here, as no output buffer is passed.
        // Without a cipher the header still takes its fixed part, the same layout Encode writes.
        if (m_cipher) {
            if (m_cipher->ExportHeader(nullptr, 0, &keyHeader) != api::OK || keyHeader > zbd::MAX_KEY_HEADER)
                return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
        }
        full += zbd::CH_FIXED + keyHeader;
    }
    const uint32_t bufferSize = RoundUp(full + ZEVD_HEAD_SIZE, kRecordUnit);
    // Both allocations go to locals before any member is touched. If the second fails, the first
    // is given back and the old buffers and geometry still belong together.
    uint8_t* scratch = nullptr;
    if (!m_scratch || sectorSize != m_sectorSize) {
        scratch = static_cast<uint8_t*>(m_mm->Alloc(sectorSize, 0));
        if (!scratch) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    uint8_t* buffer = nullptr;
    if (!m_buffer || bufferSize != m_bufferSize) {
        buffer = static_cast<uint8_t*>(m_mm->Alloc(bufferSize, 0));
        if (!buffer) {
            m_mm->Free(scratch);
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
    }
    if (scratch) {
        m_mm->Free(m_scratch);
        m_scratch = scratch;
    }
    if (buffer) {
        m_mm->Free(m_buffer);
        m_buffer = buffer;
    }
    m_sectorSize = sectorSize;
    m_blockSize = blockSize;
    m_bitmapLength = bitmap;
    m_fullDataLength = static_cast<uint32_t>(full);
    m_bufferSize = bufferSize;
    m_sizedFlags = extentFlags;
    // Recomputed even when the buffer is kept: another sector size can change the bitmap length,
    // and so the start of the data, while the rounded buffer size stays the same.
    m_bitmap = m_buffer + zbd::HEADER_END;
    m_data = m_bitmap + bitmap;
    return api::OK;
}

api::status_t ZevdBlock::Prepare(uint64_t block, uint32_t sectorSize, uint32_t blockSize, uint32_t extentFlags,
                                 uint64_t storedOffset, bool zeroAll) {
    m_flags = extentFlags;
    m_storedOffset = storedOffset;
    m_dirty = false;
    m_withoutIv = false;
    // Of the extent flags only the cipher header bit affects the record size, so the XOR triggers
    // a new Size when that bit differs from the last sizing. Other flag changes reuse the buffer.
    if (!m_buffer || sectorSize != m_sectorSize || blockSize != m_blockSize ||
        ((extentFlags ^ m_sizedFlags) & ZEVD_EXT_CIPHER_HEADER)) {
        const api::status_t st = Size(sectorSize, blockSize, extentFlags);
        if (st != api::OK) return st;
    }
    // With zeroAll false the bitmap and data keep whatever the buffer held before. That suits a
    // caller that goes on to a successful Decode, which replaces both; a block meant to start
    // empty needs zeroAll.
    std::memset(m_buffer, 0, zeroAll ? m_bufferSize : zbd::HEADER_END);
    ZevdRecordHead h{};
    h.tag = ZEVD_TAG_BLOCK;
    h.recordSize = m_bufferSize;
    // The head stores the block number plus one, cut to 32 bits, so block 0 has index 1. The full
    // 64-bit number goes into the BLOCK field below, which also supplies the cipher vector.
    h.index = static_cast<uint32_t>(block + 1);
    h.dataLength = m_fullDataLength;
    std::memcpy(m_buffer, &h, sizeof(h));
    ZevdPut64(m_buffer, zbd::BLOCK, block);
    ZevdPut32(m_buffer, zbd::FLAGS, kNewBlockFlags);
    return api::OK;
}

api::status_t ZevdBlock::WriteIn(uint32_t offset, uint32_t length, const void* source) {
    // Comparing length with the space left after offset, once offset is known to be in range,
    // avoids the 32-bit overflow that offset + length could have.
    if (!m_buffer || offset > m_blockSize || length > m_blockSize - offset)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    m_dirty = true;
    ZevdPut32(m_buffer, zbd::FLAGS, ZevdGet32(m_buffer, zbd::FLAGS) & ~(ZBD_NEW | ZEVD_BLOCK_LOADED));
    // A null source writes zeros. These sectors are still marked allocated below, so they count as
    // written data and not as gaps.
    if (source) std::memcpy(m_data + offset, source, length);
    else std::memset(m_data + offset, 0, length);
    // Partly covered sectors are marked whole: offset 700 and length 400 with 512-byte sectors
    // give (188 + 400 + 511) / 512 = 2, sectors 1 and 2. The length test is needed because an
    // empty write at 700 would otherwise give (188 + 0 + 511) / 512 = 1 and mark sector 1.
    if (length)
        ImBitmapSetRange(m_bitmap, offset / m_sectorSize,
                         (offset % m_sectorSize + static_cast<uint64_t>(length) + m_sectorSize - 1) / m_sectorSize);
    return api::OK;
}

// With onlyAllocated the bytes of unallocated sectors are left untouched in destination, so the
// caller can have other content there and lay this block over it. Otherwise the whole range is
// copied whatever the bitmap says.
api::status_t ZevdBlock::ReadOut(uint32_t offset, uint32_t length, void* destination, bool onlyAllocated) const {
    if (!m_buffer || !destination || offset > m_blockSize || length > m_blockSize - offset)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* d = static_cast<uint8_t*>(destination);
    if (!onlyAllocated) {
        std::memcpy(d, m_data + offset, length);
        return api::OK;
    }
    // Needed before the end - 1 below, which would wrap around for an empty range at offset 0.
    if (length == 0) return api::OK;
    const uint64_t s = m_sectorSize, end = static_cast<uint64_t>(offset) + length;
    const uint64_t last = (end - 1) / s + 1;
    uint64_t pos = offset / s;
    while (pos < last) {
        pos += ImBitmapClearRunLength(m_bitmap, pos, last - pos);
        if (pos >= last) break;
        const uint64_t run = ImBitmapSetRunLength(m_bitmap, pos, last - pos);
        // Runs are whole sectors, so each is clipped to the requested bytes. For offset 700 and
        // length 1000 with 512-byte sectors, a run over sectors 1 and 2 spans 512 to 1536 and is
        // cut to 700 to 1536, which copies 836 bytes to the start of destination.
        const uint64_t from = std::max<uint64_t>(offset, pos * s), to = std::min<uint64_t>(end, (pos + run) * s);
        std::memcpy(d + (from - offset), m_data + from, to - from);
        pos += run;
    }
    return api::OK;
}

bool ZevdBlock::IsRangeAllocated(uint32_t offset, uint32_t length) const {
    if (!m_buffer || offset > m_blockSize || length > m_blockSize - offset) return false;
    // Counts each sector the range touches, so one byte in an unallocated sector makes the whole
    // range count as unallocated. The sum is 64-bit to keep large lengths from wrapping.
    const uint64_t c = (offset % m_sectorSize + static_cast<uint64_t>(length) + m_sectorSize - 1) / m_sectorSize;
    return ImBitmapSetRunLength(m_bitmap, offset / m_sectorSize, c) == c;
}

// Reports the state of one sector and how many sectors from there on share it. A caller can walk
// the block by adding run to sector until ERR_NOMATCH marks the end.
api::status_t GetAllocRange(const ZevdBlock* block, uint32_t sector, uint32_t* run, uint8_t* allocated) {
    if (!block || !run || !allocated || !block->Bitmap()) return api::ERR_INVALIDARG;
    const uint32_t u = block->SectorsPerBlock();
    if (sector >= u) return api::ERR_NOMATCH;
    // The lowest bit of a byte is its first sector: sector 10 is bit 2 of byte 1. The run helpers
    // must read the bitmap in the same order.
    const bool set = (block->Bitmap()[sector / 8] >> (sector % 8)) & 1;
    const uint64_t n = set ? ImBitmapSetRunLength(block->Bitmap(), sector, u - sector)
                           : ImBitmapClearRunLength(block->Bitmap(), sector, u - sector);
    *allocated = set ? 1 : 0;
    *run = static_cast<uint32_t>(n);
    return api::OK;
}

// The vector is the 8-byte block number taken from the record itself, so that field must be filled
// in before the call. The caller must also have made sure that m_cipher is set.
api::status_t ZevdBlock::SetVector(const uint8_t* record, bool withVector) {
    const api::status_t st = withVector ? m_cipher->SetIV(record + zbd::BLOCK, 8) : m_cipher->SetIV(nullptr, 8);
    return st == api::OK ? api::OK : API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
}

// Builds the stored form in out and leaves the block's own record unchanged. The output must hold
// at least the buffer size, even though the result is often much shorter.
api::status_t ZevdBlock::Encode(void* out, uint32_t outSize, uint32_t* encoded, const ZevdProfile* profile) {
    if (!m_buffer || !out || !encoded) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (outSize < m_bufferSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* x = static_cast<uint8_t*>(out);
    // Raw extents store the expanded record as it is, with no packing, compression or encryption.
    // LoadBlock matches this by reading the full buffer size for them.
    if (m_flags & ZEVD_EXT_RAW) {
        std::memcpy(x, m_buffer, m_bufferSize);
        *encoded = m_bufferSize;
        return api::OK;
    }
    std::memcpy(x, m_buffer, zbd::HEADER_END);
    // Bits outside ZBD_FLAG_MASK are carried over from the block's header; the flags inside it
    // start at zero and are set by the steps that really take place.
    const uint32_t fill = ZevdGet32(x, zbd::FLAGS) & ~ZBD_FLAG_MASK;
    uint32_t flags = 0;
    uint32_t cipherLength = 0;
    if (m_flags & ZEVD_EXT_CIPHER_HEADER) {
        uint32_t keyHeader = 0;
        if (m_cipher) {
            if (m_cipher->ExportHeader(nullptr, 0, &keyHeader) != api::OK || keyHeader > zbd::MAX_KEY_HEADER ||
                zbd::CH_FIXED + keyHeader > outSize - zbd::HEADER_END)
                return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
            // The output belongs to the caller and may hold old bytes. Clearing the header first
            // leaves zeros in fields not set below and behind a key shorter than the length
            // announced.
            std::memset(x + zbd::HEADER_END, 0, zbd::CH_FIXED + keyHeader);
            uint32_t written = 0;
            if (m_cipher->ExportHeader(x + zbd::CH_KEY, keyHeader, &written) != api::OK || written > keyHeader)
                return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
            ZevdPut16(x, zbd::CH_KEY_LENGTH, static_cast<uint16_t>(keyHeader));
        } else {
            std::memset(x + zbd::HEADER_END, 0, zbd::CH_FIXED);
        }
        cipherLength = zbd::CH_FIXED + keyHeader;
        ZevdPut16(x, zbd::CH_MAGIC, zbd::CIPHER_MAGIC);
        ZevdPut16(x, zbd::CH_LENGTH, static_cast<uint16_t>(cipherLength));
        ZevdPut32(x, zbd::CH_SECTOR, m_sectorSize);
        ZevdPut32(x, zbd::CH_BLOCK, m_blockSize);
        ZevdPut32(x, zbd::CH_COMPRESSION, m_compressionType);
        // The recorded crypt type has to match the vector choice made at encryption further down,
        // so both follow m_withoutIv.
        ZevdPut32(x, zbd::CH_CRYPT, m_withoutIv ? m_cryptType & ~ZEVD_CRYPT_IV : m_cryptType);
    }
    ZevdPut32(x, zbd::CIPHER_LENGTH, cipherLength);

    uint8_t* p = x + zbd::HEADER_END + cipherLength;
    const uint64_t room = outSize - (zbd::HEADER_END + cipherLength);
    // Tests the worst case once, bitmap plus every sector, so the packing below needs no check per
    // run.
    if (static_cast<uint64_t>(m_bitmapLength) + m_blockSize > room) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t u = SectorsPerBlock();
    uint32_t length = 0;
    // A fully allocated block is stored without its bitmap, and Decode takes the missing bitmap
    // flag to mean that all sectors are set. Otherwise only allocated sectors follow the bitmap:
    // 16 of 2048 sectors of 512 bytes give 256 + 8192 = 8448 bytes instead of 1048576.
    if (ImBitmapSetRunLength(m_bitmap, 0, u) == u) {
        std::memcpy(p, m_data, m_blockSize);
        length = m_blockSize;
    } else {
        std::memcpy(p, m_bitmap, m_bitmapLength);
        length = m_bitmapLength;
        for (uint64_t pos = 0; pos < u;) {
            pos += ImBitmapClearRunLength(m_bitmap, pos, u - pos);
            if (pos >= u) break;
            const uint64_t run = ImBitmapSetRunLength(m_bitmap, pos, u - pos);
            std::memcpy(p + length, m_data + pos * m_sectorSize, run * m_sectorSize);
            length += static_cast<uint32_t>(run * m_sectorSize);
            pos += run;
        }
        flags |= ZBD_BITMAP | ZBD_RUNS;
    }

    if (m_compressor && length) {
        // Gives the compressor five percent of slack over the input. It works into a separate
        // buffer, so if it fails the plain payload is still intact and the block is simply stored
        // uncompressed.
        const uint64_t capacity = length + length / 20;
        auto* scratch = static_cast<uint8_t*>(m_mm->Alloc(capacity, 0));
        if (!scratch) return API_ERR(m_log, api::ERR_NOMEMORY);
        uint64_t produced = 0;
        api::status_t st;
        {
            ZevdProfilePoint point(profile, ZEVD_PROF_COMPRESS);
            st = m_compressor->Compress(p, length, scratch, capacity, &produced);
        }
        // Kept only when it saves more than a sector: blocks that do not
        // compress are read back without a decompression pass.
        if (st == api::OK && produced < length && length - produced > m_sectorSize) {
            std::memcpy(p, scratch, produced);
            length = static_cast<uint32_t>(produced);
            flags |= ZBD_COMPRESSED;
        }
        m_mm->Free(scratch);
    }
    ZevdPut32(x, zbd::PAYLOAD_LENGTH, length);

    api::status_t result = api::OK;
    // Encryption comes after compression because encrypted bytes hardly compress. The vector is
    // set from x, whose header was copied at the start.
    if (length && m_cipher) {
        if (m_cryptType & ZEVD_CRYPT_IV) result = SetVector(x, !m_withoutIv);
        if (result == api::OK) {
            uint32_t produced = 0;
            {
                ZevdProfilePoint point(profile, ZEVD_PROF_ENCRYPT);
                result = m_cipher->Encrypt(p, length, &produced);
            }
            if (result == api::OK && produced > room) result = ERR_IMAGE_NO_CIPHER;
            if (result == api::OK) {
                flags |= ZBD_ENCRYPTED;
                length = produced;
                ZevdPut32(x, zbd::PAYLOAD_LENGTH, length);
            } else {
                (void)API_ERR(m_log, result);
            }
        }
    }
    // Reached after a cipher failure too, with the lengths and *encoded filled in, so the caller
    // must go by the returned status.
    ZevdPut32(x, zbd::FLAGS, fill | flags);
    const uint32_t total = zbd::HEADER_END + cipherLength + length;
    // Offset 16 is the head's data length, which excludes the head itself. Decode subtracts the
    // fixed header and cipher header from it to find the payload length.
    ZevdPut32(x, 16, total - ZEVD_HEAD_SIZE);
    *encoded = total;
    return result;
}

// Gives the number of data bytes stored after the bitmap. For runs it counts m_bitmap, so the
// record's bitmap must already be in place: 16 set sectors of 512 bytes mean 8192. A filled block
// stores none, as its fill byte stands for the data.
uint64_t ZevdBlock::StoredDataBytes(uint32_t flags) const {
    if (flags & ZBD_FILLED) return 0;
    if (!(flags & ZBD_RUNS)) return m_blockSize;
    return ImBitmapCountSet(m_bitmap, 0, SectorsPerBlock()) * m_sectorSize;
}

// Decompresses the payload into a new scratch of the buffer size. A block
// written without vector but read with one fails here first; it is decrypted
// again without vector and then remembered as such.
api::status_t ZevdBlock::Decompress(uint8_t* record, const uint8_t* payload, uint32_t payloadLength,
                                    bool encrypted, const ZevdProfile* profile, uint8_t** out, uint32_t* produced) {
    if (!m_compressor) return API_ERR(m_log, ERR_IMAGE_NO_COMPRESS);
    const uint32_t stored = ZevdGet32(record, zbd::PAYLOAD_LENGTH);
    if (stored > payloadLength) return API_ERR(m_log, ERR_IMAGE_INVALID);
    auto* scratch = static_cast<uint8_t*>(m_mm->Alloc(m_bufferSize, 0));
    if (!scratch) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint64_t got = 0;
    auto run = [&]() {
        ZevdProfilePoint point(profile, ZEVD_PROF_DECOMPRESS);
        return m_compressor->Decompress(payload, stored, scratch, m_bufferSize, &got);
    };
    api::status_t st = run();
    if (st != api::OK && encrypted && (m_cryptType & ZEVD_CRYPT_IV) && !m_withoutIv) {
        auto* text = const_cast<uint8_t*>(payload);
        uint32_t n = 0;
        // The first decryption overwrote the payload, so the stored bytes are restored by
        // encrypting again with the vector. Only then can they be decrypted without one. This
        // needs the same length the first decryption was given.
        if (SetVector(record, true) != api::OK || m_cipher->Encrypt(text, payloadLength, &n) != api::OK ||
            SetVector(record, false) != api::OK || m_cipher->Decrypt(text, payloadLength, &n) != api::OK) {
            m_mm->Free(scratch);
            return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
        }
        st = run();
        if (st == api::OK) {
            // Set only once decompression has succeeded, so a block that is merely damaged does
            // not change how it will be encrypted. Encode then writes the block without a vector
            // again.
            m_withoutIv = true;
            if (!m_ivDiscardLogged && m_log) m_log->Print(api::LOG_I, 4, "Discard IV");
            m_ivDiscardLogged = true;
        }
    }
    // On failure the scratch is freed here and out stays unset; on success it passes to Decode,
    // which frees it. The size is tested before it is narrowed to 32 bits.
    if (st != api::OK || got > m_bufferSize) {
        m_mm->Free(scratch);
        return API_ERR(m_log, ERR_IMAGE_NO_COMPRESS);
    }
    *out = scratch;
    *produced = static_cast<uint32_t>(got);
    return api::OK;
}

// Replaces the block's content with that of a stored record of size bytes. The record is decrypted
// in place and so is used up. A failure can come after the header or bitmap was replaced, so the
// block's content must not be used then.
api::status_t ZevdBlock::Decode(void* record, uint32_t size, const ZevdProfile* profile, const char* password,
                                uint32_t passwordLength) {
    if (!m_buffer || !record) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* r = static_cast<uint8_t*>(record);
    // The stored lengths are checked against what was read before any use.
    if (size < zbd::HEADER_END) return API_ERR(m_log, ERR_IMAGE_INVALID);
    const uint32_t dataLength = ZevdGet32(r, 16);
    const uint32_t cipherLength = ZevdGet32(r, zbd::CIPHER_LENGTH);
    const uint32_t flags = ZevdGet32(r, zbd::FLAGS) & ZBD_FLAG_MASK;
    const uint8_t fill = r[zbd::FILL];
    // The order of the tests matters, as the subtractions are unsigned: dataLength is known to be
    // at least 64 before 64 is taken off. For example, 100 bytes with a cipher header of 40 leave
    // 36 and are rejected.
    if (dataLength > size - ZEVD_HEAD_SIZE || dataLength < 64 || dataLength - 64 < cipherLength ||
        (cipherLength != 0 && cipherLength < zbd::CH_FIXED))
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    uint32_t keyHeader = 0;
    if (cipherLength) {
        keyHeader = ZevdGet16(r, zbd::CH_KEY_LENGTH);
        if (ZevdGet16(r, zbd::CH_MAGIC) != zbd::CIPHER_MAGIC || keyHeader > zbd::MAX_KEY_HEADER ||
            keyHeader > cipherLength - zbd::CH_FIXED)
            return API_ERR(m_log, ERR_IMAGE_INVALID);
    }
    uint8_t* payload = r + zbd::HEADER_END + cipherLength;
    uint32_t payloadLength = dataLength - 64 - cipherLength;

    // In memory the block is in expanded form, so its flags and lengths are rewritten to say so.
    // The steps below keep reading the stored values from r.
    std::memcpy(m_buffer, r, zbd::HEADER_END);
    ZevdPut32(m_buffer, zbd::FLAGS, ZBD_BITMAP);
    ZevdPut32(m_buffer, 16, m_bitmapLength + m_blockSize + cipherLength + 64);
    ZevdPut32(m_buffer, 4, m_bufferSize);
    ZevdPut32(m_buffer, zbd::PAYLOAD_LENGTH, 0);

    const bool encrypted = (flags & ZBD_ENCRYPTED) != 0;
    // A block with its own key header is opened with it; others use the key
    // the disk opened.
    if (password && passwordLength && encrypted && cipherLength) {
        if (!m_cipher) return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
        if (m_cipher->OpenKey(password, passwordLength, r + zbd::CH_KEY, keyHeader) != api::OK)
            return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
    }
    // The record's flag decides, not the presence of a cipher, so unencrypted blocks are read as
    // they are even when a cipher is set.
    if (encrypted) {
        if (!m_cipher) return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
        if (m_cryptType & ZEVD_CRYPT_IV) {
            const api::status_t st = SetVector(r, true);
            if (st != api::OK) return st;
        }
        uint32_t n = 0;
        api::status_t st;
        {
            ZevdProfilePoint point(profile, ZEVD_PROF_DECRYPT);
            st = m_cipher->Decrypt(payload, payloadLength, &n);
        }
        if (st != api::OK) return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
        // The cipher may return fewer bytes than it was given. A larger count is ignored, which
        // keeps the payload within the record.
        if (n < payloadLength) payloadLength = n;
    }

    uint8_t* scratch = nullptr;
    const uint8_t* data = payload;
    uint32_t available = payloadLength;
    if (flags & ZBD_COMPRESSED) {
        // Gets the length before decryption, not the shortened one, because a retry has to encrypt
        // exactly the bytes that were decrypted.
        const api::status_t st = Decompress(r, payload, dataLength - 64 - cipherLength, encrypted, profile,
                                            &scratch, &available);
        if (st != api::OK) return st;
        data = scratch;
    }
    api::status_t result = api::OK;
    if (flags & ZBD_BITMAP) {
        if (available < m_bitmapLength) result = ERR_IMAGE_INVALID;
        else {
            std::memcpy(m_bitmap, data, m_bitmapLength);
            data += m_bitmapLength;
            available -= m_bitmapLength;
        }
    } else {
        // Also sets the unused bits after the last sector, which does no harm as the queries here
        // stop at the sector count.
        std::memset(m_bitmap, 0xFF, m_bitmapLength);
    }
    if (result == api::OK) {
        // A decompressed payload holds exactly what its flags describe; a
        // plain one at least that.
        const uint64_t needed = StoredDataBytes(flags);
        if (available < needed || (scratch && available != needed)) result = ERR_IMAGE_INVALID;
    }
    if (result == api::OK) {
        const uint32_t u = SectorsPerBlock();
        if (flags & ZBD_RUNS) {
            // Sectors outside the runs must read as zeros, since ReadOut without onlyAllocated
            // copies them too, and the buffer may hold data of an earlier block.
            std::memset(m_data, 0, m_blockSize);
            for (uint64_t pos = 0; pos < u;) {
                pos += ImBitmapClearRunLength(m_bitmap, pos, u - pos);
                if (pos >= u) break;
                const uint64_t run = ImBitmapSetRunLength(m_bitmap, pos, u - pos);
                const uint64_t bytes = run * m_sectorSize;
                // Filled runs take their bytes from the fill value, so data does not advance.
                if (flags & ZBD_FILLED) {
                    std::memset(m_data + pos * m_sectorSize, fill, bytes);
                } else {
                    std::memcpy(m_data + pos * m_sectorSize, data, bytes);
                    data += bytes;
                }
                pos += run;
            }
        } else if (flags & ZBD_FILLED) {
            std::memset(m_data, fill, m_blockSize);
        } else {
            std::memcpy(m_data, data, m_blockSize);
        }
    }
    m_mm->Free(scratch);
    return result == api::OK ? api::OK : API_ERR(m_log, result);
}

// Expects a block already set up by Prepare for the wanted number. A block that is already loaded
// returns at once without reading.
api::status_t LoadBlock(const ZevdBlockSource& source, ZevdBlock* block, const ZevdIndexEntry& entry) {
    if (!block || !block->Record()) return api::ERR_INVALIDARG;
    api::ILog* log = block->Log();
    if (block->Flags() & ZEVD_BLOCK_LOADED) return api::OK;
    if (!source.file || entry.offset == ZEVD_NONE) return API_ERR(log, api::ERR_INVALIDARG);
    ZevdProfilePoint point(source.profile, ZEVD_PROF_LOAD);
    const uint64_t b = block->BlockNumber();
    const uint64_t q = entry.offset;
    const uint32_t wanted = (block->Flags() & ZEVD_EXT_RAW) ? block->BufferSize() : entry.size;
    // No record that Encode makes needs a slot beyond the buffer plus one unit.
    const uint32_t largest = block->BufferSize() + 4096;
    api::IMemoryManager* mm = block->MemoryManager();

    // Compares only 32 bits of the block number: blocks 5 and 5 + 2^32 both have index 6, which is
    // why the 64-bit number is compared again after the read. The caller must pass a held of at
    // least the head size, or the subtraction wraps.
    auto headBad = [&](const ZevdRecordHead& h, uint32_t held) {
        const bool bad = !ZevdHeadAcceptable(h, ZEVD_TAG_BLOCK, static_cast<uint32_t>(b + 1), zbd::HEADER_END) ||
                         h.dataLength > held - ZEVD_HEAD_SIZE || h.dataLength < zbd::HEADER_END - ZEVD_HEAD_SIZE;
        if (bad && log)
            log->Print(api::LOG_W, 0, "Bad block: Sign=0x%x Index=0x%x BlockSize=0x%x UsedSize=0x%x", h.tag, h.index,
                       h.recordSize, h.dataLength);
        return bad;
    };

    uint8_t* record = nullptr;
    uint32_t held = 0;
    api::status_t st = api::OK;
    // With no size in the index, the head is read first to learn the length. Its data length is
    // checked against the largest possible record before it sets the size of an allocation.
    if (wanted == ZEVD_NO_SIZE) {
        ZevdRecordHead h{};
        st = source.file->Read(&q, &h, sizeof(h));
        if (st != api::OK) return API_ERR(log, st);
        if (headBad(h, largest)) return API_ERR(log, ERR_IMAGE_INVALID);
        held = ZEVD_HEAD_SIZE + h.dataLength;
        record = static_cast<uint8_t*>(mm->Alloc(held, 0));
        if (!record) return API_ERR(log, api::ERR_NOMEMORY);
        std::memcpy(record, &h, sizeof(h));
        const uint64_t at = q + ZEVD_HEAD_SIZE;
        st = source.file->Read(&at, record + ZEVD_HEAD_SIZE, h.dataLength);
    } else {
        // An oversized index entry is cut to the largest record. If the record really claims more
        // than was read, headBad rejects it.
        held = std::min(wanted, largest);
        if (held < ZEVD_HEAD_SIZE) {
            if (log) log->Print(api::LOG_W, 0, "Bad block: Sign=0x%x Index=0x%x BlockSize=0x%x UsedSize=0x%x", 0u, 0u,
                                wanted, 0u);
            return API_ERR(log, ERR_IMAGE_INVALID);
        }
        record = static_cast<uint8_t*>(mm->Alloc(held, 0));
        if (!record) return API_ERR(log, api::ERR_NOMEMORY);
        st = source.file->Read(&q, record, held);
        if (st == api::OK && headBad(ZevdLoadHead(record), held)) st = ERR_IMAGE_INVALID;
    }
    // A record of another block (the vector and the cache go by this number).
    if (st == api::OK && ZevdGet64(record, zbd::BLOCK) != b) st = ERR_IMAGE_INVALID;
    if (st == api::OK) {
        const uint32_t flags = ZevdGet32(record, zbd::FLAGS) & ZBD_FLAG_MASK;
        if (flags & ZBD_UNKNOWN) {
            if (log) log->Print(api::LOG_W, 0, "Unsupprted flags: 0x%x", flags);
            st = api::ERR_UNSUPPORTED;
        }
    }
    // Checksums are verified before Decode, because decryption changes the record in place and the
    // stored bytes would be gone.
    if (st == api::OK) {
        ZevdProfilePoint crc(source.profile, ZEVD_PROF_LOAD_CRC);
        if (!ZevdVerifyRecordChecksums(source.checksum, record, held, true)) st = ERR_IMAGE_INVALID;
    }
    if (st == api::OK) {
        st = block->Decode(record, held, source.profile, source.password, source.passwordLength);
        // Marked as loaded only after a complete decode, so a later call tries a failed block
        // again.
        if (st == api::OK) block->SetFlags(block->Flags() | ZEVD_BLOCK_LOADED);
    }
    // Failures after the allocation fall through to here, so the record is freed on success and
    // error alike.
    mm->Free(record);
    if (st != api::OK) {
        if (log) log->Print(api::LOG_W, 0, "LoadBlock ERROR bl 0x%llx off=0x%llx size=0x%x",
                            static_cast<unsigned long long>(b), static_cast<unsigned long long>(q), entry.size);
        return API_ERR(log, st);
    }
    return api::OK;
}

} // namespace diraduru
