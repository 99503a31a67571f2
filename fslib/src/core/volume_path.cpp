// Path resolution, reference chains, the current directory and the path
// operations of the volume API.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "closeidle.h"
#include "fsname.h"
#include "fslib/volume.h"

namespace VORN {

namespace {

// Turns path texts into open directories and runs the path-based operations on them. Lookup walks
// a path from the root or the current directory and, on success, holds one reference on each
// directory from its answer up to the root. That chain belongs to the caller, and ReleaseObject
// gives it back, closing what nobody else holds. ResolveLast uses Lookup to get a parent and a
// last name, the operation then works on that parent, and Finish releases the chain whatever the
// outcome. The current directory owns a chain of the same kind.
uint32_t UnitAt(const uint8_t* p, uint32_t unit) {
    return unit == 2 ? api::GetLe16(p) : p[0];
}

// Callers' buffers need not be aligned for 16-bit units: bytes are written.
void PutUnit(void* buffer, uint64_t index, uint32_t unit, uint32_t value) {
    auto* at = static_cast<uint8_t*>(buffer) + index * unit;
    at[0] = static_cast<uint8_t>(value);
    // The low byte comes first, the order in which UnitAt reads the unit back through GetLe16.
    if (unit == 2) at[1] = static_cast<uint8_t>(value >> 8);
}

// Reads the first unit without a null check, so callers test the pointer and the unit size first
// in the same condition.
bool EmptyText(const void* text, uint32_t unit) { return UnitAt(static_cast<const uint8_t*>(text), unit) == 0; }

} // namespace

// --- reference chains -----------------------------------------------------------------------------

void CVolume::AdjustChain(CFSObject* from, CFSObject* to, int32_t delta) {
    // Both ends of the chain are adjusted. The walk also stops at an object without a parent or
    // one that is its own parent, so it ends even when "to" is not above "from". Nothing is closed
    // here, even when a count reaches 0.
    for (CFSObject* o = from; o;) {
        o->AdjustRefCount(delta);
        CDir* parent = o->GetParentDir();
        if (o == to || parent == o) break;
        o = parent;
    }
}

api::status_t CVolume::AddRefPath(CFSObject* object, CFSObject* ancestor) {
    if (!object || !ancestor) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    // One reference is taken per level, the ancestor included. When the top is reached without
    // meeting the ancestor, the references taken so far stay in place; Lookup gives them back with
    // AdjustChain, which climbs the same way.
    for (CFSObject* o = object; o;) {
        o->AddRef();
        if (o == ancestor) return api::OK;
        CDir* parent = o->GetParentDir();
        if (parent == o) break;
        o = parent;
    }
    return API_ERR(m_services.log, api::ERR_NOTBELOWROOT);
}

api::status_t CVolume::CloseChild(CDir* parent, CFSObject* child) {
    if (child->GetKind() == FS_KIND_FILE) return parent->CloseFile(static_cast<CFile*>(child));
    // Objects below nobody holds close first: a closed directory would
    // leave them without a parent, out of every close.
    if (api::status_t st = CloseIdleBelow(child)) return st; // it stays open with them
    return parent->CloseDir(static_cast<CDir*>(child));
}

api::status_t CVolume::DropAndClose(CFSObject* object) {
    // Gives up the reference of this one object and leaves its ancestors alone, unlike
    // ReleaseObject. An object with references left, with no parent, or with something referenced
    // below it stays open.
    if (object->DropRef() > 0) return api::OK;
    CDir* parent = object->GetParentDir();
    if (!parent || object->HoldsReferencedBelow()) return api::OK;
    return CloseChild(parent, object);
}

// Climbs from the object to the root and gives back one reference per level. It starts out closing
// whatever drops to 0, and turns to plain counting once it meets an object that another chain
// still holds. With /a/b held once and /a/c held by someone else, releasing b closes b, takes a
// from 2 to 1 and leaves a open, then drops the root by one.
api::status_t CVolume::ReleaseObject(CFSObject* object) {
    api::ILog* log = m_services.log;
    if (!object) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_fs) return API_ERR(log, api::ERR_FS_NOTMOUNTED);
    CDir* root = m_fs->GetRoot();
    if (!root) return API_ERR(log, api::ERR_NOROOTDIR);

