// ReFS B+ nodes: one or two mutated 16 KiB nodes (the root at clusters 1-4,
// a possible child at 5-8, their block headers made to match) opened as a
// table of a schema the last byte picks, and the first node's body (whole,
// or as long as the first two bytes say) as a root kept in a parent row over the same
// child, then walked by cursors both ways,
// looked up and read through every lookup of the table, touched and, at
// times, its nodes thrown away; the node parser, key ranges (with their
// cluster spans) and the in-node search on their own over the
// first node.
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refsavltable.h"
#include "fslib/refsbplus.h"
#include "fslib/refskeyrange.h"
#include "fslib/refsrowroot.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "refs_fuzz_tree.h"

namespace {

using namespace VORN;

using refsfuzz::kNode;
constexpr uint32_t kSchemas[] = {0xE030, 0x130, 0xE0C0, 0x120, 0xE0E0, 0xE010};

void Walk(CmsTrCtx* tr, CmsBPlusTable* table, const uint8_t* schema, uint32_t readFlags, uint8_t fill) {
    auto* c = CmsTableCursor::New<CmsMatchAllCursor>(tr->MemoryManager());
    if (!c) return;
    uint8_t start[16];
    std::memset(start, fill, sizeof(start));
    c->table = table;
    c->schema = schema;
    c->start = {sizeof(start), start};
    CmsRowBuffer* out = tr->AllocRowBuffer();
    if (out) {
        api::status_t st = table->ReadNext(tr, c, readFlags, out, false);
        for (uint32_t i = 0; i < 4096 && st == api::OK; ++i)
            st = table->ReadNext(tr, c, readFlags | REFS_READ_CONTINUE, out, (i & 1) != 0);
        tr->FreeRowBuffer(out);
    }
    table->CloseCursor(tr, c);
    c->~CmsMatchAllCursor();
    tr->MemoryManager()->Free(c);
}

// Every read of an opened table, a touch and, at times, its nodes thrown away.
void Exercise(CmsTrCtx* tr, CmsBPlusTable* table, const uint8_t* schema, const uint8_t* first, uint8_t pick) {
    Walk(tr, table, schema, REFS_READ_FORWARD, 0);
    Walk(tr, table, schema, REFS_READ_BACKWARD, 0xFF);
    Walk(tr, table, schema, REFS_READ_FORWARD | REFS_READ_KEEP_HEADER | REFS_READ_VIEW, 0x20);
    CmsRowBuffer* out = tr->AllocRowBuffer();
    if (out) {
        (void)table->GetLastRow(tr, out);
        uint8_t key[24] = {};
        std::memcpy(key, first + 0x100, sizeof(key));
        (void)table->Find(tr, {sizeof(key), key, 0, nullptr}, out, 0, nullptr);
        CmsNodeRef* ref = tr->AllocNodeRef();
        CmsRow row{};
        if (ref) {
            (void)table->FindAt(tr, {sizeof(key), key, 0, nullptr}, 0, &row, ref, nullptr);
            (void)table->GetNextFrom(tr, {sizeof(key), key, 0, nullptr}, 1, &row, ref, nullptr);
            (void)table->GetNextFrom(tr, {sizeof(key), key, 0, nullptr}, 0, &row, ref, nullptr);
            tr->ReleaseNodeRef(ref);
            tr->FreeNodeRef(ref);
        }
        tr->FreeRowBuffer(out);
    }
    uint8_t* rootData = nullptr;
    uint32_t rootLength = 0;
    if (table->ReadRootData(tr, false, &rootData, &rootLength) == api::OK && rootLength) {
        volatile uint8_t sink = rootData[rootLength - 1];
        (void)sink;
    }
    (void)table->EnsureEmpty(tr);
    // No host places copies here: the walk reads every node it can
    // and stops at the first copy it would make.
    (void)table->Touch(tr);
    // Thrown away while the transaction's records still hold them.
    if (pick & 0x40) (void)table->DiscardNodes(tr);
}

// The first node's body, `size` bytes of it, as the value of a row of an
// in-memory parent: the table over that row reads it as its root, its
// children through the first node's reference.
void RowRootPass(CmsTrCtx* tr, refsfuzz::Stage& stage, const uint8_t* schema, const uint8_t* first, uint32_t size,
                 uint8_t pick) {
    core::TMemMgr* mm = &stage.mm;
    const uint8_t* parentSchema = stage.schemas.Find(0x150);
    if (!parentSchema) return;
    auto* parent = CmsTable::New<CmsAvlTable>(mm, parentSchema);
    if (!parent) return;
    uint8_t key[8] = {42};
    CmsEmbeddedComposite* row = nullptr;
    if (parent->Insert(tr, {sizeof(key), key, size, first + REFS_BODY}, 0, 0, nullptr, nullptr) == api::OK)
        row = CmsEmbeddedComposite::Create(mm, parent, {sizeof(key), key, 0, nullptr}, size, 0x150, nullptr);
    parent->Release();
    if (!row) return;
    uint8_t reference[40] = {};
    for (uint32_t i = 0; i < 4; ++i) api::PutLe64(reference + 8 * i, 1 + i);
    reference[32 + 3] = REFS_CHECKSUM_INFO_HEADER;
    auto* children = CmsCompositeBase::New<CmsCowRootComposite>(mm, &stage.volume, &stage.cache, nullptr, reference,
                                                                uint32_t{sizeof(reference)}, 4u);
    auto* composite = children ? CmsCompositeBase::New<CmsRowRootComposite>(mm, row, children) : nullptr;
    row->Release();
    if (children) children->Release();
    if (!composite) return;
    auto* table = CmsTable::New<CmsBPlusTable>(mm, schema, composite, true);
    composite->Release();
    if (!table) return;
    if (table->OpenTable(tr, {true, nullptr, 0, nullptr, false}) == api::OK) {
        Exercise(tr, table, schema, first, pick);
        uint8_t k[24] = {};
        std::memcpy(k, first + 0x120, sizeof(k));
        (void)table->Insert(tr, {sizeof(k), k, sizeof(k), k}, 0, 0, nullptr, nullptr);
    }
    (void)tr->End();
    table->ReleaseCachedNodes(tr);
    table->UnlistAll();
    table->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t pick = data[size - 1];
    --size;
    std::vector<uint8_t> image = refsfuzz::TwoNodeImage(data, size);
    // The parser and the search on their own.
    const uint8_t* first = image.data() + 4096;
    CmsNodeView view;
    refsfuzz::Stage stage(image);
    const uint8_t* schema = stage.schemas.Find(kSchemas[pick % (sizeof(kSchemas) / sizeof(kSchemas[0]))]);
    if (!schema || !stage.ok) return 0;
    core::TMemMgr& mm = stage.mm;
    CmsVolumeIo& volume = stage.volume;
    CmsNodeCache& cache = stage.cache;
    {
        CmsTrCtx tr(&mm, &volume, &cache);
        if (RefsParseNode(first, kNode, &view) == api::OK) {
            CmsRootHeader root;
            (void)RefsReadRootHeader(view, &root);
            CmsNodeKeyRange range(&mm);
            for (uint32_t i = 0; i < view.count && i < 4096; ++i) {
                range.Record(view, i, (pick & 0x80) != 0);
                uint64_t spanStart = 0, spanLength = 0;
                (void)range.ClusterSpan(&spanStart, &spanLength);
                CmsNodeRow row;
                if (RefsNodeRowAt(view, i, (pick & 0x80) != 0, &row) != api::OK) continue;
                (void)range.Contains(&tr, schema, {row.view.keyLength, row.view.key});
                volatile uint8_t sink = 0;
                if (row.view.keyLength) sink = sink ^ row.view.key[row.view.keyLength - 1];
                if (row.view.valueLength) sink = sink ^ row.view.value[row.view.valueLength - 1];
                uint32_t length = 0;
                (void)RefsChildReferenceLength(row.view, &length);
                uint32_t index = 0;
                bool found = false;
                (void)RefsSearchNode(&tr, schema, nullptr, view, {row.view.keyLength, row.view.key}, 0,
                                     (pick & 0x80) != 0, &index, &found);
            }
            std::vector<uint8_t> copy(first, first + kNode);
            (void)RefsLowerDeltaBase(copy.data(), copy.size(), api::GetLe64(first, 0x60));
            uint32_t area = 0;
            (void)RefsFindRootArea(copy.data(), kNode - REFS_BODY, 1, &area);
        }

        // The table over the nodes.
        uint8_t reference[40] = {};
        for (uint32_t i = 0; i < 4; ++i) api::PutLe64(reference + 8 * i, 1 + i);
        reference[32 + 3] = REFS_CHECKSUM_INFO_HEADER;
        auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(&mm, &volume, &cache, nullptr, reference,
                                                                     uint32_t{sizeof(reference)}, 4u);
        if (!composite) return 0;
        auto* table = CmsTable::New<CmsBPlusTable>(&mm, schema, composite, false);
        composite->Release();
        if (!table) return 0;
        if (table->OpenTable(&tr, {true, nullptr, 0, nullptr, false}) == api::OK)
            Exercise(&tr, table, schema, first, pick);
        // The transaction's records go back before the table they undo.
        (void)tr.End();
        table->ReleaseCachedNodes(&tr);
        // A listed table holds itself until the write-back unlists it.
        table->UnlistAll();
        table->Release();
    }
    {
        CmsTrCtx tr(&mm, &volume, &cache);
        // The whole body at times, so that stored roots open too.
        const uint32_t body = kNode - REFS_BODY;
        RowRootPass(&tr, stage, schema, first, (pick & 0x20) ? body : 40 + api::GetLe16(data) % (body - 40 + 1), pick);
    }
    return 0;
}
