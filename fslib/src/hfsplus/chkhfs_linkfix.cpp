// The hard-link chain repair: links are grouped by the inode they name,
// each group is put back into one chain in the order the links' own
// previous ids suggest, and what differs from that chain is listed for the
// record fixes; inodes without links and links without inodes are orphans.
#include <algorithm>
#include <cstring>
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/chkhfs_links.h"

namespace VORN {

// Finds or adds the one entry for a catalog id, so that several differences in a record end up in
// the same fix. Inodes and links share the list, as both are known by catalog id. Returns null
// when the list cannot grow. Callers write through the pointer at once, before another call can
// append.
HfsLinkChainFix* CCheckHfs::LinkChainEntry(uint32_t id) {
    for (uint32_t i = 0; i < m_linkChains.Count(); i++)
        if (m_linkChains[i].id == id) return &m_linkChains[i];
    if (!m_linkChains.Append({id, 1, 1, 1, 0})) return nullptr;
    return &m_linkChains[m_linkChains.Count() - 1];
}

// Works in two passes: the leaf records supply all links, sorted by the inode they name, then each
// inode in the private directory is matched with its group. The corrected chain values are queued
// in m_linkChains, and whatever finds no partner goes to m_orphans.
api::status_t CCheckHfs::RepairLinkChains(bool directories) {
    const uint32_t privateId = directories ? m_dirLinkId : m_fileLinkId;
    if (!privateId) {
        HFS_CHECK_MSG(m_sink, directories ? "Private directory for dirlinks not found.  Stopping repairs."
                                          : "Private directory for filelinks not found.  Stopping repairs.");
        return api::ERR_NOFILEEXISTS;
    }
    HFS_CHECK_MSG(m_sink, directories ? "Repairing directories hard links." : "Repairing files hard links.");
    CHfsCheckArray<HfsLinkTriple> links;
    links.Init(m_memMgr);
    api::status_t st = HfsForEachLeafRecord(m_catalog, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        HfsCatalogKey key;
        HfsCatalogRecord rec;
        if (!HfsLeafRecord(ref, &key, &rec) || rec.recordType != HFS_REC_FILE) return api::OK;
        const HfsCatalogFile& f = rec.file;
        const bool chained = (f.flags & HFS_CF_LINK_CHAIN) != 0;
        // One of the three marks is enough to consider a record, so a directory link that has lost
        // some of them is still found; the test for all three below then queues the type fix.
        const bool dirLinkish = f.fileType == HFS_TYPE_FDRP || f.fileCreator == HFS_CREATOR_MACS ||
                                (f.finderFlags & HFS_FINDER_IS_ALIAS);
        // A single mark also fits ordinary aliases, so a directory link must in addition be
        // chained or name an id above the range HFS+ reserves for itself. File links need both
        // type and creator.
        const bool take = directories ? dirLinkish && key.parentID != m_fileLinkId &&
                                            (chained || f.permissions.special > 15)
                                      : f.fileType == HFS_TYPE_HLNK && f.fileCreator == HFS_CREATOR_HFSPLUS;
        if (!take) return api::OK;
        if (!chained) {
            if (api::status_t st = AddFlagFix(f.fileID, uint16_t(f.flags | HFS_CF_LINK_CHAIN), key)) return st;
        }
        if (directories) {
            if (!(f.permissions.ownerFlags & HFS_OWNER_IMMUTABLE)) {
                const uint16_t owner = uint16_t(f.permissions.ownerFlags | HFS_OWNER_IMMUTABLE);
                if (api::status_t st = AddFlagFix(f.fileID, owner, key, true)) return st;
            }
            if (f.fileType != HFS_TYPE_FDRP || f.fileCreator != HFS_CREATOR_MACS ||
                !(f.finderFlags & HFS_FINDER_IS_ALIAS)) {
                HfsLinkTypeFix fix;
                std::memset(&fix, 0, sizeof(fix));
                fix.directory = 1;
                fix.key = key;
                if (!AddFix(&m_linkTypes, fix)) return api::ERR_NOMEMORY;
            }
        }
        // A link reuses its BSD fields for the chain: special names the inode, ownerID the
        // previous link and groupID the next one.
        return links.Append({f.permissions.special, f.permissions.ownerID, f.fileID, f.permissions.groupID})
                   ? api::OK
                   : api::ERR_NOMEMORY;
    });
    if (st) return st;
    HfsLinkTriple* all = links.Count() ? &links[0] : nullptr;
    const uint32_t total = links.Count();
    // By inode, then by previous link; the sort is stable so equal previous
    // ids keep the catalog's order.
    std::stable_sort(all, all + total, [](const HfsLinkTriple& a, const HfsLinkTriple& b) {
        // A link without a predecessor has prev 0 and so sorts to the front of its group, where
        // the ordering below starts.
        return a.reference != b.reference ? a.reference < b.reference : a.prev < b.prev;
    });
    // Both run parallel to the sorted links: used marks a link already placed in a chain, seen one
    // whose inode was found.
    CHfsCheckArray<uint8_t> used, seen;
    used.Init(m_memMgr);
    seen.Init(m_memMgr);
    for (uint32_t i = 0; i < total; i++)
        if (!used.Append(0) || !seen.Append(0)) return api::ERR_NOMEMORY;
    CHfsCheckArray<uint32_t> order;
    order.Init(m_memMgr);

