// VHDX disk: open (with log replay), create, close, creation defaults and
// the description of an open image.
#include "api/byteorder.h"
#include "vhdx/vhdxdisk.h"
#include <atomic>
#include <cstring>
#include <random>
#include "api/trace.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"
#include "vhdx/vhdxcommon.h"
#include "vhdx/vhdxsecurefile.h"

namespace diraduru {

using namespace VHDX;

namespace {

// A power of two shares no bit with the number below it: 0x200000 & 0x1FFFFF is 0 and passes,
// while 0x300000 & 0x2FFFFF is 0x200000 and is refused.
bool ValidBlockSize(uint32_t b) { return b >= VHDX_MIN_BLOCK && b <= VHDX_MAX_BLOCK && (b & (b - 1)) == 0; }
bool ValidSectorSize(uint32_t s) { return s == 512 || s == 4096; }
// Zero is refused here, so a disk always has at least one sector. The same test runs on open and
// before the size is stored at creation.
bool ValidVirtualSize(uint64_t v) { return v != 0 && v <= VHDX_MAX_SIZE && v % 512 == 0; }

// A write identifier: the file's time stamps with a process-wide counter and
// random bits, so that two sessions in the same clock tick never share one
// (a child would otherwise keep linking to a parent that changed).
void NewWriteGuid(api::IFile* file, uint64_t seed, uint8_t* guid) {
    // The counter is static and atomic, so disks created or written on different threads of the
    // process still draw different values of n.
    static std::atomic<uint64_t> counter{0};
    std::random_device rd;
    // Two draws fill the upper and the lower 32 bits of the random part.
    const uint64_t random = (uint64_t(rd()) << 32) ^ rd();
    const uint64_t n = counter.fetch_add(1) + 1;
    (void)file;
    // The multiplier is odd, so different counter values give different products modulo 2^64. The
    // counter and the random bits also keep the identifiers apart when the seed is 0 because the
    // file gave no time stamps.
    ImGenerateGuid(seed ^ (n * 0x9E3779B97F4A7C15ull) ^ random, guid);
}

// Returns 0 instead of an error when there is no file or its times cannot be read; NewWriteGuid
// mixes in enough other input to work with that. Creation weighs the third time stamp double, so
// the two kinds of seed differ for the same stamps unless the third equals the second.
uint64_t TimeSeed(api::IFile* file, bool creation) {
    uint64_t first = 0, second = 0, third = 0;
    if (!file || file->GetTimes(&first, &second, &third) != api::OK) return 0;
    return creation ? first + 2 * third : first + second + third;
}

// Accepts a null pointer and leaves null behind, so teardown can run on a half-built disk and can
// run twice, as it does when the destructor follows Close.
template <class T>
void DestroyField(T*& p) {
    if (p) p->Destroy();
    p = nullptr;
}

} // namespace

// Releases whatever a failed or abandoned open has built but does not close the image file. After
// Close the fields are already null and this finds nothing left to do.
ImDiskVhdx::~ImDiskVhdx() { (void)CloseInternal(false); }

// Chooses the path for structure updates: the journal wrapper once OpenJournal has run, the image
// file itself before that. The objects keep the file they were given, so OpenJournal has to run
// before the regions, metadata and BAT are loaded, or their writes would bypass the log.
api::IFile* ImDiskVhdx::MetadataFile() {
    if (m_journaled && m_journal) return m_journal;
    return m_working;
}

// Tears down in dependency order and goes on after an error, so everything is released whatever
// fails. The first error is the one returned: a failed bitmap flush is not replaced by a later
// failure to close the file.
api::status_t ImDiskVhdx::CloseInternal(bool closeFile) {
    api::ILog* log = Log();
    api::status_t result = api::OK;
    if (m_bitmap) {
        // The bitmap was set up with the BAT, the metadata file and the allocator, so it has to be
        // flushed while all three still exist.
        const api::status_t st = m_bitmap->Flush();
        if (st != api::OK) result = API_ERR(log, st);
        DestroyField(m_bitmap);
    }
    DestroyField(m_blocks);
    DestroyField(m_bat);
    DestroyField(m_metadata);
    DestroyField(m_regions);
    // The regions, metadata and BAT were handed this wrapper as their file, so they go first. The
    // log goes after it, because the wrapper was built on the log.
    if (m_journal) {
        // A wrapper only: the image file stays open.
        static_cast<VhdxSecureFile*>(m_journal)->ImBase::Destroy();
        m_journal = nullptr;
    }
    m_journaled = false;
    DestroyField(m_log);
    // The log was initialised with the header manager, so the headers may be released only after
    // the log.
    DestroyField(m_headers);
    DestroyField(m_identifier);
    DestroyField(m_allocator);
    m_working = nullptr;
    // With closeFile false the file stays open and m_file keeps its value, leaving the file to
    // whoever owns it.
    if (closeFile && m_file) {
        const api::status_t st = m_file->Close();
        if (st != api::OK && result == api::OK) result = API_ERR(log, st);
        m_file = nullptr;
    }
    return result;
}

// Works from the outside in: the extents hold pointers to the blocks, bitmap and BAT, so they
// close before CloseInternal frees those. The parent follows last, since the blocks were given
// this disk as their way to the parent's sectors.
api::status_t ImDiskVhdx::Close() {
    api::ILog* log = Log();
    for (uint32_t i = 0; i < m_extentCount; ++i) {
        if (!m_extents[i]) continue;
        // A failing extent is logged and the loop goes on, so the remaining extents are still
        // closed.
        const api::status_t st = m_extents[i]->Close(false);
        if (st != api::OK) (void)API_ERR(log, st);
        m_extents[i] = nullptr;
    }
    if (m_extents) m_mm->Free(m_extents);
    m_extents = nullptr;
    m_extentCount = 0;
    // m_opened decides whether the image file is closed as well. CreateInternal sets it as soon as
    // the file exists, so a creation that fails halfway still closes its file here.
    api::status_t result = CloseInternal(m_opened);
    if (result != api::OK) (void)API_ERR(log, result);
    if (m_parent) {
        result = m_parent->Close();
        if (result != api::OK) (void)API_ERR(log, result);
        m_parent = nullptr;
    }
    while (m_parentPaths) {
        // The head moves to the next node before the current one is freed, because the link is
        // stored inside the node.
        ParentPathNode* n = m_parentPaths;
        m_parentPaths = n->next;
        FreeParentPathNode(n);
    }
    // This comes after the last access to a member; the value returned below is a local variable.
    Destroy();
    return result;
}

// An index without an extent yields 0 sectors rather than an error.
uint64_t ImDiskVhdx::GetExtentSectors(uint32_t index) {
    ImExtent* e = Extent(index);
    return e ? e->GetSectorCount(nullptr) : 0;
}

// Derives the geometry from the sector count of the first extent and reports zeros when there is
// none. Each output pointer may be null if the caller does not need that value.
void ImDiskVhdx::GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
    if (m_extentCount == 0 || !m_extents[0]) {
        if (cylinders) *cylinders = 0;
        if (heads) *heads = 0;
        if (sectorsPerTrack) *sectorsPerTrack = 0;
        return;
    }
    uint64_t c = 0;
    uint32_t h = 0, s = 0;
    ImComputeChsGeometry(GetExtentSectors(0), &c, &h, &s);
    if (cylinders) *cylinders = c;
    if (heads) *heads = h;
    if (sectorsPerTrack) *sectorsPerTrack = s;
}

