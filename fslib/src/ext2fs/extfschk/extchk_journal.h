// The checker's view of an internal ext3/ext4 journal: the journal record,
// its block buffers on the journal or volume channel, the block mapping
// through the journal inode, and the check, load, recovery and move of the
// journal the check entry and the superblock check call.
#pragma once
#include <cstdint>
#include "extchk.h"
#include "extchk_revoke.h"

namespace VORN::E2fs {

// Which channel a journal buffer uses: the volume's own, or the journal's
// (the volume's too, as only internal journals are handled).
inline constexpr int JDEV_VOLUME = 1;
inline constexpr int JDEV_JOURNAL = 2;

struct JournalDevice {
    CheckContext* ctx;
    int kind;
};

struct JournalBuffer {
    CheckContext* ctx;
    e2fs_io_channel* channel;
    int size; // as asked; the data area is a whole volume block
    uint32_t block;
    int dirty;
    int current;
    e2fs_code error;
    uint8_t data[];
};

struct JournalInode {
    CheckContext* ctx;
    uint32_t ino;
    uint8_t inode[256];
};

struct Journal {
    JournalBuffer* sbBuffer;
    uint8_t* sb; // the journal superblock inside sbBuffer
    int version; // 1 or 2
    uint32_t tail;
    uint32_t first;
    uint32_t last;
    JournalDevice* dev;   // the journal's
    JournalDevice* fsDev; // the volume's
    uint32_t blockSize;
    uint32_t maxLen; // from the journal inode's size
    JournalInode* inode;
    uint32_t tailSequence;
    uint32_t transactionSequence;
    RevokeTable* revoke;
    uint32_t failedCommit;
    int removed; // the load found no journal and the superblock now names none
};

// Buffers.
JournalBuffer* journal_get_buffer(JournalDevice* dev, uint32_t block, int size);
e2fs_code journal_map_block(Journal* j, uint32_t block, uint32_t* out);
e2fs_code journal_sync_device(JournalDevice* dev);
inline constexpr int JBUF_READ = 0;
inline constexpr int JBUF_WRITE = 1;
void journal_buffers_rw(int direction, int count, JournalBuffer** buffers);
inline void journal_buffer_mark_dirty(JournalBuffer* b) { b->dirty = 1; }
inline int journal_buffer_is_current(const JournalBuffer* b) { return b->current; }
inline void journal_buffer_set_current(JournalBuffer* b) { b->current = 1; }
void journal_buffer_wait(JournalBuffer* b);
void journal_buffer_release(JournalBuffer* b);

// Journal life cycle.
e2fs_code open_journal(CheckContext* ctx, Journal** out);
e2fs_code load_journal(Journal* j);
void release_journal(CheckContext* ctx, Journal* j, bool reset, bool drop);
e2fs_code fix_bad_journal_inode(CheckContext* ctx, ProblemContext* pctx);

// Recovery: 0 or a negative POSIX number.
inline constexpr int JPASS_SCAN = 0;
inline constexpr int JPASS_REVOKE = 1;
inline constexpr int JPASS_REPLAY = 2;
struct RecoveryInfo {
    uint32_t startTransaction;
    uint32_t endTransaction;
    int replayed;
    int revokes;
    int revokeHits;
};
int recover_journal(Journal* j);
int journal_pass(Journal* j, RecoveryInfo* info, int pass);
int read_journal_block(JournalBuffer** out, Journal* j, uint32_t logBlock);
uint32_t journal_crc32(uint32_t seed, const void* data, uint64_t length);

} // namespace VORN::E2fs
