// HFS+ directory enumeration: ordinals over the folder's catalog records,
// positions handed back to the directory and resumed, and their correction
// when a name before them goes away.
#include <cstring>
#include "api/trace.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"

namespace VORN {

namespace {

// Checks a key read from disk before its lengths are relied on. The length field does not count
// its own two bytes: 4 for the parent ID and 2 for the name length make 6, and each name unit adds
// 2. A name of 5 units thus needs a key length of at least 16.
bool KeyLooksSane(const HfsCatalogKey& key) {
    return key.keyLength >= 6 && key.keyLength <= HFS_CATALOG_KEY_MAX && key.nameLength <= HFS_CATALOG_NAME_MAX &&
           key.keyLength >= 6 + 2u * key.nameLength;
}

} // namespace

// The enumerator keeps a pointer to this directory and uses it in its destructor, so it must be
// destroyed before the directory is.
api::status_t CDirHfs::OpenEnumerator(CEntryNumerator** out, uint64_t) {
    if (!out) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    *out = CEntryNumerator::New<CHfsEntryNumerator>(m_memMgr, this);
    return *out ? api::OK : API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
}

// The cast is unchecked, so the enumerator must be one made by OpenEnumerator of this class. The
// walk's state lives in it, not in the directory.
api::status_t CDirHfs::FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) {
    if (!enumerator || !info) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    return static_cast<CHfsEntryNumerator*>(enumerator)->Next(info);
}

// A directory has no link target to read.
api::status_t CDirHfs::ReadLink(void*, uint64_t, uint64_t*) { return api::ERR_INVALIDARG; }

// Counts children by walking the catalog from the folder's thread record, whose key holds the
// folder's own ID and an empty name and so sorts before its children. With both count pointers
// null the walk stops at the first child, which settles whether the folder is empty.
api::status_t CDirHfs::GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) {
    CTreeHfs* tree = m_volume->CatalogTree();
    const uint32_t id = m_record->Id();
    HfsCatalogKey key{};
    key.keyLength = 6;
    key.parentID = id;
    HfsTreePath path;
    bool found = false;
    HfsCatalogRecord rec;
    uint32_t length = sizeof(rec);
    api::status_t st = tree->Search(&key, id, &path, &found, &rec, &length, nullptr, nullptr);
    uint64_t dirs = 0, files = 0;
    if (!st && found && rec.recordType == HFS_REC_FOLDER_THREAD) {
        const bool emptyOnly = !dirCount && !fileCount;
        for (;;) {
            uint32_t keyLength = sizeof(key);
            length = sizeof(rec);
            std::memset(&key, 0, sizeof(key));
            st = tree->GetRecord(1, &rec, sizeof(rec), &length, &key, sizeof(key), &keyLength, &path);
            // Running off the end of the tree is a normal end: this folder's children were the
            // last records.
            if (st == api::ERR_NOFILEEXISTS) {
                st = api::OK;
                break;
            }
            if (st) break;
            if (!KeyLooksSane(key)) {
                st = API_ERR(m_volume->GetLog(), api::ERR_INCONSISTENT);
                break;
            }
            // Keys sort by parent ID first, so the first record with another parent ends the
            // folder.
            if (key.parentID != id) break;
            if (rec.recordType == HFS_REC_FOLDER) dirs++;
            else if (rec.recordType == HFS_REC_FILE) files++;
            else break;
            if (emptyOnly) break;
        }
    }
    // All ways out of the loop, errors included, come through here, so the nodes held by the path
    // are let go once.
    CTreeHfs::ReleasePath(&path);
    if (st) return st;
    // The results are written only after a walk without error; otherwise the caller's variables
    // stay unchanged.
    if (empty) *empty = dirs + files == 0;
    if (dirCount) *dirCount = dirs;
    if (fileCount) *fileCount = files;
    return api::OK;
}

// Unlinks the entry and passes its ownership to the caller, so a second resume from the same value
// will not find it again.
CDirHfs::SavedPosition* CDirHfs::TakePosition(uint64_t value) {
    // Walking over the pointers that lead to the entries lets the head and a middle entry be
    // unlinked in the same way.
    for (SavedPosition** at = &m_saved; *at; at = &(*at)->next) {
        if ((*at)->value != value) continue;
        SavedPosition* found = *at;
        *at = found->next;
        found->next = nullptr;
        return found;
    }
    return nullptr;
}

