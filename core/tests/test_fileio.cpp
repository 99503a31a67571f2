/*
 * Runs the file service against the real host file system: opening with options, directories,
 * listings, renaming, deleting, volume details and network shares. A Job supplies the service with
 * its log, and results are checked with the host's own calls, such as lstat, fnmatch and statvfs,
 * and with expected log lines. Most paths lie in temporary directories. Some tests redirect
 * process-wide settings (the platform root, the mount tool, the unmount hook, the current
 * directory) and must put them back, or later tests would run against the wrong places.
 */
#include <fnmatch.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <set>
#include "core/lock.h"
#include "fileio/cachefile.h"
#include "fileio/posixfile.h"
#include "fileio_support.h"
#include "platform/netshare.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using fiotest::CipherInstalled;
using fiotest::HostSize;
using fiotest::Job;
using fiotest::Pattern;
using fiotest::ReadHost;
using fiotest::TempDir;
using fiotest::WriteHost;

// lstat does not follow links, so a link whose target is gone still counts as present. The delete
// tests need this to tell a removed link from a dangling one.
bool Exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Fills the registry step by step: creation fails with no registry, with an empty one, and still
// with just a memory manager and a log. Only the last stage has a log to report to.
TEST(FileIo, CreationNeedsMemoryAndStringManagers) {
    core::TMemMgr mm(nullptr, 0);
    testsupport::CapturedLog cap("fiotest", 0xFF);
    api::UInterface* reg = api::CreateUInterface(&mm);
    api::IFileIo* io = nullptr;
    EXPECT_EQ(core::CreateFileIo(nullptr, &io), api::ERR_INVALIDARG);
    EXPECT_EQ(core::CreateFileIo(reg, &io), api::ERR_INVALIDARG);
    (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
    (void)reg->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&cap.log));
    EXPECT_EQ(core::CreateFileIo(reg, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(core::CreateFileIo(reg, &io), api::ERR_INVALIDARG);
    EXPECT_EQ(io, nullptr);
    bool traced = false;
    for (const std::string& l : cap.stream.lines) traced |= l.find("Cannot init CFileIo.") != std::string::npos;
    EXPECT_TRUE(traced);
    // The registry was made from mm, so it must be destroyed before the byte count can be expected
    // to be zero.
    reg->Destroy();
    api::MemoryStats s{};
    (void)mm.GetStats(&s);
    EXPECT_EQ(s.currentBytes, 0u);
}

TEST(FileIo, OpenFlagsCreateTruncateOrRequireTheFile) {
    TempDir dir;
    // The create flags cut the existing 4 bytes to 0, and the open-always flags make a missing
    // file. Opening read-only succeeds and only the later write fails. For "open_missing" the
    // write column is not used.
    struct Case {
        const char* name;
        bool existing;
        uint32_t flags;
        api::status_t open;
        uint64_t sizeAfter; // ~0: no file
        api::status_t write;
    } cases[] = {
        {"create", true, api::FILE_CREATE_RW, api::OK, 0, api::OK},
        {"open_rw", true, api::FILE_OPEN_RW, api::OK, 4, api::OK},
        {"open_missing", false, api::FILE_OPEN_RW, api::ERR_FILE_FAILED, ~0ull, api::OK},
        {"open_always", false, api::FILE_OPEN_ALWAYS | api::FILE_ACCESS_READ_WRITE, api::OK, 0, api::OK},
        {"read_only", true, api::FILE_OPEN_RO, api::OK, 4, api::ERR_WRITE},
    };
    Job job;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        if (c.existing) WriteHost(path, "data");
        api::IFile* f = nullptr;
        // Backslashes are separators.
        const std::string given = dir.Path() + "\\" + c.name;
        ASSERT_EQ(job.io->Open(given.c_str(), "", c.flags, &f), c.open);
        EXPECT_EQ(HostSize(path), c.sizeAfter);
        // A failed Open leaves f null, so there is nothing to write to or close.
        if (!f) continue;
        uint64_t off = 0;
        EXPECT_EQ(f->Write(&off, "x", 1), c.write);
        EXPECT_EQ(f->Close(), api::OK);
    }
    // The path appears with "/" although it was given with a backslash, so the conversion happens
    // before the host call.
    EXPECT_TRUE(job.HasLine("open(" + dir / "open_missing" + ")"));
    EXPECT_TRUE(job.HasLine("OS:"));
}

