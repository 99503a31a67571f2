// exFAT file object: sizes, reads and writes around ValidDataLength,
// mapping, symbolic links and the life after an unlink.
#include <cstring>
#include "api/trace.h"
#include "fslib/exfatdir.h"

namespace VORN {

namespace {

// Metadata access needed under GetMap's no-metadata flag.
constexpr api::status_t kNeedsMetadata = api::status_t(0xA0001036);
// GetMap can honour this only for a deleted file with loaded runs, since a live file's entries
// come from its parent directory.
constexpr uint32_t kGetMapNoMetadata = 0x8;

} // namespace

// Both tree nodes are marked as unlinked at once, because the destructor unregisters them even if
// InitFile failed before registering them.
CFileExFat::CFileExFat(api::IMemoryManager* mm, CFileSystemExFat* volume) : CFile(mm) {
    m_state.volume = volume;
    m_state.runs.Init(mm, CRunList::NO_LIMIT);
    CRbTree::SetUnlinked(&m_state.reg64.node);
    CRbTree::SetUnlinked(&m_state.reg32.node);
    m_state.changed.object = this;
}

// The reg64 key is built on the place of the directory entry, so a deleted file no longer has a
// claim to it and its node is not unregistered here.
CFileExFat::~CFileExFat() {
    CFileSystemExFat* v = m_state.volume;
    if (v->GetLog()) v->GetLog()->Print(api::LOG_D1, 8, "~CFileExFat: r=%x", Id32());
    v->Unregister(&m_state.reg32, true);
    if (!m_state.isDeleted) v->Unregister(&m_state.reg64, false);
    CFileSystemExFat::RemoveChanged(&m_state.changed);
}

// Ties the object to its directory entry. The low 32 bits of id are the byte offset of the file
// entry in the parent directory. The allocated cluster count is derived from the data length, so
// no chain is read until LoadRuns needs it. The name is read before the object is registered, so
// an unreadable name leaves no trace in the trees.
api::status_t CFileExFat::InitFile(CDirExFat* parent, uint64_t id, const uint8_t*, const uint8_t* stream) {
    CFileSystemExFat* v = m_state.volume;
    m_state.reg64.object = m_state.reg32.object = this;
    m_state.reg64.key = id;
    m_state.reg32.key = v->NextId32();
    const uint64_t length = ExGet64(stream + EXFAT_SE_LENGTH);
    m_allocated = uint32_t((length + v->GetClusterSize() - 1) >> v->GetClusterShift());
    uint16_t* name = v->GetNameBuffer();
    const uint32_t n = parent->ReadName(id & 0xFFFFFFFF, name);
    if (!n) return API_ERR(v->GetLog(), api::ERR_INCONSISTENT);
    v->Register(&m_state.reg32, true);
    v->Register(&m_state.reg64, false);
    if (api::status_t st = Init(parent, 2, name, FS_KIND_FILE, n, 0, nullptr, 0)) return st;
    if (!v->IsQuiet() && v->GetLog())
        v->GetLog()->Print(api::LOG_T, 6, "CFileExFat: r=%x, %s", Id32(), v->NameToText(name, n, nullptr));
    return api::OK;
}

// Gives pointers to the file entry and to the stream entry that follows it 32 bytes later. For a
// live file they point into the parent's data, and dirty must be true before anything is changed
// through them. After an unlink they point to the 64-byte copy kept in the object, so the
// remaining methods work on deleted files too.
api::status_t CFileExFat::Entries(uint8_t** file, uint8_t** stream, bool dirty) {
    if (m_state.isDeleted) {
        *file = m_state.deleted;
        *stream = m_state.deleted + 32;
        return api::OK;
    }
    CDirExFat* parent = static_cast<CDirExFat*>(GetParentDir());
    if (!parent) return API_ERR(m_state.volume->GetLog(), api::ERR_NOTBELOWROOT);
    const uint64_t offset = GetId() & 0xFFFFFFFF;
    if (api::status_t st = parent->GetEntry(offset, dirty, file)) return st;
    return parent->GetEntry(offset + 32, dirty, stream);
}

// Reads the run list on first use. It works from a copy of the stream entry, so it does not rely
// on the parent's pointer while the FAT is being read.
api::status_t CFileExFat::LoadRuns() {
    if (m_runsLoaded) return api::OK;
    m_runsLoaded = 1;
    uint8_t *fe = nullptr, *se = nullptr;
    if (api::status_t st = Entries(&fe, &se, false)) return st;
    uint8_t stream[32];
    std::memcpy(stream, se, 32);
    return m_state.volume->LoadStreamRuns(stream, &m_state.runs);
}

// Must follow any change made through Entries, because the entry set carries a checksum over its
// contents that would no longer match. A deleted file has no entry set on disk, so there is
// nothing to do. Under write-through the directory is written at once.
api::status_t CFileExFat::StreamChanged() {
    if (m_state.isDeleted) return api::OK;
    CDirExFat* parent = static_cast<CDirExFat*>(GetParentDir());
    if (!parent) return api::ERR_NOTBELOWROOT;
    if (api::status_t st = parent->StoreChecksum(GetId() & 0xFFFFFFFF)) return st;
    if (m_state.volume->WriteThrough()) return parent->WriteDirectory();
    return api::OK;
}

// Sets the data length and valid length and brings clusters, FAT and stream entry into line. The
// new entry is prepared in a local copy and stored only after allocation and chain writing have
// succeeded, so the directory does not name clusters that were never obtained. valid null keeps
// the current valid length, cut to the new size. keepAllocation leaves surplus clusters in place
// when the size shrinks.
api::status_t CFileExFat::ChangeSize(uint64_t size, const uint64_t* valid, bool keepAllocation) {
    CFileSystemExFat* v = m_state.volume;
    uint8_t *fe = nullptr, *se = nullptr;
    if (api::status_t st = Entries(&fe, &se, false)) return st;
    uint8_t s[32], saved[32];
    std::memcpy(s, se, 32);
    std::memcpy(saved, se, 32);
    const uint32_t shift = v->GetClusterShift();
    const uint64_t mask = v->GetClusterSize() - 1;
    if (size > (uint64_t(v->GetClusterCount()) << shift)) return api::ERR_FS_NOCLUSTERS;
    uint64_t vd = valid ? *valid : ExGet64(s + EXFAT_SE_VALID);
    if (vd > size) vd = size; // never past the data length on disk
    // Both counts are rounded up. With 32 KiB clusters, 100000 bytes need (100000 + 32767) >> 15 =
    // 4 clusters.
    const uint32_t newCount = uint32_t((size + mask) >> shift);
    const uint32_t oldCount = uint32_t((ExGet64(s + EXFAT_SE_LENGTH) + mask) >> shift);
    // A change within the same last cluster needs no runs, which spares reading the chain.
    if (newCount != oldCount) {
        if (api::status_t st = LoadRuns()) return st;
    }
    if (m_runsLoaded) {
        const uint32_t have = m_state.runs.GetEndVcn();
        if (newCount < have && !keepAllocation) {
            if (api::status_t st = v->FreeRuns(&m_state.runs, newCount, true, nullptr)) return st;
        }
        if (newCount > have) {
            uint32_t last = 0;
            uint32_t hint = 0;
            // Asking for the cluster right after the current end lets the file stay in one run if
            // that space is free. If the file ends on the heap's last cluster there is no such
            // cluster, and the search starts without a hint.
            if (have && m_state.runs.Lookup(have - 1, &last, nullptr, nullptr, nullptr)) hint = last + 1;
            if (hint >= v->GetClusterCount() + 2) hint = 0;
            if (api::status_t st = v->AllocateClusters(have, hint, newCount - have, &m_state.runs, nullptr)) return st;
        }
        if (newCount > 0) {
            uint32_t vcn = 0, lcn = 0, len = 0;
            m_state.runs.GetRun(0, &vcn, &lcn, &len);
            if (ExGet32(s + EXFAT_SE_FIRST) == 0 || ExGet32(s + EXFAT_SE_FIRST) != lcn) ExPut32(s + EXFAT_SE_FIRST, lcn);
            s[EXFAT_SE_FLAGS] |= EXFAT_SF_ALLOC;
            api::status_t st = api::OK;
            if (m_state.runs.GetCount() == 1) {
                // A single run needs no FAT links: the first cluster and the length describe it
                // completely.
                s[EXFAT_SE_FLAGS] |= EXFAT_SF_NOFATCHAIN;
            } else if (s[EXFAT_SE_FLAGS] & EXFAT_SF_NOFATCHAIN) {
                // The file was contiguous until now, so its FAT entries were not kept up. The
                // chain has to be written from index 0 and not just from the point of growth.
                s[EXFAT_SE_FLAGS] = uint8_t(s[EXFAT_SE_FLAGS] & ~EXFAT_SF_NOFATCHAIN);
                st = v->WriteChain(0, newCount, m_state.runs);
            } else if (newCount != oldCount) {
                // An existing chain changes only from the smaller count on. Growing from 3 to 5
                // clusters writes the link out of index 2 and the new entries; shrinking from 5 to
                // 3 just puts the end mark at index 2.
                st = v->WriteChain(oldCount < newCount ? oldCount : newCount, newCount, m_state.runs);
            }
            if (st) return st;
        } else {
            // An empty file has no first cluster, and the contiguous flag is dropped with it.
            ExPut32(s + EXFAT_SE_FIRST, 0);
            s[EXFAT_SE_FLAGS] = EXFAT_SF_ALLOC;
        }
    }
    ExPut64(s + EXFAT_SE_LENGTH, size);
    ExPut64(s + EXFAT_SE_VALID, vd);
    // An unchanged entry is not marked dirty, so setting the same size again causes no directory
    // write.
    if (std::memcmp(s, saved, 32) != 0) {
        if (api::status_t st = Entries(&fe, &se, true)) return st;
        std::memcpy(se, s, 32);
        if (api::status_t st = StreamChanged()) return st;
        // StreamChanged does nothing for a deleted file, so the changed FAT and bitmap are written
        // from here.
        if (m_state.isDeleted && v->WriteThrough()) (void)v->FlushFatAndBitmap();
    }
    m_allocated = newCount;
    return api::OK;
}

// Takes data and valid length from the stream entry, but the allocated size from m_allocated, so
// no chain has to be read. Null pointers are skipped.
api::status_t CFileExFat::GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) {
    uint8_t *fe = nullptr, *se = nullptr;
    if (api::status_t st = Entries(&fe, &se, false)) return st;
    if (dataSize) *dataSize = ExGet64(se + EXFAT_SE_LENGTH);
    if (validSize) *validSize = ExGet64(se + EXFAT_SE_VALID);
    if (allocatedSize) *allocatedSize = uint64_t(m_allocated) << m_state.volume->GetClusterShift();
    return api::OK;
}