// Takes the key of a name that goes away and lowers the ordinals of saved positions at or behind
// it. A position with ordinal 5 on "m" becomes 4 when "c" goes and stays 5 when "z" goes.
void CDirHfs::ForgetKey(const HfsCatalogKey* key) {
    CTreeHfs* tree = m_volume->CatalogTree();
    if (!key || !tree || !tree->compare()) return;
    for (SavedPosition* p = m_saved; p; p = p->next) {
        // The tree's compare function takes its second key in disk form, so the saved key is
        // converted first. The 2 added to its length is the length field itself.
        alignas(8) uint8_t disk[sizeof(HfsCatalogKey)] = {};
        SwapCatalogKeyToDisk(disk, &p->key);
        // The lowered ordinal no longer equals ordinalSaved, which makes a later Next count from
        // the thread again.
        if (tree->compare()(key, key->parentID, disk, p->key.keyLength + 2u) <= 0 && p->ordinal > 0) p->ordinal--;
    }
}

CHfsEntryNumerator::~CHfsEntryNumerator() {
    if (!m_entry) return;
    // A finished walk has nothing to resume, so its entry is freed and not handed to the
    // directory.
    if (m_ended) {
        GetMemoryManager()->Free(m_entry);
        return;
    }
    // Unfinished: the directory keeps where it stood for a later resume.
    m_entry->value = m_position;
    // The tree's change count, the ordinal and the key together let Next decide later whether the
    // saved key can be used directly.
    m_entry->changes = m_dir->Volume()->CatalogTree()->changeCount();
    m_entry->ordinalSaved = m_entry->ordinal;
    m_entry->key = m_current;
    m_dir->SavePosition(m_entry);
}

// The position takes effect at the first Next. Once the walk has started the call changes nothing,
// yet still reports success.
api::status_t CHfsEntryNumerator::SetPosition(const uint64_t* position) {
    if (!position) return api::ERR_INVALIDARG;
    if (m_started) return api::OK;
    m_position = *position;
    m_positionSet = true;
    return api::OK;
}

void CHfsEntryNumerator::Reset() {
    if (!m_started) m_position = 0;
}

// Moves count records on from the record of m_current (or from where it
// would be when it is gone) and loads the record reached.
api::status_t CHfsEntryNumerator::Step(uint32_t count) {
    CTreeHfs* tree = m_dir->Volume()->CatalogTree();
    HfsTreePath path;
    bool found = false;
    api::status_t st = tree->Search(&m_current, m_current.parentID, &path, &found, nullptr, nullptr, nullptr, nullptr);
    // Signed, because the correction below can take a count of 0 to -1.
    int32_t steps = int32_t(count);
    if (!st && !path.entries[1].node) st = api::ERR_NOFILEEXISTS;
    // If the next record has index 4, the index goes back to 3 and a step of 1 reaches 4. At index
    // 0 there is nothing to go back to in the node, so the step count drops from 1 to 0 and the
    // record at index 0 is read.
    if (!st && !found) {
        // The path stands where the key would go: on the next record.
        if (path.entries[1].index > 0) path.entries[1].index--;
        else steps--;
    }
    if (!st && steps < 0) st = api::ERR_NOFILEEXISTS;
    if (!st) {
        uint32_t length = sizeof(m_record), keyLength = sizeof(m_current);
        std::memset(&m_current, 0, sizeof(m_current));
        st = tree->GetRecord(steps, &m_record, sizeof(m_record), &length, &m_current, sizeof(m_current), &keyLength,
                             &path);
        // A length of 0 after a failure keeps the old record contents from passing as a folder or
        // file.
        m_recordLength = st ? 0 : length;
    }
    CTreeHfs::ReleasePath(&path);
    return st;
}

// From the folder's thread: ordinal + 1 records on when positioned, else one.
api::status_t CHfsEntryNumerator::Restart(bool positioned) {
    std::memset(&m_current, 0, sizeof(m_current));
    m_current.keyLength = 6;
    m_current.parentID = uint32_t(m_dir->GetId());
    HfsCatalogThread thread;
    uint32_t length = 0;
    api::status_t st = m_dir->Volume()->CatalogTree()->SearchRecord(&m_current, m_current.parentID, &thread,
                                                                    sizeof(thread), &length, nullptr);
    if (st) return st;
    // Type, reserved field, parent ID and name length of a thread take 2 + 2 + 4 + 2 = 10 bytes; a
    // shorter record is no usable thread.
    if (length < 10 || thread.recordType != HFS_REC_FOLDER_THREAD) return api::ERR_NOFILEEXISTS;
    // Ordinals start at 0 while the thread itself is not counted, so ordinal 3 lies four records
    // after the thread.
    return Step(positioned ? m_entry->ordinal + 1 : 1);
}

