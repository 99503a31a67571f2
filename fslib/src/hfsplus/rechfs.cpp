// The HFS+ volume's open-record table: one shared record object per open
// catalog node, hard links resolved on the way in, the dirty-record list,
// and file and directory objects made for a record or an id.
#include <cstring>
#include <new>
#include "api/trace.h"
#include "fslib/hfs.h"
#include "fslib/hfsdir.h"

namespace VORN {

namespace {

// The cast holds only while the tree node is the first member of HfsRecordNode.
CHfsFileRecord* FromNode(RbNode* n) {
    return reinterpret_cast<HfsRecordNode*>(n)->owner;
}

// The first character lands in the top byte, so 'hlnk' is 0x686C6E6B. The uint8_t casts keep a
// negative char from spreading its sign over the higher bytes.
constexpr uint32_t FourCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint8_t(d);
}

} // namespace

// Type and creator alone mark a file link. The directory test below also wants the link-chain
// flag, because Finder aliases to folders carry the same two codes.
bool HfsIsFileLink(const HfsCatalogFile& f) {
    return f.fileType == FourCC('h', 'l', 'n', 'k') && f.fileCreator == FourCC('h', 'f', 's', '+');
}

bool HfsIsDirLink(const HfsCatalogFile& f) {
    return (f.flags & HFS_CF_LINK_CHAIN) && f.fileType == FourCC('f', 'd', 'r', 'p') &&
           f.fileCreator == FourCC('M', 'A', 'C', 'S');
}

// Takes no reference: a caller that keeps the record must add its own, as OpenRecord does.
CHfsFileRecord* CFileSystemHfs::FindOpenRecord(uint32_t id) const {
    RbNode* n = m_openRecords.root;
    while (n) {
        CHfsFileRecord* r = FromNode(n);
        const uint32_t rid = r->Id();
        if (id == rid) return r;
        n = id < rid ? n->left : n->right;
    }
    return nullptr;
}

// Does nothing for a record that is not in the tree, such as one not yet inserted.
void CFileSystemHfs::RemoveOpenRecord(CHfsFileRecord* record) {
    if (CRbTree::IsLinked(&record->m_node.rb)) CRbTree::Erase(&record->m_node.rb, &m_openRecords.root);
}

// Files go to the head and folders to the tail, so all files come before all folders. Adding file
// A, folder D and file B gives B, A, D. A record already listed keeps its place.
void CFileSystemHfs::AddDirtyRecord(CHfsFileRecord* r) {
    if (r->m_onDirtyList) return;
    r->m_onDirtyList = true;
    if (r->IsFolder()) {
        // Folders at the tail: the files in them are written first.
        r->m_dirtyNext = nullptr;
        r->m_dirtyPrev = m_dirtyTail;
        if (m_dirtyTail) m_dirtyTail->m_dirtyNext = r;
        else m_dirtyHead = r;
        m_dirtyTail = r;
    } else {
        r->m_dirtyPrev = nullptr;
        r->m_dirtyNext = m_dirtyHead;
        if (m_dirtyHead) m_dirtyHead->m_dirtyPrev = r;
        else m_dirtyTail = r;
        m_dirtyHead = r;
    }
}

// A missing neighbour means the record is at that end of the list, so the head or tail moves
// instead. The links and the flag are reset, which lets the record be added again later.
void CFileSystemHfs::RemoveDirtyRecord(CHfsFileRecord* r) {
    if (!r->m_onDirtyList) return;
    if (r->m_dirtyPrev) r->m_dirtyPrev->m_dirtyNext = r->m_dirtyNext;
    else m_dirtyHead = r->m_dirtyNext;
    if (r->m_dirtyNext) r->m_dirtyNext->m_dirtyPrev = r->m_dirtyPrev;
    else m_dirtyTail = r->m_dirtyPrev;
    r->m_dirtyPrev = r->m_dirtyNext = nullptr;
    r->m_onDirtyList = false;
}

