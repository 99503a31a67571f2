// XFS B+tree reader, short and long form.
#include "api/byteorder.h"
#include "xfsbtree.h"
#include <cstring>
#include "api/trace.h"
#include "xfsbe.h"

namespace VORN::Xfs {

namespace {
constexpr uint32_t kMagicAbtb = 0x41425442, kMagicAb3b = 0x41423342;
constexpr uint32_t kMagicBmap = 0x424D4150, kMagicBma3 = 0x424D4133;
constexpr uint16_t kMaxLevel = 16;
} // namespace

// The 128 bits hold, from the top, 1 flag bit, 54 bits of file offset, 52 bits of start block and
// 21 bits of length. The block straddles both words: 9 bits from l0 and 43 from l1. For example,
// l0 = 0x600 and l1 = 0xA00008 give offset 3, block 5 and count 8.
XfsExtent XfsDecodeExtent(uint64_t l0, uint64_t l1) {
    XfsExtent e;
    e.unwritten = (l0 >> 63) != 0;
    e.offset = (l0 >> 9) & ((uint64_t{1} << 54) - 1);
    e.block = ((l0 & 0x1FF) << 43) | (l1 >> 21);
    e.count = uint32_t(l1 & 0x1FFFFF);
    return e;
}

CXfsBTree::~CXfsBTree() {
    FreeNode(&m_top);
    FreeNode(&m_step);
    FreeNode(&m_leaf);
}

void CXfsBTree::FreeNode(Node* node) {
    // keys and vals share one allocation, so only keys is freed.
    if (node->keys) m_memMgr->Free(node->keys);
    node->keys = nullptr;
    node->vals = nullptr;
    node->capacity = node->count = 0;
}

uint64_t CXfsBTree::RecordKey(const Node& leaf, uint32_t i) const {
    if (m_kind == XfsTreeKind::BlockMap) return XfsDecodeExtent(leaf.keys[i], leaf.vals[i]).offset;
    return leaf.keys[i];
}

// Reads one block, checks it and decodes it to host order. The count is cleared first and set
// last, so a failed load leaves an empty node and not a half-filled one.
api::status_t CXfsBTree::Load(uint64_t pointer, Node* node) {
    api::ILog* log = m_superBlock->GetLog();
    node->count = 0;
    const bool longForm = m_kind == XfsTreeKind::BlockMap;
    uint64_t linear;
    if (longForm) {
        linear = m_superBlock->FsBlockToLinear(pointer);
    } else {
        if (pointer >= m_superBlock->BlocksPerGroup()) return API_ERR(log, api::ERR_INCONSISTENT);
        // Short-form pointers are relative to their group: with 1000 blocks per group, pointer 5
        // in group 2 is linear block 2005.
        linear = pointer + uint64_t{m_group} * m_superBlock->BlocksPerGroup();
    }
    // Needed for the short form as well, since the last group may be shorter than BlocksPerGroup.
    if (linear >= m_superBlock->GetTotalBlocks()) return API_ERR(log, api::ERR_INCONSISTENT);
    CUnixBlockPtr block;
    if (api::status_t st = block.Read(m_superBlock, linear)) return API_ERR(log, st);
    const uint8_t* p = block.Data();
    const uint32_t magic = api::GetBe32(p);
    bool v5;
    if (longForm && (magic == kMagicBmap || magic == kMagicBma3))
        v5 = magic == kMagicBma3;
    else if (!longForm && (magic == kMagicAbtb || magic == kMagicAb3b))
        v5 = magic == kMagicAb3b;
    else
        return API_ERR(log, api::ERR_INCONSISTENT);
    const uint32_t header = longForm ? (v5 ? 72 : 24) : (v5 ? 56 : 16);
    const uint16_t level = api::GetBe16(p + 4);
    const uint16_t count = api::GetBe16(p + 6);
    const uint32_t bs = m_superBlock->GetBlockSize();
    const uint32_t keySize = 8, ptrSize = longForm ? 8 : 4, recSize = longForm ? 16 : 8;
    // With 4096-byte blocks and the 56-byte header, a short-form leaf holds at most 4040 / 8 = 505
    // records and an inner node 4040 / 12 = 336 entries. The pointers of that node start 336 * 8 =
    // 2688 bytes after the header, however few keys are in use.
    const uint32_t max = level ? (bs - header) / (keySize + ptrSize) : (bs - header) / recSize;
    if (level > kMaxLevel || count > max) return API_ERR(log, api::ERR_INCONSISTENT);
    if (node->capacity < max) {
        FreeNode(node);
        node->keys = static_cast<uint64_t*>(m_memMgr->Alloc(uint64_t{max} * 16, 0));
        if (!node->keys) return API_ERR(log, api::ERR_NOMEMORY);
        node->vals = node->keys + max;
        node->capacity = max;
    }
    const uint8_t* e = p + header;
    for (uint32_t i = 0; i < count; ++i) {
        if (level == 0 && longForm) {
            node->keys[i] = api::GetBe64(e + i * 16);
            node->vals[i] = api::GetBe64(e + i * 16 + 8);
        } else if (level == 0) {
            node->keys[i] = api::GetBe32(e + i * 8);
            node->vals[i] = api::GetBe32(e + i * 8 + 4);
        } else {
            // Keys first (max of them), then the pointers.
            node->keys[i] = longForm ? api::GetBe64(e + i * 8) : api::GetBe32(e + i * 8);
            const uint8_t* ptrs = e + uint64_t{max} * keySize;
            node->vals[i] = longForm ? api::GetBe64(ptrs + i * 8) : api::GetBe32(ptrs + i * 4);
        }
    }
    node->level = level;
    node->count = count;
    if (log) log->Print(api::LOG_T, 6, "Node loaded: Depth=%d, Vcn=%llx, BlockPtr=%llx", int(level),
                        (unsigned long long)(count ? (level ? node->keys[0] : RecordKey(*node, 0)) : 0),
                        (unsigned long long)pointer);
    return api::OK;
}

// Must succeed before Lookup is called. It drops the cached leaf, which may belong to another tree
// or group. A negative expectedLevel accepts whatever level the top block has; a mismatch empties
// the top node, so Lookup refuses to run.
api::status_t CXfsBTree::Open(uint64_t topPointer, uint32_t group, int32_t expectedLevel) {
    m_group = group;
    m_topPointer = topPointer;
    m_leafValid = false;
    m_top.count = 0;
    if (api::status_t st = Load(topPointer, &m_top)) return st;
    if (expectedLevel >= 0 && m_top.level != expectedLevel) {
        m_top.count = 0;
        return API_ERR(m_superBlock->GetLog(), api::ERR_INCONSISTENT);
    }
    return api::OK;
}

// Finds the last record that starts at or below key, without checking that it reaches as far as
// key; that is left to the caller. With starts 10, 20 and 30, key 25 gives record 20 and next key
// 30.
void CXfsBTree::SearchLeaf(uint64_t key, XfsTreeRecord* record, uint64_t* nextKey) const {
    const Node& leaf = m_top.level == 0 ? m_top : m_leaf;
    *record = XfsTreeRecord{0, 0};
    *nextKey = 0;
    uint32_t lo = 0, hi = leaf.count; // first record whose start is above key
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (RecordKey(leaf, mid) <= key)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Key lies before the first record: the record stays zero and only the next start is reported.
    // A next key of 0 means that nothing follows.
    if (lo == 0) {
        *nextKey = leaf.count ? RecordKey(leaf, 0) : (m_top.level == 0 ? 0 : m_leafHigh);
        return;
    }
    *record = XfsTreeRecord{leaf.keys[lo - 1], leaf.vals[lo - 1]};
    *nextKey = lo < leaf.count ? RecordKey(leaf, lo) : (m_top.level == 0 ? 0 : m_leafHigh);
}

api::status_t CXfsBTree::Lookup(uint64_t key, XfsTreeRecord* record, uint64_t* nextKey) {
    if (!record || !nextKey || !m_top.count) return API_ERR(m_superBlock->GetLog(), api::ERR_INVALIDARG);
    // Keys inside the range of the cached leaf need no new descent, which makes ascending lookups
    // cheap. A high bound of 0 means the leaf is the last one and has no upper limit.
    if (m_top.level == 0 ||
        (m_leafValid && key >= m_leafLow && (m_leafHigh == 0 || key < m_leafHigh))) {
        SearchLeaf(key, record, nextKey);
        return api::OK;
    }
    // Cleared before m_leaf is overwritten, so a descent that fails cannot leave a stale range
    // over new contents.
    m_leafValid = false;
    const Node* node = &m_top;
    uint64_t low = 0, high = 0;
    for (;;) {
        uint32_t lo = 0, hi = node->count;
        while (lo < hi) {
            const uint32_t mid = (lo + hi) / 2;
            if (node->keys[mid] <= key)
                lo = mid + 1;
            else
                hi = mid;
        }
        const uint32_t i = lo ? lo - 1 : 0; // below every key: the first entry
        // The bounds narrow on the way down. When the last entry is chosen, high keeps the
        // parent's value: for key 150, top keys 0, 100, 200 give 100 to 200, and child keys 100,
        // 140 then raise only low, to 140.
        if (i + 1 < node->count) high = node->keys[i + 1];
        if (i) low = node->keys[i];
        const uint16_t childLevel = uint16_t(node->level - 1);
        // m_top is kept because each descent starts from it. The levels between share m_step, so
        // child may be the same node as node; childLevel is therefore worked out before Load
        // overwrites it.
        Node* child = childLevel == 0 ? &m_leaf : &m_step;
        if (api::status_t st = Load(node->vals[i], child)) return st;
        // Levels must step down one at a time: a loop or a wrong level is damage.
        if (child->level != childLevel) {
            child->count = 0;
            return API_ERR(m_superBlock->GetLog(), api::ERR_INCONSISTENT);
        }
        if (childLevel == 0) break;
        node = child;
    }
    m_leafValid = true;
    m_leafLow = low;
    m_leafHigh = high;
    SearchLeaf(key, record, nextKey);
    return api::OK;
}

} // namespace VORN::Xfs
