/*
 * Turns the error codes of several domains into text and hands out one std::error_category object
 * per domain. Each accessor returns the same object on every call, which std::error_code needs
 * because it compares categories by address.
 */
#include "machrs/errors.h"
#include "platform/bootstrap.h"
#include "platform/mach_error.h"

namespace machrs {

namespace {
std::string codeText(int value) {
    // Server and client categories share this table, so 2 reads the same in both, while a code
    // such as 4 falls to the default.
    switch (value) {
    case 1: return "bad message id";
    case 2: return "type check error";
    default: return "unknown error";
    }
}
} // namespace

std::string __server_error_category::message(int value) const { return codeText(value); }
std::string __client_error_category::message(int value) const { return codeText(value); }
std::string __mach_error_category::message(int value) const { return mach_error_string(value); }
std::string bootstrap_category_impl::message(int value) const { return bootstrap_strerror(value); }

// Made on first use and never destroyed.
const std::error_category& server_category() noexcept {
    // Error codes held by other static objects can still ask for their message during exit.
    static auto* c = new __server_error_category;
    return *c;
}
const std::error_category& client_category() noexcept {
    static auto* c = new __client_error_category;
    return *c;
}
const std::error_category& mach_category() noexcept {
    static auto* c = new __mach_error_category;
    return *c;
}
const std::error_category& user_category() noexcept {
    static auto* c = new user_category_impl;
    return *c;
}
const std::error_category& bootstrap_category() noexcept {
    static auto* c = new bootstrap_category_impl;
    return *c;
}

} // namespace machrs
