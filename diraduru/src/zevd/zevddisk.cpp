/*
 * Opens, creates, relinks, queries and closes the disk level of a ZEVD image. The disk record at
 * offset 0 of m_file is held in m_info and used in place through the zdi offsets. Opening and
 * creating both fill m_extents in ascending sector order, with placeholders in the gaps, until the
 * slots cover the whole disk. m_end is the position where the next record is appended, and closing
 * stores it in ALLOC_END. Closing flushes the extents first, then rewrites the disk record with
 * fresh checksums, then closes the extents. Allocation queries and raw block reads ask this disk's
 * extents first and turn to the parent disk for what they do not hold.
 */
#include "api/byteorder.h"
#include "zevd/zevddisk.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imutil.h"

namespace diraduru {

namespace {

// Size of the description record and of the first disk record, the step to which a record with a
// key header is rounded, and the least file space counted per extent when opening.
constexpr uint32_t kUnit = 4096;
constexpr uint32_t kFillerUnit = 16384;
// Images made without a password are keyed with this one; existing images rely on it.
constexpr char kDefaultPassword[] = "Tq7mWx3rLp9sKd2";
constexpr char kRevision[] = "Qmz $Revision: 270730 $";
// Open and create flag: no password is kept and no key is opened or made, though the cipher object
// itself is still created.
constexpr uint32_t kNoKey = 0x10000;

// Divides instead of masking, so the unit need not be a power of two. With a unit of 4096, 4097
// gives 8192, while 4096 and 0 stay as they are.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

bool GoodSector(uint32_t s) { return s == 512 || s == 1024 || s == 2048 || s == 4096; }
// Powers of two from 4 KiB to 16 MiB. b & (b - 1) clears the lowest set bit, so only a power of
// two leaves zero.
bool GoodBlock(uint32_t b) { return b >= 4096 && b <= (16u << 20) && (b & (b - 1)) == 0; }

// "YYYY.MM.DD hh:mm" of 100-ns units since 1601, through 32-bit seconds since 1970.
void TimeText(uint64_t time, char* out, size_t size) {
    const uint32_t t = static_cast<uint32_t>(time / 10000000 - 11644473600ull);
    int64_t days = t / 86400;
    const uint32_t rest = t % 86400;
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day is the
    // last day of a year, and the month lengths follow the 153-days-in-5-months formula below. Day
    // 0 of 1970 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence d 1 and m 1.
    days += 719468;
    const int64_t era = days / 146097;
    const uint32_t doe = static_cast<uint32_t>(days - era * 146097);
    const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint32_t mp = (5 * doy + 2) / 153;
    const uint32_t d = doy - (153 * mp + 2) / 5 + 1;
    const uint32_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 4 * 400 +
    // 1 = 1970 in the example above.
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    std::snprintf(out, size, "%04lld.%02u.%02u %02u:%02u", static_cast<long long>(y), m, d, rest / 3600,
                  rest % 3600 / 60);
}

} // namespace

ImDiskZevd::~ImDiskZevd() {
    if (m_checksum) m_checksum->Release();
}

uint64_t ImDiskZevd::GetExtentSectors(uint32_t index) {
    ImExtent* e = Extent(index);
    return e ? e->GetSectorCount(nullptr) : 0;
}

uint32_t ImDiskZevd::GetSectorSize() { return InfoField32(zdi::SECTOR, 512); }

void ImDiskZevd::GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
    InfoGeometry(zdi::SECTORS, cylinders, heads, sectorsPerTrack);
}

// Fills the area so that CreateInternal can make an image like this one. Both use the same zcp
// offsets, so a field added to one side has to be added to the other.
void ImDiskZevd::GetCreateParams(uint8_t* area, bool) {
    if (!area) return;
    std::memset(area, 0, IM_FORMAT_AREA_SIZE);
    uint8_t* r = area - 8; // offsets count from the record's start
    if (!m_info) {
        ZevdPut32(r, zcp::FLAGS, 2);
        return;
    }
    std::memcpy(r + zcp::ID, m_info + zdi::ID, 16);
    // The record holds all ones for an unlimited part size, the parameters hold 0. CreateInternal
    // turns 0 back into all ones.
    ZevdPut64(r, zcp::MAX_PART, api::GetLe64(m_info, zdi::MAX_PART) == ~0ull ? 0 : api::GetLe64(m_info, zdi::MAX_PART));
    ZevdPut32(r, zcp::SECTOR, api::GetLe32(m_info, zdi::SECTOR));
    ZevdPut32(r, zcp::BLOCK, api::GetLe32(m_info, zdi::BLOCK));
    ZevdPut32(r, zcp::FLAGS, api::GetLe32(m_info, zdi::FLAGS));
    ZevdPut32(r, zcp::MEDIA, api::GetLe32(m_info, zdi::MEDIA));
    ZevdPut64(r, zcp::VALUE, api::GetLe64(m_info, zdi::VALUE));
    ZevdPut32(r, zcp::APP_VERSION, api::GetLe32(m_info, zdi::APP_VERSION));
    std::memcpy(r + zcp::LABEL, m_info + zdi::LABEL, 64);
    ZevdPut32(r, zcp::COMPRESSION, api::GetLe32(m_info, zdi::COMPRESSION));
    ZevdPut32(r, zcp::LEVEL, api::GetLe32(m_info, zdi::LEVEL));
    ZevdPut32(r, zcp::CRYPT, api::GetLe32(m_info, zdi::CRYPT));
}

uint32_t ImDiskZevd::GetFileCount() { return m_extentCount + (m_file ? 1 : 0); }

// Number 0 is the disk's own file when there is one, and the extents follow, shifted by one.
// GetFileCount counts the same way, so the two must change together.
IMultiPartFile* ImDiskZevd::GetFile(uint32_t n) {
    if (m_file) {
        if (n == 0) return m_file;
        --n;
    }
    ImExtent* e = Extent(n);
    return e ? e->GetFile() : nullptr;
}

// The static_cast has no other type check behind it: a nonzero block sector count is what marks a
// slot as an ImExtentZevd. Callers take null to mean a placeholder, an empty slot or an index out
// of range.
ImExtentZevd* ImDiskZevd::ZevdExtent(uint32_t i) const {
    ImExtent* e = Extent(i);
    return e && e->GetBlockSectors() ? static_cast<ImExtentZevd*>(e) : nullptr;
}

