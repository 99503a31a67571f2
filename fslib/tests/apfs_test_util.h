// Helpers of the APFS tests: a builder of small synthetic containers (block size 4096) whose
// every structure a test can bend before mounting.
#pragma once
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "fslib/apfsnamehash.h"
#include "slice_device.h"
#include "unix_test_doubles.h"

namespace apfstest {

using Bytes = std::vector<uint8_t>;

using testsupport::SliceDevice;

inline void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint64_t Get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline Bytes U64s(std::initializer_list<uint64_t> words) {
    Bytes b(words.size() * 8);
    size_t i = 0;
    for (uint64_t w : words) Put64(b.data() + 8 * i++, w);
    return b;
}

struct Entry {
    Bytes key;
    Bytes value; // empty with ghost set: a ghost entry
    bool ghost = false;
};

inline constexpr uint32_t kBlock = 4096;

// A synthetic container. Layout (blocks): 0 main superblock, 1-4 checkpoint
// descriptor area, 10 checkpoint map, 11 space manager, 12 chunk-info
// block, 13 bitmap block, 20 container object map, 21 its tree, volumes
// from 100 on (superblock, object map, object-map tree, file-system root).
class Container {
public:
    explicit Container(uint64_t blocks = 1000) : dev(blocks * kBlock), total(blocks) {}

    unixtest::RamDevice dev;
    uint64_t total;
    uint64_t xid = 10;
    std::vector<std::string> volumes{"vol0"};
    uint32_t maxFs = 100;
    // Extra container object-map entries beyond the volumes.
    uint32_t extraMappings = 0;
    uint32_t volumeMapFlags = 0;
    uint32_t rootMapFlags = 0;
    uint16_t fsRootFlagsExtra = 0;
    // Space manager: used blocks (bit set), chunk-info block and free counts.
    std::vector<uint64_t> used{};
    uint32_t blocksPerChunk = 8 * kBlock;
    bool fullChunkInfo = false; // free count 0 (the chunk reads as all used)

    uint8_t* Block(uint64_t n) { return dev.data.data() + n * kBlock; }

    static void Header(uint8_t* b, uint64_t oid, uint64_t xid, uint32_t type, uint32_t subtype = 0) {
        Put64(b + 8, oid);
        Put64(b + 16, xid);
        Put32(b + 24, type);
        Put32(b + 28, subtype);
    }

    // A node: leaf when level is 0; fixed-size entries of the subtype when fixed.
    void Node(uint64_t n, uint64_t oid, bool root, uint16_t level, bool fixed, uint32_t subtype,
              const std::vector<Entry>& entries, uint16_t extraFlags = 0, uint64_t treeKeys = ~0ull) {
        uint8_t* b = Block(n);
        std::memset(b, 0, kBlock);
        Header(b, oid, xid, root ? 2 : 3, subtype);
        const uint16_t flags = uint16_t((root ? 1 : 0) | (level == 0 ? 2 : 0) | (fixed ? 4 : 0) | extraFlags);
        Put16(b + 32, flags);
        Put16(b + 34, level);
        Put32(b + 36, uint32_t(entries.size()));
        const uint32_t entrySize = fixed ? 4 : 8;
        const uint32_t toc = uint32_t(entries.size()) * entrySize;
        Put16(b + 40, 0);
        Put16(b + 42, uint16_t(toc));
        const uint32_t end = kBlock - (root ? 40 : 0);
        uint32_t keyAt = 0, valueAt = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            uint8_t* t = b + 56 + i * entrySize;
            std::memcpy(b + 56 + toc + keyAt, e.key.data(), e.key.size());
            uint16_t valueOffset = 0xFFFF;
            if (!e.ghost) {
                valueAt += uint32_t(e.value.size());
                std::memcpy(b + end - valueAt, e.value.data(), e.value.size());
                valueOffset = uint16_t(valueAt);
            }
            if (fixed) {
                Put16(t, uint16_t(keyAt));
                Put16(t + 2, valueOffset);
            } else {
                Put16(t, uint16_t(keyAt));
                Put16(t + 2, uint16_t(e.key.size()));
                Put16(t + 4, valueOffset);
                Put16(t + 6, uint16_t(e.value.size()));
            }
            keyAt += uint32_t(e.key.size());
        }
        if (root) {
            Put32(b + kBlock - 40 + 4, kBlock);
            Put64(b + kBlock - 16, treeKeys == ~0ull ? entries.size() : treeKeys);
        }
    }

