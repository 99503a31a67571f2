/*
 * Keeps the tree of open files and directories in memory. Each object owns its long and short name
 * buffers and hangs by one embedded link on its parent's list of open files or open directories;
 * searches, walks, flushes and path building follow these lists. References decide how long an
 * object stays: giving back the last one first closes idle objects below it, then the object
 * through its parent, then the parent too if nothing holds that any more. Loops that may lose the
 * current object read its next link beforehand.
 */
#include <cstring>
#include "fslib/fsobject.h"
#include "closeidle.h"
#include "fsname.h"

namespace VORN {

namespace {

// New links go in right after the head, so a list runs newest first. The head must already be
// circular because head->next is dereferenced, and head->next is replaced last because the lines
// before it still need the old first link.
void LinkAtHead(FsLink* head, FsLink* link) {
    link->next = head->next;
    link->prev = head;
    head->next->prev = link;
    head->next = link;
}

// A head whose next is null counts as empty, just like one that points to itself.
bool ListEmpty(const FsLink* head) { return head->next == nullptr || head->next == head; }

} // namespace

CFSObject::CFSObject(api::IMemoryManager* mm)
    : UMemBased(mm), m_parent(nullptr), m_refCount(0), m_idRefCount(0), m_longName(nullptr), m_shortName(nullptr),
      m_longLength(0), m_shortLength(0), m_kind(0), m_longEncoding(0), m_shortEncoding(0) {
    // A link pointing at itself means "on no list", and a head pointing at itself means "no
    // children". Unlink, Init and ListEmpty test for exactly this state.
    m_link.next = m_link.prev = &m_link;
    m_openFiles.next = m_openFiles.prev = &m_openFiles;
    m_openDirs.next = m_openDirs.prev = &m_openDirs;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    // Fixes the memory manager pointer one pointer size into the object; a field placed before it
    // stops the build.
    static_assert(offsetof(CFSObject, m_memMgr) == sizeof(void*));
#pragma GCC diagnostic pop
}

// The two child lists are not touched here. Children still linked would keep pointers to heads
// inside this object, so they have to be closed or detached before it goes.
CFSObject::~CFSObject() {
    FreeLongName();
    FreeShortName();
    Unlink();
}

// Valid only for the m_link of an object. A list head is embedded at another offset, so loops
// compare with the head before they convert a link.
CFSObject* CFSObject::FromLink(const FsLink* link) {
    // The link is a plain member of a class without virtual bases, so its
    // offset is fixed even though the class is not standard-layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    constexpr size_t off = offsetof(CFSObject, m_link);
#pragma GCC diagnostic pop
    return reinterpret_cast<CFSObject*>(reinterpret_cast<uintptr_t>(link) - off);
}

FsLink* CFSObject::ListFor(uint8_t kind) {
    if (kind == FS_KIND_FILE) return &m_openFiles;
    if (kind == FS_KIND_DIR) return &m_openDirs;
    return nullptr;
}

// May be called repeatedly, since the link points to itself afterwards. m_parent stays as it was;
// callers that change the parent set it themselves.
void CFSObject::Unlink() {
    if (m_link.next && m_link.next != &m_link) {
        m_link.prev->next = m_link.next;
        m_link.next->prev = m_link.prev;
    }
    m_link.next = m_link.prev = &m_link;
}

void CFSObject::FreeLongName() {
    if (m_longName) m_memMgr->Free(m_longName);
    m_longName = nullptr;
    m_longLength = 0;
    m_longEncoding = 0;
}

void CFSObject::FreeShortName() {
    if (m_shortName) m_memMgr->Free(m_shortName);
    m_shortName = nullptr;
    m_shortLength = 0;
    m_shortEncoding = 0;
}

// --- names --------------------------------------------------------------------------------

api::status_t CFSObject::Init(CDir* parent, uint8_t longEncoding, const void* longName, uint8_t kind,
                              uint64_t longLength, uint8_t shortEncoding, const void* shortName,
                              uint64_t shortLength) {
    // Checked before anything changes. It also guarantees that ListFor below gives a list, which
    // LinkAtHead needs.
    if (kind != FS_KIND_DIR && kind != FS_KIND_FILE) return api::ERR_WRONGKIND;
    // A repeated Init with the same parent and kind leaves the object at its place in the list and
    // only replaces the names.
    const bool linked = m_link.next && m_link.next != &m_link;
    if (m_parent != parent || !linked || m_kind != kind) {
        Unlink();
        m_kind = kind;
        m_parent = parent;
        if (parent) LinkAtHead(parent->ListFor(kind), &m_link);
    }
    // The object is linked by now and stays linked if a name fails, so the caller has to deal with
    // a half set up child.
    if (api::status_t st = SetLongName(longEncoding, longName, longLength)) return st;
    return SetShortName(shortEncoding, shortName, shortLength);
}

// The old name is freed before the new one is copied, so name must not point into this object's
// own long name. The argument checks come first and leave the old name in place; a failed
// allocation leaves the object with no long name.
api::status_t CFSObject::SetLongName(uint8_t encoding, const void* name, uint64_t length) {
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 0) return api::ERR_UNKNOWNENCODING;
    if (!name) return api::ERR_INVALIDARG;
    if (length > FS_MAX_LONG_NAME) return api::ERR_NAMETOOLONG;
    FreeLongName();
    auto* buf = static_cast<uint8_t*>(m_memMgr->Alloc((length + 1) * unit, 0));
    if (!buf) return api::ERR_NOMEMORY;
    std::memcpy(buf, name, length * unit);
    // The terminator is one whole unit, two zero bytes for a 16-bit name, and is not counted in
    // m_longLength.
    std::memset(buf + length * unit, 0, unit);
    m_longName = buf;
    m_longEncoding = encoding;
    m_longLength = static_cast<uint16_t>(length);
    return api::OK;
}

