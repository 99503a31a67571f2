// XFS extended attributes.
#include "api/byteorder.h"
#include "xfsattr.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "xfsbe.h"

namespace VORN::Xfs {

namespace {
// The local bit says where the value is stored; the other two select the name prefix, so Prefix
// masks the local bit out first.
constexpr uint8_t kFlagLocal = 0x1, kFlagTrusted = 0x2, kFlagSecure = 0x4;
// The magics ending in 3 select the longer version 5 headers, which move the entry count and the
// entries.
constexpr uint16_t kMagicLeaf = 0xFBEE, kMagicLeaf3 = 0x3BEE, kMagicNode = 0xFEBE, kMagicNode3 = 0x3EBE;
constexpr uint32_t kMagicRemote = 0x5841524D; // "XARM"
constexpr uint32_t kRemoteHeader = 56;
// Bounds the walk in ScanLeaves, so links that form a cycle end in ERR_INCONSISTENT instead of
// looping forever.
constexpr uint32_t kMaxBlocksWalked = 1u << 20;
} // namespace

CXfsAttrEnumerator::~CXfsAttrEnumerator() {
    if (m_block) m_memMgr->Free(m_block);
    if (m_scratch) m_memMgr->Free(m_scratch);
    m_block = m_scratch = nullptr;
}

const char* CXfsAttrEnumerator::Prefix(uint8_t flags) {
    // Only the three namespaces are presented; other bits mark internal or
    // half-written entries, which are not attributes of the file.
    switch (flags & ~kFlagLocal) {
    case 0: return "user.";
    case kFlagTrusted: return "trusted.";
    case kFlagSecure: return "security.";
    // Both namespace bits together (0x6) match no case and land here too; Visit skips such an
    // entry without an error.
    default: return nullptr;
    }
}

// Resets the state of the previous run and, for a get, splits the name at its first dot:
// "user.mime_type" gives the prefix "user." (5 bytes) and the part "mime_type" (9 bytes). Both are
// pointers into the caller's name, which must stay valid until Run returns.
api::status_t CXfsAttrEnumerator::Start(const char* name, uint64_t nameLength, void* buffer, uint64_t size) {
    api::ILog* log = m_inode->GetLog();
    // A null buffer with size 0 is accepted, which lets a caller ask for the needed size.
    if (!buffer && size) return API_ERR(log, api::ERR_INVALIDARG);
    m_buffer = static_cast<uint8_t*>(buffer);
    m_size = buffer ? size : 0;
    m_produced = m_needed = 0;
    m_found = false;
    m_list = !name || nameLength == 0;
    if (!m_list) {
        const void* dot = std::memchr(name, '.', nameLength);
        if (!dot) return API_ERR(log, api::ERR_INVALIDARG);
        m_prefix = name;
        m_prefixLength = uint64_t(static_cast<const char*>(dot) - name) + 1;
        // A bare prefix such as "user." names no attribute.
        if (m_prefixLength == nameLength) return API_ERR(log, api::ERR_INVALIDARG);
        m_part = reinterpret_cast<const uint8_t*>(name) + m_prefixLength;
        m_partLength = nameLength - m_prefixLength;
        // Only the part after the dot is hashed, because on disk the namespace is held in flag
        // bits and not in the name.
        m_hash = XfsNameHashRaw(m_part, m_partLength);
    }
    return api::OK;
}

// Called by both scanners for each entry they accept. A list appends the name and goes on; a get
// ignores entries until prefix and name both match, then delivers the value.
api::status_t CXfsAttrEnumerator::Visit(const Entry& e) {
    const char* prefix = Prefix(e.flags);
    if (!prefix) return api::OK;
    const uint64_t prefixLength = std::strlen(prefix);
    if (m_list) {
        // Names are written back to back, each with a NUL: "user." plus "ab" takes 5 + 2 + 1 = 8
        // bytes.
        const uint64_t length = prefixLength + e.nameLength + 1;
        // The needed size keeps growing after the buffer is full, so Run can report the total. As
        // it never shrinks, no later, shorter name is written after one that did not fit.
        m_needed += length;
        if (m_needed <= m_size) {
            std::memcpy(m_buffer + m_produced, prefix, prefixLength);
            std::memcpy(m_buffer + m_produced + prefixLength, e.name, e.nameLength);
            m_buffer[m_produced + length - 1] = 0;
            m_produced += length;
        }
        m_found = true;
        return api::OK;
    }
    if (prefixLength != m_prefixLength || std::memcmp(prefix, m_prefix, prefixLength) != 0 ||
        e.nameLength != m_partLength || std::memcmp(e.name, m_part, m_partLength) != 0)
        return api::OK;
    m_found = true;
    // Set before the size check, so that ERR_MOREDATA comes with the size the caller has to
    // provide.
    m_produced = e.valueLength;
    if (e.valueLength > m_size) return api::ERR_MOREDATA;
    if (e.value) {
        std::memcpy(m_buffer, e.value, e.valueLength);
        return api::OK;
    }
    return ReadRemote(e, m_buffer);
}

api::status_t CXfsAttrEnumerator::ReadBlock(uint64_t block, uint8_t* out) {
    uint64_t read = 0;
    if (api::status_t st = m_inode->ReadAttrBlocks(block, out, 1, &read)) return API_ERR(m_inode->GetLog(), st);
    return api::OK;
}

// Collects a value from consecutive attribute-fork blocks starting at valueBlock. The caller must
// have checked that out holds valueLength bytes, as Visit does. With 4096-byte blocks, a 5000-byte
// value is read as 4096 + 904 bytes, or as 4040 + 960 when each block starts with a 56-byte
// header.
api::status_t CXfsAttrEnumerator::ReadRemote(const Entry& e, uint8_t* out) {
    api::ILog* log = m_inode->GetLog();
    const uint32_t bs = m_inode->Sb()->GetBlockSize();
    if (!m_scratch) m_scratch = static_cast<uint8_t*>(m_memMgr->Alloc(bs, 0));
    if (!m_scratch) return API_ERR(log, api::ERR_NOMEMORY);
    const bool headers = m_inode->Sb()->Version() >= 5;
    uint64_t have = 0;
    for (uint64_t block = e.valueBlock; have < e.valueLength; ++block) {
        if (api::status_t st = ReadBlock(block, m_scratch)) return st;
        uint64_t n;
        const uint8_t* from;
        if (headers) {
            if (api::GetBe32(m_scratch) != kMagicRemote) return API_ERR(log, api::ERR_INCONSISTENT);
            n = api::GetBe32(m_scratch + 8);
            // A zero length would make the loop stop advancing through the value, and one above
            // the remainder would write past the end of out.
            if (n == 0 || n > bs - kRemoteHeader || n > e.valueLength - have) return API_ERR(log, api::ERR_INCONSISTENT);
            from = m_scratch + kRemoteHeader;
        } else {
            n = std::min<uint64_t>(bs, e.valueLength - have);
            from = m_scratch;
        }
        std::memcpy(out + have, from, n);
        have += n;
    }
    return api::OK;
}

// The short form starts with a 4-byte header: a 16-bit total size, then the entry count in byte 2.
// The entries follow without padding, each as name length, value length, flags, name and value.
api::status_t CXfsAttrEnumerator::ScanShortForm() {
    const uint8_t* fork = m_inode->AttrFork();
    const uint32_t forkSize = m_inode->AttrForkSize();
    if (forkSize < 4) return API_ERR(m_inode->GetLog(), api::ERR_INCONSISTENT);
    // The stored total is capped by the real fork size, so the checks below hold even if it is too
    // large.
    const uint32_t total = std::min<uint32_t>(api::GetBe16(fork), forkSize);
    const uint8_t count = fork[2];
    uint32_t at = 4;
    for (uint8_t i = 0; i < count; ++i) {
        if (at + 3 > total) break;
        const uint8_t* p = fork + at;
        Entry e{p[2], p + 3, p[0], p + 3 + p[0], p[1], 0};
        // A 4-byte name with a 10-byte value takes 3 + 4 + 10 = 17 bytes, and the next entry
        // starts right after it.
        const uint32_t size = 3u + p[0] + p[1];
        if (at + size > total) break; // the entry leaves the fork
        if (api::status_t st = Visit(e)) return st;
        if (m_found && !m_list) return api::OK;
        at += size;
    }
    return api::OK;
}

api::status_t CXfsAttrEnumerator::ScanLeaf(const uint8_t* block, bool v5) {
    const uint32_t bs = m_inode->Sb()->GetBlockSize();
    const uint32_t header = v5 ? 80 : 32;
    const uint16_t count = api::GetBe16(block + (v5 ? 56 : 12));
    // Keeps the whole entry table inside the block before it is read. With 4096-byte blocks and
    // the 80-byte header, at most 502 entries pass.
    if (uint64_t{count} * 8 + header > bs) return API_ERR(m_inode->GetLog(), api::ERR_INCONSISTENT);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* le = block + header + i * 8;
        // The hash only filters. Different names can share one, so Visit still compares the full
        // name.
        if (!m_list && api::GetBe32(le) != m_hash) continue;
        const uint32_t at = api::GetBe16(le + 4);
        const uint8_t flags = le[6];
        Entry e{};
        e.flags = flags;
        // A local entry holds a 16-bit value length, an 8-bit name length, the name and the value.
        // An entry that would leave the block is skipped, and the rest of the leaf is still
        // scanned.
        if (flags & kFlagLocal) {
            if (uint64_t{at} + 3 > bs) continue;
            e.valueLength = api::GetBe16(block + at);
            e.nameLength = block[at + 2];
            e.name = block + at + 3;
            e.value = e.name + e.nameLength;
            if (uint64_t{at} + 3 + e.nameLength + e.valueLength > bs) continue;
        } else {
            // A remote entry has 9 fixed bytes before its name: value block, value length and name
            // length. e.value stays null, which is what makes Visit call ReadRemote.
            if (uint64_t{at} + 9 > bs) continue;
            e.valueBlock = api::GetBe32(block + at);
            e.valueLength = api::GetBe32(block + at + 4);
            e.nameLength = block[at + 8];
            e.name = block + at + 9;
            if (uint64_t{at} + 9 + e.nameLength > bs) continue;
        }
        if (api::status_t st = Visit(e)) return st;
        if (m_found && !m_list) return api::OK;
    }
    return api::OK;
}

