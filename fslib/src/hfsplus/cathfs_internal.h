// Helpers shared by the HFS+ catalog and attribute operations.
#pragma once
#include "fslib/hfstree.h"

namespace VORN {

// The first record at or after a key (the position of a search that did
// not match may sit past the last record of its leaf).
inline api::status_t HfsFirstAtOrAfter(CTreeHfs* tree, const void* key, uint32_t first, HfsTreePath* path,
                                       void* record, uint32_t size, uint32_t* length, void* keyOut,
                                       uint32_t keySize) {
    bool found = false;
    api::status_t st = tree->Search(key, first, path, &found, nullptr, nullptr, nullptr, nullptr);
    if (st) return st;
    uint32_t keyLength = 0;
    st = tree->GetRecord(0, record, size, length, keyOut, keySize, &keyLength, path);
    if (st != api::ERR_NOFILEEXISTS || path->entries[1].index <= 0) return st;
    st = tree->GetRecord(-1, record, size, length, keyOut, keySize, &keyLength, path);
    if (st) return st;
    return tree->GetRecord(1, record, size, length, keyOut, keySize, &keyLength, path);
}

} // namespace VORN
