// The ReFS v1 metadata's mount over damaged root tables: one 64 MiB volume
// is laid out at start-up (superblocks, allocators, schema, object and pair
// tables, a few object rows) and named by a checkpoint. Each input patches
// root pages; their checksums in the checkpoint are made to match again and
// the checkpoint resealed, so that the damage reaches the table readers.
// The metadata is then opened read-only and walked. Damage must answer a
// status; the pristine pages are put back after each input.
//
// A patch: u8 root (its index mod 6 among the checkpoint's references),
// u16 offset within the root page, u8 length, then the bytes.
#include <cstring>
#include <map>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/crc.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1superblock.h"
#include "fslib/upcase.h"
#include "fuzzinput.h"

namespace {

using namespace VORN;

constexpr uint64_t kBlocks = 4096;
constexpr uint8_t kGuid[16] = {0x52, 0x65, 0x46, 0x53, 1, 1};

struct Volume {
    Volume() : upcase(kUpcaseFlatSize), disk(std::vector<uint8_t>(kBlocks * REFS1_PAGE_BYTES, 0)) {
        BuildUpcaseTable(upcase.data());
        CmsVolume1 volume(&mm, upcase.data());
        CmsTrCtx1 ctx(&volume);
        CmsMetadata1 md(&mm, &disk, nullptr);
        ok = md.Create(&ctx, kBlocks, kGuid) == api::OK && md.Schemas()->AddFileSystemSchemas(&ctx) == api::OK &&
             ctx.Commit(false) == api::OK;
        for (uint64_t n = 0x700; ok && n < 0x740; ++n) {
            uint8_t id[16]{}, value[32]{};
            api::PutLe64(id + 8, n);
            api::PutLe64(value, n);
            api::PutLe32(value + 12, 16);
            ok = md.Objects()->InsertObject(&ctx, id, value, sizeof(value)) == api::OK && ctx.Commit(false) == api::OK;
        }
        ok = ok && md.WriteCheckpoint(&ctx) == api::OK;
        md.Close(&ctx);
        if (!ok) return;
        CmsSuperblock1 sb{};
        CmsMetadata1 probe(&mm, &disk, nullptr);
        CmsCheckpointView1 view{};
        ok = probe.Prepare() == api::OK &&
             RefsReadSuperblock1(&mm, &disk, kBlocks, true, 0, nullptr, &sb) == api::OK &&
             RefsChooseCheckpoint1(&probe.Checkpoints(), &disk, sb.slots, 0, &view) == api::OK;
        if (!ok) return;
        checkpoint = sb.slots[probe.Checkpoints().Current()];
        const uint8_t* page = Page(checkpoint);
        for (uint32_t i = 0; i < REFS1_CKPT_ROOTS; ++i) {
            refAt[i] = api::GetLe32(page + REFS1_CKPT_REF_OFFSETS + 4 * i);
            roots[i] = api::GetLe64(page + refAt[i]);
        }
        Save(checkpoint);
        for (uint64_t r : roots) Save(r);
    }
    uint8_t* Page(uint64_t block) { return disk.Bytes().data() + block * REFS1_PAGE_BYTES; }
    void Save(uint64_t block) { pristine[block].assign(Page(block), Page(block) + REFS1_PAGE_BYTES); }
    void Restore() {
        for (auto& [block, bytes] : pristine) std::memcpy(Page(block), bytes.data(), REFS1_PAGE_BYTES);
    }

    core::TMemMgr mm{nullptr, 0};
    std::vector<uint16_t> upcase;
    fuzzsupport::MemDisk disk;
    std::map<uint64_t, std::vector<uint8_t>> pristine;
    uint64_t checkpoint = 0;
    uint64_t roots[REFS1_CKPT_ROOTS]{};
    uint32_t refAt[REFS1_CKPT_ROOTS]{};
    bool ok = false;
};

// Reads what the open tables hold; every answer is a status.
void Walk(CmsTrCtx1* ctx, CmsMetadata1& md) {
    for (uint64_t n = 0x6FF; n < 0x742; n += 7) {
        uint8_t value[64];
        uint32_t length = sizeof(value);
        if (md.Objects()->ReadObject(ctx, n, value, &length) == api::OK && length > sizeof(value)) __builtin_trap();
    }
    for (uint32_t i = 0; i < REFS1_VOLUME_ALLOCATORS; ++i) {
        bool used = false;
        (void)md.Allocator(i)->IsRangeUsed(ctx, {0, 64}, true, &used);
        CmsPageRange1 got{};
        (void)md.Allocator(i)->Allocate(ctx, &got, {0, 4}, 0x800, false, nullptr);
        ctx->Abort();
        ctx->Reset();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Volume v;
    if (!v.ok) __builtin_trap();
    bool touched[REFS1_CKPT_ROOTS]{};
    for (size_t i = 0; i + 4 <= size;) {
        const uint32_t root = data[i] % REFS1_CKPT_ROOTS;
        const uint32_t offset = api::GetLe16(data + i + 1) % REFS1_PAGE_BYTES;
        const uint32_t length = data[i + 3];
        i += 4;
        uint8_t* page = v.Page(v.roots[root]);
        for (uint32_t k = 0; k < length && i < size && offset + k < REFS1_PAGE_BYTES; ++k, ++i) page[offset + k] = data[i];
        touched[root] = true;
    }
    uint8_t* ckpt = v.Page(v.checkpoint);
    for (uint32_t r = 0; r < REFS1_CKPT_ROOTS; ++r)
        if (touched[r]) api::PutLe64(ckpt + v.refAt[r] + 16, Crc64(v.Page(v.roots[r]), REFS1_PAGE_BYTES));
    (void)RefsSealPage1(ckpt, REFS1_PAGE_BYTES, v.checkpoint, api::GetLe32(ckpt + REFS1_CKPT_SELF_AREA),
                        api::GetLe32(ckpt + REFS1_CKPT_SELF_AREA + 4), false, 2);
    {
        CmsVolume1 volume(&v.mm, v.upcase.data());
        CmsTrCtx1 ctx(&volume);
        CmsMetadata1 md(&v.mm, &v.disk, nullptr);
        CmsSuperblock1 sb{};
        CmsCheckpointView1 view{};
        if (md.Prepare() == api::OK && RefsReadSuperblock1(&v.mm, &v.disk, kBlocks, true, 0, nullptr, &sb) == api::OK &&
            RefsChooseCheckpoint1(&md.Checkpoints(), &v.disk, sb.slots, 0, &view) == api::OK &&
            md.Open(&ctx, kBlocks, true, view) == api::OK)
            Walk(&ctx, md);
        md.Close(&ctx);
    }
    v.Restore();
    return 0;
}
