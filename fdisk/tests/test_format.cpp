// Fresh layouts (GPT, Apple map, MBR), the MBR boot code and the dynamic-disk
// conversion, checked with sgdisk, sfdisk, parted and mmls.
#include <gtest/gtest.h>
#include <unistd.h>
#include "layout_helpers.h"

namespace {

using namespace layouttest;
using testsupport::FileDisk;
using testsupport::TempDir;

// Runs the formatting and conversion calls on image files and compares the result with what
// independent partition tools report. A test makes an image in a temporary directory, often puts a
// table on it with sfdisk, sgdisk or parted, runs one library call through a Job and then reads
// the table back with the library, the tools or both. Tests that need a tool skip themselves when
// it is not installed. Wherever a GPT is formatted from scratch the disk is wrapped in IdDisk, as
// that call asks the device for identifiers.
#define REQUIRE_TOOL(tool, package) \
    if (!testsupport::HaveTool(tool)) GTEST_SKIP() << tool << " (" << package << ") not installed"

constexpr uint64_t kMiB = 1 << 20;

api::RWBlockGeometry Geometry(api::IDeviceRWBlock& disk) {
    api::RWBlockGeometry g{};
    uint64_t returned = 0;
    // A failed request fails the test but still returns, with a geometry that started out zeroed.
    EXPECT_EQ(disk.IoControl(api::RWIOCTL_GET_GEOMETRY, nullptr, 0, &g, sizeof(g), &returned), api::OK);
    return g;
}

// A CHS geometry of 255 heads and 63 sectors over the whole image.
api::RWBlockGeometry ChsGeometry(uint64_t cylinders) {
    api::RWBlockGeometry g{};
    g.Cylinders = cylinders;
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = 512;
    // 255 * 63 is 16065 sectors per cylinder, so 8 cylinders make 128520 sectors and 10 make
    // 160650.
    g.TotalSectors = cylinders * 255 * 63;
    g.MediaType = api::MEDIA_FIXED;
    return g;
}

bool AllZero(const std::string& image) {
    std::vector<uint8_t> d;
    // An image that cannot be read gives false, so it does not pass for an empty one.
    return ReadFileBytes(image, &d) && std::count(d.begin(), d.end(), 0) == static_cast<long>(d.size());
}

// Formats disks of three sizes and checks the usable area and the single reserved partition, first
// through the library's reader and then through three tools.
TEST(Format, GptWithReservedPartition) {
    REQUIRE_TOOL("sgdisk", "gdisk");
    REQUIRE_TOOL("sfdisk", "fdisk");
    REQUIRE_TOOL("parted", "parted");
    struct Case {
        uint64_t sectors;
        uint64_t reserved;
    };
    // 1000000 sectors is about 488 MiB, and n << 21 sectors is n GiB. The reserved partition is
    // expected to grow with the disk: 32, 64 and 128 MiB.
    const Case cases[] = {{1000000, 32 * kMiB}, {20ull << 21, 64 * kMiB}, {40ull << 21, 128 * kMiB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        TempDir dir;
        const std::string image = dir / "gpt.img";
        ASSERT_TRUE(testsupport::MakeImage(image, c.sectors * 512));
        FileDisk file(image, 512, true);
        IdDisk disk(&file);
        api::RWBlockGeometry geo = Geometry(disk);
        // Set by hand so that the log messages expected below have a known number in them.
        geo.DiskNumber = 3;
        Job job;
        ASSERT_EQ(fdisk::FormatGpt(&disk, &job.Mm(), job.Log(), &geo), api::OK);
        EXPECT_TRUE(job.Logged("Formatting GPT partition style disk..."));
        EXPECT_TRUE(job.Logged("============== Layout of PhysicalDrive 3 (Gpt partition style) ==========="));
        EXPECT_TRUE(job.Logged("Update/Create protective mbr for disk 3"));

        const Layout l = job.Read(disk);
        ASSERT_EQ(l.status, api::OK);
        ASSERT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_GPT);
        // 34 sectors of 512 bytes: the protective MBR, the GPT header and 32 sectors of entries.
        EXPECT_EQ(l->Gpt.StartingUsableOffset, 17408u);
        // 34 sectors in front and 33 at the end are not usable: 1000000 sectors leave 999933.
        EXPECT_EQ(l->Gpt.UsableLength, (c.sectors - 67) * 512);
        ASSERT_EQ(l->PartitionCount, 1u);
        EXPECT_EQ(l.Entry(0).StartingOffset, 17408u);
        EXPECT_EQ(l.Entry(0).PartitionLength, c.reserved);
        // Disk and partition need identifiers of their own; using one answer of the device for
        // both would fail here.
        EXPECT_NE(GuidText(l.Entry(0).Gpt.PartitionId), GuidText(l->Gpt.DiskId));

        EXPECT_TRUE(SgdiskVerifies(image));
        std::map<std::string, std::string> header;
        const std::vector<Fields> parts = SfdiskDump(image, &header);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(header["first-lba"], "34");
        // The last usable sector itself, not the one after it: 999966 for 1000000 sectors, with
        // the 33 sectors of the backup behind it.
        EXPECT_EQ(header["last-lba"], std::to_string(c.sectors - 34));
        EXPECT_EQ(parts[0].at("type"), GuidText(fdisk::GUID_MS_RESERVED));
        EXPECT_EQ(parts[0].at("name"), "Microsoft reserved partition");
        std::string label;
        const std::vector<PartedRow> rows = PartedPrint(image, &label);
        EXPECT_EQ(label, "gpt");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].start, 34u);
        // The end is inclusive: 32 MiB is 65536 sectors, so the partition runs from 34 to 65569.
        EXPECT_EQ(rows[0].end, 34 + c.reserved / 512 - 1);
    }
}

