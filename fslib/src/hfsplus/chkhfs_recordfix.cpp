// The record fixes of the hard-link, fork and attribute checks: link types,
// fork and attribute-fork sizes, bad extents, owner flags, link chains and
// orphans, with lost+found for what has no place of its own.
#include <cstdio>
#include <cstring>
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/chkhfs_links.h"

namespace VORN {

namespace {

// Stored as 16-bit units because catalog keys hold names that way; there is no terminator, so the
// length 10 is passed beside it.
constexpr uint16_t kLostFound[10] = {'l', 'o', 's', 't', '+', 'f', 'o', 'u', 'n', 'd'};

// Any kind other than the resource fork selects the data fork, so the result is never null.
HfsForkData* ForkOf(HfsCatalogFile* file, uint8_t kind) {
    return kind == HFS_FORK_RESOURCE ? &file->resourceFork : &file->dataFork;
}

// Writes the digits as 16-bit units without a terminator and returns their count. The largest id,
// 4294967295, takes 10 units, which the caller's array must hold.
uint16_t DecimalName(uint32_t value, uint16_t* name) {
    char text[16];
    const int n = std::snprintf(text, sizeof(text), "%u", value);
    for (int i = 0; i < n; i++) name[i] = uint8_t(text[i]);
    return uint16_t(n);
}

} // namespace

api::status_t CCheckHfs::ApplyLinkTypeFixes() {
    if (const uint32_t n = m_linkTypes.Count()) HFS_CHECK_MSG(m_sink, "Fixing %u hard link errors.", n);
    return HfsApplyByKey(m_catalog, &m_linkTypes, [](const HfsLinkTypeFix& fix, uint8_t* record, bool* write) {
        auto* f = reinterpret_cast<HfsCatalogFile*>(record);
        // A key that now leads to something other than a file record is left as it is: this
        // returns before any field is touched.
        if (f->recordType != HFS_REC_FILE) return false;
        // A directory hard link is stored as a Finder alias file ("fdrp"/"MACS"), a file hard link
        // as "hlnk"/"hfs+". Type and creator must change as a pair, and only the directory form
        // also carries the alias flag.
        f->fileType = fix.directory ? HFS_TYPE_FDRP : HFS_TYPE_HLNK;
        f->fileCreator = fix.directory ? HFS_CREATOR_MACS : HFS_CREATOR_HFSPLUS;
        if (fix.directory) f->finderFlags |= HFS_FINDER_IS_ALIAS;
        *write = true;
        return true;
    });
}

// Works through two lists: forks inside catalog file records, then forks kept as attribute
// records. Each fix sets the block total outright, while the logical size can only go down.
api::status_t CCheckHfs::ApplyAllocationFixes() {
    if (const uint32_t n = m_forkAllocations.Count()) HFS_CHECK_MSG(m_sink, "Fixing %u file allocation errors.", n);
    for (uint32_t i = 0; i < m_forkAllocations.Count(); i++) {
        const HfsForkAllocationFix& fix = m_forkAllocations[i];
        (void)HfsChangeRecord(m_catalog, fix.key, [&](uint8_t* record) {
            auto* f = reinterpret_cast<HfsCatalogFile*>(record);
            if (f->recordType != HFS_REC_FILE) return false;
            HfsForkData* fork = ForkOf(f, fix.forkKind);
            fork->totalBlocks = fix.totalBlocks;
            // The size only shrinks to what the blocks hold; it never grows into slack.
            if (fork->logicalSize > fix.logicalSize) fork->logicalSize = fix.logicalSize;
            return true;
        });
    }
    m_forkAllocations.Clear();
    if (const uint32_t n = m_attrAllocations.Count())
        HFS_CHECK_MSG(m_sink, "Fixing %u attribute allocation errors.", n);
    // Without an attributes tree the loop does not run, and the list is still emptied below.
    for (uint32_t i = 0; m_attributes && i < m_attrAllocations.Count(); i++) {
        const HfsAttributeAllocationFix& fix = m_attrAllocations[i];
        HfsAttrKey key;
        // Zeroing first leaves the key fields that are not set below at 0, so the search compares
        // no leftover stack bytes.
        std::memset(&key, 0, sizeof(key));
        key.fileID = fix.owner;
        key.nameLength = uint16_t(fix.nameLength);
        std::memcpy(key.name, fix.name, fix.nameLength * 2u);
        // The key length leaves out its own two bytes: padding 2, file id 4, start block 4 and
        // name length 2 make 12, then two per name unit. A name of 5 units gives 22.
        key.keyLength = uint16_t(12 + 2 * fix.nameLength);
        // A fork attribute is an 8-byte header followed by the fork data, hence the offset 8
        // below.
        alignas(8) uint8_t record[8 + sizeof(HfsForkData)] = {};
        uint32_t length = 0;
        HfsTreePath path;
        api::status_t st = m_attributes->SearchRecord(&key, key.fileID, record, sizeof(record), &length, &path);
        // Type and exact length must both match before the bytes are treated as a fork; an inline
        // attribute of the same name is left alone.
        if (!st && length == sizeof(record) && *reinterpret_cast<const uint32_t*>(record) == HFS_ATTR_FORK) {
            auto* fork = reinterpret_cast<HfsForkData*>(record + 8);
            fork->totalBlocks = fix.totalBlocks;
            // With a fix size of 20480, a fork of 30000 bytes is cut to 20480 and one of 10000
            // keeps its size.
            if (fork->logicalSize > fix.logicalSize) fork->logicalSize = fix.logicalSize;
            (void)m_attributes->ReplaceRecord(&key, record, &path);
        }
        // The path is released whether or not the record was found or replaced.
        CTreeHfs::ReleasePath(&path);
    }
    m_attrAllocations.Clear();
    return api::OK;
}

// The bad extent and every extent after it leave the fork; the fork's size
// fields then describe what is left, so that no reader runs past its end.
api::status_t CCheckHfs::ApplyBadExtents() {
    if (const uint32_t n = m_badExtents.Count()) HFS_CHECK_MSG(m_sink, "Fixing %u bad extent errors.", n);
    for (uint32_t i = 0; i < m_badExtents.Count(); i++) {
        const HfsBadExtentFix fix = m_badExtents[i];
        // A recordStart of 0 means the eight extents in the catalog record itself; any other value
        // is the start block of an overflow record. x is the number of leading extents that stay,
        // at most 8.
        const uint32_t j = fix.recordStart, x = fix.index < 8 ? fix.index : 8;
        // Of several findings in one fork only the first counts: it cuts the rest.
        bool later = false;
        // Findings are ranked by record start, then index, then list position, so exactly one per
        // fork is applied. With findings at record 0 and at record 40, running the second as well
        // would set the block total to 40 or more after the first had cut the fork shorter.
        for (uint32_t k = 0; k < m_badExtents.Count() && !later; k++) {
            const HfsBadExtentFix& o = m_badExtents[k];
            later = k != i && o.fileId == fix.fileId && o.forkKind == fix.forkKind &&
                    (o.recordStart < j || (o.recordStart == j && (o.index < fix.index || (o.index == fix.index && k < i))));
        }
        // Nothing is cut from a fork whose catalog record is not where the entry says.
        bool present = false;
        (void)HfsChangeRecord(m_catalog, fix.key, [&](uint8_t* record) {
            // Only looks at the record. It returns false because nothing in it has changed.
            const auto* f = reinterpret_cast<const HfsCatalogFile*>(record);
            present = f->recordType == HFS_REC_FILE && f->fileID == fix.fileId;
            return false;
        });
        if (later || !present) continue;
        // The start block of an overflow record equals the number of fork blocks before it, so
        // counting begins there. For start 40 and two kept extents of 10 and 6 blocks the result
        // is 56.
        uint32_t kept = j;
        if (j == 0) {
            (void)HfsChangeRecord(m_catalog, fix.key, [&](uint8_t* record) {
                auto* f = reinterpret_cast<HfsCatalogFile*>(record);
                if (f->recordType != HFS_REC_FILE || f->fileID != fix.fileId) return false;
                HfsExtentDescriptor* ext = ForkOf(f, fix.forkKind)->extents;
                // Count the extents in front of the bad one, then blank the rest, so that the
                // record ends at the cut.
                for (uint32_t k = 0; k < x; k++) kept += ext[k].blockCount;
                for (uint32_t k = x; k < 8; k++) ext[k] = HfsExtentDescriptor{};
                return true;
            });
        } else if (x > 0 && m_extents) {
            // Reached only when some extents of the overflow record stay. At index 0 nothing in it
            // is worth keeping, and the whole record is deleted further down.
            HfsExtentKey key{};
            // Fork type 1, padding 1, file id 4 and start block 4 make 10 bytes; the length field
            // itself is not counted.
            key.keyLength = 10;
            key.forkType = fix.forkKind;
            key.fileID = fix.fileId;
            key.startBlock = j;
            alignas(8) HfsExtentDescriptor ext[8];
            uint32_t length = 0;
            HfsTreePath path;
            // If the record cannot be read, kept stays at its start block, so the fork is then
            // described as ending just before it.
            if (!m_extents->SearchRecord(&key, key.fileID, ext, sizeof(ext), &length, &path)) {
                for (uint32_t k = 0; k < x; k++) kept += ext[k].blockCount;
                for (uint32_t k = x; k < 8; k++) ext[k] = HfsExtentDescriptor{};
                (void)m_extents->ReplaceRecord(&key, ext, &path);
            }
            CTreeHfs::ReleasePath(&path);
        }
        // Overflow records behind the bad one; at index 0 the record itself too.
        if (m_extents) {
            // The keys are gathered during the walk and deleted after it, so that the tree does
            // not change while its leaves are being read.
            CHfsCheckArray<HfsExtentKey> doomed;
            doomed.Init(m_memMgr);
            // For a cut inside record 40 this is 41, which spares record 40; for a cut at its
            // index 0 it is 40, which takes it too. A cut in the catalog record gives 1, so every
            // overflow record of the fork goes.
            const uint32_t from = x == 0 && j > 0 ? j : j + 1;
            api::status_t st = HfsForEachLeafRecord(m_extents, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
                // Two length bytes and the ten bytes of the key are needed before it can be
                // converted.
                if (ref.keySize < 12) return api::OK;
                alignas(4) HfsExtentKey k;
                SwapExtentKey(&k, ref.record);
                if (k.fileID != fix.fileId || k.forkType != fix.forkKind || k.startBlock < from) return api::OK;
                return doomed.Append(k) ? api::OK : api::ERR_NOMEMORY;
            });
            if (st) return st;
            for (uint32_t k = 0; k < doomed.Count(); k++) (void)m_extents->DeleteRecord(&doomed[k], fix.fileId, false);
        }
        (void)HfsChangeRecord(m_catalog, fix.key, [&](uint8_t* record) {
            auto* f = reinterpret_cast<HfsCatalogFile*>(record);
            if (f->recordType != HFS_REC_FILE || f->fileID != fix.fileId) return false;
            HfsForkData* fork = ForkOf(f, fix.forkKind);
            // The product needs 64 bits: 1048576 blocks of 4096 bytes are already 4 GiB, which
            // would wrap to 0 in 32 bits.
            const uint64_t bytes = uint64_t(kept) * m_vh.blockSize;
            // A record whose total is right and whose size fits in the kept blocks needs no write.
            if (fork->totalBlocks == kept && fork->logicalSize <= bytes) return false;
            fork->totalBlocks = kept;
            if (fork->logicalSize > bytes) fork->logicalSize = bytes;
            return true;
        });
    }
    m_badExtents.Clear();
    return api::OK;
}

