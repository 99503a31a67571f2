// The NTFS directory object: construction on a directory record, name
// look-ups in its $I30 index with stale-entry detection, names of entries
// and opening children.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdir.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

// Implements a directory object on top of a reference-counted file record and that record's index.
// A name is converted to UTF-16 and searched in the index; when the caller asks for the record,
// the entry's 64-bit reference is also checked against it. The open calls then read the names from
// the entry and build a child object with its own reference to the record, so a look-up that
// returned a record must be paired with a Release.
constexpr uint16_t kI30[4] = {'$', 'I', '3', '0'};
constexpr uint32_t kMaxName = 255;
// Only the address of this byte matters: it marks a look-up that hit a stale entry. It must be
// compared and never read as an entry.
uint8_t g_staleEntry;

const uint8_t* KeyOf(const uint8_t* entry) { return entry + NTFS_IE_KEY; }

// UTF-16 units of a $FILE_NAME value into out (NUL-terminated); the count.
uint16_t CopyName(const uint8_t* value, uint16_t* out) {
    // The count is a single byte, so at most 255 units and the NUL are written; out needs room for
    // 256 units unless the caller has limited the length first.
    const uint16_t n = value[NTFS_FN_NAME_LENGTH];
    for (uint16_t i = 0; i < n; ++i) out[i] = NtfsGet16(value + NTFS_FN_NAME + 2 * i);
    out[n] = 0;
    return n;
}

} // namespace

uint8_t* CDirNtfs::StaleEntry() { return &g_staleEntry; }

// The minimum length is tested first because the name length byte lies in the fixed part. Then the
// name must fit: 5 units need NTFS_FN_NAME + 10 bytes, so a key of NTFS_FN_NAME + 8 is refused.
bool CDirNtfs::UsableKey(const uint8_t* entry) {
    const uint32_t length = NtfsGet16(entry + NTFS_IE_KEY_LENGTH);
    return length >= NTFS_MIN_NAME_KEY && NTFS_FN_NAME + 2u * KeyOf(entry)[NTFS_FN_NAME_LENGTH] <= length;
}

api::status_t CDirNtfs::ReturnTo(const uint8_t* key, uint32_t keyLength, uint8_t** entry) {
    // Exact (case-sensitive) search, so that names equal but for case are told apart.
    NtfsCollation exact = m_index->Context(false);
    exact.caseSensitive = 1;
    // Lookup can succeed without an exact match, so the comparison decides. Starting at -1 makes
    // an untouched result count as a mismatch, and an absent key becomes ERR_INCONSISTENT.
    int32_t comparison = -1;
    if (api::status_t st = m_index->Lookup(key, keyLength, &exact, &comparison, entry)) return st;
    return comparison == 0 ? api::OK : API_ERR(m_volume->GetLog(), api::ERR_INCONSISTENT);
}

CDirNtfs::CDirNtfs(api::IMemoryManager* mm, CFileSystemNtfs* volume) : CDir(mm), m_volume(volume) {
    volume->CountOpen(CFileSystemNtfs::kOpenDirs, 1);
    volume->TrackObject(static_cast<CFSObject*>(this), true);
}

CDirNtfs::~CDirNtfs() {
    m_volume->CountOpen(CFileSystemNtfs::kOpenDirs, -1);
    m_volume->TrackObject(static_cast<CFSObject*>(this), false);
    // A count of 1 means this object holds the last reference. The index was opened from the
    // record and the message needs its number, hence the Release comes last.
    if (m_index && m_record && m_record->GetRefCount() <= 1 && m_index->IsDirty() && m_volume->GetLog())
        m_volume->GetLog()->Print(api::LOG_D1, 8, "~CDirNtfs r=%x is dirty", m_record->GetNumber());
    if (m_record) m_record->Release();
}

