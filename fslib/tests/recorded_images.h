// Sparse image files in a test's scratch folder, each opened as a file disk
// behind a recording device; the recorders go before the disks they use.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "imagedevice.h"
#include "rawdisk.h"

struct RecordedImages {
    ~RecordedImages() { Clear(); }
    // A new sparse image of `bytes` in dir, named after the count of disks
    // open; its path.
    std::string Make(const testsupport::TempDir& dir, uint64_t bytes) const {
        const std::string path = dir / ("img" + std::to_string(disks.size()));
        EXPECT_TRUE(testsupport::MakeImage(path, bytes));
        return path;
    }
    testsupport::ImageDevice* Open(const std::string& path, bool writable) {
        paths.push_back(path);
        disks.push_back(std::make_unique<testsupport::FileDisk>(path, 512, writable));
        recorders.push_back(std::make_unique<testsupport::ImageDevice>(disks.back().get()));
        return recorders.back().get();
    }
    // The last image opened again (after its file changed), writable.
    testsupport::ImageDevice* ReopenLast() {
        disks.back() = std::make_unique<testsupport::FileDisk>(paths.back(), 512, true);
        recorders.back() = std::make_unique<testsupport::ImageDevice>(disks.back().get());
        return recorders.back().get();
    }
    void Clear() {
        recorders.clear();
        disks.clear();
    }

    std::vector<std::string> paths;
    std::vector<std::unique_ptr<testsupport::FileDisk>> disks;
    std::vector<std::unique_ptr<testsupport::ImageDevice>> recorders;
};
