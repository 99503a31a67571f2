// Test helpers: a job's basic services in one registry, and host-file helpers.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include "api/interface.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "wholefile.h"

namespace testsupport {

// Memory manager, captured log and string manager registered in one
// registry. At the end it checks that the job left nothing allocated; derived
// jobs release their own services in their destructors, before that check.
struct JobBase {
    explicit JobBase(const char* logName) : cap(logName, 0xFF) {
        reg = api::CreateUInterface(&mm);
        (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
        (void)reg->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&cap.log));
        (void)reg->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
    }
    ~JobBase() {
        reg->Destroy();
        api::MemoryStats s{};
        (void)mm.GetStats(&s);
        EXPECT_EQ(s.currentBytes, 0u) << "memory left allocated";
    }
    JobBase(const JobBase&) = delete;
    JobBase& operator=(const JobBase&) = delete;

    bool HasLine(const std::string& text) const {
        for (const std::string& l : cap.stream.lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string Log() const {
        std::string all;
        for (const std::string& l : cap.stream.lines) all += l;
        return all;
    }

    core::TMemMgr mm{nullptr, 0};
    CapturedLog cap;
    core::StringManager sm{&mm, nullptr};
    api::UInterface* reg = nullptr;
};

inline std::string ReadHost(const std::string& path) {
    return ReadWhole<std::string>(path);
}

inline void WriteHost(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline uint64_t HostSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~0ull;
}

// Reproducible pseudo-random bytes.
inline std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    // Through a plain pointer: the sanitizer tree builds without optimisation,
    // where a call per byte made this a large share of some tests.
    char* p = s.data();
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<char>(x >> 16);
    }
    return s;
}

} // namespace testsupport