// Takes ownership without a copy or a check. The buffer must come from this object's memory
// manager, because FreeLongName gives it back there.
void CFSObject::AdoptLongName(uint8_t encoding, void* name, uint16_t length) {
    FreeLongName();
    m_longName = name;
    m_longEncoding = encoding;
    m_longLength = length;
}

// Unlike SetLongName, an unusable name is not an error: the old short name is already gone, and
// the object carries on without one. Only a failed allocation is reported.
api::status_t CFSObject::SetShortName(uint8_t encoding, const void* name, uint64_t length) {
    FreeShortName();
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 0 || !name || length > FS_MAX_SHORT_NAME) return api::OK; // kept without a short name
    auto* buf = static_cast<uint8_t*>(m_memMgr->Alloc((length + 1) * unit, 0));
    if (!buf) return api::ERR_NOMEMORY;
    std::memcpy(buf, name, length * unit);
    std::memset(buf + length * unit, 0, unit);
    m_shortName = buf;
    m_shortEncoding = encoding;
    m_shortLength = static_cast<uint16_t>(length);
    return api::OK;
}

// The pointer leads into the object's own buffer and holds only until that name is replaced or the
// object is destroyed. Without a name it is null, with length 0.
const void* CFSObject::GetNameRef(uint8_t* encoding, bool shortName, uint64_t* length) const {
    if (shortName) {
        if (encoding) *encoding = m_shortEncoding;
        if (length) *length = m_shortLength;
        return m_shortName;
    }
    if (encoding) *encoding = m_longEncoding;
    if (length) *length = m_longLength;
    return m_longName;
}

// Compares with the long name only, unit by unit and with case significant. A plain mismatch
// answers ERR_DECODE, and so does an object without a long name; a failed conversion passes its
// own status on.
api::status_t CFSObject::CompareName(api::IStringManager* sm, uint8_t encoding, const void* name,
                                     uint64_t length) {
    if (!name || length == 0) return api::ERR_INVALIDARG;
    if (FsNameUnitSize(encoding) == 0) return api::ERR_UNKNOWNENCODING;
    const uint32_t unit = FsNameUnitSize(m_longEncoding);
    if (!m_longName || unit == 0) return api::ERR_DECODE;
    if ((encoding & 0x1F) == (m_longEncoding & 0x1F)) {
        // Case bits alone change no unit.
        if (length == m_longLength && std::memcmp(m_longName, name, length * unit) == 0) return api::OK;
        return api::ERR_DECODE;
    }
    // The string manager is needed only from here on, so names in the same encoding compare
    // without one.
    if (!sm) return api::ERR_INVALIDARG;
    const uint64_t bytes = 2 * length + 2;
    void* buf = m_memMgr->Alloc(bytes, 0);
    if (!buf) return api::ERR_NOMEMORY;
    uint64_t converted = 0;
    // The given name is converted to the stored encoding, not the other way round. The capacity is
    // passed in units: a name of length 5 gets 12 bytes, which is 6 units of 16 bits.
    api::status_t st = sm->Convert(encoding & 0x1F, name, length, m_longEncoding & 0x1F, buf, bytes / unit,
                                   &converted);
    if (st == api::OK)
        st = (converted == m_longLength && std::memcmp(m_longName, buf, converted * unit) == 0) ? api::OK
                                                                                             : api::ERR_DECODE;
    m_memMgr->Free(buf);
    return st;
}

