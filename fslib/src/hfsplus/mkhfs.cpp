// The HFS+ formatter: a volume object that is never mounted lays out the
// header, gives the allocation file its size, creates the three B-trees, the
// root folder and, when asked, the two journal files through the volume's
// own allocation and tree code, then writes the bitmap and both headers.
#include "api/byteorder.h"
#include "fslib/mkhfs.h"
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"
#include "fslib/hfsunicode.h"
#include "fslib/spbitmap.h"
#include "fslib/ustr.h"
#include "hfsmem_internal.h"

namespace VORN {

namespace {

// Layout refuses a smaller device; 51200 bytes is 100 sectors of 512.
constexpr uint64_t kMinDeviceBytes = 51200;
// 128 KiB is a multiple of each block size Layout accepts (powers of two up to 64 KiB), so
// rounding a piece up to whole blocks in WriteBitmap cannot run past the buffer.
constexpr uint32_t kBitmapPiece = 0x20000;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint16_t kRootMode = 040775;
constexpr uint16_t kPlainFileMode = 0100000;
constexpr uint16_t kFolderCountKept = 0x10;
constexpr uint32_t kFormatAttributes = 0x80000000u | HFS_ATTR_UNMOUNTED;
constexpr char16_t kDefaultLabel[] = u"New Volume";

// Zero has to be ruled out first, since 0 & (0 - 1) is 0 and would pass the bit test.
bool IsPow2(uint64_t v) { return v && !(v & (v - 1)); }

// A node size from the options when it is usable, else the default.
uint32_t ChooseNodeSize(uint32_t requested, uint32_t fallback, uint32_t blockSize, uint32_t floor) {
    // An unusable request is no error, it just yields the fallback. Zero, meaning no request,
    // fails IsPow2 even when floor is 0. With 4096-byte blocks a request of 8192 is taken and one
    // of 2048 is not; with 65536-byte blocks no request can satisfy both bounds.
    if (requested >= floor && requested <= 0x8000 && requested >= blockSize && IsPow2(requested)) return requested;
    return fallback;
}

// "512" or "%uK" of a byte count below 64 KiB.
void SizeText(uint32_t bytes, char* out, size_t size) {
    // Whole-number division turns 4096 into "4K" but would turn 512 into "0K", hence the case of
    // its own.
    if (bytes == 512) std::snprintf(out, size, "512");
    else std::snprintf(out, size, "%uK", bytes / 1024);
}

// keyLength leaves out its own two bytes: 4 for the parent id and 2 for the name length make 6,
// then 2 per name unit, so ten units give 26. A null name is fine with length 0, as thread keys
// use it; the caller keeps length within the key's name array.
HfsCatalogKey MakeKey(uint32_t parent, const uint16_t* name, uint16_t length) {
    HfsCatalogKey key{};
    key.parentID = parent;
    key.nameLength = length;
    if (length) std::memcpy(key.name, name, 2u * length);
    key.keyLength = uint16_t(6 + 2 * length);
    return key;
}

} // namespace

// Grows by 16 MiB per whole 128 GiB: a 500 GiB volume has 3 whole steps and gets 64 MiB. The cap
// joins without a jump, as (31 + 1) * 16 is already 512.
uint64_t HfsDefaultJournalSize(uint64_t volumeBytes) {
    const uint64_t steps = volumeBytes >> 37; // whole 128 GiB
    return steps >= 31 ? 512 * kMiB : (steps + 1) * 16 * kMiB;
}

// Tells whether a device of this many sectors can be formatted and which block sizes suit it. Both
// sink and limits may be null; limits is filled only when the answer is true.
bool QueryHfsFormat(const uint64_t* sectors, uint32_t sectorSize, api::IMessage* sink, FsFormatLimits* limits) {
    if (!sectors) return false;
    const uint64_t count = *sectors;
    // The product is taken in 128 bits because count * sectorSize can exceed 64. With the added
    // 0xFFFFF, the test below refuses everything up to exactly 31 MiB (0x1F00000 bytes).
    const unsigned __int128 rounded = (unsigned __int128)count * sectorSize + 0xFFFFF;
    if (rounded <= 0x1FFFFFF) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Volume too small to be formatted as HFS+.");
        return false;
    }
    if (sectorSize < 512 || sectorSize > 32768) {
        if (sink) sink->Print(api::MSG_PRINT_RESULT, "Unsupported sector size %u.", sectorSize);
        return false;
    }
    // The default block size doubles with each doubling of the volume from 16 TiB on: 4096 below
    // that, 8192 below 32 TiB, 16384 below 64 TiB, so 40 TiB gets 16384. From 128 TiB on it stays
    // at 65536.
    uint32_t def = 65536;
    if (rounded < (unsigned __int128)1 << 44) def = 4096;
    else if (rounded < (unsigned __int128)1 << 45) def = 8192;
    else if (rounded < (unsigned __int128)1 << 46) def = 16384;
    else if (rounded < (unsigned __int128)1 << 47) def = 32768;
    if (def < sectorSize) def = sectorSize;
    // The smallest block size is the one that keeps the block count within 32 bits. With 512-byte
    // sectors, a count needing 33 bits gives exponent 9 + 33 - 32 = 10, so 1024-byte blocks.
    // Lengths below 32 are raised to 32, which makes the sector size itself the minimum.
    uint32_t length = count ? uint32_t(std::bit_width(count)) : 0;
    if (length < 32) length = 32;
    // Sector sizes that are no power of two count by their highest bit.
    const uint32_t exponent = uint32_t(std::bit_width(sectorSize) - 1) + length - 32;
    // Blocks above 65536 bytes would be needed, which the format does not offer; this refusal
    // prints nothing.
    if (exponent > 16) return false;
    const uint32_t minimum = 1u << exponent;
    if (def < minimum) def = minimum;
    if (limits) {
        limits->minClusterSize = minimum;
        limits->maxClusterSize = 65536;
        limits->defaultClusterSize = def;
    }
    return true;
}

