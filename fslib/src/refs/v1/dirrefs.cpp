// Directories of a ReFS v1 volume and their enumeration.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refs1cursor.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1file.h"
#include "fslib/refs1volume.h"
#include "fslib/refsobject.h"
#include "fslib/refsstatus.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

// Look-up: the bare name compared through the volume's upcase table.
constexpr uint32_t kLookupFlags = 0x98000;
constexpr uint32_t kDirectoryFlags = FS_ATTR_DOS_FAMILY | FS_ATTR_DIRECTORY;
constexpr uint32_t kDirectoryMask = 0xEBFFFFEF;
constexpr uint32_t kMinEntryKey = 6, kMaxEntryKey = 515;
constexpr uint64_t kSkipHidden = 0x4;

// An open's context work kept and the object handed out, or on failure
// undone; the context is ready for the next call either way.
api::status_t EndOpen(CmsTrCtx1* ctx, api::status_t st, CFSObject* object, CFSObject** out) {
    if (st) {
        ctx->Abort();
        ctx->Reset();
        return st;
    }
    st = ctx->Commit(false);
    ctx->Reset();
    if (st) return st;
    *out = object;
    return api::OK;
}

} // namespace

api::status_t RefsParseDirEntry1(const CmsRow& row, CmsDirEntry1* out) {
    if (row.keyLength < 4 || api::GetLe16(row.key) != REFS1_ROW_NAME) return api::ERR_NOFILEEXISTS;
    const uint32_t units = (row.keyLength - 4) / 2;
    if (!units || units > REFS1_MAX_NAME_UNITS || (row.keyLength & 1)) return api::ERR_NOFILEEXISTS;
    CmsDirEntry1 e{};
    e.kind = api::GetLe16(row.key + 2);
    e.name = row.key + 4;
    e.nameUnits = units;
    const uint8_t* v = row.value;
    if (e.kind == REFS1_ENTRY_FILE) {
        // The id is read at +80 and the size at +104 of the value.
        if (row.valueLength < REFS1_FILE_ENTRY_MIN) return REFS_TOO_SHORT;
        const uint8_t* s = v + REFS1_FILE_ENTRY_STDINFO;
        for (uint32_t i = 0; i < 4; ++i) e.times[i] = api::GetLe64(s, 8 * i);
        e.attributes = api::GetLe32(s, 32);
        e.directoryId = api::GetLe64(s, 40);
        e.fileNumber = api::GetLe64(s, 48);
        e.dataSize = api::GetLe64(s, 64);
        e.allocatedSize = e.dataSize;
        // No file has id (0, 0): a row whose creation never got as far as
        // its standard information, which a new file of the name takes over.
        if (!e.directoryId && !e.fileNumber) return api::ERR_NOFILEEXISTS;
    } else if (e.kind == REFS1_ENTRY_DIRECTORY) {
        if (row.valueLength < REFS1_DIRLINK_BYTES) return REFS_TOO_SHORT;
        if (RefsParseDirLink1(v, row.valueLength, &e.directoryId) != api::OK) return api::ERR_NOFILEEXISTS;
        for (uint32_t i = 0; i < 4; ++i) e.times[i] = api::GetLe64(v, 16 + 8 * i);
        e.allocatedSize = api::GetLe64(v, 48);
        e.dataSize = e.allocatedSize;
        e.attributes = api::GetLe32(v, 64);
    } else {
        return api::ERR_NOFILEEXISTS;
    }
    *out = e;
    return api::OK;
}

bool RefsIsBlankFileRow1(const CmsRow& row) {
    if (row.keyLength < 4 || api::GetLe16(row.key) != REFS1_ROW_NAME || api::GetLe16(row.key + 2) != REFS1_ENTRY_FILE)
        return false;
    if (row.valueLength < REFS1_FILE_ENTRY_MIN) return false;
    const uint8_t* s = row.value + REFS1_FILE_ENTRY_STDINFO;
    return api::GetLe64(s, 40) == 0 && api::GetLe64(s, 48) == 0;
}