    api::status_t remembered = api::OK;
    bool closing = true;
    CFSObject* o = object;
    for (;;) {
        // The parent is fetched before anything is closed, because CloseChild may end the life of
        // o.
        CDir* parent = o->GetParentDir();
        if (!parent || parent == o) break;
        if (closing) {
            // A count already at 0 or below is not dropped again; the object goes straight on to
            // be closed.
            if (o->GetRefCount() <= 0 || o->DropRef() == 0) {
                // Objects below held by id keep it open; their last
                // release closes it.
                if (o->HoldsReferencedBelow()) {
                } else if (api::status_t st = CloseChild(parent, o)) {
                    if (log) log->Print(api::LOG_W, 0, "Error: No File System Integrity!");
                    // The first failure is remembered and the climb goes on, so that the levels
                    // above still lose their reference.
                    if (!remembered) remembered = st;
                }
            } else if (o->GetChainRefCount() > 0) {
                closing = false;
            }
            // Else only holders by id keep it: their references run through
            // no parent, so the chain above goes on closing.
        } else if (o->DropRef() <= 0) {
            // Held by a chain below, so it must stay above 0.
            if (log) log->Print(api::LOG_W, 0, "Error: No File System Integrity!");
            if (!remembered) remembered = API_ERR(log, api::ERR_INCONSISTENT);
        }
        o = parent;
    }
    // The loop ends at the topmost object. If that is not this file system's root, the object hung
    // in some other tree and the root's count is left untouched.
    if (o != root) return API_ERR(log, api::ERR_NOTBELOWROOT);
    if (root->GetRefCount() > 0) root->DropRef();
    // The root keeps a reference of its own beyond all chains, so a count of 0 here means that
    // more was released than taken.
    if (root->GetRefCount() <= 0) {
        if (log) log->Print(api::LOG_W, 0, "Error: Root is zero!");
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    return remembered;
}

// --- path resolution --------------------------------------------------------------------------------

api::status_t CVolume::Lookup(uint8_t encoding, const void* path, CDir** out, bool lastName, void* nameBuffer,
                              uint64_t nameBufferSize, uint64_t* nameLength) {
    api::ILog* log = m_services.log;
    const uint32_t unit = FsNameUnitSize(encoding);
    if (!path || unit == 0 || EmptyText(path, unit)) return API_ERR(log, api::ERR_INVALIDARG);
    if (!m_fs) return API_ERR(log, api::ERR_FS_NOTMOUNTED);
    // The buffer holds an empty text from the start, so a later failure leaves it terminated.
    if (nameBuffer && nameBufferSize >= unit) PutUnit(nameBuffer, 0, unit, 0);
    if (nameLength) *nameLength = 1;
    CDir* root = m_fs->GetRoot();
    if (!root) return API_ERR(log, api::ERR_NOROOTDIR);

    auto* p = static_cast<const uint8_t*>(path);
    CDir* cur;
    if (UnitAt(p, unit) == '/') {
        cur = root;
        p += unit;
    } else {
        cur = m_fs->GetCurrentDir();
        if (!cur) return API_ERR(log, api::ERR_NOCURDIR);
    }
    // From here on the walk keeps one rule: each directory from cur up to the root carries one
    // reference of this call. Going down adds one on the child, ".." drops one on the directory
    // left, and ReleaseObject(cur) can therefore undo the whole walk at any point.
    if (AddRefPath(cur, root) != api::OK) {
        AdjustChain(cur, root, -1);
        return api::ERR_NOTBELOWROOT;
    }

    api::status_t st = api::OK;
    bool reachedLast = false, lastWasDot = false;
    const uint8_t* lastComponent = nullptr;
    uint64_t lastLength = 0;
    // The extra bytes leave room for a terminator of one or two bytes behind the longest
    // component, and the alignment suits 16-bit units.
    alignas(2) uint8_t component[kMaxComponentBytes + 3];
    for (;;) {
        while (UnitAt(p, unit) == '/') p += unit; // empty components
        if (UnitAt(p, unit) == 0) break;
        const uint8_t* start = p;
        uint64_t length = 0;
        while (UnitAt(p, unit) != 0 && UnitAt(p, unit) != '/') {
            p += unit;
            ++length;
        }
        // Only a component directly followed by the terminator counts as last. For "/a/" the
        // component a is followed by a slash, so it is opened as a directory and the loop ends
        // without a last name.
        const bool isLast = UnitAt(p, unit) == 0;

        if (fsname::IsDotName(unit, start, length)) {
            // A dot name of length 2 is ".."; at the root it stays at the root, as "." stays
            // anywhere.
            if (length == 2 && cur != root) {
                CDir* parent = cur->GetParentDir();
                if (!parent) {
                    st = API_ERR(log, api::ERR_NOTBELOWROOT);
                    break;
                }
                CDir* leaving = cur;
                // cur moves up before the old directory is dropped. If closing that one fails, the
                // release at the end then starts at the parent and does not drop the old directory
                // a second time.
                cur = parent;
                if (leaving->DropRef() <= 0 && !leaving->HoldsReferencedBelow()) {
                    st = CloseChild(parent, leaving);
                    if (st) break;
                }
            }
            if (lastName && isLast) {
                reachedLast = true;
                // A path that ends in a dot name has no usable last component. The name is later
                // taken from the directory reached, with that directory's parent as the answer.
                lastWasDot = true;
            }
            continue;
        }
        if (lastName && isLast) {
            reachedLast = true;
            lastComponent = start;
            lastLength = length;
            break;
        }
        // Only components that must be opened pass through the local buffer; the last name of a
        // lastName lookup is measured against the caller's buffer instead.
        if (length * unit > kMaxComponentBytes) {
            st = API_ERR(log, api::ERR_NAMETOOLONG);
            break;
        }
        std::memcpy(component, start, length * unit);
        std::memset(component + length * unit, 0, unit);
        CDir* child = nullptr;
        st = cur->OpenDir(encoding, component, length, &child);
        if (st == api::OK && !child) st = api::ERR_NOFILEEXISTS;
        if (st) break;
        // The levels above already carry this call's reference, so only the child needs one.
        child->AddRef();
        cur = child;
    }

    CDir* answer = cur;
    if (st == api::OK && lastName) {
        const void* name = nullptr;
        uint8_t nameEncoding = encoding;
        uint64_t length = 0;
        if (reachedLast && lastWasDot) {
            CDir* parent = cur->GetParentDir();
            // For "/a/b/.." the walk stands on a, so the answer is the root and the name is "a".
            answer = parent ? parent : root;
            name = cur->GetNameRef(&nameEncoding, false, &length);
            if (!name) length = 0;
        } else if (reachedLast) {
            name = lastComponent;
            length = lastLength;
        }
        uint64_t written = 0;
        // The terminator needs a unit of its own: a name of 8 units asks for room for 9. A missing
        // buffer is answered with the same error.
        if (nameBufferSize / unit < length + 1 || !nameBuffer) {
            st = API_ERR(log, api::ERR_NAMETOOLONG);
        } else if (length == 0) {
            PutUnit(nameBuffer, 0, unit, 0);
        } else if ((nameEncoding & 0x1F) == (encoding & 0x1F)) {
            std::memcpy(nameBuffer, name, length * unit);
            PutUnit(nameBuffer, length, unit, 0);
            written = length;
        } else if (!m_fsStrMgr) {
            st = API_ERR(log, api::ERR_INVALIDARG);
        } else {
            st = m_fsStrMgr->Convert(nameEncoding & 0x1F, name, length, encoding & 0x1F, nameBuffer,
                                     nameBufferSize / unit, &written);
            if (st) st = API_ERR(log, st);
        }
        if (st == api::OK && answer == root && written == 0) {
            // The path named the root itself: its name is ".".
            if (nameBufferSize / unit < 2) {
                st = API_ERR(log, api::ERR_NAMETOOLONG);
            } else {
                PutUnit(nameBuffer, 0, unit, '.');
                PutUnit(nameBuffer, 1, unit, 0);
                written = 1;
            }
        }
        if (st == api::OK && nameLength) *nameLength = written;
        // The name has been copied out by now, which matters because the next call may close the
        // directory it came from.
        if (st == api::OK && answer != cur) {
            // The answer's chain already holds the parent; only the reached directory goes.
            st = DropAndClose(cur);
            // The reference on cur is gone even if closing failed, so the release below has to
            // begin one level higher.
            if (st) cur = answer;
        }
    }
    if (st) {
        (void)ReleaseObject(cur);
        return st;
    }
    if (out) *out = answer;
    return api::OK;
}

// The directory comes back with its whole chain held, and the caller ends that with ReleaseObject.
api::status_t CVolume::OpenObject(uint8_t encoding, const void* path, CDir** out) {
    if (!path) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    return Lookup(encoding, path, out, false, nullptr, 0, nullptr);
}

// --- current directory ------------------------------------------------------------------------------

api::status_t CVolume::ChangeDirectory(uint8_t encoding, const void* path) {
    const uint32_t unit = FsNameUnitSize(encoding);
    if (!path || unit == 0 || EmptyText(path, unit)) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    CDir* dir = nullptr;
    // The new directory is resolved before the old one is released. A relative path still needs
    // the old one as its start, and a failure leaves the current directory as it was. The chain
    // taken by Lookup is not released here; it passes to the current directory.
    if (api::status_t st = Lookup(encoding, path, &dir, false, nullptr, 0, nullptr)) return st;
    if (CDir* previous = m_fs->GetCurrentDir()) (void)ReleaseObject(previous);
    m_fs->SetCurrentDir(dir);
    return api::OK;
}

bool CVolume::SetCurrentObject(CDir* dir) {
    // The directory is already current and has its chain, so no second one is taken.
    if (m_fs && dir && dir == m_fs->GetCurrentDir()) return true;
    if (!dir || !m_fs || !m_fs->GetRoot()) return false;
    if (AddRefPath(dir, m_fs->GetRoot()) != api::OK) return false;
    // The new chain is taken first, so directories shared by both chains never drop to 0 and close
    // in between. The caller's own references on dir are untouched.
    if (CDir* previous = m_fs->GetCurrentDir()) (void)ReleaseObject(previous);
    m_fs->SetCurrentDir(dir);
    return true;
}

// Builds the path from the top down and cuts it to the buffer without failing. With 8 bytes and
// one-byte units, "/home/docs" is stored as "/home/d" and a terminator, while the length reported
// is the full 10.
api::status_t CVolume::GetCurrentDirectory(uint8_t encoding, void* buffer, uint64_t size, uint64_t* length,
                                           bool shortNames) {
    api::ILog* log = m_services.log;
    if (!buffer || size == 0) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 0) return API_ERR(log, api::ERR_UNKNOWNENCODING);
    if (size < unit) return API_ERR(log, api::ERR_INVALIDARG);
    CDir* cur = m_fs ? m_fs->GetCurrentDir() : nullptr;
    if (!cur) return API_ERR(log, api::ERR_NOCURDIR);
    CDir* root = m_fs->GetRoot();
    if (!root) return API_ERR(log, api::ERR_NOROOTDIR);