// The allocated size in the second parameter is ignored; clusters follow from the data size, and
// surplus ones are freed.
api::status_t CFileExFat::SetSize(const uint64_t* dataSize, const uint64_t*, const uint64_t* validSize) {
    if (!dataSize) return API_ERR(m_state.volume->GetLog(), api::ERR_INVALIDARG);
    if (m_state.volume->IsReadOnly()) return API_ERR(m_state.volume->GetLog(), api::ERR_WRITEPROTECTED);
    return ChangeSize(*dataSize, validSize, false);
}

// Reads are cut at the data length, and a start at or past it succeeds with nothing transferred.
// Bytes past the valid length have never been written and are returned as zeros without touching
// the disk. With size 10000 and valid length 6000, a read of 8000 bytes at 4000 takes 2000 from
// disk, adds 4000 zeros and reports 6000.
api::status_t CFileExFat::Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) {
    if (transferred) *transferred = 0;
    uint8_t *fe = nullptr, *se = nullptr;
    if (api::status_t st = Entries(&fe, &se, false)) return st;
    const uint64_t size = ExGet64(se + EXFAT_SE_LENGTH);
    const uint64_t valid = ExGet64(se + EXFAT_SE_VALID);
    const uint64_t p = *offset;
    if (p >= size || !length) return api::OK;
    const uint64_t e = length < size - p ? length : size - p;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Runs are not needed for a read that lies wholly behind the valid length.
    if (p >= valid) {
        std::memset(out, 0, e);
        if (transferred) *transferred = e;
        return api::OK;
    }
    const uint64_t r = e < valid - p ? e : valid - p;
    if (api::status_t st = LoadRuns()) return st;
    uint64_t done = 0;
    if (api::status_t st = m_state.volume->ReadWriteRuns(m_state.runs, p, r, out, false, &done)) {
        if (transferred) *transferred = done;
        return st;
    }
    std::memset(out + r, 0, e - r);
    if (transferred) *transferred = e;
    return api::OK;
}

