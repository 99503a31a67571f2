// The ReFS v3 per-cluster-size geometry: the volume takes it when its boot
// sector is read, the formatter when it checks the cluster size. Only 4 KiB
// and 64 KiB clusters have one.
#pragma once
#include <cstdint>
#include "fslib/refschecksum.h"

namespace VORN {

struct RefsClusterGeometry {
    uint8_t clusterShift;
    uint32_t clustersPerNode;
    uint32_t nodeBytes;               // also the schemas' default node size
    uint8_t checksumSet;              // 1 CRC-32C per 4 KiB, 2 CRC-64 per 64 KiB
    RefsChecksumVolume checksum;      // cluster shift, checksum piece log2, clusters-per-node log2
    uint8_t containerShift;           // log2 of a container (64 MiB) in clusters
    // The data streams' step sizes, in clusters: a truncation frees at most
    // 320 MiB per step and flushes every 16 GiB, a growth every 64 GiB; no
    // stream reaches past 2^63 bytes.
    uint64_t freeBatchClusters;
    uint64_t truncationFlushClusters;
    uint64_t allocationFlushClusters;
    uint64_t highestStreamCluster;
};

// False, with *out untouched, for any cluster size but 4096 and 65536.
inline bool RefsClusterGeometryFor(uint32_t clusterBytes, RefsClusterGeometry* out) {
    if (clusterBytes == 4096) {
        *out = {12, 4, 0x4000, 1, {12, 14, 2}, 14, 81920, 0x400000, 0x1000000, 0x7FFFFFFFFFFFFull};
        return true;
    }
    if (clusterBytes == 65536) {
        *out = {16, 1, 0x10000, 2, {16, 16, 0}, 10, 5120, 0x40000, 0x100000, 0x7FFFFFFFFFFFull};
        return true;
    }
    return false;
}

} // namespace VORN
