// Pairing two trees by name: each pair carries the other's id as its
// compared id.
#include <cstring>

#include "api/trace.h"
#include "fslib/hfsunicode.h"
#include "ite/filetree.h"

namespace ite {

// Canonically equal names written differently (a combining accent or a
// precomposed letter) end up alike: decomposed, then composed again.
bool UFileTree::ComposedName(const LinkName* name, uint16_t* out) {
    // NameKey yields at most 256 units, so one slot stays spare, and decomposing may take up to
    // four units for each. The caller's buffer needs 257 units because of the terminator written
    // below.
    constexpr uint32_t UNITS = 256;
    uint16_t units[UNITS + 1], decomposed[UNITS * 4];
    const uint64_t n = NameKey(name, units, false);
    uint32_t count = 0, composed = 0;
    if (!VORN::HfsNameToDisk(units, static_cast<uint32_t>(n), decomposed, &count, UNITS * 4)) return false;
    if (!VORN::HfsNameFromDisk(decomposed, count, out, &composed, UNITS)) return false;
    out[composed] = 0;
    // True only when the rewritten name differs, so the caller does not repeat a look-up that has
    // already failed.
    return composed != n || std::memcmp(out, units, n * 2) != 0;
}

void UFileTree::ClearComparedIds() {
    for (api::RbNode* n = api::RbFirst(m_byId); n; n = api::RbNext(n)) LinkOfId(n)->comparedId = 0;
    // CreateRoot keeps a root with id 0 out of the id index, so the walk above can miss it.
    if (m_rootLink) m_rootLink->comparedId = 0;
}

// Tries to pair the children of one directory with those of the other and goes down only into
// paired directories; whatever lies below an unpaired one stays unpaired. Links with a nonzero
// compared id are passed over, so ClearComparedIds has to run before the trees are paired afresh.
api::status_t UFileTree::LinkSubdirs(UFileTree* other, FileLink* dir, FileLink* otherDir, bool exact, bool sizes) {
    if (!dir || !otherDir || !dir->info || !otherDir->info || !dir->info->IsDir() || !otherDir->info->IsDir())
        return API_ERR(m_log, api::ERR_INVALIDARG);
    AttrRecord* dl = dir->info->DirList();
    if (!dl || !otherDir->info->DirList()) return api::OK;
    for (LinkName* n = reinterpret_cast<DirList*>(dl->Payload())->firstChild; n; n = n->next) {
        auto* l = reinterpret_cast<FileLink*>(n->link);
        // Testing both bits against NAME_MARKED also drops a name that is marked and removed at
        // once.
        if ((n->flags & (NAME_MARKED | NAME_REMOVED)) != NAME_MARKED || !l || !l->info || l->comparedId) continue;
        const uint32_t enc = (n->flags & NAME_UTF16) ? api::ENC_UTF16 : api::ENC_UTF8;
        const bool isDir = l->info->IsDir();
        FileLink* found = other->FindChild(otherDir, enc, n->Chars(), exact, true, true);
        // Under exact, directories and files whose sizes are checked below may still match when
        // just the case differs; other files may not.
        if (!found && exact && (sizes || isDir)) found = other->FindChild(otherDir, enc, n->Chars(), false, true, true);
        if (!found) {
            // A volume keeping names decomposed hands them back composed.
            uint16_t composed[257];
            if (ComposedName(n, composed)) {
                found = other->FindChild(otherDir, api::ENC_UTF16, composed, exact, true, true);
                if (!found && exact && (sizes || isDir))
                    found = other->FindChild(otherDir, api::ENC_UTF16, composed, false, true, true);
            }
        }
        if (!found || !found->info) {
            if (!(l->info->attributes & FA_LINK) && m_log)
                m_log->Print(api::LOG_D3, 12, "LinkSubdirs: Not found 0x%llx %s attr=0x%x %s",
                             static_cast<unsigned long long>(l->info->id), isDir ? "dir" : "file", l->info->attributes,
                             enc == api::ENC_UTF8 ? reinterpret_cast<const char*>(n->Chars()) : "");
            continue;
        }
        // A partner is taken once at most, so two names differing only in case cannot both claim
        // it.
        if (found->comparedId || found->info->IsDir() != isDir) continue;
        if (!isDir && sizes && found->info->size != l->info->size) continue;
        found->name->flags |= NAME_MARKED;
        l->comparedId = found->info->id;
        found->comparedId = l->info->id;
        if (isDir) {
            const api::status_t st = LinkSubdirs(other, l, found, exact, sizes);
            if (st != api::OK) return API_ERR(m_log, st);
        }
    }
    return api::OK;
}

} // namespace ite
