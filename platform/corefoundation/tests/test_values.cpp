/*
 * Exercises strings, numbers, collections, data, URLs and errors through the public CoreFoundation
 * calls alone. Each test creates its own objects and releases them, so the tests share no state
 * and can run in any order. Several expectations are about ownership: retain counts are read
 * before and after a container lets go, and a buffer is handed over to be freed. Others fix the
 * limits, such as buffers one byte too small and indexes past the end.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "platform/CoreFoundation.h"

namespace {

TEST(CFString, ConvertsAndCountsLikeTheRealType) {
    CFStringRef s = CFStringCreateWithCString(nullptr, "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr);
    // Lengths count UTF-16 units: five characters of one unit each, plus two for the emoji.
    EXPECT_EQ(CFStringGetLength(s), 7); // the emoji is a surrogate pair
    EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), nullptr);
    CFIndex used = 0;
    // With no buffer the call only measures. The seven units take 1+1+2+2+1+4 = 11 bytes in UTF-8.
    CFIndex n = CFStringGetBytes(s, CFRangeMake(0, 7), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(used, 11);
    // ASCII stops at the first character it cannot hold.
    n = CFStringGetBytes(s, CFRangeMake(0, 7), kCFStringEncodingASCII, 0, false, nullptr, 0, &used);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(used, 2);
    CFRelease(s);

    // Ill-formed UTF-8 makes no string.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "a\xC3", kCFStringEncodingUTF8), nullptr);
    // These bytes would encode U+D800, a surrogate, which UTF-8 does not allow.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xED\xA0\x80", kCFStringEncodingUTF8), nullptr);

    CFStringRef ascii = CFStringCreateWithCString(nullptr, "plain", kCFStringEncodingUTF8);
    EXPECT_STREQ(CFStringGetCStringPtr(ascii, kCFStringEncodingUTF8), "plain");
    CFRelease(ascii);
}

TEST(CFString, NormalisesToComposedUpperCase) {
    // "e" + combining acute, lower case -> U+00C9.
    CFStringRef d = CFStringCreateWithCString(nullptr, "e\xCC\x81t\xC3\xA9", kCFStringEncodingUTF8);
    // Normalising and upper-casing edit the string in place, so they need a mutable copy.
    CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, d);
    CFStringNormalize(m, kCFStringNormalizationFormC);
    CFStringUppercase(m, nullptr);
    char buf[32];
    ASSERT_TRUE(CFStringGetCString(m, buf, sizeof buf, kCFStringEncodingUTF8));
    // The first two code points have merged, leaving three units. They take 2+1+2 = 5 bytes, so
    // with the terminator the smallest buffer that works is 6.
    EXPECT_STREQ(buf, "\xC3\x89T\xC3\x89");
    EXPECT_EQ(CFStringGetLength(m), 3);
    // Too small a buffer fails.
    EXPECT_FALSE(CFStringGetCString(m, buf, 5, kCFStringEncodingUTF8));
    CFRelease(m);
    CFRelease(d);
}

TEST(CFCollections, RetainReleaseAndEquality) {
    CFStringRef key = CFStringCreateWithCString(nullptr, "k", kCFStringEncodingUTF8);
    int v = 5;
    CFNumberRef num = CFNumberCreate(nullptr, kCFNumberIntType, &v);
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, key, num);
    // One reference is the creator's and one the dictionary's.
    EXPECT_EQ(CFGetRetainCount(num), 2);
    // Lookup by an equal, different key object.
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("k")), num);
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("x")), nullptr);
    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, d);
    EXPECT_TRUE(CFEqual(copy, d));
    // Removing from the copy must leave the original alone, which is why the two stop being equal.
    CFDictionaryRemoveValue(copy, key);
    EXPECT_FALSE(CFEqual(copy, d));
    CFRelease(copy);
    CFRelease(d);
    // Both dictionaries are gone, so only the creator's reference is left; a higher count would
    // mean a leaked retain.
    EXPECT_EQ(CFGetRetainCount(num), 1);

    double dv = 5.0;
    CFNumberRef five = CFNumberCreate(nullptr, kCFNumberDoubleType, &dv);
    // An integer and a float of the same value are equal, whatever types they were created with.
    EXPECT_TRUE(CFEqual(num, five));
    int8_t small = 0;
    int big = 300;
    CFNumberRef n300 = CFNumberCreate(nullptr, kCFNumberIntType, &big);
    // 300 is outside the int8_t range of -128 to 127, so the conversion must report a loss.
    EXPECT_FALSE(CFNumberGetValue(n300, kCFNumberSInt8Type, &small));
    CFRelease(n300);
    CFRelease(five);
    CFRelease(num);
    CFRelease(key);

    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(a, CFSTR("b"));
    CFArrayInsertValueAtIndex(a, 0, CFSTR("a"));
    // The array holds two items, so index 5 is past the end and the call must change nothing.
    CFArrayInsertValueAtIndex(a, 5, CFSTR("ignored"));
    ASSERT_EQ(CFArrayGetCount(a), 2);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(a, 0), CFSTR("a")));
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 2), nullptr);
    CFRelease(a);
}

TEST(CFData, NoCopyDataFreesWithItsDeallocator) {
    auto* bytes = static_cast<uint8_t*>(malloc(4));
    memcpy(bytes, "abcd", 4);
    CFDataRef d = CFDataCreateWithBytesNoCopy(nullptr, bytes, 4, kCFAllocatorMalloc);
    // The same pointer proves that the bytes were not copied.
    EXPECT_EQ(CFDataGetBytePtr(d), bytes);
    EXPECT_EQ(CFDataGetLength(d), 4);
    CFRelease(d); // ASan reports a leak if the buffer were kept

    // Static storage must never reach free(), so releasing this object also tests that
    // kCFAllocatorNull leaves the buffer alone.
    static const uint8_t fixed[] = {1, 2};
    CFDataRef f = CFDataCreateWithBytesNoCopy(nullptr, fixed, 2, kCFAllocatorNull);
    CFRelease(f);
}

TEST(CFURL, FileSystemRepresentationHonoursBaseAndLimit) {
    CFURLRef base = CFURLCreateFromFileSystemRepresentation(nullptr, (const uint8_t*)"/a/b", 4, true);
    // The lengths passed exclude the terminator: 4 for "/a/b" and 3 for "c/d". Only a call that
    // asks for resolving puts the base in front.
    CFURLRef rel = CFURLCreateFromFileSystemRepresentationRelativeToBase(nullptr, (const uint8_t*)"c/d", 3, false, base);
    uint8_t buf[64];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(rel, true, buf, sizeof buf));
    EXPECT_STREQ((const char*)buf, "/a/b/c/d");
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(rel, false, buf, sizeof buf));
    EXPECT_STREQ((const char*)buf, "c/d");
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(rel, true, buf, 8)); // 8 bytes + terminator
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(rel, true, buf, 9));
    CFRelease(rel);
    CFRelease(base);
}

TEST(CFError, DescribesPosixErrors) {
    // Error 2 is ENOENT. The system's text is searched for inside the description, so other words
    // around it are allowed.
    CFErrorRef e = CFErrorCreate(nullptr, kCFErrorDomainPOSIX, 2, nullptr);
    CFStringRef d = CFErrorCopyDescription(e);
    char buf[256];
    ASSERT_TRUE(CFStringGetCString(d, buf, sizeof buf, kCFStringEncodingUTF8));
    EXPECT_NE(strstr(buf, "No such file or directory"), nullptr) << buf;
    CFRelease(d);
    CFRelease(e);
}

} // namespace
