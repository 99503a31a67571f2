// The Linux swap volume: header recognition, volume information, control
// codes and header rewrites, and its empty root directory.
#include <cstring>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/lswap.h"
#include "fslib/volume.h"

namespace VORN {

namespace {

// Bits count from the lowest of each byte: page 10 is mask 0x04 in byte 1. A set bit means a
// usable page.
bool BitSet(const uint8_t* map, uint32_t bit) { return map[bit / 8] & (1u << (bit % 8)); }
void SetBit(uint8_t* map, uint32_t bit) { map[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }
void ClearBit(uint8_t* map, uint32_t bit) { map[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8))); }

} // namespace

api::status_t RecognizeLSwapHeader(const uint8_t* page, uint32_t pageSize, api::ILog* log, int32_t* version,
                                   uint32_t* pages, uint32_t* bad) {
    *version = -1;
    *pages = 0;
    *bad = 0;
    // Both layouts keep their signature in the last bytes of the header page, so it also tells
    // which layout the rest of the page has.
    const uint8_t* signature = page + pageSize - LSWAP_SIGNATURE_SIZE;
    if (std::memcmp(signature, LSWAP_SIGNATURE_V0, LSWAP_SIGNATURE_SIZE) == 0) {
        *version = 0;
        // The highest usable page gives the count; unusable pages below it are bad.
        bool found = false;
        // The signature takes the last 80 bits of the page, so in a 4096-byte page the highest map
        // bit is 32768 - 81 = 32687. Bit 0 is the header page and is not looked at. If page 99 is
        // the highest usable one and page 40 is not usable, the count is 100 with 1 bad.
        for (uint32_t bit = pageSize * 8 - 81; bit >= 1; --bit) {
            const bool usable = BitSet(page, bit);
            if (!found) {
                if (usable) {
                    *pages = bit + 1;
                    found = true;
                }
            } else if (!usable) {
                ++*bad;
            }
        }
    } else if (std::memcmp(signature, LSWAP_SIGNATURE_V1, LSWAP_SIGNATURE_SIZE) == 0) {
        *version = static_cast<int32_t>(api::GetLe32(page, LSWAP_OFF_VERSION));
        *pages = api::GetLe32(page, LSWAP_OFF_LAST_PAGE) + 1;
        *bad = api::GetLe32(page, LSWAP_OFF_BAD_COUNT);
    } else {
        // Without a known signature the outputs keep their start values: version -1 and no pages.
        return api::ERR_NOTRECOGNIZED;
    }
    if (log) log->Print(api::LOG_I, 4, "LSwap v%d pages=0x%x bad=0x%x", *version, *pages, *bad);
    return api::OK;
}

// --- the volume ---------------------------------------------------------------------------------

CFileSystem* CreateLSwapFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log) {
    return CFileSystem::New<CLSwapFileSystem>(mm, sm, time, log);
}

// Version -1 stands for no recognized header; Init fills in the rest.
CLSwapFileSystem::CLSwapFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log)
    : CFileSystem(mm, sm, time, log), m_version(-1), m_pageSize(LSWAP_PAGE_SIZE), m_pages(0), m_bad(0),
      m_header(nullptr), m_dirty(0) {
    if (m_log) m_log->Print(api::LOG_T, 6, "CLSwapFileSystem::CLSwapFileSystem");
}

CLSwapFileSystem::~CLSwapFileSystem() {
    if (m_log) m_log->Print(api::LOG_T, 6, "CLSwapFileSystem::~CLSwapFileSystem");
    if (m_header) m_memMgr->Free(m_header);
    m_header = nullptr;
}

void CLSwapFileSystem::Destroy() { Delete(this); }

