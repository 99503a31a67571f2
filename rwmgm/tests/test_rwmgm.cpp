/*
 * Tests the manager that turns connection strings, or a type number with a text, into block
 * devices, and that connects network shares. Most tests put a Manager on a Job and compare the
 * returned status with the lines in the job's log. Services are looked up in the registry passed
 * with each call, which lets tests remove one or put a stub in its place. Releasing the manager is
 * part of what is tested, since recorded share removals happen then. The last test checks the
 * masking of secrets in connection strings by itself.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/paths.h"
#include "rwmgm/rwmgm.h"
#include "rwmgm_support.h"

namespace {

using rwtest::Job;
using rwtest::TempDir;

// Ties the manager to a scope, so tests can choose the moment of its release. It has to end before
// the job whose registry it was created with.
struct Manager {
    explicit Manager(Job& job) { EXPECT_EQ(rwmgm::CreateRWBlockManager(job.reg, &mgr), api::OK); }
    ~Manager() {
        // A failed creation leaves the pointer null and has already been reported by the
        // constructor.
        if (mgr) mgr->Release();
    }
    rwmgm::IRWBlockManager* mgr = nullptr;
};

// Each row must fail with its own message, which fixes the order of the checks as well: a create
// on a disk without a number complains about the create, not about the missing key.
TEST(RWBlockManager, OpenRefusalsNameTheirCause) {
    TempDir dir;
    struct Case {
        const char* connection;
        uint32_t flags;
        api::status_t want;
        const char* message; // null: no message expected
    };
    const Case cases[] = {
        {"path=/tmp/x", 0, api::ERR_INVALIDARG, "Key 'devtype' not found in ConnectionString."},
        // The comparison is case-sensitive.
        {"devtype=File;path=/tmp/x", 0, api::ERR_INVALIDARG, "An incorrect value 'devtype' key."},
        {"devtype=ram;size_in_bytes=1", 0, api::ERR_INVALIDARG, "An incorrect value 'devtype' key."},
        // Create is refused before any other key is read.
        {"devtype=disk", 0x1, api::ERR_INVALIDARG, "Create operation not supported for 'bio' rwblock."},
        {"devtype=device", 0x1, api::ERR_INVALIDARG, "Create operation not supported for 'device' rwblock."},
        {"devtype=disk", 0, api::ERR_INVALIDARG, "Key 'disknum' not found in ConnectionString."},
        {"devtype=device", 0, api::ERR_INVALIDARG, "Key 'path' not found in ConnectionString."},
        {"devtype=file", 0, api::ERR_INVALIDARG, "A 'path' key not found in connection string."},
        // A string that does not parse answers the parser's status.
        {"devtype=file;path", 0, api::ERR_INVALIDARG, nullptr},
        {"devtype=file;path=a=b", 0, api::ERR_INVALIDARG, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        // A new job for each row keeps the log empty at the start, so a message from an earlier
        // row cannot match.
        Job job;
        Manager m(job);
        // An address that can never be a real device. It is only compared, and shows that a failed
        // open does not even clear the output.
        api::IDeviceRWBlock* dev = reinterpret_cast<api::IDeviceRWBlock*>(1);
        EXPECT_EQ(m.mgr->Open(c.flags, c.connection, job.reg, &dev), c.want);
        EXPECT_EQ(dev, reinterpret_cast<api::IDeviceRWBlock*>(1)); // untouched on failure
        if (c.message) {
            EXPECT_TRUE(job.HasLine(c.message)) << job.Log();
        } else {
            // Parse failures are reported by status alone, so the log has to stay empty.
            EXPECT_TRUE(job.cap.stream.lines.empty()) << job.Log();
        }

    }
}

TEST(RWBlockManager, NullArgumentsAndMissingServices) {
    Job job;
    Manager m(job);
    api::IDeviceRWBlock* dev = nullptr;
    EXPECT_EQ(m.mgr->Open(0, nullptr, job.reg, &dev), api::ERR_INVALIDARG);
    EXPECT_EQ(m.mgr->Open(0, "devtype=file;path=/x", nullptr, &dev), api::ERR_INVALIDARG);
    EXPECT_EQ(m.mgr->Open(0, "devtype=file;path=/x", job.reg, nullptr), api::ERR_INVALIDARG);
    EXPECT_EQ(m.mgr->Create(1, 0, nullptr, job.reg, &dev), api::ERR_INVALIDARG);
    // The job's address serves only as a pointer that is not null. Wrap has to refuse before it
    // uses it as a device.
    EXPECT_EQ(m.mgr->Wrap(4, "", job.reg, reinterpret_cast<api::IDeviceRWBlock*>(&job), &dev), api::ERR_NOTSUPPORTED);

    // A registry without a string manager.
    api::UInterface* bare = api::CreateUInterface(&job.mm);
    (void)bare->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&job.mm));
    (void)bare->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&job.cap.log));
    // The manager was created from the full registry, yet this open fails, because the string
    // manager is looked up in the registry given with the call.
    EXPECT_EQ(m.mgr->Open(0, "devtype=file;path=/x", bare, &dev), api::ERR_INVALIDARG);
    rwmgm::IRWBlockManager* other = nullptr;
    EXPECT_EQ(rwmgm::CreateRWBlockManager(bare, &other), api::ERR_INVALIDARG);
    EXPECT_EQ(rwmgm::CreateRWBlockManager(nullptr, &other), api::ERR_INVALIDARG);
    // Destroyed by hand while the job is alive, since this registry was created from the job's
    // memory manager.
    bare->Destroy();
}

TEST(RWBlockManager, CreateByType) {
    TempDir dir;
    Job job;
    Manager m(job);
    api::IDeviceRWBlock* dev = nullptr;
    // 5 and 0 lie on either side of the accepted type numbers, and both are refused.
    EXPECT_EQ(m.mgr->Create(5, 0, "x", job.reg, &dev), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.HasLine("An incorrect DeviceType value."));
    EXPECT_EQ(m.mgr->Create(0, 0, "x", job.reg, &dev), api::ERR_INVALIDARG);
    EXPECT_EQ(m.mgr->Create(3, 0x1, "/dev/null", job.reg, &dev), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.HasLine("Create operation not supported for 'device' rwblock."));
    EXPECT_EQ(m.mgr->Create(4, 0x1, "0", job.reg, &dev), api::ERR_INVALIDARG);
    EXPECT_TRUE(job.HasLine("Create operation not supported for 'bio' rwblock."));

    // Type 1 takes the text as the path, "=" and all.
    const std::string path = dir / "size=7;devtype=disk";
    // If the text were parsed, it would be a size and a disk type. Taken as a path, it creates an
    // empty file with that very name.
    ASSERT_EQ(m.mgr->Create(1, 0x1, path.c_str(), job.reg, &dev), api::OK);
    EXPECT_EQ(dev->GetSize(), 0u);
    EXPECT_EQ(rwtest::HostSize(path), 0u);
    dev->Release();

    // Type 3 opens a node (here an image file) by path.
    rwtest::WriteHost(dir / "disk.img", rwtest::Pattern(4096));
    ASSERT_EQ(m.mgr->Create(3, 0, (dir / "disk.img").c_str(), job.reg, &dev), api::OK);
    char buf[16];
    const uint64_t off = 100;
    // Reads 16 bytes at offset 100, which is not a sector boundary, so the opened node is seen to
    // serve plain byte offsets.
    EXPECT_EQ(dev->ReadBytes(&off, buf, sizeof(buf), 0), api::OK);
    EXPECT_EQ(std::string(buf, 16), rwtest::Pattern(4096).substr(100, 16));
    dev->Release();
}

TEST(RWBlockManager, OpensEachDeviceType) {
    TempDir dir;
    const std::string content = rwtest::Pattern(2048);
    rwtest::WriteHost(dir / "f.bin", content);
    Job job;
    Manager m(job);
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(m.mgr->Open(0, ("devtype=file;path=" + dir / "f.bin").c_str(), job.reg, &dev), api::OK);
    // A file counts in single bytes, so its sector size is 1.
    EXPECT_EQ(dev->GetSectorSize(), 1u);
    EXPECT_EQ(dev->GetSize(), 2048u);
    dev->Release();

    // The same host file is opened again, now as a device node and read-only through flag 0x2. The
    // size must agree with that of the file type.
    ASSERT_EQ(m.mgr->Open(0x2, ("devtype=device;path=" + dir / "f.bin").c_str(), job.reg, &dev), api::OK);
    EXPECT_TRUE(dev->IsReadOnly());
    EXPECT_EQ(dev->GetSize(), 2048u);
    dev->Release();

    // A node that does not open leaves nothing behind.
    EXPECT_EQ(m.mgr->Open(0, ("devtype=device;path=" + dir / "none").c_str(), job.reg, &dev), api::ERR_INVALIDARG);

    // Disk numbers are looked for among the nodes of a private root only.
    platform::paths::SetRoot(dir.Path());
    EXPECT_EQ(m.mgr->Open(0, "devtype=disk;disknum=3", job.reg, &dev), api::ERR_INVALIDARG);
    // The root applies to the whole process and would mislead later tests if it stayed set.
    platform::paths::SetRoot("");
    EXPECT_TRUE(job.HasLine("DiskN=3 not found"));
}

using ShareIo = rwtest::StubIo;

// Runs share connections against a stub file service that records what it is asked to add and
// remove. Both credentials are needed before the service is called, and a string without a share
// succeeds with no call at all.
TEST(RWBlockManager, ShareConnections) {
    struct Case {
        const char* connection;
        // What the stub answers to the add request. ConnectShare must hand a failure on unchanged.
        api::status_t addAnswer;
        api::status_t want;
        // Number of add requests expected. It stays 0 when a credential is missing, since the
        // refusal comes before the service is reached.
        size_t adds;
        // Removal happens only when uncrelease is given exactly as lazy or force. Without the key
        // the log still names 'force', but nothing is removed, and 'Lazy' with a capital is not
        // recognised.
        const char* removal; // expected removal at release, or null
        const char* message;
    };
    const Case cases[] = {
        {"devtype=file;path=/x", api::OK, api::OK, 0, nullptr, nullptr},
        {"uncshare=//srv/data;uncusername=bob", api::OK, api::ERR_INVALIDARG, 0, nullptr, "UNC password not set"},
        {"uncshare=//srv/data;uncpassword=s3cr3t", api::OK, api::ERR_INVALIDARG, 0, nullptr, "UNC username not set"},
        {"uncshare=//srv/data;uncusername=bob;uncpassword=s3cr3t", api::OK, api::OK, 1, nullptr,
         "The Shared folder connection was opened. Closure flag is 'force'"},
        {"uncshare=//srv/data;uncusername=bob;uncpassword=s3cr3t;uncrelease=lazy", api::OK, api::OK, 1, "7 lazy",
         "The Shared folder connection was opened. Closure flag is 'lazy'"},
        {"uncshare=//srv/data;uncusername=bob;uncpassword=s3cr3t;uncrelease=force", api::OK, api::OK, 1, "7 force",
         "The Shared folder connection was removed successfuly. Closure flag is 'force'"},
        {"uncshare=//srv/data;uncusername=bob;uncpassword=s3cr3t;uncrelease=Lazy", api::OK, api::OK, 1, nullptr,
         nullptr},
        // The removal is recorded even when the connection fails.
        {"uncshare=//srv/data;uncusername=bob;uncpassword=s3cr3t;uncrelease=lazy", api::ERR_ACCESSDENIED,
         api::ERR_ACCESSDENIED, 1, "7 lazy", "Authorization error: share '//srv/data', user 'bob'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        ShareIo io;
        io.addAnswer = c.addAnswer;
        Job job;
        (void)job.reg->SetInterface(api::IID_FILE_IO, static_cast<api::IFileIo*>(&io));
        {
            // The inner scope releases the manager before the checks on io.removed, because the
            // removal is made at release and not by ConnectShare.
            Manager m(job);
            EXPECT_EQ(m.mgr->ConnectShare(c.connection, job.reg), c.want);
            EXPECT_EQ(io.added.size(), c.adds);
            if (c.adds) {
                // The stub joins share, user and password with bars, which shows that all three
                // arrive unaltered and in the right order.
                EXPECT_EQ(io.added[0], "//srv/data|bob|s3cr3t");
                EXPECT_TRUE(job.HasLine("Try to authorization: share '//srv/data', user 'bob'"));
            }
        }
        EXPECT_EQ(io.removed, c.removal ? std::vector<std::string>{c.removal} : std::vector<std::string>{});
        if (c.message) {
            EXPECT_TRUE(job.HasLine(c.message)) << job.Log();
        }
        // The password must not appear in any log line, including those for failed connections.
        EXPECT_EQ(job.Log().find("s3cr3t"), std::string::npos);
        (void)job.reg->SetInterface(api::IID_FILE_IO, job.io);
    }
}

// A removal that fails at release has no caller to report to, so it must end as a log line and
// leave the earlier success as it was.
TEST(RWBlockManager, FailedRemovalIsAWarning) {
    ShareIo io;
    io.removeAnswer = api::ERR_ACCESSDENIED;
    Job job;
    (void)job.reg->SetInterface(api::IID_FILE_IO, static_cast<api::IFileIo*>(&io));
    {
        Manager m(job);
        EXPECT_EQ(m.mgr->ConnectShare("uncshare=s;uncusername=u;uncpassword=p;uncrelease=force", job.reg), api::OK);
        // Without a file service nothing is connected.
        (void)job.reg->SetInterface(api::IID_FILE_IO, nullptr);
        // The registry no longer has a file service, so this call succeeds without doing anything.
        // The count of one add below confirms it.
        EXPECT_EQ(m.mgr->ConnectShare("uncshare=t;uncusername=u;uncpassword=p", job.reg), api::OK);
    }
    EXPECT_EQ(io.added.size(), 1u);
    // Checked after the scope has ended, since the line is written while the manager is released.
    EXPECT_TRUE(job.HasLine("Remove shared folder connection. Unexpected error"));
    (void)job.reg->SetInterface(api::IID_FILE_IO, job.io);
}

// The value of a secret key becomes three stars whatever its length, so an empty password looks
// the same as a set one. Keys are compared as a whole, which is why mypassword stays visible, and
// a value runs to the next semicolon, so a=b is hidden completely.
TEST(MaskedConnection, SecretValuesNeverShow) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"devtype=file;path=/a;size=5", "devtype=file;path=/a;size=5"},
        {"devtype=container;path=/a.zevd;password=hunter2;", "devtype=container;path=/a.zevd;password=***;"},
        {"uncshare=//s/d;uncusername=u;uncpassword=pw;uncrelease=lazy",
         "uncshare=//s/d;uncusername=u;uncpassword=***;uncrelease=lazy"},
        {"encrypt_alg=aes256;encrypt_key=QUJD;encrypt_iv=REVG", "encrypt_alg=aes256;encrypt_key=***;encrypt_iv=***"},
        // Escaped key letters still name the key; escaped separators stay in the value.
        {"p@assword=x@sy;path=/p", "p@assword=***;path=/p"},
        {"password=a=b;path=/p", "password=***;path=/p"},
        {"password=", "password=***"},
        {"mypassword=visible", "mypassword=visible"},
        {"", ""},
        {"no pairs at all", "no pairs at all"},
    };
    core::TMemMgr mm(nullptr, 0);
    for (const Case& c : cases) {
        // Built anew for each row and destroyed at the end of the pass, which returns its memory
        // before the total is checked.
        rwmgm::CMaskedConnection masked(&mm, c.in);
        EXPECT_STREQ(masked.Get(), c.out);
    }
    rwmgm::CMaskedConnection none(&mm, nullptr);
    EXPECT_STREQ(none.Get(), "(null)");
    api::MemoryStats s{};
    (void)mm.GetStats(&s);
    // The object made from null is still alive here, so zero bytes means that it allocated
    // nothing, besides showing that the earlier ones freed their text.
    EXPECT_EQ(s.currentBytes, 0u);
}

} // namespace
