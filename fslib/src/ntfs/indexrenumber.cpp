// Index changes of a record move: a walk over every entry that writes the
// nodes it changed, and the renumbering of directory, $O and $R entries.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

namespace {

// A new record number in an 8-byte file reference: high part cleared, sequence kept.
uint64_t Renumbered(uint64_t reference, uint32_t number) {
    // The mask keeps the top 16 bits, so 0x0005000000000123 with number 0x200 becomes
    // 0x0005000000000200.
    return (reference & 0xFFFF000000000000ull) | number;
}

} // namespace

// Goes through the root first and then through the blocks in use by block number, so the callback
// sees entries in storage order, not key order. The callback edits an entry in place and must
// report that through its bool, or the change is not written. Its first nonzero status ends the
// walk; blocks already written stay written.
api::status_t CNtfsIndex::ForEachEntry(EntryCallback callback, void* context) {
    api::ILog* log = m_volume->GetLog();
    if (!m_root) return API_ERR(log, api::ERR_INVALIDARG);
    // One node: every entry long enough for a key, up to the last one.
    auto walk = [&](uint8_t* header, bool* changed) -> api::status_t {
        for (uint8_t* e = FirstEntry(header); e; e = NextInNode(header, e)) {
            const uint16_t flags = NtfsGet16(e + NTFS_IE_FLAGS);
            if (flags & NTFS_IE_LAST) return api::OK;
            // The key follows 16 bytes of entry header; with a minimum key of 12, for example,
            // entries shorter than 28 bytes are passed over.
            if (NtfsGet16(e + NTFS_IE_LENGTH) < 16u + m_minimumKey) continue;
            bool one = false;
            if (api::status_t st = callback(e, context, &one)) return st;
            *changed |= one;
        }
        return api::OK;
    };
    bool changed = false;
    if (api::status_t st = walk(GetRootHeader(), &changed)) return st;
    if (changed) {
        m_root->MarkDirty();
        m_record->MarkDirty();
    }
    if (!m_allocation || !m_bitmap) return api::OK;
    const uint8_t* bh = m_bitmap->GetHeader();
    const uint64_t bitmapBytes =
        bh[NTFS_AH_NONRESIDENT] ? NtfsGet64(bh + NTFS_AH_DATA_SIZE) : NtfsGet32(bh + NTFS_AH_VALUE_LENGTH);
    const uint32_t blocks = BlockCount();
    // One bitmap bit stands for one block, so 8 bitmap bytes cover blocks 0 to 63; the second test
    // stops before a bit the bitmap does not hold.
    for (uint32_t b = 0; b < blocks && b / 8 < bitmapBytes; ++b) {
        bool used = false;
        if (!BlockInUse(b, &used)) return API_ERR(log, api::ERR_INCONSISTENT);
        if (!used) continue;
        NtfsIndexNode* node = nullptr;
        if (api::status_t st = GetNode(b << m_unitsShift, &node, 0)) return API_ERR(log, st);
        bool blockChanged = false;
        api::status_t st = walk(node->block + NTFS_INDX_HEADER, &blockChanged);
        // The write has to come before PutNode gives the node up; a failed walk skips the write
        // but still reaches PutNode.
        if (st == api::OK && blockChanged) {
            node->dirty = 1;
            st = WriteNode(node, false);
        }
        PutNode(node);
        if (st) return API_ERR(log, st);
    }
    return api::OK;
}

api::status_t CNtfsIndex::RenumberFileName(const uint8_t* fileName, const uint8_t* dosName, uint32_t number,
                                           bool dryRun) {
    api::ILog* log = m_volume->GetLog();
    if (api::status_t st = UpdateFileName(fileName, dryRun, nullptr, &number, nullptr)) return API_ERR(log, st);
    if (dosName)
        if (api::status_t st = UpdateFileName(dosName, dryRun, nullptr, &number, nullptr)) return API_ERR(log, st);
    return api::OK;
}

