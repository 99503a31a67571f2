/*
 * Lists the APFS containers known to the I/O Registry. listContainers takes each AppleAPFSMedia
 * entry and joins what lies below it, the volumes, with what lies above it, the physical stores. A
 * failing registry call ends the whole listing with its error, whereas an entry lacking a needed
 * property is skipped.
 */
#include "app/APFS.h"

namespace app::APFS {

MachResult<std::vector<APFSContainerInfo>> listContainers() {
    auto services = IOKit::Object::matchingServices("AppleAPFSMedia");
    if (!services) return services.error();
    std::vector<APFSContainerInfo> out;
    // No iterator means nothing matched, which gives an empty list and not an error.
    if (!services.value()) return out;
    while (std::shared_ptr<IOKit::Object> media = services.value()->next()) {
        std::optional<std::string> device = media->stringProperty(kIOBSDNameKey);
        std::shared_ptr<IOKit::Object> container = media->childNamed("AppleAPFSContainer");
        std::optional<int64_t> size = media->int64Property("Size");
        // A malformed entry cannot be described; the others still can.
        if (!device || !container || !size) continue;
        // Volumes are children of the container object, but the stores are reached upwards from
        // the media, so the two calls take different objects.
        auto volumes = listVolumes(*container);
        if (!volumes) return volumes.error();
        auto stores = listPhysicalDevices(*media);
        if (!stores) return stores.error();
        out.push_back({*device, std::move(volumes.value()), std::move(stores.value()), *size});
    }
    return out;
}

MachResult<std::vector<APFSVolumeInfo>> listVolumes(const IOKit::Object& container) {
    auto children = container.childIterator();
    if (!children) return children.error();
    std::vector<APFSVolumeInfo> out;
    if (!children.value()) return out;
    while (std::shared_ptr<IOKit::Object> child = children.value()->next()) {
        if (child->className() != "AppleAPFSVolume") continue;
        std::optional<std::string> device = child->stringProperty(kIOBSDNameKey);
        if (!device) continue;
        const std::optional<std::string>& name = child->name();
        // A nameless volume is kept as "Untitled" and a missing role stays empty; only a missing
        // BSD name drops the volume.
        out.push_back({name ? *name : "Untitled", child->stringProperty("Role"), *device});
    }
    return out;
}

MachResult<std::vector<std::string>> listPhysicalDevices(const IOKit::Object& media) {
    auto parent = media.parent();
    if (!parent) return parent.error();
    std::vector<std::string> out;
    std::shared_ptr<IOKit::Object> scheme = parent.value();
    if (!scheme) return out;
    const std::optional<std::string>& name = scheme->name();
    // Stores are the parents of the scheme, so media under any other parent yields an empty list.
    if (!name || *name != "AppleAPFSContainerScheme") return out;
    auto parents = scheme->parentIterator();
    if (!parents) return parents.error();
    if (!parents.value()) return out;
    while (std::shared_ptr<IOKit::Object> store = parents.value()->next()) {
        if (store->className() != "IOMedia") continue;
        if (std::optional<std::string> bsd = store->stringProperty(kIOBSDNameKey)) out.push_back(*bsd);
    }
    return out;
}

} // namespace app::APFS
