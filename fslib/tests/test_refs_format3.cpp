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
#include "fslib/refsbnode.h"
#include "fslib/refsboot.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"
#include "fslib/refslog.h"
#include "fslib/refsmeta.h"
#include "fslib/refsnodecache.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsschema.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolnodehost.h"
#include "fslib/refsvolume.h"
#include "fslib/upcase.h"
#include "imagedevice.h"
#include "maint_test_util.h"
#include "rawdisk.h"
#include "recorded_images.h"
#include "refs_walker.h"
#include "sanitized.h"
#include "toolrun.h"
#include "unix_test_doubles.h"
#include "wholefile.h"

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

// Object rows first .. first + count - 1 naming tables that are never opened
// (blank root references), so that a session grows the object table.
api::status_t PutBlankObjectRows(CFileSystemRefs* v, CmsTrCtx* tr, uint64_t first, uint64_t count) {
    for (uint64_t id = first; id < first + count; ++id) {
        const uint64_t key[2] = {0, id};
        const Bytes data(24, uint8_t(id));
        const uint64_t kept = id;
        const uint64_t addresses[4] = {0x4000 + id, 0x4001 + id, 0x4002 + id, 0x4003 + id};
        uint8_t ref[REFS_ROOT_REFERENCE_MAX];
        if (api::status_t st = RefsBlankRootReference(&v->Io()->checksum, v->Geometry().checksumSet, addresses,
                                                      v->Geometry().clustersPerNode, ref))
            return st;
        if (api::status_t st = v->Objects()->InsertRow(tr, key, ref, REFS_ROOT_REFERENCE_MAX, &kept, data.data(),
                                                       uint32_t(data.size()), nullptr))
            return st;
    }
    return api::OK;
}

