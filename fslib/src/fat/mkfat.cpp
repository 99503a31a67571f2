// The FAT16 and FAT32 formatter, the cluster sizes a volume size allows and
// the smallest volume for a given content. The formatter writes the FATs,
// the root, the boot sector and the reserved area from one zero-filled work
// buffer and never mounts what it wrote.
#include "fslib/fatformat.h"
#include <bit>
#include <cstring>
#include "api/trace.h"
#include "fslib/fat.h"
#include "fslib/fsobject.h"
#include "fslib/fsutil.h"

namespace VORN {

namespace {

constexpr uint32_t kWorkBytes = 0x200000;
constexpr uint32_t kFats = 2;
constexpr uint32_t kAlign = 8; // the data area starts on a multiple of 8 sectors
// Room for 512 entries of 32 bytes, the least root size the formatter makes for FAT16.
constexpr uint32_t kFat16RootBytes = 16384;
constexpr uint32_t kFat32MinReserved = 32;
// 65524 clusters; one more would make the volume FAT32.
constexpr uint32_t kFat16MaxClusters = 0xFFF4;
// Cluster numbers must stay below the reserved values of a FAT32 entry, as the mount requires.
constexpr uint32_t kFat32MaxClusters = FAT32_MAX_CLUSTER_END - FAT_FIRST_CLUSTER;
constexpr uint32_t kFat32FsInfo = 1;
constexpr uint32_t kFat32Backup = 6;
constexpr uint32_t kFat16Bad = 0xFFF7;
constexpr uint8_t kDefaultMedia = 0xF8;
constexpr uint8_t kLabelAttribute = 0x08;
constexpr uint8_t kDriveNumber = 0x80;
constexpr uint8_t kNoName[FAT_LABEL_SIZE] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};

bool IsPow2(uint64_t v) { return v && !(v & (v - 1)); }
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
// The 4 bytes are the two reserved entries before cluster 2. For 65524 clusters and 512-byte
// sectors this is 131052 / 512, rounded up to 256.
uint64_t Fat16Sectors(uint64_t clusters, uint32_t bps) { return CeilDiv(2 * clusters + 4, bps); }
// The two reserved entries are rounded to a sector of their own, so the result can be one sector
// above the need: 65525 clusters give 512 + 1 = 513 where 512 would hold all entries.
uint64_t Fat32Sectors(uint64_t clusters, uint32_t bps) { return CeilDiv(4 * clusters, bps) + CeilDiv(8, bps); }
bool SectorSizeUsable(uint64_t bps) { return IsPow2(bps) && bps >= 512 && bps <= 4096; }

} // namespace

// --- layouts ----------------------------------------------------------------------------------

uint32_t Fat16Layout(uint32_t totalSectors, uint32_t sectorsPerCluster, uint32_t fats, uint32_t rootSectors,
                     uint32_t bytesPerSector, bool align, uint32_t* outRootSectors, uint32_t* outFatSectors) {
    const uint64_t t = totalSectors, s = sectorsPerCluster, n = fats, b = bytesPerSector;
    if (!s || !n || !b || t <= uint64_t(rootSectors) + 1) return 0;
    uint64_t root = rootSectors;
    // Each cluster costs s * b bytes of data and 2 bytes in each FAT; the 1 is the boot sector.
    // For 204800 sectors of 512 bytes, 4 per cluster, 2 FATs and 32 root sectors: 512 * 204767 /
    // 2052 = 51091 clusters, 200 sectors per FAT and data from sector 433.
    uint64_t c = b * (t - root - 1) / (s * b + 2 * n);
    if (c > 0x70000000) return 0;
    uint64_t f = Fat16Sectors(c, bytesPerSector);
    uint64_t d = root + n * f + 1;
    auto fits = [&](uint64_t clusters, uint64_t data) { return data + clusters * s <= t; };
    // More than a cluster is left over, so clusters are added one by one. Each may lengthen the
    // FATs, so the layout is recomputed before the new count is accepted.
    if (c < kFat16MaxClusters && fits(c, d) && t - d - c * s > s) {
        while (c + 1 <= kFat16MaxClusters) {
            const uint64_t f1 = Fat16Sectors(c + 1, bytesPerSector), d1 = root + n * f1 + 1;
            if (!fits(c + 1, d1)) break;
            ++c;
            f = f1;
            d = d1;
        }
    }
    // The estimate leaves out the rounding of each FAT to whole sectors,
    // which can take a sector or two more than it left.
    while (c && !fits(c, d)) {
        --c;
        f = Fat16Sectors(c, bytesPerSector);
        d = root + n * f + 1;
    }
    // This also turns down a count above the FAT16 range instead of cutting it, so a cluster size
    // too small for the volume answers 0.
    if (c < FAT16_MIN_CLUSTERS || c > kFat16MaxClusters || f > 0xFFFF) return 0;
    if (align && d % kAlign) {
        // The root region takes the padding, because FAT16 keeps a single reserved sector. In the
        // example above, 433 needs 7 more sectors but only 3 are left, so one cluster is dropped:
        // 51090 clusters, a root of 39 sectors and data from 440. The FAT keeps its size, which is
        // enough for fewer clusters.
        const uint64_t grow = kAlign - d % kAlign;
        const uint64_t left = t - d - c * s;
        if (left < grow) {
            const uint64_t drop = CeilDiv(grow - left, s);
            if (drop > c) return 0;
            c -= drop;
        }
        root += grow;
    }
    // Fewer clusters after the alignment would make the volume another width.
    if (c < FAT16_MIN_CLUSTERS || root * b / 32 > 0xFFFF) return 0;
    if (outRootSectors) *outRootSectors = uint32_t(root);
    if (outFatSectors) *outFatSectors = uint32_t(f);
    return uint32_t(c);
}

