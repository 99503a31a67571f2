// The per-process handle table: u32 names of refcounted registry nodes.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "platform/IOKit.h"

namespace platform::iokit {

struct Node {
    virtual ~Node() = default;
};

struct Snapshot;

// One object of a registry snapshot; the snapshot owns it, and a handle to
// any object keeps the whole snapshot (parents and children) alive.
struct RegistryObject : Node {
    ~RegistryObject() override { CFRelease(properties); }
    std::string className;
    std::string name;
    CFDictionaryRef properties = nullptr; // owned
    RegistryObject* parent = nullptr;
    std::vector<RegistryObject*> children;
    Snapshot* owner = nullptr;
    kern_return_t failParent = KERN_SUCCESS;
    kern_return_t failParentIterator = KERN_SUCCESS;
    kern_return_t failChildIterator = KERN_SUCCESS;
    bool failClass = false;
    bool failName = false;
    std::vector<RegistryObject*> moreParents; // after parent, in order
};

struct Snapshot : std::enable_shared_from_this<Snapshot> {
    // A new object (properties taken over) below parent, or a root.
    RegistryObject* add(const std::string& className, const std::string& name, CFDictionaryRef properties,
                        RegistryObject* parent);
    std::vector<std::unique_ptr<RegistryObject>> nodes;
    std::vector<RegistryObject*> roots;
};

// A shared pointer to o that keeps its snapshot alive.
std::shared_ptr<RegistryObject> share(RegistryObject* o);

struct Iterator : Node {
    std::vector<std::shared_ptr<Node>> items;
    size_t next = 0;
};

// A new handle with one reference on node.
io_object_t addHandle(std::shared_ptr<Node> node);
// The node of a live handle, null otherwise.
std::shared_ptr<Node> findHandle(io_object_t handle);

// A fresh snapshot of the registry (the fixture, or the live one).
std::shared_ptr<Snapshot> snapshot();
// The live registry from sysfs, the block devices' GPTs and APFS probing.
std::shared_ptr<Snapshot> liveRegistry();
// True when className is or derives from base.
bool conformsTo(const std::string& className, const std::string& base);

} // namespace platform::iokit
