// Parents of differencing VHDX disks: the parent path from the locator,
// linkage and compatibility checks, explicit connection, and rewriting or
// removing the link.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"
#include "vhdx/vhdxcommon.h"
#include "vhdx/vhdxdisk.h"

namespace diraduru {

using namespace VHDX;

namespace {

// Reads, checks and rewrites the link from a differencing VHDX disk to its parent. The link
// consists of a parent locator item in the metadata and a has-parent bit in the file parameters;
// the locator names the parent's path and holds the data write GUID the parent had when linked. On
// opening, LoadLocator feeds both the path lookup and the comparison of that GUID with the one in
// the parent's current header. SetParentLink goes the other way: it writes a new locator or
// deletes the old one, and then updates the bit. OpenParent refuses a VHDX parent that does not
// match, whereas SetParent merely warns.
void Warn(api::ILog* log, const char* text) {
    if (log) log->Print(api::LOG_I, 4, "%s", text);
}

// The in-memory GUID of a stored (little-endian) one.
void LoadGuid(const uint8_t* stored, uint8_t* guid) { ImGuidLoad(stored, guid, true); }

} // namespace

// Copies the GUID from the current header of the given disk, not of this one. The bytes keep their
// stored order, so they need LoadGuid before they are compared with a locator's linkage or set as
// one.
api::status_t ImDiskVhdx::ReadDataWriteGuid(ImDiskVhdx* disk, uint8_t* guid) {
    // Returned without a trace, since the log is taken from the disk, which may be null here.
    if (!disk || !guid || !disk->m_headers) return api::ERR_INVALIDARG;
    api::ILog* log = disk->Log();
    api::CMemBlock buffer(disk->m_mm);
    if (!buffer.Alloc(HEADER_SIZE)) return API_ERR(log, api::ERR_NOMEMORY);
    const api::status_t st = disk->m_headers->ReadCurrent(buffer.Get<uint8_t>());
    if (st != api::OK) return API_ERR(log, st);
    std::memcpy(guid, buffer.Get<uint8_t>() + vhdxh::DATA_WRITE_GUID, 16);
    return api::OK;
}

// Fills the caller's cache from the stored item and attaches the locator to it. Callers declare
// the cache before the locator, so the cache is destroyed last.
api::status_t ImDiskVhdx::LoadLocator(ParentLocatorCache* cache, ParentLocatorAdapter* locator) {
    api::ILog* log = Log();
    uint32_t length = 0;
    api::status_t st = m_metadata->GetItemLength(GUID_PARENT_LOCATOR.b, &length);
    if (st != api::OK) return API_ERR(log, st);
    api::CMemBlock value(m_mm);
    // The length tells the two failures apart: an empty item is an invalid image, and any other
    // length means the allocation failed.
    if (length == 0 || !value.Alloc(length)) return API_ERR(log, length ? api::ERR_NOMEMORY : ERR_IMAGE_INVALID);
    uint32_t got = 0;
    st = m_metadata->ReadItem(GUID_PARENT_LOCATOR.b, value.Get<uint8_t>(), length, &got);
    if (st != api::OK) return API_ERR(log, st);
    // Parse is told the full length, so a shorter read must not reach it.
    if (got != length) return API_ERR(log, api::ERR_INVALIDARG);
    st = cache->Parse(value.Get<uint8_t>(), length);
    if (st != api::OK) return API_ERR(log, st);
    // The path of this disk's own first part is what a relative parent path is resolved against.
    const char* own = m_working ? m_working->GetPartPath(0) : nullptr;
    if (!own) return API_ERR(log, api::ERR_INVALIDARG);
    st = locator->Attach(cache, own);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

// Takes the parent path out of the locator and registers it through AddParentPath. The path is
// fetched in two calls, first its length and then its text.
api::status_t ImDiskVhdx::AddLocatorParentPath() {
    api::ILog* log = Log();
    ParentLocatorCache cache(m_mm, log);
    ParentLocatorAdapter locator(m_mm, log);
    api::status_t st = LoadLocator(&cache, &locator);
    if (st != api::OK) return API_ERR(log, st);
    uint32_t length = 0;
    bool tooSmall = false;
    st = locator.GetParentPath(nullptr, 0, &length, &tooSmall);
    if (st != api::OK) return API_ERR(log, st);
    // With no buffer the expected answer is OK with tooSmall set and a length above zero; anything
    // else means there is no usable path.
    if (!tooSmall || length == 0) return API_ERR(log, api::ERR_INVALIDARG);
    api::CMemBlock path(m_mm);
    if (!path.Alloc(uint64_t(length) + 1)) return API_ERR(log, api::ERR_NOMEMORY);
    uint32_t again = 0;
    // The length leaves out the terminator: for a path of 20 characters the buffer holds 21, and
    // this call has to report 20 again.
    st = locator.GetParentPath(path.Get<char>(), length + 1, &again, &tooSmall);
    if (st != api::OK) return API_ERR(log, st);
    if (tooSmall || again != length) return API_ERR(log, api::ERR_INVALIDARG);
    st = AddParentPath(path.Get<char>());
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

// The base class does the opening, and this adds the VHDX checks on the result. Only read-only
// opening is accepted.
api::status_t ImDiskVhdx::OpenParent(uint32_t flags, ImageDisk** parent, const char* password,
                                     uint32_t passwordLength) {
    api::ILog* log = Log();
    if (!(flags & IM_OPEN_READONLY)) return API_ERR(log, api::ERR_INVALIDARG);
    api::status_t st = ImDisk::OpenParent(flags, parent, password, passwordLength);
    if (st != api::OK) return API_ERR(log, st);
    if (!parent || !*parent) return api::OK;
    // A parent of another format has no VHDX header to take an identity from, so it passes with a
    // warning. This test also has to precede CheckParentLinkage, which treats such a parent as an
    // invalid argument.
    if ((*parent)->GetVendorId() != IM_VENDOR_VHDX) {
        Warn(log, "Warning: Opened VHDX disk with non-VHDX parent.\n");
        return api::OK;
    }
    bool ok = false;
    st = CheckParentLinkage(*parent, &ok);
    if (st != api::OK) return API_ERR(log, st);
    // A check that ran and said no gets its own status, apart from the errors of a check that
    // could not run.
    if (!ok) return API_ERR(log, ERR_IMAGE_CANNOT_OPEN);
    st = ValidateCompatibilityOfMetadataOfParentToConnect(*parent, &ok);
    if (st != api::OK) return API_ERR(log, st);
    if (!ok) return API_ERR(log, ERR_IMAGE_CANNOT_OPEN);
    return api::OK;
}

// A mismatch is not an error: the answer is OK with linked set to false. The vendor test is what
// allows the cast to ImDiskVhdx further down.
api::status_t ImDiskVhdx::CheckParentLinkage(ImageDisk* parent, bool* linked) {
    api::ILog* log = Log();
    if (!m_metadata || !parent || !linked || parent->GetVendorId() != IM_VENDOR_VHDX)
        return API_ERR(log, api::ERR_INVALIDARG);
    *linked = false;
    ParentLocatorCache cache(m_mm, log);
    ParentLocatorAdapter locator(m_mm, log);
    uint8_t stored[16], identity[16], loaded[16];
    api::status_t st = LoadLocator(&cache, &locator);
    if (st == api::OK) st = locator.GetParentLinkage(stored);
    if (st == api::OK) st = ReadDataWriteGuid(static_cast<ImDiskVhdx*>(parent), identity);
    if (st != api::OK) return API_ERR(log, st);
    // Only the header's GUID is converted. The locator's side is already in memory order, because
    // WriteLocator converts before it calls SetParentLinkage.
    LoadGuid(identity, loaded);
    *linked = std::memcmp(stored, loaded, 16) == 0;
    return api::OK;
}

// Compares disk size, page 83 identifier and sector sizes; like the linkage check it reports a
// mismatch through the flag and not the status. The logical sector sizes and the reported sector
// sizes of both disks must all be equal, so a 512-byte child does not fit a 4096-byte parent even
// when their physical sizes agree.
api::status_t ImDiskVhdx::ValidateCompatibilityOfMetadataOfParentToConnect(ImageDisk* parent, bool* compatible) {
    api::ILog* log = Log();
    if (!parent || !compatible) return API_ERR(log, api::ERR_INVALIDARG);
    *compatible = false;
    ImDiskInfo mine{}, theirs{};
    GetInfo(&mine);
    parent->GetInfo(&theirs);
    // This must come before the copies below, as the format bytes are read as a VhdxCreateBlock,
    // which holds only for VHDX disks.
    if (mine.vendorId != IM_VENDOR_VHDX || theirs.vendorId != IM_VENDOR_VHDX) return API_ERR(log, api::ERR_INVALIDARG);
    VhdxCreateBlock a{}, b{};
    std::memcpy(&a, mine.format, sizeof(a));
    std::memcpy(&b, theirs.format, sizeof(b));
    *compatible = mine.totalSectors == theirs.totalSectors && std::memcmp(a.page83, b.page83, 16) == 0 &&
                  b.logicalSectorSize == a.logicalSectorSize && b.logicalSectorSize == theirs.sectorSize &&
                  theirs.sectorSize == mine.sectorSize && a.physicalSectorSize == b.physicalSectorSize;
    return api::OK;
}

// Connects a parent the caller chose. Nothing is refused: whatever the checks find is logged, and
// the pointer is set regardless. The linkage GUID is not compared here, and null simply clears the
// parent.
void ImDiskVhdx::SetParent(ImageDisk* parent) {
    api::ILog* log = Log();
    if (parent && parent->GetVendorId() != IM_VENDOR_VHDX) {
        Warn(log, "Warning: User explicitly connected as parent non-VHDX disk. Operation is potentially unsafe.\n");
    } else if (parent) {
        bool compatible = false;
        const api::status_t st = ValidateCompatibilityOfMetadataOfParentToConnect(parent, &compatible);
        if (st != api::OK) {
            if (log)
                log->Print(api::LOG_I, 4,
                           "Warning: Can not check compatibility of disk to connect, "
                           "ValidateCompatibilityOfMetadataOfParentToConnect failed with error %x. Connection to "
                           "parent is potentially invalid.\n",
                           st);
        } else if (!compatible) {
            Warn(log, "Warning: ImDiskVhdx::ValidateCompatibilityOfMetadataOfParentToConnect reports that parent "
                      "disk has incompatible metadata. Connection to parent is potentially invalid.\n");
        }
    }
    m_parent = parent;
}

// Builds a complete new locator in memory and stores it as one metadata item, so nothing of an
// earlier locator is carried over. The identity comes in stored byte order, as ReadDataWriteGuid
// gives it; linkageFirst selects whether the linkage or the path is set first.
api::status_t ImDiskVhdx::WriteLocator(const char* parentPath, const uint8_t* identity, bool linkageFirst) {
    api::ILog* log = Log();
    const char* own = m_working ? m_working->GetPartPath(0) : nullptr;
    if (!own || !parentPath) return API_ERR(log, api::ERR_INVALIDARG);
    ParentLocatorCache cache(m_mm, log);
    // The cache starts out fresh instead of being parsed from a file, so its type has to be filled
    // in by hand.
    std::memcpy(cache.type, GUID_LOCATOR_TYPE_VHDX.b, 16);
    ParentLocatorAdapter locator(m_mm, log);
    uint8_t guid[16];
    LoadGuid(identity, guid);
    api::status_t st = locator.Attach(&cache, own);
    if (st == api::OK && linkageFirst) st = locator.SetParentLinkage(guid);
    if (st == api::OK) st = locator.SetRelativePath(parentPath);
    if (st == api::OK && !linkageFirst) st = locator.SetParentLinkage(guid);
    if (st != api::OK) return API_ERR(log, st);
    uint64_t size = 0;
    st = cache.GetSerializedSize(&size);
    if (st != api::OK) return API_ERR(log, st);
    // The limit of 1 MiB also ensures that the cast to 32 bits below loses nothing.
    if (size == 0 || size > METADATA_REGION_SIZE) return API_ERR(log, api::ERR_INVALIDARG);
    api::CMemBlock data(m_mm);
    if (!data.Alloc(size)) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t written = 0;
    st = cache.Serialize(data.Get<uint8_t>(), size, &written);
    if (st != api::OK) return API_ERR(log, st);
    if (written != size) return API_ERR(log, api::ERR_INVALIDARG);
    st = m_metadata->WriteItem(GUID_PARENT_LOCATOR.b, data.Get<uint8_t>(), static_cast<uint32_t>(size));
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

// Removes the locator and settles the block table for a disk that stands alone. Without a locator
// there is nothing to undo, and the table is left as it is.
api::status_t ImDiskVhdx::Detach() {
    api::ILog* log = Log();
    bool found = false;
    api::status_t st = m_metadata->DeleteItem(GUID_PARENT_LOCATOR.b, &found);
    if (st != api::OK) return API_ERR(log, st);
    if (!found) return api::OK;
    // Never-written sectors of partially present blocks now read as the
    // block holds them: callers merge the parent in first.
    const uint64_t blocks = m_bat ? m_bat->PayloadBlocks() : 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        uint64_t entry = 0;
        st = m_bat->GetPayloadEntry(b, &entry);
        if (st != api::OK) return API_ERR(log, st);
        if ((entry & BAT_STATE_MASK) != PAYLOAD_BLOCK_PARTIALLY_PRESENT) continue;
        // The block keeps its file offset; only the state bits change.
        st = m_bat->SetPayloadEntry(b, BatOffset(entry) | PAYLOAD_BLOCK_FULLY_PRESENT);
        if (st != api::OK) return API_ERR(log, st);
    }
    const char* own = m_file ? m_file->GetPartPath(0) : nullptr;
    if (log) log->Print(api::LOG_I, 4, "Warning: Parent disk has been detached from disk: %s!\n", own ? own : "Unknown");
    return api::OK;
}

// Rewrites the whole 8-byte item, with the block size first and the flags at byte 4, to change one
// bit. Block size and other flags are read first and put back: flags 1 become 3 when a parent is
// set, and 3 become 1 when it is removed.
api::status_t ImDiskVhdx::SetHasParentFlag(bool hasParent) {
    api::ILog* log = Log();
    uint32_t blockSize = 0, flags = 0;
    api::status_t st = ReadFileParameters(&blockSize, &flags);
    if (st != api::OK) return API_ERR(log, st);
    flags = hasParent ? (flags | 2u) : (flags & ~2u);
    uint8_t v[8];
    api::PutLe32(v, blockSize);
    api::PutLe32(v + 4, flags);
    st = m_metadata->WriteItem(GUID_FILE_PARAMETERS.b, v, 8);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

// A null path removes the link, any other path replaces it. The parent object is optional: a VHDX
// parent is checked and supplies its GUID, while a path given alone is stored without a check.
api::status_t ImDiskVhdx::SetParentLink(const char* parentPath, ImageDisk* parent) {
    api::ILog* log = Log();
    if (!m_metadata) return API_ERR(log, api::ERR_INVALIDARG);
    api::status_t st = PrepareWrite(false);
    if (st != api::OK) return API_ERR(log, st);
    if (parentPath) {
        uint8_t identity[16] = {};
        if (parent && parent->GetVendorId() == IM_VENDOR_VHDX) {
            bool compatible = false;
            // Checked before WriteLocator, so an incompatible parent leaves the existing link as
            // it was.
            st = ValidateCompatibilityOfMetadataOfParentToConnect(parent, &compatible);
            if (st != api::OK) return API_ERR(log, st);
            if (!compatible) return API_ERR(log, api::ERR_INVALIDARG);
            st = ReadDataWriteGuid(static_cast<ImDiskVhdx*>(parent), identity);
            if (st != api::OK) return API_ERR(log, st);
        } else if (parent) {
            Warn(log, "Warning: User explicitly set parent link to non-VHDX disk. Operation is potentially unsafe.\n");
        }
        st = WriteLocator(parentPath, identity, false);
    } else {
        st = Detach();
    }
    // The flag follows only after the locator was written or removed, so a failure there leaves
    // the flag unchanged.
    if (st == api::OK) st = SetHasParentFlag(parentPath != nullptr);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

} // namespace diraduru