void RefsFillEntryInfo1(const CmsDirEntry1& e, FSObjectInfo* info) {
    info->id = RefsPackFileId1(e.directoryId, e.kind == REFS1_ENTRY_DIRECTORY ? 0 : e.fileNumber);
    info->creationTime = e.times[0];
    info->writeTime = e.times[1];
    info->changeTime = e.times[2];
    info->accessTime = e.times[3];
    info->allocatedSize = e.allocatedSize;
    info->dataSize = e.dataSize;
    info->validSize = e.dataSize;
    // The entry's kind says what it is: a stored 0x10 makes no file a
    // directory (it is dropped whenever the record is loaded).
    info->attributes = e.kind == REFS1_ENTRY_DIRECTORY ? (e.attributes & kDirectoryMask) | kDirectoryFlags
                                                       : (e.attributes & ~FS_ATTR_DIRECTORY) | FS_ATTR_DOS_FAMILY;
    info->linkCount = 1;
    const uint32_t n = e.nameUnits < 256 ? e.nameUnits : 256;
    for (uint32_t i = 0; i < n; ++i) info->longName[i] = api::GetLe16(e.name + 2 * i);
    info->longName[n] = 0;
    info->longNameLength = uint16_t(n);
    info->longNameEncoding = api::ENC_UTF16;
    info->shortNameLength = 0;
    info->shortName[0] = 0;
    info->shortNameEncoding = 0;
}

CDirRefs1::CDirRefs1(api::IMemoryManager* mm, CFileSystemRefs1* volume) : CDir(mm), m_volume(volume) {}

CDirRefs1::~CDirRefs1() {
    while (CmsSavedPosition1* r = m_positions) {
        m_positions = r->next;
        if (r->key) m_memMgr->Free(r->key);
        m_memMgr->Free(r);
    }
    if (m_node) {
        if (m_node->owner == this) m_node->owner = nullptr;
        m_volume->ReleaseNode(m_node);
    }
}

void CDirRefs1::Destroy() { Delete(this); }

void CDirRefs1::FreePosition(CmsSavedPosition1* record) {
    for (CmsSavedPosition1** p = &m_positions; *p; p = &(*p)->next)
        if (*p == record) {
            *p = record->next;
            break;
        }
    if (record->key) m_memMgr->Free(record->key);
    m_memMgr->Free(record);
}

uint32_t CDirRefs1::SavedPositions() const {
    uint32_t n = 0;
    for (CmsSavedPosition1* r = m_positions; r; r = r->next) ++n;
    return n;
}

CmsSavedPosition1* CDirRefs1::NewPosition() {
    // Enumerators given up early leave positions behind: past the bound the
    // oldest one nobody uses goes.
    CmsSavedPosition1* oldest = nullptr;
    uint32_t count = 0;
    for (CmsSavedPosition1* r = m_positions; r; r = r->next) {
        ++count;
        if (!r->uses) oldest = r;
    }
    if (count >= kMostPositions && oldest) FreePosition(oldest);
    auto* r = static_cast<CmsSavedPosition1*>(m_memMgr->Alloc(sizeof(CmsSavedPosition1), api::MEM_ZERO));
    if (!r) return nullptr;
    r->uses = 1;
    r->next = m_positions;
    m_positions = r;
    return r;
}

CmsSavedPosition1* CDirRefs1::FindPosition(uint64_t position) const {
    for (CmsSavedPosition1* r = m_positions; r; r = r->next)
        if (r->position == position && r->key) return r;
    return nullptr;
}

void CDirRefs1::LeavePosition(CmsSavedPosition1* record, bool atEnd, uint64_t position) {
    if (!record) return;
    if (record->uses) --record->uses;
    if (!atEnd) {
        record->position = position;
        // Only the newest record of a position is ever found again.
        for (CmsSavedPosition1* r = m_positions; r;) {
            CmsSavedPosition1* next = r->next;
            if (r != record && !r->uses && r->position == position) FreePosition(r);
            r = next;
        }
        return;
    }
    if (!record->uses) FreePosition(record);
}

