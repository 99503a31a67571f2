// Enumerations of a ReFS v3 directory, resumable from saved positions.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsobjectrows.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

// Lists a ReFS directory entry by entry and lets a later enumerator carry on where an earlier one
// stopped. FindNext steps from the key of the row reached last and numbers the entries it returns.
// A record in the directory's list keeps such a number with its key: FindNext makes one unless
// SetPosition has joined one, and the enumerator's destructor writes its place back. The directory
// frees the records in its own destructor, so enumerators must be destroyed before it.
constexpr uint32_t kFileFlags = 0x4000000;
constexpr uint32_t kDirectoryFlags = 0x4000010;

} // namespace

CReFsEntryNumerator::CReFsEntryNumerator(api::IMemoryManager* mm, CDirRefs* dir, bool skipHidden)
    : CEntryNumerator(mm), m_dir(dir), m_entry(mm), m_skipHidden(skipHidden) {}

// A place short of the end stays listed even with no users left, so that SetPosition can find it.
// A record at the end goes with its last user.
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
    // An unknown position is no error: the enumerator keeps the place it had.
    if (!record) return api::OK;
    if (m_record && m_record != record) --m_record->uses;
    // Joining the record already held must not count twice, as the destructor takes off one use.
    if (m_record != record) ++record->uses;
    m_record = record;
    m_keyLength = record->keyLength;
    std::memcpy(m_key, record->key, record->keyLength);
    m_position = *position;
    // The saved key is that of an entry already returned, so the walk goes on behind it: after
    // position 5 the next entry gets number 6.
    m_returned = *position + 1;
    m_atEnd = false;
    return api::OK;
}

CDirRefs::SavedPosition* CDirRefs::FindPosition(uint64_t position) const {
    for (SavedPosition* r = m_positions; r; r = r->next)
        if (r->position == position) return r;
    return nullptr;
}

// Puts the record at the head of the list with one use, the caller's; null means no memory. The
// key length is not checked here, so it must fit the record's key array.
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
    // Walking by the address of each link lets the head be unlinked like any other record.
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
    // The end sticks: further calls answer the same until SetPosition clears it.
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
        // The key moves on with skipped entries too, so each continue below reaches a new row.
        st = NextEntry(tr, e->m_key, &e->m_keyLength, &e->m_entry);
        if (st) break;
        const RefsDirLink& link = e->m_entry.Link();
        if (e->m_skipHidden && (link.attributes & REFS_ATTR_HIDDEN)) continue;
        CRefsNode* node = m_volume->FindNode(link.fileNumber, link.directoryId);
        if (node && (node->State() & REFS_FSNODE_DELETE_PENDING)) continue;
        const uint32_t units = e->m_entry.NameBytes() / 2;
        if (m_node->DirectoryId() == REFS_ROOT_DIRECTORY_ID && units == 7 &&
            !std::memcmp(e->m_entry.Name(), REFS_ORPHAN_NAME, sizeof(REFS_ORPHAN_NAME)))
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
        // The mask drops bits 0x01 and 0x20 but keeps others that rule a match out: 0x24 becomes
        // 0x04, while 0x06 stays 0x06.
        const bool probe = !directory && ((special == REFS_ATTR_SYSTEM && link.dataSize <= 8199) ||
                                          (special == REFS_ATTR_DEVICE && link.dataSize == 24));
        if (probe) {
            CRefsNode* n = m_volume->GetNode(link.fileNumber, link.directoryId);
            api::status_t p = n ? api::OK : api::ERR_NOMEMORY;
            // A node that already has its attribute table is not opened again.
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
        // Set after the probe, so the name is the entry's own whatever GetInfo wrote. The buffer
        // needs units + 1 places for the closing zero.
        info->longNameLength = uint16_t(units);
        std::memcpy(info->longName, e->m_entry.Name(), 2 * units);
        info->longName[units] = 0;
        info->longNameEncoding = api::ENC_UTF16;
        // Only returned entries take a number; skipped ones leave no gap.
        e->m_position = e->m_returned++;
        (void)m_volume->Commit(false);
        return api::OK;
    }
    (void)m_volume->Commit(false);
    // A failed walk ends the enumeration as well, but its status is logged and returned once;
    // later calls answer ERR_NOFILEEXISTS.
    e->m_atEnd = true;
    e->m_position = CReFsEntryNumerator::kEnd;
    return st == REFS_NOT_FOUND || st == REFS_END_OF_WALK ? api::ERR_NOFILEEXISTS : API_ERR(m_volume->Log(), st);
}

} // namespace VORN
