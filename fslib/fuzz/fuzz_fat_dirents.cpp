// FAT directory entries: the input is a directory's entry array (after two
// bytes that pick the width and a name). Every item is read and its names
// are matched against a name taken from the input; that name gets its
// short form against the entries and is written into a free run and read
// back.
#include <cstring>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/fat.h"
#include "fslib/fatentry.h"
#include "fslib/fatenum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t width = data[0] % 3;
    const uint32_t nameUnits = 1 + data[1] % 40;
    data += 2;
    size -= 2;
    std::vector<uint8_t> entries(data, data + size - size % 32);
    const uint32_t count = uint32_t(entries.size() / 32);

    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    auto factory = width == 0 ? &VORN::CreateFat12FileSystem
                   : width == 1 ? &VORN::CreateFat16FileSystem
                                : &VORN::CreateFat32FileSystem;
    auto* fs = static_cast<VORN::CFileSystemFat*>(factory(&mm, &sm, nullptr, nullptr));
    if (!fs) return 0;
    VORN::FatObjectInfo record;
    for (uint32_t index = 0; VORN::ReadItem(fs, entries.data(), count, index, 7, &record, &index) == api::OK;) {
    }
    // A name from the first units of the entries (zero units become 'x').
    uint16_t name[64];
    for (uint32_t i = 0; i < nameUnits; ++i) {
        const uint16_t u = i * 2 + 1 < entries.size() ? uint16_t(entries[i * 2] | entries[i * 2 + 1] << 8) : 'a';
        name[i] = u ? u : 'x';
    }
    {
        VORN::CFatEntryNumerator numerator(&mm, fs);
        if (numerator.SetPattern(api::ENC_UTF16, name, nameUnits) == api::OK) {
            VORN::FatRawItem item;
            for (uint32_t index = 0; VORN::ScanItem(entries.data(), count, index, &item, &index) == api::OK;) {
                char text[13];
                bool match = false;
                VORN::ShortNameToText(item.entry, text, true, nullptr);
                (void)numerator.MatchName(&sm, api::ENC_LOCALE, text, &match);
                if (item.units) (void)numerator.MatchName(&sm, api::ENC_UTF16, item.longName, &match);
            }
        }
    }
    VORN::FatNewName chosen;
    if (VORN::ChooseShortName(fs, entries.data(), count, name, nameUnits, &chosen) == api::OK) {
        std::vector<uint8_t> slots(chosen.entries * 32 + 32, 0);
        VORN::FatItemTimes times{};
        VORN::MakeItemTimes(fs, 0x01D9000000000000ull, &times);
        VORN::WriteItemEntries(fs, slots.data(), chosen, name, nameUnits, nullptr, false, 9, times);
        uint32_t next = 0;
        (void)VORN::ReadItem(fs, slots.data(), chosen.entries + 1, 0, 0, &record, &next);
    }
    fs->Destroy();
    return 0;
}
