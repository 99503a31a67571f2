// Moving an unlinked open file out of the way of a new name.
#include "api/trace.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsobjectrows.h"

namespace VORN {

api::status_t RefsMoveToOrphans(CDirRefs* root, CDirRefs** orphans, CDirRefs* source, const uint16_t* name,
                                uint32_t units, CRefsNode* node) {
    if (!root || !orphans || !source || !node || !node->owner || node->owner->GetKind() != 2)
        return api::ERR_INVALIDARG;
    if (!*orphans) {
        // Made by an earlier mount, or made now.
        CDir* found = nullptr;
        api::status_t st = root->OpenDir(api::ENC_UTF16, REFS_ORPHAN_NAME, 7, &found);
        if (st == api::ERR_NOFILEEXISTS) {
            CFSObject* made = nullptr;
            st = root->CreateSpecial(api::ENC_UTF16, REFS_ORPHAN_NAME, 7, 040777, 0, nullptr, &made);
            found = static_cast<CDir*>(made);
        }
        if (st) return st;
        // Only the volume's own: the look-up ignores case, and a user's
        // "$orphan" must never take unlinked files. An object of it opened
        // by id has no parent object and stays the volume's as well.
        CDirRefs* dir = static_cast<CDirRefs*>(found);
        if (!root->IsOrphansChild(dir->Node()) || (found->GetParentDir() && found->GetParentDir() != root)) {
            if (root->ChildMade()) RefsCloseMade(found);
            return api::ERR_ACCESSDENIED;
        }
        // The volume keeps it with a count of its own, part of the count a
        // release by path or by id drops: their last release leaves it open.
        found->AddRef();
        *orphans = static_cast<CDirRefs*>(found);
    }
    // The packed id in upper-case hexadecimal, no leading zeros.
    uint16_t hex[16];
    uint32_t digits = 0;
    const uint64_t id = node->PackedId();
    for (int shift = 60; shift >= 0; shift -= 4) {
        const uint32_t d = uint32_t(id >> shift) & 0xF;
        if (!d && !digits && shift) continue;
        hex[digits++] = uint16_t(d < 10 ? '0' + d : 'A' + d - 10);
    }
    return source->Rename(api::ENC_UTF16, name, units, node->owner, *orphans, hex, digits);
}

} // namespace VORN
