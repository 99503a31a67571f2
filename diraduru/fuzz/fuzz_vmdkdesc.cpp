// VMDK text descriptors: parse arbitrary text with a newline set from the
// input, then measure, write and re-parse what the writer makes of it.
#include <cstdint>
#include <cstring>
#include "core/memmgr.h"
#include "diraduru/imbase.h"
#include "memfile.h"
#include "vmdk/vmdkdesc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    // The first byte picks the default or an input-given newline set.
    uint32_t newlines = diraduru::VMDK_DEFAULT_NEWLINES;
    if (size >= 5 && (data[0] & 1)) std::memcpy(&newlines, data + 1, 4);
    const bool named = size && (data[0] & 2);
    auto* file = new imfuzz::MemFile(data, size, "fuzz.vmdk");
    diraduru::VMDKDescParser parser(&mm, nullptr);
    uint32_t count = 0;
    diraduru::VmdkDescriptor* rec = nullptr;
    api::status_t st;
    {
        diraduru::ImFileStream stream(&mm, nullptr);
        st = stream.Init(file, 0, size, 260);
        if (st == api::OK) st = parser.Parse(&stream, newlines, named, &count, &rec);
    }
    if (st == api::OK && rec) {
        const uint32_t text = parser.GetTextSize(newlines, count, rec);
        auto* out = new imfuzz::MemFile(nullptr, 0, "out.vmdk");
        {
            diraduru::ImFileStream stream(&mm, nullptr);
            if (stream.Init(out, 0, text, 260) == api::OK) (void)parser.Write(&stream, newlines, count, rec);
        }
        uint32_t count2 = 0;
        diraduru::VmdkDescriptor* rec2 = nullptr;
        {
            diraduru::ImFileStream stream(&mm, nullptr);
            if (stream.Init(out, 0, text, 260) == api::OK &&
                parser.Parse(&stream, newlines, true, &count2, &rec2) == api::OK)
                parser.FreeRecord(rec2, count2);
        }
        (void)out->Close();
        parser.Dump(rec);
        for (uint32_t i = 0; i < count; ++i) parser.DumpExtent(&rec->extents[i]);
        parser.FreeRecord(rec, count);
    }
    (void)file->Close();
    return 0;
}
