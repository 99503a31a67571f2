// Helpers of the volume copy and move tests: a file-backed resume storage,
// the job with clock and threads, and the used-cluster comparison.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include "core/thread.h"
#include "core/timemgr.h"
#include "ite/copymove.h"
#include "ite/filetree.h"
#include "ite/movesavearea.h"
#include "ite/views.h"
#include "job.h"
#include "rawdisk.h"
#include "treetest.h"

namespace itetest {

// The resume storage of a move, kept in a file as a host would keep it.
class FileSaveArea : public api::IMoveSaveArea {
public:
    explicit FileSaveArea(std::string path, uint64_t capacity) : m_path(std::move(path)), m_capacity(capacity) {}
    api::status_t Reserved0() override { return api::ERR_NOTSUPPORTED; }
    api::status_t Open() override {
        ++opened;
        return api::OK;
    }
    api::status_t Close() override { return api::OK; }
    api::status_t GetCapacity(uint64_t* bytes) override {
        *bytes = m_capacity;
        return api::OK;
    }
    api::status_t SetSize(uint64_t bytes) override {
        std::ofstream(m_path, std::ios::app).close();
        return ::truncate(m_path.c_str(), static_cast<off_t>(bytes)) == 0 ? api::OK : api::ERR_WRITE;
    }
    // A finished move needs no record any more.
    api::status_t Finish() override { return SetSize(0); }
    api::status_t GetSize(uint64_t* bytes) override {
        struct stat st{};
        *bytes = ::stat(m_path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        return api::OK;
    }
    api::status_t Read(uint64_t offset, uint64_t length, void* buffer) override {
        testsupport::FileDisk f(m_path, 1, false);
        return f.ReadBytes(&offset, buffer, length, 0);
    }
    api::status_t Write(uint64_t offset, uint64_t length, const void* buffer) override {
        testsupport::FileDisk f(m_path, 1, true);
        return f.WriteBytes(&offset, buffer, length, 0);
    }
    int opened = 0;

private:
    std::string m_path;
    uint64_t m_capacity;
};

// The resume storage of a move kept in memory, for tests that must not
// depend on the temporary folder. setSizeResult, when not OK, is what every
// SetSize answers, as a host whose storage is full would.
class MemSaveArea : public api::IMoveSaveArea {
public:
    explicit MemSaveArea(uint64_t capacity) : m_capacity(capacity) {}
    api::status_t Reserved0() override { return api::ERR_NOTSUPPORTED; }
    api::status_t Open() override { return api::OK; }
    api::status_t Close() override { return api::OK; }
    api::status_t GetCapacity(uint64_t* bytes) override {
        *bytes = m_capacity;
        return api::OK;
    }
    api::status_t SetSize(uint64_t bytes) override {
        if (setSizeResult != api::OK) return setSizeResult;
        if (bytes > m_capacity) return api::ERR_WRITE;
        bytes_.resize(size_t(bytes), 0);
        return api::OK;
    }
    api::status_t Finish() override { return SetSize(0); }
    api::status_t GetSize(uint64_t* bytes) override {
        *bytes = bytes_.size();
        return api::OK;
    }
    api::status_t Read(uint64_t offset, uint64_t length, void* buffer) override {
        if (offset > bytes_.size() || length > bytes_.size() - offset) return api::ERR_READ;
        std::memcpy(buffer, bytes_.data() + offset, size_t(length));
        return api::OK;
    }
    api::status_t Write(uint64_t offset, uint64_t length, const void* buffer) override {
        if (offset > m_capacity || length > m_capacity - offset) return api::ERR_WRITE;
        if (offset + length > bytes_.size()) bytes_.resize(size_t(offset + length), 0);
        std::memcpy(bytes_.data() + offset, buffer, size_t(length));
        return api::OK;
    }
    api::status_t setSizeResult = api::OK;

private:
    uint64_t m_capacity;
    std::vector<uint8_t> bytes_;
};

// In one read: the images are hundreds of MiB, too many for a byte iterator under ASan.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> data(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
    return data;
}

struct Used {
    uint64_t cluster0 = 0, clusterSize = 0;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
};

// The used clusters of the volume on device, as our scan sees them.
inline Used ScanUsed(testsupport::JobBase& job, api::IDeviceRWBlock* device) {
    Used u;
    ite::UFileTree* t = ite::CreateUFileTree(&job.mm, job.reg);
    EXPECT_EQ(t->Init(device, nullptr, true), api::OK);
    EXPECT_EQ(t->ScanFS(0x400400, 0, nullptr, nullptr), api::OK) << job.Log();
    u.cluster0 = uint64_t(t->GetCluster0Sector()) * 512;
    u.clusterSize = t->GetClusterSize();
    u.runs = itetest::RunsOf(t);
    t->Release();
    return u;
}

// Bytes of the reserved area and of every used cluster, a against b.
inline void ExpectSameUsed(const Used& u, const uint8_t* a, const uint8_t* b, const char* what) {
    ASSERT_FALSE(u.runs.empty()) << what;
    EXPECT_EQ(std::memcmp(a, b, u.cluster0), 0) << what;
    for (const auto& r : u.runs) {
        const uint64_t off = u.cluster0 + r.first * u.clusterSize;
        EXPECT_EQ(std::memcmp(a + off, b + off, r.second * u.clusterSize), 0) << what << " cluster " << r.first;
    }
}

struct CopyJob : testsupport::JobBase {
    CopyJob() : JobBase("ite") { (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock)); }
    void WithThreads() { (void)reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads)); }
    core::SysThread threads{&mm, nullptr};
    core::TimeManager clock;
};

} // namespace itetest

namespace itetest {

// Moves the volume at sector at of an image file by shift sectors within
// it: the device runs from the lower of the two places to the image's end.
inline api::status_t MoveInImage(testsupport::JobBase& job, const std::string& image, uint64_t at, int64_t shift) {
    const uint64_t base = shift > 0 ? at : at - uint64_t(-shift);
    testsupport::FileDisk file(image, 512, true);
    ite::CShiftRWBlock shifted(&file, int64_t(base));
    ite::CSizedRWBlock device(&shifted, testsupport::HostSize(image) / 512 - base);
    ite::CCopyMoveContext ctx(&job.mm, job.reg, nullptr);
    return ctx.MoveVolume(&device, shift, false);
}

} // namespace itetest
