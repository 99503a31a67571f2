/*
 * Tests the Core Foundation helpers, readFileData and the IOKit object holder. Results are passed
 * from one helper to the next, such as a dictionary to XML, to a file and back, so a mistake in
 * either direction shows. Tests that need files run in the Scratch fixture, which gives each its
 * own folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "mcom/FileDescriptor.h"
#include "mcom/IOObject.h"
#include "mcom/cf.h"
#include "scratch.h"
using testsupport::Scratch;

namespace {

using mcom::CFRef;

TEST(TypedValue, MissingKeyAndWrongTypeAreTheSame) {
    int n = 3;
    CFRef<CFNumberRef> num = CFRef<CFNumberRef>::adopt(CFNumberCreate(nullptr, kCFNumberIntType, &n));
    std::pair<CFTypeRef, CFTypeRef> pairs[] = {{CFSTR("num"), num.get()}, {CFSTR("str"), CFSTR("text")}};
    auto dict = mcom::makeDictionary(pairs, 2);
    EXPECT_FALSE(mcom::typedValue<CFStringRef>(dict.get(), CFSTR("num")));
    EXPECT_FALSE(mcom::typedValue<CFStringRef>(dict.get(), CFSTR("missing")));
    auto s = mcom::typedValue<CFStringRef>(dict.get(), CFSTR("str"));
    ASSERT_TRUE(s);
    EXPECT_EQ(mcom::toStdString(s.get()), "text");
    // This overload takes a value instead of a dictionary and key, and checks only its type.
    EXPECT_FALSE(mcom::typedValue<CFDictionaryRef>(static_cast<CFTypeRef>(num.get())));
    EXPECT_TRUE(mcom::typedValue<CFDictionaryRef>(static_cast<CFTypeRef>(dict.get())));
    // The holder retained the value.
    EXPECT_EQ(CFGetRetainCount(num.get()), 2);
}

TEST(ToStdString, DirectPointerAndConvertedPaths) {
    EXPECT_EQ(mcom::toStdString(mcom::makeCFString("ascii").get()), "ascii");
    // Four characters in six UTF-8 bytes, so a result sized by character count would be cut short.
    EXPECT_EQ(mcom::toStdString(mcom::makeCFString("Gr\xC3\xBC\xC3\x9F").get()), "Gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(mcom::toStdString(mcom::makeCFString("").get()), "");
    // The byte 0xFF never occurs in UTF-8, so no string is created.
    EXPECT_FALSE(mcom::makeCFString("bad \xFF"));
    // Nothing converts to ASCII: empty.
    EXPECT_EQ(mcom::toStdString(mcom::makeCFString("\xC3\xBC").get(), kCFStringEncodingASCII), "");
}

TEST(PathFromURL, RefusesPathsOf1024BytesOrMore) {
    std::string fits = "/" + std::string(1022, 'a');  // 1023 + terminator
    // 1024 bytes and the terminator need 1025, one more than the buffer in pathFromURL.
    std::string tooLong = "/" + std::string(1023, 'a');
    auto ok = mcom::pathFromURL(mcom::makeFileURL(fits, false).get(), true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->string(), fits);
    EXPECT_FALSE(mcom::pathFromURL(mcom::makeFileURL(tooLong, false).get(), true));
    auto base = mcom::makeFileURL("/base", true);
    auto rel = mcom::makeRelativeFileURL("x/y", base.get(), false);
    EXPECT_EQ(mcom::pathFromURL(rel.get(), true)->string(), "/base/x/y");
    EXPECT_EQ(mcom::pathFromURL(rel.get(), false)->string(), "x/y");
    EXPECT_FALSE(mcom::pathFromURL(nullptr, true));
}

TEST_F(Scratch, PropertyListThroughFileData) {
    auto dict = mcom::makeMutableDictionary();
    mcom::setValue(dict.get(), CFSTR("Label"), CFSTR("com.example.helper"));
    auto data = mcom::propertyListData(dict.get(), kCFPropertyListXMLFormat_v1_0);
    ASSERT_TRUE(data);
    // The bytes of a CFData have no terminator, so the length must be passed along.
    std::string text(reinterpret_cast<const char*>(mcom::dataBytes(data.get())), size_t(mcom::dataLength(data.get())));
    write("p.plist", text);
    auto back = mcom::readFileData(at("p.plist"));
    ASSERT_TRUE(back);
    auto plist = mcom::propertyListFromData(back.get());
    EXPECT_TRUE(CFEqual(plist.get(), dict.get()));
    // The parsed list is immutable, so a value can be added only to a copy.
    auto copy = mcom::mutableCopy(static_cast<CFDictionaryRef>(plist.get()));
    mcom::setValue(copy.get(), CFSTR("More"), kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetCount(copy.get()), 2);
    // The missing file gives null data, which must come out as an empty reference too.
    EXPECT_FALSE(mcom::propertyListFromData(mcom::readFileData(at("missing")).get()));
}

TEST_F(Scratch, ReadFileDataEdges) {
    write("empty", "");
    auto empty = mcom::readFileData(at("empty"));
    ASSERT_TRUE(empty);
    // Empty content is still a success: a data object of length 0, unlike the empty reference for
    // a missing file.
    EXPECT_EQ(mcom::dataLength(empty.get()), 0);
    EXPECT_FALSE(mcom::readFileData(at("nothing")));
    // Opening and fstat succeed on a directory; the failure comes from read, after the buffer has
    // been allocated.
    EXPECT_FALSE(mcom::readFileData(dir)); // a directory does not read
    // A file whose size says more than a read returns (as one that shrank
    // after fstat): sysfs attributes claim 4096 bytes and hold a few.
    struct stat st;
    const char* attr = "/sys/kernel/uevent_seqnum";
    // Where the attribute is absent or reports another size, the check is left out.
    if (stat(attr, &st) == 0 && st.st_size == 4096) {
        EXPECT_FALSE(mcom::readFileData(attr));
    }
}

TEST_F(Scratch, BundleExecutable) {
    ASSERT_EQ(mkdir(at("A.app").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("A.app/Contents").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("A.app/Contents/MacOS").c_str(), 0755), 0);
    write("A.app/Contents/Info.plist",
          "<plist><dict><key>CFBundleExecutable</key><string>A</string>"
          "<key>CFBundleIdentifier</key><string>com.example.a</string></dict></plist>");
    auto bundle = mcom::makeBundle(mcom::makeFileURL(at("A.app"), true).get());
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(mcom::bundleExecutableURL(bundle.get())); // not there yet
    write("A.app/Contents/MacOS/A", "#!/bin/sh\n");
    // The same bundle object finds the executable once it exists, so the earlier failure was not
    // remembered.
    auto exe = mcom::bundleExecutableURL(bundle.get());
    ASSERT_TRUE(exe);
    EXPECT_EQ(mcom::pathFromURL(exe.get(), true)->string(), at("A.app/Contents/MacOS/A"));
    EXPECT_EQ(mcom::toStdString(CFBundleGetIdentifier(bundle.get())), "com.example.a");
    EXPECT_FALSE(mcom::makeBundle(mcom::makeFileURL(dir, true).get())); // no Info.plist
}

TEST(IOObjects, CollectInOrderAndReleaseEverything) {
    size_t before = platform::iokit::liveHandles();
    {
        mcom::IOObject a(platform::iokit::makeObject("IOMedia", nullptr));
        mcom::IOObject b(platform::iokit::makeObject("IOBlockStorageDevice", nullptr));
        mcom::IOObject it(platform::iokit::makeIterator({a.get(), b.get()}));
        // Taking one object moves the iterator on, so collectIterator returns only the other one.
        auto first = mcom::nextObject(it.get());
        ASSERT_TRUE(first);
        EXPECT_TRUE(IOObjectConformsTo(first->get(), "IOMedia"));
        auto rest = mcom::collectIterator(it.get());
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_TRUE(IOObjectConformsTo(rest[0].get(), "IOBlockStorageDevice"));
        // Exhausted.
        EXPECT_TRUE(mcom::collectIterator(it.get()).empty());
        EXPECT_FALSE(mcom::nextObject(it.get()));
        // A moved-from holder must give up its handle, or it would be released twice at the end of
        // the scope.
        mcom::IOObject moved(std::move(a));
        EXPECT_FALSE(a);
    }
    // The holders are gone with the scope, including those in rest, so the count must be back
    // where it started.
    EXPECT_EQ(platform::iokit::liveHandles(), before);
    EXPECT_EQ(IOObjectRelease(0x7fffffff), KERN_INVALID_ARGUMENT);
}

} // namespace
