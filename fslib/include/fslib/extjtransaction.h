// One JBD2 transaction being written into the log of an ext3/ext4 volume:
// a descriptor block whose tags name the home blocks of the copies that
// follow it, revoke blocks, and a commit block. Copies wait in memory until
// the descriptor is flushed; positions are counted from the transaction's
// start and wrap within the log. Nothing written here carries a checksum.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "fslib/fsobject.h"

namespace VORN::ExtFS2 {

class CExtFsInode;

class CExtJTransaction : public UMemBased<CExtJTransaction> {
public:
    explicit CExtJTransaction(api::IMemoryManager* mm) : UMemBased(mm) {}
    ~CExtJTransaction() { Release(); }
    void Destroy() { Delete(this); }

    // first and maxlen bound the log (positions wrap from maxlen to first).
    api::status_t Init(uint32_t id, uint32_t blockSize, uint32_t incompat, CExtFsInode* inode, uint64_t start,
                       uint32_t first, uint32_t maxlen);
    // Appends a copy of a home block (a pending copy of the same block is
    // replaced); added: blocks taken in the log, written: blocks written.
    api::status_t AddBlock(uint64_t block, const void* contents, uint32_t* added, uint32_t* written);
    api::status_t AddRevoke(uint64_t block, uint32_t* added, uint32_t* written);
    // Writes the descriptor and its pending copies; a full descriptor (or
    // revoke block) is followed by a new one. A closed transaction is
    // written completely.
    api::status_t FlushDescriptor(uint32_t* written);
    // Marks the last tag and fixes the transaction's end position.
    void Close();
    // The descriptor(s), copies, revoke block and commit block of a closed transaction.
    api::status_t WriteAll(uint32_t* written);
    // The newest pending copy of a block, if any.
    bool ReadLogged(uint64_t block, void* buffer) const;
    // Zero blocks over the log from start up to this transaction's next position.
    api::status_t WriteZeros(uint64_t start);
    void Release();

    uint32_t Id() const { return m_id; }
    bool IsClosed() const { return m_closed != 0; }
    // Nothing logged and nothing revoked.
    bool IsEmpty() const { return m_everAdded == 0 && !m_revokes; }
    uint64_t Start() const { return m_start; }
    uint64_t DescriptorPosition() const { return m_descPos; }
    uint64_t NextPosition() const { return m_nextPos; }
    uint64_t EndPosition() const { return m_end; }
    uint32_t PendingCount() const { return m_pendingCount; }
    // The log block of a position.
    uint64_t Wrap(uint64_t position) const;

    CExtJTransaction* next = nullptr; // the journal's list

private:
    api::status_t StartDescriptor();
    api::status_t StartCommit();
    api::status_t StartRevoke();
    api::status_t WriteLog(uint64_t position, const void* block);
    void Header(uint8_t* block, uint32_t type) const;
    bool DescriptorFull() const;
    void MarkLastTag();
    api::status_t WritePending(uint32_t* written);

    api::ILog* m_log = nullptr;
    CExtFsInode* m_inode = nullptr;
    uint32_t m_id = 0;
    uint8_t m_closed = 0;
    uint32_t m_bs = 0;
    uint32_t m_incompat = 0;
    uint32_t m_first = 0, m_maxlen = 0;
    uint64_t m_start = 0, m_end = 0;
    uint8_t* m_desc = nullptr;
    uint64_t m_descPos = 0;
    uint32_t m_nextTag = 0;      // byte offset of the next tag
    uint32_t m_lastTag = 0;      // byte offset of the last tag written (0: none)
    uint32_t m_bytesLeft = 0;
    uint32_t m_tags = 0;         // tags in the descriptor
    uint32_t m_writtenTags = 0;  // of which the copies are in the log already
    uint8_t** m_pending = nullptr;
    uint32_t m_pendingCount = 0, m_pendingCapacity = 0;
    uint8_t* m_revoke = nullptr;
    uint8_t m_revokes = 0;       // revoke records were added
    uint8_t* m_commit = nullptr;
    uint64_t m_nextPos = 0;
    uint32_t m_started = 0;      // descriptor and revoke blocks started
    uint64_t m_everAdded = 0;
};

} // namespace VORN::ExtFS2
