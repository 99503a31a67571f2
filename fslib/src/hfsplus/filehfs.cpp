// HFS+ file objects: one per open fork of a shared record object; sizes,
// reads and writes go through the volume's fork operations.
#include <cstring>
#include "api/trace.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"

namespace VORN {

// Gives callers sizes, byte reads and writes, attributes and block mapping for the data fork (fork
// 0) or the resource fork (any other value). The object holds no file state of its own: fork
// sizes, run lists and valid lengths live in the record, so objects open on the same record see
// each other's changes. Init has to succeed before resource fork I/O, since it creates the run
// list that Runs() hands out. Write may grow the fork through SetSize, zeroes any gap above the
// valid length, then writes the data.
CFileHfs::CFileHfs(api::IMemoryManager* mm, CFileSystemHfs* volume, CHfsFileRecord* record, int32_t fork,
                   uint32_t openId)
    : CFile(mm), m_volume(volume), m_record(record), m_fork(fork), m_openId(openId) {}

// Gives back this object's reference; the record is freed only when the count reaches zero.
CFileHfs::~CFileHfs() { CHfsFileRecord::Release(m_record); }

api::status_t CFileHfs::Init(CDir* parent) {
    if (m_fork != 0) {
        if (api::status_t st = m_record->CreateResourceRuns()) return st;
    }
    const HfsCatalogKey* key = m_record->Key();
    return CFSObject::Init(parent, api::ENC_UTF16, key->name, FS_KIND_FILE, key->nameLength, 0, nullptr, 0);
}

HfsForkData* CFileHfs::ForkData() {
    return m_fork == 0 ? &m_record->Record()->file.dataFork : &m_record->Record()->file.resourceFork;
}

CRunList* CFileHfs::Runs() { return m_fork == 0 ? m_record->DataRuns() : m_record->ResourceRuns(); }

api::status_t CFileHfs::GetInfo(FSObjectInfo* info) {
    if (!m_volume->RecordToInfo(m_record->Record(), m_record->Key(), m_fork == 0 ? 1 : 3, info))
        return API_ERR(m_volume->GetLog(), api::ERR_INCONSISTENT);
    // The valid length exists only in memory, so it comes from the shared record.
    info->validSize = m_fork == 0 ? m_record->m_validData : m_record->m_validRsrc;
    return api::OK;
}

api::status_t CFileHfs::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    return m_record->SetInfo(m_fork, info, present);
}

uint64_t CFileHfs::GetId() { return m_record->Id(); }

uint64_t CFileHfs::GetParentId(uint32_t linkIndex) {
    if (linkIndex != 0) return ~0ull;
    // When the file was opened through a link, the parent comes from that link's own key, or from
    // the record's key if no such link record is loaded.
    const CHfsFileRecord* named = m_openId != m_record->Id() ? m_record->FindLinkRecord(m_openId) : nullptr;
    if (!named) named = m_record;
    const HfsCatalogKey* key = const_cast<CHfsFileRecord*>(named)->Key();
    return key ? key->parentID : ~0ull;
}

api::status_t CFileHfs::Flush(uint32_t release) {
    // Runs while this object's reference still counts: the record recognises its last user by a
    // count of 1.
    const api::status_t st = m_record->Flush(release != 0);
    if (release) Destroy();
    return st;
}

api::status_t CFileHfs::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    return m_volume->ListEa(m_record, buffer, size, used);
}

api::status_t CFileHfs::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                              uint64_t* outSize) {
    return m_volume->GetEa(m_record, name, nameLength, buffer, size, outSize);
}

api::status_t CFileHfs::SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                              uint32_t flags) {
    return m_volume->SetEa(m_record, name, nameLength, value, valueLength, flags);
}

api::status_t CFileHfs::ReadLink(void* buffer, uint64_t size, uint64_t* length) {
    const uint64_t zero = 0;
    uint64_t done = 0;
    const api::status_t st = Read(&zero, &done, buffer, size);
    if (length) *length = done;
    return st;
}

