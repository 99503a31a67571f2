// The HFS+ volume: mount, reload, flush order, close and volume information.
#include "fslib/hfs.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/hfsdir.h"
#include "fslib/hfsunicode.h"
#include "fslib/ustr.h"
#include "hfsmem_internal.h"

namespace VORN {

CFileSystem* CreateHfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                 api::ILog* log) {
    return CFileSystem::New<CFileSystemHfs>(mm, sm, time, log);
}

CFileSystemHfs::CFileSystemHfs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CFileSystem(mm, sm, time, log) {
    m_allocRuns.Init(mm, CRunList::NO_LIMIT);
    m_badRuns.Init(mm, CRunList::NO_LIMIT);
}

CFileSystemHfs::~CFileSystemHfs() {
    Close();
    MmDelete(m_memMgr, m_jnl);
}

void CFileSystemHfs::Destroy() { Delete(this); }

api::status_t CFileSystemHfs::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                                   uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    if (api::status_t st = StoreDevices(devices, count, options)) return API_ERR(m_log, st);
    if (api::status_t st = ReInit(options, outFlags)) return st;
    m_stateWord |= HFS_SW_INITIALISED;
    if (api::status_t st = LoadRoot()) return st;
    m_mounted = true;
    return InitPrivateDirs();
}

api::status_t CFileSystemHfs::LoadVolumeHeader(bool allowAlternate, uint32_t* mountState) {
    if (mountState) *mountState = 0;
    if (!m_device) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    m_volumeSize = m_device->GetSize();
    // Too small for the header at 1024: not HFS+, the mount loop moves on.
    if (m_volumeSize < HFS_HEADER_OFFSET + 512) return api::ERR_NOTRECOGNIZED;
    if (!m_jnl) m_jnl = MmNew<JnlHfs>(m_memMgr, m_memMgr, m_log, m_time, m_device, m_volumeSize, 512u, 0u);
    if (!m_jnl) return API_ERR(m_log, api::ERR_NOMEMORY);
    HfsLoadState state;
    const api::status_t st =
        LoadHfsVolume(m_device, m_log, m_jnl, m_options, allowAlternate, &m_vh, &m_geometry, &state);
    if (st) return st;
    if (mountState) *mountState = state.mountState;
    m_stateWord = (m_stateWord & ~(HFS_SW_ALTERNATE | HFS_SW_JOURNAL_NOT_EMPTY | HFS_SW_NOT_CLEAN)) | state.stateWord;
    m_journalNotEmpty = (state.mountState & HFS_MS_JOURNAL_NOT_EMPTY) != 0;
    m_readOnly = m_readOnly || state.readOnly;
    m_headerDirty |= state.headerDirty;
    m_ioUnit = m_vh.blockSize < 4096 ? m_vh.blockSize : 4096;
    return api::OK;
}

