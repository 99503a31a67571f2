// exFAT formatter: layout, the standard upcase table, the root entries, the
// FATs, bitmaps and boot regions written straight to the device.
#include "fslib/exfatformat.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/exfat.h"
#include "fslib/exfatentry.h"
#include "fslib/fsutil.h"
#include "fslib/upcase.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

constexpr uint64_t kMaxCount = 0xFFFFFFF6;

// Shift of an exact power of two up to limit, else 9.
uint32_t ShiftOf(uint64_t v, uint64_t limit) {
    // A power of two has one bit set, so v & (v - 1) is 0 for it; zero has to be tested apart.
    // Since 9 also stands for a bad value, a caller that must refuse such values checks them
    // first, as Setup does.
    if (!v || v > limit || (v & (v - 1))) return 9;
    uint32_t s = 0;
    while ((1ull << s) < v) ++s;
    return s;
}

// Index of the highest set bit, 2 for a value of 6. It gives 0 for both 0 and 1, which
// AllocationUnit handles before calling it.
uint32_t HighBit(uint32_t v) {
    uint32_t s = 0;
    while (v >>= 1) ++s;
    return s;
}

// The allocation unit of the options: the largest power-of-two MiB count
// not above the given one, 1 MiB for a count of 0 or 1.
uint64_t AllocationUnit(const ExFatFormatOptions* o) {
    if (!o) return 4ull << 20;
    // The alignment is in bytes. For 6 MiB the count is 6, its highest bit is bit 2, and the unit
    // becomes 4 MiB.
    const uint32_t mib = o->alignment >> 20;
    return mib <= 1 ? 1ull << 20 : 1ull << (20 + HighBit(mib));
}

// Length of one FAT in sectors for n clusters: four bytes per entry, two reserved entries in
// front, rounded up to a multiple of 128 sectors. With 512-byte sectors, 1000 clusters need 4008
// bytes, that is 8 sectors, which becomes 128.
uint64_t FatLength(uint64_t n, uint32_t sectorShift) {
    const uint64_t s = 1ull << sectorShift;
    const uint64_t sectors = ((n + 2) * 4 + s - 1) / s;
    return (sectors + 127) / 128 * 128;
}

// First sector of the cluster heap, counted from the volume start. The rounding includes the
// partition offset p, so it is the position on the whole disk that is aligned. With p = 2048, a
// unit of 8192 sectors and FATs ending at 2176, the heap moves to 6144, which is sector 8192 of
// the disk.
uint64_t HeapOffset(uint64_t n, uint64_t p, uint64_t unit, uint32_t fats, uint32_t sectorShift) {
    uint64_t h = 128 + fats * FatLength(n, sectorShift);
    const uint64_t unitSectors = unit >> sectorShift;
    if (unitSectors > 1) {
        const uint64_t r = (h + p) % unitSectors;
        if (r) h += unitSectors - r;
    }
    return h;
}

} // namespace

// Finds the largest cluster count for which the FATs, the aligned heap offset and the clusters fit
// into v sectors. The count cannot be solved for directly, because the FAT length depends on it
// and both are rounded, so an estimate is corrected step by step. On failure out stays zeroed.
bool ExFatLayout(uint64_t v, uint64_t p, uint64_t unit, uint32_t cs, uint32_t fats, uint32_t ss, ExFatGeometry* out) {
    *out = {};
    if (cs < ss || v <= 128) return false;
    const uint64_t c = 1ull << (cs - ss);
    // One FAT sector describes 2^(ss-2) clusters, which take 2^(cs-2) sectors, and each FAT adds
    // one sector to that group. For 512-byte sectors and 4 KiB clusters with one FAT, a group is
    // 128 clusters in 1025 sectors.
    const uint64_t quotient = (v - 128) / ((1ull << (cs - 2)) + fats);
    if (quotient >> 32) return false;
    uint64_t n = quotient << (ss - 2);
    if (n > kMaxCount || n * c > v) return false;
    auto fits = [&](uint64_t k) { return HeapOffset(k, p, unit, fats, ss) + k * c <= v; };
    // For a 1 GiB volume of 2097152 such sectors the estimate is 2045 groups or 261760 clusters.
    // With a 4 MiB unit and p = 0 the heap starts at 8192, so 5120 sectors are lacking and the
    // count goes down to 261120. Spare room smaller than one cluster needs no correction.
    const int64_t room = int64_t(v) - int64_t(HeapOffset(n, p, unit, fats, ss)) - int64_t(n * c);
    if (room >= int64_t(c)) {
        while (n < kMaxCount && fits(n + 1)) ++n;
    } else if (room < 0) {
        while (n >= 11 && !fits(n)) --n;
    }
    // The shrinking loop stops at 10 clusters whether they fit or not, so the fit is tested once
    // more here.
    if (n < 10 || n > kMaxCount || !fits(n)) return false;
    out->clusterCount = uint32_t(n);
    out->fatOffset = 128;
    out->fatLength = uint32_t(FatLength(n, ss));
    out->heapOffset = uint32_t(HeapOffset(n, p, unit, fats, ss));
    return true;
}

