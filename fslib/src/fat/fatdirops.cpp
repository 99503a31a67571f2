// Changes of a FAT directory: creating items (and giving moved items new
// entries), deleting them now or when their open object goes, renaming and
// moving, and growing a chained directory by a cluster.
#include <cstring>
#include "api/trace.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatfile.h"

namespace VORN {

namespace {

// A name as text for a log line, in a buffer of the caller's.
const char* NameText(CFileSystemFat* volume, uint8_t encoding, const void* name, uint64_t length, char* buffer) {
    // Null names and encodings without a known unit size leave this empty string, so the result
    // can go straight to a "%s".
    buffer[0] = 0;
    if (!name) return buffer;
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 2) return volume->NameToText(static_cast<const uint16_t*>(name), length, buffer);
    if (unit == 1) {
        // Longer byte names are cut so that the final byte stays free for the terminator; the
        // 16-bit branch leaves the limit to NameToText.
        const uint64_t n = length < CFileSystem::kCallerTextSize - 1 ? length : CFileSystem::kCallerTextSize - 1;
        std::memcpy(buffer, name, n);
        buffer[n] = 0;
    }
    return buffer;
}

// "." or ".." in any encoding.
bool IsDots(uint8_t encoding, const void* name, uint64_t length) {
    // Length counts units, not bytes, so ".." has length 2 in both 8-bit and 16-bit encodings. An
    // unknown encoding gives unit 0 and counts as no match.
    const uint32_t unit = FsNameUnitSize(encoding);
    if (length == 0 || length > 2 || unit == 0) return false;
    for (uint64_t i = 0; i < length; ++i) {
        const uint32_t c = unit == 2 ? static_cast<const uint16_t*>(name)[i] : static_cast<const uint8_t*>(name)[i];
        if (c != '.') return false;
    }
    return true;
}

// The first entry that ends the directory, or the entry count.
uint32_t EndIndex(const CFatDir* dir) {
    for (uint32_t i = 0; i < dir->EntryCount(); ++i)
        if (dir->EntryAt(i)[0] == FAT_SLOT_END) return i;
    return dir->EntryCount();
}

// Finds the open file object for an item by cluster and entry index together. The cluster alone is
// not enough: FAT files without data all have first cluster 0, and only the index tells them
// apart. Null means the file is not open in this directory.
CFatFile* ChildFileOf(CFatDir* dir, uint32_t cluster, uint32_t index) {
    for (CFSObject* o = dir->FirstOpenChild(FS_KIND_FILE); o; o = o->NextOpenSibling()) {
        auto* f = static_cast<CFatFile*>(o);
        if (f->FirstCluster() == cluster && f->IndexInParent() == index) return f;
    }
    return nullptr;
}

} // namespace

// --- creation -------------------------------------------------------------------------------------------

api::status_t CFatDir::Grow() {
    // Appends one cluster to the chain and the same number of slots to the entry array. Everything
    // that can fail comes before the members change, so an error leaves the old array, count and
    // last cluster in use. Existing entries keep their index, but m_entries is replaced, so entry
    // pointers taken before the call are stale afterwards.
    api::ILog* log = GetLog();
    if (IsFixedRoot()) return API_ERR(log, api::ERR_ROOTDIRFULL);
    // With 512-byte clusters, 16 entries each, a directory of 32 entries goes to 48, or 1536
    // bytes. The 64-bit sum keeps the size check below from wrapping.
    const uint64_t count = uint64_t(m_entryCount) + m_volume->GetEntriesPerCluster();
    // A longer directory would not be read again.
    if (count * 32 > kMaxBytes) return API_ERR(log, api::ERR_NODIRSLOT);
    // Memory is taken before the cluster, so running out of it leaves the chain untouched. The
    // zero fill matters because a first byte of 0 marks the end of a FAT directory, so the new
    // slots read as unused.
    auto* grown = static_cast<uint8_t*>(m_memMgr->Alloc(count * 32, api::MEM_ZERO));
    if (!grown) return API_ERR(log, api::ERR_NOMEMORY);
    uint32_t last = m_lastCluster;
    api::status_t st = api::OK;
    // The last cluster is a cached value; the chain is walked only while it is not known.
    if (!m_volume->IsValidCluster(last)) st = m_volume->FindLastCluster(m_firstCluster, &last);
    uint32_t first = 0;
    // The new cluster is linked behind the current last one, and "last" then comes back as the new
    // tail for the cache.
    if (!st) st = m_volume->AllocateChain(last, 1, &first, &last);
    if (st) {
        m_memMgr->Free(grown);
        return API_ERR(log, st);
    }
    // The array grows only with its cluster, so the two always agree.
    if (m_entries) {
        std::memcpy(grown, m_entries, uint64_t(m_entryCount) * 32);
        m_memMgr->Free(m_entries);
    }
    m_entries = grown;
    m_entryCount = uint32_t(count);
    m_lastCluster = last;
    MarkDirty();
    return api::OK;
}