// Both refusals must come before the first write, which the zeroed image shows.
TEST(Format, GptNeedsIdentifiersAndRoom) {
    TempDir dir;
    const std::string image = dir / "gpt.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 16 * kMiB));
    FileDisk file(image, 512, true);
    Job job;
    api::RWBlockGeometry geo = Geometry(file);
    // The helper's raw disk gives no identifiers: nothing is written.
    EXPECT_EQ(fdisk::FormatGpt(&file, &job.Mm(), job.Log(), &geo), api::ERR_NOTSUPPORTED);
    EXPECT_TRUE(AllZero(image));
    // 16 MiB cannot hold the 32 MiB reserved partition.
    IdDisk disk(&file);
    // With identifiers available, the size is the only thing left to refuse.
    EXPECT_EQ(fdisk::FormatGpt(&disk, &job.Mm(), job.Log(), &geo), api::ERR_INVALIDARG);
    EXPECT_TRUE(AllZero(image));
}

// Formats 1000 sectors and expects two entries, the map itself and the free space after it.
TEST(Format, AppleMap) {
    REQUIRE_TOOL("parted", "parted");
    REQUIRE_TOOL("mmls", "sleuthkit");
    TempDir dir;
    const std::string image = dir / "apm.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 1000 * 512));
    FileDisk disk(image, 512, true);
    Job job;
    api::RWBlockGeometry geo = Geometry(disk);
    ASSERT_EQ(fdisk::FormatApt(&disk, &job.Mm(), job.Log(), &geo), api::OK);
    EXPECT_TRUE(job.Logged("Formatting APT partition style disk..."));
    const Layout l = job.Read(disk);
    ASSERT_EQ(l.status, api::OK);
    ASSERT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_APT);
    ASSERT_EQ(l->PartitionCount, 2u);
    EXPECT_EQ(Trimmed(l.Entry(0).Apt.Name, 32), "Apple_Velmora");
    EXPECT_EQ(Trimmed(l.Entry(0).Apt.Type, 32), "Apple_partition_map");
    EXPECT_EQ(l.Entry(1).StartingOffset, 64u * 512);
    // The map ends at sector 64, and 64 + 936 reaches the end of the 1000 sectors.
    EXPECT_EQ(l.Entry(1).PartitionLength, 936u * 512);

    std::vector<std::string> listed;
    // Leaves out the rows that mmls adds for metadata and for unallocated space, whose slot column
    // is \"Meta\" or dashes.
    for (const MmlsRow& r : Mmls("-t mac " + Quote(image)))
        if (r.slot != "Meta" && r.slot.find('-') == std::string::npos)
            listed.push_back(std::to_string(r.start) + ":" + std::to_string(r.length) + ":" + r.description);
    // Start, length and type in sectors. The map starts at 1, behind the driver descriptor in
    // sector 0, and 1 + 63 meets the free space at 64.
    EXPECT_EQ(listed, (std::vector<std::string>{"1:63:Apple_partition_map", "64:936:Apple_Free"}));
    std::string label;
    const std::vector<PartedRow> rows = PartedPrint(image, &label);
    EXPECT_EQ(label, "mac");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].start, 1u);
    EXPECT_EQ(rows[0].end, 63u);
}

