// A stand-in for the volume the ReFS log manager serves, shared by the log
// tests and fuzz targets: a memory device, B+ tables made on first open (of
// the schema the path key names) and kept by name, stream services that
// note the runs freed, object LSNs from a map, and a record of the
// checkpoints asked for.
#pragma once
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsbplus.h"
#include "fslib/refscomposite.h"
#include "fslib/refslogrefs.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/refsstream.h"
#include "fslib/refstrctx.h"
#include "imagedevice.h"
#include "refs_log_builder.h"
#include "refs_test_tables.h"

namespace refslogtest {

using namespace VORN;
// Open uses this schema when the caller names none, and NewTable falls back to its record when the
// schema asked for is not in the list.
constexpr uint32_t kSchema = 0x150;

// The same instant on every call, so whatever is stamped from it repeats from run to run. Release
// does nothing because Host holds the object as a plain member.
class FixedTime final : public api::ITime {
public:
    uint64_t GetTime() override { return 132223104000000000ull; }
    int32_t GetTimeZoneBias() override { return 0; }
    void Release() override {}
};

// Freed runs waiting on the transaction, one undo record each: noted in
// `freed` when it commits, dropped when it rolls back.
class PendingRuns final : public CmsUndoOwner {
public:
    static constexpr uint32_t kType = 16;   // a type the transaction hands to its owner on commit
    PendingRuns(api::IMemoryManager* mm, std::vector<RefsRun>* freed) : CmsUndoOwner(mm), m_freed(freed) {}
    api::status_t Queue(CmsTrCtx* tr, const RefsRun& run) {
        // Three answers are possible: null when memory is short, REFS_UNDO_DUMMY when no record is
        // kept, or a record with 16 bytes of room for the run.
        CmsUndoRecord* r = tr->NewUndoRecord(this, kType, 16, 0);
        if (!r) return api::ERR_NOMEMORY;
        if (r == REFS_UNDO_DUMMY) {
            m_freed->push_back(run);   // nothing can undo it
            return api::OK;
        }
        // First cluster at byte 0, count at byte 8, the layout CommitUndo reads back. The bytes
        // are filled in before the record is pushed.
        api::PutLe64(r->data, run.first);
        api::PutLe64(r->data + 8, run.count);
        tr->PushUndoRecord(r, nullptr, nullptr);
        return api::OK;
    }
    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord* r) override {
        // Checking type and length first keeps the two 8-byte reads inside the record's data.
        if (r->type == kType && r->length >= 16) m_freed->push_back({api::GetLe64(r->data), api::GetLe64(r->data + 8)});
        return api::OK;
    }
    // Queue left `freed` alone when it made the record, so a rollback has nothing to take out of
    // it.
    api::status_t RollbackUndo(CmsTrCtx*, CmsUndoRecord*) override { return api::OK; }

private:
    std::vector<RefsRun>* m_freed;
};

// What a replayed stream change needs of the volume: no allocation (replay
// only frees and switches rows), freed runs noted once their transaction
// commits.
class StreamServices final : public CmsStreamVolume {
public:
    // The cluster count is a fixed 1048576, whatever image size Env::Start was given. m_pending
    // keeps the address of `freed`, so both must live in the same object.
    explicit StreamServices(api::IMemoryManager* mm) : m_pending(mm, &freed) { clusterCount = 1 << 20; }
    // A replay that tries to move stream data through the volume gets an error here instead of
    // passing unnoticed.
    api::status_t ClusterIo(CmsTrCtx*, uint64_t, uint64_t, uint8_t*, bool) override { return api::ERR_INVALIDARG; }
    api::status_t Allocate(CmsTrCtx*, uint64_t*, uint64_t, uint32_t, uint32_t, RefsRun[4], uint32_t* n) override {
        *n = 0;
        return REFS_DISK_FULL;
    }
    api::status_t DeferRelease(CmsTrCtx* tr, const RefsRun& run, bool reserved) override {
        // A reserved run succeeds without a trace; only unreserved ones are queued and can turn up
        // in `freed`.
        return reserved ? api::OK : m_pending.Queue(tr, run);
    }
    // Leaves the cluster numbers as they came, so virtual and real addresses are the same here.
    api::status_t Translate(CmsTrCtx*, uint64_t*, uint64_t*, uint32_t) override { return api::OK; }
    api::status_t CommitStep(CmsTrCtx* tr) override { return tr->Commit(); }
    api::status_t EndTransaction(CmsTrCtx* tr) override { return tr->End(); }
    std::vector<RefsRun> freed;

private:
    PendingRuns m_pending;
};

