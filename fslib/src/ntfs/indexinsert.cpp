// Index changes: entries placed in the root (which grows inside its record)
// or in a block, the index flush, and directory entries built from
// $FILE_NAME values.
#include <cstddef>
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

namespace {

// Bytes of a $FILE_NAME value in front of its name. The scratch size below follows from it: 66 + 2
// * 255 = 576 key bytes, already a multiple of 8, plus the 16 bytes ahead of the key give 592.
constexpr uint32_t kFileNameKey = 66;
// The largest directory entry: 255 units.
constexpr uint32_t kEntryScratch = 592;

uint32_t EntryLengthOf(const uint8_t* e) { return NtfsGet16(e + NTFS_IE_LENGTH); }

// Steps back from the embedded link to the node around it. The list head is a bare link with no
// node around it, so a walk must stop before converting it.
NtfsIndexNode* NodeOfLink(NtfsListLink* l) {
    return reinterpret_cast<NtfsIndexNode*>(reinterpret_cast<uint8_t*>(l) - offsetof(NtfsIndexNode, list));
}

// Builds the $I30 entry of a $FILE_NAME value; 0 for an empty name.
uint32_t BuildFileNameEntry(uint8_t* out, uint64_t reference, const uint8_t* fileName) {
    const uint32_t units = fileName[NTFS_FN_NAME_LENGTH];
    if (units == 0) return 0;
    // The key is padded so that entries stay 8-byte aligned. A name of 5 units gives a key of 76
    // bytes, padded to 80, and an entry of 96; the key length field keeps the unpadded 76.
    const uint32_t key = kFileNameKey + 2 * units;
    const uint32_t length = NTFS_IE_KEY + ((key + 7) & ~7u);
    // Clearing first leaves the flags and the padding zero, so the entry starts as a plain one
    // without a sub-node.
    std::memset(out, 0, length);
    NtfsPut64(out + NTFS_IE_REFERENCE, reference);
    NtfsPut16(out + NTFS_IE_LENGTH, static_cast<uint16_t>(length));
    NtfsPut16(out + NTFS_IE_KEY_LENGTH, static_cast<uint16_t>(key));
    std::memcpy(out + NTFS_IE_KEY, fileName, key);
    return length;
}

} // namespace

// Places an entry in one node, root or block, whose index header is given. Without a position it
// searches for one by key. Returns the new entry's address, or null with the node unchanged if the
// entry does not fit, the position is out of range or the search fails. An equal key is not
// rejected here; that check belongs to Insert.
uint8_t* CNtfsIndex::InsertIntoNode(uint8_t* header, const uint8_t* entry, uint8_t* position,
                                    const NtfsCollation* context) {
    if (!header) return nullptr;
    const uint32_t length = EntryLengthOf(entry);
    const uint32_t indexLength = NtfsGet32(header + NTFS_IH_LENGTH), allocated = NtfsGet32(header + NTFS_IH_ALLOCATED);
    const uint32_t first = NtfsGet32(header + NTFS_IH_ENTRIES);
    // Lengths and offsets are counted from the index header, not from the start of the block or
    // attribute.
    if (indexLength > allocated || uint64_t{indexLength} + length > allocated) return nullptr;
    if (position) {
        const uint64_t at = static_cast<uint64_t>(position - header);
        if (position < header || at < first || at >= indexLength || at + EntryLengthOf(position) > allocated)
            return nullptr;
    } else {
        int32_t comparison = 0;
        position = SearchNode(header, entry + NTFS_IE_KEY, NtfsGet16(entry + NTFS_IE_KEY_LENGTH), context, &comparison);
        if (!position) return nullptr;
    }
    // The tail, including the last entry, moves up to open the gap; source and target may overlap,
    // hence memmove. With length 96, index length 200 and a position at 120, 80 bytes move to 216
    // and the index length becomes 296.
    std::memmove(position + length, position, static_cast<size_t>(header + indexLength - position));
    std::memcpy(position, entry, length);
    NtfsPut32(header + NTFS_IH_LENGTH, indexLength + length);
    return position;
}

