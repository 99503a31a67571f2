// The HFS+ metadata journal: replays a journal left by an earlier mount and,
// while a journaled volume is mounted writable, collects the metadata blocks
// of each volume transaction, writes them as one journal transaction, then
// home, then empties the journal again. The info block is big-endian; the
// journal header and block lists are written little-endian with an endian
// marker and read in either order.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"
#include "api/status.h"
#include "api/time.h"
#include "fslib/jnlblocks.h"
#include "fslib/jnlformat.h"
#include "fslib/rbtree.h"

namespace VORN {

inline constexpr uint32_t HFS_JNL_MAGIC = JNL_MAGIC;
inline constexpr uint32_t HFS_JNL_MAGIC_OLD = 0x4A484452;  // "JHDR"
inline constexpr uint32_t HFS_JNL_ENDIAN = JNL_ENDIAN;
inline constexpr uint32_t HFS_JNL_INFO_IN_FS = 0x1;
inline constexpr uint32_t HFS_JNL_INFO_ON_OTHER_DEVICE = 0x2;
inline constexpr uint32_t HFS_JNL_INFO_NEEDS_INIT = 0x4;
inline constexpr uint64_t HFS_JNL_MAX_SIZE = 0x40000000;

// Journal state flags.
inline constexpr uint64_t HFS_JNL_INVALID = 0x1;
inline constexpr uint64_t HFS_JNL_BIG_ENDIAN = 0x2;
inline constexpr uint64_t HFS_JNL_WRITE_HEADER = 0x4;
inline constexpr uint64_t HFS_JNL_TRANSACTION_EMPTY = 0x10;
inline constexpr uint64_t HFS_JNL_FRESH = 0x20;
inline constexpr uint64_t HFS_JNL_ACTIVE = 0x10000000;

// The checksum of the journal's header, block lists and data: stored
// complemented.
inline uint32_t HfsJournalChecksum(const void* data, uint32_t length) { return JnlChecksum(data, length); }

// The journal header in host order (512 bytes on disk).
using HfsJournalHeader = JnlHeader;

class JnlHfs {
public:
    // The device holds the volume; blockSize is its allocation block size,
    // infoBlock the journal info block's number.
    JnlHfs(api::IMemoryManager* mm, api::ILog* log, api::ITime* time, api::IDeviceRWBlock* device,
           uint64_t volumeBytes, uint32_t blockSize, uint32_t infoBlock);
    ~JnlHfs();
    JnlHfs(const JnlHfs&) = delete;
    JnlHfs& operator=(const JnlHfs&) = delete;

    // New geometry for a closed journal (the volume knows it only after its
    // header is read).
    void SetGeometry(uint64_t volumeBytes, uint32_t blockSize, uint32_t infoBlock) {
        m_volumeBytes = volumeBytes;
        m_blockSize = blockSize;
        m_infoBlock = infoBlock;
    }
    api::status_t Open();
    api::status_t Replay();
    api::status_t Start();
    api::status_t ReadWrite(uint32_t offset, void* buffer, uint32_t length, bool read, uint32_t* next);
    api::status_t WriteJournalHeader();
    api::status_t ReadBlock(const uint64_t* sector, void* buffer, uint32_t sectors);
    api::status_t AddBlock(const uint64_t* sector, const void* data, uint32_t sectors);
    void BeginTransaction();
    api::status_t EndTransaction();
    api::status_t AbortTransaction();
    // Ends the outermost transaction without committing or dropping its
    // blocks: the next transaction carries them and commits them with its own.
    void CarryTransaction();
    api::status_t Flush();
    void Close();
    // Data went straight to the device, and the transactions to come may name
    // it: the next commit makes it durable before the header that validates them.
    void NoteDirectWrite() { m_directUnflushed = true; }

    bool NeedsReplay() const { return m_header.start != m_header.end; }
    uint64_t flags() const { return m_flags; }
    void SetActive(bool on) { m_flags = on ? (m_flags | HFS_JNL_ACTIVE) : (m_flags & ~HFS_JNL_ACTIVE); }
    const HfsJournalHeader& header() const { return m_header; }
    uint64_t journalOffset() const { return m_journalOffset; }
    uint32_t journalSize() const { return m_journalSize; }
    uint32_t journalBlocks() const { return m_journalBlocks; }
    uint32_t transactionBlocks() const { return m_trBlocks; }
    uint32_t blhdrSize() const { return m_blhdrSize; }
    uint32_t currentCount() const { return m_currentCount; }
    uint32_t pendingCount() const { return m_pendingCount; }
    // Flushes whose transactions reached the journal's header: the next
    // mount replays them even when what followed failed.
    uint32_t commitCount() const { return m_commitCount; }
    uint64_t alternateSector() const { return m_altSector; }
    // The sector of the alternate header moves when the volume grows.
    void SetAlternateSector(uint64_t sector) { m_altSector = sector; }

private:
    using Block = JnlBlock;
    // Spare blocks are kept up to the journal's size.
    uint64_t SpareLimit() const { return m_blockSize ? (uint64_t{m_journalSize} + m_blockSize - 1) / m_blockSize : ~0ull; }
    void DiscardSet(RbNode** root, uint32_t* count) { m_pool.Drain(root, count, SpareLimit()); }
    void DiscardAll();
    api::status_t WriteInfoCleared();
    api::status_t FreshHeader(uint32_t seed);
    uint64_t FreeJournalBlocks() const;

    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    api::ITime* m_time;
    api::IDeviceRWBlock* m_dev;
    uint64_t m_volumeBytes;
    uint32_t m_blockSize;
    uint32_t m_infoBlock;

    uint64_t m_flags = 0;
    uint64_t m_journalOffset = 0;
    uint32_t m_journalSize = 0;
    uint32_t m_journalBlocks = 0;
    uint8_t* m_blhdr = nullptr;
    uint8_t* m_info = nullptr;
    HfsJournalHeader m_header{};
    uint32_t m_trBlocks = 0;
    uint32_t m_blhdrSize = 0;
    uint32_t m_blhdrBlocks = 0;
    uint64_t m_altSector = 0;
    JnlBlockPool m_pool;
    RbNode* m_pending = nullptr;
    uint32_t m_pendingCount = 0;
    RbNode* m_current = nullptr;
    uint32_t m_currentCount = 0;
    int32_t m_nesting = 0;
    uint64_t m_bytesWritten = 0;
    uint32_t m_flushCount = 0;
    uint32_t m_commitCount = 0;
    bool m_directUnflushed = false;
};

} // namespace VORN
