// APFS directories: listing and looking names up through the directory
// records of the file-system tree, and the "Vorn_Volumes" pseudo-directory.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "apfsle.h"
#include "fslib/apfs.h"
#include "fslib/apfsnamehash.h"

namespace VORN::apfs {

namespace {

// j_drec_hashed_key_t: header, u32 name length (low 10 bits, NUL included)
// and hash, then the name. j_drec_val_t: file_id first.
constexpr uint32_t DREC_NAME_INFO = 8, DREC_NAME = 12;

bool NameEquals(const uint8_t* a, uint64_t aLength, const uint8_t* b, uint64_t bLength) {
    return aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// The next directory record of a walk: its name (without its stored zero)
// and file_id; ERR_NOFILEEXISTS past the last one.
api::status_t NextEntry(CApfsBPlusTree* cursor, api::ILog* log, const uint8_t** name, uint64_t* length,
                        uint64_t* fileId) {
    ApfsEntry e{};
    const api::status_t st = cursor->NextMatch(&e);
    if (st == api::ERR_NOMATCH) return api::ERR_NOFILEEXISTS;
    if (st) return API_ERR(log, st);
    if (e.keyLength < DREC_NAME || e.valueLength < 8) return API_ERR(log, api::ERR_INCONSISTENT);
    uint64_t n = api::GetLe32(e.key + DREC_NAME_INFO) & 0x3FF;
    if (n && DREC_NAME + n <= e.keyLength && e.key[DREC_NAME + n - 1] == 0) --n;
    if (DREC_NAME + n > e.keyLength) return API_ERR(log, api::ERR_INCONSISTENT);
    *name = e.key + DREC_NAME;
    *length = n;
    *fileId = api::GetLe64(e.value);
    return api::OK;
}

} // namespace

// --- enumerator ----------------------------------------------------------------------------------

CApfsEnumerator::~CApfsEnumerator() {
    if (cursor) cursor->Destroy();
}

api::status_t CApfsEnumerator::SetPosition(const uint64_t* position) {
    scanning = 0;
    if (position && *position == 0) SetEntryOffset(0);
    return CUnixEnumerator::SetPosition(position);
}

// --- directories of a volume ---------------------------------------------------------------------

api::status_t CApfsDir::Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                             uint32_t length) {
    m_objectId = id;
    return CUnixDir::Init(id, parent, inode, encoding, name, length);
}

CUnixDir* CApfsDir::CreateDirObject() { return CFSObject::New<CApfsDir>(m_memMgr, m_volume); }

api::status_t CApfsDir::CreateEnumerator(CUnixEnumerator** out) {
    auto* e = CEntryNumerator::New<CApfsEnumerator>(m_memMgr);
    if (!e) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    if (api::status_t st = e->Start(m_volume, m_inode, api::ENC_UTF8, "*", 1, nullptr)) {
        e->Destroy();
        return API_ERR(GetLog(), st);
    }
    *out = e;
    return api::OK;
}

bool CApfsDir::ListsVolumesDir() const {
    CApfsSuperBlock* sb = Fs()->Container();
    return m_objectId == APFS_ROOT_OID && (Fs()->GetOptions() & APFS_MOUNT_ALL_VOLUMES) && sb->VolumeCount() > 1;
}

api::status_t CApfsDir::Describe(uint64_t id, const uint8_t* name, uint64_t length, FSObjectInfo* info,
                                 CUnixInode** inode) {
    if (length > 255) return API_ERR(GetLog(), api::ERR_NAMETOOLONG);
    CUnixInode* found = nullptr;
    // An entry whose inode cannot be loaded answers a status of its own, never
    // the end of the directory, so a listing can go on past it.
    if (api::status_t st = m_volume->GetSuperBlock()->GetInode(id, false, &found))
        return API_ERR(GetLog(), st == api::ERR_NOFILEEXISTS ? api::ERR_INCONSISTENT : st);
    std::memset(info, 0, sizeof(*info));
    api::status_t st = found->GetInfo(info);
    if (id == APFS_VOLUMES_DIR_ID) info->id = id;
    info->longNameEncoding = api::ENC_UTF8;
    info->longNameLength = static_cast<uint16_t>(length);
    std::memcpy(info->LongNameBytes(), name, length);
    info->LongNameBytes()[length] = 0;
    if (inode && st == api::OK)
        *inode = found;
    else
        found->Release();
    return st;
}

api::status_t CApfsDir::FetchEntry(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode) {
    if (m_objectId == APFS_VOLUMES_DIR_ID) return FetchVolume(enumerator, info, inode);
    auto* en = static_cast<CApfsEnumerator*>(enumerator);
    api::ILog* log = GetLog();
    const auto* kVolumes = reinterpret_cast<const uint8_t*>(APFS_VOLUMES_DIR_NAME);
    constexpr uint64_t kVolumesLength = sizeof(APFS_VOLUMES_DIR_NAME) - 1;
    if (en->GetEntryOffset() == 0 && !en->scanning) {
        en->SetEntryOffset(1);
        if (ListsVolumesDir() &&
            (en->MatchesAll() || NameEquals(en->GetMask(), en->GetMaskLength(), kVolumes, kVolumesLength)))
            return Describe(APFS_VOLUMES_DIR_ID, kVolumes, kVolumesLength, info, inode);
    }
    auto* inodeObject = static_cast<CApfsInode*>(m_inode);
    CApfsVolume* volume = Fs()->Container()->Volume(inodeObject->VolumeIndex());
    if (!volume || !volume->FsTree()) return API_ERR(log, api::ERR_INVALIDARG);
    if (!en->MatchesAll()) return LookUp(en, volume, info, inode);
    if (!en->cursor) {
        en->cursor = CApfsBPlusTree::Create(m_memMgr, Fs()->Container());
        if (!en->cursor) return API_ERR(log, api::ERR_NOMEMORY);
        if (api::status_t st = en->cursor->OpenSame(volume->FsTree())) return API_ERR(log, st);
    }
    CApfsBPlusTree* cursor = en->cursor;
    if (!en->scanning) {
        bool empty = false;
        const ApfsSearchKey key{APFS_TYPE_DIR_REC << 60 | inodeObject->Oid(), 0, ApfsKeyKind::Header};
        if (api::status_t st = cursor->StartMatches(key, &empty)) return API_ERR(log, st);
        if (empty) return api::ERR_NOFILEEXISTS;
        en->scanning = 1;
    }
    const uint8_t* name = nullptr;
    uint64_t length = 0, fileId = 0;
    if (api::status_t st = NextEntry(cursor, log, &name, &length, &fileId)) return st;
    en->SetEntryOffset(en->GetEntryOffset() + 1);
    return Describe(ApfsMakeId(inodeObject->VolumeIndex(), fileId), name, length, info, inode);
}

// Seeks straight to the records of the name's hash in the volume's shared
// cursor and compares their bytes. Names are unique in a directory, so the
// look-up is done in one step.
api::status_t CApfsDir::LookUp(CApfsEnumerator* en, CApfsVolume* volume, FSObjectInfo* info, CUnixInode** inode) {
    api::ILog* log = GetLog();
    if (en->scanning) return api::ERR_NOFILEEXISTS;
    en->scanning = 1;
    bool ok = true;
    const uint32_t hash = ApfsNameHash22(en->GetMask(), en->GetMaskLength(), volume->IsCaseSensitive(), &ok);
    if (!ok && log) log->Print(api::LOG_W, 0, "Error %x while hash calculation", unsigned(api::ERR_INVALIDVALUE));
    auto* inodeObject = static_cast<CApfsInode*>(m_inode);
    CApfsBPlusTree* cursor = volume->FsTree();
    bool empty = false;
    const ApfsSearchKey key{APFS_TYPE_DIR_REC << 60 | inodeObject->Oid(), uint64_t{hash} << 10, ApfsKeyKind::NameHash};
    if (api::status_t st = cursor->StartMatches(key, &empty)) return API_ERR(log, st);
    if (empty) return api::ERR_NOFILEEXISTS;
    for (;;) {
        const uint8_t* name = nullptr;
        uint64_t length = 0, fileId = 0;
        if (api::status_t st = NextEntry(cursor, log, &name, &length, &fileId)) return st;
        if (NameEquals(en->GetMask(), en->GetMaskLength(), name, length))
            return Describe(ApfsMakeId(inodeObject->VolumeIndex(), fileId), name, length, info, inode);
    }
}

api::status_t CApfsDir::GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) {
    uint64_t children = 0;
    if (m_objectId == APFS_VOLUMES_DIR_ID) {
        children = Fs()->Container()->VolumeCount() - 1;
        if (empty) *empty = 0;
    } else {
        if (!m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
        children = static_cast<CApfsInode*>(m_inode)->GetLinkCount();
        if (empty) *empty = children == 0;
    }
    if (dirCount) *dirCount = children;
    if (fileCount) *fileCount = 0;
    return api::OK;
}

api::status_t CApfsDir::FindEntry(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info,
                                  CUnixInode** inode) {
    if (inode) *inode = nullptr;
    CUnixEnumerator* en = nullptr;
    if (api::status_t st = CreateEnumerator(&en)) return API_ERR(GetLog(), st);
    // The mask does the name test (converted to UTF-8 once).
    api::status_t st = en->Start(m_volume, m_inode, encoding, name, length, nullptr);
    if (st == api::OK) st = FetchEntry(en, info, inode);
    en->Destroy();
    return st;
}

// --- the pseudo-directory of volumes -------------------------------------------------------------

api::status_t CApfsDir::FetchVolume(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode) {
    CApfsSuperBlock* sb = Fs()->Container();
    // Entry offset i - 1 stands for volume i.
    for (uint64_t i = enumerator->GetEntryOffset() + 1; i < sb->VolumeCount(); ++i) {
        enumerator->SetEntryOffset(i);
        uint64_t length = 0;
        const auto* name = reinterpret_cast<const uint8_t*>(sb->Volume(uint32_t(i))->Name(&length));
        if (!enumerator->MatchesAll() && !NameEquals(enumerator->GetMask(), enumerator->GetMaskLength(), name, length))
            continue;
        const uint64_t id = ApfsMakeId(uint32_t(i), APFS_VOLUMES_DIR_ID);
        if (api::status_t st = Describe(id, name, length, info, inode)) return st;
        info->id = id;
        return api::OK;
    }
    return api::ERR_NOFILEEXISTS;
}

} // namespace VORN::apfs
