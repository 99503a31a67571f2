// The NTFS volume's own block journal, kept in the first run of $LogFile in
// place of the NTFS log. While it is active every byte write of the volume
// made inside an update is collected as whole journal blocks; the outermost
// update commits them, and the journal flush writes the committed blocks as
// one journal transaction, then home, then marks the journal empty. A mount
// that finds the journal not empty replays it.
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

class CAttribute;
class CFileSystemNtfs;

// Bits of the journal state word (shared with the volume, which owns the
// active bit NTFS_JOURNAL_ACTIVE).
inline constexpr uint64_t NTFS_JNL_ACTIVE = 0x10000000;
inline constexpr uint64_t NTFS_JNL_INVALID = 0x2;
inline constexpr uint64_t NTFS_JNL_SWAPPED = 0x4;
inline constexpr uint64_t NTFS_JNL_HEADER_NEW = 0x8;
inline constexpr uint64_t NTFS_JNL_TR_EMPTY = 0x20;
inline constexpr uint32_t NTFS_JNL_READ = 2;

class JnlNtfs {
public:
    // state is the volume's journal state word. host (may be null) empties
    // $LogFile before the first journaled write; without it the area itself
    // is filled. volumeBytes bounds the home places.
    JnlNtfs(api::IMemoryManager* mm, api::ILog* log, api::ITime* time, api::IDeviceRWBlock* device, uint64_t* state,
            CFileSystemNtfs* host);
    ~JnlNtfs();
    JnlNtfs(const JnlNtfs&) = delete;
    JnlNtfs& operator=(const JnlNtfs&) = delete;

    // clusterSize gives the block size min(clusterSize, 4096).
    void SetGeometry(uint32_t clusterSize, uint32_t sectorSize, uint64_t volumeBytes);
    // On the $LogFile data attribute: the area is the run holding VCN 0.
    api::status_t Open(CAttribute* logData);
    // On an area given by byte offset and length.
    api::status_t OpenArea(uint64_t offset, uint64_t bytes);
    bool IsEmpty() const { return m_header.start == m_header.end; }
    api::status_t Replay();
    api::status_t InitSizes();
    void Begin();
    api::status_t WriteBlock(uint64_t offset, const void* buffer, uint32_t length);
    api::status_t Read(uint64_t offset, void* buffer, uint32_t length);
    api::status_t Commit();
    api::status_t EndTransaction();
    void FreeBlocks();
    api::status_t Flush();
    api::status_t ReadWriteWrapped(uint32_t offset, void* buffer, uint32_t length, uint32_t flags, uint32_t* next);
    api::status_t WriteJnlHeader(uint32_t flags);
    // Flushes what is committed, abandons what is open, frees everything.
    void Close();

    const JnlHeader& header() const { return m_header; }
    uint32_t blockSize() const { return m_blockSize; }
    uint32_t journalBlocks() const { return m_blocks; }
    uint32_t transactionBlocks() const { return m_trBlocks; }
    uint32_t openCount() const { return m_openCount; }
    uint32_t committedCount() const { return m_committedCount; }
    uint64_t areaOffset() const { return m_areaOffset; }
    uint32_t areaSize() const { return m_areaSize; }
    uint32_t nesting() const { return m_nesting; }

private:
    using Block = JnlBlock;
    // Spare blocks are kept up to the journal's block count.
    void Discard(RbNode** root, uint32_t* count) { m_pool.Drain(root, count, m_blocks); }
    void NewHeader(uint32_t seed);
    api::status_t EmptyArea();
    uint64_t FreeBytes() const;
    uint32_t ListBlocks(uint32_t dataBlocks) const;
    api::status_t ReadHeld(uint64_t block, uint32_t at, uint8_t* out, uint32_t length);

    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    api::ITime* m_time;
    api::IDeviceRWBlock* m_dev;
    uint64_t* m_state;
    CFileSystemNtfs* m_host;
    uint32_t m_clusterSize = 4096;
    uint32_t m_sectorSize = 512;
    uint32_t m_blockSize = 4096;
    uint64_t m_volumeBytes = 0;

    JnlHeader m_header{};
    uint8_t* m_headerBuffer = nullptr;
    uint8_t* m_trBuffer = nullptr;
    uint32_t m_blhdrSize = 0;
    uint64_t m_areaOffset = 0;
    uint32_t m_areaSize = 0;
    uint32_t m_blocks = 0;
    uint32_t m_trBlocks = 0;
    uint32_t m_nesting = 0;
    RbNode* m_open = nullptr;
    uint32_t m_openCount = 0;
    RbNode* m_committed = nullptr;
    uint32_t m_committedCount = 0;
    JnlBlockPool m_pool;
    uint64_t m_written = 0;
    uint32_t m_flushes = 0;
};

} // namespace VORN
