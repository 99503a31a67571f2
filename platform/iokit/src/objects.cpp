#include <cstring>
#include "handles.h"

namespace platform::iokit {

io_object_t makeObject(const std::string& className, CFDictionaryRef properties) {
    auto o = std::make_shared<RegistryObject>();
    o->className = className;
    o->properties = static_cast<CFDictionaryRef>(CFRetain(properties));
    return addHandle(std::move(o));
}

io_iterator_t makeIterator(const std::vector<io_object_t>& objects) {
    auto it = std::make_shared<Iterator>();
    for (io_object_t o : objects)
        if (auto n = findHandle(o)) it->items.push_back(std::move(n));
    return addHandle(std::move(it));
}

} // namespace platform::iokit

using namespace platform::iokit;

io_object_t IOIteratorNext(io_iterator_t iterator) {
    auto it = std::dynamic_pointer_cast<Iterator>(findHandle(iterator));
    if (!it || it->next >= it->items.size()) return IO_OBJECT_NULL;
    return addHandle(it->items[it->next++]);
}

void IOIteratorReset(io_iterator_t iterator) {
    if (auto it = std::dynamic_pointer_cast<Iterator>(findHandle(iterator))) it->next = 0;
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className) {
    auto n = findHandle(object);
    if (!n) return KERN_INVALID_ARGUMENT;
    std::string name = "IOIterator";
    if (auto o = std::dynamic_pointer_cast<RegistryObject>(n)) name = o->className;
    snprintf(className, sizeof(io_name_t), "%s", name.c_str());
    return KERN_SUCCESS;
}

Boolean IOObjectConformsTo(io_object_t object, const char* className) {
    auto o = std::dynamic_pointer_cast<RegistryObject>(findHandle(object));
    return o && className && o->className == className;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, uint32_t) {
    auto o = std::dynamic_pointer_cast<RegistryObject>(findHandle(entry));
    if (!o || !o->properties) return nullptr;
    return CFRetain(CFDictionaryGetValue(o->properties, key));
}