// Tries the space the root already has, then a larger root value inside its record, and finally
// hands the entry to PushRootDown, which moves the keys out to a block.
api::status_t CNtfsIndex::InsertIntoRoot(const uint8_t* entry, uint8_t* position, const NtfsCollation* context) {
    api::ILog* log = m_volume->GetLog();
    // Common ending of a successful insert: the block path is dropped and the new entry becomes
    // the remembered root position, which a later Insert without lookup uses as its insertion
    // point.
    auto placed = [&](uint8_t* at) {
        IndexPathRelease(&m_path);
        m_rootEntry = at;
        m_root->MarkDirty();
        m_record->MarkDirty();
        return api::OK;
    };
    uint8_t* header = GetRootHeader();
    if (!header) return API_ERR(log, api::ERR_INVALIDARG);
    if (uint8_t* at = InsertIntoNode(header, entry, position, context)) return placed(at);

    // Pending attribute changes go into the record first, so that the used size read below takes
    // them into account. The attribute header is fetched only after this.
    if (api::status_t st = SaveAttributes()) return API_ERR(log, st);
    uint8_t* h = m_root->GetHeader();
    const uint16_t* name = reinterpret_cast<const uint16_t*>(h + NtfsGet16(h + NTFS_AH_NAME_OFFSET));
    uint16_t units[255];
    const uint32_t nameLength = h[NTFS_AH_NAME_LENGTH];
    std::memcpy(units, name, 2 * nameLength);
    uint8_t* found = m_record->FindAttribute(nullptr, nullptr, 0x90, units, nameLength, nullptr, nullptr);
    // The root may sit in a different record from the base one, so the free room is measured in
    // the record that really holds it.
    CMftRecord* holder = found ? m_record->Holder(found) : nullptr;
    if (!holder) return API_ERR(log, api::ERR_INCONSISTENT);
    const uint32_t length = EntryLengthOf(entry);
    const uint32_t valueLength = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    const uint32_t room = holder->GetAllocatedSize() - holder->GetUsedSize();
    // Growth is also tried with too little room while the root stays small, below 5/16 of the
    // record. For a 1024-byte record the limit is 320: a value of 200 plus an entry of 96 makes
    // 296 and is tried, while 224 plus 96 makes 320 and is pushed down unless the room suffices.
    const bool fits = room >= length || uint64_t{length} + valueLength < uint64_t{holder->GetAllocatedSize()} * 5 / 16;
    if (!fits) return PushRootDown(entry, context);
    // Resizing can move the value, so the position is kept as an offset and applied to the header
    // fetched again afterwards. -1 stands for no position and leads to a search.
    const ptrdiff_t offset = position ? position - header : -1;
    if (api::status_t st = m_root->SetAllocatedSize(uint64_t{valueLength} + length, 0, false)) return API_ERR(log, st);
    header = GetRootHeader();
    // The node's own limit must grow along with the attribute value, or InsertIntoNode would
    // refuse the entry again.
    NtfsPut32(header + NTFS_IH_ALLOCATED, NtfsGet32(header + NTFS_IH_ALLOCATED) + length);
    if (uint8_t* at = InsertIntoNode(header, entry, offset >= 0 ? header + offset : nullptr, context)) return placed(at);
    return API_ERR(log, api::ERR_INCONSISTENT);
}

// Inserts into the block at the given level of the current path, splitting it if the entry does
// not go in. Success releases the path, because its entry pointers no longer match the shifted
// contents.
api::status_t CNtfsIndex::InsertIntoBlock(const uint8_t* entry, const NtfsCollation* context, uint32_t level) {
    api::ILog* log = m_volume->GetLog();
    if (level >= m_path.count) return API_ERR(log, api::ERR_INVALIDARG);
    NtfsIndexNode* node = m_path.nodes[level];
    // The remembered position belongs to the deepest level. Higher levels are reached from Split
    // with a median coming up, and its place there is found by a search.
    uint8_t* position = level + 1 == m_path.count ? m_path.entries[level] : nullptr;
    if (InsertIntoNode(node->block + NTFS_INDX_HEADER, entry, position, context)) {
        node->dirty = 1;
        m_record->MarkDirty();
        IndexPathRelease(&m_path);
        return api::OK;
    }
    return Split(node, entry, context, level);
}

