// The ext checker's run record and what its steps share: run flags and
// option bits, the finding report with its table, the services the steps
// call for printing, asking, stopping and bitmap or inode I/O, and the steps.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/message.h"
#include "fslib/e2fs_bitmap.h"
#include "fslib/e2fs_block_list.h"
#include "fslib/e2fs_volume.h"

namespace VORN::E2fs {

// Run flags.
inline constexpr uint32_t CHK_RUN_ABORT = 0x1;
inline constexpr uint32_t CHK_RUN_CANCEL = 0x2;
inline constexpr uint32_t CHK_RUN_STOP = 0x3;
inline constexpr uint32_t CHK_RUN_RESTART = 0x4;
inline constexpr uint32_t CHK_RUN_RESTART_AFTER_2 = 0x8;
inline constexpr uint32_t CHK_RUN_IN_STEPS = 0x10;
inline constexpr uint32_t CHK_RUN_PRINTING_DIFFS = 0x40;
inline constexpr uint32_t CHK_RUN_JOURNAL_RECREATE = 0x80;
inline constexpr uint32_t CHK_RUN_RESTARTED = 0x200;
inline constexpr uint32_t CHK_RUN_RESIZE_RECREATE = 0x400;
inline constexpr uint32_t CHK_RUN_KEPT_BY_RESET = 0x2000;

// Option bits.
inline constexpr uint32_t CHK_OPT_READ_ONLY = 0x1;
inline constexpr uint32_t CHK_OPT_QUIET = 0x2;
inline constexpr uint32_t CHK_OPT_YES = 0x4;
inline constexpr uint32_t CHK_OPT_NO = 0x8;
inline constexpr uint32_t CHK_OPT_BAD_BLOCKS = 0x40;
inline constexpr uint32_t CHK_OPT_JOURNAL_ANYWAY = 0x100; // replay a journal whose recovery flag was clear
inline constexpr uint32_t CHK_OPT_COMPRESS_DIRS = 0x400;

struct CheckContext;
struct e2fs_icnt;
struct DirInfoStore;
struct RefCountList;
struct DeferredInode;
struct DxDirInfo;
using CheckProgressFn = int (*)(CheckContext* ctx, int step, uint64_t current, uint64_t maximum);

struct CheckStats {
    int directories, regular, blockDevices, charDevices, symlinks, fastSymlinks, fifos, sockets, badBlocks;
    int indirect, doubleIndirect, tripleIndirect, fragmentedFiles, fragmentedDirs, largeFiles;
    int extentDepth[5];
    int entries, entriesRepeated;
};

struct CheckContext {
    e2fs_volume* volume;
    const char* programName;
    const char* fsName;
    const char* deviceName;
    char ioName[64];
    uint32_t runFlags;
    uint32_t options;
    uint32_t superblock;     // asked for; 0 = primary
    uint32_t superblockUsed; // in use
    uint32_t backupBlockSize;
    uint64_t deviceBlocks;
    CheckProgressFn progress;
    int lastStep; // the step the sink last got a title for
    e2fs_bitmap* usedInodes;
    e2fs_bitmap* badInodes;
    e2fs_bitmap* dirInodes;
    e2fs_bitmap* badBlockInodes;
    e2fs_bitmap* imagicInodes;
    e2fs_bitmap* regularInodes;
    e2fs_bitmap* usedBlocks;
    e2fs_bitmap* sharedBlocks;
    e2fs_bitmap* attrBlocks;
    int* invalidBlockBitmap;
    int* invalidInodeBitmap;
    int* invalidInodeTable;
    int invalidBitmaps;
    uint32_t currentInodeNumber;
    uint8_t* currentInode;
    uint32_t lostAndFound;
    int lostAndFoundBad;
    e2fs_block_list* rehashDirs;
    int deferredLimit;
    uint32_t inodeBufferBlocks;
    uint32_t dirFillSlack;
    e2fs_io_channel* journalChannel; // the volume's own for an internal journal
    uint32_t openFlags;              // what the volume was opened with; a re-open uses them again
    api::ILog* log;
    api::IMessage* sink;
    CheckStats stats;
    int64_t now;
    int attrVersion;
    int blocksPerPage;
    uint64_t maxMapFileSize[7];
    // What step 1 learns for the later steps.
    e2fs_icnt* linkCounts;
    e2fs_icnt* entryCounts;
    RefCountList* attrRefs;
    RefCountList* attrExtraRefs;
    DirInfoStore* dirInfo;
    DeferredInode* deferred;
    int deferredCount;
    DxDirInfo* dxDirs;
    int dxDirCount;
    int dxDirCapacity;
};

// Context life cycle and the step runner.
e2fs_code create_check_context(CheckContext** out);
e2fs_code reset_check_context(CheckContext* ctx);
// Frees the stores and lists step 1 made (part of a reset).
void free_step1_stores(CheckContext* ctx);
void free_check_context(CheckContext* ctx);
uint32_t run_passes(CheckContext* ctx);
// (12 + p + p^2 + p^3) x b - 1 with p = b / 4: the largest block-mapped file.
uint64_t max_map_file_size(uint32_t blockSize);
// Names the operation the I/O error hooks report on; answers the previous one.
const char* set_io_operation(const char* text);
int is_valid_device_inode(const uint8_t* inode);
uint32_t ModeToDirEntryType(uint32_t mode);

// The steps; each answers nothing found until built.
void check_step1(CheckContext* ctx);
void check_step2(CheckContext* ctx);
void check_step3(CheckContext* ctx);
void check_step4(CheckContext* ctx);
void check_step5(CheckContext* ctx);

// Before the steps: the journal, the superblock and descriptors (orphans
// included), the resize inode; after them whether the backups are stale.
e2fs_code check_journal(CheckContext* ctx);
e2fs_code run_journal(CheckContext* ctx);
void move_journal(CheckContext* ctx);
void check_volume_super(CheckContext* ctx);
void verify_resize_inode(CheckContext* ctx);
int backups_differ(CheckContext* ctx); // 1 when the backups are out of date

// Step 1's shortcuts: the library asks the checker about the inode in hand.
void use_scan_shortcuts(CheckContext* ctx, bool on);
e2fs_code check_alloc_block(e2fs_volume* v, uint64_t goal, uint64_t* out);
void check_block_alloc_stats(e2fs_volume* v, uint64_t block, int64_t delta);
// Frees a block of an inode being released (block walk callback).
int release_block_callback(e2fs_volume* v, uint32_t* block, int64_t index, uint32_t refBlock, int refOffset,
                           void* priv);
void clear_inode(CheckContext* ctx, uint32_t ino, uint8_t* inode, uint32_t runFlags, const char* source);
int entry_name_compare(const void* a, const void* b);

// Services.
int CheckProgress(CheckContext* ctx, int step, uint64_t current, uint64_t maximum);
void CheckFatal(CheckContext* ctx, const char* text);
void CheckPrint(CheckContext* ctx, const char* text);
int CheckPoll(CheckContext* ctx);
int CheckAskYes(CheckContext* ctx, const char* question, int defaultAnswer);
void* e2fsck_allocate_memory(CheckContext* ctx, uint64_t size, const char* description);
int CheckReadBitmaps(CheckContext* ctx);
int CheckWriteBitmaps(CheckContext* ctx);
int CheckReadInodeFull(CheckContext* ctx, uint32_t ino, uint8_t* inode, uint32_t length, const char* step);
int CheckWriteInodeFull(CheckContext* ctx, uint32_t ino, const uint8_t* inode, uint32_t length, const char* step);
int CheckReadInode(CheckContext* ctx, uint32_t ino, uint8_t* inode, const char* step);
int CheckWriteInode(CheckContext* ctx, uint32_t ino, const uint8_t* inode, const char* step);
void CheckRandomId(uint8_t* id);
bool CheckIsNullId(const uint8_t* id);
uint64_t CheckStrnLen(const char* text, uint64_t maximum);
e2fs_code CheckTryOpen(CheckContext* ctx, uint32_t flags, const e2fs_io_manager* manager, e2fs_volume** out);
uint32_t CheckBackupSuperBlock(CheckContext* ctx, const e2fs_volume* v);

// Findings.
struct ProblemContext {
    int64_t error;
    uint32_t ino;
    uint32_t ino2;
    uint32_t dir;
    const uint8_t* inode;
    const uint8_t* entry;
    uint64_t blk;
    uint64_t blk2;
    int64_t blkcount;
    int32_t group;
    uint64_t num;
    const char* str;
    char text[4096];
    int32_t textLength;
};
void clear_problem_context(ProblemContext* pctx);
int report_problem(CheckContext* ctx, uint32_t code, ProblemContext* pctx);
void print_problem_text(CheckContext* ctx, const char* message, ProblemContext* pctx, bool capitalise, int depth);
void expand_problem_text(CheckContext* ctx, const char* message, ProblemContext* pctx, bool capitalise, int depth);
int close_latch_group(CheckContext* ctx, uint32_t group);
int set_latch_flags(uint32_t group, uint32_t set, uint32_t clear);
int get_latch_flags(uint32_t group, uint32_t* out);
// Every latch group back to its starting state; each check starts so.
void reset_latch_groups();
void install_error_handlers(e2fs_io_channel* channel);
// Appends an inode's path (or a special inode's name) with unprintable bytes escaped.
void print_inode_path(ProblemContext* pctx, e2fs_volume* v, uint32_t dir, uint32_t ino);
// Appends a byte run with unprintable bytes escaped, cut at the buffer's end.
void append_safe(ProblemContext* pctx, const char* bytes, uint64_t length);

inline constexpr uint32_t PR_LATCH_RELOC = 0x50;
inline constexpr uint32_t PR_LATCH_BBITMAP = 0x40;
inline constexpr uint32_t PR_6_RECREATE_JOURNAL = 0x060001;

} // namespace VORN::E2fs