void BuildExFatUpcaseTable(uint8_t out[EXFAT_UPCASE_BYTES]) {
    // The flat table with four identity runs stored as 0xFFFF, count.
    static const struct {
        uint32_t first, count;
    } kRuns[] = {{0x0587, 6134}, {0x2185, 843}, {0x24EA, 1862}, {0x2D26, 53787}};
    static uint16_t flat[kUpcaseFlatSize];
    BuildUpcaseTable(flat);
    uint32_t at = 0;
    // Walks the flat table and writes a unit per character, but for a listed run just the marker
    // 0xFFFF and its length. The run at 0x0587 thus takes 4 bytes instead of 12268, and the walk
    // goes on at 0x1D7D.
    for (uint32_t u = 0; u < kUpcaseFlatSize && at + 2 <= EXFAT_UPCASE_BYTES;) {
        bool run = false;
        for (const auto& r : kRuns) {
            if (u != r.first) continue;
            ExPut16(out + at, 0xFFFF);
            ExPut16(out + at + 2, r.count);
            at += 4;
            u += r.count;
            run = true;
        }
        if (run) continue;
        ExPut16(out + at, flat[u]);
        at += 2;
        ++u;
    }
}

// Units from 0x80 up are accepted without further checks. The strict form also refuses characters
// that FAT short names do not allow, so "A.B" passes the plain test and fails the strict one. An
// empty label is valid.
bool ExFatLabelCharsValid(const uint16_t* units, uint32_t count, bool strict) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t u = units[i];
        if (u >= 0x80) continue;
        // The test for control characters has to come first: strchr also finds the terminating
        // zero of its string, and here a zero unit never gets that far.
        if (u < 0x20 || std::strchr("\"*/:<>?\\|", u)) return false;
        if (strict && std::strchr("+,.;=[]", u)) return false;
    }
    return true;
}

bool QueryExFatFormat(uint64_t sectors, uint32_t sectorSize, const ExFatFormatOptions* options, api::IMessage*,
                      FsFormatLimits* limits) {
    *limits = {};
    const uint32_t ss = ShiftOf(sectorSize, 32768);
    const uint64_t unit = AllocationUnit(options);
    uint64_t p = options ? options->partitionOffset : 0;
    // An offset that is not on a 64 KiB boundary is taken as 0 for the layout, as Setup does when
    // it goes on after its warning.
    if ((p << ss) % (64 << 10)) p = 0;
    // Tries every cluster size from one sector upwards with a single FAT. The first that gives a
    // layout is the minimum and the last one the maximum; false is returned if there is none.
    for (uint32_t cs = ss; cs <= EXFAT_MAX_CLUSTER_SHIFT; ++cs) {
        ExFatGeometry g;
        if (!ExFatLayout(sectors, p, unit, cs, 1, ss, &g)) continue;
        if (!limits->minClusterSize) limits->minClusterSize = 1u << cs;
        limits->maxClusterSize = 1u << cs;
    }
    if (!limits->minClusterSize) return false;
    // Adding 1 MiB less one byte makes a volume slightly below a limit count as having reached it:
    // anything over 255 MiB already gets the 32 KiB default instead of 4 KiB. The default is never
    // below the sector size and is then clamped to the sizes that fit.
    const uint64_t bytes = (sectors << ss) + 0xFFFFF;
    const uint32_t sector = 1u << ss;
    uint32_t d = bytes < (256ull << 20) ? (sector > 4096 ? sector : 4096)
                 : bytes < (1ull << 35) ? (sector > 32768 ? sector : 32768)
                                        : 128u << 10;
    if (d < limits->minClusterSize) d = limits->minClusterSize;
    if (d > limits->maxClusterSize) d = limits->maxClusterSize;
    limits->defaultClusterSize = d;
    return true;
}

