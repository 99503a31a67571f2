/*
 * Keeps a stack of open disk images as a doubly linked list, from the top disk down to the base,
 * and keeps the parent pointers of the disks in step with it. Adding a disk first walks its parent
 * pointers to build a run of nodes, then joins that run above the current top or below the current
 * base. Removing the base and closing the chain cut the parent pointer before a disk is closed.
 * Close also destroys the chain object, so it must be the last call made on it.
 */
#include "api/trace.h"
#include "rwmgm/imagerwblock.h"

namespace rwmgm {

namespace {

// One disk of the chain. `down` leads toward the base (the disk's parent),
// `up` toward the top.
struct ChainNode {
    diraduru::ImageDisk* disk;
    api::IFileIo* fileIo; // null for nodes added as parents
    ChainNode* down;
    ChainNode* up;
};

class DiskChainImp : public IDiskChain, public api::CMemBased<DiskChainImp> {
public:
    DiskChainImp(api::IMemoryManager* mm, api::ILog* log) : CMemBased(mm), m_log(log) {}
    DiskChainImp(const DiskChainImp&) = delete;
    DiskChainImp& operator=(const DiskChainImp&) = delete;

    api::status_t Close() override;
    api::status_t AddTop(diraduru::ImageDisk* disk, api::IFileIo* fileIo) override;
    api::status_t AddBase(diraduru::ImageDisk* disk, api::IFileIo* fileIo, uint32_t flags) override;
    api::status_t RemoveBase() override;
    api::status_t DetachBaseParent() override;
    uint32_t GetCount() override;

    virtual ~DiskChainImp() = default;

private:
    // Nodes for a disk and each parent it reports, linked top to base.
    api::status_t MakeNodes(diraduru::ImageDisk* disk, api::IFileIo* fileIo, ChainNode** top, ChainNode** deepest);
    void FreeNodes(ChainNode* top);

    api::ILog* m_log;
    // Both pointers are null for an empty chain and both are set otherwise. The top node has no
    // `up` and the base node has no `down`.
    ChainNode* m_top = nullptr;
    ChainNode* m_base = nullptr;
};

api::status_t DiskChainImp::MakeNodes(diraduru::ImageDisk* disk, api::IFileIo* fileIo, ChainNode** top,
                                      ChainNode** deepest) {
    ChainNode* first = nullptr;
    ChainNode* last = nullptr;
    for (diraduru::ImageDisk* d = disk; d; d = d->GetParent()) {
        // Zeroed memory leaves `down` null, so the run built so far is a valid list at each step
        // and FreeNodes can walk it after a failed allocation.
        auto* node = static_cast<ChainNode*>(m_memMgr->Alloc(sizeof(ChainNode), api::MEM_ZERO));
        if (!node) {
            FreeNodes(first);
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
        node->disk = d;
        node->fileIo = d == disk ? fileIo : nullptr;
        node->up = last;
        if (last) last->down = node;
        else first = node;
        last = node;
    }
    *top = first;
    *deepest = last;
    return api::OK;
}

// Frees the nodes only. The disks and file interfaces they point to stay open, so a failed add
// leaves them to the caller.
void DiskChainImp::FreeNodes(ChainNode* top) {
    while (top) {
        ChainNode* next = top->down;
        m_memMgr->Free(top);
        top = next;
    }
}

api::status_t DiskChainImp::AddTop(diraduru::ImageDisk* disk, api::IFileIo* fileIo) {
    if (!disk || !fileIo) return API_ERR(m_log, api::ERR_INVALIDARG);
    ChainNode* top = nullptr;
    ChainNode* deepest = nullptr;
    api::status_t st = MakeNodes(disk, fileIo, &top, &deepest);
    if (st != api::OK) return st;
    if (m_top) {
        // With a chain A, B and a new disk C whose parent is D, the result from top to base is C,
        // D, A, B.
        deepest->down = m_top;
        m_top->up = deepest;
        deepest->disk->SetParent(m_top->disk);
    } else {
        m_base = deepest;
        deepest->disk->SetParent(nullptr);
    }
    m_top = top;
    return api::OK;
}

api::status_t DiskChainImp::AddBase(diraduru::ImageDisk* disk, api::IFileIo* fileIo, uint32_t flags) {
    if (!disk || !fileIo) return API_ERR(m_log, api::ERR_INVALIDARG);
    ChainNode* top = nullptr;
    ChainNode* deepest = nullptr;
    api::status_t st = MakeNodes(disk, fileIo, &top, &deepest);
    if (st != api::OK) return st;
    // Only the low byte of the flags counts, so 0x101 also sets the link. This runs before the
    // list changes, so on failure freeing the new nodes is enough.
    if (m_base && (flags & 0xFF) == 1) {
        st = m_base->disk->SetParentLink(disk->GetPartPath(0), disk);
        if (st != api::OK) {
            FreeNodes(top);
            return API_ERR(m_log, st);
        }
    }
    deepest->disk->SetParent(nullptr);
    if (m_base) {
        m_base->down = top;
        top->up = m_base;
        m_base->disk->SetParent(disk);
    } else {
        m_top = top;
    }
    m_base = deepest;
    return api::OK;
}

api::status_t DiskChainImp::RemoveBase() {
    // Equal pointers mean an empty chain or a single disk; neither has a disk above to become the
    // new base.
    if (m_base == m_top) return API_ERR(m_log, api::ERR_INVALIDARG);
    ChainNode* base = m_base;
    ChainNode* above = base->up;
    // The disk above must drop its pointer first, or it would keep a closed disk as its parent.
    above->disk->SetParent(nullptr);
    api::status_t st = base->disk->Close();
    // A failed close is logged and returned, but the node still leaves the chain.
    if (st != api::OK) (void)API_ERR(m_log, st);
    if (base->fileIo) base->fileIo->Release();
    above->down = nullptr;
    m_base = above;
    m_memMgr->Free(base);
    return st;
}

api::status_t DiskChainImp::DetachBaseParent() {
    if (!m_base) return api::OK;
    const api::status_t st = m_base->disk->SetParentLink(nullptr, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    // Reached only when the link was cleared, so after a failure the disk keeps its parent
    // pointer.
    m_base->disk->SetParent(nullptr);
    return api::OK;
}

uint32_t DiskChainImp::GetCount() {
    uint32_t n = 0;
    for (ChainNode* node = m_top; node; node = node->down) ++n;
    return n;
}

// Goes on after a disk fails to close and returns the first error. If the second and third disks
// fail, the caller gets the code of the second.
api::status_t DiskChainImp::Close() {
    api::status_t first = api::OK;
    // Each disk is unlinked from its parent before it is closed, so that
    // closing it does not close the parent a second time.
    while (ChainNode* node = m_top) {
        node->disk->SetParent(nullptr);
        const api::status_t st = node->disk->Close();
        if (st != api::OK) {
            (void)API_ERR(m_log, st);
            if (first == api::OK) first = st;
        }
        m_top = node->down;
        if (m_top) m_top->up = nullptr;
        m_memMgr->Free(node);
    }
    m_base = nullptr;
    // The object is gone after this; the result is a local variable and can still be returned.
    Delete(this);
    return first;
}

} // namespace

api::status_t CreateDiskChain(api::ILog* log, api::IMemoryManager* mm, IDiskChain** out) {
    if (!mm || !out) return API_ERR(log, api::ERR_INVALIDARG);
    DiskChainImp* chain = DiskChainImp::New(mm, log);
    if (!chain) return API_ERR_FMT(log, api::ERR_NOMEMORY, "Cannot create DiskChainImp object.");
    *out = chain;
    return api::OK;
}

} // namespace rwmgm
