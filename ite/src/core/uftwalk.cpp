// The directory walk: every directory enumerated through the file-system
// library, objects collected as the walk meets them where the type asks.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "ite/filetree.h"
#include "walkstack.h"

namespace ite {

namespace {
// An entry reported with this id has none of its own; ReadDir gives it the next number from
// m_nextSyntheticId.
constexpr uint64_t SYNTHETIC_MARK = 0xFFFFFFFF;
constexpr uint64_t LOG_EVERY = 60 * api::FILETIME_PER_SECOND;

constexpr uint64_t PATH_TEXT_BYTES = 4096;

uint8_t EncodingOf(const LinkName* n) { return (n->flags & NAME_UTF16) ? api::ENC_UTF16 : api::ENC_UTF8; }
} // namespace

// The text lives in one buffer per tree that the next call overwrites, so it must be used at once.
// Without memory, or when the path does not fit or convert, the result is an empty string; callers
// use it for logging only.
const char* UFileTree::CurPathText() {
    if (!m_pathText) m_pathText = static_cast<char*>(m_mm->Alloc(PATH_TEXT_BYTES, api::MEM_ZERO));
    if (!m_pathText) return "";
    uint64_t n = 0, got = 0;
    while (m_path[n]) ++n;
    // Every unit takes at least one byte: a path this long never fits, and
    // converting it only to learn that would cost each directory of a deep
    // walk the whole path.
    if (n > PATH_TEXT_BYTES - 1 || !m_sm ||
        m_sm->Convert(api::ENC_UTF16, m_path, n, api::ENC_UTF8, m_pathText, PATH_TEXT_BYTES - 1, &got) != api::OK)
        got = 0;
    m_pathText[got] = 0;
    return m_pathText;
}

// A directory met by the walk: false in *visit when it was listed before
// (reached again through a directory hard link).
api::status_t UFileTree::EnterDir(FileLink* parent, FileLink* dir, bool recursive, bool* visit) {
    *visit = false;
    if (m_log) m_log->Print(api::LOG_T, 6, "ScanDir CurPath %s rec %d", CurPathText(), recursive);
    if (!dir || !dir->info) return API_ERR(m_log, api::ERR_INVALIDARG);
    FileInfo* fi = dir->info;
    LinkName* parentName = parent ? parent->name : nullptr;
    // An existing list means the directory was read before, so the walk must not go in again.
    // Besides saving work, this ends cycles that directory hard links could form.
    if (AttrRecord* dl = fi->DirList()) {
        auto* d = reinterpret_cast<DirList*>(dl->Payload());
        // The same name under the same parent is merely a repeated scan, which needs no further
        // record.
        if (d->reachedThrough == parentName && d->own == dir->name) return api::OK;
        if (m_log)
            m_log->Print(api::LOG_W, 0, "Subdir hard link id=0x%llx %s", static_cast<unsigned long long>(fi->id),
                         CurPathText());
        AttrRecord* more = AddAttr(FATR_DIRLIST, 0);
        if (!more) return API_ERR(m_log, api::ERR_NOMEMORY);
        auto* m = reinterpret_cast<DirList*>(more->Payload());
        m->reachedThrough = parentName;
        m->own = dir->name;
        // The extra record goes behind the last adjacent list record, so they stay together and
        // the first one, which holds the children, remains first.
        AttrRecord* tail = dl;
        while (tail->next && tail->next->tag == FATR_DIRLIST) tail = tail->next;
        more->next = tail->next;
        tail->next = more;
        return api::OK;
    }
    if (IsBreak()) return API_ERR(m_log, api::ERR_USERBREAK);
    *visit = true;
    return api::OK;
}

// Reads one opened directory's entries into the tree; *first is its first
// child afterwards, null when it has none to visit.
api::status_t UFileTree::ReadDir(FileLink* parent, FileLink* dir, VORN::CDir* object, LinkName** first) {
    *first = nullptr;
    LinkName* parentName = parent ? parent->name : nullptr;
    // The start of the tree always has its information collected, other directories only when the
    // scan flags ask for it.
    if (dir == m_rootLink || (m_scanFlags & SCAN_INFO_MASK)) {
        const api::status_t st = CollectFileInfo(object, dir);
        if (st != api::OK && (!Skipping() || EndsScan(st))) return API_ERR(m_log, st);
    }
    AttrRecord* dl = AddAttr(FATR_DIRLIST, 0);
    if (!dl) return API_ERR(m_log, api::ERR_NOMEMORY);
    {
        auto* d = reinterpret_cast<DirList*>(dl->Payload());
        d->reachedThrough = parentName;
        d->own = dir->name;
        // A directory's size field carries the address of its list record, not a byte count. For
        // the same reason AddObject is given size 0 for directories further down.
        dir->info->size = reinterpret_cast<uint64_t>(dl);
    }
    // A link keeps an empty list and is not enumerated, so the walk never follows it to its
    // destination.
    if (dir->info->attributes & FA_LINK) return api::OK;

    // One entry buffer serves the whole walk. That works because ReadDir finishes a directory
    // before ScanDir goes deeper, but nothing may keep a pointer into it past the next FindNext.
    if (!m_enumInfo) {
        m_enumInfo = static_cast<VORN::FSObjectInfo*>(m_mm->Alloc(sizeof(VORN::FSObjectInfo), api::MEM_ZERO));
        if (!m_enumInfo) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    VORN::CEntryNumerator* e = nullptr;
    api::status_t last = object->OpenEnumerator(&e, 25);
    // The previous value is put back after the loop, so everything inside leaves by break rather
    // than return; the enumerator's release depends on that too.
    const bool scanAdding = m_scanAdding;
    m_scanAdding = true;
    while (last == api::OK && e) {
        VORN::FSObjectInfo& info = *m_enumInfo;
        std::memset(&info, 0, sizeof info);
        last = object->FindNext(e, &info);
        if (last != api::OK) break;
        if (m_time) {
            const uint64_t now = m_time->GetTime();
            if (now - m_walkTick >= LOG_EVERY) {
                // On the first entry the tick is still zero, so the clock is only started; a
                // progress line follows at most once a minute.
                if (m_walkTick && m_log)
                    m_log->Print(api::LOG_I, 4, "++ ScanDir CurPath %s", CurPathText());
                m_walkTick = now;
            }
        }
        const bool isDir = info.attributes & FA_DIRECTORY;
        const uint8_t enc = info.longNameEncoding ? info.longNameEncoding : api::ENC_UTF8;
        const uint32_t unit = VORN::FsNameUnitSize(enc) ? VORN::FsNameUnitSize(enc) : 1;
        const uint64_t nameLength = info.longNameLength;
        const uint8_t* name = info.LongNameBytes();
        // Lengths count units, not bytes, so in a two-byte encoding the second dot is at name[2].
        // Letting these entries through would lead the walk back into the directory itself or its
        // parent.
        if (isDir && ((nameLength == 1 && name[0] == '.' && (unit == 1 || name[1] == 0)) ||
                      (nameLength == 2 && (unit == 1 ? (name[0] == '.' && name[1] == '.')
                                                     : (name[0] == '.' && name[2] == '.')))))
            continue;
        bool synthetic = false;
        VORN::CFSObject* child = nullptr;
        if (info.id == SYNTHETIC_MARK) {
            info.id = m_nextSyntheticId++;
            synthetic = true;
            // The flag stays set for the rest of the scan. From here on file information is
            // collected while the directory is being read, and ScanDir leaves out its own later
            // pass over files.
            m_scanFlags |= SCAN_OPEN_EACH;
        } else if (info.id == 0) {
            // Without an id in the entry the object has to be opened to learn it. A failed open or
            // an id that is still 0 skips just this entry; only lack of memory ends the
            // enumeration.
            m_scanFlags |= SCAN_OPEN_EACH;
            api::status_t st;
            if (isDir) {
                VORN::CDir* d = nullptr;
                st = object->OpenDir(enc, name, nameLength, &d);
                child = d;
            } else {
                VORN::CFile* f = nullptr;
                st = object->OpenFile(enc, name, nameLength, &f);
                child = f;
            }
            if (st != api::OK || !child) {
                if (m_log) {
                    m_log->Print(api::LOG_W, 0, "Skip by open error %x: %s.", static_cast<unsigned>(st),
                                 VORN::NameToTextOrSelf(m_fs, enc, name, int64_t(nameLength)));
                    m_log->ClearLastError();
                }
                if (st == api::ERR_NOMEMORY) {
                    last = st;
                    break;
                }
                continue;
            }
            info.id = child->GetId();
            if (info.id == 0) {
                (void)VORN::CloseObject(child);
                if (m_log)
                    m_log->Print(api::LOG_W, 0, "Skip by 0 ID: %s.",
                                 VORN::NameToTextOrSelf(m_fs, enc, name, int64_t(nameLength)));
                continue;
            }
        }
        const ObjectInfo oi{info.id, isDir ? 0 : info.dataSize, info.creationTime, info.writeTime, info.changeTime,
                            info.attributes};
        FileLink* link = nullptr;
        api::status_t st = AddObject(oi, enc, name, nameLength, dir, 0, &link);
        if (st == api::OK && synthetic && link && link->info) link->info->state |= FST_SYNTHETIC;
        // Reuses the object opened for its id if there is one, otherwise opens the file now.
        // Directories are left out because ReadDir collects theirs when the walk enters them.
        if (st == api::OK && link && !isDir && (m_scanFlags & SCAN_OPEN_EACH) && (m_scanFlags & SCAN_INFO_MASK)) {
            if (!child) {
                VORN::CFile* f = nullptr;
                st = object->OpenFile(enc, name, nameLength, &f);
                child = f;
            }
            if (st == api::OK && child) st = CollectFileInfo(child, link);
        }
        if (child) (void)VORN::CloseObject(child);
        // An error that does not end the scan costs only this entry, and the loop goes on to the
        // next.
        if (st != api::OK && EndsScan(st)) {
            last = st;
            break;
        }
    }
    m_scanAdding = scanAdding;
    if (e) e->Destroy();
    // ERR_NOFILEEXISTS is the normal end of an enumeration. With skipping on, another error that
    // does not end the scan leaves the directory with the entries read so far.
    if (last != api::OK && last != api::ERR_NOFILEEXISTS) {
        if (EndsScan(last) || !Skipping()) return API_ERR(m_log, last);
    }

    if (IsBreak()) return API_ERR(m_log, api::ERR_USERBREAK);
    *first = reinterpret_cast<DirList*>(dl->Payload())->firstChild;
    return api::OK;
}

namespace {
// A directory the walk has open below its start.
struct ScanLevel {
    FileLink* dir;
    VORN::CDir* object;
    LinkName* next; // the child to visit next
    bool appended;  // the directory's name is on the current path
};
} // namespace

// Walks depth first with an explicit stack. Each level stays at the child being visited until that
// child's own level is popped, and only then moves on. An object passed in stays the caller's to
// close; with null the directory is opened from the current path and released at the end.
api::status_t UFileTree::ScanDir(FileLink* parent, FileLink* dir, VORN::CDir* object, bool recursive) {
    bool visit = false;
    if (api::status_t st = EnterDir(parent, dir, recursive, &visit); st != api::OK || !visit) return st;
    VORN::CDir* opened = nullptr;
    if (!object) {
        const api::status_t st = m_volume ? m_volume->OpenObject(api::ENC_UTF16, m_path, &opened) : api::ERR_FS_NOTMOUNTED;
        if (st != api::OK) {
            if (Skipping() && !EndsScan(st)) return api::OK;
            return API_ERR(m_log, st);
        }
        object = opened;
    }
    LinkName* first = nullptr;
    api::status_t result = ReadDir(parent, dir, object, &first);
    WalkStack<ScanLevel> stack(m_mm);
    // The start level is pushed with appended false, since its name on the current path is the
    // caller's business.
    if (result == api::OK && first && !stack.Push({dir, object, first, false})) result = API_ERR(m_log, api::ERR_NOMEMORY);
    while (result == api::OK && stack.depth) {
        ScanLevel& at = stack.frames[stack.depth - 1];
        LinkName* n = at.next;
        if (!n) {
            // A subdirectory walked to its end: back to its parent's next child.
            if (--stack.depth == 0) break;
            // The parent's object must still be open here, as it is the one that closes the
            // finished subdirectory.
            ScanLevel& up = stack.frames[stack.depth - 1];
            if (at.appended) PopCurPath();
            (void)up.object->CloseDir(at.object);
            up.next = up.next->next;
            continue;
        }
        auto* link = reinterpret_cast<FileLink*>(n->link);
        api::status_t st = api::OK;
        if (!link || !link->info) {
            // nothing to visit
        } else if (!link->info->IsDir()) {
            // Only files that have no attributes yet are opened, so one reached by a second hard
            // link is not collected again.
            if (!link->info->attrs && (m_scanFlags & SCAN_INFO_MASK) && !(m_scanFlags & SCAN_OPEN_EACH)) {
                VORN::CFile* f = nullptr;
                st = at.object->OpenFile(EncodingOf(n), n->Chars(), n->length, &f);
                if (st == api::OK && f) {
                    st = CollectFileInfo(f, link);
                    (void)VORN::CloseObject(f);
                }
            }
        } else if (recursive) {
            VORN::CDir* sub = nullptr;
            st = at.object->OpenDir(EncodingOf(n), n->Chars(), n->length, &sub);
            if (st == api::OK && sub) {
                // The result is remembered because the name may not have been added; popping
                // regardless would take a parent's name off the path.
                const bool appended = AppendCurPath(n);
                LinkName* subFirst = nullptr;
                st = EnterDir(at.dir, link, true, &visit);
                if (st == api::OK && visit) st = ReadDir(at.dir, link, sub, &subFirst);
                if (st == api::OK && subFirst) {
                    // The parent stays at n until the subdirectory is done; at
                    // is not used past the push, the levels may move.
                    if (stack.Push({link, sub, subFirst, appended})) continue;
                    st = api::ERR_NOMEMORY;
                }
                // Reached when no level was pushed: the directory was listed before, has no
                // children, or failed. Its object and its name on the path are then undone here
                // instead of at the pop.
                if (appended) PopCurPath();
                (void)at.object->CloseDir(sub);
            }
        }
        at.next = n->next;
        if (st != api::OK && (EndsScan(st) || !Skipping())) result = API_ERR(m_log, st);
    }
    // After an error the subdirectories still open are closed, deepest first.
    for (; stack.depth > 1; stack.depth--) {
        // The loop stops above the bottom level, whose object belongs to the caller or is released
        // through opened below.
        const ScanLevel& at = stack.frames[stack.depth - 1];
        if (at.appended) PopCurPath();
        (void)stack.frames[stack.depth - 2].object->CloseDir(at.object);
    }
    if (opened) {
        const api::status_t r = m_volume->ReleaseObject(opened);
        // A failure to release is reported only if the walk itself succeeded, so the first error
        // is kept.
        if (result == api::OK && r != api::OK) result = API_ERR(m_log, r);
    }
    return result;
}

// Lists the tree one component at a time along the path. The given directory must already be
// listed, because the component is looked up among its known children; a name not found there ends
// the descent without an error.
api::status_t UFileTree::ScanPath(const uint16_t* path, FileLink* dir, VORN::CDir* object) {
    if (!m_volume) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (!path || !dir || !object) return api::OK;
    if (*path == '/') ++path;
    uint16_t component[257];
    uint64_t n = 0;
    while (path[n] && path[n] != '/' && n < 256) component[n] = path[n], ++n;
    if (n == 0) return api::OK;
    component[n] = 0;
    const uint16_t* rest = path + n;
    FileLink* child = FindChild(dir, api::ENC_UTF16, component, false, true, false);
    if (!child) return api::OK;
    bool pattern = false;
    if (*rest == '/')
        for (const uint16_t* p = rest + 1; *p && *p != '/'; ++p)
            if (*p == '*' || *p == '?') pattern = true;
    const bool appended = AppendCurPath(child->name);
    VORN::CDir* sub = nullptr;
    api::status_t st = object->OpenDir(EncodingOf(child->name), child->name->Chars(), child->name->length, &sub);
    if (st != api::OK || !sub) {
        if (appended) PopCurPath();
        return API_ERR(m_log, st != api::OK ? st : api::ERR_NOFILEEXISTS);
    }
    st = ScanDir(dir, child, sub, *rest == 0 || pattern);
    // Must come after ScanDir, which adds the children that the next component is searched among.
    if (st == api::OK && *rest == '/' && rest[1]) st = ScanPath(rest, child, sub);
    if (appended) PopCurPath();
    (void)object->CloseDir(sub);
    return st;
}

} // namespace ite
