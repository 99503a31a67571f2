// Reader of XML property lists. Every malformed input gives null: the input
// is a peer's or a file's, so nothing here trusts it (nesting is bounded,
// every index is checked, text must be valid UTF-8).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include "base64.h"
#include "object.h"

namespace {

// value() calls itself through dict() and array(), so this bounds the stack. The root has depth 0;
// an element at depth 512 is still read, one at 513 fails.
constexpr int kMaxDepth = 512;

struct Tag {
    // A view into the input text, valid only while that text is.
    std::string_view name;
    bool closing = false;     // </name>
    bool selfClosing = false; // <name/>
};

// Releases on scope exit unless handed over.
struct Owned {
    // Must not be copied, since both copies would release the same reference.
    CFTypeRef p = nullptr;
    ~Owned() { CFRelease(p); }
    CFTypeRef take() {
        CFTypeRef r = p;
        p = nullptr;
        return r;
    }
};

// A recursive descent parser with one cursor, pos_, that only moves forward. A method that fails
// may leave the cursor anywhere, because the failure passes up through every caller and ends the
// whole read. Methods returning CFTypeRef hand the reference to their caller.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // The root value may stand inside <plist> or on its own. Either way there is exactly one.
    CFTypeRef document() {
        // A UTF-8 byte order mark is stepped over.
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        if (!skipMisc()) return nullptr;
        Tag tag;
        if (!readTag(tag)) return nullptr;
        Owned result;
        if (tag.name == "plist" && !tag.closing) {
            if (tag.selfClosing) return nullptr;
            Tag inner;
            if (!skipMisc() || !readTag(inner)) return nullptr;
            result.p = value(inner, 0);
            Tag end;
            if (!result.p || !skipMisc() || !readTag(end) || end.name != "plist" || !end.closing) return nullptr;
        } else {
            result.p = value(tag, 0);
            if (!result.p) return nullptr;
        }
        // Only white space, comments and the like may follow the root; anything else fails the
        // document.
        if (!skipMisc() || pos_ != s_.size()) return nullptr;
        return result.take();
    }

private:
    // substr throws when the start lies past the end, so pos_ must never exceed s_.size(). At the
    // end itself it gives an empty view, which matches no marker.
    bool at(std::string_view w) const { return s_.substr(pos_, w.size()) == w; }