namespace {

// One line of the summary or a warning through the sink.
#define SAY(...)                                    \
    do {                                            \
        if (m_sink) m_sink->Print(1, __VA_ARGS__); \
    } while (0)

// Holds the state of one format run. Setup, PlaceRoot and Write must be called in this order, each
// only after the one before succeeded: Setup fixes the geometry and allocates the buffers,
// PlaceRoot assigns clusters in memory, and Write puts it all on the device.
class CExFatFormat {
public:
    CExFatFormat(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::ITime* time, api::IMessage* sink,
                 api::ILog* log, const ExFatFormatOptions* options)
        : m_mm(mm), m_device(device), m_time(time), m_sink(sink), m_log(log), m_options(options) {}
    // The three buffers are owned here and freed whichever step failed. The interfaces, the
    // options and the bad area list are borrowed and have to outlive the object.
    ~CExFatFormat() {
        for (uint8_t* b : {m_buffer, m_bitmap, m_root})
            if (b) m_mm->Free(b);
    }
    api::status_t Setup(uint16_t sectorSize, uint32_t clusterSize);
    api::status_t PlaceRoot(const uint16_t* label, uint32_t labelLength, const FsBadArea* bad);
    api::status_t Write();

private:
    // Cluster numbers start at 2, so cluster 2 is bit 0 of byte 0 and cluster 11 is bit 1 of byte
    // 1. Numbers below 2 or past the last cluster would reach outside the bitmap.
    bool Used(uint32_t c) const { return (m_bitmap[(c - 2) >> 3] >> ((c - 2) & 7)) & 1; }
    void Use(uint32_t c) { m_bitmap[(c - 2) >> 3] = uint8_t(m_bitmap[(c - 2) >> 3] | 1u << ((c - 2) & 7)); }
    api::status_t AllocateRun(uint32_t count, uint32_t* first);
    api::status_t Device(uint64_t offset, void* data, uint64_t length, bool write);
    uint64_t ClusterBytes(uint32_t c) const { return (uint64_t(m_g.heapOffset) << m_ss) + (uint64_t(c - 2) << m_cs); }
    api::status_t WriteChain(uint32_t fatIndex, uint32_t first, uint32_t count, bool chained);
    api::status_t WriteFat(uint32_t fatIndex);
    api::status_t MarkBad(uint32_t fatIndex);
    api::status_t WriteRun(uint32_t first, uint32_t count, const uint8_t* data, uint64_t length);
    void BootRegion(uint8_t* region, bool main, const uint8_t* sector9);

