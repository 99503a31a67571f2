// Preparing a B+ table for change: Touch and the read of every node for
// update ahead of the change.
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kUndoTouched = 20;

// Node reads that leave a damaged node for the change itself to meet (the
// node reader answers ERR_INCONSISTENT for a header or checksum mismatch).
bool LeftForTheChange(api::status_t st) {
    return st == REFS_CHECKSUM_ERROR_DATA || st == REFS_DEVICE_DATA_ERROR || st == REFS_CHECKSUM_MISMATCH ||
           st == REFS_NODE_UNREADABLE || st == api::ERR_INCONSISTENT;
}

} // namespace

api::status_t CmsBPlusTable::Touch(CmsTrCtx* tr) {
    CmsUndoRecord* undo = nullptr;
    const uint8_t wasTouched = (flags & REFS_BTABLE_TOUCHED) ? 1 : 0;
    if (tr) {
        (void)Enlist(tr);
        undo = tr->NewUndoRecord(m_undo, kUndoTouched, 1, 0);
        if (!undo) return api::ERR_NOMEMORY;
    }
    // The record goes in whatever follows, so that nothing it holds leaks.
    auto finish = [&](api::status_t st) {
        if (undo) tr->PushUndoRecord(undo, nullptr, &wasTouched);
        return st;
    };
    if (api::status_t st = MarkDirty(tr, 0)) return finish(st);
    if (tr) {
        bool prepared = false;
        // A root kept in a row of another table whose rewrite cannot be
        // reserved has nothing more to prepare.
        if ((flags & REFS_BTABLE_ROOT_IN_ROW) && m_composite->ReserveRootUpdate(tr)) prepared = true;
        if (!prepared && (flags & REFS_BTABLE_ATTRIBUTES))
            if (api::status_t st = m_composite->ReserveSecondaryUpdate(tr)) return finish(st);
        if (!prepared && !(tr->mode & REFS_MODE_NO_PRELOAD)) {
            const api::status_t st = PreloadForUpdate(tr);
            if (st && !LeftForTheChange(st)) return finish(st);
        }
    }
    flags |= REFS_BTABLE_TOUCHED;
    if (m_dirtyForWrite && !(flags & REFS_BTABLE_COUNTED_TOUCHED) && !(tr && (tr->mode & REFS_MODE_NO_TOUCH_COUNT))) {
        flags |= REFS_BTABLE_COUNTED_TOUCHED;
        if (tr) ++tr->Volume()->touchedTables;
    }
    return finish(api::OK);
}

api::status_t CmsBPlusTable::PreloadChildren(CmsTrCtx* tr, const uint8_t* data, uint32_t bytes) {
    CmsNodeView n;
    if (RefsParseNode(data, bytes, &n)) return REFS_DISK_CORRUPT;
    if (n.level == 0) return api::OK;
    // Each child after its own children: the leaves are copied first.
    for (uint32_t i = 0; i < n.count; ++i) {
        for (const bool forUpdate : {false, true}) {
            CmsNodeRef child{};
            uint64_t bound = 0;
            api::status_t st = ReadChildOf(tr, n, i, &bound, &child, forUpdate);
            if (!st && !forUpdate) st = PreloadChildren(tr, NodeData(child.node), m_composite->NodeBytes());
            tr->ReleaseNodeRef(&child);
            if (st) return st;
        }
    }
    return api::OK;
}

api::status_t CmsBPlusTable::PreloadForUpdate(CmsTrCtx* tr) {
    CmsSavepoint* savepoint = tr->CreateSavepoint(false);
    CmsNodeRef root{};
    uint8_t* data = nullptr;
    // The tree is walked from the root as it is read; each level falls by
    // one (ReadChildOf), so the walk ends and visits every node once.
    api::status_t st = m_composite->ReadRoot(tr, Request(0xF9), false, &root.node, &data);
    if (!st) st = CheckNodeHeader(tr, root.node, data);
    if (st == REFS_CHECKSUM_MISMATCH) st = api::ERR_INCONSISTENT;
    if (!st) st = PreloadChildren(tr, data, BytesOf(root.node));
    tr->ReleaseNodeRef(&root);
    // The root last, so that its copy holds its children's new places
    // as the write-back fills them in.
    if (!st) st = m_composite->ReadRoot(tr, Request(0xF9), true, &root.node, &data);
    if (!st) st = CheckNodeHeader(tr, root.node, data);
    if (st == REFS_CHECKSUM_MISMATCH) st = api::ERR_INCONSISTENT;
    if (!st) HoldRoot(tr, root.node, data);
    tr->ReleaseNodeRef(&root);
    if (savepoint) {
        if (st) (void)tr->RollbackToSavepoint(savepoint);
        else tr->ReleaseSavepoint(savepoint);
    }
    return st;
}

} // namespace VORN
