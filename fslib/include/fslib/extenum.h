// The enumerator of one ext directory: it walks the directory's blocks for
// the entries matching a name mask, keeps track of a free slot for a new
// name, inserts and removes entries, and keeps the hashed index (a root in
// block 0 and at most one level of index nodes) of an indexed directory:
// the lookup of a name's leaf, the conversion of a linear directory, and the
// splits of full leaves and index nodes. Directory blocks carry their
// checksum tails from every write on metadata_csum volumes.
#pragma once
#include <cstdint>
#include "fslib/unixenum.h"

namespace VORN::ExtFS2 {

class CExtFsInode;
class CExtSuperBlock;

// Directory entry (little-endian).
inline constexpr uint32_t EXT_DE_INODE = 0;
inline constexpr uint32_t EXT_DE_REC_LEN = 4;
inline constexpr uint32_t EXT_DE_NAME_LEN = 6;
inline constexpr uint32_t EXT_DE_FILE_TYPE = 7;
inline constexpr uint32_t EXT_DE_NAME = 8;
inline constexpr uint32_t EXT_DE_MAX_NAME = 255;
// The fake entry at the end of a leaf block of a metadata_csum volume.
inline constexpr uint32_t EXT_DE_TAIL_SIZE = 12;
inline constexpr uint8_t EXT_DE_TAIL_TYPE = 0xDE;
// Index root (block 0) and index node offsets; the tail of an index block.
inline constexpr uint32_t EXT_DX_ROOT_INFO = 24;
inline constexpr uint32_t EXT_DX_ROOT_ENTRIES = 32;
inline constexpr uint32_t EXT_DX_NODE_ENTRIES = 8;
inline constexpr uint32_t EXT_DX_TAIL_SIZE = 8;
// Index blocks name directory blocks in the low 28 bits.
inline constexpr uint32_t EXT_DX_BLOCK_MASK = 0x0FFFFFFF;

// Compatible feature dir_index and the unsigned-hash flag of s_flags.
inline constexpr uint32_t EXT_COMPAT_DIR_INDEX = 0x20;
inline constexpr uint32_t EXT_FLAGS_UNSIGNED_HASH = 0x2;

// Entry type codes.
inline constexpr uint8_t EXT_FT_UNKNOWN = 0;
inline constexpr uint8_t EXT_FT_REG = 1;
inline constexpr uint8_t EXT_FT_DIR = 2;
inline constexpr uint8_t EXT_FT_CHR = 3;
inline constexpr uint8_t EXT_FT_BLK = 4;
inline constexpr uint8_t EXT_FT_FIFO = 5;
inline constexpr uint8_t EXT_FT_SOCK = 6;
inline constexpr uint8_t EXT_FT_SYMLINK = 7;

// Options of StartWith.
inline constexpr uint32_t EXT_ENUM_NO_INODES = 0x8;       // records from the entry alone
inline constexpr uint32_t EXT_ENUM_ENCODED_MASK = 0x10000; // the mask is an encoded name

// Hash versions of the index.
inline constexpr uint8_t EXT_HASH_LEGACY = 0;
inline constexpr uint8_t EXT_HASH_HALF_MD4 = 1;
inline constexpr uint8_t EXT_HASH_TEA = 2;
inline constexpr uint8_t EXT_HASH_UNSIGNED_DELTA = 3;

// The major and minor hash of a name (bit 0 of the major is clear). A seed
// of all zeros means the MD4 start values; versions above 5 hash to 0.
void ExtNameHash(const uint8_t* name, uint32_t length, uint8_t version, const uint32_t seed[4], uint32_t* major,
                 uint32_t* minor);

// The hash of an extended-attribute entry: the name's bytes (signed), then
// the value's little-endian words, the last one padded with zeros; a value
// size of 0 hashes the name alone.
uint32_t ExtAttrHash(const uint8_t* name, uint32_t nameLength, const uint8_t* value, uint32_t valueSize);

// Checksums of metadata_csum volumes, continued from the directory inode's
// seed: a leaf's tail over the block before it, an index block's tail over
// its entries (from base) and the tail with the checksum taken as 0. An
// index block without room for its tail is left as it is.
void ExtLeafChecksum(uint32_t seed, uint8_t* block, uint32_t blockSize);
void ExtIndexChecksum(uint32_t seed, uint8_t* block, uint32_t blockSize, uint32_t base);

// Space an entry with a name of length bytes needs (0 for length 0).
inline uint32_t ExtEntrySize(uint32_t length) { return length ? (8 + length + 3) & ~3u : 0; }

// One entry found by a scan: where it lies and its fields.
struct ExtDirEntry {
    uint64_t block;   // directory block index
    uint32_t offset;  // in the block
    uint32_t inode;
    uint8_t type;
    uint8_t nameLength;
    const uint8_t* name; // in the enumerator's block buffer
};

class CExtFsEntryNumerator final : public CUnixEnumerator {
public:
    explicit CExtFsEntryNumerator(api::IMemoryManager* mm) : CUnixEnumerator(mm) {}
    ~CExtFsEntryNumerator() override;

    api::status_t Start(CUnixFileSystem* volume, CUnixInode* dirInode, uint8_t maskEncoding, const void* mask,
                        uint64_t maskLength, void* context) override;
    // Start with options (EXT_ENUM_*): the mask is stored, the free slot
    // cleared, and a named lookup in an indexed directory moves to the
    // leaf of the mask's hash.
    api::status_t StartWith(CUnixFileSystem* volume, CUnixInode* dirInode, uint8_t maskEncoding, const void* mask,
                            uint64_t maskLength, uint32_t options);
    // Hashing is done by the index code itself.
    uint32_t HashName(const uint8_t*, uint64_t) override { return 0; }
    // Inserts an entry for the name the enumerator was started on and did
    // not find; the mode argument is the entry's type code. A linear
    // directory whose new entry opens its fifth block gets an index.
    api::status_t AddEntry(const uint8_t* name, uint64_t length, uint64_t id, uint16_t typeCode) override;

