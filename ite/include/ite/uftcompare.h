// Comparing two scans of a volume and mapping clusters back to the files
// that hold them, so that changed sectors become changed files and ranges.
#pragma once
#include <cstdint>
#include "api/rbtree.h"
#include "ite/filetree.h"

namespace ite {

// One data run of a file on the volume, keyed by its first cluster.
struct ClusterRun {
    api::RbNode node;
    uint32_t first;     // first cluster on the volume
    uint32_t length;    // clusters
    FileLink* owner;
    uint32_t position;  // clusters of the stream before this run, sparse ones included
};

// Runs of a tree's files by first cluster; the runs belong to the map.
class CClusterMap {
public:
    CClusterMap(api::IMemoryManager* mm, api::ILog* log) : m_mm(mm), m_log(log) {}
    ~CClusterMap();
    CClusterMap(const CClusterMap&) = delete;
    CClusterMap& operator=(const CClusterMap&) = delete;

    // The run with the lowest first cluster overlapping [first, first + count).
    ClusterRun* FindByCluster(uint64_t first, uint64_t count) const;
    // The same for a sector range of the device with the tree's geometry.
    ClusterRun* FindBySector(const UFileTree* tree, uint64_t sector, uint64_t count) const;
    uint32_t GetCount() const { return m_count; }
    void Clear();

    // Adds a run unless one starts at the same cluster (then false, still OK).
    api::status_t Add(uint32_t first, uint32_t length, FileLink* owner, uint32_t position, bool* added);

private:
    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    api::RbNode* m_root = nullptr;
    uint32_t m_count = 0;
};

// A sector range as clusters: false when it starts before the first cluster.
bool SectorsToClusters(const UFileTree* tree, uint64_t sector, uint64_t count, uint64_t* first, uint64_t* clusters);

// Marks (FST_SELECTED) every regular file of tree whose counterpart in other
// by object id is missing or differs in times, size, attribute bits
// 0x40004800, data runs, or that carries FST_OPTION_I. Counts them in the
// tree's marked counter.
api::status_t CmpFileTree(UFileTree* tree, UFileTree* other);

// Fills map with the data runs of the tree's files (named streams excluded).
api::status_t GenClusterMap(UFileTree* tree, CClusterMap* map);

// Every file with data in the sector range gets state 0x40; the changed
// byte ranges are logged.
api::status_t MarkModifiedSectors(UFileTree* tree, const CClusterMap* map, uint64_t sector, uint64_t count);

inline constexpr uint16_t FST_MODIFIED = 0x40;

// Answers non-zero when a name of this tree and its linked counterpart in
// the other (null when it has none) differ.
using TreeComparator = int (*)(void* context, FileLink* link, FileLink* partner);
// Links this tree with other by name and calls compare once per object
// (its first name); the differing ones are logged with their paths.
api::status_t CmpTree(UFileTree* tree, UFileTree* other, TreeComparator compare, void* context);

// Receives one marked name: the path of its directory (UTF-16), its
// information, the directory's id, the flag word and a scratch value.
using EnumCallback = int32_t (*)(void* context, const uint16_t* path, const VORN::FSObjectInfo* info,
                                 uint64_t parentId, uint32_t flags, uint32_t* scratch);
// Marks the names the path list matches (all names for an empty list) with
// their ancestors and reports the marked ones that pass the filter (1
// modified, 2 recursion point, 4 files only, 8 directories only), depth
// first; the first non-zero answer ends the walk and is returned.
api::status_t EnumFiles(UFileTree* tree, void* context, EnumCallback callback, uint32_t encoding,
                        const void* pathList, uint32_t filter);

} // namespace ite