// Stores the devices, reads the header page and takes version and page counts from it. It may run
// more than once on the same object, which is why it resets the version and the dirty flag and
// frees an earlier header.
api::status_t CLSwapFileSystem::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                                     uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    if (m_log)
        m_log->Print(api::LOG_M, 2, "CLSwapFileSystem::Init rw=%p sect=%d", static_cast<void*>(devices),
                     devices && devices[0] ? static_cast<int>(devices[0]->GetSectorSize()) : 0);
    if (!devices) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = StoreDevices(devices, count, options)) return API_ERR(m_log, st);
    m_version = -1;
    m_dirty = 0;

    if (m_header) m_memMgr->Free(m_header);
    m_header = static_cast<uint8_t*>(m_memMgr->Alloc(m_pageSize, 0));
    if (!m_header) return API_ERR(m_log, api::ERR_NOMEMORY);
    // A device smaller than the header page holds no swap area.
    if (m_device->GetSize() < m_pageSize) return api::ERR_NOTRECOGNIZED;
    const uint64_t zero = 0;
    if (api::status_t st = m_device->ReadBytes(&zero, m_header, m_pageSize, 0)) {
        // After a failed read the buffer is dropped, so the null tests in other methods report the
        // volume as not mounted.
        m_memMgr->Free(m_header);
        m_header = nullptr;
        return st;
    }
    if (api::status_t st = RecognizeLSwapHeader(m_header, m_pageSize, m_log, &m_version, &m_pages, &m_bad))
        return st;

    // The root holds no volume data, so one made by an earlier Init is kept.
    if (!m_root) {
        m_root = New<CDummyDir>(m_memMgr);
        if (!m_root) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    return api::OK;
}

// Runs Init again on the stored devices. The header is read anew, and a change that has not
// reached the disk is lost.
api::status_t CLSwapFileSystem::ReInit(uint64_t options, uint64_t* outFlags) {
    return Init(m_devices, m_deviceCount, options, outFlags);
}

// The header page is the only thing this volume writes, at offset 0.
api::status_t CLSwapFileSystem::Flush(uint32_t) {
    if (!m_dirty) return api::OK;
    if (!m_header || !m_device) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    const uint64_t zero = 0;
    const api::status_t st = m_device->WriteBytes(&zero, m_header, m_pageSize, 0);
    // The flag stays set when the write fails, so a later Flush tries again.
    if (st == api::OK) m_dirty = 0;
    return st;
}

// Goes by the signature and not by m_version, because the version of the other layout is a number
// read from the page. Without a header the answer is false.
bool CLSwapFileSystem::IsBitmapLayout() const {
    return m_header &&
           std::memcmp(m_header + m_pageSize - LSWAP_SIGNATURE_SIZE, LSWAP_SIGNATURE_V0, LSWAP_SIGNATURE_SIZE) == 0;
}

uint32_t CLSwapFileSystem::MaxPages() const { return IsBitmapLayout() ? LSWAP_MAX_PAGES_V0 : LSWAP_MAX_PAGES_V1; }

// The bad-page list never reaches past the header page, whatever its count says.
uint32_t CLSwapFileSystem::ListedBadPages() const {
    // Needs m_header to be set. The cap also bounds the loops in SetPages, GetBadPageRuns and
    // SetBadPageRuns that walk the list.
    const uint32_t n = api::GetLe32(m_header, LSWAP_OFF_BAD_COUNT);
    return n < LSWAP_MAX_BAD ? n : LSWAP_MAX_BAD;
}