// Points the ".." entry of a moved directory at this directory, its new parent. If the directory
// is open, its entry array in memory is changed and flushed; otherwise its first cluster is read,
// patched and written back. A second entry that is not ".." is left alone and counts as success.
api::status_t CFatDir::FixMovedDotDot(uint32_t movedCluster) {
    api::ILog* log = GetLog();
    // FAT stores 0 in ".." when the parent is the root, even where the root has a cluster of its
    // own.
    const uint32_t value = m_isRoot ? 0 : m_firstCluster;
    CFatDir* root = m_volume->GetRootDir();
    // The search starts at the root because the directory may be open under any parent. An open
    // one must be patched through its own array, since a later flush of that array would put the
    // old value back on disk.
    if (CFatDir* open = root ? root->FindOpenDir(movedCluster, true) : nullptr) {
        if (log) log->Print(api::LOG_W, 0, "Move opened directory (!) %s", m_volume->ObjectNameToText(open));
        if (open->EntryCount() < 2 || !IsDotDotEntry(open->EntryAt(1))) return api::OK;
        uint8_t* dotdot = open->EntryAt(1);
        if (m_volume->GetEntryCluster(dotdot) == value) return api::OK;
        m_volume->SetEntryCluster(dotdot, value);
        open->MarkDirty();
        if (api::status_t st = open->Flush(0)) return API_ERR(log, st);
        return api::OK;
    }
    if (!m_volume->IsValidCluster(movedCluster)) return API_ERR(log, api::ERR_INCONSISTENT);
    uint8_t* buffer = m_volume->GetClusterBuffer();
    if (api::status_t st = m_volume->ReadWriteClusters(movedCluster, 1, buffer, false)) return API_ERR(log, st);
    // Entries are 32 bytes and ".." is the second one, so it starts at byte 32 of the first
    // cluster.
    uint8_t* dotdot = buffer + 32;
    if (!IsDotDotEntry(dotdot) || m_volume->GetEntryCluster(dotdot) == value) return api::OK;
    m_volume->SetEntryCluster(dotdot, value);
    if (api::status_t st = m_volume->ReadWriteClusters(movedCluster, 1, buffer, true)) return API_ERR(log, st);
    return api::OK;
}

