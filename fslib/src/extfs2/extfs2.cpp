// The ext2/3/4 volume object: the mount loop's factory, the mount, the
// root directory, the name and version, and the control codes the volume
// answers itself.
#include "api/byteorder.h"
#include "fslib/extfs2.h"
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/e2fs_volume.h"
#include "fslib/extdir.h"
#include "fslib/extinode.h"
#include "fslib/extlegacy.h"
#include "fslib/extresize.h"

namespace VORN {

CFileSystem* CreateExtFsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log) {
    return CFileSystem::New<ExtFS2::CExtFsFileSystem>(mm, sm, time, log);
}

namespace ExtFS2 {

CExtFsFileSystem::CExtFsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log)
    : CUnixFileSystem(mm, sm, time, log) {
    if (m_log) m_log->Print(api::LOG_T, 6, "CExtFsFileSystem::CExtFsFileSystem");
}

// The journal holds an inode of the cache, which the unix base drops with
// the superblock: it lets go of it first.
CExtFsFileSystem::~CExtFsFileSystem() {
    if (Sb()) Sb()->CloseJournal();
}

api::status_t CExtFsFileSystem::InitFs(uint64_t* outFlags) {
    if (m_log)
        m_log->Print(api::LOG_M, 2, "CExtFsFileSystem::Init rw sect=%d opt 0x%x",
                     m_device ? int(m_device->GetSectorSize()) : 0, unsigned(m_options));
    if (!m_superBlock) {
        m_superBlock = CUnixSuperBlock::New<CExtSuperBlock>(m_memMgr, m_log);
        if (!m_superBlock) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    if (api::status_t st = Sb()->InitExt(m_device, m_strMgr, m_time, outFlags, !(m_options & EXT_MOUNT_NO_REPLAY)))
        return st;
    m_rawSb = static_cast<uint8_t*>(m_superBlock->GetRawSuperBlock());
    // Mounted again after the inode cache went: the open root takes its inode anew.
    if (auto* root = static_cast<CUnixDir*>(m_root); root && !root->GetInode())
        if (api::status_t st = root->BindInode(2)) return API_ERR(m_log, st);
    return OpenRoot<CExtFsDir>(2);
}

api::status_t CExtFsFileSystem::ReInit(uint64_t options, uint64_t* outFlags) {
    // The base mounts a writable volume again and leaves a read-only one as it is.
    if (!IsReadOnly() && Sb()) {
        if (m_root) static_cast<CUnixDir*>(m_root)->ReleaseInode();
        Sb()->ForgetInodes();
    }
    return CUnixFileSystem::ReInit(options, outFlags);
}

api::status_t CExtFsFileSystem::OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, CFSObject** out) {
    if (api::status_t st = OpenObjectById(id, follow, mode, out)) return API_ERR(m_log, st);
    return api::OK;
}

const char* CExtFsFileSystem::GetFsName() {
    if (!Sb() || !m_rawSb) return "ext???";
    if (Sb()->IsExt4()) return "ext4";
    if (Sb()->HasJournal()) return "ext3";
    return Sb()->IsInitialised() ? "ext2" : "ext???";
}

void CExtFsFileSystem::GetVersion(uint8_t* major, uint8_t* minor) {
    if (major) *major = m_rawSb ? m_rawSb[EXT_SB_REV_LEVEL] : 0;
    if (minor) *minor = m_rawSb ? m_rawSb[EXT_SB_MINOR_REV] : 0;
}

uint8_t* CExtFsFileSystem::GetVolumeId(uint64_t* length) {
    if (length) *length = m_rawSb ? 16 : 0;
    return m_rawSb ? m_rawSb + EXT_SB_UUID : nullptr;
}

uint8_t* CExtFsFileSystem::GetLabel(uint64_t* length) {
    if (!m_rawSb) {
        if (length) *length = 0;
        return nullptr;
    }
    uint8_t* label = m_rawSb + EXT_SB_VOLUME_NAME;
    if (length) *length = strnlen(reinterpret_cast<const char*>(label), EXT_SB_LABEL_SIZE);
    return label;
}

bool CExtFsFileSystem::IsDirty() { return m_rawSb && ExtGet<uint16_t>(m_rawSb, EXT_SB_STATE) != 1; }

