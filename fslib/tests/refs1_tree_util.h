// Rows the ReFS v1 tests put into directory tables of a read-write mount
// where the volume itself makes no such objects yet: a subdirectory with its
// tables and link, and a bare file entry.
#pragma once
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/byteorder.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1volume.h"

namespace refs1tree {

using namespace VORN;

inline std::vector<uint8_t> EntryKey(uint16_t kind, const std::u16string& name) {
    std::vector<uint8_t> key(4 + 2 * name.size());
    RefsBuildEntryKey1(REFS1_ROW_NAME, kind, reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size()),
                       key.data());
    return key;
}

// A directory of id `id` under `parent`: its tables made, its link row in
// the parent's table; committed, not flushed.
inline void MakeSubdirectory(CFileSystemRefs1* fs, CDirRefs1* parent, const std::u16string& name, uint64_t id) {
    CmsTrCtx1* ctx = fs->Context();
    CRefsNode1* node = nullptr;
    ASSERT_EQ(fs->GetObjectNode(id, 0, &node), api::OK);
    api::status_t st = node->SetName(reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size()));
    if (!st) st = node->OpenDirectory(ctx, parent->Node(), true);
    if (st) ctx->Abort();
    fs->ReleaseNode(node, st != api::OK);
    ASSERT_EQ(st, api::OK);
    const std::vector<uint8_t> key = EntryKey(REFS1_ENTRY_DIRECTORY, name);
    uint8_t link[REFS1_DIRLINK_BYTES]{};
    api::PutLe64(link, id);
    api::PutLe32(link + 64, REFS1_ATTR_NEW_DIRECTORY);
    ASSERT_EQ(parent->Node()->children->InsertRow(ctx, {uint32_t(key.size()), key.data(), sizeof(link), link}, 50, 0),
              api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
}

// A file entry whose standard information carries `attributes` (no tables
// behind it: enough for listing and look-ups).
inline void AddFileEntry(CFileSystemRefs1* fs, CDirRefs1* parent, const std::u16string& name, uint64_t fileNumber,
                         uint32_t attributes) {
    const std::vector<uint8_t> key = EntryKey(REFS1_ENTRY_FILE, name);
    std::vector<uint8_t> value(REFS1_FILE_ENTRY_MIN);
    api::PutLe32(value.data() + REFS1_FILE_ENTRY_STDINFO + 32, attributes);
    api::PutLe64(value.data() + REFS1_FILE_ENTRY_STDINFO + 40, parent->Node()->directoryId);
    api::PutLe64(value.data() + REFS1_FILE_ENTRY_STDINFO + 48, fileNumber);
    CmsTrCtx1* ctx = fs->Context();
    ASSERT_EQ(parent->Node()->children->InsertRow(
                  ctx, {uint32_t(key.size()), key.data(), uint32_t(value.size()), value.data()}, 50, 0),
              api::OK);
    ASSERT_EQ(ctx->Commit(false), api::OK);
}

} // namespace refs1tree