// Answers the log manager from public fields that a test sets beforehand, and notes the calls for
// the test to inspect afterwards. The table pointers in its maps are borrowed: Env::made holds the
// references, and Env::Stop empties the maps once it has released the tables.
class Host final : public CRefsLogHost {
public:
    CmsVolumeIo* Io() override { return io; }
    api::ITime* Time() override { return &time; }
    bool MountedReadOnly() override { return readOnly; }
    void SetCheckpointLsn(uint64_t lsn) override { checkpointLsn = lsn; }
    api::status_t RequestCheckpoint(uint32_t flags) override {
        checkpoints.push_back(flags);
        // Only a request with flags 0x11 can be made to fail; others are noted and succeed.
        return flags == 0x11 ? checkpointFails : api::OK;
    }
    uint64_t CheckpointAllocationGeneration() override { return generation; }
    uint64_t* ObjectIdPair() override { return pair; }
    CmsRangeTable* LogRanges() override { return logRanges.get(); }
    // The lookup is by exact key, not by containment: with one entry at 64, vcn 64 is found and 65
    // is not. On a miss the outputs are left untouched.
    bool ContainerRange(uint64_t vcn, RefsRange* out, uint32_t* flags) override {
        auto it = containers.find(vcn);
        if (it == containers.end()) return false;
        *out = it->second.first;
        *flags = it->second.second;
        return true;
    }
    api::status_t ObjectLsn(CmsTrCtx*, uint64_t, uint64_t second, bool* found, uint64_t* lsn) override {
        // Runs before the lookup, so the hook can still change objectLsns for this very answer.
        if (atDecision) atDecision();
        auto it = objectLsns.find(second);
        *found = it != objectLsns.end();
        *lsn = *found ? it->second : 0;
        // An unknown object is not an error: the status is OK, with found false and an LSN of 0.
        return api::OK;
    }
    api::status_t OpenTopTable(CmsTrCtx* tr, uint32_t schema, uint64_t id, bool create, CmsTable** out,
                               CmsBPlusTable** bplus) override {
        // A created object gets its row, as the volume's object table would.
        if (create) objectLsns.emplace(id, 0);
        // The name is the id as eight little-endian bytes. The schema is not part of it, so a
        // second open of the same id gets the first table whatever schema it names.
        return Open(tr, refslogtest::U64s({id}), create, out, bplus, schema);
    }
    api::status_t OpenChildTable(CmsTrCtx* tr, CmsTable* parent, uint32_t schema, const uint8_t* key,
                                 uint32_t length, bool create, CmsTable** out, CmsBPlusTable** bplus) override {
        // The parent must have come from Open on this host, since `at` throws for a table without
        // a name.
        Bytes name = names.at(parent);
        // With the separator a child's name has at least nine bytes, so it cannot equal the
        // eight-byte name of a top-level table.
        name.push_back('/');
        name.insert(name.end(), key, key + length);
        return Open(tr, name, create, out, bplus, schema);
    }
    CmsStreamVolume* StreamVolume() override { return streams; }
    bool IsCachedTable(CmsTable* t) override { return cached.count(t) != 0; }
    void DropCachedTable(CmsTable* t) override { dropped.push_back(t); }
    api::status_t FlushTable(CmsTrCtx*, CmsTable*, uint32_t mode) override {
        flushes.push_back(mode);
        if (mode != 1) return api::OK;
        // This call is already in `flushes`, so it counts itself: with flushesGood at 2, the third
        // mode-1 flush is the first to answer flushFails.
        return std::count(flushes.begin(), flushes.end(), 1u) > flushesGood ? flushFails : api::OK;
    }
    // Only counted. The table stays open under its name until Env::Stop, so a later open finds the
    // same one with its rows.
    void ReleaseTable(CmsTrCtx*, CmsTable*) override { ++released; }
    api::status_t TablesReplayed(CmsTrCtx* tr) override { return replayed ? replayed(tr) : api::OK; }
    void TablesTakenBack(CmsTrCtx* tr) override {
        if (takenBack) takenBack(tr);
    }

    api::status_t Open(CmsTrCtx* tr, const Bytes& name, bool create, CmsTable** out, CmsBPlusTable** bplus,
                       uint32_t schema = kSchema) {
        // Counts attempts, including those that end in REFS_NOT_FOUND.
        ++opens;
        auto it = tables.find(name);
        if (it == tables.end()) {
            if (!create) return REFS_NOT_FOUND;
            // At the limit nothing is made: with maxTables at 64, a 65th name gets REFS_NOT_FOUND,
            // the same answer as when `make` fails. Tables already known still open.
            CmsBPlusTable* made = tables.size() < maxTables ? make(tr, schema) : nullptr;
            if (!made) return REFS_NOT_FOUND;
            it = tables.emplace(name, made).first;
            // The reverse map lets OpenChildTable build a child's name from the parent's pointer.
            names[it->second] = name;
        }
        *out = it->second;
        *bplus = it->second;
        return api::OK;
    }