    // The next entry matching the mask, reading blocks as needed:
    // ERR_ALREADYEXISTS with the entry, ERR_NOFILEEXISTS at the end,
    // ERR_INCONSISTENT for a damaged block or index.
    api::status_t Next(ExtDirEntry* entry);
    // Scans the current block from the position: ERR_ALREADYEXISTS with an
    // entry, OK when the block has no more, ERR_NOFILEEXISTS when the search
    // is over, ERR_INCONSISTENT for a damaged record.
    api::status_t NextEntry(ExtDirEntry* entry);
    // Removes the entry Next found last (still in the block buffer).
    api::status_t RemoveEntry();

    uint32_t Options() const { return m_options; }
    bool IsIndexed() const { return m_indexed != 0; }
    uint8_t LastType() const { return m_lastType; }
    uint32_t LastInode() const { return m_lastInode; }

    // Record lengths: 0xFFFF stands for 65536 in 65536-byte blocks.
    uint32_t DecodeRecLen(const uint8_t* record) const;
    void EncodeRecLen(uint8_t* record, uint32_t length) const;

    // --- the hashed index -------------------------------------------------------------------
    // Moves to the leaf block for the mask's hash (root, then node).
    api::status_t LookupLeaf();
    // Gives a linear directory an index root in block 0 over leaves sorted
    // by hash. *wrote: a block was written (a failure before leaves the
    // directory linear and whole).
    api::status_t ConvertToHTree(bool* wrote);
    // Makes room in the leaf of the mask's hash: a second level or a node
    // split when the index is full, otherwise the leaf is split in two.
    api::status_t SplitLeaf();
    api::status_t AddLevel();
    api::status_t SplitNode();

private:
    struct Sorted;

    CExtSuperBlock* Sb() const;
    CExtFsInode* Dir() const;
    uint64_t DirBlocks() const;
    // Reads directory block index into the block buffer (zeros past the end).
    api::status_t LoadBlock(uint64_t index);
    api::status_t WriteLeaf(uint8_t* buffer, uint64_t index);
    api::status_t WriteIndex(uint8_t* buffer, uint64_t index, uint32_t base);
    // A leaf holding nothing (one free record, and the tail when checksummed).
    void MakeEmptyLeaf(uint8_t* buffer) const;
    bool HasLeafTail(const uint8_t* block) const;
    bool IsTail(const uint8_t* record, uint32_t offset) const;
    // Reads block 0 of an indexed directory and checks its root.
    api::status_t LoadRoot();
    api::status_t LoadNode(uint64_t block);
    // The index entry for the hash among count entries at base.
    uint32_t SelectPair(const uint8_t* block, uint32_t base, uint32_t hash) const;
    bool CheckIndex(const uint8_t* block, uint32_t base, uint32_t limit) const;
    // Goes on with the next leaf when its first hash continues the mask's.
    api::status_t NextLeaf(bool* moved);
    // The entries of blocks [first, first + count) but "." and "..", sorted by hash.
    api::status_t CollectSorted(uint64_t first, uint64_t count, Sorted** out, uint32_t* n);
    // Packs entries [from, to) into a leaf buffer; false when they do not fit.
    bool PackLeaf(uint8_t* buffer, const Sorted* entries, uint32_t from, uint32_t to) const;
    uint32_t LeafCapacity() const;
    uint32_t RootLimit() const;
    uint32_t NodeLimit() const;
    uint8_t LookupVersion(uint8_t rootVersion) const;
    void HashMask();
    // Index entry helpers over the entries at base of an index block.
    static uint32_t Count(const uint8_t* block, uint32_t base);
    static uint32_t Limit(const uint8_t* block, uint32_t base);
    static uint32_t PairHash(const uint8_t* block, uint32_t base, uint32_t i);
    static uint32_t PairBlock(const uint8_t* block, uint32_t base, uint32_t i);
    static void InsertPair(uint8_t* block, uint32_t base, uint32_t after, uint32_t hash, uint32_t child);
    api::status_t AddToSlot(const uint8_t* name, uint32_t length, uint32_t id, uint8_t type);

    uint32_t m_options = 0;
    uint8_t m_indexed = 0;
    uint8_t m_csum = 0;
    // The block the buffer holds (all ones: none) and where the next scan resumes.
    uint64_t m_loaded = ~0ull;
    uint64_t m_resume = ~0ull;
    // Free slot of the last named scan: block and offset (m_blockSize: none).
    uint64_t m_slotBlock = 0;
    uint32_t m_slotOffset = 0;
    // The entry found or added last.
    api::status_t m_lastResult = api::OK;
    uint32_t m_lastOffset = 0;
    uint32_t m_lastInode = 0;
    uint8_t m_lastType = 0;
    // Hash of the mask (lookup version) and the path to its leaf.
    uint32_t m_hash = 0;
    uint32_t m_minor = 0;
    uint8_t* m_root = nullptr;
    uint8_t* m_node = nullptr;
    uint64_t m_nodeBlock = ~0ull;
    uint8_t m_levels = 0;
    uint8_t m_rootVersion = 0;
    uint32_t m_rootAt = 0;
    uint32_t m_nodeAt = 0;
    uint64_t m_leaf = 0;
};

} // namespace VORN::ExtFS2