// Returns the next visible child. The first call finds the starting record, from a saved position,
// from a bare ordinal or from the beginning; later calls step on by one. The loop then passes over
// protected entries until a record can be returned or the folder ends.
api::status_t CHfsEntryNumerator::Next(FSObjectInfo* info) {
    CFileSystemHfs* fs = m_dir->Volume();
    api::ILog* log = fs->GetLog();
    if (m_ended) return api::ERR_NOFILEEXISTS;
    api::status_t st;
    if (m_started) {
        // This happens when the first call ran out of memory: the walk counts as started but has
        // no entry.
        if (!m_entry) return API_ERR(log, api::ERR_INVALIDARG);
        m_entry->ordinal++;
        st = Step(1);
    } else {
        m_started = true;
        const bool positioned = m_positionSet;
        m_positionSet = false;
        bool resumed = false;
        if (!m_entry && positioned) {
            m_entry = m_dir->TakePosition(m_position);
            resumed = m_entry != nullptr;
        }
        if (!m_entry) {
            m_entry = static_cast<CDirHfs::SavedPosition*>(
                GetMemoryManager()->Alloc(sizeof(CDirHfs::SavedPosition), api::MEM_ZERO));
            if (!m_entry) return API_ERR(log, api::ERR_NOMEMORY);
            // With no saved entry under this value, the value itself serves as the ordinal to
            // count to.
            m_entry->ordinal = positioned ? uint32_t(m_position) : 0;
        }
        // The saved key is used directly only if the entry was found, the tree has not changed and
        // ForgetKey has not moved the ordinal. Otherwise the records are counted again from the
        // thread.
        const bool fresh = m_position == 0 || !positioned || !resumed ||
                           m_entry->changes != fs->CatalogTree()->changeCount() ||
                           m_entry->ordinal != m_entry->ordinalSaved;
        if (fresh) {
            st = Restart(positioned);
        } else {
            // Nothing changed since it was saved: straight back to its record.
            m_current = m_entry->key;
            // A step of 0 loads the saved record itself, so a resumed walk begins with the entry
            // at the saved position.
            st = Step(0);
        }
    }
    const uint32_t dirId = uint32_t(m_dir->GetId());
    for (; st == api::OK; st = Step(1)) {
        if (!KeyLooksSane(m_current)) {
            if (log && !m_logged) log->Print(api::LOG_E, 2, "dir r=%x: looks like fs corruption", dirId);
            m_logged = true;
            st = api::ERR_NOFILEEXISTS;
            break;
        }
        // The length must match the structure exactly, so a cut-off record is not read as a folder
        // or file.
        const bool folder = m_record.recordType == HFS_REC_FOLDER && m_recordLength == sizeof(HfsCatalogFolder);
        const bool file = m_record.recordType == HFS_REC_FILE && m_recordLength == sizeof(HfsCatalogFile);
        if (!(folder || file) || m_current.parentID != dirId) {
            st = api::ERR_NOFILEEXISTS;
            break;
        }
        const uint32_t id = folder ? m_record.folder.folderID : m_record.file.fileID;
        if (dirId == HFS_ID_ROOT_FOLDER && fs->IsProtected(id)) {
            // A hidden record still takes an ordinal, because Restart counts all records after the
            // thread. Without this a resumed walk would land too early.
            m_entry->ordinal++;
            continue;
        }
        if (!fs->RecordToInfo(&m_record, &m_current, 1, info)) return API_ERR(log, api::ERR_INCONSISTENT);
        // The position is that of the entry just returned, and the destructor saves it as the
        // value to resume by.
        m_position = m_entry->ordinal;
        return api::OK;
    }
    // Later calls return at once, and the destructor frees the entry instead of saving it.
    m_ended = true;
    m_position = ~0ull;
    if (st != api::ERR_NOFILEEXISTS) return API_ERR(log, st);
    return api::ERR_NOFILEEXISTS;
}

} // namespace VORN
