// The folder hierarchy from the folder records: every parent chain must
// reach the root. Walked iteratively, with what is known reused, so deep or
// looping hierarchies cost neither stack nor quadratic time, and any depth
// is checked whole.
#include <algorithm>
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"

namespace VORN {

namespace {

struct FolderLink {
    uint32_t id, parent;
    uint32_t mark; // 0 unknown, 1 reaches the root, else the walk that is on it
};

} // namespace

api::status_t CCheckHfs::CheckLoops() {
    CHfsCheckArray<FolderLink> links;
    links.Init(m_memMgr);
    for (uint32_t i = 0; i < m_folderValences.Count(); i++) {
        const HfsFolderSeen& f = m_folderValences[i];
        if (!links.Append({f.id, f.parent, f.root ? 1u : 0u})) return api::ERR_NOMEMORY;
    }
    if (!links.Count()) return api::OK;
    FolderLink* all = &links[0];
    FolderLink* end = all + links.Count();
    std::sort(all, end, [](const FolderLink& a, const FolderLink& b) { return a.id < b.id; });
    auto find = [&](uint32_t id) -> FolderLink* {
        FolderLink* at = std::lower_bound(all, end, id, [](const FolderLink& l, uint32_t v) { return l.id < v; });
        return at != end && at->id == id ? at : nullptr;
    };
    for (uint32_t i = 0; i < links.Count(); i++) {
        if (HfsCheckBreak(m_sink)) return api::ERR_USERBREAK;
        const uint32_t walk = i + 2;
        FolderLink* at = &all[i];
        // Marks the chain with this walk until a known folder, the root, a
        // missing parent (reported by the thread checks) or a repeat.
        while (at && at->mark == 0) {
            at->mark = walk;
            at = find(at->parent);
        }
        uint32_t result = 1;
        if (at && at->mark == walk) {
            HFS_CHECK_MSG(m_sink, "Loop in directory hierarchy.");
            SetErrors(HFS_CHECK_UNREPAIRABLE);
            return api::OK;
        }
        for (FolderLink* f = &all[i]; f && f->mark == walk; f = find(f->parent)) f->mark = result;
    }
    return api::OK;
}

} // namespace VORN
