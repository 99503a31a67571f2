// The ReFS v1 volume object: recognition and the metadata roots.
#include <new>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1volume.h"
#include "fslib/refsstatus.h"
#include "fslib/upcase.h"
#include "placement.h"

namespace VORN {

namespace {

// The first half of the format version pair; nothing raises it.
constexpr uint16_t kVersionLimit = 0;

using refs1::Drop;
using refs1::Make;

} // namespace

CFileSystem* CreateRefs1FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log) {
    return CFileSystem::New<CFileSystemRefs1>(mm, sm, time, log);
}

CFileSystemRefs1::CFileSystemRefs1(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log)
    : CFileSystem(mm, sm, time, log) {}

CFileSystemRefs1::~CFileSystemRefs1() { DropStore(); }

void CFileSystemRefs1::Destroy() { Delete(this); }

// Until the volume information is read, names compare through the built-in
// upcase table.
api::status_t CFileSystemRefs1::MakeStore() {
    if (m_meta) return api::OK;
    // A failure midway gives back what was made: the next call starts afresh.
    m_upcase = static_cast<uint16_t*>(m_memMgr->Alloc(kUpcaseFlatSize * sizeof(uint16_t), 0));
    if (m_upcase) {
        BuildUpcaseTable(m_upcase);
        m_store = Make<CmsVolume1>(m_memMgr, m_upcase);
    }
    if (m_store) {
        // The context takes the volume, not the memory manager.
        if (void* p = m_memMgr->Alloc(sizeof(CmsTrCtx1), api::MEM_ZERO)) m_ctx = ::new (p) CmsTrCtx1(m_store);
    }
    if (m_ctx) m_meta = Make<CmsMetadata1>(m_memMgr, m_device, m_log);
    if (m_meta) return api::OK;
    DropStore();
    return api::ERR_NOMEMORY;
}

void CFileSystemRefs1::DropStore() {
    if (m_meta) m_meta->Close(m_ctx);
    Drop(m_memMgr, m_meta);
    Drop(m_memMgr, m_ctx);
    Drop(m_memMgr, m_store);
    if (m_upcase) m_memMgr->Free(m_upcase);
    m_upcase = nullptr;
    if (m_label) m_memMgr->Free(m_label);
    m_label = nullptr;
    m_labelUnits = 0;
}

// The volume's upcase table from the stream of row 0x530: all 65536 units,
// or the mount stops (a short table would leave names compared by another
// order than the one they were stored in).
api::status_t CFileSystemRefs1::LoadUpcase(CmsBPlusTable1* info) {
    CmsBPlusTable1* rows = nullptr;
    CmsStreamSizes1 sizes{};
    api::status_t st = RefsOpenRowStream1(m_memMgr, m_ctx, *m_meta->Schemas(), info, REFS1_ROW_UPCASE, false, &rows,
                                          &sizes);
    if (st) return st;
    constexpr uint64_t bytes = kUpcaseFlatSize * sizeof(uint16_t);
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, 0));
    uint64_t count = 0;
    if (!buffer) {
        st = api::ERR_NOMEMORY;
    } else {
        CmsExtentTableSource1 source(m_ctx, rows);
        st = RefsReadStreamData1(&source, m_device, sizes, 0, buffer, bytes, &count);
        if (!st && count != bytes) st = REFS_DISK_CORRUPT;
        if (!st)
            for (uint32_t i = 0; i < kUpcaseFlatSize; ++i) m_upcase[i] = api::GetLe16(buffer + 2 * i);
        m_memMgr->Free(buffer);
    }
    m_meta->Cache().DropPages(rows, true);
    rows->Release();
    return st;
}

