// Id rows of a directory and the move of a file's name row, which keeps
// the id rows of the file's home and current directories in step.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfsnode.h"
#include "fslib/refsplainrows.h"

namespace VORN {

// Maintains the id rows of directories, hands out file numbers, and moves files and directories to
// a new name or parent. A file's home is the directory and number in m_directoryId and
// m_fileNumber: while the file lives elsewhere, home's id row redirects to a number taken from the
// current directory, whose own id row holds the name. SetIdRow writes the name form if it gets a
// name key and the redirect form if not. Both moves snapshot the node first and put its key and
// parent back on failure; on success the snapshot record takes over the old ones.
api::status_t CRefsNode::SetIdRow(CmsTrCtx* tr, CRefsNode* dir, uint64_t fileNumber, const uint8_t* nameKey,
                                  uint64_t redirectFile, uint64_t redirectDir) {
    if (!dir || !dir->m_children) return REFS_INVALID_PARAMETER;
    uint8_t key[REFS_ID_KEY_SIZE];
    RefsIdKey(fileNumber, key);
    if (!nameKey) {
        uint8_t value[REFS_ID_REDIRECT_SIZE];
        RefsIdRedirectValue(redirectFile, redirectDir, value);
        return RefsInsertPlain(dir->m_children, tr, {sizeof(key), key, sizeof(value), value}, 0x5A);
    }
    // The key opens with a byte count and its units start at byte 6. A count of 6 gives 3 units,
    // so 6 is stored at byte 10 and six bytes are copied to byte 12.
    const uint32_t units = api::GetLe16(nameKey) / 2;
    const uint32_t size = RefsIdNameValueSize(units);
    auto* value = static_cast<uint8_t*>(dir->m_memMgr->Alloc(size, 0));
    if (!value) return api::ERR_NOMEMORY;
    // The name form, its units copied as the key stores them.
    std::memset(value, 0, size);
    api::PutLe16(value + 8, 12);
    api::PutLe16(value + 10, uint16_t(2 * units));
    std::memcpy(value + 12, nameKey + 6, 2 * units);   // the key's units as they are stored
    const api::status_t st = RefsInsertPlain(dir->m_children, tr, {sizeof(key), key, size, value}, 0x5A);
    dir->m_memMgr->Free(value);
    return st;
}

api::status_t CRefsNode::DeleteIdRow(CmsTrCtx* tr, CRefsNode* dir, uint64_t fileNumber) {
    if (!dir || !dir->m_children) return REFS_INVALID_PARAMETER;
    uint8_t key[REFS_ID_KEY_SIZE];
    RefsIdKey(fileNumber, key);
    return RefsDeletePlain(dir->m_children, tr, {sizeof(key), key, 0, nullptr});
}

// Hands out the current counter and stores the next one in both places that hold it, the attribute
// record and the children table. With the counter at 7 the caller gets 7 and both places get 8. On
// failure the counter goes back and *number is not written.
api::status_t CRefsNode::TakeFileNumber(CmsTrCtx* tr, uint64_t* number) {
    if (!IsDirectory() || !m_children || !m_attributes) return REFS_INVALID_PARAMETER;
    if (api::status_t st = Snapshot(tr)) return st;
    const uint64_t taken = nextFileNumber;
    ++nextFileNumber;
    uint8_t counter[8];
    api::PutLe64(counter, nextFileNumber);
    api::status_t st = m_attributes->WriteRootData(tr, counter, sizeof(counter), 88);
    if (!st) st = WriteNextFileNumber(tr);
    if (st) {
        nextFileNumber = taken;
        return st;
    }
    *number = taken;
    return api::OK;
}

api::status_t CRefsNode::MoveFile(CmsTrCtx* tr, CRefsNode* target, CRefsNode* home, const uint16_t* name,
                                  uint32_t units) {
    if (IsDirectory()) return api::OK;
    // The caller has to supply the home directory itself; a node whose id differs from
    // m_directoryId is refused before anything changes.
    if (!target || !target->m_children || !home || !home->m_children || !m_attributes || !m_parent ||
        home->DirectoryId() != m_directoryId)
        return REFS_INVALID_PARAMETER;
    if (!units || units > REFS_MAX_NAME_UNITS) return REFS_INVALID_PARAMETER;
    // The frame's rollback puts the fields, name key and parent back.
    CmsUndoRecord* snapshot = nullptr;
    if (api::status_t st = Snapshot(tr, &snapshot)) return st;
    uint8_t* const newKey = MakeNameKey(REFS_ENTRY_FILE, name, units);
    if (!newKey) return api::ERR_NOMEMORY;
    // The row's key leaves out the first two bytes of the name key: a 5-unit name gives 14 bytes
    // starting at newKey + 2.
    const CmsRow rowKey{4 + 2 * units, newKey + 2, 0, nullptr};
    // This comes before any field changes, so a failure here has only the new key to free.
    if (api::status_t st = m_attributes->MoveToParent(tr, target->m_children, nullptr, rowKey)) {
        m_memMgr->Free(newKey);
        return st;
    }
    // From here a failure puts the node's own fields back at once; the rows
    // are the transaction's to roll back.
    CRefsNode* const oldParent = m_parent;
    // Keeps the old parent usable after SetParent, both for deleting its id row and for putting it
    // back on failure.
    oldParent->AddRef();
    uint8_t* const oldKey = m_nameKey;
    const uint64_t oldCurrent = currentFileNumber, oldHomeFile = homeFileNumber, oldHomeDir = homeDirectoryId;
    const uint64_t oldTargetNext = target->nextFileNumber;
    m_nameKey = newKey;
    SetParent(target);
    api::status_t st = api::OK;
    if (target == oldParent) {
        // A rename inside one directory keeps the file's number, so only the name in this row
        // changes. If the file is away from home, the redirect there still points to the right
        // place.
        st = SetIdRow(tr, target, currentFileNumber, m_nameKey, 0, 0);
    } else {
        // Leaving a directory other than home removes its id row, and a row already absent is no
        // error. Home's row is never deleted; it is rewritten further down.
        if (oldParent != home) {
            st = DeleteIdRow(tr, oldParent, currentFileNumber);
            if (st == REFS_NOT_FOUND) st = api::OK;
        }
        const bool backHome = target == home;
        if (!st && backHome) {
            currentFileNumber = m_fileNumber;
            homeFileNumber = homeDirectoryId = 0;
        } else if (!st) {
            // Example: file 5 of directory 0x700 moves to a directory whose counter is 9. Its
            // current number becomes 9 and its home 5 in 0x700; the target's row 9 gets the name,
            // and home's row 5 redirects to 9.
            st = target->TakeFileNumber(tr, &currentFileNumber);
            if (!st) st = SetIdRow(tr, target, currentFileNumber, m_nameKey, 0, 0);
            homeFileNumber = m_fileNumber;
            homeDirectoryId = m_directoryId;
        }
        if (!st) {
            uint8_t ids[24];
            api::PutLe64(ids, currentFileNumber);
            api::PutLe64(ids + 8, homeFileNumber);
            api::PutLe64(ids + 16, homeDirectoryId);
            // Overwrites just the three consecutive ids inside the stored record, the ones
            // WriteStdInfo also fills for a file.
            st = m_attributes->WriteRootData(tr, ids, sizeof(ids), 88);
        }
        if (!st)
            st = backHome ? SetIdRow(tr, home, m_fileNumber, m_nameKey, 0, 0)
                          : SetIdRow(tr, home, m_fileNumber, nullptr, currentFileNumber, target->DirectoryId());
    }
    if (st) {
        SetParent(oldParent);
        m_nameKey = oldKey;
        m_memMgr->Free(newKey);
        currentFileNumber = oldCurrent;
        homeFileNumber = oldHomeFile;
        homeDirectoryId = oldHomeDir;
        // TakeFileNumber may have succeeded before a later step failed, so the target's counter
        // must go back too.
        target->nextFileNumber = oldTargetNext;
    } else if (snapshot) {
        // The old key now belongs to the undo record: commit frees it, rollback gives it back to
        // the node. Freeing it here would leave rollback a dead pointer.
        KeepReplaced(snapshot);   // the old key and parent until the frame ends
    } else if (oldKey && oldKey != SelfNameKey()) {
        m_memMgr->Free(oldKey);   // no undo recorded
    }
    (void)oldParent->DropRef();
    return st;
}

api::status_t CRefsNode::MoveDirectory(CmsTrCtx* tr, CRefsNode* target, const uint16_t* name, uint32_t units) {
    if (!IsDirectory() || !target || !target->m_children || !m_parent || !m_parent->m_children || !m_attributes ||
        !m_children || !m_nameKey || m_nameKey == SelfNameKey())
        return REFS_INVALID_PARAMETER;
    if (!units || units > REFS_MAX_NAME_UNITS) return REFS_INVALID_PARAMETER;
    CmsUndoRecord* snapshot = nullptr;
    if (api::status_t st = Snapshot(tr, &snapshot)) return st;
    uint8_t* const newKey = MakeNameKey(REFS_ENTRY_DIRECTORY, name, units);
    if (!newKey) return api::ERR_NOMEMORY;
    CRefsNode* const oldParent = m_parent;
    oldParent->AddRef();
    uint8_t* const oldKey = m_nameKey;
    uint8_t nameLink[REFS_ATTR_KEY_SIZE];
    RefsNameLinkKey(nameLink);
    // Must run while m_nameKey is still the old key, because that key finds the row to delete.
    api::status_t st = RefsDeletePlain(oldParent->m_children, tr, {NameKeyLength() - 2, m_nameKey + 2, 0, nullptr});
    if (!st) st = RefsDeletePlain(m_attributes, tr, {sizeof(nameLink), nameLink, 0, nullptr});
    if (!st) {
        m_nameKey = newKey;
        SetParent(target);
        changeTime = m_volume->Now();
        m_state |= REFS_FSNODE_INFO_CHANGED;
        st = AddNameLink(tr, 88);
    }
    if (!st) {
        RefsDirLink link;
        BuildDirLink(&link);
        uint8_t value[REFS_DIRLINK_SIZE];
        RefsPutDirLink(link, value);
        st = RefsInsertPlain(target->m_children, tr, {NameKeyLength() - 2, m_nameKey + 2, sizeof(value), value}, 0x5A);
    }
    // A rename under the same parent leaves the children table's parent id valid. When the parent
    // differs, this writes the value Load compares with the name link.
    if (!st && target != oldParent) {
        uint8_t identity[16] = {};
        api::PutLe64(identity + 8, target->DirectoryId());
        st = m_children->SetRootAttributes(tr, identity, 0);
    }
    if (st) {
        // The rows are the transaction's to roll back; the fields go back now.
        SetParent(oldParent);
        // If one of the deletes failed, the new key was never put in place and m_nameKey is still
        // the old one.
        if (m_nameKey == newKey) m_nameKey = oldKey;
        m_memMgr->Free(newKey);
    } else if (snapshot) {
        KeepReplaced(snapshot);
    } else if (oldKey && oldKey != SelfNameKey()) {
        m_memMgr->Free(oldKey);
    }
    (void)oldParent->DropRef();
    return st;
}

} // namespace VORN