// The caller keeps its own reference to record and must still release it; the object takes another
// in Init. On failure Destroy gives that one back, and out stays null.
api::status_t CDirNtfs::Create(CFileSystemNtfs* volume, CDirNtfs* parent, CFileRecord* record,
                               const FSObjectInfo* info, bool root, CDirNtfs** out) {
    *out = nullptr;
    auto* dir = New<CDirNtfs>(volume->GetMemoryManager(), volume);
    if (!dir) return API_ERR(volume->GetLog(), api::ERR_NOMEMORY);
    if (api::status_t st = dir->Init(parent, record, info, root)) {
        dir->Destroy();
        return st;
    }
    *out = dir;
    return api::OK;
}

// The name comes from info if given, is empty for the root, or else is the record's own name under
// the parent. A record without such a name still opens, with an empty one.
api::status_t CDirNtfs::Init(CDirNtfs* parent, CFileRecord* record, const FSObjectInfo* info, bool root) {
    api::ILog* log = m_volume->GetLog();
    if (!record->IsDirectory()) return API_ERR(log, api::ERR_WRONGOBJECTKIND);
    record->AddRef();
    m_record = record;
    static const uint16_t kNone = 0;
    api::status_t st;
    if (info) {
        st = CFSObject::Init(parent, api::ENC_UTF16, info->longName, FS_KIND_DIR, info->longNameLength,
                             info->shortNameLength ? info->shortNameEncoding : 0, info->shortName,
                             info->shortNameLength);
    } else if (root) {
        st = CFSObject::Init(parent, api::ENC_UTF16, &kNone, FS_KIND_DIR, 0, 0, nullptr, 0);
    } else {
        const uint32_t parentNumber = parent ? parent->m_record->GetNumber() : 5;
        const uint8_t* value = record->FindNameInParent(parentNumber, nullptr);
        uint16_t name[kMaxName + 1];
        const uint16_t n = value ? CopyName(value, name) : 0;
        st = CFSObject::Init(parent, api::ENC_UTF16, value ? name : &kNone, FS_KIND_DIR, n, 0, nullptr, 0);
    }
    if (st) return API_ERR(log, st);
    return record->OpenIndex(&m_index);
}

// An NTFS file reference holds the record number in the low bits and the sequence number in the
// top 16. Record 0x2A with sequence 3 gives 0x000300000000002A.
uint64_t CDirNtfs::SelfReference() const {
    const uint8_t* b = m_record->GetBase()->GetBuffer();
    return uint64_t{m_record->GetNumber()} | uint64_t{NtfsGet16(b + NTFS_REC_SEQUENCE)} << 48;
}

bool CDirNtfs::IsSystemEntry(const uint8_t* entry) const { return IsSystemRecord(NtfsGet32(entry + NTFS_IE_REFERENCE)); }

// The first 16 MFT records are reserved for metadata. The object id, quota and reparse records
// have no fixed number, so the volume is asked for them.
bool CDirNtfs::IsSystemRecord(uint32_t number) const {
    return number < 16 || number == m_volume->GetObjIdRecord() || number == m_volume->GetQuotaRecord() ||
           number == m_volume->GetReparseRecord();
}

// --- object slots ---

api::status_t CDirNtfs::GetInfo(FSObjectInfo* info) {
    if (!info) return api::ERR_INVALIDARG;
    const uint8_t* b = m_record->GetBase()->GetBuffer();
    uint32_t length = 0;
    const uint8_t* si = m_record->StandardInfo(&length);
    if (!si) return API_ERR(m_volume->GetLog(), api::ERR_INCONSISTENT);
    info->id = m_record->GetNumber();
    info->fsSpecific = NtfsGet16(b + NTFS_REC_SEQUENCE);
    info->linkCount = NtfsGet16(b + NTFS_REC_LINK_COUNT);
    info->creationTime = NtfsGet64(si);
    info->writeTime = NtfsGet64(si + 8);
    info->changeTime = NtfsGet64(si + 16);
    info->accessTime = NtfsGet64(si + 24);
    const uint32_t attributes = NtfsGet32(si + NTFS_SI_ATTRIBUTES);
    info->fsFlags = attributes | NTFS_FILE_ATTR_INDEX;
    // Keeps the low 16 bits except 0x3000 and 0x0010, then adds the directory flag: 0x2012 becomes
    // 0x0002 | FS_ATTR_DIRECTORY.
    info->attributes = (attributes & 0xCFEF) | FS_ATTR_DIRECTORY;
    info->allocatedSize = info->dataSize = 0;
    info->owner = info->group = info->device = 0;
    info->mode = 0;
    return CFSObject::GetInfo(info);
}