// The first link of a directory inode is kept as an inline attribute holding decimal text with a
// closing zero byte. This reads the old text, returns early if it already gives the wanted number,
// and otherwise replaces the record or deletes and inserts it. A volume without an attributes tree
// reports success with nothing done.
api::status_t CCheckHfs::SetFirstLinkAttribute(uint32_t inode, uint32_t first) {
    if (!m_attributes) return api::OK;
    uint8_t old[64];
    uint32_t size = 0;
    const api::status_t found = HfsReadFirstLinkAttribute(this, inode, old, sizeof(old), &size);
    // At least one digit and the closing zero byte are required. Anything else counts as unparsed
    // and is rewritten, even if the digits in it would match.
    bool parsed = found == api::OK && size > 1 && old[size - 1] == 0;
    uint64_t value = 0;
    for (uint32_t i = 0; parsed && i + 1 < size; i++) {
        parsed = old[i] >= '0' && old[i] <= '9';
        value = value * 10 + (old[i] - '0');
    }
    if (parsed && value == first) return api::OK;
    if (parsed) HFS_CHECK_MSG(m_sink, "Set first link %u for dir inode %u instead of %u.", first, inode, unsigned(value));
    else HFS_CHECK_MSG(m_sink, "Set first link %u for dir inode %u.", first, inode);
    // The header takes 16 bytes: the type at 0, the data size at 12 and the text from 16. Ten
    // digits and the zero byte need 11 of the 16 text bytes.
    alignas(8) uint8_t record[16 + 16] = {};
    char digits[16];
    const uint32_t n = uint32_t(std::snprintf(digits, sizeof(digits), "%u", first));
    *reinterpret_cast<uint32_t*>(record) = HFS_ATTR_INLINE;
    *reinterpret_cast<uint32_t*>(record + 12) = n + 1;
    std::memcpy(record + 16, digits, n + 1);
    const HfsAttrKey key = HfsCheckAttrKey(inode, kHfsFirstLinkName);
    // Only a value of equal length is replaced in place. Going from "123" to "456" keeps 4 bytes
    // and is replaced; going from "99" to "100" grows from 3 to 4 and takes the delete and insert
    // below.
    if (found == api::OK && size == n + 1) {
        alignas(8) uint8_t current[16 + 16];
        uint32_t length = 0;
        HfsTreePath path;
        // The data read here is not used; the search is made for the path that the replacement
        // needs.
        api::status_t st = m_attributes->SearchRecord(&key, inode, current, sizeof(current), &length, &path);
        if (!st) st = m_attributes->ReplaceRecord(&key, record, &path);
        CTreeHfs::ReleasePath(&path);
        return st;
    }
    // An attribute that exists, or that could not be read properly, has to go first, since the
    // insert below uses the same key.
    if (found != api::ERR_NOFILEEXISTS) {
        if (api::status_t st = m_attributes->DeleteRecord(&key, inode, false)) return st;
    }
    return m_attributes->InsertRecord(&key, inode, record, 16 + n + 1);
}

