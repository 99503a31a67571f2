// A cache that serves files: the job's file service with a cached one in
// front of it, over a temporary directory.
#pragma once
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "cache_env.h"
#include "cachedfileio/cachedfileio.h"
#include "core/fileio.h"
#include "core/strings.h"
#include "wholefile.h"

namespace cachetest {

struct FileRig {
    FileRig(uint32_t blockSize, uint64_t dataBlocks) : env(blockSize, dataBlocks) {
        (void)env.reg->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
        if (env.status == api::OK && core::CreateFileIo(env.reg, &plain) == api::OK)
            (void)env.cache->CreateCachedFileIo(plain, &io);
    }
    ~FileRig() {
        if (io) io->Release();
        if (plain) plain->Release();
    }
    bool Ok() const { return io != nullptr; }

    // Opens dir/name through the cached service.
    api::status_t Open(const std::string& name, uint32_t flags, api::IFile** out) {
        return io->Open(Path(name).c_str(), "", flags, out);
    }
    std::string Path(const std::string& name) {
        for (const auto& f : dir.files)
            if (f == dir.path + "/" + name) return f;
        return dir.File(name);
    }
    std::vector<uint8_t> HostBytes(const std::string& name) {
        return testsupport::ReadWhole<std::vector<uint8_t>>(Path(name));
    }
    void SetHostBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(Path(name), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    // Destroyed in reverse: the services before the cache, the directory last.
    TempDir dir;
    CacheEnv env;
    core::StringManager sm{&env.mm, nullptr};
    api::IFileIo* plain = nullptr;
    api::IFileIo* io = nullptr;
};

inline api::status_t FileRead(api::IFile* f, uint64_t off, void* buf, uint64_t len) { return f->Read(&off, buf, len); }
inline api::status_t FileWrite(api::IFile* f, uint64_t off, const void* buf, uint64_t len) {
    return f->Write(&off, buf, len);
}

} // namespace cachetest