api::status_t CDirNtfs::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    (void)m_volume->BeginUpdate();
    const api::status_t st = m_record->SetObjectInfo(info, present);
    // Runs even after a failure, to pair with BeginUpdate; its status counts only when the change
    // itself succeeded.
    const api::status_t end = m_volume->EndUpdate();
    return st ? st : end;
}

uint64_t CDirNtfs::GetId() { return m_record->GetNumber(); }

uint64_t CDirNtfs::GetParentId(uint32_t linkIndex) {
    const uint8_t* value = m_record->GetParentName(linkIndex);
    // Only the low 32 bits of the reference are taken, which drops the sequence number. All ones
    // means there is no link with this index.
    return value ? NtfsGet32(value + NTFS_FN_PARENT) : ~0ull;
}

api::status_t CDirNtfs::Flush(uint32_t release) {
    (void)m_volume->BeginUpdate();
    CFileRecord* parent = m_parent ? static_cast<CDirNtfs*>(m_parent)->m_record : nullptr;
    const api::status_t st = m_record->Flush(parent, release ? 1 : 0);
    // The update is closed before Destroy because it needs m_volume. After a call with release set
    // the object must not be used again.
    const api::status_t end = m_volume->EndUpdate();
    if (release) Destroy();
    return st ? st : end;
}

// The size in bytes of the $I30 attribute of type 0xA0, read from a different header field when it
// is non-resident; 0 when the directory has none.
uint64_t CDirNtfs::QueryState() {
    const uint8_t* h = m_record->FindAttribute(nullptr, nullptr, 0xA0, kI30, 4, nullptr, nullptr);
    if (!h) return 0;
    return h[NTFS_AH_NONRESIDENT] ? NtfsGet64(h + NTFS_AH_DATA_SIZE) : NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
}

api::status_t CDirNtfs::GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) {
    if (!m_index) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (api::ILog* log = m_volume->GetLog()) {
        const uint32_t blocks = m_index->IsLarge() && m_index->GetBlockSize()
                                    ? static_cast<uint32_t>(QueryState() / m_index->GetBlockSize())
                                    : 0;
        log->Print(api::LOG_I, 4, "Total number of indexes: %u", blocks);
    }
    uint32_t dirs = 0, files = 0;
    const api::status_t st = m_index->CountEntries(empty, dirCount ? &dirs : nullptr, fileCount ? &files : nullptr);
    if (dirCount) *dirCount = dirs;
    if (fileCount) *fileCount = files;
    return st;
}

// --- look-ups ---