class Refs3Format : public ::testing::Test {
protected:
    void TearDown() override {
        images.Clear();
        copy.reset();
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    testsupport::ImageDevice* Disk(uint64_t bytes) {
        return images.Open(images.Make(dir, bytes), true);
    }
    // A new volume of 512 MiB and a cluster, as Format() makes it: formatted
    // once per process for each cluster size into a template image, each
    // call answering a writable private copy of that (the last copy goes).
    // The sessions below start from it; the format is the tests' above.
    testsupport::ImageDevice* Formatted(uint32_t cluster) {
        static const testsupport::TempDir templates;
        static std::map<uint32_t, std::string> made;
        copy.reset();
        auto it = made.find(cluster);
        if (it == made.end()) {
            const std::string path = templates / ("v" + std::to_string(cluster));
            if (!testsupport::MakeImage(path, 512 * kMiB + 65536)) return nullptr;
            testsupport::FileDisk disk(path, 512, true);
            testsupport::ImageDevice d(&disk);
            if (Format(&d, cluster) != api::OK) return nullptr;
            it = made.emplace(cluster, path).first;
        }
        copy = std::make_unique<testsupport::ImageDevice>(testsupport::ImageDevice::PrivateCopy{}, it->second);
        return copy->Ok() ? copy.get() : nullptr;
    }
    struct Destroy {
        void operator()(CFileSystemRefs* v) const { v->Destroy(); }
    };
    using Volume = std::unique_ptr<CFileSystemRefs, Destroy>;
    // A session on the device: writable unless readOnly.
    Volume Mount(testsupport::ImageDevice* d, bool readOnly) {
        Volume v(static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, &time, nullptr)));
        d->readOnly = readOnly;
        EXPECT_EQ(v->Attach(d), api::OK);
        uint64_t flags = 0;
        EXPECT_EQ(v->ReInit(0, &flags), api::OK);
        return v;
    }
    Bytes Read(api::IDeviceRWBlock* d, uint64_t at, uint64_t n) {
        Bytes b(n);
        EXPECT_EQ(d->ReadBytes(&at, b.data(), n, 0), api::OK);
        return b;
    }
    api::status_t Format(api::IDeviceRWBlock* d, uint32_t cluster, mainttest::RecordingSink* sink = nullptr,
                         const char16_t* label = nullptr, uint64_t units = 0, api::IMemoryManager* memory = nullptr) {
        RefsFormatOptions options{};
        options.serial = kSerial;
        options.serialLength = 8;
        const FsMaintenanceHooks hooks = GetFsMaintenanceHooks(FS_TYPE_REFS3);
        if (!hooks.format) return api::ERR_NOTSUPPORTED;
        return hooks.format(FS_TYPE_REFS3, memory ? memory : &mm, d, nullptr, &time, sink, nullptr, 0, cluster,
                            api::ENC_UTF16, label, units, nullptr, &options);
    }

    // Every free cluster of the third allocator's rows marked used (the
    // runs noted), or the noted runs free again.
    struct BandFill {
        CFileSystemRefs* v;
        bool used;
        std::vector<RefsRange> runs;   // marked used, then free again
    };
    static api::status_t FillBand(void* c, CmsTrCtx* tr) {
        auto* f = static_cast<BandFill*>(c);
        CmsAllocatorBase* third = f->v->PhysicalAllocator();
        if (f->used) {
            // The band's rows as the table holds them, then every free run in them.
            std::vector<RefsRange> rows;
            for (uint64_t at = 0; at < f->v->ClusterCount();) {
                RefsRegionView row;
                uint32_t bytes = 0;
                uint64_t next = UINT64_MAX;
                const api::status_t st = third->ReadTableRow(tr, at, &row, &bytes, &next);
                if (st == api::OK) {
                    rows.push_back({row.first, row.clusters});
                    at = row.first + row.clusters;
                } else if (st != REFS_NOT_FOUND) {
                    return st;
                } else if (next <= at) {
                    break;
                } else {
                    at = next;
                }
            }
            f->runs.clear();
            for (const RefsRange& r : rows)
                for (uint64_t at = r.start; at < r.start + r.length; ++at) {
                    bool u = true;
                    if (api::status_t st = third->IsAllocated(tr, {at, 1}, &u)) return st;
                    if (u) continue;
                    if (!f->runs.empty() && f->runs.back().start + f->runs.back().length == at)
                        ++f->runs.back().length;
                    else
                        f->runs.push_back({at, 1});
                }
        }
        for (const RefsRange& r : f->runs) {
            uint64_t marked = 0;
            if (api::status_t st = third->MarkRange(tr, r, f->used, true, &marked)) return st;
            if (marked != r.length) return REFS_DISK_CORRUPT;
        }
        return api::OK;
    }

    // The checkpoint's roots: at disk clusters the tables the container
    // translation rests on (global, second and third allocators, the
    // container rows and their companion, the key map), through containers
    // the rest (object table and its copy and secondary table, schema table
    // copies, reference counts).
    static constexpr uint32_t kDiskRoots[] = {1, 2, 7, 8, 10, 11, 12};
    static constexpr uint32_t kNamedRoots[] = {0, 3, 4, 5, 6, 9};
    // What a read of the new volume finds.
    struct Found {
        std::map<uint64_t, std::set<uint64_t>> clusters;   // disk clusters of each tree (roots, then object ids)
        uint64_t freeClusters = 0;
        uint32_t schemaTables = 0;
        Bytes record, label, copy;
        RefsLogfileInfo log{};
        bool copyMarked = false;
        Bytes firstContainer;   // the row of the volume's first container
        Bytes objectRoot;       // the object table's root node
        std::map<uint64_t, std::pair<uint64_t, uint32_t>> objectRows;   // id: first value word, table data bytes
        uint64_t upcaseRows = 0;
        std::vector<bool> used;   // each cluster's state in the global allocator
        std::set<uint64_t> diskNodes;   // clusters of the trees placed at disk clusters
        uint64_t marked = 0;   // in: clusters a test marked used outside every tree
        // in: the session was cut short; places its last checkpoint held
        // back for the next one stay used (counts are bounds, not exact).
        bool cut = false;
        uint64_t bandGrowth = 0;   // out: clusters the third allocator's band grew by
        std::vector<uint64_t> probeIds;   // in: object ids to look for
        uint32_t probesFound = 0;         // out: how many of them have a row
    };
    // No cluster in two trees.
    static void ExpectEachClusterInOneTree(const Found& found) {
        std::map<uint64_t, uint64_t> owner;
        for (const auto& [root, cs] : found.clusters)
            for (const uint64_t cl : cs) {
                const auto [it, added] = owner.emplace(cl, root);
                EXPECT_TRUE(added) << "cluster " << cl << " in trees " << it->second << " and " << root;
            }
    }
    // ReadBack at the generation a read-only mount finds now.
    void ReadBackLatest(testsupport::ImageDevice* d, Found* found) {
        uint64_t generation = 0;
        {
            Volume r = Mount(d, true);
            ASSERT_TRUE(r->Mounted());
            generation = r->Generation();
        }
        ReadBack(d, found, generation);
    }
    // Reads the volume back through a fresh read-only volume object: each
    // tree walked from its raw nodes, then the tables read through the
    // product's reader, which checks every node's checksum.
    void ReadBack(api::IDeviceRWBlock* d, Found* found, uint64_t generation = 3) {
        Volume v(
            static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, &time, nullptr)));
        ASSERT_EQ(v->Attach(d), api::OK);
        v->SetReadOnly(true);
        ASSERT_EQ(v->ReadSuperblock(), api::OK);
        ASSERT_EQ(v->ReadCheckpoint(), api::OK);
        EXPECT_EQ(v->Generation(), generation);
        const uint32_t shift = v->ClusterShift(), perNode = v->Geometry().clustersPerNode;
        const uint64_t n = v->ClusterCount(), containerClusters = uint64_t{1} << (26 - shift);
        const uint8_t* block = v->CheckpointBlock();
        auto reference = [&](uint32_t i) { return block + api::GetLe32(block, 148 + 4 * i); };
        auto referenceLength = [&](const uint8_t* r) { return 40 + api::GetLe32(r, 36); };

        CmsVolumeIo* io = v->Io();
        CmsSchemaTable schemas(&mm, io);
        CmsTransactionCore core(&mm, io);
        ASSERT_EQ(schemas.Load(&core), api::OK);
        schemas.AddBuiltins(&core);
        io->schemas = &schemas;
        CmsNodeCache cache(io);
        ASSERT_EQ(cache.Init(), api::OK);
        CmsTrCtx tr(&mm, io, &cache);
        CmsCopyPolicy policy{REFS_VOLUME_MAY_DROP, false};
        CmsVolumeNodeHost diskHost(nullptr, nullptr, n, perNode, 0);
        const uint8_t set = v->Geometry().checksumSet;
        const CmsStoreTables diskStore{&mm, io, &cache, &diskHost, &schemas, &policy, nullptr, set};
        std::vector<CmsTable*> opened;
        auto open = [&](const CmsStoreTables& store, uint32_t schema, const uint8_t* r, uint32_t length,
                        uint64_t id) -> CmsBPlusTable* {
            CmsBPlusTable* t = RefsCreateWithCowRoot(store, schemas.Find(schema), r, length);
            const uint64_t identity[2] = {0, id};
            if (!t || t->OpenTable(&tr, {true, identity, 0, nullptr, false})) {
                ADD_FAILURE() << "table " << id << " does not open";
                if (t) t->Release();
                return nullptr;
            }
            opened.push_back(t);
            return t;
        };
        auto done = [&] {
            for (CmsTable* t : opened) t->ReleaseCachedNodes(&tr), t->Release();
            opened.clear();
        };

        // The container rows first: every container of the volume mapped,
        // the record copy's container marked.
        RefsContainerVolume cv;
        cv.clusters = n;
        cv.clusterBytes = uint32_t{1} << shift;
        cv.readOnly = true;
        auto* containers = CmsReferenced::New<CmsContainerTable>(&mm, &cv, containerClusters, 0u);
        {
            CmsBPlusTable* copies[2] = {open(diskStore, 0xE0C0, reference(7), referenceLength(reference(7)), 11),
                                        open(diskStore, 0xE0C0, reference(8), referenceLength(reference(8)), 12)};
            ASSERT_TRUE(copies[0] && copies[1]);
            ASSERT_EQ(containers->Open(&tr, copies[0], false, 1), api::OK);
            for (uint64_t c = 0; c < n; c += containerClusters) {
                uint64_t id = 0;
                EXPECT_EQ(containers->Translate(c, &id), api::OK) << c;
            }
            uint64_t id = 0;
            ASSERT_EQ(containers->Translate(35, &id), api::OK);
            CmsContainerRecord* rec = nullptr;
            ASSERT_EQ(containers->LoadRecord(&tr, id, &rec), api::OK);
            found->copyMarked = rec->Flags() & REFS_CONTAINER_MARKED;
            containers->Unpin(rec);
            ASSERT_EQ(containers->Translate(0, &id), api::OK);
            ASSERT_EQ(containers->LoadRecord(&tr, id, &rec), api::OK);
            found->firstContainer.assign(rec->Value(), rec->Value() + rec->valueBytes);
            containers->Unpin(rec);
        }
        CmsVolumeNodeHost namedHost(nullptr, containers, n, perNode, 0);
        const CmsStoreTables namedStore{&mm, io, &cache, &namedHost, &schemas, &policy, nullptr, set};
        auto toDisk = [&](uint64_t address, bool named) -> uint64_t {
            if (!named) return address;
            RefsRange disk{};
            EXPECT_EQ(containers->GetRangeRecord(&tr, {address, 1}, &disk), api::OK) << address;
            return disk.start;
        };

        // Structure of each tree, from the raw nodes.
        std::map<uint64_t, Bytes> nodes;
        auto walk = [&](uint64_t key, uint64_t rootAddress, bool named) {
            SCOPED_TRACE(key);
            std::set<uint64_t>& mine = found->clusters[key];
            const refstest::Walked w = refstest::WalkTree(
                [&](uint64_t first) -> const uint8_t* {
                    Bytes& b = nodes[first];
                    if (b.empty()) {
                        b = Read(d, toDisk(first, named) << shift, uint64_t{1} << shift);
                        RefsBlockHeader h{};
                        if (!RefsReadBlockHeader(b.data(), b.size(), &h)) return nullptr;
                        EXPECT_EQ(h.addresses[0], first);
                        for (uint32_t c = 0; c < perNode; ++c) {
                            const uint64_t disk = toDisk(h.addresses[c], named);
                            EXPECT_LT(disk, n);
                            mine.insert(disk);
                            if (c) {
                                const Bytes more = Read(d, disk << shift, uint64_t{1} << shift);
                                b.insert(b.end(), more.begin(), more.end());
                            }
                        }
                    }
                    return b.data();
                },
                rootAddress, WordsBefore);
            EXPECT_EQ(w.fault, "");
        };
        for (const uint32_t root : kDiskRoots) walk(root, api::GetLe64(reference(root)), false);
        for (const uint32_t root : kNamedRoots) walk(root, api::GetLe64(reference(root)), true);
        found->objectRoot = nodes[api::GetLe64(reference(0))];

        // The object table names the volume information and logfile
        // information tables, each over two copies.
        CmsSpaceReserve space;
        CmsObjectTable objects(&mm, &space, &io->checksum, perNode);
        {
            const uint8_t* refs[2] = {reference(0), reference(5)};
            const uint32_t lengths[2] = {referenceLength(refs[0]), referenceLength(refs[1])};
            const uint64_t ids[2] = {2, 2};
            ASSERT_EQ(objects.Open(&tr, namedStore, 1, refs, lengths, ids), api::OK);
        }
        for (const uint64_t id : found->probeIds) {
            const uint64_t key[2] = {0, id};
            bool has = false;
            uint64_t kept = 0;
            ASSERT_EQ(objects.Contains(&tr, key, &kept, &has), api::OK);
            found->probesFound += has ? 1 : 0;
        }
        for (const uint64_t id : {0x500u, 0x501u, 10u, 9u, 8u, 7u, 13u}) {
            SCOPED_TRACE(id);
            const uint64_t key[2] = {0, id};
            uint8_t ref[REFS_ROOT_REFERENCE_MAX] = {};
            uint32_t refLength = 0;
            uint8_t* data = nullptr;
            uint32_t dataLength = 0;
            ASSERT_EQ(objects.Lookup(&tr, key, ref, &refLength, nullptr, &data, &dataLength), api::OK);
            if (data) mm.Free(data);
            uint64_t word = 0;
            ASSERT_EQ(CmsObjectTable::ReadValueWord(objects.Table(), &tr, key, &word), api::OK);
            found->objectRows[id] = {word, dataLength};
            walk(0x10000 | id, api::GetLe64(ref), true);
            CmsBPlusTable* t = open(namedStore, id >= 0x500 ? 0x150 : id == 13 ? 0xE0D0 : 0xE090, ref, refLength, id);
            ASSERT_NE(t, nullptr);
            if (id >= 0x500) {
                Bytes* outs[3] = {&found->record, &found->label, &found->copy};
                const uint64_t keys[3] = {0x520, 0x510, 0x540};
                for (int k = 0; k < 3; ++k) {
                    uint8_t kb[8];
                    api::PutLe64(kb, keys[k]);
                    CmsRowBuffer row(&mm);
                    ASSERT_EQ(t->Find(&tr, {8, kb, 0, nullptr}, &row, 0, nullptr), api::OK) << keys[k];
                    const Bytes value(row.Value(), row.Value() + row.View().valueLength);
                    if (id == 0x500) *outs[k] = value;
                    else EXPECT_EQ(value, *outs[k]) << "the two copies agree";
                }
            } else if (id == 13) {
                EXPECT_EQ(t->RowCount(), 0u);
            } else if (id >= 9) {
                bool read = false;
                ASSERT_EQ(RefsReadLogfileInformation(&tr, t, &found->log, &read), api::OK);
                EXPECT_TRUE(read);
            } else {
                CRefsUpcaseReader reader(&mm);
                ASSERT_EQ(RefsReadUpcaseRows(&tr, t, &reader), api::OK);
                ASSERT_EQ(reader.Finish(), api::OK);
                ASSERT_EQ(reader.Count(), kUpcaseFlatSize);
                std::vector<uint16_t> upcase(kUpcaseFlatSize);
                BuildUpcaseTable(upcase.data());
                EXPECT_EQ(0, std::memcmp(reader.Table(), upcase.data(), upcase.size() * 2));
                found->upcaseRows = t->RowCount();
            }
        }
        // The log's control copies read back.
        CLogAreaRefs* log = nullptr;
        EXPECT_EQ(CLogAreaRefs::Open(io, &time, false, found->log.clusters << shift, found->log.firstCluster << shift,
                                     found->log.control0 << shift, found->log.control1 << shift,
                                     REFS_LOG_WANT_CHECKSUMS | REFS_LOG_FORBID_WRITES, 2u << shift, &log),
                  api::OK);
        if (log) CLogAreaRefs::Destroy(log);

        // The schema table's copies: a row for each description of the list,
        // its value the record as filed.
        for (const uint32_t root : {3u, 9u}) {
            SCOPED_TRACE(root);
            CmsBPlusTable* t = open(namedStore, 0xE060, reference(root), referenceLength(reference(root)),
                                    root == 3 ? 1u : 6u);
            ASSERT_NE(t, nullptr);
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
        }
        std::set<uint64_t> diskNodes, namedNodes;
        for (const uint32_t root : kDiskRoots)
            diskNodes.insert(found->clusters[root].begin(), found->clusters[root].end());
        for (const auto& [key, cs] : found->clusters)
            if (!diskNodes.count(*cs.begin())) namedNodes.insert(cs.begin(), cs.end());

        // The allocators as their tables on disk say: every node and the log
        // used in the global allocator; the disk-placed nodes inside what the
        // third allocator holds, all of it used; the second empty.
        RefsAllocVolume av;
        av.clusters = n;
        av.readOnly = true;
        CmsRangeTable candidates(&mm, CmsRangeTable::kLinear);
        av.mergeCandidates = &candidates;
        const uint32_t group = uint32_t(1) << (26 - shift);
        auto* g = CmsReferenced::New<CmsGlobalAllocator>(&mm, &av, group, 1u);
        auto* third = CmsReferenced::New<CmsAllocatorBase>(&mm, &av, nullptr, true, false, group, perNode);
        auto* second = CmsReferenced::New<CmsAllocatorBase>(&mm, &av, g, false, false, group, perNode);
        ASSERT_EQ(g->Open(&tr, open(diskStore, 0xE010, reference(1), referenceLength(reference(1)), 1), 0x21, false),
                  api::OK);
        ASSERT_EQ(g->LoadHeader(&tr, true), api::OK);
        ASSERT_EQ(third->Open(&tr, open(diskStore, 0xE010, reference(12), referenceLength(reference(12)), 12), 0x22,
                              false),
                  api::OK);
        ASSERT_EQ(second->Open(&tr, open(diskStore, 0xE010, reference(2), referenceLength(reference(2)), 2), 0x20,
                               false),
                  api::OK);
        ASSERT_EQ(second->LoadHeader(&tr, true), api::OK);
        const uint64_t c = n * (shift == 12 ? 5 : 1);
        const uint64_t share = ((c * 3 / 125 + (c - c * 3 / 125) / 2) / 512 + perNode + 63) / perNode * perNode;
        EXPECT_EQ(second->Header().Total(), share);
        EXPECT_EQ(second->Header().Free(), share);
        EXPECT_EQ(g->Header().Total(), n);
        found->freeClusters = g->Header().Free();
        auto used = [&](CmsAllocatorBase* a, const RefsRange& r) {
            bool u = false;
            EXPECT_EQ(a->IsAllocated(&tr, r, &u), api::OK);
            return u;
        };
        for (const uint64_t c : diskNodes) {
            EXPECT_TRUE(used(g, {c, 1})) << "disk node cluster " << c << " free";
            EXPECT_TRUE(used(third, {c, 1})) << "disk node cluster " << c << " outside the third allocator";
        }
        // The third allocator holds the disk nodes, nothing else of its
        // band: the first tables' run, which no checkpoint written names,
        // is given back.
        ASSERT_EQ(third->LoadHeader(&tr, true), api::OK);
        std::set<uint64_t> held(diskNodes);
        // Its rows: the first tables' run and the band after it, around
        // the checkpoint slots.
        const uint64_t bandBytes = ((uint64_t{1} << (20 - shift)) * 40 + 64 + perNode - 1) / perNode * perNode;
        std::set<uint64_t> slots;
        for (uint32_t i = 0; i < 2; ++i) {
            const uint64_t first = v->Slot(i).cluster / perNode * perNode;
            for (uint64_t c = first; c < first + perNode; ++c) slots.insert(c);
        }
        uint64_t thirdUsed = 0, inRows = 0, bandEnd = REFS_FRESH_TABLES_CLUSTER;
        for (; inRows < 3 * perNode + bandBytes; ++bandEnd) {
            if (slots.count(bandEnd)) continue;
            ++inRows;
            if (!used(third, {bandEnd, 1})) continue;
            ++thirdUsed;
            EXPECT_TRUE(found->cut || held.count(bandEnd))
                << "cluster " << bandEnd << " held by the third allocator, no node there";
        }
        // A band that filled up grew by runs of the global allocator: rows
        // past it with free clusters or nodes (the rest of its rows cover
        // what is not its, all used).
        for (uint64_t at = bandEnd; at < n;) {
            RefsRegionView row;
            uint32_t bytes = 0;
            uint64_t next = UINT64_MAX;
            const api::status_t st = third->ReadTableRow(&tr, at, &row, &bytes, &next);
            if (st == REFS_NOT_FOUND) {
                if (next <= at) break;
                at = next;
                continue;
            }
            ASSERT_EQ(st, api::OK);
            at = row.first + row.clusters;
            const auto node = held.lower_bound(row.first);
            if (!row.free && (node == held.end() || *node >= at)) continue;
            found->bandGrowth += row.clusters;
            EXPECT_TRUE(used(g, {row.first, row.clusters})) << "grown band run " << row.first;
            for (uint64_t k = row.first; k < at; ++k) {
                EXPECT_TRUE(used(g, {k, 1})) << "grown band cluster " << k << " free in the global allocator";
                if (!used(third, {k, 1})) continue;
                ++thirdUsed;
                EXPECT_TRUE(found->cut || held.count(k)) << "cluster " << k << " held by the third allocator, no node there";
            }
        }
        if (found->cut)
            EXPECT_GE(thirdUsed, held.size());
        else
            EXPECT_EQ(thirdUsed, held.size());
        EXPECT_EQ(third->Header().Free(), third->Header().Total() - thirdUsed);
        for (const uint64_t c : namedNodes) EXPECT_TRUE(used(g, {c, 1})) << "node cluster " << c << " free";
        EXPECT_GE(found->log.clusters, 80u);
        EXPECT_EQ(found->log.endCluster, found->log.firstCluster + found->log.clusters);
        EXPECT_TRUE(used(g, {found->log.firstCluster, found->log.clusters}));
        for (const uint64_t c : {found->log.control0, found->log.control1, uint64_t{0}, uint64_t{30}, n - 2, n - 3,
                                 v->Slot(0).cluster, v->Slot(1).cluster})
            EXPECT_TRUE(used(g, {c, 1})) << c;
        // Nothing else: the used clusters are the head, the first tables,
        // the slots, the tail, the band, the log and the named nodes.
        uint64_t usedCount = 0;
        found->used.assign(n, false);
        found->diskNodes = diskNodes;
        for (uint64_t at = 0; at < n; at += 64) {
            const uint64_t span = std::min<uint64_t>(64, n - at);
            if (!used(g, {at, span})) continue;   // a wholly free span
            for (uint64_t c = at; c < at + span; ++c) {
                const bool u = used(g, {c, 1});
                usedCount += u ? 1 : 0;
                found->used[c] = u;
            }
        }
        EXPECT_EQ(usedCount, n - found->freeClusters);
        std::set<uint64_t> named(namedNodes.begin(), namedNodes.end());
        // The band as small volumes have it.
        const uint64_t band = ((uint64_t{1} << (20 - shift)) * 40 + 64 + perNode - 1) / perNode * perNode;
        const uint64_t expected = 36 + 3 * perNode + 2 * perNode + std::max<uint32_t>(4, perNode) + band +
                                  found->log.clusters + 2 * perNode + share + named.size() + found->marked +
                                  found->bandGrowth;
        if (found->cut)
            EXPECT_GE(usedCount, expected) << "metadata not used";
        else
            EXPECT_EQ(usedCount, expected) << "used space beyond the metadata";
        // The key map: one row over the whole volume, every cluster clear.
        auto* keyMap = CmsReferenced::New<CmsAllocatorBase>(&mm, &av, nullptr, true, false, group, perNode);
        CmsBPlusTable* keyMapTable = open(diskStore, 0xE080, reference(11), referenceLength(reference(11)), 15);
        ASSERT_NE(keyMapTable, nullptr);
        EXPECT_EQ(keyMapTable->RowCount(), 1u);
        ASSERT_EQ(keyMap->Open(&tr, keyMapTable, 0x24, true), api::OK);
        EXPECT_FALSE(used(keyMap, {0, n}));
        keyMap->Release();
        g->Release();
        third->Release();
        second->Release();
        done();
        containers->ReleaseContents(&tr);
        containers->Release();
        objects.Table()->ReleaseCachedNodes(&tr);
        (void)tr.End();
        io->schemas = nullptr;
    }

    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
    testsupport::TempDir dir;
    RecordedImages images;
    std::unique_ptr<testsupport::ImageDevice> copy;   // the last of Formatted()
};