    api::IMemoryManager* m_mm;
    api::IDeviceRWBlock* m_device;
    api::ITime* m_time;
    api::IMessage* m_sink;
    api::ILog* m_log;
    const ExFatFormatOptions* m_options;
    uint32_t m_ss = 9, m_cs = 12, m_sector = 512, m_cluster = 4096, m_fats = 1;
    // m_partition is the real start of the partition in sectors and goes into the boot sector.
    // m_layoutPartition is the value used to align the heap and becomes 0 if the real one is not
    // on a 64 KiB boundary.
    uint64_t m_deviceBytes = 0, m_sectors = 0, m_partition = 0, m_layoutPartition = 0, m_unit = 4ull << 20;
    uint32_t m_eraseBlock = 0;
    bool m_eraseFromOptions = false;
    ExFatGeometry m_g = {};
    uint32_t m_serial = 0;
    uint8_t* m_buffer = nullptr; // the write buffer
    uint64_t m_bufferBytes = 0;
    uint8_t* m_bitmap = nullptr;
    uint64_t m_bitmapBytes = 0;
    uint8_t* m_root = nullptr; // the root's entries, one cluster
    uint32_t m_bitmapFirst[2] = {}, m_bitmapClusters = 0, m_upcaseFirst = 0, m_upcaseClusters = 0, m_rootFirst = 0;
    // Counts the bits set in m_bitmap, bad clusters included; the summary subtracts it to get the
    // available space.
    uint32_t m_used = 0;
    const FsBadArea* m_bad = nullptr;
};

// Offsets and lengths are in bytes. The device call gets the address of the local copy, so the
// caller's offset is not affected.
api::status_t CExFatFormat::Device(uint64_t offset, void* data, uint64_t length, bool write) {
    const api::status_t st = write ? m_device->WriteBytes(&offset, data, length, 0)
                                   : m_device->ReadBytes(&offset, data, length, 0);
    return st ? API_ERR(m_log, st) : api::OK;
}

api::status_t CExFatFormat::Setup(uint16_t sectorSize, uint32_t clusterSize) {
    const uint32_t sector = sectorSize ? sectorSize : m_device->GetSectorSize();
    // A cluster is at least one sector, so a clusterSize of 0 means one sector per cluster. Values
    // that are not powers of two are refused here, before ShiftOf could turn them into 9.
    const uint32_t cluster = clusterSize > sector ? clusterSize : sector;
    if (sector < 512 || (sector & (sector - 1)) || (cluster & (cluster - 1)) || cluster > (32u << 20))
        return API_ERR(m_log, api::ERR_INVALIDARG);
    m_ss = ShiftOf(sector, 32768);
    m_cs = ShiftOf(cluster, 32u << 20);
    if (m_ss > 12) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_sector = 1u << m_ss;
    m_cluster = 1u << m_cs;
    // Large enough for one cluster, which WriteRun needs, and for both boot regions plus one more
    // sector, which Write builds side by side. At 4096 bytes per sector those take 100 KiB.
    m_bufferBytes = m_cluster > (2u << 20) ? m_cluster : (2u << 20);
    m_buffer = static_cast<uint8_t*>(m_mm->Alloc(m_bufferBytes, api::MEM_ZERO));
    if (!m_buffer) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_deviceBytes = m_device->GetSize();
    m_sectors = m_deviceBytes >> m_ss;
    if (m_options) {
        m_fats = m_options->texFat ? 2 : 1;
        m_unit = AllocationUnit(m_options);
        m_partition = m_layoutPartition = m_options->partitionOffset;
        if ((m_partition << m_ss) % (64 << 10)) {
            char hex[24];
            U64ToHex(m_partition << m_ss, hex);
            // With an alignment asked for, a partition start off the 64 KiB grid is an error.
            // Without one it is a warning, and the heap is aligned as if the partition began at 0.
            if (m_options->alignment) {
                SAY("Error: Start of partition 0x%s is not aligned to 64KB. You may be unable to mount the partition on "
                    "some systems.",
                    hex);
                return api::ERR_INVALIDARG;
            }
            SAY("Warning: Start of partition 0x%s is not aligned to 64KB.", hex);
            m_layoutPartition = 0;
        }
        // The option works as a switch: the size recorded as erase block is the allocation unit.
        if (m_options->eraseBlock) {
            m_eraseBlock = uint32_t(m_unit);
            m_eraseFromOptions = true;
        }
    }
    if (!m_eraseFromOptions) {
        // Sector 9 holds the flash parameters of an earlier format, if there was one. Its erase
        // block is taken over, and the alignment unit is raised to it but never lowered.
        if (api::status_t st = Device(9ull << m_ss, m_buffer, m_sector, false)) return st;
        m_eraseBlock = std::memcmp(m_buffer, EXFAT_FLASH_GUID, 16) == 0 ? ExGet32(m_buffer + 16) : 0;
        if (m_eraseBlock > m_unit) m_unit = m_eraseBlock;
    }
    if (!ExFatLayout(m_sectors, m_layoutPartition, m_unit, m_cs, m_fats, m_ss, &m_g)) {
        // Two FATs take more room than one, so a volume too small for them is laid out again with
        // a single FAT. If that fails too, the sizes do not fit the device.
        if (m_fats == 1) return API_ERR(m_log, api::ERR_INVALIDARG);
        m_fats = 1;
        if (!ExFatLayout(m_sectors, m_layoutPartition, m_unit, m_cs, m_fats, m_ss, &m_g))
            return API_ERR(m_log, api::ERR_INVALIDARG);
        SAY("Creating exFAT instead of TexFAT.");
    }
    if (m_options && m_options->idLength) {
        // The heap position on the whole disk. HeapOffset rounds in whole sectors, so an erase
        // block read from the device that is not a multiple of the sector size can leave the heap
        // off the unit.
        const uint64_t heap = (uint64_t(m_g.heapOffset) + m_layoutPartition) << m_ss;
        if (heap % m_unit) {
            char hex[24];
            U64ToHex(heap, hex);
            SAY("Warning: Heap offset 0x%s bytes does not match allocation unit 0x%x.", hex, unsigned(m_unit));
            if (m_options->alignment) return api::ERR_INVALIDARG;
        }
        if (m_options->idLength != 4) return API_ERR(m_log, api::ERR_INVALIDARG);
        m_serial = m_options->serial;
    } else {
        m_serial = NextRandom32(0, m_time);
    }
    m_bitmapBytes = (uint64_t(m_g.clusterCount) + 7) / 8;
    m_bitmap = static_cast<uint8_t*>(m_mm->Alloc(m_bitmapBytes, api::MEM_ZERO));
    m_root = static_cast<uint8_t*>(m_mm->Alloc(m_cluster, api::MEM_ZERO));
    if (!m_bitmap || !m_root) return API_ERR(m_log, api::ERR_NOMEMORY);
    return api::OK;
}

// First fit: the run length starts again at 0 on each used cluster. Looking for 3 clusters with 2
// to 4 free, the run is complete at c = 4 and begins at 4 + 1 - 3 = 2. The clusters are marked at
// once, so the next call cannot get them.
api::status_t CExFatFormat::AllocateRun(uint32_t count, uint32_t* first) {
    uint32_t run = 0;
    for (uint64_t c = 2; c < uint64_t(m_g.clusterCount) + 2; ++c) {
        run = Used(uint32_t(c)) ? 0 : run + 1;
        if (run == count) {
            *first = uint32_t(c + 1 - count);
            for (uint32_t k = 0; k < count; ++k) Use(*first + k);
            m_used += count;
            return api::OK;
        }
    }
    return API_ERR(m_log, api::ERR_FS_NOCLUSTERS);
}

api::status_t CExFatFormat::PlaceRoot(const uint16_t* label, uint32_t labelLength, const FsBadArea* bad) {
    // Bad areas are marked before the first AllocateRun, so that the bitmaps, the upcase table and
    // the root are placed around them. The list ends at an area of length 0, and MarkBad goes
    // through it again later.
    m_bad = bad;
    for (; bad && bad->length; ++bad) {
        const uint64_t heap = uint64_t(m_g.heapOffset) << m_ss;
        const uint64_t end = heap + (uint64_t(m_g.clusterCount) << m_cs);
        // Areas are given in bytes from the volume start and must lie wholly inside the heap;
        // damage in the boot regions or the FATs cannot be avoided by leaving out clusters, so the
        // format is refused.
        if (bad->offset < heap || bad->offset + bad->length > end) return API_ERR(m_log, api::ERR_INVALIDARG);
        // Every cluster the area touches is taken. With 4 KiB clusters, 200 bytes starting 4000
        // bytes into the heap end at byte 4199 and take the first two clusters. The Used test
        // keeps overlapping areas from being counted twice in m_used.
        for (uint64_t c = (bad->offset - heap) >> m_cs; c <= (bad->offset + bad->length - 1 - heap) >> m_cs; ++c)
            if (!Used(uint32_t(c + 2))) {
                Use(uint32_t(c + 2));
                ++m_used;
            }
    }
    uint32_t slot = 0;
    const uint64_t bitmapLength = m_g.clusterCount > 0xFFFFFFF8 ? 0x20000000 : m_bitmapBytes;
    m_bitmapClusters = uint32_t((bitmapLength + m_cluster - 1) >> m_cs);
    // One bitmap for each FAT. The number in the flags byte is what ScanRootEntry uses to tell
    // them apart at mount. Even a 512-byte root cluster has 16 slots, and no more than four are
    // filled.
    for (uint32_t i = 0; i < m_fats; ++i, ++slot) {
        if (api::status_t st = AllocateRun(m_bitmapClusters, &m_bitmapFirst[i])) return st;
        uint8_t* e = m_root + 32 * slot;
        e[0] = EXFAT_ENTRY_BITMAP;
        e[1] = uint8_t(i);
        ExPut32(e + 20, m_bitmapFirst[i]);
        ExPut64(e + 24, bitmapLength);
    }
    m_upcaseClusters = (EXFAT_UPCASE_BYTES + m_cluster - 1) >> m_cs;
    if (api::status_t st = AllocateRun(m_upcaseClusters, &m_upcaseFirst)) return st;
    uint8_t* e = m_root + 32 * slot++;
    e[0] = EXFAT_ENTRY_UPCASE;
    // The checksum is a constant for exactly the bytes BuildExFatUpcaseTable writes; a change to
    // that table needs a new constant as well.
    ExPut32(e + 4, EXFAT_UPCASE_CHECKSUM);
    ExPut32(e + 20, m_upcaseFirst);
    ExPut64(e + 24, EXFAT_UPCASE_BYTES);
    // Without a label no entry is written. m_root was allocated zeroed, so the slot after the last
    // entry has type 0 and ends the directory.
    if (label && labelLength) {
        e = m_root + 32 * slot++;
        const uint32_t n = labelLength < 15 ? labelLength : 15;
        e[0] = EXFAT_ENTRY_LABEL;
        e[1] = uint8_t(n);
        for (uint32_t i = 0; i < n; ++i) ExPut16(e + 2 + 2 * i, label[i]);
    }
    // The root gets one cluster per FAT; the entries go into the last of them.
    return AllocateRun(m_fats, &m_rootFirst);
}

api::status_t CExFatFormat::WriteRun(uint32_t first, uint32_t count, const uint8_t* data, uint64_t length) {
    // One cluster at a time through the write buffer, zero past the data.
    for (uint32_t k = 0; k < count; ++k) {
        std::memset(m_buffer, 0, m_cluster);
        const uint64_t at = uint64_t(k) << m_cs;
        // The test keeps length - at from going below zero in clusters past the data. For 5000
        // bytes in two 4 KiB clusters, the first takes 4096 bytes and the second 904 followed by
        // zeros.
        if (at < length) std::memcpy(m_buffer, data + at, length - at < m_cluster ? length - at : m_cluster);
        if (api::status_t st = Device(ClusterBytes(first + k), m_buffer, m_cluster, true)) return st;
    }
    return api::OK;
}

// Links a contiguous run: each entry names the next cluster and the last one holds the end mark.
// For first = 5 and count = 3 the entries 5, 6 and 7 become 6, 7 and the end mark. WriteFat must
// have run before, since it overwrites the whole FAT.
api::status_t CExFatFormat::WriteChain(uint32_t fatIndex, uint32_t first, uint32_t count, bool) {
    const uint64_t base = (uint64_t(m_g.fatOffset) + uint64_t(fatIndex) * m_g.fatLength) << m_ss;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = uint32_t(count - done < m_bufferBytes / 4 ? count - done : m_bufferBytes / 4);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t c = first + done + k;
            ExPut32(m_buffer + 4 * k, done + k + 1 == count ? EXFAT_END_MARK : c + 1);
        }
        if (api::status_t st = Device(base + 4ull * (first + done), m_buffer, 4ull * n, true)) return st;
        done += n;
    }
    return api::OK;
}

