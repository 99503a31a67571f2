// The backstore file: its size at the free-space boundaries, the volume
// found only by its exact device, and the file deleted (or kept) at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "api/file.h"
#include "arc/compress.h"
#include "core/fileio.h"
#include "helper/Driver.h"
#include "job.h"
#include "rwmgm/rwmgm.h"
#include "scratch.h"

namespace {

// Provides the registry, file I/O object and block manager that createBackstoreFile is called
// with. The I/O object is put into the registry before the manager is created from that registry.
struct DeviceJob : testsupport::JobBase {
    DeviceJob() : JobBase("backstore") {
        EXPECT_EQ(core::CreateFileIo(reg, &io), api::OK);
        (void)reg->SetInterface(api::IID_FILE_IO, io);
        EXPECT_EQ(rwmgm::CreateRWBlockManager(reg, &manager), api::OK);
    }
    // Releases in the reverse order of creation. The null checks are needed because EXPECT_EQ lets
    // the constructor go on after a failed creation.
    ~DeviceJob() {
        if (manager) manager->Release();
        if (io) io->Release();
    }
    api::IFileIo* io = nullptr;
    rwmgm::IRWBlockManager* manager = nullptr;
};

// The scratch folder plays the mount point of the backstore volume, so the file under test appears
// in it while the free space is whatever a case asks for.
class Backstore : public testsupport::Scratch {
protected:
    // One mounted volume: /dev/loop42 on the scratch folder with free bytes.
    helper::DriverHooks Volume(uint64_t bsize, uint64_t bavail, const std::string& from = "/dev/loop42") {
        helper::DriverHooks hooks;
        const std::string on = dir;
        // Captures by value, as the hook is called after Volume has returned.
        hooks.mounts = [=] {
            // Entry 0 is a decoy: /dev/loop421 begins with /dev/loop42, comes first and has plenty
            // of space, so a lookup by prefix would pick /nonexistent.
            std::vector<platform::mounts::FsStat> all(2);
            std::snprintf(all[0].f_mntfromname, sizeof all[0].f_mntfromname, "/dev/loop421");
            std::snprintf(all[0].f_mntonname, sizeof all[0].f_mntonname, "/nonexistent");
            all[0].f_bsize = 4096;
            all[0].f_bavail = 1ull << 30;
            all[1].f_bsize = bsize;
            all[1].f_bavail = bavail;
            std::snprintf(all[1].f_mntfromname, sizeof all[1].f_mntfromname, "%s", from.c_str());
            std::snprintf(all[1].f_mntonname, sizeof all[1].f_mntonname, "%s", on.c_str());
            return all;
        };
        return hooks;
    }
    // A missing file gives ~0 rather than 0, because an empty backstore file is a valid outcome
    // that the first boundary case expects.
    uint64_t FileSize() const {
        struct stat st;
        return ::stat(at(helper::kBackstoreFileName).c_str(), &st) == 0 ? uint64_t(st.st_size) : ~0ull;
    }
    bool FileExists() const { return FileSize() != ~0ull; }
    DeviceJob job;
};

TEST_F(Backstore, SizeAtTheFreeSpaceBoundaries) {
    constexpr uint64_t partition = 40ull << 20;
    struct Case {
        const char* what;
        uint64_t bsize, bavail, size;
    };
    // The file gets the free bytes less 1,000,000,000, but no more than the partition's size. In
    // the second case 512 * (1953125 + 8192) = 1,004,194,304 bytes are free, which leaves
    // 4,194,304; in the third 2^42 bytes are free and the size is capped at 40 MiB.
    const Case cases[] = {
        {"exactly 1,000,000,000 bytes free", 1000, 1000000, 0},
        {"a little more", 512, 1000000000 / 512 + 2 * 4096, 512 * (1000000000 / 512 + 2 * 4096) - 1000000000},
        {"more free than the partition", 4096, 1ull << 30, partition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The object lives in an inner block so that its destructor has run, and deleted the
            // file, before the check below.
            helper::BackstoreFile file =
                helper::createBackstoreFile("loop42", partition, job.manager, job.reg, Volume(c.bsize, c.bavail));
            EXPECT_EQ(file.path(), at(helper::kBackstoreFileName));
            ASSERT_NE(file.device(), nullptr);
            EXPECT_EQ(file.device()->GetSize(), c.size);
            EXPECT_EQ(FileSize(), c.size);
        }
        EXPECT_FALSE(FileExists()) << "deleted when it goes";
    }
}

TEST_F(Backstore, Refusals) {
    struct Case {
        const char* what;
        const char* name;
        helper::DriverHooks hooks;
        uint32_t code;
        std::string text;
    };
    // The message shows the same 32 bits twice, in hex and as a signed number: 0xa0001001 is
    // 2684358657, and less 2^32 that is -1610608639.
    const std::string notFound = "Did not find mount point for the backstore device.: Error 0xa0001001 (-1610608639)";
    // 999,999,999 bytes is one byte under the smallest amount that SizeAtTheFreeSpaceBoundaries
    // sees accepted. The name cases each differ from loop42 at one end, so matching by part of a
    // name would show up here.
    const Case cases[] = {
        {"999,999,999 bytes free", "loop42", Volume(1, 999999999), 0xA0001023,
         "not enough space (999999999) for a backstore on " + dir + ": Error 0xa0001023 (-1610608605)"},
        {"nothing free", "loop42", Volume(4096, 0), 0xA0001023,
         "not enough space (0) for a backstore on " + dir + ": Error 0xa0001023 (-1610608605)"},
        // A suffix of a mounted device is not that device.
        {"suffix of a device", "oop42", Volume(4096, 1ull << 30), 0xA0001001, notFound},
        {"prefix of a device", "loop4", Volume(4096, 1ull << 30), 0xA0001001, notFound},
        {"empty name", "", Volume(4096, 1ull << 30), 0xA0001001, notFound},
        {"a mount of something else", "loop42", Volume(4096, 1ull << 30, "tmpfs"), 0xA0001001, notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            helper::createBackstoreFile(c.name, 40ull << 20, job.manager, job.reg, c.hooks);
            ADD_FAILURE() << "accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().category().name(), std::string("VORN"));
            EXPECT_EQ(static_cast<uint32_t>(e.code().value()), c.code);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        EXPECT_FALSE(FileExists());
    }
}

TEST_F(Backstore, KeptFileOutlivesItsObject) {
    {
        helper::BackstoreFile file =
            helper::createBackstoreFile("loop42", 1 << 20, job.manager, job.reg, Volume(4096, 1ull << 30));
        // Without this call the destructor would delete the file, as the boundary test shows.
        file.keep();
    }
    EXPECT_EQ(FileSize(), 1u << 20);
}

TEST(VornCategory, NameAndMessage) {
    EXPECT_STREQ(helper::vorn_category().name(), "VORN");
    // Error codes compare their categories by address, so two instances would make equal codes
    // look different.
    EXPECT_EQ(&helper::vorn_category(), &helper::vorn_category());
    EXPECT_EQ(helper::vorn_category().message(int(0xA0001023u)), "Error 0xa0001023 (-1610608605)");
    EXPECT_EQ(std::string(helper::vornError(0xA0001028).what()), "Error 0xa0001028 (-1610608600)");
    EXPECT_EQ(std::string(helper::vornError(0xA0001001, "text").what()), "text: Error 0xa0001001 (-1610608639)");
}

} // namespace
