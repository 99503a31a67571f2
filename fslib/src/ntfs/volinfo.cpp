// Volume information, open by record number, full paths of records and the
// object information of directory entries.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsdir.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsfileobj.h"
#include "fslib/ntfsindex.h"
#include "fslib/rangelist.h"

namespace VORN {

// Each output is optional and skipped when null. The free count is refused before anything is
// written, but a serial buffer under 8 bytes is found only after the sizes and counts have been
// stored.
api::status_t CFileSystemNtfs::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize,
                                             void* serial, uint64_t serialSize, uint64_t* serialLength,
                                             uint8_t labelEncoding, void* label, uint64_t labelSize, uint32_t* state,
                                             uint32_t* sectorSize) {
    // A bitmap with unread windows counts them as used: no free count.
    if (freeClusters && m_bitmapReadStatus)
        return API_ERR_FMT(m_log, m_bitmapReadStatus, "free clusters unknown: bitmap not read");
    if (sectorSize) *sectorSize = m_bytesPerSector;
    if (clusterSize) *clusterSize = m_clusterSize;
    if (totalClusters) *totalClusters = m_totalClusters;
    if (freeClusters) *freeClusters = m_clusterBitmap ? m_clusterBitmap->GetFreeCount() : 0;
    if (serial) {
        if (serialSize < 8) return api::ERR_BUFFERTOOSMALL;
        NtfsPut64(static_cast<uint8_t*>(serial), m_serial);
    }
    if (serialLength) *serialLength = 8;
    if (label && labelSize) {
        // Only the low five bits choose the encoding; the upper bits of the argument are ignored.
        const uint32_t encoding = labelEncoding & 0x1F;
        const bool none = !m_label || m_label[0] == 0;
        if (encoding == api::ENC_UTF8 || encoding == 8 || encoding == 16) {
            // Zeroing first leaves readable, terminated text even if the conversion fails or is
            // short, since its result is not checked. Without a string manager the low byte of
            // each unit is copied instead.
            std::memset(label, 0, labelSize);
            uint64_t count = 0;
            if (!none && m_strMgr) (void)m_strMgr->Convert(api::ENC_UTF16, m_label, m_labelLength, encoding, label, labelSize, &count);
            else if (!none)
                for (uint64_t i = 0; i < m_labelLength && i < labelSize; ++i)
                    static_cast<uint8_t*>(label)[i] = static_cast<uint8_t>(m_label[i]);
            static_cast<uint8_t*>(label)[labelSize - 1] = 0;
        } else {
            auto* out = static_cast<uint16_t*>(label);
            // In this branch labelSize counts 16-bit units, not bytes. With labelSize 8 and an
            // 11-unit label, 7 units are copied and the zero goes into out[7].
            const uint64_t units = none ? 0 : (m_labelLength < labelSize - 1 ? m_labelLength : labelSize - 1);
            if (units) std::memcpy(out, m_label, 2 * units);
            out[units] = 0;
        }
    }
    const bool dirty = (m_state & NTFS_STATE_VOLUME_DIRTY) != 0;
    // The same codes SetVolumeInfo accepts: 1 is dirty and 2 is clean.
    if (state) *state = dirty ? 1 : 2;
    if (m_log) {
        if (freeClusters)
            m_log->Print(api::LOG_T, 6, "GetVolumeInfo: Free = %x, State = %s", static_cast<uint32_t>(*freeClusters),
                         dirty ? "dirty" : "clean");
        else
            m_log->Print(api::LOG_T, 6, "GetVolumeInfo: State = %s", dirty ? "dirty" : "clean");
    }
    return api::OK;
}