// Clusters of bad areas carry the bad-cluster mark in the FAT, so that a
// checker tells them from lost ones.
api::status_t CExFatFormat::MarkBad(uint32_t fatIndex) {
    const uint64_t base = (uint64_t(m_g.fatOffset) + uint64_t(fatIndex) * m_g.fatLength) << m_ss;
    const uint64_t heap = uint64_t(m_g.heapOffset) << m_ss;
    uint8_t mark[4];
    ExPut32(mark, EXFAT_BAD_CLUSTER);
    // Covers the same clusters as PlaceRoot, which has already checked that the areas lie inside
    // the heap. The + 2 turns a heap index into a cluster number.
    for (const FsBadArea* bad = m_bad; bad && bad->length; ++bad)
        for (uint64_t c = (bad->offset - heap) >> m_cs; c <= (bad->offset + bad->length - 1 - heap) >> m_cs; ++c)
            if (api::status_t st = Device(base + 4 * (c + 2), mark, 4, true)) return st;
    return api::OK;
}

api::status_t CExFatFormat::WriteFat(uint32_t fatIndex) {
    const uint64_t base = (uint64_t(m_g.fatOffset) + uint64_t(fatIndex) * m_g.fatLength) << m_ss;
    const uint64_t total = uint64_t(m_g.fatLength) << m_ss;
    for (uint64_t done = 0; done < total;) {
        // The buffer is cleared in every round, because the first one leaves the two reserved
        // entries in it. All other entries become 0, which means free or not chained.
        std::memset(m_buffer, 0, m_bufferBytes);
        if (done == 0) {
            ExPut32(m_buffer, 0xFFFFFFF8);
            ExPut32(m_buffer + 4, 0xFFFFFFFF);
        }
        const uint64_t n = total - done < m_bufferBytes ? total - done : m_bufferBytes;
        if (api::status_t st = Device(base + done, m_buffer, n, true)) return st;
        done += n;
        if (m_sink) {
            // The position counts on through both FATs, matching the total set in Write. A user
            // break is noticed after each block and leaves the FAT partly written.
            const uint64_t position = uint64_t(fatIndex) * m_g.fatLength + (done >> m_ss);
            m_sink->SetPos(&position);
            if (m_sink->IsBreak(0)) return api::ERR_USERBREAK;
        }
    }
    return api::OK;
}

