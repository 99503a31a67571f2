/*
 * Fills and checks the two checksums of a record, one over its first 24 bytes and one over the
 * data behind the head. Both directions go through the same helper, so they agree on the algorithm
 * as long as the caller passes the same kind of checksum object.
 */
#include "zevd/zevdrecord.h"
#include "diraduru/imcrc.h"

namespace diraduru {

namespace {

api::status_t Sum(api::IChecksum* checksum, const void* data, uint64_t length, uint32_t* value) {
    if (!checksum) {
        *value = Crc32Compute(data, length, 0);
        return api::OK;
    }
    return checksum->Compute(data, length, value);
}

} // namespace

api::status_t ZevdComputeRecordChecksums(api::IChecksum* checksum, void* record, bool withData) {
    auto* r = static_cast<uint8_t*>(record);
    uint32_t value = 0;
    api::status_t st = Sum(checksum, r, 24, &value);
    if (st != api::OK) return st;
    ZevdPut32(r, 24, value);
    if (!withData) {
        ZevdPut32(r, 28, 0);
        return api::OK;
    }
    // The length comes from the record itself, so the caller must set it before this call.
    st = Sum(checksum, r + ZEVD_HEAD_SIZE, ZevdGet32(r, 16), &value);
    if (st != api::OK) return st;
    ZevdPut32(r, 28, value);
    return api::OK;
}

bool ZevdVerifyRecordChecksums(api::IChecksum* checksum, const void* record, uint64_t size, bool withData) {
    if (!record || size < ZEVD_HEAD_SIZE) return false;
    const auto* r = static_cast<const uint8_t*>(record);
    const ZevdRecordHead h = ZevdLoadHead(r);
    uint32_t value = 0;
    if (h.headChecksum != 0 && (Sum(checksum, r, 24, &value) != api::OK || value != h.headChecksum)) return false;
    if (!withData || h.dataChecksum == 0) return true;
    // Compared by subtraction, which cannot wrap because size is at least 32 here.
    if (h.dataLength > size - ZEVD_HEAD_SIZE) return false;
    return Sum(checksum, r + ZEVD_HEAD_SIZE, h.dataLength, &value) == api::OK && value == h.dataChecksum;
}

} // namespace diraduru
