// The mounted ReFS v3 volume's information slots: flush, volume
// information, and the serial number change.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/strings.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/refsboot.h"
#include "fslib/refsfile.h"
#include "fslib/refsfileobj.h"
#include "fslib/refsbplus.h"
#include "fslib/refsmeta.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsstatus.h"
#include "fslib/refstrctx.h"
#include "fslib/refsvolrecord.h"
#include "fslib/refsvolume.h"
#include "fslib/ustr.h"

namespace VORN {

api::status_t CFileSystemRefs::Flush(uint32_t) {
    if (!m_mounted || !m_tr) return api::OK;
    // Not from inside an operation: its own frame flushes at its end.
    if (m_inOperation) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Open objects first: a directory's new change and write times stay in
    // its node until it is flushed, and the checkpoint below would leave
    // them out.
    api::status_t objects = api::OK;
    if (CDir* root = GetRoot(); root && !m_io.readOnly) {
        objects = root->FlushOpenChildren();
        if (api::status_t st = root->Flush(0); st && !objects) objects = st;
    }
    m_tr->ResetOperation();
    api::status_t st = FlushVolume();
    m_tr->Release();
    if (!st) st = objects;
    return st ? API_ERR(m_log, st) : api::OK;
}

api::status_t CFileSystemRefs::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                             void* serial, uint64_t serialSize, uint64_t* serialLength,
                                             uint8_t labelEncoding, void* label, uint64_t labelSize, uint32_t* state,
                                             uint32_t* sectorSize) {
    if (!m_mounted) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (freeClusters) *freeClusters = FreeClusters();
    if (totalClusters) *totalClusters = m_clusters;
    if (clusterSize) *clusterSize = ClusterBytes();
    if (serial) {
        if (serialSize < sizeof(m_serial)) return api::ERR_BUFFERTOOSMALL;
        api::PutLe64(static_cast<uint8_t*>(serial), m_serial);
    }
    if (serialLength) *serialLength = sizeof(m_serial);
    if (label && labelSize) {
        const uint32_t units = m_labelBytes / 2;
        if (labelEncoding == api::ENC_UTF8) {
            auto* out = static_cast<uint8_t*>(label);
            std::memset(out, 0, labelSize);
            // Whole, then cut to the buffer at a character's start.
            const uint64_t room = 3 * uint64_t{units} + 1;
            auto* whole = units && m_strMgr ? static_cast<uint8_t*>(m_memMgr->Alloc(room, 0)) : nullptr;
            uint64_t count = 0;
            if (whole && m_strMgr->Convert(api::ENC_UTF16, m_label, units, api::ENC_UTF8, whole, room, &count))
                count = 0;
            uint64_t n = std::min<uint64_t>(count, labelSize - 1);
            while (n && n < count && (whole[n] & 0xC0) == 0x80) --n;
            if (n) std::memcpy(out, whole, n);
            if (whole) m_memMgr->Free(whole);
        } else {
            // Whole units, the last one of the buffer kept for the terminator.
            auto* out = static_cast<uint8_t*>(label);
            const uint64_t n = std::min<uint64_t>(units, labelSize - 1);
            if (n) std::memcpy(out, m_label, 2 * n);
            api::PutLe16(out + 2 * n, 0);
        }
    }
    if (state) *state = StateFlags();
    if (sectorSize) *sectorSize = m_device ? m_device->GetSectorSize() : 512;
    return api::OK;
}