// The FAT32 counterpart of Fat16Layout. The root is a data cluster here, so there is no root
// region and the reserved area takes the alignment padding instead.
uint32_t Fat32Layout(uint32_t totalSectors, uint32_t sectorsPerCluster, uint32_t fats, uint32_t reservedSectors,
                     uint32_t bytesPerSector, bool align, uint32_t* outReservedSectors, uint32_t* outFatSectors) {
    const uint64_t t = totalSectors, s = sectorsPerCluster, n = fats, b = bytesPerSector;
    uint64_t reserved = reservedSectors;
    if (!s || !n || !b || t <= reserved) return 0;
    // For 2097152 sectors of 512 bytes, 8 per cluster, 2 FATs and 32 reserved sectors this gives
    // 261629 clusters and 2045 sectors per FAT. Data would start at 4122 and end 2 sectors behind
    // the volume, so one cluster is taken away below.
    uint64_t c = b * (t - reserved) / (4 * n + s * b);
    if (c > 0x0FFFFFF5 || c * s > t) return 0;
    uint64_t f = Fat32Sectors(c, bytesPerSector);
    uint64_t d = reserved + n * f;
    auto fits = [&](uint64_t clusters, uint64_t data) { return data + clusters * s <= t; };
    // Signed, because the estimate ignores the rounding of the FATs and can overshoot the volume.
    const int64_t left = int64_t(t) - int64_t(d) - int64_t(c * s);
    if (left > int64_t(s)) {
        while ((c + 1) * s <= t && c + 1 <= kFat32MaxClusters) {
            const uint64_t f1 = Fat32Sectors(c + 1, bytesPerSector), d1 = reserved + n * f1;
            if (!fits(c + 1, d1)) break;
            ++c;
            f = f1;
            d = d1;
        }
    } else if (left < 0 && c > FAT32_MIN_CLUSTERS) {
        // Stops at the smallest FAT32 count; if even that does not fit, the next test answers 0.
        while (!fits(c, d) && c > FAT32_MIN_CLUSTERS) {
            --c;
            f = Fat32Sectors(c, bytesPerSector);
            d = reserved + n * f;
        }
    }
    if (!fits(c, d) || c < FAT32_MIN_CLUSTERS || c > kFat32MaxClusters) return 0;
    if (align && d % kAlign) {
        // Continuing the example, 261628 clusters leave 6 sectors. The data start at 4122 needs
        // just these 6 to reach 4128, so no cluster is lost and the reserved area grows from 32 to
        // 38.
        const uint64_t grow = kAlign - d % kAlign;
        const uint64_t rest = t - d - c * s;
        if (rest < grow) {
            const uint64_t drop = CeilDiv(grow - rest, s);
            if (drop > c) return 0;
            c -= drop;
        }
        reserved += grow;
    }
    // Dropping clusters may have left too few for FAT32, and the reserved count has to fit its
    // 16-bit boot field.
    if (c < FAT32_MIN_CLUSTERS || reserved > 0xFFFF) return 0;
    if (outReservedSectors) *outReservedSectors = uint32_t(reserved);
    if (outFatSectors) *outFatSectors = uint32_t(f);
    return uint32_t(c);
}

// --- limits and minimum sizes -----------------------------------------------------------------

bool QueryFatFormat(uint64_t typeBit, const uint64_t* sectors, uint32_t bytesPerSector, FsFormatLimits* limits,
                    uint32_t reservedOrRoot) {
    if (!sectors || *sectors >= 0xFFFFFFFFull || !SectorSizeUsable(bytesPerSector)) return false;
    if (typeBit != FS_TYPE_FAT16 && typeBit != FS_TYPE_FAT32) return false;
    const auto total = uint32_t(*sectors);
    const uint64_t mib = CeilDiv(uint64_t(bytesPerSector) * total, 1ull << 20);
    const bool fat32 = typeBit == FS_TYPE_FAT32;
    uint32_t minimum = 0, maximum = 0;
    // Ends at clusters of 64 KiB for each sector size: 128 sectors of 512 bytes or 16 of 4096.
    for (uint32_t s = 1; s <= 128 / (bytesPerSector / 512); s *= 2) {
        uint32_t clusters;
        if (fat32) {
            const uint32_t reserved = reservedOrRoot > kFat32MinReserved ? reservedOrRoot : kFat32MinReserved;
            clusters = Fat32Layout(total, s, kFats, reserved, bytesPerSector, true, nullptr, nullptr);
        } else {
            const uint32_t root = uint32_t(CeilDiv(kFat16RootBytes, bytesPerSector));
            clusters = Fat16Layout(total, s, kFats, reservedOrRoot > root ? reservedOrRoot : root, bytesPerSector,
                                   true, nullptr, nullptr);
        }
        if (!clusters) continue;
        // Sizes are tried in rising order, so the first that fits is the minimum and the last the
        // maximum.
        if (!minimum) minimum = s * bytesPerSector;
        maximum = s * bytesPerSector;
    }
    if (!minimum) return false;
    uint32_t def;
    if (fat32) {
        def = mib <= 63      ? 512
              : mib <= 127   ? 1024
              : mib <= 255   ? 2048
              : mib <= 8191  ? 4096
              : mib <= 16383 ? 8192
              : mib <= 32767 ? 16384
              : mib <= 65535 ? 32768
                             : 65536;
    } else {
        def = mib < 16     ? 2048
              : mib <= 31   ? 512
              : mib <= 63   ? 1024
              : mib <= 127  ? 2048
              : mib <= 255  ? 4096
              : mib <= 511  ? 8192
              : mib <= 1023 ? 16384
              : mib <= 2047 ? 32768
                            : 65536;
    }
    // The table knows only the volume size, so its choice can fall outside the range. A FAT16
    // volume of 8192 sectors of 512 bytes, 4 MiB, gets 2048 from the table, but only 512-byte
    // clusters leave enough of them, so the default becomes 512.
    if (def < minimum) def = minimum;
    if (def > maximum) def = maximum;
    if (limits) *limits = {minimum, maximum, def};
    return true;
}

