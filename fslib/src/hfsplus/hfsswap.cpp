// Byte-order converters of the HFS+ structures. Every routine copies from a
// source buffer into a separate destination and touches nothing else there.
// Record converters take the record length and never read or write past it.
#include <bit>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/hfsformat.h"

namespace VORN {

namespace {

// Converts HFS+ keys, records and headers between big-endian disk form and host form. A byte swap
// is its own inverse, so one routine serves both directions; the direction matters only for the
// types, counts and sizes that steer a conversion, which must be read in the source's order. The
// swapper carries both buffers and the length and checks each field against it unless told not to.
// InitTreeConverters gathers the four routines a tree needs. The assertion matters because the
// swaps and the little-endian reads give host values only on a little-endian host.
static_assert(std::endian::native == std::endian::little);

// Field-by-field swapping between two buffers, bounded by a length: a field
// read in one byte order is written in the other (the host is little-endian).
// kBounded false: the caller knows every field lies inside the length.
template <bool kBounded>
struct SwapperOf {
    uint8_t* d;
    const uint8_t* s;
    uint32_t len;

    // Compares n with what is left instead of adding, so a huge offset cannot wrap: 0xFFFFFFFE + 4
    // would come out as 2 and seem to fit.
    bool Fits(uint32_t off, uint32_t n) const { return !kBounded || (off <= len && n <= len - off); }
    // Reading in one order and writing in the other is one byte swap.
    template <typename T>
    void Swap(uint32_t off) {
        // A field that is only partly inside the length is dropped whole, and its place in the
        // destination keeps what it held.
        if (!Fits(off, sizeof(T))) return;
        T v;
        // Copied through a local because fields may be unaligned, such as the 32-bit parent id at
        // offset 2 of a catalog key.
        std::memcpy(&v, s + off, sizeof(T));
        if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
        else if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
        else v = __builtin_bswap64(v);
        std::memcpy(d + off, &v, sizeof(T));
    }
    void S16(uint32_t off) { Swap<uint16_t>(off); }
    void S32(uint32_t off) { Swap<uint32_t>(off); }
    void S64(uint32_t off) { Swap<uint64_t>(off); }
    void Copy(uint32_t off, uint32_t n) {
        if (kBounded && off >= len) return;
        // Unlike Swap, a raw copy is cut to fit: with a length of 70, copying 16 bytes from offset
        // 64 moves 6.
        if (kBounded && n > len - off) n = len - off;
        std::memcpy(d + off, s + off, n);
    }
    void Units16(uint32_t off, uint32_t count) {
        for (uint32_t i = 0; i < count; i++) S16(off + 2 * i);
    }
    // Eight extents of two 32-bit words each, 64 bytes in all.
    void Extents(uint32_t off) { for (uint32_t i = 0; i < 16; i++) S32(off + 4 * i); }
    void Fork(uint32_t off) {
        S64(off);
        S32(off + 8);
        S32(off + 12);
        Extents(off + 16);
    }
};
using Swapper = SwapperOf<true>;

constexpr uint32_t kUnbounded = 0xFFFFFFFF;

// A u16 of the source in host order, whichever order the source is in.
uint16_t Host16(const uint8_t* p, bool sourceIsDisk) { return sourceIsDisk ? api::GetBe16(p) : api::GetLe16(p); }
uint32_t Host32(const uint8_t* p, bool sourceIsDisk) { return sourceIsDisk ? api::GetBe32(p) : api::GetLe32(p); }

void CatalogKey(void* dst, const void* src, bool toDisk) {
    Swapper w{static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), kUnbounded};
    // Read from the source, which is in disk order exactly when toDisk is false. The clamp is the
    // only bound here, so both buffers must hold 8 + 2 * count bytes.
    uint32_t count = Host16(w.s + 6, !toDisk);
    if (count > HFS_CATALOG_NAME_MAX) count = HFS_CATALOG_NAME_MAX;
    w.S16(0);
    w.S32(2);
    // The count is passed on as stored, not clamped, so a reader of the result has to bound it
    // again, as the key comparisons do.
    w.S16(6);
    w.Units16(8, count);
}

void AttributeKey(void* dst, const void* src, bool toDisk) {
    Swapper w{static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), kUnbounded};
    // Same scheme as the catalog key, with the count at 12 and the name at 14. Units beyond the
    // count are not written.
    uint32_t count = Host16(w.s + 12, !toDisk);
    if (count > HFS_ATTR_NAME_MAX) count = HFS_ATTR_NAME_MAX;
    w.S16(0);
    w.S16(2);
    w.S32(4);
    w.S32(8);
    w.S16(12);
    w.Units16(14, count);
}