// Shared by creation and by Rename. With "moved" set, the new entries are built from the old entry
// and no cluster is allocated; if "out" is null, "moved" is then overwritten with the record of
// the new place. The new entries go into the array in memory and the directory is marked dirty; a
// new directory's first cluster is written to the volume at once.
api::status_t CFatDir::CreateEx(uint8_t encoding, const void* name, uint64_t length, bool directory,
                                FatObjectInfo* moved, CFSObject** out) {
    api::ILog* log = GetLog();
    if (log) {
        char text[CFileSystem::kCallerTextSize];
        log->Print(api::LOG_T, 6, "CFatDir::CreateEx '%s'%s", NameText(m_volume, encoding, name, length, text),
                   directory ? " <dir>" : "");
    }
    if (out) *out = nullptr;
    if (!name || length == 0) return API_ERR(log, api::ERR_INVALIDVALUE);
    if (length > FAT_LONG_NAME_MAX) return API_ERR(log, api::ERR_NAMETOOLONG);
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 0) return API_ERR(log, api::ERR_UNKNOWNENCODING);

    // Room for 270 units and a terminator. The conversion may therefore yield a name somewhat over
    // the limit, which the check on units below refuses; one that does not fit at all is reported
    // as too long as well.
    uint16_t longName[271];
    uint64_t units = 0;
    if (unit == 2) {
        std::memcpy(longName, name, length * 2);
        units = length;
    } else {
        api::IStringManager* sm = m_volume->GetStringManager();
        if (!sm) return API_ERR(log, api::ERR_NOSERVICE);
        if (api::status_t st = sm->Convert(encoding & 0x1F, name, length, api::ENC_UTF16, longName, 270, &units))
            return API_ERR(log, st == api::ERR_BUFFERTOOSMALL ? api::ERR_NAMETOOLONG : st);
    }
    if (units == 0) return API_ERR(log, api::ERR_INVALIDVALUE);
    // Long names of more units are not read back by other systems.
    if (units > FAT_LONG_NAME_MAX) return API_ERR(log, api::ERR_NAMETOOLONG);
    longName[units] = 0;

    FatObjectInfo probe;
    api::status_t st = LookupName(api::ENC_UTF16, longName, units, &probe);
    if (st == api::OK) return api::ERR_ALREADYEXISTS;
    // Only a clear "not found" lets creation go on; any other lookup error stops it before
    // something is changed.
    if (st != api::ERR_NOFILEEXISTS) return API_ERR(log, st);
    // The root holds no "." and ".." entries for the lookup to find, so these names are refused
    // here.
    if (m_isRoot && IsDots(encoding, name, length)) return api::ERR_ALREADYEXISTS;
    if (moved && directory) {
        // A directory moved below itself would leave the tree.
        for (CFSObject* a = this; a; a = a->GetParentDir())
            if (static_cast<CFatDir*>(a)->FirstCluster() == moved->firstCluster) return API_ERR(log, api::ERR_INVALIDARG);
    }

    FatNewName chosen{};
    // The existing entries are passed in so that the short name can be chosen against them. The
    // choice also fixes the number of slots: in FAT a long name of 20 units takes two slots of 13
    // units plus the short entry, three in a row.
    if ((st = ChooseShortName(m_volume, m_entries, m_entryCount, longName, uint32_t(units), &chosen)))
        return API_ERR(log, st);
    uint32_t slot = 0;
    if (!FindFreeRun(chosen.entries, &slot)) {
        if (IsFixedRoot()) return API_ERR(log, api::ERR_ROOTDIRFULL);
        // One more cluster is tried once. The slot is searched again afterwards, because the free
        // run may begin in the old part and reach into the new one.
        if ((st = Grow())) return st;
        if (!FindFreeRun(chosen.entries, &slot)) return API_ERR(log, api::ERR_NODIRSLOT);
    }

    FatItemTimes times{};
    MakeItemTimes(m_volume, FatNow(m_volume), &times);
    // Stays 0 for a new file, which gets no cluster here, and for a moved item, whose old entry is
    // handed to WriteItemEntries instead.
    uint32_t firstCluster = 0;
    if (directory && !moved) {
        uint32_t last = 0;
        if ((st = m_volume->AllocateChain(0, 1, &firstCluster, &last))) return API_ERR(log, st);
        if (!m_volume->IsValidCluster(firstCluster)) return API_ERR(log, api::ERR_INCONSISTENT);
        uint8_t* buffer = m_volume->GetClusterBuffer();
        // Clearing the whole cluster makes the slot after the two dot entries an end mark; old
        // data there would otherwise be read as entries.
        std::memset(buffer, 0, m_volume->GetBytesPerCluster());
        WriteDotEntries(m_volume, buffer, firstCluster, m_isRoot ? 0 : m_firstCluster, times);
        // The cluster is on the volume before any entry refers to it, and a failed write gives it
        // back.
        if ((st = m_volume->ReadWriteClusters(firstCluster, 1, buffer, true))) {
            (void)m_volume->FreeChain(firstCluster, 0, nullptr);
            return API_ERR(log, st);
        }
    }
    if (moved && directory) {
        // Done before the new entries are written, so a failure here adds no second entry for the
        // directory.
        if ((st = FixMovedDotDot(moved->firstCluster))) return API_ERR(log, st);
    }

    // Taken before the entries are written, since they may overwrite the end mark.
    const uint32_t end = EndIndex(this);
    WriteItemEntries(m_volume, EntryAt(slot), chosen, longName, uint32_t(units), moved ? moved->entry : nullptr,
                     directory, firstCluster, times);
    // An item placed past the old end keeps what lies after it unread.
    const uint32_t after = slot + chosen.entries;
    // If the end was at 6 and three entries go to 6 to 8, slot 9 becomes the new end. A run that
    // fits into deleted slots before the end needs no mark, and a run up to the last slot has none
    // to set, as the array size ends the directory.
    if (after > end && after < m_entryCount) EntryAt(after)[0] = FAT_SLOT_END;
    MarkDirty();

    FatObjectInfo* record = m_volume->GetScratchInfo();
    // The short entry is the last of the run and holds the attributes and first cluster, so the
    // record is filled from it.
    const uint8_t* entry = EntryAt(after - 1);
    FillInfoFromEntry(m_volume, entry, m_firstCluster, slot, chosen.entries, chosen.longName ? longName : nullptr,
                      chosen.longName ? uint32_t(units) : 0, record);
    record->info.attributes |= FS_ATTR_DOS_FAMILY;
    record->info.fsFlags = entry[FAT_DE_ATTR];

    if (out) {
        if (directory) {
            CFatDir* dir = nullptr;
            if ((st = NewChildDir(record, &dir))) return API_ERR(log, st);
            *out = dir;
        } else {
            CFatFile* file = nullptr;
            if ((st = NewChildFile(record, &file))) return API_ERR(log, st);
            *out = file;
        }
    } else if (moved) {
        // The caller's record now describes the new place; the old index and count are gone from
        // it.
        std::memcpy(moved, record, sizeof(*moved));
    }
    return api::OK;
}

