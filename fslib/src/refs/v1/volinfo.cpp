// The ReFS v1 volume record, label and the figures GetVolumeInfo reports.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1boot.h"
#include "fslib/refs1volinfo.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

// Converts the volume record between its stored bytes and CmsVolumeRecord1, and works out the
// figures reported to callers. A format builds the record as uninitialised, the first-mount step
// clears that flag, and the parsed wanted counts are turned into grants against the free space.
// Nothing here touches the disk: the functions work on buffers and structures the caller passes
// in.
constexpr uint32_t kMajor = REFS_VOLREC_MAJOR_AT, kMinor = REFS_VOLREC_MINOR_AT, kMountWord = 130,
                   kFlags = REFS_VOLREC_FLAGS_AT, kCreated = 144, kWanted1 = 176,
                   kWanted2 = 184;
constexpr uint32_t kClusterBytes = REFS1_CLUSTER_BYTES;
constexpr uint32_t kBlocksPerCluster = REFS1_CLUSTER_BYTES >> REFS1_BLOCK_SHIFT;
constexpr uint32_t kSerialBytes = 8;

} // namespace

// The mount word stays zero from the memset; RefsMarkFirstMount1 sets it later.
void RefsBuildVolumeRecord1(uint64_t created, uint8_t out[REFS1_VOLREC_BYTES]) {
    std::memset(out, 0, REFS1_VOLREC_BYTES);
    out[kMajor] = 1;
    out[kMinor] = 1;
    api::PutLe32(out + kFlags, REFS1_VOLFLAG_UNINITIALISED);
    api::PutLe64(out + kCreated, created);
    api::PutLe64(out + kWanted1, REFS1_FORMAT_WANTED1);
    api::PutLe64(out + kWanted2, REFS1_FORMAT_WANTED2);
}

api::status_t RefsParseVolumeRecord1(const uint8_t* value, uint32_t length, CmsVolumeRecord1* out) {
    // The length test comes before the version byte is read. On refusal out is left untouched; a
    // longer value is accepted and its tail ignored.
    if (!value || length < REFS1_VOLREC_BYTES || value[kMajor] != 1) return REFS1_BAD_VOLUME_RECORD;
    out->major = value[kMajor];
    out->minor = value[kMinor];
    out->mountWord = api::GetLe16(value + kMountWord);
    out->flags = api::GetLe32(value + kFlags);
    out->created = api::GetLe64(value + kCreated);
    out->wanted[0] = api::GetLe64(value + kWanted1);
    out->wanted[1] = api::GetLe64(value + kWanted2);
    return api::OK;
}

// Returns true only when it changed the record, so the caller knows whether a write is due. Either
// a missing mount word or a flag still set is enough.
bool RefsMarkFirstMount1(uint8_t record[REFS1_VOLREC_BYTES]) {
    if (api::GetLe16(record + kMountWord) == REFS1_VOLREC_MOUNTED &&
        !(api::GetLe32(record + kFlags) & REFS1_VOLFLAG_UNINITIALISED))
        return false;
    api::PutLe16(record + kMountWord, REFS1_VOLREC_MOUNTED);
    RefsSetVolumeFlags(record, REFS1_VOLFLAG_UNINITIALISED, false);
    return true;
}

void RefsGrantReservations1(const CmsVolumeRecord1& record, uint64_t free1, uint64_t free2, CmsSpace1* space) {
    // Damaged counts must not wrap into a small sum.
    const uint64_t free = free1 > ~uint64_t{0} - free2 ? ~uint64_t{0} : free1 + free2;
    space->wanted1 = record.wanted[0];
    space->wanted2 = record.wanted[1];
    // Each grant is capped by the whole free sum: with 50 free, wanted counts of 80 and 10 give 50
    // and 10.
    space->granted1 = std::min(record.wanted[0], free);
    space->granted2 = std::min(record.wanted[1], free);
}

api::status_t RefsFillVolumeInfo1(const CmsVolumeInfo1& info, api::IStringManager* sm, uint64_t* freeClusters,
                                  uint64_t* totalClusters, uint32_t* clusterSize, void* serial, uint64_t serialSize,
                                  uint64_t* serialLength, uint8_t labelEncoding, void* label, uint64_t labelSize,
                                  uint32_t* sectorSize) {
    if (sectorSize) *sectorSize = 0;
    if (clusterSize) *clusterSize = kClusterBytes;
    if (totalClusters) *totalClusters = info.blockCount / kBlocksPerCluster;
    if (freeClusters) {
        const uint64_t free = info.space ? info.space->Available(info.allocatorFree) : info.allocatorFree;
        *freeClusters = free / kBlocksPerCluster;
    }
    if (serial) {
        // The figures above are already filled in when this returns; serialLength is not.
        if (serialSize < kSerialBytes) return api::ERR_BUFFERTOOSMALL;
        api::PutLe64(static_cast<uint8_t*>(serial), info.serial);
    }
    if (serialLength) *serialLength = kSerialBytes;
    if (!label || !labelSize) return api::OK;
    // A null label counts as empty, whatever labelUnits says.
    const uint32_t units = info.label ? info.labelUnits : 0;
    if ((labelEncoding & api::ENC_MASK) == api::ENC_UTF8) {
        auto* out = static_cast<uint8_t*>(label);
        std::memset(out, 0, labelSize);
        uint64_t written = 0;
        // A failed conversion leaves the label empty.
        if (units && sm && sm->Convert(api::ENC_UTF16, info.label, units, api::ENC_UTF8, out, labelSize, &written))
            std::memset(out, 0, labelSize);
        // Terminates the text even when the conversion filled the whole buffer.
        out[labelSize - 1] = 0;
        return api::OK;
    }
    // UTF-16: cut to the buffer, always terminated; a 1-byte buffer takes
    // only a zero byte.
    const uint64_t room = labelSize / 2;
    if (!room) {
        *static_cast<uint8_t*>(label) = 0;
        return api::OK;
    }
    auto* out = static_cast<uint8_t*>(label);
    // One unit is kept back for the terminator: a 9-byte buffer has room for 4 units, so at most 3
    // of the label are copied and the ninth byte is not written.
    const uint64_t n = std::min<uint64_t>(units, room - 1);
    for (uint64_t i = 0; i < n; ++i) api::PutLe16(out + 2 * i, info.label[i]);
    api::PutLe16(out + 2 * n, 0);
    return api::OK;
}

} // namespace VORN
