// The front door and the disk object: probing, flags, create refusals,
// spanning reads and writes, busy refusal, allocation through parents,
// control requests and the extent array.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <filesystem>
#include "diraduru/im.h"
#include "diraduru/imdisk.h"
#include "diraduru/imstatus.h"
#include "im_support.h"

using namespace diraduru;
using namespace imtest;

namespace {

// Everything but the size and the first four format bytes is zero. Those bytes carry the type word
// that the VMDK limits below depend on.
ImCreateParams Params(uint64_t sectors, uint32_t first = 0) {
    ImCreateParams p;
    std::memset(&p, 0, sizeof(p));
    p.sizeInSectors = sectors;
    std::memcpy(p.format, &first, 4);
    return p;
}

// A test format: two flat extents over two files ("x" and "x.2"), the
// first of a0 sectors, the second of a1. An optional extent re-enters the
// disk while it writes.
class TwoExtentDisk final : public ImDisk {
public:
    TwoExtentDisk(api::IMemoryManager* mm, const ImInterfaces* s, uint64_t a0, uint64_t a1, bool reenter)
        : ImDisk(mm, s), m_sizes{a0, a1}, m_reenter(reenter) {}
    // An empty slot or an index past 1 counts as 0 sectors, so growing the extent array later does
    // not change the size of the disk.
    uint64_t GetExtentSectors(uint32_t i) override { return i < 2 && Extent(i) ? m_sizes[i] : 0; }
    uint32_t GetVendorId() override { return 0x1000; }
    void GetCreateParams(uint8_t*, bool) override {}
    void GetGeometry(uint64_t* c, uint32_t* h, uint32_t* s) override { *c = 0, *h = 0, *s = 0; }
    uint32_t GetSectorSize() override { return 512; }
    api::status_t CloseInternal(bool) override { return api::OK; }
    api::status_t CreateInternal(const char*, uint32_t, const char*, uint32_t, ImageDisk*, const char*,
                                 const ImCreateParams*) override {
        return api::ERR_NOTSUPPORTED;
    }
    void DumpHeader() override {}
    void DumpExtent(uint32_t) override {}
    api::status_t OpenInternal(IMultiPartFile* file, uint32_t, const char*, uint32_t) override {
        IMultiPartFile* second = nullptr;
        // Only the first file is handed in; the path of the second is derived from it, so the
        // fixture must write both before the open.
        const std::string p2 = std::string(file->GetPartPath(0)) + ".2";
        api::status_t st = OpenImageFile(m_mm, Log(), m_services.fileIo, p2.c_str(), IM_MODE_READ_WRITE, &second);
        if (st != api::OK) return st;
        if ((st = SetExtentCount(2)) != api::OK) return st;
        IMultiPartFile* files[2] = {file, second};
        for (int i = 0; i < 2; ++i) {
            // Only extent 0 gets the re-entering kind, so a write must touch sectors 0 to 3 to
            // trigger the inner read.
            ImExtentFlat* e = m_reenter && i == 0 ? ImBase::Make<Reenter>(m_mm, Log(), this)
                                                  : ImBase::Make<ImExtentFlat>(m_mm, Log(), this);
            // Both extents start at byte 0 of their own file, and the length is in bytes: 4
            // sectors give 2048, 8 give 4096.
            EXPECT_EQ(e->Init(files[i], 0, m_sizes[i] * 512, 512, false), api::OK);
            m_extents[i] = e;
        }
        return api::OK;
    }
    // Starts as OK, so a test that expects the busy status also fails when the inner read never
    // ran.
    api::status_t innerRead = api::OK;

private:
    class Reenter final : public ImExtentFlat {
    public:
        using ImExtentFlat::ImExtentFlat;
        // Reads from the disk while its own write is still running, keeps that status for the
        // test, then does the real write. The cast holds because OpenInternal makes this extent
        // only with a TwoExtentDisk as its disk.
        api::status_t WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode, uint64_t* done,
                                 uint32_t flags) override {
            char b[512];
            uint64_t got = 0;
            static_cast<TwoExtentDisk*>(m_disk)->innerRead = m_disk->Read(0, b, 512, &got, 0);
            return ImExtentFlat::WriteBytes(offset, buffer, length, mode, done, flags);
        }
    };
    uint64_t m_sizes[2];
    bool m_reenter;
};

