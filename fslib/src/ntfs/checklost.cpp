// The checker's lost-file recovery: records whose names and index entries
// do not match go back into their directories; cycles in the directory
// tree are cut; what is still lost is gathered into a found.NNN folder in
// the root (or, only when asked for explicitly, deleted).
#include "checktrace.h"
#include <cstdio>
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfssecure.h"

namespace VORN {

namespace {

// Takes the records that the earlier passes left without a matching name or entry and brings them
// back in stages. RecoverLostFiles fills m_extensionSet, relinks what it can, and lets BreakCycles
// add the directories that lose their last name. What remains in the set goes to GatherLost, or to
// DeleteLost if that option is set. The stages share this set and m_linkMap, and GatherLost fills
// the map anew for its own use, so their order matters. Without fix the steps report and leave the
// disk as it is.
constexpr uint32_t kRoot = 5;
// The names built below have three hex digits, so numbers run from 000 to FFF.
constexpr uint32_t kMaxLostNames = 4096;
constexpr uint32_t kFileNameMin = 68;

// Builds a file reference with the sequence in the top 16 bits: record 0x2A with sequence 3 gives
// 0x000300000000002A.
uint64_t ReferenceOfRecord(CFileRecord* file) {
    const uint8_t* b = file->GetBase()->GetBuffer();
    return uint64_t{file->GetNumber()} | uint64_t{NtfsGet16(b + NTFS_REC_SEQUENCE)} << 48;
}

// A usable resident $FILE_NAME value of the header, or null.
const uint8_t* FileNameValue(const uint8_t* h) {
    if (!h || h[NTFS_AH_NONRESIDENT]) return nullptr;
    const uint32_t size = NtfsGet32(h + NTFS_AH_VALUE_LENGTH), at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    // The sum is taken in 64 bits, so a huge value length cannot wrap and pass the test.
    if (size < kFileNameMin || uint64_t{at} + size > NtfsGet32(h + NTFS_AH_LENGTH)) return nullptr;
    return h + at;
}

// Writes neither a terminator nor a check of the room. The callers pass arrays of 16 units, and
// their longest name, such as dir000.chk, has 10.
void AsciiUnits(const char* text, uint16_t* units, uint32_t* length) {
    uint32_t n = 0;
    while (text[n]) {
        units[n] = static_cast<uint8_t>(text[n]);
        ++n;
    }
    *length = n;
}

// Releases a file record when the scope ends.
struct Held {
    // Owns one reference, which the destructor gives back on return, break and continue alike.
    // Null means that nothing is held.
    CFileRecord* file = nullptr;
    ~Held() {
        if (file) file->Release();
    }
};

} // namespace

// Removes all names the child has in directory dir, both from the index and from the child's
// record. Both are changed in memory here; the caller flushes them.
api::status_t CCheckNtfs::RemoveNamesIn(CFileRecord* child, CNtfsIndex* index, uint32_t dir) {
    for (;;) {
        uint8_t* v = child->FindNameInParent(dir, nullptr);
        if (!v) return api::OK;
        // The entry goes first, because v points at the name in the child's record and serves as
        // the key. A missing entry is fine, since the name has to go in either case.
        const api::status_t st = index->DeleteFileName(v);
        if (st != api::OK && st != api::ERR_NOFILEEXISTS) return CHK(st);
        if (api::status_t r = child->RemoveFileNameValue(v)) return CHK(r);
        child->MarkDirty();
    }
}

// Cuts the links that close a loop, and those that make the root a child of some directory.
// *changed also tells of cycles found without fix. A directory left without a name joins
// m_extensionSet, so the caller must not clear that set before it gathers the lost files.
api::status_t CCheckNtfs::BreakCycles(bool* changed) {
    *changed = false;
    m_rootParents.Clear();
    DirLinkMap::LinkList cycles;
    if (!m_linkMap.FindCycles(&cycles)) return CHK(api::ERR_NOMEMORY);
    struct Walk {
        DirLinkMap* map;
        CRangeList* set;
    } walk{&m_linkMap, &m_rootParents};
    // Directories that hold the root as a child are collected first and unlinked afterwards, so
    // the map is not altered while it is being walked. A nonzero result from the callback means
    // that memory ran out.
    const uint32_t failed = m_linkMap.WalkDirs(
        [](void* context, uint32_t dir) -> uint32_t {
            auto* w = static_cast<Walk*>(context);
            if (w->map->Contains(dir, kRoot) && !w->set->Add(dir, 1)) return 1;
            return 0;
        },
        &walk);
    api::status_t st = failed ? api::ERR_NOMEMORY : api::OK;
    if (st == api::OK && m_rootParents.Count()) {
        *changed = true;
        uint32_t dir = 0;
        for (bool more = m_rootParents.FirstValue(&dir); more; more = m_rootParents.NextValue(&dir)) {
            // The link leaves the map and joins the list of cycles, so that the loop below cuts it
            // on disk in the same way as the others.
            m_linkMap.Remove(dir, kRoot);
            auto* link = static_cast<DirLinkMap::Link*>(m_memMgr->Alloc(sizeof(DirLinkMap::Link), api::MEM_ZERO));
            if (!link) {
                st = api::ERR_NOMEMORY;
                break;
            }
            link->dir = dir;
            link->child = kRoot;
            link->prev = cycles.tail;
            if (cycles.tail) cycles.tail->next = link;
            else cycles.head = link;
            cycles.tail = link;
        }
        m_rootParents.Clear();
    }
    uint32_t count = 0;
    for (auto* l = cycles.head; l; l = l->next)
        if (l->dir != kRoot || l->child != kRoot) ++count;
    if (st == api::OK && count) {
        *changed = true;
        m_sink->Print(1, "Detected %u cycle(s) in directories tree.", count);
    }
    for (auto* l = cycles.head; st == api::OK && m_fix && l; l = l->next) {
        if (l->dir == kRoot && l->child == kRoot) continue;
        Held child;
        child.file = TakeRecord(l->child, &st);
        if (!child.file) break;
        CNtfsIndex* own = nullptr;
        if ((st = child.file->OpenIndex(&own)) != api::OK) break;
        // A directory that contains itself is handled through its own index in the else branch; a
        // second loaded copy of the same record would not see the changes made to the first.
        if (l->dir != l->child) {
            CFileRecord dir(m_memMgr, this);
            if ((st = dir.Load(l->dir)) != api::OK) break;
            CNtfsIndex* index = nullptr;
            if ((st = dir.OpenIndex(&index)) != api::OK) break;
            const uint8_t* root = index->GetRootHeader() - NTFS_IR_HEADER;
            // Names may be deleted only from an index over $FILE_NAME with file-name collation;
            // with another kind the keys would not compare.
            if (NtfsGet32(root + NTFS_IR_TYPE) != 0x30 ||
                NtfsGet32(root + NTFS_IR_COLLATION) != NTFS_COLLATE_FILE_NAME) {
                st = api::ERR_INCONSISTENT;
                break;
            }
            if ((st = RemoveNamesIn(child.file, index, l->dir)) != api::OK) break;
            // The parent's index and record are written before the child, whose names were removed
            // along with the entries.
            if ((st = index->Flush()) != api::OK) break;
            if ((st = dir.Flush(nullptr, 0)) != api::OK) break;
        } else {
            if ((st = RemoveNamesIn(child.file, own, l->dir)) != api::OK) break;
            if ((st = own->Flush()) != api::OK) break;
        }
        if ((st = child.file->Flush(nullptr, 0)) != api::OK) break;
        // A directory still named elsewhere keeps that place; only one left
        // without a name is lost (stripping its other names would leave
        // their entries behind).
        if (child.file->CountNames(false) == 0 && !m_extensionSet.Add(l->child, 1)) st = api::ERR_NOMEMORY;
    }
    m_linkMap.FreeList(&cycles);
    return st ? CHK(st) : api::OK;
}

// Empties the tree below top and leaves top itself to the caller. Files lose the names they have
// in these directories, and a file that is also named elsewhere stays alive with a smaller link
// count.
api::status_t CCheckNtfs::DeleteTree(CFileRecord* top) {
    // The directories below top, gathered breadth-first (each once, so a
    // damaged tree cannot loop), then emptied; the deepest go first.
    CRangeList seen(m_memMgr);
    uint32_t* dirs = nullptr;
    uint32_t count = 0, capacity = 0;
    api::status_t st = api::OK;
    auto push = [&](uint32_t number) -> bool {
        if (count == capacity) {
            // The array starts at 64 numbers and doubles: 64, 128, 256.
            const uint32_t grown = capacity ? capacity * 2 : 64;
            auto* bigger = static_cast<uint32_t*>(m_memMgr->Alloc(4ull * grown, 0));
            if (!bigger) return false;
            if (dirs) {
                std::memcpy(bigger, dirs, 4ull * count);
                m_memMgr->Free(dirs);
            }
            dirs = bigger;
            capacity = grown;
        }
        dirs[count++] = number;
        return seen.Add(number, 1);
    };
    if (!push(top->GetNumber())) st = api::ERR_NOMEMORY;
    for (uint32_t k = 0; st == api::OK && k < count; ++k) {
        Held dir;
        // The caller keeps its own reference to top, so one more is taken for Held to release.
        dir.file = k ? TakeRecord(dirs[k], &st) : (top->AddRef(), top);
        if (!dir.file) break;
        CNtfsIndex* index = nullptr;
        // A directory whose index does not open contributes no children but is still freed below.
        if (dir.file->OpenIndex(&index) != api::OK || !index) continue;
        uint8_t* entry = nullptr;
        for (;;) {
            if ((st = index->NextEntry(&entry)) != api::OK || !entry) break;
            const uint16_t keyLength = NtfsGet16(entry + NTFS_IE_KEY_LENGTH);
            const uint8_t* key = entry + NTFS_IE_KEY;
            // A separate DOS name is an alias of a long name in the same directory, so following
            // that entry would visit the same file twice.
            if (keyLength < kFileNameMin || key[NTFS_FN_NAMESPACE] == NTFS_NS_DOS) continue;
            const auto number = static_cast<uint32_t>(NtfsGet64(entry + NTFS_IE_REFERENCE));
            // The set holds directories only. A file can turn up again through another directory,
            // where it loses the names it has there.
            if (number == dirs[k] || seen.Contains(number)) continue;
            Held child;
            api::status_t load = api::OK;
            child.file = TakeRecord(number, &load);
            // Lack of memory ends the deletion; an entry whose record cannot be taken for another
            // reason is skipped.
            if (load == api::ERR_NOMEMORY) {
                st = load;
                break;
            }
            if (!child.file) continue;
            if (child.file->IsDirectory()) {
                if (!push(number)) st = api::ERR_NOMEMORY;
                continue;
            }
            // A file loses its names here; it goes with its last one.
            while (uint8_t* v = child.file->FindNameInParent(dirs[k], nullptr))
                if ((st = child.file->RemoveFileNameValue(v)) != api::OK) break;
            if (st) break;
            // The names still in the record become the link count, and at zero the record is
            // marked deleted before the flush.
            const uint16_t left = static_cast<uint16_t>(child.file->CountNames(false));
            uint8_t* b = child.file->GetBase()->GetBuffer();
            if (NtfsGet16(b + NTFS_REC_LINK_COUNT) != left) NtfsPut16(b + NTFS_REC_LINK_COUNT, left);
            if (left == 0) child.file->SetStateFlags(NTFS_FR_DELETED, 0);
            child.file->GetBase()->SetDirty();
            child.file->MarkDirty();
            if ((st = child.file->Flush(nullptr, child.file->GetRefCount())) != api::OK) break;
        }
    }
    // The directories below top go with all their clusters, deepest first.
    while (st == api::OK && count > 1) {
        Held dir;
        // Breadth-first order puts a directory after the one it was found in, so going backwards
        // frees the deeper ones first. With top, A, B and A1 in the array, A1, B and A are freed,
        // and the loop ends before index 0.
        dir.file = TakeRecord(dirs[--count], &st);
        if (!dir.file) break;
        st = dir.file->FreeAllClusters();
    }
    if (dirs) m_memMgr->Free(dirs);
    return st ? CHK(st) : api::OK;
}

// Runs the stages of the recovery. On return m_unlinkedSet is empty; it is taken over into the set
// of lost records and cleared.
api::status_t CCheckNtfs::RecoverLostFiles(bool* changed) {
    *changed = false;
    // An alias for the shared set: what BreakCycles adds to m_extensionSet further down shows up
    // in lost.
    CRangeList& lost = m_extensionSet;
    lost.Clear();
    for (uint32_t i = 0; i < m_recordCount; ++i)
        if (m_nameCounters && m_nameCounters[i] && !lost.Add(i, 1)) return CHK(api::ERR_NOMEMORY);
    {
        uint32_t i = 0;
        // Records 0 to 15 are the volume's own system files and are not taken as lost for want of
        // an entry.
        for (bool more = m_unlinkedSet.FirstValue(&i); more; more = m_unlinkedSet.NextValue(&i))
            if (i > 15 && !lost.Add(i, 1)) return CHK(api::ERR_NOMEMORY);
    }
    m_unlinkedSet.Clear();
    char hex[17];
    api::status_t st = api::OK;

    // Orphans back into their directories.
    if (lost.Count()) {
        *changed = true;
        m_sink->Print(1, "Recovering %u orphan files...", lost.Count());
        // Relinked records are gathered here and taken out of lost after the loop, because
        // removing them at once would change the set that NextValue is walking.
        CRangeList recovered(m_memMgr);
        uint32_t messageIndex = 0;
        uint32_t r = 0;
        for (bool more = lost.FirstValue(&r); more; more = lost.NextValue(&r)) {
            if ((st = AskStop()) != api::OK) return CHK(st);
            Held file;
            file.file = TakeRecord(r, &st);
            if (!file.file) return CHK(st);
            bool namesChanged = false;
            if ((st = file.file->CheckFileNames(m_sink, m_fix, true, nullptr, &namesChanged)) != api::OK)
                return CHK(st);
            bool linked = false;
            // The first call finds out whether the names can be linked again. The second, with
            // true, follows only if they can and fix is on.
            if ((st = file.file->RecoverOrphanNames(m_sink, m_fix, false, messageIndex, &linked)) != api::OK)
                return CHK(st);
            if (linked) {
                if (!recovered.Add(r, 1)) return CHK(api::ERR_NOMEMORY);
                if (m_fix)
                    if ((st = file.file->RecoverOrphanNames(m_sink, m_fix, true, messageIndex, &linked)) != api::OK)
                        return CHK(st);
                ++messageIndex;
            }
            if (m_fix) {
                if ((st = file.file->Flush(nullptr, 0)) != api::OK) return CHK(st);
            } else {
                // The checks may have altered the record in memory; without fix this must not be
                // written later.
                file.file->ClearDirty();
            }
        }
        if (!lost.RemoveAll(recovered)) return CHK(api::ERR_NOMEMORY);
        m_sink->Print(1, "Recovered %u orphans.", recovered.Count());
    }

    bool cycles = false;
    // Runs after the orphans are back in place and before the remaining records are gathered, so
    // that directories cut loose here are recovered in the same run.
    if ((st = BreakCycles(&cycles)) != api::OK) return st;
    *changed |= cycles;
    // System records keep their names in the root: they are never moved.
    if (!lost.Remove(0, 16)) return CHK(api::ERR_NOMEMORY);

    if (lost.Count()) {
        if (m_optionBits & NTFS_CHECK_DELETE_LOST)
            st = DeleteLost(changed);
        else
            st = GatherLost(changed);
        if (st) return st;
    }

    if (m_fix) {
        // The work above may have touched the root and the security file, so both are flushed at
        // the end.
        if (CFileRecord* root = GetRootFile())
            if ((st = root->Flush(nullptr, 0)) != api::OK) return CHK(st);
        if (CNtfsSecure* secure = GetSecure())
            if ((st = secure->Flush()) != api::OK) return CHK(st);
    }
    (void)hex;
    return api::OK;
}

// Without fix this only sets *changed and prints the number of records in the set.
api::status_t CCheckNtfs::DeleteLost(bool* changed) {
    CRangeList& lost = m_extensionSet;
    api::status_t st = api::OK;
    uint32_t r = 0;
    for (bool more = lost.FirstValue(&r); more; more = lost.NextValue(&r)) {
        *changed = true;
        if (!m_fix) continue;
        if ((st = AskStop()) != api::OK) return CHK(st);
        Held file;
        file.file = TakeRecord(r, &st);
        if (!file.file) return CHK(st);
        CNtfsIndex* index = nullptr;
        // A directory is emptied before its own clusters go, since its index is needed to find
        // what lies below it. If the index does not open, the directory alone is freed.
        if (file.file->IsDirectory() && file.file->OpenIndex(&index) == api::OK && index)
            if ((st = DeleteTree(file.file)) != api::OK) return st;
        if ((st = file.file->FreeAllClusters()) != api::OK) return CHK(st);
    }
    m_sink->Print(1, "Deleted %u orphans.", lost.Count());
    return api::OK;
}

// Puts the lost records into a new folder in the root in two rounds: first those that share a
// parent, together in one subfolder, then the rest under new names. A folder that cannot be made
// is reported, and the result is still OK.
api::status_t CCheckNtfs::GatherLost(bool* changed) {
    CRangeList& lost = m_extensionSet;
    api::status_t st = api::OK;
    // The result is ignored on purpose: the recovery goes on even if the security file cannot be
    // loaded.
    if (!GetSecure()) (void)LoadSecure();
    m_sink->Print(1, "Recovering %u lost files/directories...", lost.Count());
    *changed = true;

    // The first found.NNN the root does not hold.
    auto* root = static_cast<CDirNtfs*>(GetRoot());
    CNtfsIndex* rootIndex = root ? root->GetIndex() : nullptr;
    char folderName[16] = "";
    uint16_t units[16];
    uint32_t length = 0;
    bool free = false;
    // Tries found.000, found.001 and so on until a lookup finds no equal name. If there is no root
    // index or all 4096 names are taken, free stays false and no folder is made.
    for (uint32_t n = 0; rootIndex && n < kMaxLostNames && !free; ++n) {
        std::snprintf(folderName, sizeof(folderName), "found.%03X", n);
        AsciiUnits(folderName, units, &length);
        uint8_t raw[32];
        for (uint32_t i = 0; i < length; ++i) NtfsPut16(raw + 2 * i, units[i]);
        // The key is the bare name as UTF-16 units with its length counted in units, not a
        // complete file-name value.
        const NtfsCollation context = rootIndex->Context(true);
        int32_t comparison = -1;
        uint8_t* entry = nullptr;
        if ((st = rootIndex->Lookup(raw, length, &context, &comparison, &entry)) != api::OK) return CHK(st);
        free = !(entry && comparison == 0);
    }
    Held folder;
    // A run without fix creates no folder, so it ends at the test of folderIndex below; the rest
    // of the method runs with fix on.
    if (free && m_fix) {
        const api::status_t made = root->CreateChildRecord(units, length, NTFS_FILE_ATTR_INDEX, &folder.file);
        if (made == api::ERR_NOMEMORY) return CHK(made);
        if (made != api::OK) folder.file = nullptr;
    }
    CNtfsIndex* folderIndex = nullptr;
    if (folder.file && folder.file->OpenIndex(&folderIndex) != api::OK) folderIndex = nullptr;
    if (!folderIndex) {
        m_sink->Print(1, "Can't create \"%s\" to restore lost files.", folderName);
        return api::OK;
    }
    if (m_mftFile)
        if ((st = m_mftFile->Flush(nullptr, 0)) != api::OK) return CHK(st);
    m_sink->Print(1, "Created \"%s\" folder for lost files.", folderName);
    CDirNtfs* folderDir = nullptr;
    if ((st = CDirNtfs::Create(this, root, folder.file, nullptr, false, &folderDir)) != api::OK) return CHK(st);
    // Declared after folder, so that the directory object is destroyed before the reference to its
    // record is released.
    struct DirHolder {
        CDirNtfs* dir;
        ~DirHolder() {
            if (dir) dir->Destroy();
        }
    } folderHolder{folderDir};
    const uint64_t folderReference = ReferenceOfRecord(folder.file);

    // The link map now tells the lost records by the parents their names give.
    if (!m_linkMap.Init()) return CHK(api::ERR_NOMEMORY);
    uint32_t r = 0;
    for (bool more = lost.FirstValue(&r); more; more = lost.NextValue(&r)) {
        Held file;
        file.file = TakeRecord(r, &st);
        if (!file.file) return CHK(st);
        const uint8_t* cursor = nullptr;
        // A record with names in several directories is entered under each of those parents.
        for (uint8_t* h = file.file->FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
             h = file.file->FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr))
            if (const uint8_t* v = FileNameValue(h))
                if (!m_linkMap.Add(static_cast<uint32_t>(NtfsGet64(v + NTFS_FN_PARENT)), r))
                    return CHK(api::ERR_NOMEMORY);
    }

