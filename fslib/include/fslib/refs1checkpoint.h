// Checkpoints of the ReFS v1 volume: the two checkpoint slots written in
// turn, the page layout {header, self-reference area, six root references,
// free-form data, extra references}, the bounded reader of a stored page,
// and the pages each slot keeps from reuse until the checkpoint after it is
// on the disk.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/rwblock.h"
#include "fslib/refs1page.h"
#include "fslib/refs1rangemap.h"
#include "fslib/refs1space.h"
#include "fslib/refs1trctx.h"

namespace VORN {

// Offsets of the checkpoint page.
inline constexpr uint32_t REFS1_CKPT_REQUIRED_VERSION = 48;
inline constexpr uint32_t REFS1_CKPT_VERSION = 52;
inline constexpr uint32_t REFS1_CKPT_SELF_AREA = 56;
inline constexpr uint32_t REFS1_CKPT_SEQUENCE = 64;
inline constexpr uint32_t REFS1_CKPT_DATA = 72;
inline constexpr uint32_t REFS1_CKPT_REF_COUNT = 88;
inline constexpr uint32_t REFS1_CKPT_REF_OFFSETS = 92;
inline constexpr uint32_t REFS1_CKPT_ROOTS = 6;
inline constexpr uint32_t REFS1_ROOT_REF_BYTES = 24;
inline constexpr uint32_t REFS1_SELF_AREA_BYTES = 24;
// Checkpoint flag: write the page (the other bits steer the table write-back).
inline constexpr uint32_t REFS1_CKPT_WRITE_PAGE = 0x1;
// An extra reference: 16-byte head {u64 id, u16 flags, u8 kind, u8 size, u32
// length n}, then n bytes; stored in (n + 47) & ~31 bytes.
inline constexpr uint32_t REFS1_EXTRA_HEAD = 16;

// Seals (verify false) or verifies the self-reference area {u64 page
// number, checksum descriptor} of a page of size bytes: the checksum covers
// the page with the area zeroed. An area outside the page answers
// 0xC000003F when verifying and 0xC00000E5 when sealing.
api::status_t RefsSealPage1(uint8_t* page, uint32_t size, uint64_t pageNumber, uint32_t areaOffset,
                            uint32_t areaLength, bool verify, uint8_t method);
inline constexpr api::status_t REFS1_AREA_OUTSIDE_VERIFY = api::status_t(0xC000003F);
inline constexpr api::status_t REFS1_AREA_OUTSIDE_SEAL = api::status_t(0xC00000E5);

// Whether a status is a failure rather than damaged data (0, 0xC000003F,
// 0xC000009C and 0xC0000470 are not).
bool RefsIsDataError1(api::status_t st);

// A stored checkpoint page, checked: the self-reference area fits and
// verifies, 6 <= f <= 4096 x pages, every reference lies 8-aligned at or
// after 4f + 96 with its head and data inside, and so does the free-form
// data. Pointers point into the page, which is restored after the check.
struct CmsCheckpointView1 {
    uint64_t sequence;
    uint16_t requiredVersion;
    uint32_t refCount;
    const uint8_t* roots[REFS1_CKPT_ROOTS];
    const uint8_t* data;
    uint32_t dataLength;
    // The extra references as one run of stored entries.
    uint32_t extraCount;
};
api::status_t RefsReadCheckpoint1(uint8_t* page, uint32_t bytes, CmsCheckpointView1* out);

// What a checkpoint records: the six root references (24 bytes each, in
// the order object table, three allocators, schema table, companion object
// table), the free-form data and the extra references (stored entries
// back to back, each (n + 47) & ~31 bytes).
struct CmsCheckpointContent1 {
    const uint8_t* roots[REFS1_CKPT_ROOTS];
    const uint8_t* data;
    uint32_t dataLength;
    const uint8_t* extras;
    uint32_t extraBytes;
    uint32_t extraCount;
};

struct CmsCheckpointSlot1 {
    uint64_t block = 30;
    uint32_t pageCount = 1;
    uint8_t* page = nullptr;
    // Blocks that become free once the checkpoint after this slot's is on
    // the disk, and whether this slot's last checkpoint is on the disk.
    uint64_t pendingAmount = 0;
    bool pending = false;
    CmsRangeMap1* pendingFrees = nullptr;
    // Counts the releases of the pending frees: a roll-back leaves pages
    // released since they were added alone.
    uint64_t releases = 0;
};

// The two slots, the sequence number and the pending frees of a volume.
class CmsCheckpoints1 final : public CmsUndoTarget1 {
public:
    CmsCheckpoints1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, CmsSpace1* space);
    ~CmsCheckpoints1() override;
    CmsCheckpoints1(const CmsCheckpoints1&) = delete;
    CmsCheckpoints1& operator=(const CmsCheckpoints1&) = delete;

