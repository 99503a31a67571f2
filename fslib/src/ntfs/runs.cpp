// Mapping pairs: encoder, decoder and end finder.
#include "fslib/ntfsruns.h"
#include <cstddef>
#include "api/byteorder.h"
#include "fslib/fsutil.h"

namespace VORN {

namespace {

// Translates between an in-memory run list and the packed bytes of an NTFS attribute, where a pair
// is a header byte, a length and a signed cluster delta from the previous allocated run. PackRuns
// writes as many whole pairs as the area takes and reports how far it came. UnPackRuns checks a
// pair before adding its run to the list, while GetPackedRunsEnd adds up the lengths alone. The
// packed form allows 64-bit numbers but the list holds 32-bit ones, so decoding also enforces that
// limit.
constexpr uint64_t k32 = uint64_t{1} << 32;

// Fewest bytes of an unsigned length whose top byte has bit 7 clear.
uint32_t LengthBytes(uint64_t v) {
    // 127 takes one byte; 128 takes two, because 0x80 alone has bit 7 set. Zero still takes one.
    uint32_t n = 1;
    while (n < 8 && (v >> (8 * n - 1)) != 0) ++n;
    return n;
}

// Fewest bytes of a two's-complement value whose top byte carries its sign.
uint32_t DeltaBytes(int64_t v) {
    // -128 to 127 fit one byte and 128 takes two. At n = 8 the loop ends untested, since any
    // int64_t fits.
    uint32_t n = 1;
    while (n < 8) {
        const int64_t lo = -(int64_t{1} << (8 * n - 1));
        const int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
        if (v >= lo && v <= hi) break;
        ++n;
    }
    return n;
}

// Little-endian; n = 0 writes nothing, which is how a sparse run gets no delta field.
void PutBytes(uint8_t* p, uint64_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void DumpArea(api::ILog* log, const uint8_t* pairs, uint64_t length) {
    if (log) log->Dump(api::LOG_D1, 6, pairs, length);
}

} // namespace

// OK does not mean that the whole range went in: the caller must compare packedVcns with it. A
// null area only measures. Sixteen clusters at LCN 0x1234 become 21 10 34 12 00: one length byte,
// two delta bytes, then the terminator.
api::status_t PackRuns(const CRunList* runs, uint32_t firstVcn, uint32_t lastVcn, uint8_t* area, uint64_t areaSize,
                       uint64_t* packedVcns, uint64_t* packedBytes) {
    uint64_t vcns = 0;
    uint64_t bytes = 0;
    if (packedVcns) *packedVcns = 0;
    if (packedBytes) *packedBytes = 0;
    if (!runs || lastVcn < firstVcn) return api::ERR_NOTSUPPORTED;

    uint32_t lcn = 0, left = 0;
    uint64_t index = 0;
    // left is taken as the rest of the run from firstVcn on, so a range may begin inside a run.
    if (!runs->Lookup(firstVcn, &lcn, &left, &index, nullptr) || left == 0) return api::ERR_NOTSUPPORTED;

    uint64_t vcn = firstVcn;
    int64_t prevLcn = 0;
    for (;;) {
        uint64_t length = left;
        // The last run is cut at lastVcn. The sum is 64-bit so that lastVcn = 0xFFFFFFFF does not
        // wrap to 0.
        if (vcn + length > uint64_t{lastVcn} + 1) length = uint64_t{lastVcn} + 1 - vcn;
        const uint32_t l = LengthBytes(length);
        uint32_t o = 0;
        int64_t delta = 0;
        const bool sparse = lcn == CRunList::SPARSE_LCN;
        if (!sparse) {
            delta = int64_t{lcn} - prevLcn;
            o = DeltaBytes(delta);
        }
        // The final + 1 reserves the terminator; a pair goes in whole or not at all.
        if (bytes + 1 + l + o + 1 > areaSize) break;
        if (area) {
            area[bytes] = static_cast<uint8_t>(o * 16 + l);
            PutBytes(area + bytes + 1, length, l);
            PutBytes(area + bytes + 1 + l, static_cast<uint64_t>(delta), o);
        }
        // A sparse run leaves prevLcn alone, as the decoder does, so the next delta counts from
        // the last allocated run.
        if (!sparse) prevLcn = lcn;
        bytes += 1 + l + o;
        vcns += length;
        vcn += length;
        if (vcn > lastVcn || bytes + 1 >= areaSize) break;

        uint32_t start = 0;
        // The next run must begin where this one ended. At a gap the counts cover the pairs so
        // far, without a terminator.
        if (!runs->GetRun(++index, &start, &lcn, &left) || left == 0 || start != vcn) {
            if (packedVcns) *packedVcns = vcns;
            if (packedBytes) *packedBytes = bytes;
            return api::ERR_NOTSUPPORTED;
        }
    }
    // The terminator always has room unless the area has none at all.
    if (area && bytes < areaSize) area[bytes] = 0;
    // The terminator counts, so a call that fits no pair reports 0 clusters and 1 byte.
    ++bytes;
    if (packedVcns) *packedVcns = vcns;
    if (packedBytes) *packedBytes = bytes;
    return api::OK;
}

namespace {

// Adds [vcn, vcn + length) at lcn around the runs the list holds there.
[[gnu::noinline]] bool AddAround(CRunList* runs, uint32_t vcn, uint32_t lcn, uint32_t length) {
    // Fills only the gaps. Adding 10 clusters at VCN 10, LCN 100 to a list that holds VCN 12 to 14
    // adds 2 clusters at LCN 100 and, from VCN 15, 5 at LCN 105. The end is 64-bit because it may
    // be 2^32.
    const uint64_t end = uint64_t{vcn} + length;
    uint64_t pos = vcn;
    while (pos < end) {
        uint32_t start = 0, target = 0, len = 0;
        const auto from = static_cast<uint32_t>(pos);
        const auto last = static_cast<uint32_t>(end - 1);
        if (!runs->LookupEx(from, last, &start, &target, &len)) {
            const uint32_t piece = static_cast<uint32_t>(end - pos);
            // The sparse marker is not a position, so it must not be moved along with the VCN.
            const uint32_t at = lcn == CRunList::SPARSE_LCN ? lcn : lcn + (from - vcn);
            return runs->Add(from, at, piece);
        }
        if (start > from) {
            const uint32_t at = lcn == CRunList::SPARSE_LCN ? lcn : lcn + (from - vcn);
            if (!runs->Add(from, at, start - from)) return false;
        }
        pos = uint64_t{start} + len;
    }
    return true;
}

// Adds [vcn, vcn + length) at lcn, keeping every run the list already holds.
inline bool AddMissing(CRunList* runs, uint32_t vcn, uint32_t lcn, uint32_t length) {
    // Decoding in VCN order appends: nothing held can overlap.
    const uint32_t held = runs->GetEndVcn();
    // An end at 2^32 would read as 0 in 32 bits, so a non-empty list with end 0 takes the slower
    // path.
    if (runs->GetCount() == 0 || (held != 0 && held <= vcn)) return runs->AddInOrder(vcn, lcn, length);
    return AddAround(runs, vcn, lcn, length);
}

// The reports stay out of the decoding loop: run lists are mostly a few pairs
// long, so the call's own set-up is much of its cost.
[[gnu::cold, gnu::noinline]] void ReportMalformed(api::ILog* log, uint64_t pos, const uint8_t* pairs,
                                                  uint64_t areaLength) {
    if (!log) return;
    log->Print(api::LOG_W, 0, "UnPackRuns error at offset %zx", static_cast<size_t>(pos));
    DumpArea(log, pairs, areaLength);
}

[[gnu::cold, gnu::noinline]] void ReportUnsupported(api::ILog* log, uint64_t vcn, uint64_t lcn, uint64_t length) {
    if (log)
        log->Print(api::LOG_W, 0, "Not supported run in 32 bit version: Vcn %llx, Lcn %llx, Len %llx",
                   static_cast<unsigned long long>(vcn), static_cast<unsigned long long>(lcn),
                   static_cast<unsigned long long>(length));
}

[[gnu::cold, gnu::noinline]] void ReportOutOfVolume(api::IMessage* sink, uint64_t lcn, uint64_t length,
                                                    uint32_t totalClusters) {
    if (!sink) return;
    // Sixteen hex digits and a terminator each; separate buffers, as all three strings are live in
    // one call.
    char a[17], b[17], c[17];
    sink->Print(1, "Fragment [%s %s) is out of volume %s.", U64ToHex(lcn, a), U64ToHex(lcn + length, b),
                U64ToHex(totalClusters, c));
}

[[gnu::cold, gnu::noinline]] void ReportShort(api::ILog* log, uint64_t addFrom, uint64_t firstVcn, uint64_t lastVcn,
                                              uint64_t vcn, uint64_t pos, const uint8_t* pairs,
                                              uint64_t areaLength) {
    if (!log) return;
    log->Print(api::LOG_W, 0, "UnPackRuns inconsistency %x [%x %x], Vcn=%llx, Unpacked %zx from %zx",
               static_cast<uint32_t>(addFrom), static_cast<uint32_t>(firstVcn), static_cast<uint32_t>(lastVcn),
               static_cast<unsigned long long>(vcn), static_cast<size_t>(pos), static_cast<size_t>(areaLength));
    DumpArea(log, pairs, areaLength);
}

// The n (1 to 8) little-endian bytes at p; with 8 bytes readable there, one load.
inline uint64_t GetBytes(const uint8_t* p, uint32_t n, bool wide) {
    if (wide) {
        const uint64_t v = api::GetLe64(p);
        // Eight bytes need no mask, and a shift by 64 would be undefined.
        return n == 8 ? v : v & ((uint64_t{1} << (8 * n)) - 1);
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

} // namespace

// Decodes pairs that must cover firstVcn to lastVcn exactly. With runs null it only validates. On
// an error, runs added from earlier pairs stay in the list.
api::status_t UnPackRuns(CRunList* runs, uint64_t addFrom, uint64_t firstVcn, uint64_t lastVcn, const uint8_t* pairs,
                         uint64_t areaLength, api::ILog* log, const uint32_t* totalClusters, bool* outOfVolume,
                         api::IMessage* sink) {
    if (outOfVolume) *outOfVolume = false;
    if (firstVcn == lastVcn + 1) return api::OK;
    if (lastVcn < firstVcn) return api::ERR_INCONSISTENT;
    if (!pairs) areaLength = 0;

    uint64_t vcn = firstVcn;
    int64_t prevLcn = 0;
    uint64_t pos = 0;
    while (pos < areaLength) {
        const uint8_t header = pairs[pos++];
        const uint32_t l = header & 0x0F;
        const uint32_t o = header >> 4;
        if (l == 0) break;
        if (l > 8 || o > 8 || l + o > areaLength - pos) {
            // The report names the byte past the length field when it fits, so a
            // malformed offset field is the one pointed at.
            if (l <= 8 && l <= areaLength - pos) pos += l;
            ReportMalformed(log, pos, pairs, areaLength);
            return api::ERR_INCONSISTENT;
        }
        // The length load reads 8 bytes at pos and the delta load 8 more at most 8 bytes later, so
        // 16 bytes cover both.
        const bool wide = areaLength - pos >= 16;
        const uint64_t length = GetBytes(pairs + pos, l, wide);
        pos += l;
        if (length == 0) {
            ReportMalformed(log, pos, pairs, areaLength);
            return api::ERR_INCONSISTENT;
        }
        uint64_t lcn = CRunList::SPARSE_LCN;
        if (o) {
            uint64_t d = GetBytes(pairs + pos, o, wide);
            // Sign extension: a one-byte delta 0xF0 becomes -16. Eight bytes already carry their
            // sign.
            if (o < 8 && (d >> (8 * o - 1)) & 1) d |= ~uint64_t{0} << (8 * o);
            pos += o;
            // Added as unsigned, so an extreme delta wraps instead of overflowing a signed value;
            // a negative result is refused below.
            prevLcn = static_cast<int64_t>(static_cast<uint64_t>(prevLcn) + d);
            lcn = static_cast<uint64_t>(prevLcn);
        }
        if (length > lastVcn + 1 - vcn) return api::ERR_INCONSISTENT;
        // Runs must fit 32-bit cluster numbers, and an allocated run must not
        // reach the sparse marker.
        if (length >= k32 || vcn >= k32 || vcn + length > k32 ||
            (o && (prevLcn < 0 || lcn + length > CRunList::SPARSE_LCN))) {
            ReportUnsupported(log, vcn, lcn, length);
            ReportMalformed(log, pos, pairs, areaLength);
            return api::ERR_INCONSISTENT;
        }
        // Runs that end at or before addFrom are checked but not added; one that straddles it is
        // added whole.
        if (runs && vcn + length > addFrom &&
            !AddMissing(runs, static_cast<uint32_t>(vcn), static_cast<uint32_t>(lcn), static_cast<uint32_t>(length)))
            return api::ERR_NOMEMORY;
        // A run beyond the volume is flagged and reported, but it stays in the list and decoding
        // goes on.
        if (totalClusters && o && lcn + length > *totalClusters) {
            if (outOfVolume) *outOfVolume = true;
            ReportOutOfVolume(sink, lcn, length, *totalClusters);
        }
        vcn += length;
    }
    // A terminator and the end of the area finish the list alike; what decides is whether the
    // lengths add up.
    if (vcn == lastVcn + 1) return api::OK;
    ReportShort(log, addFrom, firstVcn, lastVcn, vcn, pos, pairs, areaLength);
    return api::ERR_INCONSISTENT;
}

// Skips over the delta fields. From firstVcn 0, the bytes 21 10 34 12 00 give lastVcn 15; an empty
// list gives firstVcn - 1.
api::status_t GetPackedRunsEnd(uint64_t firstVcn, const uint8_t* pairs, uint64_t areaLength, uint64_t* lastVcn,
                               api::ILog* log) {
    uint64_t vcn = firstVcn;
    uint64_t pos = 0;
    if (!pairs) areaLength = 0;
    while (pos < areaLength) {
        const uint8_t header = pairs[pos++];
        const uint32_t l = header & 0x0F;
        if (l == 0) break;
        uint64_t length = 0;
        bool bad = l > 8 || pos + l > areaLength;
        if (!bad) {
            for (uint32_t i = 0; i < l; ++i) length |= uint64_t{pairs[pos + i]} << (8 * i);
            pos += l;
            bad = length == 0;
        }
        if (bad || pos + (header >> 4) > areaLength) {
            if (log) {
                log->Print(api::LOG_W, 0, "UnPackRuns error at offset %zx", static_cast<size_t>(pos));
                // The dump stops just after the byte at the reported offset.
                log->Dump(api::LOG_D1, 6, pairs, pos < areaLength ? pos + 1 : areaLength);
            }
            return api::ERR_INCONSISTENT;
        }
        vcn += length;
        pos += header >> 4;
    }
    if (lastVcn) *lastVcn = vcn - 1;
    return api::OK;
}

} // namespace VORN
