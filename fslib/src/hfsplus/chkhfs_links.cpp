// Hard links under check: file links against the chains of their inodes in
// the file-link directory, directory links against theirs, the ancestors of
// directory links, and loops that only directory links can make.
#include <cstdio>
#include <cstring>
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/chkhfs_links.h"

namespace VORN {

namespace {

// The private directories as the catalog keys them under the root.
constexpr uint16_t kFileLinkDisk[21] = {0, 0, 0, 0, 'H', 'F', 'S', '+', ' ', 'P', 'r', 'i', 'v', 'a', 't', 'e', ' ',
                                        'D', 'a', 't', 'a'};
// The name ends in a carriage return, which counts as its 29th unit. A lookup without it would
// search for a different key.
constexpr uint16_t kDirLinkDisk[29] = {'.', 'H', 'F', 'S', '+', ' ', 'P', 'r', 'i', 'v', 'a', 't', 'e', ' ', 'D',
                                       'i', 'r', 'e', 'c', 't', 'o', 'r', 'y', ' ', 'D', 'a', 't', 'a', '\r'};
// Deepest stack CheckLinkLoops builds before it gives up on the tree as unrepairable.
constexpr uint32_t kMaxNesting = 2048;

} // namespace

// Adds one value to a fingerprint of a set. Each modulus owns its own stretch of counters and the
// value raises one counter in each stretch, so the order of the calls does not matter and two
// walks in different orders can be compared. For 40 the first stretches get counters 5 (40 % 7),
// 14 (7 + 40 % 11) and 19 (18 + 40 % 13). Equal sets give equal counters, while different sets
// could in principle collide.
void HfsCheckSignature::Add(uint64_t value) {
    static constexpr uint32_t kModuli[10] = {7, 11, 13, 17, 19, 23, 25, 27, 29, 31};
    uint32_t base = 0;
    for (uint32_t m : kModuli) {
        counters[base + uint32_t(value % m)]++;
        base += m;
    }
    // The moduli add up to 202, so the low five bits count in slots 202 to 233 and the counter
    // array needs 234 entries.
    counters[base + uint32_t(value & 31)]++;
    total++;
}

// Builds a host-order catalog key by hand. The length is in 16-bit units and must fit the key's
// name array, as it is not checked here. A length of 0 allows a null name and gives the key of a
// folder's thread record.
HfsCatalogKey HfsCheckKey(uint32_t parent, const uint16_t* name, uint32_t length) {
    HfsCatalogKey key;
    std::memset(&key, 0, sizeof(key));
    key.parentID = parent;
    key.nameLength = uint16_t(length);
    if (length) std::memcpy(key.name, name, length * 2u);
    // The key length leaves out its own two bytes: 4 for the parent, 2 for the name length and 2
    // per unit, so the 21-unit name gives 48.
    key.keyLength = uint16_t(6 + 2 * length);
    return key;
}

// Accepts the prefix followed by one to ten decimal digits and nothing else. "iNode57" gives 57,
// the bare prefix is refused, and leading zeros pass. The number is written only on success, so
// callers may preset it.
bool HfsIsInodeName(const HfsCatalogKey& key, bool directory, uint32_t* number) {
    const char* prefix = directory ? "dir_" : "iNode";
    const uint32_t n = uint32_t(std::strlen(prefix));
    // Ten digits are enough for any 32-bit number and keep the 64-bit sum below from overflowing.
    if (key.nameLength <= n || key.nameLength > n + 10) return false;
    for (uint32_t i = 0; i < n; i++)
        if (key.name[i] != uint8_t(prefix[i])) return false;
    uint64_t v = 0;
    for (uint32_t i = n; i < key.nameLength; i++) {
        if (key.name[i] < '0' || key.name[i] > '9') return false;
        v = v * 10 + (key.name[i] - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967295 passes, 4294967296 does not.
    if (v > 0xFFFFFFFFu) return false;
    *number = uint32_t(v);
    return true;
}

// Looks up both private directories under the root and keeps their folder IDs. An ID left at 0
// means the directory was not found, and the link checks test for that before they compare
// parents.
api::status_t CCheckHfs::FindPrivateDirs() {
    m_fileLinkId = m_dirLinkId = 0;
    for (uint32_t k = 0; k < 2; k++) {
        const HfsCatalogKey key = k == 0 ? HfsCheckKey(HFS_ID_ROOT_FOLDER, kFileLinkDisk, 21)
                                         : HfsCheckKey(HFS_ID_ROOT_FOLDER, kDirLinkDisk, 29);
        HfsCatalogRecord rec;
        const api::status_t st = LookupKey(&key, &rec);
        // A missing or inconsistent record counts as an absent directory, so the search goes on to
        // the other one. Other errors end the check.
        if (st == api::ERR_NOFILEEXISTS || st == api::ERR_INCONSISTENT) continue;
        if (st) return st;
        if (rec.recordType != HFS_REC_FOLDER) continue;
        if (k == 0) {
            m_fileLinkId = rec.folder.folderID;
            m_fileLinkCreateDate = rec.folder.createDate;
        } else {
            m_dirLinkId = rec.folder.folderID;
        }
    }
    return api::OK;
}

// Queues a flag change and writes nothing to the volume. The flags are the whole new value, not a
// mask, so callers merge in the bits they want to keep. With owner set the value is meant for the
// owner flags and goes to a separate list, otherwise for the record's catalog flags.
api::status_t CCheckHfs::AddFlagFix(uint32_t id, uint16_t flags, const HfsCatalogKey& key, bool owner) {
    HfsRecordFix fix;
    std::memset(&fix, 0, sizeof(fix));
    fix.id = id;
    fix.flags = flags;
    fix.key = key;
    return AddFix(owner ? &m_bsdFlagFixes : &m_flagFixes, fix) ? api::OK : api::ERR_NOMEMORY;
}

// Reports a wrong link count once per kind and remembers it. The remembered flag is also what
// makes CheckFileLinks stop its walk early.
void CCheckHfs::LinkFlagMessage(bool directory) {
    bool& flag = directory ? m_dirLinksWrong : m_fileLinksWrong;
    if (flag) return;
    HFS_CHECK_MSG(m_sink, directory ? "Incorrect number of directory hard link count."
                                    : "Incorrect number of file hard link count.");
    flag = true;
}

// A file link seen by the catalog walk: chained links go into the catalog
// signature, links of the old kind (no chain) count against their inode.
void CCheckHfs::NoteLinkFile(const HfsCatalogKey&, const HfsCatalogFile& file) {
    if ((file.fileType == HFS_TYPE_FDRP || file.fileCreator == HFS_CREATOR_MACS) && (file.flags & HFS_CF_LINK_CHAIN))
        m_dirLinksSeen++;
    if (file.fileType != HFS_TYPE_HLNK || file.fileCreator != HFS_CREATOR_HFSPLUS) return;
    const bool chain = (file.flags & HFS_CF_LINK_CHAIN) != 0;
    // In a link file the owner and group IDs hold the previous and next link of the chain. If
    // either is set, the link belongs to a chain even without the flag, and the missing flag is
    // reported.
    if (chain || file.permissions.ownerID || file.permissions.groupID) {
        // Inode number in the upper half, link file ID in the lower. CheckInode packs its pairs
        // the same way, or the two signatures could not be compared.
        m_catalogLinks.Add(uint64_t(file.permissions.special) << 32 | file.fileID);
        if (!chain) LinkFlagMessage(false);
        return;
    }
    const uint32_t inode = file.permissions.special;
    for (uint32_t i = 0; i < m_preLeopard.Count(); i++) {
        if (m_preLeopard[i].inode == inode) {
            m_preLeopard[i].found++;
            return;
        }
    }
    // A first sighting starts with no expected count and one link found; CheckInode fills in the
    // expected count later. This method returns nothing, so a failed append is left in a member.
    if (!m_preLeopard.Append({inode, 0, 1})) m_outOfMemory = true;
}

// Finds where an inode's link chain begins. A file inode stores the ID in its own record, which is
// loaded here if the caller passes null; a directory inode stores it as decimal text in an
// attribute. For directories OK with *first at 0 means there is no attribute, while an unusable
// value gives ERR_NOFILEEXISTS.
api::status_t CCheckHfs::GetFirstLink(const HfsCatalogRecord* record, uint32_t inodeId, bool directory,
                                      uint32_t* first) {
    *first = 0;
    if (!directory) {
        HfsCatalogRecord loaded;
        if (!record) {
            HfsCatalogKey key;
            if (api::status_t st = LoadRecordById(inodeId, &loaded, &key)) return st;
            record = &loaded;
        }
        if (record->recordType != HFS_REC_FILE) return api::ERR_NOFILEEXISTS;
        *first = record->file.reserved1;
    } else {
        // Without an attributes tree no directory inode can have a first link. This returns before
        // the range test below, which would report the 0.
        if (!m_attributes) return api::OK;
        uint8_t value[64];
        uint32_t size = 0;
        const api::status_t st = HfsReadFirstLinkAttribute(this, inodeId, value, sizeof(value), &size);
        if (st == HFS_FIRSTLINK_NOT_INLINE) {
            HFS_CHECK_MSG(m_sink, "first link EA is not inline for dirinode=%u (found=0x%x).", inodeId, size);
            return api::ERR_NOFILEEXISTS;
        }
        if (st == HFS_FIRSTLINK_TOO_BIG) {
            HFS_CHECK_MSG(m_sink, "inline data for dirnode(%u) linkid is too big (%u)).", inodeId, size);
            return api::ERR_NOFILEEXISTS;
        }
        if (st) return api::OK; // no attribute: no first link
        uint64_t v = 0;
        // The last byte is left out because it has to be the terminator, tested below. The bytes
        // '2', '7', 0 have size 3 and give 27. Writing i + 1 < size also keeps a size of 0 from
        // wrapping round.
        for (uint32_t i = 0; i + 1 < size; i++) {
            if (value[i] < '0' || value[i] > '9') {
                HFS_CHECK_MSG(m_sink, "first link EA attrData contains non-digit 0x%x for dirinode=%u.",
                              unsigned(value[i]), inodeId);
                return api::ERR_NOFILEEXISTS;
            }
            v = v * 10 + (value[i] - '0');
            if (v > 0xFFFFFFFFu) v = 0;
        }
        // The size is tested first, so an empty value does not read the byte before the buffer.
        if (size == 0 || value[size - 1] != 0) {
            HFS_CHECK_MSG(m_sink, "first link EA attrData is not NULL terminated for dirinode=%u.", inodeId);
            return api::ERR_NOFILEEXISTS;
        }
        *first = uint32_t(v);
    }
    // HFS+ reserves the IDs below 16 for its own files and folders, so none of them can be a link.
    // A file inode whose field is 0 ends here too.
    if (*first <= 15) {
        HFS_CHECK_MSG(m_sink, "first link ID=%u is < 16 for dirinode=%u.", *first, inodeId);
        *first = 0;
        return api::ERR_NOFILEEXISTS;
    }
    return api::OK;
}

// Checks one inode and follows its chain, adding each link it can confirm to the signature. Faults
// come out in three ways: a wrong place or name sets *errors as unrepairable, chain faults raise
// the wrong-count flag through LinkFlagMessage, and the return value is kept for failures that
// must end the whole check. Wrong flags and link types are only queued as fixes.
api::status_t CCheckHfs::CheckInode(const HfsCatalogRecord& record, const HfsCatalogKey& key, bool directory,
                                    HfsCheckSignature* signature, uint32_t* errors) {
    const bool folder = record.recordType == HFS_REC_FOLDER;
    const uint32_t id = folder ? record.folder.folderID : record.file.fileID;
    const uint16_t flags = folder ? record.folder.flags : record.file.flags;
    // The same field has two meanings: in an inode it is the number of links, in a link file it is
    // the number of the inode.
    const uint32_t linkCount = folder ? record.folder.permissions.special : record.file.permissions.special;
    const uint32_t expectedParent = directory ? m_dirLinkId : m_fileLinkId;
    // Links refer to a directory inode by its folder ID, but to a file inode by the number in its
    // name, which may differ from its file ID.
    uint32_t number = id;
    if (!directory && !HfsIsInodeName(key, false, &number)) return api::OK;
    // An expected parent of 0 means the private directory was not found, so there is nothing to
    // compare with.
    if (expectedParent && key.parentID != expectedParent) {
        HFS_CHECK_MSG(m_sink, "Inode %u has bad parent %u. Must be %u.", id, key.parentID, expectedParent);
        *errors = HFS_CHECK_UNREPAIRABLE;
        return api::OK;
    }
    if (directory) {
        HfsCatalogKey want;
        std::memset(&want, 0, sizeof(want));
        if (MakePrivateKey(id, HFS_PRIVATE_DIR, &want) &&
            (want.nameLength != key.nameLength || std::memcmp(want.name, key.name, key.nameLength * 2u) != 0)) {
            char have[1040], must[64];
            HfsUnitsToText(key.name, key.nameLength, have, sizeof(have));
            HfsUnitsToText(want.name, want.nameLength, must, sizeof(must));
            HFS_CHECK_MSG(m_sink, "Inode %u has bad name \"%s\". Must be \"%s\".", id, have, must);
            *errors = HFS_CHECK_UNREPAIRABLE;
            return api::OK;
        }
    }
    if (linkCount == 0) {
        LinkFlagMessage(directory);
        HFS_CHECK_MSG(m_sink, "LinkCount=0 for dirinode=%u.", id);
        return api::OK;
    }
    if (!(flags & HFS_CF_LINK_CHAIN)) {
        // With a first link, or for a directory, only the flag is missing: the fix is queued and
        // the chain is still walked below.
        if (directory || record.file.reserved1) {
            if (api::status_t st = AddFlagFix(id, uint16_t(flags | HFS_CF_LINK_CHAIN), key)) return st;
        } else {
            // Links of the old kind: counted against the catalog walk's table.
            for (uint32_t i = 0; i < m_preLeopard.Count(); i++) {
                // The entry exists if the catalog walk met a link to this inode. Otherwise one is
                // added with 0 found, which CheckFileLinks reports as a mismatch.
                if (m_preLeopard[i].inode == number) {
                    m_preLeopard[i].expected = linkCount;
                    return api::OK;
                }
            }
            return m_preLeopard.Append({number, linkCount, 0}) ? api::OK : api::ERR_NOMEMORY;
        }
    }
    uint32_t first = 0;
    if (GetFirstLink(&record, id, directory, &first) != api::OK) {
        // Repairable: the chain repair writes a new first link.
        LinkFlagMessage(directory);
        HFS_CHECK_MSG(m_sink, "Error getting first link ID for inode=%u.", id);
        return api::OK;
    }
    CHfsCheckArray<uint32_t> visited;
    visited.Init(m_memMgr);
    uint32_t counted = 0, previous = 0;
    // Link 0 ends the chain. With a first link of 100 and a link count of 2, a sound chain reads:
    // 100 has previous 0 and next 101, 101 has previous 100 and next 0, and two links are counted.
    // A break keeps the count reached so far, which is still compared after the loop.
    for (uint32_t link = first; link;) {
        HfsCatalogRecord rec;
        HfsCatalogKey linkKey;
        std::memset(&linkKey, 0, sizeof(linkKey)); // listed byte for byte
        api::status_t st = LoadRecordById(link, &rec, &linkKey);
        // A damaged link record is a fault of this chain, not a reason to end the check, so it is
        // treated like a missing one.
        if (st == api::ERR_INCONSISTENT) st = api::ERR_NOFILEEXISTS;
        // The record is read only if it was loaded. On failure the ID becomes 0, which cannot
        // match because the loop runs only for links other than 0.
        const uint32_t loadedId = st ? 0 : rec.recordType == HFS_REC_FILE ? rec.file.fileID : rec.folder.folderID;
        if (st || loadedId != link) {
            if (st && st != api::ERR_NOFILEEXISTS) return st;
            LinkFlagMessage(directory);
            HFS_CHECK_MSG(m_sink, "Error getting link=%u for inode=%u.", link, id);
            break;
        }
        if (rec.recordType != HFS_REC_FILE) {
            LinkFlagMessage(directory);
            HFS_CHECK_MSG(m_sink, "Incorrect record type for link=%u for inode=%u (expected=2, found=%u).", link, id,
                          unsigned(rec.recordType));
            break;
        }
        const HfsCatalogFile& f = rec.file;
        if (!(f.flags & HFS_CF_LINK_CHAIN)) {
            LinkFlagMessage(directory);
            HFS_CHECK_MSG(m_sink, "Incorrect flag for link=%u for inode=%u (found=0x%x).", link, id,
                          unsigned(f.flags));
            break;
        }
        const bool typeOk = directory ? f.fileType == HFS_TYPE_FDRP && f.fileCreator == HFS_CREATOR_MACS &&
                                            (f.finderFlags & HFS_FINDER_IS_ALIAS)
                                      : f.fileType == HFS_TYPE_HLNK && f.fileCreator == HFS_CREATOR_HFSPLUS;
        // A wrong type or creator does not harm the chain pointers, so the fix is queued and the
        // walk goes on.
        if (!typeOk) {
            HfsLinkTypeFix fix;
            std::memset(&fix, 0, sizeof(fix));
            fix.directory = directory;
            fix.key = linkKey;
            if (!AddFix(&m_linkTypes, fix)) return api::ERR_NOMEMORY;
        }
        if (f.permissions.special != number) {
            LinkFlagMessage(directory);
            HFS_CHECK_MSG(m_sink,
                          directory ? "Incorrect dirinode ID for dirlink=%u (expected=%u, found=%u)."
                                    : "Incorrect link reference number for filelink=%u (expected=%u, found=%u).",
                          link, number, f.permissions.special);
            break;
        }
        // Added before the back pointer is tested, so a link whose only fault is its previous ID
        // still matches its catalog record in the signature comparison.
        signature->Add(uint64_t(f.permissions.special) << 32 | link);
        // A chain that runs 100, 101, 100 stops here: link 100 passed the first time with previous
        // 0, but on the second visit 101 is expected.
        if (f.permissions.ownerID != previous) {
            LinkFlagMessage(directory);
            HFS_CHECK_MSG(m_sink, "Incorrect prevLinkID for link=%u for inode=%u (expected=%u, found=%u).", link, id,
                          previous, f.permissions.ownerID);
            break;
        }
        bool seen = false;
        for (uint32_t i = 0; i < visited.Count() && !seen; i++) seen = visited[i] == link;
        if (seen) {
            // Going on would follow the same ring for ever.
            HFS_CHECK_MSG(m_sink, "Duplicate link=%u found in list for inode=%u.", link, id);
            LinkFlagMessage(directory);
            break;
        }
        if (!visited.Append(link)) return api::ERR_NOMEMORY;
        counted++;
        previous = link;
        link = f.permissions.groupID;
        if (HfsCheckBreak(m_sink)) return api::ERR_USERBREAK;
    }
    // The "expected" number in the message is the count from the chain, "found" is the one stored
    // in the inode.
    if (counted != linkCount) {
        LinkFlagMessage(directory);
        HFS_CHECK_MSG(m_sink, "Incorrect linkCount for inode=%u (expected=%u, found=%u).", id, counted, linkCount);
    }
    return api::OK;
}

// Walks the file-link directory, rebuilds the signature from the chains and compares it with the
// one NoteLinkFile gathered. The catalog walk must therefore be finished before this runs.
api::status_t CCheckHfs::CheckFileLinks() {
    std::memset(&m_chainLinks, 0, sizeof(m_chainLinks));
    bool complete = true;
    api::status_t st = HfsForEachChild(this, m_fileLinkId, [&](const HfsCatalogKey& key, const HfsCatalogRecord& rec,
                                                               bool* stop) -> api::status_t {
        uint32_t number = 0;
        if (rec.recordType != HFS_REC_FILE || !HfsIsInodeName(key, false, &number)) return api::OK;
        if (api::status_t s = CheckInode(rec, key, false, &m_chainLinks, &m_errors)) return s;
        // One fault already settles the result, so the remaining inodes are skipped.
        if (m_errors || m_fileLinksWrong) {
            *stop = true;
            complete = false;
        }
        return api::OK;
    });
    if (st) return st;
    // After an early stop the chain signature lacks the skipped inodes, and comparing it would
    // report a difference that means nothing.
    if (!complete) return api::OK;
    if (m_chainLinks.Same(m_catalogLinks)) {
        if (m_preLeopard.Count()) {
            HFS_CHECK_MSG(m_sink, "Found %u pre-Leopard file hard links.", m_preLeopard.Count());
            for (uint32_t i = 0; i < m_preLeopard.Count(); i++) {
                const HfsPreLeopardInode& e = m_preLeopard[i];
                // An expected count of 0 means links without an inode, a found count of 0 an inode
                // without links. An inode that claims 3 links when the walk saw 2 is caught by the
                // last test.
                if (!e.expected || !e.found || e.expected != e.found) LinkFlagMessage(false);
            }
        }
    } else {
        HFS_CHECK_MSG(m_sink, "hardlinks %x %x", m_catalogLinks.total, m_chainLinks.total);
        NoteError();
        LinkFlagMessage(false);
    }
    m_preLeopard.Clear();
    return api::OK;
}

// Nearly every record of a volume is a file or folder without a link chain,
// under no directory-link folder and not that folder itself: such a whole
// record is passed over on its stored bytes, before it is converted.
bool CCheckHfs::MayTakePartInDirLinks(const HfsRecordRef& ref) const {
    // The answer true only means that the record must be looked at more closely. Odd sizes and
    // unknown kinds therefore get true, and HfsLeafRecord sorts them out.
    if (ref.keySize < 8 || ref.dataSize < 2) return true;
    const uint16_t kind = api::GetBe16(ref.data);
    if (kind == HFS_REC_FILE && ref.dataSize == sizeof(HfsCatalogFile))
        return (api::GetBe16(ref.data + 2) & HFS_CF_LINK_CHAIN) != 0;
    if (kind != HFS_REC_FOLDER || ref.dataSize != sizeof(HfsCatalogFolder)) return true;
    if (api::GetBe16(ref.data + 2) & HFS_CF_LINK_CHAIN) return true;
    // The bytes are still big-endian as on disk. The parent ID follows the two-byte key length,
    // and the folder ID lies at offset 8 of the folder record.
    return m_dirLinkId && (api::GetBe32(ref.record + 2) == m_dirLinkId || api::GetBe32(ref.data + 8) == m_dirLinkId);
}

// One pass over the catalog leaves builds two signatures: one from the chains of the directory
// inodes, one from the directory link files themselves. Inodes and links may come in any order,
// since the signature does not depend on it. On the way the pass queues fixes for link types,
// owner flags and the flags of ancestor folders.
api::status_t CCheckHfs::CheckDirLinks() {
    HfsCheckSetTotal(m_sink, uint64_t(m_files) + m_folders, "Checking multi-linked directories");
    if (!m_dirLinkId) SetErrors(HFS_CHECK_UNREPAIRABLE);
    HfsCheckSignature inodes{}, links{};
    // A path without a loop cannot hold more folders than the volume has, so a longer climb means
    // the parents run in a circle.
    const uint32_t climbLimit = m_folders + 2;
    api::status_t st = HfsForEachLeafRecord(m_catalog, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        HfsCheckAdvance(m_sink, 1);
        if (!MayTakePartInDirLinks(ref)) return api::OK;
        HfsCatalogKey key;
        HfsCatalogRecord rec;
        // The root folder's own record has a parent ID below the root's, so it is passed over
        // here.
        if (!HfsLeafRecord(ref, &key, &rec) || key.parentID < HFS_ID_ROOT_FOLDER) return api::OK;
        if (rec.recordType == HFS_REC_FOLDER) {
            const HfsCatalogFolder& f = rec.folder;
            if (m_dirLinkId && f.folderID == m_dirLinkId) {
                if (!(f.permissions.ownerFlags & 0x2)) {
                    HFS_CHECK_MSG(m_sink, "Incorrect permissions %x for directory link folder.",
                                  unsigned(f.permissions.ownerFlags));
                    m_dirLinkFolderWrong = true;
                }
                if (!(f.permissions.fileMode & 0x200)) {
                    HFS_CHECK_MSG(m_sink, "Incorrect owner %x for directory link folder.",
                                  unsigned(f.permissions.fileMode));
                    m_dirLinkFolderWrong = true;
                }
            }
            // Either sign is enough: an inode that lost its flag is still found by its parent, and
            // a flagged folder elsewhere is reported by CheckInode for its wrong parent.
            if ((f.flags & HFS_CF_LINK_CHAIN) || (m_dirLinkId && key.parentID == m_dirLinkId)) {
                uint32_t own = 0;
                if (api::status_t s = CheckInode(rec, key, true, &inodes, &own)) return s;
                if (own) return HFS_CHECK_STOP_WALK;
            }
            return api::OK;
        }
        if (rec.recordType != HFS_REC_FILE) return api::OK;
        const HfsCatalogFile& f = rec.file;
        if (!(f.flags & HFS_CF_LINK_CHAIN) || f.fileType != HFS_TYPE_FDRP || f.fileCreator != HFS_CREATOR_MACS ||
            (m_fileLinkId && key.parentID == m_fileLinkId))
            return api::OK;
        links.Add(uint64_t(f.permissions.special) << 32 | f.fileID);
        if (!(f.permissions.ownerFlags & 0x2)) {
            // The other owner flags are kept: 0x10 becomes 0x12.
            const uint16_t owner = uint16_t(f.permissions.ownerFlags | HFS_OWNER_IMMUTABLE);
            if (api::status_t st = AddFlagFix(f.fileID, owner, key, true)) return st;
        }
        if (!(f.finderFlags & HFS_FINDER_IS_ALIAS)) {
            HfsLinkTypeFix fix;
            std::memset(&fix, 0, sizeof(fix));
            fix.directory = 1;
            fix.key = key;
            if (!AddFix(&m_linkTypes, fix)) return api::ERR_NOMEMORY;
        }
        // Every ancestor up to the root must say that a directory link lies below.
        uint32_t at = key.parentID;
        // Climbs from the link's folder to the root or the directory-link folder. For a link in
        // folder 40, inside 30, inside the root, both 40 and 30 are tested and the root ends the
        // climb.
        for (uint32_t steps = 0; at != HFS_ID_ROOT_FOLDER && at != m_dirLinkId && at > 1; steps++) {
            HfsCatalogRecord parent;
            HfsCatalogKey parentKey;
            std::memset(&parentKey, 0, sizeof(parentKey));
            const api::status_t s = LoadRecordById(at, &parent, &parentKey);
            if (s && s != api::ERR_NOFILEEXISTS && s != api::ERR_INCONSISTENT) return s;
            // A parent that is missing, is not a folder or lies too many steps up is noted as a
            // thread fault, and the climb ends for this link only.
            if (s || parent.recordType != HFS_REC_FOLDER || steps > climbLimit) {
                m_threadFlag = true;
                break;
            }
            if (!(parent.folder.flags & HFS_CF_CHILD_LINK)) {
                const uint16_t flags = uint16_t(parent.folder.flags | HFS_CF_CHILD_LINK);
                if (api::status_t st = AddFlagFix(at, flags, parentKey)) return st;
            }
            // The key of a folder's record carries the ID of the folder above it, so no separate
            // lookup of the thread is needed.
            at = parentKey.parentID;
        }
        return api::OK;
    });
    if (st == HFS_CHECK_STOP_WALK) st = api::OK;
    if (st) return st;
    // A difference means that a link is in no chain, or that a chain names a link the catalog does
    // not hold in that form.
    if (!inodes.Same(links)) LinkFlagMessage(true);
    return api::OK;
}

// Finds the next entry of a folder that leads to another folder, either a real subfolder or a
// directory link. *next is the folder to enter and *nextChild the entry to resume from. They
// differ for a link: *next is the directory inode, *nextChild the link file. *next at 0 means that
// the folder has no more.
api::status_t CCheckHfs::NextSubfolder(uint32_t folder, uint32_t child, uint32_t* next, uint32_t* nextChild,
                                       bool* link) {
    *next = *nextChild = 0;
    *link = false;
    // The empty name sorts before all others, so a fresh search starts at the folder's thread
    // record and the first step reaches its first child.
    HfsCatalogKey from = HfsCheckKey(folder, nullptr, 0);
    if (child) {
        HfsCatalogRecord rec;
        // A child that cannot be loaded ends the folder's listing as if nothing followed it.
        if (LoadRecordById(child, &rec, &from) != api::OK) return api::OK;
    }
    HfsTreePath path;
    alignas(8) uint8_t record[sizeof(HfsCatalogThread)];
    uint32_t length = 0;
    api::status_t st = m_catalog->SearchRecord(&from, from.parentID, record, sizeof(record), &length, &path);
    while (st == api::OK) {
        HfsCatalogKey key;
        uint32_t keyLength = 0;
        std::memset(&key, 0, sizeof(key));
        st = m_catalog->GetRecord(1, record, sizeof(record), &length, &key, sizeof(key), &keyLength, &path);
        // Keys are ordered by parent first, so another parent ID means all children have been
        // seen.
        if (st || key.parentID != folder) break;
        const uint16_t kind = reinterpret_cast<const HfsCatalogFolder*>(record)->recordType;
        if (kind == HFS_REC_FOLDER && length >= sizeof(HfsCatalogFolder)) {
            const auto* f = reinterpret_cast<const HfsCatalogFolder*>(record);
            *next = *nextChild = f->folderID;
            *link = (f->flags & HFS_CF_LINK_CHAIN) != 0;
            break;
        }
        if (kind == HFS_REC_FILE && length >= sizeof(HfsCatalogFile)) {
            const auto* f = reinterpret_cast<const HfsCatalogFile*>(record);
            if ((f->flags & HFS_CF_LINK_CHAIN) && f->fileType == HFS_TYPE_FDRP && f->fileCreator == HFS_CREATOR_MACS &&
                folder != m_fileLinkId) {
                *next = f->permissions.special;
                *nextChild = f->fileID;
                *link = true;
                break;
            }
        }
    }
    // The loop is left only by breaks or its condition, so the path is released on each way out
    // after the search.
    CTreeHfs::ReleasePath(&path);
    return st && st != api::ERR_NOFILEEXISTS ? st : api::OK;
}

// Goes down the tree depth first with its own stack instead of recursion, and enters directory
// links as if they were the folders they point to. The stack is the current path, so a folder that
// is about to be entered but is already on it closes a loop. The walk starts at the directory-link
// folder if there is one, because its inodes are the targets of the links.
api::status_t CCheckHfs::CheckLinkLoops() {
    HfsCheckSetTotal(m_sink, m_folders, "Checking catalog hierarchy loops");
    struct Level {
        uint32_t folder, child;
    };
    CHfsCheckArray<Level> stack;
    CHfsCheckArray<uint32_t> explored;
    stack.Init(m_memMgr);
    explored.Init(m_memMgr);
    const uint32_t cacheSize = m_dirInodesSeen ? m_dirInodesSeen : 1024;
    uint32_t cacheNext = 0;
    if (!stack.Append({m_dirLinkId ? m_dirLinkId : HFS_ID_ROOT_FOLDER, 0})) return api::ERR_NOMEMORY;
    while (stack.Count()) {
        if (HfsCheckBreak(m_sink)) return api::ERR_USERBREAK;
        Level& top = stack[stack.Count() - 1];
        uint32_t next = 0, child = 0;
        bool link = false;
        if (api::status_t st = NextSubfolder(top.folder, top.child, &next, &child, &link)) return st;
        if (!next) {
            stack.Remove(stack.Count() - 1);
            continue;
        }
        // Stored before anything can skip this entry, or NextSubfolder would return it again
        // without end. It also comes before the append below, after which the reference must not
        // be used, as a growing array may move its items.
        top.child = child;
        for (uint32_t i = 0; i < stack.Count(); i++) {
            // Must come before the test against the explored inodes. An inode is listed there as
            // soon as it is entered, so the other order would skip a link back to an open folder
            // and miss the loop.
            if (stack[i].folder == next) {
                HFS_CHECK_MSG(m_sink, "Directory loop detected.");
                SetErrors(HFS_CHECK_UNREPAIRABLE);
                return api::OK;
            }
        }
        if (link) {
            bool seen = false;
            for (uint32_t i = 0; i < explored.Count() && !seen; i++) seen = explored[i] == next;
            if (seen) continue;
            if (explored.Count() < cacheSize) {
                if (!explored.Append(next)) return api::ERR_NOMEMORY;
            } else {
                // When the list is full the oldest entry is overwritten; with three slots the
                // order is 0, 1, 2, 0. A forgotten inode costs only a second walk through its
                // subtree, as loops are found on the stack.
                explored[cacheNext] = next;
                cacheNext = (cacheNext + 1) % cacheSize;
            }
        }
        HfsCheckAdvance(m_sink, 1);
        if (stack.Count() >= kMaxNesting) {
            HFS_CHECK_MSG(m_sink, "Directory nesting is too big.");
            SetErrors(HFS_CHECK_UNREPAIRABLE);
            return api::OK;
        }
        if (!stack.Append({next, 0})) return api::ERR_NOMEMORY;
    }
    return api::OK;
}

} // namespace VORN