// Extends the file if needed, fills the gap behind the valid length with zeros, writes the data
// and only then advances the valid length. With a valid length of 1000, writing 100 bytes at 5000
// zeroes 1000 to 4999 and leaves a valid length of 5100.
api::status_t CFileExFat::Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) {
    if (transferred) *transferred = 0;
    CFileSystemExFat* v = m_state.volume;
    if (!length) return api::OK;
    if (v->IsReadOnly()) return API_ERR(v->GetLog(), api::ERR_WRITEPROTECTED);
    const uint64_t p = *offset;
    const uint64_t end = p + length;
    // The sum wraps round for an offset near the top of the 64-bit range and then comes out below
    // p.
    if (end < p) return API_ERR(v->GetLog(), api::ERR_INVALIDARG);
    if (api::status_t st = LoadRuns()) return st;
    uint8_t *fe = nullptr, *se = nullptr;
    if (api::status_t st = Entries(&fe, &se, false)) return st;
    const uint64_t size = ExGet64(se + EXFAT_SE_LENGTH);
    const uint64_t u = ExGet64(se + EXFAT_SE_VALID);
    if (end > size) {
        // The old valid length is passed on, so the new space reads as zeros until the data has
        // really been written.
        if (api::status_t st = ChangeSize(end, &u, true)) return st;
    }
    // What lies between the valid length and the write reads as zeros: it is written so.
    if (u < p) {
        if (api::status_t st = v->ReadWriteRuns(m_state.runs, u, p - u, nullptr, true, nullptr)) return st;
    }
    uint64_t done = 0;
    api::status_t st = v->ReadWriteRuns(m_state.runs, p, length, const_cast<void*>(buffer), true, &done);
    if (transferred) *transferred = done;
    // After a failed write this counts the zero fill and the bytes that got through. Writing
    // inside the valid part never lowers it.
    const uint64_t newValid = p + done > u ? p + done : u;
    if (newValid != u) {
        if (api::status_t s2 = Entries(&fe, &se, true)) return st ? st : s2;
        ExPut64(se + EXFAT_SE_VALID, newValid);
        if (api::status_t s2 = StreamChanged(); s2 && !st) st = s2;
    }
    return st;
}

