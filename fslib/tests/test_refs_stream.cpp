// ReFS v3 data streams over a real extent table (schema 0x120) in a B+
// table on a memory device: lookups, reads and writes with holes, reserved
// and unwritten extents, growth and truncation in steps, maps, the extent
// cache, and the row maintenance (insert cut, split, free, state, join).
// A seeded run compares the stream with a byte array through writes,
// truncations, hole punches and rollbacks, and walks the rows after each
// step: no cluster in two rows, freed runs free after the commit.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refscontainer.h"
#include "fslib/refsrowroot.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "rawdisk.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"
#include "refs_volume_fixture.h"
#include "sanitized.h"
#include "unix_test_doubles.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace VORN;
constexpr uint64_t kHole = ~uint64_t{0};

// Freed runs the table group holds with an undo record each, as the
// stream's volume must: kept when the transaction commits, gone when a
// rollback (of the transaction or of a savepoint) passes their record.
class HeldRuns final : public CmsUndoOwner {
public:
    static constexpr uint32_t kType = 16;   // the transaction hands it to the owner on commit
    HeldRuns(api::IMemoryManager* mm, std::vector<RefsRun>* committed) : CmsUndoOwner(mm), m_committed(committed) {}
    api::status_t Hold(CmsTrCtx* tr, const RefsRun& run) {
        CmsUndoRecord* r = tr->NewUndoRecord(this, kType, 16, 0);
        if (!r) return api::ERR_NOMEMORY;
        if (r == REFS_UNDO_DUMMY) {
            m_committed->push_back(run);
            return api::OK;
        }
        api::PutLe64(r->data, run.first);
        api::PutLe64(r->data + 8, run.count);
        tr->PushUndoRecord(r, nullptr, nullptr);
        return api::OK;
    }
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord* r) override {
        if (r->type == kType) m_committed->push_back({api::GetLe64(r->data), api::GetLe64(r->data + 8)});
        return api::OK;
    }
    api::status_t RollbackUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }

private:
    std::vector<RefsRun>* m_committed;
};

// The volume under the stream: data clusters on a device, a first-fit
// allocator over a bitmap (runs cut at `maxRun`, at most `maxRuns` a call,
// so requests come back in several runs or calls), runs freed at commit,
// every call counted.
class VolumeDouble final : public CmsStreamVolume {
public:
    VolumeDouble(api::IDeviceRWBlock* dev, uint64_t clusters, CmsTrCtx* tr)
        : device(dev), trc(tr), held(tr->MemoryManager(), &pending) {
        clusterCount = clusters;
        used.assign(clusters, false);
        used[0] = true;   // cluster 0 is never handed out
    }
    api::status_t ClusterIo(CmsTrCtx*, uint64_t cluster, uint64_t count, uint8_t* buffer, bool write) override {
        EXPECT_LE(cluster + count, clusterCount) << "I/O outside the volume";
        for (uint64_t i = 0; i < count; ++i) EXPECT_TRUE(used[cluster + i]) << "I/O to a free cluster " << cluster + i;
        const uint64_t at = cluster << clusterShift, n = count << clusterShift;
        ++ios;
        return write ? device->WriteBytes(&at, buffer, n, 0) : device->ReadBytes(&at, buffer, n, 0);
    }
    api::status_t Allocate(CmsTrCtx*, uint64_t* hint, uint64_t count, uint32_t, uint32_t, RefsRun runs[4],
                           uint32_t* runCount) override {
        *runCount = 0;
        uint64_t c = *hint < clusterCount ? *hint : 0, scanned = 0;
        while (*runCount < maxRuns && count && scanned < clusterCount) {
            if (c >= clusterCount) c = 1;
            if (used[c]) {
                ++c, ++scanned;
                continue;
            }
            uint64_t n = 0;
            while (c + n < clusterCount && !used[c + n] && n < count && n < maxRun) used[c + n] = true, ++n;
            taken.push_back({c, n});
            runs[(*runCount)++] = {c, n};
            count -= n, c += n, scanned += n;
            *hint = c;
        }
        return *runCount ? api::OK : REFS_DISK_FULL;
    }
    api::status_t DeferRelease(CmsTrCtx* tr, const RefsRun& run, bool reserved) override {
        handed.push_back(run);
        if (reserved) {
            reservedFreed += run.count;
            return api::OK;
        }
        return held.Hold(tr, run);
    }
    api::status_t Shared(CmsTrCtx*, uint64_t, uint64_t, bool* shared) override {
        *shared = shares;
        return shareStatus;
    }
    api::status_t CommitStep(CmsTrCtx* tr) override {
        ++commits;
        return Commit(tr);
    }
    api::status_t EndTransaction(CmsTrCtx* tr) override {
        ++ends;
        return tr->End();
    }
    // The transaction commits: freed runs become free, allocations stay.
    api::status_t Commit(CmsTrCtx* tr) {
        const api::status_t st = tr->Commit();
        for (const RefsRun& r : pending)
            for (uint64_t i = 0; i < r.count; ++i) {
                EXPECT_TRUE(used[r.first + i]) << "freed twice " << r.first + i;
                used[r.first + i] = false;
            }
        pending.clear();
        taken.clear();
        return st;
    }
    // It rolls back: allocations given back; the held runs went with their records.
    void Rollback() {
        for (const RefsRun& r : taken)
            for (uint64_t i = 0; i < r.count; ++i) used[r.first + i] = false;
        taken.clear();
        EXPECT_TRUE(pending.empty()) << "a run kept past its rollback";
    }

    api::IDeviceRWBlock* device;
    CmsTrCtx* trc;
    std::vector<bool> used;
    std::vector<RefsRun> taken, pending, handed;   // pending: runs of committed frees
    HeldRuns held;
    uint64_t maxRun = ~uint64_t{0}, reservedFreed = 0;
    uint32_t maxRuns = 4;   // runs handed out per call
    uint32_t ios = 0, commits = 0, ends = 0;
    bool shares = false;                   // what Shared answers
    api::status_t shareStatus = api::OK;   // and with what status
};

class OwnerDouble final : public CmsStreamOwner {
public:
    api::status_t FlushObjectTable(CmsTrCtx*) override {
        ++flushes;
        return api::OK;
    }
    api::status_t WriteStdInfo(CmsTrCtx*) override {
        ++stdInfo;
        return api::OK;
    }
    uint32_t flushes = 0, stdInfo = 0;
};

struct Row {
    uint64_t vc;
    uint16_t flags;
    uint64_t first, count;
};

