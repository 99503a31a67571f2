// The FAT file object: sizes, reads, writes, the mapping of a range to the
// device, size changes and the delete of a file that was open.
#include <cstring>
#include "api/trace.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatfile.h"

namespace VORN {

namespace {

// Keeps one open FAT file as a size, a valid size and a cluster chain, and turns byte ranges of it
// into transfers on the volume. Bytes between the valid size and the size read as zeros. SetSize
// grows or cuts the chain, and Write calls it before it stores data past the end, as GetMap does
// when asked to allocate. The chain is cached as runs, while size and first cluster are mirrored
// into the short entry in the parent's buffer, which Flush sends out through the parent. Sizes
// stop at the largest 32-bit value.
constexpr uint64_t kMaxSize = 0xFFFFFFFFull;

} // namespace

CFatFile::CFatFile(api::IMemoryManager* mm, CFileSystemFat* volume) : CFile(mm), m_volume(volume) {
    m_runs.Init(mm, CRunList::NO_LIMIT);
    m_pendingLink.owner = this;
    // The destructor takes this one back, so the volume's count follows the lifetime of the
    // object.
    if (m_volume) m_volume->AddOpenFile(1);
}

CFatFile::~CFatFile() {
    // The link is a member of this object, so it has to leave the parent's list before the memory
    // goes.
    CFatDir::RemovePending(&m_pendingLink);
    if (m_volume) m_volume->AddOpenFile(-1);
}

// Ends the object, and the file on disk with it when it was marked for delete. Entries and
// clusters are freed through the parent, which owns the entry buffer. Failures there are ignored,
// since the object goes in either case.
void CFatFile::Destroy() {
    if (m_deleteOnClose && m_parent) {
        CFatDir* parent = Parent();
        (void)parent->FreeEntries(m_indexInParent, m_entriesInParent);
        (void)parent->FreeItemClusters(m_firstCluster, nullptr);
        CFatDir::RemovePending(&m_pendingLink);
    }
    Delete(this);
}

api::ILog* CFatFile::GetLog() const { return m_volume ? m_volume->GetLog() : nullptr; }

CFatDir* CFatFile::Parent() const { return static_cast<CFatDir*>(m_parent); }

void CFatFile::SetDeleteOnClose(CFatDir* parent) {
    m_deleteOnClose = 1;
    // The file stays usable after this call: the link only records it with the parent, and the
    // clusters are freed in Destroy.
    if (parent) parent->AddPending(false, &m_pendingLink);
}

// Takes over a chain that was linked outside this object and counts all of its size as written. A
// file that already had a chain keeps its runs; one without starts a new run list with just the
// first cluster.
void CFatFile::TakeLinkedClusters(uint32_t first, uint32_t last, uint32_t size) {
    if (!m_volume->IsValidCluster(m_firstCluster)) {
        // The rest of the chain is mapped when it is first reached.
        m_runs.Truncate(0);
        (void)m_runs.Add(0, first, 1);
    }
    m_firstCluster = first;
    m_lastCluster = last;
    m_size = m_validSize = size;
}

api::status_t CFatFile::InitFromInfo(CFatDir* parent, const FatObjectInfo* record) {
    api::ILog* log = GetLog();
    if (!record) return API_ERR(log, api::ERR_INVALIDARG);
    // The entry on disk has no field for a valid size, so a file counts as fully written when it
    // is opened.
    m_size = m_validSize = record->info.dataSize > kMaxSize ? uint32_t(kMaxSize) : uint32_t(record->info.dataSize);
    m_firstCluster = record->firstCluster;
    m_indexInParent = record->index;
    m_entriesInParent = record->entryCount;
    if (parent) {
        // The id joins the directory's first cluster with the entry index: cluster 5 and index 3
        // give 0x500000003. A directory without a cluster takes the root's, and if that is 0 as
        // well it takes 1, so the id differs from one made without a parent.
        uint32_t dirCluster = parent->FirstCluster() ? parent->FirstCluster() : m_volume->GetRootCluster();
        if (dirCluster == 0) dirCluster = 1;
        m_id = uint64_t(dirCluster) << 32 | m_indexInParent;
    } else {
        m_id = m_indexInParent;
    }
    if (api::status_t st = Init(parent, record->info.longNameEncoding, record->info.longName, FS_KIND_FILE,
                                record->info.longNameLength, record->info.shortNameEncoding, record->info.shortName,
                                record->info.shortNameLength))
        return API_ERR(log, st);
    if (m_volume->IsValidCluster(m_firstCluster)) {
        // Rounded up: 5000 bytes in clusters of 4096 take 2. The sum is 64 bits wide because a
        // size near the limit would wrap in 32.
        const uint64_t clusters = (uint64_t(m_size) + m_volume->GetBytesPerCluster() - 1) >> m_volume->GetClusterShift();
        // No chain is longer than the volume: a size that says so is damage
        // (and a looping chain would be walked for nothing).
        if (clusters > m_volume->GetClusterEnd() - FAT_FIRST_CLUSTER) return API_ERR(log, api::ERR_INCONSISTENT);
        if (api::status_t st = m_volume->LoadRunsFrom(&m_runs, m_firstCluster, 0, uint32_t(clusters)))
            return API_ERR(log, st);
    }
    return api::OK;
}

// --- the object model ---------------------------------------------------------------------------------

api::status_t CFatFile::GetInfo(FSObjectInfo* info) {
    if (api::status_t st = CFatDir::GetInfoAt(m_volume, Parent(), m_indexInParent, m_entriesInParent, info))
        return API_ERR(GetLog(), st);
    return api::OK;
}

api::status_t CFatFile::SetObjInfo(const FSObjectInfo* info, uint32_t present) {
    api::ILog* log = GetLog();
    CFatDir* parent = Parent();
    if (!parent || !info) return API_ERR(log, api::ERR_INVALIDARG);
    if (present & FS_SET_DATASIZE) {
        // The size goes first, because SetSize writes size and first cluster into the same entry
        // that the other fields are then applied to.
        if (api::status_t st = SetSize(&info->dataSize, nullptr, &info->validSize)) return API_ERR(log, st);
    }
    uint8_t* entry = parent->ChildShortEntry(m_indexInParent, m_entriesInParent);
    if (!entry) return API_ERR(log, api::ERR_INVALIDARG);
    if (ApplyInfoToEntry(m_volume, entry, info, present)) parent->MarkDirty();
    return api::OK;
}

uint64_t CFatFile::GetParentId(uint32_t linkIndex) {
    if (linkIndex == 0 && m_parent) return m_parent->GetId();
    return ~0ull;
}

const void* CFatFile::GetName(bool shortName, uint8_t* encoding, uint64_t* length) {
    // The encoding and length outputs stay untouched on this path.
    if (shortName) return nullptr;
    return CFSObject::GetName(false, encoding, length);
}

api::status_t CFatFile::Flush(uint32_t release) {
    api::ILog* log = GetLog();
    if (log)
        log->Print(api::LOG_T, 6, "CFatFile::Flush: lcn=0x%x, del=%d, sz=0x%x, r=%llx", m_firstCluster,
                   int(m_deleteOnClose), m_size, (unsigned long long)m_id);
    if (release) {
        // A holder by id lets go: the file goes only with its last reference.
        if (GetIdRefCount() > 0) return ReleaseIdRef(false);
        // The object no longer exists after this call, so no member may be used on the way out.
        Destroy();
        return api::OK;
    }
    // Size and first cluster live in the parent's entry buffer, so flushing the file means
    // flushing the parent.
    if (CFatDir* parent = Parent()) {
        if (api::status_t st = parent->Flush(0)) return API_ERR(log, st);
    }
    return api::OK;
}

api::status_t CFatFile::ListEa(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFatFile::GetEa(const char*, uint64_t, void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }
api::status_t CFatFile::SetEa(const char*, uint64_t, const void*, uint64_t, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}
api::status_t CFatFile::ReadLink(void*, uint64_t, uint64_t*) { return api::ERR_NOTSUPPORTED; }

// --- sizes ----------------------------------------------------------------------------------------------

api::status_t CFatFile::GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) {
    const uint64_t mask = uint64_t(m_volume->GetBytesPerCluster()) - 1;
    if (dataSize) *dataSize = m_size;
    // Derived from the size, not counted along the chain: 5000 bytes in clusters of 4096 give
    // 8192, and an empty file gives 0.
    if (allocatedSize) *allocatedSize = (uint64_t(m_size) + mask) & ~mask;
    if (validSize) *validSize = m_validSize;
    return api::OK;
}

// FAT links run only forward, so the last cluster is cached to spare a walk of the chain. A cached
// value that is no valid cluster, such as the 0 that a relocation leaves, forces the walk again.
api::status_t CFatFile::FindLast(uint32_t* last) {
    if (m_volume->IsValidCluster(m_lastCluster)) {
        *last = m_lastCluster;
        return api::OK;
    }
    if (api::status_t st = m_volume->FindLastCluster(m_firstCluster, last)) return st;
    m_lastCluster = *last;
    return api::OK;
}

// Compares cluster counts, so a change within the last cluster leaves the chain alone and only
// updates the sizes. The second argument is ignored. Without a given valid size the old one stays,
// cut to the new size, so a grown part reads as zeros until it is written.
api::status_t CFatFile::SetSize(const uint64_t* dataSize, const uint64_t*, const uint64_t* validSize) {
    api::ILog* log = GetLog();
    if (!dataSize) return API_ERR(log, api::ERR_INVALIDARG);
    if (*dataSize > kMaxSize || (validSize && *validSize > kMaxSize)) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t newSize = uint32_t(*dataSize);
    const uint32_t shift = m_volume->GetClusterShift();
    const uint64_t mask = uint64_t(m_volume->GetBytesPerCluster()) - 1;
    const uint32_t newClusters = uint32_t((uint64_t(newSize) + mask) >> shift);
    const uint32_t oldClusters = uint32_t((uint64_t(m_size) + mask) >> shift);

    if (newClusters < oldClusters) {
        if (m_volume->IsValidCluster(m_firstCluster)) {
            if (newSize == 0) {
                (void)m_volume->FreeChain(m_firstCluster, 0, nullptr);
                // Remembered so that a file cut to nothing and then grown again can hint the
                // allocator at its former place.
                m_formerFirst = m_firstCluster;
            } else {
                uint32_t last = 0;
                if (api::status_t st = m_volume->FreeChain(m_firstCluster, newClusters, &last)) return API_ERR(log, st);
                m_lastCluster = last;
            }
        }
        if (newSize == 0) m_firstCluster = m_lastCluster = 0;
        m_runs.Truncate(newClusters);
    } else if (newClusters > oldClusters) {
        const bool hadData = m_volume->IsValidCluster(m_firstCluster);
        // A last cluster of 0 goes to AllocateChain when the file has no chain to extend.
        uint32_t last = 0;
        if (hadData) {
            if (api::status_t st = FindLast(&last)) return API_ERR(log, st);
        } else if (m_formerFirst) {
            m_volume->SetAllocHint(m_formerFirst);
        }
        uint32_t first = 0;
        if (api::status_t st = m_volume->AllocateChain(last, newClusters - oldClusters, &first, &last))
            return API_ERR(log, st);
        if (!hadData) m_firstCluster = first;
        m_lastCluster = last;
        // Only the added clusters are mapped; the runs before oldClusters are still right.
        if (api::status_t st = m_volume->LoadRunsFrom(&m_runs, m_firstCluster, oldClusters, newClusters - oldClusters))
            return API_ERR(log, st);
        m_runs.Dump(log);
    }

    m_size = newSize;
    if (CFatDir* parent = Parent()) {
        uint8_t* entry = parent->ChildShortEntry(m_indexInParent, m_entriesInParent);
        // The parent is marked dirty only on a real difference, so setting the same size again
        // costs no directory write.
        if (entry && (FatGet32(entry + FAT_DE_SIZE) != m_size || m_volume->GetEntryCluster(entry) != m_firstCluster)) {
            FatPut32(entry + FAT_DE_SIZE, m_size);
            m_volume->SetEntryCluster(entry, m_firstCluster);
            parent->MarkDirty();
        }
    }
    const uint32_t valid = validSize ? uint32_t(*validSize) : m_validSize;
    m_validSize = valid < m_size ? valid : m_size;
    return api::OK;
}

// --- data ------------------------------------------------------------------------------------------------

api::status_t CFatFile::Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) {
    api::ILog* log = GetLog();
    if (transferred) *transferred = 0;
    if (!offset || (!buffer && length)) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t at = *offset;
    if (at >= m_size || length == 0) return api::OK;
    const uint64_t n = length < m_size - at ? length : m_size - at;
    auto* out = static_cast<uint8_t*>(buffer);
    m_volume->CountFileIo(false);
    if (at >= m_validSize) {
        std::memset(out, 0, n);
        if (transferred) *transferred = n;
        return api::OK;
    }
    uint64_t stored = n;
    // With a size of 10000 and a valid size of 6000, a read of 4000 bytes at 5000 takes 1000 from
    // the device and fills the other 3000 with zeros.
    if (at + n > m_validSize) {
        stored = m_validSize - at;
        std::memset(out + stored, 0, n - stored);
    }
    uint64_t done = 0;
    api::status_t st = m_volume->TransferFileData(&m_runs, m_firstCluster, at, stored, out, false, &done);
    // The zeroed tail counts only when the device part succeeded, since the caller takes the
    // number as a run of good bytes from the start.
    if (transferred) *transferred = st ? done : done + (n - stored);
    if (st) return API_ERR(log, st);
    return api::OK;
}

