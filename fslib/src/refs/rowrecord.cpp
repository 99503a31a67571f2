// Building row records and reading their key and value views.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsrowrecord.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Converts between a row, held as key and value pointers, and the flat record that stores it.
// RefsRowRecordForm picks the layout from how key and value overlap in memory, and both
// RefsRowRecordSize and RefsBuildRowRecord rely on it, so the size matches the bytes written when
// both get the same row and compact flag. The output buffer must hold RefsRowRecordSize bytes. On
// the way back, RefsRowRecordView checks the offsets and returns pointers into the record, so the
// views last no longer than the record's memory.
constexpr uint64_t Round8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

// Copies n bytes of the value to `to`, the last `zero` of them as zeros.
void CopyValue(uint8_t* to, const uint8_t* from, uint32_t n, uint32_t zero) {
    // A zero tail longer than the value clears the whole value: n = 10 with zero = 4 copies 6
    // bytes, with zero = 20 none.
    const uint32_t z = zero < n ? zero : n;
    if (n - z) std::memcpy(to, from, n - z);
    std::memset(to + (n - z), 0, z);
}

} // namespace

RefsRecordForm RefsRowRecordForm(const CmsRow& r, bool compact) {
    if (compact) return RefsRecordForm::Compact;
    // This test comes first, so a key wholly inside the value is stored once, as part of the
    // value's bytes.
    if (r.key && r.value && r.key >= r.value && r.key + r.keyLength <= r.value + r.valueLength)
        return RefsRecordForm::KeyInValue;
    // The key starts 8 bytes before the value and runs on into it, as CmsRowBuffer::SetPrefixedRow
    // leaves a key that opened its value. A 24-byte key shares its last 16 bytes with the value.
    if (r.key && r.value && r.key + 8 == r.value && r.keyLength > 8 && r.keyLength - 8 <= r.valueLength)
        return RefsRecordForm::KeyIntoValue;
    return RefsRecordForm::Separate;
}

uint64_t RefsRowRecordSize(const CmsRow& r, bool compact) {
    uint64_t size = 0;
    switch (RefsRowRecordForm(r, compact)) {
    case RefsRecordForm::Compact:
        // A value of 10 bytes takes 24 and one of 30 takes 32. Without a value, only a 12-byte key
        // has a compact size.
        if (r.valueLength) size = r.valueLength < 24 ? 24 : Round8(r.valueLength);
        else if (r.keyLength == 12) size = 24;
        break;
    case RefsRecordForm::KeyInValue: size = REFS_ROW_HEADER + Round8(r.valueLength); break;
    case RefsRecordForm::KeyIntoValue: size = REFS_ROW_HEADER + 8 + Round8(r.valueLength); break;
    case RefsRecordForm::Separate:
        size = REFS_ROW_HEADER + Round8(r.keyLength) + Round8(r.valueLength);
        break;
    }
    // The record's size field has 32 bits, so a larger result becomes 0, which no real record has.
    return size > UINT32_MAX ? 0 : size;
}

