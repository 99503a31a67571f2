// ReFS key routines: random key pairs of every key type, compared both ways
// and separated. The order must be reflexive and antisymmetric where it is
// a total order, and a separator of two ordered keys must sort not below the
// left one and below the right one. The range types' search key is a single
// value, so only their containment is checked.
#include <cstdlib>
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fslib/refskeyroutines.h"
#include "fslib/refskeys.h"
#include "fslib/refsschema.h"
#include "fslib/refsstatus.h"
#include "fslib/upcase.h"

namespace {

using namespace VORN;

struct World {
    World() : upcase(kUpcaseFlatSize) {
        BuildUpcaseTable(upcase.data());
        volume.memMgr = &mm;
        volume.upcase = upcase.data();
    }
    std::vector<uint16_t> upcase;
    core::TMemMgr mm{nullptr, 0};
    CmsVolumeIo volume;
};

std::vector<uint8_t> Schema(uint32_t keyType, uint32_t flags) {
    std::vector<uint8_t> r(80, 0);
    api::PutLe32(r.data(), 80);
    api::PutLe32(r.data() + 4, 24);
    api::PutLe32(r.data() + 28, keyType);
    api::PutLe32(r.data() + 68, flags);
    return r;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

uint16_t FirstUnit(RefsKey k, uint32_t h) { return k.length >= h + 2 ? api::GetLe16(k.data + h) : 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 4) return 0;
    const uint32_t la = data[0] % 48, lb = data[1] % 48, flagsByte = data[2], ownPick = data[3];
    data += 4;
    size -= 4;
    // Exactly the key bytes, so that any read past a key is reported.
    std::vector<uint8_t> a(data, data + (la < size ? la : size));
    data += a.size();
    size -= a.size();
    std::vector<uint8_t> b(data, data + (lb < size ? lb : size));
    const RefsKey ka{uint32_t(a.size()), a.data()}, kb{uint32_t(b.size()), b.data()};
    CmsTransactionCore tr(&world.mm, &world.volume);
    static constexpr uint32_t kInner[] = {1, 2, 4, 5, 6, 8, 10, 0x1001};
    const uint32_t own = kInner[ownPick % 8];
    const uint32_t callerFlags = (flagsByte & 1 ? 0x10000u : 0) | (flagsByte & 2 ? 0x20000u : 0) |
                                 (flagsByte & 4 ? 0x80000u : 0);
    (void)RefsMatchKeyPair(world.upcase.data(), flagsByte, ka, kb);

    for (uint32_t type : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 0x1001u, 0x1002u}) {
        const std::vector<uint8_t> schema = Schema(type == 7 ? own : type, type == 7 ? REFS_SCHEMA_KEY_HEADER : 0);
        const CmsKeyRoutines* set = RefsKeyRoutinesFor(type);
        (void)set->CheckKey(ka);
        auto cmp = [&](RefsKey x, RefsKey y, uint32_t f) { return RefsCompareKeys(&tr, schema.data(), f, x, y); };
        const int ab = cmp(ka, kb, callerFlags), ba = cmp(kb, ka, callerFlags);
        Check(ab >= -1 && ab <= 1 && tr.SearchDepth() == 0);
        CmsRowBuffer sep(&world.mm);
        const api::status_t st = set->MakeSeparator(&tr, schema.data(), &sep, ka, kb);
        if (set->CoverIndexKey) {
            const CmsRow index{ka.length, ka.data, kb.length, kb.data};
            CmsRowBuffer out(&world.mm);
            (void)set->CoverIndexKey(schema.data(), &out, index, kb);
        }
        if (type == REFS_KEY_ITEM_LIST) {
            Check(st == REFS_UNSUCCESSFUL);
            Check(ab == -ba);
            continue;
        }
        Check(st == api::OK);
        if (type == REFS_KEY_RANGE || type == REFS_KEY_EXTENT) {
            // Two 16-byte ranges, the left one ending before the right one starts.
            if (type != REFS_KEY_RANGE || a.size() != 16 || b.size() != 16) continue;
            const uint64_t as = api::GetLe64(a.data()), al = api::GetLe64(a.data() + 8), bs = api::GetLe64(b.data());
            if (!al || al > bs || as > bs - al) continue;
            const RefsKey ks{sep.View().keyLength, sep.Key()};
            Check(RefsCompareKeys(&tr, schema.data(), 0, ks, ka) == 0);
            Check(RefsCompareKeys(&tr, schema.data(), 0, ks, kb) == -1);
            continue;
        }
        // Entry keys compare raw when the row's name is raw: only alike keys are a total order.
        const bool rawA = a.size() >= 4 && (api::GetLe16(a.data() + 2) & REFS_NAME_RAW);
        const bool rawB = b.size() >= 4 && (api::GetLe16(b.data() + 2) & REFS_NAME_RAW);
        if (type == REFS_KEY_ENTRY && rawA != rawB) continue;
        // Flag 4 and bare-name searches read the search key differently from a row key.
        if (type != REFS_KEY_ENTRY || !(callerFlags & 0xA0000)) Check(ab == -ba);
        Check(cmp(ka, ka, 0) == 0);
        // The separator, compared with case-sensitive ties as the table does.
        if (cmp(ka, kb, 0) != -1) continue;
        // A name starting with the highest unit leaves no room above the entry type.
        if (type == REFS_KEY_ENTRY && world.upcase[FirstUnit(ka, 4)] == 0xFFFF) continue;
        const RefsKey ks{sep.View().keyLength, sep.Key()};
        Check(cmp(ks, ka, 0) >= 0);
        Check(cmp(ks, kb, 0) == -1);
    }
    return 0;
}