// The fields of a folder or file record after its type.
template <bool kBounded>
void FolderOrFile(SwapperOf<kBounded>& w, uint16_t type) {
    w.S16(2);
    for (uint32_t off = 4; off < 32; off += 4) w.S32(off); // valence or reserved1 .. backupDate
    w.S32(32);                                             // ownerID
    w.S32(36);                                             // groupID
    // Two single-byte fields, which have no byte order.
    w.Copy(40, 2);                                         // admin and owner flags
    w.S16(42);                                             // fileMode
    w.S32(44);                                             // special
    w.Copy(64, 16);                                        // finderInfo
    w.S32(80);                                             // textEncoding
    // The 16 bytes at offset 48 are divided differently: eight 16-bit units in a folder, two
    // 32-bit words and four 16-bit units in a file. A folder also ends after offset 84, where a
    // file goes on with its forks.
    if (type == HFS_REC_FOLDER) {
        w.Units16(48, 8);
        w.S32(84);
        return;
    }
    w.S32(48);
    w.S32(52);
    w.Units16(56, 4);
    w.S32(84);
    w.Fork(88);
    // A fork takes 80 bytes, so the second one ends at 248, the end of a full file record.
    w.Fork(168);
}

void CatalogRecord(void* dst, const void* src, bool toDisk, uint32_t length) {
    Swapper w{static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), length};
    if (!w.Fits(0, 2)) return;
    const uint16_t type = Host16(w.s, !toDisk);
    w.S16(0);
    if (type == HFS_REC_FOLDER_THREAD || type == HFS_REC_FILE_THREAD) {
        w.Copy(2, 2);
        w.S32(4);
        if (!w.Fits(8, 2)) return;
        uint32_t count = Host16(w.s + 8, !toDisk);
        if (count > HFS_CATALOG_NAME_MAX) count = HFS_CATALOG_NAME_MAX;
        w.S16(8);
        // Each unit is still checked against the length: with a length of 14 and a count of 5,
        // only the units at 10 and 12 are written.
        w.Units16(10, count);
        return;
    }
    // Of a record of another type only the type itself has been converted; the rest of the
    // destination is untouched.
    if (type != HFS_REC_FOLDER && type != HFS_REC_FILE) return;
    // A whole record (the usual case) needs no bound on each field.
    if (length >= (type == HFS_REC_FILE ? sizeof(HfsCatalogFile) : sizeof(HfsCatalogFolder))) {
        SwapperOf<false> whole{w.d, w.s, length};
        FolderOrFile(whole, type);
        return;
    }
    FolderOrFile(w, type);
}

void AttributeRecord(void* dst, const void* src, bool toDisk, uint32_t length) {
    Swapper w{static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), length};
    if (!w.Fits(0, 4)) return;
    const uint32_t type = Host32(w.s, !toDisk);
    // Rejected before anything is written. A small type taken in the wrong byte order lands here
    // as well: 0x10 would read as 0x10000000.
    if (type > 0xFF) return;
    w.S32(0);
    w.S32(4);
    switch (type) {
    case HFS_ATTR_EXTENTS:
        w.Extents(8);
        break;
    case HFS_ATTR_FORK:
        w.Fork(8);
        break;
    case HFS_ATTR_INLINE: {
        w.S32(8);
        w.S32(12);
        // Ensures the 16 bytes ahead of the data are there, so the subtraction for room cannot
        // wrap.
        if (!w.Fits(12, 4) || length < 16) break;
        // The size is needed in host order: the source has it so on the way to disk, otherwise the
        // destination does, which is why offset 12 must be swapped first.
        const uint32_t size = toDisk ? api::GetLe32(w.s + 12) : api::GetLe32(w.d + 12);
        const uint32_t room = length - 16;
        // The stored size is not relied on alone: a size of 100 in a record of 40 bytes copies the
        // 24 that are there.
        w.Copy(16, size < room ? size : room);
        break;
    }
    default:
        break;
    }
}

} // namespace