api::status_t CFileSystemHfs::ReInit(uint64_t options, uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    if (!m_device) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    const bool wasMounted = m_mounted;
    if (!m_bitmap) m_trustHeaderFree = (options & HFS_MOUNT_HEADER_FREE_COUNT) != 0;
    m_readOnly = (options & HFS_MOUNT_READ_ONLY) || m_device->IsReadOnly();
    m_options = options;
    if (wasMounted) {
        uint32_t ms = 0;
        if (m_journalNotEmpty) ms |= HFS_MS_JOURNAL_NOT_EMPTY;
        if (JournalActive()) ms |= HFS_MS_JOURNAL_ACTIVE;
        if (outFlags) *outFlags = uint64_t(ms) << 24;
        if (m_readOnly) return api::OK;
        // The bitmap of a read-only mount that could not read it counts the
        // unread blocks as used: a writer would store that count.
        if (m_bitmap && m_bitmap->BuildStatus() != api::OK) {
            m_readOnly = true;
            return API_ERR_FMT(m_log, m_bitmap->BuildStatus(), "allocation bitmap not read: stays read-only");
        }
        if (!m_journalNotEmpty) {
            if (m_root) {
                if (api::status_t st = LoadRoot()) return st;
                if (api::status_t st = InitPrivateDirs()) return st;
            }
            return api::OK;
        }
    }
    // A full load: everything built before goes, the header and journal are
    // read again.
    m_mounted = false;
    ReleaseObjects();
    m_depth = 0;
    uint32_t mountState = 0;
    if (api::status_t st = LoadVolumeHeader(false, &mountState)) return st;
    if (outFlags) *outFlags = uint64_t(mountState) << 24;

    m_attrReserve = m_vh.totalBlocks / 64;
    const uint32_t cap = uint32_t(262144000u >> m_geometry.blockShift);
    if (cap < m_attrReserve) m_attrReserve = cap;
    m_block = static_cast<uint8_t*>(m_memMgr->Alloc(m_vh.blockSize, api::MEM_ZERO));
    if (!m_block) return API_ERR(m_log, api::ERR_NOMEMORY);

    // The bitmap object exists before the trees (the allocator and the fork
    // mapping hold it); its bits are read once the extents tree is open.
    m_bitmap = api::CMemBased<CWndBitmap>::New(m_memMgr);
    if (m_bitmap) m_alloc = MmNew<CHfsAllocator>(m_memMgr, m_bitmap, &m_vh, &m_headerDirty, m_log);
    if (m_alloc) m_forks = MmNew<CHfsForks>(m_memMgr, m_memMgr, m_log, m_device, &m_vh, &m_headerDirty, m_alloc);
    if (!m_forks) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_forks->SetMetadataIo(&MetadataIo, this);
    m_alloc->SetJournalFlush(m_memMgr, [](void* fs) {
        auto* self = static_cast<CFileSystemHfs*>(fs);
        return self->JournalActive() ? self->m_jnl->Flush() : api::OK;
    }, this);
    m_forks->SetDiscard([](void* fs, uint32_t first, uint32_t count) {
        static_cast<CFileSystemHfs*>(fs)->DiscardBlocks(first, count);
    }, this);
    if (api::status_t st = OpenTree(HFS_ID_EXTENTS, &m_extents)) return st;
    m_forks->SetExtentsTree(m_extents);
    if (api::status_t st = OpenTree(HFS_ID_CATALOG, &m_catalog)) return st;
    if (m_log)
        m_log->Print(api::LOG_I, 4, "Detected %s catalog",
                     m_catalog->keyCompareType() == HFS_KEY_BINARY && m_vh.signature == HFS_SIG_X
                         ? "case-sensitive"
                         : "case-insensitive");
    if (m_vh.attributesFile.logicalSize) {
        if (api::status_t st = OpenTree(HFS_ID_ATTRIBUTES, &m_attributes)) return st;
        m_maxInlineAttr = (((m_attributes->nodeSize() - 20) / 2 - 284)) & ~1u;
        m_forks->SetAttributesTree(m_attributes);
    }
    if (api::status_t st = FindJournalFiles()) return st;
    m_vh.lastMountedVersion = JournalActive() ? HFS_LAST_MOUNTED_JOURNAL : HFS_LAST_MOUNTED_OURS;
    if (m_log) m_log->Print(api::LOG_I, 4, "Loading Bitmap...");
    if (api::status_t st = LoadBitmap((options & HFS_MOUNT_READ_ONLY) != 0)) {
        // A device read error in the bitmap leaves a read-only mount usable:
        // nothing computed from the unread bits is ever written.
        if (!m_readOnly || st != m_bitmapReadStatus || st == api::ERR_NOMEMORY) return st;
    }
    if (m_extents->treeDepth() != 0) {
        if (api::status_t st = m_extents->LoadBadBlocks(&m_badRuns)) return st;
    }
    if (wasMounted) {
        if (m_root) {
            if (api::status_t st = LoadRoot()) return st;
            if (api::status_t st = InitPrivateDirs()) return st;
        }
        m_mounted = true;
    }
    return api::OK;
}

api::status_t CFileSystemHfs::OpenTree(uint32_t fileId, CTreeHfs** out) {
    *out = MmNew<CTreeHfs>(m_memMgr, m_memMgr, static_cast<IHfsTreeHost*>(this), fileId);
    if (!*out) return API_ERR(m_log, api::ERR_NOMEMORY);
    return (*out)->Open();
}

api::status_t CFileSystemHfs::FindJournalFiles() {
    m_jnlInfoId = m_jnlFileId = 0;
    static const char* const kNames[2] = {".journal_info_block", ".journal"};
    uint32_t* const ids[2] = {&m_jnlInfoId, &m_jnlFileId};
    for (int i = 0; i < 2; i++) {
        HfsCatalogKey key{};
        key.parentID = HFS_ID_ROOT_FOLDER;
        key.nameLength = uint16_t(std::strlen(kNames[i]));
        for (uint16_t c = 0; c < key.nameLength; c++) key.name[c] = uint8_t(kNames[i][c]);
        key.keyLength = uint16_t(6 + 2 * key.nameLength);
        alignas(8) uint8_t record[520];
        uint32_t length = 0;
        const api::status_t st =
            m_catalog->SearchRecord(&key, HFS_ID_ROOT_FOLDER, record, sizeof(record), &length, nullptr);
        if (st == api::ERR_NOFILEEXISTS) continue;
        if (st) return st;
        HfsCatalogFile file;
        if (length < sizeof(file)) continue;
        std::memcpy(&file, record, sizeof(file));
        if (file.recordType == HFS_REC_FILE) *ids[i] = file.fileID;
    }
    return api::OK;
}

