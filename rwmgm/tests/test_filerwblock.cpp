/*
 * Exercises the file-backed block device on real host files in a temporary folder, comparing what
 * the device reports with what ends up on disk. Each device is created and initialised against a
 * job's registry, used, and then released by the test that asked for it. Its text is either a
 * connection string with keys or, in path mode, the bare path. Flag 0x1 creates or empties the
 * file, 0x2 opens it read-only, and 0 opens an existing file for reading and writing.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <cstring>
#include <string>
#include "rwmgm/filerwblock.h"
#include "rwmgm/rwmgm.h"
#include "rwmgm_support.h"

namespace {

using rwtest::HostSize;
using rwtest::Job;
using rwtest::Pattern;
using rwtest::ReadHost;
using rwtest::TempDir;
using rwtest::WriteHost;

// A file device made the way the manager makes one.
rwmgm::FileRWBlock* Make(Job& job, const std::string& text, uint32_t flags, bool pathMode,
                         api::status_t want = api::OK) {
    // Creation and Init are separate steps, so a failed Init still leaves an object that must be
    // released. That happens here when the caller expects a failure; on success the caller owns
    // the device and releases it.
    rwmgm::FileRWBlock* dev = rwmgm::FileRWBlock::Create(job.reg);
    EXPECT_NE(dev, nullptr);
    EXPECT_EQ(dev->Init(job.reg, text.c_str(), flags, pathMode), want);
    if (want != api::OK) {
        dev->Release();
        return nullptr;
    }
    return dev;
}

TEST(FileRWBlock, BackstoreStringCreatesFileOfTheGivenSize) {
    TempDir dir;
    const std::string path = dir / "com.example.tmp";
    Job job;
    rwmgm::FileRWBlock* dev = Make(job, "devtype=file;expand=on;size=1048576;path=" + path, 0x1, false);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(HostSize(path), 1048576u);
    EXPECT_EQ(dev->GetSize(), 1048576u);
    EXPECT_EQ(dev->GetSectorSize(), 1u);
    EXPECT_FALSE(dev->IsReadOnly());
    EXPECT_TRUE(dev->IsExpand());
    EXPECT_TRUE(job.HasLine("Create the file: " + path + "."));
    EXPECT_TRUE(job.HasLine("Setting file size for '" + path + "': 1048576ll bytes."));
    dev->Release();
}

TEST(FileRWBlock, SizeAppliesOnlyWhenCreatingFromAConnectionString) {
    TempDir dir;
    struct Case {
        const char* name;
        bool existing;   // the host file exists beforehand with 100 bytes
        const char* keys;
        uint32_t flags;
        bool pathMode;
        uint64_t size;
    };
    // Opening with 0x0 ignores size=4096 and keeps the 100 existing bytes, while 0x1 cuts the same
    // kind of file to 0 when no size is given. The size also applies with expand=off, which gives
    // 10 bytes there.
    const Case cases[] = {
        {"sized", false, "size=4096;", 0x1, false, 4096},
        {"unsized", false, "", 0x1, false, 0},
        {"existing", true, "size=4096;", 0x0, false, 100},
        {"truncated", true, "", 0x1, false, 0},
        {"expand-any", false, "expand=off;size=10;", 0x1, false, 10},
        {"path-mode", false, "", 0x1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        if (c.existing) WriteHost(path, Pattern(100));
        Job job;
        const std::string text = c.pathMode ? path : std::string("devtype=file;") + c.keys + "path=" + path;
        rwmgm::FileRWBlock* dev = Make(job, text, c.flags, c.pathMode);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->GetSize(), c.size);
        EXPECT_EQ(HostSize(path), c.size);
        EXPECT_FALSE(dev->IsExpand());
        dev->Release();
    }
}

TEST(FileRWBlock, ReadsPastTheEndAreZeroFilledAndWritesExtend) {
    TempDir dir;
    const std::string path = dir / "data.bin";
    std::string content = Pattern(1000);
    WriteHost(path, content);
    Job job;
    rwmgm::FileRWBlock* dev = Make(job, "devtype=file;path=" + path, 0, false);
    ASSERT_NE(dev, nullptr);

    char buf[10];
    std::memset(buf, 0x55, sizeof(buf));
    uint64_t off = 996;
    // 996 + 10 passes the end at 1000: four bytes come from the file, six are filled with zeros,
    // and the call still succeeds. The 0x55 filling shows that those zeros were really written.
    // The offset goes in by pointer but is not advanced.
    ASSERT_EQ(dev->ReadBytes(&off, buf, sizeof(buf), 0), api::OK);
    EXPECT_EQ(std::string(buf, 4), content.substr(996, 4));
    EXPECT_EQ(std::string(buf + 4, 6), std::string(6, '\0'));
    EXPECT_EQ(off, 996u);
    off = 5000;
    std::memset(buf, 0x55, sizeof(buf));
    ASSERT_EQ(dev->ReadBytes(&off, buf, sizeof(buf), 0), api::OK);
    EXPECT_EQ(std::string(buf, 10), std::string(10, '\0'));
    // A prefetch needs no buffer and moves nothing.
    EXPECT_EQ(dev->ReadBytes(&off, nullptr, 10, api::RW_FLAG_PREFETCH), api::OK);
    EXPECT_EQ(dev->ReadBytes(&off, nullptr, 10, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->ReadBytes(&off, nullptr, 0, 0), api::OK);

    // A write beyond the end extends the file; the gap reads as zeros.
    const std::string tail = Pattern(300, 9);
    // Starting at 1500 in a 1000-byte file leaves a gap of 500 bytes, and the 300 written bytes
    // bring the size to 1800. The string content follows each change as the expected image of the
    // file.
    off = 1500;
    ASSERT_EQ(dev->WriteBytes(&off, tail.data(), tail.size(), 0), api::OK);
    EXPECT_EQ(dev->GetSize(), 1800u);
    content += std::string(500, '\0') + tail;
    // Zeros over a range; the buffer is not needed.
    off = 10;
    ASSERT_EQ(dev->WriteBytes(&off, nullptr, 20, api::RW_FLAG_ZERO), api::OK);
    content.replace(10, 20, std::string(20, '\0'));
    // A null buffer without the zero flag never reaches the file.
    off = 40;
    EXPECT_EQ(dev->WriteBytes(&off, nullptr, 20, 0), api::ERR_INVALIDARG);
    // Flushed first, because the host file is then read directly, past the device.
    ASSERT_EQ(dev->Flush(), api::OK);
    EXPECT_EQ(HostSize(path), content.size());
    EXPECT_EQ(ReadHost(path), content);

    std::string back(content.size(), '\0');
    off = 0;
    ASSERT_EQ(dev->ReadBytes(&off, back.data(), back.size(), 0), api::OK);
    EXPECT_EQ(back, content);

    // Closed: nothing is open any more.
    EXPECT_EQ(dev->Close(), api::OK);
    EXPECT_EQ(dev->Close(), api::OK);
    // The offset is 0 and the buffer valid, so the closed state alone causes the errors below.
    // Closing does not free the object, which still needs its Release.
    EXPECT_EQ(dev->GetSize(), 0u);
    EXPECT_EQ(dev->ReadBytes(&off, buf, sizeof(buf), 0), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->WriteBytes(&off, buf, sizeof(buf), 0), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->Flush(), api::ERR_INVALIDARG);
    dev->Release();
}

TEST(FileRWBlock, ReadOnlyOpenRefusesWrites) {
    TempDir dir;
    const std::string path = dir / "ro.bin";
    WriteHost(path, Pattern(64));
    Job job;
    rwmgm::FileRWBlock* dev = Make(job, "devtype=file;path=" + path, 0x2, false);
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(dev->IsReadOnly());
    const uint64_t off = 0;
    // The exact error is left open; what counts is that the write fails and the host file keeps
    // its bytes.
    EXPECT_NE(dev->WriteBytes(&off, "abc", 3, 0), api::OK);
    EXPECT_EQ(ReadHost(path), Pattern(64));
    dev->Release();
}

TEST(FileRWBlock, ControlCodes) {
    TempDir dir;
    const std::string path = dir / "c.bin";
    WriteHost(path, "x");
    Job job;
    rwmgm::FileRWBlock* dev = Make(job, path, 0, true);
    ASSERT_NE(dev, nullptr);

    uint64_t space[2] = {};
    uint64_t ret = 0;
    // The output length must be 8: a length of 16 is refused below even though the buffer has that
    // room.
    ASSERT_EQ(dev->IoControl(api::RWIOCTL_GET_FREE_SPACE, nullptr, 0, space, 8, &ret), api::OK);
    EXPECT_EQ(ret, 8u);
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(path.c_str(), &vfs), 0);
    const uint64_t expect = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Other writers share the disk: the figure is near, not equal.
    EXPECT_NEAR(static_cast<double>(space[0]), static_cast<double>(expect), 64.0 * 1024 * 1024);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_FREE_SPACE, nullptr, 0, space, 16, &ret), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_FREE_SPACE, nullptr, 0, nullptr, 8, &ret), api::ERR_INVALIDARG);

    // Preset to a value other than 0, so reading 0 afterwards proves that the call filled it in.
    uint8_t cached = 0x77;
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, nullptr), api::OK);
    EXPECT_EQ(cached, 0);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 0, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, space, 16, nullptr), api::ERR_NOTSUPPORTED);
    const uint64_t off = 0, len = 1;
    EXPECT_EQ(dev->Discard(&off, &len, 0), api::OK);
    dev->Release();
}

TEST(FileRWBlock, InitialisationFailures) {
    TempDir dir;
    Job job;
    // A missing file and a missing folder.
    EXPECT_EQ(Make(job, "devtype=file;path=" + dir / "none", 0, false, api::ERR_FILE_FAILED), nullptr);
    EXPECT_TRUE(job.HasLine("Cannot open file: " + dir / "none" + "."));
    // Make insists on one exact status, so this device is handled directly; here any failure will
    // do. Even after a failed Init it answers GetSize with 0 and has to be released.
    rwmgm::FileRWBlock* dev = rwmgm::FileRWBlock::Create(job.reg);
    EXPECT_NE(dev->Init(job.reg, (dir / "no/such/dir").c_str(), 0x1, true), api::OK);
    EXPECT_EQ(dev->GetSize(), 0u);
    dev->Release();
    EXPECT_TRUE(job.HasLine("Cannot create file: " + dir / "no/such/dir" + "."));

    // Without a file service.
    (void)job.reg->SetInterface(api::IID_FILE_IO, nullptr);
    // The folder exists and 0x1 would create the file, so the absent service alone explains the
    // refusal.
    EXPECT_EQ(Make(job, dir / "x", 0x1, true, api::ERR_INVALIDARG), nullptr);
    EXPECT_TRUE(job.HasLine("Cannot get FileIo interface."));
    (void)job.reg->SetInterface(api::IID_FILE_IO, job.io);

    // Without a log the device refuses to start.
    (void)job.reg->SetInterface(api::IID_LOG, nullptr);
    // The file service is registered again by now, which leaves the absent log as the only cause.
    EXPECT_EQ(Make(job, dir / "x", 0x1, true, api::ERR_INVALIDARG), nullptr);
    (void)job.reg->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&job.cap.log));
}

} // namespace
