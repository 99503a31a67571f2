// exFAT directory operations of the object model: open, create (files,
// directories, special files), unlink, rename and move, enumeration, counts
// and object information.
#include <cstring>
#include "api/trace.h"
#include "fslib/exfatdir.h"

namespace VORN {

namespace {

// Refuses control characters and the nine printable characters that exFAT forbids in names. All
// other units pass, unpaired surrogates included.
bool IsBadUnit(uint16_t u) {
    if (u < 0x20) return true;
    switch (u) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
    }
}

// Checks a converted name for creation.
api::status_t CheckNewName(const uint16_t* units, uint32_t n) {
    if (n == 0) return api::ERR_INVALIDVALUE;
    // "." and ".." would be confused with the usual directory references. Longer runs of dots
    // pass, so "..." can be created.
    if ((n == 1 && units[0] == '.') || (n == 2 && units[0] == '.' && units[1] == '.')) return api::ERR_INVALIDVALUE;
    for (uint32_t i = 0; i < n; ++i)
        if (IsBadUnit(units[i])) return api::ERR_INVALIDVALUE;
    return api::OK;
}

// The 64-bit id of any object of this volume.
uint64_t IdOf(CFSObject* o) { return o->GetId(); }

// Both classes keep their own state member, so the cast has to follow the object's kind; a wrong
// cast would read unrelated memory.
ExFatObjectState& StateOf(CFSObject* o) {
    return o->GetKind() == FS_KIND_DIR ? static_cast<CDirExFat*>(o)->State() : static_cast<CFileExFat*>(o)->State();
}

} // namespace

// Turns a caller's name into the zero-terminated 16-bit units that lookup and creation work on.
// The buffer needs room for EXFAT_MAX_NAME units plus the zero, and count leaves the zero out.
// Length counts units of the given encoding, not bytes.
api::status_t CDirExFat::ToUnits(uint8_t encoding, const void* name, uint64_t length, uint16_t* units,
                                 uint32_t* count) {
    *count = 0;
    if (!name || !length) return api::ERR_INVALIDARG;
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 2) {
        // Has to come before the copy, which writes length * 2 bytes into the caller's fixed
        // buffer.
        if (length > EXFAT_MAX_NAME) return api::ERR_NAMETOOLONG;
        std::memcpy(units, name, length * 2);
        *count = uint32_t(length);
    } else if (unit == 1) {
        uint64_t written = 0;
        api::IStringManager* sm = m_state.volume->GetStringManager();
        if (!sm) return api::ERR_NOSERVICE;
        // The capacity is one unit above the limit, so a name that is one unit too long still
        // converts and is then caught through written.
        const api::status_t st = sm->Convert(encoding & 0x1F, name, length, 2, units, EXFAT_MAX_NAME + 1, &written);
        if (st == api::ERR_BUFFERTOOSMALL || written > EXFAT_MAX_NAME) return api::ERR_NAMETOOLONG;
        if (st) return api::ERR_INVALIDVALUE;
        *count = uint32_t(written);
    } else {
        return api::ERR_UNKNOWNENCODING;
    }
    // A non-empty input can still convert to nothing, and such a name is refused here.
    if (!*count) return api::ERR_INVALIDVALUE;
    units[*count] = 0;
    return api::OK;
}

// Resolves a name to the byte offset of its file entry within this directory. CheckNewName is not
// applied, so entries whose names could not be created here can still be found.
api::status_t CDirExFat::FindByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* offset) {
    *offset = ~0ull;
    uint16_t units[EXFAT_MAX_NAME + 2];
    uint32_t n = 0;
    if (api::status_t st = ToUnits(encoding, name, length, units, &n)) return st;
    if (api::status_t st = Lookup(units, n, false, ~0ull, offset)) return st;
    // Lookup can succeed without a match; the offset still being ~0 is what marks a missing name.
    return *offset == ~0ull ? api::ERR_NOFILEEXISTS : api::OK;
}

api::status_t CDirExFat::Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) {
    return OpenKind(encoding, name, length, 0, out);
}