// Checks the forced and the unforced way of writing boot code, and that a basic MBR gets a
// signature other than zero.
TEST(Format, MbrBootCodeAndSignature) {
    REQUIRE_TOOL("sfdisk", "fdisk");
    TempDir dir;
    const std::string image = dir / "mbr.img";
    ASSERT_TRUE(testsupport::MakeImage(image, 64 * kMiB));
    // The partition gives the format call something to clear; on an empty table the slot check
    // would prove little.
    ASSERT_EQ(RunCommand("printf 'label: dos\\nstart=2048, size=8192, type=83\\n' | sfdisk " + Quote(image)), 0);
    // The first pass meets the table sfdisk wrote, the second the sector that the end of the first
    // pass filled with zeros.
    for (const char* state : {"existing MBR", "zeroed sector 0"}) {
        SCOPED_TRACE(state);
        FileDisk disk(image, 512, true);
        Job job;
        api::RWBlockGeometry geo = Geometry(disk);
        ASSERT_EQ(fdisk::FormatMbrBasic(&disk, &job.Mm(), job.Log(), &geo), api::OK);
        std::vector<uint8_t> d;
        ASSERT_TRUE(ReadFileBytes(image, &d));
        // Boot code takes bytes 0 to 439, the signature starts at 440 and the slots at 446.
        EXPECT_TRUE(std::equal(d.begin(), d.begin() + 440, fdisk::MBR_BOOT_CODE));
        // Four slots of 16 bytes.
        EXPECT_EQ(std::count(d.begin() + 446, d.begin() + 510, 0), 64) << "slots cleared";
        EXPECT_EQ(d[510], 0x55);
        EXPECT_EQ(d[511], 0xAA);
        std::map<std::string, std::string> header;
        // An empty list could also mean that sfdisk failed, so the label check after it matters.
        EXPECT_TRUE(SfdiskDump(image, &header).empty());
        EXPECT_EQ(header["label"], "dos");
        char id[16];
        // The signature is stored with its low byte first: 0d f0 ad 0b reads as 0x0badf00d. The
        // cast keeps the shift by 24 out of signed arithmetic.
        std::snprintf(id, sizeof(id), "0x%08x", d[440] | d[441] << 8 | d[442] << 16 | static_cast<uint32_t>(d[443]) << 24);
        EXPECT_EQ(header["label-id"], id);
        EXPECT_NE(header["label-id"], "0x00000000");
        // Clears sector 0 on disk for the next pass.
        std::fill(d.begin(), d.begin() + 512, 0);
        ASSERT_TRUE(WriteFileBytes(image, d));
    }

    // Without force, a sector with the boot mark stays as it is.
    ASSERT_EQ(RunCommand("printf 'label: dos\\nstart=2048, size=8192, type=83\\n' | sfdisk " + Quote(image)), 0);
    std::vector<uint8_t> before, after;
    ASSERT_TRUE(ReadFileBytes(image, &before));
    FileDisk disk(image, 512, true);
    core::TMemMgr mm(nullptr, 0);
    // Leaving the sector alone counts as success, so only the comparison of the whole image shows
    // that nothing was written.
    EXPECT_EQ(fdisk::WriteMbrBootCode(&disk, &mm, false), api::OK);
    ASSERT_TRUE(ReadFileBytes(image, &after));
    EXPECT_TRUE(before == after);
    EXPECT_EQ(fdisk::WriteMbrBootCode(&disk, &mm, true), api::OK);
    ASSERT_TRUE(ReadFileBytes(image, &after));
    // The 70 bytes behind the code are the signature, two more bytes and the four slots.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 440, fdisk::MBR_BOOT_CODE));
    // Forced, the sector is built afresh: the old table goes.
    EXPECT_EQ(std::count(after.begin() + 440, after.begin() + 510, 0), 70);
    EXPECT_EQ(after[510], 0x55);
}