TEST(FileIo, OpenOptionsChooseTheLayers) {
    CipherInstalled cipher;
    TempDir dir;
    const std::string path = dir / "f";
    WriteHost(path, "");
    // "=" is escaped as "@e" inside a connection string.
    const char* key = "c2VjcmV0LWtleS0xMjM0NQ@e@e"; // "secret-key-12345"
    const char* iv = "aXYtdmFsdWU@e";                // "iv-value"
    // Options come from two texts: those set on the service act as defaults, and those given to
    // Open win. In the fourth case cache_buffers goes from 2 to 3, while the size 4096 is kept
    // from the service. Encryption brings in buffering by itself, with one buffer of the default
    // size 0x200000 = 2097152.
    struct Case {
        const char* service; // SetOptions text
        std::string options;
        bool buffered;
        int32_t count;
        int32_t size;
        bool encrypted;
        const char* line;
    } cases[] = {
        {"", "", false, 0, 0, false, nullptr},
        {"", "cache_buffers=4", true, 4, 0x200000, false, "Cache buffer size: 2097152 (default)"},
        {"", std::string("encrypt_alg=aes128;encrypt_key=") + key + ";encrypt_iv=" + iv, true, 1, 0x200000, true,
         "Encryption algorithm: aes128"},
        {"cache_buffers=2;cache_buffer_size=4096", "cache_buffers=3", true, 3, 4096, false, "Cache buffers: 3"},
        {"", "check_free_space=on", false, 0, 0, false,
         "Couldn't create decorator for explicitly checking 'Disk Free Space'. Unsupported OS."},
    };
    Job job;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Set anew for each case, so no defaults carry over from the one before.
        ASSERT_EQ(job.io->SetOptions(c.service), api::OK);
        api::IFile* f = nullptr;
        ASSERT_EQ(job.io->Open(path.c_str(), c.options.c_str(), api::FILE_OPEN_RW, &f), api::OK);
        // The concrete class behind the interface shows which layer is on top: the cache file when
        // buffered, else the POSIX file directly.
        auto* cache = dynamic_cast<core::CCacheFile*>(f);
        EXPECT_EQ(cache != nullptr, c.buffered);
        EXPECT_EQ(dynamic_cast<core::PosixFileImp*>(f) != nullptr, !c.buffered);
        if (cache) {
            EXPECT_EQ(cache->GetBufferCount(), c.count);
            EXPECT_EQ(cache->GetBufferSize(), c.size);
            EXPECT_EQ(cache->HasEncryption(), c.encrypted);
        }
        // Null means that no particular log line is expected.
        if (c.line) {
            EXPECT_TRUE(job.HasLine(c.line));
        }
        EXPECT_EQ(f->Close(), api::OK);
    }

    // A key or vector that does not decode is an invalid argument, an unknown algorithm name is
    // not supported, and an algorithm without a key is a failure. 4294967295 is a proper decimal
    // number but does not fit the signed 32-bit buffer size.
    struct Bad {
        std::string options;
        api::status_t want;
    } bad[] = {
        {"encrypt_alg=aes128;encrypt_key=!!!!", api::ERR_INVALIDARG},
        {std::string("encrypt_alg=aes128;encrypt_key=") + key + ";encrypt_iv=*", api::ERR_INVALIDARG},
        {std::string("encrypt_alg=des;encrypt_key=") + key, api::ERR_NOTSUPPORTED},
        {"encrypt_alg=aes256", api::ERR_FILE_FAILED},
        {"cache_buffer_size=4294967295", api::ERR_INVALIDARG},
        // Values that are not decimal numbers are refused, not read as 0.
        {"cache_buffers=four", api::ERR_INVALIDARG},
        {"cache_buffer_size=4k", api::ERR_INVALIDARG},
        {"cache_buffers=99999999999999999999999", api::ERR_INVALIDARG},
    };
    // With no service defaults, each refusal can come only from the options given to Open.
    ASSERT_EQ(job.io->SetOptions(""), api::OK);
    for (const Bad& b : bad) {
        api::IFile* f = nullptr;
        EXPECT_EQ(job.io->Open(path.c_str(), b.options.c_str(), api::FILE_OPEN_RW, &f), b.want) << b.options;
        EXPECT_EQ(f, nullptr);
    }
    // Neither the texts nor the bytes of a key or vector reach the log.
    const std::string log = job.Log();
    for (const char* secret : {key, iv, "secret-key-12345", "iv-value"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(FileIo, EncryptedFileThroughTheServiceReadsBack) {
    CipherInstalled cipher;
    TempDir dir;
    const std::string path = dir / "secret.img";
    // The small buffer size makes the 50000 bytes span 13 blocks: 12 full ones of 4096 and a last
    // one of 848, so many different block vectors are used.
    const std::string opts =
        "encrypt_alg=vrek;encrypt_key=a2F6LXT3uEUdBRXsuq16XKJ4;encrypt_iv=AQIDBAUGBwg@e;cache_buffer_size=4096";
    const std::string plain = Pattern(50000, 5);
    Job job;
    api::IFile* f = nullptr;
    ASSERT_EQ(job.io->Open(path.c_str(), opts.c_str(), api::FILE_CREATE_RW, &f), api::OK);
    const uint64_t size = plain.size();
    // Encrypted files are buffered, and buffered writes never extend the file, so the size is set
    // first.
    ASSERT_EQ(f->SetSize(&size), api::OK);
    uint64_t off = 0;
    ASSERT_EQ(f->Write(&off, plain.data(), plain.size()), api::OK);
    ASSERT_EQ(f->Close(), api::OK);
    // The length is unchanged by encryption; the short last block is not padded.
    EXPECT_EQ(HostSize(path), plain.size());
    EXPECT_NE(ReadHost(path), plain);

    // Reopening after Close makes the data come from the disk. off is still 0, since transfers
    // take it through a pointer to const.
    ASSERT_EQ(job.io->Open(path.c_str(), opts.c_str(), api::FILE_OPEN_RO, &f), api::OK);
    std::string back(plain.size(), '\0');
    ASSERT_EQ(f->Read(&off, back.data(), back.size()), api::OK);
    EXPECT_EQ(back, plain);
    ASSERT_EQ(f->Close(), api::OK);
    EXPECT_EQ(job.Log().find("a2F6LXT3uEUdBRXsuq16XKJ4"), std::string::npos);
}

TEST(FileIo, ExistsAndCreateDirectory) {
    TempDir dir;
    WriteHost(dir / "file", "x");
    Job job;
    // Starts at a value that is neither answer, so the test notices if Exists does not write the
    // flag.
    int32_t flag = 7;
    // A missing file is an answer, not an error: the status is OK and the flag is 0.
    EXPECT_EQ(job.io->Exists((dir / "missing").c_str(), &flag), api::OK);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(job.io->Exists((dir / "file").c_str(), &flag), api::OK);
    EXPECT_EQ(flag, 1);

    // "." and ".." are resolved in the text before any directory is made, so "a/./b/../c" creates
    // a and a/c but never a/b. A path that resolves to nothing, such as "a/..", is an invalid
    // value. A regular file in the middle of the path stops the creation.
    struct Case {
        std::string path;
        api::status_t want;
        std::vector<std::string> made;
        std::vector<std::string> absent;
    } cases[] = {
        {dir / "a/./b/../c", api::OK, {"a", "a/c"}, {"a/b"}},
        {dir.Path() + "\\p\\\\q\\", api::OK, {"p", "p/q"}, {}},
        {dir / "x/y/../../z/./w", api::OK, {"z", "z/w"}, {"x"}},
        {".", api::ERR_INVALIDVALUE, {}, {}},
        {"a/..", api::ERR_INVALIDVALUE, {}, {}},
        {dir / "file/sub", api::ERR_ALREADYEXISTS, {}, {"file/sub"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(job.io->CreateDirectory(c.path.c_str()), c.want) << c.path;
        for (const std::string& m : c.made) EXPECT_TRUE(fs::is_directory(dir / m)) << m;
        for (const std::string& m : c.absent) EXPECT_FALSE(Exists(dir / m)) << m;
    }
    // Relies on the first case above having made a/c.
    EXPECT_EQ(job.io->CreateDirectory((dir / "a/c").c_str()), api::OK) << "an existing directory is fine";
}

// Fills a directory with names that differ in case and extension, plus a subdirectory, a link and
// a read-only file. List walks it through the service, and Host works out the expected names from
// the host.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        // Each file contains its own name, so sizes differ and can be foretold: "x.vhdx" has 6
        // bytes.
        for (const char* n : {"a.vhd", "b.vhd", "C.VHD", "x.vhdx", "long.vhd"}) WriteHost(dir / n, n);
        fs::create_directory(dir / "s.vhd");
        fs::create_symlink("a.vhd", dir / "link.vhd");
        WriteHost(dir / "ro.vhd", "readonly");
        ::chmod((dir / "ro.vhd").c_str(), 0444);
    }
    // Names of every match through OpenDir and ReadDir, checked against the host.
    std::set<std::string> List(const std::string& mask) {
        std::set<std::string> names;
        uint64_t h = 0;
        api::FileInformation info{};
        // OpenDir already delivers the first match, so the loop handles info before it asks
        // ReadDir for the next.
        api::status_t st = job.io->OpenDir((dir / mask).c_str(), &h, &info);
        while (st == api::OK) {
            names.insert(info.name);
            struct stat sb;
            // lstat, because a link must be reported with its own size and time, not those of its
            // target.
            EXPECT_EQ(::lstat((dir / info.name).c_str(), &sb), 0);
            EXPECT_EQ(info.size, uint64_t(sb.st_size));
            EXPECT_EQ(info.modificationTime, core::UnixToFileTime(sb.st_mtime));
            EXPECT_EQ(info.nameLength, std::strlen(info.name));
            // Expected attributes are put together from the mode: 0x10 for a directory, 0x400 for
            // a link and 0x1 when the owner may not write, as with ro.vhd.
            uint32_t attr = S_ISDIR(sb.st_mode) ? 0x10 : 0;
            attr |= S_ISLNK(sb.st_mode) ? 0x400 : 0;
            attr |= (sb.st_mode & S_IWUSR) ? 0 : 0x1;
            EXPECT_EQ(info.attributes, attr) << info.name;
            st = job.io->ReadDir(h, &info);
        }
        // The end of a listing and a mask without matches give the same status.
        EXPECT_EQ(st, api::ERR_NOFILEEXISTS);
        // With no match OpenDir leaves no listing to close, while a listing read to its end still
        // has to be closed.
        if (!names.empty()) {
            EXPECT_EQ(job.io->CloseDir(h), api::OK);
        }
        return names;
    }
    std::set<std::string> Host(const std::string& mask) {
        std::set<std::string> names;
        // The directory iterator leaves out "." and "..", yet with flags 0 a "*" matches them, so
        // they are tested separately.
        for (const char* special : {".", ".."})
            if (::fnmatch(mask.c_str(), special, 0) == 0) names.insert(special);
        for (const auto& e : fs::directory_iterator(dir.Path()))
            if (::fnmatch(mask.c_str(), e.path().filename().c_str(), 0) == 0) names.insert(e.path().filename());
        return names;
    }
    TempDir dir;
    Job job;
};

TEST_F(Listing, MasksMatchCaseSensitivelyLikeTheHost) {
    for (const char* mask : {"*.vhd", "?.vhd", "*.VHD", "*", "l??g.*"}) {
        EXPECT_EQ(List(mask), Host(mask)) << mask;
    }
    // A fixed list as well, so that List and Host cannot agree on a wrong result. x.vhdx is absent
    // because a mask has to match the whole name.
    EXPECT_EQ(List("*.vhd"), (std::set<std::string>{"a.vhd", "b.vhd", "link.vhd", "long.vhd", "ro.vhd", "s.vhd"}));
}

TEST_F(Listing, HandlesAreNeverReusedAndFailuresLeaveNoListing) {
    uint64_t h1 = 0, h2 = 0, h3 = 0;
    api::FileInformation info{};
    ASSERT_EQ(job.io->OpenDir((dir / "*.vhd").c_str(), &h1, &info), api::OK);
    ASSERT_EQ(job.io->CloseDir(h1), api::OK);
    // A closed handle is refused by both calls rather than reaching some other listing.
    EXPECT_EQ(job.io->ReadDir(h1, &info), api::ERR_INVALIDARG);
    EXPECT_EQ(job.io->CloseDir(h1), api::ERR_INVALIDARG);

    // An existing directory without a match and a missing directory are told apart by status.
    EXPECT_EQ(job.io->OpenDir((dir / "*.iso").c_str(), &h2, &info), api::ERR_NOFILEEXISTS);
    EXPECT_EQ(job.io->OpenDir((dir / "missing/*").c_str(), &h2, &info), api::ERR_FILE_FAILED);
    EXPECT_TRUE(job.HasLine("opendir(" + dir / "missing" + ")"));

    // TestDirectory answers the entry and closes its listing at once.
    EXPECT_EQ(job.io->TestDirectory((dir / "x.vhdx").c_str(), &info), api::OK);
    EXPECT_EQ(std::string(info.name), "x.vhdx");
    EXPECT_EQ(info.size, 6u);
    // A name without wildcards is a mask that matches just itself.
    ASSERT_EQ(job.io->OpenDir((dir / "b.vhd").c_str(), &h2, &info), api::OK);
    EXPECT_NE(h2, h1);
    // Looks at the number right before h2, where a listing left over from TestDirectory would be
    // if handles are counted upwards.
    EXPECT_EQ(job.io->ReadDir(h2 - 1, &info), api::ERR_INVALIDARG) << "TestDirectory left a listing";
    ASSERT_EQ(job.io->OpenDir((dir / "a.vhd").c_str(), &h3, &info), api::OK);
    EXPECT_NE(h3, h2);
    EXPECT_EQ(job.io->CloseDir(h2), api::OK);
    // h3 stays open: the service closes it when it goes.

    // Without a '/' the current directory is listed.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.Path());
    // The current directory belongs to the whole process. EXPECT does not return on failure, so
    // the line that restores it is reached either way.
    EXPECT_EQ(job.io->TestDirectory("*.vhdx", &info), api::OK);
    fs::current_path(cwd);
    EXPECT_EQ(std::string(info.name), "x.vhdx");
}

TEST(FileIo, RenameNeedsAnExistingSource) {
    TempDir dir;
    WriteHost(dir / "old", "content");
    Job job;
    // The source is checked first, which gives a status different from that of a failed rename.
    EXPECT_EQ(job.io->Rename((dir / "missing").c_str(), (dir / "new").c_str()), api::ERR_NOFILEEXISTS);
    EXPECT_TRUE(job.HasLine("File " + dir / "missing" + " is not exist."));
    // The target's folder is missing, so the host call fails; the source must survive, as the next
    // rename uses it.
    EXPECT_EQ(job.io->Rename((dir / "old").c_str(), (dir / "nodir/new").c_str()), api::ERR_FILE_FAILED);
    EXPECT_TRUE(job.HasLine("rename(" + dir / "old" + ", " + dir / "nodir/new" + ")"));
    EXPECT_EQ(job.io->Rename((dir / "old").c_str(), (dir.Path() + "\\new").c_str()), api::OK);
    EXPECT_EQ(ReadHost(dir / "new"), "content");
    EXPECT_FALSE(Exists(dir / "old"));
}

TEST(FileIo, DeleteRemovesTreesWithoutFollowingLinks) {
    TempDir dir;
    fs::create_directories(dir / "tree/d1/d2");
    fs::create_directories(dir / "outside/inner");
    WriteHost(dir / "tree/f1", "1");
    WriteHost(dir / "tree/d1/f2", "2");
    WriteHost(dir / "tree/d1/d2/.hidden", "3");
    WriteHost(dir / "outside/inner/keep", "keep");
    WriteHost(dir / "outside/file", "keep");
    // Both links inside the tree point outside it, so following either one would destroy a "keep"
    // file.
    fs::create_directory_symlink(dir / "outside", dir / "tree/d1/dirlink");
    fs::create_symlink(dir / "outside/file", dir / "tree/filelink");
    fs::create_directory_symlink(dir / "outside/inner", dir / "toplink");
    Job job;
    // The tree is three levels deep and contains a dot file, which would keep its directory from
    // being removed if it were skipped.
    EXPECT_EQ(job.io->Delete((dir / "tree").c_str()), api::OK);
    EXPECT_FALSE(Exists(dir / "tree"));
    EXPECT_EQ(ReadHost(dir / "outside/inner/keep"), "keep");
    EXPECT_EQ(ReadHost(dir / "outside/file"), "keep");
    // A link given itself is removed, not its target's content.
    EXPECT_EQ(job.io->Delete((dir / "toplink").c_str()), api::OK);
    EXPECT_FALSE(Exists(dir / "toplink"));
    EXPECT_EQ(ReadHost(dir / "outside/inner/keep"), "keep");
    EXPECT_EQ(job.io->Delete((dir.Path() + "\\outside\\file").c_str()), api::OK);
    EXPECT_FALSE(Exists(dir / "outside/file"));
    EXPECT_EQ(job.io->Delete((dir / "missing").c_str()), api::ERR_NOFILEEXISTS);
    EXPECT_TRUE(job.HasLine("Cannot delete '" + dir / "missing" + "'."));
}

TEST(FileIo, PathFromConnection) {
    Job job;
    // Held in variables because the test compares addresses: text without a path key, or text that
    // does not parse, must come back as the very same pointer.
    const char* noPath = "size=1;devtype=file";
    const char* notAString = "just a path";
    EXPECT_STREQ(job.io->GetPathFromConnection("path=/a/b;size=1"), "/a/b");
    // The value is returned with its escapes undone, "@s" becoming ";".
    EXPECT_STREQ(job.io->GetPathFromConnection("devtype=file;path=/x@sy"), "/x;y");
    EXPECT_EQ(job.io->GetPathFromConnection(noPath), noPath);
    EXPECT_EQ(job.io->GetPathFromConnection(notAString), notAString);
    EXPECT_EQ(job.io->GetPathFromConnection(nullptr), nullptr);
}

// The host's own answers for the volume holding a path.
TEST(FileIo, VolumeInfoMatchesTheHost) {
    TempDir dir;
    Job job;
    api::VolumeSpaceInformation info{};
    EXPECT_EQ(job.io->GetVolumeInfo((dir / "missing").c_str(), &info), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.HasLine("Path is not exits"));
    ASSERT_EQ(job.io->GetVolumeInfo(dir.Path().c_str(), &info), api::OK);
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(dir.Path().c_str(), &vfs), 0);
    EXPECT_EQ(info.totalBlocks, vfs.f_blocks);
    // Blocks are counted in units of f_frsize, so the block size must be that field for total size
    // to come out right.
    EXPECT_EQ(info.blockSize, vfs.f_frsize);
    EXPECT_EQ(info.sectorSize, 512u);
    // Counts the terminator, unlike nameLength in a listing, which equals the plain string length.
    EXPECT_EQ(info.deviceNameLength, std::strlen(info.deviceName) + 1);
    if (::geteuid() != 0) {
        EXPECT_TRUE(job.HasLine("Need root priveleges"));
    }
    // Everything above needs no tool and has already been checked; only the device name comparison
    // is skipped.
    if (!testsupport::HaveTool("findmnt")) GTEST_SKIP() << "findmnt (util-linux) is not installed";
    std::string source;
    ASSERT_EQ(testsupport::RunCommand("findmnt -n -o SOURCE -T " + testsupport::Quote(dir.Path()), &source), 0);
    // findmnt may add a part in "[...]" after the device, and its output ends with a line break;
    // both are cut off.
    source = source.substr(0, source.find_first_of("[\n"));
    EXPECT_EQ(std::string(info.deviceName), source);
}

// A private root with a mount table and a disk's sysfs entry of its own.
TEST(FileIo, VolumeInfoFromTheMountTableAndSysfs) {
    TempDir dir;
    TempDir root;
    struct stat st;
    ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
    fs::create_directories(root / "proc/self");
    fs::create_directories(root / "sys/class/block/fakedisk1");
    char line[512];
    // The first row belongs to another device and the second carries the path's real major and
    // minor numbers, so the code must match by device and not take the first row.
    std::snprintf(line, sizeof(line), "1 0 8:99 / /other rw - ext4 /dev/otherdisk rw\n"
                  "2 0 %u:%u / %s rw shared:1 - ext4 /dev/fakedisk1 rw\n",
                  major(st.st_dev), minor(st.st_dev), dir.Path().c_str());
    WriteHost(root / "proc/self/mountinfo", line);
    WriteHost(root / "sys/class/block/fakedisk1/serial", "SERIAL-0123456789XYZ\n");
    platform::paths::SetRoot(root.Path());
    Job job;
    api::VolumeSpaceInformation info{};
    // The status is only stored here. An ASSERT returns from the test at once and would leave the
    // private root set for the tests that follow.
    const api::status_t st1 = job.io->GetVolumeInfo(dir.Path().c_str(), &info);
    // A table without the path's device.
    WriteHost(root / "proc/self/mountinfo", "1 0 8:99 / /other rw - ext4 /dev/otherdisk rw\n");
    api::VolumeSpaceInformation none{};
    const api::status_t st2 = job.io->GetVolumeInfo(dir.Path().c_str(), &none);
    platform::paths::SetRoot("");
    ASSERT_EQ(st1, api::OK);
    EXPECT_STREQ(info.deviceName, "/dev/fakedisk1");
    // "/dev/fakedisk1" has 14 characters, and the terminator makes 15.
    EXPECT_EQ(info.deviceNameLength, 15u);
    EXPECT_TRUE(job.HasLine("Mount point: |" + dir.Path() + "|"));
    EXPECT_TRUE(job.HasLine("Disk name: |/dev/fakedisk1|"));
    // The serial is cut to 15 characters and its line break does not appear. It is filled in only
    // for root; others get an empty string, and the call still succeeds.
    EXPECT_STREQ(info.serialNumber, ::geteuid() == 0 ? "SERIAL-01234567" : "");
    EXPECT_EQ(st2, api::ERR_FILE_FAILED);
}

// Shares against a fake share-mount tool in a private root.
class Shares : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work / "root/mnt");
        tool = work / "mount-share";
        WriteHost(tool,
                  "#!/bin/sh\n"
                  "out=$(dirname \"$0\")\n"
                  "printf '%s\\n' \"$@\" > \"$out/args\"\n"
                  "printf '%s' \"$PASSWD\" > \"$out/pass\"\n"
                  "exit $(cat \"$out/exitcode\" 2>/dev/null || echo 0)\n");
        ::chmod(tool.c_str(), 0755);
        platform::paths::SetRoot(work / "root");
        platform::netshare::SetMountTool(tool.c_str());
        platform::netshare::SetUnmountHook(&Unmounted);
        // The list is static and would otherwise still hold the entries of the test before.
        unmounts.clear();
        job = std::make_unique<Job>();
    }
    void TearDown() override {
        // The Job must go first: its end disconnects remaining shares through the hook, which has
        // to be in place until then.
        job.reset();
        platform::netshare::SetUnmountHook(nullptr);
        platform::netshare::SetMountTool(nullptr);
        platform::paths::SetRoot("");
    }
    // The hook is a plain function pointer, so both this function and the list it fills are
    // static.
    static int Unmounted(const char* point, bool force) {
        unmounts.push_back(std::string(point) + (force ? " forced" : ""));
        return 0;
    }
    // Mount folders are named after process, thread and connection number, so a test can foretell
    // them only on the thread that makes the connection.
    std::string MountPoint(uint32_t n) const {
        return work / ("root/mnt/cifs_" + std::to_string(::getpid()) + "_" +
                       std::to_string(core::GetCurrentThreadId()) + "_" + std::to_string(n));
    }
    static inline std::vector<std::string> unmounts;
    TempDir work;
    std::string tool;
    // Held by pointer so that a test can end the service early and watch what it does on the way
    // out.
    std::unique_ptr<Job> job;
};

