// Internals shared by the files of the HFS+ checker: the B-tree checks that
// work inside CTreeHfs, and the message helpers.
#pragma once
#include <cstdint>
#include "api/byteorder.h"
#include "api/message.h"
#include "fslib/bitmap.h"
#include "fslib/chkhfs.h"
#include "fslib/chkhfstree.h"
#include "fslib/hfstree.h"

namespace VORN {

// Every checker message goes to the sink at level 1.
#define HFS_CHECK_MSG(sink, ...) ((sink) ? (void)(sink)->Print(1, __VA_ARGS__) : (void)0)

inline bool HfsCheckBreak(api::IMessage* sink) { return sink && sink->IsBreak(0); }
inline void HfsCheckAdvance(api::IMessage* sink, uint64_t amount) {
    if (sink) sink->AddPos(&amount);
}

// UTF-16 units (the BMP) as terminated UTF-8 text for messages.
inline void HfsUnitsToText(const uint16_t* units, uint32_t count, char* out, uint32_t size) {
    uint32_t at = 0;
    for (uint32_t i = 0; i < count && at + 4 < size; i++) {
        const uint16_t c = units[i];
        if (c < 0x80) {
            out[at++] = char(c);
        } else if (c < 0x800) {
            out[at++] = char(0xC0 | (c >> 6));
            out[at++] = char(0x80 | (c & 0x3F));
        } else {
            out[at++] = char(0xE0 | (c >> 12));
            out[at++] = char(0x80 | ((c >> 6) & 0x3F));
            out[at++] = char(0x80 | (c & 0x3F));
        }
    }
    if (size) out[at < size ? at : size - 1] = 0;
}

// Every leaf record along the leaf chain of a verified tree, in key order.
template <class Fn>
api::status_t HfsForEachLeafRecord(CTreeHfs* tree, api::IMessage* sink, Fn fn) {
    if (!tree || !tree->treeDepth()) return api::OK;
    uint32_t number = tree->firstLeafNode();
    for (uint32_t steps = 0; number && steps <= tree->totalNodes(); steps++) {
        HfsNode* n = nullptr;
        if (api::status_t st = tree->GetNode(number, false, &n)) return st;
        api::status_t st = int8_t(n->data[8]) == HFS_NODE_LEAF ? CHfsTreeChecker::CheckTable(tree, n)
                                                               : api::ERR_INCONSISTENT;
        const uint32_t count = api::GetBe16(n->data + 10);
        for (uint32_t i = 0; i < count && !st; i++) {
            HfsRecordRef ref;
            st = tree->GetRecordRef(n, i, &ref);
            if (!st) st = fn(ref);
        }
        number = api::GetBe32(n->data);
        tree->ReleaseNode(n);
        if (st) return st;
        if (HfsCheckBreak(sink)) return api::ERR_USERBREAK;
        if (tree->stats().cached > 100) (void)CHfsTreeChecker::FlushNodes(tree);
    }
    return api::OK;
}

inline const char* HfsTreeLabel(uint32_t fileId) {
    return fileId == HFS_ID_EXTENTS ? "extents tree" : fileId == HFS_ID_CATALOG ? "catalog tree" : "extended attribute tree";
}

} // namespace VORN
