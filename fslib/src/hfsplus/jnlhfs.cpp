// The HFS+ journal: opening the info block and header, starting, the
// circular journal area, and closing.
#include "api/byteorder.h"
#include "hfsplus/jnlhfs_internal.h"

namespace VORN {

using namespace hfsjnl;

// Checks the journal found on a volume, lays out its geometry and moves bytes through its circular
// area. Open reads the info block and header into m_header; Start then rebases m_header on volume
// blocks and resets start and end, so a replay has to run between the two. ReadWrite serves both
// the replay and the flush. m_flags carries the state between calls: once HFS_JNL_INVALID is set,
// new blocks are refused and Close drops what is held instead of writing it.
JnlHfs::JnlHfs(api::IMemoryManager* mm, api::ILog* log, api::ITime* time, api::IDeviceRWBlock* device,
               uint64_t volumeBytes, uint32_t blockSize, uint32_t infoBlock)
    : m_mm(mm), m_log(log), m_time(time), m_dev(device), m_volumeBytes(volumeBytes), m_blockSize(blockSize),
      m_infoBlock(infoBlock), m_pool(mm) {}

JnlHfs::~JnlHfs() { Close(); }

// Encodes m_header into a zeroed 512-byte buffer and writes it through. A failure sets
// HFS_JNL_INVALID here, so callers need not do it themselves.
api::status_t JnlHfs::WriteJournalHeader() {
    // Always written in our own order: a big-endian journal becomes ours.
    m_header.magic = HFS_JNL_MAGIC;
    m_header.endian = HFS_JNL_ENDIAN;
    uint8_t disk[kHeaderBytes] = {};
    JnlEncodeHeader(&m_header, disk);
    const uint64_t off = m_journalOffset;
    api::status_t st = m_dev->WriteBytes(&off, disk, kHeaderBytes, api::RW_FLAG_WRITE_THROUGH);
    if (st) {
        if (m_log) m_log->Print(api::LOG_W, 0, "WriteJournalHeader: failed!");
        m_flags |= HFS_JNL_INVALID;
        return API_ERR(m_log, st);
    }
    // Replay takes its own copy of this flag before it decodes the old block lists, because the
    // header it writes at the end clears it.
    m_flags &= ~HFS_JNL_BIG_ENDIAN;
    return api::OK;
}

// Builds an empty journal in memory only: start equals end, both just behind the header block.
// HFS_JNL_WRITE_HEADER leaves the device write to Start or to the first AddBlock.
api::status_t JnlHfs::FreshHeader(uint32_t seed) {
    m_header = {};
    m_header.magic = HFS_JNL_MAGIC;
    m_header.endian = HFS_JNL_ENDIAN;
    m_header.start = m_header.end = m_blockSize;
    m_header.blhdrSize = m_header.jhdrSize = m_blockSize;
    m_header.size = m_journalSize;
    m_header.sequence = seed % 0x1000000;
    m_flags |= HFS_JNL_WRITE_HEADER;
    if (m_log) m_log->Print(api::LOG_I, 4, "  seq:     %x", m_header.sequence);
    // The alternate volume header lies 1024 bytes before the end of the volume: with 1048576 bytes
    // this is sector 2046.
    m_altSector = (m_volumeBytes - 1024) / 512;
    return api::OK;
}

api::status_t JnlHfs::Open() {
    m_flags = 0;
    const uint32_t seed = m_time ? uint32_t(m_time->GetTime() >> 10) : 0;
    // Later code divides by the block size and by blockSize / 512, so zero and partial sectors are
    // refused first.
    if (!m_blockSize || m_blockSize % 512) return HFS_JNL_ERR(api::ERR_INVALIDARG);
    if (!m_info) m_info = static_cast<uint8_t*>(m_mm->Alloc(kHeaderBytes, api::MEM_ZERO));
    if (!m_info) return HFS_JNL_ERR(api::ERR_NOMEMORY);
    uint64_t off = uint64_t(m_infoBlock) * m_blockSize;
    api::status_t st = m_dev->ReadBytes(&off, m_info, kHeaderBytes, 0);
    if (st) return API_ERR(m_log, st);
    const uint32_t infoFlags = api::GetBe32(m_info);
    const uint64_t jOffset = api::GetBe64(m_info + 36), jSize = api::GetBe64(m_info + 44);
    if (m_log) {
        m_log->Print(api::LOG_I, 4, "Journal info:");
        m_log->Print(api::LOG_I, 4, "  flags:   %x", infoFlags);
        m_log->Print(api::LOG_I, 4, "  offset:  %llx", (unsigned long long)jOffset);
        m_log->Print(api::LOG_I, 4, "  size:    %llx", (unsigned long long)jSize);
    }
    if ((infoFlags & 3) != HFS_JNL_INFO_IN_FS) return HFS_JNL_ERR(api::ERR_NOTSUPPORTED);
    // The journal area must lie inside the volume and hold a header.
    if (jOffset >= m_volumeBytes || jSize > m_volumeBytes - jOffset || jSize < 2ull * m_blockSize)
        return HFS_JNL_ERR(api::ERR_NOTSUPPORTED);
    m_journalOffset = jOffset;
    m_journalSize = uint32_t(jSize);
    // m_info stays allocated because WriteInfoCleared has to write it back with the bit removed.
    // HFS_JNL_FRESH is not set on this path, so the header waits for the first AddBlock.
    if (infoFlags & HFS_JNL_INFO_NEEDS_INIT) return FreshHeader(seed);
    m_mm->Free(m_info);
    m_info = nullptr;

    uint8_t disk[kHeaderBytes];
    off = m_journalOffset;
    st = m_dev->ReadBytes(&off, disk, kHeaderBytes, 0);
    if (st) return API_ERR(m_log, st);
    HfsJournalHeader h{};
    bool swapped = false;
    uint32_t computed = 0;
    JnlDecodeHeader(disk, HFS_JNL_MAGIC_OLD, &h, &swapped, &computed);
    if (swapped) m_flags |= HFS_JNL_BIG_ENDIAN;
    JnlLogHeader(m_log, h);
    // The zero test comes first because jhdrSize is the divisor of the three remainders.
    if (!h.jhdrSize || h.start % h.jhdrSize || h.end % h.jhdrSize || h.size % h.jhdrSize) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "Journal [start,end,size] looks bad [%llx, %llx, %llx]",
                         (unsigned long long)h.start, (unsigned long long)h.end, (unsigned long long)h.size);
        m_flags |= HFS_JNL_FRESH;
        return FreshHeader(seed);
    }
    if (h.magic == HFS_JNL_MAGIC_OLD) {
        h.magic = HFS_JNL_MAGIC;
    } else if (h.magic == HFS_JNL_MAGIC) {
        if (h.checksum != computed && m_log)
            m_log->Print(api::LOG_W, 0, "Warning: journal checksum is bad (%x != %x)", h.checksum, computed);
    } else {
        if (m_log) m_log->Print(api::LOG_W, 0, "Can't open journal: journal magic is bad (%x != %x)", h.magic, HFS_JNL_MAGIC);
        m_flags |= HFS_JNL_FRESH;
        return FreshHeader(seed);
    }
    // start and end may equal size, which Replay takes as the wrap position.
    if (h.size < 1 || h.size > HFS_JNL_MAX_SIZE || h.start < 1 || h.start > h.size || h.end < 1 || h.end > h.size ||
        h.jhdrSize > h.size / 2 || h.blhdrSize < h.jhdrSize || h.blhdrSize > h.size / 2) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "Can't open journal: [start,end,size] looks bad [%llx, %llx, %llx]",
                         (unsigned long long)h.start, (unsigned long long)h.end, (unsigned long long)h.size);
        m_flags |= HFS_JNL_FRESH;
        return FreshHeader(seed);
    }
    // ReadWrite wraps at the header's size, so a size beyond the area named by the info block
    // would reach into other parts of the volume.
    if (jSize < h.size) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "Can't open journal: internal size %llx > external size %llx",
                         (unsigned long long)jSize, (unsigned long long)h.size);
        m_flags |= HFS_JNL_FRESH;
        return FreshHeader(seed);
    }
    const uint32_t old = h.sequence;
    // Kept to 24 bits. With seed 0x12345, size 0x800000 and old 0x10 the result is 0x2345 +
    // 0x800000 + 0x10 = 0x802355. Replay compares the numbers in the block lists, not this one.
    h.sequence = old ? uint32_t((seed % 0x10000 + h.size + old) % 0x1000000) : seed % 0x1000000;
    if (m_log) m_log->Print(api::LOG_I, 4, "  seq:     %x,%x", h.sequence, old);
    m_header = h;
    m_altSector = (m_volumeBytes - 1024) / 512;
    return api::OK;
}