// Each output is optional. The bitmap layout has neither UUID nor label, so its serial is all
// zeros and its label empty.
api::status_t CLSwapFileSystem::GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                                              uint32_t* clusterSize, void* serial, uint64_t serialSize,
                                              uint64_t* serialLength, uint8_t labelEncoding, void* label,
                                              uint64_t labelSize, uint32_t*, uint32_t* sectorSize) {
    if (!m_header) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (clusterSize) *clusterSize = m_pageSize;
    if (sectorSize) *sectorSize = m_device ? m_device->GetSectorSize() : 0;
    const bool bitmap = IsBitmapLayout();
    // The header stores the last page number, so the count is one more; adding in 64 bits keeps
    // the highest number from wrapping to 0.
    const uint64_t total = bitmap ? m_pages : uint64_t{api::GetLe32(m_header, LSWAP_OFF_LAST_PAGE)} + 1;
    if (totalClusters) *totalClusters = total;
    // The header page is the one page that is not free. Bad pages are not subtracted.
    if (freeClusters) *freeClusters = total ? total - 1 : 0;

    if (serial && serialSize) {
        auto* out = static_cast<uint8_t*>(serial);
        std::memset(out, 0, serialSize);
        if (bitmap) {
            if (serialLength) *serialLength = serialSize < 8 ? serialSize : 8;
        } else {
            // The UUID's leading bytes, last one first.
            const uint64_t n = serialSize < 16 ? serialSize : 16;
            // With room for 8 bytes, out[0] is UUID byte 7 and out[7] is UUID byte 0. Bytes beyond
            // 16 stay zero from the memset, yet the reported length is that of the whole buffer.
            for (uint64_t i = 0; i < n; ++i) out[i] = m_header[LSWAP_OFF_UUID + n - 1 - i];
            if (serialLength) *serialLength = serialSize;
        }
    }
    if (label && labelSize) {
        // Label characters are written as 16-bit or 8-bit units, each taken from one header byte
        // without conversion.
        const uint32_t unit = FsNameUnitSize(labelEncoding) == 2 ? 2 : 1;
        uint64_t n = 0;
        if (!bitmap) {
            const uint8_t* text = m_header + LSWAP_OFF_LABEL;
            // labelSize counts units, and one is kept for the terminator: a size of 8 leaves room
            // for 7 characters. The label on disk may fill all 16 bytes without a zero, hence the
            // second limit.
            const uint64_t limit = labelSize - 1 < 16 ? labelSize - 1 : 16;
            while (n < limit && text[n]) {
                if (unit == 2)
                    static_cast<uint16_t*>(label)[n] = text[n];
                else
                    static_cast<uint8_t*>(label)[n] = text[n];
                ++n;
            }
        }
        if (unit == 2)
            static_cast<uint16_t*>(label)[n] = 0;
        else
            static_cast<uint8_t*>(label)[n] = 0;
    }
    return api::OK;
}

