// The object store's status codes: distinct, in the classes their callers
// test, and the skip answer shared with the balanced table's match callbacks.
#include <set>
#include <gtest/gtest.h>
#include "fslib/avltable.h"
#include "fslib/refsstatus.h"

namespace {

TEST(RefsStatus, CodesAreDistinctAndClassed) {
    static_assert(uint32_t(VORN::REFS_SKIP_ROW) == VORN::AVL_MATCH_SKIP);
    const api::status_t errors[] = {
        VORN::REFS_UNSUCCESSFUL, VORN::REFS_INVALID_PARAMETER, VORN::REFS_DISK_CORRUPT, VORN::REFS_NOT_FOUND,
        VORN::REFS_CHECKSUM_ERROR_DATA, VORN::REFS_STALE, VORN::REFS_MOVED, VORN::REFS_OVERLAP,
        VORN::REFS_DISK_FULL, VORN::REFS_DEVICE_DATA_ERROR, VORN::REFS_NOT_SUPPORTED, VORN::REFS_LEVEL_TOO_HIGH,
        VORN::REFS_LOG_FULL, VORN::REFS_NODE_UNREADABLE, VORN::REFS_VOLUME_FAILED, VORN::REFS_SKIP_ROW,
        VORN::REFS_END_OF_WALK, VORN::REFS_CHECKSUM_MISMATCH, VORN::REFS_COPY_NOT_NEWER, VORN::REFS_NO_GOOD_COPY,
        VORN::REFS_SAVEPOINT_DEAD,
    };
    std::set<uint32_t> seen;
    for (api::status_t e : errors) {
        EXPECT_EQ(uint32_t(e) >> 30, 3u) << std::hex << uint32_t(e); // error severity
        EXPECT_TRUE(seen.insert(uint32_t(e)).second) << std::hex << uint32_t(e);
    }
    // The one success-class answer: callers count it as success.
    EXPECT_EQ(uint32_t(VORN::REFS_KEY_EXISTS) >> 30, 1u);
    // The library's own codes stay apart from them.
    for (api::status_t own : {api::ERR_NOTRECOGNIZED, api::ERR_NOMEMORY, api::ERR_INCONSISTENT})
        EXPECT_EQ(seen.count(uint32_t(own)), 0u);
}

} // namespace
