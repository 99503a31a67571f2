// The ReFS v3 formatter end to end: sparse images formatted through the
// maintenance entry, then read back from the device alone. Each table the
// checkpoint names walks clean with the structural walker (which shares no
// code with the tables), no cluster belongs to two trees, every node lies
// in space the global allocator (read from disk) holds used and the rest of
// the volume is free; the object table names the volume information table
// and its rows read back. Refusals and failing writes answer a failure.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/fsutil.h"
#include "fslib/maintenance.h"
#include "fslib/refs3format.h"
#include "fslib/refsboot.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refsglobal.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsschema.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolume.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "rawdisk.h"
#include "refs_walker.h"
#include "sanitized.h"

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSerial = 0x1122334455667788ull;

// Keys compared as little-endian u64 words in turn (a 4-byte key as its
// u32), then by length.
bool WordsBefore(const Bytes& a, const Bytes& b) {
    if (a.size() == 4 && b.size() == 4) return api::GetLe32(a.data()) < api::GetLe32(b.data());
    for (size_t at = 0; at + 8 <= a.size() && at + 8 <= b.size(); at += 8) {
        const uint64_t x = api::GetLe64(a.data() + at), y = api::GetLe64(b.data() + at);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

class Refs3Format : public ::testing::Test {
protected:
    void TearDown() override {
        recorders.clear();
        disks.clear();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    testsupport::ImageDevice* Disk(uint64_t bytes) {
        const std::string path = dir / ("img" + std::to_string(disks.size()));
        EXPECT_TRUE(testsupport::MakeImage(path, bytes));
        paths.push_back(path);
        disks.push_back(std::make_unique<testsupport::FileDisk>(path, 512, true));
        recorders.push_back(std::make_unique<testsupport::ImageDevice>(disks.back().get()));
        return recorders.back().get();
    }
    Bytes Read(api::IDeviceRWBlock* d, uint64_t at, uint64_t n) {
        Bytes b(n);
        EXPECT_EQ(d->ReadBytes(&at, b.data(), n, 0), api::OK);
        return b;
    }
    api::status_t Format(api::IDeviceRWBlock* d, uint32_t cluster, mainttest::RecordingSink* sink = nullptr,
                         const char16_t* label = nullptr, uint64_t units = 0) {
        RefsFormatOptions options{};
        options.serial = kSerial;
        options.serialLength = 8;
        const FsMaintenanceHooks hooks = GetFsMaintenanceHooks(FS_TYPE_REFS3);
        if (!hooks.format) return api::ERR_NOTSUPPORTED;
        return hooks.format(FS_TYPE_REFS3, &mm, d, nullptr, &time, sink, nullptr, 0, cluster, api::ENC_UTF16, label,
                            units, nullptr, &options);
    }

    // The checkpoint's roots the formatter builds: the object table's two
    // copies (0, 5), the global allocator (1), the schema table's two
    // copies (3, 9) and the object table's secondary table (4).
    static constexpr uint32_t kBuiltRoots[] = {0, 1, 3, 4, 5, 9};
    // What a read of the new volume finds.
    struct Found {
        std::map<uint32_t, std::set<uint64_t>> clusters;   // of each root's tree
        uint64_t freeClusters = 0;
        uint32_t schemaTables = 0;
        Bytes record, label, copy;
    };
    // Reads the volume back through a fresh read-only volume object.
    void ReadBack(api::IDeviceRWBlock* d, Found* found) {
        struct Destroy {
            void operator()(CFileSystemRefs* v) const { v->Destroy(); }
        };
        std::unique_ptr<CFileSystemRefs, Destroy> v(
            static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, &time, nullptr)));
        ASSERT_EQ(v->Attach(d), api::OK);
        v->SetReadOnly(true);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        ASSERT_EQ(v->ReadCheckpoint(), api::OK);
        EXPECT_EQ(v->Generation(), 2u) << "a checkpoint in each slot";
        const uint32_t shift = v->ClusterShift(), perNode = v->Geometry().clustersPerNode;
        const uint64_t n = v->ClusterCount();
        const uint8_t* block = v->CheckpointBlock();
        auto reference = [&](uint32_t i) { return block + api::GetLe32(block, 148 + 4 * i); };
        // Structure of each tree, from the raw nodes.
        std::map<uint64_t, Bytes> nodes;
        for (const uint32_t root : kBuiltRoots) {
            SCOPED_TRACE(root);
            std::set<uint64_t>& mine = found->clusters[root];
            const refstest::Walked w = refstest::WalkTree(
                [&](uint64_t first) -> const uint8_t* {
                    Bytes& b = nodes[first];
                    if (b.empty()) {
                        b = Read(d, first << shift, uint64_t{1} << shift);
                        RefsBlockHeader h{};
                        if (!RefsReadBlockHeader(b.data(), b.size(), &h)) return nullptr;
                        for (uint32_t c = 1; c < perNode; ++c) {
                            const Bytes more = Read(d, h.addresses[c] << shift, uint64_t{1} << shift);
                            b.insert(b.end(), more.begin(), more.end());
                        }
                        for (uint32_t c = 0; c < perNode; ++c) {
                            EXPECT_LT(h.addresses[c], n);
                            mine.insert(h.addresses[c]);
                        }
                        EXPECT_EQ(h.addresses[0], first);
                    }
                    return b.data();
                },
                api::GetLe64(reference(root)), WordsBefore);
            EXPECT_EQ(w.fault, "");
        }
        // Through the product's reader, which checks every node's checksum.
        CmsVolumeIo* io = v->Io();
        CmsSchemaTable schemas(&mm, io);
        CmsTransactionCore core(&mm, io);
        ASSERT_EQ(schemas.Load(&core), api::OK);
        schemas.AddBuiltins(&core);
        io->schemas = &schemas;
        CmsNodeCache cache(io);
        ASSERT_EQ(cache.Init(), api::OK);
        CmsVolumeNodeHost host(nullptr, nullptr, n, perNode, 0);
        CmsCopyPolicy policy{REFS_VOLUME_MAY_DROP, false};
        const CmsStoreTables store{&mm, io, &cache, &host, &schemas, &policy, nullptr, v->Geometry().checksumSet};
        {
            CmsTrCtx tr(&mm, io, &cache);
            CmsSpaceReserve space;
            CmsObjectTable objects(&mm, &space, &io->checksum, perNode);
            const uint8_t* refs[2] = {reference(0), reference(5)};
            const uint32_t lengths[2] = {40 + api::GetLe32(refs[0], 36), 40 + api::GetLe32(refs[1], 36)};
            const uint64_t ids[2] = {2, 2};
            ASSERT_EQ(objects.Open(&tr, store, 1, refs, lengths, ids), api::OK);
            const uint64_t info[2] = {0, 0x500};
            uint8_t ref[REFS_ROOT_REFERENCE_MAX] = {};
            uint32_t refLength = 0;
            ASSERT_EQ(objects.Lookup(&tr, info, ref, &refLength, nullptr, nullptr, nullptr), api::OK);
            CmsBPlusTable* t = RefsCreateWithCowRoot(store, schemas.Find(0x150), ref, refLength);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->OpenTable(&tr, {true, info, 0, nullptr, false}), api::OK);
            for (const auto& [key, out] : {std::pair<uint64_t, Bytes*>{0x520, &found->record},
                                           {0x510, &found->label}, {0x540, &found->copy}}) {
                uint8_t k[8];
                api::PutLe64(k, key);
                CmsRowBuffer row(&mm);
                ASSERT_EQ(t->Find(&tr, {8, k, 0, nullptr}, &row, 0, nullptr), api::OK) << key;
                out->assign(row.Value(), row.Value() + row.View().valueLength);
            }
            // The volume information table's own nodes.
            std::set<uint64_t>& mine = found->clusters[0x500];
            const refstest::Walked w = refstest::WalkTree(
                [&](uint64_t first) -> const uint8_t* {
                    Bytes& b = nodes[first];
                    if (b.empty()) {
                        b = Read(d, first << shift, uint64_t{perNode} << shift);
                        for (uint32_t c = 0; c < perNode; ++c) mine.insert(first + c);
                    }
                    return b.data();
                },
                api::GetLe64(ref), WordsBefore);
            EXPECT_EQ(w.fault, "");
            t->ReleaseCachedNodes(&tr);
            t->Release();
            objects.Table()->ReleaseCachedNodes(&tr);
            (void)tr.End();
        }
        // The schema table's copies: a row for each description of the list,
        // its value the record as filed.
        for (const uint32_t root : {3u, 9u}) {
            SCOPED_TRACE(root);
            CmsTrCtx tr(&mm, io, &cache);
            const uint8_t* r = reference(root);
            CmsBPlusTable* t = RefsCreateWithCowRoot(store, schemas.Find(0xE060), r, 40 + api::GetLe32(r, 36));
            ASSERT_NE(t, nullptr);
            const uint64_t identity[2] = {0, root == 3 ? 1u : 6u};
            ASSERT_EQ(t->OpenTable(&tr, {true, identity, 0, nullptr, false}), api::OK);
            EXPECT_EQ(t->RowCount(), schemas.Count());
            for (uint32_t i = 0; i < schemas.Count(); ++i) {
                const CmsSchemaTable::Entry& e = schemas.At(i);
                uint8_t k[4];
                api::PutLe32(k, e.id);
                CmsRowBuffer row(&mm);
                ASSERT_EQ(t->Find(&tr, {4, k, 0, nullptr}, &row, 0, nullptr), api::OK) << e.id;
                ASSERT_EQ(row.View().valueLength, api::GetLe32(e.record)) << e.id;
                EXPECT_EQ(0, std::memcmp(row.Value(), e.record, row.View().valueLength)) << e.id;
            }
            ++found->schemaTables;
            t->ReleaseCachedNodes(&tr);
            t->Release();
            (void)tr.End();
        }
        // The global allocator as its table on disk says.
        {
            CmsTrCtx tr(&mm, io, &cache);
            const uint8_t* r = reference(1);
            CmsBPlusTable* t = RefsCreateWithCowRoot(store, schemas.Find(0xE010), r, 40 + api::GetLe32(r, 36));
            ASSERT_NE(t, nullptr);
            const uint64_t identity[2] = {0, 1};
            ASSERT_EQ(t->OpenTable(&tr, {true, identity, 0, nullptr, false}), api::OK);
            RefsAllocVolume av;
            av.clusters = n;
            av.readOnly = true;
            CmsRangeTable candidates(&mm, CmsRangeTable::kLinear);
            av.mergeCandidates = &candidates;
            auto* g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &av, uint32_t(1) << (26 - shift), 1u);
            ASSERT_EQ(g->Open(&tr, t, 0x21, false), api::OK);
            ASSERT_EQ(g->LoadHeader(&tr, true), api::OK);
            EXPECT_EQ(g->Header().Total(), n);
            found->freeClusters = g->Header().Free();
            std::set<uint64_t> all;
            for (const auto& [root, cs] : found->clusters) all.insert(cs.begin(), cs.end());
            for (const uint64_t c : all) {
                bool used = false;
                ASSERT_EQ(g->IsAllocated(&tr, {c, 1}, &used), api::OK);
                EXPECT_TRUE(used) << "node cluster " << c << " is free";
            }
            // Used: the head, the first tables, both slots, the superblock
            // copies at the end and the metadata band; nothing else.
            uint64_t used = 0;
            for (uint64_t c = 0; c < n; c += 64) {
                bool u = false;
                ASSERT_EQ(g->IsAllocated(&tr, {c, 64}, &u), api::OK);
                used += u;
            }
            EXPECT_LE(used * 64, n - found->freeClusters + 64 * 8) << "used space beyond the metadata";
            bool u = false;
            for (const uint64_t c : {uint64_t{0}, uint64_t{30}, n - 2, n - 3, v->Slot(0).cluster, v->Slot(1).cluster}) {
                ASSERT_EQ(g->IsAllocated(&tr, {c, 1}, &u), api::OK);
                EXPECT_TRUE(u) << c;
            }
            g->Release();
            t->ReleaseCachedNodes(&tr);
            t->Release();
            (void)tr.End();
        }
        io->schemas = nullptr;
    }

    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
    testsupport::TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<testsupport::FileDisk>> disks;
    std::vector<std::unique_ptr<testsupport::ImageDevice>> recorders;
};

