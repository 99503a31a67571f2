// Bitmaps kept in attributes: one cluster at a time through the volume's
// cluster scratch and raw cluster access.
#include <cstring>
#include "fslib/bitfuncs.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"

namespace VORN {

namespace {

// Sizes of a bitmap attribute as they were when Describe ran. A resident bitmap fills value and
// length, a non-resident one initialized and size; the rest stays zero. Later header changes don't
// show up here.
struct View {
    bool resident;
    uint8_t* value;       // resident value
    uint64_t length;      // resident value length
    uint64_t initialized; // non-resident
    uint64_t size;
    uint64_t cluster;
};

// Fails for a null attribute, a missing volume, a resident value outside its record or a zero
// cluster size, by which callers divide.
bool Describe(CAttribute* a, View* v) {
    const uint8_t* h = a ? a->GetHeader() : nullptr;
    if (!h || !a->GetVolume()) return false;
    v->resident = a->IsResident();
    v->cluster = a->GetVolume()->GetClusterSize();
    if (v->resident) {
        const uint32_t at = NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
        v->length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
        // A value over the header's own fields would let bit changes rewrite them.
        if (at < NTFS_AH_RESIDENT_SIZE || at + v->length > NtfsGet32(h + NTFS_AH_LENGTH)) return false;
        v->value = a->GetHeader() + at;
        return true;
    }
    v->size = NtfsGet64(h + NTFS_AH_DATA_SIZE);
    v->initialized = NtfsGet64(h + NTFS_AH_INIT_SIZE);
    // With this cap, the searches bounded by the initialized size also stay within the data size.
    if (v->initialized > v->size) v->initialized = v->size;
    return v->cluster != 0;
}

// The cluster at byte offset k into the scratch, or null.
uint8_t* ReadCluster(CAttribute* a, uint64_t k) {
    // The scratch belongs to the volume, so the bytes returned hold only until its next use.
    // Callers finish with one cluster before reading another.
    uint8_t* scratch = a->GetVolume()->GetClusterScratch();
    if (!scratch || a->ReadWriteClusters(&k, scratch, a->GetVolume()->GetClusterSize(), false)) return nullptr;
    return scratch;
}

bool WriteCluster(CAttribute* a, uint64_t k, uint8_t* scratch) {
    return a->ReadWriteClusters(&k, scratch, a->GetVolume()->GetClusterSize(), true) == api::OK;
}

} // namespace

// False can mean a used bit, a bit outside the bitmap or a failed read. Bits past the initialized
// size are free without any read.
bool AttrBitmapTestFree(uint64_t bit, CAttribute* attr) {
    View v{};
    if (!Describe(attr, &v)) return false;
    const uint64_t byte = bit >> 3;
    if (v.resident) return byte < v.length && !TestBit(v.value, bit);
    if (byte >= v.size) return false;
    if (byte >= v.initialized) return true;
    // k is the byte offset where the bit's cluster starts. With 4096-byte clusters, bit 40000 is
    // in byte 5000, so k is 4096 and the bit within the cluster is 40000 - 32768 = 7232.
    const uint64_t k = byte - byte % v.cluster;
    const uint8_t* c = ReadCluster(attr, k);
    return c && !TestBit(c, bit - k * 8);
}

bool AttrBitmapClearBit(uint64_t bit, CAttribute* attr) {
    View v{};
    if (!Describe(attr, &v)) return false;
    const uint64_t byte = bit >> 3;
    if (v.resident) {
        if (byte >= v.length) return false;
        ClearBits(v.value, bit, 1);
        // A resident value lies in the attribute's own record, so marking it dirty is enough; a
        // non-resident cluster is written at once.
        attr->MarkDirty();
        return true;
    }
    if (byte >= v.size) return false;
    if (byte >= v.initialized) return true; // reads as clear already
    const uint64_t k = byte - byte % v.cluster;
    uint8_t* c = ReadCluster(attr, k);
    if (!c) return false;
    // A bit that is already clear saves the write.
    if (!TestBit(c, bit - k * 8)) return true;
    ClearBits(c, bit - k * 8, 1);
    return WriteCluster(attr, k, c);
}

// Unlike clearing, setting a bit past the initialized size must first turn the bytes before it
// into real zeros and raise that size. The bitmap itself doesn't grow: a bit beyond its size
// returns false.
bool AttrBitmapSetBit(uint64_t bit, CAttribute* attr) {
    View v{};
    if (!Describe(attr, &v)) return false;
    const uint64_t byte = bit >> 3;
    if (v.resident) {
        if (byte >= v.length) return false;
        SetBits(v.value, bit, 1);
        attr->MarkDirty();
        return true;
    }
    if (byte >= v.size) return false;
    uint8_t* h = attr->GetHeader();
    const uint64_t k = byte - byte % v.cluster;
    uint64_t initialized = NtfsGet64(h + NTFS_AH_INIT_SIZE);
    // Fills the gap up to the bit's cluster. With 4096-byte clusters, 1000 initialized bytes and
    // byte 9000 wanted, bytes 1000 to 8191 are zeroed here and the rest in the scratch below. If
    // the fill fails the old size is put back, so the header doesn't claim unfilled bytes.
    if (initialized < k) {
        NtfsPut64(h + NTFS_AH_INIT_SIZE, k);
        if (attr->FillRange(initialized, k - initialized, 0, 0)) {
            NtfsPut64(h + NTFS_AH_INIT_SIZE, initialized);
            return false;
        }
        attr->MarkDirty();
        initialized = k;
    }
    uint8_t* c = ReadCluster(attr, k);
    if (!c) return false;
    if (byte >= initialized) {
        // The cluster's bytes past the initialized size are not data yet.
        const uint64_t end = k + v.cluster < v.size ? k + v.cluster : v.size;
        std::memset(c + (initialized - k), 0, end - initialized);
        NtfsPut64(h + NTFS_AH_INIT_SIZE, end);
        attr->MarkDirty();
    }
    // Bytes zeroed just above can't have the bit set, so this return doesn't skip writing them.
    if (TestBit(c, bit - k * 8)) return true;
    SetBits(c, bit - k * 8, 1);
    return WriteCluster(attr, k, c);
}

// The length of the run of set bits from bit 0 is also the index of the first clear one.
// NTFS_NO_BIT stands for a full bitmap as well as for a failed read.
uint64_t AttrBitmapFindFirstFree(CAttribute* attr) {
    View v{};
    if (!Describe(attr, &v)) return NTFS_NO_BIT;
    if (v.resident) {
        const uint64_t run = GetSetRunLength(v.value, 0, v.length * 8);
        return run < v.length * 8 ? run : NTFS_NO_BIT;
    }
    for (uint64_t p = 0; p < v.initialized; p += v.cluster) {
        const uint8_t* c = ReadCluster(attr, p);
        if (!c) return NTFS_NO_BIT;
        // The last cluster may be initialized only in part, and its remaining bytes must not be
        // searched.
        const uint64_t bits = (v.initialized - p < v.cluster ? v.initialized - p : v.cluster) * 8;
        const uint64_t run = GetSetRunLength(c, 0, bits);
        if (run < bits) return p * 8 + run;
    }
    // With all initialized bits set, the first bit behind them is free, provided the bitmap goes
    // on there.
    return v.initialized < v.size ? v.initialized * 8 : NTFS_NO_BIT;
}

// The search includes start itself.
uint64_t AttrBitmapFindNextUsed(uint64_t start, CAttribute* attr) {
    View v{};
    if (!Describe(attr, &v)) return NTFS_NO_BIT;
    const uint64_t byte = start >> 3;
    if (v.resident) {
        if (byte >= v.length) return NTFS_NO_BIT;
        const uint64_t run = GetClearRunLength(v.value, start, v.length * 8 - start);
        return start + run < v.length * 8 ? start + run : NTFS_NO_BIT;
    }
    uint64_t p = byte - byte % v.cluster;
    uint64_t from = start - p * 8;
    // Only the first cluster is entered in the middle; from is reset for those after it.
    for (; p < v.initialized; p += v.cluster, from = 0) {
        const uint8_t* c = ReadCluster(attr, p);
        if (!c) return NTFS_NO_BIT;
        const uint64_t bits = (v.initialized - p < v.cluster ? v.initialized - p : v.cluster) * 8;
        if (from >= bits) return NTFS_NO_BIT;
        const uint64_t run = GetClearRunLength(c, from, bits - from);
        if (from + run < bits) return p * 8 + from + run;
    }
    return NTFS_NO_BIT; // bits from the initialized size on read as clear
}

uint64_t AttrBitmapFindLastUsed(CAttribute* attr) {
    View v{};
    if (!Describe(attr, &v)) return NTFS_NO_BIT;
    if (v.resident) {
        const uint64_t bits = v.length * 8;
        const uint64_t clear = GetClearRunLengthBackward(v.value, bits);
        // With 16 bits of which the top five are clear, the last used one is 16 - 1 - 5 = 10.
        return clear < bits ? bits - 1 - clear : NTFS_NO_BIT;
    }
    // Only the initialized bytes can hold set bits: the rest reads as zero.
    if (v.initialized == 0) return NTFS_NO_BIT;
    // Walks back from the cluster that holds the last initialized byte. The loop has no condition
    // because p is unsigned and would wrap below zero; the test for p == 0 ends it.
    for (uint64_t p = (v.initialized - 1) - (v.initialized - 1) % v.cluster;; p -= v.cluster) {
        const uint8_t* c = ReadCluster(attr, p);
        if (!c) return NTFS_NO_BIT;
        const uint64_t bits = (v.initialized - p < v.cluster ? v.initialized - p : v.cluster) * 8;
        const uint64_t clear = GetClearRunLengthBackward(c, bits);
        if (clear < bits) return p * 8 + bits - 1 - clear;
        if (p == 0) return NTFS_NO_BIT;
    }
}

api::status_t AttrBitmapStorageRead(void* attr, uint64_t* offset, uint32_t count, void* buffer) {
    uint64_t done = 0;
    const api::status_t st = static_cast<CAttribute*>(attr)->Read(offset, buffer, count, &done);
    // A read that comes up short still succeeds, with the rest of the buffer zeroed so that the
    // caller sees no stale bytes.
    if (st == api::OK && done < count) std::memset(static_cast<uint8_t*>(buffer) + done, 0, count - done);
    return st;
}

api::status_t AttrBitmapStorageWrite(void* attr, uint64_t* offset, uint32_t count, void* buffer) {
    uint64_t done = 0;
    return static_cast<CAttribute*>(attr)->Write(offset, buffer, count, &done, false);
}

} // namespace VORN
