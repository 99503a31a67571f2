// The checksum method sets of the data and meta tables.
#include <cstring>
#include <type_traits>
#include "api/byteorder.h"
#include "fslib/crc.h"
#include "fslib/refschecksum.h"
#include "fslib/refsnode.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// The four kinds of set.
enum Kind { kNone, kCrc32c, kCrc64Fixed, kCrc64Chunk };

// Log2 of the data bytes one checksum covers: 4 KiB for CRC32C, 16 KiB for the fixed CRC64, and a
// size set by the volume for the chunked one.
template <Kind K>
uint32_t Shift(const RefsChecksumVolume* v) {
    if constexpr (K == kCrc32c) return 12;
    else if constexpr (K == kCrc64Fixed) return 14;
    else if constexpr (K == kCrc64Chunk) return v->chunkShift;
    else return 0;
}
template <Kind K>
constexpr uint32_t ValueShift() {
    return K == kNone ? 0 : K == kCrc32c ? 2 : 3;
}
// A plain function of its own for the method table; ValueShift stays constexpr for use inside the
// other templates.
template <Kind K>
uint32_t ValueShiftSlot() {
    return ValueShift<K>();
}
// Both CRC64 kinds share type 2, so the type alone doesn't tell them apart: the data table
// resolves it to the fixed chunk, the meta table to the volume's chunk.
template <Kind K>
constexpr uint8_t TypeOf() {
    return K == kNone ? 0 : K == kCrc32c ? 1 : 2;
}

// For 64 KiB of data, CRC32C needs 16 values or 64 bytes, and the fixed CRC64 needs 4 values or 32
// bytes. A partial chunk at the end gets no value.
template <Kind K>
uint64_t ValueBytes(const RefsChecksumVolume* v, uint64_t d) {
    if constexpr (K == kNone) return 0;
    else return (d >> Shift<K>(v)) << ValueShift<K>();
}

// The reverse of ValueBytes: 64 bytes of CRC32C values cover 64 KiB. With no checksums there is
// nothing to divide by, so a large constant is returned instead.
template <Kind K>
uint64_t CoveredBytes(const RefsChecksumVolume* v, uint64_t n) {
    if constexpr (K == kNone) return 0x7FFFFFFF;
    else return (n >> ValueShift<K>()) << Shift<K>(v);
}

template <Kind K>
uint64_t ValueBytesForClusters(const RefsChecksumVolume* v, uint64_t c) {
    return ValueBytes<K>(v, c << v->clusterShift);
}

template <Kind K>
void SetInfoLength(const RefsChecksumVolume* v, uint8_t* info, uint64_t d) {
    api::PutLe32(info + 4, static_cast<uint32_t>(ValueBytes<K>(v, d)));
}

template <Kind K>
void FillInfo(const RefsChecksumVolume* v, uint8_t* info, uint64_t d) {
    api::PutLe16(info, 0);
    info[2] = TypeOf<K>();
    // Byte 3 holds the offset of the values from the start of the info. InfoValues reads it back,
    // so this must run before anything that reaches the values through the info.
    info[3] = 8;
    SetInfoLength<K>(v, info, d);
}

template <Kind K>
void SetExtentRowLength(const RefsChecksumVolume*, uint8_t* record, uint32_t valueBytes) {
    // The values follow 24 fixed bytes, the same place FillUnsetRecord writes to. The sum is
    // stored in 16 bits.
    api::PutLe16(record + 10, static_cast<uint16_t>(K == kNone ? 24 : 24 + valueBytes));
}

template <Kind K>
void MarkExtentRow(const RefsChecksumVolume* v, uint8_t* record, uint32_t valueBytes) {
    // The mask covers both 0x80 and 0x100, so a row that changes its kind doesn't keep the old
    // kind's bit; kNone leaves both clear.
    uint16_t flags = api::GetLe16(record, 8) & ~uint16_t{0x0BB0};
    if constexpr (K == kCrc32c) flags |= 0x80;
    else if constexpr (K != kNone) flags |= 0x100;
    api::PutLe16(record + 8, flags);
    SetExtentRowLength<K>(v, record, valueBytes);
}

