// Every file of the shared fixtures (their notes aside): the inputs a
// recogniser must refuse or accept.
#pragma once
#include <filesystem>
#include <string>
#include <vector>
#include "fixtureskip.h"

namespace testsupport {

inline std::vector<std::string> AllFixtureFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(BC_FIXTURES_DIR))
        if (e.is_regular_file() && e.path().extension() != ".md") out.push_back(e.path().string());
    return out;
}

} // namespace testsupport
