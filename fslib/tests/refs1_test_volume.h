// The scratch-volume fixture the ReFS v1 tests share: sparse images in a
// temporary folder, v1 volumes of 64 KiB clusters with a fixed serial, the
// tree walker's pages read from a device, and no memory left over.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/rwblock.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/refs1format.h"
#include "fslib/refs1page.h"
#include "fslib/refs1volume.h"
#include "rawdisk.h"

inline constexpr uint64_t kRefs1TestSerial = 0x1122334455667788ull;

class Refs1VolumeTest : public ::testing::Test {
protected:
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    std::string Image(uint64_t bytes) {
        const std::string path = dir / ("img" + std::to_string(++images));
        EXPECT_TRUE(testsupport::MakeImage(path, bytes));
        return path;
    }
    api::status_t Format(api::IDeviceRWBlock* d, const std::u16string& label) {
        VORN::RefsFormatOptions options{};
        options.serial = kRefs1TestSerial;
        options.serialLength = 8;
        return VORN::FormatRefs1(&mm, d, nullptr, &time, nullptr, nullptr, 0, 65536, api::ENC_UTF16,
                                 label.data(), label.size(), &options);
    }
    // A walk's page source over d: each 16 KiB page read once into pages,
    // null where the read fails.
    static std::function<const uint8_t*(uint64_t)> PagesOf(api::IDeviceRWBlock* d,
                                                           std::map<uint64_t, std::vector<uint8_t>>* pages) {
        return [d, pages](uint64_t page) -> const uint8_t* {
            auto& p = (*pages)[page];
            if (p.empty()) {
                p.resize(VORN::REFS1_PAGE_BYTES);
                const uint64_t at = page * VORN::REFS1_PAGE_BYTES;
                if (d->ReadBytes(&at, p.data(), p.size(), 0) != api::OK) return nullptr;
            }
            return p.data();
        };
    }

    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
    core::StringManager sm{&mm, nullptr};
    testsupport::TempDir dir;
    int images = 0;
};