// On success the caller holds one reference on *out and has to release it. *link is set only for a
// hard link; the callers here release the record alone, never the link.
api::status_t CFileSystemHfs::OpenRecord(const HfsCatalogKey* key, const void* record, CHfsFileRecord** out,
                                         CHfsFileRecord** link) {
    *out = nullptr;
    if (link) *link = nullptr;
    HfsCatalogRecord target;
    HfsCatalogKey targetKey;
    uint32_t linkId = 0;
    const auto* rec = static_cast<const HfsCatalogRecord*>(record);
    if (rec->recordType == HFS_REC_FILE && rec->file.fileID) {
        const bool fileLink = HfsIsFileLink(rec->file), dirLink = HfsIsDirLink(rec->file);
        if (fileLink || dirLink) {
            // A link's special field holds the number that names the real node in the private
            // folder. The target's key and record then replace those of the link, so all links to
            // one node share one record, while linkId keeps the id of the link itself.
            const api::status_t st = LookupPrivateName(rec->file.permissions.special,
                                                       fileLink ? HFS_PRIVATE_INODE : HFS_PRIVATE_DIR, &target,
                                                       &targetKey);
            if (st) return API_ERR(m_log, st);
            linkId = rec->file.fileID;
            key = &targetKey;
            rec = &target;
        }
    }
    // Thread records end here, as does a link target that is neither file nor folder.
    if (rec->recordType != HFS_REC_FILE && rec->recordType != HFS_REC_FOLDER)
        return API_ERR(m_log, api::ERR_NOFILEEXISTS);
    const uint32_t id = rec->recordType == HFS_REC_FOLDER ? rec->folder.folderID : rec->file.fileID;
    CHfsFileRecord* r = FindOpenRecord(id);
    if (r) {
        // An open record keeps its own state; the catalog data passed in is not assigned to it
        // again.
        r->AddRef();
    } else {
        void* p = m_memMgr->Alloc(sizeof(CHfsFileRecord), api::MEM_ZERO);
        if (!p) return API_ERR(m_log, api::ERR_NOMEMORY);
        r = ::new (p) CHfsFileRecord(m_memMgr, this);
        // The reference is taken before Assign, so that a failure can be undone with Release. The
        // record enters the tree only after Assign has filled it, and a search never meets a
        // half-made one.
        r->AddRef();
        if (api::status_t st = r->Assign(key, rec)) {
            CHfsFileRecord::Release(r);
            return st;
        }
        // A plain descent to a free leaf position. Equal ids do not arise, since FindOpenRecord
        // has just missed this one.
        RbNode* parent = nullptr;
        RbNode** at = &m_openRecords.root;
        while (*at) {
            parent = *at;
            at = id < FromNode(parent)->Id() ? &parent->left : &parent->right;
        }
        CRbTree::LinkNode(&r->m_node.rb, parent, at);
        CRbTree::InsertFixup(&r->m_node.rb, &m_openRecords.root);
    }
    if (linkId) {
        CHfsFileRecord* l = nullptr;
        // On failure the reference taken above is given back, whether the record was found or
        // newly made.
        if (api::status_t st = r->GetLinkRecord(linkId, &l)) {
            CHfsFileRecord::Release(r);
            return st;
        }
        if (link) *link = l;
    }
    *out = r;
    return api::OK;
}

