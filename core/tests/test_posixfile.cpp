#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include "fileio_support.h"

namespace {

using fiotest::HostSize;
using fiotest::Job;
using fiotest::Pattern;
using fiotest::ReadHost;
using fiotest::TempDir;
using fiotest::WriteHost;

core::IFileEx* Make(Job& job, const std::string& path) {
    core::IFileEx* f = nullptr;
    EXPECT_EQ(core::CreatePosixFile(job.reg, path.c_str(), &f), api::OK);
    return f;
}

TEST(PosixFile, TransfersAreCountedAndPositioned) {
    TempDir dir;
    const std::string path = dir / "c.img";
    const std::string data = Pattern(120);
    Job job(false);
    core::IFileEx* f = Make(job, path);
    ASSERT_EQ(f->Open(core::FILE_DISP_CREATE, api::FILE_ACCESS_READ_WRITE), api::OK);
    uint64_t off = 0, n = 0;
    ASSERT_EQ(f->WriteEx(&off, data.data(), data.size(), &n, 0), api::OK);
    EXPECT_EQ(n, 120u);

    // A read running past the end is short, not a failure.
    std::string buf(100, 'x');
    off = 50;
    EXPECT_EQ(f->ReadEx(&off, buf.data(), 100, &n, 0), api::OK);
    EXPECT_EQ(n, 70u);
    EXPECT_EQ(buf.substr(0, 70), data.substr(50));
    EXPECT_EQ(off, 50u) << "the offset is not advanced";

    // Prefetch moves nothing; zeros ignore the buffer.
    EXPECT_EQ(f->ReadEx(&off, nullptr, 4096, &n, api::FILE_FLAG_PREFETCH), api::OK);
    EXPECT_EQ(n, 4096u);
    off = 10;
    EXPECT_EQ(f->WriteEx(&off, "garbage", 20, &n, api::FILE_FLAG_ZERO), api::OK);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(f->Zero(&off, 1), api::ERR_NOTSUPPORTED);

    uint64_t size = 0;
    EXPECT_EQ(f->GetSize(&size), api::OK);
    EXPECT_EQ(size, 120u);
    const uint64_t grown = 5000;
    EXPECT_EQ(f->SetSize(&grown), api::OK);
    EXPECT_EQ(f->Flush(), api::OK);

    // Times and the record cross-checked with the host's own status.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    uint64_t c = 0, m = 0;
    EXPECT_EQ(f->GetTimes(&c, &m, nullptr), api::OK);
    EXPECT_EQ(m, uint64_t(st.st_mtime) * 10000000ull + 116444736000000000ull);
    EXPECT_EQ(c, uint64_t(st.st_ctime) * 10000000ull + 116444736000000000ull);
    api::FileInformation info{};
    EXPECT_EQ(f->GetInfo(&info), api::OK);
    EXPECT_EQ(std::string(info.name), "c.img");
    EXPECT_EQ(info.nameLength, 5u);
    EXPECT_EQ(info.size, 5000u);
    EXPECT_EQ(info.attributes, 0u);
    EXPECT_EQ(info.accessTime, uint64_t(st.st_atime) * 10000000ull + 116444736000000000ull);
    EXPECT_EQ(f->Close(), api::OK);

    std::string expect = data;
    expect.replace(10, 20, std::string(20, '\0'));
    expect.resize(5000, '\0');
    EXPECT_EQ(ReadHost(path), expect);
}

TEST(PosixFile, OpenOnceDeleteOnlyWhenClosed) {
    TempDir dir;
    const std::string path = dir / "x";
    WriteHost(path, "abc");
    Job job(false);
    core::IFileEx* f = Make(job, path);
    EXPECT_EQ(std::string(f->GetPath()), path);
    ASSERT_EQ(f->Open(core::FILE_DISP_EXISTING, api::FILE_ACCESS_READ), api::OK);
    EXPECT_EQ(f->Open(core::FILE_DISP_EXISTING, api::FILE_ACCESS_READ), api::ERR_FILE_FAILED);
    EXPECT_TRUE(job.HasLine("File alredy init."));
    std::string buf(3, '\0');
    uint64_t off = 0;
    EXPECT_EQ(f->Read(&off, buf.data(), 3), api::OK) << "the first descriptor stays open";
    EXPECT_EQ(buf, "abc");
    EXPECT_EQ(f->Delete(), api::ERR_FILE_FAILED);
    EXPECT_EQ(HostSize(path), 3u);
    EXPECT_EQ(f->Close(), api::OK);

    // Deleting works on a file never opened; a missing one maps ENOENT.
    f = Make(job, path);
    EXPECT_EQ(f->Delete(), api::OK);
    EXPECT_EQ(f->Delete(), api::ERR_NOFILEEXISTS);
    EXPECT_TRUE(job.HasLine("OS:"));
    EXPECT_TRUE(job.HasLine("unlink(" + path + ")"));
    EXPECT_EQ(f->Close(), api::OK);
}

TEST(PosixFile, RefusalsOfReadOnlyClosedAndMissingFiles) {
    TempDir dir;
    const std::string path = dir / "ro";
    WriteHost(path, "data");
    Job job(false);
    core::IFileEx* f = Make(job, path);
    uint64_t off = 0, size = 0;
    // Closed.
    EXPECT_EQ(f->GetSize(&size), api::ERR_FILE_FAILED);
    EXPECT_TRUE(job.HasLine("The file does not open."));
    EXPECT_EQ(f->Write(&off, "x", 1), api::ERR_FILE_FAILED);
    EXPECT_EQ(f->Flush(), api::ERR_FILE_FAILED);
    EXPECT_TRUE(job.HasLine("Cannot flush file '" + path + "'."));
    api::FileInformation info{};
    EXPECT_EQ(f->GetInfo(&info), api::ERR_FILE_FAILED);
    EXPECT_TRUE(job.HasLine("fstat error."));
    // Read only: writes fail as writes.
    ASSERT_EQ(f->Open(core::FILE_DISP_EXISTING, api::FILE_OPEN_RO), api::OK);
    EXPECT_EQ(f->Write(&off, "x", 1), api::ERR_WRITE);
    EXPECT_EQ(ReadHost(path), "data");
    EXPECT_EQ(f->Close(), api::OK);
    // Missing file without create.
    f = Make(job, dir / "missing");
    EXPECT_EQ(f->Open(core::FILE_DISP_EXISTING, api::FILE_ACCESS_READ_WRITE), api::ERR_FILE_FAILED);
    EXPECT_TRUE(job.HasLine("open(" + dir / "missing" + ")"));
    EXPECT_EQ(f->Close(), api::OK);
}

// While it lives, files this process writes stop at `bytes` and SIGXFSZ is
// ignored, so a write past the limit fails as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : m_handler(::signal(SIGXFSZ, SIG_IGN)) {
        m_got = ::getrlimit(RLIMIT_FSIZE, &m_old) == 0;
        struct rlimit lim = m_old;
        lim.rlim_cur = bytes;
        ok = m_got && ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        if (m_got) ::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_handler);
    }
    bool ok = false;