api::status_t CDirRefs1::Bind(CRefsNode1* node, CDirRefs1* parent, const uint16_t* name, uint32_t units) {
    if (m_node || !node) return api::ERR_INVALIDARG;
    // An object named under its parent already (a creation names it first)
    // keeps that.
    if (parent && GetParentDir() != parent) {
        if (api::status_t st = Init(parent, api::ENC_UTF16, name, FS_KIND_DIR, units, 0, nullptr, 0)) return st;
    } else if (!parent) {
        m_kind = FS_KIND_DIR;
    }
    ++node->refs;
    m_node = node;
    node->owner = this;
    return api::OK;
}

api::status_t CDirRefs1::Adopt(CDirRefs1* parent, const uint16_t* name, uint32_t units) {
    if (!m_node || !parent || !parent->m_node || GetParentDir()) return api::ERR_INVALIDARG;
    if (api::status_t st = m_node->SetName(name, units)) return st;
    if (api::status_t st = Init(parent, api::ENC_UTF16, name, FS_KIND_DIR, units, 0, nullptr, 0)) return st;
    if (!m_node->parent) {
        ++parent->m_node->refs;
        m_node->parent = parent->m_node;
    }
    return api::OK;
}

void CDirRefs1::Detach() {
    if (!m_node) return;
    if (m_node->owner == this) m_node->owner = nullptr;
    m_node = nullptr;
}

api::status_t CDirRefs1::Lookup(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units, CmsDirEntry1* out,
                                CmsRowBuffer* row) {
    if (!units || units > REFS1_MAX_NAME_UNITS) return api::ERR_NAMETOOLONG;
    if (!m_node || !m_node->children) return api::ERR_NOFILEEXISTS;
    uint8_t key[2 * REFS1_MAX_NAME_UNITS];
    for (uint32_t i = 0; i < units; ++i) api::PutLe16(key + 2 * i, name[i]);
    api::status_t st = m_node->children->FindRow(ctx, {2 * units, key}, row, kLookupFlags);
    if (st == REFS_NOT_FOUND) return api::ERR_NOFILEEXISTS;
    if (st) return st;
    return RefsParseDirEntry1(row->View(), out);
}

api::status_t CDirRefs1::GetInfo(FSObjectInfo* info) {
    if (!info) return api::ERR_INVALIDARG;
    static_cast<void>(CFSObject::GetInfo(info));
    info->id = GetId();
    info->linkCount = 1;
    if (!m_node) {
        info->attributes = FS_ATTR_DIRECTORY;
        return api::OK;
    }
    const CmsStdInfo1& s = m_node->info;
    info->creationTime = s.times[0];
    info->writeTime = s.times[1];
    info->changeTime = s.times[2];
    info->accessTime = s.times[3];
    info->allocatedSize = s.allocatedSize;
    info->dataSize = s.dataSize;
    info->validSize = s.dataSize;
    info->attributes = (s.attributes & kDirectoryMask) | kDirectoryFlags;
    return api::OK;
}

api::status_t CDirRefs1::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    if (!info) return api::ERR_INVALIDARG;
    if (!m_node || !m_node->attributes) return api::ERR_INVALIDARG;
    if (m_volume->ReadOnly()) return api::ERR_WRITEPROTECTED;
    const CmsStdInfo1 before = m_node->info;
    api::status_t st = m_node->ApplyInfo(*info, present, m_volume->Now());
    if (!st) st = m_volume->WriteNodeInFrame(m_node);
    // What could not be written is not kept either.
    if (st) m_node->info = before;
    return st;
}

uint64_t CDirRefs1::GetId() {
    return m_node ? m_node->packedId : RefsPackFileId1(REFS1_ROOT_DIRECTORY_ID, 0);
}

api::status_t CDirRefs1::Flush(uint32_t release) {
    // A holder by id lets go: the object goes only with its last reference;
    // the root and the metadata directory stay with the mount.
    if (release && GetIdRefCount() > 0)
        return ReleaseIdRef(this == m_volume->GetRoot() || this == m_volume->MetadataDirectory());
    api::status_t st = api::OK;
    if (m_node && m_node->changed) st = m_volume->WriteNodeBack(m_node);
    if (release) Destroy();
    return st;
}

api::status_t CDirRefs1::ListEa(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CDirRefs1::GetEa(const char*, uint64_t, void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CDirRefs1::SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}
api::status_t CDirRefs1::ReadLink(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }

api::status_t CDirRefs1::Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) {
    return OpenChild(encoding, name, length, 0, out);
}

