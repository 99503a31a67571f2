// A B+ table root kept in its parent row.
#include <cstring>
#include "fslib/refsnodecache.h"
#include "fslib/refsrowroot.h"
#include "fslib/refsstatus.h"

namespace VORN {

CmsRowRootComposite::CmsRowRootComposite(api::IMemoryManager* mm, CmsEmbeddedComposite* row,
                                         CmsCompositeBase* children)
    : CmsCompositeBase(mm), m_row(row), m_children(children) {
    m_row->AddRef();
    m_children->AddRef();
    // The composite's own reference keeps the node from ever being freed by
    // the cache; it is not static, as the cache pins only non-static nodes
    // but unpins every node it releases.
    m_node.flags = REFS_NODE_UNHASHED | REFS_NODE_ROW_ROOT;
    m_node.level = REFS_NODE_LEVEL_UNKNOWN;
    m_node.refs = 1;
}

CmsRowRootComposite::~CmsRowRootComposite() {
    if (m_node.data) m_memMgr->Free(m_node.data);
    if (m_rowValue) m_memMgr->Free(m_rowValue);
    m_children->Release();
    m_row->Release();
}

uint32_t CmsRowRootComposite::RootBytes() const { return REFS_HEADER_SIZE + m_row->NodeBytes(); }

api::status_t CmsRowRootComposite::PrepareNode() {
    const uint32_t bytes = RootBytes();
    if (bytes <= REFS_HEADER_SIZE || bytes > REFS_HEADER_SIZE + REFS_USABLE_LIMIT) return REFS_DISK_CORRUPT;
    if (m_node.data) return api::OK;
    m_node.data = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    if (!m_node.data) return api::ERR_NOMEMORY;
    std::memset(m_node.data, 0, REFS_HEADER_SIZE);
    return api::OK;
}

api::status_t CmsRowRootComposite::ReadRow(CmsTrCtx* tr, bool forUpdate, bool copy) {
    CmsNodeRef* ref = tr->AllocNodeRef();
    if (!ref) return api::ERR_NOMEMORY;
    CmsRow row{};
    api::status_t st = forUpdate ? m_row->UpdateRoot(tr, ref, &row) : m_row->ReadRoot(tr, false, ref, &row);
    // The whole value is kept: RootChanged compares against it and writes
    // it back with the root in front, without looking the row up again.
    if (!st && row.valueLength > m_rowRoom) {
        auto* room = static_cast<uint8_t*>(m_memMgr->Alloc(row.valueLength, 0));
        if (!room) {
            st = api::ERR_NOMEMORY;
        } else {
            if (m_rowValue) m_memMgr->Free(m_rowValue);
            m_rowValue = room;
            m_rowRoom = row.valueLength;
        }
    }
    if (!st) {
        std::memcpy(m_rowValue, row.value, row.valueLength);
        m_rowLength = row.valueLength;
        // Only the root's own bytes are copied: a longer value keeps more
        // behind them that is not the table's.
        if (copy) std::memcpy(m_node.data + REFS_HEADER_SIZE, row.value, RootBytes() - REFS_HEADER_SIZE);
    }
    tr->ReleaseNodeRef(ref);
    tr->FreeNodeRef(ref);
    return st;
}

void CmsRowRootComposite::HandOut(CmsTrCtx* tr, const RefsNodeRequest& request, bool forUpdate, CmsNode** node,
                                  uint8_t** data) {
    if (forUpdate) {
        // Changed in place: the write-back finds it changed in this generation.
        m_changing = true;
        m_node.writePin = request.generation;
    }
    if (CmsNodeCache* cache = tr->Nodes()) cache->AddRef(&m_node, &tr->pins, 0);
    *node = &m_node;
    *data = m_node.data;
}

api::status_t CmsRowRootComposite::ReadRoot(CmsTrCtx* tr, const RefsNodeRequest& request, bool forUpdate,
                                            CmsNode** node, uint8_t** data) {
    *node = nullptr;
    if (api::status_t st = PrepareNode()) return st;
    // While a change is under way the copy is ahead of the row: it is the
    // root until the change puts it back into the row.
    if (!m_changing)
        if (api::status_t st = ReadRow(tr, forUpdate, true)) return st;
    HandOut(tr, request, forUpdate, node, data);
    return api::OK;
}

api::status_t CmsRowRootComposite::CreateRoot(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node,
                                              uint8_t** data) {
    *node = nullptr;
    if (api::status_t st = PrepareNode()) return st;
    // The row is made here (zeroed) when it does not exist yet.
    if (api::status_t st = ReadRow(tr, true, false)) return st;
    std::memset(m_node.data, 0, RootBytes());
    HandOut(tr, request, true, node, data);
    return api::OK;
}

api::status_t CmsRowRootComposite::RootChanged(CmsTrCtx* tr) {
    if (!m_node.data) return api::OK;
    const uint32_t bytes = RootBytes() - REFS_HEADER_SIZE;
    // The row as last read (every change reads the root first); read now
    // only when no read has succeeded yet.
    if (m_rowLength < bytes)
        if (api::status_t st = ReadRow(tr, false, false)) return st;
    // An unchanged root leaves the parent untouched.
    if (std::memcmp(m_rowValue, m_node.data + REFS_HEADER_SIZE, bytes) == 0) {
        m_changing = false;
        return api::OK;
    }
    // The value is rewritten whole with the root in front: the bytes
    // behind it are not the table's and stay.
    CmsRowBuffer* fresh = tr->AllocRowBuffer();
    if (!fresh) return api::ERR_NOMEMORY;
    api::status_t st = fresh->Allocate(0, m_rowLength, 0, 0);
    if (!st) {
        std::memcpy(fresh->Value(), m_rowValue, m_rowLength);
        std::memcpy(fresh->Value(), m_node.data + REFS_HEADER_SIZE, bytes);
        st = m_row->RewriteRow(tr, fresh->Value(), m_rowValue, m_rowLength);
    }
    if (!st) {
        std::memcpy(m_rowValue, fresh->Value(), bytes);
        m_changing = false;
    }
    tr->FreeRowBuffer(fresh);
    return st;
}

api::status_t CmsRowRootComposite::ReadChild(CmsTrCtx* tr, const RefsNodeRequest& request, const uint8_t* reference,
                                             uint32_t length, bool forUpdate, CmsNode** node, uint8_t** data) {
    return m_children->ReadChild(tr, request, reference, length, forUpdate, node, data);
}

api::status_t CmsRowRootComposite::NewNode(CmsTrCtx* tr, const RefsNodeRequest& request, CmsNode** node,
                                           uint8_t** data) {
    return m_children->NewNode(tr, request, node, data);
}

const uint8_t* CmsRowRootComposite::TakeKeptRoot(uint32_t* bytes) {
    *bytes = RootBytes();
    if (!m_node.data || m_rootTaken) return nullptr;
    m_rootTaken = true;
    return m_node.data;
}

void CmsRowRootComposite::Hold(CmsNode* node) {
    if (node == &m_node) ++m_node.refs;
    else m_children->Hold(node);
}

void CmsRowRootComposite::Drop(CmsNode* node) {
    if (node != &m_node) return m_children->Drop(node);
    if (m_node.refs > 1) --m_node.refs;
}

} // namespace VORN