api::status_t CDirNtfs::LookupEntry(const uint16_t* name, uint32_t length, bool deep, uint8_t** entry,
                                    CFileRecord** record) {
    // Without record, a missing name is OK with a null entry, and the reference is not verified.
    // With record, OK guarantees both results, the caller owns one reference, and a missing name
    // is ERR_NOFILEEXISTS.
    api::ILog* log = m_volume->GetLog();
    *entry = nullptr;
    if (record) *record = nullptr;
    if (length == 0 || length > kMaxName) return API_ERR(log, api::ERR_NAMETOOLONG);
    if (!m_index) return API_ERR(log, api::ERR_INVALIDARG);
    uint8_t raw[2 * kMaxName];
    for (uint32_t i = 0; i < length; ++i) NtfsPut16(raw + 2 * i, name[i]);
    const NtfsCollation context = m_index->Context(true);
    int32_t comparison = -1;
    uint8_t* found = nullptr;
    api::status_t st = m_index->Lookup(raw, length, &context, &comparison, &found);
    // The scan is for a tree search that failed, not for one that found nothing. Memory shortage
    // is passed on as it is.
    if (st && deep && st != api::ERR_NOMEMORY) st = m_index->FindByScan(raw, length, &context, &comparison, &found);
    if (st) return st;
    // A successful search may stop at another entry; only comparison 0 is a hit.
    if (comparison != 0) found = nullptr;
    *entry = found;
    if (!record) return api::OK;
    if (!found) return api::ERR_NOFILEEXISTS;
    const uint32_t number = NtfsGet32(found + NTFS_IE_REFERENCE);
    CFileRecord* r = m_volume->GetFileRecord(number);
    if (!r) return API_ERR(log, api::ERR_NOMEMORY);
    if (!r->GetBase()->GetBuffer()) {
        if (api::status_t load = r->Load(number)) {
            r->Release();
            return API_ERR(log, load);
        }
    }
    const uint8_t* b = r->GetBase()->GetBuffer();
    // A record's sequence number changes on reuse, so the in-use flag alone is not enough: an
    // entry with 0x000300000000002A no longer matches once record 0x2A has sequence 4.
    const uint64_t exact = uint64_t{number} | uint64_t{NtfsGet16(b + NTFS_REC_SEQUENCE)} << 48;
    if ((NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) && NtfsGet64(found + NTFS_IE_REFERENCE) == exact) {
        *record = r;
        return api::OK;
    }
    // The entry names a record that was freed or reused: on a writable
    // volume it is deleted on the spot and the volume marked dirty.
    const bool usable = UsableKey(found);
    if (log) {
        const char* text = usable ? m_volume->NameToText(name, length, nullptr) : "";
        log->Print(api::LOG_D1, 8, "**** orphan directory entry %x (%s)", number, text);
    }
    // DeleteFileName is handed the key, so the key must be complete. With an unusable one or a
    // read-only volume the entry stays and the volume is only marked dirty.
    if (usable && !(m_volume->GetState() & NTFS_STATE_READONLY)) {
        (void)m_volume->BeginUpdate();
        if (log) log->Print(api::LOG_I, 4, "Deleting orphan directory entry");
        // Read now, because found points into the index that DeleteFileName is about to change.
        const uint8_t space = found[NTFS_IE_KEY + NTFS_FN_NAMESPACE];
        if (m_index->DeleteFileName(found + NTFS_IE_KEY) == api::OK) {
            if ((space == NTFS_NS_WIN32 || space == NTFS_NS_DOS) && log)
                log->Print(api::LOG_W, 0, "Paired name should be deleted too");
            // A record reused by another file also makes the entry stale; its bit must stay set,
            // or a live record would be given away.
            if (!(NtfsGet16(b + NTFS_REC_FLAGS) & NTFS_REC_IN_USE) && m_volume->GetMftBitmap() &&
                m_volume->GetMftBitmap()->IsUsed(number, 1)) {
                if (log) log->Print(api::LOG_I, 4, "Mark MFT record %x as free", number);
                m_volume->GetMftBitmap()->MarkFree(number, 1);
            }
        }
        m_volume->MarkVolumeDirty();
        (void)m_volume->EndUpdate();
    } else {
        m_volume->MarkVolumeDirty();
    }
    // The marker together with ERR_NOFILEEXISTS lets Unlink tell a stale entry from a name that is
    // simply missing and report success.
    r->Release();
    *entry = StaleEntry();
    return api::ERR_NOFILEEXISTS;
}

