/*
 * Builds small registry trees in memory and checks the object wrappers over them: reading class,
 * name and typed properties, stepping to parents and children, and the way failures come back. A
 * test installs its Registry first, because matchingServices searches it, then steps the iterator
 * to the object it wants. Absent values come back empty, while a failed walk gives a result that
 * carries the kernel's error code.
 */
#include <gtest/gtest.h>
#include "app/IOKit.h"
#include "fixtures.h"

namespace {

using app::IOKit::Object;
using apptest::obj;
using apptest::Props;

TEST(IOKitWrappers, ClassAndNameReadOnceAndChildNamed) {
    auto unnamed = obj("IOService", "anon");
    unnamed.failName = true;
    auto noClass = obj("IOService", "mystery");
    noClass.failClass = true;
    // The first two children are the ones with unreadable fields, and the iteration below relies
    // on that order.
    apptest::Registry reg({obj("TestRoot", "root", Props().text("BSD Name", "disk0").number("Size", 42),
                               {unnamed, noClass, obj("IOService", "wanted"), obj("IOService", "wanted")})});
    // Taken outside the inner block, so that its end has destroyed the iterators and objects
    // before the count is compared.
    size_t before = platform::iokit::liveHandles();
    {
        auto it = Object::matchingServices("TestRoot");
        ASSERT_TRUE(it.ok());
        ASSERT_TRUE(it.value());
        auto root = it.value()->next();
        ASSERT_TRUE(root);
        EXPECT_EQ(root->className(), "TestRoot");
        EXPECT_EQ(root->stringProperty("BSD Name"), "disk0");
        EXPECT_EQ(root->int64Property("Size"), 42);
        EXPECT_FALSE(root->stringProperty("Size"));    // another type
        EXPECT_FALSE(root->int64Property("BSD Name")); // another type
        EXPECT_FALSE(root->stringProperty("Missing"));
        EXPECT_FALSE(it.value()->next());
        EXPECT_FALSE(it.value()->next()); // exhausted stays exhausted

        auto wanted = root->childNamed("wanted");
        ASSERT_TRUE(wanted);
        EXPECT_EQ(wanted->name(), "wanted");
        EXPECT_FALSE(root->childNamed("anon")); // its name cannot be read
        EXPECT_FALSE(root->childNamed("want"));  // whole names only

        auto children = root->childIterator();
        ASSERT_TRUE(children.ok());
        auto first = children.value()->next();
        // Sampled after the child was fetched, so reads made while stepping the iterator do not
        // count toward the single one expected.
        size_t reads = platform::iokit::nameReads();
        EXPECT_FALSE(first->name());
        EXPECT_FALSE(first->name()); // cached, also when absent
        EXPECT_EQ(platform::iokit::nameReads(), reads + 1);
        auto second = children.value()->next();
        EXPECT_EQ(second->className(), ""); // never equals a wanted class
        EXPECT_EQ(second->name(), "mystery");
        // Children have no children: nothing, and no error.
        EXPECT_FALSE(wanted->childNamed("x"));
    }
    EXPECT_EQ(platform::iokit::liveHandles(), before); // every handle released once
}

TEST(IOKitWrappers, FailingWalksAreMachErrors) {
    auto broken = obj("TestRoot", "broken");
    // Three different codes show that each walk reports its own failure and not another's.
    broken.failParent = KERN_INVALID_ARGUMENT;
    broken.failParentIterator = KERN_NO_SPACE;
    broken.failChildIterator = KERN_FAILURE;
    apptest::Registry reg({obj("IOService", "top", {}, {broken})});
    auto it = Object::matchingServices("TestRoot");
    ASSERT_TRUE(it.ok());
    auto o = it.value()->next();
    ASSERT_TRUE(o);
    auto p = o->parent();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), (app::NSError{"NSMachErrorDomain", KERN_INVALID_ARGUMENT}));
    auto pi = o->parentIterator();
    ASSERT_FALSE(pi.ok());
    EXPECT_EQ(pi.error().code, KERN_NO_SPACE);
    auto ci = o->childIterator();
    ASSERT_FALSE(ci.ok());
    EXPECT_EQ(ci.error().code, KERN_FAILURE);
    // These two return no error: the KERN_FAILURE that childIterator reports becomes an empty
    // result.
    EXPECT_FALSE(o->tryChildIterator());
    EXPECT_FALSE(o->childNamed("anything"));
}

TEST(IOKitWrappers, MatchingAnAbsentClassGivesAnEmptyIterator) {
    apptest::Registry reg({obj("IOService", "top")});
    auto it = Object::matchingServices("NoSuchClass");
    ASSERT_TRUE(it.ok());
    // No match is neither an error nor a null iterator, so callers can step it without a special
    // case.
    ASSERT_TRUE(it.value());
    EXPECT_FALSE(it.value()->next());
    EXPECT_FALSE(Object::make(IO_OBJECT_NULL));
}

} // namespace
