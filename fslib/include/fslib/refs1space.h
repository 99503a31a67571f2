// Space accounting of the ReFS v1 volume, in 16 KiB blocks: what the
// allocators show free, less what is pending until the next checkpoint and
// what is granted or charged, decides whether an operation may go on, must
// ask for a checkpoint first (0xC0000188) or fails with disk full
// (0xC000007F).
#pragma once
#include <cstdint>
#include "api/status.h"

namespace VORN {

class CmsTrCtx1;

// Context flags read by the reservation.
inline constexpr uint32_t REFS1_CTX_NO_GRANT = 0x1000000;   // never dips into a grant
inline constexpr uint32_t REFS1_CTX_USE_GRANT1 = 0x80000;
inline constexpr uint32_t REFS1_CTX_USE_GRANT2 = 0x100000;
inline constexpr uint32_t REFS1_CTX_NO_WAIT = 0x40;         // disk full rather than a checkpoint

// Reservation record flags: what ApplyReservation does to the counters.
enum : uint32_t {
    REFS1_RES_GRANT2_ADD = 0x1,
    REFS1_RES_GRANT2_SUB = 0x2,
    REFS1_RES_OWNER_ADD = 0x10,
    REFS1_RES_OWNER_SUB = 0x20,
    REFS1_RES_CHARGE1_ADD = 0x40,
    REFS1_RES_CHARGE1_SUB = 0x80,
    REFS1_RES_CHARGE2_ADD = 0x100,
    REFS1_RES_CHARGE2_SUB = 0x200,
};

struct CmsReservation1 {
    uint64_t amount = 0;
    uint64_t* ownerReserved = nullptr; // the owning allocator's reserved counter, or none
    uint32_t flags = 0;
};

inline constexpr api::status_t REFS1_SPACE_EXHAUSTED = api::status_t(0xA0000123);

struct CmsSpace1 {
    // 16 KiB blocks.
    uint64_t wanted1 = 0, granted1 = 0, wanted2 = 0, granted2 = 0;
    uint64_t charged1 = 0, charged2 = 0;
    // Unit of the second volume allocator (the smallest grant when nothing is
    // available).
    uint64_t unit = 4;

    // freeBlocks: both volume allocators' free blocks; pending: what both
    // checkpoint slots hold until the next checkpoint. *amount may be
    // lowered when not exact; on success it is charged and the record
    // remembers it (flag 0x80) for a roll-back.
    api::status_t Reserve(uint32_t ctxFlags, uint64_t freeBlocks, uint64_t pending, uint64_t* amount, bool exact,
                          CmsReservation1* record);
    // Applies the record's flags to the counters (subtractions stop at 0)
    // and clears them.
    void Apply(CmsReservation1* record);
    // Free blocks less both grants and both charges, never below 0.
    uint64_t Available(uint64_t freeBlocks) const;
    // The volume's own test of room for an allocation: the grants are a line
    // data and new objects never cross, not a budget the operations allowed
    // across (intoGrants) draw down, and nothing is charged (the pages taken
    // leave the free count at once). held = pending + charges (+ grants);
    // *amount is lowered to whole units of what is there; with nothing
    // there: 0xC0000188 when waiting for the pending frees would cover it
    // and mayWait, else disk full.
    api::status_t Admit(uint64_t freeBlocks, uint64_t pending, bool intoGrants, bool mayWait,
                        uint64_t* amount) const;
    // Gives a checkpoint's released blocks back to the grants: grant 1 up to
    // its wanted value first, then grant 2 up to its own.
    void Regrant(uint64_t blocks);
};

} // namespace VORN