// Splits a full block around a median. Entries below it go to a new left block, those above stay,
// and the median moves to the parent with the new block as its child. The parent's existing link
// to this block therefore remains correct. The parent may be full in turn, so the split can climb
// level by level to the root.
api::status_t CNtfsIndex::Split(NtfsIndexNode* node, const uint8_t* entry, const NtfsCollation* context,
                                uint32_t level) {
    api::ILog* log = m_volume->GetLog();
    uint8_t* header = node->block + NTFS_INDX_HEADER;
    const uint32_t first = NtfsGet32(header + NTFS_IH_ENTRIES), indexLength = NtfsGet32(header + NTFS_IH_LENGTH);
    const bool nodeBlock = (header[NTFS_IH_FLAGS] & 1) != 0;
    // The median: the first entry reaching half the entries, never the last one.
    uint32_t at = first, previous = 0;
    for (;;) {
        if (uint64_t{at} + NTFS_IE_KEY > indexLength) return API_ERR(log, api::ERR_INCONSISTENT);
        const uint32_t length = EntryLengthOf(header + at);
        // A length below the entry header is refused, as a zero length would keep the walk on the
        // same entry forever.
        if (length < NTFS_IE_KEY || uint64_t{at} + length > indexLength) return API_ERR(log, api::ERR_INCONSISTENT);
        if (NtfsGet16(header + at + NTFS_IE_FLAGS) & NTFS_IE_LAST) {
            // The last entry has no key to hand up, so the one before it is taken. If the last
            // entry is also the first, there is nothing to split.
            if (at == first) return API_ERR(log, api::ERR_INCONSISTENT);
            at = previous;
            break;
        }
        if (at + length >= indexLength / 2) break;
        previous = at;
        at += length;
    }
    uint8_t* median = header + at;
    const uint32_t medianLength = EntryLengthOf(median);
    // In a block with children the median must carry its own child number in its final 8 bytes: 16
    // bytes of entry header plus 8 make the minimum of 24.
    if (nodeBlock && (!(NtfsGet16(median + NTFS_IE_FLAGS) & NTFS_IE_SUBNODE) || medianLength < 24))
        return API_ERR(log, api::ERR_INCONSISTENT);
    // The median is copied because closing the gap further down overwrites it. The 8 extra bytes
    // are for the child number a leaf entry does not have yet.
    auto* copy = static_cast<uint8_t*>(m_memMgr->Alloc(medianLength + 8, 0));
    if (!copy) return API_ERR(log, api::ERR_NOMEMORY);
    std::memcpy(copy, median, medianLength);
    uint64_t child = ~uint64_t{0};
    uint32_t copyLength = medianLength;
    if (nodeBlock) {
        // The median's old child covers the keys just below the median, so it becomes the child of
        // the left block's last entry.
        child = NtfsGet64(median + medianLength - 8);
    } else {
        // A leaf median of 96 bytes becomes 104, with the new block's number stored at offset 96.
        copyLength += 8;
        NtfsPut16(copy + NTFS_IE_LENGTH, static_cast<uint16_t>(copyLength));
        NtfsPut16(copy + NTFS_IE_FLAGS, static_cast<uint16_t>(NtfsGet16(copy + NTFS_IE_FLAGS) | NTFS_IE_SUBNODE));
    }
    uint32_t vcn = 0;
    NtfsIndexNode* left = nullptr;
    // Both calls come before the old block is changed, so a failure here leaves its entries as
    // they were.
    api::status_t st = AddAllocation(&vcn);
    if (st == api::OK) st = GetNode(vcn, &left, 1);
    if (st != api::OK) {
        m_memMgr->Free(copy);
        return API_ERR(log, st);
    }
    uint8_t* lh = BuildBlock(left, vcn, child);
    NtfsPut64(copy + copyLength - 8, vcn);
    // The entries below the median go to the new block on the left.
    const uint32_t moved = at - first;
    const uint32_t leftEntries = NtfsGet32(lh + NTFS_IH_ENTRIES), leftLength = NtfsGet32(lh + NTFS_IH_LENGTH);
    // BuildBlock left just a last entry; it moves behind the space for the entries copied in.
    std::memmove(lh + leftEntries + moved, lh + leftEntries, leftLength - leftEntries);
    std::memcpy(lh + leftEntries, header + first, moved);
    NtfsPut32(lh + NTFS_IH_LENGTH, leftLength + moved);
    std::memmove(header + first, median + medianLength, indexLength - at - medianLength);
    // In the example above 3992 - 1920 - 96 leaves 1976: 20 keys of 96, the last entry and the 40
    // bytes ahead of the entries.
    NtfsPut32(header + NTFS_IH_LENGTH, indexLength - moved - medianLength);
    // The comparison uses the copy because the median's bytes in the block are already
    // overwritten.
    const int32_t side = m_collate(entry + NTFS_IE_KEY, NtfsGet16(entry + NTFS_IE_KEY_LENGTH), copy + NTFS_IE_KEY,
                                   NtfsGet16(copy + NTFS_IE_KEY_LENGTH), context);
    // An entry that fits neither half is a failure, never dropped silently.
    const bool placed = InsertIntoNode(side < 0 ? lh : header, entry, nullptr, context) != nullptr;
    // The bit must be set before the parent is touched: a split there calls AddAllocation, which
    // would otherwise hand out this same block again.
    if (!AttrBitmapSetBit(vcn >> m_unitsShift, m_bitmap)) st = api::ERR_NOMEMORY;
    node->dirty = 1;
    left->dirty = 1;
    m_record->MarkDirty();
    PutNode(left);
    // The median goes up even if the new entry was not placed, since without it the left block
    // would be unreachable. Level 0 is the topmost block, so its parent is the root.
    if (st == api::OK) st = level ? InsertIntoBlock(copy, context, level - 1) : InsertIntoRoot(copy, nullptr, context);
    m_memMgr->Free(copy);
    if (st == api::OK && !placed) st = api::ERR_INCONSISTENT;
    return st ? API_ERR(log, st) : api::OK;
}

