// Btrfs directories: DIR_INDEX listing in index order, look-up by name hash,
// subvolume entries that open as the root directory of their own tree, and
// snapshot directories that list and find nothing.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/btrfs.h"
#include "fslib/crc.h"

namespace VORN::Btrfs {

namespace {
constexpr uint32_t kDirEntryHeader = 30;
} // namespace

// Directory entries and extended attributes are both keyed by this hash, so the seed must match
// the on-disk format or name look-ups miss.
uint32_t BtrfsNameHash(const uint8_t* name, uint64_t length) { return Crc32c(0xFFFFFFFEu, name, length); }

// Steps through the entries packed in one item. The caller starts with *at = 0, and each success
// moves it past header, name and data: a 5-byte name without data advances it by 35. On false,
// neither *at nor *entry has changed. The name and data pointers lead into the item and last no
// longer than it does.
bool NextBtrfsDirEntry(const uint8_t* item, uint32_t size, uint32_t* at, BtrfsDirEntry* entry) {
    if (!item || *at >= size || size - *at < kDirEntryHeader) return false;
    const uint8_t* p = item + *at;
    const uint32_t dataLength = api::GetLe16(p + 25), nameLength = api::GetLe16(p + 27);
    // Both lengths come from disk, so the whole entry must fit in the rest of the item before
    // pointers into it are handed out.
    if (uint64_t(size - *at) < uint64_t(kDirEntryHeader) + nameLength + dataLength) return false;
    entry->location = ReadBtrfsKey(p);
    entry->dataLength = uint16_t(dataLength);
    entry->nameLength = uint16_t(nameLength);
    entry->name = p + kDirEntryHeader;
    entry->data = entry->name + nameLength;
    *at += kDirEntryHeader + nameLength + dataLength;
    return true;
}

CBtrFsSuperBlock* CBtrFsDir::Super() const { return static_cast<CBtrFsSuperBlock*>(m_volume->GetSuperBlock()); }

// The tree was opened through the cache in Init and goes back to the same cache.
CBtrFsDir::~CBtrFsDir() {
    if (m_tree) Super()->TreeCache()->CloseTree(m_tree);
    m_tree = nullptr;
}

api::status_t CBtrFsDir::Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                              uint32_t length) {
    if (api::status_t st = CUnixDir::Init(id, parent, inode, encoding, name, length)) return st;
    CBtrFsSuperBlock* sb = Super();
    CBtrfsTree* tree = nullptr;
    if (api::status_t st = sb->TreeCache()->OpenTree(static_cast<CBtrFsInode*>(m_inode)->TreeId(), &tree))
        return API_ERR(GetLog(), st);
    // The new tree is already open when the old one is closed, so a failed open leaves m_tree as
    // it was. Init can therefore run again on the same object.
    if (m_tree) sb->TreeCache()->CloseTree(m_tree);
    m_tree = tree;
    // Snapshot roots carry the snapshot's transaction id in their key offset.
    const uint64_t offset = tree->RootKey().offset;
    // Offsets of 0 and ~0 do not mark a snapshot, and the default tree is never treated as one by
    // this test.
    m_snapshot = tree != sb->DefaultTree() && offset != 0 && offset != ~0ull ? 1 : 0;
    // A subvolume entry that leads back into the default subvolume opens
    // empty, so that walking the volume never loops.
    auto* bound = static_cast<CBtrFsInode*>(m_inode);
    if (bound && bound->FromSubvolumeEntry() && tree == sb->DefaultTree()) m_snapshot = 1;
    m_shadowId = m_isRoot ? BTRFS_FIRST_FREE : (bound ? bound->ShadowId() : 0);
    return api::OK;
}

// Inode numbers repeat from one subvolume to the next, so the tree id is made part of the object
// id. The root directory has a fixed id instead.
uint64_t CBtrFsDir::GetId() {
    if (m_isRoot) return BTRFS_FIRST_FREE;
    if (!m_inode) return 0;
    return MakeObjectId(static_cast<CBtrFsInode*>(m_inode)->TreeId(), m_inode->GetId());
}

api::status_t CBtrFsDir::GetInfo(FSObjectInfo* info) {
    if (api::status_t st = CUnixDir::GetInfo(info)) return st;
    // Replaces the id the base class filled in, so that info agrees with GetId and with the ids
    // LookupOnce reports.
    info->id = GetId();
    if (!GetParentDir()) info->attributes |= 0x04000016;
    return api::OK;
}

CUnixDir* CBtrFsDir::CreateDirObject() { return CFSObject::New<CBtrFsDir>(m_memMgr, m_volume); }
CUnixFile* CBtrFsDir::CreateFileObject() { return CFSObject::New<CBtrFsFile>(m_memMgr, m_volume); }

api::status_t CBtrFsDir::CreateEnumerator(CUnixEnumerator** out) {
    if (!out) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    auto* e = CEntryNumerator::New<CBtrFsEntryNumerator>(m_memMgr);
    *out = e;
    if (!e) return API_ERR(GetLog(), api::ERR_NOMEMORY);
    return e->Start(m_volume, m_inode, api::ENC_UTF8, "*", 1, nullptr);
}

api::status_t CBtrFsDir::FetchEntry(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode) {
    return LookupEntry(enumerator, info, inode);
}

// Starts m_enumerator again with the wanted name as its mask, which turns the shared look-up from
// a listing into a search for one name. m_enumerator must already exist.
api::status_t CBtrFsDir::FindEntry(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info,
                                   CUnixInode** inode) {
    if (!m_enumerator) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (api::status_t st = m_enumerator->Start(m_volume, m_inode, encoding, name, length, nullptr)) return st;
    return LookupEntry(m_enumerator, info, inode);
}

