// The NTFS own journal: opening the header in the $LogFile area, sizes, the
// circular area, the header write and closing.
#include "fslib/ntfsattr.h"
#include "fslib/ntfsruns.h"
#include "fslib/ntfs.h"
#include "ntfs/jnlntfs_internal.h"

namespace VORN {

using namespace ntfsjnl;

// Only stores what it is given. m_state points at a state word the volume also reads, and the
// calls here report through its bits. The order is SetGeometry, Open, Replay if the journal is not
// empty, then InitSizes.
JnlNtfs::JnlNtfs(api::IMemoryManager* mm, api::ILog* log, api::ITime* time, api::IDeviceRWBlock* device,
                 uint64_t* state, CFileSystemNtfs* host)
    : m_mm(mm), m_log(log), m_time(time), m_dev(device), m_state(state), m_host(host), m_pool(mm) {}

JnlNtfs::~JnlNtfs() { Close(); }

void JnlNtfs::SetGeometry(uint32_t clusterSize, uint32_t sectorSize, uint64_t volumeBytes) {
    m_clusterSize = clusterSize;
    m_sectorSize = sectorSize;
    // Blocks are clusters capped at 4096 bytes: 2048-byte clusters give 2048, 65536-byte clusters
    // give 4096.
    m_blockSize = clusterSize < 4096 ? clusterSize : 4096;
    m_volumeBytes = volumeBytes;
}

// Takes just the first run of the log data, so the area is one contiguous stretch of the device.
// With 4096-byte clusters, a run of 16384 clusters at cluster 1000 gives offset 4096000 and 64
// MiB. A missing, sparse or empty run is not recognized.
api::status_t JnlNtfs::Open(CAttribute* logData) {
    CRunList* runs = logData ? logData->GetRunList() : nullptr;
    uint32_t lcn = 0, left = 0;
    if (!runs || !runs->Lookup(0, &lcn, &left, nullptr, nullptr) || lcn == CRunList::SPARSE_LCN || !left) {
        *m_state = 0;
        return NTFS_JNL_ERR(api::ERR_NOTRECOGNIZED);
    }
    return OpenArea(uint64_t{lcn} * m_clusterSize, uint64_t{left} * m_clusterSize);
}

// Builds an empty journal in memory only; NTFS_JNL_HEADER_NEW records that it has not come from
// the disk. Equal start and end mean empty, and both begin one block in, behind the header.
void JnlNtfs::NewHeader(uint32_t seed) {
    std::memset(m_headerBuffer, 0, m_sectorSize);
    m_header = {};
    m_header.magic = JNL_MAGIC;
    m_header.endian = JNL_ENDIAN;
    m_header.start = m_header.end = m_blockSize;
    m_header.size = m_areaSize;
    m_header.blhdrSize = m_header.jhdrSize = m_blockSize;
    m_header.sequence = seed & kSeqMask;
    *m_state |= NTFS_JNL_HEADER_NEW;
    if (m_log) m_log->Print(api::LOG_I, 4, "  seq:     %x", m_header.sequence);
}

api::status_t JnlNtfs::OpenArea(uint64_t offset, uint64_t bytes) {
    *m_state = 0;
    const uint32_t seed = m_time ? static_cast<uint32_t>(m_time->GetTime() >> 10) : 0;
    // A zero geometry fails here. The header must fit in one sector, and a block must be made of
    // whole sectors.
    if (!m_blockSize || !m_sectorSize || m_sectorSize < JNL_HEADER_BYTES || m_blockSize % m_sectorSize)
        return NTFS_JNL_ERR(api::ERR_INVALIDARG);
    m_areaOffset = offset;
    // Journal offsets are passed as 32-bit values, so an area of 4 GiB or more is used only up to
    // 2 GiB.
    m_areaSize = bytes >= 0x100000000ull ? 0x80000000u : static_cast<uint32_t>(bytes);
    if (m_areaSize < 2ull * m_blockSize) return NTFS_JNL_ERR(api::ERR_NOTRECOGNIZED);
    if (!m_headerBuffer) m_headerBuffer = static_cast<uint8_t*>(m_mm->Alloc(m_sectorSize, api::MEM_ZERO));
    if (!m_headerBuffer) return NTFS_JNL_ERR(api::ERR_NOMEMORY);
    const uint64_t at = m_areaOffset;
    if (api::status_t st = m_dev->ReadBytes(&at, m_headerBuffer, m_sectorSize, 0)) return API_ERR(m_log, st);
    JnlHeader h{};
    bool swapped = false;
    uint32_t computed = 0;
    JnlDecodeHeader(m_headerBuffer, 0, &h, &swapped, &computed);
    if (h.magic == JNL_MAGIC) {
        if (swapped) *m_state |= NTFS_JNL_SWAPPED;
        JnlLogHeader(m_log, h);
        if (h.checksum != computed && m_log)
            m_log->Print(api::LOG_W, 0, "Warning: journal checksum is bad (%x != %x)", h.checksum, computed);
        if (h.size > m_areaSize) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "Warning: truncate journal size %llx to %x", (unsigned long long)h.size,
                             m_areaSize);
            h.size = m_areaSize;
        }
        // Beyond start, end and size, the header and list sizes steer every
        // journal access: the header must not overlap the data it points to
        // and a block list header must fit.
        const bool sane = h.size != 0 && h.start >= 1 && h.start <= h.size && h.end >= 1 && h.end <= h.size &&
                          h.jhdrSize >= m_sectorSize && h.jhdrSize < h.size && h.start >= h.jhdrSize &&
                          h.end >= h.jhdrSize && h.blhdrSize >= JNL_BLHDR_FIXED + JNL_ENTRY_BYTES &&
                          h.blhdrSize <= h.size - h.jhdrSize;
        if (sane) {
            const uint32_t stored = h.sequence;
            // The jump moves new transactions away from the stored number, since Replay accepts a
            // successor only with the same number or the next. Stored 0x10, size 0x100000 and seed
            // 0x234 give 0x100244.
            h.sequence = (stored ? seed % 65536 + static_cast<uint32_t>(h.size) + stored : seed) & kSeqMask;
            if (m_log) m_log->Print(api::LOG_I, 4, "  seq:     %x,%x", h.sequence, stored);
            m_header = h;
        } else {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "Can't open journal: [start,end,size] looks bad [%llx, %llx, %llx]",
                             (unsigned long long)h.start, (unsigned long long)h.end, (unsigned long long)h.size);
            *m_state &= ~NTFS_JNL_SWAPPED;
            NewHeader(seed);
        }
    } else {
        NewHeader(seed);
    }
    if (m_log)
        m_log->Print(api::LOG_D1, 8, "[%llx - %llx) sz=%llx, blhdr=%x, jhdr=%x", (unsigned long long)m_header.start,
                     (unsigned long long)m_header.end, (unsigned long long)m_header.size, m_header.blhdrSize,
                     m_header.jhdrSize);
    return api::OK;
}

