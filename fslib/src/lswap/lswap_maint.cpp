// Format limits, the formatter and the checker of Linux swap areas.
#include <cstring>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "core/fsname.h"
#include "fslib/emptymessage.h"
#include "fslib/fsutil.h"
#include "fslib/lswap.h"

namespace VORN {

namespace {

// Upper bounds for GetLSwapFormatLimits only. The formatter doesn't refuse a larger device, it
// truncates the area to its own page maximum.
constexpr uint64_t kLimitV0 = 0x8000000;  // 128 MiB
constexpr uint64_t kLimitV1 = 0x80000000; // 2 GiB

// Null options and every value other than LSWAP_FORMAT_VERSION0 select version 1. The value is
// copied out bytewise because the option block is untyped and need not be aligned.
bool WantsVersion0(const void* formatOptions) {
    if (!formatOptions) return false;
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(formatOptions) + LSWAP_FORMAT_OPT_VERSION, 4);
    return v == LSWAP_FORMAT_VERSION0;
}

// The label as at most 16 UTF-8 bytes: byte encodings are copied, the others converted.
void PutLabel(api::IStringManager* sm, uint8_t encoding, const void* label, uint64_t length, uint8_t* out) {
    // Only the low five bits of the encoding select the form. A unit size of 0 leaves the field
    // untouched, so it keeps the zeros of the fresh page.
    const uint32_t form = encoding & 0x1F;
    const uint32_t unit = FsNameUnitSize(form);
    if (!label || unit == 0) return;
    uint64_t n = 0;
    // The length counts units, not bytes, and a zero unit ends the text earlier. A label that
    // fills all 16 bytes gets no terminator.
    const uint64_t limit = length < 16 ? length : 16;
    if (unit == 1) {
        auto* text = static_cast<const uint8_t*>(label);
        while (n < limit && text[n]) ++n;
        std::memcpy(out, text, n);
        return;
    }
    auto* units = static_cast<const uint16_t*>(label);
    while (n < limit && units[n]) ++n;
    char utf8[16 * 4];
    uint64_t bytes = 0;
    // An empty label or a failed conversion leaves the area without a label; neither makes the
    // format fail.
    if (n == 0 || sm->Convert(form, units, n, api::ENC_UTF8, utf8, sizeof(utf8), &bytes) != api::OK) return;
    // Sixteen units can convert to more than the field holds, for instance 48 bytes when each
    // takes three, so the result is cut to 16.
    std::memcpy(out, utf8, fsname::Utf8Cut(utf8, bytes, 16));
}

} // namespace

// Returns false when a pointer is null or the area is too large or too small for the chosen
// version. Both bounds are inclusive: exactly 128 MiB still passes for version 0. All three limits
// returned are the page size, since swap areas have no other cluster size here.
bool GetLSwapFormatLimits(const uint64_t* sectors, uint16_t sectorSize, const void* formatOptions, api::IMessage*,
                          FsFormatLimits* limits) {
    if (!sectors || !limits) return false;
    const uint64_t bytes = *sectors * sectorSize;
    if (bytes > (WantsVersion0(formatOptions) ? kLimitV0 : kLimitV1)) return false;
    // An area must hold the header and the smallest number of pages.
    if (bytes < uint64_t{LSWAP_MIN_PAGES} * LSWAP_PAGE_SIZE) return false;
    *limits = {LSWAP_PAGE_SIZE, LSWAP_PAGE_SIZE, LSWAP_PAGE_SIZE};
    return true;
}

