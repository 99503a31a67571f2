// Deleting an empty ReFS v1 directory: its link, its object-table row and
// every page of its tables, in one step of the caller's operation.
#include <cstring>
#include "fslib/refs1allocator.h"
#include "fslib/refs1checkpoint.h"
#include "fslib/refs1container.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1objnode.h"
#include "fslib/refs1objtable.h"
#include "fslib/refs1volume.h"
#include "fslib/refsstatus.h"

namespace VORN {

// The attribute tables in the directory table's rows are walked too; their
// own rows are not (the row flags of those chunked tables mean other things,
// and the stream tables they may hold belong to files, of which an empty
// directory has none).
api::status_t CRefsNode1::CollectTablePages(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint32_t depth,
                                            std::vector<uint64_t>* pages) {
    std::vector<std::vector<uint8_t>> rows;
    if (api::status_t st = table->CollectPages(ctx, pages, depth ? nullptr : &rows)) return st;
    uint8_t self[4];
    RefsBuildEntryKey1(REFS1_ROW_SELF, 0, nullptr, 0, self);
    CmsMetadata1* md = volume->Metadata();
    for (const std::vector<uint8_t>& key : rows) {
        // The open attribute table stands for its row: a second table on
        // the same row would take its cached nodes over.
        if (table == children && key.size() == sizeof(self) && std::memcmp(key.data(), self, sizeof(self)) == 0) {
            if (api::status_t st = CollectTablePages(ctx, attributes, depth + 1, pages)) return st;
            continue;
        }
        CmsBPlusTable1* nested = nullptr;
        api::status_t st =
            md->OpenEmbeddedTable(ctx, table, key.data(), uint32_t(key.size()), true, false, &nested);
        if (!st) st = CollectTablePages(ctx, nested, depth + 1, pages);
        if (nested) {
            md->Cache().DropPages(nested, false);
            nested->Release();
        }
        if (st) return st;
    }
    return api::OK;
}

api::status_t CRefsNode1::DeleteDirectory(CmsTrCtx1* ctx) {
    CmsMetadata1* md = volume->Metadata();
    if (!md || !IsDirectory() || !parent || !parent->children || !nameKey || !children || !attributes)
        return api::ERR_INVALIDARG;
    auto* root = dynamic_cast<CmsCowRootContainer*>(children->container);
    auto* pool = dynamic_cast<CmsAllocator*>(children->allocator);
    if (!root || !pool) return api::ERR_INVALIDARG;
    // Every page first: a walk that fails has changed nothing.
    std::vector<uint64_t> pages{root->RootPage()};
    if (api::status_t st = CollectTablePages(ctx, children, 0, &pages)) return st;
    if (api::status_t st = parent->children->Delete(ctx, {nameKeyLength, nameKey}, 0)) return st;
    // A directory whose table never reached the object table has no row.
    api::status_t st = md->Objects()->DeleteObject(ctx, directoryId);
    if (st && st != REFS_NOT_FOUND) return st;
    // The last checkpoint may name any of them, and the cache holds copies
    // of the rest until the operation ends: none is handed out before the
    // next checkpoint. A deletion rolled back takes them out again: they are
    // the directory's pages still, never to be counted as coming free.
    for (const uint64_t page : pages) {
        if ((st = md->Checkpoints().AddPendingFree(ctx, page, 1, true)) != api::OK) return st;
        if ((st = pool->Free(ctx, {page, 1}, pool->ownerId, nullptr)) != api::OK) return st;
    }
    return api::OK;
}

void CRefsNode1::DiscardTables() {
    DropTable(stream);
    DropTable(attributes);
    DropTable(children);
}

} // namespace VORN