TEST_F(Shares, ConnectMapsPathsAndDisconnects) {
    uint32_t n = 0;
    ASSERT_EQ(job->io->AddNetConnection("//srv/data", "user", "s3cret", &n), api::OK);
    EXPECT_EQ(n, 1u);
    const std::string point = MountPoint(1);
    // The user name is put into the share address, while the mount folder is the last argument.
    EXPECT_EQ(ReadHost(work / "args"),
              "-d0700\n-f0700\n-onodev,nosuid\n//user@srv/data\n" + point + "\n");
    EXPECT_EQ(ReadHost(work / "pass"), "s3cret") << "the password reaches the tool apart from its arguments";
    struct stat st;
    ASSERT_EQ(::stat(point.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(job->HasLine("AddNetConnection try connect " + point));
    EXPECT_TRUE(job->HasLine("AddNetConnection success"));

    uint32_t again = 0;
    // One resource can be connected only once; the refusal uses up no number, since the next
    // connection gets 2.
    EXPECT_EQ(job->io->AddNetConnection("//srv/data", nullptr, nullptr, &again), api::ERR_INVALIDARG);
    EXPECT_TRUE(job->HasLine("The '//srv/data' resource has already beed added."));
    ASSERT_EQ(job->io->AddNetConnection("\\\\srv\\other", nullptr, nullptr, &again), api::OK);
    EXPECT_EQ(again, 2u);
    // Backslashes have become slashes, and without a user there is no "user@" part.
    EXPECT_EQ(ReadHost(work / "args"), "-d0700\n-f0700\n-onodev,nosuid\n//srv/other\n" + MountPoint(2) + "\n");
    EXPECT_EQ(ReadHost(work / "pass"), "");

    // Share paths map, case-sensitively and by whole names only.
    WriteHost(point + "/x.img", "image");
    api::IFile* f = nullptr;
    ASSERT_EQ(job->io->Open("//srv/data/x.img", "", api::FILE_OPEN_RO, &f), api::OK);
    // The tool mounts nothing, so the plain file placed in the mount folder stands for the share's
    // content, and the path shows the mapping.
    EXPECT_EQ(std::string(dynamic_cast<core::IFileEx*>(f)->GetPath()), point + "/x.img");
    EXPECT_EQ(f->Close(), api::OK);
    EXPECT_EQ(job->io->Open("//SRV/data/x.img", "", api::FILE_OPEN_RO, &f), api::ERR_FILE_FAILED);
    // "//srv/datax.img" starts with the share's text, but no "/" follows it, so it is not inside
    // the share.
    EXPECT_EQ(job->io->Open("//srv/datax.img", "", api::FILE_OPEN_RO, &f), api::ERR_FILE_FAILED);
    api::FileInformation info{};
    // Masks are mapped as well, with the wildcard left for the listing.
    EXPECT_EQ(job->io->TestDirectory("//srv/data/*.img", &info), api::OK);
    EXPECT_STREQ(info.name, "x.img");
    EXPECT_EQ(job->io->Delete("//srv/data/x.img"), api::OK);
    EXPECT_FALSE(Exists(point + "/x.img"));

    // Number 0 is accepted and does nothing: the list checked below holds only the unmount of
    // connection 1.
    EXPECT_EQ(job->io->RemoveNetConnection(0, 0), api::OK);
    EXPECT_EQ(job->io->RemoveNetConnection(1, 0), api::OK);
    EXPECT_EQ(unmounts, std::vector<std::string>{point});
    EXPECT_FALSE(Exists(point));
    EXPECT_TRUE(job->HasLine("RemoveNetConnection try disconnect //srv/data, force = FALSE"));
    EXPECT_TRUE(job->HasLine("RemoveNetConnection success"));
    EXPECT_EQ(job->io->RemoveNetConnection(1, 0), api::ERR_INVALIDARG);

    // The service disconnects what is left when it goes.
    job.reset();
    // At the service's end the unmount is forced, unlike the explicit removal above.
    EXPECT_EQ(unmounts.back(), MountPoint(2) + " forced");
    EXPECT_FALSE(Exists(MountPoint(2)));
    EXPECT_EQ(ReadHost(work / "args").find("s3cret"), std::string::npos);
}

TEST_F(Shares, FailedMountsCleanUp) {
    // The tool now runs but reports failure; further down it cannot be started at all. Both must
    // end in the same status.
    WriteHost(work / "exitcode", "1");
    uint32_t n = 0;
    EXPECT_EQ(job->io->AddNetConnection("//srv/data", "u", "pw-value", &n), api::ERR_FILE_FAILED);
    EXPECT_TRUE(job->HasLine("AddNetConnection fail error = 0xffffffff"));
    EXPECT_TRUE(job->HasLine("Cannot mount //srv/data resource to " + MountPoint(1) + " direcory."));
    EXPECT_TRUE(job->HasLine("mount(//srv/data, " + MountPoint(1) + ")"));
    // The folder is made before mounting, so a failed mount has to remove it again.
    EXPECT_FALSE(Exists(MountPoint(1)));

    platform::netshare::SetMountTool((work / "no-such-tool").c_str());
    EXPECT_EQ(job->io->AddNetConnection("//srv/data", nullptr, nullptr, &n), api::ERR_FILE_FAILED);
    platform::netshare::SetMountTool(tool.c_str());
    WriteHost(work / "exitcode", "0");
    ASSERT_EQ(job->io->AddNetConnection("//srv/data", nullptr, nullptr, &n), api::OK);
    EXPECT_EQ(n, 1u) << "failed attempts give their numbers back";

    // Without the mount folder's parent the mount point cannot be made.
    fs::remove_all(work / "root/mnt");
    // This fails earlier, when the folder is made, and has a status of its own. The number tried
    // is 2 because connection 1 is still held.
    EXPECT_EQ(job->io->AddNetConnection("//srv/b", nullptr, nullptr, &n), api::ERR_NOFILEEXISTS);
    EXPECT_TRUE(job->HasLine("mkdir(" + MountPoint(2) + ")"));
    // Covers the failed attempt too, whose lines name the share and the folder but must not
    // include the password.
    EXPECT_EQ(job->Log().find("pw-value"), std::string::npos);
}

} // namespace
