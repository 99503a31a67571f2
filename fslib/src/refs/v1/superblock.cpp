// The three superblock copies: choosing the newest valid one, mending the
// others, and writing a new volume's.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1checksum.h"
#include "fslib/refs1page.h"
#include "fslib/refs1superblock.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Fewer blocks leave no place for a checkpoint between the copies.
constexpr uint64_t kMinBlocks = 64;
constexpr uint8_t kInvalidFill = 0xEF;
constexpr uint8_t kNoIdentity[16] = {};

// A zero-filled page from mm that frees itself.
struct Page {
    // The allocation may fail, so users test p before touching the page.
    explicit Page(api::IMemoryManager* m) : mm(m), p(static_cast<uint8_t*>(m->Alloc(REFS1_PAGE_BYTES, api::MEM_ZERO))) {
        if (p) std::memset(p, 0, REFS1_PAGE_BYTES);
    }
    ~Page() {
        if (p) mm->Free(p);
    }
    // A copy would free the same page twice.
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    api::IMemoryManager* mm;
    uint8_t* p;
};

api::status_t ReadPage(api::IDeviceRWBlock* device, uint64_t block, uint8_t* page) {
    const uint64_t at = block * REFS1_PAGE_BYTES;
    return device->ReadBytes(&at, page, REFS1_PAGE_BYTES, 0);
}

// Gives the page the header of `block` and seals it there.
api::status_t SealAndWrite(api::IDeviceRWBlock* device, uint8_t* page, uint64_t block, uint64_t sequence) {
    // Header and seal depend on the block, so a page copied from another block has to pass through
    // here before it is valid at its new place. The self area's offset and length must already be
    // in the page, as they are read from it below.
    RefsWritePageHeader1(page, block, sequence, kNoIdentity);
    const uint32_t areaOffset = api::GetLe32(page, REFS1_SB_SELF_AREA);
    const uint32_t areaLength = api::GetLe32(page, REFS1_SB_SELF_AREA + 4);
    if (api::status_t st =
            RefsSealPage1(page, REFS1_PAGE_BYTES, block, areaOffset, areaLength, false, REFS1_CHECKSUM_CRC64))
        return st;
    const uint64_t at = block * REFS1_PAGE_BYTES;
    return device->WriteBytes(&at, page, REFS1_PAGE_BYTES, 0);
}

} // namespace

// Copy 0 sits near the start, the others count back from the end: with 1000 blocks copy 1 is block
// 998 and copy 2 block 997. A tiny blockCount would wrap below zero, so callers check the minimum
// first.
uint64_t RefsSuperblockBlock1(uint32_t copy, uint64_t blockCount) {
    return copy == 0 ? REFS1_SB_PRIMARY : blockCount - 1 - copy;
}

bool RefsSuperblockValid1(uint8_t* page, uint64_t block, uint64_t blockCount) {
    if (blockCount < kMinBlocks) return false;
    const uint32_t areaOffset = api::GetLe32(page, REFS1_SB_SELF_AREA);
    const uint32_t areaLength = api::GetLe32(page, REFS1_SB_SELF_AREA + 4);
    // The checksum is checked before the other fields are believed; the self area's place has to
    // come from the page itself.
    if (RefsSealPage1(page, REFS1_PAGE_BYTES, block, areaOffset, areaLength, true, 0)) return false;
    // A page that names another block is refused, even if its contents are otherwise in order.
    if (api::GetLe64(page, 0) != block || page[32] == 0) return false;
    const uint32_t at = api::GetLe32(page, REFS1_SB_LOCATIONS);
    const uint32_t count = api::GetLe32(page, REFS1_SB_LOCATIONS + 4);
    // Both 8-byte slots must lie inside the page. The sum is taken in 64 bits so that a huge
    // offset cannot wrap around and pass.
    if (at < REFS1_SB_MIN_LOCATIONS || count != 2 || uint64_t{at} + 16 > REFS1_PAGE_BYTES) return false;
    for (uint32_t i = 0; i < 2; ++i) {
        const uint64_t slot = api::GetLe64(page, at + 8 * i);
        if (slot < REFS1_SB_PRIMARY + 1 || slot > blockCount - 3) return false;
    }
    return true;
}