api::status_t CCheckHfs::ApplyLinkFixes() {
    if (const uint32_t n = m_bsdFlagFixes.Count()) HFS_CHECK_MSG(m_sink, "Fixing %u bsd flag errors.", n);
    if (api::status_t st = HfsApplyByKey(m_catalog, &m_bsdFlagFixes, [](const HfsRecordFix& fix, uint8_t* record,
                                                                      bool* write) {
            auto* f = reinterpret_cast<HfsCatalogFile*>(record);
            if (f->recordType != HFS_REC_FILE) return false;
            f->permissions.ownerFlags = uint8_t(fix.flags);
            *write = true;
            return true;
        }))
        return st;
    // The folder that holds directory inodes must be immutable and have the sticky bit (0x200).
    // Both are added to what is there, so its other flags and mode bits stay.
    if (m_dirLinkFolderWrong && m_dirLinkId) {
        HfsCatalogRecord rec;
        HfsCatalogKey key;
        if (!LoadRecordById(m_dirLinkId, &rec, &key) && rec.recordType == HFS_REC_FOLDER) {
            rec.folder.permissions.ownerFlags |= HFS_OWNER_IMMUTABLE;
            rec.folder.permissions.fileMode |= 0x200;
            if (api::status_t st = WriteCatalogRecord(&key, &rec)) return st;
        }
        m_dirLinkFolderWrong = false;
    }
    if (const uint32_t n = m_linkChains.Count()) HFS_CHECK_MSG(m_sink, "Fixing %u link chain errors.", n);
    // There is no step in the loop header. An applied entry is removed, so the next one to handle
    // is again at i; an entry whose record cannot be found is stepped over and stays in the list.
    for (uint32_t i = 0; i < m_linkChains.Count();) {
        const HfsLinkChainFix fix = m_linkChains[i];
        HfsCatalogRecord rec;
        HfsCatalogKey key;
        api::status_t st = LoadRecordById(fix.id, &rec, &key);
        if (st) {
            if (st != api::ERR_NOFILEEXISTS && st != api::ERR_INCONSISTENT) return st;
            i++;
            continue;
        }
        const bool folder = rec.recordType == HFS_REC_FOLDER;
        // A reference into rec, so the changes made through it below are part of what is written
        // back.
        HfsBSDInfo& bsd = folder ? rec.folder.permissions : rec.file.permissions;
        bool changed = false;
        // A link count of 0 in the fix means that the count is not to be changed.
        if (fix.linkCount && fix.linkCount != bsd.special) {
            HFS_CHECK_MSG(m_sink, "Set link count %u for inode %u instead of %u.", fix.linkCount, fix.id, bsd.special);
            bsd.special = fix.linkCount;
            changed = true;
        }
        // In the three link fields 1 means "leave as is". 0 is a real value, the end of a chain,
        // and is written.
        if (fix.firstLink != 1) {
            // File inodes keep the first link in reserved1, directory inodes in an attribute. The
            // attribute is written before the folder flag that announces it.
            if (folder) {
                if ((st = SetFirstLinkAttribute(fix.id, fix.firstLink))) return st;
                if (m_attributes && !(rec.folder.flags & HFS_CF_HAS_ATTRIBUTES)) {
                    rec.folder.flags |= HFS_CF_HAS_ATTRIBUTES;
                    changed = true;
                }
            } else if (rec.file.reserved1 != fix.firstLink) {
                HFS_CHECK_MSG(m_sink, "Set first link %u for inode %u instead of %u.", fix.firstLink, fix.id,
                              rec.file.reserved1);
                rec.file.reserved1 = fix.firstLink;
                changed = true;
            }
        }
        // In link records the owner and group id fields hold the previous and next link ids, which
        // is why chain fixes write to them.
        if (fix.prevLink != 1 && fix.prevLink != bsd.ownerID) {
            HFS_CHECK_MSG(m_sink, "Set prev link %u for inode %u instead of %u.", fix.prevLink, fix.id, bsd.ownerID);
            bsd.ownerID = fix.prevLink;
            changed = true;
        }
        if (fix.nextLink != 1 && fix.nextLink != bsd.groupID) {
            HFS_CHECK_MSG(m_sink, "Set next link %u for inode %u instead of %u.", fix.nextLink, fix.id, bsd.groupID);
            bsd.groupID = fix.nextLink;
            changed = true;
        }
        // All changes to one record go out in a single write, and the entry is dropped only once
        // that has worked.
        if (changed && (st = WriteCatalogRecord(&key, &rec))) return st;
        m_linkChains.Remove(i);
    }
    return api::OK;
}

