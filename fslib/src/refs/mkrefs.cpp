// The ReFS v3 formatter's limits, its checks before writing, and the boot
// sector and volume information record of a new volume.
#include <algorithm>
#include <bit>
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/refs3format.h"
#include "fslib/refsboot.h"
#include "fslib/refsgeometry.h"
#include "fslib/refsplainrows.h"
#include "fslib/refsvolrecord.h"

namespace VORN {

namespace {

// The added 1 MiB less one means that 511 MiB plus one byte is the smallest size to pass, not the
// full 512 MiB.
constexpr uint64_t kSmallestBytes = 0x1FFFFFFF;   // with 1 MiB less one added, the size must exceed this
constexpr uint64_t kMinSizeBytes = 512 * 1024;

} // namespace

// Checks size before sector size, so a sector size of 0 is reported as a volume that is too small.
// The limits are written only on success.
bool QueryRefs3Format(uint64_t sectors, uint16_t sectorSize, api::IMessage* sink, FsFormatLimits* limits) {
    // Sizes beyond 64 bits are large enough.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(sectors) * sectorSize + 0xFFFFF;
    if (bytes <= kSmallestBytes) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Volume is too small to be formatted as REFS(3). Required 512M+");
        return false;
    }
    // Wider than RefsPrepareFormat3, which stops at 4096 and wants a power of two, so passing here
    // does not mean that the format will accept the sector size.
    if (sectorSize < 512 || sectorSize > 32768) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "REFS(3): Unsupported sector size %u.", uint32_t{sectorSize});
        return false;
    }
    if (limits) *limits = {4096, 65536, 4096};
    return true;
}

// The answer is 1024 sectors at 512 bytes and 128 at 4096. A sector size that is no power of two,
// or is above 32768, is counted as 512.
api::status_t QueryRefs3MinSize(uint32_t sectorSize, uint32_t clusterSize, uint32_t flag, uint64_t countA,
                                uint64_t countB, uint64_t* sectors) {
    if ((clusterSize != 4096 && clusterSize != 65536) || flag || countA || countB) return api::ERR_NOTSUPPORTED;
    if (!sectors) return api::ERR_INVALIDARG;
    // 512 KiB in sectors. Taken as 512 shifted by (10 - log2) the count would
    // go negative past 1 KiB sectors; the size in bytes stays the same.
    const uint32_t shift =
        sectorSize && sectorSize <= 32768 && std::has_single_bit(sectorSize) ? std::countr_zero(sectorSize) : 9;
    *sectors = kMinSizeBytes >> shift;
    return api::OK;
}

api::status_t RefsPrepareFormat3(api::IDeviceRWBlock* device, uint32_t sectorSize, uint32_t clusterSize,
                                 const RefsFormatOptions* options, api::ITime* time, api::IMessage* sink,
                                 api::ILog* log, CmsFormatGeometry3* out) {
    if (!out) return API_ERR(log, api::ERR_INVALIDARG);
    // Cleared before the remaining checks, so a refusal past this point leaves a zeroed geometry.
    std::memset(out, 0, sizeof(*out));
    if (!device || !options) return API_ERR(log, api::ERR_INVALIDARG);
    // The low 16 bits count: 0x10200 means 512, while 0 and 0x10000 both take the device's own
    // sector size.
    uint32_t bytesPerSector = sectorSize & 0xFFFF;
    if (!bytesPerSector) bytesPerSector = device->GetSectorSize();
    if (bytesPerSector < 512 || bytesPerSector > 4096 || !std::has_single_bit(bytesPerSector))
        return API_ERR(log, api::ERR_INVALIDARG);
    // A cluster size below the sector size is raised to it, so 0 with 4096-byte sectors means
    // 4096-byte clusters.
    const uint32_t cluster = std::max(clusterSize, bytesPerSector);
    RefsClusterGeometry geometry{};
    if (!RefsClusterGeometryFor(cluster, &geometry)) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "REFS(3) supports 64K or 4K per cluster only");
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    out->bytesPerSector = bytesPerSector;
    out->bytesPerCluster = cluster;
    out->clusterShift = geometry.clusterShift;
    out->volumeBytes = device->GetSize();
    // Rounds down: a partial cluster at the end of the device is not counted.
    out->clusterCount = out->volumeBytes >> out->clusterShift;
    MakeGuid(time, out->guid);
    if (options->serialLength == 8) {
        out->serial = options->serial;
    } else if (options->serialLength == 0) {
        // The first draw becomes the low half of the serial and is also fed into the draw for the
        // high half.
        const uint32_t low = NextRandom32(0, time);
        out->serial = uint64_t{NextRandom32(low, time)} << 32 | low;
    } else {
        std::memset(out, 0, sizeof(*out));   // a refusal hands out no geometry
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    out->bcfs = options->bcfs != 0;
    out->volumeFlags = options->volumeInfoFlag ? REFS3_NEW_VOLUME_FLAGS_MARKED : REFS3_NEW_VOLUME_FLAGS;
    return api::OK;
}

