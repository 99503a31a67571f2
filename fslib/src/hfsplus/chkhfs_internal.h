// Internals shared by the files of the HFS+ checker: the B-tree checks that
// work inside CTreeHfs, and the message helpers.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/bitmap.h"
#include "fslib/chkhfs.h"
#include "fslib/hfstree.h"

namespace VORN {

// Every checker message goes to the sink at level 1.
#define HFS_CHECK_MSG(sink, ...) ((sink) ? (void)(sink)->Print(1, __VA_ARGS__) : (void)0)

inline bool HfsCheckBreak(api::IMessage* sink) { return sink && sink->IsBreak(0); }
inline void HfsCheckAdvance(api::IMessage* sink, uint64_t amount) {
    if (sink) sink->AddPos(&amount);
}

// The checker's operations on one tree (the engine's own members are used).
class CHfsTreeChecker {
public:
    // Reads the header like Open, correcting what can be corrected in memory.
    static api::status_t CheckOpen(CTreeHfs* tree, api::IMessage* sink, const HfsForkData* fork);
    // Walks every node; problems go to the verdict and the sink.
    static api::status_t Verify(CTreeHfs* tree, api::IMessage* sink, CSpBitmap* nodes, HfsLeafCallback callback,
                                void* context, bool verbose, HfsTreeVerdict* verdict, CHfsCheckArray<uint32_t>* unused);
    static api::status_t RepairMap(CTreeHfs* tree, IBitmap* nodes, api::IMessage* sink);
    static api::status_t EraseNodes(CTreeHfs* tree, const CHfsCheckArray<uint32_t>* unused, api::IMessage* sink);
    static void SetHeaderDirty(CTreeHfs* tree) { tree->m_headerDirty = true; }
    static api::status_t FlushNodes(CTreeHfs* tree);
    // A header about to be written goes with reserved1 zero.
    static api::status_t ClearReserved(CTreeHfs* tree);
    static void KeyFromDisk(CTreeHfs* tree, void* host, const void* disk) { tree->m_conv.keyFromDisk(host, disk); }
    static api::status_t CheckTable(const CTreeHfs* tree, const HfsNode* node) { return tree->CheckTable(node); }
    static CRunList* Runs(CTreeHfs* tree) { return &tree->m_runs; }
    static uint32_t NodeShift(const CTreeHfs* tree) { return tree->m_nodeShift; }
};

inline const char* HfsTreeLabel(uint32_t fileId) {
    return fileId == HFS_ID_EXTENTS ? "extents tree" : fileId == HFS_ID_CATALOG ? "catalog tree" : "extended attribute tree";
}

} // namespace VORN
