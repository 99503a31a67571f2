// The ReFS v1 volume's metadata: opened from a checkpoint, laid out by a
// format, written back under a new checkpoint, closed.
#include <algorithm>
#include <new>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1superblock.h"
#include "fslib/refs1writeback.h"
#include "fslib/refsstatus.h"
#include "placement.h"

namespace VORN {

namespace {

constexpr uint8_t kChecksumMethod = 2;
// The first allocator takes the volume in regions of at most this many blocks.
constexpr uint64_t kRegionStep = 0x100000;
// Enough for the three allocators' chain of growth.
constexpr uint32_t kWriteBackPasses = 4;
// Where each root table's container sits in m_roots.
enum : uint32_t { kObjects, kSchemas, kPairs };
constexpr uint32_t kRefOf[3] = {REFS1_REF_OBJECTS, REFS1_REF_SCHEMAS, REFS1_REF_PAIRS};

using refs1::Drop;
using refs1::Make;

} // namespace

CmsMetadata1::CmsMetadata1(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ILog* log)
    : m_mm(mm), m_device(device), m_log(log), m_checkpoints(mm, device, &m_space), m_cache(mm, device, &m_checkpoints) {}

// The context may be gone by now: Close(ctx) is due before it goes.
CmsMetadata1::~CmsMetadata1() { Close(nullptr); }

api::status_t CmsMetadata1::Prepare() {
    if (m_open) return api::OK;
    m_checkpoints.checksumMethod = kChecksumMethod;
    return m_checkpoints.Init();
}

uint64_t CmsMetadata1::PendingRun(uint64_t first, uint64_t count, bool* pending) const {
    if (!m_ctx) {
        *pending = false;
        return count;
    }
    return m_checkpoints.PendingRun(m_ctx, first, count, pending);
}

void CmsMetadata1::MarkPendingUnits(uint64_t first, uint64_t count, uint32_t shift, uint8_t* bitmap) const {
    if (m_ctx) m_checkpoints.MarkPendingRanges(m_ctx, first, count, shift, bitmap);
}

// Trim belongs to the control codes; a format or mount discards nothing.
api::status_t CmsMetadata1::DiscardBlocks(uint64_t firstPage, uint64_t pages) {
    if (!m_trimming) return api::OK;
    if (m_discardsRefused) return api::ERR_NOTSUPPORTED;
    if (firstPage >= m_blockCount || pages > m_blockCount - firstPage) return REFS_INVALID_PARAMETER;
    const uint64_t at = firstPage * REFS1_PAGE_BYTES, length = pages * REFS1_PAGE_BYTES;
    const api::status_t st = m_device->Discard(&at, &length, 0);
    if (st == api::ERR_NOTSUPPORTED) m_discardsRefused = true;
    return st;
}

// A range the last checkpoint may still name: kept from reuse until the
// next one is on the disk.
api::status_t CmsMetadata1::FreeVolumeRange(CmsTrCtx1* ctx, uint64_t first, uint64_t count, bool undoable) {
    return m_checkpoints.AddPendingFree(ctx, first, count, undoable);
}

api::status_t CmsMetadata1::FreeDroppedRange(CmsTrCtx1* ctx, CmsBPlusTable1*, uint64_t first, uint64_t count) {
    return m_checkpoints.AddPendingFree(ctx, first, count);
}

api::status_t CmsMetadata1::ReserveSpace(CmsTrCtx1* ctx, uint64_t* pages) {
    // A format lays the volume out before any grant exists.
    if (!m_open || !ctx) return api::OK;
    const bool intoGrants = ctx->flags & (REFS1_CTX_USE_GRANT1 | REFS1_CTX_NO_WAIT);
    return m_space.Admit(FreeBlocks(), m_checkpoints.PendingAmount(), intoGrants,
                         !(ctx->flags & REFS1_CTX_NO_WAIT), pages);
}

uint64_t CmsMetadata1::FreeBlocks() const {
    uint64_t blocks = 0;
    for (uint32_t i = 0; i < 2; ++i)
        if (const CmsAllocator* a = m_allocators.allocators[i]) blocks += a->freePages;
    return blocks;
}

api::status_t CmsMetadata1::NewRoot(CmsTrCtx1* ctx, uint64_t objectId, CmsCowRootContainer** out) {
    // One page from the allocator that hands out single pages: the second
    // one's unit would leave the rest of it in use for nothing.
    CmsAllocator* pages = m_allocators.allocators[REFS1_VOLUME_ALLOCATORS - 1];
    CmsPageRange1 got{};
    if (api::status_t st = pages->Allocate(ctx, &got, {0, 1}, objectId, true, nullptr)) return st;
    if (!got.count) return REFS_DISK_FULL;
    *out = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(m_mm, &m_cache, nullptr, 0u, got.first,
                                                               kChecksumMethod, nullptr);
    if (!*out) return api::ERR_NOMEMORY;
    return m_cache.NewPage(nullptr, got.first);
}

api::status_t CmsMetadata1::KeepFormatBlocks(CmsTrCtx1* ctx) {
    CmsAllocator* first = m_allocators.allocators[0];
    for (uint64_t at = 0; at < m_blockCount; at += kRegionStep)
        if (api::status_t st = first->CreateRegion(ctx, {at, std::min(kRegionStep, m_blockCount - at)}, 1, 0))
            return st;
    const uint64_t keep = REFS1_FORMAT_KEEP_BLOCKS;
    const CmsPageRange1 kept[] = {{0, REFS1_FORMAT_HEAD_BLOCKS},
                                  {m_slots[0] & ~(keep - 1), keep},
                                  {m_slots[1] & ~(keep - 1), keep},
                                  {(m_blockCount - REFS1_FORMAT_TAIL_BLOCKS) & ~(keep - 1), REFS1_FORMAT_TAIL_BLOCKS}};
    CmsAllocator* pages = m_allocators.allocators[REFS1_VOLUME_ALLOCATORS - 1];
    for (const CmsPageRange1& r : kept) {
        if (m_blockCount < REFS1_FORMAT_TAIL_BLOCKS || r.first + r.count > m_blockCount) return REFS_INVALID_PARAMETER;
        if (api::status_t st = pages->ClaimRange(ctx, r, 1)) return st;
    }
    return ctx->Commit(false);
}

api::status_t CmsMetadata1::OpenTables(CmsTrCtx1* ctx, const CmsCheckpointView1* view) {
    const bool mount = view != nullptr;
    const uint8_t* const refs[REFS1_VOLUME_ALLOCATORS] = {
        mount ? view->roots[REFS1_REF_ALLOCATORS] : nullptr, mount ? view->roots[REFS1_REF_ALLOCATORS + 1] : nullptr,
        mount ? view->roots[REFS1_REF_ALLOCATORS + 2] : nullptr};
    if (api::status_t st = RefsOpenVolumeAllocators1(ctx, this, &m_cache, mount ? refs : nullptr,
                                                     REFS1_FRESH_ALLOCATOR_ROOTS, 0, &m_allocators))
        return API_ERR(m_log, st);
    if (!mount)
        if (api::status_t st = KeepFormatBlocks(ctx)) return API_ERR(m_log, st);
    CmsAllocator* pages = m_allocators.allocators[REFS1_VOLUME_ALLOCATORS - 1];
    if (mount) {
        for (uint32_t i = 0; i < 3; ++i) {
            m_roots[i] = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(
                m_mm, &m_cache, view->roots[kRefOf[i]], REFS1_ROOT_REF_BYTES, uint64_t{0}, kChecksumMethod, nullptr);
            if (!m_roots[i]) return API_ERR(m_log, api::ERR_NOMEMORY);
        }
    } else {
        const uint64_t ids[3] = {REFS1_OBJECT_TABLE_OBJECT, REFS1_SCHEMA_TABLE_OBJECT, REFS1_PAIR_TABLE_OBJECT};
        for (uint32_t i = 0; i < 3; ++i)
            if (api::status_t st = NewRoot(ctx, ids[i], &m_roots[i])) return API_ERR(m_log, st);
        if (api::status_t st = ctx->Commit(false)) return API_ERR(m_log, st);
    }
    m_schemas = Make<CmsSchemaTable1>(m_mm);
    if (!m_schemas) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = m_schemas->Load(ctx, mount, m_roots[kSchemas], pages)) return API_ERR(m_log, st);
    m_objects = Make<CmsObjectTable1>(m_mm, static_cast<CmsAllocatorHost1*>(this), m_allocators.allocators[1]);
    if (!m_objects) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (api::status_t st = m_objects->OpenObjectTable(ctx, mount, *m_schemas, m_roots[kObjects], pages, nullptr))
        return API_ERR(m_log, st);
    if (api::status_t st = m_objects->OpenPairTable(ctx, mount, *m_schemas, m_roots[kPairs], pages, nullptr))
        return API_ERR(m_log, st);
    if (api::status_t st = m_schemas->Save(ctx, m_readOnly)) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CmsMetadata1::Open(CmsTrCtx1* ctx, uint64_t blockCount, bool readOnly, const CmsCheckpointView1& view) {
    if (m_open) return api::OK;
    if (!ctx) return api::ERR_INVALIDARG;
    m_ctx = ctx;
    m_blockCount = blockCount & ~(REFS1_BLOCK_ROUNDING - 1);
    m_readOnly = readOnly;
    m_checkpoints.readOnly = readOnly;
    for (uint32_t i = 0; i < 2; ++i) m_slots[i] = m_checkpoints.Slot(i).block;
    const api::status_t st = OpenTables(ctx, &view);
    if (st) {
        Close(ctx);
        return st;
    }
    m_open = true;
    return api::OK;
}

api::status_t CmsMetadata1::Create(CmsTrCtx1* ctx, uint64_t blockCount, const uint8_t guid[16]) {
    if (m_open) return api::OK;
    if (!ctx || !guid) return api::ERR_INVALIDARG;
    m_ctx = ctx;
    m_blockCount = blockCount & ~(REFS1_BLOCK_ROUNDING - 1);
    m_readOnly = false;
    m_checkpoints.readOnly = false;
    api::status_t st = Prepare();
    if (!st) st = RefsWriteFormatSuperblocks1(m_mm, m_device, m_blockCount, guid, m_log, m_slots);
    if (!st) {
        for (uint32_t i = 0; i < 2; ++i) m_checkpoints.Slot(i).block = m_slots[i];
        st = OpenTables(ctx, nullptr);
    }
    if (st) {
        Close(ctx);
        return st;
    }
    m_open = true;
    return api::OK;
}

api::status_t CmsMetadata1::OpenSchemaTable(CmsTrCtx1* ctx, uint64_t objectId, uint32_t schemaId, bool create,
                                            CmsBPlusTable1** out) {
    if (!out) return api::ERR_INVALIDARG;
    *out = nullptr;
    if (!m_open || !ctx) return api::ERR_INVALIDARG;
    if (create && m_readOnly) return api::ERR_WRITEPROTECTED;
    const CmsSchemaDesc1* desc = m_schemas->Find(schemaId);
    if (!desc) return REFS_INVALID_PARAMETER;
    CmsCowRootContainer* c = nullptr;
    if (create) {
        if (api::status_t st = NewRoot(ctx, objectId, &c)) {
            if (c) c->Release();
            return st;
        }
    } else {
        uint8_t value[REFS1_OBJECT_HEAD + CmsCowRootContainer::kReferenceBytes];
        uint32_t length = sizeof(value);
        if (api::status_t st = m_objects->ReadObject(ctx, objectId, value, &length)) return st;
        c = UMemBased<CmsReferenced>::New<CmsCowRootContainer>(m_mm, &m_cache, value, length, uint64_t{0},
                                                               kChecksumMethod, m_objects);
        if (!c) return api::ERR_NOMEMORY;
    }
    auto* t = UMemBased<CmsReferenced>::New<CmsBPlusTable1>(m_mm, *desc, c, nullptr, objectId, true);
    c->Release();
    if (!t) return api::ERR_NOMEMORY;
    t->childMethod = 2;
    t->tableFlags |= REFS1_TABLE_ON_REQUEST;
    if (api::status_t st = t->Open(ctx, m_allocators.allocators[REFS1_VOLUME_ALLOCATORS - 1], 0, !create, 0, nullptr,
                                   false)) {
        m_cache.DropPages(t, true);
        t->Release();
        return st;
    }
    *out = t;
    return api::OK;
}

api::status_t CmsMetadata1::WriteBackObject(CmsTrCtx1* ctx, CmsBPlusTable1* table) {
    if (!m_open || !ctx || !table || !(table->tableFlags & REFS1_TABLE_OBJECT_TABLE)) return api::ERR_INVALIDARG;
    if (m_readOnly) return api::ERR_WRITEPROTECTED;
    // Write-backs give the old pages back: they may use the grants.
    CmsGrantScope1 grants(ctx);
    // Only OpenSchemaTable makes tables of this kind: its container keeps a
    // copy-on-write root.
    auto* c = static_cast<CmsCowRootContainer*>(table->container);
    CmsWriteBack1 wb{&m_cache, m_device, &m_checkpoints, m_checkpoints.sequence + 1, {}};
    uint32_t written = 0;
    if (api::status_t st = RefsWriteBackTable1(ctx, table, c, wb, &written)) return API_ERR(m_log, st);
    // The container and the cache already use the new pages: their
    // allocations stand whatever becomes of the row below.
    if (api::status_t st = ctx->Commit(false)) return API_ERR(m_log, st);
    uint8_t id[16];
    api::PutLe64(id, 0);
    api::PutLe64(id + 8, table->ownerId);
    uint64_t stored = 0;
    api::status_t st = m_objects->GetObjectRoot(ctx, id, &stored);
    if (st && st != REFS_NOT_FOUND) return API_ERR(m_log, st);
    // Each row change uses up the one update the root reserved; a row
    // that stays needs none. Nothing else gives it back: the count would
    // only grow, by one per change of a table.
    if (!st && stored == c->RootPage() && !written) {
        DropRootUpdate(table);
        return api::OK;
    }
    const bool held = c->flags & REFS1_CONTAINER_RESERVED;
    const CmsRow row{16, id, c->ReferenceBytes(), c->Reference()};
    if (st == REFS_NOT_FOUND) {
        // The insert uses one up: a new table's root reserved none yet.
        st = held ? api::OK : m_objects->ReserveUpdate(ctx);
        if (!st) {
            c->flags |= REFS1_CONTAINER_RESERVED;
            st = m_objects->InsertObject(ctx, id, c->Reference(), c->ReferenceBytes());
        }
    } else {
        st = m_objects->objectTable->Update(ctx, row);
        if (!st && held) m_objects->DropUpdate();
    }
    if (!st) st = ctx->Commit(false);
    if (st) {
        // Only the row change is undone; the reservation stays with the root.
        ctx->Abort();
        return API_ERR(m_log, st);
    }
    c->flags &= ~REFS1_CONTAINER_RESERVED;
    return api::OK;
}

void CmsMetadata1::DropRootUpdate(CmsBPlusTable1* table) {
    auto* c = table && m_objects ? dynamic_cast<CmsCowRootContainer*>(table->container) : nullptr;
    if (!c || !(c->flags & REFS1_CONTAINER_RESERVED)) return;
    c->flags &= ~REFS1_CONTAINER_RESERVED;
    m_objects->DropUpdate();
}

api::status_t CmsMetadata1::WriteBackEmbedded(CmsTrCtx1* ctx, CmsBPlusTable1* table) {
    if (!m_open || !ctx || !table || !dynamic_cast<CmsEmbeddedContainer*>(table->container))
        return api::ERR_INVALIDARG;
    if (m_readOnly) return api::ERR_WRITEPROTECTED;
    // Write-backs give the old pages back: they may use the grants.
    CmsGrantScope1 grants(ctx);
    CmsWriteBack1 wb{&m_cache, m_device, &m_checkpoints, m_checkpoints.sequence + 1, {}};
    if (api::status_t st = RefsWriteBackEmbedded1(ctx, table, wb, nullptr)) return API_ERR(m_log, st);
    if (api::status_t st = ctx->Commit(false)) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CmsMetadata1::WriteCheckpoint(CmsTrCtx1* ctx) {
    if (!m_open || !ctx) return api::ERR_INVALIDARG;
    if (m_readOnly) return api::ERR_WRITEPROTECTED;
    // Write-backs give the old pages back: they may use the grants.
    CmsGrantScope1 grants(ctx);
    CmsWriteBack1 wb{&m_cache, m_device, &m_checkpoints, m_checkpoints.sequence + 1, {}};
    CmsBPlusTable1* const tables[3] = {m_objects->objectTable, m_schemas->table, m_objects->pairTable};
    // The root tables first: their new pages change the allocators, which
    // are written after them.
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t written = 0;
        if (api::status_t st = RefsWriteBackTable1(ctx, tables[i], m_roots[i], wb, &written)) return API_ERR(m_log, st);
        if (api::status_t st = ctx->Commit(false)) return API_ERR(m_log, st);
    }
    for (CmsAllocator* a : m_allocators.allocators) {
        if (api::status_t st = a->Flush(ctx)) return API_ERR(m_log, st);
        if (api::status_t st = ctx->Commit(false)) return API_ERR(m_log, st);
    }
    // Writing one allocator's table back takes pages from the third, which
    // may grow from the second and that from the first: passes until one
    // writes nothing.
    uint32_t written = 1;
    for (uint32_t pass = 0; written && pass < kWriteBackPasses; ++pass) {
        written = 0;
        for (uint32_t i = 0; i < REFS1_VOLUME_ALLOCATORS; ++i) {
            uint32_t pages = 0;
            if (api::status_t st = RefsWriteBackTable1(ctx, m_allocators.allocators[i]->table,
                                                       m_allocators.containers[i], wb, &pages))
                return API_ERR(m_log, st);
            written += pages;
        }
    }
    if (written) return API_ERR(m_log, api::ERR_INCONSISTENT);
    CmsCheckpointContent1 content{};
    for (uint32_t i = 0; i < 3; ++i) content.roots[kRefOf[i]] = m_roots[i]->Reference();
    for (uint32_t i = 0; i < REFS1_VOLUME_ALLOCATORS; ++i)
        content.roots[REFS1_REF_ALLOCATORS + i] = m_allocators.containers[i]->Reference();
    // The pages first: the checkpoint may only land once what it names is on
    // the disk, and it is on the disk itself before the flush answers.
    if (api::status_t st = m_device->Flush()) return API_ERR(m_log, st);
    if (api::status_t st = m_checkpoints.Write(ctx, REFS1_CKPT_WRITE_PAGE, content)) return API_ERR(m_log, st);
    // The updates still to come keep their reservation, the rest goes: it
    // would otherwise stay at its peak. The volume charges nothing for it
    // (its space account reserves nothing yet), so nothing is credited back.
    uint64_t settled = 0;
    m_objects->SettleReservation(&settled);
    if (api::status_t st = m_device->Flush()) return API_ERR(m_log, st);
    return api::OK;
}

void CmsMetadata1::Close(CmsTrCtx1* ctx) {
    if (ctx) {
        ctx->Abort();
        ctx->Reset();
        ctx->ReleaseTables();
    }
    CmsBPlusTable1* const tables[3] = {m_objects ? m_objects->objectTable : nullptr,
                                       m_schemas ? m_schemas->table : nullptr,
                                       m_objects ? m_objects->pairTable : nullptr};
    for (CmsBPlusTable1* t : tables)
        if (t) m_cache.DropPages(t, true);
    Drop(m_mm, m_objects);
    Drop(m_mm, m_schemas);
    RefsCloseVolumeAllocators1(&m_allocators, &m_cache);
    for (CmsCowRootContainer*& c : m_roots) {
        if (c) c->Release();
        c = nullptr;
    }
    m_cache.DropPages(nullptr, true);
    m_open = false;
    m_ctx = nullptr;
}

} // namespace VORN