api::status_t CFileSystemRefs::SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding,
                                             const void* label, uint32_t) {
    if (!m_mounted || !m_device) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if ((serial || label) && m_io.readOnly) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (serial && serialSize < sizeof(m_serial)) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The label is converted before anything is written: a label refused
    // leaves the serial number as it was.
    CUStr name(m_memMgr);
    if (label) {
        const uint32_t unit = FsNameUnitSize(labelEncoding);
        int64_t length = 0;
        if (unit == 1) length = -1;
        else if (unit == 2)
            while (static_cast<const uint16_t*>(label)[length]) ++length;
        if (unit && length && (unit != 1 || *static_cast<const uint8_t*>(label)))
            if (api::status_t st = name.Assign(labelEncoding, label, length, m_strMgr, true))
                return API_ERR(m_log, st);
        if (uint64_t{name.GetLength()} * 2 > REFS_LABEL_MAX_BYTES) return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    if (serial)
        if (api::status_t st = WriteSerial(api::GetLe64(static_cast<const uint8_t*>(serial)))) return st;
    return label ? WriteLabel(name.GetBuffer(), name.GetLength()) : api::OK;
}

api::status_t CFileSystemRefs::WriteSerial(uint64_t serial) {
    // A volume that takes no more writes keeps its boot sectors too.
    if (m_io.failed || (m_state & REFS_STATE_REFUSE_WRITES)) return API_ERR(m_log, REFS_VOLUME_FAILED);
    uint8_t sector[REFS_BOOT_READ_BYTES];
    const uint64_t zero = 0;
    if (api::status_t st = m_device->ReadBytes(&zero, sector, sizeof(sector), 0)) return API_ERR(m_log, st);
    api::PutLe64(sector + REFS_BOOT_SERIAL, serial);
    // Over the boot's own size, which the mount's boot check bounded.
    const uint32_t covered = std::min<uint32_t>(api::GetLe16(sector, REFS_BOOT_SIZE), sizeof(sector));
    api::PutLe16(sector + REFS_BOOT_CHECKSUM, RefsBootChecksum(sector, covered));
    if (api::status_t st = m_device->WriteBytes(&zero, sector, sizeof(sector), 0)) return API_ERR(m_log, st);
    m_serial = serial;
    // The backup only where the volume reaches the device's end: past it
    // the last sector is not the volume's to write.
    const uint64_t deviceBytes = m_device->GetSize();
    if (deviceBytes < 2 * sizeof(sector) || m_volumeBytes < deviceBytes) return api::OK;
    const uint64_t last = deviceBytes - sizeof(sector);
    if (api::status_t st = m_device->WriteBytes(&last, sector, sizeof(sector), 0))
        if (m_log) m_log->Print(api::LOG_W, 0, "ReFS v3: the backup boot sector could not be written (%08X)", unsigned(st));
    return api::OK;
}

api::status_t CFileSystemRefs::WriteLabel(const uint16_t* units, uint32_t count) {
    if (m_io.failed) return API_ERR(m_log, REFS_VOLUME_FAILED);
    // The copy the volume answers from is made first: short of memory the
    // label stays as it was, row and copy alike.
    uint8_t* copy = nullptr;
    if (count) {
        copy = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t{count} * 2, 0));
        if (!copy) return API_ERR(m_log, api::ERR_NOMEMORY);
        std::memcpy(copy, units, uint64_t{count} * 2);
    }
    auto body = [&](CmsTrCtx* tr) -> api::status_t {
        CmsBPlusTable* table = nullptr;
        api::status_t st = OpenDirectoryTable(tr, REFS_VOLUME_INFO_ID, false, &table);
        if (st) return st;
        uint8_t key[8], empty[2] = {};
        api::PutLe64(key, REFS_VOLINFO_LABEL);
        const auto* value = count ? copy : empty;
        st = RefsReplacePlain(table, tr, {sizeof(key), key, count * 2, value});
        table->Release();
        return st;
    };
    // A failed update is rolled back by the frame: row and copy stay old.
    // One that committed but could not be written through stands (the next
    // flush writes it) and is answered as done, unless it can no longer
    // reach the disk: then the volume takes no more writes and the label
    // it answers stays the one on the disk.
    bool stood = false;
    const api::status_t st = RefsRunOperation(this, true, body, [](CmsTrCtx*) {}, &stood);
    if (st && (!stood || CommitLost())) {
        if (copy) m_memMgr->Free(copy);
        return API_ERR(m_log, st);
    }
    if (st) RefsChangeStood(m_log, st);
    if (m_label) m_memMgr->Free(m_label);
    m_label = copy;
    m_labelBytes = count * 2;
    return api::OK;
}

} // namespace VORN
