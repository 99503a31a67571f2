// Test helpers of the block cache: a block device over a temporary file that
// records its transfers, a thread-safe log capture and a cache environment.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include "api/interface.h"
#include "api/rwblock.h"
#include "api/status_cache.h"
#include "cachedrwblock/cachedrwblock.h"
#include "cachemanager/cachemanager.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/thread.h"

namespace cachetest {

// A directory of its own under the system's temporary directory.
class TempDir {
public:
    TempDir() {
        std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/cachemgm.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDir() {
        for (const auto& f : files) unlink(f.c_str());
        if (!path.empty()) rmdir(path.c_str());
    }
    std::string File(const std::string& name) {
        files.push_back(path + "/" + name);
        return files.back();
    }
    std::string path;
    std::vector<std::string> files;
};

struct IoRecord {
    uint64_t offset;
    uint64_t length;
    const void* buffer;
};

// A block device over a plain file (pread/pwrite) that records what reaches it.
class FileDevice final : public api::IDeviceRWBlock {
public:
    FileDevice(const std::string& path, uint64_t size, bool growable = false)
        : m_size(size), m_growable(growable) {
        m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (m_fd >= 0 && ftruncate(m_fd, off_t(size)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~FileDevice() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }

    bool IsReadOnly() override { return readOnly; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return m_size.load(); }
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t) override {
        if (discardResult != api::OK) return discardResult;
        Overlap overlap(this);
        ++m_discards;
        const uint64_t size = m_size.load();
        if (*offset >= size) return api::OK;
        const uint64_t n = std::min(*length, size - *offset);
        if (beforeDiscard) beforeDiscard();
        std::vector<uint8_t> zeros(n, 0);
        if (!Pwrite(zeros.data(), n, *offset)) return api::ERR_WRITE;
        if (afterDiscard) afterDiscard();
        return api::OK;
    }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) {
            // A read-ahead hint: noted, nothing read.
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_hints.push_back({*offset, length, buffer});
            }
            m_cv.notify_all();
            return api::OK;
        }
        Overlap overlap(this);
        const bool late = gateAfterRead.load();
        {
            std::unique_lock<std::mutex> g(m_mutex);
            if (!late) Pass(g, m_gate);
            m_reads.push_back({*offset, length, buffer});
        }
        m_cv.notify_all();
        uint8_t* p = static_cast<uint8_t*>(buffer);
        uint64_t done = 0;
        while (done < length) {
            const ssize_t r = pread(m_fd, p + done, length - done, off_t(*offset + done));
            if (r < 0) return api::ERR_READ;
            if (r == 0) {
                std::memset(p + done, 0, length - done);
                break;
            }
            done += uint64_t(r);
        }
        if (late) {
            std::unique_lock<std::mutex> g(m_mutex);
            Pass(g, m_gate);
        }
        return api::OK;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        if (failWrites || (*offset < failEnd.load() && *offset + length > failFrom.load())) return api::ERR_WRITE;
        Overlap overlap(this);
        {
            std::unique_lock<std::mutex> g(m_mutex);
            Pass(g, m_writeGate);
        }
        if (!Pwrite(buffer, length, *offset)) return api::ERR_WRITE;
        uint64_t size = m_size.load();
        while (*offset + length > size && !m_size.compare_exchange_weak(size, *offset + length)) {
        }
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_writes.push_back({*offset, length, buffer});
        }
        m_cv.notify_all();
        return api::OK;
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* output, uint64_t outputSize,
                            uint64_t*) override {
        if (code == api::RWIOCTL_IS_CACHED) {
            if (!output || !outputSize) return api::ERR_INVALIDARG;
            *static_cast<uint8_t*>(output) = 0;
            return api::OK;
        }
        if (code == api::RWIOCTL_PARALLEL_TRANSFERS && parallelAnswer) {
            if (!output || outputSize < sizeof(parallelAnswer)) return api::ERR_INVALIDARG;
            std::memcpy(output, &parallelAnswer, sizeof(parallelAnswer));
            return api::OK;
        }
        if (code == api::RWIOCTL_GET_FREE_SPACE && m_growable) {
            if (!output || outputSize != 8) return api::ERR_INVALIDARG;
            const uint64_t space = 1ull << 40;
            std::memcpy(output, &space, 8);
            return api::OK;
        }
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

    std::vector<IoRecord> Reads() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_reads;
    }
    std::vector<IoRecord> Writes() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_writes;
    }
    std::vector<IoRecord> Hints() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_hints;
    }
    // Waits as WaitFor does until a hint for [offset, offset + length) came.
    bool WaitForHint(uint64_t offset, uint64_t length) {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, std::chrono::seconds(60), [&] {
            for (const IoRecord& h : m_hints)
                if (h.offset == offset && h.length == length) return true;
            return false;
        });
    }
    void ClearRecords() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_reads.clear();
        m_writes.clear();
    }
    // Holds every read until the gate opens again.
    void SetGate(bool closed) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_gate = closed;
        }
        m_cv.notify_all();
    }
    // Holds every write until the gate opens again.
    void SetWriteGate(bool closed) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_writeGate = closed;
        }
        m_cv.notify_all();
    }
    // Waits until as many transfers are held at closed gates.
    bool WaitGateHeld(int transfers = 1) {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, std::chrono::seconds(60), [&] { return m_gateWaiters >= transfers; });
    }
    // Waits (at most a generous while, so a broken cache fails instead of hanging)
    // until the records satisfy pred.
    template <class P>
    bool WaitFor(P pred) {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_cv.wait_for(g, std::chrono::seconds(60), [&] { return pred(m_reads, m_writes); });
    }
    std::vector<uint8_t> FileBytes(uint64_t offset, uint64_t length) {
        std::vector<uint8_t> out(length, 0);
        uint64_t done = 0;
        while (done < length) {
            const ssize_t r = pread(m_fd, out.data() + done, length - done, off_t(offset + done));
            if (r <= 0) break;
            done += uint64_t(r);
        }
        return out;
    }
    void FillFile(uint64_t offset, const std::vector<uint8_t>& data) { (void)Pwrite(data.data(), data.size(), offset); }

    std::atomic<bool> failWrites{false};
    // Writes that touch [failFrom, failEnd) fail, as over a bad spot.
    std::atomic<uint64_t> failFrom{0}, failEnd{0};
    // The read gate holds a read after it has taken its bytes, not before.
    std::atomic<bool> gateAfterRead{false};
    std::atomic<bool> readOnly{false};
    api::status_t discardResult = api::OK;
    // Run inside the medium's discard: before it changes a byte, and once it has.
    std::function<void()> beforeDiscard;
    std::function<void()> afterDiscard;
    // Answer to RWIOCTL_PARALLEL_TRANSFERS: none while null; the device itself
    // (Parallel) or another address, as a layer passing the code on gives.
    api::IDeviceRWBlock* parallelAnswer = nullptr;
    void Parallel() { parallelAnswer = this; }
    // The most reads, writes and discards that were inside the medium at once.
    int MostInFlight() const { return m_mostInFlight.load(); }
    // Discards that reached the medium.
    int Discards() const { return m_discards.load(); }

