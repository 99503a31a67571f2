// Valences against the children counted by the catalog walk, and the
// catalog fix lists applied as record changes.
#include <algorithm>
#include <cstring>
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/chkhfs_links.h"

namespace VORN {

namespace {

// The key of an object from its thread record; false when it has none.
bool KeyFromThread(CTreeHfs* catalog, uint32_t id, HfsCatalogKey* key) {
    // A thread record is filed under the object's own id with an empty name, so the search key is
    // a parent id and a zero name length: 4 + 2 = 6 bytes, the length field itself not counted.
    alignas(8) HfsCatalogKey threadKey{};
    threadKey.keyLength = 6;
    threadKey.parentID = id;
    alignas(8) HfsCatalogThread thread{};
    uint32_t length = 0;
    if (catalog->SearchRecord(&threadKey, id, &thread, sizeof(thread), &length, nullptr)) return false;
    if (thread.recordType != HFS_REC_FOLDER_THREAD && thread.recordType != HFS_REC_FILE_THREAD) return false;
    // The length comes from the disk and sizes the copy into key->name, so it has to be bounded
    // first.
    if (thread.nameLength > HFS_CATALOG_NAME_MAX) return false;
    *key = HfsCatalogKey{};
    key->parentID = thread.parentID;
    key->nameLength = thread.nameLength;
    std::memcpy(key->name, thread.name, thread.nameLength * 2u);
    // Two bytes per UTF-16 unit on top of the fixed 6: a 4-unit name gives 14.
    key->keyLength = uint16_t(6 + 2 * thread.nameLength);
    return true;
}

// Applies set() to the folder of each entry; applied entries leave the list,
// the others stay for the next run.
template <class Fn>
api::status_t FixFolders(CTreeHfs* catalog, CHfsCheckArray<HfsValenceFix>* list, Fn set) {
    // The index moves on only when an entry stays. After Remove(i) the same index is looked at
    // again, because another entry may now hold it.
    for (uint32_t i = 0; i < list->Count();) {
        const HfsValenceFix fix = (*list)[i];
        alignas(8) HfsCatalogKey key{};
        bool applied = false;
        if (KeyFromThread(catalog, fix.folderId, &key)) {
            const api::status_t st = HfsChangeRecord(catalog, key, [&](uint8_t* record) {
                auto* folder = reinterpret_cast<HfsCatalogFolder*>(record);
                // The thread may lead to a record of another kind or id. That record is left
                // untouched and, as applied stays false, the entry stays listed.
                if (folder->recordType != HFS_REC_FOLDER || folder->folderID != fix.folderId) return false;
                // Set before set() runs, so an entry whose folder already holds the right value
                // leaves the list too.
                applied = true;
                return set(folder, fix.count);
            });
            // A missing record only keeps its entry listed; other errors end the pass at once.
            if (st && st != api::ERR_NOFILEEXISTS) return st;
        }
        if (applied) list->Remove(i);
        else i++;
    }
    return api::OK;
}

} // namespace

// Looks up each folder's counted children by binary search, for which m_children itself is put in
// parent order. One entry is read per folder, so the counts must already be summed per parent.
// Differences are only queued here; ApplyFixes writes them.
api::status_t CCheckHfs::CheckValences() {
    HfsChildCount* children = m_children.Count() ? &m_children[0] : nullptr;
    const uint32_t n = m_children.Count();
    std::sort(children, children + n, [](const HfsChildCount& a, const HfsChildCount& b) { return a.parent < b.parent; });
    const bool hfsx = m_vh.signature == HFS_SIG_X;
    for (uint32_t i = 0; i < m_folderValences.Count(); i++) {
        const HfsFolderSeen& f = m_folderValences[i];
        const HfsChildCount* at = std::lower_bound(
            children, children + n, f.id, [](const HfsChildCount& c, uint32_t id) { return c.parent < id; });
        const bool any = at != children + n && at->parent == f.id;
        // A folder without an entry has no counted children, so a stored valence of 3 is reported
        // as "Should be 0".
        const uint32_t counted = any ? at->count : 0;
        const uint32_t folders = any ? at->folders : 0;
        if (counted != f.valence) {
            alignas(8) HfsCatalogKey key{};
            char name[520] = {};
            // Without a usable thread the message shows an empty name, yet the fix is still
            // queued, since it needs only the id. Long names are cut between characters: of
            // three-byte ones the buffer takes 172.
            if (KeyFromThread(m_catalog, f.id, &key)) HfsUnitsToText(key.name, key.nameLength, name, sizeof(name));
            HFS_CHECK_MSG(m_sink, "Incorrect folder \"%s\" valence %u. Should be %u.", name, f.valence, counted);
            if (!AddFix(&m_valences, HfsValenceFix{f.id, counted})) return api::ERR_NOMEMORY;
        }
        // Folder counts are kept on case-sensitive volumes only.
        if (!hfsx || f.root) continue;
        // ApplyFixes sets the same bit when it stores a folder count. The queued fix carries the
        // whole flags word, so the bits already there must be kept in it: 0x0002 becomes 0x0012.
        if (!(f.flags & 0x10)) {
            alignas(8) HfsCatalogKey key{};
            if (KeyFromThread(m_catalog, f.id, &key)) {
                HfsRecordFix fix{};
                fix.id = f.id;
                fix.flags = uint16_t(f.flags | 0x10);
                fix.key = key;
                if (!AddFix(&m_flagFixes, fix)) return api::ERR_NOMEMORY;
            }
            SetErrors(HFS_CHECK_UNREPAIRABLE);
        }
        if (folders != f.folderCount && !AddFix(&m_folderCounts, HfsValenceFix{f.id, folders}))
            return api::ERR_NOMEMORY;
    }
    return api::OK;
}

// Runs the fix lists stage by stage. The first stage that fails returns its status, and the lists
// of the later stages are then not applied.
api::status_t CCheckHfs::ApplyFixes() {
    if (!m_catalog) return api::OK;
    // Set before the first change, so an early error return still leaves the recheck requested.
    // Name fixes are tested on their own further down.
    if (m_valences.Count() || m_folderCounts.Count() || m_bsdFixes.Count() || m_flagFixes.Count() ||
        m_linkTypes.Count() || m_forkAllocations.Count() || m_attrAllocations.Count() || m_badExtents.Count() ||
        m_bsdFlagFixes.Count() || m_dirLinkFolderWrong || m_linkChains.Count() || m_orphans.Count())
        m_recheck = true;
    // The number is taken before FixFolders runs, because that removes the applied entries.
    if (const uint32_t n = m_valences.Count()) {
        if (n == 1) HFS_CHECK_MSG(m_sink, "Fixing valence error.");
        else HFS_CHECK_MSG(m_sink, "Fixing %u valence errors.", n);
    }
    if (api::status_t st = FixFolders(m_catalog, &m_valences, [](HfsCatalogFolder* folder, uint32_t count) {
            if (folder->valence == count) return false;
            folder->valence = count;
            return true;
        }))
        return st;
    if (const uint32_t n = m_folderCounts.Count()) HFS_CHECK_MSG(m_sink, "Fixing %u folder count errors.", n);
    const bool hfsx = m_vh.signature == HFS_SIG_X;
    // On HFSX the count and its flag bit go into the record in one change, so neither is stored
    // without the other.
    if (api::status_t st = FixFolders(m_catalog, &m_folderCounts, [hfsx](HfsCatalogFolder* folder, uint32_t count) {
            folder->folderCount = count;
            if (hfsx) folder->flags |= 0x10;
            return true;
        }))
        return st;
    if (api::status_t st = ApplyLinkTypeFixes()) return st;
    if (const uint32_t n = m_bsdFixes.Count()) HFS_CHECK_MSG(m_sink, "Fixing %u bsd info errors.", n);
    for (uint32_t i = 0; i < m_bsdFixes.Count(); i++) {
        const HfsRecordFix& fix = m_bsdFixes[i];
        const api::status_t st = HfsChangeRecord(m_catalog, fix.key, [](uint8_t* record) {
            const uint16_t kind = reinterpret_cast<const HfsCatalogFolder*>(record)->recordType;
            HfsBSDInfo* bsd = kind == HFS_REC_FOLDER ? &reinterpret_cast<HfsCatalogFolder*>(record)->permissions
                              : kind == HFS_REC_FILE ? &reinterpret_cast<HfsCatalogFile*>(record)->permissions
                                                     : nullptr;
            // A mode that is already 0 is left alone, so after a failure part way the list can be
            // run again from the start; it is emptied only once all its entries went through.
            if (!bsd || bsd->fileMode == 0) return false;
            bsd->fileMode = 0;
            return true;
        });
        if (st) return st;
    }
    m_bsdFixes.Reset();
    if (m_nameFixes.Count()) {
        m_recheck = true;
        if (api::status_t st = FixNames()) return st;
    }
    if (api::status_t st = ApplyAllocationFixes()) return st;
    if (api::status_t st = ApplyBadExtents()) return st;
    if (const uint32_t n = m_flagFixes.Count()) HFS_CHECK_MSG(m_sink, "Fixing %u file flag errors.", n);
    if (api::status_t st = HfsApplyByKey(m_catalog, &m_flagFixes, [](const HfsRecordFix& fix, uint8_t* record,
                                                                   bool* write) {
            auto* folder = reinterpret_cast<HfsCatalogFolder*>(record);
            if (folder->recordType != HFS_REC_FOLDER && folder->recordType != HFS_REC_FILE) return false;
            *write = folder->flags != fix.flags;
            // The stored word is replaced, not merged, so fix.flags must hold every bit the record
            // is to keep.
            folder->flags = fix.flags;
            return true;
        }))
        return st;
    if (api::status_t st = ApplyLinkFixes()) return st;
    return ApplyOrphans();
}

} // namespace VORN
