// A real ReFS v3 directory page at clusters 4..7 of a 12-cluster memory
// device, the reference its object table holds for it, and its place: the
// common ground of the node buffer tests.
#pragma once
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "core/memmgr.h"
#include "fslib/refsnodeio.h"
#include "imagedevice.h"
#include "wholefile.h"

class RefsPageFixture : public ::testing::Test {
protected:
    using Bytes = std::vector<uint8_t>;

    void SetUp() override {
        const std::string dir = std::string(BC_FIXTURES_DIR) + "/refs/";
        page = testsupport::ReadWhole<Bytes>(dir + "refsfor-refs_v314_dir_0x600_root.bin");
        const Bytes objects = testsupport::ReadWhole<Bytes>(dir + "refsfor-refs_v314_object_table_0x600.bin");
        if (page.size() != 16384 || objects.size() != 16384) GTEST_SKIP() << "the ReFS page fixtures are missing";
        VORN::RefsIndexEntry e;
        ASSERT_EQ(VORN::RefsIndexEntryAt(objects.data(), objects.size(), 11, &e), api::OK);
        refBytes.assign(objects.begin() + e.valueAt + 32, objects.begin() + e.valueAt + e.valueLength);
        ASSERT_EQ(VORN::RefsParsePageReference(refBytes.data(), refBytes.size(), &ref), api::OK);
        Bytes disk(12 * 4096, 0);
        std::copy(page.begin(), page.end(), disk.begin() + 4 * 4096);
        dev = std::make_unique<testsupport::ImageDevice>(disk);
        volume.memMgr = &mm;
        volume.device = dev.get();
        volume.volumeSignature = 0x936E6F4C;
        const uint64_t virt[4] = {0x13A00, 0x13A01, 0x13A02, 0x13A03}, phys[4] = {4, 5, 6, 7};
        for (int i = 0; i < 4; ++i) {
            where.addresses[i] = virt[i];
            where.physical[i] = phys[i];
        }
        where.clusters = 4;
        where.identity[1] = 0x600;
    }
    // Whether a derived SetUp goes on after this one.
    bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }

    core::TMemMgr mm{nullptr, 0};
    Bytes page, refBytes;
    VORN::RefsPageReference ref{};
    std::unique_ptr<testsupport::ImageDevice> dev;
    VORN::CmsVolumeIo volume;
    VORN::RefsNodeLocation where{};
};