    // The size check above guarantees at least one unit, so the subtraction cannot wrap.
    const uint64_t capacity = size / unit - 1; // units before the NUL
    uint64_t written = 0, total = 0;
    auto put = [&](const void* units, uint64_t n) {
        const uint64_t room = capacity - written;
        const uint64_t take = n < room ? n : room;
        std::memcpy(static_cast<uint8_t*>(buffer) + written * unit, units, take * unit);
        written += take;
        // The total grows by the full length even when nothing more fits, which lets a caller see
        // that the text was cut.
        total += n;
    };
    // One array serves both unit sizes: the first byte alone, or both bytes as a little-endian
    // 16-bit slash.
    const uint8_t slash[2] = {'/', 0};
    if (cur == root) {
        put(slash, 1);
    } else {
        uint64_t depth = 0;
        CFSObject* o = cur;
        while (o && o != root) {
            ++depth;
            o = o->GetParentDir();
        }
        if (!o) return API_ERR(log, api::ERR_NOTBELOWROOT);
        api::CMemBlock temp(m_memMgr);
        // Objects know only their parent, so each level climbs again from cur. For /a/b the depth
        // is 2: level 2 climbs one step to a, level 1 takes b itself.
        for (uint64_t level = depth; level > 0; --level) {
            CFSObject* node = cur;
            for (uint64_t k = 1; k < level; ++k) node = node->GetParentDir();
            uint8_t nameEncoding = 0;
            uint64_t nameLength = 0;
            const void* name = node->GetNameRef(&nameEncoding, shortNames, &nameLength);
            // An object without a short name contributes its ordinary one.
            if (!name) name = node->GetNameRef(&nameEncoding, false, &nameLength);
            put(slash, 1);
            if (!name || nameLength == 0) continue;
            if ((nameEncoding & 0x1F) == (encoding & 0x1F)) {
                put(name, nameLength);
                continue;
            }
            if (!m_fsStrMgr) return API_ERR(log, api::ERR_INVALIDARG);
            // Room for four target units per source unit and a terminator: a name of 5 units gets
            // 21.
            const uint64_t cap = 4 * nameLength + 1;
            if (!temp.Alloc(cap * unit)) return API_ERR(log, api::ERR_NOMEMORY);
            uint64_t converted = 0;
            if (api::status_t st = m_fsStrMgr->Convert(nameEncoding & 0x1F, name, nameLength, encoding & 0x1F,
                                                       temp.Get(), cap, &converted))
                return API_ERR(log, st);
            put(temp.Get(), converted);
        }
    }
    // written never exceeds the capacity, which left one unit free for this terminator.
    PutUnit(buffer, written, unit, 0);
    if (length) *length = total;
    return api::OK;
}

