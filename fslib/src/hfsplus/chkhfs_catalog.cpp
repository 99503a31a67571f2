// The catalog records one by one: lengths, ids, thread records, folder
// flags, names and BSD modes, the expected encodings and thread counts;
// children are counted per parent for the valence check.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

// Checks catalog records handed over one at a time in key order, and gathers the fixes and totals
// that later steps use. The order matters: a folder's thread comes before its children, so
// remembering the last folder thread id is enough to notice a missing one. A bad record is
// reported and noted in the error state or a fix list while the call still returns OK, so the walk
// can go on; other return codes are for lack of memory and failed operations. The catalog is not
// changed here. The thread totals are compared separately, after the records have been counted.
constexpr uint16_t kLockedOrThread = 0x1 | 0x2;
constexpr uint16_t kHasLinkChain = 0x20;

// These are the POSIX file type bits for FIFO, character device, block device, regular file,
// symbolic link and socket. The directory type 0x4000 is absent because the caller tests it for
// folders itself.
bool FileTypeOk(uint16_t type) {
    return type == 0x1000 || type == 0x2000 || type == 0x6000 || type == 0x8000 || type == 0xA000 || type == 0xC000;
}

} // namespace

// Threads sort before the children of their object: a parent reaches here
// once, at its first child without a thread before it.
void CCheckHfs::MissingThread(uint32_t id) {
    HFS_CHECK_MSG(m_sink, "Missing thread record 0x%x.", id);
    // There is no return value to carry the failure, so it is kept in m_outOfMemory, which
    // CheckCatalogRecord turns into ERR_NOMEMORY when it gets to its end.
    if (!AddFix(&m_missingThreadIds, id)) m_outOfMemory = true;
}

void CCheckHfs::CheckBsdInfo(const HfsCatalogKey& key, const HfsBSDInfo& info, uint32_t id, bool folder) {
    // A mode of zero is taken as no BSD information and accepted. Otherwise only the top four bits
    // count: 0x41ED gives 0x4000 and suits a folder, 0x81A4 gives 0x8000 and suits a file.
    if (info.fileMode == 0) return;
    const uint16_t type = info.fileMode & 0xF000;
    if (folder ? type == 0x4000 : FileTypeOk(type)) return;
    char name[520];
    HfsUnitsToText(key.name, key.nameLength, name, sizeof(name));
    HFS_CHECK_MSG(m_sink, "Invalid bsd permissions %o of \"%s\".", unsigned(type), name);
    HfsRecordFix fix{};
    fix.id = id;
    fix.key = key;
    if (!AddFix(&m_bsdFixes, fix)) m_outOfMemory = true;
}