// Formats a node's buffer as an empty index block holding just the last entry, and returns its
// index header. A child of all ones means a leaf. Marking the node dirty and setting its bitmap
// bit are left to the caller.
uint8_t* CNtfsIndex::BuildBlock(NtfsIndexNode* node, uint32_t vcn, uint64_t child) {
    uint8_t* block = node->block;
    std::memset(block, 0, m_blockSize);
    const uint32_t usaCount = m_blockSize / 512 + 1;
    // The entries start behind the update sequence array, rounded up to 8 bytes and counted from
    // the index header. A 4096-byte block has 9 array items, so 40 + 18 = 58 rounds to 64, and
    // less the 24 bytes before the header gives 40.
    const uint32_t entries = ((2 * usaCount + 40 + 7) & ~7u) - NTFS_INDX_HEADER;
    NtfsPut32(block, NTFS_INDX_SIGNATURE);
    NtfsPut16(block + 4, 40);
    NtfsPut16(block + 6, static_cast<uint16_t>(usaCount));
    NtfsPut64(block + NTFS_INDX_VCN, vcn);
    uint8_t* ih = block + NTFS_INDX_HEADER;
    const bool subnode = child != ~uint64_t{0};
    const uint32_t lastLength = subnode ? 24 : 16;
    NtfsPut32(ih + NTFS_IH_ENTRIES, entries);
    NtfsPut32(ih + NTFS_IH_LENGTH, entries + lastLength);
    NtfsPut32(ih + NTFS_IH_ALLOCATED, m_blockSize - NTFS_INDX_HEADER);
    ih[NTFS_IH_FLAGS] = subnode ? 1 : 0;
    uint8_t* last = ih + entries;
    NtfsPut16(last + NTFS_IE_LENGTH, static_cast<uint16_t>(lastLength));
    NtfsPut16(last + NTFS_IE_FLAGS, subnode ? NTFS_IE_LAST | NTFS_IE_SUBNODE : NTFS_IE_LAST);
    // The last entry has no key, so its child number directly follows the 16-byte entry header.
    if (subnode) NtfsPut64(last + NTFS_IE_KEY, child);
    return ih;
}

// Adds a complete entry to the tree. Without lookup, the position left by an earlier search or
// insert is trusted and duplicates are not checked; if there is no such position, the lookup is
// made anyway.
api::status_t CNtfsIndex::Insert(const uint8_t* entry, const NtfsCollation* context, bool lookup) {
    api::ILog* log = m_volume->GetLog();
    if (!m_root) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t keyLength = NtfsGet16(entry + NTFS_IE_KEY_LENGTH);
    if (keyLength < m_minimumKey || EntryLengthOf(entry) < NTFS_IE_KEY + keyLength) return API_ERR(log, api::ERR_INVALIDARG);
    if (lookup || (!m_rootEntry && m_path.count == 0)) {
        int32_t comparison = 0;
        uint8_t* found = nullptr;
        if (api::status_t st = Lookup(entry + NTFS_IE_KEY, keyLength, context, &comparison, &found)) return API_ERR(log, st);
        // An existing key is an ordinary answer to the caller, so it is returned without being
        // logged as an error.
        if (comparison == 0) return api::ERR_ALREADYEXISTS;
    }
    // A filled path means the place is in a block, starting at its deepest level; an empty path
    // means the root.
    const api::status_t st = m_path.count ? InsertIntoBlock(entry, context, m_path.count - 1)
                                          : InsertIntoRoot(entry, m_rootEntry, context);
    return st ? API_ERR(log, st) : api::OK;
}