template <Kind K>
uint64_t ChunkCount(const RefsChecksumVolume* v, uint64_t d) {
    if constexpr (K == kNone) return 0;
    else return d >> Shift<K>(v);
}

// The value of one chunk as it is stored. Null data stands for all ones.
template <Kind K, bool Data>
uint64_t Compute(const uint8_t* chunk, uint64_t bytes) {
    if (!chunk) return ~uint64_t{0};
    if constexpr (K == kCrc32c) return Crc32cSliced(chunk, bytes) & 0xFFFFFFFF;
    const uint64_t c = Crc64(chunk, bytes);
    // A real checksum that happens to equal the unset marker is swapped for its alias, or Verify
    // would take the chunk for one without a checksum and skip it.
    if (Data && K == kCrc64Fixed && c == REFS_UNSET_CRC64) return REFS_UNSET_CRC64_ALIAS;
    return c;
}

template <Kind K>
uint64_t Load(const uint8_t* values, uint64_t i) {
    return K == kCrc32c ? api::GetLe32(values + 4 * i) : api::GetLe64(values + 8 * i);
}
template <Kind K>
void Store(uint8_t* values, uint64_t i, uint64_t value) {
    if constexpr (K == kCrc32c) api::PutLe32(values + 4 * i, static_cast<uint32_t>(value));
    else api::PutLe64(values + 8 * i, value);
}

// index moves only the place in values; data always begins at the first chunk to be computed.
template <Kind K, bool Data>
void ComputeArray(const RefsChecksumVolume* v, const uint8_t* data, uint64_t d, uint8_t* values, uint32_t index) {
    if constexpr (K != kNone) {
        const uint32_t s = Shift<K>(v);
        const uint64_t chunk = uint64_t{1} << s;
        for (uint64_t i = 0; i < d >> s; ++i)
            Store<K>(values, index + i, Compute<K, Data>(data ? data + i * chunk : nullptr, chunk));
    }
}

uint8_t* InfoValues(uint8_t* info) { return info + info[3]; }
const uint8_t* InfoValues(const uint8_t* info) { return info + info[3]; }

template <Kind K, bool Data>
void ComputeInfo(const RefsChecksumVolume* v, const uint8_t* data, uint64_t d, uint8_t* info, uint32_t index) {
    ComputeArray<K, Data>(v, data, d, InfoValues(info), index);
}

void Nop() {}

// Unlike ValueOf, this doesn't check i against the stored length; the caller must keep it in
// range.
template <Kind K>
uint8_t* ValueAt(uint8_t* info, uint32_t i) {
    if constexpr (K == kNone) return nullptr;
    else return InfoValues(info) + (uint64_t{i} << ValueShift<K>());
}

template <Kind K>
void CopyArray(const RefsChecksumVolume* v, uint8_t* to, const uint8_t* from, uint64_t d) {
    // The two shifts are folded into one: for CRC32C, 64 KiB >> 10 is 64 bytes. This agrees with
    // ValueBytes when d is a whole number of chunks. memmove allows the arrays to overlap.
    if constexpr (K != kNone) std::memmove(to, from, d >> (Shift<K>(v) - ValueShift<K>()));
}

// Only the values are copied. The target's header must already be filled, because its own byte 3
// says where its values go.
template <Kind K>
void CopyInfo(const RefsChecksumVolume* v, uint8_t* to, const uint8_t* from, uint64_t d) {
    CopyArray<K>(v, InfoValues(to), InfoValues(from), d);
}

// Multiplication in GF(2^32) mod x^32 + 0x8D, or GF(2^64) mod x^64 + 0x1B.
template <class W>
W GfMul(W a, W b) {
    constexpr W reduce = sizeof(W) == 4 ? W{0x8D} : W{0x1B};
    constexpr unsigned top = sizeof(W) * 8 - 1;
    W r = 0;
    while (b) {
        if (b & 1) r ^= a;
        b >>= 1;
        // Doubles a; when the top bit falls out, the reduction constant is folded in. In 32 bits,
        // 0x80000000 times 2 gives 0x8D.
        a = static_cast<W>((a << 1) ^ ((a >> top) ? reduce : W{0}));
    }
    return r;
}

