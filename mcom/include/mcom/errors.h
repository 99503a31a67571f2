// The library's error categories and the one check that turns an error code
// into an exception.
#pragma once
#include <string>
#include <system_error>

namespace mcom {

// DiskArbitration dissenter statuses; the message is the Mach error text.
class da_category_impl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// kern_return_t values of I/O registry calls; the message as above.
class iokit_category_impl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The single objects, made on first use and never destroyed.
const std::error_category& da_category() noexcept;
const std::error_category& iokit_category() noexcept;

// Nothing for a zero code; otherwise logs "error %d (0x%x): %s" at error
// level and throws std::system_error built from the code.
void throwIfError(std::error_code code);

} // namespace mcom