// Saves the dirty ones among the three attributes into the record. The allocation and bitmap are
// null for an index that fits in its root. Stops at the first failure.
api::status_t CNtfsIndex::SaveAttributes() {
    for (CAttribute* a : {m_root, m_allocation, m_bitmap})
        if (a && a->IsDirty())
            if (api::status_t st = a->Save(m_record)) return API_ERR(m_volume->GetLog(), st);
    return api::OK;
}

// Fits the root, writes the dirty blocks, then saves the attributes. After a failed block the rest
// are still attempted, and the first error is the one returned.
api::status_t CNtfsIndex::Flush() {
    api::ILog* log = m_volume->GetLog();
    if (!m_root) return api::OK;
    if (api::status_t st = FitRoot()) return API_ERR(log, st);
    api::status_t first = api::OK;
    for (NtfsListLink* l = m_nodes.next; l != &m_nodes; l = l->next) {
        NtfsIndexNode* node = NodeOfLink(l);
        if (!node->dirty) continue;
        if (api::status_t st = WriteNode(node, false); st && first == api::OK) first = st;
    }
    if (api::status_t st = SaveAttributes(); st && first == api::OK) first = st;
    return first ? API_ERR(log, first) : api::OK;
}

// Adds a file's name and, if given, its DOS name as two entries with the same reference. If the
// second fails, the first is looked up and removed again, and the second's error is returned.
api::status_t CNtfsIndex::InsertFileName(uint64_t reference, const uint8_t* fileName, bool lookup,
                                         const uint8_t* dosName) {
    api::ILog* log = m_volume->GetLog();
    // Both names are checked before the index changes, which is why the zero result of
    // BuildFileNameEntry needs no check below.
    if (fileName[NTFS_FN_NAME_LENGTH] == 0 || (dosName && dosName[NTFS_FN_NAME_LENGTH] == 0))
        return API_ERR(log, api::ERR_NAMETOOLONG);
    const NtfsCollation context = Context(false);
    uint8_t entry[kEntryScratch];
    BuildFileNameEntry(entry, reference, fileName);
    if (api::status_t st = Insert(entry, &context, lookup)) return st == api::ERR_ALREADYEXISTS ? st : API_ERR(log, st);
    if (!dosName) return api::OK;
    uint8_t dos[kEntryScratch];
    BuildFileNameEntry(dos, reference, dosName);
    // The lookup is forced because the remembered position belongs to the first name, and the
    // second sorts elsewhere.
    const api::status_t st = Insert(dos, &context, true);
    if (st == api::OK) return api::OK;
    // Never one name without the other: the first goes again.
    int32_t comparison = 0;
    uint8_t* found = nullptr;
    // RemoveEntry takes no key; it works on the position this lookup has just set.
    if (Lookup(entry + NTFS_IE_KEY, NtfsGet16(entry + NTFS_IE_KEY_LENGTH), &context, &comparison, &found) == api::OK &&
        comparison == 0)
        (void)RemoveEntry(&context);
    IndexPathRelease(&m_path);
    // With path and root entry both cleared, the next Insert has to search again.
    m_rootEntry = nullptr;
    return st == api::ERR_ALREADYEXISTS ? st : API_ERR(log, st);
}

