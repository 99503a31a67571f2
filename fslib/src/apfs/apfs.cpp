// The APFS volume object: mounting a container, the label and identifier,
// opening objects by id, and the map of used blocks for volume dumps.
#include "fslib/apfs.h"
#include <bit>
#include <cstring>
#include "api/trace.h"
#include "apfsle.h"
#include "fslib/apfsbitmap.h"
#include "fslib/unixfile.h"

namespace VORN::apfs {

// Mounts an APFS container on the unix base and answers queries about it. InitFs creates one
// superblock object and shares it between m_apfs and the base's m_superBlock, so the other methods
// either follow a successful mount or test for null. The control methods take their object and
// buffers from the m_ctl fields and report the bytes written through m_ctlReturned. For dumps,
// GetApfsDumpBitmap makes a temporary volume object, whose ScanUsedBlocks mounts the device, turns
// the space bitmap into a plain bit array and closes everything again.
CFileSystem* CreateApfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                  api::ILog* log) {
    return CFileSystem::New<CApfsFileSystem>(mm, sm, time, log);
}

CApfsFileSystem::~CApfsFileSystem() {
    // The base destructor destroys the superblock this field points to.
    m_apfs = nullptr;
}

// A repeated mount keeps the superblock object and runs Init on it again. The order is fixed: the
// volume count is known only after Init, and the root is opened last because it is read through
// the superblock.
api::status_t CApfsFileSystem::InitFs(uint64_t*) {
    if (!m_apfs) {
        m_apfs = CUnixSuperBlock::New<CApfsSuperBlock>(m_memMgr, m_log);
        if (!m_apfs) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_superBlock = m_apfs;
    }
    // Not traced: ERR_NOTRECOGNIZED only sends the mount loop on.
    if (api::status_t st = m_apfs->Init(m_device, m_strMgr, m_time, m_options)) return st;
    if (m_log) m_log->Print(api::LOG_I, 0, "Volume inited as APFS");
    if (m_apfs->VolumeCount() == 0) return API_ERR(m_log, api::ERR_NOROOTDIR);
    return OpenRoot<CApfsDir>(APFS_ROOT_OID);
}

// The 16 bytes are not copied: the pointer leads into the superblock held by m_apfs, so callers
// must neither write to it nor keep it past the mount.
uint8_t* CApfsFileSystem::GetVolumeId(uint64_t* length) {
    if (!m_apfs || !m_apfs->MainSuperBlock()) {
        *length = 0;
        return nullptr;
    }
    *length = 16;
    return const_cast<uint8_t*>(m_apfs->MainSuperBlock()) + NX_UUID;
}

uint8_t* CApfsFileSystem::GetLabel(uint64_t* length) {
    *length = 0;
    // Only the first volume's name serves as the label, however many volumes the container holds.
    CApfsVolume* volume = m_apfs ? m_apfs->Volume(0) : nullptr;
    if (!volume) return nullptr;
    return reinterpret_cast<uint8_t*>(const_cast<char*>(volume->Name(length)));
}

api::status_t CApfsFileSystem::OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, CFSObject** out) {
    if (!id || !out) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    // This one id stands for a directory with no inode behind it, so it cannot take the usual
    // lookup and is built below with a null inode and a fixed name.
    if (*id != APFS_VOLUMES_DIR_ID) {
        if (api::status_t st = OpenObjectById(id, follow, mode, out)) return API_ERR(m_log, st);
        return api::OK;
    }
    if (!m_root) return API_ERR(m_log, api::ERR_NOROOTDIR);
    auto* dir = CFSObject::New<CApfsDir>(m_memMgr, this);
    if (!dir) return API_ERR(m_log, api::ERR_NOMEMORY);
    // Hung under the root like every object opened by id, so the volume closes it.
    if (api::status_t st = dir->Init(*id, m_root, nullptr, api::ENC_UTF8, APFS_VOLUMES_DIR_NAME,
                                     sizeof(APFS_VOLUMES_DIR_NAME) - 1)) {
        dir->Destroy();
        return API_ERR(m_log, st);
    }
    // With no inode to read a mode from, a fixed one is reported.
    if (mode) *mode = UNIX_MODE_DIR | 0755;
    *out = dir;
    return api::OK;
}

