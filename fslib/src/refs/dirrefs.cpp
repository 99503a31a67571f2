// The directory object of a ReFS v3 volume: binding to its node, look-up
// and opening of children, and the slots that only read or refuse.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/refsbplus.h"
#include "fslib/refsfileobj.h"
#include "fslib/ustr.h"

namespace VORN {

api::status_t CDirRefs::Init(CmsTrCtx* tr, CRefsNode* node, CDirRefs* parent, const uint16_t* name, uint32_t units,
                             bool existing, bool integrity) {
    api::ILog* log = m_volume->Log();
    if (m_node || !node) return API_ERR(log, api::ERR_INVALIDARG);
    node->AddRef();
    m_node = node;
    CRefsNode* parentNode = parent ? parent->Node() : nullptr;
    if (!node->DirectoryTable()) {
        if (api::status_t st = node->Open(tr, name, units, nullptr, existing, false, parentNode, integrity))
            return API_ERR(log, st);
        if (!existing) {
            if (api::status_t st = node->AddIndexRoot(tr)) return API_ERR(log, st);
            // A nameless directory (the root) has no name to link.
            if (units)
                if (api::status_t st = node->AddNameLink(tr, 0)) return API_ERR(log, st);
        }
    }
    node->owner = this;
    if (!parent) {
        m_kind = 1;
        return api::OK;
    }
    if (api::status_t st = CFSObject::Init(parent, api::ENC_UTF16, name, 1, units, 0, nullptr, 0))
        return API_ERR(log, st);
    return api::OK;
}

CDirRefs::~CDirRefs() {
    while (SavedPosition* r = m_positions) {
        m_positions = r->next;
        GetMemoryManager()->Free(r);
    }
    if (m_node) {
        if (m_node->owner == this) m_node->owner = nullptr;
        m_volume->PutNode(m_node);
        m_node = nullptr;
    }
}

void CDirRefs::Destroy() { Delete(this); }

api::status_t CDirRefs::Lookup(CmsTrCtx* tr, const uint16_t* name, uint32_t units, uint64_t* fileNumber,
                               uint64_t* directoryId, CRefsNode** out) {
    api::ILog* log = m_volume->Log();
    if (out) *out = nullptr;
    if (units == 0 || units > REFS_MAX_NAME_UNITS) return API_ERR(log, api::ERR_NAMETOOLONG);
    if (!m_node || !m_node->DirectoryTable()) return api::ERR_NOFILEEXISTS;
    uint8_t key[4 + 2 * REFS_MAX_NAME_UNITS];
    const uint32_t keyLength = RefsNameKeySize(units);
    api::status_t st = REFS_NOT_FOUND;
    // A name is a file's row or a directory's link, never both; the table's
    // key order may find either for the key of one kind, so the row's own
    // key says which it is. Names equal in upper case are one name.
    constexpr uint32_t kIgnoreCase = 0x10000;
    for (uint16_t wanted : {REFS_ENTRY_FILE, REFS_ENTRY_DIRECTORY}) {
        RefsNameKey(wanted, name, units, key);
        CmsRow row{};
        CmsNodeRef ref{};
        st = m_node->DirectoryTable()->FindRowAt(tr, {keyLength, key, 0, nullptr}, kIgnoreCase, &row, &ref, nullptr);
        if (st == REFS_NOT_FOUND) {
            tr->ReleaseNodeRef(&ref);
            continue;
        }
        if (!st)
            st = RefsEntryId(row.key, row.keyLength, row.value, row.valueLength, m_node->DirectoryId(), fileNumber,
                             directoryId);
        // The name as stored, which may differ in case from the one asked.
        m_foundUnits = 0;
        if (!st && row.keyLength >= 4 && (row.keyLength - 4) / 2 <= REFS_MAX_NAME_UNITS) {
            m_foundUnits = (row.keyLength - 4) / 2;
            for (uint32_t i = 0; i < m_foundUnits; ++i) m_foundName[i] = api::GetLe16(row.key, 4 + 2 * i);
        }
        tr->ReleaseNodeRef(&ref);
        break;
    }
    if (st == REFS_NOT_FOUND) return api::ERR_NOFILEEXISTS;
    if (st) return API_ERR(log, st);
    if (out) {
        *out = m_volume->GetNode(*fileNumber, *directoryId);
        if (!*out) return API_ERR(log, api::ERR_NOMEMORY);
    }
    return api::OK;
}

api::status_t CDirRefs::ChildObject(CmsTrCtx* tr, CRefsNode* node, const uint16_t* name, uint32_t units,
                                    CFSObject** out) {
    m_childMade = false;
    if (CFSObject* owner = node->owner) {
        // An object opened by id, with no parent object, found here by name:
        // it joins this directory, so that holders through paths give back
        // their chains through it. The volume's "$Orphan" stays its own.
        if (!owner->GetParentDir() && owner->GetIdRefCount() > 0 && !RefsIsOrphanDirectory(node)) {
            // A directory opened by id knows neither its parent nor its
            // name row, which its delete needs: both are this look-up's.
            if (node->IsDirectory())
                if (api::status_t st = node->AdoptName(m_node, name, units)) return API_ERR(m_volume->Log(), st);
            if (api::status_t st = owner->Init(this, api::ENC_UTF16, name, owner->GetKind(), units, 0, nullptr, 0))
                return API_ERR(m_volume->Log(), st);
        }
        *out = owner;
        return api::OK;
    }
    api::IMemoryManager* mm = GetMemoryManager();
    if (node->IsDirectory()) {
        auto* dir = CFSObject::New<CDirRefs>(mm, m_volume);
        if (!dir) return API_ERR(m_volume->Log(), api::ERR_NOMEMORY);
        if (api::status_t st = dir->Init(tr, node, this, name, units, true, false)) {
            dir->Destroy();
            return st;
        }
        *out = dir;
        m_childMade = true;
        return api::OK;
    }
    auto* file = CFSObject::New<CFileRefs>(mm, m_volume);
    if (!file) return API_ERR(m_volume->Log(), api::ERR_NOMEMORY);
    if (api::status_t st = file->Init(tr, node, this, name, units, true)) {
        file->Destroy();
        return st;
    }
    *out = file;
    m_childMade = true;
    return api::OK;
}

api::status_t CDirRefs::Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) {
    api::ILog* log = m_volume->Log();
    if (!out) return API_ERR(log, api::ERR_INVALIDARG);
    *out = nullptr;
    if (!m_node) return api::ERR_NOFILEEXISTS;
    CUStr u(GetMemoryManager());
    if (api::status_t st = u.Assign(encoding, name, int64_t(length), m_volume->StringManager()))
        return API_ERR(log, st);
    CFSObject* made = nullptr;
    const api::status_t st = RefsRunOperation(
        m_volume, false,
        [&](CmsTrCtx* tr) -> api::status_t {
            uint64_t fileNumber = 0, directoryId = 0;
            CRefsNode* node = nullptr;
            if (api::status_t s = Lookup(tr, u.GetBuffer(), u.GetLength(), &fileNumber, &directoryId, &node))
                return s;
            // A closed child is opened under its stored name.
            const bool stored = m_foundUnits != 0;
            api::status_t s = (node->State() & REFS_FSNODE_DELETE_PENDING)
                                  ? api::ERR_NOFILEEXISTS
                                  : ChildObject(tr, node, stored ? m_foundName : u.GetBuffer(),
                                                stored ? m_foundUnits : u.GetLength(), &made);
            m_volume->PutNode(node);
            return s;
        },
        [&](CmsTrCtx*) {
            // An object made by a rolled-back open goes, so that the retry
            // makes it afresh and nothing keeps it open.
            if (made && m_childMade) made->Destroy();
            made = nullptr;
        });
    if (st) return st == api::ERR_NOFILEEXISTS ? st : API_ERR(log, st);
    *out = made;
    return api::OK;
}