api::status_t CDirNtfs::LookupByName(uint8_t encoding, const void* name, uint64_t length, bool deep,
                                     uint8_t** entry, CFileRecord** record) {
    *entry = nullptr;
    if (record) *record = nullptr;
    if (!name) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (length == 0) return API_ERR(m_volume->GetLog(), api::ERR_NAMETOOLONG);
    CUStr text(m_memMgr);
    if (api::status_t st = text.Assign(encoding & 0x1F, name, static_cast<int64_t>(length),
                                       m_volume->GetStringManager()))
        return API_ERR(m_volume->GetLog(), st);
    return LookupEntry(text.GetBuffer(), text.GetLength(), deep, entry, record);
}

// A file can have its Win32 and DOS names in two separate entries. This entry fills one side; with
// partner set the other comes from the file record, so LONGDO~1.TXT also yields the long name.
api::status_t CDirNtfs::FillNamesFromEntry(const uint8_t* entry, FSObjectInfo* info, bool partner) {
    if (!UsableKey(entry)) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    const uint8_t* key = KeyOf(entry);
    const uint8_t space = key[NTFS_FN_NAMESPACE];
    info->longNameLength = info->shortNameLength = 0;
    info->longName[0] = info->shortName[0] = 0;
    info->longNameEncoding = info->shortNameEncoding = 0;
    if (space > NTFS_NS_BOTH) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDVALUE);
    if (space != NTFS_NS_DOS) {
        info->longNameLength = CopyName(key, info->longName);
        info->longNameEncoding = api::ENC_UTF16;
    }
    if (space == NTFS_NS_DOS || space == NTFS_NS_BOTH) {
        // CopyName does not know the size of its target, so the length is checked here against
        // what shortName may hold.
        if (key[NTFS_FN_NAME_LENGTH] > FS_MAX_SHORT_NAME) return API_ERR(m_volume->GetLog(), api::ERR_NAMETOOLONG);
        info->shortNameLength = CopyName(key, info->shortName);
        info->shortNameEncoding = api::ENC_UTF16;
    }
    // A POSIX name has no partner and a combined one is its own, so neither needs the record.
    // Without partner, a combined name is reported as a long name alone.
    if (space == NTFS_NS_POSIX || space == NTFS_NS_BOTH || !partner) {
        if (!partner && space == NTFS_NS_BOTH) {
            info->shortNameLength = 0;
            info->shortName[0] = 0;
            info->shortNameEncoding = 0;
        }
        return api::OK;
    }
    const uint32_t number = NtfsGet32(entry + NTFS_IE_REFERENCE);
    CFileRecord* r = m_volume->GetFileRecord(number);
    if (!r) return API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
    api::status_t st = r->GetBase()->GetBuffer() ? api::OK : r->Load(number);
    if (st == api::OK) {
        const uint8_t* other = r->FindFileNameByNamespace(space == NTFS_NS_WIN32 ? NTFS_NS_DOS : NTFS_NS_WIN32, nullptr);
        if (other && space == NTFS_NS_WIN32 && other[NTFS_FN_NAME_LENGTH] <= FS_MAX_SHORT_NAME) {
            info->shortNameLength = CopyName(other, info->shortName);
            info->shortNameEncoding = api::ENC_UTF16;
        } else if (other && space == NTFS_NS_DOS) {
            info->longNameLength = CopyName(other, info->longName);
            info->longNameEncoding = api::ENC_UTF16;
        }
    }
    r->Release();
    return st;
}

// --- opening ---

api::status_t CDirNtfs::OpenByRecord(uint32_t number, const FSObjectInfo* info, bool root, CDirNtfs** out) {
    *out = nullptr;
    CFileRecord* r = m_volume->GetFileRecord(number);
    if (!r) return API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
    api::status_t st = r->GetBase()->GetBuffer() ? api::OK : r->Load(number);
    if (st == api::OK) st = Create(m_volume, this, r, info, root, out);
    r->Release();
    return st;
}

