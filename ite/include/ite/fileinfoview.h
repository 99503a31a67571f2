// A cursor over one object's attribute chain: the records of each kind and
// a run cursor that keeps a forward walk over the file's clusters linear.
#pragma once
#include <cstdint>
#include "ite/records.h"

namespace ite {

struct FileInfoView {
    FileLink* link = nullptr;
    FileInfo* info = nullptr;
    AttrRecord* last = nullptr; // append point
    AttrRecord* validSize = nullptr;
    AttrRecord* dataRes = nullptr;
    AttrRecord* dataExt = nullptr;
    AttrRecord* stream = nullptr;
    AttrRecord* ea = nullptr;
    AttrRecord* ugm = nullptr;
    AttrRecord* slink = nullptr;
    AttrRecord* rpoint = nullptr;
    AttrRecord* secDesc = nullptr;
    AttrRecord* objectId = nullptr;
    AttrRecord* blockId = nullptr;
    // Run cursor.
    uint32_t passed = 0;   // file clusters before the current run
    uint32_t runIndex = 0;
    AttrRecord* runRecord = nullptr;

    void Load(FileLink* l);
    void Append(AttrRecord* r);
    void SeekLast();
    // The valid size when recorded, else the size.
    uint64_t GetCopySize() const;
    // The copy size in clusters, or 0 without a run list.
    uint64_t GetClusters(uint64_t clusterSize) const;
    // Volume cluster of file cluster v (SPARSE_RUN for a sparse run or
    // beyond the runs) and the clusters left in its run (SPARSE_RUN beyond).
    uint32_t MapVcn(uint32_t v, uint32_t* left);
};

// True when both objects carry the same run-list records, byte for byte.
bool SameExtents(const FileLink* a, const FileLink* b);

} // namespace ite
