// Readable values in test failures.
#include <ostream>
#include "app/APFS.h"
#include "app/MountMonitor.h"

namespace app {

void PrintTo(const MountInfo& m, std::ostream* os) {
    *os << "{" << m.mountPoint << ", " << m.name << ", size " << m.size << ", used " << m.used << ", " << m.device
        << (m.writable ? ", rw}" : ", ro}");
}

// A missing role prints as (no role), which keeps it apart from a role that is an empty string.
void PrintTo(const APFSVolumeInfo& v, std::ostream* os) {
    *os << "{" << v.name << ", " << (v.role ? *v.role : "(no role)") << ", " << v.device << "}";
}

void PrintTo(const APFSContainerInfo& c, std::ostream* os) {
    *os << "{" << c.device << ", volumes [";
    for (const auto& v : c.volumes) PrintTo(v, os);
    *os << "], stores [";
    // The space follows each store, the last one too, so two stores print as [disk2s2 disk3s2 ].
    for (const auto& s : c.physicalDevices) *os << s << " ";
    *os << "], size " << c.size << "}";
}

} // namespace app