// The key is used in host order while the data is still big-endian as on disk. Folder and file
// records that pass their own branch go on to the shared name, encoding, id and mode checks at the
// end; thread records return from within their branch.
api::status_t CCheckHfs::CheckCatalogRecord(const HfsCatalogKey& key, const uint8_t* data, uint32_t length) {
    const uint16_t kind = api::GetBe16(data);
    const uint32_t parent = key.parentID;
    uint32_t id = 0;
    uint16_t flags = 0;
    uint32_t encoding = 0;
    HfsBSDInfo bsd{};
    // Children are counted per parent; records come ordered by parent id.
    if ((kind == HFS_REC_FOLDER || kind == HFS_REC_FILE) && m_firstWalk) {
        // Subfolders for the folder counts: folders and directory links.
        const bool subfolder = kind == HFS_REC_FOLDER ||
                               (length >= 52 && (api::GetBe16(data + 2) & kHasLinkChain) && api::GetBe32(data + 48) == 0x66647270 &&
                                api::GetBe32(data + 52) == 0x4D414353);
        const uint32_t n = m_children.Count();
        // Comparing with the last entry is enough because children of one parent are adjacent:
        // parents 2, 2, 16 give a count of 2 for parent 2 and of 1 for parent 16. A later walk
        // must not add to these counts, hence the first-walk test.
        if (n && m_children[n - 1].parent == parent) {
            m_children[n - 1].count++;
            m_children[n - 1].folders += subfolder;
        } else if (!m_children.Append({parent, 1, subfolder ? 1u : 0u})) {
            return api::ERR_NOMEMORY;
        }
    }
    if (kind == HFS_REC_FOLDER) {
        // The length has to match exactly before the swap below, which works on a whole structure.
        if (length != sizeof(HfsCatalogFolder)) {
            HFS_CHECK_MSG(m_sink, "Invalid directory record length 0x%x.", length);
            SetErrors(HFS_CHECK_UNREPAIRABLE);
            return api::OK;
        }
        HfsCatalogFolder folder;
        SwapCatalogRecordFromDisk(&folder, data, sizeof(folder));
        id = folder.folderID;
        flags = folder.flags;
        encoding = folder.textEncoding;
        bsd = folder.permissions;
        if (parent != m_lastThreadId) {
            MissingThread(parent);
            // The missing thread is counted as if it were there, so that CheckThreadCounts does
            // not report the same loss again. Setting the last id keeps the folder's further
            // children from reporting it once more.
            m_folderThreads++;
            m_lastThreadId = parent;
        }
        // Appended ahead of the flag and id checks, so a folder that fails one of them still takes
        // part in the valence check.
        if (!m_folderValences.Append({id, parent, folder.valence, folder.folderCount, folder.flags, parent == 1}))
            return api::ERR_NOMEMORY;
        if (flags & kLockedOrThread) {
            HFS_CHECK_MSG(m_sink, "Catalog flags 0x%x should not have bits kHFSFileLockedMask | kHFSThreadExistsMask.",
                          unsigned(flags));
            HfsRecordFix fix{};
            fix.id = id;
            // Just the two wrong bits are dropped: 0x12 becomes 0x10.
            fix.flags = uint16_t(flags & ~kLockedOrThread);
            fix.key = key;
            if (!AddFix(&m_flagFixes, fix)) return api::ERR_NOMEMORY;
            return api::OK;
        }
        // Ids up to 15 are reserved by HFS+; the root folder is the one folder allowed among them.
        if (id != HFS_ID_ROOT_FOLDER && id <= 15) {
            HFS_CHECK_MSG(m_sink, "Invalid directory record Id 0x%x.", id);
            SetErrors(HFS_CHECK_UNREPAIRABLE);
            return api::OK;
        }
        if (flags & kHasLinkChain) m_dirInodesSeen++;
    } else if (kind == HFS_REC_FILE) {
        if (length != sizeof(HfsCatalogFile)) {
            HFS_CHECK_MSG(m_sink, "Invalid file record length 0x%x.", length);
            SetErrors(HFS_CHECK_UNREPAIRABLE);
            return api::OK;
        }
        HfsCatalogFile file;
        SwapCatalogRecordFromDisk(&file, data, sizeof(file));
        id = file.fileID;
        flags = file.flags;
        encoding = file.textEncoding;
        bsd = file.permissions;
        if (parent != m_lastThreadId) {
            MissingThread(parent);
            m_fileThreads++;
            m_lastThreadId = parent;
        }
        if (id <= 15) {
            HFS_CHECK_MSG(m_sink, "Invalid file id 0x%x.", id);
            SetErrors(HFS_CHECK_UNREPAIRABLE);
            return api::OK;
        }
        const uint32_t before = m_errors;
        if (api::status_t st = CheckFork(&file.dataFork, &file.resourceFork, id, &key)) return st;
        if (m_errors != before) return api::OK;
        NoteLinkFile(key, file);
    } else if (kind == HFS_REC_FOLDER_THREAD || kind == HFS_REC_FILE_THREAD) {
        if (kind == HFS_REC_FOLDER_THREAD) {
            m_folderThreads++;
            // The key of a thread holds the object's own id as parent. Only a folder thread is
            // remembered, since a file has no children that would look for it.
            m_lastThreadId = parent;
        } else {
            m_fileThreads++;
        }
        if (length < 8 || length > 520) {
            HFS_CHECK_MSG(m_sink, "Invalid thread record length 0x%x.", length);
            SetErrors(HFS_CHECK_UNREPAIRABLE);
            return api::OK;
        }
        if (key.nameLength != 0) {
            HFS_CHECK_MSG(m_sink, "Not zero thread key name length.");
            SetErrors(HFS_CHECK_UNREPAIRABLE);
            return api::OK;
        }
        const uint32_t threadParent = api::GetBe32(data + 4);
        const uint32_t nameLength = api::GetBe16(data + 8);
        // The name starts at byte 10 with two bytes a unit, so 5 units need a record of at least
        // 20 bytes.
        if (nameLength == 0 || nameLength > HFS_CATALOG_NAME_MAX || 10 + 2 * nameLength > length) {
            uint16_t units[HFS_CATALOG_NAME_MAX];
            // The stored length cannot be used for the message as it is. A length of 300 in a
            // 30-byte record yields the 10 units that are really present.
            const uint32_t n = std::min<uint32_t>({nameLength, HFS_CATALOG_NAME_MAX, length > 10 ? (length - 10) / 2 : 0});
            for (uint32_t i = 0; i < n; i++) units[i] = api::GetBe16(data + 10 + 2 * i);
            char name[1040];
            HfsUnitsToText(units, n, name, sizeof(name));
            HFS_CHECK_MSG(m_sink, "Invalid catalog name \"%s\".", name);
            SetErrors(HFS_CHECK_UNREPAIRABLE);
            return api::OK;
        }
        if (parent <= 15 && parent != 1 && parent != HFS_ID_ROOT_FOLDER) {
            HFS_CHECK_MSG(m_sink, "Invalid thread key parent id 0x%x.", parent);
            SetErrors(HFS_CHECK_UNREPAIRABLE);
        } else if (threadParent == 1 && parent != HFS_ID_ROOT_FOLDER) {
            HFS_CHECK_MSG(m_sink, "Invalid thread parent id for root 0x%x.", parent);
            SetErrors(HFS_CHECK_UNREPAIRABLE);
        } else if (threadParent == 0 || (threadParent >= 3 && threadParent <= 15)) {
            HFS_CHECK_MSG(m_sink, "Invalid thread parent id 0x%x.", threadParent);
            SetErrors(HFS_CHECK_UNREPAIRABLE);
        }
        return api::OK;
    } else {
        HFS_CHECK_MSG(m_sink, "Invalid catalog record type 0x%x of length 0x%x.", unsigned(kind), length);
        SetErrors(HFS_CHECK_UNREPAIRABLE);
        return api::OK;
    }
    bool usable = false;
    if (api::status_t st = CheckName(key, &usable)) return st;
    if (!usable) return api::OK;
    // The bitmap takes bits 0 to 47 and anything higher falls back to bit 0: encoding 140 becomes
    // 12 after the mask, while 100 stays 100 and sets bit 0.
    const uint32_t bit = encoding & 0x7F;
    m_expected.encodingsBitmap |= 1ull << (bit < 48 ? bit : 0);
    // Over the walk this ends up one above the highest id met, whatever order the ids come in.
    if (id >= m_nextId) m_nextId = id + 1;
    CheckBsdInfo(key, bsd, id, kind == HFS_REC_FOLDER);
    if (id == HFS_ID_ROOT_FOLDER || id > 15) {
        if ((flags & 0x4) && !m_attrOwners[0].Append(id)) return api::ERR_NOMEMORY;
        if ((flags & 0x8) && !m_attrOwners[1].Append(id)) return api::ERR_NOMEMORY;
    }
    return m_outOfMemory ? api::ERR_NOMEMORY : api::OK;
}

