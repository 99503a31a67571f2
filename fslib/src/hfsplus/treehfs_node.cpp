// Record placement inside one HFS+ B-tree node: the offset table at the node
// end, opening and closing slots, and moving records between neighbours.
#include "api/byteorder.h"
#include "hfsplus/treehfs_internal.h"

// gcc names the address sanitizer with a macro, clang only as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define HFS_TREE_VERIFY_KEPT_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HFS_TREE_VERIFY_KEPT_CHECK 1
#endif
#endif
#ifndef HFS_TREE_VERIFY_KEPT_CHECK
// Without the sanitizer, a set tableChecked makes CheckTableOnce return at once, with no second
// pass over the table.
#define HFS_TREE_VERIFY_KEPT_CHECK 0
#endif

namespace VORN {

using namespace hfstree;

// The table holds one entry more than there are records: entry nr gives the start of the free
// space. Offsets must not fall, must start behind the descriptor and must end before the table.
// Two equal offsets, an empty record, still pass here.
api::status_t CTreeHfs::CheckTable(const HfsNode* n) const {
    const uint32_t nr = NumRecords(n);
    // Keeps the subtraction below from wrapping when the record count on disk is absurd.
    if (2 * nr + 2 > m_nodeSize - sizeof(HfsNodeDescriptor)) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    const uint32_t tableStart = m_nodeSize - 2 * (nr + 1);
    uint32_t prev = sizeof(HfsNodeDescriptor);
    for (uint32_t i = 0; i <= nr; i++) {
        const uint32_t off = Offset(n, i);
        if (off < prev || off > tableStart) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
        prev = off;
    }
    return api::OK;
}

// Every descent passes the nodes of its path: a table checked once needs no
// second look until something else than a record move touches it.
api::status_t CTreeHfs::CheckTableOnce(HfsNode* n) const {
    if (n->tableChecked) {
#if HFS_TREE_VERIFY_KEPT_CHECK
        // The address-sanitizer builds prove every kept flag true, so a table
        // change that wrongly keeps it stops the suite instead of passing.
        if (CheckTable(n)) __builtin_trap();
#endif
        return api::OK;
    }
    api::status_t st = CheckTable(n);
    // Only success is remembered, so a bad table fails again on each call.
    if (!st) n->tableChecked = true;
    return st;
}

// Counts the descriptor, the records and the table. It checks nothing, so the offsets must be
// known to be sound.
uint32_t CTreeHfs::UsedBytes(const HfsNode* n) const {
    const uint32_t nr = NumRecords(n);
    return Offset(n, nr) + 2 * (nr + 1);
}

// The result still includes the 2-byte table entry a new record needs. With 4096-byte nodes, 10
// records and free space from 1000, it gives 4074 - 1000 = 3074, so the largest new record is 3072
// bytes.
api::status_t CTreeHfs::GetFreeSpace(const HfsNode* n, uint32_t* bytes) const {
    const uint32_t nr = NumRecords(n);
    if (2 * nr + 2 > m_nodeSize - sizeof(HfsNodeDescriptor)) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    const uint32_t freeStart = Offset(n, nr);
    const uint32_t tableStart = m_nodeSize - 2 * (nr + 1);
    if (freeStart < sizeof(HfsNodeDescriptor) || freeStart > tableStart) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    *bytes = tableStart - freeStart;
    return api::OK;
}

// A record ends where the next one starts, and the last ends at the free space entry. Only the two
// entries used are checked, so this also works on a node whose whole table was not.
api::status_t CTreeHfs::GetRecordSize(const HfsNode* n, uint32_t index, uint32_t* size) const {
    const uint32_t nr = NumRecords(n);
    if (index >= nr || 2 * nr + 2 > m_nodeSize - sizeof(HfsNodeDescriptor)) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    const uint32_t start = Offset(n, index), end = Offset(n, index + 1);
    if (start < sizeof(HfsNodeDescriptor) || end < start || end > m_nodeSize - 2 * (nr + 1))
        return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    *size = end - start;
    return api::OK;
}

// The pointers in ref lead into the node's own buffer, so opening or removing a slot in that node
// can make them stale.
api::status_t CTreeHfs::GetRecordRef(const HfsNode* n, uint32_t index, HfsRecordRef* ref) const {
    uint32_t size;
    api::status_t st = GetRecordSize(n, index, &size);
    if (st) return st;
    const uint32_t start = Offset(n, index);
    ref->offset = start;
    ref->toEnd = m_nodeSize - start;
    ref->record = n->data + start;
    ref->size = size;
    const int8_t kind = int8_t(n->data[8]);
    // Map and header records have no key: the whole record is data.
    if (kind == HFS_NODE_MAP || kind == HFS_NODE_HEADER) {
        ref->keySize = 0;
        ref->data = ref->record;
        ref->dataSize = size;
        ref->dataToEnd = ref->toEnd;
        return api::OK;
    }
    if (size < 2) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    ref->keySize = api::GetBe16(ref->record) + 2u;
    // Data starts at an even offset: a key length of 7 gives keySize 9 and data at 10.
    const uint32_t dataOff = RoundEven(ref->keySize);
    if (dataOff > size) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    ref->data = ref->record + dataOff;
    ref->dataSize = size - dataOff;
    ref->dataToEnd = ref->toEnd - dataOff;
    return api::OK;
}

// The number is returned as stored, without a check against the size of the tree.
api::status_t CTreeHfs::GetChildPointer(const HfsNode* n, uint32_t index, uint32_t* child) const {
    if (int8_t(n->data[8]) != HFS_NODE_INDEX) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    HfsRecordRef ref;
    api::status_t st = GetRecordRef(n, index, &ref);
    if (st) return st;
    if (ref.dataSize != 4) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    *child = api::GetBe32(ref.data);
    return api::OK;
}

// Clears the descriptor and the offset table too. Entry 0 is then 0, which CheckTable refuses
// until the node is set up again.
void CTreeHfs::ZeroNode(HfsNode* n) {
    std::memset(n->data, 0, m_nodeSize);
    MarkDirty(n);
}

// Makes a gap of size bytes whose content is left stale for the caller to fill. An index past the
// end appends. With fitOnly, lack of room is not an error: the result is OK with *fitted false.
api::status_t CTreeHfs::OpenSlot(HfsNode* n, uint32_t index, uint32_t size, bool fitOnly, bool* fitted) {
    if (fitted) *fitted = false;
    const uint32_t nr = NumRecords(n);
    if (2 * nr + 2 >= m_nodeSize) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    const uint32_t freeStart = Offset(n, nr);
    const uint32_t tableStart = m_nodeSize - 2 * (nr + 1);
    if (freeStart < sizeof(HfsNodeDescriptor) || freeStart > tableStart) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    // The extra 2 bytes are the new table entry; 64 bits keep the sum from wrapping.
    if (uint64_t(size) + 2 > tableStart - freeStart) {
        if (fitOnly) return api::OK;
        return HFS_TREE_ERR(api::ERR_INVALIDARG);
    }
    if (index > nr) index = nr;
    const uint32_t start = Offset(n, index);
    if (start > freeStart) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    std::memmove(n->data + start + size, n->data + start, freeStart - start);
    // Runs downwards so each entry is read before it is overwritten. Offsets 14, 50, 90, 120 with
    // index 1 and size 20 become 14, 50, 70, 110, 140.
    for (uint32_t j = nr + 1; j > index; j--) SetOffset(n, j, uint16_t(Offset(n, j - 1) + size));
    api::PutBe16(n->data + 10, uint16_t(nr + 1));
    // Opening a slot keeps a sound table sound (the room was checked above).
    const bool checked = n->tableChecked;
    MarkDirty(n);
    n->tableChecked = checked;
    if (fitted) *fitted = true;
    return api::OK;
}

api::status_t CTreeHfs::PutRecord(HfsNode* n, uint32_t index, const Request& r, bool fitOnly, bool* fitted) {
    if (!RequestFits(r)) return HFS_TREE_ERR(api::ERR_INVALIDARG);
    bool ok = false;
    api::status_t st = OpenSlot(n, index, RoundEven(r.storedKeyLength + 2u) + r.dataLength, fitOnly, &ok);
    if (fitted) *fitted = ok;
    if (st || !ok) return st;
    const uint32_t nr = NumRecords(n);
    // OpenSlot has raised the count, so this clamp lands on the slot it appended.
    if (index > nr - 1) index = nr - 1;
    FillRecord(n->data + Offset(n, index), r);
    return api::OK;
}

// FillRecord relies on both limits: the key must fit its scratch buffer, and the slot's key area
// must hold the whole key.
bool CTreeHfs::RequestFits(const Request& r) const {
    const uint16_t own = r.conv ? HostKeyLength(r.key) : api::GetBe16(r.key);
    return own + 2u <= kKeyBuffer && r.storedKeyLength >= own;
}

// The record's bytes in its slot: key, data, zeros in the padding.
void CTreeHfs::FillRecord(uint8_t* slot, const Request& r) const {
    const uint16_t own = r.conv ? HostKeyLength(r.key) : api::GetBe16(r.key);
    const uint32_t keySize = own + 2u;
    const uint32_t slotKey = RoundEven(r.storedKeyLength + 2u);
    // Covers the key padding, a key area longer than the key, and any data bytes the source does
    // not supply.
    std::memset(slot, 0, slotKey + r.dataLength);
    if (r.conv) {
        alignas(8) uint8_t scratch[kKeyBuffer] = {};
        r.conv->keyToDisk(scratch, r.key);
        std::memcpy(slot, scratch, keySize);
    } else {
        std::memcpy(slot, r.key, keySize);
    }
    // The node's key may claim more than the key's own length; the bytes between stay zero.
    if (r.storedKeyLength != own) api::PutBe16(slot, r.storedKeyLength);
    const uint32_t copy = r.sourceLength < r.dataLength ? r.sourceLength : r.dataLength;
    if (copy) {
        if (r.conv) r.conv->recordToDisk(slot + slotKey, r.data, copy);
        else std::memcpy(slot + slotKey, r.data, copy);
    }
}

// The reverse of OpenSlot: an index past the end removes the last record, and an empty node is an
// error.
api::status_t CTreeHfs::RemoveRecord(HfsNode* n, uint32_t index) {
    const uint32_t nr = NumRecords(n);
    if (nr == 0) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    if (index >= nr) index = nr - 1;
    uint32_t size;
    api::status_t st = GetRecordSize(n, index, &size);
    if (st) return st;
    const uint32_t start = Offset(n, index);
    const uint32_t freeStart = Offset(n, nr);
    if (freeStart < start + size) return HFS_TREE_ERR(api::ERR_INCONSISTENT);
    std::memmove(n->data + start, n->data + start + size, freeStart - start - size);
    std::memset(n->data + freeStart - size, 0, size);
    // Runs upwards, again reading each entry before it is overwritten. The old free space entry
    // moves down too and becomes the new one.
    for (uint32_t j = index + 1; j <= nr; j++) SetOffset(n, j - 1, uint16_t(Offset(n, j) - size));
    // This entry now lies outside the shortened table, in free space.
    SetOffset(n, nr, 0);
    api::PutBe16(n->data + 10, uint16_t(nr - 1));
    const bool checked = n->tableChecked;
    MarkDirty(n);
    // Later offsets all dropped by the same size, so their order still holds and the earlier check
    // stays valid.
    n->tableChecked = checked;
    return api::OK;
}

} // namespace VORN