api::status_t CDirRefs::CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    CFSObject* made = nullptr;
    const api::status_t st = CreateSpecial(encoding, name, length, 0x4000, 0, nullptr, out ? &made : nullptr);
    if (out) *out = static_cast<CDir*>(made);
    return st;
}

api::status_t CDirRefs::CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    CFSObject* made = nullptr;
    const api::status_t st = CreateSpecial(encoding, name, length, 0, 0, nullptr, out ? &made : nullptr);
    if (out) *out = static_cast<CFile*>(made);
    return st;
}

api::status_t CDirRefs::OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    CFSObject* child = nullptr;
    if (api::status_t st = Open(encoding, name, length, &child)) return st;
    if (child->GetKind() != 1) {
        // Another object of the node stays; one made here goes.
        if (m_childMade) RefsCloseMade(child);
        return API_ERR(m_volume->Log(), api::ERR_NOFILEEXISTS);
    }
    *out = static_cast<CDir*>(child);
    return api::OK;
}

api::status_t CDirRefs::OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    CFSObject* child = nullptr;
    if (api::status_t st = Open(encoding, name, length, &child)) return st;
    if (child->GetKind() != 2) {
        if (m_childMade) RefsCloseMade(child);
        return API_ERR(m_volume->Log(), api::ERR_NOFILEEXISTS);
    }
    *out = static_cast<CFile*>(child);
    return api::OK;
}