// Runs after the header write has succeeded: clearing the needs-init bit earlier could leave an
// info block that promises a header never written. Without m_info there is nothing to clear.
api::status_t JnlHfs::WriteInfoCleared() {
    if (!m_info) return api::OK;
    const uint32_t f = api::GetBe32(m_info);
    if (f & HFS_JNL_INFO_NEEDS_INIT) {
        api::PutBe32(m_info, f & ~HFS_JNL_INFO_NEEDS_INIT);
        const uint64_t off = uint64_t(m_infoBlock) * m_blockSize;
        api::status_t st = m_dev->WriteBytes(&off, m_info, kHeaderBytes, 0);
        if (st) return API_ERR(m_log, st);
    }
    m_mm->Free(m_info);
    m_info = nullptr;
    return api::OK;
}

api::status_t JnlHfs::Start() {
    // Capped at 256 KiB, so 4096-byte blocks give an m_trBlocks of 64.
    const uint64_t trBytes = uint64_t(m_journalSize) * 256 < 0x40000 ? uint64_t(m_journalSize) * 256 : 0x40000;
    m_trBlocks = uint32_t(trBytes / m_blockSize);
    // Room for one 16-byte entry per sector of the largest transaction, rounded up to whole
    // blocks: 64 * 8 * 16 = 8192 bytes, or two blocks.
    uint64_t bl = uint64_t(m_trBlocks) * (m_blockSize / 512) * 16;
    if (bl < m_blockSize) bl = m_blockSize;
    bl = (bl + m_blockSize - 1) / m_blockSize * m_blockSize;
    m_blhdrSize = uint32_t(bl);
    m_blhdrBlocks = uint32_t(bl / m_blockSize);
    m_journalBlocks = m_journalSize / m_blockSize;
    // Our transactions count in volume blocks: the journal is rebased on
    // them (a journal made elsewhere may use 512-byte units).
    m_header.start = m_header.end = m_blockSize;
    m_header.jhdrSize = m_blockSize;
    m_header.blhdrSize = m_blhdrSize;
    // Rounded down to whole blocks, so a position that wraps at size stays block aligned.
    m_header.size = uint64_t(m_journalBlocks) * m_blockSize;
    // The largest transaction, its list header and two more blocks must fit: 64 + 2 + 2 = 68
    // blocks in the example above.
    if (m_trBlocks == 0 || m_journalBlocks < m_trBlocks + m_blhdrBlocks + 2) return HFS_JNL_ERR(api::ERR_FS_TRANSTOOBIG);
    if ((m_flags & HFS_JNL_WRITE_HEADER) && (m_flags & HFS_JNL_FRESH) && !m_dev->IsReadOnly()) {
        // Set before the two writes and cleared after both, so a failure of either leaves the
        // journal refusing work.
        m_flags |= HFS_JNL_INVALID;
        api::status_t st = WriteJournalHeader();
        if (!st) st = WriteInfoCleared();
        if (st) return st;
        m_flags &= ~(HFS_JNL_INVALID | HFS_JNL_WRITE_HEADER);
    }
    // The buffer also marks the journal as started: AddBlock refuses without it, and Close flushes
    // only when it exists.
    if (!m_blhdr) m_blhdr = static_cast<uint8_t*>(m_mm->Alloc(m_blhdrSize, api::MEM_ZERO));
    if (!m_blhdr) return HFS_JNL_ERR(api::ERR_NOMEMORY);
    if (m_log) m_log->Print(api::LOG_T, 6, "JnlHfs: use %x blocks of %x bytes", m_journalBlocks, m_blockSize);
    return api::OK;
}