// One loop serves both the descent and the walk along the leaves. A get takes the same path as a
// list and does not use the hashes in the node blocks to choose a child.
api::status_t CXfsAttrEnumerator::ScanLeaves() {
    api::ILog* log = m_inode->GetLog();
    const uint32_t bs = m_inode->Sb()->GetBlockSize();
    if (!m_block) m_block = static_cast<uint8_t*>(m_memMgr->Alloc(bs, 0));
    if (!m_block) return API_ERR(log, api::ERR_NOMEMORY);
    uint64_t block = 0;
    // From block 0 down the first entries of node blocks to the leftmost
    // leaf, then along the leaves' forward links: every leaf is seen.
    for (uint32_t walked = 0; walked < kMaxBlocksWalked; ++walked) {
        if (api::status_t st = ReadBlock(block, m_block)) return st;
        const uint16_t magic = api::GetBe16(m_block + 8);
        if (magic == kMagicNode || magic == kMagicNode3) {
            const bool v5 = magic == kMagicNode3;
            // A node without entries counts as an empty tree; Run then answers ERR_NOFILEEXISTS.
            if (api::GetBe16(m_block + (v5 ? 56 : 12)) == 0) return api::OK;
            // A node entry is a 4-byte hash followed by a 4-byte child block, so the + 4 steps
            // over the hash.
            const uint32_t child = api::GetBe32(m_block + (v5 ? 64 : 16) + 4);
            if (child == block) return API_ERR(log, api::ERR_INCONSISTENT);
            block = child;
            continue;
        }
        if (magic != kMagicLeaf && magic != kMagicLeaf3) return API_ERR(log, api::ERR_INCONSISTENT);
        if (api::status_t st = ScanLeaf(m_block, magic == kMagicLeaf3)) return st;
        if (m_found && !m_list) return api::OK;
        const uint32_t forward = api::GetBe32(m_block);
        // Block 0 is where the tree starts, so it cannot be a right-hand neighbour and 0 can mark
        // the end of the chain.
        if (forward == 0 || forward == block) return api::OK;
        block = forward;
    }
    return API_ERR(log, api::ERR_INCONSISTENT);
}