void RefsBuildRowRecord(const CmsRow& r, bool compact, uint32_t zeroTail, uint16_t flags, uint8_t* out) {
    const uint64_t size = RefsRowRecordSize(r, compact);
    const RefsRecordForm form = RefsRowRecordForm(r, compact);
    if (form == RefsRecordForm::Compact) {
        std::memset(out, 0, size);
        if (r.valueLength) {
            // The value owns every byte from 0 (an extent row keeps its
            // volume cluster there); its size is the u16 at 10.
            CopyValue(out, r.value, r.valueLength, zeroTail);
            api::PutLe16(out + 10, static_cast<uint16_t>(r.valueLength));
        } else {
            // The key fills bytes 12 to 23, and the value length of 24 makes the value read back
            // span the whole record, key included.
            std::memcpy(out + 12, r.key, 12);
            api::PutLe16(out + 10, 24);
            api::PutLe32(out, static_cast<uint32_t>(size));
        }
        // The value's own flags (the extent group among them) stay.
        api::PutLe16(out + 8, static_cast<uint16_t>(api::GetLe16(out + 8) | REFS_ROW_COMPACT | flags));
        return;
    }
    // Clearing first leaves the padding after key and value zero.
    std::memset(out, 0, size);
    uint32_t keyAt = REFS_ROW_HEADER, valueAt;
    switch (form) {
    case RefsRecordForm::KeyInValue:
        valueAt = REFS_ROW_HEADER;
        // The key is not copied on its own. Its offset points into the value's copy, so a key 8
        // bytes into the value lands at REFS_ROW_HEADER + 8.
        keyAt = REFS_ROW_HEADER + static_cast<uint32_t>(r.key - r.value);
        break;
    case RefsRecordForm::KeyIntoValue:
        valueAt = REFS_ROW_HEADER + 8;
        // Only the 8 bytes ahead of the value are written here; the rest of the key is the start
        // of the value, copied right behind them.
        std::memcpy(out + keyAt, r.key, 8);
        break;
    default:
        valueAt = REFS_ROW_HEADER + static_cast<uint32_t>(Round8(r.keyLength));
        if (r.keyLength) std::memcpy(out + keyAt, r.key, r.keyLength);
        break;
    }
    if (r.valueLength) CopyValue(out + valueAt, r.value, r.valueLength, zeroTail);
    api::PutLe32(out, static_cast<uint32_t>(size));
    api::PutLe16(out + 4, static_cast<uint16_t>(keyAt));
    api::PutLe16(out + 6, static_cast<uint16_t>(r.keyLength));
    api::PutLe16(out + 8, flags);
    api::PutLe16(out + 10, static_cast<uint16_t>(valueAt));
    api::PutLe32(out + 12, r.valueLength);
}

api::status_t RefsRowRecordView(const uint8_t* rec, uint64_t bytes, CmsRow* out) {
    if (bytes < REFS_ROW_HEADER) return REFS_DISK_CORRUPT;
    const uint16_t flags = api::GetLe16(rec + 8);
    // A compact record's first bytes are its value's, not a size.
    const uint32_t size = api::GetLe32(rec);
    // A plausible size narrows the bounds to this record. One below the header or beyond the
    // buffer is ignored, and the buffer's length stays the limit.
    if (!(flags & REFS_ROW_COMPACT) && size >= REFS_ROW_HEADER && size < bytes) bytes = size;
    if (flags & REFS_ROW_COMPACT) {
        const uint32_t valueLength = api::GetLe16(rec + 10);
        if (bytes < 24 || valueLength > bytes) return REFS_DISK_CORRUPT;
        *out = {12, rec + 12, valueLength, rec};
        return api::OK;
    }
    const uint32_t keyAt = api::GetLe16(rec + 4), keyLength = api::GetLe16(rec + 6);
    const uint32_t valueAt = api::GetLe16(rec + 10), valueLength = api::GetLe32(rec + 12);
    // The sums are made in 64 bits, so a value length near 4 GiB cannot wrap past the check.
    if (uint64_t{keyAt} + keyLength > bytes || uint64_t{valueAt} + valueLength > bytes) return REFS_DISK_CORRUPT;
    // An empty key or value may carry an offset inside the header, but one with bytes may not
    // overlap it.
    if ((keyLength && keyAt < REFS_ROW_HEADER) || (valueLength && valueAt < REFS_ROW_HEADER)) return REFS_DISK_CORRUPT;
    *out = {keyLength, rec + keyAt, valueLength, rec + valueAt};
    return api::OK;
}

// Takes the bounds from the record itself, so the caller must already have the whole record in
// memory. A record the view rejects comes back as an empty row.
CmsRow RefsRowRecordRow(const uint8_t* rec) {
    CmsRow r{};
    const uint64_t bytes = (api::GetLe16(rec + 8) & REFS_ROW_COMPACT)
                               ? std::max<uint64_t>(24, (uint64_t{api::GetLe16(rec + 10)} + 7) & ~uint64_t{7})
                               : api::GetLe32(rec);
    return RefsRowRecordView(rec, bytes, &r) == api::OK ? r : CmsRow{};
}

} // namespace VORN
