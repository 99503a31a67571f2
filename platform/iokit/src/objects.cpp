/*
 * Implements the registry calls over snapshots, which are built from a fixture or from the live
 * system. A lookup builds a new snapshot, walks it in tree order, tests each object against the
 * matching dictionary and returns the hits behind an iterator handle. Handles to objects and
 * iterators hold shared pointers into the snapshot, so parent and child calls keep working on the
 * state at lookup time, and two lookups of the same disk give unrelated objects.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include "handles.h"

namespace platform::iokit {

namespace {

// Guards g_fixture and, while a fixture snapshot is being built, the fixture data itself.
std::mutex g_lock;
const std::vector<FixtureObject>* g_fixture = nullptr;
// Counts the calls of IORegistryEntryGetName, failed ones included.
std::atomic<size_t> g_nameReads{0};

using Links = std::vector<std::pair<RegistryObject*, const FixtureObject*>>;

void build(Snapshot& s, const FixtureObject& f, RegistryObject* parent, std::map<std::string, RegistryObject*>& ids,
           Links& links) {
    // The snapshot object releases its properties when destroyed, so it takes a reference of its
    // own and the fixture keeps the one it had.
    RegistryObject* o = s.add(f.className, f.name, static_cast<CFDictionaryRef>(CFRetain(f.properties)), parent);
    o->failParent = f.failParent;
    o->failParentIterator = f.failParentIterator;
    o->failChildIterator = f.failChildIterator;
    o->failClass = f.failClass;
    o->failName = f.failName;
    // Ids are assumed to be unique: if one occurs twice, the later object in tree order replaces
    // the earlier one.
    if (!f.id.empty()) ids[f.id] = o;
    // Extra parents may name objects that are not built yet, so they are only noted here and
    // resolved by snapshot() once the tree is complete.
    if (!f.moreParents.empty()) links.emplace_back(o, &f);
    for (const FixtureObject& c : f.children) build(s, c, o, ids, links);
}

// Every object once, in tree order (an object with several parents is
// reached from each of them).
void collect(RegistryObject* o, std::vector<RegistryObject*>& out) {
    // Besides dropping repeats, this ends the recursion if extra parents form a cycle.
    if (std::find(out.begin(), out.end(), o) != out.end()) return;
    out.push_back(o);
    for (RegistryObject* c : o->children) collect(c, out);
}

// Tests up to three conditions, and all that are present must hold: provider class, BSD name and
// property values. A dictionary with none of them matches every object; other keys are ignored.
bool matches(const RegistryObject& o, CFDictionaryRef matching) {
    auto cls = static_cast<CFStringRef>(CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey)));
    if (cls) {
        char buf[128];
        // The class matches through inheritance, so "IOMedia" also finds AppleAPFSVolume objects.
        // A value that is not a string, or does not fit the 128-byte buffer, matches nothing.
        if (CFGetTypeID(cls) != CFStringGetTypeID() || !CFStringGetCString(cls, buf, sizeof buf, kCFStringEncodingUTF8) ||
            !conformsTo(o.className, buf))
            return false;
    }
    if (CFTypeRef bsd = CFDictionaryGetValue(matching, CFSTR(kIOBSDNameKey))) {
        if (!o.properties || !CFEqual(bsd, CFDictionaryGetValue(o.properties, CFSTR(kIOBSDNameKey)))) return false;
    }
    auto props = static_cast<CFDictionaryRef>(CFDictionaryGetValue(matching, CFSTR(kIOPropertyMatchKey)));
    if (props) {
        if (CFGetTypeID(props) != CFDictionaryGetTypeID()) return false;
        CFIndex n = CFDictionaryGetCount(props);
        std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        CFDictionaryGetKeysAndValues(props, keys.data(), values.data());
        for (CFIndex k = 0; k < n; ++k) {
            // Each wanted value must equal the object's own; further properties of the object do
            // not matter.
            if (!o.properties || !CFEqual(values[size_t(k)], CFDictionaryGetValue(o.properties, keys[size_t(k)])))
                return false;
        }
    }
    return true;
}

// Iterators and registry objects share one handle table, so the cast matters: an iterator's handle
// gives null here, just as an unknown handle does.
std::shared_ptr<RegistryObject> entryOf(io_registry_entry_t h) {
    return std::dynamic_pointer_cast<RegistryObject>(findHandle(h));
}

// Each item holds a share of the snapshot, so the iterator stays usable after the caller's
// snapshot pointer is gone. An empty list still gives a valid handle, which the caller has to
// release.
io_iterator_t iteratorOver(const std::vector<RegistryObject*>& objects) {
    auto it = std::make_shared<Iterator>();
    for (RegistryObject* o : objects) it->items.push_back(share(o));
    return addHandle(std::move(it));
}

} // namespace

// Walks up the superclass table from className: AppleAPFSMedia, IOMedia, IOService,
// IORegistryEntry. A class missing from the table conforms only to itself.
bool conformsTo(const std::string& className, const std::string& base) {
    // Never destroyed: threads may still ask while the process exits.
    static const auto* kSuper = new std::map<std::string, std::string>{
        {"IOMedia", "IOService"},
        {"AppleAPFSMedia", "IOMedia"},
        {"AppleAPFSVolume", "IOMedia"},
        {"IOPartitionScheme", "IOService"},
        {"IOGUIDPartitionScheme", "IOPartitionScheme"},
        {"AppleAPFSContainerScheme", "IOPartitionScheme"},
        {"AppleAPFSContainer", "IOService"},
        {"IOService", "IORegistryEntry"},
    };
    std::string c = className;
    // The longest chain in the table has four classes; the bound guarantees an end even if an edit
    // introduced a loop.
    for (int depth = 0; depth < 16; ++depth) {
        if (c == base) return true;
        auto it = kSuper->find(c);
        if (it == kSuper->end()) return false;
        c = it->second;
    }
    return false;
}

// Only the pointer is kept, so the vector must outlive its use as the fixture. Null switches back
// to the live registry.
void useFixture(const std::vector<FixtureObject>* roots) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_fixture = roots;
}

RegistryObject* Snapshot::add(const std::string& className, const std::string& name, CFDictionaryRef properties,
                               RegistryObject* parent) {
    auto o = std::make_unique<RegistryObject>();
    o->className = className;
    // An entry without a name of its own goes by its class name, as the scheme objects do.
    o->name = name.empty() ? className : name;
    o->properties = properties;
    o->parent = parent;
    o->owner = this;
    // The raw pointer stays valid when nodes grows, because the vector moves the unique_ptrs and
    // not the objects. Parent and child links rely on that.
    RegistryObject* raw = o.get();
    nodes.push_back(std::move(o));
    if (parent) parent->children.push_back(raw);
    else roots.push_back(raw);
    return raw;
}

std::shared_ptr<RegistryObject> share(RegistryObject* o) {
    // The aliasing constructor points at o but counts references on its snapshot. The snapshot
    // must itself be held by a shared_ptr, otherwise shared_from_this throws.
    return std::shared_ptr<RegistryObject>(o->owner->shared_from_this(), o);
}

std::shared_ptr<Snapshot> snapshot() {
    std::unique_lock<std::mutex> guard(g_lock);
    if (!g_fixture) {
        // The live scan does device I/O and needs no fixture, so it runs without the lock. The
        // fixture branch keeps the lock to the end, which makes useFixture wait until the data is
        // no longer being read.
        guard.unlock();
        return liveRegistry();
    }
    auto s = std::make_shared<Snapshot>();
    std::map<std::string, RegistryObject*> ids;
    Links links;
    for (const FixtureObject& f : *g_fixture) build(*s, f, nullptr, ids, links);
    for (auto& [o, f] : links)
        for (const std::string& id : f->moreParents) {
            auto p = ids.find(id);
            // An id that no object carries is skipped without an error.
            if (p == ids.end()) continue;
            o->moreParents.push_back(p->second);
            // The object now appears in the child list of several parents, while its parent field
            // still names the one it was built under.
            p->second->children.push_back(o);
        }
    return s;
}

// Wraps the object in a snapshot of its own as the only root; the returned handle is what keeps
// that snapshot alive. The caller keeps its reference on properties.
io_object_t makeObject(const std::string& className, CFDictionaryRef properties) {
    auto s = std::make_shared<Snapshot>();
    return addHandle(share(s->add(className, className, static_cast<CFDictionaryRef>(CFRetain(properties)), nullptr)));
}

size_t nameReads() { return g_nameReads.load(); }

// Shares the nodes and leaves the given handles with the caller, who still has to release them.
// Handles that are not live are skipped.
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
    // Every step makes a new handle with its own reference, which the caller releases separately
    // from the iterator. The same object reached twice gets two different numbers.
    return addHandle(it->items[it->next++]);
}

void IOIteratorReset(io_iterator_t iterator) {
    if (auto it = std::dynamic_pointer_cast<Iterator>(findHandle(iterator))) it->next = 0;
}

kern_return_t IOObjectGetClass(io_object_t object, io_name_t className) {
    auto n = findHandle(object);
    if (!n) return KERN_INVALID_ARGUMENT;
    // Stays the answer for a node that is not a registry object.
    std::string name = "IOIterator";
    if (auto o = std::dynamic_pointer_cast<RegistryObject>(n)) {
        if (o->failClass) return KERN_FAILURE;
        name = o->className;
    }
    // The size is taken from the type because the array parameter is really a pointer, whose
    // sizeof would be that of a pointer. Longer names are cut.
    snprintf(className, sizeof(io_name_t), "%s", name.c_str());
    return KERN_SUCCESS;
}

Boolean IOObjectConformsTo(io_object_t object, const char* className) {
    auto o = entryOf(object);
    return o && className && conformsTo(o->className, className);
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, uint32_t) {
    auto o = entryOf(entry);
    if (!o || !o->properties) return nullptr;
    // Retained for the caller, so the value outlives the entry's handle and has to be released.
    return CFRetain(CFDictionaryGetValue(o->properties, key));
}

kern_return_t IORegistryEntryCreateCFProperties(io_registry_entry_t entry, CFMutableDictionaryRef* properties,
                                                CFAllocatorRef, uint32_t) {
    auto o = entryOf(entry);
    if (!o || !properties) return KERN_INVALID_ARGUMENT;
    *properties = o->properties ? CFDictionaryCreateMutableCopy(nullptr, 0, o->properties)
                                : CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name) {
    // Counted before any check, so that calls on bad handles show up in nameReads() too.
    ++g_nameReads;
    auto o = entryOf(entry);
    if (!o) return KERN_INVALID_ARGUMENT;
    if (o->failName) return KERN_FAILURE;
    snprintf(name, sizeof(io_name_t), "%s", o->name.c_str());
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane,
                                            io_registry_entry_t* parent) {
    auto o = entryOf(entry);
    if (!o || !parent || !plane || strcmp(plane, kIOServicePlane) != 0) return KERN_INVALID_ARGUMENT;
    // The injected failure comes ahead of the root check, so a fixture can make a root fail with a
    // code other than kIOReturnNoDevice.
    if (o->failParent) return o->failParent;
    if (!o->parent) return kIOReturnNoDevice;
    *parent = addHandle(share(o->parent));
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const char* plane,
                                               io_iterator_t* iterator) {
    auto o = entryOf(entry);
    if (!o || !iterator || !plane || strcmp(plane, kIOServicePlane) != 0) return KERN_INVALID_ARGUMENT;
    if (o->failParentIterator) return o->failParentIterator;
    std::vector<RegistryObject*> parents;
    // The main parent comes first, then the extra ones in order. For a root the result is an empty
    // iterator and success, unlike the error from IORegistryEntryGetParentEntry.
    if (o->parent) parents.push_back(o->parent);
    parents.insert(parents.end(), o->moreParents.begin(), o->moreParents.end());
    *iterator = iteratorOver(parents);
    return KERN_SUCCESS;
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane,
                                              io_iterator_t* iterator) {
    auto o = entryOf(entry);
    if (!o || !iterator || !plane || strcmp(plane, kIOServicePlane) != 0) return KERN_INVALID_ARGUMENT;
    if (o->failChildIterator) return o->failChildIterator;
    *iterator = iteratorOver(o->children);
    return KERN_SUCCESS;
}

CFMutableDictionaryRef IOServiceMatching(const char* className) {
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef c = CFStringCreateWithCString(nullptr, className ? className : "", kCFStringEncodingUTF8);
    if (c) CFDictionarySetValue(d, CFSTR(kIOProviderClassKey), c);
    CFRelease(c);
    return d;
}

// Asks for IOMedia as well as the name; subclasses conform to it, so synthesised containers and
// volumes are found by name too.
CFMutableDictionaryRef IOBSDNameMatching(mach_port_t, uint32_t, const char* bsdName) {
    CFMutableDictionaryRef d = IOServiceMatching("IOMedia");
    CFStringRef n = CFStringCreateWithCString(nullptr, bsdName ? bsdName : "", kCFStringEncodingUTF8);
    if (n) CFDictionarySetValue(d, CFSTR(kIOBSDNameKey), n);
    CFRelease(n);
    return d;
}

// Uses up the caller's reference on matching, so a dictionary from IOServiceMatching can be passed
// straight in and must not be released afterwards.
kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* iterator) {
    if (!matching || !iterator) {
        CFRelease(matching);
        return kIOReturnBadArgument;
    }
    std::shared_ptr<Snapshot> s = snapshot();
    std::vector<RegistryObject*> all, found;
    for (RegistryObject* root : s->roots) collect(root, all);
    for (RegistryObject* o : all)
        if (matches(*o, matching)) found.push_back(o);
    // Has to follow the matching loop, since this may be the last reference to the dictionary.
    CFRelease(matching);
    *iterator = iteratorOver(found);
    return KERN_SUCCESS;
}

// Returns the first match in tree order, so a disk comes before its partitions. The object's
// handle holds its own share of the snapshot and survives the release of the iterator.
io_service_t IOServiceGetMatchingService(mach_port_t port, CFDictionaryRef matching) {
    io_iterator_t it = IO_OBJECT_NULL;
    if (IOServiceGetMatchingServices(port, matching, &it) != KERN_SUCCESS) return IO_OBJECT_NULL;
    io_service_t first = IOIteratorNext(it);
    IOObjectRelease(it);
    return first;
}
