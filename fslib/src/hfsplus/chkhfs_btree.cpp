// Checking an HFS+ B-tree: the open that corrects header fields, and the
// verification that walks every node from the root, the map chain and the
// unused nodes, and compares the header with what it found.
#include <cstring>
#include "api/byteorder.h"
#include "hfsplus/chkhfs_internal.h"
#include "hfsplus/treehfs_internal.h"

namespace VORN {

using hfstree::kKeyBuffer;

namespace {

// Levels 0 to 15 may be walked, which also bounds the recursion of VisitNode and the per-depth
// arrays in Walk.
constexpr uint32_t kMaxDepth = 16;
constexpr uint32_t kCacheLimit = 100;

// Accepts the powers of two from 512 to 32768. CheckOpen relies on this: its shift loop starts at
// 9 and would never meet a size such as 1536.
bool ValidNodeSize(uint32_t size) {
    for (uint32_t s = 512; s <= 32768; s <<= 1)
        if (s == size) return true;
    return false;
}

// The catalog key of "HFS+ Private Data" with four leading NUL units.
bool IsPrivateDataKey(const uint8_t* diskKey, uint32_t keySize) {
    static const char kName[] = "HFS+ Private Data";
    // The parent folder ID is at byte 2 and the name length at byte 6; 21 units are the four NULs
    // and the 17 letters of the name.
    if (keySize < 8 || api::GetBe32(diskKey + 2) != HFS_ID_ROOT_FOLDER || api::GetBe16(diskKey + 6) != 21) return false;
    // The 21 units take 42 bytes after the 8 fixed ones, so a shorter key must not be read
    // further.
    if (keySize < 8 + 42) return false;
    for (uint32_t i = 0; i < 21; i++) {
        const uint16_t unit = api::GetBe16(diskKey + 8 + 2 * i);
        if (unit != (i < 4 ? 0 : uint16_t(uint8_t(kName[i - 4])))) return false;
    }
    return true;
}

} // namespace

// Reads the header without a node size, then tests that size on node 0 and falls back to 1024 if
// it does not fit. Wrong fields are corrected in the tree object only, with m_headerDirty set to
// remember that the header needs writing. An error means that the tree cannot be opened at all.
api::status_t CHfsTreeChecker::CheckOpen(CTreeHfs* t, api::IMessage* sink, const HfsForkData* fork) {
    const HfsVolumeHeader* vh = t->m_host->GetTreeVolumeHeader();
    t->DiscardCache();
    // Just the descriptor and the header record are read, straight from the fork, because GetNode
    // needs the node size that this header supplies.
    uint8_t head[sizeof(HfsNodeDescriptor) + sizeof(HfsBTHeaderRec)];
    uint32_t done = 0;
    if (api::status_t st = t->m_host->TreeForkIo(t->m_fileId, &t->m_runs, false, 0, head, sizeof(head), &done))
        return st;
    if (done < sizeof(head)) return api::ERR_INCONSISTENT;
    // A stand-alone node with nothing but a data pointer lets the normal header parser run on the
    // local buffer.
    HfsNode fake{};
    fake.data = head;
    t->ReadHeaderFrom(&fake);
    t->m_headerDirty = api::GetBe16(head + 14 + 30) != 0; // reserved1 goes back as 0 with the next header write
    // The shift loop below ends only for a power of two of at least 512, so this test has to come
    // first.
    if (!ValidNodeSize(t->m_nodeSize)) return api::ERR_INCONSISTENT;
    t->m_nodeShift = 9;
    while ((1u << t->m_nodeShift) != t->m_nodeSize) t->m_nodeShift++;
    if (api::status_t st = t->ChooseCompare()) return st;
    // Without a fork the size counts as 0, and the limit at the end then brings the node count to
    // 0.
    const uint64_t logical = fork ? fork->logicalSize : 0;

    // Node 0 with the real size: its first record offset must be sane. A
    // node that finds no memory says nothing about the tree.
    api::status_t node0 = api::OK;
    auto node0Sane = [t, &node0]() {
        HfsNode* n = nullptr;
        // The status is kept outside the lambda so that the caller can tell lack of memory from a
        // bad node.
        if ((node0 = t->GetNode(0, false, &n))) return false;
        // The last two bytes of a node hold the offset of its first record. It must be even, lie
        // behind the 14-byte descriptor and stay inside the node.
        const uint16_t first = api::GetBe16(n->data + t->m_nodeSize - 2);
        t->ReleaseNode(n);
        return (first & 1) == 0 && first >= 14 && first < t->m_nodeSize;
    };
    if (!node0Sane()) {
        if (node0 == api::ERR_NOMEMORY) return node0;
        // 1024 is the only other size tried, so a tree that already claims it has no second
        // chance.
        if (t->m_nodeSize == 1024) return api::ERR_INCONSISTENT;
        // Node 0 may be cached with the rejected size, so the cache has to go before the size
        // changes.
        t->DiscardCache();
        t->m_nodeSize = 1024;
        t->m_nodeShift = 10;
        // Both counts depend on the node size: a logical size of 1 MiB gives 1024 nodes. Verify
        // replaces them later with its own values if it gets that far.
        t->m_totalNodes = t->m_freeNodes = uint32_t(logical / 1024);
        if (!node0Sane()) return node0 == api::ERR_NOMEMORY ? node0 : api::ERR_INCONSISTENT;
    }
    switch (t->m_fileId) {
    case HFS_ID_ATTRIBUTES:
        if (t->m_maxKeyLength != HFS_ATTR_KEY_MAX) {
            HFS_CHECK_MSG(sink, "Attributes tree: invalid maximum key length %u instead of %u.", t->m_maxKeyLength,
                          HFS_ATTR_KEY_MAX);
            t->m_maxKeyLength = HFS_ATTR_KEY_MAX;
            t->m_headerDirty = true;
        }
        // Both bits of the mask 6 are required and the others are kept: a value of 2 becomes 6.
        if ((t->m_attributes & 6) != 6) {
            HFS_CHECK_MSG(sink, "Attrubutes tree: invalid attributes. Must be big key and variable length.");
            t->m_attributes |= 6;
            t->m_headerDirty = true;
        }
        break;
    case HFS_ID_CATALOG:
        if (t->m_maxKeyLength != HFS_CATALOG_KEY_MAX) {
            HFS_CHECK_MSG(sink, "Catalog tree: invalid maximum key length %u instead of %u.", t->m_maxKeyLength,
                          HFS_CATALOG_KEY_MAX);
            t->m_maxKeyLength = HFS_CATALOG_KEY_MAX;
            t->m_headerDirty = true;
        }
        if ((t->m_attributes & 6) != 6) {
            HFS_CHECK_MSG(sink, "Catalog tree: invalid attributes. Must be big key and variable length.");
            t->m_attributes |= 6;
            t->m_headerDirty = true;
        }
        if (t->m_btreeType != 0) {
            HFS_CHECK_MSG(sink, "Catalog tree: invalid tree type %u instead of 0.", t->m_btreeType);
            t->m_btreeType = 0;
            t->m_headerDirty = true;
        }
        break;
    case HFS_ID_EXTENTS:
        if (t->m_maxKeyLength != HFS_EXTENT_KEY_MAX) {
            HFS_CHECK_MSG(sink, "Extents tree: invalid maximum key length %u instead of %u.", t->m_maxKeyLength,
                          HFS_EXTENT_KEY_MAX);
            t->m_maxKeyLength = HFS_EXTENT_KEY_MAX;
            t->m_headerDirty = true;
        }
        if (t->m_keyCompareType != 0) {
            HFS_CHECK_MSG(sink, "Extents tree: invalid compare type %u instead of 0.", t->m_keyCompareType);
            t->m_keyCompareType = 0;
            t->m_headerDirty = true;
        }
        // Unlike the other two trees, this one is asked for the big key bit alone.
        if (!(t->m_attributes & HFS_BT_BIG_KEYS)) {
            HFS_CHECK_MSG(sink, "Extents tree: invalid attributes. Must be big key.");
            t->m_attributes |= HFS_BT_BIG_KEYS;
            t->m_headerDirty = true;
        }
        if (t->m_btreeType != 0) {
            HFS_CHECK_MSG(sink, "Extents tree: invalid tree type %u instead of 0.", t->m_btreeType);
            t->m_btreeType = 0;
            t->m_headerDirty = true;
        }
        break;
    // Other file IDs are refused, though the tree object already holds the header fields read
    // above.
    default:
        return api::ERR_INVALIDARG;
    }
    // The clump size must be a multiple of the block size: 6000 with 4096-byte blocks becomes
    // 4096. A clump size of 0 passes, and a block size of 0 skips the division.
    if (vh->blockSize && t->m_clumpSize % vh->blockSize) {
        t->m_clumpSize = vh->blockSize;
        t->m_headerDirty = true;
    }
    // The fork's logical size limits the count: 409600 bytes hold 100 nodes of 4096, so a header
    // that claims 120 is cut to 100.
    if (t->m_totalNodes > logical / t->m_nodeSize) {
        t->m_totalNodes = uint32_t(logical / t->m_nodeSize);
        t->m_headerDirty = true;
    }
    return api::OK;
}

namespace {

// The walk's state: per depth the node last visited and its right link.
struct Walk {
    CTreeHfs* tree;
    api::IMessage* sink;
    CSpBitmap* nodes;
    HfsLeafCallback callback;
    void* context;
    bool verbose;
    // Findings about the tree go here, while the functions' return values carry failures that end
    // the check itself.
    HfsTreeVerdict* verdict;
    uint32_t totalNodes;
    // 0 stands for no node visited at this depth yet. That works because node 0 is the header and
    // is refused as a child.
    uint32_t prev[kMaxDepth + 1];
    uint32_t prevLink[kMaxDepth + 1];
    // Counts the records in the leaves, not the leaf nodes.
    uint32_t leaves;
    uint32_t firstLeaf, lastLeaf;
    // Set when a finding ends the walk; VisitNode then still returns OK, and its callers leave
    // their loops.
    bool stop;
};

api::status_t VisitNode(Walk* w, uint32_t number, uint32_t depth, const uint8_t* parentKey, uint32_t parentKeySize);

// Checks the records' keys of a node: sizes and order. False ends the walk.
bool CheckKeys(Walk* w, HfsNode* n, uint32_t count, bool index) {
    // Each key is compared with the one before it, which is kept twice: in host form for the
    // compare function, whose left side expects that, and in disk form for the private folder
    // test.
    CTreeHfs* t = w->tree;
    alignas(8) uint8_t prevHost[kKeyBuffer];
    uint8_t prevDisk[kKeyBuffer];
    uint32_t prevSize = 0;
    for (uint32_t i = 0; i < count; i++) {
        HfsRecordRef ref;
        if (t->GetRecordRef(n, i, &ref)) return false;
        // keySize includes the 2-byte length field, hence the + 2: a maximum of 516 allows 518
        // bytes. The second test protects the local buffers here and the key copy in VisitNode.
        if (ref.keySize > uint32_t(t->maxKeyLength()) + 2 || ref.keySize > kKeyBuffer) {
            HFS_CHECK_MSG(w->sink, "Invalid key length.");
            w->verdict->status = -1;
            return false;
        }
        uint8_t disk[kKeyBuffer] = {};
        std::memcpy(disk, ref.record, ref.keySize);
        if (i > 0) {
            const uint32_t first = hfstree::KeyFirst(t->fileId(), prevHost);
            // Keys must rise strictly, so two equal keys fail as well.
            if (t->compare()(prevHost, first, disk, ref.keySize) >= 0) {
                w->verdict->status = -1;
                // The test looks at the earlier key of the pair, and this case asks for no rebuild
                // even in an index node.
                if (t->fileId() == HFS_ID_CATALOG && IsPrivateDataKey(prevDisk, prevSize)) {
                    HFS_CHECK_MSG(w->sink, "Problem: b-tree key for \"HFS+ Private Data\" directory is out of order.");
                } else {
                    HFS_CHECK_MSG(w->sink, "Keys out of order.");
                    // Disorder in an index node asks for a rebuild with status 1; in a leaf the
                    // status stays -1.
                    if (index) {
                        w->verdict->rebuild = true;
                        w->verdict->status = 1;
                    }
                }
                return false;
            }
        }
        // Cleared first so that a short key is not followed by bytes of a longer one before it.
        std::memset(prevHost, 0, sizeof prevHost);
        CHfsTreeChecker::KeyFromDisk(t, prevHost, disk);
        std::memcpy(prevDisk, disk, kKeyBuffer);
        prevSize = ref.keySize;
    }
    return true;
}

// Visits a node and then its children from left to right, so the nodes of each depth arrive in the
// order of their sibling links. The root has no parent key. The caller must have checked that the
// number is below the node count. A fault in the tree normally sets the verdict and w->stop and
// returns OK; lack of memory, a user break or a callback error comes back as a status.
api::status_t VisitNode(Walk* w, uint32_t number, uint32_t depth, const uint8_t* parentKey, uint32_t parentKeySize) {
    CTreeHfs* t = w->tree;
    if (t->stats().cached > kCacheLimit) {
        if (api::status_t st = CHfsTreeChecker::FlushNodes(t)) return st;
    }
    // A node reached twice is shared by two parents or part of a loop. Stopping here also keeps a
    // loop from being followed.
    if (w->nodes->IsUsed(number, 1)) {
        HFS_CHECK_MSG(w->sink, "overlapped node allocation.");
        w->verdict->rebuild = true;
        w->stop = true;
        return api::OK;
    }
    // A lost mark would read as a node used twice.
    w->nodes->MarkUsed(number, 1);
    if (w->nodes->MarkLost()) return api::ERR_NOMEMORY;
    HfsNode* n = nullptr;
    const api::status_t got = t->GetNode(number, false, &n);
    // Lack of memory says nothing about the tree, so it must not turn into a rebuild verdict.
    if (got == api::ERR_NOMEMORY) return got;
    if (got != api::OK || CHfsTreeChecker::CheckTable(t, n) != api::OK) {
        if (n) t->ReleaseNode(n);
        w->verdict->rebuild = true;
        w->stop = true;
        return api::OK;
    }
    // Releases the node on every return below. It stays held while its children are visited, so
    // its data can be read again for the next child.
    struct Release {
        CTreeHfs* t;
        HfsNode* n;
        ~Release() { t->ReleaseNode(n); }
    } release{t, n};
    // The descriptor holds the right link at byte 0, the left link at 4, the kind at 8, the height
    // at 9 and the record count at 10.
    const uint32_t fLink = api::GetBe32(n->data), bLink = api::GetBe32(n->data + 4);
    const int8_t kind = int8_t(n->data[8]);
    const uint32_t height = n->data[9];
    const uint32_t count = api::GetBe16(n->data + 10);
    const bool index = kind == HFS_NODE_INDEX;
    if (!CheckKeys(w, n, count, index)) {
        w->stop = true;
        return api::OK;
    }
    if (count == 0 && fLink == 0 && bLink == 0) {
        w->verdict->rebuild = true;
        w->verdict->status = 1;
        w->stop = true;
        return api::OK;
    }
    // Siblings: the node before at this depth links to this one and back.
    if (bLink != w->prev[depth]) {
        HFS_CHECK_MSG(w->sink, "Invalid left sibling link.");
        w->verdict->rebuild = true;
        w->stop = true;
        return api::OK;
    }
    // If node 9 follows node 5, the left link of 9 must be 5 and the right link of 5 must be 9.
    // The right link of the last node in a row is checked by Verify after the walk.
    if (w->prev[depth] && w->prevLink[depth] != number) {
        HFS_CHECK_MSG(w->sink, "Invalid right sibling link.");
        w->verdict->rebuild = true;
        w->stop = true;
        return api::OK;
    }
    w->prev[depth] = number;
    w->prevLink[depth] = fLink;
    if (kind != HFS_NODE_LEAF && kind != HFS_NODE_INDEX) {
        HFS_CHECK_MSG(w->sink, "Invalid node type.");
        w->verdict->status = -1;
        w->stop = true;
        return api::OK;
    }
    // Height counts up from the leaves and depth down from the root: in a tree of depth 3 the root
    // has height 3 and a node at depth 2 has height 1.
    if (height != uint32_t(t->treeDepth()) - depth) {
        HFS_CHECK_MSG(w->sink, "Invalid node height.");
        w->verdict->rebuild = true;
        w->stop = true;
        return api::OK;
    }
    if (parentKey) {
        HfsRecordRef first;
        // The first key of a child must equal the parent's index key byte for byte, so an empty
        // child fails too.
        if (count == 0 || t->GetRecordRef(n, 0, &first) || first.keySize != parentKeySize ||
            std::memcmp(first.record, parentKey, parentKeySize) != 0) {
            HFS_CHECK_MSG(w->sink, "Invalid index key.");
            w->verdict->rebuild = true;
            w->stop = true;
            return api::OK;
        }
    }
    if (index) {
        if (HfsCheckBreak(w->sink)) return api::ERR_USERBREAK;
        for (uint32_t i = 0; i < count && !w->stop; i++) {
            // A child may be at depth 15 at most, so a node at depth 15 with index records ends
            // the walk.
            if (depth + 1 >= kMaxDepth) {
                HFS_CHECK_MSG(w->sink, "exceeded maximum BTree depth %d.", int(depth + 1));
                w->verdict->rebuild = true;
                w->stop = true;
                break;
            }
            uint32_t child = 0;
            HfsRecordRef ref;
            if (t->GetChildPointer(n, i, &child) || t->GetRecordRef(n, i, &ref)) {
                HFS_CHECK_MSG(w->sink, "Invalid node structure.");
                return api::ERR_INCONSISTENT;
            }
            // Node 0 is the header, and a number past the end has no bit in the node bitmap.
            if (child == 0 || child >= w->totalNodes) {
                HFS_CHECK_MSG(w->sink, "Invalid index link %x.", child);
                w->verdict->rebuild = true;
                w->stop = true;
                break;
            }
            // The child gets a local copy of the key. The size fits because CheckKeys has already
            // limited it to kKeyBuffer.
            uint8_t key[kKeyBuffer];
            const uint32_t keySize = ref.keySize;
            std::memcpy(key, ref.record, keySize);
            if (api::status_t st = VisitNode(w, child, depth + 1, key, keySize)) return st;
        }
        return api::OK;
    }
    // A leaf.
    if (!w->firstLeaf) w->firstLeaf = number;
    // Each leaf overwrites this value, so after a full walk from left to right it is the rightmost
    // one.
    w->lastLeaf = number;
    for (uint32_t i = 0; i < count && w->callback; i++) {
        HfsRecordRef ref;
        if (t->GetRecordRef(n, i, &ref)) {
            HFS_CHECK_MSG(w->sink, "Invalid node structure.");
            return api::ERR_INCONSISTENT;
        }
        // The callback writes into the verdict's status. Verify may have set that to -1 or 2
        // before the walk, so a change is what ends it, not a value other than 0.
        const int32_t before = w->verdict->status;
        if (api::status_t st = w->callback(w->context, ref.record, ref.keySize, ref.data, ref.dataSize,
                                           &w->verdict->status))
            return st;
        if (w->verdict->status != before) {
            w->stop = true;
            break;
        }
    }
    if (w->verbose) HfsCheckAdvance(w->sink, count);
    // Complete only if the walk was not stopped; Verify leaves before it uses the sum when the
    // verdict shows a finding.
    w->leaves += count;
    if (HfsCheckBreak(w->sink)) return api::ERR_USERBREAK;
    return api::OK;
}

} // namespace

// Works in stages that build on each other: header node, root and depth, walk, map chain, unused
// nodes, header fields, map bits. The walk and the map chain mark nodes in the bitmap, and the
// later stages depend on those marks. OK means that the check ran, so the result must be read from
// the verdict.
api::status_t CHfsTreeChecker::Verify(CTreeHfs* t, api::IMessage* sink, CSpBitmap* nodes, HfsLeafCallback callback,
                                      void* context, bool verbose, HfsTreeVerdict* verdict,
                                      CHfsCheckArray<uint32_t>* unused) {
    *verdict = HfsTreeVerdict{};
    if (unused) unused->Reset();
    const HfsVolumeHeader* vh = t->m_host->GetTreeVolumeHeader();
    const HfsForkData* fork = t->m_host->GetTreeFork(t->m_fileId);
    HfsNode* head = nullptr;
    const api::status_t got = t->GetNode(0, false, &head);
    if (got == api::ERR_NOMEMORY) return got;
    // Without a readable header node there is nothing to walk, so the verdict is a rebuild at
    // once.
    if (got || t->CheckTable(head)) {
        if (head) t->ReleaseNode(head);
        verdict->rebuild = true;
        return api::OK;
    }
    {
        const int8_t kind = int8_t(head->data[8]);
        const uint32_t records = api::GetBe16(head->data + 10);
        HfsRecordRef r0, r1;
        // Record 0 is measured below, so both references have to be valid before the code goes on.
        const bool sane = records >= 2 && !t->GetRecordRef(head, 0, &r0) && !t->GetRecordRef(head, 1, &r1);
        // The three records include the map, which the map stages read as record 2 of this node.
        if (kind != HFS_NODE_HEADER || records != 3) {
            HFS_CHECK_MSG(sink, "Invalid header node (kind %d, records %u.", int(kind), records);
            verdict->status = -1;
        } else if (head->data[9] != 0) {
            HFS_CHECK_MSG(sink, "Invalid header node height %u.", unsigned(head->data[9]));
            verdict->status = 2;
        }
        if (!sane) {
            t->ReleaseNode(head);
            HFS_CHECK_MSG(sink, "Invalid node structure.");
            return api::ERR_INCONSISTENT;
        }
        if (r0.size != sizeof(HfsBTHeaderRec)) {
            HFS_CHECK_MSG(sink, "Invalid BTH length.");
            verdict->status = -1;
        }
    }
    t->ReleaseNode(head);
    if (t->m_treeDepth > kMaxDepth) {
        HFS_CHECK_MSG(sink, "Invalid BTH length.");
        verdict->rebuild = true;
    }
    // The node count comes from the allocated blocks, not from the logical size as in CheckOpen:
    // 100 blocks of 4096 bytes hold 50 nodes of 8192. Without a fork it is 0, and the root test
    // then asks for a rebuild.
    const uint64_t sizeNodes = fork ? uint64_t(fork->totalBlocks) * vh->blockSize / t->m_nodeSize : 0;
    t->m_totalNodes = uint32_t(sizeNodes > 0xFFFFFFFFull ? 0xFFFFFFFFull : sizeNodes);
    // Root and depth must agree: both 0 is an empty tree, and one without the other is a fault.
    if (t->m_rootNode >= t->m_totalNodes || (t->m_rootNode == 0 && t->m_treeDepth != 0)) {
        HFS_CHECK_MSG(sink, "Invalid root node number.");
        verdict->rebuild = true;
    } else if (t->m_rootNode != 0 && t->m_treeDepth == 0) {
        HFS_CHECK_MSG(sink, "exceeded maximum BTree depth.");
        verdict->rebuild = true;
    }
    nodes->SetMsbFirst(true); // the map keeps node 0 in the high bit of its first byte
    if (api::status_t st = nodes->Init(t->m_totalNodes, 4096, nullptr, nullptr)) return st;
    // With the header marked in advance, a map link back to node 0 is found as an overlap.
    if (t->m_totalNodes) nodes->MarkUsed(0, 1);
    if (verbose && sink) {
        // Progress is counted in leaf records, the same unit that VisitNode advances by.
        const uint64_t total = t->m_leafRecords;
        const uint64_t bytes = fork ? fork->logicalSize : 0;
        if (bytes >= (1ull << 30)) {
            // Integer hundredths of a GB: 1.5 GB gives 150, shown as 1.50.
            const uint64_t hundredths = bytes * 100 / (1ull << 30);
            sink->SetTotal(1, &total, "Checking %s (%u records, depth %u, %u.%02u GB)", HfsTreeLabel(t->m_fileId),
                           t->m_leafRecords, unsigned(t->m_treeDepth), unsigned(hundredths / 100),
                           unsigned(hundredths % 100));
        } else {
            sink->SetTotal(1, &total, "Checking %s (%u records, depth %u, %u KB)", HfsTreeLabel(t->m_fileId),
                           t->m_leafRecords, unsigned(t->m_treeDepth), unsigned((bytes + 1023) / 1024));
        }
    }
    if (verdict->rebuild) return api::OK;

    // The values are matched to the fields of Walk by position, so a new or moved field there must
    // be followed here.
    Walk w{t, sink, nodes, callback, context, verbose, verdict, t->m_totalNodes, {}, {}, 0, 0, 0, false};
    // An empty tree skips the walk, and its first leaf, last leaf and record count stay 0 for the
    // comparison below.
    if (t->m_treeDepth) {
        if (api::status_t st = VisitNode(&w, t->m_rootNode, 0, nullptr, 0)) return st;
        // The last node of every depth ends its row.
        for (uint32_t d = 0; d < kMaxDepth && !w.stop; d++) {
            // Depths that the walk did not reach have prev 0 and are passed over.
            if (w.prev[d] && w.prevLink[d] != 0) {
                HFS_CHECK_MSG(sink, "Invalid right sibling link.");
                verdict->rebuild = true;
                w.stop = true;
            }
        }
    }
    // A stopped walk leaves the node bitmap incomplete, and nodes it did not reach would look
    // unused. So the later stages run only without any finding so far, even one made before the
    // walk.
    if (verdict->rebuild || verdict->status != 0) {
        (void)FlushNodes(t);
        return api::OK;
    }
    t->m_firstLeafNode = w.firstLeaf;
    t->m_lastLeafNode = w.lastLeaf;
    if (w.leaves != t->m_leafRecords) {
        // The counted records replace the header's number before the field comparison, which then
        // reports the difference from the stored value.
        t->m_leafRecords = w.leaves;
        t->m_headerDirty = true;
        verdict->status = 1;
    }

    // The map chain: node 0's third record, then map nodes along fLink.
    const uint64_t mapBytes = (uint64_t(t->m_totalNodes) + 7) / 8;
    // Counts the map bytes supplied by the records so far. One bit per node is needed: 5000 nodes
    // take 625 bytes.
    uint64_t covered = 0;
    uint32_t next = 0;
    bool mapOk = true;
    for (uint32_t steps = 0;; steps++) {
        HfsNode* m = nullptr;
        const api::status_t mapGot = t->GetNode(next, false, &m);
        if (mapGot == api::ERR_NOMEMORY) return mapGot;
        if (mapGot || t->CheckTable(m)) {
            if (m) t->ReleaseNode(m);
            HFS_CHECK_MSG(sink, "Invalid node structure.");
            return api::ERR_INCONSISTENT;
        }
        HfsRecordRef ref;
        const bool header = next == 0;
        if (!header) {
            if (int8_t(m->data[8]) != HFS_NODE_MAP || api::GetBe16(m->data + 10) != 1) {
                t->ReleaseNode(m);
                HFS_CHECK_MSG(sink, "Invalid map node %x.", next);
                verdict->status = -1;
                mapOk = false;
                break;
            }
            // A wrong height is reported but does not change the verdict.
            if (m->data[9] != 0) HFS_CHECK_MSG(sink, "Invalid node (%x) height %x.", next, unsigned(m->data[9]));
        }
        if (t->GetRecordRef(m, header ? 2 : 0, &ref)) {
            t->ReleaseNode(m);
            HFS_CHECK_MSG(sink, "Invalid node structure.");
            return api::ERR_INCONSISTENT;
        }
        covered += ref.size;
        const uint32_t link = api::GetBe32(m->data);
        t->ReleaseNode(m);
        // The chain must end exactly where the map is covered. If 625 bytes are needed and the
        // link is 0 after 400, the message shows 225; a further link after full coverage is a
        // fault too.
        if (link == 0 || covered >= mapBytes) {
            if (covered < mapBytes || link != 0) {
                HFS_CHECK_MSG(sink, "Invalid map node linkage (%x %x).", link,
                              unsigned(covered < mapBytes ? mapBytes - covered : 0));
                verdict->status = -1;
                mapOk = false;
            }
            break;
        }
        // A link to a node that the tree or an earlier map node uses is refused, so a circular
        // chain ends here.
        if (link >= t->m_totalNodes || nodes->IsUsed(link, 1) || steps > t->m_totalNodes) {
            HFS_CHECK_MSG(sink, "overlapped node allocation %x.", link);
            verdict->status = -1;
            mapOk = false;
            break;
        }
        // Map nodes are marked as used so that the scan of unused nodes and the free count leave
        // them out.
        nodes->MarkUsed(link, 1);
        if (nodes->MarkLost()) return api::ERR_NOMEMORY;
        next = link;
    }

    // Nodes in use by nothing must be all zero.
    if (unused) {
        // The pending run is [runStart, runEnd) and is empty while both are equal, so the first
        // report prints nothing.
        uint32_t runStart = 0, runEnd = 0;
        auto report = [&]() {
            if (runEnd == runStart) return;
            if (runEnd - runStart == 1) HFS_CHECK_MSG(sink, "Unused node 0x%x is not erased.", runStart);
            else HFS_CHECK_MSG(sink, "Unused nodes [0x%x 0x%x) are not erased.", runStart, runEnd);
        };
        for (uint32_t i = 1; i < t->m_totalNodes; i++) {
            // Depends on the marks of both the walk and the map chain; a node marked by neither
            // counts as unused.
            if (nodes->IsUsed(i, 1)) continue;
            HfsNode* n = nullptr;
            if (const api::status_t nodeGot = t->GetNode(i, false, &n)) {
                if (nodeGot == api::ERR_NOMEMORY) return nodeGot;
                // An unused node that cannot be read is passed over without a finding.
                continue;
            }
            bool zero = true;
            // Four bytes at a time fit exactly, as node sizes are powers of two.
            for (uint32_t b = 0; b < t->m_nodeSize && zero; b += 4) zero = api::GetBe32(n->data + b) == 0;
            t->ReleaseNode(n);
            if (zero) continue;
            if (!unused->Append(i)) return api::ERR_NOMEMORY;
            // For nodes 7, 8 and 12, 8 extends the run to [7, 9), and 12 prints it and starts a
            // new one. The last run is printed after the loop.
            if (i != runEnd) {
                report();
                runStart = i;
            }
            runEnd = i + 1;
            if (t->stats().cached > kCacheLimit) (void)FlushNodes(t);
        }
        report();
    }
    // A node mark lost for want of memory would count its node free.
    if (nodes->MarkLost()) return api::ERR_NOMEMORY;
    // Taken only now, when tree nodes, map nodes and the header are all marked.
    t->m_freeNodes = uint32_t(nodes->GetFreeCount());

    // The header on disk against what the walk found.
    HfsNode* disk = nullptr;
    if (const api::status_t diskGot = t->GetNode(0, false, &disk))
        return diskGot == api::ERR_NOMEMORY ? diskGot : api::ERR_INCONSISTENT;
    // These bytes still hold the stored header, because FlushNodes keeps the corrections in the
    // tree object from being written during the check.
    const uint8_t* h = disk->data + sizeof(HfsNodeDescriptor);
    struct Field {
        const char* label;
        uint32_t host, disk;
    } fields[] = {
        {"Invalid tree depth", t->m_treeDepth, api::GetBe16(h)},
        {"Invalid root node", t->m_rootNode, api::GetBe32(h + 2)},
        {"Invalid first leaf node", t->m_firstLeafNode, api::GetBe32(h + 10)},
        {"Invalid last leaf node", t->m_lastLeafNode, api::GetBe32(h + 14)},
        {"Invalid node size", t->m_nodeSize, api::GetBe16(h + 18)},
        {"Invalid max key length", t->m_maxKeyLength, api::GetBe16(h + 20)},
        {"Invalid total nodes", t->m_totalNodes, api::GetBe32(h + 22)},
        {"Invalid free nodes", t->m_freeNodes, api::GetBe32(h + 26)},
        {"Invalid leaf records", t->m_leafRecords, api::GetBe32(h + 6)},
    };
    // Only the first difference is reported, as a single one is enough to mark the whole header
    // for writing.
    for (const Field& f : fields) {
        if (f.host == f.disk) continue;
        HFS_CHECK_MSG(sink, "%s. Must be %u instead of %u.", f.label, f.host, f.disk);
        t->m_headerDirty = true;
        verdict->status = 1;
        break;
    }
    t->ReleaseNode(disk);

    // The map records against the computed node bitmap.
    if (mapOk) {
        // Byte position in the whole node bitmap at which the current map record begins.
        uint64_t at = 0;
        next = 0;
        uint8_t bits[512];
        for (uint32_t steps = 0; steps <= t->m_totalNodes; steps++) {
            HfsNode* m = nullptr;
            if (const api::status_t mapGot = t->GetNode(next, false, &m)) {
                if (mapGot == api::ERR_NOMEMORY) return mapGot;
                break;
            }
            HfsRecordRef ref;
            if (t->GetRecordRef(m, next == 0 ? 2 : 0, &ref)) {
                t->ReleaseNode(m);
                break;
            }
            bool differs = false, tail = false;
            for (uint32_t o = 0; o < ref.size && !differs && !tail;) {
                const uint32_t n = ref.size - o < sizeof bits ? ref.size - o : uint32_t(sizeof bits);
                // A map record may be longer than the map. With 625 map bytes and a record of 700,
                // the second piece has 188 bytes: 113 are compared and the other 75 must be 0.
                const uint64_t have = at + o < mapBytes ? mapBytes - (at + o) : 0;
                const uint32_t real = have < n ? uint32_t(have) : n;
                std::memset(bits, 0, sizeof bits);
                // Computed bits that cannot be fetched count as a difference.
                if (real && nodes->GetBits(bits, at + o, real)) differs = true;
                for (uint32_t b = 0; b < n && !differs && !tail; b++) {
                    if (b < real) differs = bits[b] != ref.data[o + b];
                    else tail = ref.data[o + b] != 0;
                }
                o += n;
            }
            const uint32_t link = api::GetBe32(m->data);
            t->ReleaseNode(m);
            if (differs || tail) {
                HFS_CHECK_MSG(sink, differs ? "Invalid map node." : "Invalid map node (zero tail).");
                // Only repairMap is set, while the status keeps its value, so a caller has to look
                // at both. The first bad record ends the comparison.
                verdict->repairMap = true;
                break;
            }
            at += ref.size;
            if (!link) break;
            next = link;
        }
    }
    return FlushNodes(t);
}

// Writes the dirty nodes (clean ones stay cached); header corrections stay in
// memory for a repair pass.
api::status_t CHfsTreeChecker::FlushNodes(CTreeHfs* t) {
    // The flag is cleared during the flush and put back afterwards, even if the flush fails, so a
    // correction is not forgotten.
    const bool dirty = t->m_headerDirty;
    t->m_headerDirty = false;
    const api::status_t st = t->Flush();
    t->m_headerDirty = dirty;
    return st;
}

} // namespace VORN