// Common path of the open methods: the name gives an offset, the offset gives an object, and the
// object's kind is compared with the wanted one. Kind 0 accepts anything.
api::status_t CDirExFat::OpenKind(uint8_t encoding, const void* name, uint64_t length, uint8_t kind,
                                  CFSObject** out) {
    *out = nullptr;
    uint64_t offset = ~0ull;
    if (api::status_t st = FindByName(encoding, name, length, &offset)) return st;
    bool created = false;
    CFSObject* o = nullptr;
    if (api::status_t st = MakeObject(offset, &o, &created)) return st;
    // A name of the wrong kind is reported as missing, so opening a file through OpenDir gives
    // ERR_NOFILEEXISTS.
    if (kind && o->GetKind() != kind) {
        // Only an object this call made goes away; one open elsewhere stays.
        if (created) o->Destroy();
        return api::ERR_NOFILEEXISTS;
    }
    *out = o;
    return api::OK;
}

api::status_t CDirExFat::OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    CFSObject* o = nullptr;
    // On failure o stays null, so the caller's pointer becomes null as well.
    const api::status_t st = OpenKind(encoding, name, length, FS_KIND_DIR, &o);
    *out = static_cast<CDir*>(o);
    return st;
}

api::status_t CDirExFat::OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    CFSObject* o = nullptr;
    const api::status_t st = OpenKind(encoding, name, length, FS_KIND_FILE, &o);
    *out = static_cast<CFile*>(o);
    return st;
}

api::status_t CDirExFat::CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    CFSObject* o = nullptr;
    // The type part 0x4000 of the mode makes CreateSpecial set the directory attribute, and the
    // owner write bit in 0xED keeps the entry from being read-only.
    const api::status_t st = CreateSpecial(encoding, name, length, 0x41ED, 0, nullptr, &o);
    if (out) *out = static_cast<CDir*>(o);
    return st;
}

api::status_t CDirExFat::CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    CFSObject* o = nullptr;
    // Type 0x8000 matches no case in CreateSpecial, so the result is a plain entry without data;
    // 0xA4 contains the owner write bit 0x80.
    const api::status_t st = CreateSpecial(encoding, name, length, 0x81A4, 0, nullptr, &o);
    if (out) *out = static_cast<CFile*>(o);
    return st;
}