api::status_t CXfsAttrEnumerator::Run(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                                      uint64_t* produced) {
    if (produced) *produced = 0;
    if (api::status_t st = Start(name, nameLength, buffer, size)) return st;
    // Format 1 is the short form held in the inode; the other formats go through fork blocks.
    api::status_t st = m_inode->AttrFormat() == 1 ? ScanShortForm() : ScanLeaves();
    if (st == api::OK || st == api::ERR_MOREDATA) {
        if (produced) *produced = m_list ? (m_needed > m_size ? m_needed : m_produced) : m_produced;
        // If two names need 8 and 12 bytes and the buffer has 10, only the first is written, and
        // the caller gets ERR_MOREDATA with 20.
        if (st == api::OK && m_list && m_needed > m_size) st = api::ERR_MOREDATA;
        // This also covers a list that met no presentable entry, so an empty list is reported as
        // ERR_NOFILEEXISTS and not as OK.
        if (st == api::OK && !m_found) st = api::ERR_NOFILEEXISTS;
    }
    return st;
}

// --- the inode's entry points ------------------------------------------------------------------

namespace {
bool HasAttributes(CXfsInode* inode) {
    if (!inode->AttrFork()) return false;
    // Format 2 with no extents is a fork that exists but has no blocks, so there is no block 0 to
    // read.
    return !(inode->AttrFormat() == 2 && inode->AttrExtents() == 0);
}
} // namespace

} // namespace VORN::Xfs

