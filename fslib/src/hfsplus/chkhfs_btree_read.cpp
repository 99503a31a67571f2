// Read helpers over a checked tree for the catalog checks and the volume
// dump: the subfolders of a folder, the first record of a tree, and every
// file record of the catalog in node order.
#include <cstring>
#include "api/byteorder.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

namespace {

// Three ways of reading an HFS+ tree, each reaching its records by a different road. The subfolder
// count seeks a folder's thread record and steps forward through the keys behind it, the
// first-record lookup goes down the leftmost edge from the root node, and the file scan ignores
// the index and takes the nodes by number. The first two keep their place in an HfsTreePath, which
// has to be released afterwards; the scan gets and releases one node at a time.
constexpr uint32_t kFinderDirLink = 0x66647270; // 'fdrp'
constexpr uint32_t kFinderCreator = 0x4D414353; // 'MACS'
constexpr uint16_t kFileHasLinkChain = 0x20;

} // namespace

api::status_t CHfsTreeChecker::CountSubfolders(CTreeHfs* t, uint32_t folderId, uint32_t dirLinkFolderId,
                                               uint32_t* count) {
    *count = 0;
    HfsCatalogKey key{};
    // Six bytes cover the parent id (4) and the name length (2): a key with an empty name, which
    // sorts before the folder's children.
    key.keyLength = 6;
    key.parentID = folderId;
    HfsTreePath path;
    alignas(8) uint8_t record[sizeof(HfsCatalogThread)];
    uint32_t length = 0;
    api::status_t st = t->SearchRecord(&key, folderId, record, sizeof(record), &length, &path);
    uint16_t type = 0;
    if (!st) std::memcpy(&type, record, 2);
    // Stepping has to start at the folder's own thread, so its absence is an error here, while the
    // same code from GetRecord below just means the tree has ended.
    if (!st && type != HFS_REC_FOLDER_THREAD) st = api::ERR_NOFILEEXISTS;
    while (!st) {
        alignas(8) HfsCatalogKey next{};
        uint32_t keyLength = sizeof(next);
        length = sizeof(record);
        st = t->GetRecord(1, record, sizeof(record), &length, &next, sizeof(next), &keyLength, &path);
        if (st == api::ERR_NOFILEEXISTS) {
            st = api::OK;
            break;
        }
        if (st || next.parentID != folderId) break;
        std::memcpy(&type, record, 2);
        if (type == HFS_REC_FOLDER) {
            ++*count;
        } else if (type == HFS_REC_FILE && length >= sizeof(HfsCatalogFile) && folderId != dirLinkFolderId) {
            HfsCatalogFile file;
            std::memcpy(&file, record, sizeof(file));
            if ((file.flags & kFileHasLinkChain) && file.fileType == kFinderDirLink && file.fileCreator == kFinderCreator)
                ++*count;
        }
    }
    CTreeHfs::ReleasePath(&path);
    return st;
}

api::status_t CHfsTreeChecker::GetFirstRecord(CTreeHfs* t, void* record, uint32_t size, uint32_t* length,
                                              void* key, uint32_t keySize, uint32_t* keyLength, HfsTreePath* path) {
    if (!t->m_treeDepth || !t->m_rootNode) return api::ERR_NOFILEEXISTS;
    if (t->m_treeDepth > HFS_PATH_HEIGHTS) return api::ERR_INCONSISTENT;
    uint32_t number = t->m_rootNode;
    for (uint32_t height = t->m_treeDepth; height >= 1; height--) {
        // The child number read at one height is the node loaded at the next; a depth of 3 loads
        // heights 3, 2 and 1. Levels loaded before a failure stay in the path for the caller to
        // release.
        if (api::status_t st = t->LoadPathLevel(path, height, number)) return st;
        HfsNode* n = path->entries[height].node;
        if (t->NumRecords(n) == 0) return api::ERR_NOFILEEXISTS;
        if (t->CheckTable(n)) return api::ERR_INCONSISTENT;
        if (height > 1 && t->GetChildPointer(n, 0, &number)) return api::ERR_INCONSISTENT;
    }
    path->level = 1;
    path->entries[1].index = 0;
    path->valid = true;
    if (length) *length = size;
    if (keyLength) *keyLength = keySize;
    return t->CopyOut(path->entries[1].node, 0, record, size, length, key, keySize, keyLength);
}

api::status_t CHfsTreeChecker::ScanCatalogFiles(CTreeHfs* t, api::IMessage* sink,
                                                void (*callback)(const HfsCatalogFile* file, void* context),
                                                void* context) {
    if (!t->m_totalNodes) return api::OK;
    if (sink) {
        const uint64_t total = t->m_totalNodes;
        sink->SetTotal(1, &total, "Scanning HFS catalog tree");
    }
    auto* file = static_cast<HfsCatalogFile*>(t->m_mm->Alloc(t->m_nodeSize, 0));
    if (!file) return api::ERR_NOMEMORY;
    api::status_t st = api::OK;
    for (uint32_t i = 0; i < t->m_totalNodes && !st; i++) {
        HfsNode* n = nullptr;
        st = t->GetNode(i, false, &n);
        if (st) break;
        // The node map is not consulted, so a leaf that no index record points to is read too. A
        // leaf with a bad offset table is passed over without an error.
        if (int8_t(n->data[8]) == HFS_NODE_LEAF && t->CheckTable(n) == api::OK) {
            for (uint32_t r = 0; r < t->NumRecords(n); r++) {
                HfsRecordRef ref;
                if (t->GetRecordRef(n, r, &ref) || ref.keySize > uint32_t(t->m_maxKeyLength) + 2) continue;
                if (ref.dataSize < sizeof(HfsCatalogFile) || api::GetBe16(ref.data) != HFS_REC_FILE) continue;
                SwapCatalogRecordFromDisk(file, ref.data, sizeof(HfsCatalogFile));
                // The one buffer is reused for each record, so the callback must copy what it
                // wants to keep.
                callback(file, context);
            }
        }
        t->ReleaseNode(n);
        HfsCheckAdvance(sink, 1);
        if (HfsCheckBreak(sink)) st = api::ERR_USERBREAK;
    }
    t->m_mm->Free(file);
    return st;
}

} // namespace VORN