void RefsBuildFormatBoot3(const CmsFormatGeometry3& g, uint8_t sector[512]) {
    std::memset(sector, 0, 512);
    std::memcpy(sector + REFS_BOOT_SIGNATURE, g.bcfs ? "BCFS" : "ReFS", 4);
    std::memcpy(sector + REFS_BOOT_LAST_MODIFIED, "FSRS", 4);
    api::PutLe16(sector + REFS_BOOT_SIZE, 512);
    // The size is rounded down before it is turned into sectors; the mask needs the rounding to be
    // a power of two. A zeroed geometry gives 0 here instead of a division by zero.
    const uint64_t sectors = g.bytesPerSector ? (g.volumeBytes & ~(REFS3_VOLUME_ROUNDING - 1)) / g.bytesPerSector : 0;
    api::PutLe64(sector + REFS_BOOT_SECTORS_PER_VOLUME, sectors);
    api::PutLe32(sector + REFS_BOOT_BYTES_PER_SECTOR, g.bytesPerSector);
    api::PutLe32(sector + REFS_BOOT_SECTORS_PER_CLUSTER, g.bytesPerSector ? g.bytesPerCluster / g.bytesPerSector : 0);
    sector[REFS_BOOT_MAJOR] = 3;
    sector[REFS_BOOT_MINOR] = 1;
    api::PutLe32(sector + REFS_BOOT_VOLUME_FLAGS, REFS3_BOOT_FLAGS);
    api::PutLe64(sector + REFS_BOOT_SERIAL, g.serial);
    // Computed last, once the other fields are in place; a field changed afterwards would leave
    // the checksum stale.
    api::PutLe16(sector + REFS_BOOT_CHECKSUM, RefsBootChecksum(sector, 512));
}

void RefsBuildVolumeRecord3(const CmsFormatGeometry3& g, uint64_t created, uint8_t record[REFS3_VOLUME_RECORD_BYTES]) {
    std::memset(record, 0, REFS3_VOLUME_RECORD_BYTES);
    // The same version, 3.1, that RefsBuildFormatBoot3 puts in the boot sector; the two are to be
    // changed together.
    record[REFS_VOLREC_MAJOR_AT] = 3;
    record[REFS_VOLREC_MINOR_AT] = 1;
    api::PutLe32(record + REFS_VOLREC_FLAGS_AT, g.volumeFlags);
    api::PutLe64(record + REFS3_VOLREC_CREATED_AT, created);
}

api::status_t RefsClearFormatEnds3(api::IDeviceRWBlock* device, api::ILog* log) {
    constexpr uint64_t kCleared = 65536;
    if (!device) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t size = device->GetSize();
    // Below this size the offset of the second write would wrap. Between 64 and 128 KiB the two
    // cleared ranges overlap, which does no harm.
    if (size < kCleared) return API_ERR(log, api::ERR_INVALIDARG);
    // From a zero buffer: not every device writes zeros without one.
    static const uint8_t kZeros[kCleared] = {};
    uint64_t at = 0;
    if (api::status_t st = device->WriteBytes(&at, kZeros, kCleared, 0)) return API_ERR(log, st);
    // An old volume's backup boot sector at the end would survive, naming
    // metadata the format overwrites: a failure here stops the format
    // before any of it is written.
    at = size - kCleared;
    if (api::status_t st = device->WriteBytes(&at, kZeros, kCleared, 0)) {
        if (log) log->Print(api::LOG_W, 0, "the end of the device could not be cleared: %08X", st);
        return API_ERR(log, st);
    }
    return api::OK;
}

// Has to run after RefsClearFormatEnds3, whose two ranges cover both places written here.
api::status_t RefsWriteFormatBoots3(api::IDeviceRWBlock* device, const uint8_t sector[512], api::ILog* log) {
    // With 1024 bytes or more the first and the last 512 bytes cannot overlap.
    if (!device || device->GetSize() < 1024) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t at = 0;
    if (api::status_t st = device->WriteBytes(&at, sector, 512, 0)) return API_ERR(log, st);
    // The second copy takes the last 512 bytes of the device, whatever its sector size.
    at = device->GetSize() - 512;
    if (api::status_t st = device->WriteBytes(&at, sector, 512, 0)) return API_ERR(log, st);
    return api::OK;
}