// --- path operations ----------------------------------------------------------------------------------

api::status_t CVolume::ResolveLast(uint8_t encoding, const void* path, Resolved* r, uint64_t bufferSize) {
    const uint32_t unit = FsNameUnitSize(encoding);
    if (!path || unit == 0 || EmptyText(path, unit)) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    return Lookup(encoding, path, &r->parent, true, r->name, bufferSize, &r->length);
}

api::status_t CVolume::Finish(CFSObject* chain, api::status_t st) {
    const api::status_t released = ReleaseObject(chain);
    // The operation's own error goes before a failure of the release, which shows only when the
    // operation succeeded.
    return st ? st : released;
}

api::status_t CVolume::GetObjectInfo(uint8_t encoding, const void* path, FSObjectInfo* info) {
    if (!info) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    Resolved r;
    if (api::status_t st = ResolveLast(encoding, path, &r, kFindNameBuffer)) return st;
    api::status_t st;
    // Lookup answers "." when the path names the root, which has no entry in a parent to ask, so
    // the directory describes itself.
    if (r.length == 1 && UnitAt(r.name, FsNameUnitSize(encoding)) == '.')
        st = r.parent->GetInfo(info);
    else
        st = r.parent->GetObjectInfo(encoding, r.name, r.length, info);
    return Finish(r.parent, st);
}