class RefsStream : public refstest::VolumeFixture {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpVolume(16384, true)); }
    void TearDown() override {
        stream.reset();
        for (CmsBPlusTable* t : tables) {
            t->ReleaseCachedNodes(tr.get());
            t->UnlistAll();
            t->Release();
        }
        tables.clear();
        TearDownVolume();
    }
    // An extent table made afresh (created) or left to be made on first use.
    CmsBPlusTable* NewTable(bool create) {
        // Node places go on past the tables made before (kept to the end
        // with their cached nodes), never onto them.
        if (host.next < 1000) host.next = 1000;
        Bytes ref(40, 0);
        // Each table's root at a place of its own (below the host's).
        const uint64_t root = 60 + 4 * tables.size();
        for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, root + i);
        ref[32 + 3] = 8;
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host, ref.data(),
                                                                     uint32_t(ref.size()), 4u);
        auto* t = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(0x120), composite, false);
        composite->Release();
        tables.push_back(t);
        EXPECT_EQ(create ? t->OpenTable(tr.get(), {false, identity, 0, nullptr, false}) : api::OK, api::OK);
        return t;
    }
    // A stream over a memory data volume of `clusters`.
    void MakeStream(uint64_t clusters, uint8_t shift = 12, uint8_t kind = 0, bool create = true, bool join = true) {
        // The last case's work ends with it: no record names its volume after.
        if (vol) {
            ASSERT_EQ(vol->Commit(tr.get()), api::OK);
        }
        data = std::make_unique<testsupport::ImageDevice>(testsupport::ImageDevice::Zeroed{}, clusters << shift);
        ASSERT_TRUE(data->Ok());
        vol = std::make_unique<VolumeDouble>(data.get(), clusters, tr.get());
        vol->clusterShift = shift;
        vol->checksum = {shift, uint8_t(shift == 12 ? 14 : 16), shift == 12 ? 2u : 0u};
        stream = std::make_unique<CmsStream>(&mm, NewTable(create), vol.get(), create, kind, join);
    }
    std::vector<Row> Rows() {
        std::vector<Row> out;
        CmsTable* t = stream->Table();
        uint8_t key[16] = {};
        CmsNodeRef ref{};
        CmsRow row{};
        uint64_t at = 0;
        for (;;) {
            api::PutLe64(key, at);
            api::PutLe64(key + 8, 1);
            api::status_t st = t->FindRowAt(tr.get(), {16, key, 0, nullptr}, 0, &row, &ref, nullptr);
            if (st == REFS_NOT_FOUND) st = t->GetNextFromRow(tr.get(), {16, key, 0, nullptr}, REFS_STEP_FORWARD, &row, &ref);
            if (st) {
                tr->ReleaseNodeRef(&ref);
                EXPECT_EQ(st, REFS_NOT_FOUND);
                return out;
            }
            const uint8_t* r = row.value;
            out.push_back({api::GetLe64(r), uint16_t(api::GetLe16(r + 8) & 0xFBF), api::GetLe64(r + 12),
                           api::GetLe32(r + 20)});
            tr->ReleaseNodeRef(&ref);
            at = out.back().first + out.back().count;
        }
    }
    // No stream or volume cluster in two rows, every held cluster in use.
    void Walk() {
        std::set<uint64_t> clusters;
        uint64_t end = 0;
        for (const Row& r : Rows()) {
            EXPECT_GE(r.first, end) << "rows overlap at " << r.first;
            EXPECT_GT(r.count, 0u);
            end = r.first + r.count;
            if (r.flags & (REFS_EXTENT_RESERVED | REFS_EXTENT_TAIL)) continue;
            for (uint64_t i = 0; i < r.count; ++i) {
                EXPECT_TRUE(clusters.insert(r.vc + i).second) << "cluster in two rows " << r.vc + i;
                EXPECT_TRUE(vol->used[r.vc + i]) << "row holds a free cluster " << r.vc + i;
            }
        }
    }
    Bytes ReadAll(uint64_t offset, uint64_t n) {
        Bytes b(n, 0xCC);
        uint64_t count = 0;
        EXPECT_EQ(stream->Read(tr.get(), offset, b.data(), n, &count), api::OK);
        b.resize(count);
        return b;
    }
    void WriteAt(uint64_t offset, const Bytes& b) {
        uint64_t count = 0;
        ASSERT_EQ(stream->Write(tr.get(), &owner, offset, b.data(), b.size(), &count), api::OK);
        ASSERT_EQ(count, b.size());
    }

    // A container table of 4 KiB clusters over in-memory rows, each
    // container {id, its ranges} (next id 4), given to the volume.
    static constexpr uint64_t kContainerClusters = 0x4000;
    CmsContainerTable* MakeContainers(std::vector<std::pair<uint64_t, std::vector<RefsRange>>> containers) {
        constexpr uint64_t kArea = 64;
        containerSchema = refstest::U64KeySchema();   // the table keeps a pointer to it
        api::PutLe32(containerSchema.data() + 28, 10);   // container keys
        auto* rows = CmsTable::New<refstest::DamagedTable>(&mm, containerSchema.data());
        rows->flags = REFS_TABLE_IN_MEMORY;
        rows->hasRoot = true;
        rows->root = Bytes(32, 0);
        api::PutLe64(rows->root.data(), 4);   // the next id
        for (const auto& [id, ranges] : containers) {
            Bytes v(80 + kArea + 16 * ranges.size(), 0);
            api::PutLe64(v.data(), id);
            api::PutLe32(v.data() + 12, 1);
            v[16] = 1;
            api::PutLe64(v.data() + 24, kContainerClusters);
            api::PutLe32(v.data() + 76, uint32_t(ranges.size()));
            for (size_t i = 0; i < ranges.size(); ++i) {
                api::PutLe64(v.data() + 80 + kArea + 16 * i, ranges[i].start);
                api::PutLe64(v.data() + 80 + kArea + 16 * i + 8, ranges[i].length);
            }
            EXPECT_EQ(rows->inner->Insert(tr.get(), {16, v.data(), uint32_t(v.size()), v.data()}, 0, 0, nullptr,
                                          nullptr),
                      api::OK);
        }
        containerVolume.clusters = 2 * kContainerClusters;
        auto* table = CmsReferenced::New<CmsContainerTable>(&mm, &containerVolume, kContainerClusters, 0u);
        EXPECT_EQ(table->Open(tr.get(), rows, false, 1), api::OK);
        rows->Release();   // the container table holds its own reference
        vol->containers = table;
        return table;
    }
    void DropContainers(CmsContainerTable* table) {
        vol->containers = nullptr;
        table->ReleaseTransactionRecords(tr.get());
        table->ReleaseContents(tr.get());
        table->Release();
    }

    refstest::MapHost host;
    RefsContainerVolume containerVolume;
    Bytes containerSchema;
    uint64_t identity[2] = {0, 0x700};
    std::vector<CmsBPlusTable*> tables;
    std::unique_ptr<testsupport::ImageDevice> data;
    std::unique_ptr<VolumeDouble> vol;
    std::unique_ptr<CmsStream> stream;
    OwnerDouble owner;
};

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) x = uint8_t(rng() | 1);
    return b;
}

Bytes ExtentRow(uint64_t vc, uint16_t flags, uint16_t length, uint64_t first, uint32_t count) {
    Bytes r(std::max<size_t>(length, 24) + 64, 0);
    api::PutLe64(r.data(), vc);
    api::PutLe16(r.data() + 8, flags);
    api::PutLe16(r.data() + 10, length);
    api::PutLe64(r.data() + 12, first);
    api::PutLe32(r.data() + 20, count);
    return r;
}

TEST(RefsStreamRows, StoredRowsAreChecked) {
    const RefsChecksumVolume v4{12, 14, 2};
    const uint64_t highest = RefsHighestStreamCluster(12);
    EXPECT_EQ(highest, 0x7FFFFFFFFFFFFull);
    EXPECT_EQ(RefsHighestStreamCluster(16), 0x7FFFFFFFFFFFull);
    struct Case {
        const char* name;
        Bytes row;
        api::status_t want;
    } cases[] = {
        {"plain", ExtentRow(10, 0x50, 24, 0, 5), api::OK},
        {"count of zero", ExtentRow(10, 0x50, 24, 0, 0), REFS_DISK_CORRUPT},
        {"past the volume", ExtentRow(98, 0x50, 24, 0, 5), REFS_DISK_CORRUPT},
        {"volume cluster wraps", ExtentRow(kHole - 1, 0x50, 24, 0, 5), REFS_DISK_CORRUPT},
        {"stream range overflows", ExtentRow(10, 0x50, 24, highest - 2, 5), api::ERR_INVALIDARG},
        {"kind 1 length", ExtentRow(10, 0xD0, 24 + 5 * 4, 0, 5), api::OK},
        {"kind 1 short length", ExtentRow(10, 0xD0, 24, 0, 5), REFS_DISK_CORRUPT},
        {"both kinds", ExtentRow(10, 0x1D0, 24 + 5 * 4, 0, 5), REFS_DISK_CORRUPT},
        {"kind 2 on 4K: 8 bytes per 16K", ExtentRow(10, 0x150, 24 + 8, 0, 4), api::OK},
        {"tail", ExtentRow(kHole, 0x250, 24 + 28, 0, 5), api::OK},
        {"tail length missing", ExtentRow(kHole, 0x250, 24, 0, 5), REFS_DISK_CORRUPT},
        {"reserved past the volume", ExtentRow(kHole, 0x60, 24, 0, 5), api::OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RefsCheckExtentRow(c.row.data(), uint32_t(c.row.size()), &v4, highest, 100), c.want);
    }
    const Bytes row = ExtentRow(10, 0xD0, 24 + 5 * 4, 0, 5);
    EXPECT_EQ(RefsCheckExtentRow(row.data(), 30, &v4, highest, 100), REFS_DISK_CORRUPT) << "record cut short";
}

TEST_F(RefsStream, LookupsOverRowsHolesAndTheLimit) {
    MakeStream(4096, 12, 0, false);
    RefsExtentInfo e{};
    ASSERT_EQ(stream->LookupExtent(tr.get(), 7, false, &e), api::OK);
    EXPECT_EQ(e.start, kHole);
    EXPECT_EQ(e.length, 1u) << "an uncreated table answers a one-cluster hole";
    const uint8_t tail[28] = {1, 2, 3};
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {10, 5}, 100, 0, true, false, false, nullptr), api::OK);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {20, 2}, kHole, 0, false, true, false, nullptr), api::OK);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {30, 1}, kHole, 0, false, false, false, tail), api::OK);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {40, 3}, 200, 0, false, false, false, nullptr), api::OK);
    const uint64_t limit = RefsHighestStreamCluster(12);
    struct Case {
        uint64_t v, start, length;
        uint16_t flags;
        uint64_t offset;
    } cases[] = {
        {0, kHole, 10, 0, 0},           {12, 102, 3, REFS_EXTENT_HAS_DATA, 2}, {15, kHole, 5, 0, 0},
        {21, kHole, 1, REFS_EXTENT_RESERVED, 1}, {30, kHole, 1, REFS_EXTENT_TAIL, 0}, {41, 201, 2, 0, 1},
        {43, kHole, limit - 43, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        stream->DropCachedRange(tr.get(), {0, limit});
        ASSERT_EQ(stream->LookupExtent(tr.get(), c.v, false, &e), api::OK);
        EXPECT_EQ(e.start, c.start);
        EXPECT_EQ(e.length, c.length);
        EXPECT_EQ(e.flags, c.flags);
        EXPECT_EQ(e.offset, c.offset);
    }
    // The cache answers without the table; a miss without a context cannot.
    ASSERT_EQ(stream->LookupExtent(tr.get(), 11, false, &e), api::OK);
    const uint32_t lookups = stream->lookups;
    ASSERT_EQ(stream->LookupExtent(nullptr, 13, false, &e), api::OK);
    EXPECT_EQ(e.start, 103u);
    EXPECT_EQ(e.length, 2u);
    EXPECT_EQ(stream->lookups, lookups);
    EXPECT_EQ(stream->LookupExtent(nullptr, 50, false, &e), REFS_NO_CONTEXT);
    EXPECT_EQ(stream->LookupExtent(tr.get(), limit + 1, false, &e), api::ERR_INVALIDARG);
}

