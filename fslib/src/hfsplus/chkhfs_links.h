// Shared by the hard-link and attribute parts of the HFS+ checker: the
// link record kinds, catalog keys built by hand, walks over one folder's
// children and the first-link attribute of directory inodes.
#pragma once
#include <cstring>
#include "api/byteorder.h"
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

inline constexpr uint32_t HFS_TYPE_HLNK = 0x686C6E6B, HFS_CREATOR_HFSPLUS = 0x6866732B;
inline constexpr uint32_t HFS_TYPE_FDRP = 0x66647270, HFS_CREATOR_MACS = 0x4D414353;
inline constexpr uint16_t HFS_CF_CHILD_LINK = 0x40;
inline constexpr uint16_t HFS_FINDER_IS_ALIAS = 0x8000;
inline constexpr uint8_t HFS_OWNER_IMMUTABLE = 0x2;
// Ends a leaf walk early without an error (never returned to callers).
inline constexpr api::status_t HFS_CHECK_STOP_WALK = api::status_t(0x7FFFFFFE);
// Answers of HfsReadFirstLinkAttribute besides OK and not-found.
inline constexpr api::status_t HFS_FIRSTLINK_NOT_INLINE = api::status_t(0x7FFFFFF0);
inline constexpr api::status_t HFS_FIRSTLINK_TOO_BIG = api::status_t(0x7FFFFFF1);

inline constexpr char kHfsFirstLinkName[] = "com.apple.system.hfs.firstlink";

inline void HfsCheckSetTotal(api::IMessage* sink, uint64_t total, const char* text) {
    if (sink) sink->SetTotal(1, &total, "%s", text);
}

HfsCatalogKey HfsCheckKey(uint32_t parent, const uint16_t* name, uint32_t length);
// "iNode" + N (files) or "dir_" + N (directories); *number gets N.
bool HfsIsInodeName(const HfsCatalogKey& key, bool directory, uint32_t* number);
// The attributes key (owner, start 0, ASCII name).
HfsAttrKey HfsCheckAttrKey(uint32_t owner, const char* name);
// The value of a directory inode's first-link attribute (*size: its
// attrSize, or the record kind when it is not inline).
api::status_t HfsReadFirstLinkAttribute(CFileSystemHfs* volume, uint32_t inode, uint8_t* value, uint32_t capacity,
                                        uint32_t* size);

// A folder or file leaf record in host order; false for other records.
inline bool HfsLeafRecord(const HfsRecordRef& ref, HfsCatalogKey* key, HfsCatalogRecord* rec) {
    if (ref.keySize < 8 || ref.dataSize < 2) return false;
    alignas(8) uint8_t host[sizeof(HfsCatalogKey) + 8] = {};
    uint8_t disk[sizeof(HfsCatalogKey) + 8] = {};
    std::memcpy(disk, ref.record, ref.keySize < sizeof(disk) ? ref.keySize : sizeof(disk));
    SwapCatalogKeyFromDisk(host, disk);
    std::memcpy(key, host, sizeof(*key));
    if (key->nameLength > HFS_CATALOG_NAME_MAX) key->nameLength = HFS_CATALOG_NAME_MAX;
    const uint16_t kind = api::GetBe16(ref.data);
    const uint32_t want = kind == HFS_REC_FOLDER ? sizeof(HfsCatalogFolder)
                          : kind == HFS_REC_FILE ? sizeof(HfsCatalogFile)
                                                 : 0;
    if (!want || ref.dataSize != want) return false;
    std::memset(rec, 0, sizeof(*rec));
    SwapCatalogRecordFromDisk(rec, ref.data, want);
    return true;
}

// Finds a catalog record by key, lets change() edit it (host order) and
// writes it back when change() says so.
template <class Fn>
api::status_t HfsChangeRecord(CTreeHfs* catalog, const HfsCatalogKey& key, Fn change) {
    alignas(8) uint8_t record[sizeof(HfsCatalogThread)] = {};
    uint32_t length = 0;
    HfsTreePath path;
    api::status_t st = catalog->SearchRecord(&key, key.parentID, record, sizeof(record), &length, &path);
    if (!st && change(record)) st = catalog->ReplaceRecord(&key, record, &path);
    CTreeHfs::ReleasePath(&path);
    return st;
}

// change(entry, record) for the record of every entry's key: it answers
// whether the entry applies to the record (the entry then leaves the list)
// and sets *write when the record changed.
template <class T, class Fn>
api::status_t HfsApplyByKey(CTreeHfs* catalog, CHfsCheckArray<T>* list, Fn change) {
    for (uint32_t i = 0; i < list->Count();) {
        const T fix = (*list)[i];
        bool applied = false;
        const api::status_t st = HfsChangeRecord(catalog, fix.key, [&](uint8_t* record) {
            bool write = false;
            applied = change(fix, record, &write);
            return write;
        });
        if (st && st != api::ERR_NOFILEEXISTS) return st;
        if (applied) list->Remove(i);
        else i++;
    }
    return api::OK;
}

// fn(key, record, &stop) for every folder and file record under parent, in
// key order; the parent's thread must be a folder thread.
template <class Fn>
api::status_t HfsForEachChild(CFileSystemHfs* volume, uint32_t parent, Fn fn) {
    CTreeHfs* catalog = volume->CatalogTree();
    HfsCatalogKey from = HfsCheckKey(parent, nullptr, 0);
    HfsTreePath path;
    alignas(8) uint8_t record[sizeof(HfsCatalogThread)];
    uint32_t length = 0;
    api::status_t st = catalog->SearchRecord(&from, parent, record, sizeof(record), &length, &path);
    if (!st && reinterpret_cast<const HfsCatalogThread*>(record)->recordType != HFS_REC_FOLDER_THREAD)
        st = api::ERR_NOFILEEXISTS;
    bool stop = false;
    while (!st && !stop) {
        HfsCatalogKey key;
        std::memset(&key, 0, sizeof(key));
        uint32_t keyLength = 0;
        st = catalog->GetRecord(1, record, sizeof(record), &length, &key, sizeof(key), &keyLength, &path);
        if (st) {
            if (st == api::ERR_NOFILEEXISTS) st = api::OK;
            break;
        }
        if (key.parentID != parent) break;
        const uint16_t kind = reinterpret_cast<const HfsCatalogFolder*>(record)->recordType;
        if ((kind == HFS_REC_FOLDER && length == sizeof(HfsCatalogFolder)) ||
            (kind == HFS_REC_FILE && length == sizeof(HfsCatalogFile))) {
            HfsCatalogRecord rec;
            std::memset(&rec, 0, sizeof(rec));
            std::memcpy(&rec, record, length);
            st = fn(key, rec, &stop);
        }
    }
    CTreeHfs::ReleasePath(&path);
    return st;
}

} // namespace VORN