// A fixture with the test disk open over its two files. The destructor body closes the disk before
// the members are destroyed, so the directory and the job's services are still there at that
// point.
struct Two {
    Job job;
    TempDir dir;
    std::string path = dir / "two.img";
    TwoExtentDisk* disk = nullptr;
    // The two patterns differ, so a read that lands in the wrong extent shows up in the
    // comparison.
    std::string d0 = Pattern(4 * 512, 1), d1 = Pattern(8 * 512, 2);
    explicit Two(bool reenter = false) {
        WriteHost(path, d0);
        WriteHost(path + ".2", d1);
        IMultiPartFile* f = nullptr;
        EXPECT_EQ(OpenImageFile(&job.mm, job.log(), job.io, path.c_str(), IM_MODE_READ_WRITE, &f), api::OK);
        // The object sits in memory from the job's memory manager, so it must not be ended with
        // delete; the last call the fixture makes on it is Close.
        void* p = job.mm.Alloc(sizeof(TwoExtentDisk), 0);
        disk = ::new (p) TwoExtentDisk(&job.mm, job.services(), 4, 8, reenter);
        EXPECT_EQ(disk->Open(f, IM_OPEN_NO_PARENTS, nullptr, 0), api::OK);
    }
    ~Two() {
        if (disk) {
            EXPECT_EQ(disk->Close(), api::OK);
        }
    }
};

} // namespace

TEST(ImFrame, VendorTableAndExtensions) {
    EXPECT_STREQ(GetVendorName(IM_VENDOR_RAW), "raw image");
    EXPECT_STREQ(GetVendorName(IM_VENDOR_VHDX), "Microsoft VHDX");
    EXPECT_EQ(GetVendorName(64), nullptr);
    // The ids are single bits, so they can be combined into a probe mask. 64 is missing from the
    // rows, which is why the tests use it as the unknown format.
    const uint32_t order[] = {2, 4, 8, 16, 32, 128, 256, 512};
    for (uint32_t i = 0; i < IM_VENDOR_ROWS; ++i) EXPECT_EQ(ImVendorTable[i].id, order[i]);
    struct Case {
        const char* path;
        uint32_t id;
    } cases[] = {{"/a/disk.VHD", 8}, {"x.VmDk", 4}, {"/d.vhd/disk", 0}, {"C:\\d.hdd\\disk", 0}, {"a.vhdx", 512},
                 {"a.zevd", 128},    {"a.yurn", 256}, {"a.vdi", 32}, {"a.hdd", 16}, {"a.img", 0}, {nullptr, 0}};
    // Case does not matter, and only an extension in the last path component counts: "/d.vhd/disk"
    // gives 0 with either kind of separator. An unlisted extension such as .img and a null path
    // give 0 too.
    for (const Case& c : cases) EXPECT_EQ(GetVendorByExtension(c.path), c.id) << (c.path ? c.path : "null");
    uint64_t flags = 0, limit = 0;
    GetVendorLimits(IM_VENDOR_VMDK, &flags, &limit);
    EXPECT_EQ(flags, 0x1000u);
    EXPECT_EQ(limit, 0x400000000u);
    // The limits of VMDK depend on the type in the first format word: type 2 has none, type 1 has
    // a lower one, and type 5 has the same one as a query without parameters.
    const ImCreateParams type2 = Params(1, 2), type1 = Params(1, 1), type5 = Params(1, 5);
    GetVendorLimitsFor(IM_VENDOR_VMDK, &type2, &flags, &limit);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(limit, 0u);
    GetVendorLimitsFor(IM_VENDOR_VMDK, &type1, &flags, &limit);
    EXPECT_EQ(limit, 0xFF000000u);
    GetVendorLimitsFor(IM_VENDOR_VMDK, &type5, &flags, &limit);
    EXPECT_EQ(limit, 0x400000000u);
    // The limit still holds the value of the type 5 query, so a zero here proves that the call
    // cleared it for an unknown id.
    GetVendorLimits(64, &flags, &limit);
    EXPECT_EQ(flags | limit, 0u);
    uint64_t c = 0;
    uint32_t h = 0, s = 0;
    // 1008 sectors are exactly one cylinder of 16 heads and 63 sectors, yet 2 cylinders are
    // expected, so the count is not a plain division.
    const ImCreateParams hdd = Params(1008);
    GetVendorGeometry(IM_VENDOR_HDD, &hdd, nullptr, &c, &h, &s);
    EXPECT_EQ(c, 2u);
    EXPECT_EQ(h, 16u);
    EXPECT_EQ(s, 63u);
    // Called with the values of the query before, so the zero sum shows that all three outputs
    // were cleared.
    GetVendorGeometry(64, &hdd, nullptr, &c, &h, &s);
    EXPECT_EQ(c + h + s, 0u);
}