TEST_F(RefsStream, ReadsWritesAndTheValidLength) {
    MakeStream(4096);
    EXPECT_EQ(ReadAll(0, 100).size(), 0u) << "an empty stream reads nothing";
    const Bytes a = Pattern(10000, 1);
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, a));
    EXPECT_EQ(stream->dataSize, 10000u);
    EXPECT_EQ(stream->validLength, 10000u);
    EXPECT_EQ(stream->allocatedSize, 3u * 4096);
    EXPECT_EQ(owner.stdInfo, 1u);
    EXPECT_EQ(ReadAll(0, 20000), a) << "cut at the data size";
    EXPECT_EQ(ReadAll(10000, 10).size(), 0u) << "a read at the data size returns nothing";
    // Growth keeps the new bytes zero past the valid length.
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, 30000, nullptr), api::OK);
    EXPECT_EQ(stream->validLength, 10000u);
    Bytes want = a;
    want.resize(30000, 0);
    EXPECT_EQ(ReadAll(0, 30000), want);
    // A write 3 clusters past the valid length fills the gap with zeros first.
    const Bytes b = Pattern(500, 2);
    const uint64_t at = 10000 + 3 * 4096;
    ASSERT_NO_FATAL_FAILURE(WriteAt(at, b));
    EXPECT_EQ(stream->validLength, at + b.size());
    EXPECT_EQ(stream->zeroFillChunks, 1u);
    std::copy(b.begin(), b.end(), want.begin() + at);
    EXPECT_EQ(ReadAll(0, 30000), want);
    // A map inside a cluster: shifted start, shortened length, read back from the device.
    RefsMapResult m{};
    ASSERT_EQ(stream->GetMap(tr.get(), &owner, 5000, 100, 0, &m), api::OK);
    ASSERT_NE(m.position, kHole);
    EXPECT_EQ(m.position % 4096, 5000u % 4096);
    EXPECT_EQ(m.length % 4096, 4096 - 5000u % 4096);
    EXPECT_EQ(m.allocated[0], stream->allocatedSize);
    Bytes dev(100);
    ASSERT_EQ(data->ReadBytes(&m.position, dev.data(), dev.size(), 0), api::OK);
    EXPECT_TRUE(std::equal(dev.begin(), dev.end(), a.begin() + 5000));
    // The header on disk holds the four sizes.
    uint8_t* root = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(stream->Table()->ReadRootData(tr.get(), false, &root, &length), api::OK);
    ASSERT_GE(length, REFS_STREAM_HEADER_BYTES);
    EXPECT_EQ(api::GetLe64(root + 12), stream->allocatedSize);
    EXPECT_EQ(api::GetLe64(root + 20), 30000u);
    EXPECT_EQ(api::GetLe64(root + 28), at + b.size());
    // A map with growth asked for grows first.
    ASSERT_EQ(stream->GetMap(tr.get(), &owner, 40000, 10, REFS_MAP_GROW, &m), api::OK);
    EXPECT_EQ(m.flags & REFS_MAP_GREW, REFS_MAP_GREW);
    EXPECT_EQ(stream->dataSize, 40010u);
    ASSERT_NO_FATAL_FAILURE(Walk());
}

TEST_F(RefsStream, WritesIntoExtentsWithoutDataReadBack) {
    MakeStream(4096);
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, 16 * 4096, nullptr), api::OK);
    const Bytes fill = Pattern(16 * 4096, 3);
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, fill));
    // Clusters 2-5 lose their data state, 8-9 become reserved, 12-13 a hole.
    ASSERT_EQ(stream->SetRangeState(tr.get(), {2, 4}, false), api::OK);
    uint64_t freed = 0;
    ASSERT_EQ(stream->FreeRange(tr.get(), {8, 2}, 0, &freed), api::OK);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {8, 2}, kHole, 0, false, true, false, nullptr), api::OK);
    ASSERT_EQ(stream->FreeRange(tr.get(), {12, 2}, 0, &freed), api::OK);
    EXPECT_EQ(freed, 4u * 4096);
    Bytes want = fill;
    for (uint64_t c : {2, 3, 4, 5, 8, 9, 12, 13}) std::fill_n(want.begin() + c * 4096, 4096, 0);
    EXPECT_EQ(ReadAll(0, want.size()), want) << "extents without data read as zeros";
    // One write across all three, starting and ending inside clusters.
    const Bytes b = Pattern(12 * 4096, 4);
    const uint64_t at = 2 * 4096 + 100;
    ASSERT_NO_FATAL_FAILURE(WriteAt(at, b));
    std::copy(b.begin(), b.end(), want.begin() + at);
    EXPECT_EQ(ReadAll(0, want.size()), want);
    EXPECT_EQ(stream->dataSize, 16u * 4096);
    for (const Row& r : Rows())
        EXPECT_EQ(r.flags & (REFS_EXTENT_HAS_DATA | REFS_EXTENT_RESERVED), REFS_EXTENT_HAS_DATA) << r.first;
    ASSERT_NO_FATAL_FAILURE(Walk());
}

// A write over clusters another file shares is refused before anything
// changes; a count that cannot be looked up answers its own status (before,
// any failed look-up was taken for a share).
TEST_F(RefsStream, WritesOverSharedClustersAreRefusedWithTheLookupsStatus) {
    MakeStream(64);
    const Bytes a = Pattern(3 * 4096, 1), b = Pattern(100, 2);
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, a));
    struct Case {
        bool shares;
        api::status_t lookup, want;
    };
    for (const Case& k : {Case{true, api::OK, REFS_NOT_SUPPORTED}, Case{false, api::ERR_READ, api::ERR_READ}}) {
        vol->shares = k.shares;
        vol->shareStatus = k.lookup;
        uint64_t done = 0;
        EXPECT_EQ(stream->Write(tr.get(), &owner, 4096 + 10, b.data(), b.size(), &done), k.want);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(ReadAll(0, 4 * 4096), a);
    }
    vol->shares = false;
    vol->shareStatus = api::OK;
    ASSERT_NO_FATAL_FAILURE(WriteAt(4096 + 10, b));
}

TEST_F(RefsStream, TruncationFreesInBatchesFromTheEnd) {
    MakeStream(4096);
    vol->freeBatchClusters = 3;
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, Pattern(20 * 4096, 5)));
    const uint32_t commits = vol->commits;
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, 5 * 4096 + 7, nullptr), api::OK);
    EXPECT_EQ(stream->allocatedSize, 6u * 4096);
    EXPECT_EQ(stream->dataSize, 5u * 4096 + 7);
    EXPECT_EQ(vol->commits - commits, 5u) << "14 clusters in batches of 3";
    ASSERT_EQ(vol->handed.size(), 5u);
    EXPECT_EQ(vol->handed[0].count, 3u);
    EXPECT_EQ(vol->handed[4].count, 2u);
    const std::vector<Row> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, 6u);
    ASSERT_NO_FATAL_FAILURE(Walk());
    // Shrink to nothing, then grow: the old bytes never come back.
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, 0, nullptr), api::OK);
    EXPECT_EQ(stream->allocatedSize, 0u);
    EXPECT_TRUE(Rows().empty());
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, 3 * 4096, nullptr), api::OK);
    EXPECT_EQ(ReadAll(0, 3 * 4096), Bytes(3 * 4096, 0));
}

