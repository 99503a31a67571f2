// The HFS+ checker's operations on one B-tree: the open that corrects
// header fields, the node-by-node verification, the map repair and the
// erasing of unused nodes, and the read helpers of the catalog checks.
#pragma once
#include <cstdint>
#include "api/message.h"
#include "fslib/bitmap.h"
#include "fslib/chkhfs.h"
#include "fslib/hfstree.h"
#include "fslib/spbitmap.h"

namespace VORN {

// The checker's operations on one tree (the engine's own members are used).
class CHfsTreeChecker {
public:
    // Reads the header like Open, correcting what can be corrected in memory.
    static api::status_t CheckOpen(CTreeHfs* tree, api::IMessage* sink, const HfsForkData* fork);
    // Walks every node; problems go to the verdict and the sink.
    static api::status_t Verify(CTreeHfs* tree, api::IMessage* sink, CSpBitmap* nodes, HfsLeafCallback callback,
                                void* context, bool verbose, HfsTreeVerdict* verdict, CHfsCheckArray<uint32_t>* unused);
    // Folders (and directory links, outside dirLinkFolderId) in a folder;
    // ERR_NOFILEEXISTS when the folder has no thread.
    static api::status_t CountSubfolders(CTreeHfs* tree, uint32_t folderId, uint32_t dirLinkFolderId,
                                         uint32_t* count);
    // The tree's first leaf record into the path, copied out as Search does.
    static api::status_t GetFirstRecord(CTreeHfs* tree, void* record, uint32_t size, uint32_t* length, void* key,
                                        uint32_t keySize, uint32_t* keyLength, HfsTreePath* path);
    // Every file record of the catalog in node order, in host order.
    static api::status_t ScanCatalogFiles(CTreeHfs* tree, api::IMessage* sink,
                                          void (*callback)(const HfsCatalogFile* file, void* context), void* context);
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

} // namespace VORN
