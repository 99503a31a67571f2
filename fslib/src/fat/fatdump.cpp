// The FAT part of a volume dump: which clusters hold the metadata worth
// keeping (everything before the data area, and every directory).
#include <cstring>
#include "api/trace.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"

namespace VORN {

namespace {

// Builds a bitmap with one bit per cluster of the volume, set where a dump has to keep the
// cluster. GetFatDumpBitmap mounts the device as FAT32, then as FAT16 if that fails, and hands the
// bits to the caller. MountDumpVolume sizes the map, marks everything before the data area and
// drives a work list of directory clusters. ScanDumpDirectory marks the runs of one directory and
// appends its subdirectories to that list. One DumpMap travels through these calls, and its error
// count can be nonzero even on success.
struct DumpMap {
    uint8_t* bits;
    uint64_t count;
    uint32_t base;    // bits before cluster 2
    bool misaligned;  // the data area starts inside a cluster of the map
    uint32_t errors;
    uint8_t* visited; // directories scanned, one bit per cluster number
};

void SetBits(DumpMap* map, uint64_t first, uint64_t count) {
    // Bit b lives in byte b >> 3, lowest bit first, so bit 10 is mask 0x04 of byte 1. Positions at
    // or past map->count are dropped silently.
    for (uint64_t b = first; b < first + count && b < map->count; ++b) map->bits[b >> 3] |= uint8_t(1u << (b & 7));
}

// Marks the runs of a directory; answers the number of bad runs.
uint32_t MarkDumpRuns(CFileSystemFat* volume, CRunList* runs, DumpMap* map) {
    uint32_t bad = 0;
    const uint32_t end = volume->GetClusterEnd();
    for (uint64_t i = 0;; ++i) {
        uint32_t vcn = 0, lcn = 0, length = 0;
        if (!runs->GetRun(i, &vcn, &lcn, &length)) break;
        // A run that starts at an invalid cluster is counted but not marked. The test comes first
        // so that end - lcn below cannot wrap.
        if (!volume->IsValidCluster(lcn)) {
            ++bad;
            continue;
        }
        // A run that passes the last cluster is still marked up to it: with end 102, lcn 100 and
        // length 5, the length becomes 2 and the run counts as bad.
        if (length > end - lcn) {
            length = end - lcn;
            ++bad;
        }
        const uint64_t first = uint64_t(map->base) + lcn - FAT_FIRST_CLUSTER;
        SetBits(map, first, length + (map->misaligned ? 1 : 0));
    }
    return bad;
}

// Loads one directory, marks its clusters and appends its subdirectories
// to the list of directories still to scan.
api::status_t ScanDumpDirectory(CFileSystemFat* volume, uint32_t cluster, bool root, DumpMap* map,
                                uint32_t** pending, uint64_t* pendingCount, uint64_t* pendingCapacity) {
    api::IMemoryManager* mm = volume->GetMemoryManager();
    api::ILog* log = volume->GetLog();
    CFatDir* dir = CDir::New<CFatDir>(mm, volume);
    if (!dir) return API_ERR(log, api::ERR_NOMEMORY);
    FatObjectInfo record{};
    record.firstCluster = cluster;
    record.entryCount = 1;
    record.info.longName[0] = '.';
    record.info.longNameLength = 1;
    record.info.longNameEncoding = api::ENC_UTF8;
    api::status_t st = dir->InitFromInfo(nullptr, &record);
    if (st) {
        if (log) log->Print(api::LOG_W, 0, "Error %x while reading dir entries", st);
        dir->Destroy();
        ++map->errors;
        return st;
    }
    // The runs are marked before the entries are read, so a directory whose enumeration fails
    // still has its clusters in the map.
    map->errors += MarkDumpRuns(volume, dir->Runs(), map);
    CFatEntryNumerator e(mm, volume);
    e.SetMatchAll();
    for (;;) {
        if ((st = FindNextEx(dir, &record, &e, FAT_FIND_DIRS))) break;
        if (record.index == FAT_FIND_NONE) break;
        // Outside the root the first two slots belong to "." and "..", which would lead back to
        // the directory itself or its parent.
        if (!root && record.index < 2) continue;
        if (IsDotEntry(record.entry) || IsDotDotEntry(record.entry)) continue;
        // The list grows from 64 to 128 and so on by moving to a new block. The old block is
        // freed, so the caller must read through *pending again after each call.
        if (*pendingCount == *pendingCapacity) {
            const uint64_t capacity = *pendingCapacity ? *pendingCapacity * 2 : 64;
            auto* grown = static_cast<uint32_t*>(mm->Alloc(capacity * sizeof(uint32_t), 0));
            if (!grown) {
                st = API_ERR(log, api::ERR_NOMEMORY);
                break;
            }
            if (*pending) {
                std::memcpy(grown, *pending, *pendingCount * sizeof(uint32_t));
                mm->Free(*pending);
            }
            *pending = grown;
            *pendingCapacity = capacity;
        }
        (*pending)[(*pendingCount)++] = record.firstCluster;
    }
    dir->Destroy();
    return st;
}

api::status_t MountDumpVolume(CFileSystemFat* volume, api::IDeviceRWBlock* device, api::IMessage* sink, DumpMap* map,
                              uint32_t* clusterShift) {
    api::IMemoryManager* mm = volume->GetMemoryManager();
    volume->SetVolumeFlags(FAT_VOL_STRUCTURAL | FAT_VOL_DUMP, 0);
    api::IDeviceRWBlock* list[1] = {device};
    if (api::status_t st = volume->Init(list, 1, 0, nullptr)) return st;
    // With 4096-byte clusters and 512-byte sectors this is 8. A data area starting at sector 32
    // then gives base 4, and cluster 2 is bit 4.
    const uint32_t perCluster = volume->GetBytesPerCluster() >> volume->GetSectorShift();
    uint32_t base = volume->GetFirstDataSector() / perCluster;
    map->misaligned = volume->GetFirstDataSector() % perCluster != 0;
    if (map->misaligned) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "First data sector 0x%x is not cluster aligned.",
                              volume->GetFirstDataSector());
        ++base;
    }
    map->base = base;
    map->count = uint64_t(base) + volume->GetClusterEnd() - 1;
    map->bits = static_cast<uint8_t*>(mm->Alloc((map->count + 7) / 8 + 1, api::MEM_ZERO));
    if (!map->bits) return API_ERR(volume->GetLog(), api::ERR_NOMEMORY);
    *clusterShift = volume->GetClusterShift();
    SetBits(map, 0, base);
    if (sink) sink->Print(api::MSG_PRINT_PROGRESS, "Scanning FAT...");

