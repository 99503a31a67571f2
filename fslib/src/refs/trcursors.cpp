// The transaction's open cursors, their row copies and the operation's
// auxiliary row set.
#include <new>
#include "fslib/refsavltable.h"
#include "fslib/refsrowrecord.h"

namespace VORN {

namespace {

// Keeps the transaction's open cursors on a circular list whose head is m_openCursors, so that
// they can be closed one by one, by table, or all at the end of an operation. Closing goes through
// the cursor's table first and then takes the cursor off the list. The auxiliary row set is
// created on demand and lives until the operation is reset.
CmsTableCursor* CursorOf(CmsTableCursor::Link* l) { return l->cursor; }

void Unlink(CmsTableCursor::Link* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    // Pointing the link at itself makes a second unlink harmless, which TrackCursor and
    // CloseCursor rely on.
    l->prev = l->next = l;
}

} // namespace

void CmsTrCtx::TrackCursor(CmsTableCursor* c) {
    // A cursor already on the list is moved to its end instead of being linked twice.
    Unlink(&c->link);
    c->link.prev = m_openCursors.prev;
    c->link.next = &m_openCursors;
    m_openCursors.prev->next = &c->link;
    m_openCursors.prev = &c->link;
}

void CmsTrCtx::CloseCursor(CmsTableCursor* c) {
    if (c->table) static_cast<CmsTable*>(c->table)->CloseCursor(this, c);
    Unlink(&c->link);
}

void CmsTrCtx::CloseCursorsOnTable(const CmsTable* table, const CmsTableCursor* except) {
    for (CmsTableCursor::Link* l = m_openCursors.next; l != &m_openCursors;) {
        CmsTableCursor* c = CursorOf(l);
        // Read before the close, because CloseCursor leaves the link pointing at itself and the
        // loop would never get on.
        l = l->next;
        if (c != except && c->table && table->IsSameTable(static_cast<const CmsTable*>(c->table))) CloseCursor(c);
    }
}

void CmsTrCtx::CloseOpenCursors() {
    while (m_openCursors.next != &m_openCursors) CloseCursor(CursorOf(m_openCursors.next));
}

uint32_t CmsTrCtx::OpenCursorCount() const {
    uint32_t n = 0;
    for (const CmsTableCursor::Link* l = m_openCursors.next; l != &m_openCursors; l = l->next) ++n;
    return n;
}

api::status_t CmsTrCtx::CopyCursorRow(CmsTableCursor* c, CmsTable* table, uint32_t) {
    const api::status_t st = c->CopyCurrentRecord();
    // Closes the cursor in its table only; it stays on the open list until CloseCursor or the
    // operation's end.
    if (st && table) table->CloseCursor(this, c);
    return st;
}

api::status_t CmsTrCtx::CreateAuxRowSet() {
    // An existing set is kept with its rows, so repeated calls share one set.
    if (m_auxRows) return api::OK;
    void* p = MemoryManager()->Alloc(sizeof(CmsAvlRows), api::MEM_ZERO);
    if (!p) return api::ERR_NOMEMORY;
    m_auxRows = ::new (p) CmsAvlRows(MemoryManager());
    return api::OK;
}

void CmsTrCtx::ReleaseAuxRowSet() {
    if (!m_auxRows) return;
    m_auxRows->Clear();
    m_auxRows->~CmsAvlRows();
    MemoryManager()->Free(m_auxRows);
    m_auxRows = nullptr;
}

} // namespace VORN
