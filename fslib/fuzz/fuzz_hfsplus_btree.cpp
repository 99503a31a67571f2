// HFS+ B-trees from untrusted bytes: open, search, walk the leaves, then
// insert and delete on whatever opened. Every answer must be a status.
#include <cstdint>
#include "core/memmgr.h"
#include "hfsplus_fuzz.h"

namespace {

// Opens one B-tree over the input through a host object, then drives it from reads to writes. The
// id chooses the key shape, and k points at that local key, so the write loop alters the key for
// the next call by changing the struct behind it. Once the tree has opened, the write part runs
// whatever the search answered.
void Exercise(const uint8_t* data, size_t size, uint32_t fileId) {
    core::TMemMgr mm(nullptr, 0);
    hfsfuzz::FuzzTreeHost host(data, size, fileId);
    VORN::CTreeHfs tree(&mm, &host, fileId);
    if (tree.Open()) return;
    alignas(8) uint8_t key[600] = {}, rec[1024];
    VORN::HfsCatalogKey ck{};
    // Counts 6 bytes of parent and name length plus 4 units of 2 bytes: 14, without the length
    // field itself.
    ck.keyLength = 6 + 2 * 4;
    ck.parentID = 2;
    ck.nameLength = 4;
    const uint16_t name[4] = {'f', 'i', 'l', 'e'};
    std::memcpy(ck.name, name, sizeof(name));
    VORN::HfsExtentKey ek{10, 0, 0, 5, 0};
    VORN::HfsAttrKey ak{};
    ak.keyLength = 12;
    ak.fileID = 16;
    const void* k = fileId == VORN::HFS_ID_CATALOG ? static_cast<const void*>(&ck)
                    : fileId == VORN::HFS_ID_EXTENTS ? static_cast<const void*>(&ek)
                                                     : static_cast<const void*>(&ak);
    const uint32_t first = fileId == VORN::HFS_ID_CATALOG ? 2 : (fileId == VORN::HFS_ID_EXTENTS ? 5 : 16);
    bool found = false;
    uint32_t len = sizeof(rec), keyLen = sizeof(key);
    if (tree.Search(k, first, nullptr, &found, rec, &len, key, &keyLen) == api::OK) {
        for (int i = 0; i < 64; i++) {
            len = sizeof(rec);
            keyLen = sizeof(key);
            // Steps 0 to 31 go one way, 32 to 63 the other; the first nonzero status ends the
            // walk, so the way back needs 32 good steps first.
            if (tree.GetRecord(i < 32 ? 1 : -1, rec, sizeof(rec), &len, key, sizeof(key), &keyLen, nullptr)) break;
        }
    }
    VORN::CRunList bad(&mm, VORN::CRunList::NO_LIMIT);
    if (fileId == VORN::HFS_ID_EXTENTS) (void)tree.LoadBadBlocks(&bad);
    // The write path on the same tree.
    std::memset(rec, 0x5A, sizeof(rec));
    VORN::HfsCatalogThread th{};
    th.recordType = VORN::HFS_REC_FILE_THREAD;
    th.nameLength = 4;
    for (uint32_t i = 0; i < 8; i++) {
        ck.parentID = 2 + i * 7;
        ek.startBlock = i * 3;
        ak.startBlock = i;
        // Has to match the key's leading id, which moves only for the catalog: 2, 9, 16 and so on.
        const uint32_t f = fileId == VORN::HFS_ID_CATALOG ? ck.parentID : first;
        // The 18 bytes are 10 of fixed fields plus the 4 name units that th.nameLength announces.
        if (fileId == VORN::HFS_ID_CATALOG) (void)tree.InsertRecord(k, f, &th, 18);
        else (void)tree.InsertRecord(k, f, rec, 64);
        if (i & 1) (void)tree.DeleteRecord(k, f, false);
    }
    VORN::HfsTreeReservation r;
    (void)tree.ReserveNodes(3 | (2u << 16), &r);
    tree.EndReservation();
    (void)tree.Flush();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint32_t ids[3] = {VORN::HFS_ID_CATALOG, VORN::HFS_ID_EXTENTS, VORN::HFS_ID_ATTRIBUTES};
    // The last byte picks the tree, so whole volumes stay valid seeds.
    Exercise(data, size, ids[data[size - 1] % 3]);
    return 0;
}
