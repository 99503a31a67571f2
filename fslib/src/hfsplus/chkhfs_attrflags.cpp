// The has-attributes and has-security flags of catalog records against the
// owners of the attributes tree; exact sets of ids, so no mismatch hides.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

const char kSecurity[] = "com.apple.system.Security";

// Sorts the ids and drops repeats, so 7, 3, 7, 3 becomes 3, 7. An empty list returns early because
// it has no first element to point at.
void SortUnique(CHfsCheckArray<uint32_t>* list) {
    if (!list->Count()) return;
    uint32_t* all = &(*list)[0];
    std::sort(all, all + list->Count());
    const uint32_t n = uint32_t(std::unique(all, all + list->Count()) - all);
    while (list->Count() > n) list->Remove(list->Count() - 1);
}

// Comparing place by place equals comparing sets only when both lists have been through
// SortUnique. The lists 3, 7 and 3, 9 have the same count and still differ here.
bool SameSet(const CHfsCheckArray<uint32_t>& a, const CHfsCheckArray<uint32_t>& b) {
    if (a.Count() != b.Count()) return false;
    for (uint32_t i = 0; i < a.Count(); i++)
        if (a[i] != b[i]) return false;
    return true;
}

// The binary search needs a sorted list, so SortUnique must have run on it and nothing may be
// appended since.
bool Has(const CHfsCheckArray<uint32_t>& list, uint32_t id) {
    if (!list.Count()) return false;
    const uint32_t* all = &list[0];
    return std::binary_search(all, all + list.Count(), id);
}

} // namespace

// Adds the owner of one attribute record to list 2, and to list 3 as well if the attribute's name
// is kSecurity. Lists 0 and 1 hold the ids from the catalog's side.
void CCheckHfs::NoteAttributeOwner(uint32_t owner, const uint8_t* key, uint32_t keySize) {
    // System files other than the root folder are never counted.
    if (owner != HFS_ID_ROOT_FOLDER && owner <= 15) return;
    const uint32_t n = m_attrOwners[2].Count();
    // Records of one owner that follow each other add its id just once. Repeats that get past this
    // test are removed later by SortUnique.
    if ((!n || m_attrOwners[2][n - 1] != owner) && !m_attrOwners[2].Append(owner)) m_outOfMemory = true;
    // In the key on disk the name length is at byte 12 and the name at byte 14. A shorter key
    // counts as having no name.
    const uint32_t units = keySize >= 14 ? api::GetBe16(key + 12) : 0;
    // The security name has 25 characters without its terminator, so the key must hold at least 14
    // + 50 = 64 bytes before the loop may read the units.
    bool security = units == sizeof(kSecurity) - 1 && keySize >= 14 + 2 * units;
    for (uint32_t i = 0; security && i < units; i++) security = api::GetBe16(key + 14 + 2 * i) == uint8_t(kSecurity[i]);
    if (security && !m_attrOwners[3].Append(owner)) m_outOfMemory = true;
}

// Only reports and sets m_attrFlagsWrong. It also leaves all four lists sorted, which the lookups
// in FixAttributeFlags depend on.
void CCheckHfs::CompareAttributeOwners() {
    for (auto& list : m_attrOwners) SortUnique(&list);
    if (!SameSet(m_attrOwners[0], m_attrOwners[2])) {
        // The counts are taken after repeats are gone, and both can be the same when the ids
        // differ.
        HFS_CHECK_MSG(m_sink, "Incorrect extended attributes count: %x in catalog tree, %x in attributes tree",
                      m_attrOwners[0].Count(), m_attrOwners[2].Count());
        m_attrFlagsWrong = true;
    }
    if (!SameSet(m_attrOwners[1], m_attrOwners[3])) {
        HFS_CHECK_MSG(m_sink, "Incorrect security extended attributes count: %x in catalog tree, %x in attributes tree",
                      m_attrOwners[1].Count(), m_attrOwners[3].Count());
        m_attrFlagsWrong = true;
    }
}