    uint32_t recovered = 0, dirCounter = 0, fileCounter = 0;
    char name[16];

    // Children of one lost parent stay together in a dirNNN.chk.
    CRangeList parents(m_memMgr);
    struct Count {
        DirLinkMap* map;
        CRangeList* set;
    } count{&m_linkMap, &parents};
    if (m_linkMap.WalkDirs(
            [](void* context, uint32_t dir) -> uint32_t {
                auto* c = static_cast<Count*>(context);
                // A parent counts only from two children up; a lone child gets a name of its own
                // in the last loop.
                return c->map->CountChildren(dir) >= 2 && !c->set->Add(dir, 1) ? 1 : 0;
            },
            &count))
        return CHK(api::ERR_NOMEMORY);
    uint32_t parent = 0;
    for (bool more = parents.FirstValue(&parent); more; more = parents.NextValue(&parent)) {
        // Records whose parent is the root get no common subfolder and are left to the last loop.
        if (parent == kRoot) continue;
        if (dirCounter >= kMaxLostNames) break;
        // The counter is shared with the last loop, so the numbers of dirNNN.chk do not repeat
        // within the folder.
        std::snprintf(name, sizeof(name), "dir%03X.chk", dirCounter++);
        AsciiUnits(name, units, &length);
        Held sub;
        if ((st = folderDir->CreateChildRecord(units, length, NTFS_FILE_ATTR_INDEX, &sub.file)) != api::OK)
            return CHK(st);
        CNtfsIndex* subIndex = nullptr;
        if ((st = sub.file->OpenIndex(&subIndex)) != api::OK) return CHK(st);
        m_sink->Print(1, "Created \"%s\" subfolder for lost files.", name);
        const uint64_t subReference = ReferenceOfRecord(sub.file);
        for (uint32_t c = 0xFFFFFFFFu; m_linkMap.NextChild(parent, c, &c);) {
            if ((st = AskStop()) != api::OK) return CHK(st);
            // A child listed under two parents may already lie in an earlier subfolder; it has
            // then left the set and is skipped.
            if (!lost.Contains(c)) continue;
            Held child;
            child.file = TakeRecord(c, &st);
            if (!child.file) return CHK(st);
            bool inserted = false;
            // The names that point to the old parent are moved to the subfolder, given here by its
            // reference and its index.
            if ((st = child.file->InsertOrphan(m_sink, m_fix, parent, subReference, subIndex, &inserted)) != api::OK)
                return CHK(st);
            // Every name the child kept now lies in the subfolder.
            bool namesChanged = false;
            if ((st = child.file->CheckFileNames(m_sink, m_fix, true, subIndex, &namesChanged)) != api::OK)
                return CHK(st);
            if (m_fix) {
                if ((st = child.file->Flush(sub.file, 0)) != api::OK) return CHK(st);
            } else {
                child.file->ClearDirty();
            }
            if (inserted) {
                // Removing is possible at once because this loop walks the link map and not the
                // set. A child that was not inserted stays in lost and gets a new name below.
                if (!lost.Remove(c, 1)) return CHK(api::ERR_NOMEMORY);
                ++recovered;
            }
        }
        // The index is written after all children are in, followed by the record that holds its
        // root.
        if ((st = subIndex->Flush()) != api::OK) return CHK(st);
        if ((st = sub.file->Flush(folder.file, 0)) != api::OK) return CHK(st);
    }