TEST(ImFrame, ProbeOrderMaskAndFlags) {
    Job job;
    TempDir dir;
    const std::string vhd = dir / "disk.VHD";
    MakeFile(vhd, 1 << 20, "not an image");
    ImageDisk* disk = nullptr;
    // Every row refuses the file, the deduplicating one too although no
    // checksum service is registered: it looks at the file's tag first.
    EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, vhd.c_str(), 0, nullptr, 0, &disk), api::ERR_UNSUPPORTED);
    EXPECT_TRUE(job.HasLine("Unknown virtual disk!"));
    // Every format has its reader now; each one refuses the file quietly.
    EXPECT_TRUE(job.LinesWith("no reader in this build").empty());
    EXPECT_TRUE(job.HasLine("Open virtual disk:"));
    // A file of the deduplicating format cannot be opened without the service.
    const std::string yurn = dir / "disk.bin";
    std::string head(4096, '\0');
    head.replace(0, 4, "Ydi:");
    // Byte 8 is the low byte of the head's index word. With 1 there the file is taken for the
    // format, so the result is the missing service and not an unknown disk.
    head[8] = 1;
    MakeFile(yurn, 1 << 20, head);
    EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, yurn.c_str(), 0, nullptr, 0, &disk), ERR_IMAGE_NO_CHECKSUM);
    head[8] = 2; // another record version: not this format
    MakeFile(yurn, 1 << 20, head);
    EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, yurn.c_str(), 0, nullptr, 0, &disk), api::ERR_UNSUPPORTED);
    MakeFile(yurn, 20, "Ydi:"); // too short for a head
    EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, yurn.c_str(), 0, nullptr, 0, &disk), api::ERR_UNSUPPORTED);
    // Without the dedup row every try refuses: unknown.
    EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL & ~IM_VENDOR_YURN, vhd.c_str(), 0, nullptr, 0, &disk),
              api::ERR_UNSUPPORTED);
    // None of the failed opens so far may have left an object behind.
    EXPECT_EQ(disk, nullptr);
    EXPECT_TRUE(job.HasLine("Unknown virtual disk!"));
    // Mask 0 tries nothing.
    const size_t before = job.LinesWith("no reader").size();
    EXPECT_EQ(OpenVirtualDisk(job.services(), 0, vhd.c_str(), 0, nullptr, 0, &disk), api::ERR_UNSUPPORTED);
    EXPECT_EQ(job.LinesWith("no reader").size(), before);
    // Missing services or arguments.
    ImInterfaces none{};
    EXPECT_EQ(OpenVirtualDisk(nullptr, 0, vhd.c_str(), 0, nullptr, 0, &disk), api::ERR_INVALIDARG);
    EXPECT_EQ(OpenVirtualDisk(&none, 0, vhd.c_str(), 0, nullptr, 0, &disk), api::ERR_INVALIDARG);
    EXPECT_EQ(OpenVirtualDisk(job.services(), 0, nullptr, 0, nullptr, 0, &disk), api::ERR_INVALIDARG);
    // Only a failure is required for a missing file; the exact status is left open.
    EXPECT_NE(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, (dir / "missing.vhd").c_str(), 0, nullptr, 0, &disk),
              api::OK);
}

