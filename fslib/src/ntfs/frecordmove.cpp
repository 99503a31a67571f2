// Moving a file's MFT records to lower numbers (MFT compaction): every
// reference to the old numbers is rewritten first, then each record is
// written at its new place before its old place is freed.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattrlist.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfssecure.h"

namespace VORN {

namespace {

constexpr uint16_t kNtfs3 = 0x300;
constexpr uint32_t kNumberFieldUsa = 47; // headers with a record-number field keep their USA after it
// The field fills bytes 44 to 47. An update sequence array at offset 48 leaves room for it, while
// one at 42 would overlap it, so Relocate tests the array's offset before writing here.
constexpr uint32_t kRecordNumberField = 0x2C;

uint32_t RecordOf(uint64_t reference) { return static_cast<uint32_t>(reference & 0xFFFFFFFFFFFFull); }
// Keeps the sequence number in the top 16 bits and replaces the rest: 0x0005000000001234
// renumbered to 0x40 becomes 0x0005000000000040.
uint64_t Renumbered(uint64_t reference, uint32_t number) { return (reference & 0xFFFF000000000000ull) | number; }

// The cast holds only while node is the first member of TreeNode.
CFileRecord* Owner(RbNode* node) { return reinterpret_cast<CFileRecord::TreeNode*>(node)->owner; }

// Travels through ForEachEntry as its untyped context. The number is the directory's new one,
// while the keys being visited still hold the old one.
struct ChildContext {
    CFileSystemNtfs* volume;
    uint32_t number;
    bool dryRun;
};

// A child of the moved directory: its $FILE_NAME and the entry's key name
// the new parent number.
api::status_t RenumberChildParent(uint8_t* entry, void* context, bool* changed) {
    auto* c = static_cast<ChildContext*>(context);
    *changed = false;
    const uint32_t keyLength = NtfsGet16(entry + NTFS_IE_KEY_LENGTH);
    uint8_t* key = entry + NTFS_IE_KEY;
    // The closing entry of an index node has no file name key. Returning OK lets the walk go on
    // past it.
    if (keyLength < 68) return api::OK;
    const uint32_t units = key[NTFS_FN_NAME_LENGTH];
    if (NTFS_FN_NAME + 2 * units > keyLength) return api::OK;
    const uint64_t childReference = NtfsGet64(entry + NTFS_IE_REFERENCE);
    // Record numbers are handled as 32 bits here. A reference that uses bits 32 to 47 would be cut
    // by RecordOf and lead to another record, so the entry is skipped.
    if (childReference >> 32 & 0xFFFF) return api::OK;
    api::status_t st = api::OK;
    CFileRecord* child = c->volume->TakeRecord(RecordOf(childReference), &st);
    // A child that cannot be read would keep the old parent number: no move.
    if (!child) return st;
    uint16_t name[255];
    for (uint32_t i = 0; i < units; ++i) name[i] = NtfsGet16(key + NTFS_FN_NAME + 2 * i);
    const uint64_t parent = NtfsGet64(key + NTFS_FN_PARENT);
    // Matching the exact name and the full parent reference picks the right value when the child
    // has several hard links.
    uint8_t* value = child->FindFileNameByParent(name, units, &parent, nullptr);
    CMftRecord* holder = value ? child->Holder(value) : nullptr;
    // A dry run ends here, having shown that the child can be loaded. In a real run the child's
    // value and the index key change together, and the child is flushed at once. The value may lie
    // in a subrecord, so its holder is marked as well as the child.
    if (holder && !c->dryRun) {
        const uint64_t renumbered = Renumbered(parent, c->number);
        NtfsPut64(value + NTFS_FN_PARENT, renumbered);
        NtfsPut64(key + NTFS_FN_PARENT, renumbered);
        holder->SetDirty();
        child->MarkDirty();
        st = child->Flush(nullptr, 0);
        *changed = true;
    }
    child->Release();
    return st;
}

// A resident $FILE_NAME value whose name lies inside it, or null.
uint8_t* NameValue(uint8_t* h) {
    if (!h || h[NTFS_AH_NONRESIDENT]) return nullptr;
    const uint32_t offset = NtfsGet16(h + NTFS_AH_VALUE_OFFSET), length = NtfsGet32(h + NTFS_AH_VALUE_LENGTH);
    if (length < 68 || uint64_t{offset} + length > NtfsGet32(h + NTFS_AH_LENGTH)) return nullptr;
    uint8_t* value = h + offset;
    if (NTFS_FN_NAME + 2u * value[NTFS_FN_NAME_LENGTH] > length) return nullptr;
    return value;
}

} // namespace

// Descends by record number, so it finds an object only while the tree order agrees with the
// numbers the objects carry. RekeyFileRecord restores that order after a move.
bool CFileSystemNtfs::HasOpenRecord(uint32_t number) const {
    for (RbNode* n = m_openRecords.root; n;) {
        const uint32_t k = Owner(n)->GetNumber();
        if (k == number) return true;
        n = number < k ? n->left : n->right;
    }
    return false;
}

void CFileSystemNtfs::RekeyFileRecord(CFileRecord* record, uint32_t number) {
    RbNode* node = &record->GetTreeNode()->node;
    // An object outside the tree gets just its new number. A linked one is taken out, renumbered
    // and inserted again, because changing the key in place would break the search order.
    const bool linked = CRbTree::IsLinked(node);
    // Erasing goes by the node, whatever number the record carries now.
    if (linked) CRbTree::Erase(node, &m_openRecords.root);
    record->GetBase()->SetNumber(number);
    if (!linked) return;
    RbNode* parent = nullptr;
    RbNode** link = &m_openRecords.root;
    while (*link) {
        parent = *link;
        link = number < Owner(parent)->GetNumber() ? &parent->left : &parent->right;
    }
    CRbTree::LinkNode(node, parent, link);
    CRbTree::InsertFixup(node, &m_openRecords.root);
}

namespace {

// The lowest free record from the first ordinary one up, below limit. The
// record zone kept for the MFT's own growth is no obstacle: compaction
// needs every free record below its target.
api::status_t FreeRecordBelow(CFileSystemNtfs* volume, uint32_t limit, uint32_t* number) {
    IBitmap* bits = volume->GetMftBitmap();
    // The zone is not put back before returning, so it stays cleared for the searches that follow.
    bits->SetZone(0, 0);
    const uint64_t end = limit;
    uint64_t first = 0;
    // A number that the bitmap calls free is still refused while a file record with that number is
    // open, since two objects in the tree would then share a key.
    if (limit <= NTFS_FIRST_HINT_RECORD || !bits->FindFree(1, NTFS_FIRST_HINT_RECORD, &end, nullptr, 0, &first) ||
        first < NTFS_FIRST_HINT_RECORD || first >= limit || volume->HasOpenRecord(static_cast<uint32_t>(first)))
        return API_ERR(volume->GetLog(), api::ERR_INVALIDARG);
    *number = static_cast<uint32_t>(first);
    return api::OK;
}

// Writes record at its new number, then its old place as a free record.
api::status_t Relocate(CFileSystemNtfs* volume, api::IMemoryManager* mm, CMftRecord* record, uint32_t number) {
    api::ILog* log = volume->GetLog();
    const uint32_t old = record->GetNumber();
    const uint32_t size = volume->GetRecordSize();
    auto* previous = static_cast<uint8_t*>(mm->Alloc(size, 0));
    if (!previous) return API_ERR(log, api::ERR_NOMEMORY);
    uint8_t* b = record->GetBuffer();
    // The copy is taken before the number changes, so the image written to the old place keeps its
    // old header and differs only in the cleared in-use flag.
    std::memcpy(previous, b, size);
    NtfsPut16(previous + NTFS_REC_FLAGS, static_cast<uint16_t>(NtfsGet16(previous + NTFS_REC_FLAGS) & ~NTFS_REC_IN_USE));
    record->SetNumber(number);
    if (NtfsGet16(b + NTFS_REC_USA_OFFSET) > kNumberFieldUsa) NtfsPut32(b + kRecordNumberField, number);
    NtfsPut16(b + NTFS_REC_FLAGS, static_cast<uint16_t>(NtfsGet16(b + NTFS_REC_FLAGS) | NTFS_REC_IN_USE));
    record->SetDirty();
    // The new number is claimed in the bitmap before anything is written there. The new place is
    // written before the old one is overwritten, and the old number is released only after both
    // writes succeed, so a failure doesn't offer the old record for reuse.
    volume->MarkRecordUsed(number);
    api::status_t st = record->Write();
    if (st == api::OK) st = volume->ReadWriteRecord(old, previous, NTFS_IO_WRITE, nullptr);
    mm->Free(previous);
    if (st) return API_ERR(log, st);
    volume->FreeRecord(old);
    return api::OK;
}

} // namespace

// Moves the base record first if it lies at or above limit, then the subrecords that do, and saves
// the attribute list last. A dry run makes the same lookups but skips the writes and the count, so
// it can report an obstacle before anything has changed.
api::status_t CFileRecord::MoveRecord(api::IMessage* sink, uint32_t limit, bool dryRun, uint64_t* moved) {
    api::ILog* log = GetLog();
    *moved = 0;
    const uint64_t one = 1;
    const uint32_t base = GetNumber();
    uint8_t* b = m_base.GetBuffer();
    if (!b) return API_ERR(log, api::ERR_INVALIDARG);
    // Builds the full reference from number and sequence: record 0x50 with sequence 3 gives
    // 0x0003000000000050.
    const uint64_t reference = uint64_t{base} | uint64_t{NtfsGet16(b + NTFS_REC_SEQUENCE)} << 48;
    // The subrecords must be loaded before the move, since each holds a reference to the base
    // record that has to be rewritten.
    if (api::status_t st = LoadSubrecords()) return API_ERR(log, st);
    if (base >= limit) {
        if (sink && !dryRun) sink->AddPos(&one);
        uint32_t n = 0;
        // A dry run claims nothing in the bitmap, so its later searches can return this same
        // number again.
        if (api::status_t st = FreeRecordBelow(m_volume, limit, &n)) return st;
        if (!dryRun && log) log->Print(api::LOG_T, 4, "Moving primary record %x to %x", base, n);
        if (m_volume->GetNtfsVersion() >= kNtfs3) {
            if (CNtfsObjId* objId = m_volume->GetObjIdIndex()) {
                uint8_t id[16];
                uint64_t offset = 0, read = 0;
                // A record without a full 16-byte object id has nothing to renumber in that index,
                // so a failed or short read is no error here.
                if (ReadAttribute(0x40, nullptr, 0, nullptr, &offset, id, 16, &read) == api::OK && read == 16)
                    if (api::status_t st = objId->GetIndex()->RenumberObjId(id, n, dryRun)) return API_ERR(log, st);
            }
            if (CNtfsReparse* reparse = m_volume->GetReparseIndex()) {
                uint8_t tag[4];
                uint64_t offset = 0, read = 0;
                if (ReadAttribute(0xC0, nullptr, 0, nullptr, &offset, tag, 4, &read) == api::OK && read == 4)
                    if (api::status_t st = reparse->GetIndex()->RenumberReparse(NtfsGet32(tag), reference, n, dryRun))
                        return API_ERR(log, st);
            }
        }
        // Every name's entry in its directory (a Win32 name with its DOS partner).
        const uint8_t* cursor = nullptr;
        for (uint8_t* h = FindAttribute(nullptr, &cursor, 0x30, nullptr, 0, nullptr, nullptr); h;
             h = FindAttribute(h, &cursor, 0x30, nullptr, 0, nullptr, nullptr)) {
            const uint8_t* value = NameValue(h);
            // A DOS name is not handled by itself: it is passed along with the Win32 name that has
            // the same parent.
            if (!value || value[NTFS_FN_NAMESPACE] == NTFS_NS_DOS) continue;
            const uint64_t parentReference = NtfsGet64(value + NTFS_FN_PARENT);
            const uint8_t* dos = nullptr;
            if (value[NTFS_FN_NAMESPACE] == NTFS_NS_WIN32) {
                const uint8_t* c2 = nullptr;
                for (uint8_t* d = FindAttribute(nullptr, &c2, 0x30, nullptr, 0, nullptr, nullptr); d && !dos;
                     d = FindAttribute(d, &c2, 0x30, nullptr, 0, nullptr, nullptr)) {
                    const uint8_t* dv = NameValue(d);
                    if (dv && dv[NTFS_FN_NAMESPACE] == NTFS_NS_DOS && NtfsGet64(dv + NTFS_FN_PARENT) == parentReference)
                        dos = dv;
                }
            }
            api::status_t st = api::OK;
            CFileRecord* parent = m_volume->TakeRecord(RecordOf(parentReference), &st);
            if (!parent) return API_ERR(log, st);
            CNtfsIndex* index = nullptr;
            st = parent->OpenIndex(&index);
            if (st == api::OK) st = index->RenumberFileName(value, dos, n, dryRun);
            if (st == api::OK && !dryRun) st = parent->Flush(nullptr, 0);
            // Released before the status is tested, so the error return doesn't keep the parent.
            parent->Release();
            if (st) return API_ERR(log, st);
        }
        // The children name this directory as their parent, both in their own records and in the
        // keys of this index, so both copies are visited through the entries.
        if (IsDirectory()) {
            CNtfsIndex* index = nullptr;
            if (api::status_t st = OpenIndex(&index)) return API_ERR(log, st);
            ChildContext context{m_volume, n, dryRun};
            if (api::status_t st = index->ForEachEntry(RenumberChildParent, &context)) return API_ERR(log, st);
        }
        if (!dryRun) {
            for (uint32_t i = 0; i < m_subrecordCount; ++i) {
                uint8_t* sb = m_subrecords[i]->GetBuffer();
                NtfsPut64(sb + NTFS_REC_BASE, Renumbered(NtfsGet64(sb + NTFS_REC_BASE), n));
                m_subrecords[i]->SetDirty();
            }
            MarkDirty();
        }
        // A file without an attribute list has no such references and passes. The subrecord loop
        // below is stricter, because a subrecord can be reached only through the list.
        if (m_list && !m_list->RenumberRecord(base, n, dryRun)) return API_ERR(log, api::ERR_INCONSISTENT);
        if (!dryRun) {
            const api::status_t st = Relocate(m_volume, m_memMgr, &m_base, n);
            // Written or not, the object now carries the new number: the tree follows.
            m_volume->RekeyFileRecord(this, n);
            if (st) return st;
            ++*moved;
        }
    }
    for (uint32_t i = 0; i < m_subrecordCount; ++i) {
        CMftRecord* sub = m_subrecords[i];
        const uint32_t s = sub->GetNumber();
        if (s < limit) continue;
        if (sink && !dryRun) sink->AddPos(&one);
        uint32_t n = 0;
        if (api::status_t st = FreeRecordBelow(m_volume, limit, &n)) return st;
        if (!dryRun && log) log->Print(api::LOG_T, 4, "Moving subrecord %x of primary record %x to %x", s, GetNumber(), n);
        if (!m_list || !m_list->RenumberRecord(s, n, dryRun)) return API_ERR(log, api::ERR_INCONSISTENT);
        if (dryRun) continue;
        // No rekeying follows, because the tree of open records is ordered by base record numbers
        // only.
        if (api::status_t st = Relocate(m_volume, m_memMgr, sub, n)) return st;
        MarkDirty();
        ++*moved;
    }
    // The loops changed the list in memory only; one save here covers the moves of the base record
    // and the subrecords.
    if (!dryRun && m_list)
        if (api::status_t st = m_list->Save()) return API_ERR(log, st);
    return api::OK;
}

} // namespace VORN