api::status_t CVolume::GetInfoOfObject(CFSObject* object, FSObjectInfo* info) {
    if (!object) return API_ERR(m_services.log, api::ERR_INVALIDARG);
    return object->GetInfo(info);
}

api::status_t CVolume::DeleteFile(uint8_t encoding, const void* path) {
    Resolved r;
    if (api::status_t st = ResolveLast(encoding, path, &r, kPathNameBuffer)) return st;
    FSObjectInfo info{};
    api::status_t st = r.parent->GetObjectInfo(encoding, r.name, r.length, &info);
    if (st == api::OK && (info.attributes & FS_ATTR_DIRECTORY)) st = API_ERR(m_services.log, api::ERR_WRONGOBJECTKIND);
    if (st == api::OK) {
        CFSObject* open = r.parent->FindOpenChild(m_fsStrMgr, encoding, r.name, r.length, 0);
        // The count is read before Unlink, which may detach the open file; LetGoIfDetached then
        // gets the number of chains that ran through this parent.
        const int32_t count = open ? open->GetChainRefCount() : 0;
        st = r.parent->Unlink(encoding, r.name, r.length, open);
        // A file system that let go of the still-open file (even on a
        // failure after that): its last handle's close deletes it.
        LetGoIfDetached(r.parent, open, count);
    }
    return Finish(r.parent, st);
}