void CExtFsFileSystem::SetDirty(bool dirty) {
    if (!m_rawSb) return;
    ExtPut<uint16_t>(m_rawSb, EXT_SB_STATE, dirty ? 0 : 1);
    m_superBlock->SetDirty(true);
}

uint64_t CExtFsFileSystem::GetMaxFileSize() {
    if (!m_superBlock) return 0;
    const uint64_t bs = GetBlockSize();
    CUnixInode* root = nullptr;
    if (api::status_t st = m_superBlock->GetInode(2, false, &root)) {
        (void)API_ERR(m_log, st);
        return 0;
    }
    const bool extents = root->GetFlags() & EXT_EXTENTS_FL;
    root->Release();
    if (extents) return bs << 32;
    const uint64_t p = bs / 4;
    return bs * (12 + p + p * p + p * p * p);
}

// --- control codes -----------------------------------------------------------------------------

api::status_t CExtFsFileSystem::OnGetVolumeBitmap() {
    if (!Sb() || !m_ctlInput || !m_ctlOutput) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t total = GetTotalBlocks();
    const uint32_t start = api::GetLe<uint32_t>(m_ctlInput, 0);
    if (start > total) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t room = uint32_t(m_ctlOutputSize - 8);
    if (room == 0) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
    const uint64_t start8 = start & ~7u;
    const uint64_t byte = start / 8;
    uint64_t wanted = (total - start8 + 7) / 8;
    if ((total + 7) / 8 - byte < wanted) wanted = (total + 7) / 8 - byte;
    const uint64_t length = wanted < room ? wanted : room;
    // The ext bitmap starts at the first data block F: volume block b is
    // bit b - F of it, and the blocks before F (the boot block) are used.
    const uint64_t first = Sb()->FirstDataBlock();
    const uint64_t whole = first / 8;
    const uint32_t shift = uint32_t(first % 8);
    auto* out = static_cast<uint8_t*>(m_ctlOutput);
    if (length) {
        // Ext bytes from lo to hi feed output bytes 0 to length - 1.
        const int64_t lo = int64_t(byte) - int64_t(whole) - 1;
        const int64_t hi = int64_t(byte + length) - 1 - int64_t(whole);
        const int64_t from = lo < 0 ? 0 : lo;
        const uint64_t count = hi >= from ? uint64_t(hi - from + 1) : 0;
        auto* bits = static_cast<uint8_t*>(m_memMgr->Alloc(count ? count : 1, 0));
        if (!bits) return API_ERR(m_log, api::ERR_NOMEMORY);
        api::status_t st = count ? m_superBlock->ReadVolumeBitmap(uint64_t(from), bits, count) : api::OK;
        if (st) {
            m_memMgr->Free(bits);
            return API_ERR(m_log, st);
        }
        auto ext = [&](int64_t index) -> uint8_t { return index < from || index > hi ? 0xFF : bits[index - from]; };
        for (uint64_t j = 0; j < length; ++j) {
            const int64_t m = int64_t(byte + j) - int64_t(whole);
            const uint8_t current = ext(m);
            out[8 + j] = shift ? uint8_t(current << shift | ext(m - 1) >> (8 - shift)) : current;
        }
        m_memMgr->Free(bits);
    }
    if (m_log)
        m_log->Print(api::LOG_T, 6, "CExtFsFileSystem::OnGetVolumeBitmap %zx bytes from %zx", static_cast<size_t>(length),
                     static_cast<size_t>(byte));
    api::PutLe<uint32_t>(m_ctlOutput, 0, uint32_t(start8));
    api::PutLe<uint32_t>(m_ctlOutput, 4, uint32_t(total - start8));
    *m_ctlReturned = length + 8;
    return length == wanted ? api::OK : api::ERR_MOREDATA;
}

