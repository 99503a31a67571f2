// The file tree object: services, records and their indexes, look-ups,
// statistics and the break check.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/volume.h"
#include "ite/copylist.h"
#include "ite/dedup.h"
#include "ite/filetree.h"
#include "ite/protectedrwblock.h"

namespace ite {

namespace {
constexpr uint32_t LINKS_PER_PAGE = 1024;
// Starting size of the work buffer, and the size of the path buffer. ReadGeometry replaces the
// work buffer when a cluster is larger.
constexpr uint64_t WORK_BYTES = 0x10000;
// Longest name key in UTF-16 units. Key buffers have one unit more, the capacity that is passed to
// the converter.
constexpr uint64_t KEY_UNITS = 256;
} // namespace

// Links are handed out from pages that do not move, because the index nodes inside them are
// pointed to by other nodes. FreeRecords frees the pages as a whole.
struct UFileTree::LinkPage {
    LinkPage* next;
    FileLink links[LINKS_PER_PAGE];
};

// Gives a module log that the caller has to release, or null when there is no provider or no log
// service.
api::ILog* GetIteLog(api::IInterface* provider) {
    if (!provider) return nullptr;
    auto* log = static_cast<api::ILog*>(provider->GetInterface(api::IID_LOG));
    api::ILog* ite = nullptr;
    if (!log || log->CreateModuleLog("ite", &ite) != api::OK) return nullptr;
    return ite;
}

UFileTree* CreateUFileTree(api::IMemoryManager* mm, api::IInterface* provider) {
    if (!mm) return nullptr;
    api::ILog* log = GetIteLog(provider);
    UFileTree* t = UFileTree::New(mm, provider, log, true);
    // Once the tree exists it owns the log and its destructor releases it; if creation failed,
    // that has to happen here.
    if (!t && log) log->Release();
    return t;
}

UFileTree::UFileTree(api::IMemoryManager* mm, api::IInterface* provider, api::ILog* log, bool ownsLog)
    : CMemBased(mm), m_mm(mm), m_provider(provider), m_log(log), m_ownsLog(ownsLog) {
    // Without a provider the service pointers stay unset, so code using them tests for null first.
    if (provider) {
        if (!m_log) m_log = static_cast<api::ILog*>(provider->GetInterface(api::IID_LOG));
        m_time = static_cast<api::ITime*>(provider->GetInterface(api::IID_TIME));
        m_sm = static_cast<api::IStringManager*>(provider->GetInterface(api::IID_STRING_MANAGER));
        m_msg = static_cast<api::IMessage*>(provider->GetInterface(api::IID_MESSAGE));
        m_threads = static_cast<api::IThreadFactory*>(provider->GetInterface(api::IID_THREAD_FACTORY));
    }
    m_names.SetMemoryManager(mm);
    m_attrs.SetMemoryManager(mm);
    m_infos.SetMemoryManager(mm);
    m_excludes.Init(mm, m_sm, m_log);
    m_marks.Init(mm, m_sm, m_log);
    m_work = static_cast<uint8_t*>(mm->Alloc(WORK_BYTES, api::MEM_ZERO));
    // The recorded size is 0 when the allocation failed, so ReadGeometry will then try again for a
    // nonzero cluster size.
    m_workSize = m_work ? WORK_BYTES : 0;
    m_path = static_cast<uint16_t*>(mm->Alloc(WORK_BYTES, api::MEM_ZERO));
    // The root's info is a member of the tree and does not come from m_infos, so it is set up by
    // hand as a directory with one name.
    m_rootInfo.nameCount = 1;
    m_rootInfo.attributes = FA_DIRECTORY;
    if (m_time) m_startTime = m_time->GetTime();
}

UFileTree::~UFileTree() {
    if (m_log) {
        for (AttrRecord* r = m_rootInfo.attrs; r; r = r->next) {
            if (r->tag != FATR_TIMES) continue;
            static const char* const names[8] = {"ScanFs", "DelExcludes", "CollectObjInfo", "CreateFs",
                                                 "SaveMetadata", "Dedup", "Copy1", "Copy2"};
            // The record holds eight 32-bit counts of seconds in the order of the names above;
            // phases with 0 are not printed.
            uint32_t secs[8];
            std::memcpy(secs, r->Payload(), sizeof secs);
            for (int i = 0; i < 8; ++i)
                if (secs[i]) m_log->Print(api::LOG_I, 4, "%s Time: %d sec", names[i], static_cast<int>(secs[i]));
            break;
        }
        if (m_volInfoRec) {
            unsigned long n = 0;
            AttrRecord* first;
            // The payload of m_volInfoRec starts with the head pointer of the security list built
            // by AddSecurity.
            std::memcpy(&first, m_volInfoRec->Payload(), sizeof first);
            for (AttrRecord* r = first; r; r = r->next) ++n;
            m_log->Print(api::LOG_I, 4, "CheckSecurityList n=%lu", n);
        }
    }
    ReportZeroFilled();
    m_mm->Free(m_zeroFilled);
    (void)CloseVorn(true);
    FreeDedupState(this);
    if (m_target) m_target->Release();
    if (m_copyList) {
        m_copyList->Clear();
        m_mm->Free(m_copyList);
    }
    m_mm->Free(m_deferred);
    m_mm->Free(m_tails);
    FreeCopyBuffers();
    // CloseVorn flushes m_current, which may be this very block, so the release has to come after
    // it.
    if (m_protected) m_protected->Release();
    m_mm->Free(m_work);
    m_mm->Free(m_path);
    m_mm->Free(m_zeroCluster);
    m_mm->Free(m_enumInfo);
    m_mm->Free(m_pathText);
    m_mm->Free(m_resident);
    m_excludes.Free();
    m_marks.Free();
    if (m_msg && m_securityNotRestored)
        (void)m_msg->Ask(0, "Some files have security attributes that cannot be restored!\nPlease restore entire "
                            "volume to avoid possible errors.");
    if (m_log) m_log->Print(api::LOG_I, 4, "~UFileTree");
    if (m_ownsLog && m_log) m_log->Release();
    if (m_bitmap) api::CSpBitmap::Delete(m_bitmap);
    // The loops at the top of the destructor read these records, so they must not be freed
    // earlier.
    FreeRecords();
}

// Keeps security descriptors in a list sorted by id, its head stored in the payload of one
// FATR_VOLINFO record on the root. An entry with the same id and the same bytes is returned
// instead of being added twice. The same id with other bytes gets a record of its own.
AttrRecord* UFileTree::AddSecurity(uint32_t securityId, uint32_t length, const void* bytes) {
    if (!m_volInfoRec) {
        m_volInfoRec = AddAttr(FATR_VOLINFO, 0);
        if (!m_volInfoRec) return nullptr;
        AppendAttr(&m_rootInfo, m_volInfoRec);
    }
    AttrRecord* first;
    std::memcpy(&first, m_volInfoRec->Payload(), sizeof first);
    AttrRecord* prev = nullptr;
    for (AttrRecord* r = first; r; prev = r, r = r->next) {
        uint32_t id, len;
        std::memcpy(&id, r->Payload(), 4);
        std::memcpy(&len, r->Payload() + 4, 4);
        // The first larger id ends the search, and prev is then the place to insert after. With
        // ids 5, 7, 9 and a new, different 7, prev is the old 7 and the list becomes 5, 7, 7, 9.
        if (id > securityId) break;
        if (id == securityId && len == length && std::memcmp(r->Payload() + 8, bytes, length) == 0) return r;
    }
    AttrRecord* rec = AddAttr(FATR_SECDESC, length);
    if (!rec) return nullptr;
    // Payload layout: the id at 0, the length at 4, the bytes from 8 on.
    std::memcpy(rec->Payload(), &securityId, 4);
    std::memcpy(rec->Payload() + 4, &length, 4);
    if (length) std::memcpy(rec->Payload() + 8, bytes, length);
    if (prev) {
        rec->next = prev->next;
        prev->next = rec;
    } else {
        // Nothing sorts before the new record, so the head pointer in the payload has to change.
        rec->next = first;
        std::memcpy(m_volInfoRec->Payload(), &rec, sizeof rec);
    }
    return rec;
}

// When several records share the id, the one added first is returned. The ascending order lets the
// search stop at the first larger id.
AttrRecord* UFileTree::FindSecurity(uint32_t securityId) {
    if (!m_volInfoRec) return nullptr;
    AttrRecord* first;
    std::memcpy(&first, m_volInfoRec->Payload(), sizeof first);
    for (AttrRecord* r = first; r; r = r->next) {
        uint32_t id;
        std::memcpy(&id, r->Payload(), 4);
        if (id == securityId) return r;
        if (id > securityId) break;
    }
    return nullptr;
}

void UFileTree::FreeRecords() {
    while (m_linkPages) {
        LinkPage* p = m_linkPages;
        m_linkPages = p->next;
        m_mm->Free(p);
    }
    m_infos.Free();
    m_attrs.FreeAll();
    m_names.FreeAll();
    // The index nodes lie inside the links just freed, so both roots have to be dropped together
    // with them.
    m_byName = m_byId = nullptr;
    m_rootLink = nullptr;
}

void UFileTree::Release() {
    if (m_refs > 1) {
        --m_refs;
        return;
    }
    Delete(this);
}

// The byId node sits inside the link, so its offset is subtracted. The byName node needs no such
// step: the code casts it directly, which requires it to remain the first member of FileLink.
FileLink* UFileTree::LinkOfId(api::RbNode* n) {
    return reinterpret_cast<FileLink*>(reinterpret_cast<uint8_t*>(n) - offsetof(FileLink, byId));
}

// ---- binding and mounting ----

api::status_t UFileTree::Init(api::IDeviceRWBlock* device, api::IDeviceRWBlock* tmp, bool protect) {
    // A tree is bound to one device for its lifetime; a second call is refused.
    if (!device || m_device) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log) {
        m_log->Print(api::LOG_T, 6, "UFileTree::Init");
        m_log->Print(api::LOG_T, 6, "RWBlock %s %s prot %d", device->IsReadOnly() ? "ro" : "rw", tmp ? "TmpRW" : "",
                     protect ? 1 : 0);
    }
    (void)CloseVorn(true);
    m_device = device;
    m_current = device;
    if (protect) {
        // Cleared first, so that if the protecting block cannot be created m_current stays null.
        // OpenVorn without a volume and OpenVornRaw then refuse to run instead of using the bare
        // device.
        m_current = nullptr;
        CProtectedRWBlock* p = nullptr;
        if (CProtectedRWBlock::Create(m_mm, m_log, device, tmp, false, &p) == api::OK) {
            m_protected = p;
            m_current = p;
        }
    }
    return api::OK;
}