// Creates an entry of any type from a POSIX mode. Types that exFAT does not know are expressed
// through attributes plus a small content, which ExFatFillInfo later recognises: a fifo is a
// system file of length 0, a socket one of length 1, and links and devices start with an
// eight-byte signature.
api::status_t CDirExFat::CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode,
                                       uint32_t device, const char* linkTarget, CFSObject** out) {
    if (out) *out = nullptr;
    CFileSystemExFat* v = m_state.volume;
    api::ILog* log = v->GetLog();
    uint16_t units[EXFAT_MAX_NAME + 2];
    uint32_t n = 0;
    if (api::status_t st = ToUnits(encoding, name, length, units, &n)) return st;
    if (api::status_t st = CheckNewName(units, n)) return st;
    // 0x92 covers the three POSIX write bits (octal 222). If none of them is set, the entry
    // becomes read-only.
    uint16_t attributes = (mode & 0x92) ? 0 : 0x01;
    const uint32_t type = mode & 0xF000;
    if (type == 0x4000) attributes |= 0x10;
    uint8_t small[24] = {};
    uint8_t* data = nullptr;
    uint64_t dataLength = 0;
    api::IMemoryManager* mm = m_memMgr;
    switch (type) {
    case 0x1000:
        if (log) log->Print(api::LOG_T, 6, "Create fifo");
        attributes |= 0x04;
        break;
    case 0xC000:
        if (log) log->Print(api::LOG_T, 6, "Create socket");
        attributes |= 0x04;
        // One zero byte is enough, since the length of 1 is what tells a socket from a fifo.
        data = small;
        dataLength = 1;
        break;
    case 0xA000: {
        if (!linkTarget) return API_ERR(log, api::ERR_INVALIDARG);
        if (log) log->Print(api::LOG_T, 6, "Create symlink \"%s\"", linkTarget);
        const uint64_t tl = std::strlen(linkTarget);
        // Room for the signature, one 16-bit unit per input byte and a final zero unit, which the
        // zeroed memory supplies.
        data = static_cast<uint8_t*>(mm->Alloc(8 + 2 * (tl + 1), api::MEM_ZERO));
        if (!data) return API_ERR(log, api::ERR_NOMEMORY);
        std::memcpy(data, "IntxLNK\1", 8);
        uint64_t written = 0;
        if (tl && v->GetStringManager()->Convert(1, linkTarget, tl, 2, data + 8, tl + 1, &written)) {
            mm->Free(data);
            return API_ERR(log, api::ERR_INVALIDVALUE);
        }
        // The stored length includes the zero unit: a target of three units gives 8 + 2 * 4 = 16
        // bytes.
        dataLength = 8 + 2 * (written + 1);
        attributes = uint16_t(0x04 | ((mode & 0x92) ? 0 : 0x01));
        break;
    }
    case 0x6000:
    case 0x2000:
        if (log) log->Print(api::LOG_T, 6, type == 0x6000 ? "Create block dev=%x" : "Create char dev=%x", device);
        std::memcpy(small, type == 0x6000 ? "IntxBLK\0" : "IntxCHR\0", 8);
        // Minor number first, then major, each as 64 bits, in the order ExFatFillInfo reads them.
        // Device 0x801 stores 1 at offset 8 and 8 at offset 16.
        ExPut64(small + 8, device & 0xFF);
        ExPut64(small + 16, (device >> 8) & 0xFF);
        data = small;
        dataLength = 24;
        attributes |= 0x40;
        break;
    default:
        break;
    }
    CFSObject* o = nullptr;
    // The entry has to exist before its content can be written through the file object, so a later
    // write failure must take the entry away again.
    api::status_t st = CreateEntry(units, n, attributes, nullptr, 0, dataLength, &o, nullptr);
    if (st == api::OK && data && dataLength) {
        CFileExFat* f = static_cast<CFileExFat*>(o);
        const uint64_t at = 0;
        uint64_t done = 0;
        st = f->Write(&at, &done, data, dataLength);
        // A short write counts as a failure, because a truncated signature or target would no
        // longer be recognised as the special file.
        if (st == api::OK && done != dataLength) st = api::ERR_WRITE;
        if (st) {
            (void)Unlink(2, units, n, o);
            o = nullptr;
        }
    }
    // Link data comes from the heap while sockets and devices use the stack buffer, which must not
    // be freed.
    if (data && data != small) mm->Free(data);
    if (st) return st;
    // A caller that passes out receives the object. Otherwise an object without references is
    // flushed here.
    if (out)
        *out = o;
    else if (o && o->GetRefCount() == 0)
        (void)o->Flush(1);
    return api::OK;
}

// Changes attributes or times of a child by name, directly in its file entry, without creating an
// object for it.
api::status_t CDirExFat::SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                       uint32_t present) {
    uint64_t offset = ~0ull;
    if (api::status_t st = FindByName(encoding, name, length, &offset)) return st;
    uint8_t* e = nullptr;
    if (api::status_t st = GetEntry(offset, false, &e)) return st;
    uint8_t copy[32];
    // The change is tried on a copy first, so an update that alters nothing ends without
    // requesting the entry for writing or storing a new checksum.
    std::memcpy(copy, e, 32);
    if (!ExFatApplyInfo(copy, info, present)) return api::OK;
    if (api::status_t st = GetEntry(offset, true, &e)) return st;
    std::memcpy(e, copy, 32);
    // The set's checksum covers the file entry, so it has to be renewed after the bytes change.
    return StoreChecksum(offset);
}