// Both cluster sizes at 1 GiB, 4 GiB (a size not whole 64 MiB) and the
// smallest size taken: the summary, the boot sector at both ends, and the
// read-back above.
TEST_F(Refs3Format, NewVolumesReadBackClean) {
    struct Case {
        uint64_t bytes;
        uint32_t cluster;
    };
    const char16_t label[] = u"Fresh v3";
    for (const Case& c : {Case{1024 * kMiB, 4096}, Case{1024 * kMiB, 65536}, Case{4096 * kMiB + 4096, 65536},
                          Case{512 * kMiB + 4096, 4096}}) {
        SCOPED_TRACE(std::to_string(c.bytes) + "/" + std::to_string(c.cluster));
        testsupport::ImageDevice* d = Disk(c.bytes);
        mainttest::RecordingSink sink;
        // The smallest size goes through the library's front end.
        if (c.bytes < 1024 * kMiB) {
            core::StringManager sm{&mm, nullptr};
            RefsFormatOptions options{};
            options.serial = kSerial;
            options.serialLength = 8;
            ASSERT_EQ(FormatVolume(FS_TYPE_REFS3, &mm, &sm, d, &time, &sink, nullptr, 1, 0, c.cluster, api::ENC_UTF16,
                                   label, 8, &options, "v3"),
                      api::OK);
        } else {
            ASSERT_EQ(Format(d, c.cluster, &sink, label, 8), api::OK);
        }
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
        for (const uint32_t root : kDiskRoots) EXPECT_FALSE(found.clusters[root].empty()) << root;
        for (const uint32_t root : kNamedRoots) EXPECT_FALSE(found.clusters[root].empty()) << root;
        EXPECT_EQ(found.clusters.size(), 20u);
        // The upcase table in chunks of a twelfth of a cluster: keys 2..386
        // with 4 KiB clusters, 2..26 with 64 KiB, after the title and count.
        EXPECT_EQ(found.upcaseRows, c.cluster == 4096 ? 387u : 27u);
        EXPECT_EQ(found.schemaTables, 2u);
        EXPECT_TRUE(found.copyMarked);
        // No cluster in two trees (the object table's two copies included).
        ExpectEachClusterInOneTree(found);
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

// Read-write sessions over new volumes of both cluster sizes: three that
// add object rows, then five that change nothing. After each, read from
// the device alone: every tree walks clean, no cluster lies in two trees,
// the nodes of the tables under the container translation sit in the third
// allocator's band, all of it and nothing else of it used there, every
// node and nothing else is used in the global allocator (exact count),
// every cluster the dump reads is used, and the dump reads every disk-placed
// node (the mount opens those tables). Free space stays the same over the
// sessions that change nothing, and none of them moves a disk-placed node.
TEST_F(Refs3Format, SessionsKeepEveryNodeInItsAllocator) {
    auto mount = [&](testsupport::ImageDevice* d, bool readOnly) { return Mount(d, readOnly); };
    struct Rows {
        CFileSystemRefs* v;
        uint64_t first, count;
    };
    // Object rows naming a table that is never opened.
    auto put = [](void* c, CmsTrCtx* tr) -> api::status_t {
        const auto* r = static_cast<Rows*>(c);
        return PutBlankObjectRows(r->v, tr, r->first, r->count);
    };
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        testsupport::ImageDevice* d = Formatted(cluster);
        ASSERT_NE(d, nullptr);
        std::vector<uint64_t> free;
        std::vector<std::set<uint64_t>> diskNodes;
        for (int session = 0; session < 8; ++session) {
            SCOPED_TRACE(session);
            const bool change = session < 3;
            {
                Volume v = mount(d, false);
                ASSERT_TRUE(v->Mounted());
                EXPECT_FALSE(v->StateFlags() & REFS_STATE_READ_ONLY);
                ASSERT_NE(v->PhysicalAllocator(), nullptr);
                // The second session adds thousands of rows: the object
                // table splits, taking hundreds of places in one session.
                Rows rows{v.get(), 0x900 + uint64_t(session) * 10000, session == 1 ? 4000u : 60u};
                EXPECT_EQ(change ? v->RunOperation(put, &rows) : api::OK, api::OK);
                EXPECT_FALSE(v->RefusesWrites());
            }
            uint64_t generation = 0;
            {
                Volume r = mount(d, true);
                generation = r->Generation();
            }
            Found found;
            ASSERT_NO_FATAL_FAILURE(ReadBack(d, &found, generation));
            EXPECT_EQ(found.objectRows.size(), 7u);
            ExpectEachClusterInOneTree(found);
            uint8_t* bitmap = nullptr;
            uint32_t count = 0, shift = 0, outside = 7;
            d->readOnly = true;
            d->writes.clear();
            ASSERT_EQ(GetFsMaintenanceHooks(FS_TYPE_REFS3).dump(&mm, d, nullptr, &bitmap, &count, &shift, &outside, 0),
                      api::OK);
            ASSERT_NE(bitmap, nullptr);
            EXPECT_EQ(outside, 0u);
            EXPECT_TRUE(d->writes.empty());
            ASSERT_EQ(count, found.used.size());
            uint64_t marked = 0;
            for (uint64_t c = 0; c < count; ++c) {
                if (!(bitmap[c / 8] & (1u << (c % 8)))) continue;
                ++marked;
                EXPECT_TRUE(found.used[c]) << "the dump read cluster " << c << ", which is free";
            }
            for (const uint64_t c : found.diskNodes)
                EXPECT_TRUE(bitmap[c / 8] & (1u << (c % 8))) << "disk node cluster " << c << " not read by the dump";
            EXPECT_GT(marked, found.diskNodes.size());
            mm.Free(bitmap);
            free.push_back(found.freeClusters);
            diskNodes.push_back(found.diskNodes);
        }
        // Sessions that change nothing keep the free space and move no
        // allocator or container node.
        for (size_t i = 3; i < free.size(); ++i) {
            EXPECT_EQ(free[i], free[2]) << i;
            EXPECT_EQ(diskNodes[i], diskNodes[2]) << i;
        }
    }
}

// Sessions that scatter single used clusters over the global allocator and
// then free them: its rows take bitmaps, its table grows past one node
// (placed by the third allocator, whose rows change with it), and every
// row is written back as last changed. Read from the
// device after each session, every tree walks clean and the allocators
// hold exactly the nodes, the marks and the metadata.
TEST_F(Refs3Format, ScatteredMarksGrowTheAllocatorTables) {
    auto mount = [&](testsupport::ImageDevice* d, bool readOnly) { return Mount(d, readOnly); };
    struct Marks {
        CFileSystemRefs* v;
        uint64_t group, groups;
        bool used;
        std::vector<uint64_t> clusters;   // chosen free when marking, freed again after
    };
    // A few free single clusters from mid-way through every 64 MiB group,
    // so each group's row takes a bitmap.
    constexpr uint64_t kPerGroup = 16;
    auto mark = [](void* c, CmsTrCtx* tr) -> api::status_t {
        auto* m = static_cast<Marks*>(c);
        CmsAllocatorBase* g = m->v->GlobalAllocator();
        if (m->used) {
            m->clusters.clear();
            for (uint64_t k = 0; k < m->groups; ++k)
                for (uint64_t at = k * m->group + m->group / 2, taken = 0; taken < kPerGroup; at += 2) {
                    bool u = true;
                    if (api::status_t st = g->IsAllocated(tr, {at, 1}, &u)) return st;
                    if (!u) m->clusters.push_back(at), ++taken;
                }
        }
        for (const uint64_t at : m->clusters) {
            uint64_t marked = 0;
            if (api::status_t st = g->MarkRange(tr, {at, 1}, m->used, true, &marked)) return st;
            if (marked != 1) return REFS_DISK_CORRUPT;
        }
        return api::OK;
    };
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        testsupport::ImageDevice* d = Formatted(cluster);
        ASSERT_NE(d, nullptr);
        const uint64_t n = (512 * kMiB) / cluster, group = (64 * kMiB) / cluster, groups = n / group;
        size_t grown = 0;
        Marks m{nullptr, group, groups, true, {}};
        for (const bool used : {true, false}) {
            SCOPED_TRACE(used);
            {
                Volume v = mount(d, false);
                ASSERT_TRUE(v->Mounted());
                m.v = v.get();
                m.used = used;
                ASSERT_EQ(v->RunOperation(mark, &m), api::OK);
                EXPECT_FALSE(v->RefusesWrites());
            }
            uint64_t generation = 0;
            {
                Volume r = mount(d, true);
                generation = r->Generation();
            }
            Found found;
            found.marked = used ? m.clusters.size() : 0;
            ASSERT_NO_FATAL_FAILURE(ReadBack(d, &found, generation));
            ExpectEachClusterInOneTree(found);
            for (const uint64_t c : m.clusters) EXPECT_EQ(found.used[c], used) << c;
            if (used) grown = found.clusters[1].size();
        }
        // At 4 KiB clusters the global allocator's table grows past its
        // root node (at 64 KiB a group's bitmap is 128 bytes: all rows fit
        // one node).
        EXPECT_GT(grown, cluster == 4096 ? size_t{4} : size_t{0});
    }
}

