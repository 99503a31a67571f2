/*
 * Keeps a table from ids to interface pointers as a circular doubly linked list, newest entry
 * first. The object and its entries come from one memory manager, so it must end through Destroy,
 * not delete.
 */
#include "api/interface.h"
#include "api/memory.h"

namespace api {

UInterface::UInterface(IMemoryManager* mm) : m_mm(mm) {}

UInterface* CreateUInterface(IMemoryManager* mm) {
    if (!mm) return nullptr;
    void* p = mm->Alloc(sizeof(UInterface), 0);
    if (!p) return nullptr;
    return ::new (p) UInterface(mm);
}

UInterface::Entry* UInterface::Find(uint32_t id) const {
    Entry* e = m_head;
    if (!e) return nullptr;
    do {
        if (e->id == id) return e;
        e = e->next;
    } while (e != m_head);
    return nullptr;
}

void* UInterface::GetInterface(uint32_t id) {
    Entry* e = Find(id);
    return e ? e->iface : nullptr;
}

status_t UInterface::SetInterface(uint32_t id, void* iface) {
    if (Entry* e = Find(id)) {
        // A known id is overwritten in place, so ids stay unique and this path cannot fail.
        e->iface = iface;
        return OK;
    }
    auto* e = static_cast<Entry*>(m_mm->Alloc(sizeof(Entry), 0));
    if (!e) return ERR_NOMEMORY;
    e->id = id;
    e->iface = iface;
    if (!m_head) {
        e->next = e->prev = e;
    } else {
        Entry* tail = m_head->prev;
        e->next = m_head;
        e->prev = tail;
        tail->next = e;
        m_head->prev = e;
    }
    m_head = e;
    return OK;
}

void UInterface::Destroy() {
    // Copied because the member is gone once the destructor has run. The entries are freed, but
    // not the interfaces they point to.
    IMemoryManager* mm = m_mm;
    if (Entry* e = m_head) {
        e->prev->next = nullptr; // break the ring
        while (e) {
            Entry* next = e->next;
            mm->Free(e);
            e = next;
        }
    }
    m_head = nullptr;
    this->~UInterface();
    mm->Free(this);
}

} // namespace api
