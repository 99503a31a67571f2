/*
 * Gives Disk Arbitration and IOKit status codes their own std::error_category, both with texts
 * from mach_error_string, and turns a nonzero code into a logged std::system_error.
 */
#include "mcom/errors.h"
#include <string>
#include "platform/mach_error.h"
#include "platform/oslog.h"

namespace mcom {

const char* da_category_impl::name() const noexcept { return "mcom::disk_arbitration"; }
std::string da_category_impl::message(int value) const { return mach_error_string(value); }

const char* iokit_category_impl::name() const noexcept { return "mcom::iokit"; }
std::string iokit_category_impl::message(int value) const { return mach_error_string(value); }

const std::error_category& da_category() noexcept {
    // The category is never deleted, so error codes that point to it stay usable during exit.
    // Categories compare by address, which calls for a single instance.
    static const da_category_impl* c = new da_category_impl;
    return *c;
}

const std::error_category& iokit_category() noexcept {
    static const iokit_category_impl* c = new iokit_category_impl;
    return *c;
}

void throwIfError(std::error_code code) {
    if (!code) return;
    std::string message = code.message();
    os_log_error(OS_LOG_DEFAULT, "error %d (0x%x): %{public}s", code.value(), unsigned(code.value()),
                 message.c_str());
    throw std::system_error(code);
}

} // namespace mcom
