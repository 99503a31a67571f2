// Every file of the shared fixtures (their notes aside): the inputs a
// recogniser must refuse or accept. A missing folder lists nothing, so a
// test can skip with its reason instead of throwing.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#include "fixtureskip.h"

namespace testsupport {

inline std::vector<std::string> AllFixtureFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(BC_FIXTURES_DIR, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && it->path().extension() != ".md") out.push_back(it->path().string());
    return out;
}

} // namespace testsupport
