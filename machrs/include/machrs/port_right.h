// One port name holding one reference of a right; destruction gives it up.
#pragma once
#include <utility>
#include "platform/mach.h"

namespace machrs {

// The values go unchanged to mach_port_mod_refs as the kind of right, so they must stay equal to
// MACH_PORT_RIGHT_SEND (0) and MACH_PORT_RIGHT_RECEIVE (1).
enum class port_right_type : mach_port_right_t { send = 0, receive = 1 };

template <port_right_type Kind>
class port_right {
public:
    port_right() noexcept = default;
    explicit port_right(mach_port_t name) noexcept : name_(name) {}
    port_right(port_right&& other) noexcept : name_(std::exchange(other.name_, MACH_PORT_NULL)) {}
    port_right& operator=(port_right&& other) noexcept {
        // Without this test a self-move would give up the right in reset() and end with a null
        // name.
        if (this != &other) {
            reset();
            name_ = std::exchange(other.name_, MACH_PORT_NULL);
        }
        return *this;
    }
    port_right(const port_right&) = delete;
    port_right& operator=(const port_right&) = delete;
    ~port_right() { reset(); }

    mach_port_t get() const noexcept { return name_; }
    // Hands the reference to the caller, who must now give it up; the destructor then does
    // nothing.
    mach_port_t release() noexcept { return std::exchange(name_, MACH_PORT_NULL); }
    explicit operator bool() const noexcept { return name_ != MACH_PORT_NULL && name_ != MACH_PORT_DEAD; }
    void reset() noexcept {
        if (name_ != MACH_PORT_NULL && name_ != MACH_PORT_DEAD)
            mach_port_mod_refs(mach_task_self(), name_, mach_port_right_t(Kind), -1);
        // Clearing the name makes a second reset harmless; a dead name is forgotten without a
        // call.
        name_ = MACH_PORT_NULL;
    }

private:
    mach_port_t name_ = MACH_PORT_NULL;
};

using send_right = port_right<port_right_type::send>;
using receive_right = port_right<port_right_type::receive>;

} // namespace machrs