api::status_t CDirExFat::GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id, uint32_t) {
    *id = ~0ull;
    uint64_t offset = ~0ull;
    if (api::status_t st = FindByName(encoding, name, length, &offset)) return st;
    // The id comes from an object that is already registered; none is created. If the name exists
    // but has no such object, id stays ~0 and the result is still OK.
    if (CFSObject* o = m_state.volume->FindById(ChildId(offset), false)) *id = o->GetId();
    return api::OK;
}

api::status_t CDirExFat::GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) {
    uint64_t offset = ~0ull;
    if (api::status_t st = FindByName(encoding, name, length, &offset)) return st;
    uint8_t *fe = nullptr, *se = nullptr;
    if (api::status_t st = GetEntry(offset, false, &fe)) return st;
    uint8_t file[32];
    // Copied so that the file entry does not depend on its pointer surviving the next GetEntry
    // call.
    std::memcpy(file, fe, 32);
    if (api::status_t st = GetEntry(offset + 32, false, &se)) return st;
    // Set before ExFatFillInfo, which prints the id in its log lines.
    info->id = ChildId(offset);
    ExFatFillInfo(m_state.volume, file, se, info);
    // Replaces the length ExFatFillInfo took from the stream entry with the number of units
    // actually read.
    info->longNameLength = uint16_t(ReadName(offset, info->longName));
    return api::OK;
}

// Removes a child given by name or, if open is set, by object; the name is then ignored. The entry
// set goes first, and the object is marked and detached only once that has worked, so a failure
// leaves it attached.
api::status_t CDirExFat::Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) {
    CFileSystemExFat* v = m_state.volume;
    if (v->IsReadOnly()) return API_ERR(v->GetLog(), api::ERR_WRITEPROTECTED);
    CFSObject* child = open;
    if (!child) {
        if (api::status_t st = Open(encoding, name, length, &child)) return st;
    }
    ExFatObjectState& s = StateOf(child);
    // An object can outlive its entry while references remain, so a second unlink has to be
    // refused.
    if (s.isDeleted) return API_ERR(v->GetLog(), api::ERR_NOTBELOWROOT);
    api::status_t st = api::OK;
    if (child->GetKind() == FS_KIND_DIR) {
        uint8_t empty = 0;
        // Passing only the empty flag lets the count stop at the first entry set it meets.
        st = static_cast<CDirExFat*>(child)->GetSubDirAndFilesCount(&empty, nullptr, nullptr);
        if (st == api::OK && !empty) st = api::ERR_DIRNOTEMPTY;
    }
    // The low 32 bits of an object's id are the offset of its file entry in the parent.
    const uint64_t offset = IdOf(child) & 0xFFFFFFFF;
    if (st == api::OK) {
        uint8_t* e = nullptr;
        st = GetEntry(offset, false, &e);
        // Both entries are saved in the object before DeleteSet, while they can still be read from
        // the directory.
        if (st == api::OK) std::memcpy(s.deleted, e, 32);
        if (st == api::OK) st = GetEntry(offset + 32, false, &e);
        if (st == api::OK) std::memcpy(s.deleted + 32, e, 32);
    }
    if (st == api::OK) st = DeleteSet(offset);
    if (st == api::OK) {
        s.isDeleted = 1;
        // Takes the id out of the registry, so that FindById cannot return the deleted object for
        // a new entry at the same offset.
        v->Unregister(&s.reg64, false);
        child->MoveTo(nullptr);
        if (v->WriteThrough()) (void)v->FlushFatAndBitmap();
    }
    // Also reached after a failure, so an object opened by this call is not left behind without
    // references.
    if (child->GetRefCount() == 0) (void)child->Flush(1);
    return st;
}