    static Entry OmapEntry(uint64_t oid, uint64_t xid, uint32_t flags, uint32_t size, uint64_t paddr) {
        Bytes v(16);
        Put32(v.data(), flags);
        Put32(v.data() + 4, size);
        Put64(v.data() + 8, paddr);
        return Entry{U64s({oid, xid}), v};
    }

    void OmapObject(uint64_t n, uint64_t tree) {
        uint8_t* b = Block(n);
        std::memset(b, 0, kBlock);
        Header(b, n, xid, 0x0B);
        Put64(b + 48, tree);
    }

    // An inode record value of a directory or file.
    static Bytes InodeValue(uint64_t parent, uint16_t mode, uint64_t size = 0) {
        Bytes v(92 + 4 + 4 + 16, 0);
        Put64(v.data(), parent);
        Put64(v.data() + 8, 2);
        Put64(v.data() + 24, 1600000000ull * 1000000000ull);
        Put32(v.data() + 56, 1);
        Put16(v.data() + 80, mode);
        Put16(v.data() + 92, 1);    // one extended field
        Put16(v.data() + 94, 20);
        v[96] = 8;                  // data stream
        v[97] = 0x20;
        Put16(v.data() + 98, 16);
        Put64(v.data() + 100, size);
        Put64(v.data() + 108, (size + kBlock - 1) / kBlock * kBlock);
        return v;
    }
    static Bytes DrecKey(uint64_t parent, const std::string& name) {
        Bytes k(12 + name.size() + 1, 0);
        Put64(k.data(), 9ull << 60 | parent);
        // The hash of a case-insensitive volume (the synthetic volumes are).
        const uint32_t hash = VORN::apfs::ApfsNameHash22(reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                                                         false, nullptr);
        Put32(k.data() + 8, hash << 10 | uint32_t(name.size() + 1));
        std::memcpy(k.data() + 12, name.data(), name.size());
        return k;
    }

    void Superblock(uint8_t* b, uint64_t oid, uint64_t sbXid, uint64_t nextXid) {
        std::memset(b, 0, kBlock);
        Header(b, oid, sbXid, 1);
        std::memcpy(b + 32, "NXSB", 4);
        Put32(b + 36, kBlock);
        Put64(b + 40, total);
        for (int i = 0; i < 16; ++i) b[72 + i] = uint8_t(0xC0 + i);
        Put64(b + 96, nextXid);
        Put32(b + 104, 4);  // descriptor blocks
        Put64(b + 112, 1);  // descriptor base
        Put32(b + 128, 1);  // next: the map of the following checkpoint
        Put32(b + 136, 0);  // index of this checkpoint's map
        Put64(b + 160, 20);
        Put32(b + 180, maxFs);
        for (size_t i = 0; i < volumes.size(); ++i) Put64(b + 184 + 8 * i, 1026 + i);
    }