// Translates a file offset into a device offset and tells how far the mapping holds. Without
// FS_GETMAP_ALLOCATE an offset behind the last cluster is reported as a hole; with it the file is
// first extended to cover the range.
api::status_t CFileExFat::GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    std::memset(map, 0, sizeof(*map));
    CFileSystemExFat* v = m_state.volume;
    if ((flags & kGetMapNoMetadata) && (!m_state.isDeleted || !m_runsLoaded)) return kNeedsMetadata;
    uint8_t *fe = nullptr, *se = nullptr;
    if (api::status_t st = Entries(&fe, &se, false)) return st;
    const uint64_t size = ExGet64(se + EXFAT_SE_LENGTH);
    if (size == 0 && *length == 0) {
        if (!m_state.runs.Reserve(8)) return API_ERR(v->GetLog(), api::ERR_NOMEMORY);
        return api::OK;
    }
    if (api::status_t st = LoadRuns()) return st;
    const uint64_t p = *offset;
    const uint32_t shift = v->GetClusterShift();
    if (flags & FS_GETMAP_ALLOCATE) {
        if (p + *length > size) {
            if (v->IsReadOnly()) return API_ERR(v->GetLog(), api::ERR_WRITEPROTECTED);
            uint64_t valid = ExGet64(se + EXFAT_SE_VALID);
            if (valid > p + *length) valid = p + *length;
            // The valid length stays where it was: the caller has only obtained space, and nothing
            // has been written to it yet.
            if (api::status_t st = ChangeSize(p + *length, &valid, true)) return st;
            map->flags |= FS_MAP_ALLOCATED;
        }
    } else if ((p >> shift) >= m_state.runs.GetEndVcn()) {
        map->deviceOffset = FS_MAP_HOLE;
        map->size1 = uint64_t(m_allocated) << shift;
        return api::OK;
    }
    const uint64_t vcn = p >> shift;
    uint32_t lcn = 0, left = 0, runStart = 0;
    // Cluster indexes in the run list are 32 bits wide, so a larger one is caught before the cast
    // could cut it to a wrong but valid index.
    if (vcn > 0xFFFFFFFF || !m_state.runs.Lookup(uint32_t(vcn), &lcn, &left, nullptr, &runStart)) {
        (void)v->MarkDirty();
        return API_ERR(v->GetLog(), api::ERR_INCONSISTENT);
    }
    // With 32 KiB clusters, offset 100000 is index 3 with 1696 bytes into it. In a run over
    // indexes 2 to 5, length becomes 3 * 32768 - 1696 = 96608 and runOffset 32768 + 1696 = 34464.
    const uint64_t within = p & (v->GetClusterSize() - 1);
    map->deviceOffset = int64_t(v->ClusterOffset(lcn) + within);
    map->length = (uint64_t(left) << shift) - within;
    map->runOffset = ((vcn - runStart) << shift) + within;
    map->size1 = uint64_t(m_allocated) << shift;
    return api::OK;
}