// Takes type and level from the record, so both must be in m_info before the call. CreateInternal
// stores them just ahead of it.
api::status_t ImDiskZevd::MakeCompressor() {
    return ImDiskOwnFormat::MakeCompressor(api::GetLe32(m_info, zdi::COMPRESSION), api::GetLe32(m_info, zdi::LEVEL));
}

// Takes a snapshot of pointers and record fields. Compressor, cipher, checksum, password and the
// final sector total must be in place before the first extent is made, since later changes to
// these members do not reach a copy already handed out.
ZevdExtentServices ImDiskZevd::ExtentServices() const {
    return ZevdExtentServices{m_services.fileIo,
                              m_compressor,
                              m_cipher,
                              m_checksum,
                              m_profiler,
                              api::GetLe32(m_info, zdi::COMPRESSION),
                              api::GetLe32(m_info, zdi::LEVEL),
                              api::GetLe32(m_info, zdi::CRYPT),
                              m_password,
                              m_passwordLength,
                              api::GetLe64(m_info, zdi::SECTORS)};
}

// The slot must already exist through SetExtentCount, because nothing here enlarges m_extents.
api::status_t ImDiskZevd::Placeholder(uint32_t slot, uint64_t first, uint64_t sectors) {
    ImExtentDummy* d =
        ImBase::Make<ImExtentDummy>(m_mm, Log(), this, first, sectors, api::GetLe32(m_info, zdi::SECTOR));
    if (!d) return API_ERR(Log(), api::ERR_NOMEMORY);
    m_extents[slot] = d;
    return api::OK;
}

// Appends an extent, with a placeholder before it for any gap.
api::status_t ImDiskZevd::PlaceExtent(uint32_t* slot, uint64_t* covered, ImExtent* extent, uint64_t first,
                                      uint64_t sectors) {
    // The caller has checked that first is not below covered. With covered 0, an extent of 4096
    // sectors at 2048 takes two slots: a placeholder for sectors 0 to 2047, then the extent, and
    // covered becomes 6144.
    api::status_t st = api::OK;
    if (first > *covered) {
        st = SetExtentCount(*slot + 2);
        if (st == api::OK) st = Placeholder((*slot)++, *covered, first - *covered);
    } else {
        st = SetExtentCount(*slot + 1);
    }
    // The extent is closed here on failure, so callers return the status without closing it again.
    if (st != api::OK) {
        (void)extent->Close(true);
        return st;
    }
    m_extents[(*slot)++] = extent;
    *covered = first + sectors;
    return api::OK;
}