// Fills a range through Write, with one buffer of a cluster that is reused for each piece. The
// callers raise the valid size first, so the nested writes see no gap of their own.
api::status_t CFatFile::ZeroFill(uint64_t offset, uint64_t count, uint8_t fill) {
    api::ILog* log = GetLog();
    const uint32_t clusterSize = m_volume->GetBytesPerCluster();
    auto* buffer = static_cast<uint8_t*>(m_memMgr->Alloc(clusterSize, 0));
    if (!buffer) return API_ERR(log, api::ERR_NOMEMORY);
    std::memset(buffer, fill, clusterSize);
    api::status_t st = api::OK;
    for (uint64_t at = offset, left = count; left && !st;) {
        // The first piece ends at a cluster boundary: from 5000 with clusters of 4096 it is 3192
        // bytes, up to 8192, and later pieces start aligned.
        const uint64_t room = clusterSize - (at & (clusterSize - 1));
        const uint64_t chunk = left < room ? left : room;
        uint64_t done = 0;
        if ((st = Write(&at, &done, buffer, chunk))) break;
        at += chunk;
        left -= chunk;
    }
    m_memMgr->Free(buffer);
    return st ? API_ERR(log, st) : api::OK;
}

api::status_t CFatFile::Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) {
    api::ILog* log = GetLog();
    if (transferred) *transferred = 0;
    if (!offset || (!buffer && length)) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t at = *offset;
    // Written as a subtraction so that a huge length cannot wrap the sum. The end may equal the
    // limit but not pass it.
    if (at > kMaxSize || length > kMaxSize - at) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t end = at + length;
    // A write of no bytes past the end also gets here and grows the file to its offset.
    if (end > m_size) {
        if (api::status_t st = SetSize(&end, nullptr, nullptr)) return API_ERR(log, st);
    }
    if (at > m_validSize) {
        // The gap reads as zeros from now on: it is written so.
        const uint32_t saved = m_validSize;
        m_validSize = uint32_t(at);
        if (api::status_t st = ZeroFill(saved, at - saved, 0)) {
            // Zeros written before the failure lie above the old valid size, where reads give
            // zeros anyway.
            m_validSize = saved;
            return API_ERR(log, st);
        }
    }
    uint64_t done = 0;
    api::status_t st = m_volume->TransferFileData(&m_runs, m_firstCluster, at, length, const_cast<void*>(buffer), true,
                                                  &done);
    // Progress counts even when the transfer failed part way, so the bytes that arrived can be
    // read back.
    if (at + done > m_validSize) m_validSize = uint32_t(at + done);
    if (transferred) *transferred = done;
    if (st) return API_ERR(log, st);
    m_volume->CountFileIo(true);
    return api::OK;
}

