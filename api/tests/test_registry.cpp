/*
 * Checks the interface registry, which maps ids to pointers, and the translation of errno values
 * to error codes. The registry takes its memory from the manager passed to CreateUInterface, so
 * the tests use the manager's statistics and a byte limit to observe its allocations. The registry
 * must be destroyed before that manager goes away.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include "api/interface.h"
#include "core/memmgr.h"

namespace {

TEST(Registry, LookupSetOverwriteAndNull) {
    core::TMemMgr mm(nullptr, 0);
    api::UInterface* reg = api::CreateUInterface(&mm);
    ASSERT_NE(reg, nullptr);
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(reg->GetInterface(api::IID_LOG), nullptr); // empty registry

    ASSERT_EQ(reg->SetInterface(api::IID_LOG, &a), api::OK);
    ASSERT_EQ(reg->SetInterface(api::IID_TIME, &b), api::OK);
    EXPECT_EQ(reg->GetInterface(api::IID_LOG), &a);
    EXPECT_EQ(reg->GetInterface(api::IID_TIME), &b);
    EXPECT_EQ(reg->GetInterface(api::IID_FILE_IO), nullptr);

    api::MemoryStats before{};
    ASSERT_EQ(mm.GetStats(&before), api::OK);
    // Setting an id again overwrites in place: no new entry is allocated.
    ASSERT_EQ(reg->SetInterface(api::IID_LOG, &c), api::OK);
    EXPECT_EQ(reg->GetInterface(api::IID_LOG), &c);
    // Null is accepted as a value and reads back like an id that was never set.
    ASSERT_EQ(reg->SetInterface(api::IID_TIME, nullptr), api::OK);
    EXPECT_EQ(reg->GetInterface(api::IID_TIME), nullptr);
    api::MemoryStats after{};
    ASSERT_EQ(mm.GetStats(&after), api::OK);
    EXPECT_EQ(after.allocCount, before.allocCount);

    reg->Destroy();
    ASSERT_EQ(mm.GetStats(&after), api::OK);
    EXPECT_EQ(after.currentBytes, 0u); // registry and entries freed
}

TEST(Registry, NullManagerAndRefusedEntry) {
    EXPECT_EQ(api::CreateUInterface(nullptr), nullptr);

    core::TMemMgr root(nullptr, 0);
    api::ILimitedMManager* lim = nullptr;
    // The limit admits the registry object but not its first entry, so creation succeeds and
    // SetInterface is refused.
    ASSERT_EQ(root.CreateLimited(0, sizeof(api::UInterface) + 8, &lim), api::OK);
    api::UInterface* reg = api::CreateUInterface(lim);
    ASSERT_NE(reg, nullptr);
    int x = 0;
    EXPECT_EQ(reg->SetInterface(api::IID_LOG, &x), api::ERR_NOMEMORY);
    EXPECT_EQ(reg->GetInterface(api::IID_LOG), nullptr); // unchanged
    reg->Destroy();
    // Released only after Destroy, because the registry lives in memory from this manager.
    lim->Release();
}

TEST(Registry, ErrnoMapping) {
    // EIO and 0 share the general value 0xFFFFFFFF, so an errno of 0 does not map to success.
    const struct {
        int err;
        uint32_t code;
    } cases[] = {
        {EPERM, 0xA0001039}, {EACCES, 0xA0001039}, {EBUSY, 0xA0001039},    {ENOENT, 0xA000100E},
        {EBADF, 0xA0001001}, {EEXIST, 0xA000100F}, {EINVAL, 0xA0001013},   {EROFS, 0xA000100C},
        {ENOTEMPTY, 0xA0001021}, {EIO, 0xFFFFFFFF}, {0, 0xFFFFFFFF},
    };
    // Compared as unsigned, since these codes have the top bit set.
    for (const auto& c : cases) EXPECT_EQ(uint32_t(api::ErrnoToError(c.err)), c.code) << c.err;
}

} // namespace
