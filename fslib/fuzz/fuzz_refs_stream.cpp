// ReFS v3 data streams over a mutated extent table: one or two 16 KiB nodes
// (root data with the stream's sizes, compact extent rows) opened as a table
// of schema 0x120, the stream's sizes loaded, then looked up, read, mapped,
// written a little, switched, joined and truncated on a memory data volume
// whose cluster count and size the last byte picks (4 KiB clusters without
// checksums, or 64 KiB clusters with CRC32C rows, whose checksum bytes per
// cluster differ most from a 4 KiB volume's). Every cluster I/O must lie on
// the volume.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"
#include "refs_fuzz_tree.h"

namespace {

using namespace VORN;

class Volume final : public CmsStreamVolume {
public:
    Volume(uint64_t clusters, uint8_t shift) : bytes(clusters << shift, 0) {
        clusterCount = clusters;
        clusterShift = shift;
        checksum = {shift, uint8_t(shift == 12 ? 14 : 16), shift == 12 ? 2u : 0u};
    }
    api::status_t ClusterIo(CmsTrCtx*, uint64_t cluster, uint64_t count, uint8_t* buffer, bool write) override {
        if (cluster >= clusterCount || count > clusterCount - cluster) std::abort();
        uint8_t* at = bytes.data() + (cluster << clusterShift);
        if (write) std::memcpy(at, buffer, count << clusterShift);
        else std::memcpy(buffer, at, count << clusterShift);
        return api::OK;
    }
    api::status_t Allocate(CmsTrCtx*, uint64_t* hint, uint64_t count, uint32_t, uint32_t, RefsRun runs[4],
                           uint32_t* runCount) override {
        // A bump allocator: clusters once handed out are never reused.
        *runCount = 0;
        if (next >= clusterCount) return REFS_DISK_FULL;
        const uint64_t n = count < clusterCount - next ? count : clusterCount - next;
        runs[0] = {next, n};
        next += n;
        *hint = next;
        *runCount = 1;
        return api::OK;
    }
    api::status_t DeferRelease(CmsTrCtx*, const RefsRun&, bool) override { return api::OK; }
    api::status_t Translate(CmsTrCtx*, uint64_t*, uint64_t*, uint32_t) override { return api::OK; }
    api::status_t CommitStep(CmsTrCtx*) override { return api::OK; }
    api::status_t EndTransaction(CmsTrCtx*) override { return api::OK; }
    std::vector<uint8_t> bytes;
    uint64_t next = 1;
};

class Owner final : public CmsStreamOwner {
public:
    api::status_t FlushObjectTable(CmsTrCtx*) override { return api::OK; }
    api::status_t WriteStdInfo(CmsTrCtx*) override { return api::OK; }
};

void Drive(CmsTrCtx* tr, CmsStream* s, uint8_t pick, uint8_t shift) {
    Owner owner;
    if (s->LoadSizes(tr) != api::OK) return;
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t count = 0;
    const uint64_t size = s->dataSize;
    for (uint64_t at : {uint64_t{0}, size / 3, size / 2, size > 5000 ? size - 5000 : 0}) {
        (void)s->Read(tr, at, buffer.data(), buffer.size(), &count);
        RefsMapResult map{};
        (void)s->GetMap(tr, &owner, at, 4096, 0, &map);
        RefsExtentInfo e{};
        (void)s->LookupExtent(tr, at >> shift, (pick & 1) != 0, &e);
    }
    // A write below the size grows nothing but what it touches; kept low so
    // the zero fill below it stays a few chunks.
    const uint64_t at = std::min<uint64_t>(size / 2, uint64_t{16} << 30) & ~((uint64_t{1} << shift) - 1);
    (void)s->Write(tr, &owner, at, buffer.data(), 3000 + (pick & 0x3F) * 100, &count);
    // Leaves the write queued with adjoining rows are joined as before a
    // write-back; a savepoint taken over the next changes is rolled back
    // half of the time.
    if (auto* table = dynamic_cast<CmsBPlusTable*>(s->Table())) (void)table->JoinQueuedRows(tr);
    CmsSavepoint* savepoint = tr->CreateSavepoint(false);
    (void)s->SetRangeState(tr, {at >> shift, 4}, (pick & 2) != 0);
    uint64_t freed = 0;
    (void)s->FreeRange(tr, {(at >> shift) + 1, 2}, 0, &freed);
    if (savepoint && (pick & 4)) (void)tr->RollbackToSavepoint(savepoint);
    else if (savepoint) tr->ReleaseSavepoint(savepoint);
    (void)s->Read(tr, 0, buffer.data(), buffer.size(), &count);
    (void)s->MergeExtentRows(tr);
    (void)s->SetSize(tr, &owner, size / 4, nullptr);
    (void)s->Read(tr, 0, buffer.data(), buffer.size(), &count);
    (void)s->SetSize(tr, &owner, 0, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t pick = data[size - 1];
    --size;
    std::vector<uint8_t> image = refsfuzz::TwoNodeImage(data, size);
    refsfuzz::Stage stage(image);
    const uint8_t* schema = stage.schemas.Find(0x120);
    if (!schema || !stage.ok) return 0;
    const bool large = (pick & 0x80) != 0;
    Volume volume(16 + ((pick >> 2) & 0x1F), large ? 16 : 12);
    {
        CmsTrCtx tr(&stage.mm, &stage.volume, &stage.cache);
        uint8_t reference[40] = {};
        for (uint32_t i = 0; i < 4; ++i) api::PutLe64(reference + 8 * i, 1 + i);
        reference[32 + 3] = REFS_CHECKSUM_INFO_HEADER;
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&stage.mm, &stage.volume, &stage.cache, nullptr,
                                                                     reference, uint32_t{sizeof(reference)}, 4u);
        if (!composite) return 0;
        auto* table = CmsTable::New<CmsBPlusTable>(&stage.mm, schema, composite, false);
        composite->Release();
        if (!table) return 0;
        if (table->OpenTable(&tr, {true, nullptr, 0, nullptr, false}) == api::OK) {
            CmsStream stream(&stage.mm, table, &volume, true, large ? 1 : 0);
            Drive(&tr, &stream, pick, volume.clusterShift);
        }
        (void)tr.End();
        table->ReleaseCachedNodes(&tr);
        table->UnlistAll();
        table->Release();
    }
    return 0;
}