api::status_t CFileSystemHfs::OpenFileObject(CDir* parent, const void* record, const HfsCatalogKey* key,
                                             CFileHfs** out) {
    *out = nullptr;
    CHfsFileRecord* r = nullptr;
    CHfsFileRecord* link = nullptr;
    if (api::status_t st = OpenRecord(key, record, &r, &link)) return st;
    // Checked after the link is resolved: a directory link is stored as a file record but opens a
    // folder, which belongs to OpenDirObject.
    if (r->IsFolder()) {
        CHfsFileRecord::Release(r);
        return API_ERR(m_log, api::ERR_NOFILEEXISTS);
    }
    void* p = m_memMgr->Alloc(sizeof(CFileHfs), api::MEM_ZERO);
    if (!p) {
        CHfsFileRecord::Release(r);
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    // The object carries the id of the link it was opened through, not that of the shared node.
    // From here on it owns the record reference, so a failure is undone by destroying the object.
    auto* f = ::new (p) CFileHfs(m_memMgr, this, r, 0, link ? link->Id() : r->Id());
    if (api::status_t st = f->Init(parent)) {
        f->Destroy(); // releases the record
        return st;
    }
    *out = f;
    return api::OK;
}

api::status_t CFileSystemHfs::OpenDirObject(CDir* parent, const void* record, const HfsCatalogKey* key,
                                            CDirHfs** out) {
    *out = nullptr;
    CHfsFileRecord* r = nullptr;
    CHfsFileRecord* link = nullptr;
    if (api::status_t st = OpenRecord(key, record, &r, &link)) return st;
    // The type of the resolved record counts, which is how a directory link, a file record in the
    // catalog, gets through.
    if (!r->IsFolder()) {
        CHfsFileRecord::Release(r);
        return API_ERR(m_log, api::ERR_NOFILEEXISTS);
    }
    void* p = m_memMgr->Alloc(sizeof(CDirHfs), api::MEM_ZERO);
    if (!p) {
        CHfsFileRecord::Release(r);
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    auto* d = ::new (p) CDirHfs(m_memMgr, this, r, link ? link->Id() : r->Id());
    if (api::status_t st = d->Init(parent)) {
        d->Destroy();
        return st;
    }
    *out = d;
    return api::OK;
}

api::status_t CFileSystemHfs::OpenById(uint64_t* id, uint32_t, uint16_t* mode, CFSObject** out) {
    if (out) *out = nullptr;
    if (!id || !out) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_catalog) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    // Catalog ids have 32 bits, so a larger one cannot exist; without this test the casts below
    // would cut it to some other node's id.
    if (*id > 0xFFFFFFFFu) return api::ERR_NOFILEEXISTS;
    HfsCatalogRecord rec;
    HfsCatalogKey key;
    // An open record is preferred to the catalog, as it may hold changes not yet written there.
    if (CHfsFileRecord* r = FindOpenRecord(uint32_t(*id))) {
        std::memcpy(&rec, r->Record(), sizeof(rec));
        // Copies just the used part of the key: 2 bytes of key length, 4 of parent id and 2 of
        // name length make 8, then 2 per name unit.
        std::memcpy(&key, r->Key(), 8u + 2u * r->Key()->nameLength);
    } else if (api::status_t st = LoadRecordById(uint32_t(*id), &rec, &key)) {
        return st;
    }
    if (rec.recordType == HFS_REC_FOLDER) {
        CDirHfs* d = nullptr;
        if (api::status_t st = OpenDirObject(nullptr, &rec, &key, &d)) return st;
        *out = d;
    } else if (rec.recordType == HFS_REC_FILE) {
        CFileHfs* f = nullptr;
        if (api::status_t st = OpenFileObject(nullptr, &rec, &key, &f)) return st;
        *out = f;
    } else {
        return API_ERR(m_log, api::ERR_NOFILEEXISTS);
    }
    if (mode) *mode = static_cast<CFSObject*>(*out)->GetKind() == FS_KIND_DIR ? rec.folder.permissions.fileMode
                                                                               : rec.file.permissions.fileMode;
    return api::OK;
}

// Checks that a catalog record still leads to the open object, directly by id or through a hard
// link. For a link, *link receives the link's own record; for a plain record it stays null.
api::status_t CFileSystemHfs::CheckRecordLink(const void* record, CHfsFileRecord* object, CHfsFileRecord** link) {
    *link = nullptr;
    const auto* rec = static_cast<const HfsCatalogRecord*>(record);
    if (rec->recordType == HFS_REC_FILE && rec->file.fileID && (HfsIsFileLink(rec->file) || HfsIsDirLink(rec->file))) {
        // N names the node; it is the node's id unless that name was taken
        // when the first link was made.
        const uint32_t n = rec->file.permissions.special;
        HfsCatalogKey k{};
        const HfsCatalogKey* own = object->Key();
        // The lengths are compared before the bytes, so memcmp looks only at units both names
        // have.
        const bool named = MakePrivateKey(n, HfsIsFileLink(rec->file) ? HFS_PRIVATE_INODE : HFS_PRIVATE_DIR, &k) &&
                           own && own->parentID == k.parentID && own->nameLength == k.nameLength &&
                           std::memcmp(own->name, k.name, k.nameLength * 2u) == 0;
        // With N = 27, the object passes if its id is 27 or if its key is the private name made
        // from 27.
        if (n != object->Id() && !named) return API_ERR(m_log, api::ERR_INVALIDARG);
        return object->GetLinkRecord(rec->file.fileID, link);
    }
    const uint32_t id = rec->recordType == HFS_REC_FOLDER ? rec->folder.folderID : rec->file.fileID;
    if (id != object->Id()) return API_ERR(m_log, api::ERR_INVALIDARG);
    return api::OK;
}

// Destroys the remaining records whatever their reference count, so no object that still uses one
// may be touched afterwards. The search starts afresh each round, because erasing a node can
// change the root.
void CFileSystemHfs::CloseLostRecords() {
    while (m_openRecords.root) {
        CHfsFileRecord* r = FromNode(CRbTree::First(m_openRecords.root));
        if (m_log) m_log->Print(api::LOG_W, 0, "Close lost record r=%x, ref=%d", r->Id(), r->OpenCount());
        CRbTree::Erase(&r->m_node.rb, &m_openRecords.root);
        r->~CHfsFileRecord();
        m_memMgr->Free(r);
    }
    // Records just freed may have been on the dirty list, so both ends are reset instead of left
    // pointing at them.
    m_dirtyHead = m_dirtyTail = nullptr;
}

} // namespace VORN
