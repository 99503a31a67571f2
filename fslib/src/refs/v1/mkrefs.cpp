// The ReFS v1 formatter's limits and its checks before writing.
#include <algorithm>
#include <bit>
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/refs1boot.h"
#include "fslib/refs1format.h"
#include "fslib/refs1superblock.h"

namespace VORN {

namespace {

constexpr uint64_t kSmallestBytes = 0x1FFFFFFF; // with 1 MiB less one added, the size must exceed this
constexpr uint64_t kMinSizeBytes = 512 * 1024;

} // namespace

bool QueryRefs1Format(uint64_t sectors, uint16_t sectorSize, api::IMessage* sink, FsFormatLimits* limits) {
    // Sizes beyond 64 bits are large enough.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(sectors) * sectorSize + 0xFFFFF;
    // The addend rounds up to the next MiB, so the real limit is just above 511 MiB: exactly
    // 0x1FF00000 bytes add up to 0x1FFFFFFF and are refused, one sector more passes. A sector size
    // of 0 also ends here, as a volume that is too small.
    if (bytes <= kSmallestBytes) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Volume is too small to be formatted as REFS(1). Required 512M+");
        return false;
    }
    // Only the range is tested here: 520 passes, and RefsPrepareFormat1 later refuses it for not
    // being a power of two.
    if (sectorSize < 512 || sectorSize > 32768) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "REFS(1): Unsupported sector size %u.", uint32_t{sectorSize});
        return false;
    }
    if (limits) *limits = {REFS1_CLUSTER_BYTES, REFS1_CLUSTER_BYTES, REFS1_CLUSTER_BYTES};
    return true;
}

api::status_t QueryRefs1MinSize(uint32_t sectorSize, uint32_t clusterSize, uint32_t flag, uint64_t countA,
                                uint64_t countB, uint64_t* sectors) {
    // Unsupported arguments are reported before a missing output pointer.
    if (clusterSize != REFS1_CLUSTER_BYTES || flag || countA || countB) return api::ERR_NOTSUPPORTED;
    if (!sectors) return api::ERR_INVALIDARG;
    // 512 KiB in sectors; a size that is no power of two up to 32 KiB counts as 512.
    const uint32_t shift =
        sectorSize && sectorSize <= 32768 && std::has_single_bit(sectorSize) ? std::countr_zero(sectorSize) : 9;
    *sectors = kMinSizeBytes >> shift;
    return api::OK;
}

api::status_t RefsPrepareFormat1(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                                 const RefsFormatOptions* options, api::ITime* time, api::IMessage* sink,
                                 api::ILog* log, CmsFormatGeometry1* out) {
    if (!out) return API_ERR(log, api::ERR_INVALIDARG);
    // Later failures can leave some fields already filled, so the caller must go by the status and
    // not by the contents of out.
    std::memset(out, 0, sizeof(*out));
    // Only the low 16 bits count, so both 0 and 0x10000 mean that the device is asked for its
    // sector size.
    uint32_t bytesPerSector = sectorSize & 0xFFFF;
    if (!bytesPerSector && device) bytesPerSector = device->GetSectorSize();
    // A cluster size of 0 is no request for a default: it becomes the sector size, and 512 for
    // example is then refused below.
    const uint32_t cluster = clusterSize > bytesPerSector ? clusterSize : bytesPerSector;
    if (cluster != REFS1_CLUSTER_BYTES) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "REFS supports 64K per cluster only");
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    // The device is only required from here on, so a wrong cluster size is reported even without
    // one. The sector limit is tighter than in QueryRefs1Format: 4096 instead of 32768.
    if (!device || bytesPerSector < 512 || bytesPerSector > 4096 || !std::has_single_bit(bytesPerSector))
        return API_ERR(log, api::ERR_INVALIDARG);
    out->bytesPerSector = bytesPerSector;
    out->volumeBytes = device->GetSize();
    // Rounded down with the same mask that CmsMetadata1::Create applies, so the count passes
    // through there unchanged, and the slots below are computed for that same size.
    out->blockCount = (out->volumeBytes >> REFS1_BLOCK_SHIFT) & ~(REFS1_BLOCK_ROUNDING - 1);
    // Missing options count as length 0, which draws a random serial; a length of 8 takes the
    // caller's, and other lengths are refused.
    const uint8_t serialLength = options ? options->serialLength : 0;
    if (serialLength == 8) {
        out->serial = options->serial;
    } else if (serialLength == 0) {
        const uint32_t low = NextRandom32(0, time);
        // The first draw is passed into the second and also becomes the low half of the serial.
        out->serial = uint64_t{NextRandom32(low, time)} << 32 | low;
    } else {
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    MakeGuid(time, out->guid);
    if (api::status_t st = RefsFormatSlots1(out->blockCount, out->slots)) return API_ERR(log, st);
    return api::OK;
}

void RefsPrintFormatSummary1(api::IMessage* sink, const uint8_t guid[16], uint32_t bytesPerSector,
                             uint64_t blockCount, uint64_t freeBlocks) {
    if (!sink) return;
    sink->Print(api::MSG_PRINT_RESULT, "REFS(1) format complete.");
    char text[40];
    // The GUID line is simply left out when there is no GUID or it cannot be turned into text.
    if (guid && GuidToText(guid, text, sizeof(text), false)) sink->Print(api::MSG_PRINT_RESULT, "%s", text);
    // 512 needs its own text, since shifting it by 10 would print 0K; 4096 prints as 4K.
    if (bytesPerSector == 512) sink->Print(api::MSG_PRINT_RESULT, "Bytes per sector    512.");
    else sink->Print(api::MSG_PRINT_RESULT, "Bytes per sector    %uK.", bytesPerSector >> 10);
    sink->Print(api::MSG_PRINT_RESULT, "Bytes per cluster   64K.");
    // Block counts past 2^50 would wrap as bytes; no device is that large.
    const uint64_t limit = ~uint64_t{0} >> REFS1_BLOCK_SHIFT;
    uint32_t hundredths = 0;
    const uint64_t total = std::min(blockCount, limit) << REFS1_BLOCK_SHIFT;
    uint32_t gb = SizeToGb(&total, &hundredths);
    sink->Print(api::MSG_PRINT_RESULT, "%u.%02u GB total disk space.", gb, hundredths);
    const uint64_t available = std::min(freeBlocks, limit) << REFS1_BLOCK_SHIFT;
    // This call overwrites both gb and hundredths, so the total has to be printed before it.
    gb = SizeToGb(&available, &hundredths);
    sink->Print(api::MSG_PRINT_RESULT, "%u.%02u GB available.", gb, hundredths);
}

} // namespace VORN