template <Kind K>
void FoldParity(const uint8_t* values, uint32_t count, uint32_t firstIndex, uint8_t* block) {
    if constexpr (K != kNone) {
        using W = std::conditional_t<K == kCrc32c, uint32_t, uint64_t>;
        W words[16] = {};
        for (uint32_t i = 0; i < count; ++i) {
            // The multiplier is the value's overall index plus one, so it isn't zero for index 0,
            // which would leave that value out of every word but the first.
            const W x = static_cast<W>(uint64_t{firstIndex} + i + 1);
            W t = static_cast<W>(Load<K>(values, i));
            for (int j = 0; j < 16; ++j) {
                // Word j gathers the value times x to the power j. A value 5 at index 1 has x = 2
                // and adds 5, 10, 20 and so on to the 16 words.
                words[j] ^= t;
                t = GfMul<W>(t, x);
            }
        }
        // The result is XORed into the block, so a long array can be folded in parts with a
        // matching firstIndex, and folding the same value at the same index twice takes it out
        // again. The block must start zeroed for a fresh parity.
        for (int j = 0; j < 16; ++j) Store<K>(block, j, Load<K>(block, j) ^ words[j]);
    }
}

// Sentinel-aware (Data) or strict verification.
template <Kind K, bool Data>
api::status_t Verify(const RefsChecksumVolume* v, const uint8_t* data, uint64_t d, uint8_t* values, uint32_t index,
                     uint32_t* mode, uint32_t* badIndex, uint64_t* badLength) {
    if constexpr (K == kNone) {
        return api::OK;
    } else {
        const uint32_t s = Shift<K>(v);
        const uint64_t chunk = uint64_t{1} << s;
        constexpr uint64_t unset = K == kCrc32c ? REFS_UNSET_CRC32C : REFS_UNSET_CRC64;
        // Only the first run of bad chunks is reported. If chunks 3 and 4 of six CRC32C chunks are
        // bad, badIndex is 3, badLength is 8192, and the loop ends at chunk 5.
        bool bad = false, inRun = false;
        for (uint64_t i = 0; i < d >> s; ++i) {
            const uint64_t at = index + i;
            uint64_t computed = Compute<K, Data>(data ? data + i * chunk : nullptr, chunk);
            const uint64_t stored = Load<K>(values, at);
            if (Data && stored == unset) {
                // An unset value is no mismatch. Plain mode is switched to tell the caller one was
                // seen; fill mode stores the computed checksum in its place, which is why values
                // is writable.
                if (mode && *mode == REFS_VERIFY_PLAIN) *mode = REFS_VERIFY_SAW_UNSET;
                else if (mode && *mode == REFS_VERIFY_FILL_UNSET) Store<K>(values, at, computed);
                if (inRun) break;
                continue;
            }
            // The stored value is not the marker at this point, so a CRC32C equal to the marker is
            // compared by its alias. For CRC64, Compute has already made the swap.
            if (Data && K == kCrc32c && computed == REFS_UNSET_CRC32C) computed = REFS_UNSET_CRC32C_ALIAS;
            if (computed == stored) {
                if (inRun) break;
                continue;
            }
            bad = true;
            // Without badIndex the caller wants only a yes or no, so the first mismatch settles
            // it.
            if (!badIndex) break;
            if (!inRun) {
                *badIndex = static_cast<uint32_t>(at);
                if (badLength) *badLength = 0;
                inRun = true;
            }
            if (badLength) *badLength += chunk;
        }
        return bad ? REFS_CHECKSUM_MISMATCH : api::OK;
    }
}

// Nothing is repaired for any kind: the slot just answers with a mismatch.
api::status_t Repair() { return REFS_CHECKSUM_MISMATCH; }

template <Kind K>
uint32_t ValueCount(const uint8_t* info) {
    if constexpr (K == kNone) return 0;
    else return api::GetLe32(info, 4) >> ValueShift<K>();
}

