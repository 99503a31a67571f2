// Synchronising a target with the tree: objects that changed or vanished
// are deleted from the target, then the missing ones are created.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "ite/commands.h"
#include "ite/creation.h"
#include "ite/filetree.h"

namespace ite {

namespace {
const char* const kSpecialNames[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};
// Bits 0 to 7 and bit 14 survive; every other state bit is cleared as MarkChangedObjects reaches
// an object, so a selection outside the mask cannot carry over from an earlier pass.
constexpr uint16_t STATE_KEPT = 0x40FF;
} // namespace

// Runs once on each side of a sync. On the target (markNew, not compareAll) it selects objects
// without a counterpart and files whose own write time is the later one. On the source
// (compareAll, not markNew) it passes over unpaired objects and selects files that differ in
// either direction. A source file written five seconds after its NTFS copy is thus selected in the
// source pass but not in the target pass.
void UFileTree::MarkChangedObjects(UFileTree* other, bool markNew, bool compareAll) {
    ForEachInfo([&](FileInfo* fi, FileLink* first) {
        fi->state &= STATE_KEPT;
        FileLink* l = FindComparedLink(first);
        if (!fi->nameCount || (!markNew && !l)) return;
        if (!l) {
            fi->state |= FST_SELECTED;
            return;
        }
        // A directory that has a counterpart is never selected, whatever its times or attributes;
        // its contents are judged object by object.
        if (fi->IsDir()) return;
        FileInfo* peer = other->GetFileInfo(l->comparedId);
        if (!peer || (peer->state & FST_NOT_PAIRED)) return;
        const int times = CompareFileTimes(fi->writeTime, peer->writeTime, m_fsType, other->m_fsType);
        bool changed = false;
        if (!compareAll) {
            changed = (markNew && times > 0) || (fi->state & FST_OPTION_I);
        } else {
            changed = times != 0 || fi->size != peer->size || (fi->state & FST_OPTION_I);
            // Creation time and the masked attribute bits are compared only between volumes of the
            // same type.
            if (!changed && m_fsType == other->m_fsType)
                changed = fi->creationTime != peer->creationTime ||
                          ((fi->attributes ^ peer->attributes) & 0x30004437u) != 0;
        }
        if (changed) fi->state |= FST_SELECTED;
    });
}

// Expects NAME_MARKED on the names that pairing matched. A marked name whose object is not
// selected stays, and the walk goes down into it; any other name is excluded together with what
// lies below it, which is not visited. The exclusions are what DelExcludes then works on.
void UFileTree::MarkUnmatched(FileLink* dir) {
    AttrRecord* dl = dir->info ? dir->info->DirList() : nullptr;
    if (!dl) return;
    for (LinkName* n = reinterpret_cast<DirList*>(dl->Payload())->firstChild; n; n = n->next) {
        auto* l = reinterpret_cast<FileLink*>(n->link);
        if ((n->flags & NAME_EXCLUDED) || !l || !l->info) continue;
        if ((n->flags & NAME_MARKED) && !(l->info->state & FST_SELECTED)) {
            // Unchanged: it stays on the target.
            n->flags &= ~NAME_MARKED;
            AttrRecord* sub = l->info->DirList();
            // A directory reachable by several names is entered only through the one its list was
            // read under. A second descent would find the children's marks already cleared and
            // exclude them all.
            if (sub && reinterpret_cast<DirList*>(sub->Payload())->own == n) MarkUnmatched(l);
            continue;
        }
        ++m_excludeCounter;
        n->flags |= NAME_EXCLUDED | NAME_MARKED;
        // The count drops with each excluded name, so a file with three names that loses one goes
        // from 3 to 2. At 0 MarkChangedObjects ignores the object, and the test keeps the counter
        // from wrapping.
        if (l->info->nameCount) --l->info->nameCount;
    }
}

// The order matters: pair both trees, delete from the target, and only then mark and create from
// the source, so that creation meets a target already cleared of what had to go. The flags passed
// in are added to m_createFlags and stay set after the call.
api::status_t UFileTree::SyncSubdirs(UFileTree* target, uint64_t flags, uint32_t encoding, const void* sourceSub,
                                     const void* targetSub, const void* includeList) {
    if (!target || !m_rootLink || !target->GetRootLink()) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_createFlags |= flags;
    if (m_log) m_log->Print(api::LOG_I, 4, "UFileTree::SyncSubdirs 0x%lx", static_cast<unsigned long>(m_createFlags));
    FileLink* start = nullptr;
    api::CMemBlock sourcePath(m_mm), targetPath(m_mm);
    api::status_t st = ResolveSubPaths(encoding, sourceSub, targetSub, &start, sourcePath, targetPath);
    if (st != api::OK) return st;
    st = CheckTargetLimits(this, target->GetFsType(), (m_createFlags & CF_TARGET_MOUNTED) != 0);
    if (st != api::OK) return st;
    st = SelectInclude(start, encoding, includeList);
    if (st != api::OK) return st;
    st = target->MarkEntries(target->GetRootLink(), 0, true);
    if (st != api::OK) return API_ERR(m_log, st);
    // The target side: its root, or the target sub-path's directory when the
    // target holds it already; a missing one has nothing to pair or delete.
    FileLink* targetStart = target->GetRootLink();
    // A failed lookup is not an error here: targetStart becomes null, which skips pairing and
    // deletion and later leaves m_old null.
    if (targetPath.Get()) {
        FileLink* found = nullptr;
        const uint16_t* path = reinterpret_cast<const uint16_t*>(targetPath.Get());
        targetStart = target->FindSubPathLink(path, &found) == api::OK ? found : nullptr;
    }
    ClearComparedIds();
    target->ClearComparedIds();
    if (targetStart) {
        // Pair, mark what changed on the target and delete what goes.
        m_old = target;
        st = LinkSubdirs(target, start, targetStart, true, false);
        if (st != api::OK) return API_ERR(m_log, st);
        SetCurPathRoot();
        target->MarkChangedObjects(this, true, false);
        target->m_excludeCounter = 0;
        target->MarkUnmatched(targetStart);
        target->SetCurPathRoot();
        st = target->DelExcludes(true);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    if (!target->GetFileSystem() || !target->GetFileSystem()->GetRoot()) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    m_sourceDevice = m_device;
    m_targetDevice = target->GetCurrentDevice();
    m_targetFs = target->GetFileSystem();
    m_targetType = target->GetFsType();
    m_targetCaps = GetFsCapabilities(m_targetType);
    m_targetClusterSize = target->GetClusterSize();
    VORN::CDir* root = m_targetFs->GetRoot();
    // Extras of the start directory are copied onto the target's root only when the tree lands
    // there directly, not when it goes below a sub-path.
    if (!targetPath.Get()) {
        st = CopyDirExtras(start, root, nullptr);
        if (st != api::OK) return st;
    }
    // Create what is missing.
    MarkChangedObjects(target, false, true);
    m_markedCounter = 0;
    st = MarkEntries(start, 2, true);
    if (st != api::OK) return st;
    st = SetStartPath(start, sourcePath);
    if (st != api::OK) return st;
    // These are looked up under the tree's root even when the sync starts deeper, and flagged only
    // after MarkChangedObjects has reset the state words.
    for (const char* special : kSpecialNames) {
        FileLink* l = FindChild(m_rootLink, api::ENC_UTF8, special, false, false, true);
        if (l && l->info) l->info->state |= FST_DATA_COMPLETE;
    }
    if (m_log) m_log->Print(api::LOG_T, 6, "to sync %d", static_cast<int>(m_markedCounter));
    // Objects below a target sub-path pair with what the target holds there;
    // a sub-path the target lacks is made afresh and holds nothing to pair.
    m_old = targetStart ? target : nullptr;
    m_oldStart = targetStart;
    st = targetPath.Get() ? CreateTreeAtPath(start, root, reinterpret_cast<const uint16_t*>(targetPath.Get()))
                          : CreateTreeInDir(start, root);
    m_old = nullptr;
    m_oldStart = nullptr;
    if (st != api::OK) return st;
    st = m_targetFs->Flush(1);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace ite