// A selector of 0 searches the open files, a positive one the open directories, a negative one
// both with files first. Only direct children are looked at, and any status but OK from
// CompareName, even a lack of memory, counts as no match.
CFSObject* CFSObject::FindOpenChild(api::IStringManager* sm, uint8_t encoding, const void* name, uint64_t length,
                                    int32_t selector) {
    FsLink* lists[2] = {nullptr, nullptr};
    if (selector == 0)
        lists[0] = &m_openFiles;
    else if (selector > 0)
        lists[0] = &m_openDirs;
    else {
        lists[0] = &m_openFiles;
        lists[1] = &m_openDirs;
    }
    for (FsLink* head : lists) {
        if (!head || ListEmpty(head)) continue;
        for (FsLink* l = head->next; l != head; l = l->next) {
            CFSObject* child = FromLink(l);
            if (child->CompareName(sm, encoding, name, length) == api::OK) return child;
        }
    }
    return nullptr;
}

// --- default bodies -------------------------------------------------------------------------

api::status_t CFSObject::GetInfo(FSObjectInfo* info) {
    if (!info) return api::ERR_INVALIDARG;
    // A UTF-16 name longer than the record's 256 units is cut to fit.
    info->longNameEncoding = m_longEncoding;
    const uint32_t unit = FsNameUnitSize(m_longEncoding);
    if (m_longName && unit) {
        // One unit is kept back for the terminator, which is written after the cut name, not
        // copied from the source.
        const uint64_t cap = sizeof(info->longName) / unit - 1;
        const uint64_t n = m_longLength < cap ? m_longLength : cap;
        std::memcpy(info->longName, m_longName, n * unit);
        std::memset(info->LongNameBytes() + n * unit, 0, unit);
        info->longNameLength = static_cast<uint16_t>(n);
    } else {
        info->longName[0] = 0;
        info->longNameLength = 0;
    }
    info->shortNameEncoding = m_shortEncoding;
    const uint32_t sunit = FsNameUnitSize(m_shortEncoding);
    if (m_shortName && sunit) {
        // The extra unit is the terminator that SetShortName stores behind each name.
        std::memcpy(info->shortName, m_shortName, (m_shortLength + 1u) * sunit);
        info->shortNameLength = m_shortLength;
    }
    return api::OK;
}

// Only link 0 is known here, through the parent pointer. Other indexes, and objects without a
// parent, answer all ones as "no id".
uint64_t CFSObject::GetParentId(uint32_t linkIndex) {
    if (linkIndex == 0 && m_parent) return m_parent->GetId();
    return ~0ull;
}

// The short name is refused with null even when one is stored, and encoding and length are then
// left unwritten; GetNameRef is the way to reach it.
const void* CFSObject::GetName(bool shortName, uint8_t* encoding, uint64_t* length) {
    if (shortName) return nullptr;
    if (encoding) *encoding = m_longEncoding;
    if (length) *length = m_longLength;
    return m_longName;
}

api::status_t CFSObject::ListStreams(void*, uint64_t, uint64_t* used, uint8_t* flag) {
    if (used) *used = 0;
    if (flag) *flag = 0;
    return api::OK;
}

// Agrees with ListStreams, which reports no streams: whatever name is asked for, there is none to
// read.
api::status_t CFSObject::ReadStream(uint8_t, const void*, uint64_t, const uint64_t*, void*, uint64_t, uint64_t*) {
    return api::ERR_NOFILEEXISTS;
}

api::status_t CFSObject::WriteStream(uint8_t, const void*, uint64_t, const uint64_t*, const void*, uint64_t,
                                     uint64_t*) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CFSObject::DeleteStream(uint8_t, const void*, uint64_t) { return api::ERR_NOTSUPPORTED; }

api::status_t CFSObject::ListEa(void*, uint64_t, uint64_t* used) {
    if (used) *used = 0;
    return api::OK;
}