    // Skips white space, comments, processing instructions and the DOCTYPE.
    bool skipMisc() {
        // Loops because these pieces can follow one another in any order. strchr also matches the
        // terminator of its own list, so a NUL byte in the input needs the separate test and stops
        // the skipping.
        for (;;) {
            while (pos_ < s_.size() && strchr(" \t\r\n", s_[pos_]) && s_[pos_]) ++pos_;
            if (at("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (at("<?")) {
                if (!skipPast("?>")) return false;
            } else if (at("<!DOCTYPE")) {
                // Ends at the first '>', with no support for declarations in brackets.
                if (!skipPast(">")) return false;
            } else {
                return true;
            }
        }
    }

    bool skipPast(std::string_view end) {
        // The search starts after the two opening characters, so that in "<?>" the same '?' does
        // not count as both start and end.
        size_t k = s_.find(end, pos_ + 2);
        if (k == std::string_view::npos) return false;
        pos_ = k + end.size();
        return true;
    }

    // On success the cursor is just past the '>'. White space before the tag is not accepted, so
    // callers run skipMisc() first where it may occur.
    bool readTag(Tag& tag) {
        if (!at("<")) return false;
        ++pos_;
        tag = Tag{};
        if (at("/")) {
            tag.closing = true;
            ++pos_;
        }
        size_t start = pos_;
        while (pos_ < s_.size() && (isalnum(uint8_t(s_[pos_])) || s_[pos_] == '_')) ++pos_;
        tag.name = s_.substr(start, pos_ - start);
        // Also refuses "<!" and "<?", where no name character follows.
        if (tag.name.empty()) return false;
        // Attributes (plist version="1.0") are skipped, quotes respected.
        char quote = 0;
        for (; pos_ < s_.size(); ++pos_) {
            char c = s_[pos_];
            if (quote) {
                // Only the quote character that opened the value closes it, so a '>' or the other
                // quote inside it is passed over.
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                // For <true/> at position 0, the '>' is at 6 and the '/' at 5.
                tag.selfClosing = pos_ > start && s_[pos_ - 1] == '/';
                ++pos_;
                // A tag such as </a/>, both closing and self-closing, is refused.
                return !(tag.closing && tag.selfClosing);
            } else if (c == '<') {
                return false;
            }
        }
        return false;
    }

    // Character data up to the closing tag of name, entities decoded.
    bool text(std::string_view name, std::string& out) {
        // Success means that the closing tag has been consumed as well. Running out of input
        // before it is a failure.
        out.clear();
        for (;;) {
            if (pos_ >= s_.size()) return false;
            char c = s_[pos_];
            if (c == '<') {
                if (at("<![CDATA[")) {
                    size_t k = s_.find("]]>", pos_ + 9);
                    if (k == std::string_view::npos) return false;
                    // The 9 is the length of the CDATA opener. The content is taken as it stands,
                    // so '&' and '<' have no meaning in it.
                    out.append(s_.substr(pos_ + 9, k - pos_ - 9));
                    pos_ = k + 3;
                    continue;
                }
                if (at("<!--")) {
                    if (!skipPast("-->")) return false;
                    // A comment leaves no trace: a<!-- x -->b reads as ab.
                    continue;
                }
                Tag end;
                // An opening tag or another name fails here, so text elements cannot contain
                // elements.
                return readTag(end) && end.closing && end.name == name;
            }
            if (c == '&') {
                if (!entity(out)) return false;
                continue;
            }
            out += c;
            ++pos_;
        }
    }

    bool entity(std::string& out) {
        size_t semi = s_.find(';', pos_);
        // At most 11 characters may stand between '&' and ';', which leaves room for the longest
        // valid reference, such as #x10FFFF.
        if (semi == std::string_view::npos || semi - pos_ > 12) return false;
        std::string_view e = s_.substr(pos_ + 1, semi - pos_ - 1);
        pos_ = semi + 1;
        if (e == "lt") out += '<';
        else if (e == "gt") out += '>';
        else if (e == "amp") out += '&';
        else if (e == "quot") out += '"';
        else if (e == "apos") out += '\'';
        else if (e.size() >= 2 && e[0] == '#') {
            bool hex = e[1] == 'x' || e[1] == 'X';
            std::string digits(e.substr(hex ? 2 : 1));
            // Eight digits fit into 32 bits even in hexadecimal, so strtoul cannot overflow.
            if (digits.empty() || digits.size() > 8) return false;
            char* end = nullptr;
            unsigned long cp = strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // strtoul would accept a leading sign or space, hence the test of the first digit;
            // *end catches what follows the number. Zero, surrogates and values above 0x10FFFF are
            // refused, so appendUtf8 needs no checks of its own.
            if (*end || !isxdigit(uint8_t(digits[0])) || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
                return false;
            appendUtf8(out, uint32_t(cp));
        } else {
            return false;
        }
        return true;
    }

    // The lead byte carries the length and the top bits, each later byte six more. 0x20AC takes
    // the three-byte branch and gives E2 82 AC.
    static void appendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    // Returns a narrower view of the same characters, so the string behind it must outlive the
    // result.
    static std::string_view trim(std::string_view v) {
        while (!v.empty() && strchr(" \t\r\n", v.front()) && v.front()) v.remove_prefix(1);
        while (!v.empty() && strchr(" \t\r\n", v.back()) && v.back()) v.remove_suffix(1);
        return v;
    }

    // Makes <string/> read the same as <string></string>; there is no closing tag to look for in
    // the first form.
    bool leafText(const Tag& tag, std::string& out) {
        if (tag.selfClosing) {
            out.clear();
            return true;
        }
        return text(tag.name, out);
    }

    CFTypeRef value(const Tag& tag, int depth) {
        // The caller has already read the opening tag. A closing tag here means that a value was
        // expected and none came, as in a key followed directly by </dict>.
        if (tag.closing || depth > kMaxDepth) return nullptr;
        std::string t;
        if (tag.name == "dict") return dict(tag, depth);
        if (tag.name == "array") return array(tag, depth);
        if (tag.name == "string" || tag.name == "key") {
            if (!leafText(tag, t)) return nullptr;
            // Text that is not valid UTF-8 gives null here, which fails the whole document.
            return cfimpl::makeString(t);
        }
        if (tag.name == "true" || tag.name == "false") {
            if (!leafText(tag, t) || !trim(t).empty()) return nullptr;
            // Returned without a retain although the caller will release the result; this relies
            // on the constants being immortal.
            return tag.name == "true" ? kCFBooleanTrue : kCFBooleanFalse;
        }
        if (tag.name == "integer") return leafText(tag, t) ? integer(trim(t)) : nullptr;
        if (tag.name == "real") return leafText(tag, t) ? real(trim(t)) : nullptr;
        if (tag.name == "data") {
            std::string bytes;
            // Not trimmed first, since the decoder skips white space anywhere in the text.
            if (!leafText(tag, t) || !cfimpl::base64Decode(t, bytes)) return nullptr;
            return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), CFIndex(bytes.size()));
        }
        if (tag.name == "date") return leafText(tag, t) ? date(trim(t)) : nullptr;
        return nullptr;
    }

