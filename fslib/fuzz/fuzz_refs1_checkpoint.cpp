// ReFS v1 checkpoint pages: a mutated page is read back through the bounded
// reader and then lies in both slots while a new checkpoint is compared with
// it and written. Damaged pages must answer a status; what the writer writes
// must read back.
#include <algorithm>
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "fslib/refs1trctx.h"
#include "fslib/upcase.h"
#include "fuzzinput.h"
#include "refs1_ckpt_fuzz.h"

namespace {

using namespace VORN;

struct Upcase {
    Upcase() : table(kUpcaseFlatSize) { BuildUpcaseTable(table.data()); }
    std::vector<uint16_t> table;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Upcase upcase;
    core::TMemMgr mm(nullptr, 0);
    const uint32_t pages = size > REFS1_PAGE_BYTES ? 2 : 1;
    std::vector<uint8_t> page(size_t{pages} * REFS1_PAGE_BYTES, 0);
    std::memcpy(page.data(), data, std::min(size, page.size()));
    const std::vector<uint8_t> input = page;

    CmsCheckpointView1 view{};
    const bool valid = RefsReadCheckpoint1(page.data(), uint32_t(page.size()), &view) == api::OK;
    if (page != input) __builtin_trap(); // the reader restores what it checks

    CmsVolume1 volume(&mm, upcase.table.data());
    CmsTrCtx1 ctx(&volume);
    fuzzsupport::MemDisk disk(std::vector<uint8_t>(3 * REFS1_PAGE_BYTES, 0));
    CmsSpace1 space;
    {
        CmsCheckpoints1 ckpt(&mm, &disk, &space);
        if (ckpt.Init() != api::OK) return 0;
        for (uint32_t s = 0; s < 2; ++s) {
            ckpt.Slot(s).block = 1 + s;
            std::memcpy(ckpt.Slot(s).page, input.data(), REFS1_PAGE_BYTES);
        }
        ckpt.sequence = valid ? view.sequence : 1;
        // The same roots and data as the page (when it is valid) or others.
        refs1ckptfuzz::Content content(valid ? 1 : 500, {}, 0);
        if (valid) {
            for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i)
                std::memcpy(content.roots[i], view.roots[i], REFS1_ROOT_REF_BYTES);
            content.data.assign(view.data, view.data + view.dataLength);
        }
        const api::status_t st = ckpt.Write(&ctx, REFS1_CKPT_WRITE_PAGE, content.View());
        const CmsCheckpointSlot1& slot = ckpt.Slot(ckpt.Current());
        if (st == api::OK && api::GetLe64(slot.page) == slot.block) {
            std::vector<uint8_t> back(disk.Bytes().begin() + slot.block * REFS1_PAGE_BYTES,
                                      disk.Bytes().begin() + (slot.block + 1) * REFS1_PAGE_BYTES);
            CmsCheckpointView1 again{};
            if (std::any_of(back.begin(), back.end(), [](uint8_t b) { return b != 0; }) &&
                RefsReadCheckpoint1(back.data(), REFS1_PAGE_BYTES, &again) != api::OK)
                __builtin_trap();
        }
        static_cast<void>(ckpt.AddPendingFree(&ctx, view.sequence & 0xFFFF, 1 + (view.sequence >> 16 & 0xFF)));
        uint8_t bitmap[64]{};
        ckpt.MarkPendingRanges(&ctx, 0, 0x10000, 10, bitmap);
        bool pending = false;
        static_cast<void>(ckpt.PendingRun(&ctx, view.sequence & 0xFFFF, 100, &pending));
        ctx.Abort();
    }
    return 0;
}