// Renames or moves by writing a new entry set in the target and then deleting the old one. If
// creation fails, the old name is untouched. The source is open if given, otherwise oldName; a
// null newParent means this directory.
api::status_t CDirExFat::Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                                CDir* newParent, const void* newName, uint64_t newLength) {
    CFileSystemExFat* v = m_state.volume;
    api::ILog* log = v->GetLog();
    if (v->IsReadOnly()) return API_ERR(log, api::ERR_WRITEPROTECTED);
    CDirExFat* target = newParent ? static_cast<CDirExFat*>(newParent) : this;
    const uint32_t unit = FsNameUnitSize(encoding);
    // Compares raw bytes, so a change of case counts as a new name. An encoding without a known
    // unit size is not treated as equal here and is left for ToUnits to refuse.
    const bool sameName = oldName && newName && oldLength == newLength && unit &&
                          std::memcmp(oldName, newName, oldLength * unit) == 0;
    if (sameName && target == this) return api::OK;
    uint64_t offset = ~0ull;
    CFSObject* object = open;
    if (open) {
        offset = IdOf(open) & 0xFFFFFFFF;
    } else {
        if (api::status_t st = FindByName(encoding, oldName, oldLength, &offset)) return st;
        // Looks for an object already registered under this id, since it must follow the entry to
        // its new place. Null means there is nothing to update.
        object = v->FindById(ChildId(offset), false);
    }
    uint8_t* e = nullptr;
    if (api::status_t st = GetEntry(offset, false, &e)) return st;
    if (e[0] != EXFAT_ENTRY_FILE) return API_ERR(log, api::ERR_NOFILEEXISTS);
    const uint16_t attributes = ExGet16(e + EXFAT_FE_ATTRIBUTES);
    if (attributes & 0x10) {
        // A directory never moves into its own subtree.
        const uint64_t id = ChildId(offset);
        for (CDirExFat* d = target; d; d = static_cast<CDirExFat*>(d->GetParentDir()))
            if (!d->IsRoot() && d->GetId() == id) return API_ERR(log, api::ERR_INVALIDARG);
    }
    uint16_t units[EXFAT_MAX_NAME + 2];
    uint32_t n = 0;
    if (api::status_t st = ToUnits(encoding, newName, newLength, units, &n)) return st;
    if (api::status_t st = CheckNewName(units, n)) return st;
    uint64_t newOffset = 0;
    // Passes the source directory and offset along with the attributes, so the new set is made
    // from the existing one and not as an empty file.
    if (api::status_t st = target->CreateEntry(units, n, attributes, this, offset, 0, nullptr, &newOffset)) return st;
    if (api::status_t st = DeleteSet(offset)) {
        // Two sets naming one chain would free the file's clusters with
        // whichever is deleted first: the new set goes (its clusters are the
        // file's and stay), and if it cannot, the volume is left for the checker.
        if (target->DeleteSet(newOffset, false) != api::OK) (void)v->MarkDirty();
        return API_ERR(log, st);
    }
    if (object) {
        ExFatObjectState& s = StateOf(object);
        v->Unregister(&s.reg64, false);
        // The key holds the entry's place, so it changes only between Unregister and Register;
        // altering it while registered would leave the object filed under its old id.
        s.reg64.key = target->ChildId(newOffset);
        v->Register(&s.reg64, false);
        object->MoveTo(target);
        // A move that keeps the name needs no update of the name held by the object.
        if (!sameName) (void)object->SetLongName(2, units, n);
    }
    return api::OK;
}

// --- enumeration and counts ------------------------------------------------------------------

api::status_t CExFatEnum::SetPosition(const uint64_t* position) {
    // Makes the next FindNext start at this offset itself and not behind it, so a stored position
    // yields the same entry again.
    m_position = *position;
    resume = 1;
    return api::OK;
}

void CExFatEnum::Reset() {
    m_position = 0;
    resume = 0;
    notStarted = 1;
}

api::status_t CDirExFat::OpenEnumerator(CEntryNumerator** out, uint64_t options) {
    *out = nullptr;
    // Loading here reports an unreadable directory at open time, before an enumerator is
    // allocated.
    if (api::status_t st = Load()) return st;
    CExFatEnum* e = CEntryNumerator::New<CExFatEnum>(m_memMgr);
    if (!e) return API_ERR(m_state.volume->GetLog(), api::ERR_NOMEMORY);
    e->skipHidden = (options & 4) ? 1 : 0;
    *out = e;
    return api::OK;
}

