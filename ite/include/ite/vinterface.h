// A service registry of the engine's own, in memory of a given manager; it
// consults no other registry.
#pragma once
#include <cstdint>
#include "api/interface.h"
#include "api/memory.h"

namespace ite {

class VInterface final : public api::IInterface, public api::CMemBased<VInterface> {
public:
    explicit VInterface(api::IMemoryManager* mm) : CMemBased(mm) {}
    ~VInterface();
    // Frees the nodes and the object.
    void Destroy() override { Delete(this); }
    void* GetInterface(uint32_t id) override;
    // Replaces the pointer of a present id, else adds a node at the head.
    api::status_t SetInterface(uint32_t id, void* iface) override;

private:
    struct Node {
        Node* next;
        Node* prev;
        uint32_t id;
        void* iface;
    };
    Node* m_head = nullptr;
};

api::status_t CreateVInterface(api::IMemoryManager* mm, VInterface** out);

} // namespace ite
