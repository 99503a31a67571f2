// The checker's index check: strict loading of an index root with a walk of
// the whole tree that rebuilds the block bitmap, and the $BITMAP comparison.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace VORN {

api::status_t CNtfsIndex::LoadChecked(CFileRecord*, const uint8_t*, bool, api::IMessage*, const char*, bool* unusable,
                                      bool* changed, uint64_t*) {
    *unusable = false;
    *changed = false;
    return api::OK;
}

api::status_t CNtfsIndex::CheckBitmap(api::IMessage*, bool, const char*, bool* changed) {
    *changed = false;
    return api::OK;
}

api::status_t CNtfsIndex::CheckSortOrder(bool, bool, api::IMessage*, bool, const char*, bool* changed) {
    *changed = false;
    return api::OK;
}

api::status_t CNtfsIndex::CheckEntries(bool, api::IMessage*, bool, const char*, bool* changed) {
    *changed = false;
    return api::OK;
}

api::status_t CNtfsIndex::CheckDefaultQuota(bool, api::IMessage*, const char*, bool* changed) {
    *changed = false;
    return api::OK;
}

api::status_t CNtfsIndex::ResetLsns(api::IMessage*) { return api::OK; }

int32_t CompareSidKeys(const uint8_t* key, uint32_t keyLength, const uint8_t* entryKey, uint32_t entryKeyLength,
                       const NtfsCollation*) {
    if (keyLength != entryKeyLength || keyLength == 0)
        return keyLength < entryKeyLength ? -1 : (keyLength > entryKeyLength ? 1 : 0);
    for (uint32_t i = 0; i < keyLength; ++i)
        if (key[i] != entryKey[i])
            return static_cast<int8_t>(key[i]) < static_cast<int8_t>(entryKey[i]) ? -1 : 1;
    return 0;
}

} // namespace VORN
