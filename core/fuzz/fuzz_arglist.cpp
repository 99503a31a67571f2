// Connection strings ("key=value;..." with @-escapes). Every parsed list is
// written back with AppendKeyValue and parsed again: the pairs must survive.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "core/arglist.h"
#include "core/memmgr.h"

namespace {

// Copies keys and values into strings, so the result can still be compared after the list is
// released.
std::vector<std::pair<std::string, std::string>> Pairs(core::IArgList* list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (uint32_t i = 0; i < list->GetCount(); ++i) {
        const char* key = nullptr;
        const char* value = nullptr;
        (void)list->GetPair(i, &key, &value);
        out.emplace_back(key ? key : "", value ? value : "");
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    // The input has no terminator, so it is cut at its first NUL or at size, and the string
    // supplies the ending c_str() needs.
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    core::IArgList* list = nullptr;
    if (core::CreateArgList(nullptr, &mm, text.c_str(), &list) != api::OK) return 0;
    const auto pairs = Pairs(list);
    // The result is not compared with p.second: for a duplicate key GetValue answers the first
    // pair's value.
    for (const auto& p : pairs) (void)list->GetValue(p.first.c_str());
    list->Release();

    std::string again;
    for (const auto& [key, value] : pairs) {
        // The null buffer only measures. Key "a;" with value "b" gives "a@s=b;", so piece gets 6
        // characters and the second call must also answer 6.
        std::string piece(core::AppendKeyValue(key.c_str(), value.c_str(), nullptr), '\0');
        if (core::AppendKeyValue(key.c_str(), value.c_str(), piece.data()) != piece.size()) std::abort();
        again += piece;
    }
    core::IArgList* second = nullptr;
    if (core::CreateArgList(nullptr, &mm, again.c_str(), &second) != api::OK) std::abort();
    // Order and duplicates count too.
    if (Pairs(second) != pairs) std::abort();
    second->Release();
    return 0;
}
