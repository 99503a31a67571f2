// The checker's index check: strict loading of an index root, classifying
// it, and a walk of the whole tree that repairs node headers and chains and
// rebuilds in memory the bitmap of the blocks the tree reaches.
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsrecord.h"

namespace VORN {

namespace {

// Eight bits to the byte make this 2^32 blocks, as many as a 32-bit block number can name.
constexpr uint32_t kMaxBitmapBytes = 0x20000000;
// Stands in a sub-node reference for no child; the walk doesn't follow it.
constexpr uint64_t kAllOnes = ~uint64_t{0};
// CheckNode ends the whole walk on this status, as it does when memory runs out, instead of
// treating the child as damaged and cutting it off.
constexpr api::status_t kDeviceGone = api::status_t(0xA0001033);

uint16_t FlagsOf(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_FLAGS); }
uint32_t LengthOf(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_LENGTH); }
// Rounds up to a multiple of 8: 21 gives 24, and 24 stays 24.
uint32_t Round8(uint64_t v) { return static_cast<uint32_t>((v + 7) & ~uint64_t{7}); }

// An exact match that respects case. The length is compared first, so neither a prefix nor a
// longer name passes.
bool NameIs(const uint8_t* header, const char* text) {
    const uint32_t n = header[NTFS_AH_NAME_LENGTH];
    if (n != std::strlen(text)) return false;
    const uint8_t* name = header + NtfsGet16(header + NTFS_AH_NAME_OFFSET);
    for (uint32_t i = 0; i < n; ++i)
        if (NtfsGet16(name + 2 * i) != static_cast<uint8_t>(text[i])) return false;
    return true;
}

// The size rule of an entry for its kind of index.
bool ShapeOk(uint8_t kind, const uint8_t* e, uint32_t length) {
    // Indexed by the kind, so the order must follow the kind constants up to
    // NTFS_INDEX_KIND_OBJID.
    static constexpr uint32_t kFixedKeys[4] = {4, 8, 12, 16};
    const uint16_t flags = FlagsOf(e);
    const bool last = flags & NTFS_IE_LAST;
    const uint32_t keyLength = NtfsGet16(e + NTFS_IE_KEY_LENGTH);
    // The fixed 16 bytes, the key unless this is the end entry, and 8 bytes for a sub-node
    // reference.
    const uint64_t h = 16 + (last ? 0 : keyLength) + ((flags & NTFS_IE_SUBNODE) ? 8 : 0);
    if (kind <= NTFS_INDEX_KIND_OBJID && !last && keyLength != kFixedKeys[kind]) return false;
    if (kind <= NTFS_INDEX_KIND_SID) {
        const uint32_t dataOffset = NtfsGet16(e), dataLength = NtfsGet16(e + 2);
        // These kinds carry data beside the key. It must end inside the entry and the length must
        // match exactly: a 4-byte key with 20 bytes of data needs 16 + 4 + 20 = 40, or 48 with a
        // sub-node.
        return Round8(uint64_t{dataOffset} + dataLength) <= length && length == Round8(h + dataLength);
    }
    // File name entries have no separate data: a key of 82 bytes makes 98, rounded to 104, or 106
    // rounded to 112 with a sub-node.
    if (kind == NTFS_INDEX_KIND_FILE_NAME) return length == Round8(h);
    return length >= Round8(h);
}

// An entry at offset of a node whose entries may use [0, limit): room for
// its fixed part, a length that fits, whole 8-byte units and the shape.
bool EntryFits(uint8_t kind, const uint8_t* header, uint64_t offset, uint64_t limit) {
    // The fixed part must fit before its length and flags may be read. Offsets are 64-bit, so a
    // large one can't wrap past the limit.
    if (offset + 16 > limit) return false;
    const uint8_t* e = header + offset;
    const uint32_t length = LengthOf(e);
    return length >= 16 && (length & 7) == 0 && offset + length <= limit && ShapeOk(kind, e, length);
}