// A growth whose allocations come one cluster a call: each bounded pass
// over the range stops after the volume's count of allocations, and SetSize
// commits that step and goes on where it stopped. The whole size is
// allocated, every cluster below it mapped, and recorded in the header. The
// product's count (10001) takes about a second, too long under the
// sanitizers: sampled runs take a small count only.
TEST_F(RefsStream, GrowthGoesOnPastTheStopOfABoundedPass) {
    std::vector<uint32_t> bounds = {3};
    if (!testsupport::SampleSweeps()) bounds.push_back(REFS_ALLOCATION_PASSES);
    for (const uint32_t passes : bounds) {
        SCOPED_TRACE(passes);
        const uint64_t clusters = uint64_t{passes} + 2;
        MakeStream(clusters + 64);
        vol->allocationPasses = passes;
        vol->maxRun = 1;
        vol->maxRuns = 1;
        const uint32_t commits = vol->commits;
        ASSERT_EQ(stream->SetSize(tr.get(), &owner, clusters * 4096 - 9, nullptr), api::OK);
        EXPECT_EQ(vol->commits - commits, 2u) << "a step of the bounded passes, then one for the rest";
        EXPECT_EQ(stream->allocatedSize, clusters * 4096);
        EXPECT_EQ(stream->dataSize, clusters * 4096 - 9);
        // Row after row from 0 to the size, each cluster held and in one row.
        std::vector<bool> seen(vol->clusterCount, false);
        uint64_t end = 0;
        for (const Row& r : Rows()) {
            EXPECT_EQ(r.first, end) << "a hole below the size";
            ASSERT_LE(r.vc + r.count, vol->clusterCount);
            for (uint64_t i = 0; i < r.count; ++i) {
                EXPECT_FALSE(seen[r.vc + i]) << "cluster in two rows " << r.vc + i;
                EXPECT_TRUE(vol->used[r.vc + i]) << r.vc + i;
                seen[r.vc + i] = true;
            }
            end = r.first + r.count;
        }
        EXPECT_EQ(end, clusters);
        EXPECT_EQ(ReadAll(clusters * 4096 - 4096, 4096), Bytes(4096 - 9, 0));
    }
}

TEST_F(RefsStream, InsertCutsCollisionsAndChecksumCaps) {
    struct Case {
        const char* name;
        uint8_t shift, kind;
        uint64_t count, longest;
    } caps[] = {
        {"kind 1 on 4K", 12, 1, 2000, 896},
        {"kind 2 on 64K", 16, 2, 300, 112},
        {"plain", 12, 0, 2000, 2000},
    };
    for (const Case& c : caps) {
        SCOPED_TRACE(c.name);
        stream.reset();
        MakeStream(c.count + 8, c.shift, c.kind);
        ASSERT_EQ(stream->InsertExtentRows(tr.get(), {0, c.count}, 5, c.kind, true, false, true, nullptr), api::OK);
        uint64_t held = 0;
        for (const Row& r : Rows()) {
            EXPECT_LE(r.count, c.longest);
            EXPECT_EQ(r.vc, 5 + r.first);
            held += r.count;
        }
        EXPECT_EQ(held, c.count);
        EXPECT_EQ(Rows()[0].count, c.longest);
    }
    stream.reset();
    MakeStream(4096);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {10, 5}, 100, 0, true, false, false, nullptr), api::OK);
    // The row is cut to end where the next begins; the clusters after it
    // then collide with that row.
    EXPECT_EQ(stream->InsertExtentRows(tr.get(), {4, 20}, 300, 0, true, false, false, nullptr), REFS_NAME_COLLISION);
    std::vector<Row> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, 4u);
    EXPECT_EQ(rows[0].count, 6u) << "cut to end where the next row starts";
    EXPECT_EQ(stream->InsertExtentRows(tr.get(), {12, 1}, 400, 0, true, false, false, nullptr), REFS_NAME_COLLISION);
}

TEST_F(RefsStream, FreeRangeCases) {
    struct Case {
        const char* name;
        uint64_t first, count;
        std::vector<Row> left;
        RefsRun handed;
    } cases[] = {
        {"middle", 13, 4, {{100, 0x10, 10, 3}, {107, 0x10, 17, 3}}, {103, 4}},
        {"tail", 15, 10, {{100, 0x10, 10, 5}}, {105, 5}},
        {"head from a hole", 5, 8, {{103, 0x10, 13, 7}}, {100, 3}},
        {"whole", 0, 100, {}, {100, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.reset();
        MakeStream(4096);
        vol->used.assign(4096, true);
        ASSERT_EQ(stream->InsertExtentRows(tr.get(), {10, 10}, 100, 0, true, false, false, nullptr), api::OK);
        uint64_t freed = 0;
        ASSERT_EQ(stream->FreeRange(tr.get(), {c.first, c.count}, 0, &freed), api::OK);
        EXPECT_EQ(freed, c.handed.count * 4096);
        const std::vector<Row> rows = Rows();
        ASSERT_EQ(rows.size(), c.left.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].vc, c.left[i].vc);
            EXPECT_EQ(rows[i].first, c.left[i].first);
            EXPECT_EQ(rows[i].count, c.left[i].count);
        }
        ASSERT_EQ(vol->handed.size(), 1u);
        EXPECT_EQ(vol->handed[0].first, c.handed.first);
        EXPECT_EQ(vol->handed[0].count, c.handed.count);
    }
    // Tail rows are not handed on; reserved ones count as reserved.
    const uint8_t tail[28] = {};
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {200, 4}, kHole, 0, false, false, false, tail), api::OK);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {300, 4}, kHole, 0, false, true, false, nullptr), api::OK);
    vol->handed.clear();
    uint64_t freed = 0;
    ASSERT_EQ(stream->FreeRange(tr.get(), {200, 200}, 0, &freed), api::OK);
    EXPECT_EQ(vol->handed.size(), 1u);
    EXPECT_EQ(vol->reservedFreed, 4u);
    EXPECT_TRUE(Rows().empty());
}

TEST_F(RefsStream, StateChangesSplitAndJoiningMergesOnlyContiguousRows) {
    MakeStream(4096);
    vol->used.assign(4096, true);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {0, 9}, 100, 0, false, false, false, nullptr), api::OK);
    ASSERT_EQ(stream->SetRangeState(tr.get(), {3, 3}, true), api::OK);
    std::vector<Row> rows = Rows();
    ASSERT_EQ(rows.size(), 3u) << "split at both ends";
    EXPECT_EQ(rows[1].first, 3u);
    EXPECT_EQ(rows[1].vc, 103u);
    EXPECT_EQ(rows[0].flags & REFS_EXTENT_HAS_DATA, 0);
    EXPECT_EQ(rows[1].flags & REFS_EXTENT_HAS_DATA, REFS_EXTENT_HAS_DATA);
    EXPECT_EQ(rows[2].flags & REFS_EXTENT_HAS_DATA, 0);
    ASSERT_EQ(stream->SetRangeState(tr.get(), {3, 3}, false), api::OK);
    rows = Rows();
    ASSERT_EQ(rows.size(), 3u) << "rows stay split until joined";
    for (const Row& r : rows) EXPECT_EQ(r.flags & REFS_EXTENT_HAS_DATA, 0);
    ASSERT_EQ(stream->MergeExtentRows(tr.get()), api::OK);
    rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].count, 9u);
    EXPECT_EQ(rows[0].vc, 100u);
    // Rows apart on the volume, or with other flags, stay apart.
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {9, 3}, 500, 0, false, false, false, nullptr), api::OK);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {12, 3}, 503, 0, true, false, false, nullptr), api::OK);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {15, 3}, 506, 0, true, false, false, nullptr), api::OK);
    ASSERT_EQ(stream->MergeExtentRows(tr.get()), api::OK);
    rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].first, 12u);
    EXPECT_EQ(rows[2].count, 6u);
}