api::status_t CBtrFsDir::LookupEntry(CUnixEnumerator* e, FSObjectInfo* info, CUnixInode** inodeOut) {
    // A listing steps over entries that lead nowhere this reader can open.
    for (;;) {
        bool unresolved = false;
        const api::status_t st = LookupOnce(e, info, inodeOut, &unresolved);
        // The loop ends because LookupOnce moves the entry offset past an item before it reports
        // it unresolved. A search for a single name has nothing to step to and returns at once.
        if (!unresolved || !e->MatchesAll()) return st;
    }
}

// Finds one entry, fills info and, if asked, hands out its inode. A listing uses the DIR_INDEX
// items from the enumerator's offset on, while a name search goes to the DIR_ITEM under the name's
// hash. *unresolved is only ever set to true here, so the caller clears it first.
api::status_t CBtrFsDir::LookupOnce(CUnixEnumerator* e, FSObjectInfo* info, CUnixInode** inodeOut, bool* unresolved) {
    api::ILog* log = GetLog();
    if (inodeOut) *inodeOut = nullptr;
    if (!e || !info || !m_inode || !m_tree) return API_ERR(log, api::ERR_INVALIDARG);
    if (m_snapshot) {
        if (log) log->Print(api::LOG_D1, 0, "Snapshot enumeration skipped");
        // The same answer as at the end of a listing, so callers see an empty directory and no
        // error.
        return api::ERR_NOFILEEXISTS;
    }
    const uint64_t dirId = m_inode->GetId();
    const bool all = e->MatchesAll();
    if (all && e->GetEntryOffset() >= BTRFS_DIR_END) return api::ERR_NOFILEEXISTS;
    const BtrfsSearchKey key = all ? BtrfsSearchKey{dirId, BTRFS_DIR_INDEX, e->GetEntryOffset(), 0x0B}
                                   : BtrfsSearchKey{dirId, BTRFS_DIR_ITEM, e->GetMaskHash(), 0x13};
    const uint8_t* data = nullptr;
    if (api::status_t st = m_tree->Search(&key, &data)) {
        if (st != api::ERR_NOMATCH) return API_ERR(log, st);
        // Records the end, so that the next call returns before it searches the tree again.
        if (all) e->SetEntryOffset(BTRFS_DIR_END);
        return api::ERR_NOFILEEXISTS;
    }
    const BtrfsKey itemKey = m_tree->CurrentKey();
    const uint32_t size = m_tree->CurrentDataSize();
    BtrfsDirEntry entry{};
    bool found = false;
    for (uint32_t at = 0; NextBtrfsDirEntry(data, size, &at, &entry);) {
        // A listing takes the first entry of the item. A name search compares length and bytes
        // exactly, as different names can share a hash.
        if (all || (entry.nameLength == e->GetMaskLength() && std::memcmp(entry.name, e->GetMask(), entry.nameLength) == 0)) {
            found = true;
            break;
        }
    }
    if (!found) {
        if (all) return API_ERR(log, api::ERR_INCONSISTENT); // a DIR_INDEX item without a whole entry
        return api::ERR_NOFILEEXISTS;
    }
    // The next call resumes one past the index just found: after index 5 it searches from 6. The
    // offset is capped at BTRFS_DIR_END, the value that ends the listing.
    if (all) e->SetEntryOffset(itemKey.offset + 1 < BTRFS_DIR_END ? itemKey.offset + 1 : BTRFS_DIR_END);
    std::memset(info, 0, sizeof(*info));
    // The length on disk is 16 bits wide. It is cut to 255 here, and the closing zero follows the
    // copied bytes.
    const uint16_t nameLength = entry.nameLength > 255 ? 255 : entry.nameLength;
    std::memcpy(info->LongNameBytes(), entry.name, nameLength);
    info->LongNameBytes()[nameLength] = 0;
    info->longNameLength = nameLength;
    info->longNameEncoding = api::ENC_UTF8;
    const BtrfsKey loc = entry.location; // the tree's leaf may change from here on
    if (log)
        log->Print(api::LOG_D1, 0, "Found: Key=(%llx  %02X  %lld) '%.*s' Loc=(%llx  %02X  %lld)",
                   (unsigned long long)itemKey.objectId, unsigned(itemKey.type), (long long)itemKey.offset,
                   int(nameLength), reinterpret_cast<const char*>(info->LongNameBytes()),
                   (unsigned long long)loc.objectId, unsigned(loc.type), (long long)loc.offset);

    CBtrFsInode* inode = nullptr;
    BtrfsKey shadow{};
    // The name is passed from info and not from entry.name, which points into the leaf. Success
    // with a null inode means the entry leads to nothing that can be opened.
    if (api::status_t st = Super()->ResolveEntry(m_tree, m_shadowId, info->LongNameBytes(), nameLength, loc, &shadow,
                                                 &inode))
        return API_ERR(log, st);
    if (!inode) {
        // Neither an inode nor a subvolume: nothing this reader can open.
        *unresolved = true;
        return api::ERR_NOFILEEXISTS;
    }
    // A directory found in the shadow tree too stays paired with it.
    if (!inode->FromSubvolumeEntry()) inode->SetEntryOrigin(shadow.type == BTRFS_INODE_ITEM ? shadow.objectId : 0, false);
    const uint64_t treeId = inode->TreeId();
    api::status_t st = inode->GetInfo(info);
    // Written after GetInfo so that the id carrying the tree number is the one that stays.
    info->id = MakeObjectId(treeId, inode->GetId());
    // The inode passes to the caller only on success and when inodeOut was given. In the other
    // cases it is released here.
    if (st == api::OK && inodeOut)
        *inodeOut = inode;
    else
        inode->Release();
    return st ? API_ERR(log, st) : api::OK;
}

} // namespace VORN::Btrfs