// Builds an empty folder record in memory; the caller has to insert it and its thread. The zeroed
// valence and folder count are right because a new folder has no children yet.
HfsCatalogRecord CCheckHfs::NewFolder(uint32_t id) {
    HfsCatalogRecord folder;
    std::memset(&folder, 0, sizeof(folder));
    HfsCatalogFolder& f = folder.folder;
    f.recordType = HFS_REC_FOLDER;
    f.folderID = id;
    f.createDate = f.contentModDate = f.attributeModDate = f.accessDate = m_time ? HfsTimeToDate(m_time->GetTime()) : 0;
    // Only the directory type bits of the mode are set.
    f.permissions.fileMode = 0x4000;
    // The flag is set only on HFSX volumes. AddToLostFound later looks at it to decide whether the
    // subfolder count is to be kept up.
    if (m_vh.signature == HFS_SIG_X) f.flags = HFS_CF_FOLDER_COUNT;
    return folder;
}

// A folder whose thread is gone and that no folder record names: its
// children get a folder of that id in lost+found, named with the id.
api::status_t CCheckHfs::LostFoundFolder(uint32_t id) {
    uint32_t lostFound = 0;
    if (api::status_t st = OpenLostFound(&lostFound)) return st;
    HFS_CHECK_MSG(m_sink, "create dir /lost+found/%u.", id);
    uint16_t name[16];
    HfsCatalogKey key = HfsCheckKey(lostFound, name, DecimalName(id, name));
    const HfsCatalogRecord folder = NewFolder(id);
    if (api::status_t st = AddToLostFound(lostFound, &key, &folder, sizeof(HfsCatalogFolder), id,
                                          HFS_REC_FOLDER_THREAD)) {
        HFS_CHECK_MSG(m_sink, "Failed to create /lost+found/%u.", id);
        return st;
    }
    // The folder is one more record than the scan counted, so the expected total must follow or it
    // would no longer match the catalog.
    m_expected.folderCount++;
    return api::OK;
}