// A stream grown a cluster at a time gets one row per step; the table
// queues their leaf and the write-back joins the rows that continue one
// another on the volume too, leaving the bytes as they were.
TEST_F(RefsStream, AdjoiningAllocationsJoinAtTheWriteBack) {
    struct Case {
        const char* name;
        uint8_t kind;
        uint64_t gapBefore;   // a volume cluster taken before this step (0: none)
        bool join;            // false: the log replay's stream, rows kept as named
        size_t rows;
    } cases[] = {
        {"contiguous on the volume", 0, 0, true, 1},
        {"a volume cluster taken between", 0, 6, true, 2},
        {"checksummed rows", 1, 0, true, 1},
        {"rows kept as named", 0, 0, false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.reset();
        MakeStream(4096, 12, c.kind, true, c.join);
        auto* table = dynamic_cast<CmsBPlusTable*>(stream->Table());
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->RowJoiner(), c.join ? stream.get() : nullptr);
        if (c.join) {
            // A second stream over the table leaves the joiner to the first.
            { CmsStream second(&mm, table, vol.get(), true, c.kind, true); }
            EXPECT_EQ(table->RowJoiner(), stream.get());
        }
        Bytes model;
        for (uint32_t i = 0; i < 10; ++i) {
            if (c.gapBefore && i == c.gapBefore) vol->used[stream->allocationHint] = true;
            const Bytes b = Pattern(4096, 20 + i);
            ASSERT_NO_FATAL_FAILURE(WriteAt(model.size(), b));
            model.insert(model.end(), b.begin(), b.end());
        }
        EXPECT_EQ(Rows().size(), 10u) << "one row per step before the write-back";
        EXPECT_EQ(table->JoinQueued() > 0, c.join);
        ASSERT_EQ(vol->Commit(tr.get()), api::OK);
        uint32_t length = 0, written = 0;
        ASSERT_EQ(table->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        ASSERT_EQ(vol->Commit(tr.get()), api::OK);
        EXPECT_EQ(table->JoinQueued(), 0u);
        const std::vector<Row> rows = Rows();
        ASSERT_EQ(rows.size(), c.rows);
        uint64_t held = 0;
        for (const Row& r : rows) held += r.count;
        EXPECT_EQ(held, 10u);
        EXPECT_EQ(stream->mergedRows, 10 - c.rows);
        EXPECT_EQ(ReadAll(0, model.size()), model);
        ASSERT_NO_FATAL_FAILURE(Walk());
    }
}

// Two streams over one extent table: when the one that joins goes first,
// the other takes over, and the rows it grows one cluster at a time are
// still joined at the write-back.
TEST_F(RefsStream, JoiningPassesToTheStreamLeft) {
    MakeStream(4096);
    auto* table = dynamic_cast<CmsBPlusTable*>(stream->Table());
    ASSERT_NE(table, nullptr);
    // Listing a joiner cannot fail: a stream's constructor has no way to answer it.
    EXPECT_TRUE(noexcept(table->AddRowJoiner(nullptr)) && noexcept(table->RemoveRowJoiner(nullptr)));
    auto other = std::make_unique<CmsStream>(&mm, table, vol.get(), true, uint8_t(0), true);
    auto third = std::make_unique<CmsStream>(&mm, table, vol.get(), true, uint8_t(0), true);
    EXPECT_EQ(table->RowJoiner(), stream.get());
    third.reset();   // one listed after the joiner leaves the order as it is
    EXPECT_EQ(table->RowJoiner(), stream.get());
    stream.swap(other);
    other.reset();   // the joiner goes
    ASSERT_EQ(table->RowJoiner(), stream.get());
    Bytes model;
    for (uint32_t i = 0; i < 6; ++i) {
        const Bytes b = Pattern(4096, 40 + i);
        ASSERT_NO_FATAL_FAILURE(WriteAt(model.size(), b));
        model.insert(model.end(), b.begin(), b.end());
    }
    EXPECT_GT(table->JoinQueued(), 0u);
    ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    uint32_t length = 0, written = 0;
    ASSERT_EQ(table->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
    ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(ReadAll(0, model.size()), model);
    ASSERT_NO_FATAL_FAILURE(Walk());
    stream.reset();
    EXPECT_EQ(table->RowJoiner(), nullptr);
}

// Only rows whose length fits their count for this volume, and whose first
// row ends on a checksum boundary, are joined: otherwise the joined row would
// take checksum bytes from past the row, or give the second row's checksums
// to other clusters. A joined row keeps both rows' checksums in order.
TEST_F(RefsStream, JoinsRefuseDamagedAndMisalignedRows) {
    struct Case {
        const char* name;
        uint8_t shift, kind;
        uint16_t flags;
        uint32_t firstCount;
        uint16_t firstLength, secondLength;   // second row: 4 clusters
        size_t rows;
    } cases[] = {
        {"64K kind 1, first row short", 16, 1, 0xD0, 4, 24 + 4 * 4, 24 + 4 * 64, 2},
        {"64K kind 1, both whole", 16, 1, 0xD0, 4, 24 + 4 * 64, 24 + 4 * 64, 1},
        {"4K kind 2, first row off a boundary", 12, 2, 0x150, 5, 24 + 8, 24 + 8, 2},
        {"4K kind 2, first row on a boundary", 12, 2, 0x150, 4, 24 + 8, 24 + 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stream.reset();
        MakeStream(64, c.shift, c.kind);
        auto* table = dynamic_cast<CmsBPlusTable*>(stream->Table());
        ASSERT_NE(table, nullptr);
        Bytes a = ExtentRow(10, c.flags, c.firstLength, 0, c.firstCount);
        Bytes b = ExtentRow(10 + c.firstCount, c.flags, c.secondLength, c.firstCount, 4);
        // Distinct checksum bytes in each row, so a joined row shows whose they are.
        for (size_t i = 24; i < a.size(); ++i) a[i] = uint8_t(0x80 + i);
        for (size_t i = 24; i < b.size(); ++i) b[i] = uint8_t(i);
        for (const Bytes* r : {&a, &b}) {
            const uint32_t length = api::GetLe16(r->data() + 10);
            ASSERT_EQ(table->Insert(tr.get(), {12, r->data() + 12, length, r->data()}, 0, 0, nullptr, nullptr),
                      api::OK);
        }
        uint32_t length = 0, written = 0;
        ASSERT_EQ(table->WriteDirtyNodes(tr.get(), nullptr, &length, &written), api::OK);
        EXPECT_EQ(table->JoinQueued(), 0u);
        EXPECT_EQ(Rows().size(), c.rows);
        if (c.rows != 1) continue;
        // The joined row's checksums: the first row's, then the second's.
        Bytes want(a.begin() + 24, a.begin() + c.firstLength);
        want.insert(want.end(), b.begin() + 24, b.begin() + c.secondLength);
        uint8_t key[16] = {};
        api::PutLe64(key + 8, 1);
        CmsNodeRef ref{};
        CmsRow row{};
        ASSERT_EQ(table->FindRowAt(tr.get(), {16, key, 0, nullptr}, 0, &row, &ref, nullptr), api::OK);
        EXPECT_EQ(row.valueLength, 24 + want.size());
        EXPECT_EQ(api::GetLe32(row.value + 20), c.firstCount + 4);
        EXPECT_EQ(Bytes(row.value + 24, row.value + std::min<size_t>(row.valueLength, 24 + want.size())), want);
        tr->ReleaseNodeRef(&ref);
    }
}

// Rows hold container addresses; the container table places them on the
// volume. Container 2 holds its first 3 clusters at volume cluster 40 and
// the rest from 10, container 3 from 20: a row across the first range's
// end moves its bytes in two pieces, maps to the range it starts in, and
// an address without a container, or outside its ranges, moves nothing.
TEST_F(RefsStream, ClustersGoThroughTheContainerTable) {
    constexpr uint64_t S = kContainerClusters;
    MakeStream(64);
    vol->used.assign(64, true);
    CmsContainerTable* containers = MakeContainers({{2, {{40, 3}, {10, S - 3}}}, {3, {{20, 10}}}});
    EXPECT_EQ(vol->AddressLimit(), 4u << 15);
    const uint64_t c2 = 2ull << 15, c3 = 3ull << 15;
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {0, 6}, c2, 0, true, false, false, nullptr), api::OK);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {6, 2}, c3 + 4, 0, true, false, false, nullptr), api::OK);
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, 8 * 4096, nullptr), api::OK);
    const Bytes b = Pattern(8 * 4096, 30);
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, b));
    // Where each stream cluster's bytes went on the volume.
    const uint64_t placed[8] = {40, 41, 42, 10, 11, 12, 24, 25};
    for (uint64_t c = 0; c < 8; ++c) {
        Bytes dev(4096);
        uint64_t at = placed[c] * 4096;
        ASSERT_EQ(data->ReadBytes(&at, dev.data(), dev.size(), 0), api::OK);
        EXPECT_TRUE(std::equal(dev.begin(), dev.end(), b.begin() + c * 4096)) << "stream cluster " << c;
    }
    EXPECT_EQ(ReadAll(0, b.size()), b);
    RefsMapResult m{};
    ASSERT_EQ(stream->GetMap(tr.get(), &owner, 4096 + 5, 10, 0, &m), api::OK);
    EXPECT_EQ(m.position, 41u * 4096 + 5);
    EXPECT_EQ(m.length, 2u * 4096 - 5) << "cut at the end of the container's first range";
    ASSERT_EQ(stream->GetMap(tr.get(), &owner, 4 * 4096, 10, 0, &m), api::OK);
    EXPECT_EQ(m.position, 11u * 4096);
    // A row past the container's ranges, and one whose container has no row.
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {8, 1}, c3 + 10, 0, true, false, false, nullptr), api::OK);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {9, 1}, (1ull << 15) + 1, 0, true, false, false, nullptr), api::OK);
    // An address in the unused upper half of container 2's slot.
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {10, 1}, c2 + S, 0, true, false, false, nullptr), api::OK);
    const uint64_t valid = 11 * 4096;
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, valid, &valid), api::OK);
    const uint32_t ios = vol->ios;
    Bytes out(4096);
    uint64_t count = 0;
    EXPECT_NE(stream->Read(tr.get(), 8 * 4096, out.data(), out.size(), &count), api::OK);
    EXPECT_NE(stream->Read(tr.get(), 9 * 4096, out.data(), out.size(), &count), api::OK);
    EXPECT_NE(stream->Read(tr.get(), 10 * 4096, out.data(), out.size(), &count), api::OK);
    EXPECT_EQ(vol->ios, ios) << "nothing moved for unplaced addresses";
    DropContainers(containers);
}