// --- flush and close ------------------------------------------------------------------------------

api::status_t CFileSystemHfs::WriteMetadata() {
    // The order matters on a volume without journal: records, trees and
    // bitmap first, the headers that point at them last.
    while (m_dirtyHead) {
        if (api::status_t st = m_dirtyHead->Flush(false)) return st;
    }
    // Blocks given up in this transaction become free in the bitmap it
    // writes; nothing allocates after this point.
    if (m_alloc && m_depth <= 1) m_alloc->ReleaseHeld();
    auto flushBitmap = [&]() -> api::status_t {
        if (m_bitmap && m_bitmap->IsDirty()) {
            const BitmapIo io{&ReadBitmapBytes, &WriteBitmapBytes};
            if (api::status_t st = m_bitmap->Flush(&io, this)) return st;
        }
        if (m_alloc) m_alloc->ClearTook();
        return api::OK;
    };
    // Without a journal each write stands on its own: blocks taken are
    // marked before the trees point at them, and blocks given up leave the
    // trees before they are marked free. A cut in between then leaves
    // blocks held for nothing, never blocks owned and free.
    const bool treesFirst = !JournalActive() && m_alloc && !m_alloc->TookBlocks();
    if (!treesFirst) {
        if (api::status_t st = flushBitmap()) return st;
    }
    for (CTreeHfs* tree : {m_catalog, m_extents, m_attributes}) {
        if (!tree) continue;
        if (api::status_t st = tree->Flush()) return st;
    }
    if (treesFirst) {
        if (api::status_t st = flushBitmap()) return st;
    }
    if (api::status_t st = WriteHeaders()) return st;
    // Blocks a move gave up become free only once the records naming their
    // replacement are durable: a cut before then leaves them held for
    // nothing, never named on the device and free. The next device flush
    // gives them up: the one before the next moved data is named, or the
    // volume's.
    if (!JournalActive() && m_alloc) {
        if (const uint64_t kept = m_alloc->WroteAfterWrite(); kept && m_log)
            m_log->Print(api::LOG_W, 2, "0x%llx blocks stay held for nothing", (unsigned long long)kept);
    }
    return api::OK;
}

api::status_t CFileSystemHfs::Flush(uint32_t flag) {
    if (m_readOnly || !m_device || m_device->IsReadOnly() || !m_mounted) return api::OK;
    BeginTransaction();
    api::status_t st = CFileSystem::Flush(flag);
    if (!st) st = EndTransaction();
    if (st) {
        AbortTransaction();
        return st;
    }
    if (JournalActive()) {
        // File data already written still goes to the medium: a journal
        // that cannot be flushed holds back only the metadata it refused.
        if (api::status_t e = m_jnl->Flush()) {
            (void)m_device->Flush();
            return e;
        }
        return m_device->Flush();
    }
    // The flush makes the records written so far durable: the blocks moves
    // gave up are freed (here, or by a flush before moved data was named
    // while the bitmap was already written), and the bitmap and headers
    // saying so follow.
    if ((st = m_device->Flush())) return st;
    m_directUnflushed = false;
    if (m_alloc) m_alloc->ReleaseAfterFlush();
    if (!m_bitmap || !m_bitmap->IsDirty()) return api::OK;
    BeginTransaction();
    if ((st = EndTransaction())) return st;
    return m_device->Flush();
}

void CFileSystemHfs::ReleaseObjects() {
    if (m_bitmap) m_bitmap->Destroy();
    m_bitmap = nullptr;
    MmDelete(m_memMgr, m_extents);
    MmDelete(m_memMgr, m_catalog);
    MmDelete(m_memMgr, m_attributes);
    MmDelete(m_memMgr, m_forks);
    MmDelete(m_memMgr, m_alloc);
    if (m_block) m_memMgr->Free(m_block);
    m_block = nullptr;
    m_allocRuns.Truncate(0);
    m_badRuns.Truncate(0);
}

void CFileSystemHfs::Close() {
    ClosePrivateDirs();
    CloseAll();
    (void)Flush(0);
    CloseLostRecords();
    if (m_jnl) m_jnl->Close();
    ReleaseObjects();
    if (m_mounted && m_log) m_log->Print(api::LOG_M, 2, "Hfs %p is closed", static_cast<void*>(this));
    m_mounted = false;
}