api::status_t CCheckHfs::OpenLostFound(uint32_t* id) {
    // The id is remembered after the first success, so later calls neither search for nor create
    // the folder again.
    if (m_lostFoundId) {
        *id = m_lostFoundId;
        return api::OK;
    }
    HfsCatalogKey key = HfsCheckKey(HFS_ID_ROOT_FOLDER, kLostFound, 10);
    HfsCatalogRecord rec;
    api::status_t st = LookupKey(&key, &rec);
    if (!st && rec.recordType == HFS_REC_FOLDER) {
        *id = m_lostFoundId = rec.folder.folderID;
        return api::OK;
    }
    if (st == api::ERR_NOFILEEXISTS) {
        uint32_t newId = 0;
        st = AllocateCatalogId(&newId);
        if (!st) {
            // Taking an id can move the header's next id forward. The expected value is raised to
            // match and never lowered.
            if (m_vh.nextCatalogID > m_expected.nextCatalogID) m_expected.nextCatalogID = m_vh.nextCatalogID;
            const HfsCatalogRecord folder = NewFolder(newId);
            st = AddToLostFound(HFS_ID_ROOT_FOLDER, &key, &folder, sizeof(HfsCatalogFolder), newId,
                                HFS_REC_FOLDER_THREAD);
            if (!st) {
                *id = m_lostFoundId = newId;
                m_expected.folderCount++;
            }
        }
    } else if (!st) {
        st = api::ERR_ALREADYEXISTS; // a file holds the name
    }
    if (st) HFS_CHECK_MSG(m_sink, "Failed to create lost+found directory.");
    return st;
}

