// Canonical Huffman decode tables shared by the LZX and Xpress decoders.
// A first-level table of 2^tableBits entries holds (symbol << 4) | length for
// codes up to tableBits long; an entry with length 0 and a non-zero value is
// the node (value >> 4) of a binary tree that decodes the rest of a longer
// code bit by bit. Tree slots hold 0x8000 | symbol for a leaf, the next node
// otherwise, and 0 where no code goes.
#pragma once
#include <cstdint>
#include <cstring>

namespace VORN::huffman {

enum class Build { Ok, Empty, Incomplete, Oversubscribed, NoRoom };

// Codes are assigned by increasing length, then by increasing symbol.
// treeNodes is the number of node pairs in tree.
inline Build BuildTable(const uint8_t* lens, uint32_t count, uint32_t tableBits, uint32_t maxLen, uint16_t* table,
                        uint16_t* tree, uint32_t treeNodes) {
    uint32_t perLen[17] = {};
    for (uint32_t i = 0; i < count; ++i) {
        if (lens[i] > maxLen) return Build::Oversubscribed;
        ++perLen[lens[i]];
    }
    std::memset(table, 0, sizeof(uint16_t) << tableBits);
    int64_t left = 1;
    uint32_t total = 0;
    for (uint32_t l = 1; l <= maxLen; ++l) {
        left = 2 * left - perLen[l];
        if (left < 0) return Build::Oversubscribed;
        total += perLen[l];
    }
    if (total == 0) return Build::Empty;
    if (left > 0) return Build::Incomplete;

    uint32_t next[17];
    uint32_t code = 0;
    for (uint32_t l = 1; l <= maxLen; ++l) {
        next[l] = code;
        code = (code + perLen[l]) << 1;
    }
    uint32_t nodes = 0;
    for (uint32_t sym = 0; sym < count; ++sym) {
        const uint32_t l = lens[sym];
        if (!l) continue;
        const uint32_t c = next[l]++;
        if (l <= tableBits) {
            const uint32_t shift = tableBits - l;
            const uint16_t e = uint16_t(sym << 4 | l);
            uint16_t* p = table + (c << shift);
            for (uint32_t k = 0; k < (1u << shift); ++k) p[k] = e;
            continue;
        }
        uint16_t& first = table[c >> (l - tableBits)];
        if (!first) {
            if (nodes == treeNodes) return Build::NoRoom;
            ++nodes;
            tree[2 * nodes - 2] = tree[2 * nodes - 1] = 0;
            first = uint16_t(nodes << 4);
        }
        uint32_t node = first >> 4;
        for (int b = int(l - tableBits) - 1; b >= 0; --b) {
            uint16_t& slot = tree[2 * node - 2 + ((c >> b) & 1)];
            if (b == 0) {
                slot = uint16_t(0x8000 | sym);
                break;
            }
            if (!slot) {
                if (nodes == treeNodes) return Build::NoRoom;
                ++nodes;
                tree[2 * nodes - 2] = tree[2 * nodes - 1] = 0;
                slot = uint16_t(nodes);
            }
            node = slot;
        }
    }
    return Build::Ok;
}

// Decodes one symbol from the top bits of a left-aligned 32-bit buffer that
// holds at least the longest code. Sets *len to the code's length; -1 when
// no code matches.
inline int32_t Decode(uint32_t bits, uint32_t tableBits, const uint16_t* table, const uint16_t* tree, uint32_t* len) {
    const uint16_t e = table[bits >> (32 - tableBits)];
    if (e & 0xF) {
        *len = e & 0xF;
        return e >> 4;
    }
    uint32_t node = e >> 4;
    if (!node) return -1;
    for (uint32_t depth = tableBits; depth < 32; ++depth) {
        const uint16_t v = tree[2 * node - 2 + ((bits >> (31 - depth)) & 1)];
        if (v & 0x8000) {
            *len = depth + 1;
            return v & 0x7FFF;
        }
        if (!v) return -1;
        node = v;
    }
    return -1;
}

} // namespace VORN::huffman