api::status_t CFSObject::GetEa(const char*, uint64_t, void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }

api::status_t CFSObject::SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CFSObject::ReadLink(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }

api::status_t CFile::GetMap(const uint64_t*, const uint64_t*, uint32_t, FsMapInfo*) { return api::ERR_NOTSUPPORTED; }

// Allocation is a mapping request with the allocate flag, so it succeeds only where GetMap handles
// that flag. The unnamed third argument is not passed on.
api::status_t CFile::Allocate(const uint64_t* offset, const uint64_t* length, uint32_t, FsMapInfo* map) {
    return GetMap(offset, length, FS_GETMAP_ALLOCATE, map);
}

uint64_t CEntryNumerator::GetPosition() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(CEntryNumerator, m_memMgr) == sizeof(void*));
#pragma GCC diagnostic pop
    return m_position;
}

void CEntryNumerator::Reset() { m_position = 0; }

// --- the open tree ----------------------------------------------------------------------------

bool CFSObject::HasOpenChildren() const { return !ListEmpty(&m_openFiles) || !ListEmpty(&m_openDirs); }

CFSObject* CFSObject::FirstOpenChild(uint8_t kind) const {
    const FsLink* head = kind == FS_KIND_FILE ? &m_openFiles : kind == FS_KIND_DIR ? &m_openDirs : nullptr;
    if (!head || ListEmpty(head)) return nullptr;
    return FromLink(head->next);
}

// Works on the parent's list for this object's kind, so a file is never followed by a directory.
// The last object answers null, because its next link is the parent's head.
CFSObject* CFSObject::NextOpenSibling() const {
    if (!m_parent || m_link.next == &m_link) return nullptr;
    const FsLink* head = m_parent->ListFor(m_kind);
    if (!head || m_link.next == head) return nullptr;
    return FromLink(m_link.next);
}

// Reports the matching children of this directory first and then descends into each open
// subdirectory. The count covers calls made, including the one that set stop: two files here and
// three in a subdirectory give 5 if nothing stops the walk.
uint64_t CFSObject::WalkOpen(bool files, FsObjectCallback callback, void* context, uint8_t* stop) {
    uint64_t calls = 0;
    FsLink* head = files ? &m_openFiles : &m_openDirs;
    for (FsLink* l = head->next, *next; l != head; l = next) {
        // Read before the callback, which may therefore unlink the object it is given, but not the
        // one after it.
        next = l->next;
        ++calls;
        *stop = callback(FromLink(l), context);
        if (*stop) return calls;
    }
    for (FsLink* l = m_openDirs.next, *next; l != &m_openDirs && !*stop; l = next) {
        next = l->next;
        calls += FromLink(l)->WalkOpen(files, callback, context, stop);
    }
    return calls;
}

uint64_t CFSObject::ForEachOpenDir(FsObjectCallback callback, void* context, uint8_t* stop) {
    uint8_t local = 0;
    // WalkOpen reads and writes through stop without a check, so a caller's null is replaced by a
    // local flag.
    if (!stop) stop = &local;
    *stop = 0;
    if (!callback) return 0;
    return WalkOpen(false, callback, context, stop);
}

uint64_t CFSObject::ForEachOpenFile(FsObjectCallback callback, void* context, uint8_t* stop) {
    uint8_t local = 0;
    if (!stop) stop = &local;
    *stop = 0;
    if (!callback) return 0;
    return WalkOpen(true, callback, context, stop);
}

// Compares addresses only and never looks into object, so the pointer need not lead to a live
// object. The starting directory itself counts as a hit.
bool CFSObject::IsOpenBelow(const void* object) {
    if (!object) return false;
    if (object == this) return true;
    auto match = [](CFSObject* o, void* wanted) -> uint8_t { return o == wanted ? 1 : 0; };
    void* wanted = const_cast<void*>(object);
    uint8_t stop = 0;
    ForEachOpenFile(match, wanted, &stop);
    if (stop) return true;
    ForEachOpenDir(match, wanted, &stop);
    return stop != 0;
}

// Tries this object, then all open directories below, then the open files. The result carries no
// new reference.
CFSObject* CFSObject::FindOpenById(uint64_t id) {
    if (GetId() == id) return this;
    struct Search {
        uint64_t id;
        CFSObject* found;
    } s{id, nullptr};
    auto match = [](CFSObject* o, void* context) -> uint8_t {
        auto* search = static_cast<Search*>(context);
        if (o->GetId() != search->id) return 0;
        search->found = o;
        return 1;
    };
    uint8_t stop = 0;
    ForEachOpenDir(match, &s, &stop);
    if (!s.found) ForEachOpenFile(match, &s, &stop);
    return s.found;
}