// Returns the target of a symbolic link stored as file data: an 8-byte signature followed by
// 16-bit units. A file of unsuitable size or without the signature is not an error; the result is
// then an empty string and a length of 0.
api::status_t CFileExFat::ReadLink(void* buffer, uint64_t size, uint64_t* length) {
    CFileSystemExFat* v = m_state.volume;
    if (length) *length = 0;
    if (buffer && size) static_cast<char*>(buffer)[0] = 0;
    if (v->GetLog()) v->GetLog()->Print(api::LOG_T, 6, "ReadSymLink: r=%x,", Id32());
    uint64_t dataSize = 0;
    if (api::status_t st = GetSize(&dataSize, nullptr, nullptr)) return st;
    // A link needs the signature and at least one more byte, and the upper limit keeps ordinary
    // large files from being read into memory.
    if (dataSize > 0x4000 || dataSize < 9 || !buffer || !size) return api::OK;
    uint8_t* data = static_cast<uint8_t*>(m_memMgr->Alloc(dataSize, 0));
    if (!data) return API_ERR(v->GetLog(), api::ERR_NOMEMORY);
    const uint64_t at = 0;
    uint64_t got = 0;
    api::status_t st = Read(&at, &got, data, dataSize);
    if (st == api::OK && got == dataSize && std::memcmp(data, "IntxLNK\1", 8) == 0) {
        uint64_t units = (dataSize - 8) / 2;
        // The stored target may end with a zero unit that is not part of the text. A file of 18
        // bytes has 5 units, or 4 if the last one is zero.
        if (units && ExGet16(data + 8 + 2 * (units - 1)) == 0) --units;
        uint64_t written = 0;
        char* out = static_cast<char*>(buffer);
        if (units && v->GetStringManager()->Convert(2, data + 8, units, 1, out, size, &written) == api::OK) {
            // One byte is kept for the terminator, so a target that fills the buffer is cut.
            const uint64_t end = written < size - 1 ? written : size - 1;
            out[end] = 0;
            if (length) *length = end;
        } else {
            out[0] = 0;
        }
    }
    m_memMgr->Free(data);
    return st;
}

