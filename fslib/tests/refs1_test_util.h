// Shared helpers of the ReFS v1 store tests: a volume with an upcase table, a
// transaction context, and an in-memory table that records undo for every
// change it makes (the B+ table's way), so that roll-backs can be checked
// against a model.
#pragma once
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refs1avltable.h"
#include "fslib/refs1cursor.h"
#include "fslib/refs1trctx.h"
#include "fslib/refsstatus.h"
#include "fslib/upcase.h"

namespace refs1test {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

inline CmsSchemaDesc1 Fixed(CmsSchemaDesc1 d, uint32_t id) {
    RefsFixUpSchema1(&d, id);
    return d;
}

// Schemas of the tests: u64 keys, directory entries (type 9), ranges, and
// chunked values over u64 keys with a small maximum row.
inline CmsSchemaDesc1 U64Schema() { return Fixed(kRefs1NodeCacheSchema, 0x10); }
inline CmsSchemaDesc1 EntrySchema() { return Fixed(kRefs1FileSchemas[0], 0x130); }
inline CmsSchemaDesc1 ChunkedSchema(uint32_t maxRow = 128) {
    CmsSchemaDesc1 d = Fixed(kRefs1FileSchemas[3], 0x140);
    d.maxRow = maxRow;
    return d;
}

class CountingVolume : public CmsVolume1 {
public:
    using CmsVolume1::CmsVolume1;
    api::status_t CommitGroup(CmsTrCtx1*, CmsTable1* t) override {
        committed.push_back(t);
        return groupStatus;
    }
    void DropCachedTable(CmsTrCtx1*, CmsTable1* t) override { dropped.push_back(t); }
    std::vector<CmsTable1*> committed, dropped;
    api::status_t groupStatus = api::OK;
};

struct World {
    World() : upcase(kUpcaseFlatSize) {
        BuildUpcaseTable(upcase.data());
        volume = std::make_unique<CountingVolume>(&mm, upcase.data());
        ctx = std::make_unique<CmsTrCtx1>(volume.get());
    }
    core::TMemMgr mm{nullptr, 0};
    std::vector<uint16_t> upcase;
    std::unique_ptr<CountingVolume> volume;
    std::unique_ptr<CmsTrCtx1> ctx;
};

template <class T, class... A>
T* NewTable(api::IMemoryManager* mm, A&&... args) {
    void* p = mm->Alloc(sizeof(T), api::MEM_ZERO);
    return ::new (p) T(mm, std::forward<A>(args)...);
}

// An in-memory table that records an undo record for each change: 4 for an
// insert (the key), 2 for a delete (the whole row), 7 for an update (the old
// value behind the key).
class UndoTable : public CmsAvlTable1 {
public:
    using CmsAvlTable1::CmsAvlTable1;

    api::status_t Insert(CmsTrCtx1* ctx, const CmsRow& row, uint32_t split, uint32_t zeroTail, CmsNodeRef1* position,
                         void* prebuilt) override {
        const api::status_t st = CmsAvlTable1::Insert(ctx, row, split, zeroTail, position, prebuilt);
        if (!st) Record(ctx, REFS1_UNDO_ROW_INSERTED, {row.keyLength, row.key, 0, nullptr});
        return st;
    }
    api::status_t Delete(CmsTrCtx1* ctx, CmsKey1 key, uint32_t flags) override {
        CmsRow old{};
        if (api::status_t st = CmsAvlTable1::FindAt(ctx, key, 0, &old, nullptr, nullptr)) return st;
        Record(ctx, REFS1_UNDO_ROW_DELETED, old);
        return CmsAvlTable1::Delete(ctx, key, flags);
    }
    api::status_t Update(CmsTrCtx1* ctx, const CmsRow& row) override {
        CmsRow old{};
        if (api::status_t st = CmsAvlTable1::FindAt(ctx, {row.keyLength, row.key}, 0, &old, nullptr, nullptr))
            return st;
        Record(ctx, REFS1_UNDO_VALUE, old);
        return CmsAvlTable1::Update(ctx, row);
    }
    api::status_t ApplyUndo(CmsTrCtx1* ctx, CmsUndoRecord1* r) override {
        ++undone;
        if (failUndo && undone == failUndo) return api::status_t(0xC0000032);
        if (r->type == REFS1_UNDO_TABLE_CREATED) {
            ++createdUndone;
            return api::OK;
        }
        if (r->dataLength < 8) return REFS_NOT_SUPPORTED;
        const uint32_t keyLength = api::GetLe32(r->data), valueLength = api::GetLe32(r->data + 4);
        const CmsRow row{keyLength, r->data + 8, valueLength, r->data + 8 + keyLength};
        switch (r->type) {
        case REFS1_UNDO_ROW_INSERTED: return CmsAvlTable1::Delete(ctx, {keyLength, row.key}, 0);
        case REFS1_UNDO_ROW_DELETED: return CmsAvlTable1::Insert(ctx, row, 50, 0, nullptr, nullptr);
        case REFS1_UNDO_VALUE: return CmsAvlTable1::Update(ctx, row);
        default: return REFS_NOT_SUPPORTED;
        }
    }
    void DropUndo(CmsTrCtx1*, CmsUndoRecord1* r) override { dropped.push_back(r->type); }

    // Removes every row (an in-memory table leaves that to its owner).
    void Clear(CmsTrCtx1* ctx) {
        CmsRowBuffer b(GetMemoryManager());
        const uint32_t keep = ctx->flags;
        ctx->flags |= REFS1_CTX_NO_UNDO;
        while (GetLastRow(ctx, &b) == api::OK) {
            const CmsRow& v = b.View();
            ASSERT_EQ(CmsAvlTable1::Delete(ctx, {v.keyLength, v.key}, 0), api::OK);
        }
        ctx->flags = keep;
    }

    uint32_t undone = 0, failUndo = 0, createdUndone = 0;
    std::vector<uint32_t> dropped;

private:
    void Record(CmsTrCtx1* ctx, uint32_t type, const CmsRow& row) {
        CmsUndoRecord1* r = ctx->NewUndoRecord(this, nullptr, type, 8 + row.keyLength + row.valueLength);
        if (!r) return;
        api::PutLe32(r->data, row.keyLength);
        api::PutLe32(r->data + 4, row.valueLength);
        std::memcpy(r->data + 8, row.key, row.keyLength);
        if (row.valueLength) std::memcpy(r->data + 8 + row.keyLength, row.value, row.valueLength);
        ctx->PushUndoRecord(r);
    }
};

inline Bytes U64(uint64_t v) {
    Bytes b(8);
    api::PutLe64(b.data(), v);
    return b;
}

inline CmsKey1 Key(const Bytes& b) { return {uint32_t(b.size()), b.data()}; }
inline CmsRow Row(const Bytes& k, const Bytes& v) { return {uint32_t(k.size()), k.data(), uint32_t(v.size()), v.data()}; }
inline Bytes ValueOf(const CmsRow& r) { return Bytes(r.value, r.value + r.valueLength); }
inline Bytes KeyOf(const CmsRow& r) { return Bytes(r.key, r.key + r.keyLength); }

// UTF-16LE bytes of an ASCII name, behind an optional type-9 head.
inline Bytes Name(const std::string& s) {
    Bytes b;
    for (char c : s) {
        b.push_back(uint8_t(c));
        b.push_back(0);
    }
    return b;
}
inline Bytes Entry(uint16_t kind, const std::string& s, uint16_t flags = 0) {
    Bytes b(4);
    api::PutLe16(b.data(), kind);
    api::PutLe16(b.data() + 2, flags);
    const Bytes n = Name(s);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

} // namespace refs1test
