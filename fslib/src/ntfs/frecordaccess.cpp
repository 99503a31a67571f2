// Attribute values of a file record reached by type and name: read, sized,
// resized and mapped through the cached attribute objects.
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"

namespace VORN {

// Gives callers access to attribute values by type and name, without handling headers. Each public
// path opens the attribute through OpenAttribute, which may return an object already cached in the
// file record, so nothing here frees it. Resident attributes take their sizes from the value
// length in the header, nonresident ones from the size fields and the run allocation. After a
// resize of the unnamed data, the new sizes are passed on to the standard information update.
api::status_t CFileRecord::ReadAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                         const uint16_t* instance, uint64_t* offset, void* buffer, uint64_t length,
                                         uint64_t* read) {
    *read = 0;
    CAttribute* a = nullptr;
    if (api::status_t st = OpenAttribute(&a, type, name, nameLength, instance, false)) return st;
    if (api::status_t st = a->Read(offset, buffer, length, read)) return st;
    *offset += *read;
    return api::OK;
}

api::status_t CFileRecord::GetAttributeSizes(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                             uint64_t* dataSize, uint64_t* validSize, uint64_t* allocated) {
    CAttribute* a = nullptr;
    if (api::status_t st = OpenAttribute(&a, type, name, nameLength, nullptr, false)) return st;
    const uint8_t* h = a->GetHeader();
    if (a->IsResident()) {
        const uint32_t length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
        if (dataSize) *dataSize = length;
        if (validSize) *validSize = length;
        // Resident values occupy multiples of 8 bytes in the record: a length of 13 reports 16,
        // and 0 stays 0.
        if (allocated) *allocated = (length + 7) & ~uint64_t{7};
    } else {
        if (dataSize) *dataSize = NtfsGet64(h + NTFS_AH_DATA_SIZE);
        if (validSize) *validSize = NtfsGet64(h + NTFS_AH_INIT_SIZE);
        if (allocated) *allocated = a->GetTotalAllocated();
    }
    return api::OK;
}

api::status_t CFileRecord::SetAttributeSize(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                            const uint16_t* instance, uint64_t dataSize, const uint64_t* validSize,
                                            uint64_t* totalAllocated) {
    CAttribute* a = nullptr;
    // An attribute is created just for growth and when no particular instance was asked for, since
    // a new header could not be expected to match a given one.
    const bool create = instance == nullptr && dataSize != 0;
    api::status_t st = OpenAttribute(&a, type, name, nameLength, instance, create);
    // Shrinking a missing attribute to nothing already holds, so it counts as success.
    if (st == api::ERR_NOFILEEXISTS && dataSize == 0) return api::OK;
    if (st) return st;
    uint64_t total = 0;
    if ((st = a->SetSizeEx(dataSize, validSize, &total, false, false))) return st;
    if (totalAllocated) *totalAllocated = total;
    // Named streams and other types stop here; just the unnamed data stream has its sizes recorded
    // for the file as a whole.
    if (type != 0x80 || nameLength != 0) return api::OK;
    return StoreDataSizes(a, nullptr);
}

api::status_t CFileRecord::StoreDataSizes(CAttribute* data, const uint32_t* attributes) {
    const uint8_t* h = data->GetHeader();
    uint64_t size = 0, allocated = 0;
    if (data->IsResident()) {
        size = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
        allocated = (size + 7) & ~uint64_t{7};
    } else {
        size = NtfsGet64(h + NTFS_AH_DATA_SIZE);
        allocated = data->GetTotalAllocated();
    }
    NtfsStandardInfoUpdate u;
    // The update carries pointers to these locals, so they are good just for the call below. A
    // null attributes pointer is passed through as it is.
    u.dataSize = &size;
    u.allocatedSize = &allocated;
    u.attributes = attributes;
    return SetStandardInfo(u);
}

api::status_t CFileRecord::MapAttribute(uint32_t type, const uint16_t* name, uint32_t nameLength,
                                        const uint16_t* instance, uint64_t offset, uint64_t length, uint32_t flags,
                                        FsMapInfo* out) {
    CAttribute* a = nullptr;
    if (api::status_t st = OpenAttribute(&a, type, name, nameLength, instance, false)) return st;
    if (api::status_t st = a->Map(offset, length, flags, out)) return st;
    // Mapping with allocation can change the runs, so the attribute is saved before success is
    // reported. If saving fails, out has already been filled.
    return (flags & NTFS_MAP_ALLOCATE) ? a->Save(this) : api::OK;
}

} // namespace VORN
