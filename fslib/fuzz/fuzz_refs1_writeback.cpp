// ReFS v1 write-back through the page cache: a sequence of inserts, updates,
// deletes and write-backs taken from the input, with the device failing
// from a chosen write on. What the last good write-back stored must read
// back (verified) as the model held it then; one damaged byte of the disk
// afterwards must give statuses, never a crash, hang or wrong bounds.
#include <map>
#include <vector>
#include "core/memmgr.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1writeback.h"
#include "fslib/upcase.h"
#include "fuzzinput.h"
#include "imagedevice.h"
#include "refs1cowtree.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
using Model = std::map<uint64_t, Bytes>;

constexpr uint64_t kPages = 96, kRoot = 10, kFirst = 20;

struct Upcase {
    Upcase() : table(kUpcaseFlatSize) { BuildUpcaseTable(table.data()); }
    std::vector<uint16_t> table;
};

CmsSchemaDesc1 Schema() {
    CmsSchemaDesc1 d = kRefs1NodeCacheSchema;
    RefsFixUpSchema1(&d, 0x10);
    return d;
}

// Reads every row of the model from the stored tree; false on a mismatch
// (statuses of a damaged disk are fine when damaged is set).
bool Check(api::IMemoryManager* mm, CmsTrCtx1* ctx, api::IDeviceRWBlock* dev, const Bytes& ref, const Model& model,
           bool damaged) {
    refs1store::CowTree t(mm, ctx, Schema(), dev, nullptr, ref.data(), kRoot, kPages);
    if (t.opened) return damaged;
    CmsRowBuffer out(mm);
    for (const auto& [key, value] : model) {
        uint8_t k[8];
        api::PutLe64(k, key);
        const api::status_t st = t.table->Find(ctx, {8, k}, &out, 0, nullptr);
        if (damaged) continue;
        if (st || out.View().valueLength != value.size() ||
            std::memcmp(out.View().value, value.data(), value.size()))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Upcase upcase;
    core::TMemMgr mm(nullptr, 0);
    fuzzsupport::Input in{data, size};
    const uint32_t failAt = in.Take(2);
    testsupport::ImageDevice dev(Bytes(kPages * REFS1_PAGE_BYTES, 0));
    CmsVolume1 volume(&mm, upcase.table.data());
    CmsTrCtx1 ctx(&volume);
    CmsSpace1 space;
    CmsCheckpoints1 ckpt(&mm, &dev, &space);
    if (ckpt.Init()) return 0;
    Model model, stored;
    Bytes good;
    {
        refs1store::CowTree t(&mm, &ctx, Schema(), &dev, &ckpt, nullptr, kRoot, kFirst);
        if (t.opened) return 0;
        dev.failFromWrite = failAt ? int(failAt) : -1;
        Bytes value;
        for (uint32_t op = 0; op < 200 && in.size >= 3 && t.allocator->next < kPages - 24; ++op) {
            const uint32_t kind = in.Take(1), key = in.Take(2);
            uint8_t k[8];
            api::PutLe64(k, key);
            value.assign(8 + (kind >> 2) * 31, uint8_t(kind ^ key));
            const CmsRow row{8, k, uint32_t(value.size()), value.data()};
            api::status_t st = api::OK;
            switch (kind & 3) {
            case 0: st = t.table->Insert(&ctx, row, 50, 0, nullptr, nullptr); break;
            case 1: st = t.table->Update(&ctx, row); break;
            case 2: st = t.table->Delete(&ctx, {8, k}, 0); break;
            default: {
                if (ctx.Commit(false)) return 0;
                st = RefsWriteBackTable1(&ctx, t.table, t.container,
                                         {&t.cache, &dev, &ckpt, 1 + op, {1}}, nullptr);
                if (!st) {
                    good = t.Reference();
                    stored = model;
                }
                if (ctx.Commit(false)) return 0;
                continue;
            }
            }
            if (st) {
                ctx.Abort();
            } else {
                if (ctx.Commit(false)) return 0;
                if ((kind & 3) == 2) model.erase(key);
                else model[key] = value;
            }
        }
    }
    if (good.empty()) return 0;
    dev.failFromWrite = -1;
    if (!Check(&mm, &ctx, &dev, good, stored, false)) __builtin_trap();
    // One damaged byte somewhere in what was written.
    const uint32_t at = in.Take(3);
    dev.Memory()[(kRoot * REFS1_PAGE_BYTES + at) % dev.Memory().size()] ^= uint8_t(in.Take(1) | 1);
    static_cast<void>(Check(&mm, &ctx, &dev, good, stored, true));
    return 0;
}
