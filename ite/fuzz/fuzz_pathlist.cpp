// Exclude and mark lists as stored or sent by a caller: any bytes, in UTF-8
// or UTF-16, must parse to a status without reading past the list.
#include <cstddef>
#include <cstdint>
#include "core/memmgr.h"
#include "core/strings.h"
#include "ite/pathlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static core::TMemMgr mm(nullptr, 0);
    static core::StringManager sm(&mm, nullptr);
    const uint32_t encoding = (data[0] & 1) ? api::ENC_UTF16 : api::ENC_UTF8;
    ite::PathList list;
    list.Init(&mm, &sm, nullptr);
    (void)list.Parse(encoding, data + 1, size - 1, data[0] & 2);
    uint16_t* text = nullptr;
    uint64_t bytes = 0;
    if (list.Text(&text, &bytes) == api::OK) mm.Free(text);
    list.Free();
    return 0;
}
