/*
 * Presents a Unix inode as a file object: reading, writing, sizing, extended attributes, link
 * targets and block mapping. Calls check their arguments and m_inode, then pass the work to the
 * inode, while the volume answers whether writing is allowed and how large a block is. Init must
 * supply the inode first, and the object holds one reference to it until destruction. ReadLink is
 * built on Read, and Allocate calls GetMap repeatedly until the range is covered.
 */
#include "fslib/unixfile.h"
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/unixfs.h"
#include "fslib/unixinode.h"

namespace VORN {

api::ILog* CUnixFile::GetLog() const { return m_volume ? m_volume->GetLog() : nullptr; }

CUnixFile::~CUnixFile() {
    if (m_inode) m_inode->Release();
    m_inode = nullptr;
}

// Takes over the caller's reference to inode, even on failure: it is released at once when the
// volume is unusable, otherwise kept in m_inode for the destructor. A null inode makes the
// superblock look it up by id.
api::status_t CUnixFile::Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                              uint32_t length) {
    if (!m_volume || !m_volume->GetSuperBlock()) {
        if (inode) inode->Release();
        return API_ERR(GetLog(), api::ERR_INVALIDARG);
    }
    if (m_inode) m_inode->Release();
    m_inode = inode;
    if (!m_inode)
        if (api::status_t st = m_volume->GetSuperBlock()->GetInode(id, false, &m_inode)) return API_ERR(GetLog(), st);
    if (api::status_t st = CFSObject::Init(parent, encoding, name, FS_KIND_FILE, length, 0, nullptr, 0))
        return API_ERR(GetLog(), st);
    return api::OK;
}

uint64_t CUnixFile::GetId() { return m_inode ? m_inode->GetId() : 0; }

api::status_t CUnixFile::GetInfo(FSObjectInfo* info) {
    if (!info || !m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (api::status_t st = m_inode->GetInfo(info)) return API_ERR(GetLog(), st);
    if (m_inode->HasInlineData()) info->attributes |= FS_ATTR_RESIDENT;
    return CFSObject::GetInfo(info);
}

api::status_t CUnixFile::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    if (!info || !m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // The size is changed first, so a failed resize returns before the other fields reach the
    // inode.
    if (present & FS_SET_DATASIZE)
        if (api::status_t st = SetSize(&info->dataSize, nullptr, nullptr)) return API_ERR(GetLog(), st);
    return m_inode->SetInfo(m_volume, info, present);
}

api::status_t CUnixFile::Flush(uint32_t release) {
    const api::status_t st = m_inode ? m_inode->Flush() : api::OK;
    // The object may be gone after this call, so the status was saved beforehand and the caller
    // must not use the object again, whatever is returned.
    if (release) Destroy();
    return st;
}

api::status_t CUnixFile::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    return m_inode ? m_inode->ListEa(buffer, size, used) : api::ERR_INVALIDARG;
}

api::status_t CUnixFile::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                               uint64_t* outSize) {
    return m_inode ? m_inode->GetEa(name, nameLength, buffer, size, outSize) : api::ERR_INVALIDARG;
}

api::status_t CUnixFile::SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                               uint32_t flags) {
    return m_inode ? m_inode->SetEa(name, nameLength, value, valueLength, flags) : api::ERR_INVALIDARG;
}