    CFTypeRef dict(const Tag& tag, int depth) {
        // Held in Owned so that each early return frees the partly built dictionary.
        Owned d;
        d.p = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        if (tag.selfClosing) return d.take();
        for (;;) {
            Tag k;
            if (!skipMisc() || !readTag(k)) return nullptr;
            // The end tag is accepted only where a key could start, so a key always has a value.
            if (k.closing) return k.name == "dict" ? d.take() : nullptr;
            if (k.name != "key") return nullptr;
            std::string name;
            if (!leafText(k, name)) return nullptr;
            Owned key;
            key.p = cfimpl::makeString(name);
            Tag v;
            if (!key.p || !skipMisc() || !readTag(v)) return nullptr;
            Owned val;
            val.p = value(v, depth + 1);
            if (!val.p) return nullptr;
            // The dictionary takes its own references, and key and val drop theirs at the end of
            // the round. A repeated key keeps the later value.
            CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(d.p)), key.p, val.p);
        }
    }

    CFTypeRef array(const Tag& tag, int depth) {
        Owned a;
        a.p = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        if (tag.selfClosing) return a.take();
        for (;;) {
            Tag v;
            if (!skipMisc() || !readTag(v)) return nullptr;
            // Any closing tag ends the loop, but only </array> makes it a success; the unfinished
            // array is released otherwise.
            if (v.closing) return v.name == "array" ? a.take() : nullptr;
            Owned val;
            val.p = value(v, depth + 1);
            if (!val.p) return nullptr;
            CFArrayAppendValue(static_cast<CFMutableArrayRef>(const_cast<void*>(a.p)), val.p);
        }
    }

    static CFTypeRef integer(std::string_view t) {
        std::string s(t);
        if (s.empty() || s.size() > 24) return nullptr;
        // strtoll reports overflow through errno but never clears it, so an old value would look
        // like a failure.
        errno = 0;
        char* end = nullptr;
        bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        // The base is set explicitly: 0x1F is 31, and 010 is 10 rather than octal 8.
        long long v = strtoll(s.c_str(), &end, hex ? 16 : 10);
        // Refuses trailing characters, text without digits and values outside 64 bits, such as
        // 9223372036854775808.
        if (*end || errno || end == s.c_str()) return nullptr;
        int64_t i = v;
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
    }

    static CFTypeRef real(std::string_view t) {
        // Copied because strtod needs a terminated string and the view has no terminator.
        std::string s(t);
        if (s.empty() || s.size() > 64) return nullptr;
        double d;
        if (s == "nan") d = NAN;
        else if (s == "+infinity" || s == "infinity" || s == "inf") d = INFINITY;
        else if (s == "-infinity" || s == "-inf") d = -INFINITY;
        else {
            char* end = nullptr;
            d = strtod(s.c_str(), &end);
            if (*end || end == s.c_str()) return nullptr;
        }
        return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
    }

    // YYYY-MM-DDTHH:MM:SSZ
    static CFTypeRef date(std::string_view t) {
        // The length is tested first, which keeps the fixed positions after it within range.
        if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
            t[19] != 'Z')
            return nullptr;
        // num() subtracts '0' without looking, so every digit position is checked beforehand.
        for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
            if (!isdigit(uint8_t(t[k]))) return nullptr;
        // Reads n digits starting at position at: 2024 builds up as 2, 20, 202, 2024.
        auto num = [&](size_t at, size_t n) {
            int v = 0;
            for (size_t k = 0; k < n; ++k) v = v * 10 + (t[at + k] - '0');
            return v;
        };
        struct tm tm = {};
        // struct tm counts years from 1900 and months from 0, so 2001-01 becomes 101 and 0.
        tm.tm_year = num(0, 4) - 1900;
        tm.tm_mon = num(5, 2) - 1;
        tm.tm_mday = num(8, 2);
        tm.tm_hour = num(11, 2);
        tm.tm_min = num(14, 2);
        tm.tm_sec = num(17, 2);
        // Second 60 is let through for leap seconds; timegm carries it into the next minute.
        if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
            tm.tm_sec > 60)
            return nullptr;
        // timegm reads the fields as UTC, which the closing Z demands; mktime would apply the
        // local time zone.
        time_t secs = timegm(&tm);
        // Moves the count from the 1970 epoch to the 2001 epoch of CFAbsoluteTime, so
        // 2001-01-01T00:00:00Z becomes 0.
        return CFDateCreate(nullptr, double(secs) - kCFAbsoluteTimeIntervalSince1970);
    }

    std::string_view s_;
    size_t pos_ = 0;
};

} // namespace

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags,
                                               CFPropertyListFormat* format, CFErrorRef* error) {
    // Cleared first, so that after a success the caller does not find an old pointer there.
    if (error) *error = nullptr;
    if (!data) return nullptr;
    // A view of the data's own bytes, so data must stay alive and unchanged until document()
    // returns.
    std::string_view text(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), size_t(CFDataGetLength(data)));
    CFTypeRef result = Reader(text).document();
    if (result && format) *format = kCFPropertyListXMLFormat_v1_0;
    if (!result && error) {
        // This entry is what the error's describe() returns as its text.
        const void* k[] = {kCFErrorLocalizedDescriptionKey};
        const void* v[] = {CFSTR("malformed property list")};
        CFDictionaryRef info = CFDictionaryCreate(nullptr, k, v, 1, &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks);
        *error = CFErrorCreate(nullptr, kCFErrorDomainCocoa, 3840, info);
        // The error holds its own reference to info. The error itself belongs to the caller.
        CFRelease(info);
    }
    return result;
}
