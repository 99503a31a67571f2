// The client's reading of a reply record (peer data): what failure an
// ErrorReply or UserErrorReply holds, or that its shape is wrong.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace machrs::internal {

// The reply of size bytes (header included, its id already checked): 0 for
// a success ErrorReply (code 0, unless zeroIsWrong), the ErrorReply's code in
// "machrs-server", a UserErrorReply's code in "machrs-user" with its text,
// else "machrs-client" 2. Never reads past size.
std::error_code replyFailure(const uint8_t* reply, size_t size, bool zeroIsWrong, std::string& text);

} // namespace machrs::internal