api::status_t CUnixFile::GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) {
    if (!m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    const uint64_t size = m_inode->GetSize();
    if (dataSize) *dataSize = size;
    if (validSize) *validSize = size;
    if (allocatedSize) *allocatedSize = m_inode->GetAllocatedBytes();
    if (api::ILog* log = GetLog())
        log->Print(api::LOG_T, 6, "CUnixFile::GetSize: BytesPerFile = %llx bytes", static_cast<unsigned long long>(size));
    return api::OK;
}

api::status_t CUnixFile::SetSize(const uint64_t* dataSize, const uint64_t*, const uint64_t*) {
    if (!dataSize || !m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (api::ILog* log = GetLog())
        log->Print(api::LOG_T, 6, "CUnixFile::SetSize: BytesPerFile = 0x%llx bytes",
                   static_cast<unsigned long long>(*dataSize));
    if (api::status_t st = m_inode->SetSize(*dataSize)) return API_ERR(GetLog(), st);
    return api::OK;
}

api::status_t CUnixFile::Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) {
    if (!offset || !transferred || !m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    *transferred = 0;
    const uint64_t size = m_inode->GetSize();
    if (*offset >= size || length == 0) return api::OK;
    // Reads are cut at the end of the file: at size 100, offset 90 and length 20, n becomes 10.
    // The test above keeps the subtraction from wrapping, and comparing lengths avoids adding
    // offset and length, which could overflow.
    const uint64_t n = length < size - *offset ? length : size - *offset;
    if (!buffer) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    return m_inode->ReadWrite(*offset, transferred, buffer, n, false, 0);
}

api::status_t CUnixFile::Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) {
    if (!offset || !transferred || !m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    *transferred = 0;
    if (m_volume->IsReadOnly()) return API_ERR(GetLog(), api::ERR_WRITEPROTECTED);
    // A zero length succeeds before the buffer check, so null is acceptable there. Unlike in Read,
    // the length is not cut to the file size.
    if (length == 0) return api::OK;
    if (!buffer) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (api::status_t st = m_inode->ReadWrite(*offset, transferred, const_cast<void*>(buffer), length, true, 0))
        return API_ERR(GetLog(), st);
    return api::OK;
}

// The target comes back without a terminator, and one longer than size is cut without an error, so
// a returned length equal to size may mean truncation.
api::status_t CUnixFile::ReadLink(void* buffer, uint64_t size, uint64_t* length) {
    if (!buffer || size == 0 || !m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if ((m_inode->GetMode() & UNIX_MODE_TYPE) != UNIX_MODE_SYMLINK) return API_ERR(GetLog(), api::ERR_WRONGOBJECTKIND);
    const uint64_t zero = 0;
    uint64_t done = 0;
    if (api::status_t st = Read(&zero, &done, buffer, size)) return API_ERR(GetLog(), st);
    if (length) *length = done;
    return api::OK;
}

api::status_t CUnixFile::GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    if (!map || !offset || !length || !m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    const bool allocate = (flags & FS_GETMAP_ALLOCATE) != 0;
    if (allocate && m_volume->IsReadOnly()) return API_ERR(GetLog(), api::ERR_WRITEPROTECTED);
    if ((m_inode->GetMode() & UNIX_MODE_TYPE) != UNIX_MODE_FILE) return API_ERR(GetLog(), api::ERR_WRONGOBJECTKIND);
    if (api::ILog* log = GetLog())
        log->Print(api::LOG_T, 6, "CUnixFile::GetMap: Vbo = 0x%llx, Bytes = 0x%llx, Flags = 0x%zx, mode = %s",
                   static_cast<unsigned long long>(*offset), static_cast<unsigned long long>(*length),
                   static_cast<size_t>(flags), allocate ? "alloc" : "read");
    // Both early returns set deviceOffset alone and leave the remaining fields as the caller
    // passed them. Allocate relies on its zeroed FsMapInfo to recognise these cases by a zero
    // length.
    if (m_inode->HasInlineData()) {
        map->deviceOffset = FS_MAP_INLINE;
        return api::OK;
    }
    if (m_inode->IsCompressed()) {
        map->deviceOffset = FS_MAP_COMPRESSED;
        return api::OK;
    }
    map->deviceOffset = 0;
    map->length = 0;
    map->flags = 0;
    const uint64_t bs = m_volume->GetBlockSize();
    if (bs == 0) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // With 4096-byte blocks, offset 5000 and length 5000 give inBlock 904, first 1 and count 1 +
    // (904 + 904 + 4095) / 4096 = 2, which covers blocks 1 and 2.
    const uint64_t inBlock = *offset % bs;
    const uint64_t first = *offset / bs;
    // (bytes + B - 1 + in-block offset) / B without overflowing for huge counts.
    const uint64_t count = *length / bs + (*length % bs + inBlock + bs - 1) / bs;
    // MapBlocks does not report here whether it took new blocks, so a drop in the volume's free
    // count across the call stands for it.
    const uint64_t freeBefore = allocate ? m_volume->GetFreeBlocks() : 0;
    uint64_t device = 0, run = 0;
    if (api::status_t st = m_inode->MapBlocks(first, count, &device, &run, allocate)) return API_ERR(GetLog(), st);
    if (allocate && m_volume->GetFreeBlocks() < freeBefore) map->flags |= FS_MAP_ALLOCATED;
    if (run == 0) {
        // Nothing mapped there: no device extent and no length.
        map->deviceOffset = FS_MAP_HOLE;
    } else {
        // A run can have a length and still be a hole, marked by device block 0 or all ones.
        // Continuing the example, device block 100 with a run of 2 gives offset 904 + 409600 =
        // 410504 and length 8192 - 904 = 7288, then cut to the requested 5000.
        map->deviceOffset = device == 0 || device == ~0ull ? FS_MAP_HOLE : static_cast<int64_t>(inBlock + bs * device);
        map->length = bs * run - inBlock;
        if (*length && *length < map->length) map->length = *length;
    }
    map->size1 = map->size2 = m_inode->GetSize();
    if (api::ILog* log = GetLog())
        log->Print(api::LOG_T, 6, "CUnixFile::GetMap:MapInfo: Lbo=0x%llx, Len=0x%llx, Flags=0x%zx",
                   static_cast<unsigned long long>(map->deviceOffset), static_cast<unsigned long long>(map->length),
                   static_cast<size_t>(map->flags));
    return api::OK;
}

// Asks GetMap for the rest of the range until it is covered, since one call returns a single run.
// On failure map still receives the number of bytes obtained so far, and blocks already allocated
// are not given back here.
api::status_t CUnixFile::Allocate(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    if (!offset || !length || !m_inode) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // Keeps both offset + done and the end computed later within 64 bits.
    if (*length > ~0ull - *offset) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    uint64_t done = 0;
    int64_t firstDevice = FS_MAP_HOLE;
    api::status_t failure = api::OK;
    while (done < *length) {
        FsMapInfo run{};
        const uint64_t at = *offset + done;
        const uint64_t rest = *length - done;
        if (api::status_t st = GetMap(&at, &rest, FS_GETMAP_ALLOCATE, &run)) {
            failure = st;
            break;
        }
        if (done == 0) firstDevice = run.deviceOffset;
        if (run.length == 0) {
            // Data kept in the inode or compressed have nothing to allocate;
            // anything else that maps no bytes could not get space.
            if (run.deviceOffset != FS_MAP_INLINE && run.deviceOffset != FS_MAP_COMPRESSED)
                failure = api::ERR_FS_NOCLUSTERS;
            break;
        }
        done += run.length;
    }
    if (map) {
        map->deviceOffset = firstDevice;
        map->length = done;
    }
    // A range that could not be mapped is reported, and the size is left
    // alone: the caller must not take space it did not get.
    if (failure) return API_ERR(GetLog(), failure);
    const uint64_t end = *offset + *length;
    if (m_inode->GetSize() >= end) return api::OK;
    if (flags & UNIX_ALLOCATE_KEEP_SIZE) {
        // The file keeps its visible size, and the pending size records how far the allocation
        // reaches. While that size is unsettled it is only raised here, so a smaller later request
        // does not lower it.
        if (m_inode->IsSizeSettled() || m_inode->GetPendingSize() < end) m_inode->SetPendingSize(end);
        return api::OK;
    }
    if (api::status_t st = m_inode->SetSize(end)) return API_ERR(GetLog(), st);
    return api::OK;
}

} // namespace VORN