// The children are neither closed nor freed; they live on without a parent. Each pass removes the
// first link, which is what ends the loop.
void CFSObject::DetachChildren() {
    for (FsLink* head : {&m_openFiles, &m_openDirs}) {
        while (!ListEmpty(head)) {
            CFSObject* child = FromLink(head->next);
            child->m_parent = nullptr;
            child->Unlink();
        }
    }
}

// The object goes to the head of the new parent's list, while names and reference counts stay as
// they are. A null parent leaves it on no list.
void CFSObject::MoveTo(CDir* newParent) {
    if (m_parent == newParent) return;
    Unlink();
    m_parent = newParent;
    if (newParent)
        if (FsLink* head = newParent->ListFor(m_kind)) LinkAtHead(head, &m_link);
}

// Works from the bottom up, so a directory is written after everything open below it. An error
// does not stop the rest, and the first one is reported.
api::status_t CFSObject::FlushOpenChildren() {
    api::status_t first = api::OK;
    for (FsLink* l = m_openFiles.next, *next; l != &m_openFiles; l = next) {
        next = l->next;
        api::status_t st = FromLink(l)->Flush(0);
        if (st && !first) first = st;
    }
    for (FsLink* l = m_openDirs.next, *next; l != &m_openDirs; l = next) {
        next = l->next;
        CFSObject* dir = FromLink(l);
        api::status_t st = dir->FlushOpenChildren();
        if (st && !first) first = st;
        st = dir->Flush(0);
        if (st && !first) first = st;
    }
    return first;
}

void CFSObject::CloseLostChildren(api::ILog* log) {
    // The next link is taken first: closing a child unlinks it.
    for (FsLink* l = m_openDirs.next, *next; l != &m_openDirs; l = next) {
        next = l->next;
        CFSObject* dir = FromLink(l);
        if (log)
            log->Print(api::LOG_W, 0, "Close lost dir %p, r=%llx, rf=%d", static_cast<void*>(dir),
                       static_cast<unsigned long long>(dir->GetId()), dir->m_refCount);
        // Everything below closes before the directory does, so no child is left with a parent
        // that is gone. The log line above comes first and shows the count as it was found.
        dir->CloseLostChildren(log);
        dir->ForgetRefs();
        (void)dir->Flush(1);
    }
    for (FsLink* l = m_openFiles.next, *next; l != &m_openFiles; l = next) {
        next = l->next;
        CFSObject* file = FromLink(l);
        if (log)
            log->Print(api::LOG_W, 0, "Close lost file %p, r=%llx, rf=%d", static_cast<void*>(file),
                       static_cast<unsigned long long>(file->GetId()), file->m_refCount);
        file->ForgetRefs();
        (void)file->Flush(1);
    }
}

// Looks at descendants only, not at this object's own count, and ends at the first one held.
bool CFSObject::HoldsReferencedBelow() {
    auto held = [](CFSObject* o, void*) -> uint8_t { return o->m_refCount > 0 ? 1 : 0; };
    uint8_t stop = 0;
    ForEachOpenFile(held, nullptr, &stop);
    if (!stop) ForEachOpenDir(held, nullptr, &stop);
    return stop != 0;
}

// Empties a directory from the bottom up; a file has nothing below and passes at once. Reference
// counts are not looked at, so the caller must first make sure with HoldsReferencedBelow that
// nothing below is in use.
api::status_t CloseIdleBelow(CFSObject* dir) {
    if (dir->GetKind() != FS_KIND_DIR) return api::OK;
    CDir* self = static_cast<CDir*>(dir);
    // A close refused (a volume refusing writes) leaves the object where it
    // is, and so the directory: the unmount closes both.
    while (CFSObject* child = dir->FirstOpenChild(FS_KIND_FILE)) {
        const api::status_t st = self->CloseFile(static_cast<CFile*>(child));
        // The same child still in first place means no progress, and going on would loop forever.
        // A close that reports success yet leaves the child there becomes ERR_INCONSISTENT. After
        // the close, child serves only as an address to compare.
        if (dir->FirstOpenChild(FS_KIND_FILE) == child) return st ? st : api::ERR_INCONSISTENT;
    }
    while (CFSObject* child = dir->FirstOpenChild(FS_KIND_DIR)) {
        api::status_t st = CloseIdleBelow(child);
        if (!st) st = self->CloseDir(static_cast<CDir*>(child));
        if (dir->FirstOpenChild(FS_KIND_DIR) == child) return st ? st : api::ERR_INCONSISTENT;
    }
    return api::OK;
}