api::status_t CFileHfs::GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) {
    const HfsForkData* f = ForkData();
    if (dataSize) *dataSize = f->logicalSize;
    // Can exceed the size rounded up to blocks, because preallocated blocks are counted too.
    if (allocatedSize) *allocatedSize = uint64_t(f->totalBlocks) * m_volume->Header()->blockSize;
    if (validSize) *validSize = m_fork == 0 ? m_record->m_validData : m_record->m_validRsrc;
    return api::OK;
}

api::status_t CFileHfs::SetSize(const uint64_t* dataSize, const uint64_t*, const uint64_t* validSize) {
    if (!dataSize) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (m_volume->IsReadOnly()) return API_ERR(m_volume->GetLog(), api::ERR_WRITEPROTECTED);
    // Without a valid length the record keeps its current one, cut to the new size.
    return m_record->SetForkSize(m_fork, false, *dataSize, validSize, nullptr);
}

api::status_t CFileHfs::GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    if (!offset || !length) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if ((flags & FS_GETMAP_ALLOCATE) && m_volume->IsReadOnly()) return API_ERR(m_volume->GetLog(), api::ERR_WRITEPROTECTED);
    return m_record->MapFork(m_fork, *offset, *length, flags, map);
}

api::status_t CFileHfs::Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) {
    if (transferred) *transferred = 0;
    const HfsForkData* f = ForkData();
    if (*offset >= f->logicalSize) return api::OK;
    if (length > f->logicalSize - *offset) length = f->logicalSize - *offset;
    // ForkIo takes a 32-bit count, so a longer request ends as a short read and the caller must go
    // by the transferred count.
    if (length > 0xFFFFFFFFu) length = 0xFFFFFFFFu;
    const uint64_t valid = m_fork == 0 ? m_record->m_validData : m_record->m_validRsrc;
    // Only bytes below the valid length come from the device. With size 10000, valid length 6000,
    // offset 5000 and length 4000, 1000 bytes are read and 3000 zeroed.
    uint64_t readable = *offset < valid ? valid - *offset : 0;
    if (readable > length) readable = length;
    uint32_t done = 0;
    if (readable) {
        if (api::status_t st = m_volume->Forks()->ForkIo(Runs(), f, m_fork == 0 ? HFS_FORK_DATA : HFS_FORK_RESOURCE,
                                                        m_record->Id(), *offset, buffer, uint32_t(readable), &done,
                                                        false))
            return st;
    }
    // Bytes above the valid length read as zeros.
    std::memset(static_cast<uint8_t*>(buffer) + done, 0, size_t(length - done));
    if (transferred) *transferred = length;
    return api::OK;
}

api::status_t CFileHfs::Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) {
    if (transferred) *transferred = 0;
    if (m_volume->IsReadOnly()) return API_ERR(m_volume->GetLog(), api::ERR_WRITEPROTECTED);
    if (length > 0xFFFFFFFFu) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    HfsForkData* f = ForkData();
    const uint8_t type = m_fork == 0 ? HFS_FORK_DATA : HFS_FORK_RESOURCE;
    if (*offset + length > f->logicalSize) {
        const uint64_t end = *offset + length;
        // Grows first so the blocks exist; the valid length stays put, which lets the gap check
        // below see the new part.
        if (api::status_t st = SetSize(&end, nullptr, nullptr)) return st;
    }
    uint64_t& valid = m_fork == 0 ? m_record->m_validData : m_record->m_validRsrc;
    // Raising the valid length over unwritten bytes would expose old disk contents. With valid
    // length 4000 and offset 10000, 6000 zero bytes are written from 4000 on.
    if (valid < *offset) {
        if (api::status_t st = m_volume->Forks()->FillFork(Runs(), f, type, m_record->Id(), valid, *offset - valid, 0, 0))
            return st;
        // Set before the data write, so the zeroed gap stays valid even if that write fails.
        valid = *offset;
    }
    uint32_t done = 0;
    if (api::status_t st = m_volume->Forks()->ForkIo(Runs(), f, type, m_record->Id(), *offset,
                                                    const_cast<void*>(buffer), uint32_t(length), &done, true))
        return st;
    // Only ever raised here, and by the bytes actually written; a rewrite below the valid length
    // leaves it alone.
    if (valid < *offset + done) valid = *offset + done;
    m_record->MarkDirty();
    if (transferred) *transferred = done;
    return api::OK;
}

} // namespace VORN