// The three messages sit where the last three bytes say; the code does not
// start like a FAT boot sector (a removable disk would read as one volume).
TEST(Format, BootCodeBlock) {
    const uint8_t* code = fdisk::MBR_BOOT_CODE;
    const char* messages[] = {"Invalid partition table", "Error loading operating system", "Missing operating system"};
    for (int k = 0; k < 3; ++k) {
        // The last three bytes of the code area, 437 to 439, hold the offsets of the messages
        // within the block.
        const uint8_t at = code[437 + k];
        // Keeps the terminating zero in front of the offset bytes as well, since the text must end
        // before byte 437.
        ASSERT_LT(at + std::strlen(messages[k]), 437u);
        EXPECT_STREQ(reinterpret_cast<const char*>(code + at), messages[k]);
    }
    // These are the x86 jump opcodes that a FAT boot sector starts with.
    EXPECT_NE(code[0], 0xEB);
    EXPECT_NE(code[0], 0xE9);

    // The bytes are those of the assembly source beside them.
    if (!testsupport::HaveTool("as") || !testsupport::HaveTool("ld")) GTEST_SKIP() << "as/ld (binutils) not installed";
    TempDir dir;
    const std::string source = std::string(BC_SOURCE_DIR) + "/fdisk/src/dl/mbrbootcode.s";
    // The link address goes into the absolute references of the code, so another value would give
    // other bytes. The binary format writes the bare code without headers.
    ASSERT_EQ(RunCommand("as --32 -o " + Quote(dir / "b.o") + " " + Quote(source) + " && ld -m elf_i386 -Ttext=0x600 "
                         "--oformat binary -o " + Quote(dir / "b.bin") + " " + Quote(dir / "b.o")),
              0);
    std::vector<uint8_t> built;
    ASSERT_TRUE(ReadFileBytes(dir / "b.bin", &built));
    // Comparing vectors checks the length too.
    EXPECT_TRUE(built == std::vector<uint8_t>(code, code + fdisk::MBR_BOOT_CODE_SIZE));
}

// Hands out one fixed identifier.
class FixedId : public api::CRWBlockA {
public:
    // Needs at least four words, as IoControl copies 16 bytes without looking at the size.
    explicit FixedId(std::vector<uint32_t> words) : m_words(std::move(words)) {}
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* out, uint64_t outSize,
                            uint64_t* returned) override {
        // Other requests are refused here and do not reach the base class.
        if (code != api::RWIOCTL_GET_DISK_ID) return api::ERR_NOTSUPPORTED;
        if (outSize < 16) return api::ERR_INVALIDARG;
        std::memcpy(out, m_words.data(), 16);
        *returned = 16;
        return api::OK;
    }

private:
    std::vector<uint32_t> m_words;
};

// The signature comes from the identifier when there is one, and it must not be zero in any of the
// three cases.
TEST(Format, NewDiskSignature) {
    FixedId id({1, 2, 3, 0x10000000});
    EXPECT_EQ(fdisk::GetNewDiskSignature(&id), 0x10000006u) << "the sum of the identifier's words";
    // 1 + 0xFFFFFFFF wraps to 0 in 32 bits, which is no usable signature, so another value has to
    // come back.
    FixedId zeroSum({1, 0xFFFFFFFF, 0, 0});
    EXPECT_NE(fdisk::GetNewDiskSignature(&zeroSum), 0u);
    api::CRWBlockA none; // answers no control request
    EXPECT_NE(fdisk::GetNewDiskSignature(&none), 0u);
}