api::status_t CVolume::Rename(uint8_t encoding, const void* oldPath, const void* newPath) {
    const uint32_t unit = FsNameUnitSize(encoding);
    if (!oldPath || !newPath || unit == 0 || EmptyText(oldPath, unit) || EmptyText(newPath, unit))
        return API_ERR(m_services.log, api::ERR_INVALIDARG);
    Resolved from, to;
    if (api::status_t st = ResolveLast(encoding, oldPath, &from, kPathNameBuffer)) return st;
    // The first path is already resolved, so its chain must be given back when the second one
    // fails.
    if (api::status_t st = ResolveLast(encoding, newPath, &to, kPathNameBuffer)) return Finish(from.parent, st);

    CFSObject* open = from.parent->FindOpenChild(m_fsStrMgr, encoding, from.name, from.length, -1);
    const int32_t count = open ? open->GetChainRefCount() : 0;
    api::status_t st =
        from.parent->Rename(encoding, from.name, from.length, open, to.parent, to.name, to.length);
    // Within one directory the chains keep their path, and without chain references there is
    // nothing to move.
    if (st == api::OK && open && count && to.parent != from.parent) {
        // The references of everything held below the moved object now run through the new parent.
        CDir* root = m_fs->GetRoot();
        // The new side is raised before the old one is lowered, so common ancestors never dip. An
        // open file with two chains moved from /a to /b gives b and the root +2, then a and the
        // root -2: the root ends unchanged.
        AdjustChain(to.parent, root, count);
        AdjustChain(from.parent, root, -count);
    }
    const api::status_t first = ReleaseObject(to.parent);
    // Only now may the old parent close, after the moved references have left it.
    st = Finish(from.parent, st);
    return st ? st : first;
}

api::status_t CVolume::CreateDirectory(uint8_t encoding, const void* path, CDir** out) {
    Resolved r;
    if (api::status_t st = ResolveLast(encoding, path, &r, kPathNameBuffer)) return st;
    FSObjectInfo info{};
    api::status_t st = r.parent->GetObjectInfo(encoding, r.name, r.length, &info);
    if (st == api::OK) return Finish(r.parent, API_ERR(m_services.log, api::ERR_ALREADYEXISTS));
    // Only "not found" permits creation; any other failure of the query is passed on.
    if (st != api::ERR_NOFILEEXISTS) return Finish(r.parent, st);
    CDir* dir = nullptr;
    st = r.parent->CreateDir(encoding, r.name, r.length, &dir);
    if (st == api::OK && dir) {
        std::memset(&info, 0, sizeof(info));
        (void)dir->GetInfo(&info);
        if (out)
            *out = dir;
        else
            (void)r.parent->CloseDir(dir);
    }
    return Finish(r.parent, st);
}

