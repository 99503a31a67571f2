// Removing an object's rows from disk, and the flush that writes a node
// back or, at the last release of an unlinked object, deletes it.
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfsnode.h"
#include "fslib/refsplainrows.h"

namespace VORN {

api::status_t CRefsNode::DeleteDirectoryRows(CmsTrCtx* tr) {
    CmsBPlusTable* parentTable = m_parent->m_children;
    if (!parentTable || !m_nameKey || m_nameKey == SelfNameKey()) return REFS_INVALID_PARAMETER;
    // The link row's key is the node's name key (kind 2).
    api::status_t st = RefsDeletePlain(parentTable, tr, {NameKeyLength() - 2, m_nameKey + 2, 0, nullptr});
    if (!st && m_attributes) st = m_attributes->Touch(tr);
    uint8_t self[REFS_SELF_KEY_SIZE];
    RefsSelfKey(self);
    if (!st) st = RefsDeletePlain(m_children, tr, {sizeof(self), self, 0, nullptr});
    if (!st) st = m_children->Touch(tr);
    if (!st) st = m_volume->DirectoryGone(tr, m_directoryId);
    return st;
}

api::status_t CRefsNode::DeleteFileRows(CmsTrCtx* tr, CRefsNode* home) {
    CmsBPlusTable* parentTable = m_parent->m_children;
    if (!parentTable || !m_nameKey || m_nameKey == SelfNameKey()) return REFS_INVALID_PARAMETER;
    const bool away = m_parent->DirectoryId() != m_directoryId;
    if (away && (!home || home->DirectoryId() != m_directoryId || !home->m_children)) return REFS_NOT_FOUND;
    api::status_t st = api::OK;
    if (away) {
        st = DeleteIdRow(tr, home, m_fileNumber);
        if (st == REFS_NOT_FOUND) st = api::OK;
    }
    if (!st) {
        st = DeleteIdRow(tr, m_parent, currentFileNumber);
        if (st == REFS_NOT_FOUND) st = api::OK;
    }
    if (!st && m_attributes) st = m_attributes->Touch(tr);
    // The name row holds the attribute table: deleting it removes the table.
    if (!st) st = RefsDeletePlain(parentTable, tr, {NameKeyLength() - 2, m_nameKey + 2, 0, nullptr});
    return st;
}

api::status_t CRefsNode::Delete(CmsTrCtx* tr, CRefsNode* home) {
    if (!m_parent) return api::ERR_INVALIDARG;
    // A file away from its home needs the home's id rows: without them no
    // step may be taken, the truncation below included.
    if (!IsDirectory() && m_parent->DirectoryId() != m_directoryId &&
        (!home || home->DirectoryId() != m_directoryId || !home->m_children))
        return REFS_NOT_FOUND;
    // Deleting the rows would lose the data's clusters: the stream gives
    // them back first; without one nothing could.
    if (!IsDirectory() && m_data)
        if (api::status_t st = TruncateData(tr)) return st;
    if (!IsDirectory() && allocatedSize != 0) return REFS_NOT_EMPTY;
    return IsDirectory() ? DeleteDirectoryRows(tr) : DeleteFileRows(tr, home);
}

api::status_t CRefsNode::DeleteUnlinked(CmsTrCtx* tr, CRefsNode* home) {
    if (api::status_t st = Snapshot(tr)) return st;
    if (api::status_t st = Delete(tr, home)) return st;
    m_state = (m_state & ~REFS_FSNODE_DELETE_PENDING) | REFS_FSNODE_DELETED;
    return api::OK;
}

api::status_t CRefsNode::Flush(CmsTrCtx* tr, bool release, CRefsNode* home) {
    const bool pending = (m_state & REFS_FSNODE_DELETE_PENDING) != 0;
    // The flags cleared below come back with the frame's rollback, so that
    // its retry does the work again.
    if (m_state & (REFS_FSNODE_INFO_CHANGED | REFS_FSNODE_DELETE_PENDING | REFS_FSNODE_DIR_WRITEBACK))
        if (api::status_t st = Snapshot(tr)) return st;
    if ((m_state & REFS_FSNODE_INFO_CHANGED) && !pending) {
        if (api::status_t st = WriteStdInfo(tr)) return st;
        m_state &= ~REFS_FSNODE_INFO_CHANGED;
    }
    if (pending && release && m_refs == 1) {
        if (api::status_t st = Delete(tr, home)) return st;
        m_state = (m_state & ~REFS_FSNODE_DELETE_PENDING) | REFS_FSNODE_DELETED;
        // An unlinked directory whose object closed first is held only by
        // this node now: it goes with it, or nothing would delete it.
        for (CRefsNode* p = m_parent; p && (p->m_state & REFS_FSNODE_DELETE_PENDING) && p->m_refs == 1;
             p = p->m_parent)
            if (api::status_t st = p->Flush(tr, true, nullptr)) return st;
        return api::OK;
    }
    if (m_state & REFS_FSNODE_DIR_WRITEBACK && !pending) {
        if (api::status_t st = WriteStdInfo(tr)) return st;
        m_state &= ~REFS_FSNODE_DIR_WRITEBACK;
    }
    return api::OK;
}

} // namespace VORN