// Finds a free block or appends one, creating the allocation and bitmap attributes on first use
// under the root's name. The bitmap bit is not set here: callers do that once the block is built,
// and must do so before another call.
api::status_t CNtfsIndex::AddAllocation(uint32_t* vcn) {
    api::ILog* log = m_volume->GetLog();
    uint8_t* h = m_root->GetHeader();
    uint16_t name[255];
    const uint32_t nameLength = h[NTFS_AH_NAME_LENGTH];
    std::memcpy(name, h + NtfsGet16(h + NTFS_AH_NAME_OFFSET), 2 * nameLength);
    // Remembers what this call creates, so that a failure deletes those attributes and not ones
    // that existed before.
    const bool madeBitmap = !m_bitmap, madeAllocation = !m_allocation;
    if (madeBitmap) {
        m_bitmap = NewNtfsAttribute(m_memMgr, m_volume);
        const uint8_t zeros[8] = {};
        if (!m_bitmap || !m_bitmap->InitResident(0xB0, zeros, 8, 8, name, nameLength, 0)) {
            DeleteNtfsAttribute(m_memMgr, m_bitmap);
            return API_ERR(log, api::ERR_NOMEMORY);
        }
        m_bitmap->SetFileRecord(m_record);
    }
    if (madeAllocation) {
        m_allocation = NewNtfsAttribute(m_memMgr, m_volume);
        if (!m_allocation || !m_allocation->InitNonResident(0xA0, 0, name, nameLength, 0)) {
            DeleteNtfsAttribute(m_memMgr, m_allocation);
            if (madeBitmap) DeleteNtfsAttribute(m_memMgr, m_bitmap);
            return API_ERR(log, api::ERR_NOMEMORY);
        }
        m_allocation->SetFileRecord(m_record);
    }
    // The size sits in a different header field for resident and non-resident attributes.
    auto sizeOf = [](CAttribute* a) {
        const uint8_t* x = a->GetHeader();
        return a->IsResident() ? uint64_t{NtfsGet32(x + NTFS_AH_VALUE_LENGTH)} : NtfsGet64(x + NTFS_AH_DATA_SIZE);
    };
    const uint64_t dataSize = sizeOf(m_allocation), bitmapSize = sizeOf(m_bitmap);
    const uint64_t blocks = dataSize >> m_blockShift;
    // A cleared bit below the end is reused first.
    for (uint64_t b = 0; b < blocks && b < bitmapSize * 8; ++b)
        if (AttrBitmapTestFree(b, m_bitmap)) {
            *vcn = static_cast<uint32_t>(b << m_unitsShift);
            return api::OK;
        }
    // Block numbers are scaled to VCNs by the shift and must fit 32 bits. With a shift of 3, the
    // highest block is 0x1FFFFFFF.
    if (blocks > (0xFFFFFFFFull >> m_unitsShift)) return API_ERR(log, api::ERR_FS_TOOLARGE);
    api::status_t st = m_allocation->SetAllocatedSize(dataSize + m_blockSize, 0, false);
    if (st == api::OK) {
        uint8_t* a = m_allocation->GetHeader();
        // The initialised size follows the data size, as NTFS reads what lies beyond it as zeros.
        NtfsPut64(a + NTFS_AH_INIT_SIZE, NtfsGet64(a + NTFS_AH_DATA_SIZE));
        m_allocation->MarkDirty();
        // One bit per block including the new one, in steps of 8 bytes: with 63 blocks present 8
        // bytes are enough, with 64 the result is 16.
        const uint64_t bytes = ((blocks + 1 + 7) / 8 + 7) & ~7ull;
        if (bytes > bitmapSize) {
            // The bitmap moves out of the record once it needs more than 64 bytes, that is, beyond
            // 512 blocks.
            if (bytes > 64 && m_bitmap->IsResident()) st = m_bitmap->MakeNonResident(false);
            if (st == api::OK) st = m_bitmap->SetAllocatedSize(bytes, 0, false);
            if (st == api::OK && !m_bitmap->IsResident()) {
                uint8_t* b = m_bitmap->GetHeader();
                NtfsPut64(b + NTFS_AH_INIT_SIZE, NtfsGet64(b + NTFS_AH_DATA_SIZE));
            }
        }
    }
    if (st != api::OK) {
        (void)m_allocation->SetAllocatedSize(dataSize, 0, false);
        if (madeAllocation) DeleteNtfsAttribute(m_memMgr, m_allocation);
        if (madeBitmap) DeleteNtfsAttribute(m_memMgr, m_bitmap);
        return API_ERR(log, st);
    }
    *vcn = static_cast<uint32_t>(blocks << m_unitsShift);
    return api::OK;
}

