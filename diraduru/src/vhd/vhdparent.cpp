// Differencing VHDs: parent-path candidates from the locators and the parent
// name, the locator data of new children, re-linking and detaching.
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"
#include "vhd/vhddisk.h"

namespace diraduru {

namespace {

// Rounds up to a whole sector: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
uint64_t Round512(uint64_t n) { return (n + 511) / 512 * 512; }

// Compares a platform code read as a big-endian number with its four characters, so "W2ku" matches
// 0x57326B75. The text must have at least four characters.
bool CodeIs(uint32_t code, const char* text) { return code == api::GetBe32(reinterpret_cast<const uint8_t*>(text), 0); }

// UTF-8 of a path of at most 1024 units takes up to 3 bytes per unit.
constexpr uint32_t kTextBytes = 3 * 1024 + 1;

// Fills one of the eight locator entries. Bytes 12 to 15 stay zero from the memset, and the code
// is copied without its terminator. A length of 70 is stored as a data space of 512 and a data
// length of 70; both are in bytes, as is the offset.
void SetLocator(uint8_t* header, uint32_t index, const char* code, uint32_t length, uint64_t offset) {
    uint8_t* e = header + vhdh::LOCATORS + index * vhdh::LOCATOR_SIZE;
    std::memset(e, 0, vhdh::LOCATOR_SIZE);
    std::memcpy(e, code, 4);
    api::PutBe32(e, 4, static_cast<uint32_t>(Round512(length)));
    api::PutBe32(e, 8, length);
    api::PutBe64(e, 16, offset);
}

} // namespace

// Hands each usable parent path to AddParentPath, first from the locators in entry order, then
// from the parent name in the header. Relative texts are resolved against the path of this image's
// first part; absolute ones are passed on as stored. Nothing is opened or checked for existence
// here.
api::status_t ImDiskVhd::CollectParentPaths(IMultiPartFile* file, uint64_t fileSize) {
    api::ILog* log = Log();
    const char* own = file ? file->GetPartPath(0) : nullptr;
    if (!m_header || !own) return API_ERR(log, api::ERR_INVALIDARG);
    api::CMemBlock raw(m_mm), text(m_mm), path(m_mm);
    // The two extra bytes of raw hold a terminator for either text width. The path buffer is one
    // byte longer than pathSize, again for a terminator.
    if (!raw.Alloc(VHD_MAX_LOCATOR + 2) || !text.Alloc(kTextBytes) || !path.Alloc(kTextBytes + ImStrLen(own) + 1))
        return API_ERR(log, api::ERR_NOMEMORY);
    char* t = text.Get<char>();
    char* p = path.Get<char>();
    const uint32_t pathSize = kTextBytes + ImStrLen(own);
    // Stored texts may use "\" or "/"; relative ones become host paths with "/".
    auto add = [&](const char* candidate, bool relative) {
        // An empty text counts as success, so a blank name or locator does not stop the
        // collection.
        if (!*candidate) return api::OK;
        if (relative) {
            const uint32_t n = ImResolvePath(candidate, own, p, pathSize, false, '/');
            // The cap keeps the terminator inside the buffer even if the returned length exceeds
            // pathSize.
            p[std::min(n, pathSize)] = '\0';
            candidate = p;
        }
        return AddParentPath(candidate);
    };
    for (uint32_t i = 0; i < 8; ++i) {
        const uint8_t* e = m_header + vhdh::LOCATORS + i * vhdh::LOCATOR_SIZE;
        const uint32_t code = api::GetBe32(e, 0);
        const uint32_t length = api::GetBe32(e, 8);
        const uint64_t offset = api::GetBe64(e, 16);
        // The offset is compared with the file size first so that the subtraction cannot wrap.
        // With a file of 1050 bytes, offset 1000 and length 100 are skipped, since only 50 bytes
        // remain.
        if (code == 0 || length == 0 || length > VHD_MAX_LOCATOR || offset > fileSize || length > fileSize - offset)
            continue;
        // The W2 codes hold UTF-16 text, the Wi2 codes 8-bit text. Entries with other codes are
        // passed over without an error.
        const bool wide = CodeIs(code, "W2ku") || CodeIs(code, "W2ru");
        const bool relative = CodeIs(code, "W2ru") || CodeIs(code, "Wi2r");
        if (!wide && !CodeIs(code, "Wi2k") && !CodeIs(code, "Wi2r")) continue;
        uint8_t* r = raw.Get<uint8_t>();
        api::status_t st = file->Read(&offset, r, length);
        // Unlike a malformed entry, which is skipped, a failed read ends the whole collection.
        if (st != api::OK) return API_ERR(log, st);
        // Stored texts need not be terminated; two zero bytes end 8-bit and 16-bit text alike.
        r[length] = r[length + 1] = 0;
        if (wide) {
            // At most 1024 units come from a 2048-byte locator, so the UTF-8 result fits in the
            // 3072 bytes offered and leaves one for the terminator.
            const uint32_t n = ImUtf16ToUtf8(reinterpret_cast<const uint16_t*>(r), length / 2, t, kTextBytes - 1, true);
            t[n] = '\0';
        } else {
            std::memcpy(t, r, length + 1);
        }
        st = add(t, relative);
        if (st != api::OK) return API_ERR(log, st);
    }
    // The name field is the last candidate and is treated as relative to this image. It is
    // converted with the last argument false, matching how SetParentFields writes it, while
    // locator texts use true.
    const uint32_t n = ImUtf16ToUtf8(reinterpret_cast<const uint16_t*>(m_header + vhdh::PARENT_NAME), 256, t,
                                     kTextBytes - 1, false);
    t[n] = '\0';
    const api::status_t st = add(t, true);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

api::status_t ImDiskVhd::BuildLocatorData(const char* parentPath, const char* ownPath, api::CMemBlock* data,
                                          uint32_t* total, uint32_t* absLength, uint32_t* relLength) {
    api::ILog* log = Log();
    if (!parentPath || !ownPath) return API_ERR(log, api::ERR_INVALIDARG);
    // Twice both lengths leaves room for a relative path that has to climb out of the image's
    // directories; the 8 covers the prefix and the terminator.
    const uint32_t textSize = 2 * (ImStrLen(parentPath) + ImStrLen(ownPath)) + 8;
    api::CMemBlock absText(m_mm), relText(m_mm);
    if (!absText.Alloc(textSize) || !relText.Alloc(textSize)) return API_ERR(log, api::ERR_NOMEMORY);
    char* a = absText.Get<char>();
    ImStrCopy(a, parentPath);
    // The stored absolute path uses backslashes, whichever separator the caller passed.
    for (char* c = a; *c; ++c)
        if (*c == '/') *c = '\\';
    char* r = relText.Get<char>();
    r[0] = '.';
    r[1] = '\\';
    // Three bytes are held back: two for the ".\" already written and one for the terminator.
    const uint32_t n = ImMakeRelativePath(parentPath, ownPath, r + 2, textSize - 3, false, '\\');
    r[2 + std::min(n, textSize - 3)] = '\0';
    // A null output only counts UTF-16 units, which are doubled to get bytes. With 35 absolute and
    // 20 relative units the lengths are 70 and 40 and the total is 1024, one sector for each text.
    const uint32_t absUnits = ImUtf8ToUtf16(a, 0, nullptr, 0, true);
    const uint32_t relUnits = ImUtf8ToUtf16(r, 0, nullptr, 0, true);
    *absLength = 2 * absUnits;
    *relLength = 2 * relUnits;
    *total = static_cast<uint32_t>(Round512(*absLength) + Round512(*relLength));
    if (!data) return api::OK;
    if (!data->Alloc(*total)) return API_ERR(log, api::ERR_NOMEMORY);
    auto* out = data->Get<uint8_t>();
    // Clears the padding after each text, as the conversions below write only the counted units.
    std::memset(out, 0, *total);
    ImUtf8ToUtf16(a, 0, reinterpret_cast<uint16_t*>(out), absUnits, true);
    ImUtf8ToUtf16(r, 0, reinterpret_cast<uint16_t*>(out + Round512(*absLength)), relUnits, true);
    return api::OK;
}

// Changes only the header copy it is given, so the caller must recompute the checksum afterwards.
// The locator data has to be at q in the layout that BuildLocatorData produces.
void ImDiskVhd::SetParentFields(uint8_t* header, const char* parentPath, ImageDisk* parent, uint64_t q,
                                uint32_t absLength, uint32_t relLength) {
    // Covers the 16-byte identifier and the 4-byte time stamp behind it. Both stay zero if there
    // is no parent or it is not a VHD.
    std::memset(header + vhdh::PARENT_ID, 0, 20);
    // The vendor test is what makes the cast below valid. The fields are copied as raw bytes
    // because both sides are big-endian.
    if (parent && parent->GetVendorId() == IM_VENDOR_VHD) {
        const uint8_t* pf = static_cast<ImDiskVhd*>(parent)->Footer();
        if (pf) {
            std::memcpy(header + vhdh::PARENT_ID, pf + vhdf::UNIQUE_ID, 16);
            std::memcpy(header + vhdh::PARENT_TIME, pf + vhdf::TIME_STAMP, 4);
        }
    }
    // Without a path only the identity changes; the name and locators keep their values.
    if (!parentPath) return;
    std::memset(header + vhdh::PARENT_NAME, 0, 512);
    const char* name = nullptr;
    ImSplitPath(parentPath, &name, nullptr);
    // Only the file name is stored, limited to the 256 units that the 512-byte field holds.
    ImUtf8ToUtf16(name ? name : parentPath, 0, reinterpret_cast<uint16_t*>(header + vhdh::PARENT_NAME), 256, false);
    // All eight entries are cleared, not just 4 and 5, so that CollectParentPaths finds no locator
    // of a former parent.
    std::memset(header + vhdh::LOCATORS, 0, 8 * vhdh::LOCATOR_SIZE);
    SetLocator(header, 4, "W2ku", absLength, q);
    SetLocator(header, 5, "W2ru", relLength, q + Round512(absLength));
}

// Links the image to a parent, or detaches it when parentPath is null. Only metadata changes: no
// sectors are copied from the old or new parent. Fixed images are refused, as they have no dynamic
// header to hold the link.
api::status_t ImDiskVhd::SetParentLink(const char* parentPath, ImageDisk* parent) {
    api::ILog* log = Log();
    if (!m_footer || !Extent(0)) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t type = api::GetBe32(m_footer, vhdf::DISK_TYPE);
    if (type != VHD_DYNAMIC && type != VHD_DIFFERENCING) return API_ERR(log, api::ERR_NOTSUPPORTED);
    if (!m_header) return API_ERR(log, api::ERR_INVALIDARG);
    IMultiPartFile* file = Extent(0)->GetFile();
    if (!file) return API_ERR(log, api::ERR_INVALIDARG);
    // The edits are made on local copies, so the members keep their old values if a step fails.
    alignas(8) uint8_t header[VHD_HEADER_SIZE];
    alignas(8) uint8_t footer[VHD_FOOTER_SIZE];
    std::memcpy(header, m_header, VHD_HEADER_SIZE);
    // Clearing first gives a footer shorter than 512 bytes a zero tail, which the checksum below
    // includes.
    std::memset(footer, 0, VHD_FOOTER_SIZE);
    std::memcpy(footer, m_footer, m_footerLength);
    uint64_t dataEnd = m_dataEnd;
    api::status_t st = api::OK;
    if (parentPath) {
        const uint32_t block = api::GetBe32(header, vhdh::BLOCK_BYTES);
        // The block size is the divisor when the region is rounded up.
        if (block == 0) return API_ERR(log, api::ERR_INVALIDARG);
        api::CMemBlock data(m_mm), region(m_mm);
        uint32_t total = 0, absLength = 0, relLength = 0;
        st = BuildLocatorData(parentPath, file->GetPartPath(0), &data, &total, &absLength, &relLength);
        if (st != api::OK) return API_ERR(log, st);
        // The region takes whole blocks: 1024 bytes of locator data with 2 MiB blocks take 2 MiB,
        // the rest zero. A data end of 10000 would put its start at 10240.
        const uint64_t regionSize = (static_cast<uint64_t>(total) + block - 1) / block * block;
        if (!region.Alloc(regionSize)) return API_ERR(log, api::ERR_NOMEMORY);
        std::memset(region.Get(), 0, regionSize);
        std::memcpy(region.Get(), data.Get(), total);
        // As for new blocks, the region starts on a sector boundary.
        const uint64_t q = Round512(dataEnd);
        const uint64_t end = q + regionSize;
        st = file->SetSize(&end);
        if (st == api::OK) st = file->Write(&q, region.Get(), regionSize);
        if (st != api::OK) return API_ERR(log, st);
        dataEnd = end;
        SetParentFields(header, parentPath, parent, q, absLength, relLength);
        api::PutBe32(footer, vhdf::DISK_TYPE, VHD_DIFFERENCING);
    } else {
        // Detaching clears 20 bytes of identity and time stamp, then the name and all locators.
        // The data end does not move, so old locator data stays in the file unreferenced.
        std::memset(header + vhdh::PARENT_ID, 0, vhdh::PADDING - vhdh::PARENT_ID);
        std::memset(header + vhdh::PARENT_NAME, 0, vhdh::LOCATORS + 8 * vhdh::LOCATOR_SIZE - vhdh::PARENT_NAME);
        api::PutBe32(footer, vhdf::DISK_TYPE, VHD_DYNAMIC);
    }
    // Both checksums must come after the last change to their structure and before the writes.
    api::PutBe32(header, vhdh::CHECKSUM, VhdChecksum(header, VHD_HEADER_SIZE, vhdh::CHECKSUM));
    // Re-linked images keep a 512-byte footer, whatever form they had.
    api::PutBe32(footer, vhdf::CHECKSUM, VhdChecksum(footer, VHD_FOOTER_SIZE, vhdf::CHECKSUM));
    // The same footer goes to the start of the file and to the data end. Setting the size to end
    // first makes the second copy the last 512 bytes of the file.
    const uint64_t zero = 0, headerAt = api::GetBe64(footer, vhdf::DATA_OFFSET), end = dataEnd + VHD_FOOTER_SIZE;
    st = file->Write(&zero, footer, VHD_FOOTER_SIZE);
    if (st == api::OK) st = file->Write(&headerAt, header, VHD_HEADER_SIZE);
    if (st == api::OK) st = file->SetSize(&end);
    if (st == api::OK) st = file->Write(&dataEnd, footer, VHD_FOOTER_SIZE);
    if (st != api::OK) return API_ERR(log, st);
    // Reached only when every write has succeeded. The extent works with the disk's data end, so
    // moving m_dataEnd makes later blocks land behind the new locator region instead of over it.
    std::memcpy(m_header, header, VHD_HEADER_SIZE);
    std::memcpy(m_footer, footer, VHD_FOOTER_SIZE);
    m_footerLength = VHD_FOOTER_SIZE;
    m_dataEnd = dataEnd;
    return api::OK;
}

} // namespace diraduru
