/*
 * Checks the XML property-list reader and writer against each other, against Python's plistlib and
 * against hand-written input. One sample dictionary feeds both the round trip and the Python
 * comparison, and a Python literal repeats its contents, so the two must change together. Text
 * goes through small helpers that wrap it in data objects and release them again. The remaining
 * tests give the reader broken documents, which must yield null, and one document using the less
 * common XML forms.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include "platform/CoreFoundation.h"

namespace {

// Takes over a reference the caller already owns, without retaining it, and releases it at the end
// of the scope, also when an ASSERT returns early. Copying a Ref would release the object twice.
struct Ref {
    CFTypeRef p;
    explicit Ref(CFTypeRef v) : p(v) {}
    ~Ref() { CFRelease(p); }
};

// The result is the caller's to release, or null when the text is refused. The data object is only
// needed during the call.
CFTypeRef parse(const std::string& text) {
    CFDataRef d = CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(text.data()), CFIndex(text.size()));
    CFTypeRef r = CFPropertyListCreateWithData(nullptr, d, 0, nullptr, nullptr);
    CFRelease(d);
    return r;
}

// Gives an empty string when the writer refuses the plist; the bytes are copied before their data
// object is released.
std::string serialise(CFTypeRef plist) {
    CFDataRef d = CFPropertyListCreateData(nullptr, plist, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (!d) return {};
    std::string s(reinterpret_cast<const char*>(CFDataGetBytePtr(d)), size_t(CFDataGetLength(d)));
    CFRelease(d);
    return s;
}

// A dictionary with one value of every kind, nested.
CFMutableDictionaryRef sample() {
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Takes over v: the dictionary retains it, so the creator's reference is dropped here. That is
    // why the shared booleans are retained before being passed in.
    auto set = [&](const char* k, CFTypeRef v) {
        CFDictionarySetValue(d, __CFStringMakeConstantString(k), v);
        CFRelease(v);
    };
    set("text", CFStringCreateWithCString(nullptr, "a <b> & \"c\" \xC3\xA9\xE2\x82\xAC", kCFStringEncodingUTF8));
    // Too large for 32 bits and negative, so both width and sign must survive.
    int64_t neg = -1234567890123LL;
    set("int", CFNumberCreate(nullptr, kCFNumberSInt64Type, &neg));
    // Has no exact binary form, so the writer must print enough digits to give back the same
    // double.
    double real = 0.1;
    set("real", CFNumberCreate(nullptr, kCFNumberDoubleType, &real));
    set("yes", CFRetain(kCFBooleanTrue));
    set("no", CFRetain(kCFBooleanFalse));
    // Seven bytes leave one over after two groups of three, which makes the base64 text end in
    // "==": AAEC, //6A, eA==.
    const uint8_t bytes[] = {0, 1, 2, 0xFF, 0xFE, 0x80, 'x'};
    set("data", CFDataCreate(nullptr, bytes, sizeof bytes));
    set("date", CFDateCreate(nullptr, 599627045.0)); // 2020-01-02T03:04:05Z
    const void* items[] = {CFSTR("one"), CFSTR("")};
    set("list", CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks));
    set("empty", CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                    &kCFTypeDictionaryValueCallBacks));
    set("nested", CFDictionaryCreateMutableCopy(nullptr, 0, d));
    // The nested copy was taken before its own key was set, so it holds the nine flat entries and
    // no further level, as dict(flat, nested=dict(flat)) does in the Python script.
    return d;
}

TEST(PropertyList, RoundTripsEveryKind) {
    Ref d(sample());
    std::string text = serialise(d.p);
    ASSERT_FALSE(text.empty());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_NE(text.find("\t<key>data</key>\n\t<data>\n\tAAEC//6AeA==\n\t</data>\n"), std::string::npos) << text;
    Ref back(parse(text));
    ASSERT_NE(back.p, nullptr);
    EXPECT_TRUE(CFEqual(back.p, d.p));
    // Formats other than XML are not written.
    EXPECT_EQ(CFPropertyListCreateData(nullptr, d.p, kCFPropertyListBinaryFormat_v1_0, 0, nullptr), nullptr);
}

// Python's plistlib reads what we write and compares it with the values it
// expects; what it writes back we read and compare with ours.
TEST(PropertyList, AgreesWithPythonPlistlib) {
    if (system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/plistXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string ours = std::string(dir) + "/ours.plist";
    std::string theirs = std::string(dir) + "/theirs.plist";
    std::string script = std::string(dir) + "/check.py";
    Ref d(sample());
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python opens it.
    std::ofstream(ours) << serialise(d.p);
    std::ofstream(script) << R"(import plistlib, sys, datetime
flat = {'text': 'a <b> & "c" \u00e9\u20ac', 'int': -1234567890123, 'real': 0.1, 'yes': True, 'no': False,
        'data': bytes([0, 1, 2, 255, 254, 128, 120]), 'date': datetime.datetime(2020, 1, 2, 3, 4, 5),
        'list': ['one', ''], 'empty': {}}
expected = dict(flat, nested=dict(flat))
with open(sys.argv[1], 'rb') as f:
    got = plistlib.load(f)
if got != expected:
    print(got)
    sys.exit(3)
with open(sys.argv[2], 'wb') as f:
    plistlib.dump(expected, f, fmt=plistlib.FMT_XML)
)";
    std::string cmd = "python3 " + script + " " + ours + " " + theirs;
    // A mismatch exits with 3 and an uncaught Python exception also gives a non-zero status.
    // EXPECT lets the test go on to remove the folder.
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(theirs);
    std::stringstream buf;
    buf << in.rdbuf();
    Ref back(parse(buf.str()));
    // The null test comes first so that CFEqual runs only on a parsed object; an absent output
    // file ends up here as empty text.
    EXPECT_TRUE(back.p && CFEqual(back.p, d.p)) << buf.str();
    std::string rm = std::string("rm -rf ") + dir;
    ASSERT_EQ(system(rm.c_str()), 0);
}

TEST(PropertyList, MalformedInputGivesNull) {
    std::string deep;
    // Both texts are well formed and differ only in depth, so the reader must stop somewhere
    // between 100 and 600 levels and for no other reason.
    for (int k = 0; k < 600; ++k) deep += "<array>";
    for (int k = 0; k < 600; ++k) deep += "</array>";
    std::string shallow;
    for (int k = 0; k < 100; ++k) shallow += "<array>";
    for (int k = 0; k < 100; ++k) shallow += "</array>";
    Ref ok(parse("<plist>" + shallow + "</plist>"));
    EXPECT_NE(ok.p, nullptr);
    // The twenty-digit integer is beyond 64 bits, and the date has a month 13.
    const std::string bad[] = {
        "",
        "<plist>" + deep + "</plist>",
        "<plist><string>\xC3(</string></plist>",        // bad UTF-8
        "<plist><string>&#xD800;</string></plist>",      // a lone surrogate
        "<plist><string>&bogus;</string></plist>",
        "<plist><string>open</plist>",
        "<plist><dict><key>k</key></dict></plist>",      // key without value
        "<plist><dict><string>v</string></dict></plist>", // value without key
        "<plist><integer>99999999999999999999</integer></plist>",
        "<plist><integer>12a</integer></plist>",
        "<plist><real>x</real></plist>",
        "<plist><data>!!</data></plist>",
        "<plist><date>2020-13-01T00:00:00Z</date></plist>",
        "<plist><widget/></plist>",
        "<plist><true/></plist> trailing",
        "<plist><array></dict></plist>",
        "<!-- unterminated",
        "<plist version=\"1.0",
    };
    for (const std::string& b : bad) EXPECT_EQ(parse(b), nullptr) << b;
}

TEST(PropertyList, ReadsEntitiesCdataAndComments) {
    // The first string joins four pieces: &lt; is "<", &#65; is "A", &#x42; is "B", and the CDATA
    // section adds "<raw>" literally, giving "<AB<raw>". The integer has blanks around it, and
    // <string/> must give an empty string, not a missing value.
    Ref v(parse("<?xml version=\"1.0\"?>\n<!DOCTYPE plist>\n<plist version=\"1.0\"><!-- c --><dict>"
                "<key>a&amp;b</key><string>&lt;&#65;&#x42;<![CDATA[<raw>]]></string>"
                "<key>n</key><integer> -7 </integer><key>e</key><string/></dict></plist>"));
    ASSERT_EQ(CFGetTypeID(v.p), CFDictionaryGetTypeID());
    auto d = static_cast<CFDictionaryRef>(v.p);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, CFSTR("a&b")), CFSTR("<AB<raw>")));
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(d, CFSTR("e")), CFSTR("")));
    int64_t n = 0;
    ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(d, CFSTR("n"))), kCFNumberSInt64Type, &n));
    EXPECT_EQ(n, -7);
}

} // namespace
