// The header dump of VHD images: footer, dynamic header and locator data.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "api/memory.h"
#include "diraduru/imutil.h"
#include "vhd/vhddisk.h"

namespace diraduru {

namespace {

// As wide as the label column, so continuation lines of a value start right below its first byte.
constexpr const char* kIndent = "                              ";

// Prints n bytes, 16 to a line, with the label on the first line and kIndent on the others. The
// buffer has room for four characters per byte and the terminator, which goes at the length that
// ImFormatHexBytes returns. For n = 20 that gives a line of 16 bytes and one of 4; for n = 0
// nothing is printed, not even the label.
void HexLines(api::ILog* log, const char* label, const uint8_t* bytes, uint32_t n) {
    char hex[16 * 4 + 1];
    for (uint32_t i = 0; i < n; i += 16) {
        hex[ImFormatHexBytes(bytes + i, hex, std::min(16u, n - i))] = '\0';
        log->Print(api::LOG_I, 4, "%s%s", i == 0 ? label : kIndent, hex);
    }
}

} // namespace

// Prints the in-memory copies of the footer and dynamic header, which keep the byte order of the
// file, so each multi-byte number goes through a big-endian read. The log and the footer must
// exist; the header is optional.
void ImDiskVhd::DumpHeader() {
    api::ILog* log = Log();
    if (!log || !m_footer) return;
    const uint8_t* f = m_footer;
    char text[64] = {};
    log->Print(api::LOG_I, 4, "VHD Footer (%u bytes)", m_footerLength);
    log->Print(api::LOG_I, 4, "Cookie:                       0x%016llx",
               static_cast<unsigned long long>(api::GetBe64(f, vhdf::COOKIE)));
    log->Print(api::LOG_I, 4, "Features:                     0x%08x", api::GetBe32(f, vhdf::FEATURES));
    log->Print(api::LOG_I, 4, "Version:                      0x%08x", api::GetBe32(f, vhdf::FORMAT_VERSION));
    log->Print(api::LOG_I, 4, "DataOffset:                   0x%016llx",
               static_cast<unsigned long long>(api::GetBe64(f, vhdf::DATA_OFFSET)));
    log->Print(api::LOG_I, 4, "TimeStamp:                    0x%08x", api::GetBe32(f, vhdf::TIME_STAMP));
    log->Print(api::LOG_I, 4, "CreatorApplication:           0x%08x", api::GetBe32(f, vhdf::CREATOR_APP));
    log->Print(api::LOG_I, 4, "CreatorVersion:               0x%08x", api::GetBe32(f, vhdf::CREATOR_VERSION));
    log->Print(api::LOG_I, 4, "CreatorHostOS:                0x%08x", api::GetBe32(f, vhdf::CREATOR_HOST));
    log->Print(api::LOG_I, 4, "OriginalSize:                 0x%016llx",
               static_cast<unsigned long long>(api::GetBe64(f, vhdf::ORIGINAL_SIZE)));
    log->Print(api::LOG_I, 4, "CurrentSize:                  0x%016llx",
               static_cast<unsigned long long>(api::GetBe64(f, vhdf::CURRENT_SIZE)));
    log->Print(api::LOG_I, 4, "DiskGeometry:");
    // A 16-bit big-endian field put together by hand: bytes 0x10 0x41 print as 0x1041. Heads and
    // sectors are single bytes and need no conversion.
    log->Print(api::LOG_I, 4, "  Cylinders:,                 0x%04x", (f[vhdf::CYLINDERS] << 8) | f[vhdf::CYLINDERS + 1]);
    log->Print(api::LOG_I, 4, "  Heads:                      0x%02x", f[vhdf::HEADS]);
    log->Print(api::LOG_I, 4, "  Sectors:                    0x%02x", f[vhdf::SECTORS]);
    log->Print(api::LOG_I, 4, "DiskType:                     0x%08x", api::GetBe32(f, vhdf::DISK_TYPE));
    log->Print(api::LOG_I, 4, "Checksum:                     0x%08x", api::GetBe32(f, vhdf::CHECKSUM));
    HexLines(log, "UniqueID:                     ", f + vhdf::UNIQUE_ID, 16);
    uint8_t guid[16];
    // The identifier is shown twice: the raw bytes as stored, then below them the GUID text made
    // from the loaded form.
    ImGuidLoad(f + vhdf::UNIQUE_ID, guid, false);
    text[ImGuidToString(guid, text)] = '\0';
    log->Print(api::LOG_I, 4, "%s%s", kIndent, text);
    log->Print(api::LOG_I, 4, "SavedState:                   0x%02x", f[vhdf::SAVED_STATE]);
    log->Print(api::LOG_I, 4, "%s", "");
    // Everything below reads the dynamic header, so an image without one ends its dump with the
    // footer.
    if (!m_header) return;
    const uint8_t* h = m_header;
    log->Print(api::LOG_I, 4, "VHD Dynamic Header");
    log->Print(api::LOG_I, 4, "Cookie:                       0x%016llx",
               static_cast<unsigned long long>(api::GetBe64(h, vhdh::COOKIE)));
    log->Print(api::LOG_I, 4, "DataOffset:                   0x%016llx",
               static_cast<unsigned long long>(api::GetBe64(h, vhdh::DATA_OFFSET)));
    log->Print(api::LOG_I, 4, "TableOffset:                  0x%016llx",
               static_cast<unsigned long long>(api::GetBe64(h, vhdh::TABLE_OFFSET)));
    log->Print(api::LOG_I, 4, "Version:                      0x%08x", api::GetBe32(h, vhdh::FORMAT_VERSION));
    log->Print(api::LOG_I, 4, "MaxTableEntries:              0x%08x", api::GetBe32(h, vhdh::MAX_ENTRIES));
    log->Print(api::LOG_I, 4, "BlockSize:                    0x%08x", api::GetBe32(h, vhdh::BLOCK_BYTES));
    log->Print(api::LOG_I, 4, "Checksum:                     0x%08x", api::GetBe32(h, vhdh::CHECKSUM));
    HexLines(log, "ParentUniqueID:               ", h + vhdh::PARENT_ID, 16);
    log->Print(api::LOG_I, 4, "ParentTimeStamp:              0x%08x", api::GetBe32(h, vhdh::PARENT_TIME));
    log->Print(api::LOG_I, 4, "Padding:                      0x%08x", api::GetBe32(h, vhdh::PADDING));
    const uint8_t* name = h + vhdh::PARENT_NAME;
    // Drops trailing all-zero rows of 16 bytes but keeps at least one, so an empty name still
    // prints a row. A name of 10 UTF-16 units fills 20 bytes, so used falls from 512 to 32 and two
    // rows are printed.
    uint32_t used = 512;
    while (used > 16 && ImMemIsFilled(name + used - 16, 0, 16)) used -= 16;
    HexLines(log, "ParentUnicodeName:            ", name, used);
    // A UTF-16 unit needs at most three bytes of UTF-8 (a surrogate pair takes four for two
    // units), so 256 units fit in 768 bytes. The last byte is held back from the conversion for
    // the terminator.
    char nameText[3 * 256 + 1];
    nameText[ImUtf16ToUtf8(reinterpret_cast<const uint16_t*>(name), 256, nameText, sizeof(nameText) - 1, false)] = '\0';
    log->Print(api::LOG_I, 4, "%s%s", kIndent, nameText);
    // Set once some entry has a nonzero platform code. An entry with code 0 but other bytes set is
    // still printed below, yet does not cause the locator data to be read.
    bool any = false;
    for (uint32_t i = 0; i < 8; ++i) {
        // Entries are 24 bytes apart from offset 576, so entry 5 starts at 696 and the last one
        // ends at 768.
        const uint8_t* e = h + vhdh::LOCATORS + i * vhdh::LOCATOR_SIZE;
        // An all-zero entry is cut to one line with its first 8 bytes instead of a list of zero
        // fields.
        if (ImMemIsFilled(e, 0, vhdh::LOCATOR_SIZE)) {
            char hex[8 * 4 + 1];
            hex[ImFormatHexBytes(e, hex, 8)] = '\0';
            log->Print(api::LOG_I, 4, "Locator %01u:                    %s ...", i, hex);
            continue;
        }
        any = any || api::GetBe32(e, 0) != 0;
        log->Print(api::LOG_I, 4, "Locator %02u", i);
        log->Print(api::LOG_I, 4, "  PlatformCode:               0x%08x", api::GetBe32(e, 0));
        log->Print(api::LOG_I, 4, "  DataSpace:                  0x%08x", api::GetBe32(e, 4));
        log->Print(api::LOG_I, 4, "  DataLength:                 0x%08x", api::GetBe32(e, 8));
        log->Print(api::LOG_I, 4, "  Reserved:                   0x%08x", api::GetBe32(e, 12));
        log->Print(api::LOG_I, 4, "  DataOffset:                 0x%016llx", static_cast<unsigned long long>(api::GetBe64(e, 16)));
    }
    if (any) DumpLocators();
}

// Prints the data that the locator entries point to, in a second pass after the entries
// themselves. It uses m_header and the log without testing them, so call it only once both are
// known to exist, as DumpHeader does.
void ImDiskVhd::DumpLocators() {
    api::ILog* log = Log();
    ImExtent* extent = Extent(0);
    // With no extent or file the loop still runs, and entries with a usable length and offset
    // report that their data cannot be read.
    IMultiPartFile* file = extent ? extent->GetFile() : nullptr;
    api::CMemBlock data(m_mm);
    // One buffer serves all entries in turn; if it cannot be allocated, this part of the dump is
    // left out silently.
    if (!data.Alloc(VHD_MAX_LOCATOR)) return;
    for (uint32_t i = 0; i < 8; ++i) {
        const uint8_t* e = m_header + vhdh::LOCATORS + i * vhdh::LOCATOR_SIZE;
        if (api::GetBe32(e, 0) == 0) continue;
        const uint32_t length = api::GetBe32(e, 8);
        const uint64_t offset = api::GetBe64(e, 16);
        log->Print(api::LOG_I, 4, "Locator %02u", i);
        // The length is tested before the read because it comes from the image and the buffer
        // holds VHD_MAX_LOCATOR bytes: 2048 is accepted, 2049 is not. A bad entry gets a message
        // and the loop goes on to the next one.
        if (length == 0) {
            log->Print(api::LOG_I, 4, "  !!! BAD LOCATOR SIZE !!!");
        } else if (length > VHD_MAX_LOCATOR) {
            log->Print(api::LOG_I, 4, "  !!! TOO LARGE BUFFER SIZE !!!");
        } else if (offset >= m_dataEnd) {
            log->Print(api::LOG_I, 4, "  !!! BAD LOCATOR OFFSET !!!");
        } else if (!file || file->Read(&offset, data.Get(), length) != api::OK) {
            log->Print(api::LOG_I, 4, "  !!! CANNOT READ LOCATOR DATA !!!");
        } else {
            char hex[16 * 4 + 1];
            // The last row may be short: a length of 70 gives four rows of 16 bytes and one of 6.
            for (uint32_t at = 0; at < length; at += 16) {
                hex[ImFormatHexBytes(data.Get<uint8_t>() + at, hex, std::min(16u, length - at))] = '\0';
                log->Print(api::LOG_I, 4, "  %s", hex);
            }
        }
    }
}

} // namespace diraduru
