// An in-memory table that answers chosen statuses on chosen calls: the copy
// of a failover table or the parent of an embedded composite whose nodes
// cannot be read.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <algorithm>
#include "fslib/refsavltable.h"
#include "api/byteorder.h"
#include "fslib/refsdamage.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"

namespace refstest {

class DamagedTable final : public VORN::CmsTable {
public:
    DamagedTable(api::IMemoryManager* mm, const uint8_t* schema)
        : CmsTable(mm, schema), inner(CmsTable::New<VORN::CmsAvlTable>(mm, schema)) {}
    ~DamagedTable() override { inner->Release(); }

    // The answers of the next calls of an operation, in turn; api::OK lets
    // a call through to the rows.
    std::map<std::string, std::deque<api::status_t>> plan;
    std::map<std::string, int> calls;
    uint32_t lastInsertFlags = 0;
    // The position hint each insert was given (null: none).
    std::vector<VORN::CmsPositionHint*> insertHints;
    // FindAt calls: the key's first u64 and the search flags.
    std::vector<std::pair<uint64_t, uint32_t>> lookups;
    // The transaction state flags seen by FindAt calls, or-ed together.
    uint32_t stateSeen = 0;
    VORN::CmsAvlTable* inner;
    // Called before each insert goes through (work nested in a write).
    std::function<void(VORN::CmsTrCtx*)> beforeInsert;
    // The same before each update.
    std::function<void(VORN::CmsTrCtx*)> beforeUpdate;
    // Root data kept here when set (in-memory tables have none).
    std::vector<uint8_t> root;
    bool hasRoot = false;