api::status_t CDirRefs1::OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    if (!out) return api::ERR_INVALIDARG;
    CFSObject* o = nullptr;
    const api::status_t st = OpenChild(encoding, name, length, REFS1_ENTRY_DIRECTORY, &o);
    *out = static_cast<CDirRefs1*>(o);
    return st;
}

api::status_t CDirRefs1::OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    if (!out) return api::ERR_INVALIDARG;
    CFSObject* o = nullptr;
    const api::status_t st = OpenChild(encoding, name, length, REFS1_ENTRY_FILE, &o);
    *out = static_cast<CFileRefs1*>(o);
    return st;
}

// A file's object: the one open on its node already, or a new one.
api::status_t CDirRefs1::OpenFileObject(const CmsDirEntry1& e, const uint16_t* name, uint32_t units,
                                        CFSObject** out) {
    CRefsNode1* node = nullptr;
    api::status_t st = m_volume->GetObjectNode(e.directoryId, e.fileNumber, &node);
    if (st) return st;
    if (node->owner) {
        // A file has one name: an object open on it under another parent
        // means a damaged row names it here too.
        st = node->owner->GetParentDir() == this ? api::OK : REFS_DISK_CORRUPT;
        if (!st) *out = node->owner;
        m_volume->ReleaseNode(node);
        return st;
    }
    auto* file = CFSObject::New<CFileRefs1>(m_memMgr, m_volume);
    st = file ? file->Init(node, this, name, units, false) : api::ERR_NOMEMORY;
    if (st) {
        // Its reads end here; what the failed open made goes unwritten.
        m_volume->Context()->Abort();
        if (file) file->Destroy();
        m_volume->ReleaseNode(node, true);
        return st;
    }
    m_volume->ReleaseNode(node);
    *out = file;
    return api::OK;
}

api::status_t CDirRefs1::OpenChild(uint8_t encoding, const void* name, uint64_t length, uint16_t kind,
                                   CFSObject** out) {
    if (!out) return api::ERR_INVALIDARG;
    *out = nullptr;
    if (!m_node) return api::ERR_NOFILEEXISTS;
    CUStr n(m_memMgr);
    if (api::status_t st = n.Assign(encoding, name, static_cast<int64_t>(length), m_volume->GetStringManager()))
        return st;
    CmsTrCtx1* ctx = m_volume->Context();
    CmsRowBuffer row(m_memMgr);
    CmsDirEntry1 e{};
    api::status_t st = Lookup(ctx, n.GetBuffer(), n.GetLength(), &e, &row);
    if (!st && kind && e.kind != kind) st = api::ERR_NOFILEEXISTS;
    if (!st && e.kind == REFS1_ENTRY_FILE) {
        CFSObject* file = nullptr;
        st = OpenFileObject(e, n.GetBuffer(), n.GetLength(), &file);
        return EndOpen(ctx, st, file, out);
    }
    CDirRefs1* child = nullptr;
    bool made = false;
    if (!st) st = m_volume->OpenDirectoryObject(e.directoryId, this, n.GetBuffer(), n.GetLength(), &child, &made);
    const bool kept = child && (child == m_volume->GetRoot() || child == m_volume->MetadataDirectory());
    // One opened by id before has no parent yet: this is where it lives.
    if (!st && !made && !kept && !child->GetParentDir()) st = child->Adopt(this, n.GetBuffer(), n.GetLength());
    // A directory has one link: one open already under another parent, and
    // the two the volume keeps open (the root and the metadata directory,
    // which no row links), are named by a damaged row.
    if (!st && !made &&
        (child->GetParentDir() != this || child == m_volume->GetRoot() || child == m_volume->MetadataDirectory())) {
        child = nullptr;
        st = REFS_DISK_CORRUPT;
    }
    return EndOpen(ctx, st, child, out);
}


api::status_t CDirRefs1::OpenEnumerator(CEntryNumerator** out, uint64_t options) {
    if (!out) return api::ERR_INVALIDARG;
    *out = nullptr;
    if (!m_node) return api::ERR_NOFILEEXISTS;
    *out = CEntryNumerator::New<CReFsEntryNumerator1>(m_memMgr, this, (options & kSkipHidden) != 0);
    return *out ? api::OK : api::ERR_NOMEMORY;
}

