// The legacy ext volume: open over the ext library, root, flush, volume
// information, the look-up memory and opening objects by inode number.
#include <cstring>
#include "api/trace.h"
#include "fslib/e2fs_dir.h"
#include "fslib/e2fs_group_desc.h"
#include "fslib/e2fs_status.h"
#include "fslib/extlegacy.h"

namespace VORN::ExtFS {

using namespace E2fs;
using namespace ExtFS2;

namespace {
// Mounts an ext2, ext3 or ext4 volume over the ext library and looks after the library handle, the
// root object and a bounded list of remembered look-ups. Init opens the handle and finishes with
// OpenRoot; a repeated Init and the destructor close the open objects before the handle they
// depend on. OpenById searches the entries made by SaveLookupInfo to reopen an inode under the
// directory and name it was last found by, and ForgetDirectory withdraws a directory from them.
// Volume information is read from and written to the superblock held in memory, and changes are
// flushed at once.
constexpr uint32_t kMaxLookupInfo = 1024;
// The root directory of an ext volume is always inode 2.
constexpr uint32_t kRootInode = 2;
} // namespace

CExtFileSystem::CExtFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CFileSystem(mm, sm, time, log) {}

CExtFileSystem* CExtFileSystem::Create(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                       api::ILog* log) {
    CExtFileSystem* fs = New<CExtFileSystem>(mm, sm, time, log);
    if (fs && log) log->Print(api::LOG_T, 6, "CExtFileSystem::CExtFileSystem");
    return fs;
}

CExtFileSystem::~CExtFileSystem() {
    // The objects release their inode-cache entries: close them before the handle.
    CloseAll();
    FreeLookupInfo();
    // The handle is freed here only when the close reports an error.
    if (m_vol && e2fs_close(m_vol)) e2fs_free_volume(m_vol);
    m_vol = nullptr;
}

void CExtFileSystem::Destroy() {
    if (m_log) m_log->Print(api::LOG_T, 6, "CExtFileSystem::~CExtFileSystem");
    Delete(this);
}

// Having no device counts as read-only, so writers are turned away and Flush does nothing before a
// device is stored.
bool CExtFileSystem::ReadOnly() { return !m_device || m_device->IsReadOnly(); }

// Hands the library the current time as a Unix time. Without a time source the value already in
// the handle stays.
void CExtFileSystem::RefreshTime() {
    if (m_vol && m_time) m_vol->fixed_time = NtTimeToUnix(m_time->GetTime());
}

api::status_t CExtFileSystem::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                                   uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    if (!devices || !count || !devices[0]) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log)
        m_log->Print(api::LOG_M, 2, "CExtFileSystem::Init rw=%p sect=%d", static_cast<void*>(devices[0]),
                     int(devices[0]->GetSectorSize()));
    // A second Init first gives up the mounted volume. This must come before StoreDevices, because
    // Flush still writes to the device held in m_device.
    if (m_vol) {
        (void)Flush(0);
        CloseAll();
        if (e2fs_close(m_vol)) e2fs_free_volume(m_vol);
        m_vol = nullptr;
    }
    if (api::status_t st = StoreDevices(devices, count, options)) return API_ERR(m_log, st);
    char option[64];
    // The library opens volumes by name, so the device is passed to the rw_block manager through a
    // string built from it.
    MakeRwBlockName(option, sizeof option, "rw_block", m_device);
    e2fs_volume* v = nullptr;
    const e2fs_code rc = e2fs_open("", option, E2FS_VOL_WRITABLE, 0, 0, &rw_block, &v, m_log);
    if (rc) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "CExtFileSystem::Init rc=%ld err=%x", long(rc), unsigned(ExtErrorToStatus(rc)));
        // A failed open may still have left a handle; v starts as null to tell the two cases
        // apart.
        if (v) e2fs_free_volume(v);
        // Whatever the cause, a mount loop moves on.
        return api::ERR_NOTRECOGNIZED;
    }
    m_vol = v;
    if (m_log)
        m_log->Print(api::LOG_I, 4, "CExtFileSystem::Init type=%s f_c=%x f_ro_c=%x f_i=%x", GetFsName(),
                     sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT), sb_ro_compat(v), sb_incompat(v));
    // If the root cannot be opened, the handle stays in m_vol and is closed by the next Init or
    // the destructor.
    return OpenRoot();
}