// A run translated for a transfer keeps its container's record, with one
// use counted, until the operation ends: a flush in between does not take
// the container away (here a moved container with nothing in use, which a
// flush deletes). The commit and the rollback both let it go.
TEST_F(RefsStream, TranslatedRunKeepsItsContainerUntilTheOperationEnds) {
    constexpr uint64_t S = kContainerClusters;
    MakeStream(64);
    vol->used.assign(64, true);
    CmsContainerTable* containers = MakeContainers({{2, {{10, S}}}, {3, {{30, S}}}});
    const uint64_t c2 = 2ull << 15, c3 = 3ull << 15;
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {0, 2}, c2, 0, true, false, false, nullptr), api::OK);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {2, 2}, c3, 0, true, false, false, nullptr), api::OK);
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, 4 * 4096, nullptr), api::OK);
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, Pattern(4 * 4096, 8)));
    ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    // {pins besides the caller's, uses} of a container's record; pins -1: gone.
    auto held = [&](uint64_t id) -> std::pair<int64_t, uint64_t> {
        CmsContainerRecord* r = nullptr;
        if (containers->LoadRecord(tr.get(), id, &r) != api::OK) return {-1, 0};
        const std::pair<int64_t, uint64_t> out{int64_t(r->pins) - 1, r->uses};
        containers->Unpin(r);
        return out;
    };
    EXPECT_EQ(held(2), std::make_pair(int64_t{0}, uint64_t{0})) << "the write's runs went with its operation";
    struct Case {
        const char* name;
        uint64_t id, cluster, disk;
        bool commit;
    } cases[] = {{"committed", 2, 1, 11, true}, {"rolled back", 3, 3, 31, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RefsExtentInfo e{};
        ASSERT_EQ(stream->TranslateRun(tr.get(), c.cluster, REFS_TRANSLATE_USE, &e), api::OK);
        EXPECT_EQ(e.start, c.disk);
        ASSERT_EQ(stream->TranslateRun(tr.get(), c.cluster, REFS_TRANSLATE_USE, &e), api::OK);
        EXPECT_EQ(held(c.id), std::make_pair(int64_t{1}, uint64_t{2})) << "one slot, two uses";
        // The container is moved away meanwhile and holds nothing now.
        CmsContainerRecord* r = nullptr;
        ASSERT_EQ(containers->LoadRecord(tr.get(), c.id, &r), api::OK);
        api::PutLe32(r->Value() + 20, r->Flags() | REFS_CONTAINER_MOVING);
        containers->Unpin(r);
        ASSERT_EQ(containers->Flush(tr.get()), api::OK);
        EXPECT_EQ(held(c.id).first, 1) << "not deleted under the translated run";
        EXPECT_EQ(containers->DeleteContainer(tr.get(), c.id), REFS_CONTAINER_PINNED);
        if (c.commit)
            ASSERT_EQ(vol->Commit(tr.get()), api::OK);
        else
            ASSERT_EQ(tr->End(), api::OK);
        EXPECT_EQ(held(c.id), std::make_pair(int64_t{0}, uint64_t{0})) << "let go at the operation's end";
        ASSERT_EQ(containers->Flush(tr.get()), api::OK);
        EXPECT_EQ(held(c.id).first, -1) << "the flush deletes it now";
        ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    }
    DropContainers(containers);
}

// A stream whose extent table's composite maps the whole volume answers
// every cluster as the volume's own, without a look-up: rows in its table
// are not consulted, and nothing past the volume is answered.
// A table whose composite maps the whole volume: each stream cluster is the
// volume cluster of the same number, read as data without a look-up, and
// nothing is written, allocated or freed through it (that would zero the
// volume's own structures). Both the table's own composite and the parent
// row holding an embedded root carry the flag.
TEST_F(RefsStream, WholeVolumeCompositeMapsOneToOne) {
    MakeStream(64);
    ASSERT_EQ(stream->InsertExtentRows(tr.get(), {0, 8}, 30, 0, true, false, false, nullptr), api::OK);
    auto* table = dynamic_cast<CmsBPlusTable*>(stream->Table());
    ASSERT_NE(table, nullptr);
    RefsExtentInfo e{};
    ASSERT_EQ(stream->TranslateRun(tr.get(), 5, REFS_TRANSLATE_USE, &e), api::OK);
    EXPECT_EQ(e.start, 35u) << "an ordinary table maps through its rows";
    const Bytes volumeBytes = Pattern(8 * 4096, 77);
    uint64_t at = 0;
    ASSERT_EQ(data->WriteBytes(&at, volumeBytes.data(), volumeBytes.size(), 0), api::OK);
    for (uint64_t c = 0; c < 8; ++c) vol->used[c] = true;   // the volume's own clusters

    // The same table through a root kept in a row of another table.
    const Bytes key = refstest::U64(9);
    CmsEmbeddedComposite* row = CmsEmbeddedComposite::Create(&mm, table, {uint32_t(key.size()), key.data(), 0, nullptr},
                                                             640, 0x120, nullptr);
    ASSERT_NE(row, nullptr);
    auto* rowRoot = CmsCompositeBase::New<CmsRowRootComposite>(&mm, row, static_cast<CmsCompositeBase*>(table->GetComposite()));
    row->Release();
    auto* embedded = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(0x120), rowRoot, true);
    rowRoot->Release();
    tables.push_back(embedded);
    struct Case {
        const char* name;
        CmsStream* stream;
        uint32_t* flags;
    } cases[] = {
        {"its own composite", stream.get(), &static_cast<CmsCowRootComposite*>(table->GetComposite())->flags},
        {"a root in a parent row", nullptr, &row->flags},
    };
    std::unique_ptr<CmsStream> rowStream = std::make_unique<CmsStream>(&mm, embedded, vol.get(), true, uint8_t(0));
    cases[1].stream = rowStream.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *c.flags |= REFS_COMPOSITE_WHOLE_VOLUME;
        CmsStream* s = c.stream;
        s->dataSize = s->validLength = s->allocatedSize = 64 * 4096;
        const uint32_t lookups = s->lookups;
        ASSERT_EQ(s->TranslateRun(tr.get(), 5, REFS_TRANSLATE_USE, &e), api::OK);
        EXPECT_EQ(e.start, 5u);
        EXPECT_EQ(e.length, 59u);
        EXPECT_EQ(e.offset, 5u) << "one extent from cluster 0";
        EXPECT_FALSE(e.fromTable);
        Bytes got(2 * 4096 - 10);
        uint64_t count = 0;
        ASSERT_EQ(s->Read(tr.get(), 5 * 4096 + 10, got.data(), got.size(), &count), api::OK);
        ASSERT_EQ(count, got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), volumeBytes.begin() + 5 * 4096 + 10)) << "the volume's bytes";
        EXPECT_EQ(s->lookups, lookups) << "nothing looked up";
        RefsMapResult m{};
        ASSERT_EQ(s->GetMap(tr.get(), &owner, 7 * 4096 + 3, 10, 0, &m), api::OK);
        EXPECT_EQ(m.position, 7u * 4096 + 3);
        EXPECT_EQ(m.length, 57u * 4096 - 3);
        EXPECT_EQ(m.flags & REFS_MAP_NO_DATA, 0u);
        EXPECT_NE(s->TranslateRun(tr.get(), 64, REFS_TRANSLATE_USE, &e), api::OK) << "past the volume";

        // Changes are refused, with the volume and its allocator as they were.
        const std::vector<bool> used = vol->used;
        s->validLength = 0;
        const Bytes ten(10, 0xEE);
        EXPECT_EQ(s->Write(tr.get(), &owner, 2 * 4096 + 5, ten.data(), ten.size(), &count), REFS_NOT_SUPPORTED);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(s->SetSize(tr.get(), &owner, 70 * 4096, nullptr), REFS_NOT_SUPPORTED);
        EXPECT_EQ(s->FreeTail(tr.get(), &owner, 2, ~uint64_t{0}, false), REFS_NOT_SUPPORTED);
        EXPECT_EQ(s->GetMap(tr.get(), &owner, 64 * 4096, 10, REFS_MAP_GROW, &m), REFS_NOT_SUPPORTED);
        Bytes now(volumeBytes.size());
        at = 0;
        ASSERT_EQ(data->ReadBytes(&at, now.data(), now.size(), 0), api::OK);
        EXPECT_EQ(now, volumeBytes) << "no cluster zeroed or written";
        EXPECT_EQ(vol->used, used) << "nothing allocated";
        EXPECT_TRUE(vol->handed.empty()) << "nothing freed";
        *c.flags &= ~REFS_COMPOSITE_WHOLE_VOLUME;
    }
    rowStream.reset();
}

TEST_F(RefsStream, RollbackRestoresRowsAndSizes) {
    MakeStream(4096);
    const Bytes a = Pattern(8 * 4096, 6);
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, a));
    ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    const std::vector<Row> before = Rows();
    uint64_t freed = 0;
    ASSERT_EQ(stream->FreeRange(tr.get(), {2, 3}, 0, &freed), api::OK);
    ASSERT_EQ(stream->SetRangeState(tr.get(), {6, 1}, false), api::OK);
    EXPECT_NE(ReadAll(0, a.size()), a);
    ASSERT_EQ(tr->End(), api::OK);
    vol->Rollback();
    const std::vector<Row> after = Rows();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].vc, before[i].vc);
    EXPECT_EQ(ReadAll(0, a.size()), a);
    ASSERT_NO_FATAL_FAILURE(Walk());
}

