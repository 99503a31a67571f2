// Unlinking, counting and enumerating the entries of a ReFS v3 directory.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfileobj.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

constexpr uint32_t kFileFlags = 0x4000000;
constexpr uint32_t kDirectoryFlags = 0x4000010;
const uint16_t kOrphan[7] = {'$', 'O', 'r', 'p', 'h', 'a', 'n'};
// Name keys the enumeration returns: the 4-byte head and 1..255 units.
constexpr uint32_t kMinEntryKey = 6;
constexpr uint32_t kMaxEntryKey = 4 + 2 * REFS_MAX_NAME_UNITS + 1;

} // namespace

api::status_t CDirRefs::NextEntry(CmsTrCtx* tr, uint8_t* key, uint32_t* keyLength, CRefsEntry* entry) {
    CmsBPlusTable* table = m_node->DirectoryTable();
    if (!table) return REFS_NOT_FOUND;
    for (;;) {
        CmsRow row{};
        CmsNodeRef ref{};
        static const uint8_t kLow[4] = {0, 0, 0, 0};
        const CmsRow from = *keyLength ? CmsRow{*keyLength, key, 0, nullptr} : CmsRow{4, kLow, 0, nullptr};
        api::status_t st = table->GetNextFromRow(tr, from, REFS_STEP_FORWARD, &row, &ref);
        if (st) {
            tr->ReleaseNodeRef(&ref);
            return st;
        }
        const bool fits = row.keyLength <= 4 + 2 * REFS_MAX_NAME_UNITS;
        const uint32_t take = fits ? row.keyLength : 4 + 2 * REFS_MAX_NAME_UNITS;
        std::memcpy(key, row.key, take);
        *keyLength = take;
        const bool name = row.keyLength >= 4 && api::GetLe16(row.key) == REFS_ROW_NAME;
        const uint16_t kind = name ? api::GetLe16(row.key + 2) : 0;
        if (!name || (kind != REFS_ENTRY_FILE && kind != REFS_ENTRY_DIRECTORY) || row.keyLength < kMinEntryKey ||
            row.keyLength > kMaxEntryKey || !fits) {
            tr->ReleaseNodeRef(&ref);
            // A key cut to the buffer still orders before the row it came from.
            if (!fits) return REFS_DISK_CORRUPT;
            continue;
        }
        st = m_node->ParseEntry(row, entry);
        tr->ReleaseNodeRef(&ref);
        return st;
    }
}

api::status_t CDirRefs::GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) {
    if (empty) *empty = 1;
    if (dirCount) *dirCount = 0;
    if (fileCount) *fileCount = 0;
    if (!m_node) return api::OK;
    CRefsEntry entry(GetMemoryManager());
    uint8_t key[4 + 2 * REFS_MAX_NAME_UNITS];
    uint32_t keyLength = 0;
    CmsTrCtx* tr = m_volume->Context();
    api::status_t st;
    while (!(st = NextEntry(tr, key, &keyLength, &entry))) {
        CRefsNode* node = m_volume->FindNode(entry.Link().fileNumber, entry.Link().directoryId);
        if (node && (node->State() & REFS_FSNODE_DELETE_PENDING)) continue;
        if (empty) *empty = 0;
        if (entry.Kind() == REFS_ENTRY_DIRECTORY) {
            if (dirCount) ++*dirCount;
        } else if (fileCount) {
            ++*fileCount;
        }
        if (!dirCount && !fileCount && empty) break;
    }
    const api::status_t commit = m_volume->Commit(false);
    if (st == REFS_NOT_FOUND || st == REFS_END_OF_WALK) st = api::OK;
    if (!st) st = commit;
    if (st) (void)m_volume->End();
    return st ? API_ERR(m_volume->Log(), st) : api::OK;
}