// Collects the owner's keys in one walk and deletes them afterwards, so the tree doesn't change
// under the walk. A volume without an attributes tree has nothing to delete.
api::status_t CCheckHfs::DeleteOwnerAttributes(uint32_t owner) {
    if (!m_attributes) return api::OK;
    CHfsCheckArray<HfsAttrKey> keys;
    keys.Init(m_memMgr);
    api::status_t st = HfsForEachLeafRecord(m_attributes, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        if (ref.keySize < 14 || api::GetBe32(ref.record + 4) != owner) return api::OK;
        alignas(8) uint8_t disk[sizeof(HfsAttrKey)] = {};
        alignas(8) HfsAttrKey key;
        // The copy is capped at the buffer, and a short key is filled up with zeros.
        std::memcpy(disk, ref.record, ref.keySize < sizeof(disk) ? ref.keySize : sizeof(disk));
        SwapAttributeKeyFromDisk(&key, disk);
        return keys.Append(key) ? api::OK : api::ERR_NOMEMORY;
    });
    for (uint32_t i = 0; !st && i < keys.Count(); i++) {
        st = m_attributes->DeleteRecord(&keys[i], owner, false);
        // A key that is already gone counts as deleted.
        if (st == api::ERR_NOFILEEXISTS) st = api::OK;
    }
    return st ? st : CHfsTreeChecker::FlushNodes(m_attributes);
}

// Every flagged or owning object gets the flags the attributes tree gives it.
api::status_t CCheckHfs::FixAttributeFlags() {
    // All four lists are needed: an id only in the catalog's lists must lose its flags, and an id
    // only in the attributes tree's lists must gain them.
    CHfsCheckArray<uint32_t> ids;
    ids.Init(m_memMgr);
    for (uint32_t k = 0; k < 4; k++)
        for (uint32_t i = 0; i < m_attrOwners[k].Count(); i++)
            if (!ids.Append(m_attrOwners[k][i])) return api::ERR_NOMEMORY;
    SortUnique(&ids);
    for (uint32_t i = 0; i < ids.Count(); i++) {
        const uint32_t id = ids[i];
        // An owner of a security attribute is in lists 2 and 3 and gets 0x4 | 0x8 = 0xC. An id
        // known only to the catalog gets 0, which clears both bits.
        const uint16_t want = uint16_t((Has(m_attrOwners[2], id) ? 0x4 : 0) | (Has(m_attrOwners[3], id) ? 0x8 : 0));
        // The id alone leads only to the thread record. The parent and name found there form the
        // key of the folder or file record that carries the flags.
        alignas(8) HfsCatalogKey threadKey{};
        threadKey.keyLength = 6;
        threadKey.parentID = id;
        alignas(8) HfsCatalogThread thread{};
        uint32_t length = 0;
        api::status_t st = m_catalog->SearchRecord(&threadKey, id, &thread, sizeof(thread), &length, nullptr);
        if (st == api::ERR_NOFILEEXISTS) {
            // Attributes of an object that is gone go with it.
            if (Has(m_attrOwners[2], id) && (st = DeleteOwnerAttributes(id))) return st;
            continue;
        }
        if (st) return st;
        // A longer name would run past the name in the key when copied below.
        if (thread.nameLength > HFS_CATALOG_NAME_MAX) continue;
        alignas(8) HfsCatalogKey key{};
        key.parentID = thread.parentID;
        key.nameLength = thread.nameLength;
        std::memcpy(key.name, thread.name, thread.nameLength * 2u);
        // The 6 bytes are the parent id and the name length, so a name of 4 units gives 14.
        key.keyLength = uint16_t(6 + 2 * thread.nameLength);
        alignas(8) uint8_t record[sizeof(HfsCatalogThread)] = {};
        HfsTreePath path;
        st = m_catalog->SearchRecord(&key, key.parentID, record, sizeof(record), &length, &path);
        // Folder and file records both begin with the type and the flags, so the folder layout
        // serves for either. The type test below keeps other records out.
        auto* folder = reinterpret_cast<HfsCatalogFolder*>(record);
        if (!st && (folder->recordType == HFS_REC_FOLDER || folder->recordType == HFS_REC_FILE) &&
            (folder->flags & 0xC) != want) {
            folder->flags = uint16_t((folder->flags & ~0xC) | want);
            st = m_catalog->ReplaceRecord(&key, record, &path);
        }
        // The path from the search is released before st is tested, so that an error return
        // doesn't leave it held.
        CTreeHfs::ReleasePath(&path);
        // A thread whose record is missing is passed over, and the remaining ids still get their
        // flags.
        if (st && st != api::ERR_NOFILEEXISTS) return st;
    }
    return CHfsTreeChecker::FlushNodes(m_catalog);
}

} // namespace VORN