// Translates the inode's compression type into the caller's code: types 7 and 8 become 2, types 3
// and 4 become 3, and an uncompressed inode gives 0.
api::status_t CApfsFileSystem::OnGetCompression() {
    if (!m_ctlObject || !m_superBlock || !m_ctlOutput) return API_ERR(m_log, api::ERR_INVALIDARG);
    CUnixInode* inode = nullptr;
    if (api::status_t st = m_superBlock->GetInode(m_ctlObject->GetId(), false, &inode)) return API_ERR(m_log, st);
    uint32_t kind = 0;
    bool known = true;
    if (inode->IsCompressed()) {
        switch (static_cast<CApfsInode*>(inode)->CompressionType()) {
        case 7:
        case 8: kind = 2; break;
        case 3:
        case 4: kind = 3; break;
        default: known = false; break; // the output is left as it was
        }
    }
    // The reference from GetInode is dropped on this single path, after the type has been taken
    // from the inode.
    inode->Release();
    if (known) std::memcpy(m_ctlOutput, &kind, 4);
    *m_ctlReturned = 4;
    return api::OK;
}

// Opens the resource fork as a second file object that has the file's id, parent and name and
// shares its inode.
api::status_t CApfsFileSystem::OnOpenFork() {
    if (!m_ctlObject || m_ctlObject->GetKind() != FS_KIND_FILE || !m_ctlOutput || m_ctlOutputSize < 8)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* file = static_cast<CUnixFile*>(m_ctlObject);
    auto* inode = static_cast<CApfsInode*>(file->GetInode());
    if (!inode) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    // A null buffer of size 0 only asks whether the attribute exists. A file without a resource
    // fork fails here, before anything is allocated.
    if (api::status_t st = file->GetEa(APFS_XATTR_RESOURCE_FORK, sizeof(APFS_XATTR_RESOURCE_FORK) - 1, nullptr, 0, &size))
        return st;
    auto* fork = CFSObject::New<CUnixFile>(m_memMgr, this);
    if (!fork) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t encoding = api::ENC_UTF8;
    uint64_t length = 0;
    const void* name = file->GetName(false, &encoding, &length);
    // The parent is the file's own, never a pointer from the caller's input.
    inode->AddRef();
    if (api::status_t st = fork->Init(file->GetId(), file->GetParentDir(), inode, encoding, name, uint32_t(length))) {
        fork->Destroy();
        return API_ERR(m_log, st);
    }
    if (api::status_t st = inode->EnterForkMode()) {
        (void)fork->Flush(1);
        return API_ERR(m_log, st);
    }
    // The caller receives the object's address as 8 raw bytes, hence the size test at the top.
    std::memcpy(m_ctlOutput, &fork, sizeof(fork));
    *m_ctlReturned = 8;
    return api::OK;
}

// The volumes directory has no inode to take sizes from, so it reports 32 zero bytes.
api::status_t CApfsFileSystem::OnGetSizes() {
    if (!m_ctlObject || m_ctlObject->GetId() != APFS_VOLUMES_DIR_ID) return CUnixFileSystem::OnGetSizes();
    std::memset(m_ctlOutput, 0, 32);
    *m_ctlReturned = 32;
    return api::OK;
}

api::status_t CApfsFileSystem::OnGetRetrievalPointers() {
    if (!m_ctlObject || m_ctlObject->GetId() != APFS_VOLUMES_DIR_ID) return CUnixFileSystem::OnGetRetrievalPointers();
    if (!m_ctlOutput || m_ctlOutputSize < 16) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t none = 0;
    std::memcpy(m_ctlOutput, &none, 4);
    if (m_ctlReturned) *m_ctlReturned = 8;
    return api::OK;
}

// --- used-block map for dumps ----------------------------------------------------------------------