api::status_t CExtFsFileSystem::OnGetBadBlocks() {
    if (!m_superBlock || !m_ctlOutput) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::PutLe<uint32_t>(m_ctlOutput, 0, 0);
    *m_ctlReturned = 4;
    CUnixInode* inode = nullptr;
    if (api::status_t st = m_superBlock->GetInode(1, false, &inode)) return API_ERR(m_log, st);
    auto* bad = static_cast<CExtFsInode*>(inode);
    if (ExtGet<uint32_t>(bad->Raw(), EXT_I_BLOCKS_LO) == 0) {
        if (m_log) m_log->Print(api::LOG_I, 4, "No bad blocks");
        inode->Release();
        return api::OK;
    }
    if (m_log) m_log->Print(api::LOG_W, 0, "Volume has %#x defective blocks", unsigned(bad->GetBlockCount()));
    uint32_t count = 0;
    uint64_t index = 0;
    api::status_t st = api::OK;
    for (;;) {
        uint64_t block = 0, run = 0;
        if ((st = bad->MapBlocks(index, 65535, &block, &run, false)) != api::OK) {
            st = API_ERR(m_log, st);
            break;
        }
        if (run == 0 || block == ~0ull) break;
        if (4 + 8 * (uint64_t(count) + 1) > m_ctlOutputSize) {
            st = api::ERR_MOREDATA;
            break;
        }
        api::PutLe<uint32_t>(m_ctlOutput, 4 + 8 * count, uint32_t(block));
        api::PutLe<uint32_t>(m_ctlOutput, 8 + 8 * count, uint32_t(run));
        ++count;
        index += run;
    }
    api::PutLe<uint32_t>(m_ctlOutput, 0, count);
    *m_ctlReturned = 4 + 8 * uint64_t(count);
    inode->Release();
    return st;
}

api::status_t CExtFsFileSystem::OnQueryFsExtend() {
    uint64_t blocks = 0;
    if (api::status_t st = m_superBlock->GetAvailableExpandBlocks(&blocks)) return API_ERR(m_log, st);
    api::PutLe<uint64_t>(m_ctlOutput, 0, blocks * GetBlockSize());
    *m_ctlReturned = 8;
    return api::OK;
}

api::status_t CExtFsFileSystem::OnFsExtend() {
    if (!m_ctlInput || m_ctlInputSize != 24 || !Sb()) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t bs = GetBlockSize();
    if (!bs) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t wanted = api::GetLe<uint64_t>(m_ctlInput, 0) / bs;
    uint64_t max = 0;
    if (api::status_t st = m_superBlock->GetAvailableExpandBlocks(&max)) return API_ERR(m_log, st);
    if (m_log) m_log->Print(api::LOG_D1, 8, "fast = %s; MaxBlocks = %#llx", "true", (unsigned long long)max);
    if (wanted > max) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "new size (%#llx blocks) is over than available space (%#llx blocks)",
                         (unsigned long long)wanted, (unsigned long long)max);
        return api::ERR_INVALIDARG;
    }
    if (wanted >> 32) {
        if (m_log) m_log->Print(api::LOG_W, 0, "new size is too big");
        return api::ERR_INVALIDARG;
    }
    const uint64_t total = GetTotalBlocks();
    if (wanted < total) {
        if (m_log) m_log->Print(api::LOG_W, 0, "new size cannot be less than current");
        return api::ERR_INVALIDARG;
    }
    if (wanted == total) {
        if (m_log) m_log->Print(api::LOG_T, 6, "fs is already %llu blocks long", (unsigned long long)total);
        return api::OK;
    }
    // Nothing of a grow would reach a volume that is not written, and the
    // new groups must lie on the device.
    if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (!m_device || m_device->GetSize() / bs < wanted) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "new size (%#llx blocks) is over the device (%#llx blocks)",
                         (unsigned long long)wanted, (unsigned long long)(m_device ? m_device->GetSize() / bs : 0));
        return api::ERR_INVALIDARG;
    }
    CExtResizer resizer(m_memMgr);
    if (api::status_t st = resizer.ResizeTo(Sb(), wanted)) return API_ERR(m_log, st);
    if (m_log) m_log->Print(api::LOG_T, 6, "resize fs to %llu blocks completed", (unsigned long long)wanted);
    return api::OK;
}