api::status_t QueryFatMinSize(uint64_t typeBit, uint32_t bytesPerSector, uint32_t clusterSize,
                              uint32_t usedClusters, uint64_t byteCount, uint64_t extraClusters, uint64_t* sectors) {
    // A cluster smaller than a sector would make k / b zero below and lose the data area from the
    // result.
    if (!sectors || !bytesPerSector || clusterSize < bytesPerSector) return api::ERR_INVALIDARG;
    using Wide = unsigned __int128;
    // 128-bit arithmetic keeps the doubled byte count and the sums from overflowing, whatever
    // 64-bit values the caller passes.
    const Wide k = clusterSize, b = bytesPerSector;
    // One twentieth of the used clusters is added as room, but no more than 256 MiB. With 1000
    // used clusters of 4096 bytes that is 50, far below the cap of 65536.
    const Wide reserve = usedClusters / 20 < 0x10000000u / clusterSize ? usedClusters / 20 : 0x10000000u / clusterSize;
    Wide clusters = Wide(usedClusters) + extraClusters + (2 * Wide(byteCount) + 32) / k + reserve;
    Wide system;
    switch (typeBit) {
    case FS_TYPE_FAT16:
        // Content that needs fewer clusters still gets the least count of its type; a smaller
        // volume would have another FAT width.
        if (clusters < FAT16_MIN_CLUSTERS) clusters = FAT16_MIN_CLUSTERS;
        if (clusters > kFat16MaxClusters) return api::ERR_INVALIDARG;
        // Both FATs together cost 4 bytes per cluster here, 8 for FAT32 and 3 for FAT12. The terms
        // beside the cluster count round up to sectors, and the last summand is the reserved area.
        system = (2 * (b + 2 * clusters) - 2) / b + 1;
        break;
    case FS_TYPE_FAT32:
        if (clusters < FAT32_MIN_CLUSTERS) clusters = FAT32_MIN_CLUSTERS;
        if (clusters > kFat32MaxClusters) return api::ERR_INVALIDARG;
        system = (2 * (b + 4 * clusters) - 2) / b + kFat32MinReserved;
        break;
    case FS_TYPE_FAT12:
        if (clusters >= FAT16_MIN_CLUSTERS) return api::ERR_INVALIDARG;
        system = ((3 * clusters + 2 * b - 2) & ~Wide(1)) / b + 1;
        break;
    default: return api::ERR_INVALIDARG;
    }
    *sectors = uint64_t(clusters * (k / b) + system);
    return api::OK;
}

// --- the formatter ----------------------------------------------------------------------------

namespace {

// Bad clusters, first and count, from the caller's bad areas.
struct BadRun {
    uint32_t first;
    uint32_t count;
};

// Plans the whole volume first and writes it afterwards, through the single buffer m_work. Each
// writing step overwrites that buffer, so a step must build its content right before writing and
// cannot rely on what an earlier one left. An object is made for one Run.
class CFatFormat {
public:
    CFatFormat(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink, api::ILog* log)
        : m_mm(mm), m_device(device), m_sink(sink), m_log(log) {}
    // Run returns from many places without freeing; both buffers are released here. The interfaces
    // passed to the constructor are borrowed and must outlive the object.
    ~CFatFormat() {
        if (m_work) m_mm->Free(m_work);
        if (m_bad) m_mm->Free(m_bad);
    }