// Returns the next valid entry set and stores its offset in the enumerator. Damaged sets are
// skipped and mark the volume dirty, so one bad set does not hide those behind it.
api::status_t CDirExFat::FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) {
    CExFatEnum* en = static_cast<CExFatEnum*>(enumerator);
    CFileSystemExFat* v = m_state.volume;
    if (api::status_t st = Load()) return st;
    uint64_t offset;
    if (en->resume) {
        // Positions from 0x7FFFFFF8 up mean the end was reached earlier, so restoring such a
        // position finds nothing.
        if (en->GetPosition() > 0x7FFFFFF7) return api::ERR_NOFILEEXISTS;
        en->resume = en->notStarted = 0;
        offset = en->GetPosition();
    } else if (en->notStarted) {
        en->notStarted = 0;
        offset = 0;
    } else {
        // Steps just one entry on, into the rest of the returned set; those entries are not file
        // entries and the loop passes over them. With a set of three entries at 0, the search
        // starts at 32 and reaches the next set at 96.
        offset = en->GetPosition() + 32;
    }
    const uint64_t end = 0x7FFFFFF8;
    uint64_t lastBlock = ~0ull;
    while (offset + 32 <= m_size) {
        const uint64_t blockNo = offset >> v->GetBlockShift();
        // Lets go of the previous block once the scan enters another, which keeps a long
        // enumeration from holding the whole directory in memory.
        if (lastBlock != ~0ull && blockNo != lastBlock) DropCleanBlock(lastBlock);
        lastBlock = blockNo;
        uint8_t* e = nullptr;
        if (GetEntry(offset, false, &e)) break;
        // A type byte of zero marks the end of the directory in exFAT; no used entry follows it.
        if (e[0] == 0) break;
        if (e[0] != EXFAT_ENTRY_FILE) {
            offset += 32;
            continue;
        }
        const uint32_t count = e[EXFAT_FE_COUNT];
        if (!IsSetValid(offset, e) || !IsSetInUse(offset, count)) {
            (void)v->MarkDirty();
            // Skips the whole set if its count is non-zero and fits in the directory, otherwise
            // one entry. A count of 2 skips 96 bytes.
            offset += count && offset + 32ull * (count + 1) <= m_size ? 32ull * (count + 1) : 32;
            continue;
        }
        uint8_t file[32];
        std::memcpy(file, e, 32);
        // ExFatFillInfo sets mode and device just for special files, so values from an earlier
        // entry would otherwise remain.
        std::memset(info, 0, sizeof(*info));
        const uint32_t length = ReadName(offset, info->longName);
        if (!length) (void)v->MarkDirty();
        if (!length || info->longName[0] == 0) {
            offset += 32ull * (count + 1);
            continue;
        }
        uint8_t* se = nullptr;
        if (GetEntry(offset + 32, false, &se)) break;
        info->id = ChildId(offset);
        ExFatFillInfo(v, file, se, info);
        info->longNameLength = uint16_t(length);
        if (en->skipHidden && (ExGet16(file + EXFAT_FE_ATTRIBUTES) & 0x2)) {
            offset += 32ull * (count + 1);
            continue;
        }
        const uint64_t pos = offset;
        (void)en->SetPosition(&pos);
        en->resume = 0;
        return api::OK;
    }
    (void)en->SetPosition(&end);
    // Clears the flag SetPosition has just set. The next call then starts at 0x80000018, beyond
    // the largest directory exFAT allows, and ends again.
    en->resume = 0;
    return api::ERR_NOFILEEXISTS;
}

