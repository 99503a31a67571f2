// HFS+ catalog records as object information: hard links resolved to their
// indirect node, the private directories hidden by attribute and shown by
// their plain names.
#include <cstring>
#include "fslib/hfs.h"
#include "fslib/hfsunicode.h"

namespace VORN {

namespace {

// Turns a file or folder record into an FSObjectInfo. RecordToInfo first swaps a hard link for the
// record it points to, then takes attributes, sizes, owner and dates from that record, while the
// name still comes from the caller's key. FolderInfo assigns the attributes afresh, so further
// flags must be added after it.
constexpr uint32_t kSlnk = 0x736C6E6B, kRhap = 0x72686170;

void FolderInfo(const HfsCatalogFolder& f, FSObjectInfo* info) {
    info->attributes = 0x0C400010;
    info->entryCount = f.valence;
    if (f.flags & HFS_CF_FOLDER_COUNT) {
        info->attributes |= FS_ATTR_SUBDIRS_VALID;
        info->subdirCount = f.folderCount;
    }
}

} // namespace

// Returns false for other record types, such as threads, and leaves info untouched.
bool CFileSystemHfs::RecordToInfo(const HfsCatalogRecord* record, const HfsCatalogKey* key, uint32_t options,
                                  FSObjectInfo* info) {
    if (record->recordType != HFS_REC_FILE && record->recordType != HFS_REC_FOLDER) return false;
    const HfsCatalogRecord* rec = record;
    HfsCatalogRecord target;
    HfsCatalogKey targetKey;
    uint32_t shownId = 0;
    info->attributes = 0x0C000000;
    if (rec->recordType == HFS_REC_FILE) {
        const HfsCatalogFile& f = rec->file;
        if (HfsIsFileLink(f)) {
            // If the lookup fails, rec stays on the link file and its own data is reported instead
            // of an error.
            if (!LookupPrivateName(f.permissions.special, HFS_PRIVATE_INODE, &target, &targetKey)) {
                rec = &target;
                shownId = f.permissions.special;
            }
        } else if (HfsIsDirLink(f) && key->parentID != m_fileLinkId) {
            if (!LookupPrivateName(f.permissions.special, HFS_PRIVATE_DIR, &target, &targetKey)) {
                rec = &target;
                shownId = f.permissions.special;
            }
        }
    }
    const bool folder = rec->recordType == HFS_REC_FOLDER;
    const HfsBSDInfo& bsd = folder ? rec->folder.permissions : rec->file.permissions;
    uint32_t id = folder ? rec->folder.folderID : rec->file.fileID;
    if (folder) {
        FolderInfo(rec->folder, info);
        if (id == m_fileLinkId || id == m_dirLinkId) info->attributes |= FS_ATTR_HIDDEN | FS_ATTR_SYSTEM;
    } else if (rec->file.fileType == kSlnk && rec->file.fileCreator == kRhap) {
        info->attributes = 0x0C000400;
    }
    if (options & 1) {
        uint32_t count = 0;
        const uint16_t* name = key->name;
        uint32_t length = key->nameLength;
        // The file-link directory shows its name without the four NULs.
        if (key->parentID == HFS_ID_ROOT_FOLDER && length == 21 && name[0] == 0 && name[3] == 0) {
            name += 4;
            length -= 4;
        }
        // A failed conversion is taken as a full 256 units, so longName needs room for 257 with
        // the terminator.
        if (!HfsNameFromDisk(name, length, info->longName, &count, 256)) count = 256;
        info->longName[count] = 0;
        info->longNameLength = uint16_t(count);
        info->longNameEncoding = api::ENC_UTF16;
        info->shortNameLength = 0;
    }
    info->attributes |= FS_ATTR_XATTRS;
    if (!folder) {
        const HfsForkData& fork = (options & 2) ? rec->file.resourceFork : rec->file.dataFork;
        // Widened before multiplying: 2097152 blocks of 4096 bytes make 8 GiB, past 32 bits.
        info->allocatedSize = uint64_t(fork.totalBlocks) * m_vh.blockSize;
        info->dataSize = info->validSize = fork.logicalSize;
        if (rec->file.flags & HFS_CF_LOCKED) info->attributes |= FS_ATTR_READONLY;
    }
    if (!(bsd.fileMode & 0222)) info->attributes |= FS_ATTR_READONLY;
    // Admin flags fill the upper half: admin 1 and owner 2 give 0x10002.
    info->fsFlags = uint32_t(bsd.adminFlags) * 65536u + bsd.ownerFlags;
    info->attributes |= FS_ATTR_UNIX_FAMILY;
    info->owner = bsd.ownerID;
    info->group = bsd.groupID;
    info->device = bsd.special;
    info->mode = bsd.fileMode;
    info->linkCount = uint16_t(bsd.special);
    if (id == HFS_ID_ROOT_FOLDER && bsd.special == 0) info->linkCount = 1;
    // A resolved link reports its inode number, which may differ from the file ID when that number
    // was already taken.
    info->id = shownId ? shownId : id;
    // Reads four dates through one pointer, so creation, content, attribute and access dates must
    // stay adjacent and in this order in both record types.
    const uint32_t* dates = folder ? &rec->folder.createDate : &rec->file.createDate;
    info->creationTime = HfsDateToTime(dates[0]);
    info->writeTime = HfsDateToTime(dates[1]);
    info->changeTime = HfsDateToTime(dates[2]);
    info->accessTime = HfsDateToTime(dates[3]);
    return true;
}

} // namespace VORN
