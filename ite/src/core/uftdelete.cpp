// Deleting excluded names from the mounted volume.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "ite/filetree.h"

namespace ite {

namespace {
// Capacity of m_path in 16-bit units, 32768 with the terminator.
constexpr uint64_t PATH_UNITS = 0x10000 / 2;

// Gives an empty string if there is no string manager or the conversion fails, so the result can
// go straight to a %s. The text lives in the caller's buffer.
const char* Utf8Of(api::IStringManager* sm, const uint16_t* units, char* buf, uint64_t size) {
    uint64_t n = 0;
    while (units[n]) ++n;
    uint64_t got = 0;
    if (!sm || sm->Convert(api::ENC_UTF16, units, n, api::ENC_UTF8, buf, size, &got) != api::OK) got = 0;
    buf[got] = 0;
    return buf;
}
uint32_t EncodingOf(const LinkName* n) { return (n->flags & NAME_UTF16) ? api::ENC_UTF16 : api::ENC_UTF8; }
} // namespace

// Resets the current path, the buffer shared by the path methods below and by the walks that open
// directories through it.
void UFileTree::SetCurPathRoot() {
    m_path[0] = '/';
    m_path[1] = 0;
}

// Replaces the current path with a terminated text in the given encoding; bits outside ENC_MASK
// are ignored. What remains after a failure depends on the branch: a wide text that is too long
// leaves the old path, while a failed conversion resets it to the root.
api::status_t UFileTree::SetCurPath(uint32_t encoding, const void* text) {
    if (!text) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t enc = encoding & api::ENC_MASK;
    uint64_t n = 0;
    if (VORN::FsNameUnitSize(enc) == 2) {
        const auto* u = static_cast<const uint16_t*>(text);
        while (u[n]) ++n;
        // Checked before the copy, so the terminator still fits: 32767 units is the longest path
        // taken.
        if (n >= PATH_UNITS) return API_ERR(m_log, api::ERR_NAMETOOLONG);
        std::memcpy(m_path, u, n * 2);
    } else {
        const uint64_t length = std::strlen(static_cast<const char*>(text));
        if (!m_sm) return API_ERR(m_log, api::ERR_NOSERVICE);
        const api::status_t st = m_sm->Convert(enc, text, length, api::ENC_UTF16, m_path, PATH_UNITS - 1, &n);
        if (st != api::OK || n >= PATH_UNITS) {
            // The conversion may have written part of its output over the old path, so the root is
            // put back as a valid value.
            SetCurPathRoot();
            return API_ERR(m_log, st != api::OK ? st : api::ERR_NAMETOOLONG);
        }
    }
    m_path[n] = 0;
    return api::OK;
}

// Adds one name to the current path as UTF-16. It returns false with the path unchanged if the
// name is over 256 units, cannot be converted or does not fit, so PopCurPath may follow only a
// true result.
bool UFileTree::AppendCurPath(const LinkName* name) {
    uint64_t n = 0;
    while (m_path[n]) ++n;
    uint16_t units[257];
    uint64_t got = 0;
    if (name->flags & NAME_UTF16) {
        got = name->length;
        if (got > 256) return false;
        std::memcpy(units, name->Chars(), got * 2);
    } else if (!m_sm || (name->length && m_sm->Convert(api::ENC_UTF8, name->Chars(), name->length, api::ENC_UTF16,
                                                         units, 257, &got) != api::OK)) {
        return false;
    }
    // A slash is added only if the path does not end in one: "/" and "a" give "/a", while "/a" and
    // "b" give "/a/b".
    const bool slash = n > 0 && m_path[n - 1] != '/';
    // The 1 stands for the terminator. A path of 32700 units takes a slash and 66 more units,
    // which makes exactly 32768; 67 would be refused.
    if (n + slash + got + 1 > PATH_UNITS) return false; // the path stays as it is
    if (slash) m_path[n++] = '/';
    std::memcpy(m_path + n, units, got * 2);
    m_path[n + got] = 0;
    return true;
}

// Takes the last name off: "/a/b" becomes "/a", "/a" becomes "/", and "/" stays.
void UFileTree::PopCurPath() {
    uint64_t n = 0;
    while (m_path[n]) ++n;
    while (n > 0 && m_path[n - 1] != '/') --n;
    if (n > 1) --n; // the slash before the name, but not the root's
    m_path[n] = 0;
}

// Builds the full path of a link from its parent ids and can log it. The result is m_path itself,
// so the call replaces the current path, and the pointer shows whatever a later path call writes
// there.
const uint16_t* UFileTree::BuildLinkPath(FileLink* link, bool log, const char* prefix) {
    // The ancestors from the link up, then appended from the root down.
    FileLink* chain[256];
    uint32_t n = 0;
    // The climb ends at the root, at a parent that is not found or after 256 links, which also
    // stops it if parent ids form a circle.
    for (FileLink* l = link; l && l != m_rootLink && n < 256; l = FindLinkById(l->parentId)) chain[n++] = l;
    SetCurPathRoot();
    while (n > 0) (void)AppendCurPath(chain[--n]->name);
    if (log && m_log && link) {
        char text[1024];
        m_log->Print(api::LOG_D1, 8, "%s%s 0x%llx %s", prefix ? prefix : "",
                     (link->name && (link->name->flags & NAME_DIR)) ? "dir " : "file",
                     static_cast<unsigned long long>(link->info ? link->info->id : 0),
                     Utf8Of(m_sm, m_path, text, sizeof text));
    }
    return m_path;
}

// Works through the excluded names below dir, contents before the directory itself. object is the
// open directory, or null if the caller has not opened it; it then gets opened here by the current
// path, but only when a name in this directory needs it. opened says that the caller opened object
// as a child directory. With del false, names are only flagged and the volume is not touched. done
// counts across all levels.
api::status_t UFileTree::DelExcludesDir(FileLink* dir, VORN::CDir* object, bool opened, bool del, uint32_t* done) {
    AttrRecord* dl = dir && dir->info ? dir->info->DirList() : nullptr;
    if (!dl) return api::OK;
    LinkName* first = reinterpret_cast<DirList*>(dl->Payload())->firstChild;
    // Names already removed or skipped are passed over, so a second run does not repeat them.
    auto live = [](const LinkName* n) { return !(n->flags & (NAME_REMOVED | NAME_SKIPPED)) && n->link; };
    bool needed = false;
    for (LinkName* n = first; n && !needed; n = n->next)
        needed = live(n) && ((n->flags & NAME_EXCLUDED) || (opened && (n->flags & NAME_DIR)));
    VORN::CDir* walked = nullptr; // opened here by path
    if (needed && del && !object) {
        const api::status_t st = m_volume->OpenObject(api::ENC_UTF16, m_path, &walked);
        // If the directory itself is gone, its excluded names are gone too, so they are flagged as
        // removed and this is no error.
        if (st == api::ERR_NOFILEEXISTS) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "ERR_NOFILEEXISTS pid=0x%llx",
                             static_cast<unsigned long long>(dir->info->id));
            for (LinkName* n = first; n; n = n->next)
                if (n->flags & NAME_EXCLUDED) n->flags |= NAME_REMOVED;
            return api::OK;
        }
        if (st != api::OK) return API_ERR(m_log, st);
        object = walked;
    }
    api::status_t st = api::OK;
    bool pathLogged = false;
    for (LinkName* n = first; n && st == api::OK; n = n->next) {
        if (!live(n)) continue;
        auto* link = reinterpret_cast<FileLink*>(n->link);
        if (!link->info) continue;
        const bool excluded = n->flags & NAME_EXCLUDED;
        if (n->flags & NAME_DIR) {
            VORN::CDir* child = nullptr;
            // Below the root, a subdirectory that is not excluded is not opened here; the nested
            // call gets a null object and opens it by path if it has work there. Inside a
            // directory that was opened, children are opened through their parent.
            if (del && object && (opened || walked || excluded)) {
                const api::status_t o = object->OpenDir(EncodingOf(n), n->Chars(), n->length, &child);
                if (o == api::ERR_NOFILEEXISTS) {
                    if (m_log)
                        m_log->Print(api::LOG_W, 0, "ERR_NOFILEEXISTS did=0x%llx",
                                     static_cast<unsigned long long>(link->info->id));
                    n->flags |= NAME_REMOVED;
                    continue;
                }
                if (o != api::OK) {
                    st = API_ERR(m_log, o);
                    break;
                }
            }
            if (!AppendCurPath(n)) {
                // The child has to be closed here, because the break skips the regular close.
                if (child) (void)object->CloseDir(child);
                st = API_ERR(m_log, api::ERR_NAMETOOLONG);
                break;
            }
            // The contents go first, since a directory that still has entries cannot be unlinked.
            st = DelExcludesDir(link, child, child != nullptr, del, done);
            // Path and child handle are put back before the status is looked at, so a failure
            // below leaves neither behind. The child is also closed before its name is unlinked.
            PopCurPath();
            if (child) (void)object->CloseDir(child);
            if (st != api::OK) break;
        }
        if (!excluded) continue;
        if (!del) {
            n->flags |= NAME_REMOVED;
            continue;
        }
        char text[1024];
        if (m_log && !pathLogged) {
            m_log->Print(api::LOG_T, 6, "CurPath %s", Utf8Of(m_sm, m_path, text, sizeof text));
            pathLogged = true;
        }
        if (m_log)
            m_log->Print(api::LOG_T, 6, "Exclude: %s %.*s Id=0x%llx", (n->flags & NAME_DIR) ? "dir" : "file",
                         (n->flags & NAME_UTF16) ? 0 : static_cast<int>(n->length), n->Chars(),
                         static_cast<unsigned long long>(link->info->id));
        // Without an open directory the name is treated as missing.
        const api::status_t u = object ? object->Unlink(EncodingOf(n), n->Chars(), n->length, nullptr)
                                       : api::ERR_NOFILEEXISTS;
        if (u == api::OK) {
            n->flags |= NAME_REMOVED;
        } else if (u == api::ERR_NOFILEEXISTS) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "ERR_NOFILEEXISTS id=0x%llx", static_cast<unsigned long long>(link->info->id));
            n->flags |= NAME_REMOVED;
        } else if (u != api::ERR_DIRNOTEMPTY && u != api::ERR_NOTSUPPORTED) {
            st = API_ERR(m_log, u);
            break;
        }
        if (m_msg) {
            const uint64_t one = 1;
            m_msg->AddPos(&one);
        }
        // The break is polled after every hundredth name, counted over the whole walk and not per
        // directory.
        if (++*done % 100 == 0 && IsBreak()) st = API_ERR(m_log, api::ERR_USERBREAK);
    }
    // Only a directory opened here by path is released; one passed in belongs to the caller.
    if (walked) (void)m_volume->ReleaseObject(walked);
    return st;
}