    st = HfsForEachChild(this, privateId, [&](const HfsCatalogKey& key, const HfsCatalogRecord& rec,
                                              bool*) -> api::status_t {
        if (rec.recordType != (directories ? HFS_REC_FOLDER : HFS_REC_FILE)) return api::OK;
        uint32_t number = 0;
        if (!HfsIsInodeName(key, directories, &number)) return api::OK;
        const bool folder = rec.recordType == HFS_REC_FOLDER;
        const uint32_t id = folder ? rec.folder.folderID : rec.file.fileID;
        const uint16_t flags = folder ? rec.folder.flags : rec.file.flags;
        // In an inode special holds the number of links, not a reference as it does in a link.
        const uint32_t linkCount = folder ? rec.folder.permissions.special : rec.file.permissions.special;
        if (!(flags & HFS_CF_LINK_CHAIN)) {
            if (api::status_t st = AddFlagFix(id, uint16_t(flags | HFS_CF_LINK_CHAIN), key)) return st;
        }
        // Directory links name the folder's catalog id, file links the number in the inode's name.
        const uint32_t reference = directories ? id : number;
        // The bounds compare the reference alone, which works because it is the first sort key.
        const HfsLinkTriple* lo = std::lower_bound(all, all + total, reference,
                                                   [](const HfsLinkTriple& t, uint32_t r) { return t.reference < r; });
        const HfsLinkTriple* hi = std::upper_bound(all, all + total, reference,
                                                   [](uint32_t r, const HfsLinkTriple& t) { return r < t.reference; });
        if (lo == hi) {
            char name[1040];
            HfsUnitsToText(key.name, key.nameLength, name, sizeof(name));
            HFS_CHECK_MSG(m_sink, "Found orphaned inode %x \"%s\".", id, name);
            return AddFix(&m_orphans, HfsOrphanFix{id, 0}) ? api::OK : api::ERR_NOMEMORY;
        }
        // Starts at 0, so if no first link is obtained, the comparison with the head queues one.
        uint32_t first = 0;
        (void)GetFirstLink(&rec, id, directories, &first);
        const uint32_t begin = uint32_t(lo - all), end = uint32_t(hi - all);
        order.Reset();
        // Follows next ids inside the group; where a chain breaks off, the first unplaced link
        // starts the next piece. For 30 (prev 0, next 32), 31 (prev 30, next 0) and 32 (prev 31,
        // next 0) the order becomes 30, 32, 31.
        for (uint32_t s = begin; s < end; s++) {
            if (used[s]) continue;
            for (uint32_t at = s; at != end;) {
                // Marking before moving on ends a chain that loops back, as a placed link is not
                // taken again.
                used[at] = 1;
                if (!order.Append(at)) return api::ERR_NOMEMORY;
                const uint32_t next = all[at].next;
                // Stays at end, which stops the walk, unless the next id belongs to an unplaced
                // link of this group.
                at = end;
                for (uint32_t k = begin; next && k < end; k++) {
                    if (!used[k] && all[k].id == next) {
                        at = k;
                        break;
                    }
                }
            }
        }
        const uint32_t n = order.Count();
        const HfsLinkTriple& head = all[order[0]];
        HfsLinkChainFix* e = nullptr;
        if (head.prev != 0) {
            if (!(e = LinkChainEntry(head.id))) return api::ERR_NOMEMORY;
            e->prevLink = 0;
        }
        if (head.id != first) {
            if (!(e = LinkChainEntry(id))) return api::ERR_NOMEMORY;
            e->firstLink = head.id;
        }
        // Neighbours must name each other. In the example above 32 gets prevLink 30 and then
        // nextLink 31 in one entry, and 31 gets prevLink 32.
        for (uint32_t i = 1; i < n; i++) {
            const HfsLinkTriple& a = all[order[i - 1]];
            const HfsLinkTriple& b = all[order[i]];
            if (a.next != b.id) {
                if (!(e = LinkChainEntry(a.id))) return api::ERR_NOMEMORY;
                e->nextLink = b.id;
            }
            if (b.prev != a.id) {
                if (!(e = LinkChainEntry(b.id))) return api::ERR_NOMEMORY;
                e->prevLink = a.id;
            }
        }
        // The last link must end the chain, even if it still names a link that is gone or already
        // placed.
        if (all[order[n - 1]].next != 0) {
            if (!(e = LinkChainEntry(all[order[n - 1]].id))) return api::ERR_NOMEMORY;
            e->nextLink = 0;
        }
        if (n != linkCount) {
            if (!(e = LinkChainEntry(id))) return api::ERR_NOMEMORY;
            e->linkCount = n;
        }
        for (uint32_t s = begin; s < end; s++) seen[s] = 1;
        return api::OK;
    });
    // An error has to stop here: after an incomplete walk, links of inodes not yet reached would
    // be listed as orphans.
    if (st) return st;
    // No inode claimed these links. The 1 marks an orphaned link, where the walk above enters 0
    // for an inode.
    for (uint32_t i = 0; i < total; i++)
        if (!seen[i] && !AddFix(&m_orphans, HfsOrphanFix{all[i].id, 1})) return api::ERR_NOMEMORY;
    return api::OK;
}

} // namespace VORN