// Gives back one id reference and one plain reference. From 2 the count drops to 1 and the object
// is merely written back; from 1 it drops to 0 and the object closes, unless keep is set.
api::status_t CFSObject::ReleaseIdRef(bool keep) {
    if (m_idRefCount > 0) --m_idRefCount;
    if (--m_refCount > 0 || keep) {
        // With keep set, a release beyond the last reference would leave -1; the count is held at
        // 0.
        if (m_refCount < 0) m_refCount = 0;
        return Flush(0);
    }
    m_refCount = 0;
    // Objects below still referenced keep this directory: closing it would
    // take their parent from them. It stays open, written back.
    if (HoldsReferencedBelow()) return Flush(0);
    // Open objects below nobody holds any more close with it, not detached;
    // one that stays keeps it open.
    if (api::status_t st = CloseIdleBelow(this)) {
        (void)Flush(0);
        return st;
    }
    // Fetched before the close, because nothing of this object may be read once the parent has
    // closed it.
    CDir* parent = m_parent;
    if (!parent) return Flush(1);
    api::status_t st = m_kind == FS_KIND_FILE ? parent->CloseFile(static_cast<CFile*>(this))
                                              : parent->CloseDir(static_cast<CDir*>(this));
    // Directories kept open only for this object go with it: the parent
    // takes an id reference and gives it back through its own file
    // system's release, which keeps the root and anything still held.
    if (parent->GetRefCount() <= 0 && parent->GetParentDir() != parent && !parent->HoldsReferencedBelow()) {
        parent->AddIdRef();
        const api::status_t up = parent->Flush(1);
        // The object's own close error takes precedence; the parent's shows only when that close
        // went well.
        if (!st) st = up;
    }
    return st;
}

api::status_t CloseObject(CFSObject* object) {
    if (!object) return api::ERR_INVALIDARG;
    return object->Flush(1);
}

// --- paths for log lines ------------------------------------------------------------------------

uint64_t CFSObject::GetPath(CFSObject* object, api::IStringManager* sm, char* buffer, uint64_t size) {
    if (!object) return 0;
    const void* name = object->m_longName;
    uint8_t encoding = object->m_longEncoding;
    uint64_t length = object->m_longLength;
    if (!name) {
        name = object->m_shortName;
        encoding = object->m_shortEncoding;
        length = object->m_shortLength;
    }
    const uint32_t unit = FsNameUnitSize(encoding);
    // An object without a parent or a usable name stands as "/", so the path starts there and
    // leaves out anything above it.
    if (!object->m_parent || !name || unit == 0) {
        if (buffer && size >= 2) {
            buffer[0] = '/';
            buffer[1] = 0;
        }
        return 1;
    }
    uint64_t part = unit == 2 ? fsname::Utf16Utf8Length(static_cast<const uint16_t*>(name), length) : length;
    const uint64_t nameBytes = part;
    if (object->m_kind == FS_KIND_DIR) ++part;
    // The parent gets only what remains after this part is set aside. In the example the file
    // takes 5 of 9 bytes, "a/" takes 2 of the remaining 4, and the root has the 2 it needs for "/"
    // and its terminator.
    const uint64_t rest = size > part ? size - part : 0;
    const uint64_t parentLength = GetPath(object->m_parent, sm, buffer, rest);
    if (buffer && rest > parentLength) {
        char* at = buffer + parentLength;
        fsname::NameToUtf8(sm, object->m_memMgr, encoding, name, length, at, nameBytes);
        if (object->m_kind == FS_KIND_DIR) at[nameBytes] = '/';
        // Overwrites nothing but the end: each level puts its first byte over the terminator its
        // parent wrote.
        at[part] = 0;
    }
    return parentLength + part;
}

uint64_t GetObjectPath(CFSObject* object, api::IStringManager* sm, char* buffer, uint64_t size) {
    return CFSObject::GetPath(object, sm, buffer, size);
}

} // namespace VORN
