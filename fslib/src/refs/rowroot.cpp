// A B+ table root read from its parent row.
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
    m_children->Release();
    m_row->Release();
}

uint32_t CmsRowRootComposite::RootBytes() const { return REFS_HEADER_SIZE + m_row->NodeBytes(); }

api::status_t CmsRowRootComposite::ReadRoot(CmsTrCtx* tr, const RefsNodeRequest&, bool forUpdate, CmsNode** node,
                                            uint8_t** data) {
    *node = nullptr;
    if (forUpdate) return REFS_NOT_SUPPORTED;
    const uint32_t bytes = RootBytes();
    if (bytes <= REFS_HEADER_SIZE || bytes > REFS_HEADER_SIZE + REFS_USABLE_LIMIT) return REFS_DISK_CORRUPT;
    if (!m_node.data) {
        m_node.data = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
        if (!m_node.data) return api::ERR_NOMEMORY;
        std::memset(m_node.data, 0, REFS_HEADER_SIZE);
    }
    CmsNodeRef* ref = tr->AllocNodeRef();
    if (!ref) return api::ERR_NOMEMORY;
    CmsRow row{};
    api::status_t st = m_row->ReadRoot(tr, false, ref, &row);
    // Only the root's own bytes are copied: a longer value keeps more
    // behind them that is not the table's.
    if (!st) std::memcpy(m_node.data + REFS_HEADER_SIZE, row.value, bytes - REFS_HEADER_SIZE);
    tr->ReleaseNodeRef(ref);
    tr->FreeNodeRef(ref);
    if (st) return st;
    if (CmsNodeCache* cache = tr->Nodes()) cache->AddRef(&m_node, &tr->pins, 0);
    *node = &m_node;
    *data = m_node.data;
    return api::OK;
}

api::status_t CmsRowRootComposite::CreateRoot(CmsTrCtx*, const RefsNodeRequest&, CmsNode** node, uint8_t**) {
    *node = nullptr;
    return REFS_NOT_SUPPORTED;
}

api::status_t CmsRowRootComposite::ReadChild(CmsTrCtx* tr, const RefsNodeRequest& request, const uint8_t* reference,
                                             uint32_t length, bool forUpdate, CmsNode** node, uint8_t** data) {
    return m_children->ReadChild(tr, request, reference, length, forUpdate, node, data);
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