// Both cluster sizes, at 1 GiB and at the smallest size taken: the summary,
// the boot sector at both ends, and the read-back above.
TEST_F(Refs3Format, NewVolumesReadBackClean) {
    struct Case {
        uint64_t bytes;
        uint32_t cluster;
    };
    const char16_t label[] = u"Fresh v3";
    for (const Case& c : {Case{1024 * kMiB, 4096}, Case{1024 * kMiB, 65536}, Case{512 * kMiB + 4096, 4096}}) {
        SCOPED_TRACE(std::to_string(c.bytes) + "/" + std::to_string(c.cluster));
        testsupport::ImageDevice* d = Disk(c.bytes);
        mainttest::RecordingSink sink;
        ASSERT_EQ(Format(d, c.cluster, &sink, label, 8), api::OK);
        const auto first = std::find(sink.lines.begin(), sink.lines.end(), "REFS(3) format complete.");
        ASSERT_NE(first, sink.lines.end());
        const std::vector<std::string> summary(first, sink.lines.end());
        ASSERT_EQ(summary.size(), 6u);
        EXPECT_EQ(summary[2], "Bytes per sector    512.");
        EXPECT_EQ(summary[3], c.cluster == 4096 ? "Bytes per cluster   4K." : "Bytes per cluster   64K.");
        const Bytes boot = Read(d, 0, 512);
        EXPECT_EQ(Read(d, c.bytes - 512, 512), boot);
        EXPECT_EQ(0, std::memcmp(boot.data() + 3, "ReFS", 4));
        EXPECT_EQ(api::GetLe64(boot.data() + 56), kSerial);
        EXPECT_EQ(api::GetLe64(boot.data() + 24) * 512, c.bytes & ~(64 * kMiB - 1));

        Found found;
        ASSERT_NO_FATAL_FAILURE(ReadBack(d, &found));
        for (const uint32_t root : kBuiltRoots) EXPECT_FALSE(found.clusters[root].empty()) << root;
        EXPECT_FALSE(found.clusters[0x500].empty());
        EXPECT_EQ(found.schemaTables, 2u);
        // No cluster in two trees (the object table's two copies included).
        std::map<uint64_t, uint32_t> owner;
        for (const auto& [root, cs] : found.clusters)
            for (const uint64_t cl : cs) {
                const auto [it, added] = owner.emplace(cl, root);
                EXPECT_TRUE(added) << "cluster " << cl << " in trees " << it->second << " and " << root;
            }
        ASSERT_EQ(found.record.size(), 448u);
        EXPECT_EQ(found.record[128], 3);
        EXPECT_EQ(found.record[129], 1);
        EXPECT_EQ(api::GetLe32(found.record.data() + 132), 0x184u);
        ASSERT_EQ(found.label.size(), 16u);
        EXPECT_EQ(0, std::memcmp(found.label.data(), label, 16));
        ASSERT_EQ(found.copy.size(), 16u);
        EXPECT_EQ(api::GetLe64(found.copy.data()), 35u);
        EXPECT_EQ(api::GetLe64(found.copy.data() + 8), 1u);
        // The summary's free space is what the allocator on disk holds free.
        const uint64_t freeBytes = found.freeClusters * c.cluster;
        uint32_t hundredths = 0;
        const uint32_t gb = SizeToGb(&freeBytes, &hundredths);
        char line[64];
        std::snprintf(line, sizeof(line), "%u.%02u GB available.", gb, hundredths);
        EXPECT_EQ(summary[5], line);
        EXPECT_GT(found.freeClusters, (c.bytes / c.cluster) * 9 / 10);
    }
}

