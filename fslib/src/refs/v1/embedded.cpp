// Embedded containers of v1 tables: the root inside a parent table's row.
#include <cstring>
#include "fslib/refs1btable.h"
#include "fslib/refs1container.h"

namespace VORN {

namespace {

// Split argument for the insert that creates the parent row; a moved row is inserted with
// kMoveSplit instead.
constexpr uint32_t kParentSplit = 90;
// Stored in failedPage when a failed look-up gives no node to take a page number from.
constexpr uint64_t kNoNode = 0xBADF00D;
constexpr uint32_t kMoveSplit = 50;

} // namespace

CmsEmbeddedContainer::CmsEmbeddedContainer(api::IMemoryManager* mm, CmsBPlusTable1* parent, uint32_t area,
                                           uint16_t containerDepth)
    : CmsContainer1(mm), depth(containerDepth), rootArea(area), m_parent(parent) {
    // Pairs with the Release in the destructor. A move hands this reference to its undo record and
    // takes a new one on the new parent.
    m_parent->AddRef();
}

CmsEmbeddedContainer::~CmsEmbeddedContainer() {
    if (m_key) GetMemoryManager()->Free(m_key);
    m_parent->Release();
}

// The copy is made before the old key is freed, so a failed allocation leaves the old key in
// place. An empty key still gets one byte: a null m_key means no key to the other methods.
api::status_t CmsEmbeddedContainer::Init(const uint8_t* key, uint32_t keyLength) {
    auto* copy = static_cast<uint8_t*>(GetMemoryManager()->Alloc(keyLength ? keyLength : 1, 0));
    if (!copy) return api::ERR_NOMEMORY;
    std::memcpy(copy, key, keyLength);
    if (m_key) GetMemoryManager()->Free(m_key);
    m_key = copy;
    m_keyLength = keyLength;
    return api::OK;
}

// Ends the undo record's ownership of the old key and the old parent reference. Clearing the
// record makes a second call do nothing.
void CmsParentMove1::ForgetMove(api::IMemoryManager* mm) {
    if (oldKey) mm->Free(oldKey);
    if (oldParent) oldParent->Release();
    *this = {};
}

// Reads the row under the old key, deletes it and inserts its value under the new key. Key, parent
// and flags change only after both steps succeed; on failure they stay as they were and the undo
// record is empty.
api::status_t CmsEmbeddedContainer::MoveParentRow(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsParentMove1* undo,
                                                  CmsBPlusTable1* newParent, const uint8_t* newKey,
                                                  uint32_t newKeyLength) {
    *undo = {};
    if (!m_key || !newParent) return REFS_INVALID_PARAMETER;
    // Allocated before any row changes, so running out of memory needs no rollback.
    auto* keyCopy = static_cast<uint8_t*>(GetMemoryManager()->Alloc(newKeyLength ? newKeyLength : 1, 0));
    if (!keyCopy) return api::ERR_NOMEMORY;
    std::memcpy(keyCopy, newKey, newKeyLength);
    // Delete and insert run in a savepoint of their own: a failed insert
    // must not leave the row deleted and the table's root lost.
    CmsRowBuffer old(GetMemoryManager());
    const CmsSavepoint1 sp = ctx->CreateSavepoint(true);
    api::status_t st = m_parent->Find(ctx, {m_keyLength, m_key}, &old, 0, nullptr);
    if (!st) st = m_parent->Delete(ctx, {m_keyLength, m_key}, 0);
    if (!st) {
        const CmsRow moved{newKeyLength, keyCopy, old.View().valueLength, old.View().value};
        st = newParent->InsertRow(ctx, moved, kMoveSplit, 0);
        if (st == REFS_KEY_EXISTS) st = REFS_NAME_COLLISION;
    }
    if (st) {
        // The rollback's own result is dropped so that the caller sees the error that stopped the
        // move.
        static_cast<void>(ctx->RollbackToSavepoint(sp));
        GetMemoryManager()->Free(keyCopy);
        return st;
    }
    static_cast<void>(ctx->ReleaseSavepoint(sp));
    *undo = {m_parent, m_key, m_keyLength, this, table};
    // The old key is not freed here, because the undo record now owns it.
    m_key = keyCopy;
    m_keyLength = newKeyLength;
    // The new row is not marked as holding a root yet; the next change does.
    // A moved row is no longer the one a creation inserted.
    flags &= ~(REFS1_CONTAINER_ROW_MARKED | REFS1_CONTAINER_ROW_INSERTED);
    // Must come before m_parent is replaced, as it needs both the old and the new parent.
    if (table) table->Relink(m_parent, newParent);
    newParent->AddRef();
    m_parent = newParent;
    return api::OK;
}

// Looked up on each call, so after a move the forwarding methods below reach the new parent's
// container.
CmsContainer1* CmsEmbeddedContainer::ParentContainer() const { return m_parent->container; }

// With rootArea 256, no initial data gives a row of 256 bytes with a null value and a zero count
// of 256; 300 initial bytes give a row of 300 and a zero count of 0; 200 are refused.
api::status_t CmsEmbeddedContainer::CreateParentRow(CmsTrCtx1* ctx, const uint8_t* initial, uint32_t length) {
    if (initial && length < rootArea) return REFS_INVALID_PARAMETER;
    const CmsRow row{m_keyLength, m_key, initial ? length : rootArea, initial};
    const uint32_t zeros = initial ? 0 : rootArea;
    const api::status_t st = m_parent->InsertRow(ctx, row, kParentSplit, zeros);
    // A row that already exists counts as known but not as inserted, so DeleteInsertedRow leaves
    // it alone. The caller still gets REFS_KEY_EXISTS.
    if (st && st != REFS_KEY_EXISTS) return st;
    flags |= REFS1_CONTAINER_ROW_KNOWN;
    // The insert's own undo goes when the savepoint around a table's
    // creation is released: the creation's undo takes the row out instead.
    if (!st) flags |= REFS1_CONTAINER_ROW_INSERTED;
    return st;
}

api::status_t CmsEmbeddedContainer::DeleteInsertedRow(CmsTrCtx1* ctx) {
    if (!(flags & REFS1_CONTAINER_ROW_INSERTED) || !m_key) return api::OK;
    const CmsKey1 key{m_keyLength, m_key};
    api::status_t st = m_parent->Chunked() ? m_parent->DeleteChunked(ctx, key, 0) : m_parent->Delete(ctx, key, 0);
    // An undo of the insert itself may have taken it already.
    if (st == REFS_NOT_FOUND) st = api::OK;
    // Cleared only on success, so after a failure another call tries the deletion again.
    if (!st) flags &= ~(REFS1_CONTAINER_ROW_INSERTED | REFS1_CONTAINER_ROW_MARKED);
    return st;
}

// Hands out a pointer into the parent's node, not a copy of the root. On success that node stays
// held and is returned with the area.
api::status_t CmsEmbeddedContainer::ReadRoot(CmsTrCtx1* ctx, CmsBPlusTable1*, uint32_t readFlags, CmsNode1** node,
                                             uint8_t** area, uint32_t* areaBytes) {
    if (!m_key) return REFS_INVALID_PARAMETER;
    const bool change = readFlags & REFS1_READ_UPDATE;
    // Only an update creates a missing row; a plain read gets the look-up's error.
    if (change && !(flags & REFS1_CONTAINER_ROW_KNOWN)) {
        const api::status_t st = CreateParentRow(ctx, nullptr, 0);
        if (st && st != REFS_KEY_EXISTS) return st;
    }
    CmsNodeRef1 ref{};
    CmsRow row{};
    const uint32_t findFlags = (change ? REFS1_SEEK_UPDATE : 0) | ((readFlags & REFS1_READ_CACHED_ONLY) ? 0x20 : 0);
    // A chunked parent keeps its keys behind a head: the generic look-up adds it.
    api::status_t st = m_parent->FindRowAt(ctx, {m_keyLength, m_key}, findFlags, &row, &ref, nullptr);
    if (st) {
        failedPage = ref.node ? static_cast<CmsNode1*>(ref.node)->page : kNoNode;
        m_parent->ReleaseNodeRef(ctx, &ref, true);
        return st;
    }
    // A longer value is accepted, but the caller is told of rootArea bytes only: with rootArea
    // 256, a value of 300 yields 256 and one of 200 fails.
    if (row.valueLength < rootArea || !ref.node) {
        m_parent->ReleaseNodeRef(ctx, &ref, true);
        return REFS1_ROOT_SHORT;
    }
    // Only the first node is handed out, so the second is released here.
    if (ref.node2) ParentContainer()->ReleaseNode(ctx, static_cast<CmsNode1*>(ref.node2), false);
    auto* holder = static_cast<CmsNode1*>(ref.node);
    if (change) {
        // The bit is ORed in so the row's other flags survive. The container flag saves repeating
        // this until a move clears it.
        if (!(flags & REFS1_CONTAINER_ROW_MARKED) && ref.row) {
            api::PutLe16(ref.row + 8, api::GetLe16(ref.row + 8) | REFS1_ROW_TABLE_ROOT);
            flags |= REFS1_CONTAINER_ROW_MARKED;
        }
        // The root's bytes lie inside this node, so each update read marks it, even when the row
        // already carries its mark.
        ParentContainer()->MarkNodeChanged(holder);
    }
    *node = holder;
    *area = const_cast<uint8_t*>(row.value);
    *areaBytes = rootArea;
    return api::OK;
}

// Only the root lives in the row; nodes below it are loaded, created, cached and released by the
// parent's container.
api::status_t CmsEmbeddedContainer::LoadNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, const uint8_t* ref,
                                             uint32_t refBytes, uint32_t level, uint32_t readFlags, CmsNode1** node) {
    return ParentContainer()->LoadNode(ctx, table, ref, refBytes, level, readFlags, node);
}

