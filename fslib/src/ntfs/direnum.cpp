// NTFS directory enumeration in index order and the recursive tree walks.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsdir.h"

namespace VORN {

namespace {

// Depth of directory nesting a walk follows; deeper trees are refused.
constexpr uint32_t kMaxWalkDepth = 1024;

// Reads the attributes duplicated in the index key, so the file's record need not be loaded.
bool IsDirectoryEntry(const uint8_t* entry) {
    return NtfsGet32(entry + NTFS_IE_KEY + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES) & NTFS_FILE_ATTR_INDEX;
}
// True for the short 8.3 half of a Win32/DOS name pair.
bool IsDosOnly(const uint8_t* entry) { return entry[NTFS_IE_KEY + NTFS_FN_NAMESPACE] == NTFS_NS_DOS; }
uint32_t KeyLength(const uint8_t* entry) { return NtfsGet16(entry + NTFS_IE_KEY_LENGTH); }

// An entry's name as text for log lines.
const char* EntryText(CFileSystemNtfs* volume, const uint8_t* entry) {
    // The name length is a single byte, so 255 units hold any value it can take.
    uint16_t units[255];
    const uint32_t n = entry[NTFS_IE_KEY + NTFS_FN_NAME_LENGTH];
    for (uint32_t i = 0; i < n; ++i) units[i] = NtfsGet16(entry + NTFS_IE_KEY + NTFS_FN_NAME + 2 * i);
    return volume->NameToText(units, n, nullptr);
}

} // namespace

// --- enumerator ---

CNTFSEntryNumerator::CNTFSEntryNumerator(api::IMemoryManager* mm, CDirNtfs* dir, uint64_t options)
    : CEntryNumerator(mm), m_dir(dir) {
    // Record 5 is the root directory, where the NTFS metafiles are listed; in other directories
    // this filter stays off.
    m_skipMeta = dir->GetId() == 5 && !(options & NTFS_ENUM_METAFILES);
    m_skipHidden = (options & NTFS_ENUM_SKIP_HIDDEN) != 0;
    // Balanced by the decrement in the destructor.
    dir->GetVolume()->CountOpen(CFileSystemNtfs::kOpenEnums, 1);
}

// Changes made while the enumeration ran (repaired entries) reach the disk
// when it ends; the teardown has no status to give, the index keeps what it
// could not write.
CNTFSEntryNumerator::~CNTFSEntryNumerator() {
    if (CNtfsIndex* index = m_dir->GetIndex(); index && index->IsDirty()) (void)index->Flush();
    m_dir->GetVolume()->CountOpen(CFileSystemNtfs::kOpenEnums, -1);
}

// Also drops a seek that SetPosition left pending, so the following Next starts from the first
// entry.
void CNTFSEntryNumerator::Reset() {
    CEntryNumerator::Reset();
    m_atStart = 1;
    m_seek = 0;
}

api::status_t CNTFSEntryNumerator::SetPosition(const uint64_t* position) {
    if (!position) return api::ERR_INVALIDARG;
    api::ILog* log = m_dir->GetVolume()->GetLog();
    if (m_dir->IsChanged()) {
        m_dir->SetChanged(false);
        if (log)
            log->Print(api::LOG_T, 6,
                       "CNTFSEntryNumerator::SetPosition: %llx: Parent directory changed, force enumeration from "
                       "beginning.\n",
                       static_cast<unsigned long long>(*position));
        return api::OK;
    }
    if (log)
        log->Print(api::LOG_T, 6, "CNTFSEntryNumerator::SetPosition: %llx, Parent r=%x\n",
                   static_cast<unsigned long long>(*position), static_cast<uint32_t>(m_dir->GetId()));
    // Only noted here. The walk to the position happens in the next call to Next, which is also
    // where a position past the end is reported.
    m_position = *position;
    m_seek = 1;
    return api::OK;
}

// Keeps both the entry's address and a copy of its key. The address allows a quick check that the
// index has not moved; the key can find the entry again if it has.
void CNTFSEntryNumerator::Remember(const uint8_t* entry) {
    m_last = entry;
    m_keyLength = KeyLength(entry) < sizeof(m_key) ? KeyLength(entry) : static_cast<uint32_t>(sizeof(m_key));
    std::memcpy(m_key, entry + NTFS_IE_KEY, m_keyLength);
}

// Puts the index back on the last entry stepped to, since other look-ups in the same directory may
// have moved it. With an empty path the entry is in the root node, otherwise in the last block of
// the path.
bool CNTFSEntryNumerator::Restore(uint8_t** entry) {
    CNtfsIndex* index = m_dir->GetIndex();
    const NtfsIndexPath* path = index->GetPath();
    // The walk still stands on our entry when the pointer lies in the node
    // the path ends in and holds our key.
    const uint8_t* current = path->count ? path->entries[path->count - 1] : index->GetRootEntry();
    const uint8_t* node = path->count ? path->nodes[path->count - 1]->block : index->GetRootHeader();
    const uint32_t span = path->count ? index->GetBlockSize() : NtfsGet32(index->GetRootHeader() + NTFS_IH_LENGTH);
    // The range test comes before the key is read, so the comparison cannot run past the node.
    // Comparing the key as well as the address catches a node whose contents shifted while the
    // address stayed the same.
    if (current && current == m_last && current >= node && current + NTFS_IE_KEY + m_keyLength <= node + span &&
        KeyLength(current) == m_keyLength && std::memcmp(current + NTFS_IE_KEY, m_key, m_keyLength) == 0) {
        *entry = const_cast<uint8_t*>(current);
        return true;
    }
    // Slow path: look the saved key up again.
    return m_dir->ReturnTo(m_key, m_keyLength, entry) == api::OK;
}

// Counts each raw entry, including those Next later filters out, so m_running is a place in the
// index and not a number of reported files.
api::status_t CNTFSEntryNumerator::Step(uint8_t** entry) {
    if (api::status_t st = m_dir->GetIndex()->NextEntry(entry)) return st;
    if (*entry) {
        ++m_running;
        Remember(*entry);
    }
    return api::OK;
}

// Returns the next reportable entry. It starts at the first entry after a Reset, walks to the
// requested place after SetPosition, and otherwise resumes behind the last entry; then it steps
// until an entry passes the filters.
api::status_t CNTFSEntryNumerator::Next(FSObjectInfo* info) {
    CFileSystemNtfs* volume = m_dir->GetVolume();
    api::ILog* log = volume->GetLog();
    uint8_t* e = nullptr;
    // Any failure ends the enumeration as well: later calls return ERR_NOFILEEXISTS until Reset or
    // SetPosition.
    auto end = [&](api::status_t st) {
        m_position = NTFS_ENUM_END;
        return st;
    };
    // Walks `wanted` entries from the first one.
    auto walkTo = [&](uint64_t wanted) -> api::status_t {
        // wanted is a copy, so walkTo(m_running) still knows its target after this reset.
        m_running = 0;
        e = nullptr;
        while (m_running < wanted) {
            if (api::status_t st = Step(&e)) return st;
            if (!e) return api::ERR_NOFILEEXISTS;
        }
        return api::OK;
    };
    if (m_atStart) {
        m_atStart = 0;
        m_seek = 0;
        m_dir->SetChanged(false);
        m_running = 0;
    } else if (m_seek) {
        m_seek = 0;
        if (m_position > NTFS_ENUM_END - 1) return end(api::ERR_NOFILEEXISTS);
        // Position 0 walks nothing and leaves e null, so the loop below begins with the first
        // entry.
        if (api::status_t st = walkTo(m_position)) return end(st);
    } else {
        if (m_position == NTFS_ENUM_END) return api::ERR_NOFILEEXISTS;
        // With m_running at 0 nothing has been read yet, and a null e already means the start.
        if (m_running && !Restore(&e)) {
            // Our entry went away: walk the same number of entries again.
            if (api::status_t st = walkTo(m_running)) return end(st);
        }
    }
    const uint64_t self = m_dir->SelfReference();
    for (;;) {
        if (api::status_t st = Step(&e)) return end(st);
        if (!e) return end(api::ERR_NOFILEEXISTS);
        // Must come first, because the checks below read fields inside the key.
        if (!CDirNtfs::UsableKey(e)) continue;
        const uint8_t* key = e + NTFS_IE_KEY;
        if (m_skipMeta && m_dir->IsSystemEntry(e)) {
            if (log) log->Print(api::LOG_I, 4, "Skip NTFS metafile \"%s\"", EntryText(volume, e));
            continue;
        }
        if (m_skipHidden && (NtfsGet32(key + NTFS_FN_DUP + NTFS_DUP_ATTRIBUTES) & FS_ATTR_HIDDEN)) {
            if (log) log->Print(api::LOG_I, 4, "Skip NTFS hidden file \"%s\"", EntryText(volume, e));
            continue;
        }
        if (NtfsGet64(key + NTFS_FN_PARENT) != self) {
            volume->MarkVolumeDirty();
            continue;
        }
        // A Win32/DOS pair is reported once, by its long name.
        if (IsDosOnly(e)) continue;
        if (api::status_t st = m_dir->FillNamesFromEntry(e, info, m_partner != 0)) return end(st);
        if (api::status_t st = volume->GetEntryInfo(e, info)) return end(st);
        // The raw count is what SetPosition expects back. If three metafiles were skipped and the
        // fourth entry is reported, the position is 4, and seeking to 4 makes the fifth entry the
        // next candidate.
        m_position = m_running;
        return api::OK;
    }
}

api::status_t CDirNtfs::OpenEnumerator(CEntryNumerator** out, uint64_t options) {
    if (!out) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    *out = nullptr;
    // The enumerator uses the index without checking it, so a directory without one is refused
    // here.
    if (!m_index) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    auto* e = UMemBased<CEntryNumerator>::New<CNTFSEntryNumerator>(m_memMgr, this, options);
    if (!e) return API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
    *out = e;
    return api::OK;
}

// The enumerator must come from an NTFS directory's OpenEnumerator, as the cast is unchecked. It
// reads the directory it was opened on, not the one this is called on.
api::status_t CDirNtfs::FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) {
    if (!enumerator || !info) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    return static_cast<CNTFSEntryNumerator*>(enumerator)->Next(info);
}

