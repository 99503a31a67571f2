// The extent of a deduplicating image: its block table and the block
// records it appends and reads back.
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "yurn/yurndisk.h"

namespace diraduru {

namespace {

// Table and block records are padded to multiples of this.
constexpr uint32_t kUnit = 4096;
// Counted in entries, not bytes: 65536 entries of 48 bytes make a window of 3 MiB.
constexpr uint32_t kWindow = 65536;

uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

} // namespace

// ---- block table ----

api::status_t ImAllocTableD::Reach(uint64_t index) {
    // Brings the entry into the window. Changed entries are written out first, because loading
    // another part replaces the buffer; if that write fails, the window stays where it is.
    if (index >= m_count || !m_window) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (InWindow(index)) return api::OK;
    api::status_t st = FlushWindow();
    if (st == api::OK) st = LoadWindow(index);
    return st;
}

api::status_t ImAllocTableD::GetEntry(uint64_t index, void* entry) {
    if (!entry) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = Reach(index);
    if (st != api::OK) return st;
    // The position is relative to the window: with m_windowFirst at 65536, entry 65540 lies 4 * 48
    // = 192 bytes in.
    std::memcpy(entry, m_window + (index - m_windowFirst) * m_entrySize, m_entrySize);
    return api::OK;
}

api::status_t ImAllocTableD::SetEntry(uint64_t index, const void* entry) {
    if (!entry) return API_ERR(m_log, api::ERR_INVALIDARG);
    const api::status_t st = Reach(index);
    if (st != api::OK) return st;
    std::memcpy(m_window + (index - m_windowFirst) * m_entrySize, entry, m_entrySize);
    m_dirty = true;
    return api::OK;
}

// Writes the whole window even if one entry changed. The dirty mark is cleared after a successful
// write, so a failed flush can be tried again.
api::status_t ImAllocTableD::FlushWindow() {
    if (!m_dirty) return api::OK;
    if (!m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t at = m_base + m_windowFirst * m_entrySize;
    const api::status_t st = m_file->Write(&at, m_window, WindowEntries() * m_entrySize);
    if (st != api::OK) return API_ERR(m_log, st);
    m_dirty = false;
    return api::OK;
}

// Writes zeros window by window without loading the old contents, which is why it sets the
// window's position and length by hand. With 100000 entries and a window of 65536 it writes 65536
// and then 34464. Bind asks for a window of at least one entry, so the loop advances. Afterwards
// the window stands on the last part.
api::status_t ImAllocTableD::ZeroAll() {
    if (!m_window) return API_ERR(m_log, api::ERR_INVALIDARG);
    for (uint64_t start = 0; start < m_count; start += m_windowSize) {
        m_windowFirst = start;
        m_windowHeld = std::min<uint64_t>(m_windowSize, m_count - start);
        std::memset(m_window, 0, m_windowHeld * m_entrySize);
        m_dirty = true;
        const api::status_t st = FlushWindow();
        if (st != api::OK) return st;
    }
    return api::OK;
}

// ---- extent ----

ImExtentYurn::~ImExtentYurn() {
    if (m_block) m_block->Destroy();
}

// Shared by OpenTable and CreateTable: copies the geometry from the info record, then sets up the
// table window and the work block. The callers depend on m_count from here.
api::status_t ImExtentYurn::Bind(IMultiPartFile* file, uint64_t offset, const uint8_t* info) {
    m_sectorSize = ZevdGet32(info, ydi::SECTOR);
    m_blockSize = ZevdGet32(info, ydi::BLOCK);
    m_sectors = ZevdGet64(info, ydi::SECTORS);
    m_cryptType = ZevdGet32(info, ydi::CRYPT);
    if (m_sectorSize == 0 || m_blockSize < m_sectorSize) return API_ERR(m_log, ERR_IMAGE_INVALID);
    const uint64_t per = m_blockSize / m_sectorSize;
    // Rounds up so that a partial last block gets an entry: at 1024 sectors per block 16384
    // sectors need 16 entries and 16385 need 17. The count must stay below 2^32 because block
    // numbers and the head's COUNT field are 32 bits wide.
    m_count = (m_sectors + per - 1) / per;
    if (m_count >= (1ull << 32) || m_count == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_file = file;
    m_tableOffset = offset;
    // Entries start directly behind the 56-byte head. A small table gets a window of its own size.
    api::status_t st = m_table.Init(file, offset + yba::HEAD, yba::ENTRY, m_count,
                                    static_cast<uint32_t>(std::min<uint64_t>(m_count, kWindow)));
    if (st != api::OK) return API_ERR(m_log, st);
    m_block = ImBase::Make<ZevdBlock>(m_mm, m_log, m_compressor, m_cipher, ZevdGet32(info, ydi::COMPRESSION),
                                      m_cryptType);
    if (!m_block) return API_ERR(m_log, api::ERR_NOMEMORY);
    return api::OK;
}

api::status_t ImExtentYurn::OpenTable(IMultiPartFile* file, uint64_t offset, uint32_t mode, const uint8_t* info) {
    if (!file || !info) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = file->Read(&offset, m_head, yba::HEAD);
    if (st != api::OK) return API_ERR(m_log, st);
    const ZevdRecordHead h = ZevdLoadHead(m_head);
    // Just the head is loaded, so its checksums are verified without the entries. The last
    // argument is false for the table head throughout, and verifying and computing must agree on
    // it.
    if (!ZevdHeadAcceptable(h, ZevdTag("Yba:"), 1, yba::HEAD) ||
        !ZevdVerifyRecordChecksums(nullptr, m_head, yba::HEAD, false) || ZevdGet32(m_head, yba::ENTRY_SIZE) < 48)
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    st = Bind(file, offset, info);
    if (st != api::OK) return st;
    // The used count cannot pass the entries the table holds.
    if (Used() > m_count) return API_ERR(m_log, ERR_IMAGE_INVALID);
    // Appending continues where the last flushed head says the data ended.
    m_dataEnd = ZevdGet64(m_head, yba::DATA_END);
    m_mode = mode;
    return m_block->Prepare(0, m_sectorSize, m_blockSize, ZEVD_EXT_CIPHER_HEADER, m_dataEnd, false);
}

api::status_t ImExtentYurn::CreateTable(IMultiPartFile* file, uint64_t offset, const uint8_t* info) {
    // A set m_file means the extent is already bound to a table.
    if (!file || !info || m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = Bind(file, offset, info);
    if (st != api::OK) return st;
    // For 16 entries this is 56 + 768 = 824, padded to 4096. With the table at offset 4096 the
    // first block record then goes to 8192.
    const uint64_t size = RoundUp(yba::HEAD + yba::ENTRY * m_count, kUnit);
    std::memset(m_head, 0, sizeof(m_head));
    ZevdRecordHead h{ZevdTag("Yba:"), static_cast<uint32_t>(size), 1, 0,
                     static_cast<uint32_t>(yba::ENTRY * m_count + 16), 0, 0, 0};
    std::memcpy(m_head, &h, sizeof(h));
    ZevdPut32(m_head, yba::ENTRY_SIZE, yba::ENTRY);
    ZevdPut32(m_head, yba::COUNT, static_cast<uint32_t>(m_count));
    m_dataEnd = offset + size;
    ZevdPut64(m_head, yba::DATA_END, m_dataEnd);
    st = ZevdComputeRecordChecksums(nullptr, m_head, false);
    if (st == api::OK) st = file->Write(&offset, m_head, yba::HEAD);
    if (st == api::OK) st = m_table.ZeroAll();
    // Zeroes the padding between the last entry and the first block record: in the example above
    // from 4920 to 8192, or 3272 bytes. If the entries end exactly on the boundary there is
    // nothing to fill.
    const uint64_t tail = offset + yba::HEAD + yba::ENTRY * m_count;
    if (st == api::OK && tail < m_dataEnd) st = file->Zero(&tail, m_dataEnd - tail);
    if (st != api::OK) return API_ERR(m_log, st);
    m_mode = 0x300;
    return m_block->Prepare(0, m_sectorSize, m_blockSize, ZEVD_EXT_CIPHER_HEADER, m_dataEnd, false);
}

// Takes the used count and the data end to the file together. Blocks added since the last flush
// are unknown to a later open, which would append over them. CloseInternal calls this first, so
// the call in Close normally finds nothing left to do. The mark stays set on failure.
api::status_t ImExtentYurn::FlushTableHead() {
    if (!m_headDirty || !(m_mode & 0x200)) return api::OK;
    ZevdPut64(m_head, yba::DATA_END, m_dataEnd);
    api::status_t st = ZevdComputeRecordChecksums(nullptr, m_head, false);
    if (st == api::OK) st = m_file->Write(&m_tableOffset, m_head, yba::HEAD);
    if (st != api::OK) return API_ERR(m_log, st);
    m_headDirty = false;
    return api::OK;
}

// Encrypts or decrypts the payload of a whole record in place.
api::status_t ImExtentYurn::CryptRecord(uint8_t* r, bool encrypt) {
    // Changes the payload alone: the flag ZBD_ENCRYPTED and the checksums are left to the caller,
    // and both callers update them.
    if (!m_cipher) return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
    const uint32_t dataLength = ZevdGet32(r, 16), cipherLength = ZevdGet32(r, zbd::CIPHER_LENGTH);
    // dataLength counts what follows the record head: 64 more header bytes, the cipher header and
    // the payload. A dataLength of 5000 with a 100-byte cipher header leaves 4836 bytes to crypt.
    // Testing against 64 first keeps the second subtraction from wrapping.
    if (dataLength < 64 || dataLength - 64 < cipherLength) return API_ERR(m_log, ERR_IMAGE_INVALID);
    // The IV comes from the record's own bytes, so decryption finds the same one. It must be set
    // before the payload is processed.
    if ((m_cryptType & ZEVD_CRYPT_IV) && m_cipher->SetIV(r + zbd::BLOCK, 8) != api::OK)
        return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
    uint32_t n = 0;
    uint8_t* payload = r + zbd::HEADER_END + cipherLength;
    const uint32_t length = dataLength - 64 - cipherLength;
    const api::status_t st = encrypt ? m_cipher->Encrypt(payload, length, &n) : m_cipher->Decrypt(payload, length, &n);
    return st == api::OK ? api::OK : API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
}

// Appends one block, either as a finished record from the caller or encoded here from plain data.
// The key is not looked up first: writing it twice makes two entries, and a lookup by key finds
// the earlier one. Nothing in the table or the counters changes until the record is on file.
api::status_t ImExtentYurn::WriteBlock(const YurnBlockInfo& q, YurnBlockInfo* r) {
    if (!m_block || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!(m_mode & 0x200)) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    const uint32_t u = Used();
    // The table has a fixed number of entries, so a full one ends the image's capacity.
    if (u >= m_count) return ERR_IMAGE_END;
    const uint32_t work = m_block->BufferSize();
    api::CMemBlock buffer(m_mm);
    if (!buffer.Alloc(work)) return API_ERR(m_log, api::ERR_NOMEMORY);
    auto* rec = buffer.Get<uint8_t>();
    // The record is padded when written, and the padding must be zeros instead of leftover memory.
    std::memset(rec, 0, work);
    const auto* in = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(q.buffer));
    uint32_t size = 0;
    api::status_t st = api::OK;
    if (q.flags & YURN_WHOLE_RECORD) {
        if (q.bufferLength < ZEVD_HEAD_SIZE) return API_ERR(m_log, api::ERR_INVALIDARG);
        const ZevdRecordHead h = ZevdLoadHead(in);
        // Added in 64 bits, since dataLength comes from the caller and could wrap a 32-bit sum.
        const uint64_t used = ZEVD_HEAD_SIZE + static_cast<uint64_t>(h.dataLength);
        if (h.tag != ZEVD_TAG_BLOCK || used > q.bufferLength || used > work || h.dataLength < 64 ||
            !ZevdVerifyRecordChecksums(nullptr, in, q.bufferLength, true) ||
            std::memcmp(in + 52, q.key, 32) != 0)
            return API_ERR(m_log, api::ERR_INVALIDARG);
        std::memcpy(rec, in, used);
        // An encrypted record would be encrypted a second time below. ReadBlock without
        // YURN_KEEP_ENCRYPTED delivers records in the form accepted here.
        if (ZevdGet32(rec, zbd::FLAGS) & ZBD_ENCRYPTED) return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
        size = static_cast<uint32_t>(RoundUp(used, kUnit));
        ZevdPut32(rec, 4, size);
        // The head carries the block number counted from 1, and ReadBlock rejects a record whose
        // number does not fit its table entry.
        ZevdPut32(rec, 8, u + 1);
        if (m_cipher && CryptRecord(rec, true) == api::OK)
            ZevdPut32(rec, zbd::FLAGS, ZevdGet32(rec, zbd::FLAGS) | ZBD_ENCRYPTED);
    } else {
        st = m_block->Prepare(u, m_sectorSize, m_blockSize, ZEVD_EXT_CIPHER_HEADER, m_dataEnd, true);
        if (st != api::OK) return st;
        // The key states the data length itself: bytes 6 and 7, low byte first, give 14 bits of
        // 512-byte units. Bytes 0x00 and 0x04 mean 1024 units or 524288 bytes; the top two bits
        // are masked off.
        const uint32_t units = (q.key[6] | static_cast<uint32_t>(q.key[7]) << 8) & 0x3FFF;
        const uint32_t d = 512 * units;
        // The caller's buffer must hold what its key says.
        if (d > m_blockSize || d > q.bufferLength) return API_ERR(m_log, api::ERR_INVALIDARG);
        st = m_block->WriteIn(0, d, in);
        // The block is encoded at full size, so the part behind the caller's data is covered as
        // well, without a source buffer. For 4096 bytes in a 524288-byte block that is 520192
        // bytes.
        if (st == api::OK && d < m_blockSize) st = m_block->WriteIn(d, m_blockSize - d, nullptr);
        uint32_t encoded = 0;
        if (st == api::OK) st = m_block->Encode(rec, work, &encoded, nullptr);
        if (st != api::OK) return st;
        // Capped at the buffer's size, because the write takes this many bytes from it.
        size = static_cast<uint32_t>(std::min<uint64_t>(RoundUp(encoded, kUnit), work));
        ZevdPut32(rec, 4, size);
        std::memcpy(rec + 52, q.key, 32);
    }
    // Has to follow the changes to size, number, key and flags, or the stored checksums would not
    // match them.
    st = ZevdComputeRecordChecksums(nullptr, rec, true);
    if (st == api::OK) st = m_file->Write(&m_dataEnd, rec, size);
    if (st != api::OK) return API_ERR(m_log, st);
    YurnBlockEntry e{};
    std::memcpy(e.key, q.key, 32);
    e.offset = m_dataEnd;
    e.recordSize = size;
    // If this fails, the counters have not moved, so the next write reuses the same entry and the
    // same place in the file.
    st = m_table.SetEntry(u, &e);
    if (st != api::OK) return st;
    if (r) {
        // Clears the 40 bytes after the key, so flags, bufferLength and buffer go back as 0.
        std::memset(reinterpret_cast<uint8_t*>(r) + 32, 0, 40);
        std::memcpy(r->key, q.key, 32);
        r->blockPlusOne = u + 1ull;
        r->offset = m_dataEnd;
        r->recordSize = size;
    }
    // Both counters advance last and together, once record and entry are in place. The dirty mark
    // makes FlushTableHead store them.
    m_dataEnd += size;
    ZevdPut32(m_head, yba::USED, u + 1);
    m_headDirty = true;
    return api::OK;
}

// Finds the entry, then reads and checks the record before anything reaches the caller's buffer.
// The buffer address and capacity are taken from r, the rest of the request from q.
api::status_t ImExtentYurn::ReadBlock(const YurnBlockInfo& q, YurnBlockInfo* r) {
    if (!r || !m_block || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t u = Used();
    YurnBlockEntry e{};
    uint64_t number = 0;
    api::status_t st = api::OK;
    if (q.blockPlusOne) {
        number = q.blockPlusOne - 1;
        if (number >= u) return API_ERR(m_log, api::ERR_INVALIDARG);
        st = m_table.GetEntry(number, &e);
        if (st != api::OK) return st;
    } else {
        bool found = false;
        // Scans from the first entry, so the cost grows with the number of blocks. The loop's
        // increment runs once more after a match: a hit at entry 5 leaves number at 6, which the
        // decrement below puts right. No block lies at offset 0, where the info record is, so a
        // zero offset leaves the key to decide.
        for (number = 0; number < u && !found; ++number) {
            st = m_table.GetEntry(number, &e);
            if (st != api::OK) return st;
            found = e.offset == q.offset || std::memcmp(e.key, q.key, 32) == 0;
        }
        if (!found) return API_ERR(m_log, api::ERR_INVALIDARG);
        --number;
    }
    ZevdRecordHead h{};
    st = m_file->Read(&e.offset, &h, sizeof(h));
    if (st != api::OK) return API_ERR(m_log, st);
    // The sizes are checked before they are used to allocate and read: the data must fit in the
    // record and the record in the work block's size plus one padding unit.
    if (!ZevdHeadAcceptable(h, ZEVD_TAG_BLOCK, static_cast<uint32_t>(number + 1), zbd::HEADER_END) ||
        h.dataLength > h.recordSize - ZEVD_HEAD_SIZE || h.recordSize > m_block->BufferSize() + kUnit)
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    api::CMemBlock buffer(m_mm);
    if (!buffer.Alloc(h.recordSize)) return API_ERR(m_log, api::ERR_NOMEMORY);
    auto* rec = buffer.Get<uint8_t>();
    // Padding is not read from the file, yet checksums and a whole-record copy take in recordSize
    // bytes, so it has to be zero.
    std::memset(rec, 0, h.recordSize);
    std::memcpy(rec, &h, sizeof(h));
    const uint64_t at = e.offset + ZEVD_HEAD_SIZE;
    st = m_file->Read(&at, rec + ZEVD_HEAD_SIZE, h.dataLength);
    if (st != api::OK) return API_ERR(m_log, st);
    // The key must match the entry's too, which catches an entry that points at another block's
    // intact record.
    if (!ZevdVerifyRecordChecksums(nullptr, rec, h.recordSize, true) || std::memcmp(rec + 52, e.key, 32) != 0)
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    auto* out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(r->buffer));
    if (!(q.flags & YURN_WHOLE_RECORD)) {
        // A plain read writes a whole block: the caller's buffer must hold it.
        if (r->bufferLength < m_blockSize) return API_ERR(m_log, api::ERR_MOREDATA);
        st = m_block->Prepare(number, m_sectorSize, m_blockSize, ZEVD_EXT_CIPHER_HEADER, e.offset, false);
        if (st == api::OK) st = m_block->Decode(rec, h.recordSize, nullptr, nullptr, 0);
        if (st == api::OK) st = m_block->ReadOut(0, m_blockSize, out, false);
        if (st != api::OK) return st;
        r->flags = 0;
        r->bufferLength = m_blockSize;
    } else {
        if (r->bufferLength < h.recordSize) return API_ERR(m_log, api::ERR_MOREDATA);
        if (!(q.flags & YURN_KEEP_ENCRYPTED) && (ZevdGet32(rec, zbd::FLAGS) & ZBD_ENCRYPTED)) {
            st = CryptRecord(rec, false);
            if (st != api::OK) return st;
            ZevdPut32(rec, zbd::FLAGS, ZevdGet32(rec, zbd::FLAGS) & ~ZBD_ENCRYPTED);
            // Decrypting changed the payload and the flag, so the old checksums no longer fit.
            st = ZevdComputeRecordChecksums(nullptr, rec, true);
            if (st != api::OK) return API_ERR(m_log, st);
        }
        std::memcpy(out, rec, h.recordSize);
        r->flags = YURN_WHOLE_RECORD;
        r->bufferLength = h.recordSize;
    }
    std::memcpy(r->key, e.key, 32);
    r->blockPlusOne = number + 1;
    r->offset = e.offset;
    r->recordSize = h.recordSize;
    return api::OK;
}

// Fills out from entry number first onwards. With 10 blocks used, first 8 and count 5, it delivers
// blockPlusOne 9 and 10, sets *filled to 2 and returns ERR_IMAGE_END, so that status does not mean
// an empty answer. A table error resets *filled to 0.
api::status_t ImExtentYurn::ListBlocks(uint64_t first, YurnBlockInfo* out, uint32_t count, uint32_t* filled) {
    if (!out || !filled) return API_ERR(m_log, api::ERR_INVALIDARG);
    *filled = 0;
    std::memset(out, 0, sizeof(YurnBlockInfo) * count);
    for (uint32_t k = 0; k < count; ++k) {
        if (first + k >= Used()) return ERR_IMAGE_END;
        YurnBlockEntry e{};
        const api::status_t st = m_table.GetEntry(first + k, &e);
        if (st != api::OK) {
            *filled = 0;
            return st;
        }
        std::memcpy(out[k].key, e.key, 32);
        out[k].blockPlusOne = first + k + 1;
        out[k].offset = e.offset;
        out[k].recordSize = e.recordSize;
        *filled = k + 1;
    }
    return api::OK;
}

api::status_t ImExtentYurn::Close(bool) {
    api::status_t first = FlushTableHead();
    // The window's entries are written here so that their failure is answered.
    const api::status_t st = m_table.FlushWindow();
    if (first == api::OK) first = st;
    // Ends the object, so nothing but the local status may be used after it.
    Destroy();
    return first;
}

// Blocks are reached by control requests, so sector reads go to the parent if there is one and
// otherwise yield zeros. *done stays 0 if the parent fails.
api::status_t ImExtentYurn::ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done,
                                      uint32_t flags) {
    if (done) *done = 0;
    ImageDisk* parent = m_disk ? m_disk->GetParent() : nullptr;
    if (parent) {
        uint64_t got = 0;
        const api::status_t st = parent->Read(offset, buffer, length, &got, flags);
        if (st != api::OK) return API_ERR(m_log, st);
    } else if (buffer) {
        std::memset(buffer, 0, length);
    }
    if (done) *done = length;
    return api::OK;
}

api::status_t ImExtentYurn::WriteBytes(uint64_t, const void*, uint64_t, uint32_t, uint64_t* done, uint32_t) {
    if (done) *done = 0;
    return API_ERR(m_log, api::ERR_WRITEPROTECTED);
}

api::status_t ImExtentYurn::GetAllocation(uint64_t, uint32_t sector, uint32_t* sectors, uint8_t* allocated) {
    const uint32_t per = GetBlockSectors();
    // Reports the rest of the block as one run: of 1024 sectors, starting at 1000 leaves 24. A
    // start beyond the block gives 0.
    if (sectors) *sectors = sector < per ? per - sector : 0;
    if (allocated) *allocated = 0;
    return api::OK;
}

// The size recorded when the image was created, independent of how many blocks are stored.
uint64_t ImExtentYurn::GetSectorCount(uint64_t* leftoverBytes) {
    if (leftoverBytes) *leftoverBytes = 0;
    return m_sectors;
}

void ImExtentYurn::Dump() {
    if (m_log) m_log->Print(api::LOG_I, 4, "YURN dedup extent");
}

} // namespace diraduru