// Formats one disk of each style and expects the same style afterwards, with only the partitions
// that the style keeps.
TEST(Format, FormatDiskKeepsTheStyle) {
    REQUIRE_TOOL("sfdisk", "fdisk");
    REQUIRE_TOOL("sgdisk", "gdisk");
    REQUIRE_TOOL("parted", "parted");
    TempDir dir;
    // MBR: the OEM service partition stays, the others go.
    const std::string mbr = dir / "mbr.img";
    ASSERT_TRUE(testsupport::MakeImage(mbr, 64 * kMiB));
    // The fixed label-id makes it possible to see below that the signature survives.
    ASSERT_EQ(RunCommand("printf 'label: dos\\nlabel-id: 0x0badf00d\\nstart=63, size=1985, type=de\\n"
                         "start=2048, size=8192, type=7\\nstart=10240, size=8192, type=83\\n' | sfdisk " + Quote(mbr)),
              0);
    {
        FileDisk disk(mbr, 512, true);
        Job job;
        api::RWBlockGeometry geo = Geometry(disk);
        ASSERT_EQ(fdisk::FormatDisk(&disk, &job.Mm(), job.Log(), &geo), api::OK);
        std::map<std::string, std::string> header;
        const std::vector<Fields> parts = SfdiskDump(mbr, &header);
        // Of three partitions only the one of type de is left, at its old place.
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].at("type"), "de");
        EXPECT_EQ(parts[0].at("start"), "63");
        EXPECT_EQ(header["label-id"], "0x0badf00d");
    }
    // GPT: a fresh GPT with only the reserved partition.
    const std::string gpt = dir / "gpt.img";
    ASSERT_TRUE(testsupport::MakeImage(gpt, 64 * kMiB));
    // Two ordinary partitions, neither of them reserved, so the one found afterwards must be new.
    ASSERT_EQ(RunCommand("sgdisk -n 1:2048:+8M -t 1:EF00 -n 2:0:+8M " + Quote(gpt)), 0);
    {
        FileDisk file(gpt, 512, true);
        // The fresh GPT needs identifiers; the MBR and Apple cases manage with the plain file.
        IdDisk disk(&file);
        Job job;
        api::RWBlockGeometry geo = Geometry(disk);
        ASSERT_EQ(fdisk::FormatDisk(&disk, &job.Mm(), job.Log(), &geo), api::OK);
        const std::vector<Fields> parts = SfdiskDump(gpt);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].at("type"), GuidText(fdisk::GUID_MS_RESERVED));
        EXPECT_TRUE(SgdiskVerifies(gpt));
    }
    // Apple map: only the map's own entry.
    const std::string mac = dir / "mac.img";
    ASSERT_TRUE(testsupport::MakeImage(mac, 32 * kMiB));
    ASSERT_EQ(RunCommand("parted -s " + Quote(mac) + " mklabel mac mkpart data hfs+ 1MiB 9MiB"), 0);
    {
        FileDisk disk(mac, 512, true);
        Job job;
        api::RWBlockGeometry geo = Geometry(disk);
        ASSERT_EQ(fdisk::FormatDisk(&disk, &job.Mm(), job.Log(), &geo), api::OK);
        const Layout l = job.Read(disk);
        ASSERT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_APT);
        // The map's own entry and the free space that takes the place of the data partition.
        ASSERT_EQ(l->PartitionCount, 2u);
        EXPECT_EQ(Trimmed(l.Entry(1).Apt.Type, 32), "Apple_Free");
    }
}

