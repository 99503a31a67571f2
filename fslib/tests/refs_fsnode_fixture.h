// The ReFS v3 object-node tests' volume: directory tables registered with
// an object table over a memory device, attribute tables in their rows, and
// a data volume for the files' streams, with row dumps for comparisons.
#pragma once
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refsbnode.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfsnode.h"
#include "fslib/refsnode.h"
#include "fslib/refsobjectrows.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsstream.h"
#include "imagedevice.h"
#include "refs_test_tables.h"
#include "refs_volume_fixture.h"

namespace refsnodetest {

using namespace VORN;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::pair<Bytes, Bytes>>;
using Tables = std::map<uint64_t, Rows>;

// Row keys as text and a value checksum, for readable differences.
inline std::string Show(const Tables& all) {
    std::string s;
    for (const auto& [id, rows] : all) {
        s += "table " + std::to_string(id) + ":";
        for (const auto& [k, v] : rows) {
            s += " [";
            for (uint8_t b : k) s += (b >= 0x20 && b < 0x7F) ? char(b) : '.';
            // The sum is base 31 and wraps at 32 bits: a value of bytes 1, 2 gives 1 * 31 + 2 and
            // prints as "#2/33". It tells differing rows apart in a message; equality is for the
            // rows themselves.
            uint32_t sum = 0;
            for (uint8_t b : v) sum = sum * 31 + b;
            s += " #" + std::to_string(v.size()) + "/" + std::to_string(sum) + "]";
        }
        s += "\n";
    }
    return s;
}

inline const uint16_t* U(const char16_t* s) { return reinterpret_cast<const uint16_t*>(s); }

// Start value of the fixture's clock, fixed so that times taken from Now() do not vary between
// runs.
constexpr int64_t kClock = 0x01DD14614CEA255A;

// The buffer is sized by RefsNameKeySize() before RefsNameKey() fills it. Dir() keys its link rows
// with this, so the same call finds such a row again in a dump.
inline Bytes Key(const std::u16string& name, uint16_t kind) {
    Bytes k(RefsNameKeySize(uint32_t(name.size())));
    RefsNameKey(kind, reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size()), k.data());
    return k;
}

inline Bytes IdKey(uint64_t n) {
    Bytes k(REFS_ID_KEY_SIZE);
    RefsIdKey(n, k.data());
    return k;
}

// `units` counts 16-bit units, not bytes, so p must have 2 * units readable bytes: 41 00 42 00
// with units = 2 gives "AB".
inline std::u16string Units(const uint8_t* p, uint32_t units) {
    std::u16string s;
    for (uint32_t i = 0; i < units; ++i) s.push_back(char16_t(api::GetLe16(p + 2 * i)));
    return s;
}