TEST(ImFrame, RawOnlyWithFlagAndReadOnlyFlags) {
    Job job;
    TempDir dir;
    const std::string raw = dir / "disk.img";
    MakeFile(raw, 20 << 20, "raw bytes");
    ImageDisk* disk = nullptr;
    // A file without a known head is not opened as raw by itself, even with the raw bit in the
    // mask; the next open shows that the flag is needed.
    EXPECT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL & ~IM_VENDOR_YURN, raw.c_str(), 0, nullptr, 0, &disk),
              api::ERR_UNSUPPORTED);
    ASSERT_EQ(OpenVirtualDisk(job.services(), IM_VENDOR_ALL, raw.c_str(), IM_OPEN_RAW, nullptr, 0, &disk), api::OK);
    EXPECT_EQ(disk->GetVendorId(), IM_VENDOR_RAW);
    EXPECT_FALSE(disk->IsReadOnly());
    ASSERT_EQ(disk->Close(), api::OK);
    // 0x1 read-only; 0x1 with 0x2: no retry line; 0x1 with 0x8: read-write.
    ASSERT_EQ(OpenVirtualDisk(job.services(), 0, raw.c_str(), IM_OPEN_RAW | 0x1 | 0x2, nullptr, 0, &disk), api::OK);
    EXPECT_TRUE(disk->IsReadOnly());
    ASSERT_EQ(disk->Close(), api::OK);
    // Must stay ahead of the failing open below, which does print this line into the same log.
    EXPECT_FALSE(job.HasLine("reopen as read-only ..."));
    ASSERT_EQ(OpenVirtualDisk(job.services(), 0, raw.c_str(), IM_OPEN_RAW | 0x1 | 0x8, nullptr, 0, &disk), api::OK);
    EXPECT_FALSE(disk->IsReadOnly());
    ASSERT_EQ(disk->Close(), api::OK);
    // A read-write open that fails is retried read-only with 0x2.
    EXPECT_NE(OpenVirtualDisk(job.services(), 0, dir.Path().c_str(), IM_OPEN_RAW | 0x2, nullptr, 0, &disk), api::OK);
    EXPECT_TRUE(job.HasLine("reopen as read-only ..."));
    // Checks four flags in one call. The expected value is 0x200D00, as the 0x400 bit is already
    // part of 0x500.
    EXPECT_EQ(ImFileModeFromFlags(0x1 | 0x40 | 0x80 | 0x2000), 0x500u | 0x400 | 0x800 | 0x200000);
}

TEST(ImFrame, CreateRefusals) {
    Job job;
    TempDir dir;
    const ImCreateParams p = Params(2048);
    ImageDisk* disk = nullptr;
    EXPECT_EQ(CreateVirtualDisk(job.services(), (dir / "x").c_str(), nullptr, 0, 64, 0, &p, nullptr, &disk),
              api::ERR_UNSUPPORTED);
    EXPECT_TRUE(job.HasLine("Unsupported or unknown disk format!"));
    // The own block format needs a checksum service, which this system never registers.
    const ImCreateParams big = Params(1 << 20);
    EXPECT_EQ(CreateVirtualDisk(job.services(), (dir / "x.zevd").c_str(), nullptr, 0, IM_VENDOR_ZEVD, 0, &big, nullptr,
                                &disk),
              ERR_IMAGE_NO_CHECKSUM);
    EXPECT_TRUE(job.HasLine("no checksum service is registered"));
    // The refusal must come before any file is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.zevd"));
    EXPECT_EQ(CreateVirtualDisk(job.services(), (dir / "x").c_str(), nullptr, 0, IM_VENDOR_RAW, 0, nullptr, nullptr,
                                &disk),
              api::ERR_INVALIDARG);
    EXPECT_EQ(CreateVirtualDisk(nullptr, "x", nullptr, 0, IM_VENDOR_RAW, 0, &p, nullptr, &disk), api::ERR_INVALIDARG);
    // An unknown id gives a null object here, where CreateVirtualDisk above reports a status.
    EXPECT_EQ(CreateDiskObject(64, job.services()), nullptr);
}