// A session that leaves no free cluster in the third allocator (which
// places the nodes of the tables the container translation rests on) still
// flushes: the band grows by a run of the global allocator. Once the marks
// are taken away, read from the device, every tree walks clean, the grown
// run is used in the global allocator and the third holds exactly the nodes.
TEST_F(Refs3Format, FullBandGrowsFromTheGlobalAllocator) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        testsupport::ImageDevice* d = Formatted(cluster);
        ASSERT_NE(d, nullptr);
        BandFill f{nullptr, true, {}};
        uint64_t freeBefore = 0;
        {
            // The first writable mount makes the root directory.
            Volume v = Mount(d, false);
            ASSERT_TRUE(v->Mounted());
        }
        {
            Volume r = Mount(d, true);
            freeBefore = r->FreeClusters();
        }
        for (const bool used : {true, false}) {
            SCOPED_TRACE(used);
            Volume v = Mount(d, false);
            ASSERT_TRUE(v->Mounted());
            f.v = v.get();
            f.used = used;
            ASSERT_EQ(v->RunOperation(FillBand, &f), api::OK);
            EXPECT_FALSE(v->RefusesWrites());
            ASSERT_FALSE(f.runs.empty());
        }
        Found found;
        ASSERT_NO_FATAL_FAILURE(ReadBackLatest(d, &found));
        EXPECT_GT(found.bandGrowth, 0u);
        ExpectEachClusterInOneTree(found);
        // The growth is the only space the sessions took.
        Volume r = Mount(d, true);
        EXPECT_EQ(r->FreeClusters() + found.bandGrowth, freeBefore);
    }
}