// Makes the tree one level deeper: the root's keys move to a new block, the root is reset to point
// at it, and the new entry then goes into that block.
api::status_t CNtfsIndex::PushRootDown(const uint8_t* entry, const NtfsCollation* context) {
    api::ILog* log = m_volume->GetLog();
    uint8_t* header = GetRootHeader();
    const uint32_t first = NtfsGet32(header + NTFS_IH_ENTRIES), indexLength = NtfsGet32(header + NTFS_IH_LENGTH);
    // The entries before the last one, and the last one's sub-node.
    uint32_t at = first, keys = 0;
    uint64_t child = ~uint64_t{0};
    for (;;) {
        if (uint64_t{at} + NTFS_IE_KEY > indexLength) return API_ERR(log, api::ERR_INCONSISTENT);
        const uint8_t* e = header + at;
        const uint32_t length = EntryLengthOf(e);
        if (length < NTFS_IE_KEY || uint64_t{at} + length > indexLength) return API_ERR(log, api::ERR_INCONSISTENT);
        if (NtfsGet16(e + NTFS_IE_FLAGS) & NTFS_IE_LAST) {
            if (NtfsGet16(e + NTFS_IE_FLAGS) & NTFS_IE_SUBNODE) {
                if (length < 24) return API_ERR(log, api::ERR_INCONSISTENT);
                // The last entry's child covers the keys above all others, so it passes to the new
                // block's last entry. The other entries carry their children inside them and are
                // copied whole.
                child = NtfsGet64(e + length - 8);
            }
            break;
        }
        keys += length;
        at += length;
    }
    // The keys are saved because resetting the root discards them. A root without keys still
    // requests one byte, so a null result can only mean failure.
    auto* saved = static_cast<uint8_t*>(m_memMgr->Alloc(keys ? keys : 1, 0));
    if (!saved) return API_ERR(log, api::ERR_NOMEMORY);
    std::memcpy(saved, header + first, keys);
    // Must be read before AddAllocation, which creates the attribute.
    const bool wasLarge = m_allocation != nullptr;
    uint32_t vcn = 0;
    if (api::status_t st = AddAllocation(&vcn)) {
        m_memMgr->Free(saved);
        return API_ERR(log, st);
    }
    // Path and root entry refer to the old layout and must not outlive the reset.
    IndexPathRelease(&m_path);
    m_rootEntry = nullptr;
    api::status_t st = m_root->ResetIndexRoot(&vcn) ? api::OK : api::ERR_NOMEMORY;
    if (st == api::OK) {
        m_root->MarkDirty();
        st = m_root->Save(m_record);
    }
    // The reset root is saved first, so the space its keys took is available when the two new
    // attributes enter the record.
    if (st == api::OK && !wasLarge) st = m_allocation->InsertInto(m_record);
    if (st == api::OK && !wasLarge) st = m_bitmap->InsertInto(m_record);
    NtfsIndexNode* node = nullptr;
    if (st == api::OK) st = GetNode(vcn, &node, 1);
    if (st != api::OK) {
        m_memMgr->Free(saved);
        return API_ERR(log, st);
    }
    // A new block: the saved keys in front of its last entry.
    uint8_t* ih = BuildBlock(node, vcn, child);
    const uint32_t entries = NtfsGet32(ih + NTFS_IH_ENTRIES), blockLength = NtfsGet32(ih + NTFS_IH_LENGTH);
    std::memmove(ih + entries + keys, ih + entries, blockLength - entries);
    std::memcpy(ih + entries, saved, keys);
    NtfsPut32(ih + NTFS_IH_LENGTH, blockLength + keys);
    m_memMgr->Free(saved);
    node->dirty = 1;
    // Set before the entry is inserted, because the fallback below may split this block and ask
    // AddAllocation for another.
    if (!AttrBitmapSetBit(vcn >> m_unitsShift, m_bitmap)) {
        PutNode(node);
        return API_ERR(log, api::ERR_NOMEMORY);
    }
    m_record->MarkDirty();
    const bool placed = InsertIntoNode(ih, entry, nullptr, context) != nullptr;
    // The header points into the node, so the node is given back only after the insert.
    PutNode(node);
    if (!placed) {
        if (log) log->Print(api::LOG_W, 0, "Failed: root + new entry > index. Reinsert");
        // The keys are all in place by now, so a fresh insert from the top is possible. The lookup
        // is needed because the path was released; it leads down to the new block, which can then
        // be split.
        return Insert(entry, context, true);
    }
    return api::OK;
}

} // namespace VORN