api::status_t CExtFsFileSystem::OnQueryFsShrink() {
    // The size a shrink can really reach is the legacy resizer's to tell; the
    // end of the last used block is the volume's own estimate.
    if (m_ctlInput && (m_ctlInputSize < 8 || !(static_cast<const uint8_t*>(m_ctlInput)[0] & 1)))
        return RedirectIoctl(33, false);
    CExtWndBitmap* bits = Sb()->BlockManager()->Window();
    if (!bits) return API_ERR(m_log, api::ERR_INVALIDARG);
    Sb()->BlockManager()->ApplyPendingFree();
    uint64_t last = 0; // blocks up to the last used one
    auto* window = static_cast<uint8_t*>(m_memMgr->Alloc(Sb()->BlocksPerGroup() / 8, 0));
    if (!window) return API_ERR(m_log, api::ERR_NOMEMORY);
    api::status_t st = api::OK;
    for (uint64_t w = bits->WindowCount(); w-- > 0;) {
        const uint32_t n = bits->WindowBits(w);
        if (bits->WindowFreeCount(w) == n) continue;
        const uint32_t bytes = Sb()->BlocksPerGroup() / 8;
        if ((st = bits->GetBits(window, w * bytes, bytes)) != api::OK) break;
        for (uint32_t b = n; b-- > 0;)
            if (window[b / 8] >> (b % 8) & 1) {
                last = w * Sb()->BlocksPerGroup() + b + Sb()->FirstDataBlock() + 1;
                break;
            }
        if (last) break;
    }
    m_memMgr->Free(window);
    if (st) return API_ERR(m_log, st);
    api::PutLe<uint64_t>(m_ctlOutput, 0, (last ? last : 1) * GetBlockSize());
    *m_ctlReturned = 8;
    return api::OK;
}

api::status_t CExtFsFileSystem::OnFsShrink() {
    // A volume mounted read-only (device or superblock) is not resized under it.
    if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    // The resize renumbers inodes and moves blocks under any open object.
    if (m_root && m_root->HasOpenChildren()) return API_ERR(m_log, api::ERR_FS_BADSTATE);
    return RedirectIoctl(34, true);
}

api::status_t CExtFsFileSystem::RedirectIoctl(uint64_t code, bool reinit) {
    if (!Sb() || !m_rawSb) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    // The legacy library opens the volume for writing; what it cannot open is
    // refused here, before anything is flushed or built.
    if (E2fs::e2fs_check_features(Sb()->Incompat(), Sb()->RoCompat(), E2fs::E2FS_VOL_WRITABLE)) {
        if (m_log)
            m_log->Print(api::LOG_W, 0,
                         "The legacy ext library does not take the features compat 0x%x incompat 0x%x ro_compat 0x%x",
                         unsigned(Sb()->Compat()), unsigned(Sb()->Incompat()), unsigned(Sb()->RoCompat()));
        return api::ERR_MALFORMED;
    }
    if (api::status_t st = CUnixFileSystem::Flush(0)) return API_ERR(m_log, st);
    if (m_log) m_log->Print(api::LOG_T, 6, "Redirecting IOCTL %zu...", static_cast<size_t>(code));
    ExtFS::CExtFileSystem* legacy = ExtFS::CExtFileSystem::Create(m_memMgr, m_strMgr, m_time, m_log);
    if (!legacy) return API_ERR(m_log, api::ERR_NOMEMORY);
    bool reached = false;
    api::status_t st = legacy->Init(m_devices, m_deviceCount, 0, nullptr);
    if (st == api::OK) {
        st = OpenRoot<CExtFsDir>(2);
        if (st == api::OK) {
            // The journal object would write its log where the resize may
            // have moved it: it goes now and comes back with the mount.
            if (reinit) Sb()->CloseJournal();
            reached = true;
            st = legacy->IoControl(code, m_ctlInput, m_ctlInputSize, m_ctlOutput, m_ctlOutputSize, m_ctlReturned);
        }
        legacy->CloseAll();
    } else if (st == api::ERR_NOTRECOGNIZED) {
        // This volume is mounted as ext: the library failing to open it is no
        // answer of "another file system".
        st = API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "The legacy ext library cannot open the volume");
    }
    legacy->Destroy();
    // Once the request reached the legacy volume the disk may no longer match
    // what is cached here, whatever the request answered.
    if (reinit && reached)
        if (api::status_t again = ReInit(m_options, nullptr)) return API_ERR(m_log, again);
    return st;
}

} // namespace ExtFS2
} // namespace VORN
