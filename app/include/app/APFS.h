// The APFS containers of the machine, from the I/O registry: each
// AppleAPFSMedia, its AppleAPFSContainer child's volumes, and the physical
// stores under its AppleAPFSContainerScheme parent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "app/IOKit.h"
#include "app/MachResult.h"

namespace app {

struct APFSVolumeInfo {
    std::string name;                // registry name, or "Untitled"
    std::optional<std::string> role; // the "Role" property when it is text
    std::string device;              // BSD name
    bool operator==(const APFSVolumeInfo&) const = default;
};

struct APFSContainerInfo {
    std::string device; // BSD name of the container's disk
    std::vector<APFSVolumeInfo> volumes;
    std::vector<std::string> physicalDevices;
    int64_t size = 0;
    bool operator==(const APFSContainerInfo&) const = default;
};

namespace APFS {

// Every container, in the registry's order; any failing walk ends the
// listing with its error. A media object the listing cannot describe (no
// BSD name, no container child, no size) is left out.
MachResult<std::vector<APFSContainerInfo>> listContainers();
// The volumes of an AppleAPFSContainer object.
MachResult<std::vector<APFSVolumeInfo>> listVolumes(const IOKit::Object& container);
// The BSD names of the physical stores of an AppleAPFSMedia object.
MachResult<std::vector<std::string>> listPhysicalDevices(const IOKit::Object& media);

} // namespace APFS
} // namespace app