// Each output may be null. Sets are counted by their file entry without the validity checks of
// FindNext, so a damaged set still makes a directory count as non-empty.
api::status_t CDirExFat::GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) {
    if (api::status_t st = Load()) return st;
    if (empty) *empty = 1;
    if (dirCount) *dirCount = 0;
    if (fileCount) *fileCount = 0;
    // If every slot is free there is nothing to read, and the values set above are already the
    // answer.
    if (m_slots.GetBitCount() && m_slots.IsFree(0, m_slots.GetBitCount())) return api::OK;
    for (uint64_t offset = 0; offset + 32 <= m_size;) {
        uint8_t* e = nullptr;
        if (api::status_t st = GetEntry(offset, false, &e)) return st;
        if (e[0] == 0) break;
        if (e[0] != EXFAT_ENTRY_FILE) {
            offset += 32;
            continue;
        }
        if (empty) *empty = 0;
        // With just the empty flag requested, the first file entry settles the result.
        if (!dirCount && !fileCount) break;
        if (ExGet16(e + EXFAT_FE_ATTRIBUTES) & 0x10) {
            if (dirCount) ++*dirCount;
        } else if (fileCount) {
            ++*fileCount;
        }
        // Steps over the secondary entries as well. Even a count of 0 advances by 32 bytes, so the
        // loop ends.
        offset += 32ull * (e[EXFAT_FE_COUNT] + 1);
    }
    return api::OK;
}

// --- information of the directory itself ------------------------------------------------------

api::status_t CDirExFat::GetInfo(FSObjectInfo* info) {
    CFileSystemExFat* v = m_state.volume;
    if (m_state.isDeleted) return api::ERR_NOTBELOWROOT;
    // The root has no entry set in a parent, so its information is made up here, with the mount
    // time standing for its times.
    if (m_isRoot) {
        info->id = 1;
        info->dataSize = info->validSize = info->allocatedSize = m_size;
        info->attributes = 0x4000016;
        info->fsFlags = 0x16;
        info->linkCount = 1;
        info->longName[0] = '.';
        info->longName[1] = 0;
        info->longNameLength = 1;
        info->longNameEncoding = 2;
        info->accessTime = info->writeTime = info->changeTime = v->GetMountTime();
        info->creationTime = 0;
        return api::OK;
    }
    CDirExFat* parent = static_cast<CDirExFat*>(GetParentDir());
    if (!parent) return api::ERR_NOTBELOWROOT;
    // Everything else about a directory lives in its parent, at the offset held in the low half of
    // the id.
    const uint64_t offset = GetId() & 0xFFFFFFFF;
    uint8_t *fe = nullptr, *se = nullptr;
    if (api::status_t st = parent->GetEntry(offset, false, &fe)) return st;
    uint8_t file[32];
    std::memcpy(file, fe, 32);
    if (api::status_t st = parent->GetEntry(offset + 32, false, &se)) return st;
    info->id = GetId();
    ExFatFillInfo(v, file, se, info);
    info->longNameLength = uint16_t(parent->ReadName(offset, info->longName));
    return api::OK;
}

api::status_t CDirExFat::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    // Nothing can be stored for a deleted directory or the root, as neither has an entry. Such
    // requests succeed without effect.
    if (m_state.isDeleted || m_isRoot || !present) return api::OK;
    CDirExFat* parent = static_cast<CDirExFat*>(GetParentDir());
    if (!parent) return api::OK;
    const uint64_t offset = GetId() & 0xFFFFFFFF;
    uint8_t* e = nullptr;
    if (api::status_t st = parent->GetEntry(offset, false, &e)) return st;
    uint8_t copy[32];
    std::memcpy(copy, e, 32);
    // Works on a copy as SetObjectInfo does, but writes to the parent, which also owns the
    // checksum.
    if (!ExFatApplyInfo(copy, info, present)) return api::OK;
    if (api::status_t st = parent->GetEntry(offset, true, &e)) return st;
    std::memcpy(e, copy, 32);
    return parent->StoreChecksum(offset);
}

const void* CDirExFat::GetName(bool shortName, uint8_t* encoding, uint64_t* length) {
    // Null stands for having no name: there are no short names here, and the root and deleted
    // directories have no entry to name them.
    if (shortName || m_state.isDeleted || m_isRoot) return nullptr;
    return CFSObject::GetName(false, encoding, length);
}

} // namespace VORN