// --- tree walks ---

api::status_t CDirNtfs::WalkTree(NtfsWalkCallback callback, uint32_t value, void* context) {
    if (!callback) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    // One block of 1024 * 4 = 4096 bytes, shared by all levels of the recursion; each level writes
    // only its own slot.
    auto* ancestors = static_cast<uint32_t*>(m_memMgr->Alloc(sizeof(uint32_t) * kMaxWalkDepth, 0));
    if (!ancestors) return API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
    // A start value of 0 is replaced by 1.
    const api::status_t st = Walk(callback, value ? value : 1, context, ancestors, 0);
    m_memMgr->Free(ancestors);
    return st;
}

// Calls the callback for each entry of this directory and goes down into a sub-directory right
// after its own entry was reported. The first error from a callback or a lower level stops the
// whole walk.
api::status_t CDirNtfs::Walk(NtfsWalkCallback callback, uint32_t value, void* context, uint32_t* ancestors,
                             uint32_t depth) {
    api::ILog* log = m_volume->GetLog();
    if (!m_index) return API_ERR(log, api::ERR_INVALIDARG);
    // Tested before the slot is written: depths 0 to 1023 fit the array.
    if (depth >= kMaxWalkDepth) return API_ERR(log, api::ERR_INCONSISTENT);
    ancestors[depth] = m_record->GetNumber();
    const uint64_t self = SelfReference();
    uint8_t* e = nullptr;
    for (;;) {
        // Sub-directories below use their own index objects, so this walk
        // keeps its place; the key is saved for the look-up that finds it
        // again should a callback have searched this index.
        if (api::status_t st = m_index->NextEntry(&e)) return st;
        if (!e) return api::OK;
        // Keys too short to hold the fixed fields, or naming another parent, are passed over
        // without reaching the callback.
        if (KeyLength(e) < NTFS_FN_NAME || NtfsGet64(e + NTFS_IE_KEY + NTFS_FN_PARENT) != self) continue;
        uint32_t out = 0;
        if (api::status_t st = callback(this, e, value, context, IsSystemEntry(e), &out)) return st;
        const uint32_t number = NtfsGet32(e + NTFS_IE_REFERENCE);
        // The root directory lists itself as ".", which would otherwise trip the ancestor check
        // below. The DOS half of a name pair is skipped so that its directory is not walked twice.
        if (!IsDirectoryEntry(e) || IsDosOnly(e) || number == 5) continue;
        // A directory that leads back to one on the current path would recurse until the depth
        // limit. The loop includes this directory's own slot.
        for (uint32_t i = 0; i <= depth; ++i) {
            if (ancestors[i] == number) {
                if (log) log->Print(api::LOG_W, 0, "Directory r=%x contains its ancestor r=%x", ancestors[depth], number);
                return API_ERR(log, api::ERR_INCONSISTENT);
            }
        }
        // A local copy, one per level, because e may no longer be valid once the walk below
        // returns.
        uint8_t key[NTFS_FN_NAME + 2 * 255];
        const uint32_t keyLength = KeyLength(e) < sizeof(key) ? KeyLength(e) : static_cast<uint32_t>(sizeof(key));
        std::memcpy(key, e + NTFS_IE_KEY, keyLength);
        CDirNtfs* sub = nullptr;
        if (api::status_t st = OpenByRecord(number, nullptr, true, &sub)) return st;
        // The callback's out value feeds the level below. With CountEntriesCallback, which returns
        // the name length, a start value of 1 and a directory "abc" give 3 + 1 + 1 = 5, the length
        // of "/abc/".
        const api::status_t st = sub->Walk(callback, out + value + 1, context, ancestors, depth + 1);
        // Done even when the walk below failed; that walk's error is returned first.
        const api::status_t closed = sub->Flush(1);
        if (st) return st;
        if (closed) return closed;
        // Back on this directory's entry (a callback may have moved the walk).
        if (api::status_t again = ReturnTo(key, keyLength, &e)) return again;
    }
}

// Walk callback that tallies files and directories in an NtfsCountContext. The sink is optional;
// when present, it is asked before each entry whether to stop. An unusable key ends the count with
// an error.
api::status_t CDirNtfs::CountEntriesCallback(CDirNtfs*, const uint8_t* entry, uint32_t, void* context, bool system,
                                             uint32_t* out) {
    auto* c = static_cast<NtfsCountContext*>(context);
    if (c->sink && c->sink->IsBreak(0)) return api::ERR_USERBREAK;
    if (!UsableKey(entry)) return api::ERR_INVALIDARG;
    *out = entry[NTFS_IE_KEY + NTFS_FN_NAME_LENGTH];
    // The long name of the same file is counted, so the short one must not be.
    if (IsDosOnly(entry)) return api::OK;
    if (IsDirectoryEntry(entry)) {
        ++c->directories;
        // System entries are counted in both totals, so the system figure is a part of the
        // directory count and not an addition to it.
        if (system) ++c->systemDirectories;
    } else {
        ++c->files;
        if (system) ++c->systemFiles;
    }
    return api::OK;
}

} // namespace VORN
