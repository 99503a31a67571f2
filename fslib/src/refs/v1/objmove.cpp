// Moving and deleting the rows of ReFS v1 objects.
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1objnode.h"
#include "fslib/refs1volume.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kRowSplit = 50;
constexpr uint32_t kLinkSplit = 0x5A;
constexpr uint16_t kIdRowMoved = 1;

api::status_t DeleteIgnoringAbsent(CmsBPlusTable1* table, CmsTrCtx1* ctx, CmsKey1 key) {
    const api::status_t st = table->Delete(ctx, key, 0);
    return st == REFS_NOT_FOUND ? api::OK : st;
}

} // namespace

api::status_t CRefsNode1::MoveDirectory(CmsTrCtx1* ctx, CRefsNode1* target, const uint16_t* name, uint32_t units) {
    if (!IsDirectory() || !parent || !parent->children || !target || !target->children || !nameKey || !attributes)
        return api::ERR_INVALIDARG;
    api::status_t st = parent->children->Delete(ctx, {nameKeyLength, nameKey}, 0);
    if (!st) st = SetName(name, units);
    if (st) return st;
    info.times[2] = volume->Now();
    // The name link is rewritten in place for the new parent and name.
    if ((st = AddNameLink(ctx, target->directoryId, true)) != api::OK) return st;
    if ((st = WriteStdInfo(ctx)) != api::OK) return st;
    uint8_t link[REFS1_DIRLINK_BYTES]{};
    api::PutLe64(link, directoryId);
    for (uint32_t i = 0; i < 4; ++i) api::PutLe64(link + 16 + 8 * i, info.times[i]);
    api::PutLe64(link + 48, info.allocatedSize);
    api::PutLe64(link + 56, info.dataSize);
    api::PutLe32(link + 64, info.attributes | REFS1_ATTR_NEW_DIRECTORY);
    api::PutLe32(link + 68, info.value);
    return target->children->InsertRow(ctx, {nameKeyLength, nameKey, sizeof(link), link}, kLinkSplit, 0);
}

api::status_t CRefsNode1::CloseFileTables(CmsTrCtx1* ctx) {
    CmsMetadata1* md = volume->Metadata();
    if (IsDirectory() || !md || !attributes) return api::ERR_INVALIDARG;
    api::status_t st = changed ? WriteStdInfo(ctx) : api::OK;
    if (!st) st = ctx->Commit(false);
    if (!st && stream) st = md->WriteBackEmbedded(ctx, stream);
    if (!st) st = md->WriteBackEmbedded(ctx, attributes);
    if (st) return st;
    DropTable(stream);
    DropTable(attributes);
    return api::OK;
}

api::status_t CRefsNode1::ReopenFileTables(CmsTrCtx1* ctx) {
    if (!parent) return api::ERR_INVALIDARG;
    CRefsNode1* p = parent;
    api::status_t st = OpenFile(ctx, p, false);
    if (!st) st = OpenDataStream(ctx);
    return st;
}

api::status_t CRefsNode1::MoveFile(CmsTrCtx1* ctx, CRefsNode1* target, const uint16_t* name, uint32_t units) {
    if (IsDirectory() || attributes || !parent || !parent->children || !target || !target->children || !nameKey)
        return api::ERR_INVALIDARG;
    CmsRowBuffer row(memMgr);
    api::status_t st = parent->children->FindRow(ctx, {nameKeyLength, nameKey}, &row, 0);
    if (st) return st == REFS_NOT_FOUND ? REFS_DISK_CORRUPT : st;
    const CmsRow& r = row.View();
    std::vector<uint8_t> value(r.value, r.value + r.valueLength);
    if ((st = parent->children->Delete(ctx, {nameKeyLength, nameKey}, 0)) != api::OK) return st;
    uint8_t idKey[REFS1_IDKEY_BYTES];
    RefsBuildIdKey1(directoryId, fileNumber, idKey);
    if ((st = DeleteIgnoringAbsent(parent->children, ctx, {sizeof(idKey), idKey})) != api::OK) return st;
    const bool away = target != parent;
    if (away) static_cast<void>(DeleteIgnoringAbsent(target->children, ctx, {sizeof(idKey), idKey}));
    if ((st = SetName(name, units)) != api::OK) return st;
    if ((st = target->children->InsertRow(ctx, {nameKeyLength, nameKey, uint32_t(value.size()), value.data()},
                                          kRowSplit, 0)) != api::OK)
        return st;
    if ((st = AddIdRow(ctx, target)) != api::OK) return st;
    if (!away) return api::OK;
    // Where the file went: its id is kept, so a search starting from the
    // directory it left finds the way. A file on its way to "$Orphan" is
    // found only while open (its object holds it): a redirect would outlive
    // its deletion and, after an earlier move, make a second hop.
    // Only the directory it was made in keeps one (a search by id starts
    // there); from elsewhere the caller points that one on.
    if (deletePending || parent->directoryId != directoryId) {
        ++target->info.nextFileNumber;
        return api::OK;
    }
    uint8_t redirect[24]{};
    api::PutLe16(redirect, kIdRowMoved);
    api::PutLe64(redirect + 8, target->directoryId);
    if ((st = parent->children->InsertRow(ctx, {sizeof(idKey), idKey, sizeof(redirect), redirect}, kLinkSplit, 0)))
        return st;
    ++target->info.nextFileNumber;
    return api::OK;
}