// One node on the walk's own stack (no recursion: a hostile tree is as
// deep as it has blocks).
struct CheckFrame {
    NtfsIndexNode* node; // null for the root
    uint8_t* header;
    // Bytes from the header to the end of the node. Offsets in the header and in this frame count
    // from the header, not from the start of the block.
    uint32_t space;
    uint32_t offset; // the entry being walked
    // Entries seen so far with and without a sub-node; a proper node has just one of the two
    // kinds.
    uint32_t withSub, withoutSub;
    // unusable makes the parent cut the node off, changed makes it write the node back, and mixed
    // turns off further tests for mixed entries in this node.
    uint8_t unusable, changed, mixed;
};

} // namespace

// Checks the root value, settles the index kind from record and name, sizes the bitmap for the
// walk, then runs CheckNode over the tree. A damaged index comes back as OK with *unusable set;
// error statuses are for failures such as lack of memory. Repairs to the root gather in m_root and
// are saved to the record only with fix.
api::status_t CNtfsIndex::LoadChecked(CFileRecord* record, const uint8_t* rootHeader, bool fix, api::IMessage* sink,
                                      const char* description, bool* unusable, bool* changed, uint64_t* highestLsn) {
    api::ILog* log = m_volume->GetLog();
    *unusable = false;
    *changed = false;
    Close();
    IndexPathRelease(&m_path);
    DeleteNtfsAttribute(m_memMgr, m_root);
    m_record = record;
    m_collate = nullptr;
    m_minimumKey = 0;
    m_kind = NTFS_INDEX_KIND_OTHER;

    const uint8_t* rh = rootHeader;
    const uint32_t length = NtfsGet32(rh + NTFS_AH_LENGTH);
    const uint32_t valueOffset = NtfsGet16(rh + NTFS_AH_VALUE_OFFSET), valueLength = NtfsGet32(rh + NTFS_AH_VALUE_LENGTH);
    // A usable value holds 16 bytes of root fields and a 16-byte index header. The sums are 64-bit
    // so that damaged lengths can't wrap into range.
    if (rh[NTFS_AH_NONRESIDENT] || length < uint64_t{valueOffset} + 32 || valueLength < 32 ||
        uint64_t{valueOffset} + valueLength > length) {
        *unusable = true;
        return api::OK;
    }
    const uint8_t* value = rh + valueOffset;
    const uint32_t blockSize = NtfsGet32(value + NTFS_IR_BLOCK_SIZE), units = value[NTFS_IR_BLOCK_UNITS];
    const uint32_t clusterSize = m_volume->GetClusterSize();
    // The stored units must agree with the block size: with 4096-byte clusters a 4096-byte block
    // needs units = 1, while a 2048-byte block is counted in 512-byte units and needs 4, with 8 &
    // 3 = 0 showing that blocks fit evenly in a cluster.
    bool bad = (blockSize & 511) || blockSize < 512;
    if (!bad && blockSize < clusterSize) bad = units * 512 != blockSize || ((clusterSize / 512) & (units - 1));
    else if (!bad) bad = uint64_t{blockSize} != uint64_t{units} << m_volume->GetClusterShift();
    if (bad || units == 0) {
        *unusable = true;
        return api::OK;
    }
    m_blockSize = blockSize;
    m_blockShift = (blockSize & (blockSize - 1)) ? 9 : NtfsShiftOf(blockSize);
    // The base-2 logarithm of units, used to turn a VCN into a block number: units = 8 gives a
    // shift of 3, so VCN 16 is block 2.
    m_unitsShift = 0;
    while ((2u << m_unitsShift) <= units) ++m_unitsShift;
    m_vcnShift = blockSize < clusterSize ? 9 : m_volume->GetClusterShift();

    m_root = NewNtfsAttribute(m_memMgr, m_volume);
    if (!m_root) return API_ERR(log, api::ERR_NOMEMORY);
    if (api::status_t st = m_root->Init(rh, record, 0)) return API_ERR(log, st);

    // Kind, collation and key size.
    const uint32_t type = NtfsGet32(value + NTFS_IR_TYPE);
    const uint32_t number = record->GetNumber();
    const bool ntfs3 = m_volume->GetNtfsVersion() >= 0x300;
    // Both start as the stored values, so a kind without a rule of its own compares equal below
    // and is left alone.
    uint32_t wantType = type, wantCollation = NtfsGet32(value + NTFS_IR_COLLATION);
    bool named = true; // the name fits the record it lies in
    if (type == 0x30) {
        named = NameIs(rh, "$I30");
        m_kind = NTFS_INDEX_KIND_FILE_NAME;
        wantCollation = NTFS_COLLATE_FILE_NAME;
        m_collate = CollateFileName;
        // The fixed part of a file name key, in front of the name itself.
        m_minimumKey = 66;
    } else if (!ntfs3) {
        m_kind = NTFS_INDEX_KIND_FILE_NAME;
    } else if (number == 9) {
        // From version 3 on the record number decides which names may occur. Record 9 holds $SII
        // and $SDH; any other name there makes the index unusable.
        if (NameIs(rh, "$SII")) m_kind = NTFS_INDEX_KIND_ULONG;
        else if (NameIs(rh, "$SDH")) m_kind = NTFS_INDEX_KIND_HASH;
        else named = false;
    } else if (number && number == m_volume->GetObjIdRecord()) {
        named = NameIs(rh, "$O");
        m_kind = NTFS_INDEX_KIND_OBJID;
    } else if (number && number == m_volume->GetQuotaRecord()) {
        if (NameIs(rh, "$O")) m_kind = NTFS_INDEX_KIND_SID;
        else if (NameIs(rh, "$Q")) m_kind = NTFS_INDEX_KIND_ULONG;
        else named = false;
    } else if (number && number == m_volume->GetReparseRecord()) {
        named = NameIs(rh, "$R");
        m_kind = NTFS_INDEX_KIND_REPARSE;
    }
    // Indexed by m_kind, so its order must follow the kind constants up to NTFS_INDEX_KIND_SID.
    static constexpr struct {
        uint32_t collation;
        NtfsCollateFn collate;
        uint8_t minimum;
    } kViews[5] = {{NTFS_COLLATE_ULONG, CollateUlong, 4},
                   {NTFS_COLLATE_SECURITY_HASH, CollateSecurityHash, 8},
                   {NTFS_COLLATE_ULONGS, CollateUlongs, 4},
                   {NTFS_COLLATE_ULONGS, CollateUlongs, 16},
                   {0x11, CompareSidKeys, 1}};
    // These indexes are not built over an attribute, so their stored type must be 0 and the kind
    // alone gives collation and key size.
    if (m_kind <= NTFS_INDEX_KIND_SID) {
        wantType = 0;
        wantCollation = kViews[m_kind].collation;
        m_collate = kViews[m_kind].collate;
        m_minimumKey = kViews[m_kind].minimum;
    } else {
        // The remaining kinds index an attribute, whose type must be defined and carry at least
        // one of the two flags.
        const uint8_t* def = m_volume->FindAttrDef(type);
        if (!def || !(NtfsGet32(def + NTFS_ATTRDEF_FLAGS) & (NTFS_ATTRDEF_INDEXABLE | 0x10))) named = false;
    }
    if (!named) {
        *unusable = true;
        return api::OK;
    }
    // Corrected through m_root rather than in the record. The dirty mark is what later brings the
    // message and the save.
    uint8_t* rootValue = m_root->GetHeader() + valueOffset;
    if (NtfsGet32(rootValue + NTFS_IR_TYPE) != wantType || NtfsGet32(rootValue + NTFS_IR_COLLATION) != wantCollation) {
        NtfsPut32(rootValue + NTFS_IR_TYPE, wantType);
        NtfsPut32(rootValue + NTFS_IR_COLLATION, wantCollation);
        m_root->MarkDirty();
    }

    // The allocation and the bitmap rebuilt from the tree.
    const uint16_t* name = reinterpret_cast<const uint16_t*>(rh + NtfsGet16(rh + NTFS_AH_NAME_OFFSET));
    const uint32_t nameLength = rh[NTFS_AH_NAME_LENGTH];
    // Without an allocation both counts stay 0, so CheckNode refuses every sub-node reference it
    // meets.
    uint64_t blocks = 0;
    m_units = 0;
    if (const uint8_t* a = record->FindAttribute(nullptr, nullptr, 0xA0, name, nameLength, nullptr, nullptr)) {
        if (!a[NTFS_AH_NONRESIDENT]) {
            *unusable = true;
            return api::OK;
        }
        m_allocation = NewNtfsAttribute(m_memMgr, m_volume);
        if (!m_allocation) return API_ERR(log, api::ERR_NOMEMORY);
        if (api::status_t st = m_allocation->Init(a, record, 0)) return API_ERR(log, st);
        const uint8_t* ah = m_allocation->GetHeader();
        const uint64_t dataSize = NtfsGet64(ah + NTFS_AH_DATA_SIZE);
        // Sizes must be whole blocks; a partial one at the end is dropped, so 10000 bytes with
        // 4096-byte blocks become 8192.
        if (dataSize % blockSize || NtfsGet64(ah + NTFS_AH_ALLOCATED_SIZE) % blockSize) {
            if (log) log->Print(2, 0, "Index allocation has incorrect length");
            if (api::status_t st = m_allocation->SetAllocatedSize(dataSize / blockSize * blockSize, 0, false))
                return API_ERR(log, st);
            m_allocation->MarkDirty();
        }
        // Read through the header again, as the size may just have been cut and the header moved.
        const uint64_t size = NtfsGet64(m_allocation->GetHeader() + NTFS_AH_DATA_SIZE);
        CountUnits();
        blocks = size >> m_blockShift;
        // No more blocks than the volume can hold, whatever the header says.
        const uint64_t volumeBlocks = (uint64_t{m_volume->GetTotalClusters()} << m_volume->GetClusterShift()) >> m_blockShift;
        if (blocks > volumeBlocks) blocks = volumeBlocks;
    }
    // One bit for each block, in units of 8 bytes: 65 blocks need 9 bytes and get 16.
    uint64_t bytes = (((blocks + 7) / 8) + 7) & ~uint64_t{7};
    if (bytes > kMaxBitmapBytes) bytes = kMaxBitmapBytes;
    if (bytes == 0) bytes = 8;
    // Must exist, zeroed, before the walk: CheckNode sets the bit of each block it enters and
    // refuses a block whose bit is already set.
    m_checkBits = static_cast<uint8_t*>(m_memMgr->Alloc(bytes, api::MEM_ZERO));
    if (!m_checkBits) return API_ERR(log, api::ERR_NOMEMORY);
    m_checkBitsSize = static_cast<uint32_t>(bytes);
    // Never more than the buffer has bits for; CheckNode compares with this before it touches a
    // bit.
    m_checkBlocks = blocks < uint64_t{bytes} * 8 ? blocks : uint64_t{bytes} * 8;

    bool rootUnusable = false, rootChanged = false;
    // The node space starts after the 16 bytes of root fields. Repairs below the root go straight
    // into *changed, while the root's own are kept apart in rootChanged because they also decide
    // whether m_root is saved.
    if (api::status_t st = CheckNode(GetRootHeader(), valueLength - 16, fix, sink, description, &rootUnusable,
                                     &rootChanged, changed, highestLsn))
        return st;
    if (rootUnusable) {
        *unusable = true;
        return api::OK;
    }
    uint8_t* ih = GetRootHeader();
    const uint32_t used = NtfsGet32(ih + NTFS_IH_LENGTH);
    // A root has no spare room. CheckNode has set the allocated size to the whole value, so if the
    // entries end at 168 of 184 bytes the value shrinks to 168 + 16.
    if (used != NtfsGet32(ih + NTFS_IH_ALLOCATED)) {
        if (log) log->Print(2, 0, "Index root has AllocatedBytes < UsedBytes");
        if (api::status_t st = m_root->SetAllocatedSize(uint64_t{used} + 16, 0, false)) return API_ERR(log, st);
        // Resizing can move the attribute, so the old header pointer must not be used any more.
        ih = GetRootHeader();
        NtfsPut32(ih + NTFS_IH_ALLOCATED, used);
        m_root->MarkDirty();
        rootChanged = true;
    }
    if (rootChanged || m_root->IsDirty()) {
        // A corrected root is a change like any other: a check-only run
        // must not call the volume clean after printing it.
        *changed = true;
        PrintCorrecting(sink, description);
        if (fix) {
            if (api::status_t st = m_root->Save(record)) return API_ERR(log, st);
        } else {
            // Dropping the mark keeps a later save from writing corrections that a check-only run
            // must not make.
            m_root->ClearDirty();
        }
    }
    return api::OK;
}