api::status_t CFatDir::CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    CFSObject* object = nullptr;
    // A null "out" is passed on as null, so no child object is made for a caller that does not
    // want one. After a failure "object" is still null, and so is the caller's result.
    const api::status_t st = CreateEx(encoding, name, length, true, nullptr, out ? &object : nullptr);
    m_volume->CountCreate(st == api::OK);
    if (out) *out = static_cast<CDir*>(object);
    return st;
}

api::status_t CFatDir::CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    CFSObject* object = nullptr;
    const api::status_t st = CreateEx(encoding, name, length, false, nullptr, out ? &object : nullptr);
    m_volume->CountCreate(st == api::OK);
    if (out) *out = static_cast<CFile*>(object);
    return st;
}

api::status_t CFatDir::CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t,
                                     const char*, CFSObject** out) {
    if (out) *out = nullptr;
    // Only the top four bits of the mode choose the kind: 0x81A4 gives 0x8000 and a file, 0x41ED
    // gives 0x4000 and a directory. The remaining bits and the two unnamed parameters have no
    // effect.
    switch (mode & 0xF000) {
    case 0x8000: {
        CFile* file = nullptr;
        const api::status_t st = CreateFile(encoding, name, length, out ? &file : nullptr);
        if (out) *out = file;
        return st;
    }
    case 0x4000: {
        CDir* dir = nullptr;
        const api::status_t st = CreateDir(encoding, name, length, out ? &dir : nullptr);
        if (out) *out = dir;
        return st;
    }
    default:
        return api::ERR_NOTSUPPORTED;
    }
}