api::status_t ImDiskZevd::OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                                       uint32_t passwordLength) {
    api::ILog* log = Log();
    if (!file) return API_ERR(log, api::ERR_INVALIDARG);
    ZevdRecordHead h{};
    uint64_t at = 0, fileSize = 0;
    api::status_t st = file->GetSize(&fileSize);
    if (st != api::OK) return API_ERR(log, st);
    // A file too short for a head, or with another tag or index, is simply not this format. It is
    // turned down without a log entry, unlike a damaged record, which goes through API_ERR.
    if (fileSize < ZEVD_HEAD_SIZE) return api::ERR_UNSUPPORTED;
    st = file->Read(&at, &h, sizeof(h));
    if (st != api::OK) return API_ERR(log, st);
    if (h.tag != ZEVD_TAG_DISK || (h.index != 1 && h.index != 2)) return api::ERR_UNSUPPORTED;
    // These limits come before the allocation: the size read from the file may not exceed the
    // file, and the record must be long enough for the fixed fields read later. The lower bound is
    // tested first, so the subtraction of the head size cannot wrap.
    if (h.recordSize < 2048 || h.dataLength < zdi::DATA || h.recordSize < h.dataLength ||
        h.recordSize > fileSize || h.dataLength > h.recordSize - ZEVD_HEAD_SIZE)
        return API_ERR(log, ERR_IMAGE_INVALID);
    if (!(flags & kNoKey)) {
        st = KeepPassword(password, passwordLength, kDefaultPassword);
        if (st != api::OK) return st;
    }
    m_info = static_cast<uint8_t*>(m_mm->Alloc(h.recordSize, 0));
    if (!m_info) return API_ERR(log, api::ERR_NOMEMORY);
    m_infoSize = h.recordSize;
    st = file->Read(&at, m_info, h.recordSize);
    if (st != api::OK) return API_ERR(log, st);
    if (!m_checksumFactory) return API_ERR(log, ERR_IMAGE_NO_CHECKSUM);
    // The head's index selects the checksum: index 1 asks the factory for 2, index 2 for 8.
    // CreateInternal writes index 2 and creates checksum 8, and that pairing must be kept.
    st = m_checksumFactory->Create(h.index == 1 ? 2 : 8, &m_checksum);
    if (st != api::OK) return API_ERR(log, st);
    // Runs before any field of the record body is used, so the version, sizes and offsets read
    // below come from a record whose checksums match.
    if (!ZevdVerifyRecordChecksums(m_checksum, m_info, m_infoSize, true)) return API_ERR(log, ERR_IMAGE_INVALID);
    const uint32_t version = api::GetLe32(m_info, zdi::VERSION);
    if (version == 0) return API_ERR(log, ERR_IMAGE_BAD_INFO);
    if (version > 2) return api::ERR_UNSUPPORTED;
    if (!GoodSector(api::GetLe32(m_info, zdi::SECTOR)) || !GoodBlock(api::GetLe32(m_info, zdi::BLOCK)))
        return API_ERR(log, ERR_IMAGE_INVALID);

    // The parent path is stored relative to this image, as StoreParentPath writes it, and is
    // resolved here against the image's own path. It is left alone when the file reports no path
    // of its own.
    const auto* parent = reinterpret_cast<const uint16_t*>(m_info + zdi::PARENT_PATH);
    if (parent[0] != 0 && file->GetPartPath(0)) {
        const char* own = file->GetPartPath(0);
        // One UTF-16 unit needs at most three bytes of UTF-8, and a surrogate pair needs four for
        // its two units, so the longest stored path fits with its terminator.
        char text[3 * zdi::PARENT_UNITS + 1];
        const uint32_t n = ImUtf16ToUtf8(parent, zdi::PARENT_UNITS - 1, text, sizeof(text) - 1, true);
        text[n] = '\0';
        const uint32_t size = n + ImStrLen(own) + 2;
        api::CMemBlock resolved(m_mm);
        if (!resolved.Alloc(size + 1)) return API_ERR(log, api::ERR_NOMEMORY);
        char* p = resolved.Get<char>();
        const uint32_t len = ImResolvePath(text, own, p, size, false, '/');
        // The returned length is cut to size before it is used as an index. The block has size + 1
        // bytes, so the terminator stays inside it even if a greater length is reported.
        p[std::min(len, size)] = '\0';
        st = AddParentPath(p);
        if (st != api::OK) return st;
    }
    st = MakeCompressor();
    if (st != api::OK) return st;
    const uint32_t crypt = api::GetLe32(m_info, zdi::CRYPT);
    if (crypt != 0) {
        if (!m_cipherFactory || m_cipherFactory->Create(crypt, &m_cipher) != api::OK)
            return API_ERR(log, ERR_IMAGE_NO_CIPHER);
        const uint32_t keyLength = api::GetLe32(m_info, zdi::KEY_LENGTH);
        if (keyLength && !(flags & kNoKey)) {
            // The key header must lie inside the record just read, as its length comes from the
            // file.
            if (keyLength > m_infoSize - zdi::KEY ||
                m_cipher->OpenKey(m_password, m_passwordLength, m_info + zdi::KEY, keyLength) != api::OK)
                return API_ERR(log, ERR_IMAGE_NO_CIPHER);
        }
    }
    // The extent records follow, possibly after others.
    uint64_t position = h.recordSize;
    // Steps over records such as the description by their size alone, without checking their
    // checksums. A record size of at least one head makes position grow on each turn, so a file
    // with no extent record ends the loop through a failed read.
    for (;;) {
        ZevdRecordHead r{};
        st = file->Read(&position, &r, sizeof(r));
        if (st != api::OK) return API_ERR(log, st);
        if (r.recordSize < ZEVD_HEAD_SIZE || r.recordSize < r.dataLength) return API_ERR(log, ERR_IMAGE_INVALID);
        if (r.tag == ZEVD_TAG_EXTENT) break;
        position += r.recordSize;
    }
    m_mode = IM_MODE_READ_ONLY;
    // Bit 0x200 of the file's mode decides whether the image may be written. CloseInternal tests
    // the same bit in m_mode, and 0x700 contains it too.
    if (file->GetMode() & 0x200) m_mode = (flags & 0x40) ? 0x700 : IM_MODE_READ_WRITE;
    m_flags = flags;
    if (log)
        log->Print(api::LOG_I, 4, "Zevd::OpenInternal flags 0x%x version 0x%x disk_flags 0x%x mode 0x%x\n", flags,
                   version, api::GetLe32(m_info, zdi::FLAGS), m_mode);

    // Set only after the disk record, the cipher and the first extent's position have been
    // accepted. From here on CloseInternal has a file to work on.
    m_file = file;
    m_end = api::GetLe64(m_info, zdi::ALLOC_END);
    const uint32_t count = api::GetLe32(m_info, zdi::EXTENTS);
    // The limit keeps a bad count from driving the loop below: a file of 1 MiB can declare at most
    // 256 extents.
    const uint64_t total = api::GetLe64(m_info, zdi::SECTORS);
    // Every extent has a record of at least one unit in the file.
    if (count == 0 || count > fileSize / kUnit) return API_ERR(log, ERR_IMAGE_INVALID);
    uint32_t slot = 0;
    uint64_t covered = 0;
    for (uint32_t n = 0; n < count; ++n) {
        ImExtentZevd* e = ImBase::Make<ImExtentZevd>(m_mm, log, this, ExtentServices());
        if (!e) return API_ERR(log, api::ERR_NOMEMORY);
        st = e->Open(file, &m_end, &position, n, m_mode, flags);
        // The order and bounds test below compares sectors with total before subtracting, so first
        // plus sectors is never formed and cannot wrap round.
        const uint64_t first = ZevdGet64(e->ExtentInfo(), zei::FIRST);
        const uint64_t sectors = e->GetSectorCount(nullptr);
        // Extents come in order, do not overlap and stay inside the disk.
        if (st == api::OK && (first < covered || sectors > total || first > total - sectors))
            st = API_ERR(log, ERR_IMAGE_INVALID);
        if (st != api::OK) {
            (void)e->Close(true);
            return st;
        }
        st = PlaceExtent(&slot, &covered, e, first, sectors);
        if (st != api::OK) return st;
    }
    // Covers the tail of the disk, so that looking up any sector below the total finds a slot.
    // GetAllocationDeep treats a sector without one as an error.
    if (covered < total) {
        st = SetExtentCount(slot + 1);
        if (st == api::OK) st = Placeholder(slot, covered, total - covered);
        if (st != api::OK) return st;
    }
    return api::OK;
}

// Makes the path relative to this image's own file, so m_file must be open first. m_info is
// changed only after the length check has passed, which leaves the old link whole on failure.
api::status_t ImDiskZevd::StoreParentPath(const char* path) {
    const char* own = m_file ? m_file->GetPartPath(0) : nullptr;
    if (!own) return API_ERR(Log(), api::ERR_INVALIDARG);
    const uint32_t size = 2 * (ImStrLen(path) + ImStrLen(own)) + 8;
    api::CMemBlock text(m_mm);
    if (!text.Alloc(size)) return API_ERR(Log(), api::ERR_NOMEMORY);
    char* r = text.Get<char>();
    r[0] = '.';
    r[1] = '/';
    // Two bytes are taken by the leading "./" and one is kept for the terminator, hence size - 3.
    // The greatest index written below is 2 + size - 3, the last byte of the block.
    const uint32_t n = ImMakeRelativePath(path, own, r + 2, size - 3, false, '/');
    r[2 + std::min(n, size - 3)] = '\0';
    // This first call has no output buffer and only counts the units. A path that would fill the
    // whole field is refused, so a zero unit is left as its end.
    const uint32_t units = ImUtf8ToUtf16(r, 0, nullptr, 0, true);
    if (units >= zdi::PARENT_UNITS) return API_ERR(Log(), api::ERR_INVALIDARG);
    // Clearing the whole field removes the tail of a longer path stored before.
    std::memset(m_info + zdi::PARENT_PATH, 0, 2 * zdi::PARENT_UNITS);
    (void)ImUtf8ToUtf16(r, 0, reinterpret_cast<uint16_t*>(m_info + zdi::PARENT_PATH), units, true);
    return api::OK;
}