api::status_t CLSwapFileSystem::SetVolumeInfo(const void*, uint64_t, uint8_t, const void*, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

// The version picks the name, so an unrecognized volume and one with any other version number both
// get dashes.
const char* CLSwapFileSystem::GetFsName() {
    if (m_version == 0) return "lswap";
    if (m_version == 1) return "lswap2";
    return "----";
}

api::status_t CLSwapFileSystem::GetVolumeInformation(FsVolumeInformation* info) {
    if (!info) return api::ERR_INVALIDARG;
    std::memset(info, 0, sizeof(*info));
    // One byte less than the field is copied, and the memset before it leaves that last byte as
    // the terminator.
    std::strncpy(info->fsName, GetFsName(), sizeof(info->fsName) - 1);
    info->flags = FS_VOLINFO_READONLY;
    if (m_header && !IsBitmapLayout()) {
        // Label and ID are raw header bytes: all 16 label bytes, which need not end in a zero, and
        // the first 8 of the UUID in disk order, unlike the reversed serial of GetVolumeInfo.
        std::memcpy(info->label, m_header + LSWAP_OFF_LABEL, 16);
        std::memcpy(&info->volumeId, m_header + LSWAP_OFF_UUID, 8);
    }
    return api::OK;
}

// The upper limit depends on the layout, so it can only be trusted to fit this volume once Init
// has read the header.
uint64_t CLSwapFileSystem::GetMaxSize() const { return uint64_t{MaxPages()} * m_pageSize; }

uint64_t CLSwapFileSystem::GetMinSize() const { return uint64_t{LSWAP_MIN_PAGES} * m_pageSize; }

// A size that is not a whole number of pages is rounded down, and one above the layout's limit is
// cut to that limit. A size below the minimum is left for SetPages to refuse.
api::status_t CLSwapFileSystem::Extend(const LSwapExtendInput* input) {
    if (!input) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t wanted = input->newSize / m_pageSize;
    // Compared in 64 bits before narrowing, so a huge size can't wrap into a small page count.
    const uint32_t pages = wanted < MaxPages() ? static_cast<uint32_t>(wanted) : MaxPages();
    if (input->sink) input->sink->Print(api::MSG_PRINT_RESULT, "Extend LSwap from 0x%x to 0x%x pages.", m_pages, pages);
    return SetPages(pages);
}

// Unlike Extend, it raises a size that is too small to the minimum, so a request for 0 bytes gives
// the smallest area allowed.
api::status_t CLSwapFileSystem::Shrink(const LSwapShrinkInput* input) {
    if (!input) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t wanted = input->newSize / m_pageSize;
    if (wanted < LSWAP_MIN_PAGES) wanted = LSWAP_MIN_PAGES;
    const uint32_t pages = wanted < MaxPages() ? static_cast<uint32_t>(wanted) : MaxPages();
    if (input->sink) input->sink->Print(api::MSG_PRINT_RESULT, "Shrink LSwap from 0x%x to 0x%x pages.", m_pages, pages);
    return SetPages(pages);
}

// Builds the new header in a separate zeroed page while the old one is still there to copy from,
// then swaps the two and writes the result. An early error leaves the old header in place.
api::status_t CLSwapFileSystem::SetPages(uint32_t pages) {
    if (!m_header) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    if (pages < LSWAP_MIN_PAGES || pages > MaxPages()) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* page = static_cast<uint8_t*>(m_memMgr->Alloc(m_pageSize, api::MEM_ZERO));
    if (!page) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t* signature = page + m_pageSize - LSWAP_SIGNATURE_SIZE;
    if (IsBitmapLayout()) {
        std::memcpy(signature, LSWAP_SIGNATURE_V0, LSWAP_SIGNATURE_SIZE);
        for (uint32_t p = 0; p < pages; ++p) SetBit(page, p);
        // Clears bit 0 and keeps bits 1 to 7 set: the header page itself is not usable.
        page[0] = 0xFE;
        // Pages that were unusable stay so.
        const uint32_t kept = pages < m_pages ? pages : m_pages;
        for (uint32_t p = 1; p < kept; ++p)
            if (!BitSet(m_header, p)) ClearBit(page, p);
    } else {
        std::memcpy(signature, LSWAP_SIGNATURE_V1, LSWAP_SIGNATURE_SIZE);
        api::PutLe32(page, LSWAP_OFF_VERSION, static_cast<uint32_t>(m_version));
        // The reverse of the count made when reading: 100 pages are stored as last page 99.
        api::PutLe32(page, LSWAP_OFF_LAST_PAGE, pages - 1);
        std::memcpy(page + LSWAP_OFF_UUID, m_header + LSWAP_OFF_UUID, 16);
        std::memcpy(page + LSWAP_OFF_LABEL, m_header + LSWAP_OFF_LABEL, 16);
        const uint32_t listed = ListedBadPages();
        uint32_t kept = 0;
        for (uint32_t i = 0; i < listed; ++i) {
            const uint32_t bad = api::GetLe32(m_header, LSWAP_OFF_BAD_LIST + 4 * i);
            // Bad pages past the new end are dropped and the rest move up without gaps. A list of
            // 5, 90, 20 cut to 50 pages becomes 5, 20 with a count of 2.
            if (bad < pages) api::PutLe32(page, LSWAP_OFF_BAD_LIST + 4 * kept++, bad);
        }
        api::PutLe32(page, LSWAP_OFF_BAD_COUNT, kept);
        // The boot area in front of the header fields is not part of the swap data, so it is
        // carried over unchanged.
        std::memcpy(page, m_header, LSWAP_BOOT_SIZE);
        m_pages = pages;
        m_bad = kept;
    }
    m_memMgr->Free(m_header);
    // The new page replaces the old one before the write. If the write fails, memory already has
    // the new header and the dirty flag keeps it due for the next Flush.
    m_header = page;
    m_dirty = 1;
    return Flush(0);
}

// Runs of u32 first page and u32 length after a u32 count.
api::status_t CLSwapFileSystem::GetBadPageRuns(void* output, uint64_t outputSize, uint64_t* returned) {
    // 12 bytes hold the count and one run, the smallest useful answer.
    if (!output || outputSize < 12) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_header) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    auto* out = static_cast<uint8_t*>(output);
    const uint64_t capacity = (outputSize - 4) / 8;
    uint32_t total = 0;
    uint64_t written = 0;
    // Runs that don't fit are still counted. With 20 bytes of output and 3 runs, 2 are written,
    // the count says 3 and the result is ERR_MOREDATA, so the caller can work out the size it
    // needs: 4 + 8 * 3 = 28.
    auto add = [&](uint32_t first, uint32_t length) {
        if (written < capacity) {
            api::PutLe32(out, 4 + 8 * written, first);
            api::PutLe32(out, 8 + 8 * written, length);
            ++written;
        }
        ++total;
    };
    if (IsBitmapLayout()) {
        // Neighbouring unusable pages are joined: bad pages 7, 8 and 9 give the single run (7, 3).
        // Page 0 is skipped, as its bit is clear only because it holds the header.
        for (uint32_t p = 1; p < m_pages;) {
            if (BitSet(m_header, p)) {
                ++p;
                continue;
            }
            const uint32_t first = p;
            while (p < m_pages && !BitSet(m_header, p)) ++p;
            add(first, p - first);
        }
    } else {
        const uint32_t listed = ListedBadPages();
        // The list layout gives one run of length 1 per entry, in stored order and without joining
        // neighbours.
        for (uint32_t i = 0; i < listed; ++i) add(api::GetLe32(m_header, LSWAP_OFF_BAD_LIST + 4 * i), 1);
    }
    api::PutLe32(out, 0, total);
    if (returned) *returned = 4 + 8 * written;
    return written < total ? api::ERR_MOREDATA : api::OK;
}