// --- deletion ---------------------------------------------------------------------------------------------

api::status_t CFatDir::FreeEntries(uint32_t index, uint32_t count) {
    // The sum is made in 64 bits, so a huge index cannot wrap round and pass the check.
    if (!m_entries || uint64_t(index) + count > m_entryCount) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* e = EntryAt(index + i);
        if (IsDotEntry(e) || IsDotDotEntry(e)) {
            // Entries before this one are already marked deleted, so the change must still be
            // recorded; at i = 0 nothing was changed.
            if (i) MarkDirty();
            return api::ERR_NOFILEEXISTS;
        }
        e[0] = FAT_SLOT_DELETED;
    }
    MarkDirty();
    return api::OK;
}

// Frees the cluster chain of an item whose entries are dealt with separately. A directory object
// passed as "open" must be empty, or nothing is freed. An item without a valid first cluster, such
// as an empty file, has no chain and succeeds.
api::status_t CFatDir::FreeItemClusters(uint32_t firstCluster, CFSObject* open) {
    api::ILog* log = GetLog();
    if (log) log->Print(api::LOG_D1, 8, "Unlink internal: Delete item %x", firstCluster);
    if (open && open->GetKind() == FS_KIND_DIR) {
        uint8_t empty = 1;
        if (api::status_t st = static_cast<CDir*>(open)->GetSubDirAndFilesCount(&empty, nullptr, nullptr))
            return API_ERR(log, st);
        if (!empty) {
            if (log) log->Print(api::LOG_T, 6, "%s is not empty!", m_volume->ObjectNameToText(open));
            return api::ERR_DIRNOTEMPTY;
        }
    }
    if (!m_volume->IsValidCluster(firstCluster)) return api::OK;
    if (api::status_t st = m_volume->FreeChain(firstCluster, 0, nullptr)) return API_ERR(log, st);
    return api::OK;
}

// Deletes an item by name, at once or deferred. "open" only changes the error for a name that is
// not found; whether the item is open is worked out from the record.
api::status_t CFatDir::Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) {
    api::ILog* log = GetLog();
    FatObjectInfo record;
    api::status_t st = LookupName(encoding, name, length, &record);
    if (st == api::ERR_NOFILEEXISTS && open) return API_ERR(log, api::ERR_NOTBELOWROOT);
    if (st) return API_ERR(log, st);
    const bool isDir = (record.info.attributes & FAT_ATTR_DIRECTORY) != 0;
    if (isDir && (IsDotEntry(record.entry) || IsDotDotEntry(record.entry))) return API_ERR(log, api::ERR_INVALIDARG);

    // An object open here, given or not, defers the delete to its end.
    CFatDir* openDir = isDir ? FindOpenDir(record.firstCluster, false) : nullptr;
    CFatFile* openFile = isDir ? nullptr : ChildFileOf(this, record.firstCluster, record.index);
    CFatDir* made = nullptr; // a directory opened here only to see that it is empty
    if (isDir && !openDir) {
        if ((st = NewChildDir(&record, &made))) return API_ERR(log, st);
    }
    if (isDir) {
        uint8_t empty = 1;
        // Emptiness is checked before deferring as well as before deleting, so a directory with
        // content is refused while its entries are still intact.
        st = (openDir ? openDir : made)->GetSubDirAndFilesCount(&empty, nullptr, nullptr);
        if (!st && !empty) st = api::ERR_DIRNOTEMPTY;
        if (st) {
            if (made) made->Destroy();
            return API_ERR(log, st);
        }
    }
    if (openDir) {
        // Nothing is freed yet: entries and clusters stay until the object goes, and it is given
        // this directory as the parent to delete from.
        openDir->SetDeleteOnClose(this);
        return api::OK;
    }
    if (openFile) {
        openFile->SetDeleteOnClose(this);
        return api::OK;
    }
    // Entries go first. If that fails the chain is kept, so no remaining entry is left pointing at
    // freed clusters.
    st = FreeEntries(record.index, record.entryCount);
    if (!st) st = FreeItemClusters(record.firstCluster, made);
    if (made) made->Destroy();
    if (st) return API_ERR(log, st);
    if (log) {
        char text[CFileSystem::kCallerTextSize];
        log->Print(api::LOG_T, 6, "Unlink %s is OK!", NameText(m_volume, encoding, name, length, text));
    }
    return api::OK;
}