// --- volume information ---------------------------------------------------------------------------

uint64_t CFileSystemHfs::FreeBlocks() {
    if (m_trustHeaderFree || !m_bitmap) return m_vh.freeBlocks;
    return m_bitmap->GetFreeCount();
}

api::status_t CFileSystemHfs::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                            void* serial, uint64_t serialSize, uint64_t* serialLength,
                                            uint8_t labelEncoding, void* label, uint64_t labelSize, uint32_t* state,
                                            uint32_t* sectorSize) {
    if (!m_block) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    // Counted from a bitmap that could not be read whole, the free count
    // would take the unread blocks for used.
    if (freeClusters && !m_trustHeaderFree && m_bitmap && m_bitmap->BuildStatus() != api::OK)
        return API_ERR_FMT(m_log, m_bitmap->BuildStatus(), "free blocks unknown: allocation bitmap not read");
    const uint64_t free = FreeBlocks();
    const bool clean = (m_vh.attributes & HFS_ATTR_UNMOUNTED) != 0;
    if (m_log) m_log->Print(api::LOG_T, 4, "GetVolumeInfo: Free = %llx, State = %s",
                            static_cast<unsigned long long>(free), clean ? "clean" : "dirty");
    if (freeClusters) *freeClusters = free;
    if (totalClusters) *totalClusters = m_vh.totalBlocks;
    if (clusterSize) *clusterSize = m_vh.blockSize;
    if (serial) {
        if (serialSize < 8) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
        std::memcpy(serial, &m_vh.volumeId, 8);
    }
    if (serialLength) *serialLength = 8;
    if (label) (void)GetLabelText(labelEncoding, label, labelSize);
    if (state) *state = clean ? 2 : 1;
    if (sectorSize) *sectorSize = 512;
    return api::OK;
}

api::status_t CFileSystemHfs::SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding,
                                            const void* label, uint32_t state) {
    if (m_log)
        m_log->Print(api::LOG_T, 4, "SetVolumeInfo: %s, %s, %s", serial ? "serial" : "", label ? "label" : "",
                     state == 1 ? "dirty" : state == 2 ? "clean" : "");
    if (!m_block) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (m_readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (serial && serialSize < 8) return API_ERR(m_log, api::ERR_INVALIDARG);
    BeginTransaction();
    const uint64_t oldSerial = m_vh.volumeId;
    if (serial) {
        std::memcpy(&m_vh.volumeId, serial, 8);
        m_headerDirty |= HFS_DIRTY_SERIAL;
    }
    if (label) {
        // The label is the root folder's name: renaming the root changes it.
        CUStr text(m_memMgr);
        api::status_t st = text.Assign(labelEncoding & api::ENC_MASK, label, -1, m_strMgr, true);
        if (!st) {
            st = RenameObject(nullptr, api::ENC_UTF16, m_label, m_labelLength, m_root, nullptr, text.GetBuffer(),
                              text.GetLength(), true);
            if (st == api::ERR_ALREADYEXISTS) st = api::OK;
        }
        if (!st && m_root) {
            const HfsCatalogKey* key = static_cast<CDirHfs*>(m_root)->Record()->Key();
            uint32_t count = 0;
            const uint32_t cap = m_vh.blockSize / 2 < 255 ? m_vh.blockSize / 2 : 255;
            if (!HfsNameFromDisk(key->name, key->nameLength, m_label, &count, cap)) count = cap;
            m_labelLength = count;
            m_label[count] = 0;
        }
        if (st) {
            // A refused call leaves the serial as it was.
            m_vh.volumeId = oldSerial;
            AbortTransaction();
            return st;
        }
    }
    const uint32_t before = m_vh.attributes;
    if (state == 2) m_vh.attributes |= HFS_ATTR_UNMOUNTED;
    else if (state == 1) m_vh.attributes &= ~HFS_ATTR_UNMOUNTED;
    if (m_vh.attributes != before) m_headerDirty |= HFS_DIRTY_ATTRIBUTES;
    if (api::status_t st = EndTransaction()) {
        AbortTransaction();
        return st;
    }
    return api::OK;
}


const char* CFileSystemHfs::GetFsName() {
    const bool sensitive = m_catalog && m_catalog->keyCompareType() == HFS_KEY_BINARY && m_vh.signature == HFS_SIG_X;
    if (JournalActive()) return sensitive ? "HFSJX" : "HFSJ";
    return sensitive ? "HFSX" : "HFS+";
}

} // namespace VORN