private:
    struct Overlap {
        explicit Overlap(FileDevice* d) : dev(d) {
            const int now = dev->m_inFlight.fetch_add(1) + 1;
            int most = dev->m_mostInFlight.load();
            while (now > most && !dev->m_mostInFlight.compare_exchange_weak(most, now)) {
            }
        }
        ~Overlap() { dev->m_inFlight.fetch_sub(1); }
        FileDevice* dev;
    };

    // Called with the mutex held.
    void Pass(std::unique_lock<std::mutex>& g, const bool& gate) {
        if (!gate) return;
        ++m_gateWaiters;
        m_cv.notify_all();
        m_cv.wait(g, [&] { return !gate; });
        --m_gateWaiters;
    }
    bool Pwrite(const void* buffer, uint64_t length, uint64_t offset) {
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        uint64_t done = 0;
        while (done < length) {
            const ssize_t w = pwrite(m_fd, p + done, length - done, off_t(offset + done));
            if (w <= 0) return false;
            done += uint64_t(w);
        }
        return true;
    }

    int m_fd = -1;
    std::atomic<int> m_inFlight{0};
    std::atomic<int> m_mostInFlight{0};
    std::atomic<int> m_discards{0};
    std::atomic<uint64_t> m_size;
    bool m_growable;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_gate = false;
    bool m_writeGate = false;
    int m_gateWaiters = 0;
    std::vector<IoRecord> m_reads;
    std::vector<IoRecord> m_writes;
    std::vector<IoRecord> m_hints;
};