api::status_t CApfsFileSystem::ScanUsedBlocks(api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                                              uint32_t* count, uint32_t* shift) {
    api::IDeviceRWBlock* devices[1] = {device};
    // If a later step fails the volume stays mounted; GetApfsDumpBitmap destroys the object on
    // either outcome.
    if (api::status_t st = Init(devices, 1, 0, nullptr)) return st;
    // A power-of-two block size up to 2^25 gives its exponent, 4096 giving 12; anything else falls
    // back to 9.
    const uint32_t bs = GetBlockSize();
    *shift = (bs && !(bs & (bs - 1)) && bs <= (1u << 25)) ? uint32_t(std::countr_zero(bs)) : 9;
    const uint64_t total = GetTotalBlocks();
    // The dump front end counts blocks in 32 bits.
    if (total > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_NOTSUPPORTED);
    *count = static_cast<uint32_t>(total);
    if (sink) sink->Print(api::MSG_PRINT_RESULT, "Scanning APFS... Total clusters: %llx", static_cast<unsigned long long>(total));
    // One bit per block, rounded up, so 17 blocks take 3 bytes. The memory must start zeroed
    // because the scan only sets bits, and an empty volume still asks for 1 byte.
    auto* map = static_cast<uint8_t*>(m_memMgr->Alloc((total + 7) / 8 ? (total + 7) / 8 : 1, api::MEM_ZERO));
    if (!map) return API_ERR(m_log, api::ERR_NOMEMORY);
    if (sink) sink->SetTotal(api::MSG_PRINT_PROGRESS, &total, "Scanning APFS");
    IBitmap* bits = m_apfs->Bitmap();
    // Runs of used and free blocks, probed with doubling lengths.
    uint64_t i = 0;
    bool used = true;
    while (i < total) {
        const uint64_t start = i;
        uint64_t c = 1;
        // With 8 blocks of which 0 to 4 are used, the probes (start, length) go (0,1), (1,2), then
        // (3,4) fails, (3,1) passes, (4,2) fails, (4,1) passes, and (5,1) fails and ends the run
        // at 5. The free turn then takes (5,1) and (6,2).
        for (;;) {
            const bool ok = used ? bits->IsUsed(i, c) : bits->IsFree(i, c);
            if (ok) {
                i += c;
                if (sink) sink->SetPos(&i);
                if (i >= total) break;
                c *= 2;
                if (c > total - i) c = total - i;
            } else if (c > 1) {
                c = 1;
            } else {
                break;
            }
        }
        if (used)
            for (uint64_t b = start; b < i; ++b) map[b >> 3] |= uint8_t(1u << (b & 7));
        // An empty used run is normal, since the free turn follows. An empty free run at a block
        // that is not used either would flip the turns forever unless i moves on.
        if (i == start && !used && !bits->IsUsed(i, 1)) {
            // Neither used nor free: its bitmap cannot be read. Dumping the
            // block keeps whatever it holds.
            map[i >> 3] |= uint8_t(1u << (i & 7));
            ++i;
        }
        used = !used;
    }
    // The old map is released only once the new one is complete, so *bitmap must be null or come
    // from this memory manager.
    if (*bitmap) m_memMgr->Free(*bitmap);
    *bitmap = map;
    CloseAll();
    return api::OK;
}

// *bitmap is cleared before the scan because ScanUsedBlocks frees a non-null one; whatever the
// caller had there is not released.
api::status_t GetApfsDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                                uint8_t** bitmap, uint32_t* count, uint32_t* shift, uint32_t* second) {
    if (!mm || !device || !bitmap || !count || !shift) return api::ERR_INVALIDARG;
    auto* fs = CFileSystem::New<CApfsFileSystem>(mm, nullptr, nullptr, nullptr);
    if (!fs) return api::ERR_NOMEMORY;
    *bitmap = nullptr;
    if (second) *second = 0;
    const api::status_t st = fs->ScanUsedBlocks(device, sink, bitmap, count, shift);
    if (st && *bitmap) {
        mm->Free(*bitmap);
        *bitmap = nullptr;
    }
    fs->Destroy();
    return st;
}

} // namespace VORN::apfs
