// A cache with one cached device over a temporary file.
#pragma once
#include <memory>
#include "cache_env.h"

namespace cachetest {

// How the medium answers whether its transfers may run from several threads
// at once: not at all, for itself, or with another device's address (as a
// layer that passes the question on would).
enum class Transfers { Unsaid, Parallel, Forwarded };

struct Rig {
    Rig(uint32_t blockSize, uint64_t dataBlocks, uint64_t size, uint64_t metadataBlocks = 0, uint32_t mask = 0x0F,
        bool growable = false, Transfers transfers = Transfers::Unsaid) {
        file = std::make_unique<FileDevice>(dir.File("medium"), size, growable);
        if (transfers == Transfers::Parallel) file->Parallel();
        if (transfers == Transfers::Forwarded) file->parallelAnswer = reinterpret_cast<api::IDeviceRWBlock*>(&dir);
        env = std::make_unique<CacheEnv>(blockSize, dataBlocks, metadataBlocks, mask);
        if (env->status == api::OK && file->Ok()) dev = env->Open(file.get());
    }
    bool Ok() const { return dev != nullptr; }
    cachemgm::CCacheManager* Manager() { return env->Manager(); }
    uint64_t Dirty() { return dev->GetDirtyBlockCount(); }

    // Destroyed in reverse: the cache before the file under it.
    TempDir dir;
    std::unique_ptr<FileDevice> file;
    std::unique_ptr<CacheEnv> env;
    cachemgm::CCachedDeviceRWBlock* dev = nullptr;
};

} // namespace cachetest
