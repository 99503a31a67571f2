/*
 * Hands the string calls to an inner manager and takes over a single case, Convert to an
 * upper-case destination form, which it does with CoreFoundation. There the input is checked,
 * wrapped as a CFString, composed, upper-cased and written out in the destination encoding. Counts
 * at the interface are in units, one byte for UTF-8 and two for UTF-16, while CoreFoundation's
 * byte calls count bytes, so Convert translates in both directions.
 */
#include "helper/StrManager.h"
#include <cstring>
#include <string>
#include "mcom/CFRef.h"
#include "platform/CoreFoundation.h"

namespace helper {

namespace {

constexpr uint32_t kCodeMask = 0x1F;
constexpr uint32_t kUpperForm = 0x80;

// The low five bits pick the encoding, 1 for UTF-8 and 2 for UTF-16LE, and higher bits do not
// matter here: 0x81 gives 1 and is served, 0x03 is not.
bool served(uint32_t code) { return (code & kCodeMask) == 1 || (code & kCodeMask) == 2; }

} // namespace

StrManager::StrManager(api::IMemoryManager* mm, api::ILog* log) : m_inner(mm, log) {}

uint64_t StrManager::GetLength(uint32_t e, const void* t) { return m_inner.GetLength(e, t); }
uint16_t StrManager::UpCaseChar(uint16_t u) { return m_inner.UpCaseChar(u); }
int32_t StrManager::CompareNoCase(uint32_t e, const void* a, const void* b) { return m_inner.CompareNoCase(e, a, b); }
const void* StrManager::FindChar(uint32_t e, const void* t, uint32_t c) { return m_inner.FindChar(e, t, c); }
const void* StrManager::FindLastChar(uint32_t e, const void* t, uint32_t c) { return m_inner.FindLastChar(e, t, c); }
uint32_t StrManager::Destroy() { return 0; }
// No count is kept: the object lives as long as its owner, and Release frees nothing.
uint32_t StrManager::AddRef() { return 1; }
uint32_t StrManager::Release() { return 0; }
void StrManager::Copy(uint32_t e, void* d, const void* s) { m_inner.Copy(e, d, s); }
void StrManager::CopyN(uint32_t e, void* d, const void* s, uint64_t n) { m_inner.CopyN(e, d, s, n); }
void StrManager::Append(uint32_t e, void* d, const void* s) { m_inner.Append(e, d, s); }
int32_t StrManager::Compare(uint32_t e, const void* a, const void* b) { return m_inner.Compare(e, a, b); }
int32_t StrManager::CompareN(uint32_t e, const void* a, const void* b, uint64_t n) { return m_inner.CompareN(e, a, b, n); }
int32_t StrManager::CompareNNoCase(uint32_t e, const void* a, const void* b, uint64_t n) {
    return m_inner.CompareNNoCase(e, a, b, n);
}
api::status_t StrManager::MatchMask(uint32_t e, const void* n, const void* m, uint32_t c) {
    return m_inner.MatchMask(e, n, m, c);
}
api::status_t StrManager::MatchMaskN(uint32_t e, const void* n, uint64_t l, const void* m, uint32_t c) {
    return m_inner.MatchMaskN(e, n, l, m, c);
}
api::status_t StrManager::CreateString(uint32_t e, const void* t, uint64_t l, api::IString** o) {
    return m_inner.CreateString(e, t, l, o);
}

api::status_t StrManager::Convert(uint32_t srcEncoding, const void* src, uint64_t srcCount, uint32_t dstEncoding,
                                  void* out, uint64_t capacity, uint64_t* outCount) {
    if (!served(dstEncoding)) return api::ERR_NOTSUPPORTED;
    if (!(dstEncoding & kUpperForm))
        return m_inner.Convert(srcEncoding, src, srcCount, dstEncoding, out, capacity, outCount);
    // Only this path tests the source code; on the path above the inner manager gets it as it
    // came.
    if (!served(srcEncoding)) return api::ERR_NOTSUPPORTED;

    bool srcWide = (srcEncoding & kCodeMask) == 2;
    uint64_t srcBytes = srcCount * (srcWide ? 2 : 1);
    // Twice the count must fit a signed CFIndex. The product above may have wrapped, but it is
    // used only after this test. A null source passes only with a count of 0.
    if (srcCount > uint64_t(INT64_MAX) / 2 || (!src && srcCount)) return api::ERR_INVALIDARG;
    // The bytes are neither copied nor freed by this call: the string may read straight from src,
    // so that buffer has to stay unchanged until the mutable copy is made.
    auto source = mcom::CFRef<CFStringRef>::adopt(CFStringCreateWithBytesNoCopy(
        kCFAllocatorDefault, static_cast<const uint8_t*>(src), CFIndex(srcBytes),
        srcWide ? kCFStringEncodingUTF16LE : kCFStringEncodingUTF8, false, kCFAllocatorNull));
    if (!source) return api::ERR_INVALIDVALUE; // malformed UTF-8 or UTF-16
    auto upper = mcom::CFRef<CFMutableStringRef>::adopt(CFStringCreateMutableCopy(kCFAllocatorDefault, 0, source.get()));
    // Composing first lets a letter and its combining accent be upper-cased as one character: e
    // plus U+0301 becomes U+00E9, then U+00C9.
    CFStringNormalize(upper.get(), kCFStringNormalizationFormC);
    CFStringUppercase(upper.get(), nullptr);

    // Whole characters only, as many as the output holds.
    bool dstWide = (dstEncoding & kCodeMask) == 2;
    CFStringEncoding encoding = dstWide ? kCFStringEncodingUTF16LE : kCFStringEncodingUTF8;
    CFRange all = CFRangeMake(0, CFStringGetLength(upper.get()));
    uint64_t unit = dstWide ? 2 : 1;
    // A null out asks for the size. The count leaves out the terminator, and the status is
    // ERR_BUFFERTOOSMALL although nothing failed.
    if (!out) {
        CFIndex need = 0;
        CFStringGetBytes(upper.get(), all, encoding, 0, false, nullptr, 0, &need);
        if (outCount) *outCount = uint64_t(need) / unit;
        return api::ERR_BUFFERTOOSMALL;
    }
    CFIndex used = 0;
    // Clamped so that doubling a huge capacity cannot overflow.
    uint64_t room = capacity > uint64_t(INT64_MAX) / unit ? uint64_t(INT64_MAX) : capacity * unit;
    CFStringGetBytes(upper.get(), all, encoding, 0, false, static_cast<uint8_t*>(out), CFIndex(room), &used);
    uint64_t count = uint64_t(used) / unit;
    // The zero is written only if a unit is left, and a cut text still returns OK. With room for
    // three UTF-8 units, ABC fills them without a zero, while AB followed by U+00C9 gives count 2
    // and a zero at index 2.
    if (count < capacity) {
        if (dstWide) static_cast<uint16_t*>(out)[count] = 0;
        else static_cast<uint8_t*>(out)[count] = 0;
    }
    if (outCount) *outCount = count;
    return api::OK;
}

} // namespace helper