void UFileTree::SetGeometry(uint64_t type, uint32_t sectorSize, uint64_t clusterSize, uint64_t clusterCount,
                            uint32_t cluster0Sector) {
    m_fsType = type;
    // The fallback to 512 also keeps the division below from dividing by zero.
    m_sectorSize = sectorSize ? sectorSize : 512;
    m_clusterSize = clusterSize;
    m_clusterCount = clusterCount;
    m_cluster0Sector = cluster0Sector;
    m_sectorsPerCluster = m_clusterSize / m_sectorSize;
    m_caps = GetFsCapabilities(type);
}

api::status_t UFileTree::MountVolume(uint64_t mask) {
    void* mem = m_mm->Alloc(sizeof(VORN::CVolume), api::MEM_ZERO);
    if (!mem) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Built by placement new in memory from m_mm, so CloseVorn has to call the destructor and free
    // the memory itself.
    m_volume = ::new (mem) VORN::CVolume();
    m_volumeOwned = true;
    m_volume->Init(m_mm, m_provider);
    const uint64_t t0 = m_time ? m_time->GetTime() : 0;
    api::IDeviceRWBlock* devices[1] = {m_current};
    uint64_t type = 0;
    const api::status_t st = m_volume->Mount(devices, 1, mask, &type, MOUNT_OPTIONS, nullptr);
    if (st != api::OK) return API_ERR(m_log, st); // the volume stays attached; CloseVorn frees it
    // The type found is kept because ReopenVorn passes it as the mask, which limits a later mount
    // to this file system.
    m_fsType = type;
    m_fs = m_volume->GetFileSystem();
    if (m_log && m_time)
        m_log->Print(api::LOG_I, 4, "VORN init Time: t_init=%d", static_cast<int>((m_time->GetTime() - t0) / 10000000));
    return api::OK;
}

