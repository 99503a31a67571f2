// The exFAT hook of the dump front end: a bitmap of the clusters that hold
// metadata (everything before the heap, the allocation bitmaps, the upcase
// table and every directory), from a read-only, quiet mount.
#include <cstring>
#include <vector>
#include "api/trace.h"
#include "fslib/exfatdir.h"

namespace VORN {

namespace {

// The result under construction. Bit i stands for the i-th cluster-sized piece counted from the
// start of the volume, with the lowest bit of each byte first, and heapClusters is the index of
// the first heap cluster.
struct DumpMap {
    uint8_t* bits = nullptr;
    uint64_t count = 0;
    uint64_t heapClusters = 0;
    uint32_t errors = 0;
    void Set(uint64_t first, uint64_t n) {
        // Clipping at count keeps a range that runs too far from writing behind the bitmap.
        for (uint64_t i = first; i < first + n && i < count; ++i) bits[i >> 3] |= uint8_t(1u << (i & 7));
    }
};

// Marks the runs of one chain. Invalid runs are counted as errors and the rest is still marked.
void MarkRuns(CFileSystemExFat* v, const CRunList& runs, DumpMap* map) {
    for (uint64_t i = 0; i < runs.GetCount(); ++i) {
        uint32_t vcn = 0, lcn = 0, len = 0;
        runs.GetRun(i, &vcn, &lcn, &len);
        if (!v->IsValidCluster(lcn)) {
            ++map->errors;
            continue;
        }
        uint64_t n = len;
        // Valid clusters are 2 to count + 1. With 100 clusters, a run of 5 at cluster 100 ends
        // beyond 101 and is cut to 2.
        if (uint64_t(lcn) + n > uint64_t(v->GetClusterCount()) + 2) {
            ++map->errors;
            n = uint64_t(v->GetClusterCount()) + 2 - lcn;
        }
        // Heap numbering begins at 2: with heapClusters 256, cluster 5 is bit 259.
        map->Set(map->heapClusters + (lcn - 2), n);
    }
}

void MarkChain(CFileSystemExFat* v, uint32_t first, uint64_t bytes, DumpMap* map) {
    CRunList runs(v->GetMemoryManager(), CRunList::NO_LIMIT);
    // Rounds up to whole clusters: 5000 bytes in clusters of 4096 make 2.
    const uint64_t clusters = (bytes + v->GetClusterSize() - 1) >> v->GetClusterShift();
    if (!clusters) return;
    // A chain that fails to load adds an error, but the runs gathered so far are still marked.
    if (v->LoadChain(first, uint32_t(clusters > 0xFFFFFFFF ? 0xFFFFFFFF : clusters), &runs, nullptr)) ++map->errors;
    MarkRuns(v, runs, map);
}

// Marks a directory's clusters and recurses into its subdirectories; visited
// holds the first clusters already walked, so that a loop ends.
void ScanDir(CFileSystemExFat* v, CDirExFat* dir, DumpMap* map, std::vector<uint32_t>* visited, int depth) {
    // Bounds the recursion, and with it the stack, on very deep trees.
    if (depth > 64) return;
    if (dir->Load()) {
        ++map->errors;
        return;
    }
    MarkRuns(v, dir->State().runs, map);
    CEntryNumerator* en = nullptr;
    if (dir->OpenEnumerator(&en, 0)) return;
    FSObjectInfo info{};
    // Offsets are gathered first and the enumerator is closed before descending, so no enumeration
    // stays open at the outer levels during recursion.
    std::vector<uint64_t> subdirs;
    while (dir->FindNext(en, &info) == api::OK) {
        if (info.attributes & FS_ATTR_DIRECTORY) subdirs.push_back(info.id & 0xFFFFFFFF);
        std::memset(&info, 0, sizeof info);
    }
    en->Destroy();
    for (uint64_t offset : subdirs) {
        CFSObject* o = nullptr;
        bool created = false;
        if (dir->MakeObject(offset, &o, &created) || !o) {
            ++map->errors;
            continue;
        }
        if (o->GetKind() == FS_KIND_DIR) {
            CDirExFat* sub = static_cast<CDirExFat*>(o);
            const uint32_t first = sub->FirstCluster();
            bool seen = false;
            for (uint32_t c : *visited) seen |= c == first;
            // A first cluster seen before means a loop or two entries sharing one directory; it is
            // counted as an error and not walked again.
            if (!seen) {
                visited->push_back(first);
                ScanDir(v, sub, map, visited, depth + 1);
            } else {
                ++map->errors;
            }
        }
        (void)o->Flush(1);
    }
}

} // namespace

// Builds the bitmap and, on success, hands it to the caller, who has to free it through mm. ERR_OK
// is not proof of a complete map: damage met while scanning is reported through errors.
api::status_t GetExFatDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* message,
                                 uint8_t** bitmap, uint32_t* bitCount, uint32_t* clusterShift, uint32_t* errors) {
    if (!mm || !device || !bitmap || !bitCount || !clusterShift || !errors) return api::ERR_INVALIDARG;
    *bitmap = nullptr;
    *errors = 0;
    auto* v = static_cast<CFileSystemExFat*>(CreateExFatFileSystem(mm, nullptr, nullptr, nullptr));
    if (!v) return api::ERR_NOMEMORY;
    // Set before Init, so that the mount itself is already read-only and quiet.
    v->SetFlags(EXFAT_VF_READONLY | EXFAT_VF_QUIET, 0);
    api::IDeviceRWBlock* list[1] = {device};
    api::status_t st = v->Init(list, 1, 0, nullptr);
    DumpMap map;
    if (st == api::OK) {
        const uint32_t spc = v->GetClusterShift() - v->GetSectorShift();
        // The bitmap counts clusters from the volume start, so the heap has to begin on a cluster
        // boundary. With 8 sectors per cluster, offset 2048 passes and 2052 does not.
        if (v->GetHeapOffset() & ((1u << spc) - 1)) {
            if (message) message->Print(1, "Clusters heap offset 0x%x is not cluster aligned.", v->GetHeapOffset());
            st = api::ERR_NOTSUPPORTED;
        }
    }
    if (st == api::OK) {
        map.heapClusters = v->GetHeapOffset() >> (v->GetClusterShift() - v->GetSectorShift());
        // Covers the area before the heap plus all heap clusters, but no sectors behind the heap.
        map.count = map.heapClusters + v->GetClusterCount();
        map.bits = static_cast<uint8_t*>(mm->Alloc((map.count + 7) / 8, api::MEM_ZERO));
        if (!map.bits) st = api::ERR_NOMEMORY;
    }
    if (st == api::OK) {
        if (message) message->Print(0, "Scanning exFAT...");
        map.Set(0, map.heapClusters);
        // The allocation bitmap has one bit per cluster: 1000 clusters need 125 bytes.
        MarkChain(v, v->GetBitmapFirst(), (uint64_t(v->GetClusterCount()) + 7) / 8, &map);
        MarkChain(v, ExGet32(v->GetUpcaseEntry() + 20), ExGet64(v->GetUpcaseEntry() + 24), &map);
        // Starts with the root's cluster, so an entry pointing back to the root is recognised as a
        // loop.
        std::vector<uint32_t> visited{v->GetRootCluster()};
        ScanDir(v, v->GetRootDir(), &map, &visited, 0);
        *bitmap = map.bits;
        *bitCount = uint32_t(map.count);
        *clusterShift = v->GetClusterShift();
        *errors = map.errors;
    } else if (map.bits) {
        mm->Free(map.bits);
    }
    v->Destroy();
    return st;
}

} // namespace VORN