// Offsets count from the start of the journal area, and the header region below base is skipped on
// wrapping. next receives the position after the last byte, already wrapped, so calls can be
// chained.
api::status_t JnlHfs::ReadWrite(uint32_t offset, void* buffer, uint32_t length, bool read, uint32_t* next) {
    const uint64_t size = m_header.size, base = m_header.jhdrSize;
    if (offset >= size) {
        if (m_log) m_log->Print(api::LOG_D1, 8, "Jbo=%x, Size=%x", offset, uint32_t(size));
        offset = uint32_t(base + (offset - size));
        if (offset >= size) return HFS_JNL_ERR(api::ERR_INCONSISTENT);
    }
    auto* p = static_cast<uint8_t*>(buffer);
    while (length) {
        uint32_t n = length < kMaxTransfer ? length : kMaxTransfer;
        // Splits a transfer at the end of the area: with size 0x8000 and base 0x1000, 0x3000 bytes
        // at 0x7000 become 0x1000 bytes there and 0x2000 at 0x1000, and next is 0x3000.
        if (offset + uint64_t(n) > size) n = uint32_t(size - offset);
        const uint64_t dev = m_journalOffset + offset;
        api::status_t st = read ? m_dev->ReadBytes(&dev, p, n, 0) : m_dev->WriteBytes(&dev, p, n, 0);
        if (st) return API_ERR(m_log, st);
        p += n;
        length -= n;
        offset += n;
        if (offset >= size) offset = uint32_t(base);
    }
    if (next) *next = offset;
    return api::OK;
}

void JnlHfs::Close() {
    if (m_flags & HFS_JNL_INVALID) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "close: journal %p, is invalid.  aborting outstanding transactions",
                         static_cast<void*>(this));
        DiscardAll();
    } else if (m_blhdr) {
        // Nesting is forced to 1 so that a single EndTransaction commits, however deep the open
        // transaction was. Carried blocks have nesting 0 and are not committed here.
        if (m_currentCount && m_nesting > 0) {
            m_nesting = 1;
            (void)EndTransaction();
        }
        (void)Flush();
    }
    if (m_pendingCount || m_currentCount) {
        if (m_log) m_log->Print(api::LOG_W, 0, "~Jnldtor: memory leak");
        DiscardAll();
    }
    if (m_blhdr && m_log) {
        m_log->Print(api::LOG_I, 4, "JnlHfs: %x free blocks of %x bytes", m_pool.SpareCount(), m_blockSize);
        m_log->Print(api::LOG_I, 4, "Journal statistic: Written 0x%llx bytes. Flush %u",
                     (unsigned long long)m_bytesWritten, m_flushCount);
    }
    m_pool.Release();
    m_mm->Free(m_info);
    m_mm->Free(m_blhdr);
    m_info = m_blhdr = nullptr;
    m_flags = 0;
    m_nesting = 0;
}

} // namespace VORN