// The stages run in the order Layout, CreateStructures, Format, each building on the state the one
// before left. After a failure in one of them the object is only fit for Destroy.
class CHfsFormat : public CFileSystemHfs {
public:
    CHfsFormat(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
        : CFileSystemHfs(mm, sm, time, log) {}
    ~CHfsFormat() override;
    void Destroy() override { Delete(this); }

    api::status_t Layout(api::IDeviceRWBlock* device, uint16_t sectorSize, uint32_t blockSize,
                         const FsBadArea* badRanges, const HfsFormatOptions* options);
    api::status_t CreateStructures(const uint16_t* label, uint32_t length);
    api::status_t Format(api::IMessage* sink);
    // The last write step, called by Format once the bitmap is on the device and the free count is
    // final.
    virtual api::status_t Finish();

private:
    // A plain file of the given size in the root, held open until Finish.
    api::status_t CreateRootFile(const char* name, uint64_t size, CFileHfs** file);
    api::status_t InsertCatalog(const HfsCatalogKey& key, const void* record, uint32_t length);
    api::status_t WriteJournalInfo();
    api::status_t WriteBitmap(api::IMessage* sink);
    void PrintSummary(api::IMessage* sink);

    // Borrowed from the caller, as are the options below, so both must outlive the stages that
    // read them. The list ends at an entry of length 0; null means no bad ranges.
    const FsBadArea* m_badRanges = nullptr;
    const HfsFormatOptions* m_formatOptions = nullptr;
    uint16_t m_sectorSize = 0;
    // Owned here, while the allocator in m_alloc works on it, so it has to be destroyed after
    // m_alloc.
    CSpBitmap* m_spBitmap = nullptr;
    uint32_t m_extentsNode = 0, m_catalogNode = 0, m_attributesNode = 0;
    // The size asked for or derived in Layout; it stays 0 on a volume without a journal.
    uint64_t m_journalSize = 0;
    CFileHfs* m_jnlInfo = nullptr;
    CFileHfs* m_jnlFile = nullptr;
    // The size recorded in the info block, which is the first run of the journal file, cut to
    // m_journalSize.
    uint64_t m_journalBytes = 0;
};

CHfsFormat::~CHfsFormat() {
    // Nothing of a failed format is written back on the way out; the open
    // objects go before the trees they stand on.
    m_mounted = false;
    // Only the pointers are dropped here; closing the file objects is left to CloseAll.
    m_jnlInfo = m_jnlFile = nullptr;
    CloseAll();
    // Teardown reverses the construction: the forks were built on the allocator and the allocator
    // on the bitmap, so the bitmap goes last.
    MmDelete(m_memMgr, m_extents);
    MmDelete(m_memMgr, m_catalog);
    MmDelete(m_memMgr, m_attributes);
    MmDelete(m_memMgr, m_forks);
    MmDelete(m_memMgr, m_alloc);
    if (m_spBitmap) m_spBitmap->Destroy();
    m_spBitmap = nullptr;
}

// Checks the sizes, fills the in-memory header and geometry and builds the bitmap, allocator and
// forks. A sectorSize of 0 means the device's own, and a block size below the sector size is
// raised to it. An error may leave only some of the members set, which the destructor then cleans
// up.
api::status_t CHfsFormat::Layout(api::IDeviceRWBlock* device, uint16_t sectorSize, uint32_t blockSize,
                                 const FsBadArea* badRanges, const HfsFormatOptions* options) {
    api::IDeviceRWBlock* devices[1] = {device};
    if (api::status_t st = StoreDevices(devices, 1, 0)) return st;
    m_badRanges = badRanges;
    m_formatOptions = options;
    const uint32_t s = sectorSize ? sectorSize : device->GetSectorSize();
    if (s < 512 || !IsPow2(s) || s > 0x8000) return api::ERR_INVALIDARG;
    m_sectorSize = uint16_t(s);
    const uint32_t b = blockSize > s ? blockSize : s;
    if (!IsPow2(b) || b > 0x10000 || b % s) return api::ERR_INVALIDARG;
    const uint64_t bytes = device->GetSize();
    if (bytes < kMinDeviceBytes) return api::ERR_INVALIDARG;
    // A remainder shorter than a block belongs to no allocation block. The count must fit the
    // header's 32-bit field: 16 TiB in 4096-byte blocks is 2^32 and is refused, while 8192-byte
    // blocks pass.
    const uint64_t total = bytes / b;
    if (total >> 32) return api::ERR_INVALIDARG;
    // The volume id is either absent, and then taken from the clock, or exactly 8 bytes.
    if (options && options->idLength != 0 && options->idLength != 8) return api::ERR_INVALIDARG;

    const bool hfsx = options && options->caseSensitive;
    const bool journaled = options && options->journaled;
    std::memset(&m_vh, 0, sizeof(m_vh));
    // The signature is how the later stages know of case sensitivity: CreateStructures picks the
    // key comparison and the root flags from it, PrintSummary the wording.
    m_vh.signature = hfsx ? HFS_SIG_X : HFS_SIG_PLUS;
    m_vh.version = hfsx ? HFS_VERSION_X : HFS_VERSION_PLUS;
    // The journaled bit likewise decides in the later stages whether the journal files are made,
    // written and reported.
    m_vh.attributes = kFormatAttributes | (journaled ? HFS_ATTR_JOURNALED : 0);
    m_vh.lastMountedVersion = HFS_LAST_MOUNTED_OURS;
    const uint64_t clock = m_time ? m_time->GetTime() : 0;
    const uint32_t now = HfsTimeToDate(clock);
    m_vh.createDate = m_vh.modifyDate = m_vh.checkedDate = now;
    m_vh.blockSize = b;
    m_vh.totalBlocks = uint32_t(total);
    // A starting value; Format replaces it with the bitmap's own count before the header is
    // written.
    m_vh.freeBlocks = uint32_t(total);
    // Sixteen blocks, held at 64 KiB: 512-byte blocks give 8192, 4096-byte blocks give 65536, and
    // so do all larger ones.
    m_vh.rsrcClumpSize = m_vh.dataClumpSize = b <= 4096 ? 16 * b : 65536;
    // HFS+ reserves the catalog ids below 16 for its own files and folders.
    m_vh.nextCatalogID = 16;
    m_vh.encodingsBitmap = 1;
    if (options && options->idLength == 8) {
        uint64_t id = 0;
        // The first byte given becomes the highest of the id, whatever the byte order of the host.
        for (uint8_t byte : options->volumeId) id = (id << 8) | byte;
        m_vh.volumeId = id;
    } else {
        m_vh.volumeId = clock;
    }

    // The volume header sits at byte 1024. With 512-byte blocks that is block 2, offset 0; with
    // 1024-byte blocks block 1, offset 0; with 4096-byte blocks block 0, offset 1024.
    m_geometry.blockShift = uint32_t(std::countr_zero(b));
    m_geometry.headerBlock = 1024u >> m_geometry.blockShift;
    m_geometry.headerOffset = 1024u - (m_geometry.headerBlock << m_geometry.blockShift);
    // The alternate header begins 1024 bytes before the end of the volume, so blocks of 512 bytes
    // need two at the tail and larger ones need one.
    m_geometry.altReserve = b == 512 ? 2 : 1;
    m_geometry.searchLimit = uint32_t(total);
    m_volumeSize = bytes;
    m_ioUnit = b < 4096 ? b : 4096;

    // The extents tree follows the block size and has no floor of 4096, so a volume with 512-byte
    // blocks gets 512-byte nodes here but 4096-byte ones in the other two trees.
    m_extentsNode = ChooseNodeSize(options ? options->extentsNodeSize : 0, b < 32768 ? b : 32768, b, 0);
    // Two blocks per node as long as that stays within the 32768-byte node limit: 4096 gives 8192,
    // 16384 gives 32768, and larger blocks keep 32768.
    const uint32_t treeDefault = b < 4096 ? 4096 : b <= 16384 ? 2 * b : 32768;
    m_catalogNode = ChooseNodeSize(options ? options->catalogNodeSize : 0, treeDefault, b, 4096);
    m_attributesNode = ChooseNodeSize(options ? options->attributesNodeSize : 0, treeDefault, b, 4096);
    if (journaled) {
        // A request below 1 MiB, zero included, is replaced by the default for the device size.
        m_journalSize = options->journalSize >= kMiB ? options->journalSize : HfsDefaultJournalSize(bytes);
    }

    // One block of scratch space, which WriteJournalInfo and Format each clear before they fill
    // and write it.
    m_block = static_cast<uint8_t*>(m_memMgr->Alloc(b, api::MEM_ZERO));
    m_spBitmap = api::CMemBased<CSpBitmap>::New(m_memMgr);
    if (!m_block || !m_spBitmap) return api::ERR_NOMEMORY;
    // If the allocator cannot be made, m_forks stays null too, so the one check below covers both.
    m_alloc = MmNew<CHfsAllocator>(m_memMgr, m_spBitmap, &m_vh, &m_headerDirty, m_log);
    if (m_alloc) m_forks = MmNew<CHfsForks>(m_memMgr, m_memMgr, m_log, m_device, &m_vh, &m_headerDirty, m_alloc);
    if (!m_forks) return api::ERR_NOMEMORY;
    // HFS+ keeps block 0 in the top bit of the bitmap's first byte.
    m_spBitmap->SetMsbFirst(true);
    m_spBitmap->SetChangeCallback(&CHfsAllocator::OnBitmapCountChange, m_alloc);
    // Without an image the bitmap starts with every block free.
    if (api::status_t st = m_spBitmap->Init(total, 4096, nullptr, nullptr)) return st;
    return api::OK;
}

api::status_t CHfsFormat::InsertCatalog(const HfsCatalogKey& key, const void* record, uint32_t length) {
    return m_catalog->InsertRecord(&key, key.parentID, record, length);
}

// Reserves the fixed and bad blocks before the first allocation, because everything after takes
// its space from what the bitmap shows as free. Then come the allocation file, the trees, the root
// folder and last the journal files, which need all of these.
api::status_t CHfsFormat::CreateStructures(const uint16_t* label, uint32_t length) {
    const uint32_t b = m_vh.blockSize, total = m_vh.totalBlocks;
    // The header ends at byte 1536 (1024 + 512), and all blocks up to there are reserved: three of
    // 512 bytes, two of 1024, or one of 2048 and up.
    const uint32_t headerBlocks = (1536 + b - 1) / b;
    // Bad ranges first: their blocks never become metadata.
    for (const FsBadArea* r = m_badRanges; r && r->length; r++) {
        // Compared by subtraction, as offset + length could wrap around for a bad list.
        if (r->offset > m_volumeSize || r->length > m_volumeSize - r->offset) return api::ERR_INVALIDARG;
        // A block touched in part counts as bad in whole. With 4096-byte blocks, offset 10000 and
        // length 5000 cover bytes 10000 to 14999, so blocks 2 and 3.
        const uint64_t first = r->offset / b, last = (r->offset + r->length - 1) / b;
        // A bad range in the header blocks fails the format, since the header cannot be moved; so
        // does one that reaches past the last whole block.
        if (first < headerBlocks || last >= total) return api::ERR_INVALIDARG;
        // Ranges may overlap or share a block, so a block already marked is skipped.
        for (uint64_t blk = first; blk <= last; blk++)
            if (m_spBitmap->IsFree(blk, 1)) m_spBitmap->MarkUsed(blk, 1);
    }
    m_spBitmap->MarkUsed(0, headerBlocks);
    const uint32_t tail = m_geometry.altReserve < total ? m_geometry.altReserve : 1;
    if (m_spBitmap->IsFree(total - tail, tail)) m_spBitmap->MarkUsed(total - tail, tail);

    // The allocation file: one bit per block, whole blocks.
    const uint64_t bitmapBytes = ((uint64_t(total) + 7) / 8 + b - 1) / b * b;
    m_vh.allocationFile.clumpSize = uint32_t(bitmapBytes);
    uint64_t size = bitmapBytes;
    if (api::status_t st = ResizeFork(&m_allocRuns, nullptr, HFS_FORK_DATA, HFS_ID_ALLOCATION, &size,
                                      HFS_RESIZE_FREE, nullptr))
        return st;

    const struct {
        uint32_t id;
        uint32_t nodeSize;
        CTreeHfs** tree;
    } trees[3] = {{HFS_ID_EXTENTS, m_extentsNode, &m_extents},
                  {HFS_ID_CATALOG, m_catalogNode, &m_catalog},
                  {HFS_ID_ATTRIBUTES, m_attributesNode, &m_attributes}};
    // One comparison type is handed to all three trees.
    const uint8_t compareType = m_vh.signature == HFS_SIG_X ? HFS_KEY_BINARY : HFS_KEY_CASE_FOLDING;
    // Each tree is created in a transaction of its own, so a failure aborts only the tree at hand.
    // Create takes the node size as a power of two: 8192 is passed as 13.
    for (const auto& t : trees) {
        *t.tree = MmNew<CTreeHfs>(m_memMgr, m_memMgr, static_cast<IHfsTreeHost*>(this), t.id);
        if (!*t.tree) return api::ERR_NOMEMORY;
        BeginTransaction();
        api::status_t st = (*t.tree)->Create(uint32_t(std::countr_zero(t.nodeSize)), compareType, 0);
        if (st) {
            AbortTransaction();
            return st;
        }
        if ((st = EndTransaction())) return st;
    }
    // The forks object was built in Layout, before these trees existed, and learns of them only
    // now.
    m_forks->SetExtentsTree(m_extents);
    m_forks->SetAttributesTree(m_attributes);

    // The root folder, named by the label.
    uint16_t name[HFS_CATALOG_NAME_MAX + 1];
    uint32_t nameLength = 0;
    // A label that does not convert within the catalog's name limit fails the format instead of
    // being cut.
    if (!HfsNameToDisk(label, length, name, &nameLength, HFS_CATALOG_NAME_MAX)) return api::ERR_NAMETOOLONG;
    // The root takes two catalog records: the folder itself, keyed by its parent's id and its
    // name, and a thread, keyed by its own id and an empty name, that leads back to the first.
    const HfsCatalogKey rootKey = MakeKey(HFS_ID_ROOT_PARENT, name, uint16_t(nameLength));
    HfsCatalogFolder root{};
    root.recordType = HFS_REC_FOLDER;
    root.flags = m_vh.signature == HFS_SIG_X ? kFolderCountKept : 0;
    root.folderID = HFS_ID_ROOT_FOLDER;
    root.createDate = root.contentModDate = root.attributeModDate = root.accessDate = m_vh.createDate;
    root.permissions.fileMode = kRootMode;
    HfsCatalogThread thread{};
    thread.recordType = HFS_REC_FOLDER_THREAD;
    thread.parentID = HFS_ID_ROOT_PARENT;
    thread.nameLength = uint16_t(nameLength);
    std::memcpy(thread.name, name, 2u * nameLength);
    const HfsCatalogKey threadKey = MakeKey(HFS_ID_ROOT_FOLDER, nullptr, 0);
    HfsTreeReservation reservation;
    if (api::status_t st = m_catalog->ReserveNodes(2, &reservation)) return st;
    api::status_t st = InsertCatalog(rootKey, &root, sizeof(root));
    // Only the used part of the thread is stored: 10 bytes of type, reserved field, parent id and
    // name length, then 2 per unit. The ten units of the default label make 30 bytes.
    if (!st) st = InsertCatalog(threadKey, &thread, 10 + 2 * nameLength);
    // The reservation is given back before the result is looked at, so a failed insert does not
    // leave it open.
    m_catalog->EndReservation();
    if (st) return st;
    // Has to come before the journal files, as CreateRootFile passes m_root as their parent.
    if ((st = LoadRoot())) return st;

    if (!(m_vh.attributes & HFS_ATTR_JOURNALED)) return api::OK;
    if ((st = CreateRootFile(".journal_info_block", b, &m_jnlInfo))) return st;
    return CreateRootFile(".journal", m_journalSize, &m_jnlFile);
}

// text must be plain ASCII of at most 32 characters, the size of the name buffer. The object is
// handed out before SetSize runs, so the caller's member is set even when sizing fails.
api::status_t CHfsFormat::CreateRootFile(const char* text, uint64_t size, CFileHfs** file) {
    uint16_t name[32];
    const uint32_t length = uint32_t(std::strlen(text));
    for (uint32_t i = 0; i < length; i++) name[i] = uint8_t(text[i]);
    CFSObject* object = nullptr;
    api::status_t st = CreateObject(static_cast<CDirHfs*>(m_root), api::ENC_UTF16, name, length, kPlainFileMode, 0,
                                    0, nullptr, &object, 0, nullptr, 0);
    if (st) return st;
    *file = static_cast<CFileHfs*>(object);
    return (*file)->SetSize(&size, nullptr, nullptr);
}

// Finds where both journal files lie on the device, notes the info block's number in the header
// and writes its contents. It must run before Finish, which writes the header holding that number.
api::status_t CHfsFormat::WriteJournalInfo() {
    const uint64_t zero = 0, one = 1;
    FsMapInfo info{}, jnl{};
    // One byte at offset 0 is enough, because the file is a single block and only its position is
    // wanted.
    api::status_t st = m_jnlInfo->GetMap(&zero, &one, 0, &info);
    if (!st) st = m_jnlFile->GetMap(&zero, &m_journalSize, 0, &jnl);
    if (st) return st;
    // A negative offset stands for no place on the device, so there would be nothing to point the
    // header at.
    if (info.deviceOffset < 0 || jnl.deviceOffset < 0) return api::ERR_INCONSISTENT;
    m_vh.journalInfoBlock = uint32_t(uint64_t(info.deviceOffset) / m_vh.blockSize);
    // The journal is the first run of its file; a fresh volume gives it one.
    m_journalBytes = jnl.length < m_journalSize ? jnl.length : m_journalSize;
    std::memset(m_block, 0, m_vh.blockSize);
    api::PutBe32(m_block, HFS_JNL_INFO_IN_FS | HFS_JNL_INFO_NEEDS_INIT);
    // The flags take 4 bytes and the device signature, left zero here, 32 more, which puts the
    // journal's offset at 36 and its size at 44.
    api::PutBe64(m_block + 36, uint64_t(jnl.deviceOffset));
    api::PutBe64(m_block + 44, m_journalBytes);
    const uint64_t at = uint64_t(info.deviceOffset);
    st = BlockIo(&at, m_vh.blockSize, m_block, HFS_IO_WRITE);
    // Both files are written: the journal's first use sets up its header.
    if (!st) st = m_jnlInfo->Flush(0);
    if (!st) st = m_jnlFile->Flush(0);
    return st;
}

api::status_t CHfsFormat::WriteBitmap(api::IMessage* sink) {
    const uint64_t bytes = (uint64_t(m_vh.totalBlocks) + 7) / 8;
    const uint32_t b = m_vh.blockSize;
    if (sink) sink->SetTotal(api::MSG_PRINT_PROGRESS, &bytes, "Creating bitmap (%u kBytes)", uint32_t((bytes + 1023) / 1024));
    auto* piece = static_cast<uint8_t*>(m_memMgr->Alloc(kBitmapPiece, api::MEM_ZERO));
    if (!piece) return api::ERR_NOMEMORY;
    api::status_t st = api::OK;
    for (uint64_t pos = 0; pos < bytes && !st;) {
        const uint32_t n = uint32_t(bytes - pos < kBitmapPiece ? bytes - pos : kBitmapPiece);
        // Just the last piece can be short of whole blocks. 125001 bytes are padded to 126976, the
        // size the allocation file was given in CreateStructures. Clearing the buffer first keeps
        // bits of the previous piece out of the padding.
        const uint32_t padded = (n + b - 1) / b * b;
        std::memset(piece, 0, padded);
        st = m_spBitmap->GetBits(piece, pos, n);
        uint32_t done = 0;
        if (!st) st = m_forks->ForkIo(&m_allocRuns, nullptr, HFS_FORK_DATA, HFS_ID_ALLOCATION, pos, piece, padded,
                                      &done, true);
        // A write that stops short without an error would leave part of the bitmap stale, so it
        // counts as a failure.
        if (!st && done != padded) st = api::ERR_INCONSISTENT;
        pos += n;
        if (sink) {
            sink->SetPos(&pos);
            // The user's break is asked for after each piece and never hides an earlier error.
            if (!st && sink->IsBreak(0)) st = api::ERR_USERBREAK;
        }
    }
    m_memMgr->Free(piece);
    return st;
}

api::status_t CHfsFormat::Finish() {
    // Each pointer is cleared before the flush, so after a failure here no member refers to a file
    // already dealt with.
    for (CFileHfs** file : {&m_jnlInfo, &m_jnlFile}) {
        if (!*file) continue;
        CFileHfs* closing = *file;
        *file = nullptr;
        if (api::status_t st = closing->Flush(1)) return st;
    }
    // Both copies are marked by force, so that the flush writes them whether or not an earlier
    // step had marked them.
    m_headerDirty |= HFS_DIRTY_PRIMARY | HFS_DIRTY_ALTERNATE;
    return Flush(0);
}

// The headers come last because they carry journalInfoBlock and freeBlocks, which the steps before
// them settle.
api::status_t CHfsFormat::Format(api::IMessage* sink) {
    if (sink) sink->Print(api::MSG_PRINT_RESULT, "Creating file system structures.");
    api::status_t st = api::OK;
    // The object counts as mounted from here until Finish has succeeded; on an error the
    // destructor clears the mark.
    m_mounted = true;
    if (m_vh.attributes & HFS_ATTR_JOURNALED) st = WriteJournalInfo();
    // Clears the 1024 bytes before the header where they form blocks of their own: two writes with
    // 512-byte blocks, one with 1024. From 2048 on, the header shares block 0 with them.
    if (!st && m_vh.blockSize < 2048) {
        std::memset(m_block, 0, m_vh.blockSize);
        for (uint64_t at = 0; at < 1024 && !st; at += m_vh.blockSize)
            st = BlockIo(&at, m_vh.blockSize, m_block, HFS_IO_WRITE);
    }
    if (!st) {
        std::memset(m_block, 0, 512);
        // Counted from the end of the device in bytes, not blocks, since a remainder may follow
        // the last whole block.
        const uint64_t at = m_volumeSize - 512;
        st = m_device->WriteBytes(&at, m_block, 512, 0);
    }
    if (!st) st = WriteBitmap(sink);
    if (st) return st;
    m_vh.freeBlocks = uint32_t(m_spBitmap->GetFreeCount());
    if ((st = Finish())) return st;
    m_mounted = false;
    if (sink) PrintSummary(sink);
    return api::OK;
}

// Reads the trees and header still held in memory, so it has to run before Destroy. The one text
// buffer is refilled for each line, after the previous one has been printed.
void CHfsFormat::PrintSummary(api::IMessage* sink) {
    const char* kind = m_vh.signature == HFS_SIG_X ? "(case-sensitive)" : "";
    if (m_vh.attributes & HFS_ATTR_JOURNALED)
        sink->Print(api::MSG_PRINT_RESULT, "HFS+ %s with %uM journal format complete.", kind,
                    uint32_t(m_journalSize / kMiB));
    else
        sink->Print(api::MSG_PRINT_RESULT, "HFS+ %s format complete.", kind);
    sink->Print(api::MSG_PRINT_RESULT, "Serial number            %08X-%08X.", uint32_t(m_vh.volumeId >> 32),
                uint32_t(m_vh.volumeId));
    char text[16];
    SizeText(m_sectorSize, text, sizeof(text));
    sink->Print(api::MSG_PRINT_RESULT, "Bytes per sector         %s.", text);
    SizeText(m_vh.blockSize, text, sizeof(text));
    sink->Print(api::MSG_PRINT_RESULT, "Block allocation size    %s.", text);
    const struct {
        const char* name;
        CTreeHfs* tree;
        const HfsForkData* fork;
    } trees[3] = {{"Extents", m_extents, &m_vh.extentsFile},
                  {"Catalog", m_catalog, &m_vh.catalogFile},
                  {"Attribs", m_attributes, &m_vh.attributesFile}};
    for (const auto& t : trees) {
        SizeText(t.tree->nodeSize(), text, sizeof(text));
        const uint64_t bytes = t.fork->logicalSize;
        // Trees of 1 GiB and more are shown in GB with two decimals, smaller ones in KB rounded
        // up.
        if (bytes >= (1ull << 30)) {
            uint32_t hundredths = 0;
            const uint32_t gb = SizeToGb(&bytes, &hundredths);
            sink->Print(api::MSG_PRINT_RESULT, "%s B-tree node size %s (%u.%02u GB).", t.name, text, gb, hundredths);
        } else {
            sink->Print(api::MSG_PRINT_RESULT, "%s B-tree node size %s (%u KB).", t.name, text,
                        uint32_t((bytes + 1023) / 1024));
        }
    }
    uint32_t hundredths = 0;
    const uint64_t totalBytes = uint64_t(m_vh.totalBlocks) * m_vh.blockSize;
    uint32_t gb = SizeToGb(&totalBytes, &hundredths);
    sink->Print(api::MSG_PRINT_RESULT, "%u.%02u GB total disk space.", gb, hundredths);
    const uint64_t freeBytes = uint64_t(m_vh.freeBlocks) * m_vh.blockSize;
    gb = SizeToGb(&freeBytes, &hundredths);
    sink->Print(api::MSG_PRINT_RESULT, "%u.%02u GB available.", gb, hundredths);
}

// Runs the three stages in turn and stops at the first error. sink, badRanges and options may be
// null; a null or empty label gives the default name.
api::status_t FormatHfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                        api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                        uint32_t blockSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                        const FsBadArea* badRanges, const HfsFormatOptions* options) {
    if (!mm || !device) return API_ERR(log, api::ERR_INVALIDARG);
    CUStr name(mm);
    api::status_t st = api::OK;
    if (label && labelLength) st = name.Assign(labelEncoding, label, int64_t(labelLength), sm, true);
    if (st) return API_ERR(log, st);
    // units points into name's buffer, so name has to live until CreateStructures has returned.
    const uint16_t* units = name.GetBuffer();
    uint32_t length = name.GetLength();
    if (!units || !length) {
        units = reinterpret_cast<const uint16_t*>(kDefaultLabel);
        length = uint32_t(std::char_traits<char16_t>::length(kDefaultLabel));
    }
    // The formatter object carries no log of its own: only this entry traces.
    auto* fmt = CFileSystem::New<CHfsFormat>(mm, sm, time, nullptr);
    if (!fmt) return API_ERR(log, api::ERR_NOMEMORY);
    st = fmt->Layout(device, sectorSize, blockSize, badRanges, options);
    if (!st) st = fmt->CreateStructures(units, length);
    if (!st) st = fmt->Format(sink);
    // Reached after success and failure alike; st already holds the result, as fmt is gone after
    // this.
    fmt->Destroy();
    return st ? API_ERR(log, st) : api::OK;
}

} // namespace VORN
