// Re-creating a scanned tree on a mounted target: directories level by
// level, then the objects of each level with their links, owners, times and
// contents. The target is reached only through the object model.
#include <cstring>
#include <new>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "ite/commands.h"
#include "ite/creation.h"
#include "ite/filetree.h"

namespace ite {

namespace {

// CreateFileTree flags root entries with these names FST_DATA_COMPLETE: they are created on the
// target, but GenCopyListInt adds no copy runs for them.
const char* const kSpecialNames[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};

// Returns the first record in chain order with either tag, so a has no priority over b. A b of 0
// means there is no second tag.
AttrRecord* FirstRecord(const FileInfo* fi, uint16_t a, uint16_t b = 0) {
    for (AttrRecord* r = fi->attrs; r; r = r->next)
        if (r->tag == a || (b && r->tag == b)) return r;
    return nullptr;
}

// Entries made in a directory move its write and change times on, and a
// further name moves a file's change time on: the source's times are put
// back once that is done.
api::status_t RestoreTimes(const FileInfo* fi, VORN::CFSObject* target) {
    if (!fi || !target) return api::OK;
    VORN::FSObjectInfo info;
    std::memset(&info, 0, sizeof info);
    info.creationTime = fi->creationTime;
    info.writeTime = fi->writeTime;
    info.changeTime = fi->changeTime;
    // A time of zero counts as unknown and is left as it is on the target. If all three are zero
    // nothing is written and the result is OK.
    uint32_t present = 0;
    if (fi->creationTime) present |= VORN::FS_SET_CREATETIME;
    if (fi->writeTime) present |= VORN::FS_SET_WRITETIME;
    if (fi->changeTime) present |= VORN::FS_SET_CHANGETIME;
    return present ? target->SetObjInfo(&info, present) : api::OK;
}

} // namespace

// Opens a fresh target tree, creates the objects through it, closes it, and only then builds the
// copy list from a new scan of the target device.
api::status_t UFileTree::BuildTargetTree(api::IDeviceRWBlock* target, uint64_t flags, uint32_t encoding,
                                         const void* sourceSub, const void* targetSub, const void* includeList) {
    if (!target) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = NewTargetTree(target);
    if (st != api::OK) return st;
    m_targetDevice = target;
    m_sourceDevice = m_device;
    st = m_target->OpenVorn(nullptr, false);
    if (st != api::OK) return API_ERR(m_log, st);
    // The flags are added to those set before, so a flag already in m_createFlags stays on.
    m_createFlags |= flags;
    // Without a source device there are no clusters to copy, so contents have to go through the
    // file systems: CF_SOURCE_MOUNTED makes CreateSubdirLevel open the source files, and
    // CF_KEEP_EXISTING_FILES makes UpdateExisting replace files rather than write into them. The
    // work buffer is 1 MiB.
    if (!m_sourceDevice) {
        m_createFlags |= CF_KEEP_EXISTING_FILES | CF_SOURCE_MOUNTED;
        st = GrowWork(1 << 20);
        if (st != api::OK) return st;
    }
    st = CreateFileTree(encoding, sourceSub, targetSub, includeList);
    if (st != api::OK) return st;
    // Must come before GenCopyList, which scans the device and needs to find there what was
    // created through the object model.
    st = m_target->CloseVorn(true);
    if (st != api::OK) return API_ERR(m_log, st);
    // Copy runs name source clusters, so without a source device there is nothing to list.
    if ((flags & CF_NO_COPY_LIST) || !m_sourceDevice) return api::OK;
    st = GenCopyList(target, encoding, sourceSub, targetSub, includeList, (flags & CF_TARGET_BITMAP) != 0, nullptr,
                     false, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Selects and marks the entries, checks them against the target's limits, and then creates them
// from the start directory down. m_target must be open already, since TakeTargetFs needs its root.
api::status_t UFileTree::CreateFileTree(uint32_t encoding, const void* sourceSub, const void* targetSub,
                                        const void* includeList) {
    api::status_t st = TakeTargetFs(m_target);
    if (st != api::OK) return st;
    ClearComparedIds();
    if (m_log)
        m_log->Print(api::LOG_I, 4, "UFileTree::CreateFileTree 0x%lx", static_cast<unsigned long>(m_createFlags));
    FileLink* start = nullptr;
    api::CMemBlock sourcePath(m_mm), targetPath(m_mm);
    st = ResolveSubPaths(encoding, sourceSub, targetSub, &start, sourcePath, targetPath);
    if (st != api::OK) return st;
    st = SelectInclude(start, encoding, includeList);
    if (st != api::OK) return st;
    // Done before the first object is created, so a tree refused here leaves the target as it was.
    st = CheckTargetLimits(this, m_targetType, (m_createFlags & CF_TARGET_MOUNTED) != 0);
    if (st != api::OK) return st;
    // Cleared ahead of the marking pass; CreateTreeInDir later hands the counter to the progress
    // display as its total.
    m_markedCounter = 0;
    st = MarkEntries(start, 2, true);
    if (st != api::OK) return st;
    for (const char* special : kSpecialNames) {
        FileLink* l = FindChild(m_rootLink, api::ENC_UTF8, special, false, false, true);
        if (l && l->info) l->info->state |= FST_DATA_COMPLETE;
    }
    st = SetStartPath(start, sourcePath);
    if (st != api::OK) return st;
    VORN::CDir* root = m_targetFs->GetRoot();
    if (targetPath.Get()) {
        st = CreateTreeAtPath(start, root, reinterpret_cast<const uint16_t*>(targetPath.Get()));
    } else {
        st = CreateTreeInDir(start, root);
        // The root is opened by no parent level, so its times are put back here, once its entries
        // exist. It is left out when only a subtree is created or the tree goes below a target
        // path, as the root then is not the copy of the start directory.
        if (st == api::OK && start == m_rootLink) {
            st = RestoreTimes(start->info, root);
            if (st != api::OK) st = (m_createFlags & CF_TARGET_MOUNTED) ? api::OK : API_ERR(m_log, st);
        }
    }
    if (st != api::OK) return st;
    st = m_targetFs->Flush(1);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Replaces the target tree. A null device gives a tree that has not been initialized.
api::status_t UFileTree::NewTargetTree(api::IDeviceRWBlock* device) {
    if (m_target) {
        m_target->Release();
        // Cleared at once, so a failed allocation below does not leave a pointer to the released
        // tree.
        m_target = nullptr;
    }
    void* mem = m_mm->Alloc(sizeof(UFileTree), api::MEM_ZERO);
    if (!mem) return API_ERR(m_log, api::ERR_NOMEMORY);
    // The reference is added before the new tree is handed the log.
    if (m_log) m_log->AddRef();
    m_target = ::new (mem) UFileTree(m_mm, m_provider, m_log, m_log != nullptr);
    if (!device) return api::OK;
    const api::status_t st = m_target->Init(device, nullptr, false);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Copies the target's file system, type, capabilities and cluster size into this tree. The
// creating methods and GenCopyListInt read these members, so this has to run before them; a file
// system without a root counts as not mounted.
api::status_t UFileTree::TakeTargetFs(UFileTree* target) {
    if (!target || !target->GetFileSystem() || !target->GetFileSystem()->GetRoot())
        return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    m_targetFs = target->GetFileSystem();
    m_targetType = target->GetFsType();
    m_targetCaps = GetFsCapabilities(m_targetType);
    m_targetClusterSize = target->GetClusterSize();
    return api::OK;
}

// No list, or an empty one, means one marking pass from start in mode 1. With a list the pass in
// mode 0 must come first, as the listed paths are marked on top of it.
api::status_t UFileTree::SelectInclude(FileLink* start, uint32_t encoding, const void* includeList) {
    if (!includeList || IsEmptyName(encoding, includeList)) return MarkEntries(start, 1, true);
    PathList list;
    list.Init(m_mm, m_sm, m_log);
    api::status_t st = list.Parse(encoding, includeList, ~0ull, false);
    if (st != api::OK) return API_ERR(m_log, st);
    st = MarkEntries(start, 0, true);
    // Each listed path with what lies below it and its ancestors.
    for (const PathEntry* e = list.First(); e && st == api::OK; e = e->next) st = MarkPath(e, false, Action::SelectWithParents);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

// Handles one path component per call. For "/a//b/" it makes or opens a, calls itself with "//b/",
// makes or opens b, and then finds only slashes left, so the tree is created inside b.
api::status_t UFileTree::CreateTreeAtPath(FileLink* dir, VORN::CDir* target, const uint16_t* path) {
    while (*path == '/') ++path;
    if (!*path) return CreateTreeInDir(dir, target);
    uint64_t n = 0;
    while (path[n] && path[n] != '/') ++n;
    VORN::CDir* sub = nullptr;
    api::status_t st = target->CreateDir(api::ENC_UTF16, path, n, &sub);
    // A component that exists already is opened instead, so several runs can share a target path.
    if (st == api::ERR_ALREADYEXISTS) st = target->OpenDir(api::ENC_UTF16, path, n, &sub);
    if (st != api::OK || !sub) return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
    st = CreateTreeAtPath(dir, sub, path + n);
    // The directory is closed whether or not the levels below it succeeded; their error goes ahead
    // of one from closing.
    return AfterClose(st, target->CloseDir(sub));
}

api::status_t UFileTree::CreateTreeInDir(FileLink* dir, VORN::CDir* target) {
    if (m_msg) {
        // CreateSubdirLevel moves the position on by one for each object it gets through, towards
        // this total.
        uint64_t total = m_markedCounter;
        (void)m_msg->SetTotal(0x109 | ((m_createFlags & CF_TARGET_MOUNTED) ? 0x80000000u : 0), &total,
                              "Create file tree...");
    }
    if (m_old) {
        // Pairs are made anew on both trees for this start directory. FindOldCounterpart relies on
        // them being mutual, so leftovers of an earlier pairing must go first.
        ClearComparedIds();
        m_old->ClearComparedIds();
        const api::status_t st = LinkSubdirs(m_old, dir, m_oldStart ? m_oldStart : m_old->GetRootLink(), true, false);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    const uint64_t t0 = m_time ? m_time->GetTime() : 0;
    const api::status_t st = CreateSubdirLevel(dir, target);
    // The clock is divided by 10000000, so it counts in steps of 100 ns: a difference of 25000000
    // is shown as 2 seconds.
    if (m_time && m_log)
        m_log->Print(api::LOG_T, 6, "CreateFs Time: %d sec", static_cast<int>((m_time->GetTime() - t0) / 10000000));
    // Security left out between NTFS volumes: the user is told when the tree goes.
    if (m_msg && m_targetType == FS_NTFS && m_fsType == FS_NTFS &&
        (m_createFlags & (CF_NO_SECURITY | CF_WARN_NO_SECURITY)) == (CF_NO_SECURITY | CF_WARN_NO_SECURITY))
        SetSecurityNotRestored();
    return st;
}

// Works in two passes: first the objects of this directory are created, then its subdirectories
// are opened and filled by recursion. The second pass is left out if the first ended early. A
// directory without a list of children is an empty success.
api::status_t UFileTree::CreateSubdirLevel(FileLink* dir, VORN::CDir* target) {
    if (m_log) m_log->Print(api::LOG_D1, 8, "CreateSubdirLevel %s", CurPathText());
    if (!target) return api::OK;
    AttrRecord* dl = dir->info ? dir->info->DirList() : nullptr;
    if (!dl) return api::OK;
    VORN::CDir* sourceDir = nullptr;
    // With a mounted source or target, file contents are read through the source's file system, so
    // the directory is opened there too. The root's id is asked of the file system, the others
    // come from the scan.
    if ((m_createFlags & (CF_TARGET_MOUNTED | CF_SOURCE_MOUNTED)) && m_fs) {
        VORN::CFSObject* o = nullptr;
        uint64_t id = dir == m_rootLink ? m_fs->GetRoot()->GetId() : dir->info->id;
        api::status_t st = m_fs->OpenById(&id, 0, nullptr, &o);
        if (st != api::OK || !o) return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
        // The cast relies on the id naming a directory, which holds because dir has a list of
        // children.
        sourceDir = static_cast<VORN::CDir*>(o);
    }
    auto* list = reinterpret_cast<DirList*>(dl->Payload());
    api::status_t st = api::OK;
    bool whole = true;
    for (LinkName* n = list->firstChild; n; n = n->next) {
        auto* l = reinterpret_cast<FileLink*>(n->link);
        // An entry takes part only if it is marked and not skipped: both bits are masked and only
        // NAME_MARKED may remain.
        if ((n->flags & NAME_EXCLUDED) || !l || !l->info || (n->flags & (NAME_MARKED | NAME_SKIPPED)) != NAME_MARKED)
            continue;
        if ((l->info->IsDir() && !l->info->DirList()) || (l->info->state & FST_RECURSE)) continue;
        VORN::CFile* sourceFile = nullptr;
        if (sourceDir && !l->info->IsDir()) {
            const api::status_t os =
                sourceDir->OpenFile((n->flags & NAME_UTF16) ? api::ENC_UTF16 : api::ENC_UTF8, n->Chars(), n->length, &sourceFile);
            // A source file that cannot be opened costs only itself; it is logged and the loop
            // goes on.
            if (os != api::OK) {
                if (m_log)
                    m_log->Print(api::LOG_W, 0, "ERROR 0x%x OpenPrevFile 0x%llx %s", static_cast<unsigned>(os),
                                 static_cast<unsigned long long>(l->info->id), reinterpret_cast<const char*>(n->Chars()));
                continue;
            }
        }
        st = CreateObject(l, target, sourceFile);
        // The source is only read here, so the result does not matter, unlike for target objects,
        // where AfterClose looks at it.
        if (sourceFile) (void)sourceFile->Flush(1);
        // Not treated as a failure: the entry made for the file is taken off the target again and
        // the run continues. The name goes through TargetName once more, since it may differ from
        // the source's.
        if (st == api::ERR_FILENODATA) {
            if (m_log)
                m_log->Print(api::LOG_T, 6, "CreateObject ERR_FILENODATA 0x%llx", static_cast<unsigned long long>(l->info->id));
            uint8_t safe[SAFE_NAME_BYTES];
            const uint8_t* name = TargetName(n, safe);
            if (name) (void)target->Unlink((n->flags & NAME_UTF16) ? api::ENC_UTF16 : api::ENC_UTF8, name, n->length, nullptr);
            st = api::OK;
        }
        if (st != api::OK) {
            whole = false;
            break;
        }
        if (m_msg && m_markedCounter) {
            const uint64_t one = 1;
            m_msg->AddPos(&one);
        }
        // Asked after an object is finished, so a break by the user does not stop in the middle of
        // one.
        if (IsBreak()) {
            st = API_ERR(m_log, api::ERR_USERBREAK);
            whole = false;
            break;
        }
    }
    for (LinkName* n = whole ? list->firstChild : nullptr; n && st == api::OK; n = n->next) {
        auto* l = reinterpret_cast<FileLink*>(n->link);
        // Links are created but not entered, so their contents are not created a second time below
        // the link.
        if ((n->flags & NAME_EXCLUDED) || !l || !l->info || !l->info->IsDir() ||
            (n->flags & (NAME_MARKED | NAME_SKIPPED)) != NAME_MARKED || (l->info->attributes & FA_LINK) ||
            !l->info->DirList() || (l->info->state & FST_RECURSE))
            continue;
        // Only the directory's own name leads into it (hard-linked directories once).
        if (reinterpret_cast<DirList*>(l->info->DirList()->Payload())->own != n) continue;
        // Pairs with PopCurPath at the end of the round. If appending fails nothing was added, so
        // the break may pass it by.
        if (!AppendCurPath(n)) {
            st = API_ERR(m_log, api::ERR_INVALIDVALUE);
            break;
        }
        uint8_t safe[SAFE_NAME_BYTES];
        const uint8_t* name = TargetName(n, safe);
        VORN::CDir* sub = nullptr;
        // A refused name becomes an error code, so it takes the same way as a failed OpenDir:
        // passed over on a mounted target, the end of the run elsewhere.
        st = !name ? api::ERR_NAMETOOLONG : target->OpenDir((n->flags & NAME_UTF16) ? api::ENC_UTF16 : api::ENC_UTF8, name, n->length, &sub);
        if (st != api::OK || !sub) {
            st = (m_createFlags & CF_TARGET_MOUNTED) ? api::OK : API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
        } else {
            st = CreateSubdirLevel(l, sub);
            // Set after the contents exist: on NTFS new files and directories take over the
            // compression state of their directory, and files not compressed in the source would
            // become so.
            if (st == api::OK && m_fsType == FS_NTFS && m_targetType == FS_NTFS && (l->info->state & FST_COMPRESSED) &&
                !(m_createFlags & CF_TARGET_MOUNTED)) {
                const uint32_t on = 1;
                st = NtfsControl(NTCTL_SET_COMPRESSION, sub, &on);
            }
            if (st == api::OK) {
                // Follows the recursion and the compression change, both of which may move the
                // directory's times.
                st = RestoreTimes(l->info, sub);
                if (st != api::OK) st = (m_createFlags & CF_TARGET_MOUNTED) ? api::OK : API_ERR(m_log, st);
            }
            st = AfterClose(st, target->CloseDir(sub));
        }
        PopCurPath();
    }
    if (sourceDir) (void)sourceDir->Flush(1);
    return st;
}

// Gives the name to use on the target, or null if it cannot be formed. The result may lie in
// buffer, so callers keep buffer as long as the name. Room is needed for a terminator: 255 UTF-16
// units take (255 + 1) * 2 = 512 bytes.
const uint8_t* UFileTree::TargetName(const LinkName* n, uint8_t (&buffer)[SAFE_NAME_BYTES]) {
    const bool replace = !(m_targetCaps & 0x80);
    // A replaced name that does not fit is refused, never cut into another name.
    if (replace && (n->flags & NAME_INVALID_CHARS) && (uint64_t(n->length) + 1) * n->Unit() > SAFE_NAME_BYTES)
        return nullptr;
    return GetSafeName(n, replace, buffer, SAFE_NAME_BYTES);
}

// Merges the status of the work with that of the closing call after it. An earlier error is
// returned unchanged, so a failed close cannot hide the real cause.
api::status_t UFileTree::AfterClose(api::status_t st, api::status_t closed) {
    if (st != api::OK || closed == api::OK) return st;
    // Like a failure to set the object's information: passed over on a
    // mounted target, where failing objects do not end the run.
    if (m_createFlags & CF_TARGET_MOUNTED) {
        if (m_log) m_log->Print(api::LOG_W, 0, "ERROR 0x%x close", static_cast<unsigned>(closed));
        return api::OK;
    }
    return API_ERR(m_log, closed);
}

// Finds the old link paired with this one in both directions. An id may have several links, one
// per name, and only one that points back to link's id counts.
FileLink* UFileTree::FindOldCounterpart(FileLink* link) {
    if (!m_old || !link->comparedId) return nullptr;
    FileLink* o = m_old->FindLinkById(link->comparedId);
    if (!o) return nullptr;
    const uint64_t id = o->info->id;
    api::RbNode* n = &o->byId;
    // FindLinkById may land on any of the links with this id, so the walk first goes back to the
    // first of them; the loop after it then sees them all.
    while (api::RbNode* p = api::RbPrev(n)) {
        if (LinkOfId(p)->info->id != id) break;
        n = p;
    }
    for (; n && LinkOfId(n)->info->id == id; n = api::RbNext(n)) {
        FileLink* c = LinkOfId(n);
        if (c->comparedId == link->info->id && c->info->nameCount) return c;
    }
    return nullptr;
}

// Finds out whether the name is taken on the target, lets UpdateExisting decide what happens to an
// object found there, and calls CreateNew if there was none or it was removed.
api::status_t UFileTree::CreateObject(FileLink* link, VORN::CDir* target, VORN::CFSObject* source) {
    FileInfo* fi = link->info;
    LinkName* n = link->name;
    uint8_t safe[SAFE_NAME_BYTES];
    const uint8_t* name = TargetName(n, safe);
    if (!name)
        return API_ERR_FMT(m_log, api::ERR_NAMETOOLONG, "name of 0x%llx too long for the target",
                           static_cast<unsigned long long>(fi->id));
    const uint8_t enc = (n->flags & NAME_UTF16) ? api::ENC_UTF16 : api::ENC_UTF8;
    const uint64_t length = n->length;
    if (m_log)
        m_log->Print(api::LOG_D2, 10, "CreateObject %s 0x%llx %s", fi->IsDir() ? "dir" : "file",
                     static_cast<unsigned long long>(fi->id), enc == api::ENC_UTF8 ? reinterpret_cast<const char*>(name) : "");
    // Does it exist on the target already?
    VORN::FSObjectInfo existing;
    std::memset(&existing, 0, sizeof existing);
    bool exists = false;
    // With a scan of the old target at hand its records answer the question, and the target is not
    // asked.
    if (m_old) {
        if (FileLink* o = FindOldCounterpart(link)) {
            existing.creationTime = o->info->creationTime;
            existing.writeTime = o->info->writeTime;
            existing.dataSize = o->info->IsDir() ? 0 : o->info->size;
            existing.attributes = o->info->attributes;
            exists = true;
        } else {
            // A one-sided pairing is dropped. CreateFileInfo stores the new object's id only where
            // comparedId is 0, so a stale value would stay.
            link->comparedId = 0;
        }
    } else {
        exists = target->GetObjectInfo(enc, name, length, &existing) == api::OK;
    }
    if (exists) {
        bool done = false;
        const api::status_t st = UpdateExisting(link, target, source, name, enc, length, existing, &done);
        // Ends here on an error or when the existing object was kept or updated. When done comes
        // back false the name is free again.
        if (st != api::OK || done) return st;
    }
    return CreateNew(link, target, source, name, enc, length);
}

api::status_t UFileTree::UpdateExisting(FileLink* link, VORN::CDir* target, VORN::CFSObject* source,
                                        const uint8_t* name, uint8_t enc, uint64_t length,
                                        const VORN::FSObjectInfo& existing, bool* done) {
    FileInfo* fi = link->info;
    *done = true;
    // The two lowest flag bits hold the policy for existing objects; CF_POLICY_LEAVE touches
    // nothing.
    if ((m_createFlags & 3) == CF_POLICY_LEAVE) return api::OK;
    const bool existingDir = existing.attributes & FA_DIRECTORY;
    // A directory meeting a directory is kept with its entries and only gets attributes and,
    // between NTFS volumes, its extras. Its children are dealt with when CreateSubdirLevel
    // descends.
    if (existingDir && fi->IsDir()) {
        VORN::CDir* d = nullptr;
        api::status_t st = target->OpenDir(enc, name, length, &d);
        if (st != api::OK || !d) return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
        if (m_fsType == FS_NTFS && m_targetType == FS_NTFS) {
            st = CopyDirExtras(link, d, &existing);
            if (st != api::OK) {
                (void)target->CloseDir(d);
                return st;
            }
        }
        VORN::FSObjectInfo info;
        std::memset(&info, 0, sizeof info);
        // Between different file systems only the attribute bits in 0x437 are passed on: 0x821
        // becomes 0x021.
        info.attributes = m_fsType != m_targetType ? fi->attributes & 0x437 : fi->attributes;
        if (m_createFlags & CF_CLEAR_READONLY) info.attributes &= ~FA_READONLY;
        st = d->SetObjInfo(&info, VORN::FS_SET_ATTRIBUTES);
        // Closed before either result is looked at, so the directory does not stay open when
        // setting the attributes failed.
        const api::status_t closed = target->CloseDir(d);
        if (st != api::OK) return API_ERR(m_log, st);
        return AfterClose(api::OK, closed);
    }
    if (!existingDir && !fi->IsDir()) {
        // Same write time and size mean nothing to do. Between equal file system types the
        // creation time and the attributes in 0x4437 must match as well. FST_OPTION_I forces the
        // update.
        const bool sameTimes = CompareFileTimes(existing.writeTime, fi->writeTime, m_targetType, m_fsType) == 0;
        if (sameTimes && existing.dataSize == fi->size && !(fi->state & FST_OPTION_I) &&
            (m_fsType != m_targetType ||
             (existing.creationTime == fi->creationTime && ((existing.attributes ^ fi->attributes) & 0x4437) == 0)))
            return api::OK;
    }
    if ((m_createFlags & 3) == CF_POLICY_NEWER) {
        // Under this policy a link does not take the place of something that is not a link.
        if (!(existing.attributes & FA_LINK) && (fi->attributes & FA_LINK)) return api::OK;
        if (!fi->IsDir() && !(fi->state & FST_OPTION_I)) {
            // The target's copy is newer, or as old and larger.
            const int later = CompareFileTimes(existing.writeTime, fi->writeTime, m_targetType, m_fsType);
            if (later > 0 || existing.dataSize > fi->size) return api::OK;
        }
    }
    // Rewriting in place is for plain files on both sides. A compressed target file qualifies only
    // if the source is compressed too and both cluster sizes are equal; the other cases end in
    // Unlink and a new object.
    if (!(m_createFlags & (CF_KEEP_EXISTING_FILES | CF_IN_PLACE)) && !(fi->attributes & FA_LINK) && !fi->IsDir() &&
        !existingDir &&
        (!(existing.attributes & FA_COMPRESSED) ||
         ((fi->attributes & FA_COMPRESSED) && m_clusterSize == m_targetClusterSize))) {
        if (m_log)
            m_log->Print(api::LOG_D1, 8, "CreateObject Update %s 0x%llx %s", "file", static_cast<unsigned long long>(fi->id),
                         enc == api::ENC_UTF8 ? reinterpret_cast<const char*>(name) : "");
        VORN::CFile* f = nullptr;
        api::status_t st = target->OpenFile(enc, name, length, &f);
        if (st != api::OK || !f) return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
        st = CreateFileInfo(link, f, false, source);
        st = AfterClose(st, f->Flush(1));
        if (st != api::OK) return st;
        // GenCopyListInt takes files with this flag into the copy list. A file found unchanged
        // above returns without being given it.
        fi->state |= FST_SELECTED;
        return api::OK;
    }
    const api::status_t st = target->Unlink(enc, name, length, nullptr);
    if (st != api::OK) {
        // With no source device, an object that cannot be removed is left in place; done is still
        // true, so CreateObject does not try to create over it.
        if (!m_sourceDevice) return api::OK;
        return API_ERR(m_log, st);
    }
    // The removed object's id is no longer valid; zero lets CreateFileInfo enter the id of its
    // successor.
    link->comparedId = 0;
    *done = false;
    return api::OK;
}

// A further name may rewrite the entry of the first one (HFS+ turns it into
// a link record), which moves the times of its directory on. A directory
// already done gets the source's times back; one still open on the way to
// the new name gets them when it is done.
api::status_t UFileTree::RestoreFirstDirTimes(FileLink* first, FileLink* link) {
    // Climbs from the new name's directory towards the root. With the first name in /a and the new
    // one in /a/b, the climb meets /a, which is still open, and returns. With the new one in /c it
    // reaches the root, so /a is already done and its times are restored below.
    for (uint64_t id = link->parentId;;) {
        if (id == first->parentId) return api::OK;
        FileLink* up = id ? FindLinkById(id) : nullptr;
        if (!up || up == m_rootLink || !up->info) break;
        id = up->parentId;
    }
    FileLink* dir = FindLinkById(first->parentId);
    // The root gets its times from CreateFileTree, and a directory without a compared id has no
    // known object on the target.
    if (!dir || dir == m_rootLink || !dir->info || !dir->comparedId) return api::OK;
    uint64_t id = dir->comparedId;
    VORN::CFSObject* o = nullptr;
    // Being unable to reopen the directory costs only its times and is not an error.
    if (m_targetFs->OpenById(&id, 0, nullptr, &o) != api::OK || !o) return api::OK;
    const api::status_t done = RestoreTimes(dir->info, o);
    return AfterClose(done, o->Flush(1));
}

api::status_t UFileTree::CreateNew(FileLink* link, VORN::CDir* target, VORN::CFSObject* source, const uint8_t* name,
                                   uint8_t enc, uint64_t length) {
    // The kinds are tried in a fixed order: further name, symbolic link, directory, and last
    // special object or file. A step the target does not support may fall through to a later one.
    FileInfo* fi = link->info;
    // A further name of an object already created becomes a link to it.
    if (fi->nameCount >= 2) {
        // Looks for a link of the same id that already carries a compared id, which means that its
        // object exists on the target. Directories and files need different capability bits for a
        // further name.
        FileLink* first = FindComparedLink(link);
        const uint64_t allowed = fi->IsDir() ? 0x200 : 0x4;
        if (first && first != link && (m_targetCaps & allowed)) {
            uint64_t id = first->comparedId;
            VORN::CFSObject* o = nullptr;
            if (m_targetFs->OpenById(&id, 0, nullptr, &o) == api::OK && o) {
                if (m_log)
                    m_log->Print(api::LOG_D2, 10, "Create HardLink for cId 0x%llx",
                                 static_cast<unsigned long long>(first->comparedId));
                const api::status_t st = target->CreateLink(o, enc, name, length);
                const api::status_t ts = st == api::OK ? RestoreTimes(fi, o) : api::OK;
                // Comes before the results are judged, so the object is let go on every way out of
                // this block.
                const api::status_t closed = o->Flush(1);
                if (ts != api::OK && !(m_createFlags & CF_TARGET_MOUNTED)) return API_ERR(m_log, ts);
                const api::status_t cs = AfterClose(api::OK, closed);
                if (cs != api::OK) return cs;
                const api::status_t ps = st == api::OK ? RestoreFirstDirTimes(first, link) : api::OK;
                if (ps != api::OK && !(m_createFlags & CF_TARGET_MOUNTED)) return API_ERR(m_log, ps);
                // A name that is there already counts as linked. It takes the first name's
                // compared id, so both links lead to the same target object.
                if (st == api::OK || st == api::ERR_ALREADYEXISTS) {
                    link->comparedId = first->comparedId;
                    return api::OK;
                }
                // A target that turns out not to support the link goes on below and gets an object
                // of its own under this name; other errors end here.
                if (st != api::ERR_NOTSUPPORTED) return API_ERR(m_log, st);
            }
        }
    }
    // Marks the contents for the copy list before it is known which kind of object is made;
    // GenCopyListInt checks the flag.
    fi->state |= FST_SELECTED;
    if (fi->attributes & FA_LINK) {
        AttrRecord* r = FirstRecord(fi, FATR_SLINK, FATR_RPOINT);
        if (r && r->tag == FATR_SLINK) {
            // A target without symbolic links leaves the link out, and that counts as success.
            if (!(m_targetCaps & 0x8)) return api::OK;
            uint32_t textLength = 0;
            // The payload starts with a four-byte text length, followed by the link text. It is
            // copied out, so the payload needs no alignment.
            std::memcpy(&textLength, r->Payload(), 4);
            uint64_t id = 0;
            const api::status_t st = target->CreateSymlink(
                enc, name, length, reinterpret_cast<const char*>(r->Payload() + 4), textLength, &id);
            if (st == api::ERR_ALREADYEXISTS) return api::OK;
            if (st == api::OK) {
                VORN::CFSObject* o = nullptr;
                // The new link is opened by id if the driver gave one, otherwise by name. If
                // neither works the link stays without owner and times, which is accepted.
                if (!id || m_targetFs->OpenById(&id, 0, nullptr, &o) != api::OK || !o) {
                    VORN::CFile* f = nullptr;
                    if (target->OpenFile(enc, name, length, &f) != api::OK || !f) return api::OK;
                    o = f;
                }
                // Passing infoOnly as true stops CreateFileInfo before its link data and contents
                // steps: the link text is already stored.
                const api::status_t done = CreateFileInfo(link, o, true, nullptr);
                return AfterClose(done, o->Flush(1));
            }
            if (st == api::ERR_NOTSUPPORTED) {
                // A driver that makes links as special objects of link mode.
                uint16_t mode = 0120755;
                if (AttrRecord* u = FirstRecord(fi, FATR_UGM)) std::memcpy(&mode, u->Payload() + 12, 2);
                // The type bits must say symbolic link. A recorded mode of 0100644 has 0x8000
                // there and is replaced by 0120755, whose type bits are 0xA000.
                if ((mode & 0xF000) != 0xA000) mode = 0120755;
                VORN::CFSObject* o = nullptr;
                const api::status_t ss = target->CreateSpecial(enc, name, length, mode, 0,
                                                               reinterpret_cast<const char*>(r->Payload() + 4), &o);
                if (ss == api::ERR_ALREADYEXISTS) return api::OK;
                if (ss == api::OK && o) {
                    const api::status_t done = CreateFileInfo(link, o, true, nullptr);
                    return AfterClose(done, o->Flush(1));
                }
            }
            // Neither way made a link. The object is created below like any other, and
            // CreateFileInfo then calls CopyLinkData for it because FA_LINK is set.
            if (m_log)
                m_log->Print(api::LOG_W, 0, "CreateSymlink 0x%x 0x%llx: stored as a file", static_cast<unsigned>(st),
                             static_cast<unsigned long long>(fi->id));
        } else if (r && r->tag == FATR_RPOINT) {
            // Without this capability the object is left out. With it, a plain directory or file
            // is made first and CopyLinkData in CreateFileInfo adds the link part.
            if (!(m_targetCaps & 0x20)) return api::OK;
        }
    }
    if (fi->IsDir()) {
        if (!fi->DirList()) return api::OK;
        VORN::CDir* d = nullptr;
        api::status_t st = target->CreateDir(enc, name, length, &d);
        // Treated as done, without setting attributes or times on the directory found there.
        if (st == api::ERR_ALREADYEXISTS) return api::OK;
        if (st != api::OK || !d) {
            if (m_createFlags & CF_TARGET_MOUNTED)
                return API_ERR_FMT(m_log, st, "ERROR 0x%x CreateObject %s 0x%llx", static_cast<unsigned>(st), "dir",
                                   static_cast<unsigned long long>(fi->id));
            return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
        }
        const api::status_t done = CreateFileInfo(link, d, false, nullptr);
        return AfterClose(done, target->CloseDir(d));
    }
    AttrRecord* ugm = FirstRecord(fi, FATR_UGM);
    VORN::CFSObject* o = nullptr;
    api::status_t st;
    // Special objects need the capability, the flag and a UGM record, since the mode and device
    // number come from that record. Lacking one of them, an ordinary file is created.
    if ((m_targetCaps & 0x2) && ugm && (fi->attributes & FA_SPECIAL)) {
        uint32_t device = 0;
        uint16_t mode = 0;
        std::memcpy(&device, ugm->Payload() + 8, 4);
        // The type bits of the mode decide on the device number: masked with 0xB000, character
        // (0x2000) and block (0x6000) devices both give 0x2000, while a FIFO (0x1000) or a socket
        // (0xC000) does not.
        std::memcpy(&mode, ugm->Payload() + 12, 2);
        // Only character and block devices carry a device number.
        st = target->CreateSpecial(enc, name, length, mode, (mode & 0xB000) == 0x2000 ? device : 0, nullptr, &o);
    } else {
        VORN::CFile* f = nullptr;
        st = target->CreateFile(enc, name, length, &f);
        // A driver that only creates the entry: open it by name.
        if (st == api::OK && !f) st = target->OpenFile(enc, name, length, &f);
        o = f;
    }
    if (st == api::ERR_ALREADYEXISTS) return api::OK;
    if (st != api::OK || !o) {
        // On a mounted target one object that cannot be created is logged and passed over, so the
        // rest of the tree is still made.
        if (m_createFlags & CF_TARGET_MOUNTED) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "ERROR 0x%x CreateObject %s 0x%llx", static_cast<unsigned>(st), "file",
                             static_cast<unsigned long long>(fi->id));
            return api::OK;
        }
        return API_ERR(m_log, st != api::OK ? st : api::ERR_INVALIDARG);
    }
    const api::status_t done = CreateFileInfo(link, o, false, source);
    return AfterClose(done, o->Flush(1));
}

// Fills an object that was just created or opened for update. Extended attributes go first, then
// link data, security, streams and contents, and the basic information last. With infoOnly only
// the extended attributes and the basic information are written.
api::status_t UFileTree::CreateFileInfo(FileLink* link, VORN::CFSObject* target, bool infoOnly,
                                        VORN::CFSObject* source) {
    FileInfo* fi = link->info;
    // The id recorded here is what pairs the link with its target object: CreateNew uses it to add
    // further names and RestoreFirstDirTimes to reopen a directory. An id already present is kept.
    if (!link->comparedId) link->comparedId = target->GetId();
    if (m_log)
        m_log->Print(api::LOG_D3, 12, "UFileTree::CreateFileInfo id=0x%llx cid=0x%llx",
                     static_cast<unsigned long long>(fi->id), static_cast<unsigned long long>(link->comparedId));
    VORN::FSObjectInfo info;
    std::memset(&info, 0, sizeof info);
    info.attributes = m_fsType != m_targetType ? fi->attributes & 0x437 : fi->attributes;
    if (m_createFlags & CF_CLEAR_READONLY) info.attributes &= ~FA_READONLY;
    info.creationTime = fi->creationTime;
    info.writeTime = fi->writeTime;
    info.changeTime = fi->changeTime;
    // Attributes are set in any case, times only where the source has one; a zero time would
    // otherwise overwrite the target's.
    uint32_t present = VORN::FS_SET_ATTRIBUTES;
    if (fi->creationTime) present |= VORN::FS_SET_CREATETIME;
    if (fi->writeTime) present |= VORN::FS_SET_WRITETIME;
    if (fi->changeTime) present |= VORN::FS_SET_CHANGETIME;
    AttrRecord* ugm = FirstRecord(fi, FATR_UGM);
    if (ugm && (m_targetCaps & 0x2)) {
        // Layout of the UGM payload: owner at 0, group at 4 and device at 8 with four bytes each,
        // mode at 12 and a flags word at 14 with two bytes each.
        std::memcpy(&info.owner, ugm->Payload(), 4);
        std::memcpy(&info.group, ugm->Payload() + 4, 4);
        std::memcpy(&info.device, ugm->Payload() + 8, 4);
        std::memcpy(&info.mode, ugm->Payload() + 12, 2);
        present |= VORN::FS_SET_OWNER;
        // The flags word is passed on only between equal types, as its bits belong to the file
        // system they were read from.
        if (m_fsType == m_targetType) {
            uint16_t kind = 0;
            std::memcpy(&kind, ugm->Payload() + 14, 2);
            info.fsFlags = kind;
            present |= VORN::FS_SET_FLAGS;
        }
    }
    api::status_t st;
    if (FirstRecord(fi, FATR_EA) && (m_targetCaps & 0x10)) {
        st = CopyEas(link, target);
        if (st != api::OK) return st;
    }
    // Concerns just the last SetObjInfo for objects that are not infoOnly. Errors from streams,
    // security or data are returned on a mounted target too.
    const bool tolerant = m_createFlags & CF_TARGET_MOUNTED;
    if (infoOnly) {
        st = target->SetObjInfo(&info, present);
        if (st != api::OK) return API_ERR(m_log, st);
        return api::OK;
    }
    if (fi->attributes & FA_LINK) {
        st = CopyLinkData(link, target);
        if (st != api::OK) return st;
    }
    if (WantsSecurity(fi)) {
        st = SetSecurityDescriptor(link, target);
        if (st != api::OK) return st;
    }
    if (FirstRecord(fi, FATR_STM_RES, FATR_STM_EXT)) {
        st = CopyStreamsAndForks(link, target, source);
        if (st != api::OK) return st;
    }
    // Directories, special objects and targets that are not files have no main contents, so their
    // information is set here and the work ends.
    if (target->GetKind() != VORN::FS_KIND_FILE || fi->IsDir() || (fi->attributes & FA_SPECIAL)) {
        st = target->SetObjInfo(&info, present);
        if (st != api::OK && !tolerant) return API_ERR(m_log, st);
        return api::OK;
    }
    bool compressed = false;
    st = CreateFileData(link, static_cast<VORN::CFile*>(target), source, &compressed);
    if (st != api::OK) return st;
    // Compression found while writing the data is passed in fsFlags together with the attributes
    // chosen above, and FS_SET_FLAGS makes SetObjInfo look at that field.
    if (compressed) {
        info.fsFlags = info.attributes | FA_COMPRESSED;
        present |= VORN::FS_SET_FLAGS;
    }
    // Last, so that the times survive the data writes.
    st = target->SetObjInfo(&info, present);
    if (st != api::OK && !tolerant) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace ite
