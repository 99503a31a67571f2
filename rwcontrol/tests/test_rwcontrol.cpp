/*
 * Drives the control against real temporary files, with the engine's makers replaced by the fakes
 * where protection or RAM disks are needed. Each test builds a stack through Open, Create or Wrap,
 * and then checks its layers, its data, its log lines and what is left on the host after release.
 * Ownership is the recurring theme: devices the control opened must go with the stack, while a
 * caller's device must survive both success and failure. Devices are released before their Job
 * ends, as the Job releases the control that made them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include "api/interface.h"
#include "capture_log.h"
#include "core/fileio.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/thread.h"
#include "api/status_cache.h"
#include "cachemgm/cachemanager.h"
#include "rwmgm/posixrwblock.h"
#include "fake_engine.h"
#include "job.h"
#include "rawdisk.h"
#include "rwcontrol/rwcontrol.h"
#include "rwmgm/filerwblock.h"

namespace {

using fakeeng::CallerDevice;
using testsupport::HostSize;
using testsupport::ReadHost;
using testsupport::TempDir;
using testsupport::WriteHost;

// Memory manager, captured log, string manager and file service, and a
// control made over them (64 KiB cache blocks, 16 data blocks).
struct Job : testsupport::JobBase {
    // The services are registered before the control is made, since its device manager is created
    // from the same registry. With the default size, 16 blocks of 64 KiB give 1 MiB of cached
    // data. Another block size lets a test provoke a cache failure.
    explicit Job(uint32_t cacheBlockSize = 0x10000) : JobBase("rwctl") {
        (void)reg->SetInterface(api::IID_THREAD_FACTORY, static_cast<api::IThreadFactory*>(&threads));
        EXPECT_EQ(core::CreateFileIo(reg, &io), api::OK);
        (void)reg->SetInterface(api::IID_FILE_IO, io);
        EXPECT_EQ(rwcontrol::CreateRwControl(reg, &control, cacheBlockSize, 16, 0), api::OK);
    }
    // The control goes first, then the file service it was made over. The null check covers a
    // control whose creation failed.
    ~Job() {
        if (control) control->Release();
        io->Release();
    }
    core::SysThread threads{&mm, nullptr};
    api::IFileIo* io = nullptr;
    rwcontrol::CRwControl* control = nullptr;
};

// Byte i is i * 31 + 7 modulo 256, so it runs 7, 38, 69 and so on. As 31 is odd, the sequence
// repeats after 256 bytes and not sooner, so data that lands a few bytes off is noticed.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
    return s;
}

// Adds one service at a time to a bare registry, to show which refusal comes from which missing
// service.
TEST(RwControl, Creation) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    api::UInterface* reg = api::CreateUInterface(&mm);
    rwcontrol::CRwControl* control = reinterpret_cast<rwcontrol::CRwControl*>(1);
    EXPECT_EQ(rwcontrol::CreateRwControl(nullptr, &control, 0x10000, 16, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(rwcontrol::CreateRwControl(reg, nullptr, 0x10000, 16, 0), api::ERR_INVALIDARG);
    // The registry has no memory manager yet, the first service CreateRwControl looks up.
    EXPECT_EQ(rwcontrol::CreateRwControl(reg, &control, 0x10000, 16, 0), api::ERR_NOSERVICE);
    (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
    // The device manager needs the string manager.
    EXPECT_EQ(rwcontrol::CreateRwControl(reg, &control, 0x10000, 16, 0), api::ERR_INVALIDARG);
    (void)reg->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
    ASSERT_EQ(rwcontrol::CreateRwControl(reg, &control, 0x10000, 16, 0), api::OK);
    // The cache manager is made at the first cache request, so a new control has none.
    EXPECT_EQ(control->GetCacheManager(), nullptr);
    control->Release();
    reg->Destroy();
    api::MemoryStats s{};
    (void)mm.GetStats(&s);
    // Read after both the control and the registry are gone; zero shows that the control also gave
    // back its device manager.
    EXPECT_EQ(s.currentBytes, 0u);
}

// Option 0x1 has neither the cache nor the protection bit set, so WrapDevice hands back the
// manager's device without a CControlRwBlock around it.
TEST(RwControl, PlainOpenReturnsTheDeviceItself) {
    TempDir dir;
    const std::string path = dir / "backstore.tmp";
    Job job;
    api::IDeviceRWBlock* dev = nullptr;
    // The backstore as the helper opens it.
    const std::string backstore = "devtype=file;expand=on;size=65536;path=" + path;
    ASSERT_EQ(job.control->Open(0x1, backstore.c_str(), job.reg, &dev), api::OK);
    EXPECT_NE(dynamic_cast<rwmgm::FileRWBlock*>(dev), nullptr);
    // The file did not exist before; its length comes from the size key in the string.
    EXPECT_EQ(HostSize(path), 65536u);
    EXPECT_TRUE(job.HasLine("CRwControl::CreateRWBlock: Options = 0x1, ConnectionString = " + backstore));
    dev->Release();

    // Create passes other types to the manager: type 1 takes a path.
    ASSERT_EQ(job.control->Create(1, 0x1, (dir / "b").c_str(), job.reg, &dev), api::OK);
    EXPECT_NE(dynamic_cast<rwmgm::FileRWBlock*>(dev), nullptr);
    dev->Release();
}

TEST(RwControl, RefusedRequestsLeaveNothing) {
    TempDir dir;
    Job job;
    // A marker value that no call here may overwrite; it is compared after the refusals below.
    api::IDeviceRWBlock* dev = reinterpret_cast<api::IDeviceRWBlock*>(1);
    EXPECT_EQ(job.control->Open(0, "devtype=file;path=/x", nullptr, &dev), api::ERR_INVALIDARG);
    EXPECT_EQ(job.control->Open(0, "devtype=file;path=/x", job.reg, nullptr), api::ERR_INVALIDARG);
    // Without "devtype" Open cannot choose a branch and refuses before it asks the manager.
    EXPECT_EQ(job.control->Open(0, "path=/x", job.reg, &dev), api::ERR_INVALIDARG);
    EXPECT_EQ(job.control->Open(0, "devtype=ram;size_in_bytes", job.reg, &dev), api::ERR_INVALIDARG);
    // The missing size is noticed before the swap file would be created.
    EXPECT_EQ(job.control->Create(6, 0, "swap_file=/x", job.reg, &dev), api::ERR_INVALIDARG);
    EXPECT_EQ(job.control->Create(6, 0, "size_in_bytes=1=2", job.reg, &dev), api::ERR_INVALIDARG);
    EXPECT_EQ(job.control->Wrap(4, nullptr, job.reg, nullptr, &dev), api::ERR_INVALIDARG);
    // The device argument merely has to be non-null: the null registry is refused before the
    // device is used.
    EXPECT_EQ(job.control->Wrap(4, nullptr, nullptr, reinterpret_cast<api::IDeviceRWBlock*>(&job), &dev),
              api::ERR_INVALIDARG);
    EXPECT_EQ(dev, reinterpret_cast<api::IDeviceRWBlock*>(1));

    // Without the engine's makers: the opened file is released again.
    const std::string conn = "devtype=file;path=" + dir / "f";
    // The manager opens the file, then Protect finds no maker, and WrapDevice must release the
    // file again.
    ASSERT_EQ(job.control->Open(0x1 | rwcontrol::OPTION_PROTECT, conn.c_str(), job.reg, &dev), api::ERR_NOTSUPPORTED);
    EXPECT_EQ(job.control->Open(0, "devtype=ram;size_in_bytes=4096", job.reg, &dev), api::ERR_NOTSUPPORTED);
}

// Covers a RAM disk without and with a swap file, once through Open and once through Create.
TEST(RwControl, RamDisk) {
    fakeeng::Installed engine;
    TempDir dir;
    Job job;
    api::IDeviceRWBlock* dev = nullptr;
    // The options do not apply to a RAM disk: no cache in front.
    ASSERT_EQ(job.control->Open(rwcontrol::OPTION_CACHE | rwcontrol::OPTION_PROTECT,
                                "devtype=ram;size_in_bytes=1048576", job.reg, &dev),
              api::OK);
    EXPECT_EQ(dev->GetSize(), 1048576u);
    // Still null although the cache option was given, which shows that the request never reached
    // AddCache.
    EXPECT_EQ(job.control->GetCacheManager(), nullptr);
    auto* block = dynamic_cast<rwcontrol::CControlRwBlock*>(dev);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetLower(), nullptr);
    EXPECT_EQ(block->GetSwap(), nullptr);
    // 1048576 bytes are 0x100000, as the log prints the size in hexadecimal.
    EXPECT_TRUE(job.HasLine("CRwControl::CreateRAMDiskRwBlock: size = 0x100000, swap_file = NULL"));
    // That line comes from WrapDevice, which a RAM disk bypasses.
    EXPECT_FALSE(job.HasLine("CRwControl::CreateRWBlock"));
    dev->Release();
    EXPECT_EQ(fakeeng::g_live, 0);

    // With a swap file: it is created, and what the RAM disk keeps spills there.
    const std::string swap = dir / "ram.swap";
    // Old content is put there to show that creating the swap file empties an existing one.
    WriteHost(swap, "old content");
    ASSERT_EQ(job.control->Create(rwcontrol::DEVTYPE_RAM, 0, ("size_in_bytes=8192;swap_file=" + swap).c_str(), job.reg,
                                  &dev),
              api::OK);
    EXPECT_EQ(HostSize(swap), 0u);
    EXPECT_TRUE(job.HasLine("swap_file = " + swap));
    const std::string data = Pattern(1000);
    const uint64_t off = 3000;
    ASSERT_EQ(dev->WriteBytes(&off, data.data(), data.size(), 0), api::OK);
    std::string back(1000, '\0');
    ASSERT_EQ(dev->ReadBytes(&off, back.data(), back.size(), 0), api::OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(dev->Close(), api::OK);
    // The write of 1000 bytes at 3000 kept its offset in the swap file, so 3000 zero bytes come
    // before the data.
    EXPECT_EQ(ReadHost(swap), std::string(3000, '\0') + data);
    dev->Release();
}

// Writes through a protected stack and checks that they end up in the overlay and the swap file,
// while the image stays as it was.
TEST(RwControl, ProtectionKeepsWritesAwayFromTheDevice) {
    fakeeng::Installed engine;
    TempDir dir;
    const std::string path = dir / "disk.img";
    const std::string original = Pattern(8192);
    WriteHost(path, original);
    const std::string swap = dir / "cow.swap";
    Job job;
    api::IDeviceRWBlock* dev = nullptr;
    const std::string conn = "devtype=file;path=" + path + ";swap_file=" + swap;
    ASSERT_EQ(job.control->Open(rwcontrol::OPTION_PROTECT, conn.c_str(), job.reg, &dev), api::OK);
    auto* block = dynamic_cast<rwcontrol::CControlRwBlock*>(dev);
    ASSERT_NE(block, nullptr);
    // Both were opened by the control, so the block owns both and releases them with itself.
    EXPECT_NE(dynamic_cast<rwmgm::FileRWBlock*>(block->GetLower()), nullptr);
    EXPECT_NE(dynamic_cast<rwmgm::FileRWBlock*>(block->GetSwap()), nullptr);

    // 50 pattern bytes and 7 letters make 57 bytes, a length that is no multiple of a sector.
    const std::string data = Pattern(100).substr(50) + "written";
    const uint64_t off = 4000;
    ASSERT_EQ(dev->WriteBytes(&off, data.data(), data.size(), 0), api::OK);
    std::string back(data.size(), '\0');
    ASSERT_EQ(dev->ReadBytes(&off, back.data(), back.size(), 0), api::OK);
    EXPECT_EQ(back, data);
    // Bad sectors reach the overlay; other codes reach the device.
    uint8_t list[20] = {};
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_SET_BADBLOCKS, list, sizeof(list), nullptr, 0, nullptr), api::OK);
    EXPECT_EQ(fakeeng::g_badBlockCalls.size(), 1u);
    uint64_t freeBytes = 0;
    // The overlay does not handle this code itself, so an OK shows that it was passed down to the
    // file.
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_GET_FREE_SPACE, nullptr, 0, &freeBytes, 8, nullptr), api::OK);
    dev->Release();
    // Compared after the release, so that anything written on the way out would show as well.
    EXPECT_EQ(ReadHost(path), original);
    // The swap file ends where the write did: 4000 + 57 = 4057 bytes.
    EXPECT_EQ(HostSize(swap), off + data.size());
}

// Counts closes and releases on a caller's device through a successful wrap, three failing ones
// and one without options.
TEST(RwControl, WrapNeverReleasesTheCallersDevice) {
    fakeeng::Installed engine;
    Job job;
    CallerDevice caller(4096);
    api::IDeviceRWBlock* dev = nullptr;
    // Without "swap_file" the overlay stays in memory; a null string is allowed.
    ASSERT_EQ(job.control->Wrap(rwcontrol::OPTION_PROTECT, nullptr, job.reg, &caller, &dev), api::OK);
    auto* block = dynamic_cast<rwcontrol::CControlRwBlock*>(dev);
    ASSERT_NE(block, nullptr);
    // Null although there is a device beneath, because Wrap marks it as not owned.
    EXPECT_EQ(block->GetLower(), nullptr);
    EXPECT_EQ(block->GetSwap(), nullptr);
    const uint64_t off = 10;
    ASSERT_EQ(dev->WriteBytes(&off, "abc", 3, 0), api::OK);
    // The write stayed in the overlay, so the caller's byte is still the zero it started with.
    EXPECT_EQ(caller.data[10], 0);
    EXPECT_EQ(dev->Close(), api::OK);
    dev->Release();
    // Closing and releasing the stack reached the layer alone.
    EXPECT_EQ(caller.closes, 0);
    EXPECT_EQ(caller.releases, 0);
    EXPECT_TRUE(job.HasLine("CRwControl::CreateRWBlock: Options = 0x8, ConnectionString = (null)"));

    // Failures leave it alone too.
    fakeeng::g_protectAnswer = api::ERR_NOMEMORY;
    // The three failures stop Protect at different steps: here the engine refuses, next the string
    // does not parse, and last the swap file cannot be created in a missing directory.
    EXPECT_EQ(job.control->Wrap(rwcontrol::OPTION_PROTECT, "", job.reg, &caller, &dev), api::ERR_NOMEMORY);
    fakeeng::g_protectAnswer = api::OK;
    EXPECT_EQ(job.control->Wrap(rwcontrol::OPTION_PROTECT, "swap_file", job.reg, &caller, &dev), api::ERR_INVALIDARG);
    EXPECT_EQ(job.control->Wrap(rwcontrol::OPTION_PROTECT, "swap_file=/no/such/dir/s", job.reg, &caller, &dev),
              api::ERR_FILE_FAILED);
    EXPECT_EQ(caller.releases, 0);
    EXPECT_EQ(caller.closes, 0);

    // No options: the device itself comes back.
    ASSERT_EQ(job.control->Wrap(0, nullptr, job.reg, &caller, &dev), api::OK);
    // With no layer added the result is the caller's own pointer, so there is nothing extra to
    // release.
    EXPECT_EQ(dev, &caller);
}

// Checks that the values of sensitive keys never reach the log, even when the connection string is
// malformed.
TEST(RwControl, SecretsAreMaskedInTheLog) {
    fakeeng::Installed engine;
    TempDir dir;
    WriteHost(dir / "f", "x");
    Job job;
    api::IDeviceRWBlock* dev = nullptr;
    const std::string conn = "devtype=file;path=" + dir / "f" + ";password=Tr0ub4dor;uncpassword=c0rrect;" +
                             "encrypt_iv=aG9yc2U=;encrypt_key";
    // The last pair does not parse: Open refuses it before any line; Wrap
    // (which needs no keys here) logs it, masked all the same.
    EXPECT_EQ(job.control->Open(rwcontrol::OPTION_PROTECT, conn.c_str(), job.reg, &dev), api::ERR_INVALIDARG);
    CallerDevice caller(512);
    // With options 0 WrapDevice logs the string but never parses it, so the malformed tail does no
    // harm to the request.
    EXPECT_EQ(job.control->Wrap(0, conn.c_str(), job.reg, &caller, &dev), api::OK);
    // The keys stay readable and their values become asterisks; the last key has no value to hide
    // and stays as it is.
    EXPECT_TRUE(job.HasLine("ConnectionString = devtype=file;path=" + dir / "f" +
                            ";password=***;uncpassword=***;encrypt_iv=***;encrypt_key"))
        << job.Log();
    // Searches the whole log, so a secret printed by some other line would be caught too.
    for (const char* secret : {"Tr0ub4dor", "c0rrect", "aG9yc2U"})
        EXPECT_EQ(job.Log().find(secret), std::string::npos) << secret;
}

bool IsCached(api::IDeviceRWBlock* dev) {
    // Neither 0 nor 1, so a call that leaves the byte alone is not taken for a cached device.
    uint8_t cached = 0xEE;
    EXPECT_EQ(dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, nullptr), api::OK);
    return cached == 1;
}

// Needs no fake engine, since the cache does not depend on the installed makers.
TEST(RwControl, CacheInFrontOfAnOpenedFile) {
    TempDir dir;
    const std::string path = dir / "data.bin";
    std::string content = Pattern(300000);
    WriteHost(path, content);
    Job job;
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(job.control->Open(rwcontrol::OPTION_CACHE, ("devtype=file;path=" + path).c_str(), job.reg, &dev),
              api::OK);
    auto* block = dynamic_cast<rwcontrol::CControlRwBlock*>(dev);
    ASSERT_NE(block, nullptr);
    // The file was opened by the control, so the cache layer's block owns it.
    EXPECT_NE(dynamic_cast<rwmgm::FileRWBlock*>(block->GetLower()), nullptr);
    EXPECT_TRUE(IsCached(dev));
    EXPECT_EQ(dev->GetSize(), content.size());
    cachemgm::ICacheManager* cache = job.control->GetCacheManager();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->GetBlockSize(), 0x10000u);

    // Writes across block boundaries, read back through the cache.
    const std::string data = Pattern(70000).substr(1);
    // 0xFFF0 is 65520, 16 bytes short of the first block boundary. The 69999 bytes put 16 into
    // block 0, fill block 1 with 65536 and leave 4447 for block 2, so partial and full blocks are
    // both written.
    const uint64_t off = 0xFFF0;
    ASSERT_EQ(dev->WriteBytes(&off, data.data(), data.size(), 0), api::OK);
    content.replace(off, data.size(), data);
    std::string back(content.size(), '\0');
    const uint64_t zero = 0;
    // Reads all 300000 bytes, which touch five cache blocks, so data around the write is checked
    // along with it.
    ASSERT_EQ(dev->ReadBytes(&zero, back.data(), back.size(), 0), api::OK);
    EXPECT_EQ(back, content);

    // A second request shares the cache manager.
    api::IDeviceRWBlock* second = nullptr;
    WriteHost(dir / "other.bin", Pattern(1000));
    ASSERT_EQ(job.control->Open(rwcontrol::OPTION_CACHE, ("devtype=file;path=" + dir / "other.bin").c_str(),
                                job.reg, &second),
              api::OK);
    EXPECT_EQ(job.control->GetCacheManager(), cache);
    // Both devices sit behind the one manager, which each release below takes down by one.
    EXPECT_EQ(cache->GetDeviceCount(), 2u);
    second->Release();

    // Releasing the outermost device writes the cache back and releases the file.
    dev->Release();
    // The cache manager outlives its devices: it belongs to the control, so the pointer may still
    // be used here.
    EXPECT_EQ(cache->GetDeviceCount(), 0u);
    EXPECT_EQ(ReadHost(path), content);
}

// Opens a device first and adds the cache in a separate call, so that two owners are involved: the
// stack owns the cache layer and the test owns the partition.
TEST(RwControl, PartitionWrappedWithTheCache) {
    TempDir dir;
    const std::string path = dir / "partition.img";
    std::string content = Pattern(1 << 20);
    WriteHost(path, content);
    Job job;
    // As the conversion opens its partition: the node first, then the cache in front.
    api::IDeviceRWBlock* part = nullptr;
    // Options 0 give the bare device; a regular file stands in for the node.
    ASSERT_EQ(job.control->Open(0, ("devtype=device;path=" + path).c_str(), job.reg, &part), api::OK);
    EXPECT_NE(dynamic_cast<rwmgm::PosixRWBlock*>(part), nullptr);
    api::IDeviceRWBlock* cached = nullptr;
    ASSERT_EQ(job.control->Wrap(rwcontrol::OPTION_CACHE, nullptr, job.reg, part, &cached), api::OK);
    EXPECT_TRUE(job.HasLine("CRwControl::CreateRWBlock: Options = 0x4, ConnectionString = (null)"));
    EXPECT_TRUE(IsCached(cached));
    // The cache is a layer of its own, so the partition beneath still answers for itself.
    EXPECT_FALSE(IsCached(part));
    EXPECT_EQ(dynamic_cast<rwcontrol::CControlRwBlock*>(cached)->GetLower(), nullptr);

    const std::string data = Pattern(5000).substr(3);
    // 123456 plus 4997 bytes ends at 128453, so the write stays inside block 1, which runs from
    // 65536 to 131071.
    const uint64_t off = 123456;
    ASSERT_EQ(cached->WriteBytes(&off, data.data(), data.size(), 0), api::OK);
    content.replace(off, data.size(), data);

    // The cached device cannot be cached again; it stays open and usable.
    api::IDeviceRWBlock* twice = reinterpret_cast<api::IDeviceRWBlock*>(1);
    // The refusal comes from the cache manager. Wrap does not own the device it was given, so the
    // first cached device must not be released by this failure.
    EXPECT_EQ(job.control->Wrap(rwcontrol::OPTION_CACHE, nullptr, job.reg, cached, &twice), api::ERR_CACHE_WRONGKIND);
    EXPECT_EQ(twice, reinterpret_cast<api::IDeviceRWBlock*>(1));
    std::string back(data.size(), '\0');
    ASSERT_EQ(cached->ReadBytes(&off, back.data(), back.size(), 0), api::OK);
    EXPECT_EQ(back, data);
    ASSERT_EQ(cached->Flush(), api::OK);
    // The flush alone has to bring the written data to the file, as the cached device is still
    // open here.
    EXPECT_EQ(ReadHost(path), content);

    // The wrap is released; the partition stays the caller's and still works.
    cached->Release();
    back.assign(data.size(), '\0');
    ASSERT_EQ(part->ReadBytes(&off, back.data(), back.size(), 0), api::OK);
    EXPECT_EQ(back, data);
    part->Release();
}

// With both options the order matters: the cache writes back into the overlay, so even flushed
// data must not reach the file.
TEST(RwControl, CacheOverProtectionOverDevice) {
    fakeeng::Installed engine;
    TempDir dir;
    const std::string path = dir / "disk.img";
    const std::string original = Pattern(200000);
    WriteHost(path, original);
    Job job;
    api::IDeviceRWBlock* dev = nullptr;
    ASSERT_EQ(job.control->Open(rwcontrol::OPTION_CACHE | rwcontrol::OPTION_PROTECT,
                                ("devtype=file;path=" + path).c_str(), job.reg, &dev),
              api::OK);
    auto* outer = dynamic_cast<rwcontrol::CControlRwBlock*>(dev);
    ASSERT_NE(outer, nullptr);
    // The outer block owns the protection block, which in turn owns the file, so one release of
    // the outermost device takes down the whole chain.
    auto* protection = dynamic_cast<rwcontrol::CControlRwBlock*>(outer->GetLower());
    ASSERT_NE(protection, nullptr);
    EXPECT_NE(dynamic_cast<rwmgm::FileRWBlock*>(protection->GetLower()), nullptr);
    EXPECT_TRUE(IsCached(dev));

    const std::string data = Pattern(90000).substr(11);
    // 70000 plus 89989 bytes ends at 159989, so the write covers parts of blocks 1 and 2.
    const uint64_t off = 70000;
    ASSERT_EQ(dev->WriteBytes(&off, data.data(), data.size(), 0), api::OK);
    ASSERT_EQ(dev->Flush(), api::OK);
    std::string back(data.size(), '\0');
    ASSERT_EQ(dev->ReadBytes(&off, back.data(), back.size(), 0), api::OK);
    EXPECT_EQ(back, data);
    dev->Release();
    // Checked at once after the release, which has to pass through the cache layer to reach the
    // overlay.
    EXPECT_EQ(fakeeng::g_live, 0);
    // The written-back blocks stopped at the overlay and went with it.
    EXPECT_EQ(ReadHost(path), original);
}

// A cache manager that cannot be made must fail the request, not the control, and leave a caller's
// device alone.
TEST(RwControl, CacheThatCannotBeMade) {
    TempDir dir;
    WriteHost(dir / "f", Pattern(100));
    // Creating the job still succeeds, because the block size is first used when a cache is asked
    // for.
    Job job(3); // not a power of two
    api::IDeviceRWBlock* dev = nullptr;
    EXPECT_EQ(job.control->Open(rwcontrol::OPTION_CACHE, ("devtype=file;path=" + dir / "f").c_str(), job.reg, &dev),
              api::ERR_INVALIDARG);
    // A failed attempt leaves no half-made manager, so the Wrap below tries again and gets the
    // same answer.
    EXPECT_EQ(job.control->GetCacheManager(), nullptr);
    CallerDevice caller(4096);
    EXPECT_EQ(job.control->Wrap(rwcontrol::OPTION_CACHE, nullptr, job.reg, &caller, &dev), api::ERR_INVALIDARG);
    EXPECT_EQ(caller.releases, 0);
    EXPECT_EQ(caller.closes, 0);
}

} // namespace