private:
    struct rlimit m_old {};
    bool m_got = false;
    decltype(SIG_IGN) m_handler;
};

TEST(PosixFile, ShortWriteWithoutCountIsAFailure) {
    TempDir dir;
    Job job(false);
    core::IFileEx* f = Make(job, dir / "limited");
    ASSERT_EQ(f->Open(core::FILE_DISP_CREATE, api::FILE_ACCESS_READ_WRITE), api::OK);
    // The file-size limit cuts the write short, as a full disk would.
    const std::string data = Pattern(4000);
    uint64_t off = 0, n = 0;
    api::status_t counted, plain;
    {
        FileSizeLimit limit(1000);
        ASSERT_TRUE(limit.ok);
        counted = f->WriteEx(&off, data.data(), data.size(), &n, 0);
        off = 0;
        plain = f->Write(&off, data.data(), data.size());
    }
    EXPECT_EQ(counted, api::OK);
    EXPECT_EQ(n, 1000u);
    EXPECT_EQ(plain, api::ERR_WRITE);
    EXPECT_EQ(f->Close(), api::OK);
}

std::atomic<int> g_signalled{0};
void NoteSignal(int) { g_signalled = 1; }

// A file without positions (a pipe) is read and written in order; a signal
// that interrupts a transfer waiting for data does not fail it (a pipe stands
// in for a network or user-space file system, whose requests wait the same way).
TEST(PosixFile, PipesAndSignalsDoNotFailATransfer) {
    TempDir dir;
    const std::string path = dir / "fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    Job job(false);
    core::IFileEx* f = Make(job, path);
    ASSERT_EQ(f->Open(core::FILE_DISP_EXISTING, api::FILE_ACCESS_READ_WRITE), api::OK);
    uint64_t at = 4096, n = 0;
    ASSERT_EQ(f->WriteEx(&at, "xyz", 3, &n, 0), api::OK);
    EXPECT_EQ(n, 3u);
    char got[3] = {};
    ASSERT_EQ(f->ReadEx(&at, got, sizeof(got), &n, 0), api::OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(got, 3), "xyz");

    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = &NoteSignal; // no SA_RESTART: the waiting call ends with EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    std::atomic<pid_t> tid{0};
    api::status_t st = api::ERR_READ;
    std::thread reader([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        uint64_t from = 0;
        st = f->Read(&from, got, sizeof(got));
    });
    while (!tid) std::this_thread::yield();
    // Signal the reader once it sleeps waiting for the data, in whatever call
    // it waits (where this file is not readable the signal may come before,
    // which the read survives as well).
    const std::string status = "/proc/self/task/" + std::to_string(tid.load()) + "/status";
    for (bool sleeping = false; !sleeping;) {
        std::ifstream in(status);
        if (!in) break;
        std::string line;
        bool known = false;
        while (!known && std::getline(in, line)) {
            known = line.rfind("State:", 0) == 0;
            if (known) sleeping = line.find_first_not_of(" \t", 6) == line.find('S', 6);
        }
        if (!known) break;
        if (!sleeping) std::this_thread::yield();
    }
    g_signalled = 0;
    ASSERT_EQ(::pthread_kill(reader.native_handle(), SIGUSR1), 0);
    while (!g_signalled) std::this_thread::yield();
    const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    EXPECT_EQ(::write(w, "abc", 3), 3);
    reader.join();
    ::close(w);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(st, api::OK);
    EXPECT_EQ(std::string(got, 3), "abc");
    EXPECT_EQ(f->Close(), api::OK);
}

// A request the system refuses outright (a write wholly past the file-size
// limit) is a failure with the error traced, and changes nothing.
TEST(PosixFile, RefusedRequestIsAFailure) {
    TempDir dir;
    Job job(false);
    core::IFileEx* f = Make(job, dir / "limited");
    ASSERT_EQ(f->Open(core::FILE_DISP_CREATE, api::FILE_ACCESS_READ_WRITE), api::OK);
    uint64_t off = 4096, n = 0;
    api::status_t past;
    {
        FileSizeLimit limit(1000);
        ASSERT_TRUE(limit.ok);
        past = f->WriteEx(&off, "data", 4, &n, 0);
    }
    EXPECT_EQ(past, api::ERR_WRITE);
    EXPECT_TRUE(job.HasLine("pwrite(...)"));
    uint64_t size = 1;
    EXPECT_EQ(f->GetSize(&size), api::OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(f->Close(), api::OK);
}

} // namespace
