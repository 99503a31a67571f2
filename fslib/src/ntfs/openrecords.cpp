// The volume's open file records: the tree keyed by record number, the
// retention of unreferenced records, the flush list and the close of records
// nobody released.
#include <new>
#include "api/trace.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Keeps one object per record number, so that users of the same record share its changes.
// GetFileRecord finds it in the tree or links a new one, and ForgetFileRecord takes it out.
// Changed records wait on m_dirtyRecords, a ring whose anchor belongs to the volume, until
// FlushFileRecords drains it from the front. CloseFileRecords is for the end, as it overrides
// reference counts that are still held.
CFileRecord* Owner(RbNode* node) { return reinterpret_cast<CFileRecord::TreeNode*>(node)->owner; }

} // namespace

CFileRecord* CFileSystemNtfs::GetFileRecord(uint32_t number) {
    RbNode* parent = nullptr;
    RbNode** link = &m_openRecords.root;
    while (*link) {
        parent = *link;
        const uint32_t n = Owner(parent)->GetNumber();
        if (n == number) {
            Owner(parent)->AddRef();
            return Owner(parent);
        }
        link = number < n ? &parent->left : &parent->right;
    }
    void* p = m_memMgr->Alloc(sizeof(CFileRecord), api::MEM_ZERO);
    if (!p) return nullptr;
    auto* record = ::new (p) CFileRecord(m_memMgr, this);
    // The number has to be set before the node is linked, because lookups compare GetNumber of the
    // nodes they pass. The contents are not loaded here.
    record->GetBase()->SetNumber(number);
    CRbTree::LinkNode(&record->GetTreeNode()->node, parent, link);
    CRbTree::InsertFixup(&record->GetTreeNode()->node, &m_openRecords.root);
    return record;
}

void CFileSystemNtfs::ForgetFileRecord(CFileRecord* record) {
    RbNode* node = &record->GetTreeNode()->node;
    if (CRbTree::IsLinked(node)) CRbTree::Erase(node, &m_openRecords.root);
}

void CFileSystemNtfs::LinkDirtyRecord(NtfsListLink* link, bool atTail) {
    // Inserting after prev means the tail, after the anchor the front; a record already listed
    // keeps its place.
    if (!link->IsLinked()) link->InsertAfter(atTail ? m_dirtyRecords.prev : &m_dirtyRecords);
    m_volumeChanged = 1;
}

api::status_t CFileSystemNtfs::FlushFileRecords() {
    api::status_t first = api::OK;
    NtfsListLink failed;
    while (m_dirtyRecords.IsLinked()) {
        NtfsListLink* link = m_dirtyRecords.next;
        CFileRecord* record = CFileRecord::FromDirtyLink(link);
        record->AddRef(); // a parent flush may release it otherwise
        const api::status_t st = record->Flush(nullptr, 0);
        if (link->IsLinked()) {
            // Still listed: it failed; keep it aside so the walk goes on.
            link->Unlink();
            link->InsertAfter(failed.prev);
            // A record left on the list with an OK status counts as a write error; the first
            // failure is the one reported.
            if (first == api::OK) first = st ? st : api::ERR_WRITE;
        }
        record->Release();
    }
    while (failed.IsLinked()) {
        NtfsListLink* link = failed.next;
        link->Unlink();
        link->InsertAfter(m_dirtyRecords.prev);
    }
    return first;
}

void CFileSystemNtfs::CloseFileRecords() {
    m_retention = 0;
    while (RbNode* node = CRbTree::First(m_openRecords.root)) {
        CFileRecord* record = Owner(node);
        if (!(m_state & NTFS_STATE_QUIET_CLOSE) && m_log)
            m_log->Print(api::LOG_I, 0, "Close lost record r=%x, %d", record->GetNumber(), record->GetRefCount());
        // A count of 1 makes the Release below the last one, whatever references were still out.
        record->SetRefCount(1);
        record->DropFromDirtyList();
        if (m_state & NTFS_STATE_READONLY) record->ClearDirty();
        record->Release();
    }
}

} // namespace VORN