TEST(ImDiskObject, TwoExtentReadWriteAndFiles) {
    Two t;
    // Extent 0 holds sectors 0 to 3 and extent 1 sectors 4 to 11; the numbers below rest on this
    // layout.
    EXPECT_EQ(t.disk->GetTotalSectors(), 12u);
    std::string back(1024, '\0');
    uint64_t got = 0;
    // From the last sector of extent 0 into extent 1.
    ASSERT_EQ(t.disk->Read(3 * 512, back.data(), 1024, &got, 0), api::OK);
    EXPECT_EQ(got, 1024u);
    EXPECT_EQ(back, t.d0.substr(1536) + t.d1.substr(0, 512));
    // Past the end: refused with the bytes that got through.
    std::string big(13 * 512, '\0');
    // 13 sectors are asked of a disk of 12, so the call fails but still reports the 6144 bytes it
    // read.
    EXPECT_EQ(t.disk->Read(0, big.data(), big.size(), &got, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(got, 12u * 512);
    // This offset plus 100 wraps around to 89, so a range check on the sum alone would let it
    // through.
    EXPECT_EQ(t.disk->Read(~0ull - 10, big.data(), 100, &got, 0), api::ERR_INVALIDARG);
    // Zeros over a range; a buffer with the zero flag is refused and left alone.
    ASSERT_EQ(t.disk->Write(1024, nullptr, 2048, &got, IM_WRITE_ZEROS), api::OK);
    EXPECT_EQ(got, 2048u);
    EXPECT_EQ(ReadHost(t.path).substr(1024), std::string(1024, '\0'));
    EXPECT_EQ(ReadHost(t.path + ".2").substr(0, 1024), std::string(1024, '\0'));
    std::string keep(512, 'k');
    EXPECT_EQ(t.disk->Write(0, keep.data(), 512, &got, IM_WRITE_ZEROS), api::ERR_INVALIDARG);
    EXPECT_EQ(keep, std::string(512, 'k'));
    // A null buffer is accepted only together with the zero flag.
    EXPECT_EQ(t.disk->Write(0, nullptr, 512, &got, 0), api::ERR_INVALIDARG);
    // Files and parts.
    EXPECT_EQ(t.disk->GetFileCount(), 2u);
    EXPECT_STREQ(t.disk->GetFile(1)->GetPartPath(0), (t.path + ".2").c_str());
    EXPECT_EQ(t.disk->GetFile(2), nullptr);
    EXPECT_EQ(t.disk->GetPartCount(), 2u);
    EXPECT_STREQ(t.disk->GetPartPath(1), (t.path + ".2").c_str());
    EXPECT_EQ(t.disk->GetPartPath(2), nullptr);
    ImExtentInfo ei{};
    t.disk->GetExtentInfo(1, &ei);
    EXPECT_EQ(ei.sectors, 8u);
    EXPECT_EQ(ei.blockSectors, 0u);
    // The extent array cannot shrink below the slots in use.
    EXPECT_EQ(t.disk->SetExtentCount(1), api::ERR_INVALIDARG);
    ASSERT_EQ(t.disk->SetExtentCount(3), api::OK);
    // Sector 12 is the first one past the end, and the result is then the number of slots, which
    // is 3 now although the third is empty.
    EXPECT_EQ(t.disk->FindExtent(12, nullptr), 3u);
    uint64_t first = 0;
    // Sector 5 lies in extent 1, whose first sector on the disk is 4.
    EXPECT_EQ(t.disk->FindExtent(5, &first), 1u);
    EXPECT_EQ(first, 4u);
    // Non-sparse extents: one allocated run over the clipped range.
    uint64_t run = 0;
    uint32_t alloc = 0;
    // From sector 2 only 10 of the 100 sectors are left, and the run goes on across the border
    // between the extents.
    ASSERT_EQ(t.disk->GetAllocation(2, 100, 0, &run, &alloc), api::OK);
    EXPECT_EQ(run, 10u);
    EXPECT_EQ(alloc, 1u);
    // A start past the end is refused, but one exactly at the end is accepted and gives an empty
    // run.
    EXPECT_EQ(t.disk->GetAllocation(13, 1, 0, &run, &alloc), api::ERR_INVALIDARG);
    ASSERT_EQ(t.disk->GetAllocation(12, 5, 0, &run, &alloc), api::OK);
    EXPECT_EQ(run, 0u);
    // No parent candidates: opening parents succeeds with none.
    ImageDisk* parent = reinterpret_cast<ImageDisk*>(1);
    EXPECT_EQ(t.disk->OpenParent(1, &parent, nullptr, 0), api::OK);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(t.disk->AddParentPath("/p/a.vhd"), api::OK);
    // Adding the same path again succeeds but does not store it twice. With one candidate that
    // cannot be opened, OpenParent then fails where it succeeded with none.
    EXPECT_EQ(t.disk->AddParentPath("/p/a.vhd"), api::OK);
    EXPECT_EQ(t.disk->GetParentPathCount(), 1u);
    EXPECT_EQ(t.disk->OpenParent(1, &parent, nullptr, 0), ERR_IMAGE_NO_PARENT);
    EXPECT_EQ(t.disk->SetParentLink(nullptr, nullptr), api::ERR_NOTSUPPORTED);
}

TEST(ImDiskObject, ControlRequests) {
    Two t;
    uint32_t out = 0;
    uint64_t ret = 0;
    // Request 1 returns the number of extents, request 2 the number of parts of one extent, and
    // request 3 the path of one part.
    ASSERT_EQ(t.disk->Control(1, nullptr, 0, &out, 4, &ret), api::OK);
    EXPECT_EQ(out, 2u);
    EXPECT_EQ(ret, 4u);
    // The input is an extent number followed by a part number. Request 2 reads just the first
    // word, so 4 bytes are passed there and 8 for request 3.
    const uint32_t file1[2] = {1, 0};
    ASSERT_EQ(t.disk->Control(2, file1, 4, &out, 4, &ret), api::OK);
    EXPECT_EQ(out, 1u);
    char small[3];
    EXPECT_EQ(t.disk->Control(2, file1, 4, small, 3, &ret), api::ERR_INVALIDARG);
    const uint32_t file9[2] = {9, 0};
    EXPECT_EQ(t.disk->Control(2, file9, 4, &out, 4, &ret), api::ERR_INVALIDARG);
    EXPECT_TRUE(t.job.HasLine("Extent number '9' is out of range."));
    const std::string want = t.path + ".2";
    // Without an output buffer the call reports the size needed, terminator included.
    ASSERT_EQ(t.disk->Control(3, file1, 8, nullptr, 0, &ret), api::OK);
    EXPECT_EQ(ret, want.size() + 1);
    // The x filler makes the comparison fail unless the call writes the terminator too.
    std::string buf(ret, 'x');
    ASSERT_EQ(t.disk->Control(3, file1, 8, buf.data(), buf.size(), &ret), api::OK);
    EXPECT_STREQ(buf.c_str(), want.c_str());
    EXPECT_EQ(t.disk->Control(3, file1, 8, buf.data(), 4, &ret), api::ERR_MOREDATA);
    EXPECT_TRUE(t.job.HasLine("Output buffer size is not sufficient to store the result."));
    EXPECT_EQ(t.disk->Control(3, file1, 8, nullptr, 0, nullptr), api::ERR_INVALIDARG);
    EXPECT_TRUE(t.job.HasLine("You need to provide 'outBuf' or 'ret' argument."));
    // Extent 0 exists but has a single part, so this reaches the check of the part number and not
    // that of the extent.
    const uint32_t part5[2] = {0, 5};
    EXPECT_EQ(t.disk->Control(3, part5, 8, buf.data(), buf.size(), &ret), api::ERR_INVALIDARG);
    EXPECT_TRUE(t.job.HasLine("Extent's file number '5' is to large: nFiles = '1'."));
    EXPECT_EQ(t.disk->Control(77, nullptr, 0, nullptr, 0, &ret), api::ERR_UNSUPPORTED);
}

TEST(ImDiskObject, BusyRefusesAReenteringRead) {
    Two t(true);
    const std::string data = Pattern(512, 7);
    uint64_t got = 0;
    // Sector 0 lies in the re-entering extent. The inner read is refused while the outer write
    // completes with all its bytes.
    ASSERT_EQ(t.disk->Write(0, data.data(), 512, &got, 0), api::OK);
    EXPECT_EQ(t.disk->innerRead, ERR_IMAGE_BUSY);
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(ReadHost(t.path).substr(0, 512), data);
    // Not busy afterwards.
    std::string back(512, '\0');
    // This read would fail if the busy mark were still set after the write.
    EXPECT_EQ(t.disk->Read(0, back.data(), 512, &got, 0), api::OK);
}

TEST(ImDiskObject, AllocationThroughTheParent) {
    Job job;
    TempDir dir;
    // 252 sectors, which are four blocks of 63 in the child.
    const ImCreateParams p = Params(63 * 4);
    ImageDisk* parent = nullptr;
    ImageDisk* child = nullptr;
    ASSERT_EQ(CreateVirtualDisk(job.services(), (dir / "base.img").c_str(), nullptr, 0, IM_VENDOR_RAW, 0, &p, nullptr,
                                &parent),
              api::OK);
    ASSERT_EQ(CreateVirtualDisk(job.services(), (dir / "child.hdd").c_str(), nullptr, 0, IM_VENDOR_HDD, 0, &p,
                                nullptr, &child),
              api::OK);
    const std::string data = Pattern(63 * 512);
    uint64_t got = 0;
    ASSERT_EQ(child->Write(0, data.data(), data.size(), &got, 0), api::OK); // block 0 of 4
    child->SetParent(parent);
    uint64_t run = 0;
    uint32_t alloc = 0;
    // With 0 as the third argument only the child is asked, so the run ends after block 0. With 1
    // the parent counts as well, and the raw parent has every sector, so all 126 come back as one
    // run.
    ASSERT_EQ(child->GetAllocation(0, 126, 0, &run, &alloc), api::OK);
    EXPECT_EQ(run, 63u);
    EXPECT_EQ(alloc, 1u);
    ASSERT_EQ(child->GetAllocation(0, 126, 1, &run, &alloc), api::OK);
    EXPECT_EQ(run, 126u);
    EXPECT_EQ(alloc, 1u);
    // 200 sectors from 70 would pass the end at 252, so the run is cut to 252 - 70 = 182.
    ASSERT_EQ(child->GetAllocation(70, 200, 0, &run, &alloc), api::OK);
    EXPECT_EQ(run, 182u); // blocks 1 to 3, never written, to the end of the disk
    EXPECT_EQ(alloc, 0u);
    EXPECT_EQ(child->GetAllocation(63 * 4 + 1, 1, 0, &run, &alloc), api::ERR_INVALIDARG);
    EXPECT_EQ(child->Close(), api::OK); // closes the parent with it
}
