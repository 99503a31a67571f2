/*
 * Searches a whole disk, then the disks partitionsOf() lists below it, for a dissent; the first
 * one found is returned.
 */
#include "platform/da_inuse.h"
#include "da.h"

namespace platform::da {

DAReturn approvalStatusBelow(const char* wholeBsd) {
    if (!wholeBsd) return 0;
    std::vector<std::string> names{wholeBsd};
    for (std::string& n : ::da::partitionsOf(wholeBsd)) names.push_back(std::move(n));
    for (const std::string& n : names) {
        ::da::DiskInfo d;
        // Names gone since the listing are skipped.
        if (!::da::lookup(n, d)) continue;
        if (DAReturn s = ::da::approvalStatus(d)) return s;
    }
    return 0;
}

} // namespace platform::da