// Call it only on an empty journal: it moves start and end back to the first block after the
// header, which drops whatever lay between them.
api::status_t JnlNtfs::InitSizes() {
    const uint32_t B = m_blockSize, S = m_sectorSize;
    // A size of 0x400000 with 512-byte sectors reaches the cap of 256 KiB, which makes 64 blocks
    // of 4096 bytes.
    uint64_t x = m_header.size * S / 2;
    if (x > 0x40000) x = 0x40000;
    m_trBlocks = static_cast<uint32_t>(x / B);
    // One list entry per sector of those blocks: 64 blocks of 4096 bytes with 512-byte sectors
    // need room for 512 entries, rounded up to whole blocks.
    uint64_t bl = uint64_t{m_trBlocks} * B / S * JNL_ENTRY_BYTES;
    bl = bl < B ? B : (bl + B - 1) / B * B;
    m_blhdrSize = static_cast<uint32_t>(bl);
    // A tail shorter than a block is given up: 0x10800 bytes with 0x1000-byte blocks become 16
    // blocks and a size of 0x10000.
    m_blocks = static_cast<uint32_t>(m_header.size / B);
    m_header.size = uint64_t{m_blocks} * B;
    m_header.blhdrSize = m_blhdrSize;
    m_header.jhdrSize = B;
    m_header.start = m_header.end = B;
    if (m_log)
        m_log->Print(api::LOG_D1, 8, "[%llx - %llx) sz=%llx, blhdr=%x, jhdr=%x", (unsigned long long)m_header.start,
                     (unsigned long long)m_header.end, (unsigned long long)m_header.size, m_header.blhdrSize,
                     m_header.jhdrSize);
    if (m_trBuffer) m_mm->Free(m_trBuffer);
    m_trBuffer = static_cast<uint8_t*>(m_mm->Alloc(m_blhdrSize, api::MEM_ZERO));
    if (!m_trBuffer) {
        m_trBlocks = 0;
        return NTFS_JNL_ERR(api::ERR_NOMEMORY);
    }
    if (m_log) m_log->Print(api::LOG_I, 4, "JnlNtfs: use %x blocks of %x bytes", m_blocks, B);
    return api::OK;
}