// A session that adds object rows and closes, cut short at every write in
// turn (nothing written from that write on), or with that one write
// failing and the session going on: read back from the device,
// the volume is the last checkpoint written, every tree walks clean, no
// cluster lies in two trees, and every node and the metadata are used in
// the allocators (the places that checkpoint held back stay used too).
// Under the sanitizers a sample of the cuts runs.
TEST_F(Refs3Format, SessionCutAtEveryWriteLeavesAConsistentVolume) {
    auto mount = [&](testsupport::ImageDevice* d, bool readOnly) { return Mount(d, readOnly); };
    // Rows that grow the object table: the session moves and places nodes
    // through every allocator.
    auto put = [](void* c, CmsTrCtx* tr) -> api::status_t {
        return PutBlankObjectRows(static_cast<CFileSystemRefs*>(c), tr, 0x900, 200);
    };
    // The session: two operations, then the close.
    auto session = [&](testsupport::ImageDevice* d) {
        // A mount whose first writes fail refuses; the volume stays as it was.
        Volume v(static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&mm, nullptr, &time, nullptr)));
        d->readOnly = false;
        ASSERT_EQ(v->Attach(d), api::OK);
        uint64_t flags = 0;
        if (v->ReInit(0, &flags) || !v->Mounted()) return;
        (void)v->RunOperation(put, v.get());
        (void)v->RunOperation([](void*, CmsTrCtx*) { return api::OK; }, nullptr);
    };
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        size_t writes = 0;
        {
            testsupport::ImageDevice* d = Formatted(cluster);
            ASSERT_NE(d, nullptr);
            d->writes.clear();
            session(d);
            writes = d->writes.size();
            ASSERT_GT(writes, 4u);
        }
        // Every write from the cut on fails (a power cut), or the cut write
        // alone (a failed write the session goes on past).
        for (size_t step = 0; step < 2 * writes; ++step) {
            if (!testsupport::Picked(step, 2 * writes, 12)) continue;
            const size_t cut = step % writes;
            const bool alone = step >= writes;
            SCOPED_TRACE(cut);
            SCOPED_TRACE(alone ? "the write alone" : "every write from it");
            testsupport::ImageDevice* d = Formatted(cluster);   // each cut on a new copy
            ASSERT_NE(d, nullptr);
            d->writes.clear();
            (alone ? d->failOnlyWrite : d->failFromWrite) = int(cut);
            session(d);
            d->failFromWrite = d->failOnlyWrite = -1;
            uint64_t generation = 0;
            {
                Volume r = mount(d, true);
                ASSERT_TRUE(r->Mounted());
                generation = r->Generation();
            }
            Found found;
            found.cut = true;
            ASSERT_NO_FATAL_FAILURE(ReadBack(d, &found, generation));
            ExpectEachClusterInOneTree(found);
        }
    }
}