api::status_t CDirRefs::Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* open) {
    api::ILog* log = m_volume->Log();
    CFSObject* child = open;
    bool made = false;
    if (!child) {
        if (api::status_t st = Open(encoding, name, length, &child)) return st;
        made = m_childMade;
    }
    CRefsNode* node = child->GetKind() == 1 ? static_cast<CDirRefs*>(child)->Node()
                                            : static_cast<CFileRefs*>(child)->Node();
    if (!node) return API_ERR(log, api::ERR_INVALIDARG);
    if (node->IsDirectory()) {
        uint8_t isEmpty = 1;
        api::status_t st = static_cast<CDirRefs*>(child)->GetSubDirAndFilesCount(&isEmpty, nullptr, nullptr);
        if (!st && !isEmpty) st = api::ERR_DIRNOTEMPTY;
        if (st) {
            if (made) (void)child->Flush(1);
            return st == api::ERR_DIRNOTEMPTY ? st : API_ERR(log, st);
        }
    }
    node->MarkDeletePending();
    if (open) {
        // The caller keeps using it; its last close deletes it.
        open->MoveTo(nullptr);
        return api::OK;
    }
    if (!made) return api::OK;   // another holder's close deletes it
    const api::status_t st = child->Flush(1);
    return st ? API_ERR(log, st) : api::OK;
}

// --- enumeration ---

CReFsEntryNumerator::CReFsEntryNumerator(api::IMemoryManager* mm, CDirRefs* dir, bool skipHidden)
    : CEntryNumerator(mm), m_dir(dir), m_entry(mm), m_skipHidden(skipHidden) {}

CReFsEntryNumerator::~CReFsEntryNumerator() {
    if (!m_record) return;
    --m_record->uses;
    if (!m_atEnd) {
        // A later enumerator of the directory resumes here.
        m_record->position = m_position;
        m_record->keyLength = m_keyLength;
        std::memcpy(m_record->key, m_key, m_keyLength);
    } else if (m_record->uses == 0) {
        m_dir->DropPosition(m_record);
    }
}

void CReFsEntryNumerator::Destroy() { Delete(this); }

void CReFsEntryNumerator::Reset() { m_restart = true; }

api::status_t CReFsEntryNumerator::SetPosition(const uint64_t* position) {
    if (!position) return api::ERR_INVALIDARG;
    CDirRefs::SavedPosition* record = m_dir->FindPosition(*position);
    if (!record) return api::OK;
    if (m_record && m_record != record) --m_record->uses;
    if (m_record != record) ++record->uses;
    m_record = record;
    m_keyLength = record->keyLength;
    std::memcpy(m_key, record->key, record->keyLength);
    m_position = *position;
    m_returned = *position + 1;
    m_atEnd = false;
    return api::OK;
}

CDirRefs::SavedPosition* CDirRefs::FindPosition(uint64_t position) const {
    for (SavedPosition* r = m_positions; r; r = r->next)
        if (r->position == position) return r;
    return nullptr;
}

CDirRefs::SavedPosition* CDirRefs::SavePosition(uint64_t position, const uint8_t* key, uint32_t keyLength) {
    auto* r = static_cast<SavedPosition*>(GetMemoryManager()->Alloc(sizeof(SavedPosition), api::MEM_ZERO));
    if (!r) return nullptr;
    r->position = position;
    r->uses = 1;
    r->keyLength = keyLength;
    if (keyLength) std::memcpy(r->key, key, keyLength);
    r->next = m_positions;
    m_positions = r;
    return r;
}

void CDirRefs::DropPosition(SavedPosition* record) {
    for (SavedPosition** p = &m_positions; *p; p = &(*p)->next)
        if (*p == record) {
            *p = record->next;
            GetMemoryManager()->Free(record);
            return;
        }
}

api::status_t CDirRefs::OpenEnumerator(CEntryNumerator** out, uint64_t options) {
    if (!out) return API_ERR(m_volume->Log(), api::ERR_INVALIDARG);
    auto* e = CEntryNumerator::New<CReFsEntryNumerator>(GetMemoryManager(), this, (options & 0x4) != 0);
    if (!e) return API_ERR(m_volume->Log(), api::ERR_NOMEMORY);
    *out = e;
    return api::OK;
}