api::status_t CDirRefs1::FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) {
    if (!enumerator || !info) return api::ERR_INVALIDARG;
    if (!m_node) return api::ERR_NOFILEEXISTS;
    CmsTrCtx1* ctx = m_volume->Context();
    const api::status_t st = static_cast<CReFsEntryNumerator1*>(enumerator)->Next(ctx, info);
    if (st == api::OK || st == api::ERR_NOFILEEXISTS) static_cast<void>(ctx->Commit(false));
    else ctx->Abort();
    ctx->Reset();
    return st;
}

api::status_t CDirRefs1::GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) {
    if (!info) return api::ERR_INVALIDARG;
    if (!m_node) return api::ERR_NOFILEEXISTS;
    CUStr n(m_memMgr);
    if (api::status_t st = n.Assign(encoding, name, static_cast<int64_t>(length), m_volume->GetStringManager()))
        return st;
    CmsTrCtx1* ctx = m_volume->Context();
    CmsRowBuffer row(m_memMgr);
    CmsDirEntry1 e{};
    const api::status_t st = Lookup(ctx, n.GetBuffer(), n.GetLength(), &e, &row);
    if (!st) RefsFillEntryInfo1(e, info);
    if (st) ctx->Abort();
    else static_cast<void>(ctx->Commit(false));
    ctx->Reset();
    return st;
}

api::status_t CDirRefs1::GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) {
    if (empty) *empty = 1;
    if (dirCount) *dirCount = 0;
    if (fileCount) *fileCount = 0;
    if (!m_node || !m_node->children) return api::OK;
    CmsTrCtx1* ctx = m_volume->Context();
    CmsBPlusTable1* table = m_node->children;
    CmsMatchAllCursor1 cursor(m_memMgr);
    const uint8_t start[4]{};
    cursor.Retarget(ctx, table, {sizeof(start), start}, nullptr);
    CmsRowBuffer row(m_memMgr);
    api::status_t st;
    while ((st = table->ReadNext(ctx, &cursor, REFS1_CURSOR_FORWARD, &row, 0)) == api::OK) {
        const CmsRow& r = row.View();
        if (r.keyLength < 4 || api::GetLe16(r.key) != REFS1_ROW_NAME) continue;
        const uint16_t kind = api::GetLe16(r.key + 2);
        if (kind != REFS1_ENTRY_FILE && kind != REFS1_ENTRY_DIRECTORY) continue;
        if (RefsIsBlankFileRow1(r)) continue;
        if (empty) *empty = 0;
        if (kind == REFS1_ENTRY_DIRECTORY && dirCount) ++*dirCount;
        if (kind == REFS1_ENTRY_FILE && fileCount) ++*fileCount;
        if (!dirCount && !fileCount) break;
    }
    table->CloseCursor(ctx, &cursor);
    cursor.Retarget(ctx, nullptr, {}, nullptr);
    if (st == REFS_END_OF_WALK || st == REFS_NOT_FOUND) st = api::OK;
    if (st) ctx->Abort();
    else static_cast<void>(ctx->Commit(false));
    ctx->Reset();
    return st;
}

uint64_t CDirRefs1::QueryState() { return m_node ? m_node->info.dataSize : 0; }

CReFsEntryNumerator1::CReFsEntryNumerator1(api::IMemoryManager* mm, CDirRefs1* dir, bool skipHidden)
    : CEntryNumerator(mm), m_dir(dir), m_skipHidden(skipHidden) {}

// The position record stays with the directory: a later enumerator may go
// on from it, unless this one came to the end.
CReFsEntryNumerator1::~CReFsEntryNumerator1() { m_dir->LeavePosition(m_record, m_atEnd, m_position); }

void CReFsEntryNumerator1::Destroy() { Delete(this); }