// The same session without memory at one of its allocations in turn (the
// session going on past it): whatever failed answered a status, nothing
// leaks, and read from the device the volume walks clean with no cluster in
// two trees and every node used in the allocators. Again with the band full
// first in the same operation, so that its nodes are placed by growth: the
// band's marks that stayed are taken away at once, so the counts are exact
// there too, no place is lost, and the volume mounts writable and takes an
// operation. Under the sanitizers a sample runs.
TEST_F(Refs3Format, SessionWithoutMemoryAtEachAllocationLeavesAConsistentVolume) {
    static constexpr uint32_t kRows = 20;
    struct Put {
        CFileSystemRefs* v;
        bool fullBand;
        BandFill band;
    };
    auto put = [](void* c, CmsTrCtx* tr) -> api::status_t {
        auto* p = static_cast<Put*>(c);
        if (p->fullBand) {
            p->band = {p->v, true, {}};
            if (api::status_t st = FillBand(&p->band, tr)) return st;
        }
        return PutBlankObjectRows(p->v, tr, 0x900, kRows);
    };
    // Mounts, runs the two operations and closes; failAt counts from the
    // first allocation after the mount (0: none). Returns the session's
    // allocations after the mount.
    auto session = [&](testsupport::ImageDevice* d, bool fullBand, uint64_t failAt, api::status_t* result,
                       bool* refused = nullptr) -> uint64_t {
        unixtest::FailingMemory memory;
        auto* v = static_cast<CFileSystemRefs*>(CreateRefs3FileSystem(&memory, nullptr, &time, nullptr));
        EXPECT_NE(v, nullptr);
        if (!v) return 0;
        d->readOnly = false;
        uint64_t flags = 0;
        EXPECT_EQ(v->Attach(d), api::OK);
        EXPECT_EQ(v->ReInit(0, &flags), api::OK);
        EXPECT_TRUE(v->Mounted());
        const uint64_t mounted = memory.allocations;
        memory.failAt = failAt ? mounted + failAt : 0;
        Put p{v, fullBand, {}};
        *result = v->RunOperation(put, &p);
        // The band's marks that stayed go at once, before anything else is
        // placed, so every count read back is exact. Memory does not fail
        // here; the failure still to come keeps its place in the session.
        bool bandLeft = false;
        uint64_t unmarking = 0;
        if (!p.band.runs.empty()) {
            const uint64_t before = memory.allocations, failAt = memory.failAt;
            memory.failAt = 0;
            auto unmark = [](void* c, CmsTrCtx* tr) -> api::status_t {
                auto* b = static_cast<BandFill*>(c);
                CmsAllocatorBase* third = b->v->PhysicalAllocator();
                for (const RefsRange& r : b->runs) {
                    bool marked = false;
                    if (api::status_t st = third->IsAllocated(tr, r, &marked)) return st;
                    uint64_t freed = 0;
                    if (!marked) continue;
                    if (api::status_t st = third->MarkRange(tr, r, false, true, &freed)) return st;
                    if (freed != r.length) return REFS_DISK_CORRUPT;
                }
                return api::OK;
            };
            bandLeft = v->RunOperation(unmark, &p.band) != api::OK;
            unmarking = memory.allocations - before;
            if (failAt > before) memory.failAt = failAt + unmarking;
        }
        (void)v->RunOperation([](void*, CmsTrCtx*) { return api::OK; }, nullptr);
        // Short of memory, a place is kept for a later give-back, never lost.
        EXPECT_EQ(v->LostNodePlaces(), 0u);
        // A failure in the close leaves the last checkpoint's held places
        // to a close that never came, as a cut there would.
        if (refused)
            *refused = v->RefusesWrites() || bandLeft || v->LostNodePlaces() ||
                       (memory.failAt && memory.failAt > memory.allocations);
        v->Destroy();
        EXPECT_EQ(memory.live, 0);
        return memory.allocations - mounted - unmarking;
    };
    struct Scene {
        const char* name;
        bool fullBand;
    };
    for (const Scene& scene : {Scene{"band with room", false}, Scene{"band full", true}})
        for (const uint32_t cluster : {4096u, 65536u}) {
            SCOPED_TRACE(scene.name);
            SCOPED_TRACE(cluster);
            uint64_t total = 0;
            {
                testsupport::ImageDevice* d = Formatted(cluster);
                ASSERT_NE(d, nullptr);
                api::status_t st = api::OK;
                total = session(d, scene.fullBand, 0, &st);
                ASSERT_EQ(st, api::OK);
                ASSERT_GT(total, 10u);
                if (scene.fullBand) {
                    // The band did grow in the session.
                    Found found;
                    ASSERT_NO_FATAL_FAILURE(ReadBackLatest(d, &found));
                    EXPECT_GT(found.bandGrowth, 0u);
                }
            }
            uint32_t failed = 0, exact = 0;
            for (uint64_t k = 1; k <= total; ++k) {
                if (!testsupport::Picked(k - 1, total, 12)) continue;
                SCOPED_TRACE(k);
                testsupport::ImageDevice* d = Formatted(cluster);
                ASSERT_NE(d, nullptr);
                api::status_t st = api::OK;
                bool refused = false;
                (void)session(d, scene.fullBand, k, &st, &refused);
                if (st) ++failed;
                if (!refused) ++exact;
                // Counts are exact unless the volume stopped taking writes
                // or its close failed (its last checkpoint's held places
                // then stay used).
                Found found;
                found.cut = refused;
                for (uint64_t id = 0x900; id < 0x900 + kRows; ++id) found.probeIds.push_back(id);
                ASSERT_NO_FATAL_FAILURE(ReadBackLatest(d, &found));
                ExpectEachClusterInOneTree(found);
                // All of the operation or none of it; all when it answered
                // success (a failed flush after the change may have landed).
                EXPECT_TRUE(found.probesFound == 0 || found.probesFound == kRows) << found.probesFound;
                EXPECT_TRUE(st != api::OK || found.probesFound == kRows) << found.probesFound;
                if (scene.fullBand) {
                    // Mounted again writable, the volume takes an operation.
                    Volume v = Mount(d, false);
                    ASSERT_TRUE(v->Mounted());
                    EXPECT_EQ(v->RunOperation(
                                  [](void* c, CmsTrCtx* tr) {
                                      return PutBlankObjectRows(static_cast<CFileSystemRefs*>(c), tr, 0xA00, 2);
                                  },
                                  v.get()),
                              api::OK);
                    EXPECT_FALSE(v->RefusesWrites());
                }
            }
            // Most of the session's allocations are the operations' own, and
            // failures that leave counts which must be exact are among them.
            EXPECT_GT(failed, 0u);
            EXPECT_GT(exact, 0u);
        }
}

