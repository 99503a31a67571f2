// The header check of one attribute as it lies in an MFT record: shape, type
// rules, name, $AttrDef, resident and non-resident layout, mapping pairs and
// sizes, and the $FILE_NAME value. The first failing rule is printed.
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsruns.h"

namespace VORN {

namespace {

// As a highest VCN this is -1, the mark of an extent that maps no clusters; as a $AttrDef maximum
// it means no upper limit. Both uses below skip their range check for it.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Type 0x30 is absent although it may not carry a name either: CheckHeader requires it to be
// indexed, and an indexed attribute with a name is refused there.
bool MustBeUnnamed(uint32_t type) {
    switch (type) {
    case 0x10: case 0x20: case 0x40: case 0x50: case 0x60: case 0x70: case 0xC0: case 0xD0: case 0xE0:
        return true;
    default:
        return false;
    }
}

} // namespace

// Returns true when no rule fails. The caller must guarantee that the length stated in the header
// lies inside its buffer, because offsets are compared with that length and with nothing else. The
// mapping pairs are decoded in either mode; checkRuns adds the comparison of the runs and sizes
// with the header. The sink may be null, volume may not, and recordNumber matters just for the bad
// cluster stream.
bool CAttribute::CheckHeader(const uint8_t* h, CFileSystemNtfs* volume, api::IMessage* sink, bool checkRuns,
                             uint32_t recordNumber) {
    // Returning false lets each rule report and leave in one statement. With a null sink the
    // verdict is the same, without text.
    auto fail = [sink](const char* fmt, auto... args) {
        // A text without arguments is printed as it is, never read as a format.
        if constexpr (sizeof...(args) == 0) {
            if (sink) sink->Print(1, "%s", fmt);
        } else {
            if (sink) sink->Print(1, fmt, args...);
        }
        return false;
    };
    // Sixteen hex digits and the terminator. Three buffers are needed because the message on
    // inconsistent sizes prints three values in one call, so their texts must exist side by side.
    char a[17], b[17], c[17];
    const uint32_t type = NtfsGet32(h + NTFS_AH_TYPE);
    const uint32_t length = NtfsGet32(h + NTFS_AH_LENGTH);
    const uint8_t nonResident = h[NTFS_AH_NONRESIDENT];
    // The length tests go from the common part to the form-specific header, 24 bytes resident or
    // 64 non-resident. The fixed fields read further down lie inside the attribute only once these
    // have passed.
    if (length <= 8) return fail("Attribute 0x%x has too little size 0x%x.", type, length);
    if (nonResident > 1) return fail("Attribute 0x%x has invalid resident/nonresident code %d.", type, int{nonResident});
    if (nonResident && length <= 63) return fail("Nonresident attribute 0x%x has invalid size 0x%x.", type, length);
    if (!nonResident && length <= 23) return fail("Resident attribute 0x%x has invalid size 0x%x.", type, length);

    const uint32_t nameUnits = h[NTFS_AH_NAME_LENGTH];
    const uint32_t nameOffset = NtfsGet16(h + NTFS_AH_NAME_OFFSET);
    const uint32_t valueLength = nonResident ? 0 : NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    const uint32_t valueOffset = nonResident ? 0 : NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    // Exactly 48 or 72 bytes pass, the short and the long form of $STANDARD_INFORMATION; any other
    // length and a non-resident value end here.
    if (type == 0x10 && (nonResident || (valueLength != 48 && valueLength != 72)))
        return fail("The standard information is too small.");
    if (nameUnits && MustBeUnnamed(type)) return fail("Attribute 0x%x should not have a name.", type);
    if (type == 0xA0 && !nonResident) return fail("Index allocation should not be resident.");
    if (nameUnits) {
        // The name is UTF-16, hence the even offset and two bytes per unit: 4 units at offset 24
        // end at 32, which may equal the length but not exceed it. The sum cannot wrap, as the
        // offset has 16 bits and the count 8. The loop below relies on this bound.
        if ((nameOffset & 1) || nameOffset + 2 * nameUnits > length) return fail("Corrupt name for attribute 0x%x.", type);
        for (uint32_t i = 0; i < nameUnits; ++i)
            if (NtfsGet16(h + nameOffset + 2 * i) == 0) return fail("Name of attribute 0x%x contains zero.", type);
    }

    // The volume's own definition table decides from here on which forms, names and sizes the type
    // may have, so a type without an entry cannot be judged and fails.
    const uint8_t* def = volume->FindAttrDef(type);
    if (!def) return fail("Attribute 0x%x does not exist in the definition table.", type);
    const uint32_t defFlags = NtfsGet32(def + NTFS_ATTRDEF_FLAGS);
    // A non-resident attribute counts as not indexed whatever its byte holds, so a type defined as
    // indexable also fails when it is non-resident, through the else branch below.
    const bool indexed = !nonResident && (h[NTFS_AH_INDEXED] & 1);
    if (indexed) {
        if (!(defFlags & NTFS_ATTRDEF_INDEXABLE)) return fail("Attribute 0x%x is NOT indexable.", type);
        if (nameUnits) return fail("Attribute 0x%x cannot have a name.", type);
    } else if (defFlags & NTFS_ATTRDEF_INDEXABLE) {
        return fail("Attribute 0x%x MUST be indexed.", type);
    }
    if ((defFlags & NTFS_ATTRDEF_NAMED) && !nameUnits) return fail("Attribute 0x%x MUST have a name.", type);
    if ((defFlags & NTFS_ATTRDEF_RESIDENT) && nonResident) return fail("Attribute 0x%x MUST be resident.", type);
    const uint64_t lowest = nonResident ? NtfsGet64(h + NTFS_AH_LOWEST_VCN) : 0;
    // The size fields belong to the first extent. A continuation with a lowest VCN above zero has
    // no size of its own to compare.
    if (!nonResident || lowest == 0) {
        const uint64_t size = nonResident ? NtfsGet64(h + NTFS_AH_DATA_SIZE) : valueLength;
        // The minimum is compared as signed, so a size with the top bit set, such as
        // 0x8000000000000000, is negative and fails even against a minimum of 0. An empty value is
        // exempt.
        const auto minimum = static_cast<int64_t>(NtfsGet64(def + NTFS_ATTRDEF_MIN));
        const uint64_t maximum = NtfsGet64(def + NTFS_ATTRDEF_MAX);
        if (size != 0 && static_cast<int64_t>(size) < minimum)
            return fail("Attribute 0x%x has length less than the minimum.", type);
        // Type 0x10 had its length fixed to 48 or 72 above, so a table that states a smaller
        // maximum does not reject the long form.
        if (maximum != kAllOnes && size > maximum && type != 0x10)
            return fail("Attribute 0x%x has length 0x%s greater than the maximum 0x%s.", type, U64ToHex(size, a),
                        U64ToHex(maximum, b));
    }

    if (!nonResident) {
        // Added in 64 bits, because a value length near 0xFFFFFFFF would wrap a 32-bit sum to a
        // small number and pass.
        if (valueLength && uint64_t{valueOffset} + valueLength > length)
            return fail("Attribute 0x%x has corrupt resident value.", type);
        // The name has to end before the value starts: 4 units at offset 24 allow a value offset
        // of 32 or more.
        if (nameUnits && nameOffset + 2 * nameUnits > valueOffset)
            return fail("Attribute 0x%x colliding name and resident value.", type);
        if (indexed && nameUnits) return fail("Attribute 0x%x is indexed AND has a name.", type);
    } else {
        const uint64_t highest = NtfsGet64(h + NTFS_AH_HIGHEST_VCN);
        // Run lists work with 32-bit VCNs. Both limits must hold before the highest VCN is cast
        // down for the lookup further on.
        if (lowest > 0xFFFFFFFFull) return fail("Attribute 0x%x has invalid lowest vcn 0x%s.", type, U64ToHex(lowest, a));
        if (highest != kAllOnes && highest > 0xFFFFFFFFull)
            return fail("Attribute 0x%x has invalid highest vcn 0x%s.", type, U64ToHex(highest, a));
        const uint32_t pairs = NtfsGet16(h + NTFS_AH_PAIRS_OFFSET);
        const uint16_t flags = NtfsGet16(h + NTFS_AH_FLAGS);
        // The first extent of a compressed or sparse attribute carries one more 8-byte field, the
        // total allocated size, so its mapping pairs cannot start before 72 instead of 64.
        const bool framedFirst = lowest == 0 && (flags & NTFS_ATTR_FRAMED);
        // Also keeps length - pairs, the byte count handed to the decoder, above zero.
        if (pairs >= length) return fail("Attribute 0x%x has mapping pairs that are out of bounds.", type);
        if (pairs < (framedFirst ? 72u : 64u)) return fail("Attribute 0x%x has too small offset to runs 0x%x.", type, pairs);
        if (nameUnits && nameOffset + 2 * nameUnits > pairs)
            return fail("Attribute 0x%x has its name colliding with the runs.", type);
        // A temporary list: the pairs are decoded to prove that they can be, and the result is
        // dropped on return. A run outside the volume's clusters fails the attribute just like
        // pairs that do not decode.
        CRunList runs(volume->GetMemoryManager(), CRunList::NO_LIMIT);
        const uint32_t total = volume->GetTotalClusters();
        bool outside = false;
        if (UnPackRuns(&runs, lowest, lowest, highest, h + pairs, length - pairs, volume->GetLog(), &total, &outside,
                       sink) != api::OK ||
            outside)
            return fail("Attribute 0x%x has bad runs.", type);
        if (checkRuns) {
            // The last VCN the header claims must be covered by the decoded runs, otherwise header
            // and pairs disagree about the extent's end.
            if (highest != kAllOnes && !runs.Lookup(static_cast<uint32_t>(highest), nullptr, nullptr, nullptr, nullptr))
                return fail("Attribute 0x%x has invalid highest vcn 0x%s.", type, U64ToHex(highest, a));
            if (lowest == 0) {
                const uint64_t allocated = NtfsGet64(h + NTFS_AH_ALLOCATED_SIZE);
                const uint64_t dataSize = NtfsGet64(h + NTFS_AH_DATA_SIZE);
                const uint64_t initSize = NtfsGet64(h + NTFS_AH_INIT_SIZE);
                // The sizes must nest: initialized <= data <= allocated. Equal values are fine.
                if (dataSize < initSize || allocated < dataSize)
                    return fail("Attribute 0x%x has inconsistent sizes 0x%s 0x%s 0x%s.", type, U64ToHex(initSize, a),
                                U64ToHex(dataSize, b), U64ToHex(allocated, c));
                if (flags & NTFS_ATTR_FRAMED) {
                    const uint32_t unit = h[NTFS_AH_COMPRESSION_UNIT];
                    // Zero is accepted for a sparse attribute that is not compressed. The upper
                    // limit also guards the shift below; 4096-byte clusters with unit 4 give
                    // frames of 65536 bytes.
                    if ((unit == 0 && (flags & NTFS_ATTR_COMPRESSED)) || unit > 31)
                        return fail("Attribute 0x%x has incorrect compression unit %u.", type, unit);
                    const uint64_t clusterSize = volume->GetClusterSize();
                    const uint64_t frame = clusterSize << unit;
                    const uint64_t compressed = NtfsGet64(h + NTFS_AH_TOTAL_ALLOCATED);
                    // Reported without failing: the remaining rules still run and the attribute
                    // can pass.
                    if (compressed > allocated && sink)
                        sink->Print(1, "Attribute 0x%x has inconsistent TotalAllocated 0x%s > 0x%s.", type,
                                    U64ToHex(compressed, a), U64ToHex(allocated, b));
                    static const uint16_t kBad[] = {'$', 'B', 'a', 'd'};
                    // The $Bad stream of record 8 spans the volume, whose size need not be a
                    // multiple of a frame. It is held to whole clusters instead: with 4096-byte
                    // clusters and unit 4, 0x12345000 passes here but would fail as any other
                    // framed stream.
                    const bool badStream = recordNumber == 8 && type == 0x80 && nameUnits == 4 &&
                                           NtfsGet16(h + nameOffset) == kBad[0] && NtfsGet16(h + nameOffset + 2) == kBad[1] &&
                                           NtfsGet16(h + nameOffset + 4) == kBad[2] && NtfsGet16(h + nameOffset + 6) == kBad[3];
                    const uint64_t unitBytes = badStream ? clusterSize : frame;
                    if (unitBytes && allocated % unitBytes)
                        return fail("Attribute 0x%x has AllocatedSize 0x%s not multiple of frame size 0x%x.", type,
                                    U64ToHex(allocated, a), static_cast<uint32_t>(frame));
                    if (clusterSize && compressed % clusterSize)
                        return fail("Attribute 0x%x has TotalAllocated 0x%s not multiple of cluster size 0x%x.", type,
                                    U64ToHex(compressed, a), static_cast<uint32_t>(clusterSize));
                }
            }
        }
    }

    // A file name value is 66 fixed bytes, with the character count at byte 64, followed by the
    // UTF-16 name.
    if (type == 0x30) {
        if (!indexed) return fail("File name attribute is not indexed.");
        // At least one character is required, 66 + 2 bytes. This must come before the count at
        // byte 64 is read.
        if (uint64_t{valueOffset} + 68 > length || valueLength < 68) return fail("Corrupt file name attribute.");
        const uint32_t need = 66 + 2 * uint32_t{h[valueOffset + 64]};
        // The length must match exactly: 5 characters need 66 + 10 = 76 bytes, and slack after the
        // name is refused. As the value was already found to lie inside the attribute, the loop
        // below stays in bounds.
        if (valueLength != need) return fail("Corrupt file name attribute. Need %x bytes, uses %x", need, valueLength);
        for (uint32_t i = 0; i < h[valueOffset + 64]; ++i)
            if (NtfsGet16(h + valueOffset + 66 + 2 * i) == 0) return fail("File name attribute contains null characters.");
    }
    return true;
}

} // namespace VORN