    CmsVolumeIo* io = nullptr;
    FixedTime time;
    bool readOnly = false;
    uint64_t checkpointLsn = 0, generation = 5;
    // Handed out by address, so the caller can change it in place; Env::Start puts these values
    // back.
    uint64_t pair[2] = {0, 0x600};
    std::vector<uint32_t> checkpoints, flushes;
    std::unique_ptr<CmsRangeTable> logRanges;
    std::map<uint64_t, uint64_t> objectLsns;
    std::map<Bytes, CmsBPlusTable*> tables;
    std::map<CmsTable*, Bytes> names;
    std::function<CmsBPlusTable*(CmsTrCtx*, uint32_t)> make;
    CmsStreamVolume* streams = nullptr;
    std::set<CmsTable*> cached;
    std::vector<CmsTable*> dropped;
    api::status_t flushFails = api::OK, checkpointFails = api::OK;
    long flushesGood = 0;   // mode-1 flushes that succeed before flushFails is answered
    std::map<uint64_t, std::pair<RefsRange, uint32_t>> containers;
    std::function<void()> atDecision;   // the redo pass asks for an object's LSN
    // What the host reads again from its tables after the redo, and after a
    // refusal's rollback.
    std::function<api::status_t(CmsTrCtx*)> replayed;
    std::function<void(CmsTrCtx*)> takenBack;
    int opens = 0, released = 0;
    size_t maxTables = 64;
};

// What the tables need of the volume: started over an image of `bytes` zeros.
struct Env {
    // Builds from the bottom up, as each piece takes pointers to earlier ones: device, cache,
    // schemas, transaction, then the host's state. False means the cache or the schema list
    // failed. It does not touch `made`, so call Stop before starting again.
    bool Start(size_t bytes, uint32_t signature) {
        volume = CmsVolumeIo{};
        volume.memMgr = &mm;
        volume.volumeSignature = signature;
        dev = std::make_unique<testsupport::ImageDevice>(Bytes(bytes, 0));
        volume.device = dev.get();
        cache = std::make_unique<CmsNodeCache>(&volume);
        if (cache->Init()) return false;
        schemas = std::make_unique<CmsSchemaTable>(&mm, &volume);
        CmsTransactionCore core(&mm, &volume);
        if (schemas->Load(&core)) return false;
        schemas->AddBuiltins(&core);
        volume.schemas = schemas.get();
        tr = std::make_unique<CmsTrCtx>(&mm, &volume, cache.get());
        host.io = &volume;
        host.logRanges = std::make_unique<CmsRangeTable>(&mm, CmsRangeTable::kConstant);
        host.tables.clear();
        host.names.clear();
        host.checkpoints.clear();
        host.flushes.clear();
        host.objectLsns.clear();
        host.opens = host.released = 0;
        host.readOnly = false;
        host.streams = &streams;
        streams.freed.clear();
        host.cached.clear();
        host.dropped.clear();
        host.flushFails = host.checkpointFails = api::OK;
        host.flushesGood = 0;
        host.containers.clear();
        host.atDecision = nullptr;
        host.pair[0] = 0;
        host.pair[1] = 0x600;
        // The lambda holds `this`, so the Env must stay at its address while the host can make
        // tables.
        host.make = [this](CmsTrCtx* t, uint32_t schema) { return NewTable(t, schema); };
        return true;
    }
    // Takes things down in reverse: the tables give up their cached nodes while the transaction
    // and cache still exist, then the transaction ends, and the cache and schemas go last. The
    // device is kept, so the image can still be read.
    void Stop() {
        for (CmsBPlusTable* t : made) {
            t->ReleaseCachedNodes(tr.get());
            t->UnlistAll();
            t->Release();
        }
        made.clear();
        // Start may have failed before the transaction was made; `made` is then empty too, so the
        // loop above did not need it.
        if (tr) (void)tr->End();
        tr.reset();
        cache.reset();
        host.logRanges.reset();
        host.tables.clear();
        host.names.clear();
        schemas.reset();
    }
    // A table of the schema (the log tests' own when the list has none).
    CmsBPlusTable* NewTable(CmsTrCtx* t, uint32_t schema = kSchema) {
        const uint8_t* record = schemas->Find(schema);
        Bytes ref(40, 0);
        // Numbers the root by how many tables exist: the first gets 100 to 103, the second 104 to
        // 107, so tables alive together never share one.
        for (int i = 0; i < 4; ++i) api::PutLe64(ref.data() + 8 * i, 100 + 4 * made.size() + i);
        ref[32 + 3] = 8;
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, cache.get(), &nodes, ref.data(),
                                                                     uint32_t(ref.size()), 4u);
        auto* table = CmsTable::New<CmsBPlusTable>(&mm, record ? record : schemas->Find(kSchema), composite, false);
        composite->Release();
        const uint64_t identity[2] = {0, 0x700 + made.size()};
        // Listed before it is opened, so that Stop also releases a table whose open fails. The
        // identity above was taken from the size before this, giving 0x700 to the first table and
        // 0x701 to the second.
        made.push_back(table);
        if (table->OpenTable(t, {false, identity, 0, nullptr, false})) return nullptr;
        return table;
    }

    // Declared first so that it is destroyed last: the members below take its address and may give
    // memory back as they go.
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
    std::unique_ptr<testsupport::ImageDevice> dev;
    std::unique_ptr<CmsNodeCache> cache;
    std::unique_ptr<CmsSchemaTable> schemas;
    std::unique_ptr<CmsTrCtx> tr;
    refstest::MapHost nodes;
    std::vector<CmsBPlusTable*> made;
    StreamServices streams{&mm};
    Host host;
};

} // namespace refslogtest
