// What a shared catalog record does to its forks and fields on behalf of the
// objects open on it: resizing with the valid length, applying object
// information, and mapping fork offsets to the device.
#include <cstring>
#include "api/trace.h"
#include "fslib/hfs.h"
#include "fslib/hfsrecord.h"

namespace VORN {

namespace {

constexpr uint32_t kForceSize = 0x800;
constexpr uint16_t kTypeMask = 0130000;
constexpr uint16_t kDeviceType = 0020000;

uint64_t BlocksFor(uint64_t bytes, uint32_t blockSize) { return (bytes + blockSize - 1) / blockSize; }

} // namespace

api::status_t CHfsFileRecord::SetForkSize(int32_t fork, bool force, uint64_t size, const uint64_t* validLength,
                                          uint64_t* allocated) {
    if (IsFolder()) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (fork != 0 && !m_rsrcRuns) {
        if (api::status_t st = CreateResourceRuns()) return st;
    }
    HfsForkData* f = ForkData(fork);
    const uint32_t bs = m_volume->Header()->blockSize;
    uint64_t valid = validLength ? *validLength : ValidLength(fork);
    if (valid > size) valid = size;
    // The disk keeps no valid length: what reads as zeros now must be zeros
    // there once the record is gone.
    const bool zeroLater = !validLength && !force && size > f->logicalSize && valid < size;
    const bool same = size == f->logicalSize && (force || f->totalBlocks <= BlocksFor(size, bs));
    if (!same) {
        const uint8_t type = fork == 0 ? HFS_FORK_DATA : HFS_FORK_RESOURCE;
        const uint8_t preallocated = fork == 0 ? HFS_RO_PREALLOC_DATA : HFS_RO_PREALLOC_RSRC;
        // Under a journal each step is one transaction of at most 100 MiB.
        const uint64_t step = (HFS_TRANSACTION_STEP + bs - 1) / bs * bs;
        for (;;) {
            const uint64_t current = f->logicalSize;
            uint64_t next = size;
            if (m_volume->JournalActive()) {
                if (size > current && size - current > step) next = current + step;
                else if (size < current && current - size > step) next = current - step;
            }
            // Each step's transaction writes the record with that step's
            // size: the record leaves the dirty list with every commit.
            MarkDirty();
            uint32_t kept = 0;
            uint64_t target = next;
            if (api::status_t st = m_volume->ResizeFork(ForkRuns(fork), f, type, Id(), &target,
                                                        force ? HFS_RESIZE_KEEP : HFS_RESIZE_FREE, &kept)) {
                // A shrink stopped half-way leaves the fork shorter: bytes past
                // its end are gone and must not read back once it grows.
                if (ValidLength(fork) > f->logicalSize) ValidLength(fork) = f->logicalSize;
                // A grow whose transaction could not end stands when the
                // journal carries it on: its new part reads as zeros, and
                // must be zeros on the disk too.
                if (!force && f->logicalSize > current && ValidLength(fork) < f->logicalSize)
                    m_flags |= fork == 0 ? HFS_RO_ZERO_DATA : HFS_RO_ZERO_RSRC;
                return API_ERR(m_volume->GetLog(), st);
            }
            if (kept || f->totalBlocks > BlocksFor(f->logicalSize, bs)) m_flags |= preallocated;
            else m_flags &= uint8_t(~preallocated);
            if (next == size) break;
        }
    }
    ValidLength(fork) = valid;
    if (zeroLater) m_flags |= fork == 0 ? HFS_RO_ZERO_DATA : HFS_RO_ZERO_RSRC;
    if (allocated) *allocated = uint64_t(f->totalBlocks) * bs;
    return api::OK;
}

api::status_t CHfsFileRecord::SetInfo(int32_t fork, const FSObjectInfo* info, uint32_t mask) {
    if (!info) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    if (m_volume->IsReadOnly()) return API_ERR(m_volume->GetLog(), api::ERR_WRITEPROTECTED);
    const bool file = !IsFolder();
    if ((mask & FS_SET_DATASIZE) && file) {
        if (api::status_t st = SetForkSize(fork, (mask & kForceSize) != 0, info->dataSize, &info->validSize, nullptr))
            return st;
    }
    // Dates and permissions sit at the same offsets in both record kinds.
    HfsCatalogFolder& r = m_rec.folder;
    bool changed = false;
    auto update32 = [&](uint32_t& field, uint32_t value) {
        if (field != value) {
            field = value;
            changed = true;
        }
    };
    auto update8 = [&](uint8_t& field, uint8_t value) {
        if (field != value) {
            field = value;
            changed = true;
        }
    };
    m_volume->BeginTransaction();
    if ((mask & FS_SET_FLAGS) && file) {
        update8(r.permissions.adminFlags, uint8_t(info->fsFlags >> 16));
        update8(r.permissions.ownerFlags, uint8_t(info->fsFlags));
    }
    if (mask & FS_SET_WRITETIME) update32(r.contentModDate, HfsTimeToDate(info->writeTime));
    if (mask & FS_SET_CREATETIME) update32(r.createDate, HfsTimeToDate(info->creationTime));
    if (mask & FS_SET_ACCESSTIME) update32(r.accessDate, HfsTimeToDate(info->accessTime));
    if (mask & FS_SET_CHANGETIME) update32(r.attributeModDate, HfsTimeToDate(info->changeTime));
    if (mask & FS_SET_OWNER) {
        update32(r.permissions.ownerID, info->owner);
        update32(r.permissions.groupID, info->group);
        if (r.permissions.fileMode != info->mode) {
            r.permissions.fileMode = info->mode;
            changed = true;
        }
        if ((info->mode & kTypeMask) == kDeviceType) update32(r.permissions.special, info->device);
    }
    api::status_t st = api::OK;
    if (changed) {
        MarkDirty();
        st = Flush(false);
    }
    if (st) {
        m_volume->AbortTransaction();
        return API_ERR(m_volume->GetLog(), st);
    }
    return m_volume->EndTransaction();
}

api::status_t CHfsFileRecord::MapFork(int32_t fork, uint64_t offset, uint64_t length, uint32_t flags, FsMapInfo* map) {
    if (!map || IsFolder()) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
    std::memset(map, 0, sizeof(*map));
    if (fork != 0 && !m_rsrcRuns) {
        if (api::status_t st = CreateResourceRuns()) return st;
    }
    HfsForkData* f = ForkData(fork);
    const uint32_t bs = m_volume->Header()->blockSize;
    // A caller that maps the fork writes the device itself: the bytes above
    // the valid length are its own, not zeros for the last close.
    m_flags &= uint8_t(~(fork == 0 ? HFS_RO_ZERO_DATA : HFS_RO_ZERO_RSRC));
    if (flags & FS_GETMAP_ALLOCATE) {
        if (length > ~0ull - offset) return API_ERR(m_volume->GetLog(), api::ERR_INVALIDARG);
        if (offset + length > f->logicalSize) {
            if (api::status_t st = SetForkSize(fork, true, offset + length, nullptr, nullptr)) return st;
            map->flags = FS_MAP_ALLOCATED;
        }
    }
    map->size1 = uint64_t(f->totalBlocks) * bs;
    const uint64_t block = offset / bs;
    if (block >= f->totalBlocks) {
        map->deviceOffset = FS_MAP_HOLE;
        return api::OK;
    }
    CRunList* runs = ForkRuns(fork);
    uint32_t lcn = 0, left = 0, runVcn = 0;
    uint64_t index = 0;
    if (!runs->Lookup(uint32_t(block), &lcn, &left, &index, &runVcn)) {
        const uint8_t type = fork == 0 ? HFS_FORK_DATA : HFS_FORK_RESOURCE;
        if (api::status_t st =
                m_volume->Forks()->LoadExtents(runs, f, type, Id(), uint32_t(block), &lcn, &left, nullptr, nullptr))
            return API_ERR(m_volume->GetLog(), st);
        if (!runs->Lookup(uint32_t(block), &lcn, &left, &index, &runVcn))
            return API_ERR(m_volume->GetLog(), api::ERR_INCONSISTENT);
    }
    if (!left) return API_ERR(m_volume->GetLog(), api::ERR_INCONSISTENT);
    const uint64_t within = offset % bs;
    map->deviceOffset = int64_t(uint64_t(lcn) * bs + within);
    map->length = uint64_t(left) * bs - within;
    map->runOffset = (block - runVcn) * bs + within;
    return api::OK;
}

} // namespace VORN