api::status_t CVolume::DeleteDirectory(uint8_t encoding, const void* path) {
    Resolved r;
    if (api::status_t st = ResolveLast(encoding, path, &r, kPathNameBuffer)) return st;
    FSObjectInfo info{};
    api::status_t st = r.parent->GetObjectInfo(encoding, r.name, r.length, &info);
    if (st == api::OK && !(info.attributes & FS_ATTR_DIRECTORY)) st = API_ERR(m_services.log, api::ERR_WRONGOBJECTKIND);
    if (st == api::OK) st = DeleteTree(r.parent, encoding, r.name, r.length);
    return Finish(r.parent, st);
}

api::status_t CVolume::DeleteTree(CDir* parent, uint8_t encoding, const void* name, uint64_t length) {
    api::ILog* log = m_services.log;
    if (!parent || !m_fs) return API_ERR(log, api::ERR_INVALIDARG);
    CDir* dir = nullptr;
    if (api::status_t st = parent->OpenDir(encoding, name, length, &dir)) return st;
    if (!dir) return API_ERR(log, api::ERR_NOFILEEXISTS);

    CDir* root = m_fs->GetRoot();
    CDir* saved = m_fs->GetCurrentDir();
    // Deleting the current directory itself is allowed. The loop stops before the root, so the
    // root keeps the reference that then belongs to it as the new current directory.
    if (saved == dir && dir != root) {
        // The current directory goes away: its reference chain is handed to the root.
        for (CFSObject* o = dir; o && o != root; o = o->GetParentDir()) o->DropRef();
        saved = root;
    }
    m_fs->SetCurrentDir(dir);

    api::status_t failure = api::OK;
    // Each level of the recursion takes its own record from the heap, which keeps the stack frames
    // small.
    auto* info = static_cast<FSObjectInfo*>(m_memMgr->Alloc(sizeof(FSObjectInfo), 0));
    if (!info) failure = API_ERR(log, api::ERR_NOMEMORY);
    // Passes repeat until one removes nothing, so an entry that an enumeration passed over while
    // others were being removed gets another chance. Three files take two passes: one that removes
    // 3 and one that removes 0.
    while (failure == api::OK) {
        CEntryNumerator* e = nullptr;
        failure = dir->OpenEnumerator(&e, 0);
        if (failure) break;
        uint64_t removed = 0;
        for (;;) {
            std::memset(info, 0, sizeof(*info));
            // No enumerator is treated as an empty directory.
            const api::status_t st = e ? dir->FindNext(e, info) : api::ERR_NOFILEEXISTS;
            if (st == api::ERR_NOFILEEXISTS) break;
            if (st) {
                failure = st;
                break;
            }
            const uint32_t unit = FsNameUnitSize(info->longNameEncoding);
            if (unit == 0) {
                failure = API_ERR(log, api::ERR_UNKNOWNENCODING);
                break;
            }
            api::status_t removal;
            if (info->attributes & FS_ATTR_DIRECTORY) {
                // Following "." or ".." would turn the deletion onto this directory or its parent.
                if (fsname::IsDotName(unit, info->longName, info->longNameLength)) continue;
                removal = DeleteTree(dir, info->longNameEncoding, info->longName, info->longNameLength);
            } else {
                // An open file is handed over as for DeleteFile, so that its
                // handles' chains through this directory are given back.
                CFSObject* open =
                    dir->FindOpenChild(m_fsStrMgr, info->longNameEncoding, info->longName, info->longNameLength, 0);
                const int32_t count = open ? open->GetChainRefCount() : 0;
                removal = dir->Unlink(info->longNameEncoding, info->longName, info->longNameLength, open);
                LetGoIfDetached(dir, open, count);
            }
            if (removal) {
                failure = removal;
                break;
            }
            ++removed;
        }
        if (e) e->Destroy();
        if (removed == 0) break;
    }
    if (info) m_memMgr->Free(info);

    // A directory someone still holds stays open; the file system gets it as the open object.
    CDir* stillOpen = dir;
    if (dir->GetRefCount() <= 0 && !dir->HoldsReferencedBelow()) {
        const api::status_t st = CloseChild(parent, dir);
        stillOpen = nullptr;
        if (st && !failure) failure = st;
    }
    // The current directory is put back on failure too, and before the entry is unlinked.
    m_fs->SetCurrentDir(saved);
    // After a failure the directory keeps its entry, though some of its contents may already be
    // gone.
    if (failure) return failure;
    return parent->Unlink(encoding, name, length, stillOpen);
}