// Both entries are copied first, so the information is not read through pointers into the parent's
// data. A deleted file has no name in any directory and reports a name length of 0.
api::status_t CFileExFat::GetInfo(FSObjectInfo* info) {
    uint8_t *fe = nullptr, *se = nullptr;
    if (api::status_t st = Entries(&fe, &se, false)) return st;
    uint8_t file[32], stream[32];
    std::memcpy(file, fe, 32);
    std::memcpy(stream, se, 32);
    info->id = GetId();
    ExFatFillInfo(m_state.volume, file, stream, info);
    if (!m_state.isDeleted) {
        CDirExFat* parent = static_cast<CDirExFat*>(GetParentDir());
        info->longNameLength = uint16_t(parent->ReadName(GetId() & 0xFFFFFFFF, info->longName));
    } else {
        info->longNameLength = 0;
    }
    return api::OK;
}

// Applies the fields selected by present. The size goes last and through ChangeSize, which updates
// the entry again. Bit 0x800 is no field of its own: it tells ChangeSize to keep surplus clusters.
api::status_t CFileExFat::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    CFileSystemExFat* v = m_state.volume;
    if (!present) {
        if (v->GetLog())
            v->GetLog()->Print(api::LOG_T, 6, "**** SetObjInfo r=%x%s", Id32(), m_state.isDeleted ? ", deleted" : "");
        return api::OK;
    }
    // These fields live in the file entry, so for a deleted file they are skipped without an
    // error, while a size change below still takes effect.
    if (present & ~uint32_t(FS_SET_DATASIZE | 0x800)) {
        if (!m_state.isDeleted) {
            uint8_t *fe = nullptr, *se = nullptr;
            if (api::status_t st = Entries(&fe, &se, false)) return st;
            uint8_t copy[32];
            std::memcpy(copy, fe, 32);
            // The change is tried on a copy, so the directory is marked dirty only if something
            // really differs.
            if (ExFatApplyInfo(copy, info, present)) {
                if (api::status_t st = Entries(&fe, &se, true)) return st;
                std::memcpy(fe, copy, 32);
                if (api::status_t st = StreamChanged()) return st;
            }
        }
    }
    if (present & FS_SET_DATASIZE) {
        // The valid length may not exceed the data length, so the smaller of the two is used.
        const uint64_t valid = info->validSize < info->dataSize ? info->validSize : info->dataSize;
        return ChangeSize(info->dataSize, &valid, (present & 0x800) != 0);
    }
    return api::OK;
}

// With release set this ends the object's life. The clusters of an unlinked file are freed only
// here, so that those who still had it open could go on using it.
api::status_t CFileExFat::Flush(uint32_t release) {
    // A holder by id lets go: the file goes only with its last reference.
    if (release && GetIdRefCount() > 0) return ReleaseIdRef(false);
    CFileSystemExFat* v = m_state.volume;
    if (m_state.isDeleted && release) {
        // If the runs were never loaded, the saved stream entry behind the file entry is enough to
        // find the clusters.
        if (m_runsLoaded)
            (void)v->FreeRuns(&m_state.runs, 0, true, nullptr);
        else
            (void)v->FreeChain(m_state.deleted + 32);
    }
    if (release || m_state.isDeleted || (v->GetFlags() & EXFAT_VF_FLUSHING))
        CFileSystemExFat::RemoveChanged(&m_state.changed);
    // The object must not be touched after this call, so it comes after the clusters are freed and
    // the change record is removed.
    if (release) Destroy();
    return api::OK;
}

} // namespace VORN