// Replaces the options only; the handle and the open objects carry on as they are.
api::status_t CExtFileSystem::ReInit(uint64_t options, uint64_t* outFlags) {
    if (m_log) m_log->Print(api::LOG_T, 6, "CExtFileSystem::ReInit");
    if (outFlags) *outFlags = 0;
    m_options = options;
    return api::OK;
}

api::status_t CExtFileSystem::OpenRoot() {
    if (m_log) m_log->Print(api::LOG_M, 2, "CExtFileSystem::OpenRoot");
    CExtDir* root = CFSObject::New<CExtDir>(m_memMgr, this, kRootInode);
    if (!root) return API_ERR(m_log, api::ERR_NOMEMORY);
    RefreshTime();
    if (api::status_t st = root->InitRoot()) {
        root->Destroy();
        return API_ERR(m_log, st);
    }
    // Set only after InitRoot succeeded, so a half-built root is never published here.
    m_root = root;
    return api::OK;
}

api::status_t CExtFileSystem::Flush(uint32_t) {
    if (ReadOnly() || !m_vol) return api::OK;
    // The root goes first, so that anything it marks dirty is still caught by the flag test below.
    if (m_root) (void)m_root->Flush(0);
    // Dirty bitmaps count as well: they would otherwise wait for the close.
    if (m_vol->flags & (E2FS_VOL_SUPER_DIRTY | E2FS_VOL_IMAP_DIRTY | E2FS_VOL_BMAP_DIRTY)) {
        if (e2fs_code rc = e2fs_flush(m_vol, true)) return API_ERR(m_log, ExtErrorToStatus(rc));
    }
    // The device is flushed even when no dirty flag was set. It cannot be null here, as ReadOnly
    // would have answered true.
    return m_device->Flush();
}

const char* CExtFileSystem::GetFsName() {
    if (!m_vol || !m_vol->super) return "ext???";
    // Any of these feature bits makes the volume ext4. They are tested before the journal because
    // an ext4 volume normally has one too and would otherwise be called ext3.
    if ((sb_ro_compat(m_vol) & 0x78) || (sb_incompat(m_vol) & 0x3C0)) return "ext4";
    if (sb_get<uint32_t>(m_vol, EXT_SB_FEATURE_COMPAT) & EXT_COMPAT_HAS_JOURNAL) return "ext3";
    return "ext2";
}

// Each output is optional. They are filled in order, so an error over the serial or label leaves
// the earlier ones already written.
api::status_t CExtFileSystem::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                            void* serial, uint64_t serialSize, uint64_t* serialLength,
                                            uint8_t labelEncoding, void* label, uint64_t labelSize, uint32_t* state,
                                            uint32_t* sectorSize) {
    if (m_log) m_log->Print(api::LOG_T, 6, "CExtFileSystem::GetVolumeInfo");
    if (!m_vol) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (freeClusters) *freeClusters = sb_get<uint32_t>(m_vol, EXT_SB_FREE_BLOCKS_LO);
    if (totalClusters) *totalClusters = sb_blocks_count(m_vol);
    if (clusterSize) *clusterSize = m_vol->block_size;
    if (serial) {
        if (serialSize < 16) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
        std::memcpy(serial, m_vol->super + EXT_SB_UUID, 16);
    }
    if (serialLength) *serialLength = 16;
    if (label && labelSize) {
        const uint32_t unit = FsNameUnitSize(labelEncoding);
        if (!unit) return API_ERR(m_log, api::ERR_UNKNOWNENCODING);
        const uint8_t* name = m_vol->super + EXT_SB_VOLUME_NAME;
        // A label that fills its whole field has no terminating zero, so the field size bounds the
        // count too.
        uint64_t n = 0;
        while (n < EXT_SB_LABEL_SIZE && name[n]) ++n;
        // Room is counted in units with one kept for the terminator: 20 bytes of two-byte units
        // give 10, of which at most 9 hold text.
        const uint64_t room = labelSize / unit;
        uint64_t got = 0;
        if (room > 1 && n) {
            api::status_t st = m_strMgr->Convert(1, name, n, labelEncoding, label, room - 1, &got);
            if (st) return API_ERR(m_log, st);
        }
        // With an empty stored label got is still 0, and the caller receives an empty string.
        std::memset(static_cast<uint8_t*>(label) + got * unit, 0, unit);
    }
    // The valid bit maps to 2 when set and 1 when clear, the same values SetVolumeInfo accepts.
    if (state) *state = (sb_get<uint16_t>(m_vol, EXT_SB_STATE) & 1) ? 2 : 1;
    if (sectorSize) *sectorSize = m_device->GetSectorSize();
    return api::OK;
}