    // A work list rather than recursion; a directory is scanned once, so
    // looping trees end.
    map->visited = static_cast<uint8_t*>(mm->Alloc(uint64_t(volume->GetClusterEnd()) / 8 + 1, api::MEM_ZERO));
    if (!map->visited) return API_ERR(volume->GetLog(), api::ERR_NOMEMORY);
    const uint32_t rootCluster = volume->GetRootCluster();
    // Marking the root up front keeps an entry that points back to it from being scanned again.
    // The validity test guards the bit index.
    if (volume->IsValidCluster(rootCluster)) map->visited[rootCluster >> 3] |= uint8_t(1u << (rootCluster & 7));
    uint32_t* pending = nullptr;
    uint64_t count = 0, capacity = 0;
    api::status_t st =
        ScanDumpDirectory(volume, rootCluster, true, map, &pending, &count, &capacity);
    // A failed root scan leaves st set, so the loop does not start. count is tested afresh on each
    // pass because the nested scans append to the list.
    for (uint64_t i = 0; !st && i < count; ++i) {
        const uint32_t cluster = pending[i];
        if (!volume->IsValidCluster(cluster)) {
            ++map->errors;
            continue;
        }
        if ((map->visited[cluster >> 3] >> (cluster & 7)) & 1) continue;
        map->visited[cluster >> 3] |= uint8_t(1u << (cluster & 7));
        const api::status_t nested = ScanDumpDirectory(volume, cluster, false, map, &pending, &count, &capacity);
        // Only running out of memory ends the walk; after another failure in a subdirectory the
        // next one is still scanned.
        if (nested == api::ERR_NOMEMORY) st = nested;
    }
    if (pending) mm->Free(pending);
    mm->Free(map->visited);
    map->visited = nullptr;
    return st;
}

} // namespace

api::status_t GetFatDumpBitmap(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                               uint8_t** bitmap, uint32_t* bitCount, uint32_t* clusterShift, uint32_t* errors) {
    if (!device || !mm || !bitmap || !bitCount || !clusterShift || !errors) return api::ERR_INVALIDARG;
    *bitmap = nullptr;
    *errors = 0;
    api::status_t st = api::ERR_NOTRECOGNIZED;
    for (FsFactory factory : {&CreateFat32FileSystem, &CreateFat16FileSystem}) {
        auto* volume = static_cast<CFileSystemFat*>(factory(mm, nullptr, nullptr, nullptr));
        if (!volume) return api::ERR_NOMEMORY;
        DumpMap map{};
        uint32_t shift = 0;
        st = MountDumpVolume(volume, device, sink, &map, &shift);
        volume->Destroy();
        if (st == api::OK) {
            *bitmap = map.bits;
            *bitCount = uint32_t(map.count);
            *clusterShift = shift;
            *errors = map.errors;
            return api::OK;
        }
        // A failed attempt can leave a bitmap behind, for example when the root scan fails after
        // the allocation. It is freed here because the next factory starts with an empty map.
        if (map.bits) mm->Free(map.bits);
    }
    return st;
}

} // namespace VORN
