/*
 * Tests the directory link map, which holds (directory, child) number pairs and can take out the
 * links that close loops. The first test runs random adds and removes on the map and on a
 * standard-library model side by side, then compares the two. The others give the cycle search
 * small named graphs, one very long loop and a dense random graph; the search returns the
 * loop-closing links and removes them, and where a second search is made it must find none. The
 * memory manager is declared before the map, so it outlives the map that allocates from it.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>
#include "core/memmgr.h"
#include "fslib/ntfslinkmap.h"

namespace {

using VORN::DirLinkMap;
using Links = std::vector<std::pair<uint32_t, uint32_t>>;

uint64_t BytesInUse(api::IMemoryManager& mm) {
    api::MemoryStats s{};
    EXPECT_EQ(mm.GetStats(&s), api::OK);
    return s.currentBytes;
}

// Runs one search and copies its list into a vector before FreeList gives the nodes back. The call
// changes the map, as the links returned are no longer in it.
Links Cycles(DirLinkMap& map) {
    DirLinkMap::LinkList list;
    EXPECT_TRUE(map.FindCycles(&list));
    Links out;
    for (auto* l = list.head; l; l = l->next) out.emplace_back(l->dir, l->child);
    map.FreeList(&list);
    return out;
}

// Random links against a set model: membership, ascending child walks and
// counts, then removal of everything gives all memory back.
TEST(NtfsLinkMap, FollowsASetModel) {
    core::TMemMgr mm(nullptr, 0);
    const uint64_t before = BytesInUse(mm);
    {
        DirLinkMap map(&mm);
        ASSERT_TRUE(map.Init());
        std::mt19937 rng(7);
        std::map<uint32_t, std::set<uint32_t>> model;
        for (int i = 0; i < 20000; ++i) {
            // Two draws in three take the child from 0 to 399, so repeated adds and removals of
            // present links are common; the remaining third reaches up to 199,999 and keeps some
            // children far apart.
            const uint32_t d = rng() % 3000, c = rng() % (i % 3 ? 400 : 200000);
            if (rng() % 4 == 0) {
                map.Remove(d, c);
                if (model.count(d)) {
                    model[d].erase(c);
                    if (model[d].empty()) model.erase(d);
                }
            } else {
                ASSERT_TRUE(map.Add(d, c));
                model[d].insert(c);
            }
        }
        for (uint32_t d = 0; d < 3000; ++d) {
            const auto it = model.find(d);
            ASSERT_EQ(map.HasChildren(d), it != model.end());
            std::vector<uint32_t> walked;
            // c is both the child to continue after and the place for the next one. 0xFFFFFFFF
            // asks for the first child, so it cannot serve as a child number here.
            for (uint32_t c = 0xFFFFFFFFu; map.NextChild(d, c, &c);) walked.push_back(c);
            const std::vector<uint32_t> want = it == model.end() ? std::vector<uint32_t>{}
                                                                 : std::vector<uint32_t>(it->second.begin(), it->second.end());
            ASSERT_EQ(walked, want) << d;
            ASSERT_EQ(map.CountChildren(d), want.size());
            for (uint32_t c : want) { ASSERT_TRUE(map.Contains(d, c)); }
        }
        for (const auto& [d, children] : model)
            for (uint32_t c : children) map.Remove(d, c);
        for (uint32_t d = 0; d < 3000; ++d) { ASSERT_FALSE(map.HasChildren(d)); }
    }
    EXPECT_EQ(BytesInUse(mm), before);
}

// Cycle search: back links leave the map and come back in the list; the
// root listing itself is a back link like the others.
TEST(NtfsLinkMap, FindsBackLinks) {
    const struct {
        const char* what;
        Links links;
        Links cycles;
    } cases[] = {
        {"tree", {{5, 20}, {5, 21}, {20, 22}, {22, 23}}, {}},
        {"A<->B", {{5, 30}, {30, 31}, {31, 30}}, {{31, 30}}},
        {"root self-listing", {{5, 5}, {5, 40}}, {{5, 5}}},
        {"root listed by a subdirectory", {{5, 40}, {40, 5}}, {{40, 5}}},
        {"self-listing directory", {{5, 50}, {50, 50}}, {{50, 50}}},
        {"two loops", {{5, 60}, {60, 61}, {61, 60}, {5, 70}, {70, 71}, {71, 72}, {72, 70}}, {{61, 60}, {72, 70}}},
        {"shared child is no cycle", {{5, 80}, {5, 81}, {80, 82}, {81, 82}}, {}},
    };
    core::TMemMgr mm(nullptr, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DirLinkMap map(&mm);
        ASSERT_TRUE(map.Init());
        for (const auto& [d, ch] : c.links) { ASSERT_TRUE(map.Add(d, ch)); }
        EXPECT_EQ(Cycles(map), c.cycles);
        for (const auto& [d, ch] : c.cycles) { EXPECT_FALSE(map.Contains(d, ch)); }
        EXPECT_TRUE(Cycles(map).empty());
    }
}

// A chain of 200,000 directories closed into one loop, and a hostile
// random graph: the search needs no call-stack depth and ends with a map
// free of cycles.
TEST(NtfsLinkMap, DeepAndHostileGraphsDoNotExhaustTheStack) {
    core::TMemMgr mm(nullptr, 0);
    {
        DirLinkMap map(&mm);
        ASSERT_TRUE(map.Init());
        const uint32_t n = 200000;
        for (uint32_t i = 0; i + 1 < n; ++i) { ASSERT_TRUE(map.Add(i, i + 1)); }
        ASSERT_TRUE(map.Add(n - 1, 0));
        // The links run 0 to 1 and on to 199,999, so only the closing link 199,999 to 0 points
        // back.
        EXPECT_EQ(Cycles(map), (Links{{n - 1, 0}}));
    }
    {
        DirLinkMap map(&mm);
        ASSERT_TRUE(map.Init());
        std::mt19937 rng(3);
        for (int i = 0; i < 200000; ++i) { ASSERT_TRUE(map.Add(rng() % 5000, rng() % 5000)); }
        EXPECT_FALSE(Cycles(map).empty());
        EXPECT_TRUE(Cycles(map).empty());
    }
}

} // namespace