api::status_t CExtFileSystem::SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding,
                                            const void* label, uint32_t state) {
    if (m_log) m_log->Print(api::LOG_T, 6, "CExtFileSystem::SetVolumeInfo");
    if (!m_vol) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (ReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    bool changed = false;
    if (serial) {
        if (serialSize < 16) return API_ERR(m_log, api::ERR_INVALIDARG);
        std::memcpy(m_vol->super + EXT_SB_UUID, serial, 16);
        // Group descriptor checksums are computed over the volume's UUID as well, so they must be
        // redone after the new one is in place or they would no longer match.
        if (e2fs_code rc = e2fs_update_group_checksums(m_vol)) return API_ERR(m_log, ExtErrorToStatus(rc));
        changed = true;
    }
    if (label) {
        const uint64_t units = m_strMgr->GetLength(labelEncoding, label);
        // Starting from zeros pads a short label and wipes the rest of the old one; an empty label
        // clears the field.
        char text[EXT_SB_LABEL_SIZE] = {};
        uint64_t got = 0;
        if (units) {
            api::status_t st = m_strMgr->Convert(labelEncoding, label, units, 1, text, EXT_SB_LABEL_SIZE, &got);
            // A longer label keeps what fits.
            if (st && st != api::ERR_BUFFERTOOSMALL && st != api::ERR_NAMETOOLONG) return API_ERR(m_log, st);
        }
        std::memcpy(m_vol->super + EXT_SB_VOLUME_NAME, text, EXT_SB_LABEL_SIZE);
        changed = true;
    }
    // Only the lowest state bit changes: a stored 3 becomes 2 for state 1 and stays 3 for state 2.
    // Other values of state leave the field alone.
    if (state == 1 || state == 2) {
        uint16_t s = sb_get<uint16_t>(m_vol, EXT_SB_STATE);
        sb_put<uint16_t>(m_vol, EXT_SB_STATE, state == 2 ? uint16_t(s | 1) : uint16_t(s & ~1u));
        changed = true;
    }
    if (!changed) return api::OK;
    e2fs_set_super_dirty(m_vol);
    return ExtErrorToStatus(e2fs_flush(m_vol, false));
}

// --- look-up memory ---------------------------------------------------------------------------

void CExtFileSystem::FreeLookupInfo() {
    while (m_lookupHead) {
        // The link is read before its entry is freed.
        LookupInfo* next = m_lookupHead->next;
        m_memMgr->Free(m_lookupHead);
        m_lookupHead = next;
    }
    m_lookupCount = 0;
}

api::status_t CExtFileSystem::SaveLookupInfo(uint32_t inode, CExtDir* parent, const char* name, uint64_t length) {
    // The name is stored behind the record in the same allocation. Only length bytes are added, so
    // the place for its final zero must come from the record itself.
    auto* e = static_cast<LookupInfo*>(m_memMgr->Alloc(sizeof(LookupInfo) + length, api::MEM_ZERO));
    if (!e) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Keep the 1023 newest, then put the new one first.
    if (m_lookupCount >= kMaxLookupInfo) {
        // New entries go in at the head, so the tail is the oldest. At 1024 entries one is
        // dropped, and the new one brings the count back to 1024.
        LookupInfo* last = m_lookupHead;
        while (last->next) last = last->next;
        while (m_lookupCount >= kMaxLookupInfo && last) {
            LookupInfo* prev = last->prev;
            if (prev) prev->next = nullptr;
            else m_lookupHead = nullptr;
            m_memMgr->Free(last);
            --m_lookupCount;
            last = prev;
        }
    }
    e->inode = inode;
    e->parent = parent;
    // The id is kept beside the pointer so that ForgetDirectory can also match entries saved
    // through another object of the same directory.
    e->parentId = parent ? parent->GetId() : 0;
    std::memcpy(e->name, name, length);
    e->name[length] = 0;
    e->prev = nullptr;
    e->next = m_lookupHead;
    if (m_lookupHead) m_lookupHead->prev = e;
    m_lookupHead = e;
    ++m_lookupCount;
    if (m_log) m_log->Print(api::LOG_T, 6, "CExtFileSystem::SaveLookupInfo [%lu]%s", (unsigned long)inode, e->name);
    return api::OK;
}

void CExtFileSystem::ForgetDirectory(CExtDir* dir) {
    const uint64_t id = dir->GetId();
    // Entries stay in the list and keep counting towards the limit, but OpenById passes over those
    // without a parent.
    for (LookupInfo* e = m_lookupHead; e; e = e->next)
        if (e->parent == dir || e->parentId == id) e->parent = nullptr;
}

api::status_t CExtFileSystem::OpenById(uint64_t* id, uint32_t followLink, uint16_t* mode, CFSObject** out) {
    if (out) *out = nullptr;
    if (!id || !out) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_vol || !m_root) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    // Inode numbers run from 1 to the volume's count. The check uses the full 64 bits, before the
    // cast below could cut a large id down to a valid one.
    if (*id == 0 || *id > sb_inodes_count(m_vol)) return API_ERR(m_log, api::ERR_INVALIDARG);
    RefreshTime();
    uint32_t ino = uint32_t(*id);
    e2fs_icache_entry* entry = m_vol->icache->handler(ino);
    if (!entry) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Every way out after this point must release the entry exactly once, and before another
    // object or inode is opened.
    auto release = [&] { (void)m_vol->icache->release(ino); };
    // An inode without links has been deleted, so there is nothing to open.
    if (ExtGet<uint16_t>(entry->inode, EXT_I_LINKS_COUNT) == 0) {
        release();
        return API_ERR(m_log, api::ERR_NOTBELOWROOT);
    }
    // Without a remembered look-up the object is opened under the root with an empty name.
    CExtDir* dir = static_cast<CExtDir*>(m_root);
    const char* name = "";
    for (LookupInfo* e = m_lookupHead; e; e = e->next) {
        // The newest entry comes first, so an inode with several saved names gets the latest one
        // that still has a parent.
        if (e->inode == ino && e->parent) {
            dir = e->parent;
            name = e->name;
            break;
        }
    }
    uint16_t m = ExtGet<uint16_t>(entry->inode, EXT_I_MODE);
    if (followLink && (m & 0xF000) == 0xA000) {
        uint32_t target = 0;
        // The link is resolved from the directory it was found in, which is what a relative target
        // needs.
        const e2fs_code rc = e2fs_follow_symlink(m_vol, kRootInode, uint32_t(dir->GetId()), ino, &target);
        release();
        if (rc) return API_ERR(m_log, ExtErrorToStatus(rc));
        *id = target;
        // The target passes through the same range and link-count checks. Following is switched
        // off for this second call, so the recursion goes one level deep, and the caller's id now
        // names the target.
        return OpenById(id, 0, mode, out);
    }
    release();
    if (mode) *mode = m;
    // The type comes from the mode read before the release; 0x4000 marks a directory.
    return dir->OpenChild(ino, 1, name, std::strlen(name), (m & 0xF000) == 0x4000, out);
}

} // namespace VORN::ExtFS