api::status_t CFatFile::GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) {
    api::ILog* log = GetLog();
    if (!offset || !length || !map) return API_ERR(log, api::ERR_INVALIDARG);
    std::memset(map, 0, sizeof(*map));
    const uint64_t at = *offset, count = *length;
    if (at > kMaxSize + 1 || count > kMaxSize + 1 - at) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t end = at + count;
    if (flags & FS_GETMAP_ALLOCATE) {
        if (end > m_size) {
            if (api::status_t st = SetSize(&end, nullptr, nullptr)) return API_ERR(log, st);
        }
        // Tells the caller that nothing was written at this offset or after it before the call.
        if (at >= m_validSize) {
            map->flags |= FS_MAP_ALLOCATED;
            // What lies before the range was never written: it reads as zeros.
            if (at > m_validSize) {
                const uint32_t saved = m_validSize;
                m_validSize = uint32_t(at);
                if (api::status_t st = ZeroFill(saved, at - saved, 0)) {
                    m_validSize = saved;
                    return API_ERR(log, st);
                }
            }
            m_validSize = uint32_t(at);
        }
        // The range counts as written from here on, although this call only maps it; filling it is
        // left to the caller.
        if (m_validSize < end) m_validSize = uint32_t(end < m_size ? end : m_size);
    } else {
        m_validSize = m_size;
        if (m_size == 0 && count == 0) {
            map->deviceOffset = FS_MAP_HOLE;
            return api::OK;
        }
    }
    const uint32_t shift = m_volume->GetClusterShift();
    const uint32_t vcn = uint32_t(at >> shift);
    uint32_t lcn = 0, left = 0, runVcn = 0;
    uint64_t index = 0;
    // Translates the cluster index within the file to a cluster on the volume, along with what is
    // left of its run and where that run starts.
    if (!m_runs.Lookup(vcn, &lcn, &left, &index, &runVcn) || !m_volume->IsValidCluster(lcn)) {
        if (log) log->Print(api::LOG_W, 0, "!!! Wrong LookupEntry: Lcn=%#x, Len=%#x", vcn, uint32_t(count));
        return api::ERR_INCONSISTENT;
    }
    if (left == 0) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t inCluster = at & (uint64_t(m_volume->GetBytesPerCluster()) - 1);
    map->deviceOffset = int64_t(m_volume->ClusterOffset(lcn) + inCluster);
    // The length runs to the end of the contiguous run and may differ from the count asked for.
    // With clusters of 4096, offset 13000 is cluster 3, byte 712; if 4 clusters are left, the
    // length is 15672.
    map->length = (uint64_t(left) << shift) - inCluster;
    map->size1 = uint64_t(m_runs.GetEndVcn()) << shift;
    map->runOffset = (uint64_t(vcn - runVcn) << shift) + inCluster;
    return api::OK;
}

} // namespace VORN
