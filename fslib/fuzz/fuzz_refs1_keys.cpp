// ReFS v1 key routines over random key pairs: every type compares both ways
// without reading past a key; where the order is total the two answers are
// opposite, and the separator of an ordered pair sorts not below the left key
// and below the right one. Range keys (type 3) compare a single value against
// a range and are only run.
#include <cstdlib>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refs1keys.h"
#include "fslib/refs1trctx.h"
#include "fslib/upcase.h"
#include "fuzzinput.h"

namespace {

using namespace VORN;

struct World {
    World() : upcase(kUpcaseFlatSize), volume(&mm, nullptr), ctx(&volume) {
        BuildUpcaseTable(upcase.data());
        volume.upcase = upcase.data();
    }
    core::TMemMgr mm{nullptr, 0};
    std::vector<uint16_t> upcase;
    CmsVolume1 volume;
    CmsTrCtx1 ctx;
};

void Check(bool ok) {
    if (!ok) std::abort();
}

// A key copied into its own allocation, so that a read past it is caught.
std::vector<uint8_t> TakeKey(fuzzsupport::Input& in) {
    const uint32_t n = in.Take(1) % 40;
    std::vector<uint8_t> k;
    for (uint32_t i = 0; i < n && in.size; ++i) k.push_back(uint8_t(in.Take(1)));
    return k;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    fuzzsupport::Input in{data, size};
    const uint32_t type = in.Take(1) % 12, own = in.Take(1) % 12, flags = in.Take(1);
    const uint32_t searchFlags = ((flags & 1) ? REFS1_SEARCH_IGNORE_CASE : 0) | ((flags & 2) ? REFS1_SEARCH_BARE_NAME : 0);
    std::vector<uint8_t> a = TakeKey(in), b = TakeKey(in);
    const CmsKeyRoutines1* r = RefsKeyRoutines1(type);
    if (!r) return 0;
    CmsSchemaDesc1 schema = kRefs1NodeCacheSchema;
    schema.keyType = type == REFS1_KEY_CHUNKED ? own : type;
    schema.flags = type == REFS1_KEY_CHUNKED ? REFS1_SCHEMA_CHUNKED : 0;
    // A table of this schema would be refused at open: never searched.
    if (RefsCheckSchema1(schema) != api::OK) return 0;
    CmsTrCtx1& ctx = w.ctx;
    auto compare = [&](const std::vector<uint8_t>& s, const std::vector<uint8_t>& t, uint32_t f) {
        CmsSearchContext1* sc = ctx.PushSearchContext(nullptr, {uint32_t(s.size()), s.data()}, &schema, 0);
        Check(sc && sc->routines == r);
        sc->flags = f;
        const int c = r->Compare(&ctx, sc, {uint32_t(t.size()), t.data()});
        ctx.PopSearchContext();
        Check(ctx.TakeCompareFailure() == api::OK && c >= -1 && c <= 1);
        return c;
    };
    r->IsValidKey({uint32_t(a.size()), a.data()});
    const int ab = compare(a, b, searchFlags), ba = compare(b, a, searchFlags);
    const uint32_t keyType = type == REFS1_KEY_CHUNKED ? own : type;
    // The fields the orders look at lie behind the head of chunked keys.
    const size_t head = type == REFS1_KEY_CHUNKED ? 8 : 0;
    // Read as the routines read: bytes past a short key count as zeros.
    auto u16 = [head](const std::vector<uint8_t>& k, size_t at) {
        uint16_t v = 0;
        for (size_t i = 0; i < 2; ++i)
            if (head + at + i < k.size()) v = uint16_t(v | (k[head + at + i] << (8 * i)));
        return v;
    };
    auto quadZero = [head](const std::vector<uint8_t>& k) {
        for (size_t i = head + 16; i < k.size() && i < head + 32; ++i)
            if (k[i]) return false;
        return true;
    };
    const bool entryRaw = keyType == REFS1_KEY_ENTRY && ((u16(a, 2) | u16(b, 2)) & 0x8000);
    const bool total = keyType != REFS1_KEY_RANGE && !(keyType == REFS1_KEY_QUAD && !(quadZero(a) && quadZero(b))) &&
                       !(keyType == REFS1_KEY_ENTRY && ((u16(a, 2) ^ u16(b, 2)) & 0x8000)) &&
                       !(keyType == REFS1_KEY_ENTRY && (searchFlags & REFS1_SEARCH_BARE_NAME));
    if (total) Check(ab == -ba);
    if (!total || entryRaw || compare(a, b, 0) >= 0) return 0;
    CmsRowBuffer sep(&w.mm);
    if (r->MakeSeparator(&ctx, &schema, &sep, {uint32_t(a.size()), a.data()}, {uint32_t(b.size()), b.data()}))
        return 0;
    const std::vector<uint8_t> s(sep.View().key, sep.View().key + sep.View().keyLength);
    Check(compare(s, b, 0) == -1);
    // Between entries of different kinds the separator is the lowest key of a
    // kind: it may sort below a name of units 0xFFFF of the left kind.
    const bool kindsDiffer = keyType == REFS1_KEY_ENTRY && u16(a, 0) != u16(b, 0);
    if (!kindsDiffer) Check(compare(s, a, 0) >= 0);
    return 0;
}