// Appends one readable text record at m_end and moves m_end past it. It reads the sizes, types and
// creation time from m_info, so those must be set before the call.
api::status_t ImDiskZevd::WriteDescription() {
    api::CMemBlock rec(m_mm);
    if (!rec.Alloc(kUnit)) return API_ERR(Log(), api::ERR_NOMEMORY);
    auto* r = rec.Get<uint8_t>();
    std::memset(r, 0, kUnit);
    ZevdRecordHead h{ZEVD_TAG_DESCRIPTION, kUnit, 1, 0, 0, 0, 0, 0};
    std::memcpy(r, &h, sizeof(h));
    // Printed as whole GB plus the remaining MB: 5000 MB shows as 4 GB, 904 MB, since 5000 - 4 *
    // 1024 = 904.
    const uint64_t bytes = api::GetLe64(m_info, zdi::SECTORS) * api::GetLe32(m_info, zdi::SECTOR);
    char when[32];
    TimeText(api::GetLe64(m_info, zdi::CREATED), when, sizeof(when));
    const char* path = m_file->GetPartPath(0);
    std::snprintf(reinterpret_cast<char*>(r + 32), kUnit - 32,
                  "\nArchive info version: %u\nDisk size: %llu GB, %llu MB\nBlock size: 0x%08x\nCompression type: "
                  "0x%08x\nCrypt type: 0x%08x\nCreation time_t: %s\nDisk path: %s\n.",
                  api::GetLe32(m_info, zdi::VERSION) % 10, static_cast<unsigned long long>(bytes >> 30),
                  static_cast<unsigned long long>((bytes >> 20) & 0x3FF), api::GetLe32(m_info, zdi::BLOCK),
                  api::GetLe32(m_info, zdi::COMPRESSION), api::GetLe32(m_info, zdi::CRYPT), when,
                  path && m_services.fileIo ? m_services.fileIo->GetPathFromConnection(path) : "");
    const api::status_t st = m_file->Write(&m_end, r, kUnit);
    if (st != api::OK) return API_ERR(Log(), st);
    m_end += kUnit;
    return api::OK;
}