api::status_t UFileTree::ReadGeometry() {
    uint32_t cluster0 = 0;
    uint64_t offset = 0, ret = 0;
    api::status_t st = m_volume->IoControl(13, &cluster0, sizeof cluster0, &offset, sizeof offset, &ret);
    if (st != api::OK) return API_ERR(m_log, st);
    uint64_t freeClusters = 0, clusters = 0;
    uint32_t clusterSize = 0, sectorSize = 0;
    st = m_volume->GetVolumeInfo(&freeClusters, &clusters, &clusterSize, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                 &sectorSize);
    if (st != api::OK) return API_ERR(m_log, st);
    // Must come before the next division, which turns the byte offset into sectors: 1048576 / 512
    // = 2048. A reported size of 0 leaves the earlier value in place.
    if (sectorSize) m_sectorSize = sectorSize;
    m_cluster0Sector = static_cast<uint32_t>(offset / m_sectorSize);
    m_clusterCount = clusters;
    m_clusterSize = clusterSize;
    if (m_clusterSize > m_workSize) {
        // The new buffer is allocated before the old one is freed, so a failure leaves m_work
        // usable. Afterwards a whole cluster fits in it.
        auto* w = static_cast<uint8_t*>(m_mm->Alloc(m_clusterSize, api::MEM_ZERO));
        if (!w) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_mm->Free(m_work);
        m_work = w;
        m_workSize = m_clusterSize;
    }
    // Without a device the total is worked out from the clusters plus the sectors before cluster
    // 0: 1000 clusters of 4096 bytes with 512-byte sectors and 64 leading ones make 8064.
    m_totalSectors = m_current ? m_current->GetSize() / m_sectorSize
                               : m_clusterCount * m_clusterSize / m_sectorSize + m_cluster0Sector;
    m_sectorsPerCluster = m_clusterSize / m_sectorSize;
    m_caps = GetFsCapabilities(m_fsType);
    st = m_volume->IoControl(21, nullptr, 0, m_volInfo, sizeof m_volInfo, &ret);
    if (st != api::OK) return API_ERR(m_log, st);
    m_state = TREE_OPENED;
    if (!m_zeroCluster) {
        m_zeroCluster = static_cast<uint8_t*>(m_mm->Alloc(m_clusterSize ? m_clusterSize : 1, api::MEM_ZERO));
        if (!m_zeroCluster) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    return api::OK;
}

api::status_t UFileTree::OpenVorn(VORN::CVolume* volume, bool readOnly) {
    // Opening again does nothing, even when another volume is passed; CloseVorn has to come first.
    if (m_volume) return api::OK;
    if (m_log) m_log->Print(api::LOG_M, 2, "UFileTree::OpenVorn %s", "ite " __DATE__);
    // Set before the mount, so that the mount already runs on a read-only block.
    if (readOnly && m_protected) m_protected->SetReadOnly(true);
    m_path[0] = '/';
    m_path[1] = 0;
    api::status_t st;
    if (volume) {
        m_volume = volume;
        m_fs = volume->GetFileSystem();
        if (!m_fs) return API_ERR(m_log, api::ERR_INVALIDARG);
        uint64_t type = 0, ret = 0;
        st = volume->IoControl(1, nullptr, 0, &type, sizeof type, &ret);
        if (st != api::OK) return API_ERR(m_log, st);
        m_fsType = type;
        api::IDeviceRWBlock* dev = m_fs->GetDevice();
        if (dev) {
            // The volume's own device takes the place of the current one until CloseVorn restores
            // it.
            m_current = dev;
            m_sectorSize = dev->GetSectorSize();
        } else {
            m_sectorSize = 512;
        }
        // The caller keeps ownership of the volume it passed; CloseVorn just lets go of it.
        m_volumeOwned = false;
    } else {
        if (!m_current) return API_ERR(m_log, api::ERR_INVALIDARG);
        st = MountVolume(FS_MASK_ALL);
        if (st != api::OK) return st;
    }
    return ReadGeometry();
}

// Mounts again after CloseVorn without reading the geometry, which stays as OpenVorn left it. With
// a volume attached, or with no device, it does nothing and returns OK.
api::status_t UFileTree::ReopenVorn() {
    if (m_volume || !m_current) return api::OK;
    if (m_log) m_log->Print(api::LOG_T, 6, "_OpenVorn");
    const api::status_t st = MountVolume(m_fsType);
    if (st != api::OK) return st;
    return api::OK;
}

api::status_t UFileTree::CloseVorn(bool del) {
    if (!m_volume) return api::OK;
    if (m_log) m_log->Print(api::LOG_T, 6, "UFileTree::CloseVorn del=%d", del ? 1 : 0);
    api::status_t st = api::OK;
    if (!m_fs) {
        st = api::ERR_INVALIDARG;
    } else {
        // The file system goes first, since its flush may write to the device that is flushed
        // next. A failure here does not stop the closing; it is returned at the end.
        st = m_fs->Flush(1);
        if (st == api::OK && m_current) st = m_current->Flush();
    }
    if (del && m_volumeOwned) {
        m_volume->Unmount();
        m_volume->~CVolume();
        m_mm->Free(m_volume);
    } else if (!m_volumeOwned) {
        // A borrowed volume may have replaced m_current with its own device, so the protected
        // block or the original device is put back.
        m_current = m_protected ? static_cast<api::IDeviceRWBlock*>(m_protected) : m_device;
    }
    m_volume = nullptr;
    m_fs = nullptr;
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t UFileTree::FlushVorn() {
    // Unlike CloseVorn, which accepts a tree without a volume, flushing requires a mounted file
    // system.
    if (!m_fs) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = m_fs->Flush(1);
    if (st == api::OK && m_current) st = m_current->Flush();
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t UFileTree::OpenVornRaw() {
    if (m_log) m_log->Print(api::LOG_T, 6, "UFileTree::OpenVornRaw");
    if (!m_current) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t ss = m_current->GetSectorSize();
    if (ss == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t size = m_current->GetSize();
    m_sectorSize = ss;
    // Without a file system each sector counts as one cluster.
    m_clusterSize = ss;
    m_sectorsPerCluster = 1;
    m_clusterCount = size / ss;
    m_totalSectors = m_clusterCount;
    // Cluster numbers are limited to 32 bits here. m_totalSectors has already been set and keeps
    // the full count.
    if (m_clusterCount > 0xFFFFFFFFull) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "Volume too big!!! 0x%llx", static_cast<unsigned long long>(m_clusterCount));
        m_clusterCount = 0xFFFFFFFFull;
    }
    m_state = TREE_OPENED;
    if (m_bitmap) api::CSpBitmap::Delete(m_bitmap);
    m_bitmap = api::CSpBitmap::New(m_mm, m_log);
    if (!m_bitmap) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = m_bitmap->Init(m_clusterCount, 4096, nullptr, nullptr);
    if (st != api::OK) return API_ERR(m_log, st);
    // Up to 32 MiB the whole volume is marked. Above that only the first 31 MiB and the last 1 MiB
    // are: with 512-byte sectors, 63488 clusters at the start and 2048 at the end.
    if (size <= 0x2000000) {
        m_bitmap->SetRange(0, m_clusterCount);
    } else {
        const uint64_t head = std::min<uint64_t>(0x1F00000 / ss, m_clusterCount);
        const uint64_t tail = std::min<uint64_t>(0x100000 / ss, m_clusterCount);
        m_bitmap->SetRange(0, head);
        m_bitmap->SetRange(m_clusterCount - tail, tail);
    }
    return api::OK;
}

// ---- records ----

FileLink* UFileTree::NewFileLink() {
    // m_linkUsed counts within the newest page only, which is the head of the list; older pages
    // are full.
    if (!m_linkPages || m_linkUsed == LINKS_PER_PAGE) {
        auto* p = static_cast<LinkPage*>(m_mm->Alloc(sizeof(LinkPage), 0));
        if (!p) return nullptr;
        p->next = m_linkPages;
        m_linkPages = p;
        m_linkUsed = 0;
    }
    FileLink* l = &m_linkPages->links[m_linkUsed++];
    // Pages are allocated without zeroing, so each link is cleared as it is handed out.
    std::memset(static_cast<void*>(l), 0, sizeof *l);
    return l;
}

// Gives the one info shared by all names of an id. A known id gains a name and is logged as a hard
// link. The new link must not be in the id index yet, or the search would find that link itself.
FileInfo* UFileTree::GetOrAddFileInfo(uint64_t id) {
    if (id == 0) return &m_rootInfo;
    if (FileLink* l = FindLinkById(id); l && l->info) {
        ++l->info->nameCount;
        if (m_log)
            m_log->Print(api::LOG_D1, 8, "HardLink id=0x%llx %d", static_cast<unsigned long long>(id),
                         l->info->nameCount);
        return l->info;
    }
    return m_infos.Add(id);
}

// Sets only the tag and size. Callers rely on the rest being zero, such as next and the list head
// read by AddSecurity. The record belongs to no list until it is appended.
AttrRecord* UFileTree::AddAttr(uint16_t tag, uint64_t extra) {
    const uint64_t size = AttrRecordSize(tag, extra);
    auto* r = static_cast<AttrRecord*>(m_attrs.Alloc(size));
    if (!r) return nullptr;
    r->tag = tag;
    r->size = static_cast<uint32_t>(size);
    return r;
}

AttrRecord* UFileTree::GrowAttr(AttrRecord* r, uint64_t extra) {
    // Read before growing, because the old record may no longer be valid afterwards.
    const uint16_t tag = r->tag;
    const uint64_t size = AttrRecordSize(tag, extra);
    auto* g = static_cast<AttrRecord*>(m_attrs.Grow(r, r->size, size));
    if (!g) return nullptr;
    g->tag = tag;
    g->size = static_cast<uint32_t>(size);
    // The grown record comes back unlinked and possibly at a new address, so the caller must link
    // it and stop using the old pointer.
    g->next = nullptr;
    return g;
}

void UFileTree::AppendAttr(FileInfo* info, AttrRecord* r) {
    // Walking by the address of the link makes an empty list no special case. Appending keeps the
    // order, which FATR_EXT_NEXT records need as they continue the runs before them.
    AttrRecord** at = &info->attrs;
    while (*at) at = &(*at)->next;
    *at = r;
}

api::status_t UFileTree::AddRunList(FileInfo* info, uint16_t tag, const RunEntry* runs, uint32_t count) {
    // The payload is a 4-byte count followed by the entries: three runs of 8 bytes ask for 4 + 24
    // = 28 bytes.
    AttrRecord* r = AddAttr(tag, 4 + uint64_t(count) * sizeof(RunEntry));
    if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
    std::memcpy(r->Payload(), &count, 4);
    if (count) std::memcpy(r->Payload() + 4, runs, count * sizeof(RunEntry));
    AppendAttr(info, r);
    return api::OK;
}

// Turns a name into UTF-16 units for comparing and returns how many there are. The length counts
// units for UTF-16 and bytes otherwise. The key buffer needs KEY_UNITS + 1 units, and callers go
// by the returned count, not by a terminator.
uint64_t UFileTree::TextKey(uint32_t encoding, const void* text, uint64_t length, uint16_t* key, bool upper) {
    const uint32_t enc = encoding & api::ENC_MASK;
    if (enc == api::ENC_UTF16 || enc == api::ENC_UTF16_ALT) {
        // Longer names are cut, so two that agree in their first 256 units have equal keys.
        const uint64_t n = std::min<uint64_t>(length, KEY_UNITS);
        std::memcpy(key, text, n * 2);
        if (upper)
            for (uint64_t i = 0; i < n; ++i) key[i] = m_sm ? m_sm->UpCaseChar(key[i]) : key[i];
        return n;
    }
    uint64_t n = 0;
    if (m_sm && m_sm->Convert(enc, text, length, api::ENC_UTF16 | (upper ? api::ENC_UPCASE : 0), key, KEY_UNITS + 1, &n) ==
                    api::OK &&
        n <= KEY_UNITS)
        return n;
    // Not convertible: the raw bytes serve as units.
    n = std::min<uint64_t>(length, KEY_UNITS);
    for (uint64_t i = 0; i < n; ++i) {
        // Each byte becomes one unit, so 0xE9 gives 0x00E9. Names that cannot be converted still
        // get a stable key this way.
        const uint16_t u = static_cast<const uint8_t*>(text)[i];
        key[i] = upper && m_sm ? m_sm->UpCaseChar(u) : u;
    }
    return n;
}

uint64_t UFileTree::NameKey(const LinkName* name, uint16_t* key, bool upper) {
    return TextKey((name->flags & NAME_UTF16) ? api::ENC_UTF16 : api::ENC_UTF8, name->Chars(), name->length, key, upper);
}

// The order of the name index: the parent id first, then unit by unit, then the shorter name.
// Under one parent AB comes before ABC, and anything under parent 5 comes before parent 6.
int UFileTree::CompareKey(uint64_t pa, const uint16_t* a, uint64_t na, uint64_t pb, const uint16_t* b, uint64_t nb) {
    if (pa != pb) return pa < pb ? -1 : 1;
    const uint64_t n = std::min(na, nb);
    for (uint64_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

api::status_t UFileTree::NewLink(AttrRecord* dirList, bool dir, uint64_t parentId, uint64_t id, uint32_t encoding,
                                 uint64_t length, const void* chars, FileLink** out) {
    *out = nullptr;
    uint32_t enc = encoding & api::ENC_MASK;
    uint16_t converted[KEY_UNITS + 1];
    // These encodings are turned into UTF-16, because a stored name has just one flag for its
    // encoding and is otherwise read as UTF-8.
    if (enc == api::ENC_UTF16_ALT || enc == api::ENC_LOCALE || enc == api::ENC_LOCALE_ALT) {
        uint64_t n = 0;
        if (!m_sm) return API_ERR(m_log, api::ERR_NOSERVICE);
        const api::status_t st = m_sm->Convert(enc, chars, length, api::ENC_UTF16, converted, KEY_UNITS + 1, &n);
        if (st != api::OK) return API_ERR(m_log, st);
        chars = converted;
        length = n;
        enc = api::ENC_UTF16;
    }
    const uint32_t unit = enc == api::ENC_UTF16 ? 2 : 1;
    // The stored length field has 16 bits.
    if (length > 0xFFFF) return API_ERR(m_log, api::ERR_NAMETOOLONG);
    auto* name = static_cast<LinkName*>(m_names.Alloc(LinkNameSize(length * unit)));
    if (!name) return API_ERR(m_log, api::ERR_NOMEMORY);
    name->tag = FATR_NAME;
    name->size = static_cast<uint32_t>(LinkNameSize(length * unit));
    // Holds the bare id for now. AddObject and CreateRoot replace it with the address of the link,
    // which is how LinkSubdirs reads it.
    name->link = id;
    name->length = static_cast<uint16_t>(length);
    name->flags = static_cast<uint16_t>((unit == 2 ? NAME_UTF16 : 0) | (dir ? NAME_DIR : 0));
    std::memcpy(name->Chars(), chars, length * unit); // the terminator is already zero
    for (uint64_t i = 0; i < length; ++i) {
        uint16_t c;
        if (unit == 2) std::memcpy(&c, name->Chars() + i * 2, 2);
        else c = name->Chars()[i];
        // strchr also finds the terminator of its string, so a zero character has to be ruled out
        // separately.
        if (c < 128 && std::strchr("*?/:<>|\"\\", c) && c) {
            name->flags |= NAME_INVALID_CHARS;
            break;
        }
    }
    // Serials grow with each new name; InsertById uses them to order the names of one id.
    name->serial = ++m_nameSerial;
    if (dirList) {
        auto* dl = reinterpret_cast<DirList*>(dirList->Payload());
        if (dl->lastChild) dl->lastChild->next = name;
        else dl->firstChild = name;
        dl->lastChild = name;
    }
    FileLink* link = NewFileLink();
    if (!link) return API_ERR(m_log, api::ERR_NOMEMORY);
    link->parentId = parentId;
    link->name = name;
    // The id index sorts by info->id, and the info is not known yet, so the link joins that index
    // later through InsertById.
    api::RbMarkUnlinked(&link->byId);

    InsertByName(link);
    *out = link;
    return api::OK;
}

// By name: parent id, then the upper-cased UTF-16 name; an equal key joins
// the same-name chain of the link already in the index.
void UFileTree::InsertByName(FileLink* link) {
    uint16_t key[KEY_UNITS + 1], other[KEY_UNITS + 1];
    const uint64_t nk = NameKey(link->name, key, true);
    api::RbNode** at = &m_byName;
    api::RbNode* parent = nullptr;
    while (*at) {
        parent = *at;
        auto* l = reinterpret_cast<FileLink*>(parent);
        // The parent decides first: a name is converted only to tell siblings apart.
        const int c = link->parentId != l->parentId ? (link->parentId < l->parentId ? -1 : 1)
                                                    : CompareKey(link->parentId, key, nk, l->parentId, other,
                                                                 NameKey(l->name, other, true));
        if (c == 0) {
            // The link goes to the end of the chain, so the link inside the tree stays the oldest.
            // README and Readme under one parent share a node this way, and FindLink tells them
            // apart by walking the chain.
            FileLink* tail = l;
            while (tail->nextSameName) tail = tail->nextSameName;
            tail->nextSameName = link;
            // This mark is what ReinsertByName tests to recognise a chained link.
            api::RbMarkUnlinked(&link->byName);
            return;
        }
        at = c < 0 ? &parent->left : &parent->right;
    }
    api::RbLink(&link->byName, parent, at);
    api::RbInsertFixup(&link->byName, &m_byName);
}

void UFileTree::ReinsertByName(FileLink* link) {
    // A link in another's same-name chain stays there.
    if (link->byName.parentColor == reinterpret_cast<uintptr_t>(&link->byName)) return;
    // Erasing works on the node and not on its key, so the link's parent id or name may already
    // have changed.
    api::RbErase(&link->byName, &m_byName);
    // The links chained behind move along without a look at their own keys, so they have to share
    // the new key. They are taken off first because InsertByName appends at a chain's end.
    FileLink* chain = link->nextSameName;
    link->nextSameName = nullptr;
    InsertByName(link);
    FileLink* tail = link;
    while (tail->nextSameName) tail = tail->nextSameName;
    tail->nextSameName = chain;
}

api::status_t UFileTree::InsertById(FileLink* link) {
    api::RbNode** at = &m_byId;
    api::RbNode* parent = nullptr;
    // The link needs its info before it comes here, as this and later searches read the id through
    // it.
    const uint64_t id = link->info->id;
    const uint32_t serial = link->name ? link->name->serial : 0;
    while (*at) {
        parent = *at;
        FileLink* l = LinkOfId(parent);
        const uint64_t lid = l->info->id;
        const uint32_t ls = l->name ? l->name->serial : 0;
        if (id == lid && serial == ls) return API_ERR(m_log, api::ERR_INVALIDARG);
        // Sorted by id, then by serial, so the hard links of an object lie side by side with the
        // oldest first. The same pair of id and serial is refused above.
        at = (id < lid || (id == lid && serial < ls)) ? &parent->left : &parent->right;
    }
    api::RbLink(&link->byId, parent, at);
    api::RbInsertFixup(&link->byId, &m_byId);
    return api::OK;
}

api::status_t UFileTree::CreateRoot(uint64_t rootId, FileLink** out) {
    if (m_rootLink) return API_ERR(m_log, api::ERR_INVALIDARG);
    FileLink* link = nullptr;
    api::status_t st = NewLink(nullptr, true, 0, rootId, api::ENC_UTF16, 0, u"", &link);
    if (st != api::OK) return st;
    AttrRecord* dl = AddAttr(FATR_DIRLIST, 0);
    if (!dl) return API_ERR(m_log, api::ERR_NOMEMORY);
    reinterpret_cast<DirList*>(dl->Payload())->own = link->name;
    m_rootInfo.id = rootId;
    // As in other directories, the size field carries the address of the child list.
    m_rootInfo.size = reinterpret_cast<uint64_t>(dl);
    link->info = &m_rootInfo;
    link->name->link = reinterpret_cast<uint64_t>(link);
    m_rootLink = link;
    // A root with id 0 stays out of the index; FindLinkById answers for it directly and GetStat
    // visits it separately.
    if (rootId) {
        st = InsertById(link);
        if (st != api::OK) return st;
    }
    if (out) *out = link;
    return api::OK;
}

// Adds one found name: first the name and link, then the shared info, then the id index, and for a
// directory its child list. This order matters, because the id index reads the info and
// GetOrAddFileInfo has to search before the link is in it.
api::status_t UFileTree::AddObject(const ObjectInfo& oi, uint32_t encoding, const void* name, uint64_t length,
                                   FileLink* parent, uint64_t parentId, FileLink** out) {
    if (parent) parentId = parent->info ? parent->info->id : 0;
    const bool dir = oi.attributes & FA_DIRECTORY;
    if (m_log && (encoding & api::ENC_MASK) == api::ENC_UTF8)
        m_log->Print(api::LOG_D2, 10, "Found %s Id=0x%llx pid=0x%llx attr=0x%x : %.*s", dir ? "dir" : "file",
                     static_cast<unsigned long long>(oi.id), static_cast<unsigned long long>(parentId), oi.attributes,
                     static_cast<int>(length), static_cast<const char*>(name));
    AttrRecord* dirList = parent && parent->info ? parent->info->DirList() : nullptr;
    // A flat scan links its names to their parents once every object is known.
    if (!parent && !m_scanAdding && parentId == (m_rootLink ? m_rootInfo.id : 0) && m_rootLink)
        dirList = m_rootInfo.DirList();
    FileLink* link = nullptr;
    api::status_t st = NewLink(dirList, dir, parentId, oi.id, encoding, length, name, &link);
    if (st != api::OK) return st;
    if (!link) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (out) *out = link;
    // An object without an id keeps just its name and link; it gets no info and no place in the id
    // index.
    if (oi.id == 0) return api::OK;
    link->name->link = reinterpret_cast<uint64_t>(link);
    FileInfo* fi = GetOrAddFileInfo(oi.id);
    if (!fi) return API_ERR(m_log, api::ERR_NOMEMORY);
    link->info = fi;
    st = InsertById(link);
    if (st != api::OK) return st;
    // Only the first name fills in the info. Further hard links share it and leave its times, size
    // and attributes alone.
    if (fi->nameCount == 1) {
        fi->creationTime = oi.creationTime;
        fi->writeTime = oi.writeTime;
        fi->changeTime = oi.changeTime;
        fi->attributes = oi.attributes;
        if (!dir) fi->size = oi.size;
    }
    // A nonzero size means the directory already has its list, so a second name does not replace
    // it. No list is made here during a flat scan.
    if (dir && !fi->size && !m_scanAdding) {
        // The directory's child list, for the names found below it.
        AttrRecord* dl = AddAttr(FATR_DIRLIST, 0);
        if (!dl) return API_ERR(m_log, api::ERR_NOMEMORY);
        auto* d = reinterpret_cast<DirList*>(dl->Payload());
        d->own = link->name;
        d->reachedThrough = parent ? parent->name : (m_rootLink ? m_rootLink->name : nullptr);
        fi->size = reinterpret_cast<uint64_t>(dl);
    }
    return api::OK;
}

FileLink* UFileTree::FindLinkById(uint64_t id) {
    if (id == 0 || (m_rootLink && id == m_rootInfo.id)) return m_rootLink;
    api::RbNode* n = m_byId;
    FileLink* found = nullptr;
    while (n) {
        FileLink* l = LinkOfId(n);
        // Several links may share the id, so the search goes on to the left for the smallest
        // serial. With serials 4 and 9 for one id, it returns the link with 4.
        if (l->info->id == id) {
            found = l;
            n = n->left; // the first name of the id
        } else {
            n = id < l->info->id ? n->left : n->right;
        }
    }
    return found;
}

FileInfo* UFileTree::GetFileInfo(uint64_t id) {
    // Id 0 is answered even before CreateRoot has run, whereas FindLinkById gives null then.
    if (id == 0) return &m_rootInfo;
    FileLink* l = FindLinkById(id);
    return l ? l->info : nullptr;
}

FileLink* UFileTree::FindLink(uint64_t parentId, uint32_t encoding, const void* name, bool caseFlag, bool dirs,
                              bool files) {
    if (!name) return nullptr;
    const uint32_t enc = encoding & api::ENC_MASK;
    uint64_t length = 0;
    if (enc == api::ENC_UTF16 || enc == api::ENC_UTF16_ALT) {
        const auto* u = static_cast<const uint16_t*>(name);
        while (u[length] && length <= KEY_UNITS) ++length;
    } else {
        length = std::strlen(static_cast<const char*>(name));
    }
    uint16_t key[KEY_UNITS + 1], other[KEY_UNITS + 1];
    // The index is sorted by upper-cased keys, so the search uses one whatever caseFlag says.
    const uint64_t nk = TextKey(encoding, name, length, key, true);
    FileLink* hit = nullptr;
    for (api::RbNode* n = m_byName; n;) {
        auto* l = reinterpret_cast<FileLink*>(n);
        const int c = parentId != l->parentId ? (parentId < l->parentId ? -1 : 1)
                                              : CompareKey(parentId, key, nk, l->parentId, other,
                                                           NameKey(l->name, other, true));
        if (c == 0) {
            hit = l;
            break;
        }
        n = c < 0 ? n->left : n->right;
    }
    if (hit && caseFlag) {
        // The key is built again in its original case and compared along the chain, since siblings
        // differing only in case share one index node.
        const uint64_t exact = TextKey(encoding, name, length, key, false);
        FileLink* l = hit;
        for (; l; l = l->nextSameName)
            if (CompareKey(0, key, exact, 0, other, NameKey(l->name, other, false)) == 0) break;
        hit = l;
    }
    if (!hit) return nullptr;
    // The kind is tested on the single link chosen above; without caseFlag that is the first of
    // its chain.
    const bool isDir = hit->name->flags & NAME_DIR;
    return (isDir && dirs) || (!isDir && files) ? hit : nullptr;
}

FileLink* UFileTree::FindChild(FileLink* dir, uint32_t encoding, const void* name, bool caseFlag, bool dirs,
                               bool files) {
    // A file, or a directory that has no child list yet, finds nothing.
    if (!dir || !dir->info || !dir->info->DirList()) return nullptr;
    return FindLink(dir->info->id, encoding, name, caseFlag, dirs, files);
}

FileInfo* UFileTree::FindFileInfo(uint64_t dirId, uint32_t encoding, const void* name, bool caseFlag) {
    FileLink* dir = dirId ? FindLinkById(dirId) : m_rootLink;
    FileLink* l = FindChild(dir, encoding, name, caseFlag, true, true);
    return l ? l->info : nullptr;
}

// Returns either the stored characters or the caller's buffer, so the result must not be freed and
// lives no longer than its source. The stored name itself is never changed.
const uint8_t* UFileTree::GetSafeName(const LinkName* name, bool replace, uint8_t* buffer, uint64_t size) {
    if (!replace || !(name->flags & NAME_INVALID_CHARS) || !buffer || size < name->Unit()) return name->Chars();
    const uint32_t unit = name->Unit();
    // One unit is kept for the terminator: 8 bytes hold three UTF-16 units. A longer name is cut,
    // and a:b becomes a#b.
    const uint64_t n = std::min<uint64_t>(name->length, size / unit - 1);
    for (uint64_t i = 0; i < n; ++i) {
        uint16_t c = 0;
        std::memcpy(&c, name->Chars() + i * unit, unit);
        if (c && c < 128 && std::strchr("*?/:<>|\"\\", c)) c = '#';
        std::memcpy(buffer + i * unit, &c, unit);
    }
    std::memset(buffer + n * unit, 0, unit);
    return buffer;
}

// ---- break and statistics ----

bool UFileTree::IsBreak() {
    // m_noBreak comes first, so it also suppresses a break that has already been confirmed.
    if (m_noBreak) return false;
    if (m_break) return true;
    if (!m_msg || !m_msg->IsBreak(0)) return false;
    if (m_log) m_log->Print(api::LOG_I, 4, "IsBreak()");
    // Only the answer 6 confirms, and it is remembered, so later calls return true without asking.
    // After another answer the question comes again when the next break is signalled.
    if (m_msg->Ask(4, "Do you really want to break the operation?") == 6) m_break = true;
    return m_break;
}

api::status_t UFileTree::GetStat(uint64_t* record) {
    // Without a record the figures still go to the log. A caller's record must have room for
    // twelve 64-bit words.
    uint64_t local[12];
    uint64_t* w = record ? record : local;
    std::memset(w, 0, 12 * sizeof(uint64_t));
    const uint32_t ss = m_sectorSize ? m_sectorSize : 512;
    const uint32_t cs = m_clusterSize ? static_cast<uint32_t>(m_clusterSize) : 512;
    // Many words carry two 32-bit values, the first in the low half: here the type is low and the
    // sector size high.
    w[0] = (m_fsType & 0xFFFFFFFFu) | (uint64_t(ss) << 32);
    w[1] = m_cluster0Sector | (uint64_t(cs) << 32);
    w[2] = m_clusterCount;
    if (m_bitmap) w[3] = m_bitmap->GetBitCount() - m_bitmap->GetFreeCount();
    if (m_log) {
        m_log->Print(api::LOG_I, 4, "UFileTree::GetStat fs=0x%x sect=0x%x clst_size=0x%x reserv=0x%x",
                     static_cast<unsigned>(m_fsType), ss, cs, m_cluster0Sector);
        m_log->Print(api::LOG_I, 4, "  totalc=0x%llx usedc=0x%llx useds=0x%llx", static_cast<unsigned long long>(w[2]),
                     static_cast<unsigned long long>(w[3]),
                     static_cast<unsigned long long>(w[3] * m_sectorsPerCluster + m_cluster0Sector));
    }
    // The first four words are already filled in at this point, so geometry is available even when
    // the status is an error. An opened tree stops here as well, with its object counts left at 0.
    if (m_state == TREE_EMPTY) return api::ERR_FS_NOTMOUNTED;
    if (m_state == TREE_OPENED) return api::OK;
    uint32_t dirs = 0, files = 0, names = 0, exDirs = 0, exFiles = 0, resident = 0, runsUsed = 0, runsAll = 0;
    uint32_t deduped = 0, prints = 0;
    uint64_t clUsed = 0, clAll = 0;
    auto visit = [&](FileInfo* fi) {
        // An info left without names counts as excluded and adds nothing to the totals below.
        if (fi->nameCount == 0) {
            if (fi->IsDir()) ++exDirs;
            else ++exFiles;
            return;
        }
        if (fi->IsDir()) ++dirs;
        else ++files;
        names += fi->nameCount;
        if (fi->state & FST_DEDUPED) ++deduped;
        for (AttrRecord* r = fi->attrs; r; r = r->next) {
            if (r->tag == FATR_DATA_RES) ++resident;
            if (r->tag == FATR_BLOCKID) {
                uint32_t n;
                std::memcpy(&n, r->Payload(), 4);
                prints += n;
            }
            const RunWord* rl = RunListOf(r);
            if (!rl) continue;
            const auto* runs = reinterpret_cast<const RunEntry*>(rl + 1);
            for (uint32_t i = 0; i < rl[0]; ++i) {
                ++runsAll;
                clAll += runs[i].length;
                // Sparse runs count only in the overall figures. One stored run of 3 clusters and
                // one sparse run of 5 give 2 runs and 8 clusters overall, but 1 run and 3 clusters
                // used.
                if (runs[i].first != SPARSE_RUN) {
                    ++runsUsed;
                    clUsed += runs[i].length;
                }
            }
        }
    };
    // A root with id 0 is not in the id index, so it is counted here.
    if (m_rootLink && m_rootInfo.id == 0) visit(&m_rootInfo);
    ForEachInfo([&](FileInfo* fi, FileLink*) { visit(fi); });
    w[4] = dirs | (uint64_t(files) << 32);
    w[5] = names | (uint64_t(exDirs) << 32);
    w[6] = exFiles;
    w[7] = uint64_t(resident) << 32;
    w[8] = runsUsed | (uint64_t(runsAll) << 32);
    // Reported in sectors: 3 clusters of 8 sectors give 24.
    w[9] = clUsed * m_sectorsPerCluster;
    w[10] = clAll * m_sectorsPerCluster;
    w[11] = deduped | (uint64_t(prints) << 32);
    if (m_log) {
        m_log->Print(api::LOG_I, 4, "  dirs=%d files=%d links=%d exd=%d exf=%d rfile=%d", dirs, files, names, exDirs,
                     exFiles, resident);
        m_log->Print(api::LOG_I, 4, "  sect=0x%llx tsect=0x%llx dch=%d tdch=%d", static_cast<unsigned long long>(w[9]),
                     static_cast<unsigned long long>(w[10]), runsUsed, runsAll);
        m_log->Print(api::LOG_I, 4, "  DedupedFiles=%d DedupedBlocks=%d", deduped, prints);
    }
    return api::OK;
}

} // namespace ite