// Builds the whole header page in memory and writes it only after the bad areas have been
// accepted, so a failure up to that point leaves the device unchanged.
api::status_t FormatLSwapfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                            api::ITime*, api::IMessage* sink, api::ILog* log, uint16_t, uint32_t,
                            uint8_t labelEncoding, const void* label, uint64_t labelLength,
                            const FsBadArea* badAreas, const void* formatOptions) {
    if (!device || !sm || !mm) return API_ERR(log, api::ERR_INVALIDARG);
    if (log) log->Print(api::LOG_M, 2, "FormatLSwapfs");
    CEmptyMessage emptySink;
    if (!sink) sink = &emptySink;
    const uint32_t pageSize = LSWAP_PAGE_SIZE;
    api::CMemBlock pageBlock(mm);
    // The page must start zeroed: the header fields, label bytes and bitmap bits that are not set
    // below are written to the device as they are.
    if (!pageBlock.Alloc(pageSize, api::MEM_ZERO)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* page = pageBlock.Get();

    const bool v0 = WantsVersion0(formatOptions);
    sink->Print(api::MSG_PRINT_RESULT, "Formating Linux swapspace version %d.", v0 ? 0 : 1);
    const uint32_t largest = v0 ? LSWAP_MAX_PAGES_V0 : LSWAP_MAX_PAGES_V1;
    const uint64_t size = device->GetSize();
    uint64_t wanted = size / pageSize;
    if (wanted > largest) {
        sink->Print(api::MSG_PRINT_RESULT, "Truncating swapspace.");
        wanted = largest;
    }
    // The cast loses nothing, because wanted was just capped to a 32-bit maximum.
    const auto pages = static_cast<uint32_t>(wanted);
    if (pages < LSWAP_MIN_PAGES) return API_ERR(log, api::ERR_INVALIDARG);

    std::memcpy(page + pageSize - LSWAP_SIGNATURE_SIZE, v0 ? LSWAP_SIGNATURE_V0 : LSWAP_SIGNATURE_V1,
                LSWAP_SIGNATURE_SIZE);
    if (v0) {
        // Version 0 keeps one bit per usable page, lowest bit first: page 10 is bit 2 of byte 1.
        for (uint32_t p = 0; p < pages; ++p) page[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
        // Clears bit 0, because page 0 holds this header and can't be swapped to.
        page[0] = 0xFE;
    } else {
        api::PutLe32(page, LSWAP_OFF_VERSION, 1);
        // The field holds the number of the last page, not the count: 1000 pages give 999.
        api::PutLe32(page, LSWAP_OFF_LAST_PAGE, pages - 1);
        if (labelEncoding) PutLabel(sm, labelEncoding, label, labelLength, page + LSWAP_OFF_LABEL);
    }

    // Every page a bad area touches is bad.
    api::status_t st = api::OK;
    uint32_t bad = 0;
    // An entry of length zero ends the list, and a null list has no entries.
    for (const FsBadArea* area = badAreas; area && area->length && st == api::OK; ++area) {
        // Both ends are inclusive. With 4096-byte pages, offset 4000 and length 200 give pages 0
        // to 1, as the last byte is 4199.
        const uint64_t first = area->offset / pageSize, last = (area->offset + area->length - 1) / pageSize;
        for (uint64_t p = first; p <= last && p < pages; ++p) {
            const auto number = static_cast<uint32_t>(p);
            if (v0) {
                uint8_t& byte = page[number / 8];
                const auto mask = static_cast<uint8_t>(1u << (number % 8));
                // A clear bit means page 0 or a page already counted through an overlapping area.
                // Skipping it keeps the count equal to the bits cleared here.
                if (!(byte & mask)) continue;
                byte &= static_cast<uint8_t>(~mask);
            } else {
                // Areas may share a page, so the list built so far is searched before the number
                // is appended.
                bool listed = false;
                for (uint32_t i = 0; i < bad && !listed; ++i) {
                    uint32_t v;
                    std::memcpy(&v, page + LSWAP_OFF_BAD_LIST + 4 * i, 4);
                    listed = v == number;
                }
                if (listed) continue;
                api::PutLe32(page, LSWAP_OFF_BAD_LIST + 4 * bad, number);
            }
            // The count is raised first and then tested, so an accepted format has fewer bad pages
            // than both limits. This also keeps pages - bad - 1 from wrapping below. The break
            // leaves only the inner loop; st ends the outer one.
            if (++bad >= pages || bad >= LSWAP_MAX_BAD) {
                sink->Print(api::MSG_PRINT_RESULT, "Too many bad pages.");
                st = API_ERR(log, api::ERR_FS_NOCLUSTERS);
                break;
            }
        }
    }
    if (st != api::OK) return st;
    if (!v0) api::PutLe32(page, LSWAP_OFF_BAD_COUNT, bad);

    // The header, then zeros over the device's last whole page.
    uint32_t sectorSize = device->GetSectorSize();
    // The sector size must divide the page for the offset arithmetic below, otherwise 512 is used.
    if (sectorSize == 0 || sectorSize > pageSize || pageSize % sectorSize) sectorSize = 512;
    const uint64_t zero = 0;
    st = device->WriteBytes(&zero, page, pageSize, 0);
    if (st == api::OK) {
        // The offset is aligned to sectors, not pages. For 1049088 bytes, 512-byte sectors and
        // 4096-byte pages it is (2049 - 8) * 512 = 1044992. When the area was truncated, these
        // zeros fall behind its end.
        const uint64_t last = (size / sectorSize - pageSize / sectorSize) * sectorSize;
        std::memset(page, 0, pageSize);
        st = device->WriteBytes(&last, page, pageSize, 0);
    }
    if (st != api::OK) return st;

    sink->Print(api::MSG_PRINT_RESULT, "Format complete.");
    sink->Print(api::MSG_PRINT_RESULT, "Bytes per cluster  %u.", pageSize);
    sink->Print(api::MSG_PRINT_RESULT, "Total clusters     %u.", pages);
    sink->Print(api::MSG_PRINT_RESULT, "Available clusters %u.", pages - bad - 1);
    if (log) log->Print(api::LOG_M, 2, "FormatLSwapfs OK");
    return api::OK;
}

// Reads the header page and writes nothing; the repair and bad block options only print a message.
// Errors found in the area are reported through result->status while the call returns OK. Another
// return value means the check could not be carried out, and past the argument test the status
// then stays FS_CHECK_STARTED.
api::status_t CheckLSwapfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager*, api::ITime*,
                           api::IMessage* sink, api::ILog* log, const FsCheckOptions* options,
                           FsCheckResult* result) {
    if (!device || !options || !result || !mm) return API_ERR(log, api::ERR_INVALIDARG);
    std::memset(result, 0, sizeof(*result));
    result->status = FS_CHECK_STARTED;
    if (sink) {
        if (options->repair) sink->Print(api::MSG_PRINT_RESULT, "Check LSwap fix error is not implemented.");
        if (options->badBlocks) sink->Print(api::MSG_PRINT_RESULT, "Bad blocks recovery is not implemented.");
    }

    const uint32_t pageSize = LSWAP_PAGE_SIZE;
    const uint64_t size = device->GetSize();
    if (size < pageSize) return api::ERR_NOTRECOGNIZED;
    api::CMemBlock pageBlock(mm);
    if (!pageBlock.Alloc(pageSize)) return API_ERR(log, api::ERR_NOMEMORY);
    const uint8_t* page = pageBlock.Get();
    const uint64_t zero = 0;
    if (api::status_t st = device->ReadBytes(&zero, pageBlock.Get(), pageSize, 0)) return st;
    int32_t version;
    uint32_t pages, bad;
    if (api::status_t st = RecognizeLSwapHeader(page, pageSize, log, &version, &pages, &bad)) return st;

    // Errors are counted instead of ending the check, so one run reports them all.
    uint32_t errors = 0;
    const uint64_t devicePages = size / pageSize;
    if (pages > devicePages) {
        ++errors;
        char hex[17];
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Linux swap space 0x%x exceed volume size 0x%s.", pages,
                              U64ToHex(devicePages, hex));
    }
    if (pages < LSWAP_MIN_PAGES) {
        ++errors;
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Linux swap space 0x%x too small.", pages);
    }
    // The signature tells where bad pages are kept: version 0 has them in the bitmap and so has no
    // list to walk.
    const bool bitmap = std::memcmp(page + pageSize - LSWAP_SIGNATURE_SIZE, LSWAP_SIGNATURE_V0,
                                    LSWAP_SIGNATURE_SIZE) == 0;
    if (!bitmap) {
        // A page numbered at or past the count lies outside the area.
        const uint32_t listed = bad < LSWAP_MAX_BAD ? bad : LSWAP_MAX_BAD;
        // The count comes from the header, so it is capped to keep the reads inside the list.
        for (uint32_t i = 0; i < listed; ++i) {
            uint32_t number;
            std::memcpy(&number, page + LSWAP_OFF_BAD_LIST + 4 * i, 4);
            if (number < pages) continue;
            ++errors;
            if (sink) sink->Print(api::MSG_PRINT_RESULT, "Bad page 0x%x exceed swap space size 0x%x.", number, pages);
        }
    }

    result->totalClusters = pages;
    // The sum is made in 64 bits so that a huge bad count can't wrap. 1000 pages with 3 bad leave
    // 996, the header page being the other one lost; 999 bad leave 0.
    result->freeClusters = uint64_t{bad} + 1 < pages ? pages - bad - 1 : 0;
    result->clusterSize = pageSize;
    result->badClusters = bad;
    result->badFragments = bad;
    result->status = errors ? FS_CHECK_ERRORS : FS_CHECK_CLEAN;
    return api::OK;
}

} // namespace VORN
