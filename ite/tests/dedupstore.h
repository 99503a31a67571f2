// A dedup block store for the tests: SHA-256 identities, blocks in a map,
// counters of what was asked and failures on request.
#pragma once
#include <openssl/evp.h>
#include <cstring>
#include <map>
#include <string>
#include "api/dedupstore.h"

namespace itetest {

// Keeps blocks in a map under the first 24 bytes of their SHA-256, so equal blocks share one
// entry. Storing and plain hashing run through the same loop, which fills in the records'
// identities; only storing also keeps the data. Reading looks blocks up by those identities, so
// they must have been stored before.
class MapStore : public api::IDedupStore {
public:
    MapStore(uint32_t blockSize, uint32_t minSize) : bs(blockSize), ms(minSize) {}
    uint32_t GetBlockSize() override { return bs; }
    uint32_t GetMinFileSize(uint64_t) override { return ms; }
    api::status_t PutBlocks(api::DedupBlockRecord* r, uint32_t n, const void* data) override {
        // A requested failure returns before the call is counted or any identity is filled in.
        if (failPut) return failPut;
        ++putCalls;
        return Hash(r, n, data, true);
    }
    api::status_t CalcHash(api::DedupBlockRecord* r, uint32_t n, const void* data) override {
        ++hashCalls;
        return Hash(r, n, data, false);
    }
    api::status_t GetBlocks(const api::DedupBlockRecord* r, uint32_t n, void* buffer) override {
        ++getCalls;
        fetched += n;
        // Negative means no failure; 2 lets two calls through and fails the third, whose blocks
        // are still added to fetched.
        if (failGetAfter >= 0 && getCalls > failGetAfter) return api::ERR_READ;
        for (uint32_t i = 0; i < n; ++i) {
            auto it = blocks.find(Key(r[i]));
            if (it == blocks.end()) return api::ERR_NOFILEEXISTS;
            std::memcpy(static_cast<uint8_t*>(buffer) + uint64_t(i) * bs, it->second.data(), bs);
        }
        return api::OK;
    }
    api::status_t AddBlocks(const api::DedupBlockRecord*, uint32_t n) override {
        added += n;
        return api::OK;
    }

    // The explicit length keeps zero bytes inside the identity from cutting the key short.
    static std::string Key(const api::DedupBlockRecord& r) { return std::string(reinterpret_cast<const char*>(r.identity), 24); }

    uint32_t bs, ms;
    std::map<std::string, std::string> blocks;
    int putCalls = 0, hashCalls = 0, getCalls = 0, failGetAfter = -1;
    uint64_t fetched = 0, added = 0;
    api::status_t failPut = api::OK;

private:
    api::status_t Hash(api::DedupBlockRecord* r, uint32_t n, const void* data, bool keep) {
        for (uint32_t i = 0; i < n; ++i) {
            // Records of length zero keep their identity but still take up a slot: record 2 reads
            // at 2 * bs even if record 1 was skipped.
            if (!api::DedupLength(r[i])) continue;
            const auto* p = static_cast<const uint8_t*>(data) + uint64_t(i) * bs;
            unsigned char d[32];
            unsigned len = 0;
            // Hashes the full block size whatever the record's length, so data must hold whole
            // blocks and the filler after a short one affects its identity.
            EVP_Digest(p, bs, d, &len, EVP_sha256(), nullptr);
            std::memcpy(r[i].identity, d, 24);
            if (keep) blocks[Key(r[i])] = std::string(reinterpret_cast<const char*>(p), bs);
        }
        return api::OK;
    }
};

} // namespace itetest