// Builds the 12 sectors of one boot region in memory: the boot sector, eight extended boot
// sectors, the parameter sector 9, an empty sector 10 and the checksum sector. sector9 must lie
// outside r, which is cleared first.
void CExFatFormat::BootRegion(uint8_t* r, bool main, const uint8_t* sector9) {
    std::memset(r, 0, 12ull * m_sector);
    static const uint8_t kJump[3] = {0xEB, 0x76, 0x90};
    std::memcpy(r, kJump, 3);
    std::memcpy(r + EXFAT_BS_NAME, main && m_options && m_options->bcFat ? "BCFAT   " : "EXFAT   ", 8);
    // The real partition offset is stored, also when the layout was computed with 0.
    ExPut64(r + EXFAT_BS_PARTITION_OFFSET, m_partition);
    ExPut64(r + EXFAT_BS_VOLUME_LENGTH, m_sectors);
    ExPut32(r + EXFAT_BS_FAT_OFFSET, m_g.fatOffset);
    ExPut32(r + EXFAT_BS_FAT_LENGTH, m_g.fatLength);
    ExPut32(r + EXFAT_BS_HEAP_OFFSET, m_g.heapOffset);
    ExPut32(r + EXFAT_BS_CLUSTER_COUNT, m_g.clusterCount);
    ExPut32(r + EXFAT_BS_ROOT_CLUSTER, m_rootFirst);
    ExPut32(r + EXFAT_BS_SERIAL, m_serial);
    ExPut16(r + EXFAT_BS_REVISION, 0x0100);
    r[EXFAT_BS_SECTOR_SHIFT] = uint8_t(m_ss);
    r[EXFAT_BS_CLUSTER_SHIFT] = uint8_t(m_cs - m_ss);
    r[EXFAT_BS_FATS] = uint8_t(m_fats);
    r[111] = 0x80;
    // In the percent-in-use field 0xFF means that the value is not known.
    r[EXFAT_BS_PERCENT] = 0xFF;
    // Fills the boot code area, bytes 120 to 509, with x86 halt instructions.
    std::memset(r + 120, 0xF4, 390);
    r[510] = 0x55;
    r[511] = 0xAA;
    // The extended boot sectors carry their signature at the end of the sector, while the boot
    // sector has it at byte 510 whatever the sector size.
    for (uint32_t s = 1; s < 9; ++s) {
        r[uint64_t(s) * m_sector + m_sector - 2] = 0x55;
        r[uint64_t(s) * m_sector + m_sector - 1] = 0xAA;
    }
    std::memcpy(r + 9ull * m_sector, sector9, m_sector);
    // Covers sectors 0 to 10 and so has to be computed after they are complete. The sum is
    // repeated through the whole of sector 11.
    const uint32_t sum = ExFatBootChecksum(r, 11ull * m_sector);
    for (uint32_t i = 0; i < m_sector; i += 4) ExPut32(r + 11ull * m_sector + i, sum);
}

