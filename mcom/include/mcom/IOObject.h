// Owning holder of one I/O registry object, and iterator helpers.
#pragma once
#include <utility>
#include <vector>
#include "mcom/Optional.h"
#include "platform/IOKit.h"

namespace mcom {

class IOObject {
public:
    IOObject() noexcept = default;
    // Takes over an object the caller owns.
    explicit IOObject(io_object_t object) noexcept : object_(object) {}
    IOObject(IOObject&& other) noexcept : object_(std::exchange(other.object_, IO_OBJECT_NULL)) {}
    IOObject& operator=(IOObject&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, IO_OBJECT_NULL);
        }
        return *this;
    }
    IOObject(const IOObject&) = delete;
    IOObject& operator=(const IOObject&) = delete;
    ~IOObject() { reset(); }

    io_object_t get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != IO_OBJECT_NULL; }
    void reset() noexcept {
        if (object_ != IO_OBJECT_NULL) IOObjectRelease(object_);
        object_ = IO_OBJECT_NULL;
    }

private:
    io_object_t object_ = IO_OBJECT_NULL;
};

// The iterator's next object; empty at the end.
Optional<IOObject> nextObject(io_iterator_t iterator);
// Every remaining object, in order.
std::vector<IOObject> collectIterator(io_iterator_t iterator);

} // namespace mcom
