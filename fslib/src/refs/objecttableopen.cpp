// Building the object table and its secondary table from the page
// references the checkpoint keeps, or afresh at clusters of the allocator.
#include "fslib/refsallocator.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfailover.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// The clusters of one node: at least one, and a page reference names at
// most four.
uint32_t NodeClusters(const CmsVolumeIo& volume) {
    // The shift rounds down: 16384-byte nodes on 4096-byte clusters give 4, and on 65536-byte
    // clusters 0, which is raised to 1.
    const uint32_t clusters = volume.nodeBytes >> volume.clusterShift;
    return clusters < 1 ? 1 : clusters > 4 ? 4 : clusters;
}

} // namespace

// Allocates the clusters for one root node and writes a blank reference naming them to out. Both
// callers pass a buffer of REFS_ROOT_REFERENCE_MAX bytes.
api::status_t RefsAllocateRootReference(CmsTrCtx* tr, const CmsStoreTables& store, uint64_t requestValue,
                                        uint8_t* out) {
    if (!store.allocator) return api::ERR_NOTSUPPORTED;
    const uint32_t clusters = NodeClusters(*store.volume);
    RefsRange runs[REFS_ALLOC_EXTENTS] = {};
    if (api::status_t st = store.allocator->Allocate(tr, runs, {0, clusters}, requestValue, REFS_ALLOC_CLASS1, 0))
        return st;
    uint64_t addresses[4] = {};
    uint32_t taken = 0;
    // Flattens the runs in order: {100, 3} and {200, 5} with 4 clusters wanted give 100, 101, 102
    // and 200.
    for (const RefsRange& run : runs)
        for (uint64_t c = 0; c < run.length && taken < clusters; ++c) addresses[taken++] = run.start + c;
    // Nothing is given back here; the callers end the transaction without committing it.
    if (taken < clusters) return REFS_DISK_FULL;
    return RefsBlankRootReference(&store.volume->checksum, store.metaChecksum, addresses, clusters, out);
}

// Returns null when either the composite or the table cannot be made.
CmsBPlusTable* RefsCreateWithCowRoot(const CmsStoreTables& store, const uint8_t* schema, const uint8_t* reference,
                                     uint32_t length) {
    auto* composite = CmsCompositeBase::New<CmsCowRootComposite>(store.mm, store.volume, store.cache, store.host,
                                                                 reference, length, NodeClusters(*store.volume));
    if (!composite) return nullptr;
    auto* table = CmsTable::New<CmsBPlusTable>(store.mm, schema, composite, false);
    // Drops the creator's own reference whether or not the table was made, so a failed table
    // leaves no composite behind.
    composite->Release();
    if (table) table->flags |= REFS_TABLE_EMBEDDED;
    return table;
}

// Mode 0 makes new roots; other modes use the caller's references. Two copies are built and joined
// under one failover table, then opened and attached. The steps run while st is OK, so the first
// error is the one returned.
api::status_t CmsObjectTable::Open(CmsTrCtx* tr, const CmsStoreTables& store, uint32_t mode,
                                   const uint8_t* const references[2], const uint32_t lengths[2],
                                   const uint64_t ids[2]) {
    api::status_t st = api::OK;
    const uint8_t* schema = store.schemas->Find(REFS_OBJECT_TABLE_SCHEMA);
    if (!schema) st = REFS_INVALID_PARAMETER;
    // Made afresh, each copy's root goes to clusters of its own.
    uint8_t blank[2][REFS_ROOT_REFERENCE_MAX];
    const uint64_t requests[2] = {REFS_ALLOC_OBJECT_FIRST, REFS_ALLOC_OBJECT_SECOND};
    // For a new table these point into blank, which therefore has to live until both copies are
    // created.
    const uint8_t* refs[2] = {};
    uint32_t refLengths[2] = {};
    for (int i = 0; i < 2 && !st; ++i) {
        if (mode) {
            refs[i] = references[i];
            refLengths[i] = lengths[i];
            continue;
        }
        st = RefsAllocateRootReference(tr, store, requests[i], blank[i]);
        refs[i] = blank[i];
        refLengths[i] = REFS_ROOT_REFERENCE_MAX;
    }
    CmsBPlusTable* copies[2] = {};
    // A failure stops the loop, so copies[1] may stay null; the cleanup below allows for that.
    for (int i = 0; i < 2 && !st; ++i) {
        copies[i] = RefsCreateWithCowRoot(store, schema, refs[i], refLengths[i]);
        if (!copies[i]) st = api::ERR_NOMEMORY;
        else copies[i]->flags |= REFS_TABLE_SYSTEM_COPY;
    }
    CmsFailoverBPlusTable* table = nullptr;
    if (!st) {
        table = CmsTable::New<CmsFailoverBPlusTable>(store.mm, copies[0], copies[1], ids[0], ids[1], store.policy,
                                                     REFS_TABLE_DAMAGED);
        if (!table) st = api::ERR_NOMEMORY;
    }
    // Once the failover table exists, the copies are its to release. They are released here only
    // if it was never made.
    if (!table)
        for (CmsBPlusTable* c : copies)
            if (c) c->Release();
    if (!st) st = table->OpenCopies(tr, mode);
    if (!st) {
        // Attach releases whatever m_secondary holds. Moving the pointer out first lets the same
        // table be handed back alive.
        CmsTable* secondary = m_secondary;
        m_secondary = nullptr;
        st = Attach(tr, table, secondary, mode == 0);
        // Attach has taken over the reference even if it failed, so the Release below must not see
        // it.
        table = nullptr;
        if (st) {
            // A table whose first row cannot be read is not kept.
            m_table->Release();
            m_table = nullptr;
        }
    }
    if (table) table->Release();
    if (st) {
        (void)tr->End();
        return st;
    }
    return tr->Commit();
}

// Mode 0 makes a new root, as in Open, but there is a single table with no failover copy. The
// secondary held before is replaced only after the new one has opened, so a failed open leaves it
// in place.
api::status_t CmsObjectTable::OpenSecondary(CmsTrCtx* tr, const CmsStoreTables& store, uint32_t mode,
                                            const uint8_t* reference, uint32_t length, uint64_t id) {
    const uint8_t* schema = store.schemas->Find(REFS_OBJECT_SECONDARY_SCHEMA);
    api::status_t st = schema ? api::OK : REFS_INVALID_PARAMETER;
    uint8_t blank[REFS_ROOT_REFERENCE_MAX];
    if (!st && !mode) {
        st = RefsAllocateRootReference(tr, store, REFS_ALLOC_OBJECT_SECONDARY, blank);
        // blank is declared outside this block because reference still points at it when the table
        // is created below.
        reference = blank;
        length = REFS_ROOT_REFERENCE_MAX;
    }
    CmsBPlusTable* table = nullptr;
    if (!st) {
        table = RefsCreateWithCowRoot(store, schema, reference, length);
        if (!table) st = api::ERR_NOMEMORY;
    }
    // The table's identity is 16 bytes: a zero word followed by id.
    const uint64_t identity[2] = {0, id};
    if (!st) st = table->Open(tr, nullptr, reinterpret_cast<const uint8_t*>(identity), mode);
    if (st) {
        // table is still null if the schema, the allocation or the creation failed.
        if (table) table->Release();
        (void)tr->End();
        return st;
    }
    if (m_secondary) m_secondary->Release();
    m_secondary = table;
    return tr->Commit();
}

} // namespace VORN