api::status_t CExFatFormat::Write() {
    if (m_sink) {
        const uint64_t total = uint64_t(m_fats) * m_g.fatLength;
        m_sink->SetTotal(1, &total, m_fats == 2 ? "Creating two FATs" : "Creating File Allocation Table");
    }
    for (uint32_t f = 0; f < m_fats; ++f)
        if (api::status_t st = WriteFat(f)) return st;
    {
        std::memset(m_buffer, 0, 1024);
        // Clears the last 1024 bytes of the device. It is done before the clusters are written, so
        // nothing placed at the end is lost, and a failure here does not fail the format.
        uint64_t at = m_deviceBytes - 1024;
        (void)m_device->WriteBytes(&at, m_buffer, 1024, 0);
    }
    // Chains in every FAT (the second FAT is a copy of the first).
    for (uint32_t f = 0; f < m_fats; ++f) {
        if (api::status_t st = MarkBad(f)) return st;
        for (uint32_t i = 0; i < m_fats; ++i)
            if (api::status_t st = WriteChain(f, m_bitmapFirst[i], m_bitmapClusters, true)) return st;
        if (api::status_t st = WriteChain(f, m_upcaseFirst, m_upcaseClusters, true)) return st;
        if (api::status_t st = WriteChain(f, m_rootFirst, m_fats, true)) return st;
    }
    uint8_t upcase[EXFAT_UPCASE_BYTES];
    BuildExFatUpcaseTable(upcase);
    if (api::status_t st = WriteRun(m_upcaseFirst, m_upcaseClusters, upcase, sizeof upcase)) return st;
    // The root: entries in its last cluster; with two FATs the first is padding.
    if (m_fats == 2) {
        std::memset(m_buffer, 0, m_cluster);
        // Type 0xA1 has the in-use bit set and lies above the critical range, so the scan at mount
        // passes over these entries and reaches the second cluster. A zero type would end the
        // directory there.
        for (uint32_t i = 0; i < m_cluster; i += 32) m_buffer[i] = 0xA1;
        if (api::status_t st = Device(ClusterBytes(m_rootFirst), m_buffer, m_cluster, true)) return st;
    }
    if (api::status_t st = Device(ClusterBytes(m_rootFirst + m_fats - 1), m_root, m_cluster, true)) return st;
    // Each bitmap gets the same contents, which have been final since PlaceRoot made the last
    // allocation.
    for (uint32_t i = 0; i < m_fats; ++i)
        if (api::status_t st = WriteRun(m_bitmapFirst[i], m_bitmapClusters, m_bitmap, m_bitmapBytes)) return st;
    // Boot regions: sector 9 as the device holds it, or the flash parameters.
    const uint64_t regionBytes = 12ull * m_sector;
    // Lies behind both regions in the buffer, so neither BootRegion call clears it. With 512-byte
    // sectors the regions take 12288 bytes and sector 9 follows there.
    uint8_t* sector9 = m_buffer + 2 * regionBytes;
    if (api::status_t st = Device(9ull << m_ss, sector9, m_sector, false)) return st;
    if (m_eraseFromOptions) {
        // If flash parameters are already present, the rest of the sector is kept and just the
        // erase block size is replaced. Otherwise the old contents are cleared first.
        if (std::memcmp(sector9, EXFAT_FLASH_GUID, 16) != 0) {
            std::memset(sector9, 0, m_sector);
            std::memcpy(sector9, EXFAT_FLASH_GUID, 16);
        }
        ExPut32(sector9 + 16, m_eraseBlock);
    }
    BootRegion(m_buffer, true, sector9);
    BootRegion(m_buffer + regionBytes, false, sector9);
    // The boot regions are written after everything they refer to, the main one at sector 0 and
    // the backup at sector 12.
    if (api::status_t st = Device(0, m_buffer, regionBytes, true)) return st;
    if (api::status_t st = Device(regionBytes, m_buffer + regionBytes, regionBytes, true)) return st;
    if (api::status_t st = m_device->Flush()) return API_ERR(m_log, st);

    if (m_fats == 2) SAY("TexFAT format complete.");
    else SAY("exFAT format complete.");
    // The serial is shown in two halves: 0x1234ABCD prints as 1234-ABCD.
    SAY("Serial number       %04X-%04X.", m_serial >> 16, m_serial & 0xFFFF);
    const uint64_t bitmapKb = m_g.clusterCount > 0xFFFFFFF8 ? 0x80000 : (m_bitmapBytes + 1023) / 1024;
    SAY("Bytes per bitmap    %u kBytes.", unsigned(bitmapKb));
    SAY("Bytes per fat       %u kBytes.", unsigned(((uint64_t(m_g.fatLength) << m_ss) + 1023) / 1024));
    if (m_sector == 512) SAY("Bytes per sector    512.");
    else SAY("Bytes per sector    %uK.", m_sector >> 10);
    if (m_cluster == 512) SAY("Bytes per cluster   512.");
    else if (m_cluster > 0xFFFFF) SAY("Bytes per cluster   %uM.", m_cluster >> 20);
    else SAY("Bytes per cluster   %uK.", m_cluster >> 10);
    if (m_eraseBlock) {
        if (m_eraseBlock & (m_eraseBlock - 1)) SAY("OEM erase block     %u (0x%x).", m_eraseBlock, m_eraseBlock);
        else if (m_eraseBlock == 512) SAY("OEM erase block     512.");
        else if (m_eraseBlock > 0xFFFFF) SAY("OEM erase block     %uM.", m_eraseBlock >> 20);
        else SAY("OEM erase block     %uK.", m_eraseBlock >> 10);
    }
    const uint64_t partitionBytes = m_partition << m_ss;
    if (partitionBytes % (1 << 20)) {
        char hex[24];
        U64ToHex(partitionBytes, hex);
        SAY("Partition offset    0x%s bytes.", hex);
    } else if (partitionBytes < (1ull << 52)) {
        // Below 2^52 bytes the number of MiB fits into 32 bits; larger offsets are shown in GB
        // instead.
        SAY("Partition offset    %uM.", unsigned(partitionBytes >> 20));
    } else {
        uint32_t hundredths = 0;
        const uint32_t gb = SizeToGb(&partitionBytes, &hundredths);
        SAY("Partition offset    %u.%02u GB.", gb, hundredths);
    }
    const uint32_t heapBytes = uint32_t(uint64_t(m_g.heapOffset) << m_ss);
    if (heapBytes % (1 << 20) == 0) SAY("Cluster heap offset %uM.", heapBytes >> 20);
    else if (heapBytes % 1024 == 0) SAY("Cluster heap offset %uK.", heapBytes >> 10);
    else SAY("Cluster heap offset %u.", heapBytes);
    uint32_t hundredths = 0;
    const uint64_t total = uint64_t(m_g.clusterCount) << m_cs;
    uint32_t gb = SizeToGb(&total, &hundredths);
    SAY("%u.%02u GB total disk space.", gb, hundredths);
    // What remains after the bitmaps, the upcase table, the root and the clusters of bad areas.
    const uint64_t available = uint64_t(m_g.clusterCount - m_used) << m_cs;
    gb = SizeToGb(&available, &hundredths);
    SAY("%u.%02u GB available.", gb, hundredths);
    return api::OK;
}

} // namespace

api::status_t FormatExFat(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                          api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                          uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                          const FsBadArea* badAreas, const ExFatFormatOptions* options) {
    if (!mm || !device) return API_ERR(log, api::ERR_INVALIDARG);
    CUStr name(mm);
    // The label is converted and checked before the device is touched, so a bad one leaves the old
    // contents intact. Without a label the name stays empty and PlaceRoot writes no label entry.
    if (label && labelLength) {
        if (api::status_t st = name.Assign(labelEncoding, label, int64_t(labelLength), sm)) return API_ERR(log, st);
        if (!ExFatLabelCharsValid(name.GetBuffer(), name.GetLength(), true)) {
            if (sink) sink->Print(1, "Label contains not valid character.");
            return api::ERR_INVALIDARG;
        }
    }
    CExFatFormat format(mm, device, time, sink, log, options);
    api::status_t st = format.Setup(sectorSize, clusterSize);
    if (st == api::OK) st = format.PlaceRoot(name.GetBuffer(), name.GetLength(), badAreas);
    if (st == api::OK) st = format.Write();
    return st;
}

} // namespace VORN