namespace VORN::Xfs {

// Creates the enumerator on first use and keeps it in the inode's slot, so later calls reuse its
// block buffers. It also holds the state of the current run, so two runs on the same inode must
// not overlap.
static api::status_t AttrEnumerator(CXfsInode* inode, api::IMemoryManager* mm, CXfsAttrEnumerator** slot) {
    if (*slot) return api::OK;
    const uint8_t format = inode->AttrFormat();
    if (format < 1 || format > 3) return API_ERR(inode->GetLog(), api::ERR_NOMEMORY);
    *slot = CXfsAttrEnumerator::New<CXfsAttrEnumerator>(mm, inode);
    return *slot ? api::OK : API_ERR(inode->GetLog(), api::ERR_NOMEMORY);
}

api::status_t CXfsInode::ListEa(void* buffer, uint64_t size, uint64_t* used) {
    if (used) *used = 0;
    if (!HasAttributes(this)) return api::ERR_NOFILEEXISTS;
    if (api::status_t st = AttrEnumerator(this, m_memMgr, &m_attrEnum)) return st;
    return m_attrEnum->Run(nullptr, 0, buffer, size, used);
}

api::status_t CXfsInode::GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                               uint64_t* outSize) {
    if (outSize) *outSize = 0;
    if (!name || nameLength == 0) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    // Tested before HasAttributes, so a name without a namespace is an invalid argument even on an
    // inode that has no attributes.
    if (!std::memchr(name, '.', nameLength)) return API_ERR(GetLog(), api::ERR_INVALIDARG);
    if (!HasAttributes(this)) return api::ERR_NOFILEEXISTS;
    if (api::status_t st = AttrEnumerator(this, m_memMgr, &m_attrEnum)) return st;
    return m_attrEnum->Run(name, nameLength, buffer, size, outSize);
}

} // namespace VORN::Xfs