api::status_t CDirRefs::GetInfo(FSObjectInfo* info) {
    if (!info) return api::ERR_INVALIDARG;
    (void)CFSObject::GetInfo(info);
    if (!m_node) {
        std::memset(info, 0, offsetof(FSObjectInfo, longNameLength));
        info->linkCount = 1;
        info->attributes = 0x4000010;
        info->id = GetId();
        return api::OK;
    }
    m_node->GetInfo(m_volume->Context(), info, nullptr);
    return m_volume->Commit(false);
}

api::status_t CDirRefs::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    if (!info || !m_node) return API_ERR(m_volume->Log(), api::ERR_INVALIDARG);
    const api::status_t st = RefsRunOperation(
        m_volume, false, [&](CmsTrCtx* tr) { return m_node->SetInfo(tr, *info, present); }, [](CmsTrCtx*) {});
    return st ? API_ERR(m_volume->Log(), st) : api::OK;
}

uint64_t CDirRefs::GetId() { return m_node ? m_node->PackedId() : RefsPackFileId(0, REFS_ROOT_DIRECTORY_ID); }

const void* CDirRefs::GetName(bool, uint8_t*, uint64_t*) { return nullptr; }

api::status_t CDirRefs::Flush(uint32_t release) {
    // A holder by id lets go: the object goes only with its last reference.
    // The root stays with the mount, the root's "$Orphan" with the volume
    // that keeps it (off every list).
    if (release && GetIdRefCount() > 0) {
        const bool kept = !m_node || m_node->DirectoryId() == REFS_ROOT_DIRECTORY_ID ||
                          (!m_parent && RefsIsOrphanDirectory(m_node));
        return ReleaseIdRef(kept);
    }
    // Its rows went with a delete that committed (one whose close answered
    // a failure because it could not reach the disk): nothing to write.
    if (m_node && !(m_node->State() & REFS_FSNODE_DELETED)) {
        const bool deleting = release && (m_node->State() & REFS_FSNODE_DELETE_PENDING);
        bool stood = false;
        const api::status_t st = RefsRunOperation(
            m_volume, true, [&](CmsTrCtx* tr) { return m_node->Flush(tr, release != 0, nullptr); },
            [](CmsTrCtx*) {}, &stood);
        if (st && !(stood && deleting && !(m_node->State() & REFS_FSNODE_DELETE_PENDING)))
            return API_ERR(m_volume->Log(), st);
        // A delete that cannot reach the disk is answered as failed; the
        // object stays until its holder lets it go.
        if (st && m_volume->CommitLost()) return API_ERR(m_volume->Log(), st);
        if (st) RefsChangeStood(m_volume->Log(), st);
    }
    if (release) Destroy();
    return api::OK;
}

api::status_t CDirRefs::ListEa(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CDirRefs::GetEa(const char*, uint64_t, void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CDirRefs::SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}
api::status_t CDirRefs::ReadLink(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CDirRefs::SetObjectInfo(uint8_t, const void*, uint64_t, const FSObjectInfo*, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDirRefs::CreateLink(CFSObject*, uint8_t encoding, const void* name, uint64_t length) {
    // Hard links are not made; a name that does not convert says so first.
    CUStr u(GetMemoryManager());
    if (api::status_t st = u.Assign(encoding, name, int64_t(length), m_volume->StringManager()))
        return API_ERR(m_volume->Log(), st);
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDirRefs::GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id, uint32_t) {
    api::ILog* log = m_volume->Log();
    if (!id) return API_ERR(log, api::ERR_INVALIDARG);
    CUStr u(GetMemoryManager());
    if (api::status_t st = u.Assign(encoding, name, int64_t(length), m_volume->StringManager()))
        return API_ERR(log, st);
    uint64_t fileNumber = 0, directoryId = 0;
    api::status_t st = Lookup(m_volume->Context(), u.GetBuffer(), u.GetLength(), &fileNumber, &directoryId, nullptr);
    const api::status_t commit = m_volume->Commit(false);
    if (!st) st = commit;
    if (st) return st;
    *id = RefsPackFileId(fileNumber, directoryId);
    return api::OK;
}

api::status_t CDirRefs::GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) {
    if (!info) return API_ERR(m_volume->Log(), api::ERR_INVALIDARG);
    CFSObject* child = nullptr;
    if (api::status_t st = Open(encoding, name, length, &child)) return st;
    const bool made = m_childMade;
    const api::status_t st = child->GetInfo(info);
    // A close that fails (a volume refusing writes) still lets the object go.
    if (made) RefsCloseMade(child);
    return st;
}

uint64_t CDirRefs::QueryState() { return m_node ? m_node->dataSize : 0; }

} // namespace VORN
