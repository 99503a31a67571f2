// The Btrfs superblock: reading, dumping and checking the primary copy, the
// chunk tree bootstrap, logical-to-device mapping, the trees opened at mount
// and the volume bitmap.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/btrfssuper.h"
#include <new>
#include "fslib/btrfsinode.h"
#include "fslib/crc.h"

namespace VORN::Btrfs {

namespace {

// Reads and checks the superblock, then builds what the rest of the reader needs to turn logical
// addresses into device offsets and tree ids into trees. Init must succeed before OpenTrees, which
// works in a fixed order: the system chunk array locates the chunk tree, the chunk tree maps the
// root tree, and root items found there locate the file system and extent trees. Walking the
// extent tree then fills the volume bitmap. The field readers all decode m_raw, and the trees are
// shared members, so a search by one method moves the position another may rely on.
constexpr char kMagic[8] = {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'};
// Offset of the system chunk array in the superblock. Its used length is the 32-bit value at 0xA0,
// which both CheckSuperBlock and MapSystemChunk hold to kSysArrayMax.
constexpr uint32_t kSysArray = 0x32B;
constexpr uint32_t kSysArrayMax = 2048;
// Size of the buffer CopyRootItem fills. Shorter items are accepted from kRootItemMin bytes on,
// and longer ones are cut to this size.
constexpr uint32_t kRootItemSize = 439;
// The level is byte 238, the last one InitTreeFromRootItem reads, so an item of 239 bytes is
// enough to open a tree.
constexpr uint32_t kRootItemMin = 239; // up to the level byte
constexpr uint32_t kChunkItemMin = 48 + 32; // one stripe
// Profiles that spread a chunk over stripes: its data do not lie contiguously
// at the first stripe's offset.
constexpr uint64_t kStripedProfiles = 0x08 | 0x40 | 0x80 | 0x100;

// Device offset of L inside a chunk item (key offset = the chunk's logical
// start), or 0 when the chunk does not cover it or is striped.
uint64_t MapInChunk(uint64_t start, const uint8_t* chunk, uint64_t logical) {
    const uint64_t length = api::GetLe64(chunk);
    const uint16_t stripes = api::GetLe16(chunk + 44);
    // Compares logical - start with the length because start + length could wrap; the first test
    // makes sure that the difference itself does not.
    if (logical < start || logical - start >= length || stripes == 0) return 0;
    // A striped profile with a single stripe still lies in one piece, so it is mapped like a plain
    // chunk.
    if ((api::GetLe64(chunk + 24) & kStripedProfiles) && stripes > 1) return 0;
    // The value at 56 is the device offset of the first stripe. A chunk at logical 0x1000000 whose
    // first stripe is at 0x2000000 maps 0x1004000 to 0x2004000.
    return logical - start + api::GetLe64(chunk + 56);
}

} // namespace

CBtrFsSuperBlock::CBtrFsSuperBlock(api::IMemoryManager* mm, api::ILog* log) : CUnixSuperBlock(mm, log) {}

CBtrFsSuperBlock* CBtrFsSuperBlock::Create(api::IMemoryManager* mm, api::ILog* log) {
    return New<CBtrFsSuperBlock>(mm, log);
}

// The superblock owns all that is freed here. Any of these members may be null, since Init or
// OpenTrees can stop halfway and each is created only when its step is reached.
CBtrFsSuperBlock::~CBtrFsSuperBlock() {
    if (m_inflater) m_inflater->Destroy();
    if (m_treeCache) CBtrfsTreeCache::Free(m_treeCache);
    for (CBtrfsTree** t : {&m_chunkTree, &m_rootTree, &m_fsTree, &m_extentTree, &m_defaultTree, &m_shadowTree}) {
        if (*t) CBtrfsTree::Free(*t);
        *t = nullptr;
    }
    if (m_raw) m_memMgr->Free(m_raw);
    if (m_bitmap) m_bitmap->Destroy();
}

// Created on first use and then shared, so volumes that never need it pay nothing. The superblock
// keeps ownership and callers must not destroy it.
api::status_t CBtrFsSuperBlock::GetInflater(CBtrfsInflater** out) {
    if (!m_inflater && !(m_inflater = CBtrfsInflater::New<CBtrfsInflater>(m_memMgr, m_log)))
        return API_ERR(m_log, api::ERR_NOMEMORY);
    *out = m_inflater;
    return api::OK;
}

// These readers give 0 while there is no buffer. Code that divides by SectorSize has to allow for
// that 0 unless CheckSuperBlock has already passed.
uint64_t CBtrFsSuperBlock::TotalBytes() const { return m_raw ? api::GetLe64(m_raw + 0x70) : 0; }
uint64_t CBtrFsSuperBlock::BytesUsed() const { return m_raw ? api::GetLe64(m_raw + 0x78) : 0; }
uint32_t CBtrFsSuperBlock::SectorSize() const { return m_raw ? api::GetLe32(m_raw + 0x90) : 0; }
uint32_t CBtrFsSuperBlock::NodeSize() const { return m_raw ? api::GetLe32(m_raw + 0x94) : 0; }
uint32_t CBtrFsSuperBlock::LeafSize() const { return m_raw ? api::GetLe32(m_raw + 0x98) : 0; }

uint64_t CBtrFsSuperBlock::GetTotalBlocks() {
    const uint32_t sector = SectorSize();
    return sector ? TotalBytes() / sector : 0;
}

uint64_t CBtrFsSuperBlock::GetFreeBlocks() {
    const uint32_t sector = SectorSize();
    const uint64_t total = TotalBytes(), used = BytesUsed();
    // Testing total against used first keeps the unsigned difference from wrapping when the
    // recorded use is the larger. With 4096-byte sectors, 1048576 total and 786432 used give 64
    // free blocks.
    return sector && total > used ? (total - used) / sector : 0;
}

api::status_t CBtrFsSuperBlock::AllocateInodeId(uint64_t* id) {
    if (id) *id = 0;
    return api::OK;
}

// Builds a new object on each call, with no cache in between, so the caller must Release what it
// gets. The lookup moves the position of the given tree, so do not call this in the middle of a
// walk over the same tree.
api::status_t CBtrFsSuperBlock::GetInodeInTree(CBtrfsTree* tree, uint64_t id, CBtrFsInode** out) {
    if (!out || !tree) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    void* p = m_memMgr->Alloc(sizeof(CBtrFsInode), api::MEM_ZERO);
    if (!p) return API_ERR(m_log, api::ERR_NOMEMORY);
    auto* inode = ::new (p) CBtrFsInode(m_memMgr);
    // A failed Init has not taken a reference, so the object is destroyed directly and *out stays
    // null.
    if (api::status_t st = inode->Init(this, id, tree, nullptr)) {
        inode->Destroy();
        return st;
    }
    *out = inode;
    return api::OK;
}

api::status_t CBtrFsSuperBlock::GetInode(uint64_t id, bool create, CUnixInode** out) {
    if (!out) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    if (create) return api::ERR_NOTSUPPORTED;
    if (!m_defaultTree || !m_treeCache) return API_ERR(m_log, api::ERR_INVALIDARG);
    CBtrFsInode* inode = nullptr;
    api::status_t st;
    // BTRFS_FIRST_FREE stands for the root directory and is looked up in the default tree itself.
    // Any other number is split by ObjectTree and ObjectInode into a tree and an inode inside it.
    if (id == BTRFS_FIRST_FREE) {
        st = GetInodeInTree(m_defaultTree, BTRFS_FIRST_FREE, &inode);
    } else {
        CBtrfsTree* tree = nullptr;
        if ((st = m_treeCache->OpenTree(ObjectTree(id), &tree))) return API_ERR(m_log, st);
        st = GetInodeInTree(tree, ObjectInode(id), &inode);
        m_treeCache->CloseTree(tree); // the inode keeps only the tree id
    }
    if (st) return st;
    *out = inode;
    return api::OK;
}

api::status_t CBtrFsSuperBlock::ReadVolumeBitmap(uint64_t firstByte, void* buffer, uint64_t count) {
    // There is no bitmap until BuildVolumeBitmap has run, which is the last step of OpenTrees.
    if (!m_bitmap) return API_ERR(m_log, api::ERR_INVALIDARG);
    return m_bitmap->GetBits(buffer, firstByte, count);
}

api::status_t CBtrFsSuperBlock::Init(api::IDeviceRWBlock* device, api::IStringManager* sm, api::ITime* time,
                                     uint64_t options) {
    if (!device) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = CheckCaches()) return API_ERR(m_log, st);
    // Cleared up front and set again only at the very end, so a run that fails after this point
    // leaves the object marked as not initialised.
    m_initialised = 0;
    if (api::status_t st = BindDevice(device)) return API_ERR(m_log, st);
    if (m_inflater) m_inflater->Forget(); // the extent it holds was read from the old device
    m_strMgr = sm;
    m_time = time;
    // A device too small to hold the primary superblock cannot be a Btrfs volume, so it is
    // reported as not recognised and no read is tried.
    if (device->GetSize() < BTRFS_SUPER_OFFSET + BTRFS_SUPER_SIZE) return api::ERR_NOTRECOGNIZED;
    // A buffer from an earlier run is kept and read into again.
    if (!m_raw) {
        m_raw = static_cast<uint8_t*>(m_memMgr->Alloc(BTRFS_SUPER_SIZE, api::MEM_ZERO));
        if (!m_raw) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    if (options == 0) {
        uint64_t offset = BTRFS_SUPER_OFFSET;
        if (api::status_t st = device->ReadBytes(&offset, m_raw, BTRFS_SUPER_SIZE, 0))
            return API_ERR_ROOT(m_log, st, api::LOG_SRC_OWN, "Superblock read failed");
    } else if (m_log) {
        m_log->Print(api::LOG_W, 0, "Request for superblock copy %#x isn't available yet", unsigned(options));
    }
    m_blockSize = SectorSize();
    m_sectorSize = device->GetSectorSize();
    // Blocks of 4096 bytes on 512-byte device sectors give 8. The zero test covers a device that
    // reports no sector size.
    m_sectorsPerBlock = m_sectorSize ? m_blockSize / m_sectorSize : 0;
    m_inodeSize = BTRFS_INODE_RECORD_SIZE;
    m_readOnly = 1;
    // Comes before the check so that the values of a refused superblock can still be found in the
    // log.
    DumpSuperBlock();
    if (!CheckSuperBlock()) return api::ERR_NOTRECOGNIZED;
    if (!m_treeCache) {
        m_treeCache = CBtrfsTreeCache::New<CBtrfsTreeCache>(m_memMgr, this);
        if (!m_treeCache) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    m_initialised = 1;
    return api::OK;
}

void CBtrFsSuperBlock::DumpSuperBlock() {
    if (!m_log) return;
    const uint8_t* s = m_raw;
    const auto u64 = [&](uint32_t at) { return (unsigned long long)api::GetLe64(s + at); };
    m_log->Print(api::LOG_I, 0, "=== Parameters of BTRFS->le ======");
    m_log->Print(api::LOG_I, 0, "Magic           : %c%c%c%c%c%c%c%c", s[0x40], s[0x41], s[0x42], s[0x43], s[0x44],
                 s[0x45], s[0x46], s[0x47]);
    m_log->Print(api::LOG_I, 0, "Byte number     : %#llx", u64(0x30));
    m_log->Print(api::LOG_I, 0, "Generation      : %#llx", u64(0x48));
    m_log->Print(api::LOG_I, 0, "Total bytes     : %#llx, %s", u64(0x70),
                 m_device && m_device->IsReadOnly() ? "ro" : "rw");
    m_log->Print(api::LOG_I, 0, "Bytes used      : %#llx", u64(0x78));
    m_log->Print(api::LOG_I, 0, "Devices:        : %#llx", u64(0x88));
    m_log->Print(api::LOG_I, 0, "Sector size     : %#x", SectorSize());
    m_log->Print(api::LOG_I, 0, "Node size       : %#x", NodeSize());
    m_log->Print(api::LOG_I, 0, "Leaf size       : %#x", LeafSize());
    m_log->Print(api::LOG_I, 0, "Root tree       : %#llx", u64(0x50));
    m_log->Print(api::LOG_I, 0, "Chunk tree      : %#llx", u64(0x58));
    m_log->Print(api::LOG_I, 0, "FS features     : compat=%#llx, compat_ro=%#llx, incompat=%#llx", u64(0xAC),
                 u64(0xB4), u64(0xBC));
    // Without the right magic these bytes are no label, so they are not printed. The precision of
    // 256 ends the output when the label has no terminator.
    if (std::memcmp(s + 0x40, kMagic, 8) == 0) m_log->Print(api::LOG_I, 0, "Label           : %.256s", Label());
    m_log->Print(api::LOG_I, 0, "=====================================");
}

// The magic is tested first, then the checksum, so the limits further down are applied only to a
// superblock whose bytes match their sum. Later code relies on these limits, such as MarkUsed,
// which divides by the sector size without testing it.
bool CBtrFsSuperBlock::CheckSuperBlock() {
    const uint8_t* s = m_raw;
    // Logs the reason if there is a log and gives false either way, so each test can return the
    // result directly.
    const auto fail = [&](const char* fmt, auto... args) {
        if (!m_log) return false;
        if constexpr (sizeof...(args) == 0) m_log->Print(api::LOG_W, 0, "%s", fmt);
        else m_log->Print(api::LOG_W, 0, fmt, args...);
        return false;
    };
    if (std::memcmp(s + 0x40, kMagic, 8) != 0) return fail("Invalid Btrfs Magic");
    // Only CRC-32C is supported: another checksum type is refused as a mismatch.
    const uint32_t crc = ~Crc32c(0xFFFFFFFFu, s + 0x20, BTRFS_SUPER_SIZE - 0x20);
    // CRC-32C fills just the first 4 bytes of the 32-byte checksum field, so the other 28 must be
    // zero. The sum starts at 0x20 and so leaves the field itself out.
    static const uint8_t zeros[28] = {};
    if (api::GetLe16(s + 0xC4) != 0 || api::GetLe32(s) != crc || std::memcmp(s + 4, zeros, 28) != 0)
        return fail("Superblock checksum mismatch");
    if (s[0xC6] > 8) return fail("Unsupported root level %#x > %#x", unsigned(s[0xC6]), 8u);
    if (s[0xC7] > 8) return fail("Unsupported chunk root level %#x > %#x", unsigned(s[0xC7]), 8u);
    if (s[0xC8] > 8) return fail("Unsupported log root level %#x > %#x", unsigned(s[0xC8]), 8u);
    if (api::GetLe64(s + 0x50) % 4096) return fail("tree_root block is unaligned (%#llx)", (unsigned long long)api::GetLe64(s + 0x50));
    if (api::GetLe64(s + 0x58) % 4096) return fail("chunk_root block is unaligned (%#llx)", (unsigned long long)api::GetLe64(s + 0x58));
    // An address of 0 passes this test, as it must for a volume that has no log tree.
    if (api::GetLe64(s + 0x60) % 4096) return fail("log_root block is unaligned (%#llx)", (unsigned long long)api::GetLe64(s + 0x60));
    const uint32_t node = NodeSize(), sector = SectorSize(), stripe = api::GetLe32(s + 0x9C);
    if (node < 4096) return fail("Node size is too small (%#x)", node);
    if (node % 4096) return fail("Node size is unaligned (%#x)", node);
    if (sector < 4096) return fail("Sector size is too small (%#x)", sector);
    if (sector % 4096) return fail("Sector size is unaligned (%#x)", sector);
    if (TotalBytes() == 0) return fail("Invalid total_bytes 0");
    // Six nodes is the least accepted, 98304 bytes with 16384-byte nodes. The ull factor makes the
    // product 64-bit, so a large node size cannot wrap it.
    if (BytesUsed() < 6ull * node) return fail("Invalid bytes_used (%#llx)", (unsigned long long)BytesUsed());
    if (stripe != 4096 && stripe != sector) return fail("Invalid stripe_size (%#x)", stripe);
    if (std::memcmp(s + 0x20, s + 0x11B, 16) != 0) return fail("Device UUID doesn't match fsid");
    const uint64_t devices = api::GetLe64(s + 0x88);
    // Subtracting 1 turns a count of 0 into the largest value, so one comparison refuses both 0
    // and anything above 0x80000000.
    if (devices - 1 > 0x7FFFFFFFull) return fail("Wrong number of devices (%#llx)", (unsigned long long)devices);
    const uint32_t array = api::GetLe32(s + 0xA0);
    // 97 bytes is the smallest array that holds an entry: a 17-byte key and an 80-byte chunk item
    // with one stripe.
    if (array < 97 || array > kSysArrayMax) return fail("Wrong system chank array size (%#x)", array);
    return true;
}

// Maps an address from the superblock alone, with no tree involved. That is what lets
// ReadChunkTree find the chunk tree's root before MapLogical can work. Returns 0 when no entry
// covers the address.
uint64_t CBtrFsSuperBlock::MapSystemChunk(uint64_t logical) const {
    if (!m_raw) return 0;
    const uint32_t size = api::GetLe32(m_raw + 0xA0);
    const uint8_t* array = m_raw + kSysArray;
    // Entries are packed end to end, so the stripe count of each one leads to the next: 97 bytes
    // with one stripe, 129 with two. The condition asks for room for a key and a one-stripe item
    // before either is read.
    for (uint32_t pos = 0; size <= kSysArrayMax && pos + BTRFS_KEY_SIZE + kChunkItemMin <= size;) {
        const BtrfsKey key = ReadBtrfsKey(array + pos);
        const uint8_t* chunk = array + pos + BTRFS_KEY_SIZE;
        const uint16_t stripes = api::GetLe16(chunk + 44);
        const uint32_t entry = BTRFS_KEY_SIZE + 48 + 32u * stripes;
        // With no stripes, or with an entry that runs past the end, the place of the next entry
        // cannot be known, so the walk stops and the address stays unmapped.
        if (stripes == 0 || pos + entry > size) break;
        if (key.type == BTRFS_CHUNK_ITEM) {
            if (const uint64_t device = MapInChunk(key.offset, chunk, logical)) return device;
        }
        pos += entry;
    }
    return 0;
}

// Needs the chunk tree that ReadChunkTree sets up. A result of 0 means no mapping, whatever the
// cause: no tree, a failed search, a short item, an address outside the chunk found or a striped
// chunk. Callers cannot tell these apart.
uint64_t CBtrFsSuperBlock::MapLogical(uint64_t logical) {
    if (!m_chunkTree) return 0;
    const BtrfsSearchKey key{BTRFS_FIRST_FREE, BTRFS_CHUNK_ITEM, logical, 0x07};
    const uint8_t* data = nullptr;
    if (m_chunkTree->Search(&key, &data) != api::OK) return 0;
    if (m_chunkTree->CurrentDataSize() < kChunkItemMin) return 0;
    // The chunk found need not contain the address, so MapInChunk tests the range itself.
    return MapInChunk(m_chunkTree->CurrentKey().offset, data, logical);
}

// Creates the tree once and uses the same object on later mounts. The id is set each time because
// a slot can stand for another tree then: the default and shadow trees depend on the volume.
api::status_t CBtrFsSuperBlock::EnsureTree(CBtrfsTree** tree, uint64_t id) {
    if (!*tree) {
        *tree = CBtrfsTree::New<CBtrfsTree>(m_memMgr, this, id);
        if (!*tree) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    (*tree)->SetId(id);
    return api::OK;
}

api::status_t CBtrFsSuperBlock::ReadChunkTree() {
    if (api::status_t st = EnsureTree(&m_chunkTree, BTRFS_CHUNK_TREE)) return st;
    // The chunk tree's nodes live in system chunks, which the superblock's
    // system chunk array lists.
    const uint64_t logical = api::GetLe64(m_raw + 0x58);
    const api::status_t st = m_chunkTree->Init(MapSystemChunk(logical), m_raw[0xC7], logical);
    // Inconsistent data this early means the volume is not one this reader can mount, so the
    // status becomes ERR_NOTRECOGNIZED. Other statuses go back as they are.
    if (st == api::ERR_INCONSISTENT) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Failed to read chunk tree");
        return api::ERR_NOTRECOGNIZED;
    }
    return st;
}

// Must run after ReadChunkTree, since MapLogical gives 0 for every address while there is no chunk
// tree.
api::status_t CBtrFsSuperBlock::OpenRootTree() {
    if (api::status_t st = EnsureTree(&m_rootTree, BTRFS_ROOT_TREE)) return st;
    const uint64_t logical = api::GetLe64(m_raw + 0x50);
    if (api::status_t st = m_rootTree->Init(MapLogical(logical), m_raw[0xC6], logical)) return API_ERR(m_log, st);
    return api::OK;
}

// The pointer belongs to the root tree's current position, so use it before the next search there
// or take a copy with CopyRootItem. Right after the call, CurrentDataSize() of the root tree still
// gives the item's length, and callers use it for their own size tests. Null covers a missing item
// as well as one too short to open a tree from.
const uint8_t* CBtrFsSuperBlock::FindRootItem(uint64_t tree, BtrfsKey* key) {
    if (!m_rootTree) return nullptr;
    const BtrfsSearchKey search{tree, BTRFS_ROOT_ITEM, 0, 0x03};
    const uint8_t* data = nullptr;
    if (m_rootTree->Search(&search, &data) != api::OK) return nullptr;
    if (m_rootTree->CurrentDataSize() < kRootItemMin) return nullptr;
    if (key) *key = m_rootTree->CurrentKey();
    return data;
}

api::status_t CBtrFsSuperBlock::InitTreeFromRootItem(CBtrfsTree** tree, uint64_t id, const uint8_t* rootItem) {
    if (api::status_t st = EnsureTree(tree, id)) return st;
    // The root item holds the logical address of the tree's root node at 176 and its level at 238.
    // Init gets both the mapped device offset and the logical address.
    const uint64_t bytenr = api::GetLe64(rootItem + 176);
    if (api::status_t st = (*tree)->Init(MapLogical(bytenr), rootItem[238], bytenr)) return API_ERR(m_log, st);
    return api::OK;
}

namespace {

// A ROOT_ITEM copied out of the root tree's leaf (older, shorter items are
// padded with zeros).
struct RootItemCopy {
    uint8_t bytes[kRootItemSize] = {};
    BtrfsKey key{};
};

// A copy is needed because each lookup moves the root tree: OpenFsTrees compares two items found
// one after the other. On success the size is at least kRootItemMin, as FindRootItem refuses less.
bool CopyRootItem(CBtrFsSuperBlock* sb, uint64_t tree, RootItemCopy* out) {
    const uint8_t* data = sb->FindRootItem(tree, &out->key);
    if (!data) return false;
    const uint32_t size = sb->RootTree()->CurrentDataSize();
    std::memcpy(out->bytes, data, size < kRootItemSize ? size : kRootItemSize);
    return true;
}

} // namespace

// Opens the default subvolume first, then FS_TREE. When both have the same root node they are one
// tree and the work ends there. Otherwise a child of FS_TREE is opened as the shadow tree, whose
// directories ResolveEntry pairs by name with those of the default tree.
api::status_t CBtrFsSuperBlock::OpenFsTrees() {
    if (m_log) m_log->Print(api::LOG_I, 0, "File system trees:");
    if (!m_rootTree) return API_ERR(m_log, api::ERR_INVALIDARG);
    const BtrfsSearchKey dirKey{BTRFS_ROOT_TREE_DIR, BTRFS_DIR_ITEM, 0, 0x03};
    const uint8_t* data = nullptr;
    if (api::status_t st = m_rootTree->Search(&dirKey, &data)) return API_ERR(m_log, st);
    if (m_rootTree->CurrentDataSize() < BTRFS_KEY_SIZE) return API_ERR(m_log, api::ERR_INCONSISTENT);
    // Taken by value, because the root item lookups that follow search the same tree and data may
    // no longer point at this entry.
    const BtrfsKey location = ReadBtrfsKey(data);
    RootItemCopy def, top;
    if (!CopyRootItem(this, location.objectId, &def)) return API_ERR(m_log, api::ERR_NOMATCH);
    if (m_log)
        m_log->Print(api::LOG_I, 0, "ROOT_TREE_DIR DIR_ITEM -> (%llx %x %lld)", (unsigned long long)location.objectId,
                     unsigned(location.type), (long long)location.offset);
    if (api::status_t st = InitTreeFromRootItem(&m_defaultTree, location.objectId, def.bytes)) return st;
    m_defaultTree->SetRootKey(location);
    if (!CopyRootItem(this, BTRFS_FS_TREE, &top)) return API_ERR(m_log, api::ERR_NOMATCH);
    if (api::status_t st = InitTreeFromRootItem(&m_fsTree, BTRFS_FS_TREE, top.bytes)) return st;
    if (m_log)
        m_log->Print(api::LOG_I, 0, "FS_TREE ROOT_ITEM -> bytenr %#llx, lvl %#x", (unsigned long long)api::GetLe64(top.bytes + 176),
                     unsigned(top.bytes[238]));
    // Compares the addresses of the root nodes, not the tree ids. ResolveEntry looks at the shadow
    // tree only while this flag is set.
    m_subvolumes = api::GetLe64(def.bytes + 176) != api::GetLe64(top.bytes + 176);
    if (!m_subvolumes) return api::OK;
    const BtrfsSearchKey refKey{BTRFS_FS_TREE, BTRFS_ROOT_REF, 0, 0x03};
    if (api::status_t st = m_rootTree->Search(&refKey)) return API_ERR(m_log, st);
    // A ROOT_REF key has the parent tree as its object id and the child tree as its offset, so the
    // key alone names the child and the item's data is not needed. One match is used, even if
    // FS_TREE has more children.
    const uint64_t child = m_rootTree->CurrentKey().offset;
    RootItemCopy shadow;
    if (!CopyRootItem(this, child, &shadow)) return API_ERR(m_log, api::ERR_NOMATCH);
    if (api::status_t st = InitTreeFromRootItem(&m_shadowTree, child, shadow.bytes)) return st;
    if (api::status_t st = ListSubvolumes()) return API_ERR(m_log, st);
    return api::OK;
}

namespace {

void LogInodeRef(api::ILog* log, const BtrfsKey& k, const uint8_t* data, uint32_t size) {
    const uint32_t length = size >= 10 ? api::GetLe16(data + 8) : 0;
    // Cuts the name to the bytes the item really has: size 15 shows 5 at most. Below 10 bytes the
    // length is 0 and size - 10 wraps to a large number, so the first test holds and nothing is
    // shown.
    const int shown = int(length <= size - 10 ? length : (size >= 10 ? size - 10 : 0));
    log->Print(api::LOG_I, 0, "(%llx  INODE_REF  %llx)  %.*s", (unsigned long long)k.objectId,
               (unsigned long long)k.offset, shown, reinterpret_cast<const char*>(data + 10));
}

// An entry has a 30-byte fixed part, with the location key at its start and the name length at 27,
// and then the name. An item can hold several entries whose names share a hash; just the first is
// logged.
void LogDirItem(api::ILog* log, const BtrfsKey& k, const uint8_t* data, uint32_t size) {
    if (size < 30) return;
    const BtrfsKey loc = ReadBtrfsKey(data);
    const uint32_t length = api::GetLe16(data + 27);
    const int shown = int(length <= size - 30 ? length : size - 30);
    log->Print(api::LOG_I, 0, "(%llx  DIR_ITEM  %lld)  %.*s  (%llx  %02X  %lld)", (unsigned long long)k.objectId,
               (long long)k.offset, shown, reinterpret_cast<const char*>(data + 30),
               (unsigned long long)loc.objectId, unsigned(loc.type), (long long)loc.offset);
}

} // namespace

// Recursion goes one level deep: FS_TREE is listed with subvolume false and the subvolumes found
// in it with true, which makes the DIR_ITEM case stop early. m_log is used without a test, so
// callers must have made one, as ListSubvolumes does.
void CBtrFsSuperBlock::ListTree(CBtrfsTree* tree, bool subvolume) {
    const uint8_t* data = nullptr;
    tree->SetFilter(0, 0, 0);
    // Any status but OK ends the listing, a read error included. The status is dropped because the
    // result serves only the log.
    while (tree->NextMatch(&data) == api::OK) {
        const BtrfsKey k = tree->CurrentKey();
        const uint32_t size = tree->CurrentDataSize();
        switch (k.type) {
        case BTRFS_INODE_ITEM:
            if (subvolume)
                m_log->Print(api::LOG_I, 0, "(%llx  INODE_ITEM  %lld)", (unsigned long long)k.objectId,
                             (long long)k.offset);
            break;
        case BTRFS_DIR_INDEX:
            if (subvolume) LogDirItem(m_log, k, data, size);
            break;
        case BTRFS_INODE_REF: LogInodeRef(m_log, k, data, size); break;
        case BTRFS_EXTENT_DATA:
            if (!subvolume) m_log->Print(api::LOG_I, 0, "Unknown item type %02X", unsigned(k.type));
            break;
        case BTRFS_DIR_ITEM: {
            LogDirItem(m_log, k, data, size);
            if (subvolume || size < 30 || data[8] != BTRFS_ROOT_ITEM) break;
            const uint64_t sub = api::GetLe64(data);
            // A tree object of its own keeps the inner listing from moving the outer walk. A
            // subvolume whose root item is missing or whose tree does not open is left out, and
            // the walk goes on.
            CBtrfsTree* temp = CBtrfsTree::New<CBtrfsTree>(m_memMgr, this, k.objectId);
            if (!temp) break;
            RootItemCopy item;
            if (CopyRootItem(this, sub, &item) &&
                temp->Init(MapLogical(api::GetLe64(item.bytes + 176)), item.bytes[238], api::GetLe64(item.bytes + 176)) == api::OK)
                ListTree(temp, true);
            CBtrfsTree::Free(temp);
            break;
        }
        default:
            m_log->Print(api::LOG_I, 0, subvolume ? "Unsupported item type %02X" : "Unknown item type %02X",
                         unsigned(k.type));
        }
    }
}

api::status_t CBtrFsSuperBlock::ListSubvolumes() {
    if (!m_fsTree) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_log) return api::OK; // the listing is only for the log
    m_log->Print(api::LOG_I, 0, "Subvolumes detected. Scan FS_TREE...");
    ListTree(m_fsTree, false);
    return api::OK;
}

api::status_t CBtrFsSuperBlock::OpenExtentTree() {
    RootItemCopy item;
    if (!CopyRootItem(this, BTRFS_EXTENT_TREE, &item)) return API_ERR(m_log, api::ERR_NOMEMORY);
    return InitTreeFromRootItem(&m_extentTree, BTRFS_EXTENT_TREE, item.bytes);
}

void CBtrFsSuperBlock::MarkUsed(uint64_t deviceOffset, uint64_t length) {
    const uint32_t sector = SectorSize();
    const uint64_t bits = GetTotalBlocks();
    const uint64_t first = deviceOffset / sector;
    // Ignores a run that starts past the last block. With first below bits, the subtraction two
    // lines down cannot wrap.
    if (first >= bits || length == 0) return;
    // Counts each sector the run touches, even in part. With 4096-byte sectors, offset 6144 and
    // length 4096 give (2048 + 4096 + 4095) / 4096 = 2, sectors 1 and 2.
    uint64_t count = (deviceOffset % sector + length + sector - 1) / sector;
    if (count > bits - first) count = bits - first;
    // A run that is wholly free is marked in one step. If part of it is already in use, the loop
    // below goes bit by bit and marks just those still free.
    if (m_bitmap->IsFree(first, count)) {
        m_bitmap->MarkUsed(first, count);
        return;
    }
    for (uint64_t b = first; b < first + count; ++b)
        if (m_bitmap->IsFree(b, 1)) m_bitmap->MarkUsed(b, 1);
}

api::status_t CBtrFsSuperBlock::BuildVolumeBitmap() {
    if (!m_extentTree) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_bitmap) {
        m_bitmap = api::CMemBased<CSpBitmap>::New(m_memMgr);
        if (!m_bitmap) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    // One bit stands for one sector, so 1048576 bytes with 4096-byte sectors need 256 bits.
    if (api::status_t st = m_bitmap->Init(GetTotalBlocks(), 4096, nullptr, nullptr)) return API_ERR(m_log, st);
    // The superblock's own space is marked by hand, from the device offset it records at 0x30, and
    // needs no mapping.
    MarkUsed(api::GetLe64(m_raw + 0x30), BTRFS_SUPER_SIZE);
    m_extentTree->SetFilter(0, 0, 0);
    api::status_t st;
    while ((st = m_extentTree->NextMatch()) == api::OK) {
        const BtrfsKey k = m_extentTree->CurrentKey();
        uint64_t length;
        // The key offset of an EXTENT_ITEM is its length in bytes. A METADATA_ITEM has the tree
        // level there instead, so the length comes from the superblock: the leaf size at level 0,
        // the node size above it.
        if (k.type == BTRFS_EXTENT_ITEM)
            length = k.offset;
        else if (k.type == BTRFS_METADATA_ITEM)
            length = k.offset == 0 ? LeafSize() : NodeSize();
        else
            continue;
        // MapLogical searches the chunk tree, so the walk over the extent tree keeps its place. An
        // address without a mapping gives 0 and marks nothing.
        if (const uint64_t device = MapLogical(k.objectId)) MarkUsed(device, length);
    }
    // Running out of items is the normal end of the walk; any other status means that the bitmap
    // is incomplete.
    return st == api::ERR_NOMATCH ? api::OK : API_ERR(m_log, st);
}

// Each step uses what the ones before it opened, so the order cannot change; the bitmap comes last
// because it needs both the extent tree and the chunk mapping. ReadChunkTree's status goes back
// unlogged here, as ERR_NOTRECOGNIZED from it is an answer about the volume.
api::status_t CBtrFsSuperBlock::OpenTrees() {
    if (api::status_t st = ReadChunkTree()) return st;
    if (api::status_t st = OpenRootTree()) return API_ERR_ROOT(m_log, st, api::LOG_SRC_OWN, "Root tree open failed");
    if (api::status_t st = OpenFsTrees()) return API_ERR_ROOT(m_log, st, api::LOG_SRC_OWN, "File system trees open failed");
    if (api::status_t st = OpenExtentTree()) return API_ERR_ROOT(m_log, st, api::LOG_SRC_OWN, "Extent tree open failed");
    if (api::status_t st = BuildVolumeBitmap()) return API_ERR_ROOT(m_log, st, api::LOG_SRC_OWN, "Volume bitmap failed");
    return api::OK;
}

} // namespace VORN::Btrfs