    // Writes every structure.
    void Build() {
        std::fill(dev.data.begin(), dev.data.end(), 0);
        // One checkpoint: map at 1, superblock at 2; the main copy names it.
        Superblock(Block(0), 1, xid, xid + 1);
        Superblock(Block(2), 1, xid, xid + 1);
        uint8_t* map = Block(1);
        Header(map, 1, xid, 0x0C);
        Put32(map + 36, 1);
        Put32(map + 40, 5);       // space manager
        Put64(map + 40 + 32, 11);
        // Space manager with one chunk-info block listed in the address table.
        uint8_t* sm = Block(11);
        Header(sm, 0x400, xid, 5);
        Put32(sm + 32, kBlock);
        Put32(sm + 36, blocksPerChunk);
        Put32(sm + 40, 126);
        Put32(sm + 44, 1);
        const uint64_t chunks = (total + 8 * kBlock - 1) / (8 * kBlock);
        Put64(sm + 48, total);
        Put64(sm + 56, chunks);
        Put64(sm + 72, total - used.size());
        Put32(sm + 64, 1);
        Put32(sm + 68, 0);
        Put32(sm + 80, 0x200);
        Put64(sm + 0x200, 12);
        uint8_t* cib = Block(12);
        Header(cib, 12, xid, 7);
        Put32(cib + 36, uint32_t(chunks));
        for (uint64_t c = 0; c < chunks; ++c) {
            uint8_t* ci = cib + 40 + 32 * c;
            const uint64_t first = c * 8 * kBlock;
            const uint64_t count = std::min<uint64_t>(8 * kBlock, total - first);
            uint64_t usedHere = 0;
            for (uint64_t u : used) usedHere += u >= first && u < first + count;
            Put32(ci + 16, uint32_t(count));
            Put32(ci + 20, fullChunkInfo ? 0 : uint32_t(count - usedHere));
            Put64(ci + 24, 13 + c);
            for (uint64_t u : used)
                if (u >= first && u < first + count) Block(13 + c)[(u - first) / 8] |= uint8_t(1u << ((u - first) % 8));
        }
        // Container object map: one mapping per volume, plus extras.
        OmapObject(20, 21);
        std::vector<Entry> mappings;
        for (size_t i = 0; i < volumes.size(); ++i)
            mappings.push_back(OmapEntry(1026 + i, xid, volumeMapFlags, kBlock, 100 + 10 * i));
        for (uint32_t i = 0; i < extraMappings; ++i) mappings.push_back(OmapEntry(5000 + i, xid, 0, kBlock, 30));
        // Up to 100 mappings fit a leaf; more go to leaves under an index root.
        if (mappings.size() <= 100) {
            Node(21, 21, true, 0, true, 0x0B, mappings);
        } else {
            std::vector<Entry> index;
            for (size_t first = 0, leaf = 22; first < mappings.size(); first += 100, ++leaf) {
                const size_t end = std::min(mappings.size(), first + 100);
                Node(leaf, leaf, false, 0, true, 0x0B, {mappings.begin() + first, mappings.begin() + end});
                index.push_back(Entry{mappings[first].key, U64s({leaf})});
            }
            Node(21, 21, true, 1, false, 0x0B, index, 0, mappings.size());
        }
        for (size_t i = 0; i < volumes.size(); ++i) Volume(i);
    }

    void Volume(size_t i) {
        const uint64_t at = 100 + 10 * i;
        uint8_t* v = Block(at);
        Header(v, 1026 + i, xid, 13);
        std::memcpy(v + 32, "APSB", 4);
        Put32(v + 36, uint32_t(i));
        Put64(v + 88, 5 + i);         // blocks used
        Put64(v + 128, at + 1);       // object map
        Put64(v + 136, 1026);         // root tree (virtual)
        Put64(v + 184, 3);
        Put64(v + 192, 2);
        std::memcpy(v + 704, volumes[i].data(), volumes[i].size());
        OmapObject(at + 1, at + 2);
        Node(at + 2, at + 2, true, 0, true, 0x0B, {OmapEntry(1026, xid, rootMapFlags, kBlock, at + 3)});
        Node(at + 3, 1026, true, 0, false, 0x0E,
             {Entry{U64s({3ull << 60 | 2}), InodeValue(1, 040755)},
              Entry{DrecKey(2, "hello.txt"), U64s({16, 0, 0x8})},
              Entry{U64s({3ull << 60 | 16}), InodeValue(2, 0100644, 5)}},
             fsRootFlagsExtra);
    }
};

} // namespace apfstest