// Against the pages of a real 4 KiB-cluster volume: a container row has
// the same size and fields (id 2 for the first container, row kind 1, the
// container's length, one range over the disk container), and the object
// table's root carries the same schema ids and root layout.
TEST_F(Refs3Format, RowsLikeARealVolume) {
    const Bytes containerPage = testsupport::ReadWhole<Bytes>(std::string(BC_FIXTURES_DIR) +
                                                              "/refs/refsfor-refs_v314_container_tree_page.bin");
    const Bytes objectPage = testsupport::ReadWhole<Bytes>(std::string(BC_FIXTURES_DIR) +
                                                           "/refs/refsfor-refs_v314_object_table_0x600.bin");
    if (containerPage.size() != 16384 || objectPage.size() != 16384)
        GTEST_SKIP() << "the ReFS page fixtures are missing";
    testsupport::ImageDevice* d = Disk(1024 * kMiB);
    ASSERT_EQ(Format(d, 4096), api::OK);
    Found found;
    ASSERT_NO_FATAL_FAILURE(ReadBack(d, &found));

    CmsNodeView n;
    ASSERT_EQ(RefsParseNode(containerPage.data(), containerPage.size(), &n), api::OK);
    CmsNodeRow row;
    ASSERT_EQ(RefsNodeRowAt(n, 0, false, &row), api::OK);
    const Bytes real(row.view.value, row.view.value + row.view.valueLength);
    const Bytes& ours = found.firstContainer;
    ASSERT_EQ(ours.size(), real.size());
    for (const uint32_t at : {0u, 12u, 24u, 76u})
        EXPECT_EQ(api::GetLe32(ours.data() + at), api::GetLe32(real.data() + at)) << at;
    const size_t range = ours.size() - 16;
    EXPECT_EQ(api::GetLe64(ours.data() + range + 8), api::GetLe64(real.data() + range + 8));
    EXPECT_EQ(api::GetLe64(ours.data() + range), 0u);

    // Every table the new volume registers the real volume registers too,
    // in the same long form without table data.
    CmsNodeView real_;
    ASSERT_EQ(RefsParseNode(objectPage.data(), objectPage.size(), &real_), api::OK);
    std::map<uint64_t, Bytes> realRows;
    for (uint32_t i = 0; i < real_.count; ++i) {
        CmsNodeRow r;
        ASSERT_EQ(RefsNodeRowAt(real_, i, false, &r), api::OK);
        ASSERT_EQ(r.view.keyLength, 16u);
        realRows[api::GetLe64(r.view.key + 8)].assign(r.view.value, r.view.value + r.view.valueLength);
    }
    ASSERT_EQ(found.objectRows.size(), 7u);
    for (const auto& [id, row] : found.objectRows) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(realRows.count(id));
        const Bytes& real = realRows[id];
        EXPECT_EQ(row.first, api::GetLe64(real.data()));
        EXPECT_EQ(row.second, api::GetLe32(real.data() + 20));
    }

    CmsNodeView a, b;
    ASSERT_EQ(RefsParseNode(found.objectRoot.data(), found.objectRoot.size(), &a), api::OK);
    ASSERT_EQ(RefsParseNode(objectPage.data(), objectPage.size(), &b), api::OK);
    CmsRootHeader ra, rb;
    ASSERT_EQ(RefsReadRootHeader(a, &ra), api::OK);
    ASSERT_EQ(RefsReadRootHeader(b, &rb), api::OK);
    EXPECT_EQ(ra.schemaId[0], rb.schemaId[0]);
    EXPECT_EQ(ra.schemaId[1], rb.schemaId[1]);
    EXPECT_EQ(ra.dataOffset, rb.dataOffset);
    EXPECT_EQ(ra.areaSize, rb.areaSize);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.bodyOffset, b.bodyOffset);
}