api::status_t CVolume::GetAttributes(uint8_t encoding, const void* path, uint32_t* attributes, uint32_t* flags) {
    Resolved r;
    if (api::status_t st = ResolveLast(encoding, path, &r, kPathNameBuffer)) return st;
    FSObjectInfo info{};
    const api::status_t st = r.parent->GetObjectInfo(encoding, r.name, r.length, &info);
    // Either result may be left out by passing null, and nothing is written unless the query
    // succeeded.
    if (st == api::OK) {
        if (attributes) *attributes = info.attributes;
        if (flags) *flags = info.fsFlags;
    }
    return Finish(r.parent, st);
}

api::status_t CVolume::GetTimes(uint8_t encoding, const void* path, uint64_t* creation, uint64_t* access,
                                uint64_t* write) {
    Resolved r;
    if (api::status_t st = ResolveLast(encoding, path, &r, kPathNameBuffer)) return st;
    FSObjectInfo info{};
    const api::status_t st = r.parent->GetObjectInfo(encoding, r.name, r.length, &info);
    if (st == api::OK) {
        if (creation) *creation = info.creationTime;
        if (access) *access = info.accessTime;
        if (write) *write = info.writeTime;
    }
    return Finish(r.parent, st);
}

// A null pointer leaves that time alone. With only write given, present is just FS_SET_WRITETIME
// and the zeros in the other two fields are not marked as values to set.
api::status_t CVolume::SetTimes(uint8_t encoding, const void* path, const uint64_t* creation,
                                const uint64_t* access, const uint64_t* write) {
    Resolved r;
    if (api::status_t st = ResolveLast(encoding, path, &r, kPathNameBuffer)) return st;
    FSObjectInfo info{};
    uint32_t present = 0;
    if (creation) {
        info.creationTime = *creation;
        present |= FS_SET_CREATETIME;
    }
    if (access) {
        info.accessTime = *access;
        present |= FS_SET_ACCESSTIME;
    }
    if (write) {
        info.writeTime = *write;
        present |= FS_SET_WRITETIME;
    }
    return Finish(r.parent, r.parent->SetObjectInfo(encoding, r.name, r.length, &info, present));
}

api::status_t CVolume::SetAttributes(uint8_t encoding, const void* path, uint32_t attributes) {
    Resolved r;
    if (api::status_t st = ResolveLast(encoding, path, &r, kPathNameBuffer)) return st;
    FSObjectInfo info{};
    info.attributes = attributes;
    uint32_t present = FS_SET_ATTRIBUTES;
    // With the top bit set the whole value is also handed over as file system flags: 0x80000020
    // fills both fields, while 0x20 sets the attributes only.
    if (attributes & 0x80000000u) {
        info.fsFlags = attributes;
        present = FS_SET_ATTRIBUTES | FS_SET_FLAGS;
    }
    return Finish(r.parent, r.parent->SetObjectInfo(encoding, r.name, r.length, &info, present));
}

} // namespace VORN