// Takes the format GetBadPageRuns writes. The runs replace the old set of bad pages, so a page not
// named in the input becomes usable again.
api::status_t CLSwapFileSystem::SetBadPageRuns(const void* input, uint64_t inputSize) {
    if (!input || inputSize < 12) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_header) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    auto* in = static_cast<const uint8_t*>(input);
    uint64_t runs = api::GetLe32(in, 0);
    if (runs > (inputSize - 4) / 8) runs = (inputSize - 4) / 8; // only what the input holds
    if (IsBitmapLayout()) {
        // Starts with every page usable except the header page, whose bit is left alone, and then
        // clears the pages named by the runs.
        for (uint32_t p = 1; p < m_pages; ++p) SetBit(m_header, p);
        for (uint64_t r = 0; r < runs; ++r) {
            // First page and length are added in 64 bits, so a long run can't wrap around. The
            // loop below cuts it at the end of the area.
            const uint64_t first = api::GetLe32(in, 4 + 8 * r), end = first + api::GetLe32(in, 8 + 8 * r);
            for (uint64_t p = first; p < end && p < m_pages; ++p) ClearBit(m_header, static_cast<uint32_t>(p));
        }
        m_bad = 0;
        // Counted from the finished map, as overlapping runs would be counted twice if their
        // lengths were added up.
        for (uint32_t p = 1; p < m_pages; ++p) m_bad += BitSet(m_header, p) ? 0 : 1;
    } else {
        // The old count is needed after the new list is written, to know how many old entries
        // remain behind it.
        const uint32_t before = ListedBadPages();
        uint32_t listed = 0;
        for (uint64_t r = 0; r < runs; ++r) {
            const uint64_t first = api::GetLe32(in, 4 + 8 * r), end = first + api::GetLe32(in, 8 + 8 * r);
            // Each page of a run takes an entry of its own: (7, 3) is stored as 7, 8, 9. Pages
            // beyond LSWAP_MAX_BAD entries are left out.
            for (uint64_t p = first; p < end && p < m_pages && listed < LSWAP_MAX_BAD; ++p)
                api::PutLe32(m_header, LSWAP_OFF_BAD_LIST + 4 * listed++, static_cast<uint32_t>(p));
        }
        // If 5 pages were listed and 2 are now, entries 2 to 4 are zeroed so that no old numbers
        // stay in the header page.
        for (uint32_t i = listed; i < before; ++i) api::PutLe32(m_header, LSWAP_OFF_BAD_LIST + 4 * i, 0);
        api::PutLe32(m_header, LSWAP_OFF_BAD_COUNT, listed);
        m_bad = listed;
    }
    m_dirty = 1;
    return Flush(0);
}