// An empty disk gets one partition of type 42 from sector 63, one track in, to the end.
TEST(Format, DynamicMbr) {
    REQUIRE_TOOL("sfdisk", "fdisk");
    TempDir dir;
    const std::string image = dir / "dyn.img";
    const api::RWBlockGeometry geo = ChsGeometry(8);
    ASSERT_TRUE(testsupport::MakeImage(image, geo.TotalSectors * 512));
    FileDisk disk(image, 512, true);
    Job job;
    ASSERT_EQ(fdisk::MakeDynamicMbr(&disk, &job.Mm(), job.Log(), &geo), api::OK);
    const std::vector<Fields> parts = SfdiskDump(image);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].at("type"), "42");
    EXPECT_EQ(parts[0].at("start"), "63");
    // 128520 - 63 gives 128457 sectors.
    EXPECT_EQ(parts[0].at("size"), std::to_string(geo.TotalSectors - 63));
}

// The last MiB, 2048 sectors, must stay free of dynamic partitions: on 160650 sectors they have to
// end by 158602.
TEST(Format, ConvertMbrToLdm) {
    REQUIRE_TOOL("sfdisk", "fdisk");
    const api::RWBlockGeometry geo = ChsGeometry(10); // 160650 sectors
    struct Case {
        const char* name;
        const char* script; // null: an empty disk
        std::vector<std::string> after; // start:size:type of each partition
    };
    // The limit of 158602 explains the numbers: 43008 + 116000 is 159008 and goes past it, so that
    // partition keeps its type. New partitions end right there, 63 + 158539 on the empty disk and
    // 2048 + 156554 behind the service partition.
    const Case cases[] = {
        {"a data partition turns dynamic",
         "label: dos\nstart=2048, size=40960, type=7\nstart=43008, size=8192, type=83\n",
         {"2048:40960:42", "43008:8192:42"}},
        {"a partition reaching into the last MiB stays",
         "label: dos\nstart=2048, size=40960, type=7\nstart=43008, size=116000, type=83\n",
         {"2048:40960:42", "43008:116000:83"}},
        {"an empty disk gets one dynamic partition", nullptr, {"63:158539:42"}},
        {"a service partition stays in front",
         "label: dos\nstart=63, size=1985, type=12\n", {"63:1985:12", "2048:156554:42"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir / "ldm.img";
        ASSERT_TRUE(testsupport::MakeImage(image, geo.TotalSectors * 512));
        // Without a script the image stays all zeros, with no table at all.
        if (c.script) {
            // Passing the script through '%s' keeps printf from interpreting anything inside it.
            ASSERT_EQ(RunCommand("printf '%s' " + Quote(c.script) + " | sfdisk " + Quote(image)), 0);
        }
        FileDisk disk(image, 512, true);
        Job job;
        ASSERT_EQ(fdisk::ConvertToLdm(&disk, &job.Mm(), job.Log(), &geo), api::OK);
        std::vector<std::string> got;
        for (const Fields& f : SfdiskDump(image)) got.push_back(f.at("start") + ":" + f.at("size") + ":" + f.at("type"));
        // The order counts as well as the values, as vectors are compared.
        EXPECT_EQ(got, c.after);
    }

    // Two service partitions, or no room before the last MiB.
    const struct {
        const char* script;
        api::status_t status;
    } refused[] = {
        {"label: dos\nstart=63, size=1985, type=12\nstart=2048, size=2048, type=de\n", fdisk::ERR_DL_SERVICE_PARTITIONS},
        {"label: dos\nstart=63, size=159000, type=de\n", fdisk::ERR_DL_NO_ROOM},
    };
    // In the second script the service partition ends at 63 + 159000 = 159063, past the limit of
    // 158602, so nothing fits behind it.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.script);
        TempDir dir;
        const std::string image = dir / "ldm.img";
        ASSERT_TRUE(testsupport::MakeImage(image, geo.TotalSectors * 512));
        ASSERT_EQ(RunCommand("printf '%s' " + Quote(r.script) + " | sfdisk " + Quote(image)), 0);
        // The dump is kept as text, so that a change in any partition or header field shows in the
        // comparison below.
        const std::string before = [&] {
            std::string out;
            RunCommand("sfdisk -d " + Quote(image), &out);
            return out;
        }();
        FileDisk disk(image, 512, true);
        Job job;
        EXPECT_EQ(fdisk::ConvertToLdm(&disk, &job.Mm(), job.Log(), &geo), r.status);
        std::string out;
        RunCommand("sfdisk -d " + Quote(image), &out);
        EXPECT_EQ(out, before) << "the table is put back as it was";
    }
}

// A reserved partition is split into LDM metadata and a smaller reserved one, and the rest of the
// usable area becomes LDM data.
TEST(Format, ConvertGptToLdm) {
    REQUIRE_TOOL("sgdisk", "gdisk");
    REQUIRE_TOOL("sfdisk", "fdisk");
    const uint64_t sectors = 1 << 20; // 512 MiB
    TempDir dir;
    const std::string image = dir / "ldm.img";
    ASSERT_TRUE(testsupport::MakeImage(image, sectors * 512));
    FileDisk file(image, 512, true);
    IdDisk disk(&file);
    api::RWBlockGeometry geo = Geometry(disk);
    {
        // A Job of its own keeps the messages of the formatting out of the log searched below and
        // checks its memory separately.
        Job job;
        ASSERT_EQ(fdisk::FormatGpt(&disk, &job.Mm(), job.Log(), &geo), api::OK);
    }
    // A basic data partition after the 32 MiB reserved one: the conversion
    // keeps no entry for it.
    ASSERT_EQ(RunCommand("sgdisk -n 2:0:+64M -t 2:0700 -c 2:'basic data' " + Quote(image)), 0);
    Job job;
    // Read before the conversion, because the offset that sgdisk chose for partition 2 goes into
    // the expected warning.
    const Layout basic = job.Read(disk);
    ASSERT_EQ(basic->PartitionCount, 2u);
    char warning[160];
    // Includes the indentation and the newline, as the raw log lines are compared and not the
    // stripped texts.
    std::snprintf(warning, sizeof(warning),
                  "    WARNING: partition 2 {ebd0a0a2-b9e5-4433-87c0-68b6b72699c7} at 0x%llx is left out of the "
                  "dynamic disk layout\n",
                  static_cast<unsigned long long>(basic.Entry(1).StartingOffset));
    ASSERT_EQ(fdisk::ConvertToLdm(&disk, &job.Mm(), job.Log(), &geo), api::OK);
    bool warned = false;
    for (const std::string& line : job.Lines())
        warned = warned || (line.find(",W,") != std::string::npos && line.size() >= std::strlen(warning) &&
                            line.compare(line.size() - std::strlen(warning), std::string::npos, warning) == 0);
    EXPECT_TRUE(warned) << "a warning names the partition that goes";

    const Layout l = job.Read(disk);
    ASSERT_EQ(l.status, api::OK);
    ASSERT_EQ(l->PartitionCount, 3u);
    // The backup table takes the last 33 sectors, so usableEnd is the first byte after the usable
    // area.
    const uint64_t start = 17408, usableEnd = (sectors - 33) * 512;
    struct Want {
        const fdisk::Guid& type;
        uint64_t offset, length;
        const char* name;
    };
    // The metadata takes the first MiB of the 32 MiB reserved partition, which leaves 31 MiB, and
    // the data starts where the old reserved partition ended.
    const Want want[] = {{fdisk::GUID_LDM_METADATA, start, kMiB, "LDM metadata partition"},
                         {fdisk::GUID_MS_RESERVED, start + kMiB, 31 * kMiB, "Microsoft reserved partition"},
                         {fdisk::GUID_LDM_DATA, start + 32 * kMiB, usableEnd - start - 32 * kMiB, "LDM data partition"}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const fdisk::PartitionEntry& e = l.Entry(i);
        // The numbers follow the order on disk from 1, with no gap for the partition that was
        // dropped.
        EXPECT_EQ(e.PartitionNumber, i + 1);
        EXPECT_EQ(GuidText(e.Gpt.PartitionType), GuidText(want[i].type));
        EXPECT_EQ(e.StartingOffset, want[i].offset);
        EXPECT_EQ(e.PartitionLength, want[i].length);
        EXPECT_EQ(NameText(e.Gpt.Name, 36), want[i].name);
    }
    EXPECT_EQ(SfdiskDump(image).size(), 3u);
    EXPECT_TRUE(SgdiskVerifies(image));

    // The pair as the look-up finds it.
    fdisk::PartitionEntry *meta = nullptr, *data = nullptr;
    // Both entries are handed out as blocks of the Job's memory manager, so the test has to free
    // them before the Job's destructor checks.
    ASSERT_EQ(fdisk::FindLdmPartitions(l.operator->(), &job.Mm(), job.Log(), &meta, &data), api::OK);
    EXPECT_EQ(meta->StartingOffset, start);
    EXPECT_EQ(data->PartitionLength, want[2].length);
    job.Mm().Free(meta);
    job.Mm().Free(data);

    // A 128 MiB reserved partition that sgdisk put at sector 2048, after a gap:
    // the data partition still ends where the usable area does.
    const std::string aligned = dir / "aligned.img";
    ASSERT_TRUE(testsupport::MakeImage(aligned, sectors * 512));
    ASSERT_EQ(RunCommand("sgdisk -n 1:2048:+128M -t 1:0C01 " + Quote(aligned)), 0);
    FileDisk alignedDisk(aligned, 512, true);
    // The geometry of the first image serves here too, as both have the same number of sectors.
    // The plain file gives no identifiers, and the conversion is expected to work without them.
    ASSERT_EQ(fdisk::ConvertToLdm(&alignedDisk, &job.Mm(), job.Log(), &geo), api::OK);
    std::vector<std::string> got;
    for (const Fields& f : SfdiskDump(aligned)) got.push_back(f.at("start") + ":" + f.at("size"));
    // 128 MiB is 262144 sectors, so the data starts at sector 264192.
    const uint64_t dataStart = 2048 + 262144;
    // The 262144 sectors are split into 2048 for the metadata and 260096 reserved. The data gets
    // the 784351 sectors from 264192 up to 1048543.
    EXPECT_EQ(got, (std::vector<std::string>{"2048:2048", "4096:260096",
                                             std::to_string(dataStart) + ":" + std::to_string(sectors - 33 - dataStart)}));
    EXPECT_TRUE(SgdiskVerifies(aligned));
}

// Refused GPT conversions leave the table as it was.
TEST(Format, ConvertGptToLdmRefusals) {
    REQUIRE_TOOL("sgdisk", "gdisk");
    REQUIRE_TOOL("sfdisk", "fdisk");
    const struct {
        const char* name;
        const char* args;
        api::status_t status;
    } cases[] = {
        {"neither reserved nor LDM partitions", "-n 1:2048:+8M -t 1:0700", fdisk::ERR_DL_NO_RESERVED},
        {"a reserved partition of 1 MiB", "-n 1:2048:+1M -t 1:0C01 -n 2:0:+8M -t 2:0700", fdisk::ERR_DL_RESERVED_SMALL},
        {"two reserved partitions", "-n 1:2048:+8M -t 1:0C01 -n 2:0:+8M -t 2:0C01", fdisk::ERR_DL_UNEXPECTED_ENTRY},
        {"a reserved partition up to the end", "-n 1:2048:0 -t 1:0C01", fdisk::ERR_DL_RESERVED_LARGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string image = dir / "gpt.img";
        ASSERT_TRUE(testsupport::MakeImage(image, 64 * kMiB));
        // Builds the table that the conversion has to refuse, from the arguments of the case.
        ASSERT_EQ(RunCommand(std::string("sgdisk ") + c.args + " " + Quote(image)), 0);
        std::string before, after;
        RunCommand("sfdisk -d " + Quote(image), &before);
        FileDisk disk(image, 512, true);
        Job job;
        api::RWBlockGeometry geo = Geometry(disk);
        EXPECT_EQ(fdisk::ConvertToLdm(&disk, &job.Mm(), job.Log(), &geo), c.status);
        RunCommand("sfdisk -d " + Quote(image), &after);
        // The dump covers the identifiers as well as the places and types, so rebuilding the table
        // with new ones would show.
        EXPECT_EQ(after, before);
        // Also checks the backup table and the checksums, which the dump does not print.
        EXPECT_TRUE(SgdiskVerifies(image));
    }
}

} // namespace
