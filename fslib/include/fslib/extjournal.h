// The JBD2 journal of an ext3/ext4 volume, as the superblock object uses it
// at mount: Load reads and checks the journal superblock and tells whether
// the log holds transactions to replay, Replay writes the committed ones
// into the volume, WriteSuperBlock stores the journal superblock back, Close
// lets go of everything before the object goes. Every journal field is
// big-endian; the log is read and written through the journal inode.
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "api/log.h"
#include "api/memory.h"
#include "fslib/extjbd.h"
#include "fslib/fsobject.h"

namespace VORN::ExtFS2 {

class CExtSuperBlock;
class CExtFsInode;
class CExtJTransaction;

// Flags Load hands back with a result of 0.
inline constexpr uint32_t EXT_JOURNAL_CLEAR_RECOVER = 0x1; // the caller clears needs-recovery
inline constexpr uint32_t EXT_JOURNAL_WRITE_SUPER = 0x2;   // the caller writes the journal superblock back

// One tag of a descriptor block as read.
struct ExtJournalTag {
    uint32_t block;     // t_blocknr
    uint32_t blockHigh; // t_blocknr_high (64-bit journals)
    uint32_t flags;
};

// Tag layout of a journal by its incompatible features.
struct ExtJournalTagLayout {
    uint32_t size;      // without the UUID
    uint32_t flagsAt;   // offset of t_flags
    uint32_t flagsSize; // 2 or 4 bytes
    bool high;          // t_blocknr_high at 8
    static ExtJournalTagLayout Of(uint32_t incompat);
};

// Parses the tags of a descriptor block: at most max tags into tags (may be
// null), up to and including the last-tag flag or the end of the usable
// bytes. Answers the number of tags the block holds.
uint32_t ExtParseDescriptorTags(const uint8_t* block, uint32_t blockSize, uint32_t incompat, ExtJournalTag* tags,
                                uint32_t max);

class CExtJournal : public UMemBased<CExtJournal> {
public:
    explicit CExtJournal(api::IMemoryManager* mm) : UMemBased(mm) {}
    ~CExtJournal();
    void Destroy() { Delete(this); }

    // 0 when the journal is ready (flags may ask the caller for more),
    // ERR_FS_JOURNAL when the log holds transactions to replay, or a failure.
    api::status_t Load(CExtSuperBlock* sb, uint32_t* flags);
    // Writes the committed transactions of the log into the volume and
    // marks the log empty.
    api::status_t Replay();
    api::status_t WriteSuperBlock();
    // Writes the committed transactions still held, then lets go of everything.
    void Close();

    // --- writing transactions into the log (nothing in the file system calls these) ---
    api::status_t StartTransaction();
    api::status_t AddBlock(uint64_t block, const void* contents);
    api::status_t RevokeBlock(uint64_t block);
    // The newest copy of a block still pending in a transaction (found may be null).
    api::status_t ReadLoggedBlock(uint64_t block, void* buffer, bool* found);
    api::status_t CommitTransaction();
    api::status_t FlushDescriptors();
    api::status_t FlushCommitted();
    api::status_t AbortTransaction();
    // The log position of the last copy of a block in the log; ERR_NOMATCH when none.
    api::status_t FindBlockInLog(uint64_t block, uint64_t* position);

    bool IsLoaded() const { return m_loaded != 0; }
    bool IsReady() const { return m_ready != 0; }
    // The journal superblock as on disk (null before Load).
    const uint8_t* SuperBlock() const { return m_jsb; }
    uint32_t TagsPerDescriptor() const { return m_tagsPerDescriptor; }
    uint32_t NextTransactionId() const { return m_nextId; }
    int64_t FreeLogBlocks() const { return m_freeBlocks; }
    uint64_t BufferedBlocks() const { return m_buffered; }
    int64_t Budget() const { return m_budget; }
    uint64_t LogHead() const { return m_head; }
    uint32_t TransactionCount() const { return m_txnCount; }
    bool IsTransactionOpen() const { return m_open != 0; }

private:
    struct RevokeEntry {
        uint64_t block;
        uint32_t tid;
    };

    api::status_t LoadSuperBlock();
    uint32_t ComputeSuperBlockChecksum() const;
    bool KeepsChecksum() const;
    api::status_t ReadLogBlock(uint64_t position, uint8_t* buffer);
    uint64_t Advance(uint64_t position, uint64_t by) const;
    // The id of the last complete transaction (0 when none) and the revoke table.
    api::status_t Scan(uint32_t* last);
    api::status_t ParseRevokeBlock(const uint8_t* block, uint32_t tid, bool staged);
    uint32_t CountDescriptorBlocks(const uint8_t* block) const;
    api::status_t ReplayLog(uint32_t last);
    bool Revoked(uint64_t block, uint32_t tid) const;
    api::status_t AddRevoke(RevokeEntry** table, uint32_t* count, uint32_t* capacity, uint64_t block, uint32_t tid);
    void FreeRevokes();
    void ResetCounters();
    CExtJTransaction* Newest() const;
    void Unlink(CExtJTransaction* txn);
    // First flush into an empty log: s_start, s_sequence and RECOVER.
    api::status_t MarkInUse(uint64_t start, uint32_t id);
    api::status_t MarkEmpty(uint32_t sequence);

    uint32_t Field(uint32_t offset) const { return api::GetBe32(m_jsb, offset); }
    void SetField(uint32_t offset, uint32_t v) { api::PutBe32(m_jsb, offset, v); }

    CExtSuperBlock* m_superBlock = nullptr;
    api::ILog* m_log = nullptr;
    CExtFsInode* m_inode = nullptr;
    uint8_t* m_jsb = nullptr;
    uint8_t* m_block = nullptr;
    uint32_t m_blockSize = 0;
    uint8_t m_loaded = 0;
    uint8_t m_ready = 0;
    int64_t m_freeBlocks = 0;
    int64_t m_budget = 0;
    CExtJTransaction* m_txns = nullptr;
    uint32_t m_txnCount = 0;
    uint8_t m_open = 0;
    uint32_t m_nextId = 0;
    uint64_t m_head = 0;
    uint64_t m_start = 0;
    uint64_t m_buffered = 0;
    uint32_t m_tagsPerDescriptor = 0;
    RevokeEntry* m_revokes = nullptr;
    uint32_t m_revokeCount = 0;
    uint32_t m_revokeCapacity = 0;
    // Records of the transaction being scanned; they count once its commit is seen.
    RevokeEntry* m_staged = nullptr;
    uint32_t m_stagedCount = 0;
    uint32_t m_stagedCapacity = 0;
};

} // namespace VORN::ExtFS2