api::status_t CDirNtfs::OpenByEntry(const uint8_t* entry, CFileRecord* record, FSObjectInfo* info,
                                    CFSObject** out) {
    *out = nullptr;
    FSObjectInfo local{};
    if (!info) info = &local;
    if (api::status_t st = FillNamesFromEntry(entry, info, true)) return st;
    if (record->IsDirectory()) {
        CDirNtfs* dir = nullptr;
        api::status_t st = Create(m_volume, this, record, info, false, &dir);
        *out = dir;
        return st;
    }
    return OpenFileObject(m_volume, this, record, info, out);
}

api::status_t CDirNtfs::Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) {
    if (!out) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    *out = nullptr;
    uint8_t* entry = nullptr;
    CFileRecord* record = nullptr;
    // Because the record is requested, OK comes with a valid entry and record; no null test is
    // needed.
    if (api::status_t st = LookupByName(encoding, name, length, true, &entry, &record)) return st;
    const api::status_t st = OpenByEntry(entry, record, nullptr, out);
    record->Release();
    return st;
}

api::status_t CDirNtfs::OpenKind(uint8_t encoding, const void* name, uint64_t length, uint8_t kind,
                                 CFSObject** out) {
    // The kind is checked on the record, before an object is built.
    uint8_t* entry = nullptr;
    CFileRecord* record = nullptr;
    if (api::status_t st = LookupByName(encoding, name, length, true, &entry, &record)) return st;
    api::status_t st = api::ERR_NOFILEEXISTS;
    // Any kind other than FS_KIND_DIR matches every non-directory. A name of the wrong kind is
    // reported as not existing.
    if (record->IsDirectory() == (kind == FS_KIND_DIR)) st = OpenByEntry(entry, record, nullptr, out);
    record->Release();
    return st;
}

api::status_t CDirNtfs::OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    if (!out) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    *out = nullptr;
    CFSObject* object = nullptr;
    // The kind test inside OpenKind is what makes the downcast below valid; a failed open leaves
    // object null, which casts to null.
    const api::status_t st = OpenKind(encoding, name, length, FS_KIND_DIR, &object);
    *out = static_cast<CDir*>(object);
    return st;
}

api::status_t CDirNtfs::OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    if (!out) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    *out = nullptr;
    CFSObject* object = nullptr;
    const api::status_t st = OpenKind(encoding, name, length, FS_KIND_FILE, &object);
    *out = static_cast<CFile*>(object);
    return st;
}

api::status_t CDirNtfs::GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id, uint32_t) {
    if (!id) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    uint8_t* entry = nullptr;
    // No record is requested, so the answer comes from the index alone, without the scan and
    // without the stale-entry check.
    if (api::status_t st = LookupByName(encoding, name, length, false, &entry, nullptr)) return st;
    if (!entry) return api::ERR_NOFILEEXISTS;
    *id = NtfsGet32(entry + NTFS_IE_REFERENCE);
    return api::OK;
}

api::status_t CDirNtfs::GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) {
    if (!info) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    uint8_t* entry = nullptr;
    if (api::status_t st = LookupByName(encoding, name, length, false, &entry, nullptr)) return st;
    if (!entry) return api::ERR_NOFILEEXISTS;
    if (api::status_t st = FillNamesFromEntry(entry, info, true)) return st;
    return m_volume->GetEntryInfo(entry, info);
}

api::status_t CDirNtfs::SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                      uint32_t present) {
    if (!info) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    uint8_t* entry = nullptr;
    CFileRecord* record = nullptr;
    if (api::status_t st = LookupByName(encoding, name, length, false, &entry, &record)) return st;
    api::status_t st = record->SetObjectInfo(info, present);
    // A count of 1 means only this call holds the record, so it is written before being let go.
    // Otherwise the change stays in the shared record, unflushed here.
    if (st == api::OK && record->GetRefCount() == 1) st = record->Flush(m_record, 0);
    record->Release();
    return st;
}

} // namespace VORN
