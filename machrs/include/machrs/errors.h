// The RPC layer's error categories and the two exceptions that carry a
// failure from an operation into its reply.
#pragma once
#include <string>
#include <system_error>

namespace machrs {

class __server_error_category : public std::error_category {
public:
    const char* name() const noexcept override { return "machrs-server"; }
    std::string message(int value) const override;
};
class __client_error_category : public std::error_category {
public:
    const char* name() const noexcept override { return "machrs-client"; }
    std::string message(int value) const override;
};
class __mach_error_category : public std::error_category {
public:
    const char* name() const noexcept override { return "mach error"; }
    std::string message(int value) const override;
};
class user_category_impl : public std::error_category {
public:
    const char* name() const noexcept override { return "machrs-user"; }
    // Empty because the wording of a user error travels in the reply beside the code; the client
    // hands it on separately, as the text of its exception.
    std::string message(int) const override { return {}; }
};
class bootstrap_category_impl : public std::error_category {
public:
    const char* name() const noexcept override { return "bootstrap"; }
    std::string message(int value) const override;
};

// std::error_code compares categories by address, so these must return the same object every time.
// The category also keeps equal numbers apart: 2 is type_check_error from the server but
// wrong_reply_shape from the client.
const std::error_category& server_category() noexcept;
const std::error_category& client_category() noexcept;
const std::error_category& mach_category() noexcept;
const std::error_category& user_category() noexcept;
const std::error_category& bootstrap_category() noexcept;

namespace internal {

// Codes of "machrs-server".
enum : int { bad_message_id = 1, type_check_error = 2, no_reply = 3, refused = 4 };
// Codes of "machrs-client".
enum : int { wrong_reply_id = 1, wrong_reply_shape = 2, request_destroyed = 5 };

struct server_error {
    int code;
};

// A null text becomes "", as std::string cannot be built from null. The code must not be 0: the
// client reads a reply with text and code 0 as wrongly shaped.
struct user_error {
    user_error(int c, const char* t) : code(c), text(t ? t : "") {}
    int code;
    std::string text;
};

} // namespace internal
} // namespace machrs