    // What is left gets one new name each: filNNN.chk or dirNNN.chk.
    for (bool more = lost.FirstValue(&r); more; more = lost.NextValue(&r)) {
        // Either counter at the limit ends the loop for files and directories alike. What is left
        // stays as it is, and the method still finishes normally.
        if (fileCounter >= kMaxLostNames || dirCounter >= kMaxLostNames) {
            m_sink->Print(1, "To many losts: %u files and %u dirs (more than 4096).", fileCounter, dirCounter);
            break;
        }
        if ((st = AskStop()) != api::OK) return CHK(st);
        Held file;
        file.file = TakeRecord(r, &st);
        if (!file.file) return CHK(st);
        // The directory flag decides between dirNNN.chk and filNNN.chk.
        bool namesChanged = false;
        if ((st = file.file->CheckFileNames(m_sink, m_fix, true, nullptr, &namesChanged)) != api::OK) return CHK(st);
        if ((st = file.file->RemoveFileNames()) != api::OK) return CHK(st);
        uint8_t* b = file.file->GetBase()->GetBuffer();
        // The old names are gone, so the count starts from 0 before the new name is added.
        NtfsPut16(b + NTFS_REC_LINK_COUNT, 0);
        file.file->GetBase()->SetDirty();
        file.file->MarkDirty();
        if (r >= 16) {
            const bool directory = file.file->IsDirectory();
            // Only the counter of the chosen kind moves on: the third lost file becomes fil002.chk
            // whatever number the directories have reached.
            std::snprintf(name, sizeof(name), directory ? "dir%03X.chk" : "fil%03X.chk",
                          directory ? dirCounter++ : fileCounter++);
            AsciiUnits(name, units, &length);
            // Has room for 16 units, more than the 10 that these names need, and starts out as
            // zeros.
            uint8_t value[NTFS_FN_NAME + 2 * 16] = {};
            NtfsPut64(value + NTFS_FN_PARENT, folderReference);
            if ((st = file.file->GetStandardInfo(nullptr, value + NTFS_FN_DUP)) != api::OK) {
                // Without standard information the name carries zero times.
                std::memset(value + NTFS_FN_DUP, 0, NTFS_DUP_SIZE);
            }
            if (directory)
                NtfsPut32(value + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES,
                          NtfsGet32(value + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES) | NTFS_FILE_ATTR_INDEX);
            value[NTFS_FN_NAME_LENGTH] = static_cast<uint8_t>(length);
            value[NTFS_FN_NAMESPACE] = NTFS_NS_POSIX;
            for (uint32_t i = 0; i < length; ++i) NtfsPut16(value + NTFS_FN_NAME + 2 * i, units[i]);
            // The name goes into the record and the same value into the folder's index, so that
            // both sides agree for the next check.
            if ((st = file.file->AddFileName(value, nullptr)) != api::OK) return CHK(st);
            if ((st = folderIndex->InsertFileName(ReferenceOfRecord(file.file), value, true, nullptr)) != api::OK)
                return CHK(st);
            ++recovered;
        }
        if ((st = file.file->Flush(nullptr, 0)) != api::OK) return CHK(st);
    }
    // The folder's index and then its record are written last, after the loop has added its
    // entries.
    if ((st = folderIndex->Flush()) != api::OK) return CHK(st);
    if ((st = folder.file->Flush(GetRootFile(), 0)) != api::OK) return CHK(st);
    m_sink->Print(1, "Lost files recovering is completed. Recovered %u files.", recovered);
    return api::OK;
}

} // namespace VORN