// Rebuilds the mirror record by record through m_recordBuffer, whose previous contents are lost.
// UpdateMftMirror instead copies the raw bytes in one piece. A failure stops the loop and leaves
// the stale mark as it was.
api::status_t CFileSystemNtfs::RefreshMftMirror() {
    if (!m_mirrorData || !m_mirrorData->GetHeader() || !m_recordBuffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint8_t* r = m_recordBuffer;
    for (uint32_t n = 0; n < m_mirrorRecords; ++n) {
        if (api::status_t st = ReadWriteRecord(n, r, NTFS_IO_READ, nullptr)) return API_ERR(m_log, st);
        // The mirror copy carries the same sequence number as the record.
        const uint32_t at = NtfsGet16(r + 4);
        // The sequence number is touched only if its two bytes lie inside the record, since the
        // offset comes from disk.
        if (at + 2u <= m_recordSize) {
            const uint16_t usn = NtfsGet16(r + at);
            // Steps the number back by one before PreWriteFixup runs, wrapping within 1 to 0x7FFF:
            // 5 becomes 4, and 1 becomes 0x7FFF.
            NtfsPut16(r + at, static_cast<uint16_t>(usn <= 1 || usn > 0x7FFF ? 0x7FFF : usn - 1));
        }
        PreWriteFixup(r, m_recordSize);
        // Record n lies at n record sizes in the mirror: with 1024-byte records, record 3 starts
        // at 3072.
        const uint64_t offset = uint64_t{n} << m_recordShift;
        if (api::status_t st = m_mirrorData->ReadWriteClusters(&offset, r, m_recordSize, true)) return API_ERR(m_log, st);
    }
    m_state &= ~NTFS_STATE_MIRROR_STALE;
    return api::OK;
}

// A null serial, a null label or state 0 leaves that item alone. The changes run inside one update
// bracket, and EndUpdate is reached after a failure too, so the depth stays balanced; the earlier
// error is returned in preference to the closing one.
api::status_t CFileSystemNtfs::SetVolumeInfo(const void* serial, uint64_t serialSize, uint8_t labelEncoding,
                                             const void* label, uint32_t state) {
    if (m_log)
        m_log->Print(api::LOG_T, 6, "SetVolumeInfo: %s, %s, %s", serial ? "serial" : "", label ? "label" : "",
                     state == 1 ? "dirty" : (state == 2 ? "clean" : ""));
    api::status_t st = BeginUpdate();
    if (st) return API_ERR(m_log, st);
    if (serial) st = SetSerialNumber(serial, serialSize);
    if (st == api::OK && (label || state) && m_volumeFile) {
        // At most 255 units are filled, so the last one stays zero and terminates the text.
        uint16_t units[256] = {};
        uint64_t count = 0;
        const uint32_t encoding = labelEncoding & 0x1F;
        if (label && (encoding == api::ENC_UTF8 || encoding == 8 || encoding == 16) && *static_cast<const char*>(label)) {
            const uint64_t bytes = std::strlen(static_cast<const char*>(label));
            if (!m_strMgr || m_strMgr->Convert(encoding, label, bytes, api::ENC_UTF16, units, 255, &count) != api::OK)
                st = API_ERR(m_log, api::ERR_DECODE);
        } else if (label && (encoding == api::ENC_UTF16 || encoding == api::ENC_UTF16_ALT)) {
            for (const auto* u = static_cast<const uint16_t*>(label); count < 255 && u[count]; ++count) units[count] = u[count];
        }
        bool changed = false;
        if (st == api::OK)
            st = m_volumeFile->SetVolumeNameAndState(label ? units : nullptr, static_cast<uint32_t>(count),
                                                     state == 1 ? 1 : (state == 2 ? 2 : 0), &changed);
        // The cached label changes only once the volume file has accepted the new one. The spare
        // zeroed unit terminates it, which GetVolumeInfo relies on to recognise an empty label. If
        // the allocation fails, the length becomes 0 and the label reads as empty.
        if (st == api::OK && label) {
            if (m_label) m_memMgr->Free(m_label);
            m_label = static_cast<uint16_t*>(m_memMgr->Alloc(2 * count + 2, api::MEM_ZERO));
            m_labelLength = m_label ? static_cast<uint16_t>(count) : 0;
            if (m_label) std::memcpy(m_label, units, 2 * count);
        }
        if (st == api::OK && state == 1) m_state |= NTFS_STATE_VOLUME_DIRTY | NTFS_STATE_DIRTY_ON_DISK;
        if (st == api::OK && state == 2) m_state &= ~(NTFS_STATE_VOLUME_DIRTY | NTFS_STATE_DIRTY_ON_DISK);
        // $Volume is record 3 of the $MFT, among the records $MFTMirr repeats, so the mirror is
        // rewritten after the change.
        if (st == api::OK) st = RefreshMftMirror();
    }
    const api::status_t end = EndUpdate();
    if (st) return API_ERR(m_log, st);
    return end ? API_ERR(m_log, end) : api::OK;
}

// Opens a directory or file object by $MFT record number. The other two arguments are ignored. A
// number that is out of range or not in use gives ERR_NOFILEEXISTS even when out is null; a null
// out is an error only for a record that exists.
api::status_t CFileSystemNtfs::OpenById(uint64_t* id, uint32_t, uint16_t*, CFSObject** out) {
    if (out) *out = nullptr;
    if (!id) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Record numbers count from 0: the records in use end below m_mftRecordsInUse.
    if (*id >= m_mftRecordsInUse) return api::ERR_NOFILEEXISTS;
    api::status_t st;
    CFileRecord* r = TakeRecord(static_cast<uint32_t>(*id), &st);
    if (!r) return st;
    // A number below the bound may still belong to a freed record, so the header's own flag
    // decides.
    const bool inUse = NtfsGet16(r->GetBase()->GetBuffer() + NTFS_REC_FLAGS) & NTFS_REC_IN_USE;
    if (!inUse) {
        r->Release();
        return api::ERR_NOFILEEXISTS;
    }
    if (!out) {
        r->Release();
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    if (r->IsDirectory()) {
        CDirNtfs* dir = nullptr;
        st = CDirNtfs::Create(this, nullptr, r, nullptr, false, &dir);
        *out = dir;
    } else {
        st = CDirNtfs::OpenFileObject(this, nullptr, r, nullptr, out);
    }
    r->Release();
    return st;
}

// Builds the path backwards, from the given name up through its parents to the root. The caller
// receives a zero-terminated buffer from m_memMgr, with a length that leaves out the terminator.
// On failure both outputs stay empty.
api::status_t CFileSystemNtfs::GetFullName(api::IMessage* sink, const uint8_t* fileName, uint32_t fileNameLength,
                                           char** path, uint64_t* length) {
    *path = nullptr;
    *length = 0;
    CRangeList visited(m_memMgr);
    char* built = nullptr;
    uint64_t builtLength = 0;
    CFileRecord* holder = nullptr;
    api::status_t st = api::OK;
    auto fail = [&](api::status_t status) {
        if (built) m_memMgr->Free(built);
        if (holder) holder->Release();
        return status;
    };
    for (;;) {
        // The fixed part is checked first because the name length byte lies inside it. That count
        // is one byte, so at most 255 units go into name.
        if (fileNameLength < NTFS_FN_NAME || NTFS_FN_NAME + 2u * fileName[NTFS_FN_NAME_LENGTH] > fileNameLength)
            return fail(API_ERR(m_log, api::ERR_INCONSISTENT));
        const uint32_t units = fileName[NTFS_FN_NAME_LENGTH];
        uint16_t name[255];
        for (uint32_t i = 0; i < units; ++i) name[i] = NtfsGet16(fileName + NTFS_FN_NAME + 2 * i);
        char text[257] = {};
        uint64_t n = 0;
        if (!m_strMgr || m_strMgr->Convert(api::ENC_UTF16, name, units, api::ENC_UTF8, text, 257, &n) != api::OK || n == 0) {
            if (m_strMgr && m_log) m_log->Print(api::LOG_W, 0, "Impossible to convert name with supplied string manager");
            // When conversion fails or yields nothing, the low byte of each unit stands in, so the
            // path still gets a component.
            for (n = 0; n < units; ++n) text[n] = static_cast<char>(name[n] & 0xFF);
        }
        if (n > 256) n = 256;
        // The two extra bytes are the slash and the terminator. Putting "docs" (n = 4) before
        // "/b.txt" (6) allocates 12 bytes, holds "/docs/b.txt" and makes builtLength 11.
        char* next = static_cast<char*>(m_memMgr->Alloc(builtLength + n + 2, 0));
        if (!next) return fail(API_ERR(m_log, api::ERR_NOMEMORY));
        next[0] = '/';
        std::memcpy(next + 1, text, n);
        if (builtLength) std::memcpy(next + 1 + n, built, builtLength);
        next[builtLength + n + 1] = 0;
        if (built) m_memMgr->Free(built);
        built = next;
        builtLength += n + 1;
        // Takes the low 32 bits of the parent reference; the sequence number in its top 16 bits is
        // not compared. Record 5 is the root directory, which adds no name of its own. The parent
        // must be read before holder is released, as fileName may point into that record.
        const uint32_t parent = NtfsGet32(fileName + NTFS_FN_PARENT);
        if (parent == 5) break;
        // Damaged parent links could loop without end. If 40 names 41 as its parent and 41 names
        // 40, the walk stops when one of them comes up a second time.
        if (visited.Contains(parent)) {
            if (sink) (void)sink->Ask(0, "Cycled directory found!. Use chkdsk /f for this volume!");
            return fail(API_ERR(m_log, api::ERR_INCONSISTENT));
        }
        if (!visited.Add(parent, 1)) return fail(API_ERR(m_log, api::ERR_NOMEMORY));
        if (holder) holder->Release();
        holder = TakeRecord(parent, &st);
        if (!holder) return fail(st);
        const uint8_t* value = holder->GetParentName(0);
        if (!value) return fail(API_ERR(m_log, api::ERR_INCONSISTENT));
        // The value lies in a resident header of at least 68 bytes (GetParentName's rule).
        fileName = value;
        // The length is derived from the value's own name count, so the check at the top of the
        // loop holds. The holder stays taken until the next parent number has been read.
        fileNameLength = NTFS_FN_NAME + 2u * value[NTFS_FN_NAME_LENGTH];
    }
    if (holder) holder->Release();
    *path = built;
    *length = builtLength;
    return api::OK;
}

// Fills info from the directory entry alone, without opening the record, so sizes and times are
// the copies kept in the file-name key.
api::status_t CFileSystemNtfs::GetEntryInfo(const uint8_t* entry, FSObjectInfo* info) {
    const uint32_t keyLength = NtfsGet16(entry + NTFS_IE_KEY_LENGTH);
    // Only file-name keys carry the information.
    if (keyLength < 68) return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint8_t* key = entry + NTFS_IE_KEY;
    const uint64_t reference = NtfsGet64(entry + NTFS_IE_REFERENCE);
    // The low part of the reference is the record number and the top 16 bits are the sequence
    // number: 0x0003000000000029 gives id 0x29 and fsSpecific 3.
    info->id = static_cast<uint32_t>(reference);
    info->fsSpecific = static_cast<uint16_t>(reference >> 48);
    info->linkCount = 1;
    info->owner = info->group = info->device = 0;
    info->creationTime = NtfsGet64(key + 8);
    info->accessTime = NtfsGet64(key + 0x20);
    info->writeTime = NtfsGet64(key + 0x10);
    info->changeTime = NtfsGet64(key + 0x18);
    info->allocatedSize = NtfsGet64(key + 0x28);
    info->dataSize = NtfsGet64(key + 0x30);
    const uint32_t attributes = NtfsGet32(key + 0x38);
    info->fsFlags = attributes;
    // File-name keys mark a directory with 0x10000000, which becomes the usual 0x10. The mask
    // drops a stored 0x10, so only the high bit decides: 0x10000020 becomes 0x30.
    info->attributes = (attributes & 0xCFEF) | ((attributes & 0x10000000) ? 0x10 : 0);
    info->mode = 0;
    // Interix stores sockets and fifos as tiny system files. The system bit must be set, and only
    // read-only and archive may accompany it. One byte means a socket (octal mode 140644) and zero
    // bytes a fifo (010644); for other sizes mode stays 0.
    if (!(attributes & 0x400) && (attributes & ~0x21u) == 4) {
        if (info->dataSize == 1 || info->dataSize == 0) {
            info->mode = info->dataSize == 1 ? 0xC1A4 : 0x11A4;
            info->attributes |= 0x8000000;
            if (m_log) m_log->Print(api::LOG_I, 4, info->dataSize == 1 ? "r=%x: socket" : "r=%x: fifo", static_cast<uint32_t>(info->id));
        }
    }
    return api::OK;
}

} // namespace VORN