// Reads all three copies, takes the valid one with the highest sequence, and rewrites the other
// two from it when the copies differ and the device may be written. One valid copy is enough to
// succeed; a failed rewrite is logged but does not fail the call.
api::status_t RefsReadSuperblock1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, uint64_t blockCount,
                                  bool readOnly, uint64_t checkpointSequence, api::ILog* log, CmsSuperblock1* out) {
    if (!mm || !device || !out) return API_ERR(log, api::ERR_INVALIDARG);
    std::memset(out, 0, sizeof(*out));
    Page best(mm), next(mm);
    if (!best.p || !next.p) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t sequences[REFS1_SB_COPIES]{}, slots[REFS1_SB_COPIES][2]{};
    bool found = false;
    for (uint32_t copy = 0; copy < REFS1_SB_COPIES; ++copy) {
        const uint64_t block = RefsSuperblockBlock1(copy, blockCount);
        // The size test comes first so that no wrapped block number is read. A read error merely
        // makes this copy invalid, and the loop goes on to the next.
        const bool valid = blockCount >= kMinBlocks && ReadPage(device, block, next.p) == api::OK &&
                           RefsSuperblockValid1(next.p, block, blockCount);
        if (!valid) {
            std::memset(next.p, kInvalidFill, REFS1_PAGE_BYTES);
            continue;
        }
        // One bit per copy: copies 0 and 2 valid give 5, all three give 7.
        out->validCopies |= 1u << copy;
        sequences[copy] = api::GetLe64(next.p, REFS1_SB_SEQUENCE);
        const uint32_t at = api::GetLe32(next.p, REFS1_SB_LOCATIONS);
        slots[copy][0] = api::GetLe64(next.p, at);
        slots[copy][1] = api::GetLe64(next.p, at + 8);
        // On equal sequences the earlier copy stays chosen: 5, 7, 7 chooses copy 1.
        if (!found || sequences[copy] > sequences[out->chosen]) {
            std::memcpy(best.p, next.p, REFS1_PAGE_BYTES);
            out->chosen = copy;
            found = true;
        }
    }
    if (!found) return API_ERR(log, REFS_DISK_CORRUPT);
    out->sequence = sequences[out->chosen];
    out->slots[0] = slots[out->chosen][0];
    out->slots[1] = slots[out->chosen][1];

    // Only sequence and slots are compared, and a single invalid copy is enough to start the
    // mending.
    bool agree = out->validCopies == 7;
    for (uint32_t copy = 0; agree && copy < REFS1_SB_COPIES; ++copy)
        agree = sequences[copy] == out->sequence && slots[copy][0] == out->slots[0] && slots[copy][1] == out->slots[1];
    if (agree || readOnly || device->IsReadOnly()) return api::OK;
    for (uint32_t copy = 0; copy < REFS1_SB_COPIES; ++copy) {
        if (copy == out->chosen) continue;
        // Sealing changes the page, so each target starts from the untouched best copy.
        // checkpointSequence goes to the page header; the superblock's own sequence comes along
        // with the copied contents.
        std::memcpy(next.p, best.p, REFS1_PAGE_BYTES);
        if (api::status_t st = SealAndWrite(device, next.p, RefsSuperblockBlock1(copy, blockCount), checkpointSequence))
            (void)API_ERR(log, st); // the chosen copy still serves this mount
        else
            out->rewritten |= 1u << copy;
    }
    return api::OK;
}

// Puts the two checkpoint slots at about 1% and 12% of the volume, each moved up by 32 blocks:
// 10000 blocks give 132 and 1232. The slots are filled in even when the size is then refused, so
// the result must be checked first.
api::status_t RefsFormatSlots1(uint64_t blockCount, uint64_t slots[2]) {
    slots[0] = blockCount / 100 + 32;
    slots[1] = 3 * blockCount / 25 + 32;
    if (blockCount < kMinBlocks || slots[1] <= slots[0] || slots[1] >= blockCount - 3) return api::ERR_INVALIDARG;
    return api::OK;
}

// Builds one page and seals it anew for each copy's block. The first failed write ends the call,
// leaving the copies before it on the device.
api::status_t RefsWriteFormatSuperblocks1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, uint64_t blockCount,
                                          const uint8_t guid[16], api::ILog* log, uint64_t slots[2]) {
    if (!mm || !device || !guid || !slots) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = RefsFormatSlots1(blockCount, slots)) return API_ERR(log, st);
    Page page(mm);
    if (!page.p) return API_ERR(log, api::ERR_NOMEMORY);
    std::memcpy(page.p + REFS1_SB_GUID, guid, 16);
    api::PutLe64(page.p + REFS1_SB_SEQUENCE, 1);
    // The slot list starts at the lowest offset RefsSuperblockValid1 accepts, and its count must
    // be 2 for the same check.
    api::PutLe32(page.p + REFS1_SB_LOCATIONS, REFS1_SB_MIN_LOCATIONS);
    api::PutLe32(page.p + REFS1_SB_LOCATIONS + 4, 2);
    // SealAndWrite reads these two fields back, so they must be set before the loop.
    api::PutLe32(page.p + REFS1_SB_SELF_AREA, REFS1_SB_FORMAT_AREA);
    api::PutLe32(page.p + REFS1_SB_SELF_AREA + 4, REFS1_SELF_AREA_BYTES);
    api::PutLe64(page.p + REFS1_SB_MIN_LOCATIONS, slots[0]);
    api::PutLe64(page.p + REFS1_SB_MIN_LOCATIONS + 8, slots[1]);
    for (uint32_t copy = 0; copy < REFS1_SB_COPIES; ++copy)
        if (api::status_t st = SealAndWrite(device, page.p, RefsSuperblockBlock1(copy, blockCount), 0))
            return API_ERR(log, st);
    return api::OK;
}

} // namespace VORN