api::status_t CmsEmbeddedContainer::NewNode(CmsTrCtx1* ctx, CmsBPlusTable1* table, CmsNode1** node) {
    return ParentContainer()->NewNode(ctx, table, node);
}

CmsNode1* CmsEmbeddedContainer::CachedNode(CmsBPlusTable1* table, uint64_t page) {
    return ParentContainer()->CachedNode(table, page);
}

void CmsEmbeddedContainer::ForEachCachedNode(CmsBPlusTable1* table, bool (*fn)(void*, CmsNode1*), void* data) {
    ParentContainer()->ForEachCachedNode(table, fn, data);
}

void CmsEmbeddedContainer::ReleaseNode(CmsTrCtx1* ctx, CmsNode1* node, bool failed) {
    ParentContainer()->ReleaseNode(ctx, node, failed);
}

void CmsEmbeddedContainer::MarkNodeDropped(CmsTrCtx1* ctx, CmsNode1* node) {
    ParentContainer()->MarkNodeDropped(ctx, node);
}

void CmsEmbeddedContainer::MarkNodeChanged(CmsNode1* node) { ParentContainer()->MarkNodeChanged(node); }

void CmsEmbeddedContainer::ForgetTable(const CmsBPlusTable1* table) { ParentContainer()->ForgetTable(table); }

} // namespace VORN