// Puts a record under folder `into` with its thread; a name taken there
// gets "_" + id (and a counter) appended, so nothing is lost to a clash.
api::status_t CCheckHfs::AddToLostFound(uint32_t into, HfsCatalogKey* key, const void* record, uint32_t length,
                                        uint32_t id, uint16_t threadKind) {
    // The key is rebuilt under the new parent from the caller's name. On success the caller's key
    // is overwritten with the one really used, which may have a suffix.
    HfsCatalogKey target = HfsCheckKey(into, key->name, key->nameLength);
    // For name "a" and id 77 the names tried are "a", "a_77", "a_77_1" and so on up to "a_77_99";
    // if that is taken too, the call gives up.
    for (uint32_t attempt = 0;; attempt++) {
        alignas(8) uint8_t probe[sizeof(HfsCatalogThread)];
        uint32_t got = 0;
        const api::status_t st = m_catalog->SearchRecord(&target, into, probe, sizeof(probe), &got, nullptr);
        if (st == api::ERR_NOFILEEXISTS) break;
        if (st) return st;
        if (attempt >= 100) return api::ERR_ALREADYEXISTS;
        char suffix[32];
        const int n = attempt ? std::snprintf(suffix, sizeof(suffix), "_%u_%u", id, attempt)
                              : std::snprintf(suffix, sizeof(suffix), "_%u", id);
        uint32_t base = key->nameLength;
        // The name is shortened so that the suffix always fits. With a limit of 255, a name of 253
        // units and the suffix "_77" keep 252 units of the name.
        if (base + uint32_t(n) > HFS_CATALOG_NAME_MAX) base = HFS_CATALOG_NAME_MAX - uint32_t(n);
        // Starts again from the original name each time, so that suffixes do not pile up.
        target = HfsCheckKey(into, key->name, base);
        for (int i = 0; i < n; i++) target.name[target.nameLength++] = uint8_t(suffix[i]);
        target.keyLength = uint16_t(6 + 2 * target.nameLength);
    }
    if (api::status_t st = m_catalog->InsertRecord(&target, into, record, length)) return st;
    const HfsCatalogKey threadKey = HfsCheckKey(id, nullptr, 0);
    // An old thread with this id may still point to the former place, and it would block the
    // insert of the new one. Having none is fine.
    api::status_t st = m_catalog->DeleteRecord(&threadKey, id, false);
    if (st && st != api::ERR_NOFILEEXISTS) return st;
    alignas(8) HfsCatalogThread thread;
    std::memset(&thread, 0, sizeof(thread));
    thread.recordType = threadKind;
    thread.parentID = into;
    thread.nameLength = target.nameLength;
    std::memcpy(thread.name, target.name, target.nameLength * 2u);
    // The fixed part of a thread is 10 bytes: type 2, reserved 2, parent 4 and name length 2. Only
    // the used part of the name is stored.
    if ((st = m_catalog->InsertRecord(&threadKey, id, &thread, 10u + 2u * target.nameLength))) return st;
    const bool folder = threadKind == HFS_REC_FOLDER_THREAD;
    HfsCatalogRecord parent;
    HfsCatalogKey parentKey;
    if (!LoadRecordById(into, &parent, &parentKey) && parent.recordType == HFS_REC_FOLDER) {
        // The valence counts children of both kinds, the folder count only subfolders, and that
        // only where the parent's flag says it is kept.
        parent.folder.valence++;
        if (folder && (parent.folder.flags & HFS_CF_FOLDER_COUNT)) parent.folder.folderCount++;
        (void)WriteCatalogRecord(&parentKey, &parent);
    }
    *key = target;
    return api::OK;
}

