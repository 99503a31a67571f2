// Attribute records under check: inline and fork records start at block 0,
// extents records continue a fork of the same attribute at the block where
// it ends, forks hold exactly the blocks they claim, and extents records
// without their fork are orphans that the repair deletes.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/chkhfs.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/chkhfs_links.h"

namespace VORN {

namespace {

// Turns a raw key into host order through zeroed, aligned buffers. The name length is capped
// because callers compare and copy that many units from fixed arrays.
HfsAttrKey HostAttrKey(const uint8_t* key, uint32_t keySize) {
    alignas(8) uint8_t disk[sizeof(HfsAttrKey)] = {};
    std::memcpy(disk, key, keySize < sizeof(disk) ? keySize : sizeof(disk));
    alignas(8) uint8_t host[sizeof(HfsAttrKey)] = {};
    SwapAttributeKeyFromDisk(host, disk);
    HfsAttrKey out;
    std::memcpy(&out, host, sizeof(out));
    if (out.nameLength > HFS_ATTR_NAME_MAX) out.nameLength = HFS_ATTR_NAME_MAX;
    return out;
}

} // namespace

// Builds the key of an attribute's first record: startBlock stays 0 from the memset. The key
// length leaves out its own field, so a name of 9 characters gives 12 + 18 = 30.
HfsAttrKey HfsCheckAttrKey(uint32_t owner, const char* name) {
    HfsAttrKey key;
    std::memset(&key, 0, sizeof(key));
    key.fileID = owner;
    const uint32_t n = uint32_t(std::strlen(name));
    for (uint32_t i = 0; i < n && i < HFS_ATTR_NAME_MAX; i++) key.name[i] = uint8_t(name[i]);
    key.nameLength = uint16_t(n);
    key.keyLength = uint16_t(12 + 2 * n);
    return key;
}

// Reads the first-link value of an inode into value. The result is an api status or one of the
// HFS_FIRSTLINK codes. With those codes size holds the record type found or the size claimed, so
// the caller can report it; when the search fails it stays 0.
api::status_t HfsReadFirstLinkAttribute(CFileSystemHfs* volume, uint32_t inode, uint8_t* value, uint32_t capacity,
                                        uint32_t* size) {
    *size = 0;
    CTreeHfs* tree = volume->AttributesTree();
    if (!tree) return api::ERR_NOFILEEXISTS;
    const HfsAttrKey key = HfsCheckAttrKey(inode, kHfsFirstLinkName);
    // There is room for the 16 bytes before an inline value and for 64 bytes of value.
    alignas(8) uint8_t record[16 + 64] = {};
    uint32_t length = 0;
    api::status_t st = tree->SearchRecord(&key, inode, record, sizeof(record), &length, nullptr);
    if (st == api::ERR_MOREDATA) st = api::OK; // larger than any first link: caught below
    if (st) return st;
    // The record from SearchRecord is read in host order here, unlike the node bytes that
    // CheckAttributeRecord gets.
    const uint32_t kind = *reinterpret_cast<const uint32_t*>(record);
    if (kind != HFS_ATTR_INLINE) {
        *size = kind;
        return HFS_FIRSTLINK_NOT_INLINE;
    }
    const uint32_t attrSize = *reinterpret_cast<const uint32_t*>(record + 12);
    *size = attrSize;
    // The length is tested against 16 first, because length - 16 would wrap around for a shorter
    // record. With length 20 only 4 bytes of value follow, so a claimed size of 5 is refused. The
    // last test matters when the record was larger than the buffer.
    if (length < 16 || attrSize > length - 16 || attrSize > capacity || attrSize > sizeof(record) - 16)
        return HFS_FIRSTLINK_TOO_BIG;
    std::memcpy(value, record + 16, attrSize);
    return api::OK;
}

api::status_t CCheckHfs::OnAttributeRecord(void* context, const uint8_t* key, uint32_t keySize, const uint8_t* data,
                                           uint32_t dataSize, int32_t*) {
    auto* self = static_cast<CCheckHfs*>(context);
    // The owner and name length need 14 bytes of key and the record type 4 bytes of data, so
    // anything shorter is passed over.
    if (dataSize < 4 || keySize < 14) return api::OK;
    // Owners are noted on the first walk only, so that a further walk doesn't append them again.
    if (self->m_firstWalk) self->NoteAttributeOwner(api::GetBe32(key + 4), key, keySize);
    bool remove = false;
    return self->CheckAttributeRecord(false, HostAttrKey(key, keySize), data, dataSize, &remove);
}

// Settles the fork being gathered once no more extents can follow. If the fork claims 10 blocks of
// 4096 bytes but its extents hold 8, a fix for 8 blocks and 32768 bytes is queued.
void CCheckHfs::FinishAttributeFork() {
    PendingAttribute& a = m_attr;
    // Only a fork record sets pending, so inline attributes end here. Clearing it keeps one fork
    // from being settled twice.
    if (!a.pending) return;
    a.pending = false;
    // The size may be smaller than the blocks but not larger: 3 blocks of 4096 bytes can hold
    // 12000 bytes but not 13000.
    if (a.counted == a.expected && uint64_t(a.counted) * m_vh.blockSize >= a.logicalSize) return;
    HfsAttributeAllocationFix fix;
    std::memset(&fix, 0, sizeof(fix));
    fix.logicalSize = uint64_t(a.counted) * m_vh.blockSize;
    fix.totalBlocks = a.counted;
    fix.owner = a.owner;
    fix.nameLength = a.nameLength;
    std::memcpy(fix.name, a.name, a.nameLength * 2u);
    if (!AddFix(&m_attrAllocations, fix)) m_outOfMemory = true;
}

// data: the record as it lies in the node (big-endian).
api::status_t CCheckHfs::CheckAttributeRecord(bool repair, const HfsAttrKey& key, const uint8_t* data,
                                              uint32_t dataSize, bool* remove) {
    *remove = false;
    PendingAttribute& a = m_attr;
    // The record belongs to the attribute remembered in m_attr if owner and name match. The any
    // flag keeps a freshly cleared state from matching, and the lengths are compared before the
    // names.
    const bool same = a.any && key.fileID == a.owner && key.nameLength == a.nameLength &&
                      std::memcmp(key.name, a.name, key.nameLength * 2u) == 0;
    // A different attribute means the previous fork is complete. This must happen before m_attr is
    // overwritten below.
    if (!repair && m_firstWalk && !same) FinishAttributeFork();
    // Data too short to hold a type gives kind 0, which matches no known type and ends up as an
    // orphan.
    const uint32_t kind = dataSize >= 4 ? api::GetBe32(data) : 0;
    const uint32_t start = key.startBlock;
    bool orphan = false;
    HfsExtentDescriptor extents[8];
    // These two types open an attribute, so they need no record before them.
    if (kind == HFS_ATTR_INLINE || kind == HFS_ATTR_FORK) {
        if (!repair && start != 0) {
            if (m_firstWalk) HFS_CHECK_MSG(m_sink, "Invalid first allocation block start 0x%x.", start);
            SetErrors(HFS_CHECK_UNREPAIRABLE);
        } else if (!repair && kind == HFS_ATTR_FORK && dataSize >= 8 + sizeof(HfsForkData)) {
            HfsForkData fork;
            SwapForkData(&fork, data + 8);
            uint32_t counted = 0;
            if (api::status_t st = MarkExtents(fork.extents, &counted, key.fileID, 1, nullptr, 0)) return st;
            // The blocks counted in the fork's own extents are where the first extents record must
            // start. If they cover 20 blocks, that record needs start block 20, and its own blocks
            // then move the next expected start.
            a.pending = true;
            a.expected = fork.totalBlocks;
            a.logicalSize = fork.logicalSize;
            a.counted = counted;
        }
    } else if (kind == HFS_ATTR_EXTENTS && same && (a.kind == HFS_ATTR_FORK || a.kind == HFS_ATTR_EXTENTS)) {
        if (!repair && dataSize >= 8 + sizeof(extents)) {
            // A gap or an overlap between extents records leaves the place of the blocks in the
            // fork unknown, so none of this record's extents are marked.
            if (start != a.counted) {
                if (m_firstWalk) HFS_CHECK_MSG(m_sink, "Invalid allocation block start 0x%x.", start);
                SetErrors(HFS_CHECK_UNREPAIRABLE);
            } else {
                SwapExtentRecord(extents, data + 8);
                if (api::status_t st = MarkExtents(extents, &a.counted, key.fileID, 1, nullptr, start)) return st;
            }
        }
    } else {
        orphan = true;
    }
    if (orphan) {
        // In repair mode an orphan returns before m_attr is updated. It is therefore not
        // remembered as a start, and further extents records of the same attribute are removed
        // too.
        if (repair) {
            *remove = true;
            return api::OK;
        }
        if (m_firstWalk) {
            HFS_CHECK_MSG(m_sink, "Invalid attribute record (overflow extent without original extent).");
            m_orphanAttributes = true;
        }
    }
    a.any = true;
    a.kind = kind;
    a.owner = key.fileID;
    a.nameLength = key.nameLength;
    std::memcpy(a.name, key.name, key.nameLength * 2u);
    return api::OK;
}

// Must run after the walk, because the last fork has no following attribute to settle it. It also
// hands on the memory failures that the void methods could only note in m_outOfMemory.
api::status_t CCheckHfs::FinishAttributes() {
    FinishAttributeFork();
    m_attr = PendingAttribute{};
    return m_outOfMemory ? api::ERR_NOMEMORY : api::OK;
}

// Records that continue no fork go; the keys are gathered first so that the
// walk never runs over a changing tree.
api::status_t CCheckHfs::FixOrphanAttributes() {
    HfsCheckSetTotal(m_sink, m_attributes->leafRecords(), "Fixing orphan attribute tree");
    CHfsCheckArray<HfsAttrKey> doomed;
    doomed.Init(m_memMgr);
    // Starts with no remembered attribute, so the first record can't pass as the continuation of
    // one left over from the check.
    m_attr = PendingAttribute{};
    api::status_t st = HfsForEachLeafRecord(m_attributes, m_sink, [&](const HfsRecordRef& ref) -> api::status_t {
        HfsCheckAdvance(m_sink, 1);
        // No key can be formed from such a record, so it is left in place.
        if (ref.keySize < 14) return api::OK;
        const HfsAttrKey key = HostAttrKey(ref.record, ref.keySize);
        bool remove = false;
        // With repair set, only the type and the order of records are judged; no extents are
        // marked and no errors are set.
        if (api::status_t s = CheckAttributeRecord(true, key, ref.data, ref.dataSize, &remove)) return s;
        return remove && !doomed.Append(key) ? api::ERR_NOMEMORY : api::OK;
    });
    m_attr = PendingAttribute{};
    for (uint32_t i = 0; !st && i < doomed.Count(); i++) {
        st = m_attributes->DeleteRecord(&doomed[i], doomed[i].fileID, false);
        // A record that is already gone is no failure, and the remaining keys are still deleted.
        if (st == api::ERR_NOFILEEXISTS) st = api::OK;
    }
    // The changed nodes are flushed only when the walk and all deletions succeeded.
    if (!st) st = CHfsTreeChecker::FlushNodes(m_attributes);
    return st;
}

} // namespace VORN
