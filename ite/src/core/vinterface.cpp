/*
 * Keeps interface pointers under numeric ids in a linked list, newest first, with nodes from the
 * memory manager given at creation. Setting a known id replaces its pointer in place, so an id
 * occurs once, and looking up one that was never set gives null.
 */
#include "ite/vinterface.h"

namespace ite {

VInterface::~VInterface() {
    while (m_head) {
        Node* n = m_head;
        m_head = n->next;
        // Only the node is freed; the interface it points to is not released here.
        m_memMgr->Free(n);
    }
}

void* VInterface::GetInterface(uint32_t id) {
    for (Node* n = m_head; n; n = n->next)
        if (n->id == id) return n->iface;
    return nullptr;
}

api::status_t VInterface::SetInterface(uint32_t id, void* iface) {
    for (Node* n = m_head; n; n = n->next)
        if (n->id == id) {
            n->iface = iface;
            return api::OK;
        }
    auto* n = static_cast<Node*>(m_memMgr->Alloc(sizeof(Node), 0));
    if (!n) return api::ERR_NOMEMORY;
    n->next = m_head;
    n->prev = nullptr;
    n->id = id;
    n->iface = iface;
    if (m_head) m_head->prev = n;
    m_head = n;
    return api::OK;
}

api::status_t CreateVInterface(api::IMemoryManager* mm, VInterface** out) {
    if (!mm || !out) return api::ERR_INVALIDARG;
    *out = VInterface::New(mm);
    return *out ? api::OK : api::ERR_NOMEMORY;
}

} // namespace ite