api::status_t CLSwapFileSystem::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                          uint64_t outputSize, uint64_t* returned) {
    // Set to 0 first, so each error path that writes no output reports an empty answer.
    if (returned) *returned = 0;
    // Shared by the codes that return one number, as 8 little-endian bytes.
    auto answer64 = [&](uint64_t value) -> api::status_t {
        if (!output || outputSize < 8) return API_ERR(m_log, api::ERR_INVALIDARG);
        api::PutLe64(output, value);
        if (returned) *returned = 8;
        return api::OK;
    };
    switch (code) {
    case FSCTL_FS_TYPE: return answer64(FS_TYPE_LSWAP);
    case FSCTL_VOLUME_BITMAP: {
        if (!input || inputSize < 4 || !output || outputSize < 8) return API_ERR(m_log, api::ERR_INVALIDARG);
        const uint32_t first = api::GetLe32(static_cast<const uint8_t*>(input), 0);
        // A start equal to the page count is accepted and can give an answer with no map bytes.
        if (first > m_pages) return API_ERR(m_log, api::ERR_INVALIDARG);
        auto* out = static_cast<uint8_t*>(output);
        // The map begins on a byte boundary, so the start is rounded down to a multiple of 8:
        // asking from page 13 gives a map whose bit 0 is page 8. The caller must use the start
        // written to the output, not its own.
        const uint32_t start = first & ~7u, pages = m_pages - start;
        api::PutLe32(out, 0, start);
        api::PutLe32(out, 4, pages);
        if (returned) *returned = 8;
        // With 100 pages and start 8, the remaining 92 pages take (92 + 7) / 8 = 12 map bytes
        // after the 8-byte head.
        const uint64_t bytes = (uint64_t{pages} + 7) / 8, room = outputSize - 8;
        // The head is already written, so the caller learns the page count even with no room for
        // the map.
        if (room == 0) return api::ERR_BUFFERTOOSMALL;
        const uint64_t n = bytes < room ? bytes : room;
        // All pages but the header page are reported as free, bad ones included, since this map
        // shows use and not condition.
        std::memset(out + 8, 0, n);
        if (start == 0 && n) out[8] = 1; // the header page
        if (returned) *returned = 8 + n;
        return n < bytes ? api::ERR_MOREDATA : api::OK;
    }
    case FSCTL_VOLUME_BYTES: return answer64(uint64_t{m_pages} * m_pageSize);
    case FSCTL_CLUSTER_TO_OFFSET: {
        // A missing or short input is read as page 0 and gives offset 0.
        const uint32_t page = input && inputSize >= 4 ? api::GetLe32(static_cast<const uint8_t*>(input), 0) : 0;
        if (page >= m_pages) return API_ERR(m_log, api::ERR_INVALIDARG);
        return answer64(uint64_t{page} * m_pageSize);
    }
    case FSCTL_VOLUME_INFORMATION: {
        if (!output || outputSize < sizeof(FsVolumeInformation)) return API_ERR(m_log, api::ERR_INVALIDARG);
        FsVolumeInformation info;
        (void)GetVolumeInformation(&info);
        // Filled in a local and copied out, so the output buffer needs no particular alignment.
        std::memcpy(output, &info, sizeof(info));
        if (returned) *returned = sizeof(info);
        return api::OK;
    }
    case FSCTL_EXTEND_QUERY: return answer64(GetMaxSize());
    case FSCTL_SHRINK_QUERY: return answer64(GetMinSize());
    case FSCTL_EXTEND: {
        if (!input || inputSize < 24) return API_ERR(m_log, api::ERR_INVALIDARG);
        LSwapExtendInput in;
        // Copied into a local of the right type for the same reason: the input is only a run of
        // bytes.
        std::memcpy(&in, input, sizeof(in));
        return Extend(&in);
    }
    case FSCTL_SHRINK: {
        if (!input || inputSize < 24) return API_ERR(m_log, api::ERR_INVALIDARG);
        LSwapShrinkInput in;
        std::memcpy(&in, input, sizeof(in));
        return Shrink(&in);
    }
    case FSCTL_GET_BADBLOCKS: return GetBadPageRuns(output, outputSize, returned);
    case FSCTL_SET_BADBLOCKS: return SetBadPageRuns(input, inputSize);
    default: return api::ERR_NOTSUPPORTED;
    }
}

