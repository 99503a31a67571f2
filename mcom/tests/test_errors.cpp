/*
 * Checks how error codes become log lines and exceptions, and how Result and Optional give out a
 * value or throw when they have none.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include "log_capture.h"
#include "mcom/Optional.h"
#include "mcom/Result.h"
#include "mcom/errors.h"
#include "platform/mach_error.h"

namespace {

TEST(ThrowIfError, ZeroDoesNothingElseLogsAndThrows) {
    LogCapture log;
    EXPECT_NO_THROW(mcom::throwIfError(std::error_code()));
    // A zero value counts as success in a custom category too, so the decision rests on the value
    // and not on the category.
    EXPECT_NO_THROW(mcom::throwIfError(std::error_code(0, mcom::da_category())));
    EXPECT_EQ(log.text(), "");
    try {
        mcom::throwIfError(std::error_code(2, std::generic_category()));
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(2, std::generic_category()));
    }
    EXPECT_EQ(log.text(), std::string("error: error 2 (0x2): ") + strerror(2) + "\n");
}

TEST(ErrorCategories, NamesAndMachTexts) {
    EXPECT_STREQ(mcom::da_category().name(), "mcom::disk_arbitration");
    EXPECT_STREQ(mcom::iokit_category().name(), "mcom::iokit");
    // Error categories are compared by address, so each call has to return the same object or
    // equal codes would compare unequal.
    EXPECT_EQ(&mcom::da_category(), &mcom::da_category());
    EXPECT_EQ(mcom::da_category().message(kDAReturnBusy), mach_error_string(kDAReturnBusy));
    EXPECT_EQ(mcom::iokit_category().message(kIOReturnNotFound), mach_error_string(kIOReturnNotFound));
    LogCapture log;
    EXPECT_THROW(mcom::throwIfError(std::error_code(kDAReturnNotPermitted, mcom::da_category())), std::system_error);
    // Both numbers are the same 32 bits: 0xf8da0008 is 4175036424 unsigned, and minus 4294967296
    // that gives -119930872.
    EXPECT_EQ(log.text(), std::string("error: error -119930872 (0xf8da0008): ") +
                              mach_error_string(kDAReturnNotPermitted) + "\n");
}

TEST(ResultAndOptional, ValueOrError) {
    mcom::Result<int> ok(5);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), 5);
    EXPECT_FALSE(ok.error());
    mcom::Result<std::string> bad(mcom::genericError(ENOENT));
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), std::errc::no_such_file_or_directory);
    // Reading a failed Result throws a system_error, while reading an empty Optional throws a
    // logic_error, so callers must catch them differently.
    EXPECT_THROW(bad.value(), std::system_error);

    mcom::Optional<std::string> none;
    EXPECT_FALSE(none.hasValue());
    EXPECT_THROW(none.value(), std::logic_error);
    mcom::Optional<std::string> some(std::string("x"));
    mcom::Optional<std::string> moved(std::move(some));
    EXPECT_EQ(*moved, "x");
    // moved is an lvalue here, so this is a copy assignment into an Optional that held nothing.
    none = moved;
    EXPECT_EQ(none.value(), "x");
}

} // namespace
