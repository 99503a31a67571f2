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

struct RegistryObject : Node {
    ~RegistryObject() override { CFRelease(properties); }
    std::string className;
    CFDictionaryRef properties = nullptr;
};

struct Iterator : Node {
    std::vector<std::shared_ptr<Node>> items;
    size_t next = 0;
};

// A new handle with one reference on node.
io_object_t addHandle(std::shared_ptr<Node> node);
// The node of a live handle, null otherwise.
std::shared_ptr<Node> findHandle(io_object_t handle);

} // namespace platform::iokit