// The record, the label, the upcase table and the grants the record asks for.
api::status_t CFileSystemRefs1::LoadVolumeInformation() {
    CmsBPlusTable1* info = nullptr;
    api::status_t st = m_meta->OpenSchemaTable(m_ctx, REFS1_VOLINFO_OBJECT, REFS1_VOLINFO_SCHEMA, false, &info);
    if (st) return st;
    if (m_label) m_memMgr->Free(m_label);
    m_label = nullptr;
    m_labelUnits = 0;
    st = RefsLoadVolumeRows1(m_ctx, info, m_memMgr, &m_record, &m_label, &m_labelUnits);
    if (!st) st = LoadUpcase(info);
    // The stream's table joined the group of the table it lives in.
    info->ForgetGroup();
    m_meta->Cache().DropPages(info, true);
    info->Release();
    if (st) return st;
    RefsGrantReservations1(m_record, m_meta->Allocator(0)->freePages, m_meta->Allocator(1)->freePages,
                           m_meta->Space());
    return api::OK;
}

api::status_t CFileSystemRefs1::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                                     uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    m_mounted = false;
    if (!devices || !count || !devices[0]) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = StoreDevices(devices, count, options)) return API_ERR(m_log, st);
    return ReInit(options, outFlags);
}

api::status_t CFileSystemRefs1::ReInit(uint64_t, uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    m_mounted = false;
    if (!m_device) return API_ERR(m_log, api::ERR_INVALIDARG);
    // A volume that cannot be mounted to the end writes nothing, not even
    // the superblock mends.
    if (api::status_t st = ReadMetadataRoots(false)) return st;
    if (api::status_t st = m_meta->Open(m_ctx, m_blockCount, true, m_view)) return API_ERR(m_log, st);
    if (api::status_t st = LoadVolumeInformation()) {
        m_meta->Close(m_ctx);
        return API_ERR(m_log, st);
    }
    // A new volume on a read-only device keeps its root unopened: its
    // directories are made by the first read-write mount.
    if (m_boot.readOnly && (m_record.flags & REFS1_VOLFLAG_UNINITIALISED)) {
        m_mounted = true;
        return api::OK;
    }
    if (m_log)
        m_log->Print(api::LOG_W, 0, "ReFS v1 volume of %llu blocks: its directories cannot be opened here",
                     static_cast<unsigned long long>(m_blockCount));
    return API_ERR(m_log, api::ERR_NOTSUPPORTED);
}

api::status_t CFileSystemRefs1::ReadMetadataRoots(bool mayWrite) {
    if (!m_device) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Only the boot check runs on volumes of other types: its refusal is no
    // error worth a trace.
    if (api::status_t st = RefsCheckBoot1(m_device, m_log, &m_boot)) return st;
    m_blockCount = m_boot.blockCount & ~(REFS1_BLOCK_ROUNDING - 1);
    if (api::status_t st = MakeStore()) return API_ERR(m_log, st);
    // A mount tried again starts from its slots.
    m_mounted = false;
    m_meta->Close(m_ctx);
    if (api::status_t st = m_meta->Prepare()) return API_ERR(m_log, st);
    CmsCheckpoints1* checkpoints = &m_meta->Checkpoints();
    const bool readOnly = !mayWrite || m_boot.readOnly;
    checkpoints->readOnly = readOnly;
    if (api::status_t st = RefsReadSuperblock1(m_memMgr, m_device, m_blockCount, readOnly, checkpoints->sequence,
                                               m_log, &m_super))
        return st;
    if (api::status_t st = RefsChooseCheckpoint1(checkpoints, m_device, m_super.slots, kVersionLimit, &m_view))
        return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CFileSystemRefs1::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                              void* serial, uint64_t serialSize, uint64_t* serialLength,
                                              uint8_t labelEncoding, void* label, uint64_t labelSize, uint32_t*,
                                              uint32_t* sectorSize) {
    CmsMetadata1* md = Metadata();
    if (!m_mounted || !md) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    const CmsVolumeInfo1 info{m_boot.serial, m_blockCount, md->FreeBlocks(), md->Space(), m_label, m_labelUnits};
    return RefsFillVolumeInfo1(info, m_strMgr, freeClusters, totalClusters, clusterSize, serial, serialSize,
                               serialLength, labelEncoding, label, labelSize, sectorSize);
}

api::status_t CFileSystemRefs1::SetVolumeInfo(const void*, uint64_t, uint8_t, const void*, uint32_t) {
    return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
}

api::status_t CFileSystemRefs1::IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) {
    return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
}

const char* CFileSystemRefs1::GetFsName() { return "Refs1"; }

} // namespace VORN