// --- rename and move ----------------------------------------------------------------------------------------

api::status_t CFatDir::Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                              CDir* newParent, const void* newName, uint64_t newLength) {
    // A move is a create in the target followed by freeing the old entries; the data clusters stay
    // where they are. An open object is then re-attached to its new place.
    api::ILog* log = GetLog();
    if (log) {
        char a[CFileSystem::kCallerTextSize], b[CFileSystem::kCallerTextSize];
        log->Print(api::LOG_T, 6, "CFatDir::Rename: %s -> %s", NameText(m_volume, encoding, oldName, oldLength, a),
                   NameText(m_volume, encoding, newName, newLength, b));
    }
    const uint32_t unit = FsNameUnitSize(encoding);
    if (!oldName || !newName || unit == 0) return API_ERR(log, api::ERR_INVALIDARG);
    auto* target = static_cast<CFatDir*>(newParent ? newParent : this);
    // Lengths are in units, so the comparison covers length times unit bytes: 10 bytes for five
    // 16-bit units. It is exact, so a change of case alone is not the same name.
    const bool sameName = oldLength == newLength && std::memcmp(oldName, newName, oldLength * unit) == 0;
    if (sameName && target == this) return api::OK;

    FatObjectInfo record;
    if (api::status_t st = LookupName(encoding, oldName, oldLength, &record)) return API_ERR(log, st);
    const bool isDir = (record.info.attributes & FAT_ATTR_DIRECTORY) != 0;
    if (isDir && (IsDotEntry(record.entry) || IsDotDotEntry(record.entry))) return API_ERR(log, api::ERR_INVALIDARG);
    // CreateEx overwrites the record with the new place, so the old one is saved first. For an
    // item moved from slot 4 to slot 9, record.index is 9 afterwards while slot 4 must be freed.
    const uint32_t oldIndex = record.index, oldCount = record.entryCount;
    // An open object keeps following its entries even when the caller did not name it.
    if (!open) {
        if (isDir)
            open = FindOpenDir(record.firstCluster, false);
        else
            open = ChildFileOf(this, record.firstCluster, record.index);
    }
    // The new entries come first, so a refused name or a full directory leaves the item under its
    // old name. Growing this same directory does not disturb the saved index, as existing entries
    // keep their positions.
    if (api::status_t st = target->CreateEx(encoding, newName, newLength, isDir, &record, nullptr))
        return API_ERR(log, st);
    if (api::status_t st = FreeEntries(oldIndex, oldCount)) return API_ERR(log, st);
    if (open) {
        open->MoveTo(target);
        // A move under the same name keeps the names the object already has; otherwise both come
        // from the new record, since the short name may have been chosen anew.
        if (!sameName) {
            if (api::status_t st = open->SetLongName(record.info.longNameEncoding, record.info.longName,
                                                     record.info.longNameLength))
                return API_ERR(log, st);
            (void)open->SetShortName(record.info.shortNameEncoding, record.info.shortName,
                                     record.info.shortNameLength);
        }
        // The index now refers to the target's entry array, so it is set for an unchanged name
        // too. Without it a later lookup by cluster and index, as in ChildFileOf, would miss an
        // open file.
        if (isDir)
            static_cast<CFatDir*>(open)->SetPlaceInParent(record.index, record.entryCount, record.info.id);
        else
            static_cast<CFatFile*>(open)->SetPlaceInParent(record.index, record.entryCount, record.info.id);
    }
    return api::OK;
}

} // namespace VORN
