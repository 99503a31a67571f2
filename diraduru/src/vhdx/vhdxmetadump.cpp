// The log dump of the VHDX metadata table and its known item values.
#include <cstring>
#include "api/byteorder.h"
#include "api/memory.h"
#include "api/trace.h"
#include "diraduru/imutil.h"
#include "vhdx/vhdxcommon.h"
#include "vhdx/vhdxlocator.h"
#include "vhdx/vhdxmetadata.h"

namespace diraduru::VHDX {

namespace {

// Prints the metadata table to the log, one item at a time, and then decodes each value according
// to the item's GUID. Dump walks the entries by index and hands those it could read to DumpValue,
// which loads the value from the image file into memory and picks a branch by GUID. Known values
// are checked for length and range before their fields are printed, and a GUID without a branch of
// its own ends up as a hex string. The file and the region offset kept in the manager are used for
// the reads, so Load has to come first.
bool IsPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

} // namespace

// Without a log there is nobody to print for, so this answers OK without touching the file. After
// that only a failing entry count is returned as an error; a bad entry or value costs just its own
// lines, and the result is still OK.
api::status_t MetadataManager::Dump(const char* imagePath) {
    if (!m_log) return api::OK;
    uint32_t count = 0;
    const api::status_t st = GetEntryCount(&count);
    if (st != api::OK) return st;
    m_log->Print(api::LOG_I, 4, "Capacity:                     0x%08x", count);
    char g[40];
    for (uint32_t i = 0; i < count; ++i) {
        MetadataTableEntry e;
        if (ReadEntry(i, &e) != api::OK) continue; // traced where it failed
        // ImGuidToString returns the number of characters it wrote, which is used as the index of
        // the terminator.
        g[ImGuidToString(e.guid, g)] = '\0';
        m_log->Print(api::LOG_I, 4, "Item ID:                      %s", g);
        m_log->Print(api::LOG_I, 4, " Flags:                       0x%08x", e.flags);
        m_log->Print(api::LOG_I, 4, " Length:                      0x%08x", e.length);
        m_log->Print(api::LOG_I, 4, " Offset:                      0x%08x", e.offset);
        DumpValue(e, imagePath);
    }
    return api::OK;
}

void MetadataManager::DumpValue(const MetadataTableEntry& e, const char* imagePath) {
    api::CMemBlock value(m_mm);
    // The extra byte keeps the request above zero for an empty value; the read below is skipped in
    // that case.
    if (!value.Alloc(uint64_t(e.length) + 1)) {
        (void)API_ERR(m_log, api::ERR_NOMEMORY);
        return;
    }
    uint8_t* v = value.Get();
    // Entry offsets count from the start of the region, so the region's place in the file is
    // added.
    const uint64_t at = m_region + e.offset;
    if (e.length && m_file->Read(&at, v, e.length) != api::OK) {
        (void)API_ERR(m_log, api::ERR_READ);
        return;
    }
    auto bad = [&]() { (void)API_ERR(m_log, ERR_IMAGE_INVALID); };
    char g[40];
    if (GuidEqual(e.guid, GUID_FILE_PARAMETERS.b)) {
        // A wrong length is turned into a value that the range check rejects, here 0, so one test
        // covers both cases. A valid block size is a power of two from 1 MiB to 256 MiB: 0x200000
        // passes, 0x300000 does not.
        const uint32_t block = e.length == 8 ? api::GetLe32(v) : 0;
        if (block < MIB || block > 256 * MIB || !IsPowerOfTwo(block)) return bad();
        m_log->Print(api::LOG_I, 4, "  File parameters metadata:");
        m_log->Print(api::LOG_I, 4, "  blocksize:                  0x%08x", block);
        m_log->Print(api::LOG_I, 4, "  flags:                      0x%08x", api::GetLe32(v + 4));
    } else if (GuidEqual(e.guid, GUID_VIRTUAL_DISK_SIZE.b)) {
        const uint64_t size = e.length == 8 ? api::GetLe64(v) : 1;
        if (size % 512 || size > 0x400000000000ull) return bad();
        m_log->Print(api::LOG_I, 4, "  Disk size metadata:");
        m_log->Print(api::LOG_I, 4, "  DiskSize:                   0x%016llx", static_cast<unsigned long long>(size));
    } else if (GuidEqual(e.guid, GUID_LOGICAL_SECTOR_SIZE.b) || GuidEqual(e.guid, GUID_PHYSICAL_SECTOR_SIZE.b)) {
        const uint32_t sector = e.length == 4 ? api::GetLe32(v) : 0;
        if (sector != 512 && sector != 4096) return bad();
        m_log->Print(api::LOG_I, 4, GuidEqual(e.guid, GUID_LOGICAL_SECTOR_SIZE.b) ? "  Logical sector size metadata:"
                                                                                 : "  Physical sector size metadata:");
        m_log->Print(api::LOG_I, 4, "  SectorSize:                 0x%08x", sector);
    } else if (GuidEqual(e.guid, GUID_PAGE83_DATA.b)) {
        if (e.length != 16) return bad();
        g[ImGuidToString(v, g)] = '\0';
        m_log->Print(api::LOG_I, 4, "  Scsi page 83 metadata:");
        m_log->Print(api::LOG_I, 4, "  Uuid:                       %s", g);
    } else if (GuidEqual(e.guid, GUID_PARENT_LOCATOR.b)) {
        ParentLocatorCache cache(m_mm, m_log);
        ParentLocatorAdapter adapter(m_mm, m_log);
        if (cache.Parse(v, e.length) != api::OK) return;
        m_log->Print(api::LOG_I, 4, "  Parent locator metadata:");
        if (adapter.Attach(&cache, imagePath) != api::OK) return;
        uint32_t length = 0;
        bool tooSmall = false;
        // The first call has no buffer and only fetches the length; the second gets one byte more
        // for the terminator. A path that can't be fetched is left out, and the modification ID is
        // still tried.
        if (adapter.GetParentPath(nullptr, 0, &length, &tooSmall) == api::OK) {
            api::CMemBlock path(m_mm);
            if (path.Alloc(uint64_t(length) + 1) &&
                adapter.GetParentPath(path.Get<char>(), length + 1, &length, &tooSmall) == api::OK && !tooSmall)
                m_log->Print(api::LOG_I, 4, "  Parent path:                %s", path.Get<char>());
        }
        uint8_t linkage[16];
        if (adapter.GetParentLinkage(linkage) == api::OK) {
            g[ImGuidToString(linkage, g)] = '\0';
            m_log->Print(api::LOG_I, 4, "  Modification ID:            %s", g);
        }
    } else {
        api::CMemBlock hex(m_mm);
        // Two digits and two spaces per byte.
        if (!hex.Alloc(uint64_t(e.length) * 4 + 1)) {
            (void)API_ERR(m_log, api::ERR_NOMEMORY);
            return;
        }
        char* h = hex.Get<char>();
        h[ImFormatHexBytes(v, h, e.length)] = '\0';
        m_log->Print(api::LOG_I, 4, "  Unknown metadata length:    0x%08x", e.length);
        m_log->Print(api::LOG_I, 4, "  Unknown metadata bytesRead: 0x%08x", e.length);
        m_log->Print(api::LOG_I, 4, "  Unknown metadata:           %s", h);
    }
}

} // namespace diraduru::VHDX
