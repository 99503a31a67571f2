// The scratch-volume fixture the ReFS v1 tests share: sparse images in a
// temporary folder, v1 volumes of 64 KiB clusters with a fixed serial, the
// tree walker's pages read from a device, and no memory left over.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/rwblock.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/refs1format.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1page.h"
#include "fslib/refs1volume.h"
#include "rawdisk.h"
#include "refs1_walker.h"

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
    // Every table the checkpoint's roots and the object table's rows of
    // objects name, walked from its root over d's pages: each walk clean and,
    // with disjoint, no page in two trees. seen receives every page walked.
    static void WalkTables(VORN::CFileSystemRefs1* fs, api::IDeviceRWBlock* d, const std::vector<uint64_t>& objects,
                           bool disjoint, std::set<uint64_t>* seen) {
        static constexpr uint8_t kIdentity[16] = {};
        std::vector<std::vector<uint8_t>> refs;
        for (const uint8_t* r : fs->Checkpoint().roots) refs.emplace_back(r, r + VORN::REFS1_ROOT_REF_BYTES);
        for (const uint64_t object : objects) {
            std::vector<uint8_t> ref(64);
            uint32_t length = uint32_t(ref.size());
            ASSERT_EQ(fs->Metadata()->Objects()->ReadObject(fs->Context(), object, ref.data(), &length), api::OK)
                << std::hex << object;
            refs.push_back(ref);
        }
        std::map<uint64_t, std::vector<uint8_t>> pages;
        const std::vector<uint8_t> none;
        for (size_t i = 0; i < refs.size(); ++i) {
            refs1walk::Walk walk{none, kIdentity, {}, 0, 0, {}};
            walk.read = PagesOf(d, &pages);
            EXPECT_TRUE(walk.Root(refs[i].data())) << "table " << i << ": " << walk.error;
            for (const uint64_t p : walk.pages)
                EXPECT_TRUE(seen->insert(p).second || !disjoint) << "page " << p << " in two trees";
        }
    }

    core::TMemMgr mm{nullptr, 0};
    core::TimeManager time;
    core::StringManager sm{&mm, nullptr};
    testsupport::TempDir dir;
    int images = 0;
};