// Renews the write identifiers once per session, ahead of the first change to the file. The two
// flags track them separately: after PrepareWrite(false) for a log replay, the first
// PrepareWrite(true) still passes this test, stores a new value in both fields, and from then on
// each call returns at once.
api::status_t ImDiskVhdx::PrepareWrite(bool userData) {
    api::ILog* log = Log();
    if (m_fileGuidRenewed && (m_dataGuidRenewed || !userData)) return api::OK;
    if (!m_headers || !m_working) return API_ERR(log, api::ERR_INVALIDARG);
    api::CMemBlock buffer(m_mm);
    if (!buffer.Alloc(HEADER_SIZE)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* h = buffer.Get<uint8_t>();
    // The update starts from the current header so that the log position and the other fields
    // carry over; just the identifiers are replaced.
    api::status_t st = m_headers->ReadCurrent(h);
    if (st != api::OK) return API_ERR(log, st);
    const uint64_t seed = TimeSeed(m_working, false);
    uint8_t guid[16];
    NewWriteGuid(m_working, seed, guid);
    std::memcpy(h + vhdxh::FILE_WRITE_GUID, guid, 16);
    // Children record the data identifier of their parent, so it changes only when user data is
    // about to change. Renewing it for a mere structure update would break their link for no
    // reason.
    if (userData) std::memcpy(h + vhdxh::DATA_WRITE_GUID, guid, 16);
    st = m_headers->Update(h, false);
    if (st != api::OK) return API_ERR(log, st);
    // The flags are set only after the header has been written, so a failed update is tried again
    // at the next write.
    m_fileGuidRenewed = true;
    if (userData) m_dataGuidRenewed = true;
    return api::OK;
}

// Needs m_log to be initialised. From here on MetadataFile returns the wrapper, while payload data
// still goes to the image file directly.
api::status_t ImDiskVhdx::OpenJournal(IMultiPartFile* file) {
    auto* journal = ImBase::Make<VhdxSecureFile>(m_mm, Log(), file, m_log);
    if (!journal) return API_ERR(Log(), api::ERR_NOMEMORY);
    m_journal = journal;
    m_journaled = true;
    return api::OK;
}

// The item is exactly 8 bytes: the block size in the first four, the flags in the last four. Both
// outputs stay untouched on failure.
api::status_t ImDiskVhdx::ReadFileParameters(uint32_t* blockSize, uint32_t* flags) {
    api::ILog* log = Log();
    uint8_t v[8];
    uint32_t n = 0;
    api::status_t st = m_metadata->ReadItem(GUID_FILE_PARAMETERS.b, v, sizeof(v), &n);
    if (st != api::OK) return API_ERR(log, st);
    if (n != 8 || !ValidBlockSize(api::GetLe32(v))) return API_ERR(log, ERR_IMAGE_INVALID);
    *blockSize = api::GetLe32(v);
    *flags = api::GetLe32(v + 4);
    return api::OK;
}

// Must run before MakeBat and SizeAndBuild, because it sets the m_sectorSize they compute with. On
// failure some outputs may already be filled, so callers must not use them then.
api::status_t ImDiskVhdx::ReadDiskItems(uint32_t* blockSize, uint32_t* fileFlags, uint64_t* virtualSize) {
    api::ILog* log = Log();
    api::status_t st = ReadFileParameters(blockSize, fileFlags);
    if (st != api::OK) return API_ERR(log, st);
    uint8_t v[8];
    uint32_t n = 0;
    st = m_metadata->ReadItem(GUID_VIRTUAL_DISK_SIZE.b, v, sizeof(v), &n);
    if (st != api::OK) return API_ERR(log, st);
    if (n != 8 || !ValidVirtualSize(api::GetLe64(v))) return API_ERR(log, ERR_IMAGE_INVALID);
    *virtualSize = api::GetLe64(v);
    st = m_metadata->ReadItem(GUID_LOGICAL_SECTOR_SIZE.b, v, sizeof(v), &n);
    if (st != api::OK) return API_ERR(log, st);
    // The buffer has room for 8 bytes, but this item must be exactly 4 long; any other length
    // marks the image as invalid.
    if (n != 4 || !ValidSectorSize(api::GetLe32(v))) return API_ERR(log, ERR_IMAGE_INVALID);
    m_sectorSize = api::GetLe32(v);
    return api::OK;
}

// Kept apart from SizeAndBuild so that creation of a fixed disk can fill in the BAT entries
// between the two calls.
api::status_t ImDiskVhdx::MakeBat(IMultiPartFile* file, const RegionTableEntry& batRegion, const VhdxBatArea* areas,
                                  uint32_t areaCount, uint64_t virtualSize, uint32_t blockSize, bool hasParent) {
    api::ILog* log = Log();
    m_bat = ImBase::Make<VhdxBat>(m_mm, log);
    if (!m_bat) return API_ERR(log, api::ERR_NOMEMORY);
    // The BAT is read and written through MetadataFile, so its updates go into the log when
    // journaling is on.
    const api::status_t st = m_bat->InitForDisk(MetadataFile(), batRegion.fileOffset, batRegion.length, virtualSize,
                                                blockSize, m_sectorSize, hasParent);
    if (st != api::OK) return API_ERR(log, st);
    // The BAT's own region is passed next to the caller's list, so the callers list just the other
    // structures.
    m_bat->Protect(file, areas, areaCount, batRegion.fileOffset, batRegion.length);
    return api::OK;
}

// Builds the layers above an existing BAT. Without a parent m_bitmap stays null and is passed on
// as such, which is what the block layer expects for a disk that stands alone.
api::status_t ImDiskVhdx::SizeAndBuild(IMultiPartFile* file, const RegionTableEntry& /*batRegion*/,
                                       uint64_t virtualSize, uint32_t blockSize, bool hasParent) {
    api::ILog* log = Log();
    if (!m_bat) return API_ERR(log, api::ERR_INVALIDARG);
    api::status_t st = api::OK;
    if (hasParent) {
        m_bitmap = ImBase::Make<ConcatenatedSectorBitmap>(m_mm, log);
        if (!m_bitmap) return API_ERR(log, api::ERR_NOMEMORY);
        st = m_bitmap->Init(m_bat, MetadataFile(), m_allocator, virtualSize / m_sectorSize);
        if (st != api::OK) return API_ERR(log, st);
    }
    m_blocks = ImBase::Make<ConcatenatedDataBlock>(m_mm, log);
    if (!m_blocks) return API_ERR(log, api::ERR_NOMEMORY);
    // The payload gets the image file itself, not MetadataFile, so user data does not pass through
    // the log. A block of 0x100000 bytes with 512-byte sectors gives 2048 sectors per block.
    st = m_blocks->Init(file, m_allocator, m_bat, m_bitmap, blockSize / m_sectorSize, m_sectorSize,
                        virtualSize / m_sectorSize, hasParent, 0, this);
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

// Until SetSingleExtent succeeds the extent belongs to this method, which closes it on failure.
// Afterwards it is closed with the disk's other extents in Close.
api::status_t ImDiskVhdx::InstallExtent(IMultiPartFile* file, bool hasParent) {
    api::ILog* log = Log();
    auto* extent = ImBase::Make<ImExtentVhdx>(m_mm, log, this);
    if (!extent) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = extent->Init(file, m_blocks, m_bitmap, m_bat, hasParent);
    if (st == api::OK) st = SetSingleExtent(extent);
    if (st != api::OK) {
        (void)extent->Close(false);
        return API_ERR(log, st);
    }
    return api::OK;
}

// Opens in the order in which the structures depend on each other: identifier, header, log, then
// regions, metadata and BAT. The last three may be read only after the log has been replayed,
// since a replay can rewrite them.
api::status_t ImDiskVhdx::OpenInternal(IMultiPartFile* file, uint32_t flags, const char*, uint32_t) {
    api::ILog* log = Log();
    if (m_opened || !file) return API_ERR(log, api::ERR_INVALIDARG);
    m_working = file;
    // A file opened without write access makes the disk read-only even if the caller did not ask
    // for it.
    m_readOnly = (flags & IM_OPEN_READONLY) != 0 || !(file->GetMode() & api::FILE_ACCESS_WRITE);
    m_allocator = ImBase::Make<FileAllocator>(m_mm, log);
    if (!m_allocator) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = m_allocator->Init(file, file);
    if (st != api::OK) return API_ERR(log, st);
    m_identifier = ImBase::Make<FileIdentifierManager>(m_mm, log);
    if (!m_identifier) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t ident[IDENTIFIER_SIZE];
    uint64_t size = 0;
    st = file->GetSize(&size);
    if (st != api::OK) return API_ERR(log, st);
    // Tested before the read, so that a file of 100 bytes is reported as another format and not as
    // a read error.
    if (size < IDENTIFIER_SIZE) return api::ERR_UNSUPPORTED; // too short to be a VHDX image
    st = m_identifier->SetFile(file);
    if (st == api::OK) st = m_identifier->Read(ident);
    if (st == api::ERR_UNSUPPORTED) return st; // not a VHDX image: the probe goes on
    if (st != api::OK) return API_ERR(log, st);
    m_headers = ImBase::Make<HeaderManager>(m_mm, log);
    if (!m_headers) return API_ERR(log, api::ERR_NOMEMORY);
    api::CMemBlock buffer(m_mm);
    if (!buffer.Alloc(HEADER_SIZE)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* h = buffer.Get<uint8_t>();
    st = m_headers->SetFile(file);
    if (st == api::OK) st = m_headers->ReadCurrent(h);
    if (st != api::OK) return API_ERR(log, st);
    if (api::GetLe16(h + vhdxh::LOG_VERSION) != 0) return API_ERR(log, ERR_IMAGE_INVALID);
    // The write identifiers are renewed at the first write, not here: an open
    // that writes nothing leaves the children of this image linked to it.
    m_log = ImBase::Make<VhdxTransactionLog>(m_mm, log);
    if (!m_log) return API_ERR(log, api::ERR_NOMEMORY);
    st = m_log->Init(file, api::GetLe64(h + vhdxh::LOG_OFFSET), api::GetLe32(h + vhdxh::LOG_LENGTH), m_headers, false);
    if (st != api::OK) return API_ERR(log, st);
    bool empty = true;
    st = m_log->IsEmpty(&empty);
    if (st != api::OK) return API_ERR(log, st);
    // Pending log entries mean the structures on disk may be out of date. Replaying writes to the
    // file, so a read-only open, or one that forbids replay, is refused rather than continued on
    // old structures.
    if (!empty) {
        if (m_readOnly || (flags & VHDX_OPEN_NO_REPLAY)) return API_ERR(log, ERR_IMAGE_CANNOT_OPEN);
        // The file identifier is renewed before the replay changes the file. The data identifier
        // stays, as this is no new user data and children should remain linked.
        st = PrepareWrite(false);
        if (st == api::OK) st = m_log->Replay();
        if (st != api::OK) return API_ERR(log, st);
    }
    // The journal starts after the replay, so new entries are not mixed with those of the previous
    // session, and before the first use of MetadataFile below.
    if ((flags & VHDX_OPEN_JOURNALED) && !m_readOnly) {
        st = OpenJournal(file);
        if (st != api::OK) return API_ERR(log, st);
    }
    m_regions = ImBase::Make<RegionTableComposite>(m_mm, log);
    if (!m_regions) return API_ERR(log, api::ERR_NOMEMORY);
    st = m_regions->Load(MetadataFile(), false);
    if (st != api::OK) return API_ERR(log, st);
    RegionTableEntry metaRegion{}, batRegion{};
    // Both regions are required; an image that lacks either one does not open.
    st = m_regions->Find(GUID_METADATA_REGION.b, &metaRegion);
    if (st == api::OK) st = m_regions->Find(GUID_BAT_REGION.b, &batRegion);
    if (st != api::OK) return API_ERR(log, st);
    m_metadata = ImBase::Make<MetadataManager>(m_mm, log);
    if (!m_metadata) return API_ERR(log, api::ERR_NOMEMORY);
    st = m_metadata->Load(MetadataFile(), metaRegion.fileOffset, false);
    if (st != api::OK) return API_ERR(log, st);
    uint32_t blockSize = 0, fileFlags = 0;
    uint64_t virtualSize = 0;
    st = ReadDiskItems(&blockSize, &fileFlags, &virtualSize);
    if (st != api::OK) return API_ERR(log, st);
    // Bit 1 of the file flags marks a disk with a parent. WriteCreateRegions stores the value 2
    // for the same purpose.
    const bool hasParent = (fileFlags & 2) != 0;
    if (hasParent) {
        st = AddLocatorParentPath();
        if (st != api::OK) return API_ERR(log, st);
    }
    // Blocks may not lie over the structures the header and regions place.
    const VhdxBatArea areas[3] = {{0, MIB},
                                  {api::GetLe64(h + vhdxh::LOG_OFFSET), api::GetLe32(h + vhdxh::LOG_LENGTH)},
                                  {metaRegion.fileOffset, metaRegion.length}};
    // The log area comes from the header read before the replay. It still holds, because
    // PrepareWrite changes nothing but the identifiers.
    st = MakeBat(file, batRegion, areas, 3, virtualSize, blockSize, hasParent);
    if (st == api::OK) st = SizeAndBuild(file, batRegion, virtualSize, blockSize, hasParent);
    if (st != api::OK) return API_ERR(log, st);
    st = InstallExtent(file, hasParent);
    if (st != api::OK) {
        (void)CloseInternal(false);
        return API_ERR(log, st);
    }
    // Set only on success. Up to here m_file is null, so teardown after a failed open cannot close
    // a file that still belongs to the caller.
    m_file = file;
    return api::OK;
}

// A zero field means that the caller leaves the choice open. The type is settled first because the
// default block size depends on it: 1 MiB for a differencing disk, 32 MiB for the others.
api::status_t ImDiskVhdx::ApplyCreateDefaults(VhdxCreateBlock* block, bool hasParent) {
    api::ILog* log = Log();
    if (!m_mm || !block) return API_ERR(log, api::ERR_INVALIDARG);
    if (block->type == VHDX_TYPE_CHOOSE) block->type = hasParent ? VHDX_TYPE_DIFFERENCING : VHDX_TYPE_DYNAMIC;
    if (block->logicalSectorSize == 0) block->logicalSectorSize = 512;
    if (block->physicalSectorSize == 0) block->physicalSectorSize = 512;
    // An identifier left at zeros is replaced by a generated one, so m_working must be set before
    // this call. Unlike in TimeSeed, unreadable time stamps are an error here.
    if (ImMemIsFilled(block->page83, 0, 16)) {
        if (!m_working) return API_ERR(log, api::ERR_INVALIDARG);
        uint64_t first = 0, second = 0, third = 0;
        const api::status_t st = m_working->GetTimes(&first, &second, &third);
        if (st != api::OK) return API_ERR(log, st);
        uint8_t guid[16];
        NewWriteGuid(m_working, first + 2 * third, guid);
        std::memcpy(block->page83, guid, 16);
    }
    if (block->blockSize == 0) block->blockSize = block->type == VHDX_TYPE_DIFFERENCING ? 0x100000 : 0x2000000;
    return api::OK;
}

// Reserves the fixed areas in file order, then writes identifier, header and log. The headers and
// region tables have fixed offsets, the last table ending at 0x50000, so the first megabyte must
// be the one at offset 0.
api::status_t ImDiskVhdx::WriteCreateLayout(IMultiPartFile* file, const VhdxCreateBlock& cb, uint64_t virtualSize,
                                            uint64_t batLength, ImageDisk* parent, const char* parentPath) {
    api::ILog* log = Log();
    // headerAt starts at 1 and the others at 0, values the checks below refuse, so an offset that
    // was not filled in is noticed too.
    uint64_t headerAt = 1, batAt = 0, metaAt = 0, logAt = 0;
    api::status_t st = m_allocator->Allocate(MIB, &headerAt, true);
    if (st != api::OK) return API_ERR(log, st);
    if (headerAt != 0) return API_ERR(log, api::ERR_INVALIDARG);
    st = m_allocator->Allocate(batLength, &batAt, true);
    if (st == api::OK) st = m_allocator->Allocate(METADATA_REGION_SIZE, &metaAt, false);
    if (st == api::OK) st = m_allocator->Allocate(MIB, &logAt, true);
    if (st != api::OK) return API_ERR(log, st);
    if (batAt == 0 || metaAt == 0 || logAt == 0) return API_ERR(log, api::ERR_INVALIDARG);
    // File type identifier.
    m_identifier = ImBase::Make<FileIdentifierManager>(m_mm, log);
    if (!m_identifier) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t ident[IDENTIFIER_SIZE] = {};
    api::PutLe64(ident, SIGNATURE_FILE);
    const char* creator = "Velmora diraduru lib";
    // Stores the name as UTF-16 little-endian: the character goes into the even byte and the
    // zeroed buffer supplies the odd one. Its 20 characters take bytes 8 to 47, behind the 8-byte
    // signature.
    for (uint32_t i = 0; creator[i]; ++i) ident[8 + 2 * i] = static_cast<uint8_t>(creator[i]);
    st = m_identifier->SetFile(file);
    if (st == api::OK) st = m_identifier->Write(ident);
    if (st != api::OK) return API_ERR(log, st);
    // First header generation.
    m_headers = ImBase::Make<HeaderManager>(m_mm, log);
    if (!m_headers) return API_ERR(log, api::ERR_NOMEMORY);
    api::CMemBlock buffer(m_mm);
    if (!buffer.Alloc(HEADER_SIZE)) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* h = buffer.Get<uint8_t>();
    // The zeroed header also gives log version 0, the one value OpenInternal accepts.
    std::memset(h, 0, HEADER_SIZE);
    uint8_t guid[16];
    NewWriteGuid(file, TimeSeed(file, true), guid);
    std::memcpy(h + vhdxh::FILE_WRITE_GUID, guid, 16);
    std::memcpy(h + vhdxh::DATA_WRITE_GUID, guid, 16);
    api::PutLe32(h + vhdxh::LOG_LENGTH, static_cast<uint32_t>(MIB));
    api::PutLe64(h + vhdxh::LOG_OFFSET, logAt);
    st = m_headers->SetFile(file);
    if (st == api::OK) st = m_headers->Update(h, true);
    if (st != api::OK) return API_ERR(log, st);
    // Both identifiers are new already, so PrepareWrite has nothing to do for the rest of this
    // session.
    m_fileGuidRenewed = m_dataGuidRenewed = true;
    m_log = ImBase::Make<VhdxTransactionLog>(m_mm, log);
    if (!m_log) return API_ERR(log, api::ERR_NOMEMORY);
    st = m_log->Init(file, logAt, MIB, m_headers, false);
    // The journal needs the initialised log and must exist before WriteCreateRegions asks for
    // MetadataFile.
    if (st == api::OK && m_journalAsked) st = OpenJournal(file);
    if (st != api::OK) return API_ERR(log, st);
    return WriteCreateRegions(file, cb, virtualSize, batAt, batLength, metaAt, parent, parentPath);
}

api::status_t ImDiskVhdx::WriteCreateRegions(IMultiPartFile* /*file*/, const VhdxCreateBlock& cb, uint64_t virtualSize,
                                             uint64_t batAt, uint64_t batLength, uint64_t metaAt, ImageDisk* parent,
                                             const char* parentPath) {
    api::ILog* log = Log();
    m_regions = ImBase::Make<RegionTableComposite>(m_mm, log);
    if (!m_regions) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = m_regions->Load(MetadataFile(), true);
    if (st != api::OK) return API_ERR(log, st);
    RegionTableEntry bat{}, meta{};
    std::memcpy(bat.guid, GUID_BAT_REGION.b, 16);
    bat.fileOffset = batAt;
    // The cast loses nothing: CreateInternal limits the entry count so that the rounded length
    // stays below 4 GiB.
    bat.length = static_cast<uint32_t>(batLength);
    bat.flags = 1;
    std::memcpy(meta.guid, GUID_METADATA_REGION.b, 16);
    meta.fileOffset = metaAt;
    meta.length = METADATA_REGION_SIZE;
    meta.flags = 1;
    st = m_regions->Set(bat.guid, &bat);
    if (st == api::OK) st = m_regions->Set(meta.guid, &meta);
    if (st == api::OK) st = m_regions->Flush();
    if (st != api::OK) return API_ERR(log, st);
    m_metadata = ImBase::Make<MetadataManager>(m_mm, log);
    if (!m_metadata) return API_ERR(log, api::ERR_NOMEMORY);
    st = m_metadata->Load(MetadataFile(), metaAt, true);
    if (st != api::OK) return API_ERR(log, st);
    // These are the tests that opening applies to the block, logical sector and disk sizes, so
    // nothing is stored that would be refused later. The physical sector size is checked here for
    // the first time.
    if (!ValidBlockSize(cb.blockSize) || !ValidSectorSize(cb.logicalSectorSize) ||
        !ValidSectorSize(cb.physicalSectorSize) || !ValidVirtualSize(virtualSize))
        return API_ERR(log, api::ERR_INVALIDARG);
    uint8_t v[16];
    api::PutLe32(v, cb.blockSize);
    api::PutLe32(v + 4, cb.type == VHDX_TYPE_DIFFERENCING ? 2 : 0);
    st = m_metadata->WriteItem(GUID_FILE_PARAMETERS.b, v, 8);
    if (st == api::OK) st = m_metadata->WriteItem(GUID_PAGE83_DATA.b, cb.page83, 16);
    // The buffer is refilled regardless of st, but each write is skipped after a failure, so the
    // first error is the one reported.
    api::PutLe32(v, cb.logicalSectorSize);
    if (st == api::OK) st = m_metadata->WriteItem(GUID_LOGICAL_SECTOR_SIZE.b, v, 4);
    api::PutLe32(v, cb.physicalSectorSize);
    if (st == api::OK) st = m_metadata->WriteItem(GUID_PHYSICAL_SECTOR_SIZE.b, v, 4);
    api::PutLe64(v, virtualSize);
    if (st == api::OK) st = m_metadata->WriteItem(GUID_VIRTUAL_DISK_SIZE.b, v, 8);
    if (st != api::OK) return API_ERR(log, st);
    // Takes the place of ReadDiskItems on the creation path: MakeBat and SizeAndBuild need the
    // sector size next.
    m_sectorSize = cb.logicalSectorSize;
    if (cb.type == VHDX_TYPE_DIFFERENCING) {
        if (!parent) return API_ERR(log, api::ERR_INVALIDARG);
        uint8_t identity[16] = {};
        // The vendor test is what makes the cast below valid. For a parent of another format the
        // identity stays at zeros.
        if (parent->GetVendorId() == IM_VENDOR_VHDX) {
            st = ReadDataWriteGuid(static_cast<ImDiskVhdx*>(parent), identity);
            if (st != api::OK) return API_ERR(log, st);
        }
        // An explicit parent path wins over the path the parent was opened with.
        st = WriteLocator(parentPath ? parentPath : parent->GetPartPath(0), identity, true);
        if (st != api::OK) return API_ERR(log, st);
    }
    return api::OK;
}

// Creates the file, writes its structures and then assembles the disk with the same steps as an
// open. The file is marked for deletion until the last step has succeeded, so an error return
// needs no cleanup of its own.
api::status_t ImDiskVhdx::CreateInternal(const char* path, uint32_t flags, const char*, uint32_t, ImageDisk* parent,
                                         const char* parentPath, const ImCreateParams* params) {
    api::ILog* log = Log();
    if (m_opened || !path || !params || params->sizeInSectors == 0) return API_ERR(log, api::ERR_INVALIDARG);
    IMultiPartFile* file = nullptr;
    api::status_t st = CreateImageFile(m_mm, log, m_services.fileIo, path,
                                       (flags & VHDX_CREATE_FILE_FLAG) ? 0x200000 : 0, &file);
    if (st != api::OK) return API_ERR(log, st);
    file->SetDeleteOnClose(true);
    // From here the frame's close of the failed disk deletes the file.
    m_file = file;
    // Must be set before ApplyCreateDefaults, which may read the time stamps of this file.
    m_working = file;
    m_opened = true;
    m_readOnly = false;
    m_journalAsked = (flags & VHDX_OPEN_JOURNALED) && !(flags & IM_OPEN_READONLY);
    VhdxCreateBlock cb;
    // The format area is plain bytes, so the block is copied out instead of being accessed in
    // place.
    std::memcpy(&cb, params->format, sizeof(cb));
    st = ApplyCreateDefaults(&cb, parent != nullptr);
    if (st != api::OK) return API_ERR(log, st);
    const bool differencing = cb.type == VHDX_TYPE_DIFFERENCING;
    if (cb.type < VHDX_TYPE_FIXED || cb.type > VHDX_TYPE_DIFFERENCING || !ValidSectorSize(cb.logicalSectorSize))
        return API_ERR(log, api::ERR_INVALIDARG);
    // Keeps the multiplication below from wrapping: with 512-byte sectors the limit is 2^55 - 1
    // sectors.
    if (params->sizeInSectors > ~0ull / cb.logicalSectorSize) return API_ERR(log, api::ERR_INVALIDARG);
    const uint64_t virtualSize = params->sizeInSectors * cb.logicalSectorSize;
    m_allocator = ImBase::Make<FileAllocator>(m_mm, log);
    if (!m_allocator) return API_ERR(log, api::ERR_NOMEMORY);
    st = m_allocator->Init(file, file);
    if (st != api::OK) return API_ERR(log, st);
    uint64_t entries = 0;
    if (!ValidVirtualSize(virtualSize) || !ValidBlockSize(cb.blockSize) ||
        !ComputeBatGeometry(virtualSize, cb.blockSize, cb.logicalSectorSize, differencing, &entries, nullptr,
                            nullptr, nullptr) ||
        entries > (0xFFFFFFFFull - MIB) / 8)
        return API_ERR(log, api::ERR_INVALIDARG);
    // Rounds the table up to whole megabytes. 131072 entries of 8 bytes fill exactly 1 MiB and
    // stay there; one more entry makes it 2 MiB.
    const uint64_t batLength = (entries * 8 + MIB - 1) / MIB * MIB;
    st = WriteCreateLayout(file, cb, virtualSize, batLength, parent, parentPath);
    if (st != api::OK) return API_ERR(log, st);
    RegionTableEntry batRegion{};
    st = m_regions->Find(GUID_BAT_REGION.b, &batRegion);
    if (st != api::OK) return API_ERR(log, st);
    // WriteCreateLayout reserved the metadata region and the log right after the BAT, and the
    // second area covers that space.
    const VhdxBatArea areas[2] = {{0, MIB}, {batRegion.fileOffset + batRegion.length, 2 * MIB}};
    st = MakeBat(file, batRegion, areas, 2, virtualSize, cb.blockSize, differencing);
    if (st != api::OK) return API_ERR(log, st);
    // A fixed disk gets all its blocks now, as one continuous run. With 32 MiB blocks, entry 3
    // points to at + 0x6000000. Other types leave their entries as they are and allocate on first
    // write.
    if (cb.type == VHDX_TYPE_FIXED) {
        const uint64_t blocks = m_bat->PayloadBlocks();
        if (blocks > ~0ull / cb.blockSize) return API_ERR(log, api::ERR_INVALIDARG);
        uint64_t at = 0;
        st = m_allocator->Allocate(blocks * cb.blockSize, &at, false);
        if (st != api::OK) return API_ERR(log, st);
        for (uint64_t i = 0; i < blocks && st == api::OK; ++i)
            st = m_bat->SetPayloadEntry(i, BatOffset(at + i * cb.blockSize) | PAYLOAD_BLOCK_FULLY_PRESENT);
        if (st != api::OK) return API_ERR(log, st);
    }
    // The BAT is kept; the rest is built as on open.
    st = SizeAndBuild(file, batRegion, virtualSize, cb.blockSize, differencing);
    if (st != api::OK) return API_ERR(log, st);
    st = InstallExtent(file, differencing);
    if (st != api::OK) return API_ERR(log, st);
    // Deletion is lifted only once nothing can fail any more.
    file->SetDeleteOnClose(false);
    return api::OK;
}

// Describes this image in the form CreateInternal takes, as a template for a new disk. Each item
// is read on its own: one that is missing or malformed leaves its field at zero, which
// ApplyCreateDefaults later replaces by the default.
void ImDiskVhdx::GetCreateParams(uint8_t* formatArea, bool differencing) {
    if (!formatArea || !m_metadata) return;
    api::ILog* log = Log();
    std::memset(formatArea, 0, IM_FORMAT_AREA_SIZE);
    VhdxCreateBlock cb{};
    uint8_t v[16];
    uint32_t n = 0;
    if (m_metadata->ReadItem(GUID_PAGE83_DATA.b, v, 16, &n) == api::OK) {
        if (n == 16) std::memcpy(cb.page83, v, 16);
        else (void)API_ERR(log, ERR_IMAGE_INVALID);
    }
    if (m_metadata->ReadItem(GUID_LOGICAL_SECTOR_SIZE.b, v, 4, &n) == api::OK) {
        if (n == 4 && ValidSectorSize(api::GetLe32(v))) cb.logicalSectorSize = api::GetLe32(v);
        else (void)API_ERR(log, ERR_IMAGE_INVALID);
    }
    if (m_metadata->ReadItem(GUID_PHYSICAL_SECTOR_SIZE.b, v, 4, &n) == api::OK) {
        if (n == 4 && ValidSectorSize(api::GetLe32(v))) cb.physicalSectorSize = api::GetLe32(v);
        else (void)API_ERR(log, ERR_IMAGE_INVALID);
    }
    if (m_metadata->ReadItem(GUID_FILE_PARAMETERS.b, v, 8, &n) == api::OK) {
        if (n == 8 && ValidBlockSize(api::GetLe32(v))) {
            // The stored flags are the same for fixed and dynamic disks, so the type is left open
            // for a disk without a parent.
            cb.type = (api::GetLe32(v + 4) & 2) ? VHDX_TYPE_DIFFERENCING : VHDX_TYPE_CHOOSE;
            cb.blockSize = api::GetLe32(v);
        } else {
            (void)API_ERR(log, ERR_IMAGE_INVALID);
        }
    }
    // A child does not inherit the block size of this image but gets the 1 MiB that is the default
    // for differencing disks.
    if (differencing) {
        cb.type = VHDX_TYPE_DIFFERENCING;
        cb.blockSize = 0x100000;
    }
    std::memcpy(formatArea, &cb, sizeof(cb));
}

// Can run on a disk that is only partly open: a missing structure is printed as undefined, and a
// dump that fails is logged without stopping the sections after it.
void ImDiskVhdx::DumpHeader() {
    api::ILog* log = Log();
    if (!log) return;
    auto section = [&](const char* title, auto&& dump, bool present) {
        log->Print(api::LOG_I, 4, "%s", title);
        if (!present) {
            log->Print(api::LOG_I, 4, "UNDEFINED!");
            return;
        }
        const api::status_t st = dump();
        if (st != api::OK) (void)API_ERR(log, st);
    };
    // The pointer is used inside the lambda, which runs only if the last argument says the
    // structure is there.
    section("FILE TYPE IDENTIFIER:", [&] { return m_identifier->Dump(); }, m_identifier != nullptr);
    section("HEADERS:", [&] { return m_headers->Dump(); }, m_headers != nullptr);
    section("REGION TABLES:", [&] { return m_regions->Dump(); }, m_regions != nullptr);
    const char* own = m_working ? m_working->GetPartPath(0) : nullptr;
    section("METADATA TABLE:", [&] { return m_metadata->Dump(own); }, m_metadata != nullptr);
}

} // namespace diraduru