// The fixture is itself the volume its nodes call back into: NewNode() hands them `this`, and the
// overrides below serve tables from `directories`. It owns every node made through NewNode() and
// one reference to each directory table.
class RefsFsNode : public refstest::VolumeFixture, public CRefsNodeVolume {
protected:
    void SetUp() override {
        // A fatal failure inside SetUpVolume() only leaves that function; the macro makes SetUp()
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(SetUpVolume(1024));
        // Directory tables take their numbers from here, four apiece: with no other taker the
        // first gets 16 to 19, the next 20 to 23.
        host.next = 16;
        space.freeClusters = 1 << 20;
        objects = std::make_unique<CmsObjectTable>(&mm, &space, &volume.checksum, 4u);
    }
    void TearDown() override {
        // Newest first, so a node goes before the parent that was created ahead of it and passed
        // to its Open().
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) delete *it;
        nodes.clear();
        for (auto& [id, t] : directories) {
            // This still needs the transaction, so the tables are let go before TearDownVolume().
            t->ReleaseCachedNodes(tr.get());
            t->UnlistAll();
            t->Release();
        }
        directories.clear();
        TearDownVolume();
        // Last, because the tables' composites were given this object's plain pointer.
        objects.reset();
    }

    // The volume as the nodes see it.
    api::status_t OpenDirectoryTable(CmsTrCtx* t, uint64_t directoryId, bool create, CmsBPlusTable** out) override {
        // Either way out, the caller gets a reference of its own and must release it; `create`
        // matters only for an id not yet in the map.
        auto it = directories.find(directoryId);
        if (it != directories.end()) {
            it->second->AddRef();
            *out = it->second;
            return api::OK;
        }
        if (!create) return REFS_NOT_FOUND;
        // The root reference holds four consecutive u64 numbers in bytes 0 to 31, then an 8 at
        // byte 35.
        Bytes ref(40, 0);
        for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, host.next + i);
        ref[32 + 3] = 8;
        // Moved on before the table is opened, so a failed open uses up its four numbers and no
        // later table shares them.
        host.next += 4;
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &host, ref.data(),
                                                                     uint32_t(ref.size()), 4u);
        // Registered as the volume registers its directory tables, so that
        // a change reserves the rewrite of their object-table row.
        composite->SetObjectTable(objects.get());
        auto* table = CmsTable::New<CmsBPlusTable>(&mm, schemas.Find(0x130), composite, false);
        composite->Release();
        const uint64_t identity[2] = {0, directoryId};
        if (api::status_t st = table->OpenTable(t, {false, identity, 0, nullptr, false})) {
            table->Release();
            return st;
        }
        // The map keeps the reference New() gave, which TearDown() drops; the AddRef() below is
        // the caller's. A table that failed to open never gets here, so the next call tries
        // afresh.
        directories[directoryId] = table;
        table->AddRef();
        *out = table;
        return api::OK;
    }
    api::status_t OpenEmbeddedTable(CmsTrCtx* t, CmsBPlusTable* parent, const CmsRow& key, bool existing,
                                     CmsBPlusTable** out) override {
        if (failEmbedded) {
            *out = nullptr;
            // Returns the planned status and resets it to api::OK in one step, so the following
            // call opens its table normally.
            return std::exchange(failEmbedded, api::OK);   // once
        }
        return RefsOpenAttributeTable(&mm, &schemas, t, parent, key, existing, out);
    }
    int64_t Now() override { return clock; }
    bool ReadOnly() const override { return readOnly; }

    // The fixture deletes the node in TearDown(); a test that wants it gone sooner must use
    // Forget(), not delete.
    CRefsNode* NewNode(uint64_t fileNumber, uint64_t directoryId) {
        nodes.push_back(new CRefsNode(&mm, this, fileNumber, directoryId));
        return nodes.back();
    }
    void Forget(CRefsNode* n) {
        for (auto it = nodes.begin(); it != nodes.end(); ++it)
            if (*it == n) {
                // Taken off the list before the delete, or TearDown() would delete it a second
                // time. The loop must stop here, as erase() invalidates the iterator.
                nodes.erase(it);
                break;
            }
        delete n;
    }

    CRefsNode* Root() {
        CRefsNode* root = NewNode(0, REFS_ROOT_DIRECTORY_ID);
        // EXPECT rather than ASSERT here and in the other helpers that return a value: ASSERT
        // needs a void function. After a failure the helper therefore carries on.
        EXPECT_EQ(root->Open(tr.get(), nullptr, 0, nullptr, false, false, nullptr, false), api::OK);
        EXPECT_EQ(root->AddIndexRoot(tr.get()), api::OK);
        return root;
    }
    // A directory as its creator lays it out: own tables, name link, index
    // root, and the link row in the parent.
    CRefsNode* Dir(CRefsNode* parent, const std::u16string& name, uint64_t id) {
        // A directory has file number 0 and an id of its own, whereas File() pairs a number taken
        // from the parent with the parent's id.
        CRefsNode* d = NewNode(0, id);
        const auto* u = reinterpret_cast<const uint16_t*>(name.data());
        EXPECT_EQ(d->Open(tr.get(), u, uint32_t(name.size()), nullptr, false, false, parent, false), api::OK);
        EXPECT_EQ(d->AddNameLink(tr.get(), 0), api::OK);
        EXPECT_EQ(d->AddIndexRoot(tr.get()), api::OK);
        RefsDirLink link;
        d->BuildDirLink(&link);
        uint8_t value[REFS_DIRLINK_SIZE];
        RefsPutDirLink(link, value);
        const Bytes key = Key(name, REFS_ENTRY_DIRECTORY);
        EXPECT_EQ(parent->DirectoryTable()->Insert(tr.get(), {uint32_t(key.size()), key.data(), sizeof(value), value}, 0,
                                                   0, nullptr, nullptr),
                  api::OK);
        return d;
    }
    CRefsNode* File(CRefsNode* parent, const std::u16string& name) {
        uint64_t number = 0;
        // Taken first, because both the node and its id row are built from this number.
        EXPECT_EQ(parent->TakeFileNumber(tr.get(), &number), api::OK);
        CRefsNode* f = NewNode(number, parent->DirectoryId());
        const auto* u = reinterpret_cast<const uint16_t*>(name.data());
        EXPECT_EQ(f->Open(tr.get(), u, uint32_t(name.size()), parent->DirectoryTable(), false, true, parent, false),
                  api::OK);
        EXPECT_EQ(f->AddDataRow(tr.get(), 0), api::OK);
        // Ties the number to the name key within the parent; NameKey() is asked for only after
        // Open() has given the node its name.
        EXPECT_EQ(CRefsNode::SetIdRow(tr.get(), parent, number, f->NameKey(), 0, 0), api::OK);
        return f;
    }

    Rows Dump(CmsBPlusTable* t) {
        Rows rows;
        CmsRowBuffer* out = tr->AllocRowBuffer();
        auto* cur = CmsTableCursor::New<CmsMatchAllCursor>(&mm);
        const Bytes low(4, 0);
        cur->table = t;
        cur->schema = t->schema;
        cur->start = {uint32_t(low.size()), low.data()};
        api::status_t st = t->ReadNext(tr.get(), cur, REFS_READ_FORWARD, out, false);
        // Only the first read starts from cur->start; the later ones continue from the cursor's
        // place.
        for (; st == api::OK; st = t->ReadNext(tr.get(), cur, REFS_READ_FORWARD | REFS_READ_CONTINUE, out, false)) {
            const CmsRow& v = out->View();
            // Copied, because the next ReadNext() reuses the same row buffer.
            rows.emplace_back(Bytes(v.key, v.key + v.keyLength), Bytes(v.value, v.value + v.valueLength));
        }
        // Any other status also ends the loop; it fails here, and the rows read so far are still
        // returned.
        EXPECT_EQ(st, REFS_END_OF_WALK);
        t->CloseCursor(tr.get(), cur);
        // The cursor's memory came from mm, so it is destroyed and freed by hand, after the table
        // has closed it.
        cur->~CmsMatchAllCursor();
        mm.Free(cur);
        tr->FreeRowBuffer(out);
        return rows;
    }
    Tables DumpAll() {
        Tables all;
        // Covers just the tables opened so far, in id order, so two dumps can be compared with ==.
        for (auto& [id, t] : directories) all[id] = Dump(t);
        return all;
    }
    // The result points into `rows` and is null when no key matches byte for byte; keep the dump
    // in a variable while using it.
    const Bytes* Find(const Rows& rows, const Bytes& key) {
        for (const auto& r : rows)
            if (r.first == key) return &r.second;
        return nullptr;
    }
    // The id row of a directory, decoded.
    ::testing::AssertionResult IdRow(uint64_t dir, uint64_t number, RefsIdRow* out, Bytes* keep) {
        const Rows rows = Dump(directories.at(dir));
        const Bytes* v = Find(rows, IdKey(number));
        if (!v) return ::testing::AssertionFailure() << "no id row " << number << " in " << dir;
        *keep = *v;
        if (RefsParseIdValue(keep->data(), uint32_t(keep->size()), out))
            return ::testing::AssertionFailure() << "id row does not parse";
        return ::testing::AssertionSuccess();
    }
    RefsStdInfo Info(CRefsNode* n) {
        uint8_t record[REFS_STDINFO_SIZE];
        RefsStdInfo s{};
        EXPECT_EQ(n->ReadStdInfo(tr.get(), record), api::OK);
        EXPECT_EQ(RefsGetStdInfo(record, sizeof(record), &s), api::OK);
        return s;
    }

    refstest::MapHost host;
    CmsSpaceReserve space;
    std::unique_ptr<CmsObjectTable> objects;
    std::map<uint64_t, CmsBPlusTable*> directories;
    std::vector<CRefsNode*> nodes;
    int64_t clock = kClock;
    bool readOnly = false;
    api::status_t failEmbedded = api::OK;
};