// Reads type and name from m_root, so it may be called only after the root attribute has been set
// up. CheckNode calls it for each child that was repaired or cut off.
void CNtfsIndex::PrintCorrecting(api::IMessage* sink, const char* description) {
    char hex[17], text[CFileSystem::kCallerTextSize];
    const uint8_t* h = m_root->GetHeader();
    const uint8_t* value = h + NtfsGet16(h + NTFS_AH_VALUE_OFFSET);
    sink->Print(1, "Correcting error in index 0x%x \"%s\" for file 0x%s (%s).", NtfsGet32(value + NTFS_IR_TYPE),
                IndexNameText(text), U64ToHex(m_record->GetNumber(), hex), description);
}

const char* CNtfsIndex::IndexNameText(char* buffer) const {
    const uint8_t* h = m_root->GetHeader();
    return m_volume->NameToText(reinterpret_cast<const uint16_t*>(h + NtfsGet16(h + NTFS_AH_NAME_OFFSET)),
                                h[NTFS_AH_NAME_LENGTH], buffer);
}

// Walks the tree depth first on its own stack: enter checks a node on the way down, finish settles
// its header on the way up. The parent deals with a bad or changed child, since it holds the
// reference to cut. *changed and *unusable speak for the root alone; *anyChange also covers the
// nodes below.
api::status_t CNtfsIndex::CheckNode(uint8_t* rootHeader, uint32_t rootSpace, bool fix, api::IMessage* sink,
                                    const char* description, bool* unusable, bool* changed, bool* anyChange,
                                    uint64_t* highestLsn) {
    api::ILog* log = m_volume->GetLog();
    // How many VCNs one block spans. LoadChecked has refused 0, so the modulo below can't divide
    // by zero.
    const uint32_t perBlock = m_root->GetHeader()[NtfsGet16(m_root->GetHeader() + NTFS_AH_VALUE_OFFSET) +
                                                  NTFS_IR_BLOCK_UNITS];
    uint32_t capacity = 16, depth = 0;
    auto* stack = static_cast<CheckFrame*>(m_memMgr->Alloc(sizeof(CheckFrame) * capacity, 0));
    if (!stack) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t result = api::OK;

    // Step into a node: header checks; false when it is unusable.
    auto enter = [&](CheckFrame& f) -> bool {
        uint8_t* h = f.header;
        const uint32_t first = NtfsGet32(h + NTFS_IH_ENTRIES), used = NtfsGet32(h + NTFS_IH_LENGTH),
                       allocated = NtfsGet32(h + NTFS_IH_ALLOCATED);
        // Proves that the fixed part of the first entry lies inside the node before any of it is
        // read; the 64-bit sum can't wrap.
        if (first >= used || first >= allocated || first > f.space || uint64_t{first} + 16 > f.space) return false;
        // The first entry has to be whole, because without it nothing is left to keep. Damage
        // further on just shortens the node.
        const uint32_t l = LengthOf(h + first);
        if (l < 16 || (l & 7) || uint64_t{first} + l > used || uint64_t{first} + l > f.space ||
            !ShapeOk(m_kind, h + first, l))
            return false;
        // The walk uses this field as its limit, so it must equal the real space before the first
        // step.
        if (allocated != f.space) {
            NtfsPut32(h + NTFS_IH_ALLOCATED, f.space);
            f.changed = 1;
        }
        f.offset = first;
        return true;
    };
    // After the walk: flags and used size follow the last entry walked.
    auto finish = [&](CheckFrame& f) {
        uint8_t* h = f.header;
        const uint8_t* e = h + f.offset;
        const uint8_t flags = h[NTFS_IH_FLAGS];
        // Bit 0 says that the node has children; it is made to agree with the last entry walked.
        const uint8_t want = static_cast<uint8_t>((FlagsOf(e) & NTFS_IE_SUBNODE) ? (flags | 1) : (flags & ~1));
        if (want != flags) {
            h[NTFS_IH_FLAGS] = want;
            f.changed = 1;
        }
        // Everything after the last entry counts as unused: an end entry of 24 bytes at offset 200
        // gives 224.
        const uint32_t used = f.offset + LengthOf(e);
        if (NtfsGet32(h + NTFS_IH_LENGTH) != used) {
            NtfsPut32(h + NTFS_IH_LENGTH, used);
            f.changed = 1;
        }
    };
    // A sub-node reference is the last 8 bytes of its entry, so it can be cleared without changing
    // the length.
    auto setNone = [&](uint8_t* e) { NtfsPut64(e + LengthOf(e) - 8, kAllOnes); };

    // The root has no node of its own, which is why releasing on failure starts at frame 1.
    stack[0] = CheckFrame{nullptr, rootHeader, rootSpace, 0, 0, 0, 0, 0, 0};
    if (!enter(stack[0])) {
        *unusable = true;
        *changed = false;
        m_memMgr->Free(stack);
        return api::OK;
    }
    depth = 1;
    // childDone: the frame on top just came back from its child (stack[depth]).
    bool childDone = false;
    while (depth) {
        // Taken anew on every round, because growing the stack moves the frames.
        CheckFrame& f = stack[depth - 1];
        uint8_t* h = f.header;
        uint8_t* e = h + f.offset;
        bool endWalk = false;
        // The entry was counted before the descent, so this branch just settles the child and then
        // moves on to the next entry.
        if (childDone) {
            childDone = false;
            CheckFrame& c = stack[depth];
            if (c.unusable || c.changed) {
                *anyChange = true;
                PrintCorrecting(sink, description);
                if (c.unusable) {
                    const uint32_t block = c.node->vcn >> m_unitsShift;
                    // A block that is cut off no longer belongs to the tree, so it must not stay
                    // marked in the rebuilt bitmap.
                    m_checkBits[block / 8] = static_cast<uint8_t>(m_checkBits[block / 8] & ~(1u << (block & 7)));
                    setNone(e);
                    f.changed = 1;
                }
                if (fix) result = WriteNode(c.node, false);
            }
            // Released before the result is tested, so a failed write doesn't leave the node
            // pinned.
            PutNode(c.node);
            if (result) break;
        } else {
            const bool sub = FlagsOf(e) & NTFS_IE_SUBNODE;
            // Order decides: an entry without a child after one with a child makes the node
            // unusable, while the reverse order is kept as mixed.
            if (!f.mixed && !sub && f.withSub) {
                f.unusable = 1;
                *anyChange = true;
                endWalk = true;
            } else if (!f.mixed && sub && f.withoutSub) {
                // Leaf entries before one with a sub-node: the node is kept
                // whole and its children walked; flags and used size then
                // follow the end entry, and the change forces a rebuild.
                f.mixed = 1;
                f.changed = 1;
                *anyChange = true;
            }
            if (!endWalk && sub) {
                ++f.withSub;
                const uint64_t raw = NtfsGet64(e + LengthOf(e) - 8);
                // VCNs are 32-bit here, so stray high bits are removed: 0x100000004 becomes 4. All
                // ones is left alone, as it means no child.
                if (raw != kAllOnes && raw > 0xFFFFFFFFull) {
                    NtfsPut64(e + LengthOf(e) - 8, raw & 0xFFFFFFFFull);
                    f.changed = 1;
                    *anyChange = true;
                }
                const uint32_t vcn = static_cast<uint32_t>(raw);
                const uint64_t block = vcn >> m_unitsShift;
                // The block must exist and start on a block boundary; with perBlock = 8, VCN 12 is
                // refused. Its number is checked against the bitmap before the bit is read. A set
                // bit means the block is already in the tree, which stops loops and shared
                // children.
                bool valid = raw != kAllOnes && vcn < m_units && vcn % perBlock == 0 && block < m_checkBlocks &&
                             !(m_checkBits[block / 8] & (1u << (block & 7)));
                NtfsIndexNode* node = nullptr;
                if (valid) {
                    const api::status_t st = GetNode(vcn, &node, 0);
                    // These say nothing about the block itself, so the walk ends. Any other load
                    // error just costs this entry its child.
                    if (st == api::ERR_NOMEMORY || st == kDeviceGone) {
                        result = st;
                        break;
                    }
                    if (st) {
                        valid = false;
                        *anyChange = true;
                    }
                }
                if (!valid) {
                    // A reference that was already all ones comes here too, so its node also
                    // counts as changed.
                    setNone(e);
                    f.changed = 1;
                } else {
                    // Set before the descent, so that a reference from below back to this block is
                    // refused.
                    m_checkBits[block / 8] = static_cast<uint8_t>(m_checkBits[block / 8] | (1u << (block & 7)));
                    const uint64_t lsn = NtfsGet64(node->block + NTFS_REC_LSN);
                    if (lsn > *highestLsn) *highestLsn = lsn;
                    if (depth == capacity) {
                        auto* grown = static_cast<CheckFrame*>(m_memMgr->Alloc(sizeof(CheckFrame) * capacity * 2, 0));
                        if (!grown) {
                            // The new node is not in a frame yet, so the release after the loop
                            // would miss it.
                            PutNode(node);
                            result = API_ERR(log, api::ERR_NOMEMORY);
                            break;
                        }
                        std::memcpy(grown, stack, sizeof(CheckFrame) * capacity);
                        m_memMgr->Free(stack);
                        // From here on f points into freed memory; the rest of this round uses
                        // only the new frame.
                        stack = grown;
                        capacity *= 2;
                    }
                    CheckFrame& c = stack[depth];
                    c = CheckFrame{node, node->block + NTFS_INDX_HEADER, m_blockSize - NTFS_INDX_HEADER, 0, 0, 0, 0, 0, 0};
                    if (enter(c)) {
                        // Only an entered child raises the depth. A refused one stays in
                        // stack[depth] and is handled like a child that has just come back.
                        ++depth;
                        continue;
                    }
                    c.unusable = 1;
                    childDone = true;
                    continue; // handled above with the child as stack[depth]
                }
            } else if (!endWalk) {
                ++f.withoutSub;
            }
        }
        if (!endWalk && !(FlagsOf(e) & NTFS_IE_LAST)) {
            // The next entry must be whole; else this one becomes the end.
            const uint64_t next = uint64_t{f.offset} + LengthOf(e);
            // The limit is the allocated size, not the used size, so a used size that is too small
            // doesn't cut off entries. The end flag stops the walk.
            if (EntryFits(m_kind, h, next, NtfsGet32(h + NTFS_IH_ALLOCATED))) {
                f.offset = static_cast<uint32_t>(next);
                continue;
            }
            const bool sub = FlagsOf(e) & NTFS_IE_SUBNODE;
            // Saved before the entry shrinks, because the reference moves with its end: in a
            // 112-byte entry it sits at 104, in the new 24-byte end entry at 16. An entry with a
            // sub-node has at least 24 bytes, so there is room.
            const uint64_t vcn = sub ? NtfsGet64(e + LengthOf(e) - 8) : 0;
            std::memset(e, 0, 8);
            NtfsPut16(e + NTFS_IE_KEY_LENGTH, 0);
            NtfsPut16(e + NTFS_IE_FLAGS, static_cast<uint16_t>(NTFS_IE_LAST | (sub ? NTFS_IE_SUBNODE : 0)));
            NtfsPut16(e + NTFS_IE_LENGTH, static_cast<uint16_t>(sub ? 24 : 16));
            if (sub) NtfsPut64(e + 16, vcn);
            f.changed = 1;
        }
        // The node is done.
        if (!f.unusable) finish(f);
        --depth;
        // The root has no parent to report to, so the walk ends with it.
        childDone = depth > 0;
    }
    if (result) {
        // Unpin what the stack still holds.
        for (uint32_t i = 1; i < depth; ++i) PutNode(stack[i].node);
        m_memMgr->Free(stack);
        return result;
    }
    *unusable = stack[0].unusable;
    *changed = stack[0].changed;
    m_memMgr->Free(stack);
    return api::OK;
}