// A rolled-back transaction leaves the stream as it was without any call
// from the caller: sizes, the table not yet made, and no cached extent of
// rows that are gone or changed back. (One case per test: every table of
// the fixture takes its nodes from the same addresses, the map host starting
// at 1000 again, in one node cache, so a table made after a rollback would
// find the rolled-back table's nodes there under its own addresses.)
class RefsStreamRollback : public RefsStream, public testing::WithParamInterface<bool> {};

TEST_P(RefsStreamRollback, AloneRestoresSizesAndCache) {
    const bool created = GetParam();
    MakeStream(4096, 12, 0, created);
    Bytes model;
    if (!created) {
        // The table made and rolled back in one transaction is to be made again.
        vol->used.assign(4096, true);
        ASSERT_EQ(stream->InsertExtentRows(tr.get(), {0, 2}, 100, 0, true, false, false, nullptr), api::OK);
        ASSERT_EQ(tr->End(), api::OK);
        vol->used.assign(4096, false);
        vol->used[0] = true;
        RefsExtentInfo e{};
        ASSERT_EQ(stream->LookupExtent(tr.get(), 0, false, &e), api::OK);
        EXPECT_EQ(e.start, kHole);
        EXPECT_EQ(e.length, 1u) << "a table not made answers a one-cluster hole";
    }
    if (created) {
        model = Pattern(3 * 4096 + 100, 40);
        ASSERT_NO_FATAL_FAILURE(WriteAt(0, model));
        ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    }
    ASSERT_NO_FATAL_FAILURE(WriteAt(model.size() + 5000, Pattern(6 * 4096, 41)));
    ASSERT_EQ(ReadAll(0, 10).size(), 10u);   // the new rows are in the cache
    ASSERT_EQ(tr->End(), api::OK);
    vol->Rollback();
    // Growth commits its steps: what stands is the header as stored.
    EXPECT_EQ(stream->dataSize, model.size());
    EXPECT_EQ(stream->validLength, model.size());
    EXPECT_EQ(stream->CachedRanges(), 0u);
    uint8_t* root = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(stream->Table()->ReadRootData(tr.get(), false, &root, &length), api::OK);
    ASSERT_GE(length, REFS_STREAM_HEADER_BYTES);
    EXPECT_EQ(stream->allocatedSize, api::GetLe64(root + 12));
    EXPECT_EQ(stream->dataSize, api::GetLe64(root + 20));
    EXPECT_EQ(stream->validLength, api::GetLe64(root + 28));
    EXPECT_EQ(ReadAll(0, model.size() + 9 * 4096), model);
    ASSERT_NO_FATAL_FAILURE(Walk());
    // The stream goes on from there.
    const Bytes b = Pattern(5000, 42);
    ASSERT_NO_FATAL_FAILURE(WriteAt(model.size(), b));
    model.insert(model.end(), b.begin(), b.end());
    EXPECT_EQ(ReadAll(0, model.size()), model);
}

INSTANTIATE_TEST_SUITE_P(Tables, RefsStreamRollback, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Existing" : "MadeInTheTransaction"; });

// Rows given data inside a savepoint, written and read (so cached as
// holding data), then rolled back to it: they read as zeros again.
TEST_F(RefsStream, SavepointRollbackForgetsCachedDataState) {
    MakeStream(4096);
    const uint64_t clusters = 9, bytes = clusters * 4096;
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, bytes, &bytes), api::OK);
    ASSERT_EQ(stream->SetRangeState(tr.get(), {0, clusters}, false), api::OK);
    ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    ASSERT_EQ(stream->SetRangeState(tr.get(), {8, 1}, true), api::OK);   // a change before the savepoint
    const uint64_t rowsBefore = stream->rowCount;
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    ASSERT_EQ(stream->SetRangeState(tr.get(), {3, 3}, true), api::OK);
    ASSERT_NE(stream->rowCount, rowsBefore) << "the change splits rows";
    const Bytes b = Pattern(3 * 4096, 43);
    ASSERT_NO_FATAL_FAILURE(WriteAt(3 * 4096, b));
    ASSERT_EQ(ReadAll(3 * 4096, b.size()), b);
    uint64_t freed = 0;
    ASSERT_EQ(stream->FreeRange(tr.get(), {6, 2}, 0, &freed), api::OK);
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    EXPECT_EQ(stream->rowCount, rowsBefore);
    EXPECT_EQ(ReadAll(3 * 4096, b.size()), Bytes(b.size(), 0)) << "answered by the cache";
    EXPECT_EQ(ReadAll(0, 8 * 4096), Bytes(8 * 4096, 0));
    for (const Row& r : Rows()) EXPECT_EQ(r.flags & REFS_EXTENT_HAS_DATA, r.first == 8 ? REFS_EXTENT_HAS_DATA : 0);
    // The freed run went with the savepoint: the commit frees nothing the rows hold.
    ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    ASSERT_NO_FATAL_FAILURE(Walk());
    uint64_t held = 0;
    for (const Row& r : Rows()) held += r.count;
    EXPECT_EQ(held, clusters);
}

// The sizes change in the transaction before a savepoint and again after
// it: rolled back to the savepoint, the stream holds the sizes its header
// holds, and bytes written after the savepoint read as zeros.
TEST_F(RefsStream, SavepointRollbackRestoresSizesChangedEarlierInTheTransaction) {
    MakeStream(4096);
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, 3 * 4096, nullptr), api::OK);
    ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    const Bytes first = Pattern(10, 44);
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, first));
    const uint64_t allocated = stream->allocatedSize, size = stream->dataSize;
    CmsSavepoint* sp = tr->CreateSavepoint(false);
    ASSERT_NE(sp, nullptr);
    ASSERT_NO_FATAL_FAILURE(WriteAt(2 * 4096, Pattern(4096, 45)));
    ASSERT_EQ(stream->validLength, 3u * 4096);
    ASSERT_EQ(tr->RollbackToSavepoint(sp), api::OK);
    uint8_t* root = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(stream->Table()->ReadRootData(tr.get(), false, &root, &length), api::OK);
    ASSERT_GE(length, REFS_STREAM_HEADER_BYTES);
    EXPECT_EQ(api::GetLe64(root + 28), 10u);
    EXPECT_EQ(stream->validLength, 10u);
    EXPECT_EQ(stream->dataSize, size);
    EXPECT_EQ(stream->allocatedSize, allocated);
    Bytes model(3 * 4096, 0);
    std::copy(first.begin(), first.end(), model.begin());
    EXPECT_EQ(ReadAll(0, model.size()), model);
    ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    ASSERT_NO_FATAL_FAILURE(Walk());
}

// A stream made without memory for its undo side refuses changes instead
// of making ones no rollback could undo.
TEST_F(RefsStream, NoUndoSideRefusesChanges) {
    MakeStream(64);
    unixtest::FailingMemory failing;
    failing.failAt = 1;   // the stream's undo side
    // Its table is left to be made, so it places no node beside the fixture's.
    CmsStream bare(&failing, NewTable(false), vol.get(), false, 0, false);
    ASSERT_EQ(failing.allocations, 1u);
    const Bytes b = Pattern(100, 46);
    uint64_t count = 0;
    EXPECT_EQ(bare.Write(tr.get(), &owner, 0, b.data(), b.size(), &count), api::ERR_NOMEMORY);
    EXPECT_EQ(bare.validLength, 0u);
}

TEST_F(RefsStream, FiveGiBGapIsZeroedInTwoChunksOnASparseImage) {
    const std::string path = "/tmp/bc-h-117-stream-" + std::to_string(::getpid()) + ".img";
    const uint64_t gap = 5ull << 30, clusters = (gap >> 12) + 64;
    ASSERT_TRUE(testsupport::MakeImage(path, clusters << 12));
    mainttest::FileDevice file(path);
    ASSERT_TRUE(file.Ok());
    vol = std::make_unique<VolumeDouble>(&file, clusters, tr.get());
    stream = std::make_unique<CmsStream>(&mm, NewTable(true), vol.get(), true, 0);
    vol->allocationFlushClusters = 0x100000;
    owner.streamFlags = 0x8000;
    ASSERT_EQ(stream->SetSize(tr.get(), &owner, gap, nullptr), api::OK);
    EXPECT_EQ(stream->allocatedSize, gap);
    EXPECT_EQ(owner.allocationCounter, gap) << "the owner counts what was allocated";
    EXPECT_EQ(stream->allocationCounter, gap);
    EXPECT_EQ(owner.flushes, 1u) << "one flush after 2^20 clusters";
    // The clusters go again; the gap below the next write is a hole.
    uint64_t freed = 0;
    ASSERT_EQ(stream->FreeRange(tr.get(), {0, gap >> 12}, 0, &freed), api::OK);
    EXPECT_EQ(freed, gap);
    ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    const Bytes b = Pattern(6000, 9);
    ASSERT_NO_FATAL_FAILURE(WriteAt(gap + 100, b));
    EXPECT_EQ(stream->zeroFillChunks, 2u) << "2 GiB, then the 3 GiB left";
    EXPECT_EQ(stream->validLength, gap + 100 + b.size());
    EXPECT_EQ(ReadAll(gap + 100, b.size()), b);
    EXPECT_EQ(ReadAll(gap - 4096, 4196), Bytes(4196, 0));
    EXPECT_EQ(ReadAll(3ull << 30, 100), Bytes(100, 0));
    ASSERT_NO_FATAL_FAILURE(Walk());
    stream.reset();
    ::unlink(path.c_str());
}

