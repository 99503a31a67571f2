// Shared by the benchmarks that work on host files: a scratch folder that
// goes with the program, and the file service over a minimal registry.
#pragma once
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include "api/interface.h"
#include "core/fileio.h"
#include "core/memmgr.h"
#include "core/strings.h"

namespace bench {

// BC_BENCH_DIR, else the temporary folder; a folder of its own per run.
struct ScratchDir {
    explicit ScratchDir(const char* name) {
        const char* env = std::getenv("BC_BENCH_DIR");
        path = std::filesystem::path(env ? env : std::filesystem::temp_directory_path().string()) /
               (std::string(name) + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const char* file) const { return (path / file).string(); }
    std::filesystem::path path;
};

// Memory manager, string manager and the file service (null io on failure).
struct FileServices {
    FileServices() {
        reg = api::CreateUInterface(&mm);
        (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
        (void)reg->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
        if (core::CreateFileIo(reg, &io) != api::OK) io = nullptr;
    }
    ~FileServices() {
        if (io) io->Release();
        reg->Destroy();
    }
    core::TMemMgr mm{nullptr, 0};
    core::StringManager sm{&mm, nullptr};
    api::UInterface* reg = nullptr;
    api::IFileIo* io = nullptr;
};

} // namespace bench
