// The global allocator over the rig's table with a container table: rows
// that do not end where containers do, so node addresses reach the rows
// through the container table, container by container.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refscontainer.h"
#include "fslib/refsglobal.h"
#include "refs_alloc_rig.h"
#include "refs_damaged_table.h"
#include "refs_test_tables.h"

namespace refstest {

struct ContainerAllocRig : AllocRig<VORN::CmsGlobalAllocator> {
    static constexpr uint64_t S = 1024;   // containers of 64 KiB clusters
    static constexpr uint64_t kClusters = 4 * S - 100;
    static constexpr uint64_t kRow = 1500;
    ContainerAllocRig() {
        cvolume.clusters = volume.clusters = kClusters;
        cvolume.clusterBytes = 65536;
        api::PutLe32(schema.data() + 28, 10);
        ctable = VORN::CmsTable::New<DamagedTable>(&mm, schema.data());
        ctable->flags = VORN::REFS_TABLE_IN_MEMORY;
        ctable->hasRoot = true;
        ctable->root = std::vector<uint8_t>(32, 0);
        api::PutLe64(ctable->root.data(), 1);
        ct = VORN::CmsReferenced::New<VORN::CmsContainerTable>(&mm, &cvolume, S, 0u);
        EXPECT_EQ(ct->Open(&tr, ctable, true, 1), api::OK);
        volume.containers = ct;
        alloc = VORN::CmsReferenced::New<VORN::CmsGlobalAllocator>(&mm, &volume, 64u, 1u);
        EXPECT_EQ(alloc->Open(&tr, table, 33, true), api::OK);
        for (uint64_t first = 0; first < kClusters; first += kRow)
            EXPECT_EQ(alloc->CreateRegion(&tr, {first, std::min(kRow, kClusters - first)}, VORN::REFS_REGION_BITMAP,
                                          0, nullptr),
                      api::OK);
    }
    ~ContainerAllocRig() {
        ct->ReleaseTransactionRecords(&tr);
        End();
        ct->Release();
        ctable->Release();
    }
    std::vector<uint8_t> schema = U64KeySchema();
    VORN::RefsContainerVolume cvolume;
    DamagedTable* ctable = nullptr;
    VORN::CmsContainerTable* ct = nullptr;
};

} // namespace refstest