// Keeps every line; safe for the cache's own threads.
class SafeCapture : public core::TLogStream {
public:
    SafeCapture() : core::TLogStream(~0u) {}
    void Write(core::LogRecord&, const char* line) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.emplace_back(line);
    }
    int Count(const std::string& text) {
        std::lock_guard<std::mutex> g(m_mutex);
        return int(std::count_if(m_lines.begin(), m_lines.end(),
                                 [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    bool Has(const std::string& text) { return Count(text) > 0; }
    // Index of the first line holding text, or -1.
    int Find(const std::string& text) {
        std::lock_guard<std::mutex> g(m_mutex);
        for (size_t i = 0; i < m_lines.size(); ++i)
            if (m_lines[i].find(text) != std::string::npos) return int(i);
        return -1;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The job's thread factory; a test may act each time the cache waits in a
// sleep, and learn when one thread of its choice finds a mutex held.
class HookedThreads final : public core::SysThread {
public:
    using core::SysThread::SysThread;
    int Sleep(uint32_t milliseconds) override {
        if (onSleep) onSleep();
        return core::SysThread::Sleep(milliseconds);
    }
    api::IMutex* CreateMutex() override { return new (std::nothrow) Mutex(this); }
    std::function<void()> onSleep;
    std::atomic<std::thread::id> watched{};
    // Times the watched thread had to wait for a mutex.
    std::atomic<int> watchedWaits{0};

private:
    class Mutex final : public api::IMutex {
    public:
        explicit Mutex(HookedThreads* owner) : m_owner(owner) {}
        void Release() override { delete this; }
        int Lock() override {
            if (!m_mutex.try_lock()) {
                if (m_owner->watched.load() == std::this_thread::get_id()) ++m_owner->watchedWaits;
                m_mutex.lock();
            }
            return 0;
        }
        int Unlock() override {
            m_mutex.unlock();
            return 0;
        }

    private:
        HookedThreads* m_owner;
        std::mutex m_mutex;
    };
};

// One job's services and a cache manager over them.
struct CacheEnv {
    CacheEnv(uint32_t blockSize, uint64_t dataBlocks, uint64_t metadataBlocks = 0, uint32_t mask = 0x0F)
        : log("test", getenv("CACHE_TEST_LOG") ? 0xFF : mask) {
        (void)log.AddStream(&capture);
        // CACHE_TEST_LOG=1 shows every line on standard output while debugging.
        if (getenv("CACHE_TEST_LOG")) (void)log.AddStream(&console);
        reg = api::CreateUInterface(&mm);
        (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
        (void)reg->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&log));
        (void)reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads));
        status = cachemgm::CreateCacheManager(reg, blockSize, dataBlocks, metadataBlocks, &cache);
    }
    ~CacheEnv() {
        for (auto* d : devices) d->Release();
        if (cache) cache->Release();
        reg->Destroy();
        log.RemoveStream(&capture);
        log.RemoveStream(&console);
    }
    cachemgm::CCacheManager* Manager() { return static_cast<cachemgm::CCacheManager*>(cache); }

    // A cached device over a new file of the given size.
    cachemgm::CCachedDeviceRWBlock* Open(FileDevice* inner) {
        api::IDeviceRWBlock* dev = nullptr;
        if (cache->CreateCachedDeviceRWBlock(inner, &dev) != api::OK) return nullptr;
        devices.push_back(dev);
        return static_cast<cachemgm::CCachedDeviceRWBlock*>(dev);
    }

    core::TMemMgr mm{nullptr, 0};
    SafeCapture capture;
    core::TLogStreamCon console;
    core::TLog log;
    HookedThreads threads{&mm, &log};
    api::UInterface* reg = nullptr;
    cachemgm::ICacheManager* cache = nullptr;
    api::status_t status = api::OK;
    std::vector<api::IDeviceRWBlock*> devices;
};

// A cached object with an empty medium of 1 MiB.
class StubDevice final : public cachemgm::CCacheDevice {
public:
    explicit StubDevice(api::IMemoryManager* mm) : m_mm(mm) {}
    ~StubDevice() = default;
    api::status_t ReadRaw(const uint64_t*, void* buffer, uint64_t length) override {
        std::memset(buffer, 0, length);
        return api::OK;
    }
    api::status_t WriteRaw(const uint64_t*, const void*, uint64_t) override { return api::OK; }
    bool IsReadOnly() override { return false; }
    uint64_t GetSize() override { return 1 << 20; }
    api::IMemoryManager* GetMemoryManager() override { return m_mm; }

private:
    api::IMemoryManager* m_mm;
};

inline std::vector<uint8_t> Pattern(uint64_t length, uint32_t seed) {
    std::vector<uint8_t> v(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

inline api::status_t ReadAt(api::IDeviceRWBlock* d, uint64_t off, void* buf, uint64_t len, uint32_t flags = 0) {
    return d->ReadBytes(&off, buf, len, flags);
}
inline api::status_t WriteAt(api::IDeviceRWBlock* d, uint64_t off, const void* buf, uint64_t len,
                             uint32_t flags = 0) {
    return d->WriteBytes(&off, buf, len, flags);
}

} // namespace cachetest
