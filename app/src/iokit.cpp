/*
 * Wraps IOKit registry ports in shared objects, each holding the one reference it was made with.
 * Lookups pass the raw port they get to a make function, which turns the null port into a null
 * pointer, so a live object has a real port. Class and name are read on first use and kept.
 * Iterators hand out further Objects, which is how the tree is walked in the service plane.
 */
#include "app/IOKit.h"
#include "cftext.h"
#include <cstring>

namespace app::IOKit {

namespace {

// The code is kept signed: the bit pattern 0xE00002C0 is stored as -536870208.
NSError machError(kern_return_t kr) { return NSError{NSMachErrorDomain, int64_t(int32_t(kr))}; }

MachResult<std::shared_ptr<Iterator>> iteratorResult(kern_return_t kr, io_iterator_t it) {
    // Success can still carry a null pointer, when the call succeeds but leaves the iterator port
    // null.
    if (kr != KERN_SUCCESS) return machError(kr);
    return Iterator::make(it);
}

} // namespace

std::shared_ptr<Object> Object::make(io_object_t port) {
    if (port == IO_OBJECT_NULL) return nullptr;
    return std::make_shared<Object>(port);
}

// Gives back the reference taken over in make, so one reference must not be given to two Objects.
Object::~Object() { IOObjectRelease(port_); }

const std::string& Object::className() {
    if (!class_) {
        io_name_t buf = {};
        // A failed read is stored as an empty string and not tried again. strnlen bounds the copy
        // if the name fills the buffer with no terminator.
        class_ = IOObjectGetClass(port_, buf) == KERN_SUCCESS ? std::string(buf, strnlen(buf, sizeof buf)) : "";
    }
    return *class_;
}

const std::optional<std::string>& Object::name() {
    // A separate flag is needed because an empty optional is itself a valid answer, the one for a
    // failed read.
    if (!nameRead_) {
        nameRead_ = true;
        io_name_t buf = {};
        if (IORegistryEntryGetName(port_, buf) == KERN_SUCCESS) name_ = std::string(buf, strnlen(buf, sizeof buf));
    }
    return name_;
}

MachResult<std::shared_ptr<Object>> Object::parent() const {
    io_registry_entry_t p = IO_OBJECT_NULL;
    kern_return_t kr = IORegistryEntryGetParentEntry(port_, kIOServicePlane, &p);
    if (kr != KERN_SUCCESS) return machError(kr);
    return make(p);
}

MachResult<std::shared_ptr<Iterator>> Object::parentIterator() const {
    io_iterator_t it = IO_OBJECT_NULL;
    kern_return_t kr = IORegistryEntryGetParentIterator(port_, kIOServicePlane, &it);
    return iteratorResult(kr, it);
}

MachResult<std::shared_ptr<Iterator>> Object::childIterator() const {
    io_iterator_t it = IO_OBJECT_NULL;
    kern_return_t kr = IORegistryEntryGetChildIterator(port_, kIOServicePlane, &it);
    return iteratorResult(kr, it);
}

// Drops the error code: on failure the port keeps its initial null value and make returns a null
// pointer.
std::shared_ptr<Iterator> Object::tryChildIterator() const {
    io_iterator_t it = IO_OBJECT_NULL;
    (void)IORegistryEntryGetChildIterator(port_, kIOServicePlane, &it);
    return Iterator::make(it);
}

// Searches direct children in iterator order and returns the first match. Unnamed children are
// passed over.
std::shared_ptr<Object> Object::childNamed(const std::string& wanted) const {
    std::shared_ptr<Iterator> it = tryChildIterator();
    if (!it) return nullptr;
    while (std::shared_ptr<Object> child = it->next()) {
        const std::optional<std::string>& n = child->name();
        if (n && *n == wanted) return child;
    }
    return nullptr;
}

MachResult<std::shared_ptr<Iterator>> Object::matchingServices(const std::string& className) {
    io_iterator_t it = IO_OBJECT_NULL;
    // IOServiceGetMatchingServices consumes the matching dictionary, so it must not be released
    // here.
    kern_return_t kr = IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(className.c_str()), &it);
    return iteratorResult(kr, it);
}

std::optional<std::string> Object::stringProperty(const char* key) const {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = IORegistryEntryCreateCFProperty(port_, k, kCFAllocatorDefault, 0);
    CFRelease(k);
    std::optional<std::string> out = cfText(v);
    CFRelease(v);
    return out;
}

std::optional<int64_t> Object::int64Property(const char* key) const {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = IORegistryEntryCreateCFProperty(port_, k, kCFAllocatorDefault, 0);
    CFRelease(k);
    std::optional<int64_t> out;
    int64_t n = 0;
    // The type is checked before the cast. A number that does not fit the integer exactly, such as
    // 2.5, yields no value.
    if (v && CFGetTypeID(v) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n))
        out = n;
    CFRelease(v);
    return out;
}

std::shared_ptr<Iterator> Iterator::make(io_iterator_t port) {
    if (port == IO_OBJECT_NULL) return nullptr;
    return std::make_shared<Iterator>(port);
}

// At the end IOIteratorNext returns the null port, which make turns into the null pointer that
// stops loops such as the one in childNamed.
std::shared_ptr<Object> Iterator::next() { return Object::make(IOIteratorNext(port())); }

} // namespace app::IOKit