api::status_t CCheckHfs::ApplyOrphans() {
    if (const uint32_t n = m_orphans.Count()) HFS_CHECK_MSG(m_sink, "Fixing %u orphan errors.", n);
    for (uint32_t i = 0; i < m_orphans.Count(); i++) {
        const HfsOrphanFix fix = m_orphans[i];
        HfsCatalogRecord rec;
        HfsCatalogKey key;
        api::status_t st = LoadRecordById(fix.id, &rec, &key);
        if (st) {
            // An orphan whose record can no longer be found needs no repair; other errors end the
            // pass.
            if (st != api::ERR_NOFILEEXISTS && st != api::ERR_INCONSISTENT) return st;
            continue;
        }
        const bool folder = rec.recordType == HFS_REC_FOLDER;
        const HfsCatalogKey threadKey = HfsCheckKey(fix.id, nullptr, 0);
        if (fix.remove) {
            HFS_CHECK_MSG(m_sink, "Deleting orphan record %u.", fix.id);
            // The thread and the expected totals are touched only after the object record is
            // really gone.
            if (!m_catalog->DeleteRecord(&key, key.parentID, false)) {
                (void)m_catalog->DeleteRecord(&threadKey, fix.id, false);
                if (folder) m_expected.folderCount--;
                else m_expected.fileCount--;
            }
            continue;
        }
        HFS_CHECK_MSG(m_sink, "Moving orphan record %u in \"lost+found\".", fix.id);
        uint32_t lostFound = 0;
        if ((st = OpenLostFound(&lostFound))) return st;
        // In lost+found it is a plain object: no chain that the link checks
        // would then look for.
        if (folder) {
            rec.folder.flags &= uint16_t(~HFS_CF_LINK_CHAIN);
            rec.folder.permissions.special = 1;
        } else {
            rec.file.flags &= uint16_t(~HFS_CF_LINK_CHAIN);
            rec.file.reserved1 = 0;
            rec.file.permissions.special = 1;
        }
        // AddToLostFound overwrites the key it is given, and the original is still needed to
        // delete the old record. That happens only after the new copy is in, so a failed move
        // leaves the orphan where it was.
        HfsCatalogKey moved = key;
        if (AddToLostFound(lostFound, &moved, &rec, folder ? sizeof(HfsCatalogFolder) : sizeof(HfsCatalogFile),
                           fix.id, folder ? HFS_REC_FOLDER_THREAD : HFS_REC_FILE_THREAD))
            continue;
        (void)m_catalog->DeleteRecord(&key, key.parentID, false);
    }
    m_orphans.Clear();
    return CHfsTreeChecker::FlushNodes(m_catalog);
}

} // namespace VORN