TEST_F(RefsStream, SizesComeBackFromTheHeader) {
    MakeStream(64);
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, Pattern(5000, 8)));
    EXPECT_EQ(CmsStream::CheckSchema(schemas.Find(0x120)), api::OK);
    EXPECT_EQ(CmsStream::CheckSchema(schemas.Find(0x130)), REFS_INVALID_PARAMETER) << "no compact rows";
    EXPECT_EQ(CmsStream::CheckSchema(nullptr), REFS_INVALID_PARAMETER);
    CmsStream again(&mm, stream->Table(), vol.get(), true, 0);
    ASSERT_EQ(again.LoadSizes(tr.get()), api::OK);
    EXPECT_EQ(again.allocatedSize, 8192u);
    EXPECT_EQ(again.dataSize, 5000u);
    EXPECT_EQ(again.validLength, 5000u);
    // Stored sizes out of order are refused.
    struct Case {
        uint64_t allocated, size, valid;
        api::status_t want;
    } cases[] = {
        {8192, 5000, 5000, api::OK},
        {8192, 8192, 0, api::OK},
        {8192, 5000, 5001, REFS_DISK_CORRUPT},
        {4096, 5000, 10, REFS_DISK_CORRUPT},
        {~0ull, ~0ull - 1, ~0ull, REFS_DISK_CORRUPT},
    };
    for (const Case& c : cases) {
        uint8_t b[24];
        api::PutLe64(b, c.allocated);
        api::PutLe64(b + 8, c.size);
        api::PutLe64(b + 16, c.valid);
        ASSERT_EQ(stream->Table()->WriteRootData(tr.get(), b, sizeof b, REFS_STREAM_SIZES_AT), api::OK);
        EXPECT_EQ(again.LoadSizes(tr.get()), c.want) << c.allocated << " " << c.size << " " << c.valid;
    }
}

TEST_F(RefsStream, ChecksummedTablesKeepNoCacheAndMarkRowsUnset) {
    MakeStream(4096, 12, 1);
    Bytes want = Pattern(20 * 4096, 10);
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, want));
    EXPECT_EQ(stream->CachedRanges(), 0u) << "no extent cache with a data checksum kind";
    ASSERT_EQ(stream->SetRangeState(tr.get(), {4, 3}, false), api::OK);
    std::fill_n(want.begin() + 4 * 4096, 3 * 4096, 0);
    EXPECT_EQ(ReadAll(0, want.size()), want);
    const Bytes b = Pattern(2 * 4096, 11);
    ASSERT_NO_FATAL_FAILURE(WriteAt(5 * 4096 - 7, b));
    std::copy(b.begin(), b.end(), want.begin() + 5 * 4096 - 7);
    EXPECT_EQ(ReadAll(0, want.size()), want);
    // Rows given data again carry the kind and the not-yet-computed mark.
    bool marked = false;
    CmsTable* t = stream->Table();
    uint8_t key[16] = {};
    api::PutLe64(key, 5);
    api::PutLe64(key + 8, 1);
    CmsNodeRef ref{};
    CmsRow row{};
    ASSERT_EQ(t->FindRowAt(tr.get(), {16, key, 0, nullptr}, 0, &row, &ref, nullptr), api::OK);
    EXPECT_EQ(api::GetLe16(row.value + 8) & (REFS_EXTENT_CRC32C | REFS_EXTENT_HAS_DATA),
              REFS_EXTENT_CRC32C | REFS_EXTENT_HAS_DATA);
    marked = api::GetLe32(row.value + 24) == REFS_UNSET_CRC32C;
    tr->ReleaseNodeRef(&ref);
    EXPECT_TRUE(marked);
    ASSERT_NO_FATAL_FAILURE(Walk());
}

// Kind 2 on 4 KiB clusters carries 8 bytes per 16 KiB: such rows read back
// through the node's own record check.
TEST_F(RefsStream, SecondKindRowsOnSmallClustersReadBack) {
    MakeStream(4096, 12, 2);
    const Bytes want = Pattern(40 * 4096, 12);
    ASSERT_NO_FATAL_FAILURE(WriteAt(0, want));
    EXPECT_EQ(ReadAll(0, want.size()), want);
    const std::vector<Row> rows = Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_GT(rows[0].count, 1u);
    ASSERT_NO_FATAL_FAILURE(Walk());
}

TEST(RefsStreamZeroFill, ChunksOfTwoGiB) {
    struct Case {
        uint64_t gap;
        std::vector<uint64_t> chunks;
    } cases[] = {
        {0, {}},
        {4096, {4096}},
        {(4ull << 30) - 1, {(4ull << 30) - 1}},
        {4ull << 30, {2ull << 30, 2ull << 30}},
        {5ull << 30, {2ull << 30, 3ull << 30}},
        {9ull << 30, {2ull << 30, 2ull << 30, 2ull << 30, 3ull << 30}},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> got;
        uint64_t at = 100;
        ASSERT_EQ(RefsZeroFillChunks(100, 100 + c.gap, [&](uint64_t from, uint64_t n) {
                      EXPECT_EQ(from, at);
                      at += n;
                      got.push_back(n);
                      return api::OK;
                  }),
                  api::OK);
        EXPECT_EQ(got, c.chunks) << c.gap;
    }
}

// Writes, truncations, hole punches, state changes, joins and rolled-back
// sections against a byte array, the rows walked as it goes.
TEST_F(RefsStream, SeededWorkloadMatchesAByteModel) {
    MakeStream(8192);
    vol->maxRun = 7;   // allocations come back in several runs
    std::mt19937_64 rng(117);
    Bytes model;
    const size_t steps = testsupport::Entries(400, 80);
    auto pick = [&](uint64_t n) { return n ? rng() % n : 0; };
    auto check = [&](size_t step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(stream->dataSize, model.size());
        ASSERT_EQ(ReadAll(0, model.size() + 10), model);
    };
    for (size_t step = 0; step < steps; ++step) {
        const uint64_t clusters = (model.size() + 4095) / 4096;
        switch (pick(10)) {
        case 0: case 1: case 2: case 3: {
            const uint64_t at = pick(model.size() + 64 * 1024), n = 1 + pick(40 * 1024);
            const Bytes b = Pattern(n, uint32_t(step));
            ASSERT_NO_FATAL_FAILURE(WriteAt(at, b));
            if (model.size() < at + n) model.resize(at + n, 0);
            std::copy(b.begin(), b.end(), model.begin() + at);
            break;
        }
        case 4: {
            const uint64_t size = pick(model.size() + 80 * 1024);
            ASSERT_EQ(stream->SetSize(tr.get(), &owner, size, nullptr), api::OK);
            model.resize(size, 0);
            break;
        }
        case 5: case 6: {
            // A rolled-back section: its punches and state changes go.
            ASSERT_EQ(vol->Commit(tr.get()), api::OK);
            Bytes after = model;
            for (int i = 0; i < 3 && clusters; ++i) {
                const uint64_t c = pick(clusters), n = 1 + pick(clusters - c);
                uint64_t freed = 0;
                ASSERT_EQ(i == 1 ? stream->SetRangeState(tr.get(), {c, n}, false)
                                 : stream->FreeRange(tr.get(), {c, n}, 0, &freed),
                          api::OK);
                const uint64_t from = std::min<uint64_t>(c * 4096, after.size());
                const uint64_t to = std::min<uint64_t>((c + n) * 4096, after.size());
                std::fill(after.begin() + from, after.begin() + to, 0);
            }
            if (pick(2)) {
                ASSERT_EQ(tr->End(), api::OK);
                vol->Rollback();
            } else {
                ASSERT_EQ(vol->Commit(tr.get()), api::OK);
                model = std::move(after);
            }
            break;
        }
        case 7:
            ASSERT_EQ(stream->MergeExtentRows(tr.get()), api::OK);
            break;
        default:
            ASSERT_EQ(vol->Commit(tr.get()), api::OK);
            break;
        }
        ASSERT_NO_FATAL_FAILURE(check(step));
        if (step % 10 == 0) {
            ASSERT_NO_FATAL_FAILURE(Walk());
        }
    }
    ASSERT_EQ(vol->Commit(tr.get()), api::OK);
    ASSERT_NO_FATAL_FAILURE(Walk());
    // Freed runs are free once committed: the rows hold every used cluster.
    uint64_t held = 0;
    for (const Row& r : Rows()) held += r.count;
    EXPECT_EQ(uint64_t(std::count(vol->used.begin(), vol->used.end(), true)), held + 1);
    // Punched holes stay inside the allocation, which ends with the size.
    EXPECT_GE(stream->allocatedSize, held * 4096);
    EXPECT_EQ(stream->allocatedSize, (model.size() + 4095) / 4096 * 4096);
}

}  // namespace
