// The conversion benchmarks' container: 4 GiB holding about 1 GiB in 150
// files of 4 to 8 MiB and 8000 of 6 KB in 40 folders.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include "apfswriter/description.h"

namespace bench {

// Describes the container in memory only: ConversionScene lists the files with seeded pattern
// content and leaves writing the image to its caller. Sizes and seeds follow from the file index,
// so every call gives the same scene.
constexpr int kSceneLargeFiles = 150;
constexpr int kSceneSmallFiles = 8000;
constexpr uint64_t kSceneSmallBytes = 6000;
constexpr uint64_t kSceneContainerBytes = 4ull << 30;

inline apfswriter::Description ConversionScene(uint64_t* used) {
    apfswriter::Description d;
    d.containerBytes = kSceneContainerBytes;
    apfswriter::Volume v;
    v.name = "Bench";
    *used = 0;
    auto file = [&](std::string path, uint64_t size, uint64_t seed) {
        apfswriter::Entry e;
        e.path = std::move(path);
        e.data.kind = apfswriter::Content::Kind::Pattern;
        e.data.size = size;
        e.data.seed = seed;
        v.entries.push_back(std::move(e));
        *used += size;
    };
    // 7919 is odd, so all 150 sizes differ: file 0 has 4096 KiB, file 1 has 7919 KiB.
    for (int i = 0; i < kSceneLargeFiles; ++i)
        file("large/f" + std::to_string(i), (4ull << 20) + uint64_t(i * 7919 % 4096) * 1024, i + 1);
    // Each folder gets 200 files; seeds from 100000 stay clear of the large files' 1 to 150.
    for (int i = 0; i < kSceneSmallFiles; ++i)
        file("small/d" + std::to_string(i % 40) + "/s" + std::to_string(i), kSceneSmallBytes, 100000 + i);
    d.volumes.push_back(std::move(v));
    return d;
}

} // namespace bench
