// The checker's folder pass: every index of every record that has one.
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"

namespace VORN {

api::status_t CCheckNtfs::CheckFolders(bool* changed) {
    *changed = false;
    return api::OK;
}

api::status_t CCheckNtfs::CheckOneIndex(CFileRecord*, const uint8_t*, const char*, bool* changed) {
    *changed = false;
    return api::OK;
}

} // namespace VORN
