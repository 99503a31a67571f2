// Object-table values: a bare page reference (short form) or the long form
// that keeps a u64 and the table's root data beside the reference.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsobjecttable.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kKeptAt = 24;
constexpr uint32_t kReferenceAt = 32;
constexpr uint32_t kDataAt = kReferenceAt + REFS_ROOT_REFERENCE_MAX;   // 200

bool Inside(uint64_t at, uint64_t length, uint32_t size) { return at <= size && length <= size - at; }

} // namespace

uint32_t RefsObjectValueSize(uint32_t dataLength) {
    return static_cast<uint32_t>((uint64_t{dataLength} + 247) & ~uint64_t{7});
}

api::status_t RefsParseObjectValue(const RefsChecksumVolume* volume, const uint8_t* value, uint32_t length,
                                   RefsObjectValue* out) {
    *out = {};
    RefsPageReference parsed;
    if (length <= REFS_OBJECT_SHORT_MAX) {
        if (RefsCheckRootReference(volume, value, length, &parsed)) return api::ERR_INCONSISTENT;
        // The reference's own size must lie within the value, as in the long form.
        const uint32_t referenceLength = RefsPageReferenceSize(parsed.length);
        if (referenceLength > length) return api::ERR_INCONSISTENT;
        out->reference = value;
        out->referenceLength = referenceLength;
        return api::OK;
    }
    // Our rows keep the data at 200 behind a reference with room for 128
    // checksum bytes; others keep a 48-byte reference and the data at 80.
    // Both say where in the row.
    const uint32_t keptAt = api::GetLe32(value, 8);
    const uint32_t dataAt = api::GetLe32(value, 16);
    const uint32_t dataLength = api::GetLe32(value, 20);
    if (!Inside(keptAt, 8, length) || !Inside(dataAt, dataLength, length)) return api::ERR_INCONSISTENT;
    const uint32_t referenceEnd = dataAt > kReferenceAt ? dataAt : length;
    const uint32_t room = referenceEnd - kReferenceAt;
    if (RefsCheckRootReference(volume, value + kReferenceAt, room, &parsed)) return api::ERR_INCONSISTENT;
    const uint32_t referenceLength = RefsPageReferenceSize(parsed.length);
    if (referenceLength > room) return api::ERR_INCONSISTENT;
    out->reference = value + kReferenceAt;
    out->referenceLength = referenceLength;
    out->kept = api::GetLe64(value, keptAt);
    out->data = value + dataAt;
    out->dataLength = dataLength;
    out->longForm = true;
    return api::OK;
}

api::status_t RefsBuildObjectValue(const uint8_t* reference, uint32_t referenceLength, uint64_t kept,
                                   const uint8_t* data, uint32_t dataLength, uint8_t* out) {
    if (referenceLength > REFS_ROOT_REFERENCE_MAX) return api::ERR_INVALIDARG;
    std::memset(out, 0, RefsObjectValueSize(dataLength));
    out[0] = 2;
    api::PutLe32(out, 8, kKeptAt);
    api::PutLe32(out, 12, 48);
    api::PutLe32(out, 16, kDataAt);
    api::PutLe32(out, 20, dataLength);
    api::PutLe64(out, kKeptAt, kept);
    if (referenceLength) std::memcpy(out + kReferenceAt, reference, referenceLength);
    if (dataLength) std::memcpy(out + kDataAt, data, dataLength);
    return api::OK;
}

} // namespace VORN