// The data clusters under a file's stream: a device of their own, first-fit
// runs of at most `maxRun` clusters (so data crosses extents). Each taken and
// each freed run holds an undo record: freed runs become free only when the
// transaction commits, taken runs go back when it (or a savepoint) rolls back,
// so a rollback that handed clusters out twice shows in the used count.
class DataVolume final : public CmsStreamVolume, private CmsUndoOwner {
public:
    DataVolume(api::IMemoryManager* mm, uint64_t clusters)
        : CmsUndoOwner(mm), dev(Bytes(clusters * 4096, 0)), used(clusters, false) {
        clusterCount = clusters;
        // Cluster 0 is never handed out; UsedClusters() subtracts it again.
        used[0] = true;
    }
    api::status_t ClusterIo(CmsTrCtx*, uint64_t cluster, uint64_t count, uint8_t* buffer, bool write) override {
        if (cluster + count > clusterCount) return api::ERR_INVALIDARG;
        const uint64_t at = cluster * 4096, n = count * 4096;
        return write ? dev.WriteBytes(&at, buffer, n, 0) : dev.ReadBytes(&at, buffer, n, 0);
    }
    api::status_t Allocate(CmsTrCtx* tr, uint64_t* hint, uint64_t count, uint32_t, uint32_t, RefsRun runs[4],
                           uint32_t* runCount) override {
        *runCount = 0;
        // The search starts at cluster 1 each time and only writes the hint. After a run, the
        // loop's own ++c skips one more cluster, so runs do not touch: on an empty volume, 5
        // clusters with maxRun 2 come as {1, 2}, {4, 2}, {7, 1}.
        for (uint64_t c = 1; c < clusterCount && count && *runCount < 4; ++c) {
            if (used[c]) continue;
            uint64_t n = 0;
            while (c + n < clusterCount && !used[c + n] && n < count && n < maxRun) used[c + n] = true, ++n;
            runs[(*runCount)++] = {c, n};
            if (api::status_t st = Hold(tr, runs[*runCount - 1], kTaken)) return st;
            count -= n;
            c += n;
            *hint = c;
        }
        // Fewer clusters than asked still count as success, since four runs of maxRun is the
        // limit; the caller must add up the runs and ask again.
        return *runCount ? api::OK : REFS_DISK_FULL;
    }
    api::status_t DeferRelease(CmsTrCtx* tr, const RefsRun& run, bool) override {
        for (uint64_t i = 0; i < run.count; ++i) EXPECT_TRUE(used[run.first + i]) << "freed twice " << run.first + i;
        // The clusters stay marked until CommitUndo(), so Allocate() cannot give them away while a
        // rollback may still need their data.
        return Hold(tr, run, kFreed);
    }
    api::status_t Translate(CmsTrCtx*, uint64_t*, uint64_t*, uint32_t) override { return api::OK; }
    // `failSteps` > 0: that many commit steps fail as with a full log.
    api::status_t CommitStep(CmsTrCtx* tr) override {
        if (failSteps) {
            --failSteps;
            return REFS_LOG_FULL;
        }
        return tr->Commit();
    }
    api::status_t EndTransaction(CmsTrCtx* tr) override { return tr->End(); }
    uint64_t UsedClusters() const { return uint64_t(std::count(used.begin(), used.end(), true)) - 1; }