api::status_t ImDiskZevd::CreateInternal(const char* path, uint32_t flags, const char* password,
                                         uint32_t passwordLength, ImageDisk* parent, const char* parentPath,
                                         const ImCreateParams* params) {
    api::ILog* log = Log();
    if (!path || !params || params->sizeInSectors == 0) return API_ERR(log, api::ERR_INVALIDARG);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(params);
    uint64_t total = params->sizeInSectors;
    // The extent table: pairs {first sector, sectors} in ascending order.
    uint32_t pairs = api::GetLe32(p, zcp::EXTENTS);
    const uint64_t* table = nullptr;
    std::memcpy(&table, p + zcp::TABLE, sizeof(table));
    uint64_t whole[2] = {0, total};
    // Without a count the disk becomes one extent over all its sectors, and with a parent the same
    // holds when the table pointer is null. A count without table or parent is an error.
    if (pairs == 0 || (!table && parent)) {
        pairs = 1;
        table = whole;
    } else if (!table) {
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    uint64_t end = 0;
    for (uint32_t i = 0; i < pairs; ++i) {
        const uint64_t first = table[2 * i], sectors = table[2 * i + 1];
        // The pairs must be ascending, not empty, free of overlap and inside the disk. Testing
        // sectors against total first keeps total - sectors from wrapping. Gaps are allowed and
        // become placeholders later.
        if (first < end || sectors == 0 || sectors > total || first > total - sectors)
            return API_ERR(log, api::ERR_INVALIDARG);
        end = first + sectors;
    }

    m_infoSize = kUnit;
    m_info = static_cast<uint8_t*>(m_mm->Alloc(m_infoSize, 0));
    if (!m_info) return API_ERR(log, api::ERR_NOMEMORY);
    std::memset(m_info, 0, m_infoSize);
    uint32_t sector = api::GetLe32(p, zcp::SECTOR), block = api::GetLe32(p, zcp::BLOCK);
    uint64_t maxPart = api::GetLe64(p, zcp::MAX_PART);
    if (sector == 0) sector = 512;
    if (block == 0) block = 524288;
    if (!GoodSector(sector) || !GoodBlock(block)) return API_ERR(log, api::ERR_INVALIDARG);
    // A part limit of 0 means none. Otherwise it must be at least 64 KiB and hold two blocks,
    // which for the default block of 524288 bytes means 1 MiB.
    if (maxPart != 0 && (maxPart < 65536 || maxPart < 2ull * block)) return API_ERR(log, api::ERR_INVALIDARG);
    // The smallest disk is 16384 sectors, or 8 MiB with sectors of 512 bytes.
    if (total <= 16383) return API_ERR(log, api::ERR_INVALIDARG);
    ZevdPut32(m_info, zdi::SECTOR, sector);
    ZevdPut32(m_info, zdi::BLOCK, block);
    ZevdPut64(m_info, zdi::MAX_PART, maxPart == 0 ? ~0ull : maxPart);
    ZevdPut64(m_info, zdi::SECTORS, total);
    ZevdPut64(m_info, zdi::VALUE, api::GetLe64(p, zcp::VALUE));
    ZevdPut32(m_info, zdi::APP_VERSION, api::GetLe32(p, zcp::APP_VERSION));
    ZevdPut32(m_info, zdi::EXTENTS, pairs);
    std::memcpy(m_info + zdi::ID, p + zcp::ID, 16);
    std::memcpy(m_info + zdi::LABEL, p + zcp::LABEL, 64);

    // Checksum and compressor are set up before the file is created, so a failure in either leaves
    // no file behind. The cipher has to wait, as its new key takes the file's modification time.
    if (!m_checksumFactory)
        return API_ERR_FMT(log, ERR_IMAGE_NO_CHECKSUM, "Cannot create a ZEVD image: no checksum service is registered.");
    api::status_t st = m_checksumFactory->Create(8, &m_checksum);
    if (st != api::OK) return API_ERR(log, st);
    ZevdPut32(m_info, zdi::COMPRESSION, api::GetLe32(p, zcp::COMPRESSION));
    ZevdPut32(m_info, zdi::LEVEL, api::GetLe32(p, zcp::LEVEL));
    st = MakeCompressor();
    if (st != api::OK) return st;

    st = CreateImageFile(m_mm, log, m_services.fileIo, path, (flags & 0x2000) ? 0x200000 : 0, &m_file);
    if (st != api::OK) return API_ERR(log, st);
    // Stays set until the end of this method, so that closing after a failed creation deletes the
    // file.
    m_file->SetDeleteOnClose(true);
    uint64_t change = 0, modified = 0;
    (void)m_file->GetTimes(&change, &modified, nullptr);
    if (log) log->Print(api::LOG_T, 6, "md_time 0x%llx\n", static_cast<unsigned long long>(modified));
    // The parent's sector count and sector size replace those of the parameters. StoreParentPath
    // needs the open file, which is why this comes after its creation.
    if (parent) {
        const char* pp = parentPath ? parentPath : parent->GetPartPath(0);
        if (!pp) return API_ERR(log, api::ERR_INVALIDARG);
        st = StoreParentPath(pp);
        if (st != api::OK) return st;
        ImDiskInfo info{};
        parent->GetInfo(&info);
        std::memcpy(m_info + zdi::PARENT_ID, info.uuid, 16);
        total = info.totalSectors;
        ZevdPut64(m_info, zdi::SECTORS, total);
        ZevdPut32(m_info, zdi::SECTOR, info.sectorSize);
        if (!GoodSector(info.sectorSize)) return API_ERR(log, api::ERR_INVALIDARG);
        // The implied single extent follows the parent's size, as table points at this local array
        // and is read again when the extents are made.
        if (table == whole) whole[1] = total;
    }

    const uint32_t crypt = api::GetLe32(p, zcp::CRYPT);
    if (crypt != 0) {
        if (!m_cipherFactory || m_cipherFactory->Create(crypt, &m_cipher) != api::OK)
            return API_ERR(log, ERR_IMAGE_NO_CIPHER);
        if (!(flags & kNoKey)) {
            st = KeepPassword(password, passwordLength, kDefaultPassword);
            if (st != api::OK) return st;
            // A call without a buffer gives the length of the key header. The cap of 1 MiB keeps
            // the size computed below well within 32 bits.
            uint32_t keyLength = 0;
            if (m_cipher->NewKey(m_password, m_passwordLength, 0, static_cast<uint32_t>(modified)) != api::OK ||
                m_cipher->ExportHeader(nullptr, 0, &keyLength) != api::OK || keyLength > (1u << 20))
                return API_ERR(log, ERR_IMAGE_NO_CIPHER);
            const uint32_t size = static_cast<uint32_t>(RoundUp(zdi::DATA + 32 + keyLength, kUnit));
            auto* bigger = static_cast<uint8_t*>(m_mm->Alloc(size, 0));
            if (!bigger) return API_ERR(log, api::ERR_NOMEMORY);
            std::memset(bigger, 0, size);
            // Only the part before the key area is copied, because nothing has been stored beyond
            // it yet. Every later use must go through the new m_info.
            std::memcpy(bigger, m_info, zdi::KEY);
            m_mm->Free(m_info);
            m_info = bigger;
            m_infoSize = size;
            uint32_t written = 0;
            if (m_cipher->ExportHeader(m_info + zdi::KEY, keyLength, &written) != api::OK)
                return API_ERR(log, ERR_IMAGE_NO_CIPHER);
            ZevdPut32(m_info, zdi::KEY_LENGTH, keyLength);
        }
        // With kNoKey the type is still recorded while KEY_LENGTH stays 0, so OpenInternal creates
        // the cipher and skips opening a key.
        ZevdPut32(m_info, zdi::CRYPT, crypt);
    }
    // Only the low four flag bits are taken over. Bit 0x8 together with a cipher adds 0x10000, the
    // value of ZEVD_EXT_CIPHER_HEADER, and the result also goes into every extent's template.
    uint32_t diskFlags = api::GetLe32(p, zcp::FLAGS) & 0xF;
    if ((diskFlags & 0x8) && m_cipher) diskFlags |= 0x10000;
    ZevdPut64(m_info, zdi::CREATED, change);
    ZevdPut32(m_info, zdi::MEDIA, api::GetLe32(p, zcp::MEDIA));
    ZevdPut32(m_info, zdi::FLAGS, diskFlags);
    uint8_t zero[8] = {};
    // An ID whose first eight bytes are zero counts as not given. One equal to the parent's is
    // replaced too, which happens when the parameters were copied from the parent by
    // GetCreateParams, and parent and child would otherwise be indistinguishable by ID.
    if (std::memcmp(m_info + zdi::ID, zero, 8) == 0 || std::memcmp(m_info + zdi::ID, m_info + zdi::PARENT_ID, 16) == 0)
        ImGenerateGuid(change, m_info + zdi::ID);
    // The data length includes the key header, so KEY_LENGTH must be set by now. Head, version and
    // revision are all filled in before the checksums are computed over the record.
    ZevdRecordHead h{ZEVD_TAG_DISK, m_infoSize, 2, 0, zdi::DATA + api::GetLe32(m_info, zdi::KEY_LENGTH), 0, 0, 0};
    std::memcpy(m_info, &h, sizeof(h));
    ZevdPut32(m_info, zdi::VERSION, 2);
    std::memcpy(m_info + zdi::REVISION, kRevision, sizeof(kRevision));
    st = ZevdComputeRecordChecksums(m_checksum, m_info, true);
    if (st != api::OK) return API_ERR(log, st);
    // Invalid until the close writes the record again: an image whose creator
    // never closed it is refused.
    ZevdPut32(m_info, 24, 0xFFFFFFFF);
    // Makes CloseInternal compute the checksums anew and write the record once more, which
    // replaces the invalid word set above.
    m_dirty = true;
    m_flags = flags;
    if (log)
        log->Print(api::LOG_I, 4, "Zevd::CreateInternal flags 0x%x version 0x%x disk_flags 0x%x\n", flags, 2u,
                   diskFlags);
    const uint64_t zeroOffset = 0;
    st = m_file->Write(&zeroOffset, m_info, m_infoSize);
    if (st != api::OK) return API_ERR(log, st);
    // The next record must start exactly where this one ends, since OpenInternal finds each record
    // by adding the size of the one before.
    m_end = m_infoSize;
    st = WriteDescription();
    if (st != api::OK) return st;

    m_mode = IM_MODE_READ_WRITE;
    uint32_t slot = 0;
    uint64_t covered = 0;
    for (uint32_t i = 0; i < pairs; ++i) {
        uint8_t tmpl[zei::SIZE] = {};
        ZevdPut64(tmpl, zei::FIRST, table[2 * i]);
        ZevdPut64(tmpl, zei::LENGTH, table[2 * i + 1]);
        // The number is the extent's index in the table. OpenInternal passes the same running
        // number to each extent it opens.
        ZevdPut32(tmpl, zei::NUMBER, i);
        ZevdPut32(tmpl, zei::SECTOR, api::GetLe32(m_info, zdi::SECTOR));
        ZevdPut32(tmpl, zei::BLOCK, block);
        ZevdPut64(tmpl, zei::MAX_PART, api::GetLe64(m_info, zdi::MAX_PART));
        ZevdPut32(tmpl, zei::FLAGS, diskFlags);
        ZevdPut32(tmpl, zei::PER_PAGE, zea::ENTRIES_PER_PAGE);
        ImExtentZevd* e = ImBase::Make<ImExtentZevd>(m_mm, log, this, ExtentServices());
        if (!e) return API_ERR(log, api::ERR_NOMEMORY);
        st = e->Create(m_file, &m_end, tmpl, flags);
        if (st != api::OK) {
            (void)e->Close(true);
            return st;
        }
        st = PlaceExtent(&slot, &covered, e, table[2 * i], table[2 * i + 1]);
        if (st != api::OK) return st;
    }
    if (covered < total) {
        st = SetExtentCount(slot + 1);
        if (st == api::OK) st = Placeholder(slot, covered, total - covered);
        if (st != api::OK) return st;
    }
    // Made whole: the files stay.
    m_file->SetDeleteOnClose(false);
    // Extents can have files of their own, so the deletion mark is taken off those as well. Any
    // return before this point leaves the marks in place.
    for (uint32_t i = 0; i < m_extentCount; ++i)
        if (IMultiPartFile* f = m_extents[i] ? m_extents[i]->GetFile() : nullptr) f->SetDeleteOnClose(false);
    return api::OK;
}

// Pads the file to a multiple of 16 KiB with one record. m_end is not moved, so the filler lies
// beyond the end kept in ALLOC_END, and a later session appends over it.
api::status_t ImDiskZevd::WriteFiller() {
    const uint32_t rest = static_cast<uint32_t>(m_end % kFillerUnit);
    // With m_end at 20480 the rest is 4096 and the filler takes 12288 bytes, ending at 32768. If
    // what is left of the unit cannot hold a record head, the filler runs on through the next
    // unit. On an exact boundary it is a full unit.
    const uint32_t size = kFillerUnit - rest >= ZEVD_HEAD_SIZE ? kFillerUnit - rest : 2 * kFillerUnit - rest;
    api::CMemBlock rec(m_mm);
    if (!rec.Alloc(size)) return API_ERR(Log(), api::ERR_NOMEMORY);
    auto* r = rec.Get<uint8_t>();
    std::memset(r, 0, size);
    ZevdRecordHead h{ZEVD_TAG_FILLER, size, 1, 0, 0, 0, 0, 0};
    std::memcpy(r, &h, sizeof(h));
    api::status_t st = ZevdComputeRecordChecksums(m_checksum, r, false);
    if (st == api::OK) st = m_file->Write(&m_end, r, size);
    return st == api::OK ? api::OK : API_ERR(Log(), st);
}

// Keeps the first error and still goes on to close the extents and, if asked, the file, so a
// failed flush does not leave them open.
api::status_t ImDiskZevd::CloseInternal(bool closeFile) {
    api::ILog* log = Log();
    api::status_t first = api::OK;
    const bool writable = m_info && m_file && (m_mode & 0x200);
    if (writable) {
        for (uint32_t i = 0; i < m_extentCount && first == api::OK; ++i)
            if (ImExtentZevd* e = ZevdExtent(i); e && e->GetFile()) first = e->Flush(true);
        if (first != api::OK) (void)API_ERR(log, first);
    }
    // Comes after the flush, which may have appended records and moved m_end. A changed end alone
    // is enough to make the record dirty.
    if (m_info && m_end != api::GetLe64(m_info, zdi::ALLOC_END)) {
        ZevdPut64(m_info, zdi::ALLOC_END, m_end);
        m_dirty = true;
    }
    const bool wasDirty = m_dirty;
    // After a failed flush the record is not written, so the one in the file never describes
    // extents that did not reach it. For a newly created image that means it stays invalid.
    if (writable && m_dirty && first == api::OK) {
        uint64_t modified = 0;
        api::status_t st = m_file->GetTimes(nullptr, &modified, nullptr);
        if (st == api::OK) {
            ZevdPut64(m_info, zdi::MODIFIED, modified);
            st = ZevdComputeRecordChecksums(m_checksum, m_info, true);
            const uint64_t zero = 0;
            if (st == api::OK) st = m_file->Write(&zero, m_info, m_infoSize);
        }
        if (st != api::OK) first = API_ERR(log, st);
    }
    const api::status_t closed = CloseExtents(true);
    if (first == api::OK) first = closed;
    // The filler goes last, once the extents are closed, and only when the record was changed and
    // everything before it succeeded.
    if (first == api::OK && wasDirty && writable) {
        const api::status_t st = WriteFiller();
        if (st != api::OK) first = st;
    }
    if (closeFile && m_file) {
        const api::status_t st = m_file->Close();
        if (st != api::OK && first == api::OK) first = API_ERR(log, st);
        m_file = nullptr;
    }
    m_dirty = false;
    return first;
}

// Flushes the extents and stops at the first failure. The disk record is left for CloseInternal to
// write.
api::status_t ImDiskZevd::SaveMetadataInternal() {
    for (uint32_t i = 0; i < m_extentCount; ++i)
        if (ImExtentZevd* e = ZevdExtent(i); e && e->GetFile()) {
            const api::status_t st = e->Flush(false);
            if (st != api::OK) return API_ERR(Log(), st);
        }
    return api::OK;
}

api::status_t ImDiskZevd::SetParentLink(const char* parentPath, ImageDisk* parent) {
    if (!m_info) return API_ERR(Log(), api::ERR_INVALIDARG);
    // With a path but no parent object only the path changes and the stored parent ID stays. A
    // null path clears both.
    if (parentPath) {
        api::status_t st = StoreParentPath(parentPath);
        if (st != api::OK) return st;
        if (parent) {
            ImDiskInfo info{};
            parent->GetInfo(&info);
            std::memcpy(m_info + zdi::PARENT_ID, info.uuid, 16);
        }
    } else {
        std::memset(m_info + zdi::PARENT_PATH, 0, 2 * zdi::PARENT_UNITS);
        std::memset(m_info + zdi::PARENT_ID, 0, 16);
    }
    // Setting and clearing are written alike: the link on disk is what opens next time.
    if (!m_file) {
        // Reached only when clearing, because StoreParentPath fails without an open file.
        m_dirty = true;
        return api::OK;
    }
    api::status_t st = ZevdComputeRecordChecksums(m_checksum, m_info, true);
    const uint64_t zero = 0;
    if (st == api::OK) st = m_file->Write(&zero, m_info, m_infoSize);
    return st == api::OK ? api::OK : API_ERR(Log(), st);
}

void ImDiskZevd::DumpHeader() {
    api::ILog* log = Log();
    if (!log || !m_info) return;
    char id[40], parent[40], label[65];
    // The conversion returns the length of the text and the caller adds the terminator.
    id[ImGuidToString(m_info + zdi::ID, id)] = '\0';
    parent[ImGuidToString(m_info + zdi::PARENT_ID, parent)] = '\0';
    // A label may fill all 64 bytes without a terminator, so it is copied into 65 and ended there
    // before printing.
    std::memcpy(label, m_info + zdi::LABEL, 64);
    label[64] = '\0';
    auto u64 = [&](uint32_t at) { return static_cast<unsigned long long>(api::GetLe64(m_info, at)); };
    log->Print(api::LOG_I, 4, "ZEVD DiskInfo (%u bytes)", 2048u);
    log->Print(api::LOG_I, 4, "Guid:                         %s", id);
    log->Print(api::LOG_I, 4, "ParentGuid:                   %s", parent);
    log->Print(api::LOG_I, 4, "CreationTime:                 0x%016llx", u64(zdi::CREATED));
    log->Print(api::LOG_I, 4, "ModificationTime:             0x%016llx", u64(zdi::MODIFIED));
    log->Print(api::LOG_I, 4, "TotalSectors:                 0x%016llx", u64(zdi::SECTORS));
    log->Print(api::LOG_I, 4, "MaxPartSize:                  0x%016llx", u64(zdi::MAX_PART));
    log->Print(api::LOG_I, 4, "AppVer:                       0x%08x", api::GetLe32(m_info, zdi::APP_VERSION));
    log->Print(api::LOG_I, 4, "Version:                      0x%08x", api::GetLe32(m_info, zdi::VERSION));
    log->Print(api::LOG_I, 4, "Flags:                        0x%08x", api::GetLe32(m_info, zdi::FLAGS));
    log->Print(api::LOG_I, 4, "MediaType:                    0x%08x", api::GetLe32(m_info, zdi::MEDIA));
    log->Print(api::LOG_I, 4, "SectorSize:                   0x%08x", api::GetLe32(m_info, zdi::SECTOR));
    log->Print(api::LOG_I, 4, "BlockSize:                    0x%08x", api::GetLe32(m_info, zdi::BLOCK));
    log->Print(api::LOG_I, 4, "ExtentCount:                  0x%08x", api::GetLe32(m_info, zdi::EXTENTS));
    log->Print(api::LOG_I, 4, "CompressType:                 0x%08x", api::GetLe32(m_info, zdi::COMPRESSION));
    log->Print(api::LOG_I, 4, "CryptType:                    0x%08x", api::GetLe32(m_info, zdi::CRYPT));
    log->Print(api::LOG_I, 4, "Label:                        %s", label);
}

// Finds how far the sectors from first on share one allocation state, adding up pieces from block
// to block and extent to extent. The run may end early, so callers ask again from its end. With
// blocks of 1024 sectors, a start at 1000 and sectors allocated up to 2147, the pieces are 24,
// 1024 and 100, and the run is 1148.
api::status_t ImDiskZevd::GetAllocationDeep(uint64_t first, uint64_t count, uint32_t levels, uint64_t* run,
                                            uint8_t* allocated) {
    api::ILog* log = Log();
    if (!run || !allocated || !m_info) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t total = api::GetLe64(m_info, zdi::SECTORS);
    if (first >= total) return API_ERR(log, api::ERR_INVALIDARG);
    // Requests past the end of the disk are cut, not refused. A count of 0 skips the loop and
    // gives a run of 0, not allocated.
    count = std::min(count, total - first);
    uint64_t found = 0;
    // -1 until the first piece has set the state that all later ones must match.
    int state = -1;
    while (found < count) {
        const uint64_t sector = first + found;
        uint64_t extFirst = 0;
        const uint32_t i = FindExtent(sector, &extFirst);
        if (i >= m_extentCount) return API_ERR(log, api::ERR_INVALIDARG);
        const uint64_t stretch = std::min(count - found, GetExtentSectors(i) - (sector - extFirst));
        ImExtentZevd* e = ZevdExtent(i);
        uint64_t piece = stretch;
        // A placeholder counts as allocated over its whole stretch, and the parent is not asked
        // about it.
        int pieceState = 1;
        bool stop = false;
        if (e) {
            const uint32_t per = e->GetBlockSectors();
            const uint64_t inExtent = sector - extFirst;
            uint32_t r = 0;
            uint8_t a = 0;
            const api::status_t st =
                e->GetStoredRange(inExtent / per, static_cast<uint32_t>(inExtent % per), &r, &a);
            if (st != api::OK) return st;
            piece = std::min<uint64_t>(r, stretch);
            // A piece of zero sectors would never advance found and the loop would not end.
            if (piece == 0) return API_ERR(log, ERR_IMAGE_INVALID);
            pieceState = a ? 1 : 0;
            ImageDisk* parent = GetParent();
            // Sectors not stored here take their state from the parent, as long as levels remain.
            // Each step down passes levels - 1, which bounds the depth of the recursion, and
            // levels of 0 reports this image alone.
            if (!a && levels && parent) {
                uint64_t pr = 0;
                uint8_t pa = 0;
                api::status_t pst;
                if (parent->GetVendorId() == IM_VENDOR_ZEVD) {
                    pst = static_cast<ImDiskZevd*>(parent)->GetAllocationDeep(sector, piece, levels - 1, &pr, &pa);
                } else {
                    uint32_t a32 = 0;
                    pst = parent->GetAllocation(sector, piece, levels - 1, &pr, &a32);
                    pa = a32 ? 1 : 0;
                }
                if (pst != api::OK) return pst;
                // The parent's answer covers fewer sectors than the piece, so the state is known
                // only that far. The piece is cut to it and the run stops there. An answer of 0
                // leaves the piece at its full length.
                if (pr && pr < piece) {
                    piece = pr;
                    stop = true;
                }
                pieceState = pa ? 1 : 0;
            }
            if (piece < r) stop = true; // ends inside its block
        }
        if (state < 0) state = pieceState;
        // A piece in another state ends the run before it is added, so found holds only sectors of
        // the first state.
        if (pieceState != state) break;
        found += piece;
        if (stop || piece < stretch) {
            if (!e || stop) break;
        }
    }
    *run = found;
    *allocated = static_cast<uint8_t>(state > 0 ? 1 : 0);
    return api::OK;
}

api::status_t ImDiskZevd::ReadRawBlockChain(uint32_t extent, uint64_t block, void* buffer, uint32_t capacity,
                                            uint32_t* bytes) {
    ImExtentZevd* e = ZevdExtent(extent);
    if (!e) return API_ERR(Log(), api::ERR_INVALIDARG);
    const api::status_t st = e->ReadRawBlock(block, buffer, capacity, bytes);
    // Only ERR_NOMATCH, a block not stored here, leads on to the parent. Success and real errors
    // are returned at once.
    if (st != api::ERR_NOMATCH) return st;
    ImageDisk* parent = GetParent();
    if (!parent) return api::ERR_NOMATCH;
    // This test must come before the cast below, as a parent can be of another format. The same
    // extent and block numbers are used there, so parent and child must be divided alike.
    if (parent->GetVendorId() != IM_VENDOR_ZEVD) return API_ERR(Log(), api::ERR_INVALIDARG);
    return static_cast<ImDiskZevd*>(parent)->ReadRawBlockChain(extent, block, buffer, capacity, bytes);
}

api::status_t ImDiskZevd::ControlInternal(uint32_t code, const void* input, uint64_t inputSize, void* output,
                                          uint64_t outputSize, uint64_t* returned) {
    api::ILog* log = Log();
    uint64_t local = 0;
    // Lets the cases below store the count without testing for null each time.
    if (!returned) returned = &local;
    *returned = 0;
    switch (code) {
    case IM_CONTROL_QUERY:
        if (!input || inputSize < 4) return API_ERR(log, api::ERR_INVALIDARG);
        return api::OK;
    // Input is the extent index at 0 and the block number at 8. The result starts at 2 and is
    // handed back even if the check itself returns an error, since its status is not passed on.
    case ZEVD_CONTROL_CHECK: {
        if (!input || inputSize < 16 || !output || outputSize < 4) return API_ERR(log, api::ERR_INVALIDARG);
        ImExtentZevd* e = ZevdExtent(api::GetLe32(input, 0));
        if (!e) return API_ERR(log, api::ERR_INVALIDARG);
        uint32_t result = 2;
        (void)e->CheckBlock(api::GetLe64(input, 8), &result);
        std::memcpy(output, &result, 4);
        *returned = 4;
        return api::OK;
    }
    // Input is the first sector at 0, the count at 8 and the parent levels at 16. Output is the
    // run in the first eight bytes and the state in the ninth, with the other seven zeroed.
    case ZEVD_CONTROL_ALLOCATION: {
        if (!input || inputSize < 24 || !output || outputSize < 16) return API_ERR(log, api::ERR_INVALIDARG);
        uint64_t run = 0;
        uint8_t allocated = 0;
        const api::status_t st = GetAllocationDeep(api::GetLe64(input, 0), api::GetLe64(input, 8), api::GetLe32(input, 16), &run, &allocated);
        if (st != api::OK) return st;
        std::memset(output, 0, 16);
        std::memcpy(output, &run, 8);
        static_cast<uint8_t*>(output)[8] = allocated;
        *returned = 16;
        return api::OK;
    }
    // Uses the same input layout as the check. An output size beyond 32 bits is cut to the largest
    // capacity the read can take.
    case ZEVD_CONTROL_RAW_READ: {
        if (!input || inputSize < 16 || !output || outputSize < 4) return API_ERR(log, api::ERR_INVALIDARG);
        uint32_t bytes = 0;
        const api::status_t st = ReadRawBlockChain(api::GetLe32(input, 0), api::GetLe64(input, 8), output,
                                                   static_cast<uint32_t>(std::min<uint64_t>(outputSize, ~0u)), &bytes);
        if (st != api::OK) return st;
        *returned = bytes;
        return api::OK;
    }
    // Allowed only on a disk made of a single real extent, with no placeholder, because the input
    // names no extent. Here returned carries the slot the block was given and not a byte count.
    case ZEVD_CONTROL_RAW_PUT: {
        if (!input || inputSize < 96 || inputSize > ~0u) return API_ERR(log, api::ERR_INVALIDARG);
        uint32_t zevdExtents = 0;
        ImExtentZevd* only = nullptr;
        for (uint32_t i = 0; i < m_extentCount; ++i)
            if (ImExtentZevd* e = ZevdExtent(i)) {
                ++zevdExtents;
                only = e;
            }
        if (zevdExtents != 1 || m_extentCount != 1) return api::ERR_UNSUPPORTED;
        uint32_t slot = 0;
        const api::status_t st = only->PutRawBlock(input, static_cast<uint32_t>(inputSize), &slot);
        if (st != api::OK) return st;
        *returned = slot;
        return api::OK;
    }
    default:
        return api::ERR_UNSUPPORTED;
    }
}

} // namespace diraduru
