// Renumbering the record an attribute list's entries name (record moves).
#include "fslib/ntfsattrlist.h"

namespace VORN {

bool CAttrList::RenumberRecord(uint32_t from, uint32_t to, bool dryRun) {
    bool found = false;
    for (const uint8_t* e = Next(nullptr); e; e = Next(e)) {
        const uint64_t reference = NtfsGet64(e + NTFS_AL_RECORD);
        if ((reference & 0xFFFFFFFFFFFFull) != from) continue;
        found = true;
        if (dryRun) continue;
        // Next hands out entries of the list value, which this object owns.
        auto* entry = const_cast<uint8_t*>(e);
        NtfsPut64(entry + NTFS_AL_RECORD, (reference & 0xFFFF000000000000ull) | to);
        m_attr.MarkDirty();
    }
    return found;
}

} // namespace VORN
