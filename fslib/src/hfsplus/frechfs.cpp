// The shared catalog record object: key and record copies, the link records
// of an indirect node, write-back through the catalog and the deferred
// deletion carried out by the last user.
#include "fslib/hfsrecord.h"
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/hfs.h"

namespace VORN {

CHfsFileRecord::CHfsFileRecord(api::IMemoryManager* mm, CFileSystemHfs* volume) : m_mm(mm), m_volume(volume) {
    m_node.owner = this;
    CRbTree::SetUnlinked(&m_node.rb);
    m_dataRuns.Init(mm, CRunList::NO_LIMIT);
}

CHfsFileRecord::~CHfsFileRecord() {
    Reset();
    if (m_rsrcRuns) {
        m_rsrcRuns->~CRunList();
        m_mm->Free(m_rsrcRuns);
        m_rsrcRuns = nullptr;
    }
    if (m_key) m_mm->Free(m_key);
    m_key = nullptr;
    m_dirty = false;
}

bool CHfsFileRecord::Release(CHfsFileRecord* record) {
    if (!record) return false;
    if (--record->m_refCount > 0) return false;
    record->m_volume->RemoveOpenRecord(record);
    api::IMemoryManager* mm = record->m_mm;
    record->~CHfsFileRecord();
    mm->Free(record);
    return true;
}

api::status_t CHfsFileRecord::SetKey(const HfsCatalogKey* key) {
    const uint32_t need = 8u + 2u * key->nameLength;
    if (need > m_keyCapacity) {
        auto* grown = static_cast<HfsCatalogKey*>(m_mm->Alloc(need, api::MEM_ZERO));
        if (!grown) return API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
        if (m_key) m_mm->Free(m_key);
        m_key = grown;
        m_keyCapacity = need;
    }
    std::memcpy(m_key, key, need);
    return api::OK;
}

api::status_t CHfsFileRecord::Assign(const HfsCatalogKey* key, const void* record) {
    if (api::status_t st = SetKey(key)) return st;
    const uint16_t type = *static_cast<const uint16_t*>(record);
    std::memset(&m_rec, 0, sizeof(m_rec));
    std::memcpy(&m_rec, record, type == HFS_REC_FOLDER ? sizeof(HfsCatalogFolder) : sizeof(HfsCatalogFile));
    if (type == HFS_REC_FILE) {
        m_validData = m_rec.file.dataFork.logicalSize;
        m_validRsrc = m_rec.file.resourceFork.logicalSize;
    }
    return api::OK;
}

api::status_t CHfsFileRecord::CreateResourceRuns() {
    if (m_rsrcRuns) return api::OK;
    void* p = m_mm->Alloc(sizeof(CRunList), api::MEM_ZERO);
    if (!p) return API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
    m_rsrcRuns = ::new (p) CRunList(m_mm, CRunList::NO_LIMIT);
    return api::OK;
}

void CHfsFileRecord::Reset() {
    while (m_links) {
        CHfsFileRecord* l = m_links;
        m_links = l->m_nextLink;
        l->~CHfsFileRecord();
        m_mm->Free(l);
    }
    m_dataRuns.Truncate(0);
    if (m_rsrcRuns) m_rsrcRuns->Truncate(0);
    if (m_onDirtyList) m_volume->RemoveDirtyRecord(this);
}

CHfsFileRecord* CHfsFileRecord::FindLinkRecord(uint32_t id) const {
    for (CHfsFileRecord* l = m_links; l; l = l->m_nextLink)
        if (l->Id() == id) return l;
    return nullptr;
}

api::status_t CHfsFileRecord::GetLinkRecord(uint32_t id, CHfsFileRecord** out) {
    if (out) *out = nullptr;
    if (id == Id()) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    CHfsFileRecord* l = FindLinkRecord(id);
    if (!l) {
        void* p = m_mm->Alloc(sizeof(CHfsFileRecord), api::MEM_ZERO);
        if (!p) return API_ERR(m_volume->GetLog(), api::ERR_NOMEMORY);
        l = ::new (p) CHfsFileRecord(m_mm, m_volume);
        HfsCatalogRecord rec;
        HfsCatalogKey key;
        api::status_t st = m_volume->LoadRecordById(id, &rec, &key);
        if (!st && rec.recordType != HFS_REC_FILE) st = api::ERR_INCONSISTENT;
        if (!st) st = l->Assign(&key, &rec);
        if (st) {
            l->~CHfsFileRecord();
            m_mm->Free(l);
            return API_ERR(m_volume->GetLog(), st);
        }
        l->m_nextLink = m_links;
        m_links = l;
    }
    if (out) *out = l;
    return api::OK;
}

void CHfsFileRecord::MarkDirty() {
    m_dirty = true;
    if (!m_onDirtyList && m_key) m_volume->AddDirtyRecord(this);
}

api::status_t CHfsFileRecord::WriteBack() {
    for (CHfsFileRecord* l = m_links; l; l = l->m_nextLink) {
        if (!l->m_dirty) continue;
        l->m_dirty = false;
        if (api::status_t st = m_volume->WriteCatalogRecord(l->m_key, &l->m_rec))
            return API_ERR(m_volume->GetLog(), st);
    }
    if (!m_dirty) return api::OK;
    m_dirty = false;
    if (api::status_t st = m_volume->WriteCatalogRecord(m_key, &m_rec)) return API_ERR(m_volume->GetLog(), st);
    return api::OK;
}

api::status_t CHfsFileRecord::Flush(bool release) {
    // A failure that still lets the rest be done, answered at the end.
    api::status_t pending = api::OK;
    // The last close gives back blocks kept beyond a fork's size.
    if (release && m_refCount == 1 && !IsFolder() && !(m_flags & HFS_RO_DELETE_ON_CLOSE) &&
        !m_volume->IsReadOnly()) {
        const uint32_t bs = m_volume->Header()->blockSize;
        // Bytes above a valid length left by growth read as zeros only
        // while the record lives: write them now.
        for (int32_t fork : {0, -1}) {
            const uint8_t bit = fork == 0 ? HFS_RO_ZERO_DATA : HFS_RO_ZERO_RSRC;
            if (!(m_flags & bit)) continue;
            const HfsForkData* f = ForkData(fork);
            uint64_t& valid = ValidLength(fork);
            if (valid < f->logicalSize) {
                // A failure still lets the record be written back.
                pending = m_volume->Forks()->FillFork(ForkRuns(fork), f, fork == 0 ? HFS_FORK_DATA : HFS_FORK_RESOURCE,
                                                     Id(), valid, f->logicalSize - valid, 0, 1u << 20);
                if (pending) break;
                valid = f->logicalSize;
            }
            m_flags &= uint8_t(~bit);
        }
        for (int32_t fork : {0, -1}) {
            const uint8_t bit = fork == 0 ? HFS_RO_PREALLOC_DATA : HFS_RO_PREALLOC_RSRC;
            const HfsForkData* f = ForkData(fork);
            if (!(m_flags & bit) || (f->logicalSize + bs - 1) / bs >= f->totalBlocks) continue;
            if (api::status_t st = SetForkSize(fork, false, f->logicalSize, nullptr, nullptr)) return st;
        }
    }
    if (m_onDirtyList) m_volume->RemoveDirtyRecord(this);
    const bool lastUser = release && m_refCount == 1;
    // An unlinked object still open keeps its "temp" entry in step with
    // what it holds: the next mount frees what that entry names.
    if (!(m_flags & HFS_RO_DELETE_ON_CLOSE) || ((m_flags & HFS_RO_TEMP) && !lastUser)) {
        if (api::status_t st = WriteBack()) return st;
    } else if (lastUser) {
        // The last user of an unlinked object: now it goes. Blocks and
        // attributes go before a private entry, whose record follows each
        // step of the blocks (it is written in each step's transaction, as
        // the entry of an open unlinked object is): a failure or a cut on
        // the way leaves the entry naming what it still holds, for the next
        // mount's orphan removal to finish, where the entry going first
        // would leak what was not freed yet. Without an entry the name is
        // gone already: the attributes go even when the blocks could not,
        // which then stay held for nothing.
        api::ILog* log = m_volume->GetLog();
        const bool temp = (m_flags & HFS_RO_TEMP) != 0;
        m_dirty = false;
        if (log) log->Print(api::LOG_T, 0, "DeleteOnClose r=%x", Id());
        api::status_t freed = api::OK;
        if (!IsFolder() && temp) {
            const uint64_t none = 0;
            for (int32_t fork : {0, -1})
                if (!freed && ForkData(fork)->totalBlocks) freed = SetForkSize(fork, false, 0, &none, nullptr);
        } else if (!IsFolder()) {
            freed = m_volume->ReleaseForks(&m_rec.file);
            m_dataRuns.Truncate(0);
            if (m_rsrcRuns) m_rsrcRuns->Truncate(0);
        }
        m_flags &= uint8_t(~(HFS_RO_DELETE_ON_CLOSE | HFS_RO_TEMP));
        if (m_onDirtyList) m_volume->RemoveDirtyRecord(this);
        m_dirty = false;
        if (freed && temp) return freed;
        if (!pending) pending = freed;
        if (m_rec.file.flags & (HFS_CF_HAS_ATTRIBUTES | HFS_CF_HAS_SECURITY)) {
            uint32_t count = 0;
            if (api::status_t st = m_volume->DeleteAllEa(Id(), &count)) return st;
            m_rec.file.flags &= uint16_t(~(HFS_CF_HAS_ATTRIBUTES | HFS_CF_HAS_SECURITY));
            if (temp) {
                if (api::status_t st = m_volume->WriteCatalogRecord(m_key, &m_rec)) return st;
            }
        }
        if (temp) {
            if (api::status_t st = m_volume->RemovePrivateEntry(&m_rec, m_key)) return st;
        }
    }
    if (!release) {
        m_dataRuns.KeepTail();
        if (m_rsrcRuns) m_rsrcRuns->KeepTail();
    }
    return pending ? API_ERR(m_volume->GetLog(), pending) : api::OK;
}

} // namespace VORN
