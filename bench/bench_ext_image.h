// The populated ext4 volume of the ext benchmarks: our formatter (4 KiB
// blocks, flexible groups of 16, lazy inode tables) on a sparse image, then
// files of a fixed pattern written one after another through the legacy
// volume, every third of them removed again.
#pragma once
#include <string>
#include <vector>
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "fslib/extlegacy.h"
#include "fslib/extmaint.h"
#include "rawdisk.h"

namespace bench {

inline bool FillExtVolume(const std::string& image, uint64_t volumeBytes, int files, uint64_t fileBytes) {
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    core::TimeManager clock;
    if (!testsupport::MakeImage(image, volumeBytes)) return false;
    {
        testsupport::FileDisk dev(image, 512, true);
        VORN::ExtFormatOptions o{};
        o.ext4 = 1;
        o.flexGroupSize = 16;
        o.lazyInodeTables = 1;
        if (VORN::FormatExtfs(64, &mm, &dev, &sm, &clock, nullptr, nullptr, 512, 4096, api::ENC_UTF8, "bench", 5,
                              nullptr, &o) != api::OK)
            return false;
    }
    testsupport::FileDisk dev(image, 512, true);
    auto* fs = VORN::ExtFS::CExtFileSystem::Create(&mm, &sm, &clock, nullptr);
    api::IDeviceRWBlock* devs[1] = {&dev};
    bool ok = fs && fs->Init(devs, 1, 0, nullptr) == api::OK;
    std::vector<char> data(fileBytes);
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 131 % 251);
    for (int i = 0; i < files && ok; i++) {
        const std::u16string name = u"file" + std::u16string(1, char16_t('a' + i));
        VORN::CFile* f = nullptr;
        const uint64_t at = 0;
        uint64_t done = 0;
        ok = fs->GetRoot()->CreateFile(2, name.data(), name.size(), &f) == api::OK &&
             f->Write(&at, &done, data.data(), data.size()) == api::OK;
        if (f) (void)fs->GetRoot()->CloseFile(f);
    }
    for (int i = 0; i < files && ok; i += 3) {
        const std::u16string name = u"file" + std::u16string(1, char16_t('a' + i));
        ok = fs->GetRoot()->Unlink(2, name.data(), name.size(), nullptr) == api::OK;
    }
    ok = ok && fs->Flush(0) == api::OK;
    if (fs) fs->Destroy();
    return ok;
}

} // namespace bench
