/*
 * Checks how listContainers reads an I/O registry into a list of containers, on trees built by
 * hand. Each test makes its trees with container() and obj(), then bends single nodes: a property
 * removed, a node renamed, a walk told to fail. A Registry installs the trees and has to stay
 * alive while the listing runs. Broken media only shorten the list, while a failing walk gives an
 * error in place of the list.
 */
#include <gtest/gtest.h>
#include "app/APFS.h"
#include "fixtures.h"

namespace {

using app::APFSContainerInfo;
using app::APFSVolumeInfo;
using apptest::container;
using apptest::obj;
using apptest::Props;

// A disk without any APFS media is a successful, empty listing and not an error.
TEST(APFSDiscovery, NoContainersIsAnEmptyList) {
    apptest::Registry reg({obj("IOMedia", "disk0", Props().text("BSD Name", "disk0"))});
    auto list = app::APFS::listContainers();
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list.value().empty());
}

TEST(APFSDiscovery, ListsVolumesRolesAndStores) {
    auto c1 = container("disk0s2", "disk1", 500000000000,
                        {{"Macintosh HD", "disk1s1", ""}, {"Preboot", "disk1s2", "Preboot"}, {"VM", "disk1s4", ""}});
    // A child of another class and a volume without a BSD name stay out; a
    // volume without a name is "Untitled"; a list as Role is no role.
    auto& apfsContainer = c1.children[0].children[0].children[0];
    // apfsContainer refers into c1, past the store's scheme and media, so these children have to
    // be added before c1 is copied into the Registry.
    apfsContainer.children.push_back(obj("IOService", "Other", Props().text("BSD Name", "disk1s9")));
    apfsContainer.children.push_back(obj("AppleAPFSVolume", "NoDevice"));
    auto untitled = obj("AppleAPFSVolume", "x", Props().text("BSD Name", "disk1s5").list("Role", "Data"));
    // The name lookup fails for this node, so the "x" it was built with must not show up in the
    // result.
    untitled.failName = true;
    apfsContainer.children.push_back(untitled);

    // Second container: a fusion of two stores (the scheme has both as
    // parents, in order); a non-IOMedia parent and a store without a BSD
    // name are left out.
    auto c2 = container("disk2s2", "disk4", 1000, {{"Data", "disk4s1", ""}});
    c2.id = "store1";
    auto store2 = obj("IOMedia", "disk3s2", Props().text("BSD Name", "disk3s2"));
    store2.id = "store2";
    auto odd = obj("IOService", "odd", Props().text("BSD Name", "nope"));
    odd.id = "odd";
    auto nameless = obj("IOMedia", "nameless");
    nameless.id = "nameless";
    // The scheme refers to its further parents by the ids set above. Its own parent disk2s2 comes
    // first, so the expected stores are disk2s2, then disk3s2.
    c2.children[0].moreParents = {"store2", "odd", "nameless"};

    // Third: the media's parent is not the container scheme.
    auto c3 = obj("IOGUIDPartitionScheme", "GUID",
                  {},
                  {obj("AppleAPFSMedia", "m", Props().text("BSD Name", "disk5").number("Size", 7),
                       {obj("AppleAPFSContainer", "AppleAPFSContainer", {},
                            {obj("AppleAPFSVolume", "Solo", Props().text("BSD Name", "disk5s1"))})})});
    // The copies share their property dictionaries with the locals above; reg releases them when
    // it ends, so the test must not release them itself.
    apptest::Registry reg({c1, c2, store2, odd, nameless, c3});

    auto list = app::APFS::listContainers();
    ASSERT_TRUE(list.ok()) << list.error().code;
    std::vector<APFSContainerInfo> want = {
        {"disk1",
         {{"Macintosh HD", std::nullopt, "disk1s1"},
          {"Preboot", "Preboot", "disk1s2"},
          {"VM", std::nullopt, "disk1s4"},
          {"Untitled", std::nullopt, "disk1s5"}},
         {"disk0s2"},
         500000000000},
        {"disk4", {{"Data", std::nullopt, "disk4s1"}}, {"disk2s2", "disk3s2"}, 1000},
        {"disk5", {{"Solo", std::nullopt, "disk5s1"}}, {}, 7},
    };
    // The whole list is compared, so the order of containers, volumes and stores counts as well.
    EXPECT_EQ(list.value(), want);
}

// Malformed media objects are left out and the listing goes on; failing
// walks end it with their error.
TEST(APFSDiscovery, MalformedMediaAndFailingWalks) {
    auto noName = container("disk0s2", "disk1", 10, {{"A", "disk1s1", ""}});
    CFDictionaryRemoveValue(const_cast<CFMutableDictionaryRef>(noName.children[0].children[0].properties),
                            CFSTR("BSD Name"));
    auto noChild = container("disk0s3", "disk2", 10, {{"B", "disk2s1", ""}});
    // Only the name changes, the class stays AppleAPFSContainer, and the media is still expected
    // to be left out.
    noChild.children[0].children[0].children[0].name = "SomethingElse";
    auto noSize = container("disk0s4", "disk3", 10, {{"C", "disk3s1", ""}});
    CFDictionaryRemoveValue(const_cast<CFMutableDictionaryRef>(noSize.children[0].children[0].properties),
                            CFSTR("Size"));
    auto textSize = container("disk0s5", "disk6", 10, {{"E", "disk6s1", ""}});
    // The size is there but is a string instead of a number, which counts as malformed just like a
    // missing one.
    CFDictionarySetValue(const_cast<CFMutableDictionaryRef>(textSize.children[0].children[0].properties),
                         CFSTR("Size"), CFSTR("10"));
    auto good = container("disk0s6", "disk7", 10, {{"D", "disk7s1", ""}});
    apptest::Registry reg({noName, noChild, noSize, textSize, good});
    auto list = app::APFS::listContainers();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.value().size(), 1u);
    EXPECT_EQ(list.value()[0].device, "disk7");

    struct Case {
        const char* what;
        int level; // 0 media (parent), 1 scheme (parent iterator), 2 container (child iterator)
        kern_return_t code;
    } cases[] = {{"media parent", 0, KERN_INVALID_ARGUMENT},
                 {"scheme parents", 1, KERN_NO_SPACE},
                 {"container children", 2, KERN_FAILURE}};
    for (const Case& c : cases) {
        auto bad = container("disk8s2", "disk9", 10, {{"F", "disk9s1", ""}});
        auto& scheme = bad.children[0];
        auto& media = scheme.children[0];
        if (c.level == 0) media.failParent = c.code;
        if (c.level == 1) scheme.failParentIterator = c.code;
        if (c.level == 2) media.children[0].failChildIterator = c.code;
        // set() releases the previous round's trees, so each round builds a new good container as
        // well. The good one stands before the bad one and still does not save the listing.
        reg.set({container("disk0s6", "disk7", 10, {{"D", "disk7s1", ""}}), bad});
        auto failed = app::APFS::listContainers();
        ASSERT_FALSE(failed.ok()) << c.what;
        // The kernel code has to arrive unchanged; KERN_NO_SPACE from the scheme's parents, for
        // example, is the error's code in NSMachErrorDomain.
        EXPECT_EQ(failed.error(), (app::NSError{"NSMachErrorDomain", c.code})) << c.what;
    }
}

} // namespace