// blkid and file(1) call a new volume ReFS (they read the boot sector's
// signature only).
TEST_F(Refs3Format, OutsideToolsSeeTheSignature) {
    if (!testsupport::HaveTool("blkid") || !testsupport::HaveTool("file"))
        GTEST_SKIP() << "blkid (util-linux) or file is not installed";
    testsupport::ImageDevice* d = Disk(1024 * kMiB);
    ASSERT_EQ(Format(d, 4096), api::OK);
    std::string out;
    ASSERT_EQ(testsupport::RunCommand("blkid -p -o export " + testsupport::Quote(images.paths.back()), &out), 0);
    EXPECT_NE(out.find("TYPE=ReFS"), std::string::npos) << out;
    ASSERT_EQ(testsupport::RunCommand("file -b " + testsupport::Quote(images.paths.back()), &out), 0);
    EXPECT_NE(out.find("ReFS"), std::string::npos) << out;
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
// sanitizers, always the first and the last) makes the format answer a
// failure, never success, with no memory held, at both cluster sizes. The
// old boot sector survives a failure of the first write; after any other
// but the last no volume is recognised, and when only the last (the backup
// boot sector) fails the primary one is whole. A format after it succeeds
// over the same device.
TEST_F(Refs3Format, AFailedWriteFailsTheFormat) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        testsupport::ImageDevice* d = Disk(1024 * kMiB);
        ASSERT_EQ(Format(d, cluster), api::OK);
        const size_t total = d->writes.size();
        ASSERT_GT(total, 10u);
        const size_t runs = testsupport::Entries(total, 12);
        std::set<size_t> picked{total - 1};
        for (size_t r = 0; r < runs; ++r) picked.insert(r * total / runs);
        for (const size_t k : picked) {
            SCOPED_TRACE(k);
            Bytes old(512);
            uint64_t at = 0;
            ASSERT_EQ(d->ReadBytes(&at, old.data(), old.size(), 0), api::OK);
            d->writes.clear();
            d->failFromWrite = int(k);
            EXPECT_NE(Format(d, cluster), api::OK);
            d->failFromWrite = -1;
            api::MemoryStats st{};
            ASSERT_EQ(mm.GetStats(&st), api::OK);
            EXPECT_EQ(st.currentBytes, 0u) << "nothing held after a failed format";
            Bytes now(512);
            ASSERT_EQ(d->ReadBytes(&at, now.data(), now.size(), 0), api::OK);
            uint8_t sector[REFS_BOOT_READ_BYTES];
            if (k == 0)
                EXPECT_EQ(now, old);
            else
                EXPECT_EQ(RefsReadBoot(d, 3, false, sector, nullptr),
                          k + 1 == total ? api::OK : api::ERR_NOTRECOGNIZED);
        }
        d->writes.clear();
        ASSERT_EQ(Format(d, cluster), api::OK);
        Found found;
        ASSERT_NO_FATAL_FAILURE(ReadBack(d, &found));
    }
}

// The end of the device not cleared (an old volume's backup boot sector
// would survive there) fails the format before any metadata is written.
TEST_F(Refs3Format, UnclearedEndFailsTheFormat) {
    testsupport::ImageDevice* d = Disk(1024 * kMiB);
    d->failOnlyWrite = 1;
    EXPECT_EQ(Format(d, 4096), api::ERR_WRITE);
    EXPECT_LE(d->writes.size(), 2u);
    d->failOnlyWrite = -1;
}

// Memory refused at each allocation in turn (a sample of them under the
// sanitizers): the format answers a failure with nothing held, or (when
// only the mount after it went without) success over a volume that reads
// back clean.
TEST_F(Refs3Format, NoMemoryAtAnyAllocation) {
    for (const uint32_t cluster : {4096u, 65536u}) {
        SCOPED_TRACE(cluster);
        testsupport::ImageDevice* d = Disk(1024 * kMiB);
        unixtest::FailingMemory counted;
        ASSERT_EQ(Format(d, cluster, nullptr, nullptr, 0, &counted), api::OK);
        const uint64_t total = counted.allocations;
        ASSERT_GT(total, 20u);
        const size_t runs = testsupport::Entries(total, 24);
        uint32_t failed = 0;
        for (size_t r = 0; r < runs; ++r) {
            const uint64_t k = 1 + r * (total - 1) / (runs - 1);
            SCOPED_TRACE(k);
            unixtest::FailingMemory fm;
            fm.failAt = k;
            const api::status_t st = Format(d, cluster, nullptr, nullptr, 0, &fm);
            EXPECT_EQ(fm.live, 0) << "memory held after the format";
            if (st) {
                ++failed;
                continue;
            }
            Found found;
            ASSERT_NO_FATAL_FAILURE(ReadBack(d, &found));
        }
        EXPECT_GT(failed, runs / 2);
    }
}

} // namespace
// A full band in a session whose global allocator has free space only
// scattered: single clusters (every other one mid-way through each group),
// or pairs of clusters at 4 KiB where a node takes four. The band grows by
// an unbroken run further on, or by pieces that still make whole nodes, so
// its nodes find room and the operation succeeds. Once both sets of marks
// are taken away, read from the device, every tree walks clean, no cluster
// is in two trees, and the volume mounts writable again.
TEST_F(Refs3Format, FullBandGrowsPastScatteredFreeSpace) {
    struct Scene {
        BandFill band;
        uint64_t group;
        bool pairs;                        // free space left only in pairs
        std::vector<RefsRange> scattered;  // marked used, then free again
    };
    auto body = [](void* c, CmsTrCtx* tr) -> api::status_t {
        auto* s = static_cast<Scene*>(c);
        if (api::status_t st = FillBand(&s->band, tr)) return st;
        CmsAllocatorBase* g = s->band.v->GlobalAllocator();
        if (s->band.used) {
            s->scattered.clear();
            const uint64_t n = s->band.v->ClusterCount();
            auto note = [&](uint64_t at) -> api::status_t {
                bool u = true;
                if (api::status_t st = g->IsAllocated(tr, {at, 1}, &u)) return st;
                if (u) return api::OK;
                if (!s->scattered.empty() && s->scattered.back().start + s->scattered.back().length == at)
                    ++s->scattered.back().length;
                else
                    s->scattered.push_back({at, 1});
                return api::OK;
            };
            if (s->pairs) {
                for (uint64_t at = 0; at < n; at += 4)
                    for (uint64_t c = at; c < std::min(at + 2, n); ++c)
                        if (api::status_t st = note(c)) return st;
            } else {
                for (uint64_t k = 0; k < n / s->group; ++k)
                    for (uint64_t at = k * s->group + s->group / 2, taken = 0; taken < 16 && at < n; at += 2) {
                        const size_t before = s->scattered.size();
                        if (api::status_t st = note(at)) return st;
                        taken += s->scattered.size() - before;
                    }
            }
        }
        for (const RefsRange& r : s->scattered) {
            uint64_t marked = 0;
            if (api::status_t st = g->MarkRange(tr, r, s->band.used, true, &marked)) return st;
            if (marked != r.length) return REFS_DISK_CORRUPT;
        }
        return api::OK;
    };
    struct Case {
        uint32_t cluster;
        bool pairs;
    };
    for (const Case& c : {Case{4096, false}, Case{65536, false}, Case{4096, true}}) {
        SCOPED_TRACE(testing::Message() << c.cluster << (c.pairs ? " pairs" : " singles"));
        testsupport::ImageDevice* d = Formatted(c.cluster);
        ASSERT_NE(d, nullptr);
        {
            // The first writable mount makes the root directory.
            Volume v = Mount(d, false);
            ASSERT_TRUE(v->Mounted());
        }
        Scene scene{{nullptr, true, {}}, (64 * kMiB) / c.cluster, c.pairs, {}};
        for (const bool used : {true, false}) {
            SCOPED_TRACE(used);
            Volume v = Mount(d, false);
            ASSERT_TRUE(v->Mounted());
            scene.band.v = v.get();
            scene.band.used = used;
            ASSERT_EQ(v->RunOperation(body, &scene), api::OK);
            EXPECT_FALSE(v->RefusesWrites());
            ASSERT_FALSE(scene.band.runs.empty());
            ASSERT_FALSE(scene.scattered.empty());
        }
        Found found;
        ASSERT_NO_FATAL_FAILURE(ReadBackLatest(d, &found));
        EXPECT_GT(found.bandGrowth, 0u);
        ExpectEachClusterInOneTree(found);
        Volume v = Mount(d, false);
        ASSERT_TRUE(v->Mounted());
        EXPECT_FALSE(v->RefusesWrites());
        EXPECT_FALSE(v->ReadOnly());
    }
}
