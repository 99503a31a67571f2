// Renames and moves of files and directories of a ReFS v3 volume.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfileobj.h"
#include "fslib/ustr.h"

namespace VORN {

api::status_t CDirRefs::Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                               CDir* newParent, const void* newName, uint64_t newLength) {
    api::ILog* log = m_volume->Log();
    api::IMemoryManager* mm = GetMemoryManager();
    CUStr from(mm), to(mm);
    if (!oldName || !oldLength || !newName || !newLength) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = from.Assign(encoding, oldName, int64_t(oldLength), m_volume->StringManager()))
        return API_ERR(log, st);
    if (api::status_t st = to.Assign(encoding, newName, int64_t(newLength), m_volume->StringManager()))
        return API_ERR(log, st);
    if (!from.GetLength() || !to.GetLength() || !newParent) return API_ERR(log, api::ERR_INVALIDARG);
    if (to.GetLength() > REFS_MAX_NAME_UNITS) return API_ERR(log, api::ERR_NAMETOOLONG);
    if (!open) {
        // Callers that hold no object (the volume's path rename) rename by
        // name, as on the other file systems: the object is opened for it.
        CFSObject* child = nullptr;
        if (api::status_t st = Open(encoding, oldName, oldLength, &child)) return st;
        const bool made = m_childMade;
        const api::status_t st = Rename(encoding, oldName, oldLength, child, newParent, newName, newLength);
        if (made) RefsCloseMade(child);
        return st;
    }
    auto* target = static_cast<CDirRefs*>(newParent);
    CRefsNode* node = open->GetKind() == 1 ? static_cast<CDirRefs*>(open)->Node() : static_cast<CFileRefs*>(open)->Node();
    if (!node || !m_node || !target->m_node) return API_ERR(log, api::ERR_INVALIDARG);
    // The object must be this directory's: the id rows and the move below
    // work on this directory and the node's own parent.
    if (node->Parent() != m_node) return API_ERR(log, api::ERR_INVALIDARG);
    // The volume's own "$Orphan" stays where its moves look for it.
    if (IsOrphansChild(node)) return API_ERR(log, api::ERR_ACCESSDENIED);
    // An unlinked directory takes no new names: its rows go at its last close.
    if (target->m_node->State() & (REFS_FSNODE_DELETE_PENDING | REFS_FSNODE_DELETED)) return api::ERR_NOFILEEXISTS;
    if (target == this && from.GetLength() == to.GetLength() &&
        m_volume->SameName(from.GetBuffer(), to.GetBuffer(), from.GetLength()))
        return api::OK;
    // A directory never goes below itself: that would cut it and its
    // subtree off the tree.
    if (node->IsDirectory())
        for (const CRefsNode* n = target->m_node; n; n = n->Parent())
            if (n == node) return API_ERR(log, api::ERR_INVALIDARG);

    // The open object's new name is made before anything changes: once the
    // rename commits, the object follows it whatever fails after.
    const bool renamed = !m_volume->SameName(from.GetBuffer(), to.GetBuffer(), from.GetLength()) ||
                         from.GetLength() != to.GetLength();
    const uint64_t nameBytes = (uint64_t(to.GetLength()) + 1) * sizeof(uint16_t);
    auto* newLongName = renamed ? static_cast<uint16_t*>(mm->Alloc(nameBytes, 0)) : nullptr;
    if (renamed && !newLongName) return API_ERR(log, api::ERR_NOMEMORY);
    if (newLongName) {
        std::memcpy(newLongName, to.GetBuffer(), nameBytes - sizeof(uint16_t));
        newLongName[to.GetLength()] = 0;
    }
    // A file's id rows live in its home directory too: a closed home is
    // opened for the rename.
    CDirRefs* openedHome = nullptr;
    if (!node->IsDirectory() && node->DirectoryId() != m_node->DirectoryId())
        if (api::status_t st = RefsOpenHome(m_volume, node->DirectoryId(), &openedHome)) {
            mm->Free(newLongName);
            return API_ERR(log, st);
        }
    bool stood = false;
    const api::status_t st = RefsRunOperation(
        m_volume, true,
        [&](CmsTrCtx* tr) -> api::status_t {
            uint64_t fileNumber = 0, directoryId = 0;
            CRefsNode* old = nullptr;
            api::status_t s = target->Lookup(tr, to.GetBuffer(), to.GetLength(), &fileNumber, &directoryId, &old);
            if (!s) {
                // The object's own name in another case is a change of case.
                if (old == node && target == this) s = api::OK;
                else if (old == node || !(old->State() & REFS_FSNODE_DELETE_PENDING)) s = api::ERR_ALREADYEXISTS;
                else if (!old->IsDirectory()) s = m_volume->MoveToOrphans(target, to.GetBuffer(), to.GetLength(), old);
                else s = old->DeleteUnlinked(tr, nullptr);
                m_volume->PutNode(old);
                if (s) return s;
            } else if (s != api::ERR_NOFILEEXISTS) {
                return s;
            }
            if (node->IsDirectory()) {
                s = node->MoveDirectory(tr, target->m_node, to.GetBuffer(), to.GetLength());
            } else {
                // The file's id rows live in its home directory too.
                CRefsNode* home = node->DirectoryId() == m_node->DirectoryId()
                                      ? m_node
                                      : m_volume->FindNode(0, node->DirectoryId());
                if (!home || !home->DirectoryTable()) return REFS_NOT_FOUND;
                s = (target == this || home == m_node)
                        ? CRefsNode::DeleteIdRow(tr, m_node, node->currentFileNumber)
                        : CRefsNode::DeleteIdRow(tr, home, node->FileNumber());
                if (s == REFS_NOT_FOUND) s = api::OK;
                if (!s) s = node->MoveFile(tr, target->m_node, home, to.GetBuffer(), to.GetLength());
                if (!s) {
                    node->Touch(0);
                    s = node->WriteStdInfo(tr);
                }
            }
            if (!s && target != this) target->m_node->Touch(REFS_TOUCH_WRITE | REFS_TOUCH_ACCESS);
            return s;
        },
        [](CmsTrCtx*) {}, &stood);
    // Committed but unable to reach the disk (the volume takes no more
    // writes): answered as failed, and the open object stays where the disk
    // has it. Asked before the home's close runs a frame of its own.
    const bool lost = st && stood && m_volume->CommitLost();
    RefsCloseHome(openedHome);
    if (st && (!stood || lost)) {
        mm->Free(newLongName);
        // A home without its table: the rows reaching the file are lost.
        if (st == REFS_NOT_FOUND) return API_ERR(log, api::ERR_INCONSISTENT);
        return API_ERR(log, st == REFS_DISK_FULL ? REFS_FRAME_NO_SPACE : st);
    }
    // Committed: the tables hold the new name and parent (a write-through
    // that failed after the commit leaves them to the next flush), and so
    // does the open object.
    open->MoveTo(target);
    if (newLongName) open->AdoptLongName(api::ENC_UTF16, newLongName, uint16_t(to.GetLength()));
    if (st) RefsChangeStood(log, st);
    return api::OK;
}

} // namespace VORN