// Transfers between memory and the circular part of the area, from base up to size; the header in
// front of base is not touched. next receives the already wrapped offset after the last byte. With
// base 0x1000 and size 0x10000, 0x3000 bytes at 0xF000 go as 0x1000 bytes there and 0x2000 at
// 0x1000, and next is 0x3000.
api::status_t JnlNtfs::ReadWriteWrapped(uint32_t offset, void* buffer, uint32_t length, uint32_t flags,
                                        uint32_t* next) {
    const uint64_t size = m_header.size, base = m_header.jhdrSize;
    // Open checked base < size <= area size; an offset past the end wraps.
    if (base >= size || size > m_areaSize) return NTFS_JNL_ERR(api::ERR_INCONSISTENT);
    uint64_t o = offset;
    // Wraps once: with the same numbers 0x10200 becomes 0x1200. What still lies past the end is
    // refused.
    if (o >= size) o = base + (o - size);
    if (o >= size) return NTFS_JNL_ERR(api::ERR_INCONSISTENT);
    auto* p = static_cast<uint8_t*>(buffer);
    while (length) {
        uint64_t piece = length;
        if (piece > size - o) piece = size - o;
        if (piece > kMaxTransfer) piece = kMaxTransfer;
        const uint64_t at = m_areaOffset + o;
        api::status_t st = (flags & NTFS_JNL_READ) ? m_dev->ReadBytes(&at, p, piece, 0) : m_dev->WriteBytes(&at, p, piece, 0);
        if (st) return API_ERR(m_log, st);
        p += piece;
        length -= static_cast<uint32_t>(piece);
        o += piece;
        if (o >= size) o = base;
    }
    if (next) *next = static_cast<uint32_t>(o);
    return api::OK;
}

api::status_t JnlNtfs::WriteJnlHeader(uint32_t flags) {
    // Always written in our own byte order.
    m_header.magic = JNL_MAGIC;
    m_header.endian = JNL_ENDIAN;
    std::memset(m_headerBuffer, 0, m_sectorSize);
    JnlEncodeHeader(&m_header, m_headerBuffer);
    const uint64_t at = m_areaOffset;
    // Write-through, because start and end on the medium decide what the next mount replays.
    api::status_t st = m_dev->WriteBytes(&at, m_headerBuffer, m_sectorSize, flags | api::RW_FLAG_WRITE_THROUGH);
    // The invalid bit makes Close discard outstanding transactions instead of flushing them.
    if (st) {
        st = API_ERR(m_log, st);
        if (m_log) m_log->Print(api::LOG_W, 0, "WriteJnlHeader: failed!");
        *m_state |= NTFS_JNL_INVALID;
        return st;
    }
    *m_state &= ~NTFS_JNL_SWAPPED;
    return api::OK;
}

// Ends open work, frees the buffers and leaves the object ready for another Open; the geometry
// stays. It zeroes the state word, so a caller that needs the bits must read them before.
void JnlNtfs::Close() {
    if (!m_headerBuffer && !m_trBuffer && !m_pool.HasSpare()) {
        *m_state = 0;
        return;
    }
    if (!(*m_state & NTFS_JNL_INVALID) && (m_openCount || m_committedCount)) {
        // What is open ends as the update would; everything committed goes
        // into the journal and home before the buffers go.
        if (m_openCount && m_nesting) {
            m_nesting = 1;
            *m_state &= ~NTFS_JNL_TR_EMPTY;
            (void)Commit();
        }
        (void)Flush();
    }
    // Tested again because the Commit or Flush above may have failed and set the bit.
    if (*m_state & NTFS_JNL_INVALID) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "close: journal %p, is invalid.  aborting outstanding transactions",
                         static_cast<void*>(this));
        Discard(&m_open, &m_openCount);
    }
    if (m_committedCount || m_openCount) {
        if (m_log) m_log->Print(api::LOG_W, 0, "~Jnldtor: memory leak");
        Discard(&m_open, &m_openCount);
        Discard(&m_committed, &m_committedCount);
    }
    if ((*m_state & NTFS_JNL_ACTIVE) && m_log) {
        m_log->Print(api::LOG_I, 4, "Journal statistic: Written 0x%llx. Flush %u", (unsigned long long)m_written, m_flushes);
        m_log->Print(api::LOG_I, 4, "JnlNtfs: %x free blocks of %x bytes", m_pool.SpareCount(), m_blockSize);
    }
    m_pool.Release();
    if (m_headerBuffer) m_mm->Free(m_headerBuffer);
    if (m_trBuffer) m_mm->Free(m_trBuffer);
    m_headerBuffer = m_trBuffer = nullptr;
    m_header = {};
    m_blhdrSize = m_areaSize = m_blocks = m_trBlocks = m_nesting = 0;
    m_areaOffset = 0;
    m_written = 0;
    m_flushes = 0;
    *m_state = 0;
}

} // namespace VORN