// Runs the walk from the root over the names counted in m_excludeCounter. A mounted volume is
// required even with del false, where names are only flagged.
api::status_t UFileTree::DelExcludes(bool del) {
    if (!m_volume || !m_fs) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (m_excludeCounter == 0) return api::OK;
    if (del && m_msg) {
        const uint64_t total = m_excludeCounter;
        (void)m_msg->SetTotal(259, &total, "Process excludes...");
    }
    if (m_log) m_log->Print(api::LOG_I, 4, "DelExcludes %d", m_excludeCounter);
    // DelExcludesDir opens directories by the current path, so it has to start at the root.
    SetCurPathRoot();
    uint32_t done = 0;
    api::status_t st = DelExcludesDir(m_rootLink, m_fs->GetRoot(), false, del, &done);
    // Changes are flushed only after a walk that succeeded and could delete.
    if (st == api::OK && del) st = FlushVorn();
    if (m_log) m_log->Print(api::LOG_I, 4, "~DelExcludes");
    return st;
}

// Replaces the exclude list, applies it to the tree and, with del, deletes the names from the
// volume. An empty text changes nothing and keeps the earlier list.
api::status_t UFileTree::DelExcludeList(uint32_t encoding, const void* text, bool del) {
    if (IsEmptyName(encoding, text)) return api::OK;
    m_excludes.Free();
    api::status_t st = m_excludes.Parse(encoding, text, ~0ull, false);
    if (st != api::OK) return API_ERR(m_log, st);
    // DelExcludes returns at once on a zero count, so a count left by an earlier list must not
    // survive.
    m_excludeCounter = 0;
    st = ApplyExcludeList(false, 0);
    if (st != api::OK) return API_ERR(m_log, st);
    if (!del) return api::OK;
    // Without a volume the exclusions stay in the tree, and the call still succeeds.
    if (!m_volume) {
        if (m_log) m_log->Print(api::LOG_W, 0, "DelExcludeList VORN not inited");
        return api::OK;
    }
    st = DelExcludes(true);
    if (st != api::OK) return API_ERR(m_log, st);
    // The reload comes after DelExcludes, which flushes its deletions before it returns.
    return ReloadBitmap(nullptr, false);
}

} // namespace ite