// --- the empty root -----------------------------------------------------------------------------

void CDummyDir::Destroy() { Delete(this); }
// The root has no names, files or attributes behind it, so most of this class just answers
// ERR_NOTSUPPORTED. Only listing works, and it ends at once.
api::status_t CDummyDir::GetInfo(FSObjectInfo*) { return api::ERR_NOTSUPPORTED; }
api::status_t CDummyDir::SetObjInfo(const FSObjectInfo*, uint32_t) { return api::ERR_NOTSUPPORTED; }
uint64_t CDummyDir::GetId() { return 0; }

// With release set the object destroys itself, so the caller must not use it afterwards.
api::status_t CDummyDir::Flush(uint32_t release) {
    if (release) Destroy();
    return api::OK;
}

api::status_t CDummyDir::Open(uint8_t, const void*, uint64_t, CFSObject**) { return api::ERR_NOTSUPPORTED; }
api::status_t CDummyDir::CreateDir(uint8_t, const void*, uint64_t, CDir**) { return api::ERR_NOTSUPPORTED; }
api::status_t CDummyDir::OpenDir(uint8_t, const void*, uint64_t, CDir**) { return api::ERR_NOTSUPPORTED; }
api::status_t CDummyDir::CreateFile(uint8_t, const void*, uint64_t, CFile**) { return api::ERR_NOTSUPPORTED; }
api::status_t CDummyDir::OpenFile(uint8_t, const void*, uint64_t, CFile**) { return api::ERR_NOTSUPPORTED; }

api::status_t CDummyDir::SetObjectInfo(uint8_t, const void*, uint64_t, const FSObjectInfo*, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDummyDir::GetIdByName(uint8_t, const void*, uint64_t, uint64_t*, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDummyDir::Unlink(uint8_t, const void*, uint64_t, CFSObject*) { return api::ERR_NOTSUPPORTED; }

api::status_t CDummyDir::CreateLink(CFSObject*, uint8_t, const void*, uint64_t) { return api::ERR_NOTSUPPORTED; }

// Listing an empty directory has to succeed, so a real enumerator is made for FindNext.
api::status_t CDummyDir::OpenEnumerator(CEntryNumerator** out, uint64_t) {
    if (!out) return api::ERR_INVALIDARG;
    *out = CEntryNumerator::New<CDummyEntryNumerator>(m_memMgr);
    return *out ? api::OK : api::ERR_NOMEMORY;
}

// Reports the end of the listing on the first call, whatever position the enumerator has.
api::status_t CDummyDir::FindNext(CEntryNumerator*, FSObjectInfo*) { return api::ERR_NOFILEEXISTS; }

api::status_t CDummyDir::GetObjectInfo(uint8_t, const void*, uint64_t, FSObjectInfo*) {
    return api::ERR_NOTSUPPORTED;
}

api::status_t CDummyDir::Rename(uint8_t, const void*, uint64_t, CFSObject*, CDir*, const void*, uint64_t) {
    return api::ERR_NOTSUPPORTED;
}

void CDummyEntryNumerator::Destroy() { Delete(this); }

// The position is only stored, and a null pointer leaves it as it was.
api::status_t CDummyEntryNumerator::SetPosition(const uint64_t* position) {
    if (position) m_position = *position;
    return api::OK;
}

} // namespace VORN