// An empty or overlong name leaves usable false, which makes the caller skip its remaining checks.
// The names "." and ".." stay usable and get a replacement noted.
api::status_t CCheckHfs::CheckName(const HfsCatalogKey& key, bool* usable) {
    *usable = false;
    char name[1040];
    HfsUnitsToText(key.name, key.nameLength, name, sizeof(name));
    if (key.nameLength == 0 || key.nameLength > HFS_CATALOG_NAME_MAX) {
        HFS_CHECK_MSG(m_sink, "Invalid catalog name \"%s\".", name);
        return api::OK;
    }
    *usable = true;
    const bool dot = key.nameLength == 1 && key.name[0] == '.';
    const bool dotdot = key.nameLength == 2 && key.name[0] == '.' && key.name[1] == '.';
    if (!dot && !dotdot) return api::OK;
    HFS_CHECK_MSG(m_sink, "Illegal name %s.", name);
    HfsNameFix fix{};
    fix.found = key;
    HfsCatalogKey& r = fix.replacement;
    r.parentID = key.parentID;
    const char* base = dot ? "dot" : "dotdot";
    for (const char* c = base; *c; c++) r.name[r.nameLength++] = uint16_t(*c);
    // The key length excludes its own two bytes: "dot" gives 6 + 2 * 3 = 12.
    r.keyLength = uint16_t(6 + 2 * r.nameLength);
    // The first free of the base name, then the base name and '0' to '|'.
    for (uint16_t next = '0';;) {
        alignas(8) uint8_t record[sizeof(HfsCatalogThread)];
        uint32_t length = 0;
        const api::status_t st = m_catalog->SearchRecord(&r, r.parentID, record, sizeof(record), &length, nullptr);
        if (st == api::ERR_NOFILEEXISTS) break;
        if (st) return st;
        if (next > '|') {
            HFS_CHECK_MSG(m_sink, "Too many dot names.");
            return api::ERR_NOTSUPPORTED;
        }
        // The name grows once, for the first suffix; later rounds overwrite that last unit. If
        // "dot" and "dot0" are taken, the third search is for "dot1" with key length 14. After '|'
        // has been tried as well, the search gives up with an error.
        if (next == '0') r.nameLength++;
        r.name[r.nameLength - 1] = next++;
        r.keyLength = uint16_t(6 + 2 * r.nameLength);
    }
    return AddFix(&m_nameFixes, fix) ? api::OK : api::ERR_NOMEMORY;
}

void CCheckHfs::CheckThreadCounts() {
    // The added one stands for the root folder, which has a thread but is not included in
    // m_folders.
    if (m_folders + 1 != m_folderThreads) {
        HFS_CHECK_MSG(m_sink, "Incorrect number of dir thread records. Dirs %u Threads %u.", m_folders + 1,
                      m_folderThreads);
        m_threadFlag = true;
    }
    if (m_files != m_fileThreads) {
        HFS_CHECK_MSG(m_sink, "Incorrect number of file thread records. Files %u Threads %u.", m_files,
                      m_fileThreads);
        m_threadFlag = true;
    }
}

} // namespace VORN
