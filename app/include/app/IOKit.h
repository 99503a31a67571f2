// Owning wrappers of I/O registry handles: an object holds one reference of
// its handle and gives it back when destroyed; an iterator is an object
// that hands out the objects it walks. The plane is always the service
// plane. Failing walks (parent, parents, children, matching) are errors of
// the Mach error domain; the other reads never fail, they give nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include "app/MachResult.h"
#include "platform/IOKit.h"

namespace app::IOKit {

class Iterator;

class Object {
public:
    // Takes over one reference of port; null for a port of 0.
    static std::shared_ptr<Object> make(io_object_t port);
    explicit Object(io_object_t port) : port_(port) {}
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    io_object_t port() const { return port_; }
    // The class name, read once; "" when it cannot be read.
    const std::string& className();
    // The registry name, read once (also when there is none).
    const std::optional<std::string>& name();

    MachResult<std::shared_ptr<Object>> parent() const;
    MachResult<std::shared_ptr<Iterator>> parentIterator() const;
    MachResult<std::shared_ptr<Iterator>> childIterator() const;
    // The children, or null; failures are not looked at.
    std::shared_ptr<Iterator> tryChildIterator() const;
    // The first child whose registry name is exactly name, or null.
    std::shared_ptr<Object> childNamed(const std::string& name) const;
    // All services of the class; null when the call gives no iterator.
    static MachResult<std::shared_ptr<Iterator>> matchingServices(const std::string& className);

    // A property as text or as a signed 64-bit integer; nothing when it is
    // missing or of another type.
    std::optional<std::string> stringProperty(const char* key) const;
    std::optional<int64_t> int64Property(const char* key) const;

private:
    io_object_t port_;
    std::optional<std::string> class_;
    bool nameRead_ = false;
    std::optional<std::string> name_;
};

class Iterator : public Object {
public:
    static std::shared_ptr<Iterator> make(io_iterator_t port);
    using Object::Object;
    // The next object, or null at the end (and ever after).
    std::shared_ptr<Object> next();
};

} // namespace app::IOKit