api::status_t CDirRefs::FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) {
    auto* e = static_cast<CReFsEntryNumerator*>(enumerator);
    if (!e || !info) return API_ERR(m_volume->Log(), api::ERR_INVALIDARG);
    e->m_restart = false;
    if (!m_node || e->m_atEnd) {
        e->m_atEnd = true;
        e->m_position = CReFsEntryNumerator::kEnd;
        return api::ERR_NOFILEEXISTS;
    }
    if (!e->m_record) {
        e->m_record = SavePosition(0, nullptr, 0);
        if (!e->m_record) return API_ERR(m_volume->Log(), api::ERR_NOMEMORY);
    }
    CmsTrCtx* tr = m_volume->Context();
    api::status_t st;
    for (;;) {
        st = NextEntry(tr, e->m_key, &e->m_keyLength, &e->m_entry);
        if (st) break;
        const RefsDirLink& link = e->m_entry.Link();
        if (e->m_skipHidden && (link.attributes & REFS_ATTR_HIDDEN)) continue;
        CRefsNode* node = m_volume->FindNode(link.fileNumber, link.directoryId);
        if (node && (node->State() & REFS_FSNODE_DELETE_PENDING)) continue;
        const uint32_t units = e->m_entry.NameBytes() / 2;
        if (m_node->DirectoryId() == REFS_ROOT_DIRECTORY_ID && units == 7 &&
            !std::memcmp(e->m_entry.Name(), kOrphan, sizeof(kOrphan)))
            continue;
        std::memset(info, 0, sizeof(*info));
        info->allocatedSize = link.allocatedSize;
        info->dataSize = info->validSize = link.dataSize;
        info->id = RefsPackFileId(link.fileNumber, link.directoryId);
        info->creationTime = uint64_t(link.creationTime);
        info->accessTime = uint64_t(link.accessTime);
        info->writeTime = uint64_t(link.lastWriteTime);
        info->changeTime = uint64_t(link.changeTime);
        info->linkCount = 1;
        const bool directory = e->m_entry.Kind() == REFS_ENTRY_DIRECTORY;
        info->attributes = directory ? kDirectoryFlags : (link.attributes | kFileFlags);
        info->fsFlags = link.attributes;
        // Possible links and devices are told apart by their data: a node
        // already open answers, others are opened for the look.
        const uint32_t special = link.attributes & 0xDE;
        const bool probe = !directory && ((special == REFS_ATTR_SYSTEM && link.dataSize <= 8199) ||
                                          (special == REFS_ATTR_DEVICE && link.dataSize == 24));
        if (probe) {
            CRefsNode* n = m_volume->GetNode(link.fileNumber, link.directoryId);
            api::status_t p = n ? api::OK : api::ERR_NOMEMORY;
            if (!p && !n->AttributeTable())
                p = n->OpenChild(tr, reinterpret_cast<const uint16_t*>(e->m_entry.Name()), units, m_node,
                                 m_volume->StreamVolume());
            if (!p) {
                CRefsStreamData data(n);
                n->GetInfo(tr, info, &data);
            }
            // A probe that fails reports the entry as the regular file it looks like.
            if (n) m_volume->PutNode(n);
        }
        info->longNameLength = uint16_t(units);
        std::memcpy(info->longName, e->m_entry.Name(), 2 * units);
        info->longName[units] = 0;
        info->longNameEncoding = api::ENC_UTF16;
        e->m_position = e->m_returned++;
        (void)m_volume->Commit(false);
        return api::OK;
    }
    (void)m_volume->Commit(false);
    e->m_atEnd = true;
    e->m_position = CReFsEntryNumerator::kEnd;
    return st == REFS_NOT_FOUND || st == REFS_END_OF_WALK ? api::ERR_NOFILEEXISTS : API_ERR(m_volume->Log(), st);
}

