// What the ReFS table tests share: little-endian u64 keys, the schema of a
// table of u64 keys, and a node host that maps virtual cluster addresses to
// the memory device's clusters.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refsnodeio.h"
#include "fslib/refsnoderead.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"

namespace refstest {

inline std::vector<uint8_t> U64(uint64_t v) {
    std::vector<uint8_t> b(8);
    api::PutLe64(b.data(), v);
    return b;
}

// u64 keys, no row limit, no key header.
inline std::vector<uint8_t> U64KeySchema() {
    std::vector<uint8_t> r(80, 0);
    api::PutLe32(r.data(), 80);
    api::PutLe32(r.data() + 4, 24);
    api::PutLe32(r.data() + 24, 56);
    api::PutLe32(r.data() + 28, 1);
    api::PutLe32(r.data() + 64, 0xFFFFFFFF);
    api::PutLe32(r.data() + 72, 1);
    api::PutLe16(r.data() + 76, 75);
    return r;
}

// A transaction context over a volume without a device: for tables that
// live in memory only.
struct Ctx {
    explicit Ctx(api::IMemoryManager* m) : tr{m, &volume, &nodes} {}
    VORN::CmsVolumeIo volume;
    VORN::CmsNodeCache nodes{&volume};
    VORN::CmsTrCtx tr;
};

// Virtual cluster addresses to the memory device's clusters; copies on write
// get four clusters at a time from `next` (0: the volume is full), or, with
// `reuse`, first from the places given back. With `undoable` a place handed
// out inside a transaction is recorded there, and a rollback gives it back
// as a volume's allocator does.
class MapHost final : public VORN::CmsNodeHost {
    struct Undone final : VORN::CmsUndoOwner {
        explicit Undone(MapHost* h) : CmsUndoOwner(nullptr), host(h) {}
        api::status_t CommitUndo(VORN::CmsTrCtx*, VORN::CmsUndoRecord*) override { return api::OK; }
        api::status_t RollbackUndo(VORN::CmsTrCtx*, VORN::CmsUndoRecord* r) override {
            if (!host->freed.insert(api::GetLe64(r->data)).second) ++host->faults;
            ++host->undone;
            return api::OK;
        }
        MapHost* host;
    };

public:
    api::status_t MarkDirty(VORN::CmsTrCtx*, void*) override {
        ++dirtied;
        return api::OK;
    }
    api::status_t AllocateRuns(VORN::CmsTrCtx* tr, void*, VORN::RefsNodeRun runs[3], uint32_t* count) override {
        if (!(reuse && !freed.empty()) && !next) return VORN::REFS_DISK_FULL;
        VORN::CmsUndoRecord* r = nullptr;
        if (undoable && tr) {
            r = tr->NewUndoRecord(&m_undone, 17, 8, 0);
            if (!r) return api::ERR_NOMEMORY;
        }
        if (reuse && !freed.empty()) {
            runs[0] = {*freed.begin(), 4};
            freed.erase(freed.begin());
            ++reused;
        } else {
            runs[0] = {next, 4};
            next += 4;
        }
        *count = 1;
        if (r && r != VORN::REFS_UNDO_DUMMY) {
            api::PutLe64(r->data, runs[0].start);
            tr->PushUndoRecord(r, nullptr, nullptr);
        }
        return api::OK;
    }
    api::status_t Translate(VORN::CmsTrCtx*, void*, VORN::RefsNodeLocation* where) override {
        for (int i = 0; i < 4; ++i) {
            auto it = map.find(where->addresses[i]);
            where->physical[i] = it == map.end() ? where->addresses[i] : it->second;
        }
        return api::OK;
    }
    // Places given back, as whole four-cluster runs (anything else, or a run
    // given back twice, counts as a fault).
    void FreeRuns(VORN::CmsTrCtx*, void*, const VORN::RefsNodeRun* runs, uint32_t count) override {
        if (count != 1 || runs[0].count != 4 || !freed.insert(runs[0].start).second) ++faults;
    }
    std::map<uint64_t, uint64_t> map;
    std::set<uint64_t> freed;
    bool reuse = false, undoable = false;
    uint32_t reused = 0, faults = 0, undone = 0;
    uint64_t next = 0;
    uint32_t dirtied = 0;   // MarkDirty calls

private:
    Undone m_undone{this};
};

} // namespace refstest