// Goes on after the row a destroyed enumerator of the same directory object
// read last; an unknown position changes nothing.
api::status_t CReFsEntryNumerator1::SetPosition(const uint64_t* position) {
    if (!position) return api::ERR_INVALIDARG;
    CmsSavedPosition1* r = m_dir->FindPosition(*position);
    if (!r) return api::OK;
    // Taken before this enumerator's own record is left: leaving it may
    // free unused records of the same position.
    ++r->uses;
    m_dir->LeavePosition(m_record, false, m_position);
    m_record = r;
    m_position = *position;
    m_returned = *position + 1;
    m_atEnd = false;
    return api::OK;
}

// The walk goes on where it is: a restart comes from a new enumerator.
void CReFsEntryNumerator1::Reset() {}

api::status_t CReFsEntryNumerator1::Remember(const CmsRow& row) {
    if (!m_record && !(m_record = m_dir->NewPosition())) return api::ERR_NOMEMORY;
    auto* key = static_cast<uint8_t*>(m_memMgr->Alloc(row.keyLength ? row.keyLength : 1, 0));
    if (!key) return api::ERR_NOMEMORY;
    std::memcpy(key, row.key, row.keyLength);
    if (m_record->key) m_memMgr->Free(m_record->key);
    m_record->key = key;
    m_record->keyLength = row.keyLength;
    return api::OK;
}

api::status_t CReFsEntryNumerator1::Next(CmsTrCtx1* ctx, FSObjectInfo* info) {
    CRefsNode1* node = m_dir->Node();
    if (m_atEnd || !node || !node->children) return api::ERR_NOFILEEXISTS;
    CmsBPlusTable1* table = node->children;
    const bool root = node->directoryId == REFS1_ROOT_DIRECTORY_ID && node->IsDirectory();
    const uint8_t start[4]{};
    CmsRowBuffer row(m_memMgr);
    // Each call starts a cursor at the last key read: the walk holds no
    // position in the table between calls, so changes in between cannot
    // leave it pointing into a node that moved.
    CmsMatchAllCursor1 cursor(m_memMgr);
    const uint8_t* lastKey = m_record ? m_record->key : nullptr;
    uint32_t lastLength = m_record ? m_record->keyLength : 0;
    cursor.Retarget(ctx, table, lastKey ? CmsKey1{lastLength, lastKey} : CmsKey1{sizeof(start), start}, nullptr);
    api::status_t st = api::OK;
    bool passedLast = false;
    for (;;) {
        st = table->ReadNext(ctx, &cursor, REFS1_CURSOR_FORWARD, &row, 0);
        if (st) break;
        const CmsRow& r = row.View();
        // The row the last call returned comes first again, once; a cursor
        // that does not move on is damage, not a walk without end.
        if (lastKey && r.keyLength == lastLength && std::memcmp(r.key, lastKey, lastLength) == 0) {
            if (passedLast) {
                st = REFS_DISK_CORRUPT;
                break;
            }
            passedLast = true;
            continue;
        }
        if ((st = Remember(r)) != api::OK) break;
        // From here a row read again means a cursor that does not move on.
        lastKey = m_record->key;
        lastLength = m_record->keyLength;
        passedLast = true;
        if (r.keyLength < kMinEntryKey || r.keyLength > kMaxEntryKey || api::GetLe16(r.key) != REFS1_ROW_NAME) continue;
        CmsDirEntry1 e{};
        if ((st = RefsParseDirEntry1(r, &e)) == api::ERR_NOFILEEXISTS) continue;
        if (st) break;
        if (m_skipHidden && (e.attributes & FS_ATTR_HIDDEN)) continue;
        if (root && e.nameUnits == REFS1_ORPHAN_UNITS) {
            bool orphan = true;
            for (uint32_t i = 0; i < REFS1_ORPHAN_UNITS; ++i) orphan = orphan && api::GetLe16(e.name + 2 * i) == REFS1_ORPHAN_NAME[i];
            if (orphan) continue;
        }
        RefsFillEntryInfo1(e, info);
        m_position = m_returned++;
        break;
    }
    table->CloseCursor(ctx, &cursor);
    cursor.Retarget(ctx, nullptr, {}, nullptr);
    if (st == REFS_END_OF_WALK || st == REFS_NOT_FOUND) {
        m_atEnd = true;
        return api::ERR_NOFILEEXISTS;
    }
    return st;
}

} // namespace VORN