    api::status_t Run(uint64_t typeBit, api::IStringManager* sm, api::ITime* serialSource, uint32_t bytesPerSector,
                      uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                      const FsBadArea* badAreas, const FatFormatOptions* options, uint32_t reservedOrRoot);

private:
    api::status_t MakeLabel(api::IStringManager* sm, uint8_t encoding, const void* label, uint64_t length);
    api::status_t PlanLayout(uint64_t typeBit, uint32_t reservedOrRoot);
    api::status_t CollectBadClusters(const FsBadArea* areas);
    void BuildBoot(uint8_t* boot) const;
    // Fills the work buffer with sectors [first, first + count) of one FAT; answers the bad entries put there.
    uint32_t FillFat(uint64_t first, uint32_t count);
    // Takes its data from the start of m_work, so count must not exceed m_workSectors.
    api::status_t Write(uint64_t sector, uint32_t count);
    // Progress before a chunk; a stop request ends the format.
    api::status_t Advance(uint64_t sectors);
    // Zeroed sectors [first, first + count) in work-buffer chunks, counted in the progress.
    api::status_t WriteZeros(uint64_t first, uint64_t count);
    api::status_t WriteFats();
    api::status_t WriteRoot();
    api::status_t WriteBootArea();
    api::status_t WriteFat32Extras();
    void PrintSummary();

    api::IMemoryManager* m_mm;
    api::IDeviceRWBlock* m_device;
    api::IMessage* m_sink;
    api::ILog* m_log;
    uint8_t* m_work = nullptr;
    // Capacity of m_work in sectors, and the largest chunk of one write.
    uint32_t m_workSectors = 0;
    BadRun* m_bad = nullptr;
    // Runs actually stored; it can be below the number of areas, because those behind the data
    // area are skipped.
    uint32_t m_badRuns = 0;
    // Distinct clusters marked in the FAT, known only after WriteFats. The free count and the
    // summary depend on it.
    uint32_t m_badClusters = 0;

