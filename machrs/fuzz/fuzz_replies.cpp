// Replies come from the peer: any bytes read as a reply give a failure code
// and never a read past the reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "machrs/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> reply(data + 1, data + size); // exactly the reply's bytes
    std::string text;
    std::error_code e = machrs::internal::replyFailure(reply.data(), reply.size(), data[0] & 1, text);
    if (!text.empty() && text.size() >= reply.size()) __builtin_trap();
    (void)e;
    return 0;
}