    // Zero-filled slot pages and empty pending sets at blocks 30.
    api::status_t Init();

    // Steps after the tables were written back: the other slot becomes
    // current; with REFS1_CKPT_WRITE_PAGE its page is built (sequence + 1)
    // and written unless both slots already hold this content. A page write
    // failure is returned, and so is one left by MarkWriteFailed; nothing is
    // written once a roll-back in ctx could not finish (REFS1_REFUSES_WRITES).
    api::status_t Write(CmsTrCtx1* ctx, uint32_t flags, const CmsCheckpointContent1& content);

    // A page of owner (a table) that a checkpoint would reference could not
    // be written: no checkpoint is written until the owner's pages are
    // written again (ClearWriteFailure with the owner). Beyond 16 owners the
    // refusal holds until ClearWriteFailure with none.
    void MarkWriteFailed(api::status_t st, const void* owner = nullptr);
    void ClearWriteFailure(const void* owner = nullptr);
    api::status_t WriteFailure() const { return m_failed; }

    // Pages given up now: kept from reuse in the current slot. `undoable`:
    // pages still in use until ctx commits (a directory deletion), which
    // leave the slot and its pending amount again when ctx rolls back; the
    // memory that takes is set aside here (ERR_NOMEMORY).
    api::status_t AddPendingFree(CmsTrCtx1* ctx, uint64_t first, uint64_t count, bool undoable = false);
    api::status_t ApplyUndo(CmsTrCtx1* ctx, CmsUndoRecord1* record) override;
    void DropUndo(CmsTrCtx1* ctx, CmsUndoRecord1* record) override;
    // The leading run of {first, count} that is all pending-free in some
    // slot or all not.
    uint64_t PendingRun(CmsTrCtx1* ctx, uint64_t first, uint64_t count, bool* pending) const;
    // Sets in bitmap the units (1 << shift blocks from range.first, rounded
    // outwards) of every pending-free range overlapping {first, count}.
    void MarkPendingRanges(CmsTrCtx1* ctx, uint64_t first, uint64_t count, uint32_t shift, uint8_t* bitmap) const;

    uint64_t PendingAmount() const { return m_slots[0].pendingAmount + m_slots[1].pendingAmount; }
    CmsCheckpointSlot1& Slot(uint32_t i) { return m_slots[i & 1]; }
    uint32_t Current() const { return m_current; }
    void SetCurrent(uint32_t slot) { m_current = slot & 1; }

    uint64_t sequence = 0;
    bool readOnly = false;
    uint16_t versions[2]{};
    uint8_t checksumMethod = 2;

private:
    bool Holds(const CmsCheckpointSlot1& slot, const CmsCheckpointContent1& c) const;
    api::status_t Build(CmsCheckpointSlot1& slot, const CmsCheckpointContent1& c);
    void ReleasePending(CmsTrCtx1* ctx, CmsCheckpointSlot1& slot);

    api::IMemoryManager* m_mm;
    api::IDeviceRWBlock* m_device;
    CmsSpace1* m_space;
    CmsCheckpointSlot1 m_slots[2];
    uint32_t m_current = 0;
    api::status_t m_failed = api::OK;
    const void* m_failedOwners[16]{};
    uint32_t m_failedCount = 0;
    bool m_failedSticky = false;
};

// The mount's choice between the two stored checkpoints: each slot's page
// is read from slots[i] into the slot, checked (an invalid one is filled
// with 0xEF) and the valid one with the larger sequence becomes current,
// slot 0 among equals; its view and sequence are kept. 0xC0000032 when
// neither is valid, 0xC000014F when the chosen one requires a version above
// `versionLimit`, a read failure as it is.
inline constexpr api::status_t REFS1_CKPT_TOO_NEW = api::status_t(0xC000014F);
api::status_t RefsChooseCheckpoint1(CmsCheckpoints1* checkpoints, api::IDeviceRWBlock* device,
                                    const uint64_t slots[2], uint16_t versionLimit, CmsCheckpointView1* view);

} // namespace VORN