// Sets the LSN to zero in the blocks the index bitmap marks as used. Blocks that already have zero
// are not written. Without an allocation or a bitmap there is nothing to do.
api::status_t CNtfsIndex::ResetLsns(api::IMessage* sink) {
    api::ILog* log = m_volume->GetLog();
    if (!m_allocation || !m_bitmap) return api::OK;
    CountUnits();
    // Steps by whole blocks: with a shift of 3 the VCNs are 0, 8, 16. The loop counter is 64-bit
    // so that it can't wrap near the top of the 32-bit range.
    const uint32_t perBlock = 1u << m_unitsShift;
    for (uint64_t vcn = 0; vcn < m_units; vcn += perBlock) {
        bool used = false;
        if (!BlockInUse(static_cast<uint32_t>(vcn >> m_unitsShift), &used)) return API_ERR(log, api::ERR_INCONSISTENT);
        if (used) {
            NtfsIndexNode* node = nullptr;
            if (api::status_t st = GetNode(static_cast<uint32_t>(vcn), &node, 0)) return API_ERR(log, st);
            api::status_t st = api::OK;
            if (NtfsGet64(node->block + NTFS_REC_LSN)) {
                NtfsPut64(node->block + NTFS_REC_LSN, 0);
                st = WriteNode(node, false);
            }
            // Released before the write status is tested, so an error can't leave the node pinned.
            PutNode(node);
            if (st) return API_ERR(log, st);
        }
        if (sink && sink->IsBreak(1)) return api::ERR_USERBREAK;
    }
    return api::OK;
}

// Orders by length first, the shorter key in front, so 12 bytes sort before 28 whatever they hold.
// Keys of equal length are compared byte by byte as signed values, so 0x80 (-128) sorts before
// 0x7F (127). Two empty keys are equal.
int32_t CompareSidKeys(const uint8_t* key, uint32_t keyLength, const uint8_t* entryKey, uint32_t entryKeyLength,
                       const NtfsCollation*) {
    if (keyLength != entryKeyLength || keyLength == 0)
        return keyLength < entryKeyLength ? -1 : (keyLength > entryKeyLength ? 1 : 0);
    for (uint32_t i = 0; i < keyLength; ++i)
        if (key[i] != entryKey[i]) return static_cast<int8_t>(key[i]) < static_cast<int8_t>(entryKey[i]) ? -1 : 1;
    return 0;
}

} // namespace VORN