    bool m_fat32 = false;
    bool m_bootManager = false;
    uint32_t m_bps = 0;
    // Base-2 logarithm of m_bps, for converting between bytes and sectors.
    uint32_t m_shift = 0;
    uint32_t m_spc = 0;
    uint64_t m_total = 0;
    uint32_t m_reserved = 0;
    uint32_t m_fatSectors = 0;
    uint32_t m_rootSectors = 0; // the root region (FAT16) or the root cluster (FAT32)
    uint32_t m_clusters = 0;
    uint32_t m_serial = 0;
    uint32_t m_hidden = 0;
    uint16_t m_sectorsPerTrack = 63;
    uint16_t m_heads = 255;
    uint8_t m_media = kDefaultMedia;
    uint8_t m_label[FAT_LABEL_SIZE] = {};
};

// Leaves exactly FAT_LABEL_SIZE bytes in m_label, upper-cased and padded with blanks, ready for
// both the boot sector and the root entry. An empty or missing label becomes NO NAME.
api::status_t CFatFormat::MakeLabel(api::IStringManager* sm, uint8_t encoding, const void* label, uint64_t length) {
    if (!label || !length) {
        std::memcpy(m_label, kNoName, FAT_LABEL_SIZE);
        return api::OK;
    }
    std::memset(m_label, ' ', FAT_LABEL_SIZE);
    constexpr uint32_t kLabelEncoding = api::ENC_LOCALE | api::ENC_UPCASE;
    uint64_t n = 0;
    api::status_t st = sm->Convert(encoding, label, length, kLabelEncoding, m_label, FAT_LABEL_SIZE, &n);
    if (st == api::ERR_BUFFERTOOSMALL) {
        // A longer label keeps its first eleven bytes.
        const uint64_t capacity = length * 4 + 16;
        auto* wide = static_cast<uint8_t*>(m_mm->Alloc(capacity, api::MEM_ZERO));
        if (!wide) return API_ERR(m_log, api::ERR_NOMEMORY);
        st = sm->Convert(encoding, label, length, kLabelEncoding, wide, capacity, &n);
        if (st == api::OK) std::memcpy(m_label, wide, n < FAT_LABEL_SIZE ? n : FAT_LABEL_SIZE);
        m_mm->Free(wide);
    } else if (st == api::OK && n < FAT_LABEL_SIZE) {
        // Blanks replace whatever the conversion may have left behind the n bytes of text.
        std::memset(m_label + n, ' ', FAT_LABEL_SIZE - n);
    }
    return st ? API_ERR(m_log, st) : api::OK;
}

// Must run before CollectBadClusters and the writing steps, which take their positions from these
// fields. The cast loses nothing, since Run has refused volumes of more than 32 bits of sectors.
api::status_t CFatFormat::PlanLayout(uint64_t typeBit, uint32_t reservedOrRoot) {
    const auto total = uint32_t(m_total);
    if (typeBit == FS_TYPE_FAT32) {
        m_fat32 = true;
        const uint32_t reserved = reservedOrRoot > kFat32MinReserved ? reservedOrRoot : kFat32MinReserved;
        // m_reserved receives the grown value, not the requested one: the alignment may have added
        // up to 7 sectors.
        m_clusters = Fat32Layout(total, m_spc, kFats, reserved, m_bps, true, &m_reserved, &m_fatSectors);
        m_rootSectors = m_spc;
    } else if (typeBit == FS_TYPE_FAT16) {
        const uint32_t minimum = uint32_t(CeilDiv(kFat16RootBytes, m_bps));
        m_clusters = Fat16Layout(total, m_spc, kFats, reservedOrRoot > minimum ? reservedOrRoot : minimum, m_bps,
                                 true, &m_rootSectors, &m_fatSectors);
        m_reserved = 1;
    } else {
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    return m_clusters ? api::OK : API_ERR(m_log, api::ERR_INVALIDARG);
}

// The list ends at the first area of length 0. Areas are given in bytes and turned into cluster
// runs, which may overlap; FillFat sorts that out while marking.
api::status_t CFatFormat::CollectBadClusters(const FsBadArea* areas) {
    if (!areas) return api::OK;
    uint32_t count = 0;
    while (areas[count].length) ++count;
    if (!count) return api::OK;
    m_bad = static_cast<BadRun*>(m_mm->Alloc(uint64_t(count) * sizeof(BadRun), api::MEM_ZERO));
    if (!m_bad) return API_ERR(m_log, api::ERR_NOMEMORY);
    // The system part ends behind the root, but clusters are counted from dataStart. On FAT32 the
    // root is cluster 2 and so lies behind dataStart, yet still within the part that must be free
    // of bad sectors.
    const uint64_t system = uint64_t(m_reserved) + uint64_t(kFats) * m_fatSectors + m_rootSectors;
    const uint64_t dataStart = m_fat32 ? system - m_rootSectors : system;
    const uint64_t dataEnd = dataStart + uint64_t(m_clusters) * m_spc;
    for (uint32_t i = 0; i < count; ++i) {
        // The start is rounded down and the end up, so a sector that is bad in a single byte
        // counts as bad.
        const uint64_t first = areas[i].offset >> m_shift;
        const uint64_t end = CeilDiv(areas[i].offset + areas[i].length, m_bps);
        // Any bad sector of the boot area, the FATs or the root (the FAT32
        // root cluster included) makes the volume unusable.
        if (first < system) {
            if (m_sink) m_sink->Ask(0, "Can't format FAT due to bad blocks");
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        if (first >= dataEnd) continue;
        // Clips an area that runs past the last cluster, so that no entry beyond the cluster range
        // is marked.
        const uint64_t last = (end < dataEnd ? end : dataEnd) - 1;
        // With data from sector 4128 and 8 sectors per cluster, bad sectors 4140 to 4149 give (12
        // / 8) + 2 = 3 as the first cluster and (21 / 8) + 2 = 4 as the last, a run of 2.
        m_bad[m_badRuns].first = uint32_t((first - dataStart) / m_spc) + FAT_FIRST_CLUSTER;
        m_bad[m_badRuns].count = uint32_t((last - dataStart) / m_spc) + FAT_FIRST_CLUSTER - m_bad[m_badRuns].first + 1;
        ++m_badRuns;
    }
    return api::OK;
}

// Builds the complete sector from the planned fields, so calling it twice gives the same bytes for
// the main sector and its backup. The buffer must hold a full sector of m_bps bytes.
void CFatFormat::BuildBoot(uint8_t* b) const {
    std::memset(b, 0, m_bps);
    // A short jump of 0x58 bytes, counted from behind its own two bytes, lands on byte 90. The
    // same jump is used for both widths, and on FAT16 the boot gap is filled as well.
    b[0] = 0xEB;
    b[1] = 0x58;
    b[2] = 0x90;
    std::memcpy(b + FAT_BS_OEM, "MSDOS5.0", 8);
    FatPut16(b + FAT_BS_BYTES_PER_SECTOR, m_bps);
    // Fits a byte: Run allows clusters up to 64 KiB and sectors from 512 bytes, so 128 is the
    // largest value.
    b[FAT_BS_SECTORS_PER_CLUSTER] = uint8_t(m_spc);
    FatPut16(b + FAT_BS_RESERVED, m_reserved);
    b[FAT_BS_FATS] = kFats;
    // With 512-byte sectors a root of 39 sectors gives 39 * 16 = 624 entries; Fat16Layout has
    // checked that the number fits 16 bits.
    FatPut16(b + FAT_BS_ROOT_ENTRIES, m_fat32 ? 0 : m_rootSectors * (m_bps / 32));
    // Just one of the two total fields is used and the other is 0: 65535 sectors go here, 65536
    // into the 32-bit field.
    FatPut16(b + FAT_BS_TOTAL16, m_total < 0x10000 ? uint32_t(m_total) : 0);
    b[FAT_BS_MEDIA] = m_media;
    FatPut16(b + FAT_BS_FAT_SECTORS16, m_fat32 ? 0 : m_fatSectors);
    FatPut16(b + FAT_BS_SECTORS_PER_TRACK, m_sectorsPerTrack);
    FatPut16(b + FAT_BS_HEADS, m_heads);
    FatPut32(b + FAT_BS_HIDDEN, m_hidden);
    FatPut32(b + FAT_BS_TOTAL32, m_total < 0x10000 ? 0 : uint32_t(m_total));
    if (m_fat32) {
        FatPut32(b + FAT32_BS_FAT_SECTORS, m_fatSectors);
        FatPut32(b + FAT32_BS_ROOT_CLUSTER, FAT_FIRST_CLUSTER);
        FatPut16(b + FAT32_BS_FSINFO, m_reserved > kFat32FsInfo ? kFat32FsInfo : 0);
        FatPut16(b + FAT32_BS_BACKUP, m_reserved > kFat32Backup ? kFat32Backup : 0);
        b[FAT32_BS_DRIVE] = kDriveNumber;
        b[FAT32_BS_EXT_SIGNATURE] = 0x29;
        FatPut32(b + FAT32_BS_SERIAL, m_serial);
        std::memcpy(b + FAT32_BS_LABEL, m_label, FAT_LABEL_SIZE);
        std::memcpy(b + FAT32_BS_TYPE, "FAT32   ", 8);
    } else {
        b[FAT16_BS_DRIVE] = kDriveNumber;
        b[FAT16_BS_EXT_SIGNATURE] = 0x29;
        FatPut32(b + FAT16_BS_SERIAL, m_serial);
        std::memcpy(b + FAT16_BS_LABEL, m_label, FAT_LABEL_SIZE);
        std::memcpy(b + FAT16_BS_TYPE, "FAT16   ", 8);
        std::memcpy(b + FAT16_BOOT_GAP_OFFSET, Fat16BootGap(m_bootManager), FAT16_BOOT_GAP_SIZE);
    }
    std::memcpy(b + FAT_BOOT_CODE_OFFSET, FatBootCode(m_bootManager, m_fat32), FAT_BOOT_CODE_SIZE);
    FatPut16(b + FAT_BS_SIGNATURE, 0xAA55);
}

// Builds any part of the FAT from the plan alone, so large FATs need no memory beyond the work
// buffer. Entries not set here stay 0, which means free.
uint32_t CFatFormat::FillFat(uint64_t first, uint32_t count) {
    std::memset(m_work, 0, uint64_t(count) << m_shift);
    const uint32_t width = m_fat32 ? 4 : 2;
    // Number of the entry at the start of the chunk. With 512-byte sectors and FAT32 a sector
    // holds 128 entries, so the chunk from sector 4096 starts at entry 524288.
    const uint64_t firstEntry = (first << m_shift) / width;
    const uint64_t endEntry = firstEntry + (uint64_t(count) << m_shift) / width;
    auto put = [&](uint64_t entry, uint32_t value) {
        uint8_t* p = m_work + (entry - firstEntry) * width;
        if (m_fat32)
            FatPut32(p, value);
        else
            FatPut16(p, value);
    };
    // The reserved entries exist only in the chunk that starts the FAT. Entry 0 repeats the media
    // byte, 0xFFF8 on FAT16 with the default media; entry 1 has the state bit set that marks an
    // orderly shutdown.
    if (firstEntry == 0) {
        if (m_fat32) {
            put(0, 0x0FFFFF00u + m_media);
            put(1, FAT_END_OF_CHAIN);
            put(FAT_FIRST_CLUSTER, FAT_END_OF_CHAIN); // the root directory
        } else {
            put(0, 0xFF00u + m_media);
            put(1, 0xFFFF);
        }
    }
    uint32_t marked = 0;
    const uint32_t badValue = m_fat32 ? FAT_BAD_CLUSTER : kFat16Bad;
    for (uint32_t i = 0; i < m_badRuns; ++i) {
        uint64_t from = m_bad[i].first, to = from + m_bad[i].count;
        // Cuts the run to this chunk. A run wholly outside leaves from at or above to, and the
        // loop does nothing.
        if (from < firstEntry) from = firstEntry;
        if (to > endEntry) to = endEntry;
        for (uint64_t e = from; e < to; ++e) {
            uint8_t* p = m_work + (e - firstEntry) * width;
            const uint32_t old = m_fat32 ? FatGet32(p) : FatGet16(p);
            // Counting a cluster twice would make the free count in the FSInfo sector too low.
            if (old == badValue) continue; // areas may overlap
            put(e, badValue);
            ++marked;
        }
    }
    return marked;
}

api::status_t CFatFormat::Write(uint64_t sector, uint32_t count) {
    const uint64_t at = sector << m_shift;
    const api::status_t st = m_device->WriteBytes(&at, m_work, uint64_t(count) << m_shift, 0);
    return st ? API_ERR(m_log, st) : api::OK;
}

// Called before each write that belongs to the announced total, so a stop request takes effect
// before the next chunk. Without a sink the format cannot be stopped.
api::status_t CFatFormat::Advance(uint64_t sectors) {
    if (!m_sink) return api::OK;
    m_sink->AddPos(&sectors);
    return m_sink->IsBreak(0) ? API_ERR(m_log, api::ERR_USERBREAK) : api::OK;
}

api::status_t CFatFormat::WriteZeros(uint64_t first, uint64_t count) {
    // Cleared once for all chunks, as Write does not change the buffer. A count of 0 writes
    // nothing, which the callers use when their area is a single sector.
    std::memset(m_work, 0, uint64_t(m_workSectors) << m_shift);
    while (count) {
        const uint32_t chunk = count < m_workSectors ? uint32_t(count) : m_workSectors;
        if (api::status_t st = Advance(chunk)) return st;
        if (api::status_t st = Write(first, chunk)) return st;
        first += chunk;
        count -= chunk;
    }
    return api::OK;
}

api::status_t CFatFormat::WriteFats() {
    // The first chunk holds the reserved entries: both copies get it first.
    const uint32_t head = m_fatSectors < m_workSectors ? m_fatSectors : m_workSectors;
    // An assignment, so the count starts anew; the later chunks add to it.
    m_badClusters = FillFat(0, head);
    for (uint32_t copy = 0; copy < kFats; ++copy) {
        if (api::status_t st = Advance(head)) return st;
        if (api::status_t st = Write(m_reserved + uint64_t(copy) * m_fatSectors, head)) return st;
    }
    for (uint32_t copy = 0; copy < kFats; ++copy) {
        const uint64_t base = m_reserved + uint64_t(copy) * m_fatSectors;
        // Does nothing when the whole FAT fitted into the first chunk. A FAT of 10000 sectors of
        // 512 bytes goes out as 4096, 4096 and 1808.
        for (uint64_t at = head; at < m_fatSectors;) {
            const uint32_t chunk = m_fatSectors - at < m_workSectors ? uint32_t(m_fatSectors - at) : m_workSectors;
            const uint32_t marked = FillFat(at, chunk);
            // Both copies hold the same marks, so only the first is counted.
            if (copy == 0) m_badClusters += marked;
            if (api::status_t st = Advance(chunk)) return st;
            if (api::status_t st = Write(base + at, chunk)) return st;
            at += chunk;
        }
    }
    return api::OK;
}

api::status_t CFatFormat::WriteRoot() {
    // Right behind the FATs in both widths: the root region on FAT16, cluster 2 on FAT32.
    const uint64_t root = m_reserved + uint64_t(kFats) * m_fatSectors;
    std::memset(m_work, 0, m_bps);
    // The first root entry is the volume label: eleven bytes of name followed by the attribute at
    // byte 11. The rest of the entry and of the root is zero, which ends the directory.
    std::memcpy(m_work, m_label, FAT_LABEL_SIZE);
    m_work[11] = kLabelAttribute;
    if (api::status_t st = Advance(1)) return st;
    if (api::status_t st = Write(root, 1)) return st;
    return WriteZeros(root + 1, m_rootSectors - 1);
}

api::status_t CFatFormat::WriteBootArea() {
    BuildBoot(m_work);
    if (api::status_t st = Advance(1)) return st;
    if (api::status_t st = Write(0, 1)) return st;
    // Clears the reserved sectors behind the boot sector, so WriteFat32Extras has to come after
    // this. On FAT16 there are none and the count is 0.
    return WriteZeros(1, m_reserved - 1);
}

// Fills the reserved area with the FSInfo sector at 1, a signature sector at 2, the backup boot
// sector at 6 and copies of the first two at 7 and 8. These writes are not part of the progress
// total, since WriteBootArea has counted the whole reserved area.
api::status_t CFatFormat::WriteFat32Extras() {
    const uint32_t fsInfo = m_reserved > kFat32FsInfo ? kFat32FsInfo : 0;
    const uint32_t backup = m_reserved > kFat32Backup ? kFat32Backup : 0;
    auto put = [&](uint32_t sector) { return sector < m_reserved ? Write(sector, 1) : api::OK; };
    std::memset(m_work, 0, m_bps);
    // The root occupies one cluster and bad clusters are not free, so both are taken off. The
    // search for free space is to start at cluster 3, behind the root.
    BuildFsInfo(m_work, m_clusters - 1 - m_badClusters, FAT_FIRST_CLUSTER + 1);
    if (api::status_t st = put(fsInfo)) return st;
    if (api::status_t st = put(fsInfo + backup)) return st;
    std::memset(m_work, 0, m_bps);
    FatPut16(m_work + FAT_BS_SIGNATURE, 0xAA55);
    if (api::status_t st = put(fsInfo + 1)) return st;
    if (api::status_t st = put(fsInfo + 1 + backup)) return st;
    // The buffer held other sectors in between, so the boot sector is built again rather than
    // reused.
    BuildBoot(m_work);
    if (api::status_t st = put(backup)) return st;
    if (m_reserved > FAT32_BOOT_CONTINUATION_SECTOR) {
        std::memset(m_work, 0, m_bps);
        std::memcpy(m_work, Fat32BootContinuation(m_bootManager), FAT_BOOT_SIZE);
        if (api::status_t st = Write(FAT32_BOOT_CONTINUATION_SECTOR, 1)) return st;
    }
    return api::OK;
}

void CFatFormat::PrintSummary() {
    if (!m_sink) return;
    const uint32_t level = api::MSG_PRINT_RESULT;
    const uint32_t cluster = m_spc * m_bps;
    m_sink->Print(level, "%s format complete.", m_fat32 ? "FAT32" : "FAT16");
    m_sink->Print(level, "Reserved sectors    %u.", m_reserved);
    m_sink->Print(level, "Sectors per fat     %u x %u.", kFats, m_fatSectors);
    if (cluster == 512)
        m_sink->Print(level, "Bytes per cluster   512.");
    else
        m_sink->Print(level, "Bytes per cluster   %uK.", cluster / 1024);
    uint32_t hundredths = 0;
    const uint64_t totalBytes = m_total << m_shift;
    uint32_t gb = SizeToGb(&totalBytes, &hundredths);
    m_sink->Print(level, "%u.%02u GB total disk space.", gb, hundredths);
    // Bad clusters are taken off, but the FAT32 root cluster is still included, so this can be one
    // cluster above the free count in FSInfo.
    const uint64_t available = uint64_t(cluster) * (m_clusters - m_badClusters);
    gb = SizeToGb(&available, &hundredths);
    m_sink->Print(level, "%u.%02u GB available.", gb, hundredths);
}

// Checks and plans everything before the first write, so a refused argument, a bad area in the
// system part or a failed allocation leaves the device as it was. An error or stop after that
// leaves the volume partly written.
api::status_t CFatFormat::Run(uint64_t typeBit, api::IStringManager* sm, api::ITime* serialSource,
                              uint32_t bytesPerSector, uint32_t clusterSize, uint8_t labelEncoding,
                              const void* label, uint64_t labelLength, const FsBadArea* badAreas,
                              const FatFormatOptions* options, uint32_t reservedOrRoot) {
    // Zero asks the device for its sector size; values below 512 are raised to 512.
    m_bps = bytesPerSector ? bytesPerSector : m_device->GetSectorSize();
    if (m_bps < 512) m_bps = 512;
    // The mount takes sector sizes that are powers of two up to 4 KiB only.
    if (!SectorSizeUsable(m_bps)) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Zero or a too small value becomes one sector per cluster; no default by volume size is
    // chosen here.
    if (clusterSize < m_bps) clusterSize = m_bps;
    if (!IsPow2(clusterSize) || clusterSize > 0x10000) return API_ERR(m_log, api::ERR_INVALIDARG);
    // For a power of two the number of trailing zero bits is its logarithm: 512 gives 9 and 4096
    // gives 12.
    m_shift = uint32_t(std::countr_zero(m_bps));
    m_spc = clusterSize >> m_shift;

    m_workSectors = kWorkBytes >> m_shift;
    m_work = static_cast<uint8_t*>(m_mm->Alloc(kWorkBytes, api::MEM_ZERO));
    if (!m_work) return API_ERR(m_log, api::ERR_NOMEMORY);

    m_total = m_device->GetSize() >> m_shift;
    // The boot sector's largest total field has 32 bits. A partial sector at the end of the device
    // has already been dropped by the shift.
    if (m_total > 0xFFFFFFFFull) {
        if (m_sink) m_sink->Print(2, "Volume is too big to be formatted as FAT.");
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    if (api::status_t st = MakeLabel(sm, labelEncoding, label, labelLength)) return st;
    // Without options the kind is the clock, so options is not null where the given serial is
    // read.
    const uint8_t serialKind = options ? options->serialKind : FAT_SERIAL_FROM_CLOCK;
    if (serialKind == FAT_SERIAL_GIVEN)
        m_serial = options->serial;
    else if (serialKind == FAT_SERIAL_FROM_CLOCK)
        m_serial = NextRandom32(0, serialSource);
    else
        return API_ERR(m_log, api::ERR_INVALIDARG);
    if (options) {
        m_hidden = options->hidden;
        // The geometry packs sectors per track in the low half and heads in the high half:
        // 0x00FF003F means 63 and 255. A half that is 0 keeps its default, as does a media byte of
        // 0.
        if (options->geometry & 0xFFFF) m_sectorsPerTrack = uint16_t(options->geometry);
        if (options->geometry >> 16) m_heads = uint16_t(options->geometry >> 16);
        if (options->media) m_media = options->media;
        m_bootManager = options->bootCode == FAT_BOOT_CODE_MANAGER;
    }
    if (api::status_t st = PlanLayout(typeBit, reservedOrRoot)) return st;
    if (api::status_t st = CollectBadClusters(badAreas)) return st;

    if (m_sink) {
        // Matches the sum of all Advance calls: both FATs, the reserved area and the root.
        const uint64_t work = uint64_t(kFats) * m_fatSectors + m_reserved + m_rootSectors;
        m_sink->SetTotal(api::MSG_PRINT_PROGRESS, &work, "Creating file system structures");
    }
    // The order matters: the FATs settle the bad cluster count needed by the FSInfo sector, and
    // the boot area is zeroed before the FAT32 sectors are put into it.
    if (api::status_t st = WriteFats()) return st;
    if (api::status_t st = WriteRoot()) return st;
    if (api::status_t st = WriteBootArea()) return st;
    if (m_fat32)
        if (api::status_t st = WriteFat32Extras()) return st;
    // Whatever an earlier volume kept at the end of the device is gone.
    std::memset(m_work, 0, 2u << m_shift);
    if (m_total >= 2)
        if (api::status_t st = Write(m_total - 2, 2)) return st;
    PrintSummary();
    return api::OK;
}

} // namespace

// The sink is optional, but the memory manager, device, string manager and serial source are
// required. Only FAT16 and FAT32 are made; another type is refused by PlanLayout before anything
// is written.
api::status_t FormatFat(uint64_t typeBit, api::IMemoryManager* mm, api::IDeviceRWBlock* device,
                        api::IStringManager* sm, api::ITime* serialSource, api::IMessage* sink, api::ILog* log,
                        uint32_t bytesPerSector, uint32_t clusterSize, uint8_t labelEncoding, const void* label,
                        uint64_t labelLength, const FsBadArea* badAreas, const FatFormatOptions* options,
                        uint32_t reservedOrRoot) {
    if (!mm || !device || !sm || !serialSource) return API_ERR(log, api::ERR_INVALIDARG);
    CFatFormat format(mm, device, sink, log);
    return format.Run(typeBit, sm, serialSource, bytesPerSector, clusterSize, labelEncoding, label, labelLength,
                      badAreas, options, reservedOrRoot);
}

} // namespace VORN