template <Kind K>
uint64_t ValueOf(const uint8_t* info, uint32_t i) {
    // An index past the length stored in the info yields 0, which a caller can't tell from a
    // stored zero.
    if constexpr (K == kNone) return 0;
    else return i < ValueCount<K>(info) ? Load<K>(InfoValues(info), i) : 0;
}

template <Kind K>
uint32_t VolumeField(const RefsChecksumVolume* v) {
    return K == kNone ? 0 : v->nodeShift;
}

template <Kind K>
uint32_t ChunkBytes(const RefsChecksumVolume* v) {
    return K == kNone ? 0 : uint32_t{1} << Shift<K>(v);
}

template <Kind K>
uint32_t ChunkShiftSlot(const RefsChecksumVolume* v) {
    return Shift<K>(v);
}

template <Kind K, bool Fill>
api::status_t FillUnsetValues(const RefsChecksumVolume* v, uint8_t* values, uint64_t d) {
    // Only data sets with checksums know unset values; the meta sets and kNone refuse.
    if constexpr (!Fill || K == kNone) {
        return REFS_NOT_SUPPORTED;
    } else {
        const uint32_t s = Shift<K>(v);
        // Less than one whole chunk has no value to mark, so it is an error, not an empty success.
        if (d >> s == 0) return REFS_INVALID_PARAMETER;
        for (uint64_t i = 0; i < d >> s; ++i) Store<K>(values, i, K == kCrc32c ? REFS_UNSET_CRC32C : REFS_UNSET_CRC64);
        return api::OK;
    }
}
template <Kind K, bool Fill>
api::status_t FillUnsetInfo(const RefsChecksumVolume* v, uint8_t* info, uint64_t d) {
    return FillUnsetValues<K, Fill>(v, InfoValues(info), d);
}
template <Kind K, bool Fill>
api::status_t FillUnsetRecord(const RefsChecksumVolume* v, uint8_t* record, uint64_t d) {
    return FillUnsetValues<K, Fill>(v, record + 24, d);
}

// Data: the data table's set (sentinel-aware verify, unset values filled).
template <Kind K, bool Data>
constexpr RefsChecksumMethods MakeSet() {
    // The entries are matched to the struct's members by position, so their order must follow its
    // declaration.
    return {&CoveredBytes<K>,      &ValueBytesForClusters<K>, &FillInfo<K>,          &MarkExtentRow<K>,
            &SetInfoLength<K>,     &SetExtentRowLength<K>,    &ValueBytes<K>,        &ChunkCount<K>,
            &ComputeArray<K, Data>, &ComputeInfo<K, Data>,    &Nop,                  &ValueAt<K>,
            &CopyArray<K>,         &CopyInfo<K>,              &FoldParity<K>,        &Verify<K, Data>,
            &Repair,               &ValueCount<K>,            &ValueOf<K>,           &VolumeField<K>,
            &ChunkBytes<K>,        &FillUnsetInfo<K, Data>,   &FillUnsetRecord<K, Data>, &ChunkShiftSlot<K>,
            &ValueShiftSlot<K>};
}

// Indexed directly by type, so the order must agree with TypeOf: none, CRC32C, CRC64.
constexpr RefsChecksumMethods kData[3] = {MakeSet<kNone, true>(), MakeSet<kCrc32c, true>(),
                                          MakeSet<kCrc64Fixed, true>()};
constexpr RefsChecksumMethods kMeta[2] = {MakeSet<kCrc32c, false>(), MakeSet<kCrc64Chunk, false>()};

} // namespace

const RefsChecksumMethods* RefsDataChecksumMethods(uint8_t type) { return type <= 2 ? &kData[type] : nullptr; }

// Metadata has no set without checksums, so type 0 gives null here, though it is valid for data.
// Types start at 1, hence the index less one.
const RefsChecksumMethods* RefsMetaChecksumMethods(uint8_t type) {
    return type == 1 || type == 2 ? &kMeta[type - 1] : nullptr;
}

} // namespace VORN