// Inserts three rows: the record, the label and the place of the record copy. A failure returns at
// once and leaves the earlier rows in the table.
api::status_t RefsWriteNewVolumeInfo(CmsTrCtx* tr, CmsTable* table, const CmsFormatGeometry3& geometry,
                                     uint64_t created, const uint16_t* label, uint32_t units) {
    api::ILog* log = tr && tr->Volume() ? tr->Volume()->log : nullptr;
    // The limit on units also keeps the later doubling to a byte length from overflowing.
    if (!tr || !table || (units && !label) || units > REFS_LABEL_MAX_BYTES / 2)
        return API_ERR(log, api::ERR_INVALIDARG);
    uint8_t key[8];
    uint8_t record[REFS3_VOLUME_RECORD_BYTES];
    RefsBuildVolumeRecord3(geometry, created, record);
    api::PutLe64(key, REFS_VOLINFO_RECORD);
    if (api::status_t st = RefsInsertPlain(table, tr, {8, key, REFS3_VOLUME_RECORD_BYTES, record}, 0))
        return API_ERR(log, st);
    // The label's units go out little-endian whatever the host's order.
    uint8_t* bytes = nullptr;
    // Without a label nothing is allocated, but the label row is still inserted, with a length of
    // 0.
    if (units) {
        bytes = static_cast<uint8_t*>(tr->MemoryManager()->Alloc(uint64_t{units} * 2, 0));
        if (!bytes) return API_ERR(log, api::ERR_NOMEMORY);
        for (uint32_t i = 0; i < units; ++i) api::PutLe16(bytes + 2 * i, label[i]);
    }
    api::PutLe64(key, REFS_VOLINFO_LABEL);
    api::status_t st = RefsInsertPlain(table, tr, {8, key, units * 2, bytes}, 0);
    // Freed before the status is looked at, so a failed insert does not leak the buffer.
    if (bytes) tr->MemoryManager()->Free(bytes);
    if (st) return API_ERR(log, st);
    uint8_t copy[16];
    // Cluster first, then the count: the layout that RefsParseRecordCopy reads back.
    api::PutLe64(copy, REFS3_RECORD_COPY_CLUSTER);
    api::PutLe64(copy + 8, 1);
    api::PutLe64(key, REFS_VOLINFO_COPY);
    if ((st = RefsInsertPlain(table, tr, {8, key, sizeof copy, copy}, 0))) return API_ERR(log, st);
    return api::OK;
}

void RefsPrintFormatSummary3(api::IMessage* sink, const CmsFormatGeometry3& g, uint64_t freeClusters) {
    if (!sink) return;
    sink->Print(api::MSG_PRINT_RESULT, "REFS(3) format complete.");
    char text[40];
    // When the conversion fails, the line with the GUID is left out and the summary goes on.
    if (GuidToText(g.guid, text, sizeof(text), false)) sink->Print(api::MSG_PRINT_RESULT, "%s", text);
    // 512 has its own text, because shifting it by 10 would print 0K; 4096 prints as 4K.
    if (g.bytesPerSector == 512) sink->Print(api::MSG_PRINT_RESULT, "Bytes per sector    512.");
    else sink->Print(api::MSG_PRINT_RESULT, "Bytes per sector    %uK.", g.bytesPerSector >> 10);
    sink->Print(api::MSG_PRINT_RESULT, "Bytes per cluster   %uK.", g.bytesPerCluster >> 10);
    // Cluster counts past 2^(64 - shift) would wrap as bytes; no device is that large.
    const uint64_t limit = ~uint64_t{0} >> g.clusterShift;
    uint32_t hundredths = 0;
    const uint64_t total = std::min(g.clusterCount, limit) << g.clusterShift;
    // The call also fills the hundredths, so it has to come before the print that uses them. The
    // two-digit format shows 5 hundredths as .05.
    uint32_t gb = SizeToGb(&total, &hundredths);
    sink->Print(api::MSG_PRINT_RESULT, "%u.%02u GB total disk space.", gb, hundredths);
    const uint64_t available = std::min(freeClusters, limit) << g.clusterShift;
    gb = SizeToGb(&available, &hundredths);
    sink->Print(api::MSG_PRINT_RESULT, "%u.%02u GB available.", gb, hundredths);
}

} // namespace VORN