    testsupport::ImageDevice dev;
    std::vector<bool> used;
    uint64_t maxRun = 2;
    uint32_t failSteps = 0;

private:
    static constexpr uint32_t kType = 16;   // the transaction hands it to the owner on commit
    static constexpr uint8_t kTaken = 0, kFreed = 1;
    void Mark(uint64_t first, uint64_t count, bool value) {
        for (uint64_t i = 0; i < count; ++i) used[first + i] = value;
    }
    api::status_t Hold(CmsTrCtx* tr, const RefsRun& run, uint8_t what) {
        CmsUndoRecord* r = tr->NewUndoRecord(this, kType, 17, 0);
        if (!r) return api::ERR_NOMEMORY;
        // With no real record there will be no callback at commit, so a freed run is cleared at
        // once; a taken run is already marked.
        if (r == REFS_UNDO_DUMMY) {
            if (what == kFreed) Mark(run.first, run.count, false);
            return api::OK;
        }
        // The 17 bytes: first cluster at 0, count at 8, taken or freed at 16. Both undo callbacks
        // read this layout.
        api::PutLe64(r->data, run.first);
        api::PutLe64(r->data + 8, run.count);
        r->data[16] = what;
        tr->PushUndoRecord(r, nullptr, nullptr);
        return api::OK;
    }
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord* r) override {
        // A taken run needs nothing here, as Allocate() marked it already.
        if (r->type == kType && r->data[16] == kFreed) Mark(api::GetLe64(r->data), api::GetLe64(r->data + 8), false);
        return api::OK;
    }
    api::status_t RollbackUndo(CmsTrCtx*, CmsUndoRecord* r) override {
        // The mirror case: a freed run was never unmarked, so only taken runs change.
        if (r->type == kType && r->data[16] == kTaken) Mark(api::GetLe64(r->data), api::GetLe64(r->data + 8), false);
        return api::OK;
    }
};

inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // The i * 7 part repeats every 256 bytes, so i >> 12 sets neighbouring 4096-byte clusters
    // apart: with seed 0, byte 0 is 0, byte 1 is 7 and byte 4096 is 1. A swapped cluster thus
    // shows.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 12));
    return b;
}

class RefsFsNodeData : public RefsFsNode {
protected:
    CRefsNode* DataFile(CRefsNode* parent, const std::u16string& name) {
        CRefsNode* f = File(parent, name);
        EXPECT_EQ(f->OpenDataStream(tr.get(), &data, true, 0), api::OK);
        return f;
    }
    Bytes Read(CRefsNode* f, uint64_t offset, uint64_t n) {
        // Filled with 0xCC so that bytes counted as read but never written stand out; the result
        // is cut to the count, so a short read gives a shorter buffer.
        Bytes b(n, 0xCC);
        uint64_t count = 0;
        EXPECT_EQ(f->ReadData(tr.get(), offset, b.data(), n, &count), api::OK);
        b.resize(count);
        return b;
    }
    // 2 MiB, of which 511 clusters can be handed out. TearDown() deletes the nodes before this
    // member is destroyed, so their streams never outlive it.
    DataVolume data{&mm, 512};
};

} // namespace refsnodetest
