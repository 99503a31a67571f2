// HFS+ catalog look-ups: keys from caller names (with the private
// directories' names under the root), records by name and by id, catalog
// node id allocation, write-back of changed records, and the root and
// private directories at mount.
#include <cstdio>
#include <cstring>
#include "api/trace.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"
#include "fslib/hfsunicode.h"
#include "fslib/ustr.h"
#include "cathfs_internal.h"

namespace VORN {

namespace {

// The file-link directory: four NULs before its shown name on disk.
constexpr uint16_t kFileLinkShown[17] = {'H', 'F', 'S', '+', ' ', 'P', 'r', 'i', 'v', 'a', 't', 'e', ' ',
                                         'D', 'a', 't', 'a'};
// Unlike the file-link name, this one is stored as it is shown, closing carriage return included,
// so BuildKey copies all 29 units into the key unchanged.
constexpr uint16_t kDirLinkName[29] = {'.', 'H', 'F', 'S', '+', ' ', 'P', 'r', 'i', 'v', 'a', 't', 'e', ' ', 'D',
                                       'i', 'r', 'e', 'c', 't', 'o', 'r', 'y', ' ', 'D', 'a', 't', 'a', '\r'};

// Lengths are in 16-bit units and the compare is exact, without case folding: a private
// directory's name typed in another case is treated as an ordinary name.
bool SameUnits(const uint16_t* a, uint32_t na, const uint16_t* b, uint32_t nb) {
    return na == nb && std::memcmp(a, b, na * 2u) == 0;
}

// keyLength leaves out its own two bytes: 4 for the parent id, 2 for the name length, 2 per unit.
// An empty name gives 6, which is the form of a thread key, and 21 units give 48. The name is
// copied as given and its length is not checked, so callers must pass disk-form names that fit.
void SetKeyName(HfsCatalogKey* key, uint32_t parentId, const uint16_t* name, uint32_t length) {
    key->parentID = parentId;
    key->nameLength = uint16_t(length);
    if (length) std::memcpy(key->name, name, length * 2u);
    key->keyLength = uint16_t(6 + 2 * length);
}

// Search buffer big enough for a thread record.
union CatalogBuffer {
    HfsCatalogRecord record;
    HfsCatalogThread thread;
    // 520 bytes take the longest thread: 10 fixed bytes and 255 name units of two bytes each.
    uint8_t bytes[520];
};

} // namespace

// Ids up to 15 are reserved by HFS+, the root folder among them. A private directory that is not
// open has id 0, which that range already covers. RenameObject and UnlinkObject ask here before
// they change anything.
bool CFileSystemHfs::IsProtected(uint32_t id) const {
    return id <= 15 || id == m_fileLinkId || id == m_dirLinkId || (m_jnlInfoId && id == m_jnlInfoId) ||
           (m_jnlFileId && id == m_jnlFileId);
}

void CFileSystemHfs::NoteEncoding(const uint16_t* name, uint32_t length, uint32_t* hint) {
    const uint32_t h = GuessTextEncoding(name, length, MAC_ROMAN, &m_cjkState, 0);
    if (hint) *hint = h;
    // The bitmap has 64 bits, so the two encodings numbered above 63 get bits 48 and 49 of their
    // own; any other number past 63 is left unrecorded. The header is marked dirty below only when
    // a bit is really new.
    const uint32_t bit = h == 152 ? 48 : h == 140 ? 49 : h;
    if (bit > 63) return;
    const uint64_t before = m_vh.encodingsBitmap;
    m_vh.encodingsBitmap |= 1ull << bit;
    if (m_vh.encodingsBitmap != before) m_headerDirty |= HFS_DIRTY_ENCODINGS;
}

// Turns a caller's name into a catalog key: first to UTF-16, then to disk form by HfsNameToDisk.
// The two private directory names skip that second step, and only under the root, since the same
// text in another folder is an ordinary name.
api::status_t CFileSystemHfs::BuildKey(uint32_t parentId, uint8_t encoding, const void* name, uint64_t length,
                                       HfsCatalogKey* key) {
    if (!name || length == 0) return API_ERR(m_log, api::ERR_NAMETOOLONG);
    CUStr host(m_memMgr);
    if (api::status_t st = host.Assign(encoding & api::ENC_MASK, name, int64_t(length), m_strMgr)) {
        return API_ERR(m_log, st == api::ERR_NAMETOOLONG ? api::ERR_NAMETOOLONG : st);
    }
    const uint16_t* units = host.GetBuffer();
    const uint32_t n = host.GetLength();
    if (parentId == HFS_ID_ROOT_FOLDER) {
        if (SameUnits(units, n, kFileLinkShown, 17)) {
            // The array starts zeroed and the shown name goes in at unit 4, so the four leading
            // NULs stay in place: 4 + 17 = 21 units.
            uint16_t disk[21] = {};
            std::memcpy(disk + 4, kFileLinkShown, sizeof(kFileLinkShown));
            SetKeyName(key, parentId, disk, 21);
            return api::OK;
        }
        if (SameUnits(units, n, kDirLinkName, 29)) {
            SetKeyName(key, parentId, kDirLinkName, 29);
            return api::OK;
        }
    }
    uint32_t count = 0;
    // A name that comes out empty is refused too: a key of parent id and empty name belongs to a
    // thread record, and an entry must not take its place.
    if (!HfsNameToDisk(units, n, key->name, &count, HFS_CATALOG_NAME_MAX) || count == 0)
        return API_ERR(m_log, api::ERR_NAMETOOLONG);
    key->parentID = parentId;
    key->nameLength = uint16_t(count);
    key->keyLength = uint16_t(6 + 2 * count);
    return api::OK;
}

// A missing key is an ordinary answer here and is returned without being logged as an error;
// callers test for ERR_NOFILEEXISTS to learn that a name is free.
api::status_t CFileSystemHfs::LookupKey(const HfsCatalogKey* key, HfsCatalogRecord* record) {
    CatalogBuffer buf;
    uint32_t length = 0;
    const api::status_t st = m_catalog->SearchRecord(key, key->parentID, buf.bytes, sizeof(buf), &length, nullptr);
    if (st) return st == api::ERR_NOFILEEXISTS ? st : API_ERR(m_log, st);
    // Type and exact size must agree, which also turns away thread records. Callers may therefore
    // read every field of the folder or file layout that recordType names.
    const bool folder = buf.record.recordType == HFS_REC_FOLDER && length == sizeof(HfsCatalogFolder);
    const bool file = buf.record.recordType == HFS_REC_FILE && length == sizeof(HfsCatalogFile);
    if (!folder && !file) return API_ERR(m_log, api::ERR_INCONSISTENT);
    // The two layouts differ in size, so the record is cleared first and the bytes past the
    // shorter one are zero instead of leftovers.
    std::memset(record, 0, sizeof(*record));
    std::memcpy(record, buf.bytes, length);
    return api::OK;
}

// The key handed back is built from the caller's name, not read from the tree, and it is filled in
// even when no record is found.
api::status_t CFileSystemHfs::LookupName(uint32_t parentId, uint8_t encoding, const void* name, uint64_t length,
                                         HfsCatalogRecord* record, HfsCatalogKey* key) {
    if (!m_catalog) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (api::status_t st = BuildKey(parentId, encoding, name, length, key)) return st;
    return LookupKey(key, record);
}

// The name is a prefix and the decimal number: number 25 of the temp kind gives "temp25", 6 units
// and a keyLength of 18. Temp entries go into the file-link directory even when they stand for a
// folder. False means that the directory needed is not open, and the key is then untouched.
bool CFileSystemHfs::MakePrivateKey(uint32_t number, uint32_t kind, HfsCatalogKey* key) const {
    const uint32_t dir = kind == HFS_PRIVATE_DIR ? m_dirLinkId : m_fileLinkId;
    if (!dir) return false;
    char text[24];
    const char* prefix = kind == HFS_PRIVATE_DIR ? "dir_" : kind == HFS_PRIVATE_INODE ? "iNode" : "temp";
    const int n = std::snprintf(text, sizeof(text), "%s%u", prefix, number);
    key->parentID = dir;
    key->nameLength = uint16_t(n);
    for (int i = 0; i < n; i++) key->name[i] = uint8_t(text[i]);
    key->keyLength = uint16_t(6 + 2 * n);
    return true;
}

api::status_t CFileSystemHfs::LookupPrivateName(uint32_t number, uint32_t kind, HfsCatalogRecord* record,
                                                HfsCatalogKey* key) {
    // A private directory that is not open holds nothing to find, so this is reported like a
    // missing entry.
    if (!MakePrivateKey(number, kind, key)) return api::ERR_NOFILEEXISTS;
    if (api::status_t st = LookupKey(key, record)) return st;
    const uint16_t want = kind == HFS_PRIVATE_DIR ? HFS_REC_FOLDER : HFS_REC_FILE;
    if (record->recordType != want) return API_ERR(m_log, api::ERR_INCONSISTENT);
    return api::OK;
}

// Starts at the header's next id and probes each candidate's thread key; an id without a thread is
// free. The counter moves past every id probed, so an id handed out is not offered again by the
// next call even if its object is never created.
api::status_t CFileSystemHfs::AllocateCatalogId(uint32_t* id) {
    uint32_t i = m_vh.nextCatalogID;
    uint32_t inUse = 0;
    for (;;) {
        if (i <= 15) {
            if (m_log) m_log->Print(api::LOG_T, 0, "Ids overlapped");
            m_vh.attributes |= HFS_ATTR_IDS_REUSED;
            m_headerDirty |= HFS_DIRTY_ATTRIBUTES;
            i = 16;
        }
        HfsCatalogKey key{};
        SetKeyName(&key, i, nullptr, 0);
        CatalogBuffer buf;
        uint32_t length = 0;
        const api::status_t st = m_catalog->SearchRecord(&key, i, buf.bytes, sizeof(buf), &length, nullptr);
        if (st && st != api::ERR_NOFILEEXISTS) return API_ERR(m_log, st);
        // At 0xFFFFFFFF the sum wraps to 0. The check below then restarts the counter at 16 and
        // sets the reuse attribute, which marks that ids no longer just grow.
        m_vh.nextCatalogID = i + 1;
        m_headerDirty |= HFS_DIRTY_NEXT_ID;
        if (m_vh.nextCatalogID <= 15) {
            if (m_log) m_log->Print(api::LOG_T, 0, "Ids overlapped");
            m_vh.nextCatalogID = 16;
            m_vh.attributes |= HFS_ATTR_IDS_REUSED;
            m_headerDirty |= HFS_DIRTY_ATTRIBUTES;
        }
        if (st == api::ERR_NOFILEEXISTS) {
            *id = i;
            return api::OK;
        }
        // Until ids have been reused, the counter should lie beyond every id in use, so a hit is
        // an inconsistency: the first one is logged and the 256th ends the search. Once the
        // attribute is set, hits are expected and are not counted.
        if (!(m_vh.attributes & HFS_ATTR_IDS_REUSED)) {
            if (inUse == 0 && m_log) m_log->Print(api::LOG_W, 0, "Minor inconsistency found: r=%x is already in use", i);
            if (++inUse >= 256) return API_ERR(m_log, api::ERR_ALREADYEXISTS);
        }
        i++;
    }
}

// Takes two searches: the thread under (id, empty name) gives parent and name, and these form the
// key of the record itself. The key returned thus carries the name as the thread stores it.
api::status_t CFileSystemHfs::LoadRecordById(uint32_t id, HfsCatalogRecord* record, HfsCatalogKey* key) {
    if (!m_catalog) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    HfsCatalogKey threadKey{};
    SetKeyName(&threadKey, id, nullptr, 0);
    CatalogBuffer buf;
    uint32_t length = 0;
    api::status_t st = m_catalog->SearchRecord(&threadKey, id, buf.bytes, sizeof(buf), &length, nullptr);
    if (st) return st;
    const HfsCatalogThread& t = buf.thread;
    // The name is used only if it lies wholly within the bytes read: a thread with a 3-unit name
    // needs 10 + 6 = 16 bytes. Anything else under this key counts as no thread at all.
    if ((t.recordType != HFS_REC_FOLDER_THREAD && t.recordType != HFS_REC_FILE_THREAD) || length < 10 ||
        t.nameLength > HFS_CATALOG_NAME_MAX || 10u + 2u * t.nameLength > length)
        return api::ERR_NOFILEEXISTS;
    SetKeyName(key, t.parentID, t.name, t.nameLength);
    st = LookupKey(key, record);
    if (st) return st;
    if (record->recordType != (t.recordType == HFS_REC_FOLDER_THREAD ? HFS_REC_FOLDER : HFS_REC_FILE))
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    return api::OK;
}

// Replaces a record that must already exist with the same type and size; it neither adds entries
// nor changes their key.
api::status_t CFileSystemHfs::WriteCatalogRecord(const HfsCatalogKey* key, const HfsCatalogRecord* record) {
    CatalogBuffer buf;
    uint32_t length = 0;
    api::status_t st = m_catalog->SearchRecord(key, key->parentID, buf.bytes, sizeof(buf), &length, nullptr);
    if (st) {
        if (m_log)
            m_log->Print(api::LOG_T, 0, "Failed to read %x: \"%s\"", key->parentID,
                         NameToText(key->name, key->nameLength, nullptr));
        return st;
    }
    if (buf.record.recordType != record->recordType) return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint32_t size = record->recordType == HFS_REC_FOLDER ? sizeof(HfsCatalogFolder) : sizeof(HfsCatalogFile);
    if (length != size) return API_ERR(m_log, api::ERR_INCONSISTENT);
    // An unchanged record costs no transaction.
    if (std::memcmp(buf.bytes, record, size) == 0) return api::OK;
    BeginTransaction();
    // Neither key nor path is passed, so this relies on the position left by the search above; no
    // other catalog search may come between them.
    st = m_catalog->ReplaceRecord(nullptr, record, nullptr);
    if (st) {
        AbortTransaction();
        return API_ERR(m_log, st);
    }
    return EndTransaction();
}

// Looks at the tree itself rather than at the folder's valence. The thread key with its empty name
// sorts ahead of the folder's entries, so the record after it decides: for folder 20, a next key
// of (20, "a") means not empty, (21, "") means empty. The result is preset to true, so check the
// status before using it.
api::status_t CFileSystemHfs::IsDirEmpty(uint32_t folderId, bool* empty) {
    *empty = true;
    HfsCatalogKey key{};
    SetKeyName(&key, folderId, nullptr, 0);
    HfsTreePath path;
    bool found = false;
    CatalogBuffer buf;
    uint32_t length = sizeof(buf);
    api::status_t st = m_catalog->Search(&key, folderId, &path, &found, buf.bytes, &length, nullptr, nullptr);
    if (st) return API_ERR(m_log, st);
    HfsCatalogKey next{};
    uint32_t keyLength = 0;
    length = 0;
    st = m_catalog->GetRecord(found ? 1 : 0, buf.bytes, sizeof(buf), &length, &next, sizeof(next), &keyLength,
                              &path);
    if (st == api::ERR_NOFILEEXISTS) return api::OK;
    if (st) return API_ERR(m_log, st);
    if (next.parentID == folderId &&
        (buf.record.recordType == HFS_REC_FILE || buf.record.recordType == HFS_REC_FOLDER))
        *empty = false;
    return api::OK;
}

// The thread must repeat the entry's key exactly, because LoadRecordById rebuilds the key from it.
// Only the used part of the name is stored: 4 units make a record of 18 bytes.
api::status_t CFileSystemHfs::InsertThread(uint32_t id, bool folder, const HfsCatalogKey* key) {
    HfsCatalogThread thread{};
    thread.recordType = folder ? HFS_REC_FOLDER_THREAD : HFS_REC_FILE_THREAD;
    thread.parentID = key->parentID;
    thread.nameLength = key->nameLength;
    std::memcpy(thread.name, key->name, key->nameLength * 2u);
    HfsCatalogKey threadKey{};
    SetKeyName(&threadKey, id, nullptr, 0);
    const api::status_t st = m_catalog->InsertRecord(&threadKey, id, &thread, 10u + 2u * key->nameLength);
    return st ? API_ERR(m_log, st) : api::OK;
}

// Finds the memory records behind a catalog entry. Without an open object they are opened here and
// loaded tells the caller to release the object; with one, its record is borrowed and must not be
// released. When the entry is a hard link, link is its own record and object the node it leads to.
api::status_t CFileSystemHfs::RecordObjects(const HfsCatalogKey* key, const HfsCatalogRecord* record,
                                            CFSObject* open, CHfsFileRecord** object, CHfsFileRecord** link,
                                            bool* loaded) {
    *object = *link = nullptr;
    *loaded = false;
    if (!open) {
        if (api::status_t st = OpenRecord(key, record, object, link)) return st;
        *loaded = true;
        return api::OK;
    }
    if (auto* f = dynamic_cast<CFileHfs*>(open)) *object = f->Record();
    else if (auto* d = dynamic_cast<CDirHfs*>(open)) *object = d->Record();
    // An object that is neither a file nor a directory leaves the pointer null and is refused like
    // one from another volume.
    if (!*object || (*object)->Volume() != this) return API_ERR(m_log, api::ERR_INVALIDARG);
    return CheckRecordLink(record, *object, link);
}

// Common end of a change: gives back the catalog room if this reservation owns it, then commits on
// a zero status or aborts on any other. A commit that fails is aborted as well and its status
// returned. Clearing owner keeps a later call from ending the reservation twice.
api::status_t CFileSystemHfs::FinishChange(HfsTreeReservation* reservation, api::status_t status) {
    if (reservation->owner) m_catalog->EndReservation();
    reservation->owner = false;
    if (!status) status = EndTransaction();
    if (status) AbortTransaction();
    return status;
}

// Needs the id alone, so it still works after the entry that the thread pointed to has been
// deleted, which is the order used by RenameObject and UnlinkObject.
api::status_t CFileSystemHfs::DeleteThread(uint32_t id) {
    HfsCatalogKey key{};
    SetKeyName(&key, id, nullptr, 0);
    const api::status_t st = m_catalog->DeleteRecord(&key, id, false);
    if (st) return API_ERR(m_log, st);
    return api::OK;
}

// --- root and private directories ---------------------------------------------------------

api::status_t CFileSystemHfs::LoadRoot() {
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    // Every failure here, a read error included, becomes ERR_NOTRECOGNIZED.
    api::status_t st = LoadRecordById(HFS_ID_ROOT_FOLDER, &rec, &key);
    if (st || rec.recordType != HFS_REC_FOLDER || rec.folder.folderID != HFS_ID_ROOT_FOLDER)
        return API_ERR(m_log, api::ERR_NOTRECOGNIZED);
    m_rootCreateDate = rec.folder.createDate;
    // An existing root object is given the fresh record instead of being replaced, so pointers to
    // it stay valid.
    if (m_root) {
        auto* root = static_cast<CDirHfs*>(m_root);
        if ((st = root->Record()->Assign(&key, &rec))) return st;
    } else {
        CDirHfs* root = nullptr;
        if ((st = OpenDirObject(nullptr, &rec, &key, &root))) return st;
        m_root = root;
    }
    uint32_t count = 0;
    // The root folder's name is the volume label. With blocks of 512 bytes or more the cap is 255
    // units; a failed conversion is taken as a name that filled the buffer, and the label is cut
    // there.
    const uint32_t cap = m_vh.blockSize / 2 < 255 ? m_vh.blockSize / 2 : 255;
    if (!HfsNameFromDisk(key.name, key.nameLength, m_label, &count, cap)) count = cap;
    m_labelLength = count;
    m_label[count] = 0;
    if (m_log) m_log->Print(api::LOG_I, 0, "Label   : %s", NameToText(m_label, m_labelLength, nullptr));
    return api::OK;
}

// size counts units of the encoding, not bytes: 16-bit units for UTF-16. One unit is kept for the
// terminator, so size 5 takes at most 4 units of a longer label. A null buffer or zero size must
// leave early, as size - 1 would wrap.
api::status_t CFileSystemHfs::GetLabelText(uint8_t encoding, void* buffer, uint64_t size) {
    if (!buffer || !size) return api::OK;
    const uint32_t unit = FsNameUnitSize(encoding);
    if (!unit) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t count = 0;
    if (m_labelLength) {
        if ((encoding & api::ENC_MASK) == api::ENC_UTF16) {
            count = m_labelLength < size - 1 ? m_labelLength : size - 1;
            std::memcpy(buffer, m_label, count * 2);
        } else if (m_strMgr) {
            // A buffer too small takes the longest whole-character prefix.
            for (uint32_t n = m_labelLength; n; n--) {
                // A cut just before a low surrogate would split a pair, so that length is skipped.
                // The full length needs no such test.
                if (n < m_labelLength && (m_label[n] & 0xFC00) == 0xDC00) continue;
                if (!m_strMgr->Convert(api::ENC_UTF16, m_label, n, encoding & api::ENC_MASK, buffer, size, &count))
                    break;
                count = 0;
            }
        }
    }
    if (count > size - 1) count = size - 1;
    if (unit == 1) {
        static_cast<uint8_t*>(buffer)[count] = 0;
        static_cast<uint8_t*>(buffer)[size - 1] = 0;
    } else {
        static_cast<uint16_t*>(buffer)[count] = 0;
        static_cast<uint16_t*>(buffer)[size - 1] = 0;
    }
    return api::OK;
}

// Opens both directories or creates the missing ones on a writable volume; one already open is
// kept. On a read-only volume a missing directory ends in ERR_NOFILEEXISTS, which InitPrivateDirs
// tolerates.
api::status_t CFileSystemHfs::OpenPrivateDirs() {
    struct Dir {
        CDirHfs** object;
        const uint16_t* name;
        uint32_t length;
        // Octal POSIX modes: 040000 is a directory, and 041000 adds the sticky bit.
        uint16_t mode;
    } dirs[2] = {{&m_fileLinkDir, kFileLinkShown, 17, 040000}, {&m_dirLinkDir, kDirLinkName, 29, 041000}};
    auto* root = static_cast<CDirHfs*>(m_root);
    for (Dir& d : dirs) {
        if (*d.object) continue;
        HfsCatalogRecord rec;
        HfsCatalogKey key;
        api::status_t st = LookupName(HFS_ID_ROOT_FOLDER, api::ENC_UTF16, d.name, d.length, &rec, &key);
        if (!st) {
            if (rec.recordType != HFS_REC_FOLDER) return API_ERR(m_log, api::ERR_INCONSISTENT);
            st = OpenDirObject(nullptr, &rec, &key, d.object);
        } else if (st == api::ERR_NOFILEEXISTS && !m_privateUnusable && !m_readOnly && !m_device->IsReadOnly()) {
            CFSObject* created = nullptr;
            st = CreateObject(root, api::ENC_UTF16, d.name, d.length, d.mode, 0, 0, nullptr, &created, 0, nullptr, 0);
            if (!st) {
                created->MoveTo(nullptr); // never one of the root's open children
                *d.object = static_cast<CDirHfs*>(created);
            }
        }
        if (st) return API_ERR(m_log, st);
        // The ids are set as soon as each directory is open, since MakePrivateKey and IsProtected
        // work from them.
        if (d.object == &m_fileLinkDir) {
            m_fileLinkId = m_fileLinkDir->Record()->Id();
            m_fileLinkCreateDate = m_fileLinkDir->Record()->Record()->folder.createDate;
        } else {
            m_dirLinkId = m_dirLinkDir->Record()->Id();
        }
    }
    if (m_log) m_log->Print(api::LOG_I, 0, "FileLinkFolderId %x, DirLinkFolderId %x", m_fileLinkId, m_dirLinkId);
    return api::OK;
}

api::status_t CFileSystemHfs::InitPrivateDirs() {
    const bool writable = !m_readOnly && !m_device->IsReadOnly();
    // A failure here does not fail the mount. On a writable volume m_privateUnusable is set, which
    // stops later attempts to create the directories and skips the orphan removal.
    if (OpenPrivateDirs()) {
        if (writable) {
            if (m_log) m_log->Print(api::LOG_W, 0, "Failed to open/create private system directories. Use volume for read-only");
            m_privateUnusable = true;
        }
        return api::OK;
    }
    if (m_privateUnusable || !writable) return api::OK;
    if (api::status_t st = RemoveOrphans()) return st;
    return Flush(0);
}

void CFileSystemHfs::ClosePrivateDirs() {
    for (CDirHfs** d : {&m_fileLinkDir, &m_dirLinkDir}) {
        if (*d) (void)(*d)->Flush(1);
        *d = nullptr;
    }
    // Zero marks the directories as not open, so MakePrivateKey refuses to build names in them.
    m_fileLinkId = m_dirLinkId = 0;
}

api::status_t CFileSystemHfs::RemoveOrphans() {
    if (!m_fileLinkId) return api::OK;
    // "temp" + id entries of files unlinked while open when the volume went
    // away without a close.
    for (;;) {
        HfsCatalogKey key{};
        static const uint16_t kTemp[4] = {'t', 'e', 'm', 'p'};
        // Bare "temp" sorts ahead of "temp25", so the search lands on the first such entry. It is
        // repeated from the start each round because the removal changes the tree; each round
        // removes one entry or returns.
        SetKeyName(&key, m_fileLinkId, kTemp, 4);
        HfsTreePath path;
        CatalogBuffer buf;
        uint32_t length = sizeof(buf);
        HfsCatalogKey next{};
        api::status_t st =
            HfsFirstAtOrAfter(m_catalog, &key, m_fileLinkId, &path, buf.bytes, sizeof(buf), &length, &next, sizeof(next));
        if (st == api::ERR_NOFILEEXISTS) return api::OK;
        if (st) return API_ERR(m_log, st);
        if (next.parentID != m_fileLinkId || next.nameLength <= 4 || next.name[0] != 't' || next.name[1] != 'e' ||
            next.name[2] != 'm' || next.name[3] != 'p')
            return api::OK;
        if (buf.record.recordType != HFS_REC_FILE && buf.record.recordType != HFS_REC_FOLDER) return api::OK;
        HfsCatalogRecord rec;
        std::memcpy(&rec, buf.bytes, sizeof(rec));
        // Blocks and attributes first, the entry last: a failure on the way
        // leaves the entry for the next mount, and its record follows the
        // freed forks.
        if (rec.recordType == HFS_REC_FILE) {
            st = ReleaseForks(&rec.file);
            // Written even when ReleaseForks failed, so that the entry shows what was already
            // freed; the release error is still the one returned.
            const api::status_t written = WriteCatalogRecord(&next, &rec);
            if (st || (st = written)) return st;
        }
        uint32_t count = 0;
        // The flags lie at the same offset in file and folder records, so reading them through
        // rec.file serves both.
        if (m_attributes && (rec.file.flags & (HFS_CF_HAS_ATTRIBUTES | HFS_CF_HAS_SECURITY)))
            if ((st = DeleteAllEa(rec.recordType == HFS_REC_FILE ? rec.file.fileID : rec.folder.folderID, &count)))
                return st;
        if ((st = RemovePrivateEntry(&rec, &next))) return st;
    }
}

} // namespace VORN