// Refusals write nothing: an 8 KiB cluster (inside the front end's limits),
// a bad serial length, no options, and a 511 MiB device.
TEST_F(Refs3Format, RefusalsLeaveTheDeviceAlone) {
    testsupport::ImageDevice* d = Disk(1024 * kMiB);
    mainttest::RecordingSink sink;
    EXPECT_EQ(Format(d, 8192, &sink), api::ERR_INVALIDARG);
    EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), "REFS(3) supports 64K or 4K per cluster only"),
              sink.lines.end());
    RefsFormatOptions bad{};
    bad.serialLength = 3;
    EXPECT_EQ(FormatRefs3(&mm, d, nullptr, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF16, nullptr, 0, &bad),
              api::ERR_INVALIDARG);
    EXPECT_EQ(FormatRefs3(&mm, d, nullptr, &time, nullptr, nullptr, 0, 4096, api::ENC_UTF16, nullptr, 0, nullptr),
              api::ERR_INVALIDARG);
    EXPECT_TRUE(d->writes.empty());
    testsupport::ImageDevice* small = Disk(511 * kMiB);
    core::StringManager sm{&mm, nullptr};
    RefsFormatOptions options{};
    EXPECT_NE(FormatVolume(FS_TYPE_REFS3, &mm, &sm, small, &time, &sink, nullptr, 1, 0, 4096, api::ENC_UTF16, nullptr,
                           0, &options, "v3"),
              api::OK);
    EXPECT_TRUE(small->writes.empty());
}

// A device failing any one write of a format (a sample under the
// sanitizers) makes the format answer a failure, never success, with no
// memory held; a format after it succeeds over the same device.
TEST_F(Refs3Format, AFailedWriteFailsTheFormat) {
    testsupport::ImageDevice* d = Disk(1024 * kMiB);
    ASSERT_EQ(Format(d, 65536), api::OK);
    const size_t total = d->writes.size();
    ASSERT_GT(total, 10u);
    const size_t runs = testsupport::Entries(total, 12);
    for (size_t r = 0; r < runs; ++r) {
        const size_t k = r * total / runs;
        SCOPED_TRACE(k);
        d->writes.clear();
        d->failFromWrite = int(k);
        EXPECT_NE(Format(d, 65536), api::OK);
        d->failFromWrite = -1;
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u) << "nothing held after a failed format";
    }
    d->writes.clear();
    ASSERT_EQ(Format(d, 65536), api::OK);
    Found found;
    ASSERT_NO_FATAL_FAILURE(ReadBack(d, &found));
}

} // namespace
