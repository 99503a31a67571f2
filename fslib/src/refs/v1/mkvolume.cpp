// The ReFS v1 formatter's write-out: the metadata laid out, the volume
// information table with its record, label and two streams, two checkpoints
// and the boot sector at both ends.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refs1format.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1trctx.h"
#include "fslib/refs1volinfo.h"
#include "fslib/upcase.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

constexpr uint64_t kHeadBytes = 0x20000; // zeroed twice: the first 256 KiB
constexpr uint64_t kMetadataStreamBlocks = 4;
constexpr uint64_t kUpcaseBlocks = kUpcaseFlatSize * 2 / REFS1_PAGE_BYTES;

// Memory of the formatter's own, given back on every way out.
struct Buffer {
    Buffer(api::IMemoryManager* m, uint64_t n) : mm(m), p(static_cast<uint8_t*>(m->Alloc(n, api::MEM_ZERO))) {}
    ~Buffer() {
        if (p) mm->Free(p);
    }
    api::IMemoryManager* mm;
    uint8_t* p;
};

// A stream of `blocks` blocks in row `key` of the volume information table,
// holding `data` (blocks x 16 KiB bytes). The data goes through every run
// the allocator gave, and the sizes say how much of it there is: a mount
// reads the stream up to its size.
api::status_t WriteRowStream(api::IMemoryManager* mm, CmsTrCtx1* ctx, CmsMetadata1& md, api::IDeviceRWBlock* device,
                             CmsBPlusTable1* info, uint64_t key, uint64_t blocks, const uint8_t* data) {
    CmsBPlusTable1* rows = nullptr;
    CmsStreamSizes1 sizes{};
    api::status_t st = RefsOpenRowStream1(mm, ctx, *md.Schemas(), info, key, true, &rows, &sizes);
    if (st) return st;
    st = RefsAllocateStreamRange1(ctx, rows, md.Allocator(1), REFS1_VOLINFO_OBJECT, 0, blocks);
    const uint64_t bytes = blocks * REFS1_PAGE_BYTES;
    if (!st) {
        sizes = {bytes, bytes, 0};
        CmsExtentTableSource1 source(ctx, rows);
        st = RefsStreamIo1(&source, device, &sizes, 0, const_cast<uint8_t*>(data), bytes, true);
    }
    if (!st) st = RefsStoreStreamSizes1(ctx, rows, sizes);
    if (!st) st = ctx->Commit(false);
    // Rolled back while the table is still here: the undo re-enlists it.
    if (st) ctx->Abort();
    md.Cache().DropPages(rows, true);
    rows->Release();
    return st;
}

api::status_t WriteTables(api::IMemoryManager* mm, CmsTrCtx1* ctx, CmsMetadata1& md, api::IDeviceRWBlock* device,
                          uint64_t created, const uint16_t* label, uint32_t units, const uint8_t* upcase) {
    CmsBPlusTable1* info = nullptr;
    api::status_t st = md.OpenSchemaTable(ctx, REFS1_VOLINFO_OBJECT, REFS1_VOLINFO_SCHEMA, true, &info);
    if (st) return st;
    st = RefsWriteVolumeRows1(ctx, info, created, label, units);
    if (!st) st = ctx->Commit(false);
    // The metadata stream is written with zeros (a null buffer).
    if (!st) st = WriteRowStream(mm, ctx, md, device, info, REFS1_ROW_METADATA_STREAM, kMetadataStreamBlocks, nullptr);
    if (!st) st = WriteRowStream(mm, ctx, md, device, info, REFS1_ROW_UPCASE, kUpcaseBlocks, upcase);
    if (!st) st = md.WriteBackObject(ctx, info);
    if (st) ctx->Abort();
    // The streams' tables joined the group of the table they live in; the
    // write-back above covered them.
    info->ForgetGroup();
    md.Cache().DropPages(info, true);
    info->Release();
    return st;
}

} // namespace

api::status_t RefsWriteVolume1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ITime* time,
                               api::ILog* log, const CmsFormatGeometry1& g, const uint16_t* label, uint32_t units,
                               uint64_t* freeBlocks) {
    if (!mm || !device) return API_ERR(log, api::ERR_INVALIDARG);
    if (freeBlocks) *freeBlocks = 0;
    Buffer head(mm, kHeadBytes), table(mm, kUpcaseFlatSize * sizeof(uint16_t)), bytes(mm, kHeadBytes);
    if (!head.p || !table.p || !bytes.p) return API_ERR(log, api::ERR_NOMEMORY);
    auto* upcase = reinterpret_cast<uint16_t*>(table.p);
    BuildUpcaseTable(upcase);
    for (uint32_t i = 0; i < kUpcaseFlatSize; ++i) api::PutLe16(bytes.p + 2 * i, upcase[i]);

    CmsVolume1 volume(mm, upcase);
    CmsTrCtx1 ctx(&volume);
    CmsMetadata1 md(mm, device, log);
    api::status_t st = md.Create(&ctx, g.blockCount, g.guid);
    if (!st) st = md.Schemas()->AddFileSystemSchemas(&ctx);
    if (!st) st = ctx.Commit(false);
    for (const uint64_t at : {uint64_t{0}, kHeadBytes})
        if (!st) st = device->WriteBytes(&at, head.p, kHeadBytes, 0);
    if (!st) st = WriteTables(mm, &ctx, md, device, time ? time->GetTime() : 0, label, units, bytes.p);
    if (!st && freeBlocks) *freeBlocks = md.Allocator(0)->freePages;
    // Both slots receive a checkpoint: a slot left from an earlier volume
    // could otherwise win with a larger sequence.
    if (!st) st = md.WriteCheckpoint(&ctx);
    if (!st) st = md.WriteCheckpoint(&ctx);
    md.Close(&ctx);
    if (st) return API_ERR(log, st);

    uint8_t boot[REFS_BOOT_READ_BYTES];
    RefsBuildBoot1(boot, device->GetSize(), g.bytesPerSector, g.serial);
    const uint64_t first = 0, last = device->GetSize() - sizeof(boot);
    if ((st = device->WriteBytes(&first, boot, sizeof(boot), 0))) return API_ERR(log, st);
    if ((st = device->WriteBytes(&last, boot, sizeof(boot), 0))) return API_ERR(log, st);
    if ((st = device->Flush())) return API_ERR(log, st);
    return api::OK;
}

api::status_t FormatRefs1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const RefsFormatOptions* options) {
    if (!options || !mm) return API_ERR(log, api::ERR_INVALIDARG);
    CmsFormatGeometry1 g{};
    if (api::status_t st = RefsPrepareFormat1(device, sectorSize, clusterSize, options, time, sink, log, &g))
        return st;
    CUStr name(mm);
    if (label && labelLength)
        if (api::status_t st = name.Assign(labelEncoding, label, static_cast<int64_t>(labelLength), sm, false))
            return API_ERR(log, st);
    // Refused before the device is touched: a label the row cannot hold
    // would otherwise fail the format half-way, the old volume gone.
    if (name.GetLength() > RefsMaxLabelUnits1()) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t freeBlocks = 0;
    if (api::status_t st =
            RefsWriteVolume1(mm, device, time, log, g, name.GetLength() ? name.GetBuffer() : nullptr,
                             name.GetLength(), &freeBlocks))
        return st;
    RefsPrintFormatSummary1(sink, g.guid, g.bytesPerSector, g.blockCount, freeBlocks);
    return api::OK;
}

} // namespace VORN