void SwapForkData(void* dst, const void* src) {
    Swapper w{static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), kUnbounded};
    w.Fork(0);
}

void SwapExtentRecord(void* dst, const void* src) {
    Swapper w{static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), kUnbounded};
    w.Extents(0);
}

void SwapVolumeHeader(void* dst, const void* src) {
    Swapper w{static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), HFS_HEADER_SIZE};
    w.S16(0);
    w.S16(2);
    for (uint32_t off = 4; off < 72; off += 4) w.S32(off);
    w.S64(72);
    // These 24 bytes cross unchanged, while the eight after them are swapped as one 64-bit value.
    w.Copy(80, 24);
    w.S64(104);
    // Five forks of 80 bytes, at 112, 192, 272, 352 and 432, fill the header exactly to 512.
    for (uint32_t off = 112; off < 512; off += 80) w.Fork(off);
}

// The unbounded length sends a file or folder through the unchecked path, so the caller's buffers
// must hold the whole record.
void SwapCatalogRecord(void* dst, const void* src, bool toDisk) { CatalogRecord(dst, src, toDisk, kUnbounded); }

void SwapExtentKey(void* dst, const void* src) {
    Swapper w{static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), sizeof(HfsExtentKey)};
    w.S16(0);
    w.Copy(2, 2);
    w.S32(4);
    w.S32(8);
}

void SwapCatalogKeyToDisk(void* dst, const void* src) { CatalogKey(dst, src, true); }
void SwapCatalogKeyFromDisk(void* dst, const void* src) { CatalogKey(dst, src, false); }
void SwapAttributeKeyToDisk(void* dst, const void* src) { AttributeKey(dst, src, true); }
void SwapAttributeKeyFromDisk(void* dst, const void* src) { AttributeKey(dst, src, false); }

void SwapExtentRecordConv(void* dst, const void* src, uint32_t length) {
    Swapper w{static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), length};
    w.Extents(0);
}

void SwapCatalogRecordToDisk(void* dst, const void* src, uint32_t length) { CatalogRecord(dst, src, true, length); }
void SwapCatalogRecordFromDisk(void* dst, const void* src, uint32_t length) { CatalogRecord(dst, src, false, length); }
void SwapAttributeRecordToDisk(void* dst, const void* src, uint32_t length) { AttributeRecord(dst, src, true, length); }
void SwapAttributeRecordFromDisk(void* dst, const void* src, uint32_t length) {
    AttributeRecord(dst, src, false, length);
}

void InitTreeConverters(HfsTreeConverters* table, uint32_t fileId) {
    // An id without a tree of its own here leaves the table as it was, so the caller must not
    // count on it being filled.
    switch (fileId) {
    // Extent keys and records hold no count or type that steers the swap, so one routine serves
    // both directions.
    case HFS_ID_EXTENTS:
        *table = {SwapExtentKey, SwapExtentKey, SwapExtentRecordConv, SwapExtentRecordConv};
        break;
    case HFS_ID_CATALOG:
        *table = {SwapCatalogKeyToDisk, SwapCatalogKeyFromDisk, SwapCatalogRecordToDisk, SwapCatalogRecordFromDisk};
        break;
    case HFS_ID_ATTRIBUTES:
        *table = {SwapAttributeKeyToDisk, SwapAttributeKeyFromDisk, SwapAttributeRecordToDisk,
                  SwapAttributeRecordFromDisk};
        break;
    default:
        break;
    }
}

} // namespace VORN