api::status_t CDirRefs::Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, CFSObject* open,
                               CDir* newParent, const void* newName, uint64_t newLength) {
    api::ILog* log = m_volume->Log();
    api::IMemoryManager* mm = GetMemoryManager();
    CUStr from(mm), to(mm);
    if (!oldName || !oldLength || !newName || !newLength) return API_ERR(log, api::ERR_INVALIDARG);
    if (api::status_t st = from.Assign(encoding, oldName, int64_t(oldLength), m_volume->StringManager()))
        return API_ERR(log, st);
    if (api::status_t st = to.Assign(encoding, newName, int64_t(newLength), m_volume->StringManager()))
        return API_ERR(log, st);
    if (!open) return API_ERR(log, api::ERR_NOTSUPPORTED);
    if (!from.GetLength() || !to.GetLength() || !newParent) return API_ERR(log, api::ERR_INVALIDARG);
    if (to.GetLength() > REFS_MAX_NAME_UNITS) return API_ERR(log, api::ERR_NAMETOOLONG);
    auto* target = static_cast<CDirRefs*>(newParent);
    CRefsNode* node = open->GetKind() == 1 ? static_cast<CDirRefs*>(open)->Node() : static_cast<CFileRefs*>(open)->Node();
    if (!node || !m_node || !target->m_node) return API_ERR(log, api::ERR_INVALIDARG);
    if (target == this && from.GetLength() == to.GetLength() &&
        m_volume->SameName(from.GetBuffer(), to.GetBuffer(), from.GetLength()))
        return api::OK;
    // A directory never goes below itself: that would cut it and its
    // subtree off the tree.
    if (node->IsDirectory())
        for (const CRefsNode* n = target->m_node; n; n = n->Parent())
            if (n == node) return API_ERR(log, api::ERR_INVALIDARG);

    const api::status_t st = RefsRunOperation(
        m_volume, true,
        [&](CmsTrCtx* tr) -> api::status_t {
            uint64_t fileNumber = 0, directoryId = 0;
            CRefsNode* old = nullptr;
            api::status_t s = target->Lookup(tr, to.GetBuffer(), to.GetLength(), &fileNumber, &directoryId, &old);
            if (!s) {
                if (old == node || !(old->State() & REFS_FSNODE_DELETE_PENDING)) s = api::ERR_ALREADYEXISTS;
                else if (!old->IsDirectory()) s = m_volume->MoveToOrphans(tr, old);
                else if (!(s = old->Delete(tr, nullptr))) old->ClearDeletePending();
                m_volume->PutNode(old);
                if (s) return s;
            } else if (s != api::ERR_NOFILEEXISTS) {
                return s;
            }
            if (node->IsDirectory()) {
                s = node->MoveDirectory(tr, target->m_node, to.GetBuffer(), to.GetLength());
            } else {
                // The file's id rows live in its home directory too.
                CRefsNode* home = node->DirectoryId() == m_node->DirectoryId()
                                      ? m_node
                                      : m_volume->FindNode(0, node->DirectoryId());
                if (!home || !home->DirectoryTable()) return REFS_NOT_FOUND;
                s = (target == this || home == m_node)
                        ? CRefsNode::DeleteIdRow(tr, m_node, node->currentFileNumber)
                        : CRefsNode::DeleteIdRow(tr, home, node->FileNumber());
                if (s == REFS_NOT_FOUND) s = api::OK;
                if (!s) s = node->MoveFile(tr, target->m_node, home, to.GetBuffer(), to.GetLength());
                if (!s) {
                    node->Touch(0);
                    s = node->WriteStdInfo(tr);
                }
            }
            if (!s && target != this) target->m_node->Touch(REFS_TOUCH_WRITE | REFS_TOUCH_ACCESS);
            return s;
        },
        [](CmsTrCtx*) {});
    if (st) return API_ERR(log, st == REFS_DISK_FULL ? REFS_FRAME_NO_SPACE : st);
    open->MoveTo(target);
    if (!m_volume->SameName(from.GetBuffer(), to.GetBuffer(), from.GetLength()) ||
        from.GetLength() != to.GetLength())
        (void)open->SetLongName(api::ENC_UTF16, to.GetBuffer(), to.GetLength());
    return api::OK;
}

} // namespace VORN
