/*
 * Gives status codes their own error category and packs them into std::system_error.
 */
#include <cstdio>
#include "helper/Driver.h"

namespace helper {

const char* vorn_category_impl::name() const noexcept { return "VORN"; }

std::string vorn_category_impl::message(int value) const {
    char text[48];
    // The cast shows the raw bits: -1 prints as "Error 0xffffffff (-1)".
    std::snprintf(text, sizeof text, "Error 0x%x (%d)", static_cast<unsigned>(value), value);
    return text;
}

const std::error_category& vorn_category() noexcept {
    // Error codes compare categories by address, so there must be one instance.
    static const vorn_category_impl category;
    return category;
}

std::system_error vornError(uint32_t status, const std::string& text) {
    const std::error_code code(static_cast<int>(status), vorn_category());
    return text.empty() ? std::system_error(code) : std::system_error(code, text);
}

} // namespace helper