api::status_t CRefsNode1::DeleteFile(CmsTrCtx1* ctx) {
    if (IsDirectory() || !parent || !parent->children || !nameKey) return api::ERR_INVALIDARG;
    // The clusters go back before the rows that name them.
    if (stream && streamSizes.allocated) {
        const bool steps = commitSteps;
        commitSteps = false;
        const api::status_t st = SetDataSize(ctx, 0, nullptr);
        commitSteps = steps;
        if (st) return st;
    }
    // The emptied tables are merged now, not in the pass before a
    // write-back that a deleted file's tables never get: the pages below
    // their roots go back before the row holding the roots does.
    for (CmsBPlusTable1* t : {stream, attributes})
        if (t && t->height)
            if (api::status_t st = t->RebalancePass(ctx)) return st;
    // A merge the pass gave up (a copy page refused on a full volume) leaves
    // pages below a root: the row holding that root never goes over them.
    // Room that waits for the next checkpoints is worth one more run.
    for (const CmsBPlusTable1* t : {stream, attributes})
        if (t && t->height) return ctx->flags & REFS1_CTX_NO_WAIT ? REFS_DISK_FULL : REFS_LOG_FULL;
    uint8_t idKey[REFS1_IDKEY_BYTES];
    RefsBuildIdKey1(directoryId, fileNumber, idKey);
    api::status_t st = DeleteIgnoringAbsent(parent->children, ctx, {sizeof(idKey), idKey});
    if (!st) st = parent->children->Delete(ctx, {nameKeyLength, nameKey}, 0);
    return st;
}

api::status_t CRefsNode1::PointHomeRedirect(CmsTrCtx1* ctx, CRefsNode1* home, uint64_t to) {
    if (!home || !home->children || home->unlinked) return api::OK;
    uint8_t key[REFS1_IDKEY_BYTES];
    RefsBuildIdKey1(directoryId, fileNumber, key);
    CmsRowBuffer row(memMgr);
    api::status_t st = home->children->FindRow(ctx, {sizeof(key), key}, &row, 0);
    if (st && st != REFS_NOT_FOUND) return st;
    if (!st) {
        const CmsRow& r = row.View();
        if (r.valueLength < 2 || api::GetLe16(r.value) != kIdRowMoved) return api::OK;
        if ((st = home->children->Delete(ctx, {sizeof(key), key}, 0)) != api::OK) return st;
    }
    if (!to) return api::OK;
    uint8_t redirect[24]{};
    api::PutLe16(redirect, kIdRowMoved);
    api::PutLe64(redirect + 8, to);
    return home->children->InsertRow(ctx, {sizeof(key), key, sizeof(redirect), redirect}, kLinkSplit, 0);
}

api::status_t CFileSystemRefs1::OpenRedirectHome(uint64_t home, CDirRefs1** out, bool* made) {
    *out = nullptr;
    *made = false;
    CDirRefs1* dir = nullptr;
    api::status_t st = OpenDirectoryObject(home, nullptr, nullptr, 0, &dir, made);
    if (!st) st = m_ctx->Commit(false);
    if (st) m_ctx->Abort();
    m_ctx->Reset();
    if (st && *made) dir->Destroy();
    if (st) *made = false;
    if (st == REFS_NOT_FOUND || st == api::ERR_NOFILEEXISTS) return api::OK;
    if (!st) *out = dir;
    return st;
}

} // namespace VORN