    void ReleaseCachedNodes(VORN::CmsTrCtx*) override {}
    api::status_t WriteRootData(VORN::CmsTrCtx* tr, const uint8_t* d, uint32_t l, uint32_t o) override {
        if (api::status_t st = Hit("WriteRootData")) return st;
        if (hasRoot) {
            if (o > root.size() || l > root.size() - o) return VORN::REFS_INVALID_PARAMETER;
            std::copy(d, d + l, root.begin() + o);
            return api::OK;
        }
        return inner->WriteRootData(tr, d, l, o);
    }
    api::status_t ReadRootData(VORN::CmsTrCtx* tr, bool w, uint8_t** d, uint32_t* l) override {
        if (api::status_t st = Hit("ReadRootData")) return st;
        if (hasRoot) {
            *d = root.data();
            *l = uint32_t(root.size());
            return api::OK;
        }
        return inner->ReadRootData(tr, w, d, l);
    }
    api::status_t EnsureEmpty(VORN::CmsTrCtx* tr) override { return inner->EnsureEmpty(tr); }
    bool IsSameTable(const CmsTable* other) const override { return other == this; }
    void* GetComposite() override { return nullptr; }
    api::status_t Enlist(VORN::CmsTrCtx*) override { return api::OK; }
    api::status_t Flush(VORN::CmsTrCtx*, uint32_t, bool*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t QueryState(VORN::CmsTrCtx*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Open(VORN::CmsTrCtx*, void*, const uint8_t*, uint32_t) override { return Hit("Open"); }
    api::status_t Find(VORN::CmsTrCtx* tr, const VORN::CmsRow& key, VORN::CmsRowBuffer* out, uint32_t f,
                       VORN::CmsTablePosition* p) override {
        if (api::status_t st = Hit("Find")) return st;
        return inner->Find(tr, key, out, f, p);
    }
    api::status_t GetLastRow(VORN::CmsTrCtx* tr, VORN::CmsRowBuffer* out) override {
        if (api::status_t st = Hit("GetLastRow")) return st;
        return inner->GetLastRow(tr, out);
    }
    api::status_t FindAt(VORN::CmsTrCtx* tr, const VORN::CmsRow& key, uint32_t f, VORN::CmsRow* out,
                         VORN::CmsNodeRef* ref, VORN::CmsTablePosition* p) override {
        lookups.emplace_back(key.keyLength >= 8 ? api::GetLe64(key.key) : 0, f);
        if (tr) stateSeen |= tr->state;
        if (api::status_t st = Hit("FindAt")) {
            if (st == VORN::REFS_NODE_UNREADABLE && damage.address) NoteDamage(tr);
            return st;
        }
        return inner->FindAt(tr, key, f, out, ref, p);
    }
    // Cuts the rows holding the clusters listed in damage.cut.
    api::status_t RepairDamage(VORN::CmsTrCtx* tr, VORN::CmsDamageRecord* record) override {
        if (api::status_t st = Hit("RepairDamage")) return st;
        for (uint64_t c : damage.cut) {
            uint8_t k[16] = {};
            api::PutLe64(k, c);
            VORN::CmsRow found{};
            VORN::CmsNodeRef ref{};
            if (inner->FindAt(tr, {16, k, 0, nullptr}, 0, &found, &ref, nullptr) != api::OK) continue;
            const std::vector<uint8_t> key(found.key, found.key + 16);
            if (api::status_t st = inner->Delete(tr, {16, key.data(), 0, nullptr}, 0)) return st;
        }
        record->flags |= VORN::REFS_DAMAGE_DONE;
        return api::OK;
    }
    // What a planned unreadable FindAt leaves as the transaction's damage
    // record (none while address is 0) and what its repair cuts.
    struct Damage {
        uint64_t address = 0;
        bool keyless = false;
        std::vector<uint8_t> before, separator;   // keys around the cut row
        std::vector<uint64_t> cut;
    } damage;
    api::status_t GetNextFrom(VORN::CmsTrCtx* tr, const VORN::CmsRow& key, uint32_t f, VORN::CmsRow* out,
                              VORN::CmsNodeRef* ref, VORN::CmsTablePosition* p) override {
        if (api::status_t st = Hit("GetNextFrom")) return st;
        return inner->GetNextFrom(tr, key, f, out, ref, p);
    }
    api::status_t CursorNext(VORN::CmsTrCtx* tr, VORN::CmsTableCursor* c, bool k) override {
        if (api::status_t st = Hit("CursorNext")) return st;
        return inner->CursorNext(tr, c, k);
    }
    void CloseCursor(VORN::CmsTrCtx*, VORN::CmsTableCursor*) override {}
    api::status_t Insert(VORN::CmsTrCtx* tr, const VORN::CmsRow& row, uint32_t f, uint32_t z, const uint8_t** r,
                         void* p, VORN::CmsTablePosition* at = nullptr) override {
        lastInsertFlags = f;
        insertHints.push_back(at ? at->hint : nullptr);
        if (api::status_t st = Hit("Insert")) return st;
        if (beforeInsert) beforeInsert(tr);
        return inner->Insert(tr, row, f, z, r, p, at);
    }
    api::status_t Delete(VORN::CmsTrCtx* tr, const VORN::CmsRow& key, uint32_t f) override {
        if (api::status_t st = Hit("Delete")) return st;
        return inner->Delete(tr, key, f);
    }
    api::status_t Update(VORN::CmsTrCtx* tr, const VORN::CmsRow& row) override {
        if (api::status_t st = Hit("Update")) return st;
        if (beforeUpdate) beforeUpdate(tr);
        return inner->Update(tr, row);
    }

private:
    void NoteDamage(VORN::CmsTrCtx* tr) {
        VORN::CmsDamageRecord* r = VORN::RefsNewDamageRecord(0, damage.address, nullptr, 0, false);
        if (!r) return;
        r->flags = damage.keyless ? r->flags | VORN::REFS_DAMAGE_NO_KEY : r->flags & ~VORN::REFS_DAMAGE_NO_KEY;
        r->first = damage.before;
        r->second = damage.separator;
        tr->NoteDamage(r);
    }
    api::status_t Hit(const char* op) {
        ++calls[op];
        auto it = plan.find(op);
        if (it == plan.end() || it->second.empty()) return api::OK;
        const api::status_t st = it->second.front();
        it->second.pop_front();
        return st;
    }
};

} // namespace refstest