// The object id is the key and the file reference only its data, so the entry keeps its place in
// the order and can be patched where it lies.
api::status_t CNtfsIndex::RenumberObjId(const uint8_t id[16], uint32_t number, bool dryRun) {
    api::ILog* log = m_volume->GetLog();
    int32_t comparison = 0;
    uint8_t* e = nullptr;
    if (api::status_t st = Lookup(id, 16, nullptr, &comparison, &e)) return API_ERR(log, st);
    const uint32_t length = e ? NtfsGet16(e + NTFS_IE_LENGTH) : 0;
    const uint32_t dataAt = e ? NtfsGet16(e) : 0;
    // The data offset is read from the entry itself: at offset 32 the entry must be at least 40
    // bytes long to hold the reference.
    if (!e || comparison != 0 || dataAt < NTFS_IE_KEY || dataAt + 8 > length) {
        IndexPathRelease(&m_path);
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    api::status_t st = api::OK;
    if (!dryRun && static_cast<uint32_t>(NtfsGet64(e + dataAt)) != number) {
        NtfsPut64(e + dataAt, Renumbered(NtfsGet64(e + dataAt), number));
        // With blocks on the path the entry sits in the last one, which is written at once; an
        // empty path means it sits in the root, which is only marked dirty along with its record.
        if (m_path.count) {
            NtfsIndexNode* node = m_path.nodes[m_path.count - 1];
            node->dirty = 1;
            st = WriteNode(node, false);
        } else {
            m_root->MarkDirty();
            m_record->MarkDirty();
        }
    }
    IndexPathRelease(&m_path);
    return st ? API_ERR(log, st) : api::OK;
}

api::status_t CNtfsIndex::RenumberReparse(uint32_t tag, uint64_t reference, uint32_t number, bool dryRun) {
    api::ILog* log = m_volume->GetLog();
    uint8_t key[12];
    NtfsPut32(key, tag);
    NtfsPut64(key + 4, reference);
    int32_t comparison = 0;
    uint8_t* e = nullptr;
    if (api::status_t st = Lookup(key, 12, nullptr, &comparison, &e)) return API_ERR(log, st);
    const uint32_t length = e ? NtfsGet16(e + NTFS_IE_LENGTH) : 0;
    // The limit of 64 keeps the copy below inside its stack buffer. The stored reference is
    // compared in full, sequence included.
    if (!e || comparison != 0 || NtfsGet16(e + NTFS_IE_KEY_LENGTH) < 12 || length > 64 ||
        NtfsGet64(e + NTFS_IE_KEY + 4) != reference) {
        IndexPathRelease(&m_path);
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    if (dryRun || static_cast<uint32_t>(reference) == number) {
        IndexPathRelease(&m_path);
        return api::OK;
    }
    // The entry as a leaf with the new key; taking it out and putting it
    // back keeps the key order among reparse points of the same tag.
    uint8_t entry[64];
    // Copied first because removing the entry may overwrite the bytes e points to.
    std::memcpy(entry, e, length);
    uint32_t leafLength = length;
    // An entry with a child node ends in the 8-byte number of that child, which must not travel
    // with it: 40 bytes become 32.
    if (NtfsGet16(entry + NTFS_IE_FLAGS) & NTFS_IE_SUBNODE) {
        leafLength -= 8;
        NtfsPut16(entry + NTFS_IE_FLAGS, static_cast<uint16_t>(NtfsGet16(entry + NTFS_IE_FLAGS) & ~NTFS_IE_SUBNODE));
        NtfsPut16(entry + NTFS_IE_LENGTH, static_cast<uint16_t>(leafLength));
    }
    NtfsPut64(entry + NTFS_IE_KEY + 4, Renumbered(reference, number));
    if (api::status_t st = RemoveEntry(nullptr)) return API_ERR(log, st);
    if (api::status_t st = Insert(entry, nullptr, true)) return API_ERR(log, st);
    return api::OK;
}

} // namespace VORN
