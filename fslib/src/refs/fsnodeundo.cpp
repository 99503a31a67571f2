// A node's fields recorded in the caller's transaction, so that the frame's
// rollback (and its retry) finds the node as it was before the operation.
#include <cstring>
#include "fslib/refsfsnode.h"
#include "fslib/refsobject.h"
#include "fslib/refsstream.h"

namespace VORN {

namespace {

// Private to the node's own owner object.
constexpr uint32_t kUndoNodeFields = 16;

struct Fields {
    uint32_t state, attributes, value32, changedFields;
    int64_t creationTime, lastWriteTime, changeTime, accessTime, storedAccessTime;
    uint64_t allocatedSize, dataSize, securityId;
    uint64_t currentFileNumber, homeFileNumber, homeDirectoryId, nextFileNumber, keptValue96;
    uint16_t initialised[2];
    // Set by KeepReplaced: key and parent are the record's until it ends.
    uint32_t ownsReplaced;
    uint8_t* nameKey;
    CRefsNode* parent;
    // The data stream's sizes as they were (a stream opened since has none
    // to get back: it reads what it finds).
    uint32_t hasStream;
    uint64_t streamSizes[4];
};

} // namespace

// One per node with snapshots pending; each record holds a reference, the
// node another while it lives.
class CRefsNodeUndo final : public CmsUndoOwner {
public:
    CRefsNodeUndo(api::IMemoryManager* mm, CRefsNode* node) : CmsUndoOwner(mm), m_node(node) {}
    void Detach() { m_node = nullptr; }

    api::status_t CommitUndo(CmsTrCtx*, CmsUndoRecord* r) override {
        Fields f;
        std::memcpy(&f, r->data, sizeof(f));
        if (f.ownsReplaced) Drop(f);
        Release();
        return api::OK;
    }
    api::status_t RollbackUndo(CmsTrCtx*, CmsUndoRecord* r) override {
        Fields f;
        std::memcpy(&f, r->data, sizeof(f));
        if (CRefsNode* n = m_node) {
            n->m_state = f.state;
            n->attributes = f.attributes;
            n->value32 = f.value32;
            n->changedFields = f.changedFields;
            n->creationTime = f.creationTime;
            n->lastWriteTime = f.lastWriteTime;
            n->changeTime = f.changeTime;
            n->accessTime = f.accessTime;
            n->storedAccessTime = f.storedAccessTime;
            n->allocatedSize = f.allocatedSize;
            n->dataSize = f.dataSize;
            n->securityId = f.securityId;
            n->currentFileNumber = f.currentFileNumber;
            n->homeFileNumber = f.homeFileNumber;
            n->homeDirectoryId = f.homeDirectoryId;
            n->nextFileNumber = f.nextFileNumber;
            n->keptValue96 = f.keptValue96;
            n->initialised[0] = f.initialised[0];
            n->initialised[1] = f.initialised[1];
            if (f.hasStream && n->m_data) {
                CmsStream* d = n->m_data;
                d->allocatedSize = f.streamSizes[0];
                d->dataSize = f.streamSizes[1];
                d->validLength = f.streamSizes[2];
                d->allocationCounter = f.streamSizes[3];
                // Rows the rollback put back may map clusters differently.
                d->DropCachedRange(nullptr, {0, ~uint64_t{0}});
            }
            if (f.ownsReplaced) {
                // The key and parent the change replaced come back; the
                // replacing ones go.
                uint8_t* current = n->m_nameKey;
                n->m_nameKey = f.nameKey;
                f.nameKey = current;
                n->SetParent(f.parent);
                Drop(f);
            }
        } else if (f.ownsReplaced) {
            Drop(f);
        }
        Release();
        return api::OK;
    }

private:
    void Drop(const Fields& f) {
        if (f.nameKey && f.nameKey != CRefsNode::SelfNameKey()) GetMemoryManager()->Free(f.nameKey);
        if (f.parent) (void)f.parent->DropRef();
    }
    CRefsNode* m_node;
};

api::status_t CRefsNode::Snapshot(CmsTrCtx* tr, CmsUndoRecord** out) {
    if (out) *out = nullptr;
    if (!m_undo) {
        m_undo = CmsReferenced::New<CRefsNodeUndo>(m_memMgr, this);
        if (!m_undo) return api::ERR_NOMEMORY;
    }
    CmsUndoRecord* r = tr->NewUndoRecord(m_undo, kUndoNodeFields, sizeof(Fields), 0);
    if (!r) return api::ERR_NOMEMORY;
    if (r == REFS_UNDO_DUMMY) return api::OK;
    Fields f{m_state, attributes, value32, changedFields, creationTime, lastWriteTime, changeTime, accessTime,
             storedAccessTime, allocatedSize, dataSize, securityId, currentFileNumber, homeFileNumber,
             homeDirectoryId, nextFileNumber, keptValue96, {initialised[0], initialised[1]}, 0, m_nameKey,
             m_parent, m_data != nullptr, {}};
    if (m_data) {
        f.streamSizes[0] = m_data->allocatedSize;
        f.streamSizes[1] = m_data->dataSize;
        f.streamSizes[2] = m_data->validLength;
        f.streamSizes[3] = m_data->allocationCounter;
    }
    std::memcpy(r->data, &f, sizeof(f));
    m_undo->AddRef();
    tr->PushUndoRecord(r, nullptr, nullptr);
    if (out) *out = r;
    return api::OK;
}

void CRefsNode::DetachUndo() {
    if (!m_undo) return;
    m_undo->Detach();
    m_undo->Release();
    m_undo = nullptr;
}

void CRefsNode::KeepReplaced(CmsUndoRecord* r) {
    if (!r) return;
    Fields f;
    std::memcpy(&f, r->data, sizeof(f));
    f.ownsReplaced = 1;
    if (f.parent) f.parent->AddRef();
    std::memcpy(r->data, &f, sizeof(f));
}

} // namespace VORN
