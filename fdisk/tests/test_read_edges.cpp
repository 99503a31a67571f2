// Damaged, unusual and hand-built tables.
#include <gtest/gtest.h>
#include <zlib.h>
#include <algorithm>
#include <functional>
#include "layout_helpers.h"

namespace {

using namespace layouttest;
using testsupport::FileDisk;
using testsupport::TempDir;

// Apple partition maps are big-endian, so Put16Be and Put32Be serve ApmDisk, while the MBR and GPT
// builders use the little-endian Put32 and Put64.
void Put16Be(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32Be(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Writing byte by byte fixes the little-endian order whatever the host, and lets p sit at
// unaligned offsets such as 446 + 8 in a boot sector.
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened to unsigned before the shift. As a promoted int, a value of 0x80 or more
// shifted by 24 would reach the sign bit and spoil the widening in Get64.
uint32_t Get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) {
    return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

// Yields lower-case digits without leading zeros, the form the expected log messages use: 1
// becomes "0x1", not "0x00000001".
std::string Hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// ---- MBR and extended boot records, built by hand ----

struct Disk {
    explicit Disk(uint64_t sectors = 2048) : d(sectors * 512) {}
    // The slot table starts at byte 446 of a sector, 16 bytes a slot, so s runs from 0 to 3; slot
    // 4 would land on the boot mark at 510. The CHS fields stay zero. The lba is stored as given:
    // in an extended boot record (EBR) it is relative, and the caller must work that out.
    void Slot(uint64_t sector, int s, uint8_t status, uint8_t type, uint32_t lba, uint32_t count) {
        uint8_t* p = d.data() + sector * 512 + 446 + 16 * s;
        p[0] = status;
        p[4] = type;
        Put32(p + 8, lba);
        Put32(p + 12, count);
    }
    // Slot does not set the mark, so each sector meant to be taken for a boot record needs its own
    // call.
    void Mark(uint64_t sector) {
        d[sector * 512 + 510] = 0x55;
        d[sector * 512 + 511] = 0xAA;
    }
    std::vector<uint8_t> d;
};

// Reads a hand-built disk through the helper-style device.
struct Built {
    Built(const Disk& disk) : path(dir / "disk.img") {
        EXPECT_TRUE(WriteFileBytes(path, disk.d));
        dev = std::make_unique<FileDisk>(path);
    }
    TempDir dir;
    std::string path;
    std::unique_ptr<FileDisk> dev;
};

// Fields not set here are zero because of the braces. TotalSectors is what gives the whole-disk
// item its length.
api::RWBlockGeometry Geometry(uint64_t sectors, uint32_t media) {
    api::RWBlockGeometry g{};
    g.BytesPerSector = 512;
    g.TotalSectors = sectors;
    g.MediaType = media;
    return g;
}

// Each case builds a disk, reads it through both the basic and the full call, and compares the
// item count and the starts of the numbered items. Items include empty and extended slots, so an
// ordinary MBR gives 4 and each fully kept EBR adds 4 more.
TEST(ReadLayoutEdges, MbrCases) {
    struct Case {
        const char* name;
        std::function<void(Disk&)> build;
        api::status_t status;
        std::vector<uint64_t> numbered; // starting sectors of the numbered items
        uint32_t items;
    };
    // The first cases settle when sector 0 counts as a table at all. A slot starting at sector
    // 4000 of a 2048-sector disk discards the whole table, giving 0 items rather than 4, but a
    // 0xEE slot is accepted even with a count of 0xFFFFFFFF.
    const Case cases[] = {
        {"no boot mark", [](Disk&) {}, api::OK, {}, 0},
        {"slot beyond the disk", [](Disk& k) { k.Mark(0); k.Slot(0, 0, 0, 0x83, 4000, 10); }, api::OK, {}, 0},
        {"protective slot of any size",
         [](Disk& k) { k.Mark(0); k.Slot(0, 0, 0, 0xEE, 1, 0xFFFFFFFF); }, api::OK, {1}, 4},
        {"overlay puts the MBR at byte 512",
         [](Disk& k) {
             // The type 0x55 slot in sector 0 sends the reader on to sector 1. The four items come
             // from there, and start 100 is taken from the beginning of the disk, not shifted by
             // the one sector.
             k.Mark(0);
             k.Slot(0, 0, 0, 0x55, 63, 100);
             k.Mark(1);
             k.Slot(1, 1, 0x80, 0x83, 100, 50);
         },
         api::OK, {100}, 4},
        {"two extended slots end the chain",
         [](Disk& k) {
             // The logical partition starts at 100 + 10 = 110, counted from its EBR. The second
             // extended slot stops the reading, so there are 4 items from the MBR plus 2 from the
             // EBR, and neither link is followed.
             k.Mark(0);
             k.Slot(0, 0, 0, 0x05, 100, 1000);
             k.Mark(100);
             k.Slot(100, 0, 0, 0x83, 10, 20);
             k.Slot(100, 1, 0, 0x05, 200, 100);
             k.Slot(100, 2, 0, 0x0F, 400, 100);
         },
         api::OK, {110}, 6},
        {"a looping chain stops after 128 sectors",
         [](Disk& k) {
             // Links count from the start of the outer extended partition, so lba 0 leads from
             // sector 100 back to 100. The limit of 128 covers the MBR too: 1 + 127 sectors give
             // 512 items, and the partition at 100 + 1 = 101 is found 127 times.
             k.Mark(0);
             k.Slot(0, 0, 0, 0x0F, 100, 1000);
             k.Mark(100);
             k.Slot(100, 0, 0, 0x83, 1, 1);
             k.Slot(100, 1, 0, 0x05, 0, 10); // back to itself
         },
         api::OK, std::vector<uint64_t>(127, 101), 512},
        {"a logical partition beyond the disk ends the chain",
         [](Disk& k) {
             // The link of 200 leads to sector 100 + 200 = 300. There the partition would start at
             // 300 + 0xFFFFFF00, which no longer fits 32 bits; a wrapped sum would be 44, a
             // plausible place on this disk. Nothing from sector 300 is kept, so 4 + 4 items
             // remain.
             k.Mark(0);
             k.Slot(0, 0, 0, 0x83, 50, 10);
             k.Slot(0, 1, 0, 0x05, 100, 1000);
             k.Mark(100);
             k.Slot(100, 0, 0, 0x07, 10, 20);
             k.Slot(100, 1, 0, 0x05, 200, 100);
             k.Mark(300);
             k.Slot(300, 0, 0, 0x83, 0xFFFFFF00, 0xFFFFFF);
         },
         api::OK, {50, 110}, 8},
        {"an unreadable EBR keeps what came before",
         [](Disk& k) {
             // The link leads to sector 100 + 5000 = 5100 of a 2048-sector disk. The read fails,
             // yet both tables gathered before it must still be returned along with the error.
             k.Mark(0);
             k.Slot(0, 0, 0, 0x83, 50, 10);
             k.Slot(0, 1, 0, 0x05, 100, 1000);
             k.Mark(100);
             k.Slot(100, 0, 0, 0x07, 10, 20);
             k.Slot(100, 1, 0, 0x05, 5000, 10); // past the end of the disk
         },
         api::ERR_INVALIDARG, {50, 110}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Disk disk;
        c.build(disk);
        Built b(disk);
        Job job;
        const Basic basic = job.ReadBasic(*b.dev);
        ASSERT_EQ(basic.status, c.status);
        // The layout is examined even when the status is an error, because a failed read still
        // hands back the items found so far.
        ASSERT_EQ(basic->PartitionCount, c.items);
        std::vector<uint64_t> numbered;
        for (uint32_t i = 0; i < basic->PartitionCount; ++i)
            if (basic.Item(i).PartitionNumber) {
                // Numbers run from 1 without gaps in item order. Empty and extended slots carry 0
                // and use none up.
                EXPECT_EQ(basic.Item(i).PartitionNumber, numbered.size() + 1);
                numbered.push_back(basic.Item(i).StartingOffset / 512);
            }
        EXPECT_EQ(numbered, c.numbered);
        if (c.status != api::OK) {
            // The offset is that of the EBR out of reach: 5100 * 512 = 2611200 = 0x27d800.
            EXPECT_TRUE(job.Logged("Read offset bytes 0x27d800 error 0xa0001001"));
            // Without a layout of its own the device's refusal is the answer.
            EXPECT_EQ(job.Read(*b.dev).status, api::ERR_NOTSUPPORTED);
            continue;
        }
        // Even a disk without a boot mark succeeds here: it is reported in MBR style with no
        // partitions.
        const Layout l = job.Read(*b.dev);
        ASSERT_EQ(l.status, api::OK);
        EXPECT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_MBR);
        EXPECT_EQ(l->PartitionCount, c.items);
        EXPECT_FALSE(job.Logged("====== Driver Descriptor Map ======"));
    }
}

// Puts an overlay and an extended partition on one disk, so that signature, numbering and relative
// offsets are checked together.
TEST(ReadLayoutEdges, OverlayAndExtendedFields) {
    Disk disk;
    disk.Mark(0);
    disk.Slot(0, 0, 0, 0x55, 63, 100);
    disk.Mark(1);
    // The signature goes into sector 1, the real MBR behind the overlay. Sector 0 has zero in that
    // place, so a reader taking it from there would be caught.
    Put32(disk.d.data() + 512 + 440, 0x11223344);
    disk.Slot(1, 1, 0x80, 0x83, 100, 50);
    disk.Slot(1, 2, 0, 0x0F, 300, 500);
    disk.Mark(300);
    disk.Slot(300, 0, 0, 0x07, 8, 16);
    Built b(disk);
    Job job;
    const Layout l = job.Read(*b.dev);
    ASSERT_EQ(l.status, api::OK);
    ASSERT_EQ(l->PartitionCount, 8u);
    EXPECT_EQ(l->Mbr.Signature, 0x11223344u);
    const fdisk::PartitionEntry& boot = l.Entry(1);
    EXPECT_EQ(boot.Mbr.BootIndicator, 1);
    EXPECT_EQ(boot.Mbr.HiddenSectors, 100u);
    EXPECT_EQ(boot.PartitionNumber, 1u);
    // The extended container keeps its slot and its extent but is neither numbered nor recognised,
    // which leaves number 2 for the logical partition inside it.
    const fdisk::PartitionEntry& ext = l.Entry(2);
    EXPECT_EQ(ext.StartingOffset, 300u * 512);
    EXPECT_EQ(ext.PartitionLength, 500u * 512);
    EXPECT_EQ(ext.PartitionNumber, 0u);
    EXPECT_EQ(ext.Mbr.RecognizedPartition, 0);
    // Items of the EBR follow the four of the MBR, so its first slot is entry 4. It starts at 300
    // + 8 = 308, while HiddenSectors keeps the distance of 8 from its own EBR.
    const fdisk::PartitionEntry& logical = l.Entry(4);
    EXPECT_EQ(logical.StartingOffset, 308u * 512);
    EXPECT_EQ(logical.Mbr.HiddenSectors, 8u);
    EXPECT_EQ(logical.PartitionNumber, 2u);
    EXPECT_EQ(l.Entry(0).Mbr.PartitionType, 0); // empty slots stay
}

// A removable medium may hold a file system from sector 0 on, with no partition table. It is then
// shown as one partition over the whole disk, which depends on three things tested here: removable
// media, a jump instruction in byte 0, and slots that make no sense.
TEST(ReadLayoutEdges, WholeDiskFormOfRemovableMedium) {
    Disk disk;
    disk.d[0] = 0xEB;
    disk.Mark(0);
    disk.Slot(0, 0, 0x20, 0x4F, 0x20202020, 0x4F4E2020); // boot-sector text where the slots would be
    Built b(disk);
    Job job;
    const api::RWBlockGeometry removable = Geometry(2048, api::MEDIA_REMOVABLE);
    const Basic basic = job.ReadBasic(*b.dev, &removable);
    ASSERT_EQ(basic.status, api::OK);
    ASSERT_EQ(basic->PartitionCount, 1u);
    // The disk bytes hold no signature; 1 is what the reader reports for the whole-disk form.
    EXPECT_EQ(basic->Signature, 1u);
    EXPECT_EQ(basic.Item(0).StartingOffset, 0u);
    EXPECT_EQ(basic.Item(0).PartitionLength, 2048u * 512);
    EXPECT_EQ(basic.Item(0).PartitionType, fdisk::MBR_TYPE_WHOLE_DISK);
    EXPECT_EQ(basic.Item(0).RecognizedPartition, 1);
    const Layout l = job.Read(*b.dev, &removable);
    ASSERT_EQ(l.status, api::OK);
    EXPECT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_MBR);
    ASSERT_EQ(l->PartitionCount, 1u);
    EXPECT_EQ(l.Entry(0).Mbr.PartitionType, fdisk::MBR_TYPE_WHOLE_DISK);

    // The same bytes on a fixed disk give an empty layout, since the slots are unusable and the
    // whole-disk form is not offered there.
    const api::RWBlockGeometry fixed = Geometry(2048, api::MEDIA_FIXED);
    EXPECT_EQ(job.ReadBasic(*b.dev, &fixed)->PartitionCount, 0u);
    disk.d[0] = 0x33; // no jump instruction
    Built other(disk);
    EXPECT_EQ(job.ReadBasic(*other.dev, &removable)->PartitionCount, 0u);
}

TEST(ReadLayoutEdges, ArgumentsAndCallerBuffers) {
    Disk disk;
    Built b(disk);
    Job job;
    // For both calls the layout pointer and the size go in and out: on entry they describe a
    // buffer of the caller's, if any, and on return the buffer holding the result and its size.
    fdisk::DriveLayout* l = nullptr;
    fdisk::BasicDriveLayout* basic = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(fdisk::GetDriveLayout(nullptr, &job.Mm(), nullptr, &l, &size), api::ERR_INVALIDARG);
    EXPECT_EQ(fdisk::GetDriveLayout(b.dev.get(), nullptr, nullptr, &l, &size), api::ERR_INVALIDARG);
    EXPECT_EQ(fdisk::GetDriveLayout(b.dev.get(), &job.Mm(), nullptr, nullptr, &size), api::ERR_INVALIDARG);
    EXPECT_EQ(fdisk::GetBasicDriveLayout(b.dev.get(), &job.Mm(), nullptr, &basic, nullptr), api::ERR_INVALIDARG);

    // A caller's buffer that is too small is replaced by one of the default size.
    l = static_cast<fdisk::DriveLayout*>(job.Mm().Alloc(100, 0));
    // 100 bytes cannot hold the result, so the pointer may differ after the call. The test
    // therefore frees the one it gets back and keeps no copy of the old one.
    size = 100;
    ASSERT_EQ(fdisk::GetDriveLayout(b.dev.get(), &job.Mm(), nullptr, &l, &size), api::OK);
    EXPECT_EQ(l->PartitionCount, 0u);
    EXPECT_EQ(size, fdisk::DriveLayoutSize(0));
    job.Mm().Free(l);
    basic = nullptr;
    // With a null layout pointer the call supplies the buffer itself, and the size left over from
    // the call above describes nothing. The basic form reports 1032 bytes here.
    ASSERT_EQ(fdisk::GetBasicDriveLayout(b.dev.get(), &job.Mm(), nullptr, &basic, &size), api::OK);
    EXPECT_EQ(size, 1032u);
    job.Mm().Free(basic);
}

// ---- GPT, made by sgdisk and then damaged ----

struct GptDisk {
    static constexpr uint64_t kSectors = 2048;
    // The primary header lies in sector 1 and the backup in the last sector, 2047.
    uint8_t* Header(bool backup) { return d.data() + (backup ? (kSectors - 1) * 512 : 512); }
    // Follows the entry array's LBA at offset 72 of the chosen header, so it is correct just as
    // long as that field is intact.
    uint8_t* Array(bool backup) { return d.data() + Get64(Header(backup) + 72) * 512; }
    void FixHeaderCrc(bool backup) {
        uint8_t* h = Header(backup);
        // The header CRC is defined over the header with this field zero, so it must be cleared
        // before the sum is taken. The length comes from the header size at offset 12, so a size
        // changed beforehand is covered by the new sum.
        Put32(h + 16, 0);
        Put32(h + 16, static_cast<uint32_t>(crc32(0, h, Get32(h + 12))));
    }
    void FixArrayCrc(bool backup) {
        uint8_t* h = Header(backup);
        // Entry count (80) times entry size (84) gives the bytes to sum. The result is itself part
        // of the header, so the header CRC has to be renewed afterwards, not before.
        Put32(h + 88, static_cast<uint32_t>(crc32(0, Array(backup), Get32(h + 80) * Get32(h + 84))));
        FixHeaderCrc(backup);
    }
    std::vector<uint8_t> d;
};

// Makes a fresh two-partition GPT image for each test and keeps its bytes in m_base. Tests damage
// copies of it, and they are skipped where sgdisk is missing.
class GptEdges : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::HaveTool("sgdisk")) GTEST_SKIP() << "sgdisk (gdisk) not installed";
        const std::string path = m_dir / "base.img";
        ASSERT_TRUE(testsupport::MakeImage(path, GptDisk::kSectors * 512));
        ASSERT_EQ(RunCommand("sgdisk -n 1:40:1000 -t 1:EF00 -c 1:one -n 2:1024:2000 -c 2:two " + Quote(path)), 0);
        ASSERT_TRUE(ReadFileBytes(path, &m_base.d));
    }
    // The caller supplies the job so that it can still look at messages and memory figures after
    // the read. A function returning a value cannot use ASSERT, so a failed write is reported with
    // EXPECT.
    Layout ReadDisk(const GptDisk& disk, Job& job) {
        const std::string path = m_dir / "case.img";
        EXPECT_TRUE(WriteFileBytes(path, disk.d));
        FileDisk dev(path);
        return job.Read(dev);
    }
    TempDir m_dir;
    GptDisk m_base;
};

TEST_F(GptEdges, DamagedHeadersAndArrays) {
    struct Case {
        const char* name;
        std::function<void(GptDisk&)> damage;
        // 1 stands for a GPT result, 0 for falling back to the MBR in sector 0.
        uint32_t style;
        std::vector<std::string> messages;
    };
    // Listed by a case, this also tells the check below that the primary table must have been
    // refused.
    const std::string usedBackup = " Valid backup partition table";
    // Sizes are chosen around 32-bit limits: 0x2000000 entries of 128 bytes make exactly 2^32
    // bytes, which would wrap to 0, and an end at sector 2^56 is byte 2^65, beyond 64 bits. The
    // two KXT PART cases show that the CRC is checked as if the signature read EFI PART: the
    // original sum passes and a recomputed one is refused. A wrong own LBA merely earns a warning.
    const Case cases[] = {
        {"intact", [](GptDisk&) {}, 1, {}},
        {"primary CRC", [](GptDisk& g) { g.Header(false)[16] ^= 1; }, 1,
         {" Not Valid primary partition table", usedBackup}},
        {"backup CRC", [](GptDisk& g) { g.Header(true)[16] ^= 1; }, 1,
         {" Valid primary and !Valid backup partition table"}},
        {"both headers", [](GptDisk& g) { g.Header(false)[16] ^= 1; g.Header(true)[16] ^= 1; }, 0,
         {" Not Valid backup partition table"}},
        {"signature", [](GptDisk& g) { g.Header(false)[7] = 'X'; }, 1,
         {"GUID Partition Table Header signature is wrong", usedBackup}},
        {"KXT PART with the CRC of EFI PART", [](GptDisk& g) { std::memcpy(g.Header(false), "KXT PART", 8); }, 1, {}},
        {"KXT PART with its own CRC",
         [](GptDisk& g) { std::memcpy(g.Header(false), "KXT PART", 8); g.FixHeaderCrc(false); }, 1, {usedBackup}},
        {"revision 2", [](GptDisk& g) { Put32(g.Header(false) + 8, 0x20000); g.FixHeaderCrc(false); }, 1,
         {"GUID Partition Table: unsupported version", usedBackup}},
        {"entry size 100", [](GptDisk& g) { Put32(g.Header(false) + 84, 100); g.FixHeaderCrc(false); }, 1,
         {"GUID Partition Table: Invalid SizeOfPartitionEntry - must be a multiple of 8", usedBackup}},
        {"entry size 256", [](GptDisk& g) { Put32(g.Header(false) + 84, 256); g.FixHeaderCrc(false); }, 1,
         {"GUID Partition Table: This code does not support nonstandard SizeOfPartitionEntry", usedBackup}},
        {"header size 91", [](GptDisk& g) { Put32(g.Header(false) + 12, 91); g.FixHeaderCrc(false); }, 1,
         {"GUID Partition Table Header size is wrong (too little)", usedBackup}},
        {"header size 513", [](GptDisk& g) { Put32(g.Header(false) + 12, 513); }, 1,
         {"GUID Partition Table Header size is wrong (too big)", usedBackup}},
        {"4 GiB of entries", [](GptDisk& g) { Put32(g.Header(false) + 80, 0x2000000); g.FixHeaderCrc(false); }, 1,
         {"Invalid GPT Partition Entries information (too big to fit into 32 bit)", usedBackup}},
        {"128 MiB of entries", [](GptDisk& g) { Put32(g.Header(false) + 80, 0x100000); g.FixHeaderCrc(false); }, 1,
         {"Invalid GPT Partition Entries information (too big)", usedBackup}},
        {"entry array", [](GptDisk& g) { g.Array(false)[56] ^= 0x20; }, 1, {usedBackup}},
        // A valid CRC over an entry that ends before it starts: the table is refused.
        {"entry ending before its start",
         [](GptDisk& g) { Put64(g.Array(false) + 128 + 40, 1000); g.FixArrayCrc(false); }, 1,
         {"GUID Partition Table: entry 2 ends before it starts", usedBackup}},
        {"entry ending beyond any disk",
         [](GptDisk& g) { Put64(g.Array(false) + 128 + 40, 1ull << 56); g.FixArrayCrc(false); }, 1,
         {"GUID Partition Table: entry 2 ends beyond any disk", usedBackup}},
        {"entries ending before their start in both tables",
         [](GptDisk& g) {
             for (bool backup : {false, true}) {
                 // Offset 128 + 40 is the last LBA of the second entry, which starts at 1024, so
                 // an end of 1000 lies before it. With both tables spoilt there is no backup to
                 // turn to, and the MBR is reported.
                 Put64(g.Array(backup) + 128 + 40, 1000);
                 g.FixArrayCrc(backup);
             }
         },
         0, {"GUID Partition Table: entry 2 ends before it starts", " Not Valid backup partition table"}},
        {"usable area ending before its start",
         [](GptDisk& g) { Put64(g.Header(false) + 48, 20); g.FixHeaderCrc(false); }, 0,
         {"GUID Partition Table: usable area 0x22..0x14 ends before it starts"}},
        {"own LBA", [](GptDisk& g) { Put64(g.Header(false) + 24, 5); g.FixHeaderCrc(false); }, 1,
         {"WARNING: GUID Partition Table Header Lba is not correct. Ignore"}},
        {"bootable protective slot", [](GptDisk& g) { g.d[446] = 0x80; }, 0, {}},
        {"protective slot not at LBA 1", [](GptDisk& g) { Put32(g.d.data() + 446 + 8, 2); }, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so damage from one case does not reach the next.
        GptDisk disk = m_base;
        c.damage(disk);
        Job job;
        const Layout l = ReadDisk(disk, job);
        ASSERT_EQ(l.status, api::OK);
        ASSERT_EQ(l->PartitionStyle, c.style);
        for (const std::string& m : c.messages) EXPECT_TRUE(job.Logged(m)) << m;
        auto listed = [&](const std::string& m) {
            return std::find(c.messages.begin(), c.messages.end(), m) != c.messages.end();
        };
        // The primary's refusal must be logged exactly when the backup was consulted, whether that
        // succeeded or not. The unusable area (last 0x14 before first 0x22) lists neither message:
        // it ends in the MBR without the primary being called invalid.
        EXPECT_EQ(job.Logged(" Not Valid primary partition table"),
                  listed(usedBackup) || listed(" Not Valid backup partition table"));
        if (c.style == 0) { // the MBR with its 0xEE slot
            ASSERT_EQ(l->PartitionCount, 4u);
            EXPECT_EQ(l.Entry(0).Mbr.PartitionType, 0xEE);
            continue;
        }
        ASSERT_EQ(l->PartitionCount, 2u);
        EXPECT_EQ(l.Entry(0).StartingOffset, 40u * 512);
        // The last LBA is inclusive: 2000 - 1024 + 1 = 977 sectors. The same values are expected
        // from the backup table.
        EXPECT_EQ(l.Entry(1).PartitionLength, 977u * 512);
        EXPECT_EQ(NameText(l.Entry(1).Gpt.Name, 36), "two");
        EXPECT_EQ(l->Gpt.StartingUsableOffset, 34u * 512);
        // In front lie the protective MBR, the header and 32 sectors of entries (128 * 128 bytes),
        // 34 in all; at the end the backup entries and header take 33. That leaves 1981 sectors.
        EXPECT_EQ(l->Gpt.UsableLength, (GptDisk::kSectors - 34 - 33) * 512);
        // No table was read beyond the size of a real one.
        api::MemoryStats s{};
        ASSERT_EQ(job.Mm().GetStats(&s), api::OK);
        EXPECT_LT(s.peakBytes, 1u << 20);
    }
}

TEST_F(GptEdges, CrcMessagesNameBothValues) {
    GptDisk disk = m_base;
    // Must be read before the next line flips a bit of it. Nothing else in the header changes, so
    // the sum the reader computes is this original value.
    const uint32_t good = Get32(disk.Header(false) + 16);
    disk.Header(false)[16] ^= 1;
    // The backup header stays valid, so the reader gets as far as its entry array and fails there.
    // With both tables refused, the MBR is the result.
    disk.Array(true)[60] ^= 1;
    const uint32_t computedArray = static_cast<uint32_t>(crc32(0, disk.Array(true), 128 * 128));
    Job job;
    const Layout l = ReadDisk(disk, job);
    ASSERT_EQ(l.status, api::OK);
    EXPECT_EQ(l->PartitionStyle, 0u);
    EXPECT_TRUE(job.Logged("GUID Partition Table Header CRC should be " + Hex(good)));
    EXPECT_TRUE(job.Logged("GUID Partition Entry Array CRC check failed " + Hex(computedArray) + " != " +
                           Hex(Get32(disk.Header(true) + 88))));
}

TEST_F(GptEdges, HeaderDumpAndUsableAreaCorrections) {
    GptDisk disk = m_base;
    // Both limits are impossible: sector 2 belongs to the entry array and sector 2047 to the
    // backup header. The CRC is renewed below so that the header is accepted and its limits
    // corrected, not refused.
    Put64(disk.Header(false) + 40, 2);                      // FirstUsableLba
    Put64(disk.Header(false) + 48, GptDisk::kSectors - 1); // LastUsableLba
    disk.FixHeaderCrc(false);
    const uint8_t* h = disk.Header(false);
    fdisk::Guid id;
    std::memcpy(&id, h + 56, 16);
    char idText[37];
    fdisk::FormatGuidText(&id, idText, sizeof(idText), false);

    Job job;
    const Layout l = ReadDisk(disk, job);
    ASSERT_EQ(l.status, api::OK);
    ASSERT_EQ(l->PartitionStyle, 1u);
    const std::vector<std::string> want = {
        "====== GptTable at 0x1 ======",
        "Signature         : EFI PART",
        "Revision          : 1.0",
        "HeaderSize        : 0x5c",
        "HeaderCRC32       : " + Hex(Get32(h + 16)),
        "Lba               : 0x1",
        "AlternateLba      : 0x7ff",
        "FirstUsableLba    : 0x2",
        "LastUsableLba     : 0x7ff",
        std::string("DiskGuid          : {") + idText + "}",
        "PartitionEntryLba : 0x2",
        "Entries           : 0x80",
        "SizeOfEntry       : 0x80",
        "===================================",
    };
    // The dump has to be the very first output, line for line, and it shows the limits as stored
    // on disk. The corrections are logged separately.
    const std::vector<std::string> got = job.Messages();
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + want.size()), want);
    EXPECT_TRUE(job.Logged("Correct 'FirstUsableLba': must be 0x22"));
    EXPECT_TRUE(job.Logged("Correct 'LastUsableLba': must be 0x7de"));
    EXPECT_EQ(l->Gpt.StartingUsableOffset, 0x22u * 512);
    // The corrected end is 2047 - 33 = 2014 = 0x7de, inclusive, so the length is 2014 + 1 - 34 =
    // 1981 sectors.
    EXPECT_EQ(l->Gpt.UsableLength, (0x7deu + 1 - 0x22) * 512);
    EXPECT_EQ(l->Gpt.MaxPartitionCount, 128u);
    EXPECT_EQ(GuidText(l->Gpt.DiskId), GuidText(id));
}

// ---- Apple partition maps, built by hand ----

struct ApmDisk {
    ApmDisk() : d(2048 * 512) {
        uint8_t* ddm = d.data();
        ddm[0] = 'E';
        ddm[1] = 'R';
        Put16Be(ddm + 2, 512);
        Put32Be(ddm + 4, 2048);
        Entry(1, 2, 1, 63, "Apple", "Apple_partition_map");
        Entry(2, 2, 64, 1000, "vol", "Apple_HFS");
        Put32Be(d.data() + 2 * 512 + 80, 7);     // first logical data block
        Put32Be(d.data() + 2 * 512 + 88, 0x33);  // status
        std::memcpy(d.data() + 2 * 512 + 120, "powerpc", 7);
    }
    // Each entry fills one block, and mapBlocks is the number of entries in the whole map, so both
    // carry 2. Name and type are copied without a terminator into 32-byte fields that end in zeros
    // because the image starts out zeroed; longer text would run into the next field.
    void Entry(int block, uint32_t mapBlocks, uint32_t start, uint32_t count, const char* name, const char* type) {
        uint8_t* e = d.data() + block * 512;
        e[0] = 'P';
        e[1] = 'M';
        Put32Be(e + 4, mapBlocks);
        Put32Be(e + 8, start);
        Put32Be(e + 12, count);
        std::memcpy(e + 16, name, std::strlen(name));
        std::memcpy(e + 48, type, std::strlen(type));
    }
    std::vector<uint8_t> d;
};

// Answers the drive-layout request with a layout of its own.
class AnsweringDisk : public api::CRWBlockA {
public:
    AnsweringDisk(api::IDeviceRWBlock* inner, std::vector<uint8_t> layout) : CRWBlockA(inner), m_layout(layout) {}
    api::status_t IoControl(uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                            uint64_t* returned) override {
        if (code != api::RWIOCTL_GET_DRIVE_LAYOUT_EX) return CRWBlockA::IoControl(code, in, inSize, out, outSize, returned);
        ++asked;
        // Refusing smaller buffers forces the caller to ask again with a larger one, which is why
        // the tests expect asked to be 2.
        if (outSize < 36912) return api::ERR_BUFFERTOOSMALL; // wants the larger buffer first
        std::memcpy(out, m_layout.data(), m_layout.size());
        if (returned) *returned = m_layout.size();
        return api::OK;
    }
    int asked = 0;

private:
    std::vector<uint8_t> m_layout;
};

// Settles which layout is returned when the device's answer and the one read from the sectors
// differ.
TEST_F(GptEdges, DeviceLayoutAgainstOwnReading) {
    // The device claims a plain MBR disk of four slots.
    std::vector<uint8_t> mbr(fdisk::DriveLayoutSize(4));
    // The vector is zero-filled, so slots 1 to 3 stay empty without being set.
    auto* ml = reinterpret_cast<fdisk::DriveLayout*>(mbr.data());
    ml->PartitionStyle = fdisk::PARTITION_STYLE_MBR;
    ml->PartitionCount = 4;
    ml->Mbr.Signature = 0x5EED;
    fdisk::LayoutEntry(ml, 0)->Mbr.PartitionType = 0x83;
    fdisk::LayoutEntry(ml, 0)->StartingOffset = 1 << 20;
    fdisk::LayoutEntry(ml, 0)->PartitionLength = 1 << 20;

    const std::string gptPath = m_dir / "gpt.img";
    ASSERT_TRUE(WriteFileBytes(gptPath, m_base.d));
    FileDisk gpt(gptPath);
    {
        // Our GPT of two entries is not a hybrid of that MBR: the device wins.
        AnsweringDisk dev(&gpt, mbr);
        Job job;
        const Layout l = job.Read(dev);
        ASSERT_EQ(l.status, api::OK);
        EXPECT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_MBR);
        EXPECT_EQ(l->Mbr.Signature, 0x5EEDu);
        EXPECT_EQ(dev.asked, 2);
    }
    {
        // A slot ending where our second partition ends makes it a hybrid: ours wins.
        std::vector<uint8_t> hybrid = mbr;
        auto* hl = reinterpret_cast<fdisk::DriveLayout*>(hybrid.data());
        fdisk::LayoutEntry(hl, 0)->Mbr.PartitionType = 0xEE;
        fdisk::LayoutEntry(hl, 0)->StartingOffset = 512;
        fdisk::LayoutEntry(hl, 1)->Mbr.PartitionType = 0x83;
        // The slot ends at sector 1024 + 977 = 2001, just past the second GPT partition's last
        // sector, 2000. In the block above the slot ended at 2 MiB, where no GPT partition ends.
        fdisk::LayoutEntry(hl, 1)->StartingOffset = 1024 * 512;
        fdisk::LayoutEntry(hl, 1)->PartitionLength = 977 * 512;
        AnsweringDisk dev(&gpt, hybrid);
        Job job;
        const Layout l = job.Read(dev);
        EXPECT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_GPT);
        EXPECT_EQ(l->PartitionCount, 2u);
    }
    {
        // An Apple map of our own always wins.
        TempDir dir;
        ASSERT_TRUE(WriteFileBytes(dir / "apm.img", ApmDisk().d));
        FileDisk apm(dir / "apm.img");
        AnsweringDisk dev(&apm, mbr);
        Job job;
        const Layout l = job.Read(dev);
        EXPECT_EQ(l->PartitionStyle, fdisk::PARTITION_STYLE_APT);
        // The device is still asked, and asked again with the larger buffer, though its answer is
        // not used.
        EXPECT_EQ(dev.asked, 2);
    }
    {
        // When our own reading fails, the device's layout is the answer.
        Disk broken;
        broken.Mark(0);
        broken.Slot(0, 0, 0, 0x05, 100, 1000);
        broken.Mark(100);
        // As in MbrCases, the link leads to sector 5100, past the end, and the reading fails.
        // There the device had no layout to offer and the call failed; here its answer makes the
        // call succeed.
        broken.Slot(100, 1, 0, 0x05, 5000, 10);
        Built b(broken);
        AnsweringDisk dev(b.dev.get(), mbr);
        Job job;
        const Layout l = job.Read(dev);
        ASSERT_EQ(l.status, api::OK);
        EXPECT_EQ(l->Mbr.Signature, 0x5EEDu);
    }
}

TEST(ReadLayoutEdges, AppleMapChecks) {
    struct Case {
        const char* name;
        std::function<void(ApmDisk&)> change;
        uint32_t style;
        // Null means that no message is checked, not that none may appear.
        const char* message;
    };
    // The type name has 19 characters in a 32-byte field, so byte 19 is the first after it: 13
    // spaces there are ignored, while an X becomes part of the name and is refused. The bad entry
    // signature is logged as a big-endian number, P and X giving 0x5058. A map of 63 blocks is
    // accepted and one of 64 is not.
    const Case cases[] = {
        {"as built", [](ApmDisk&) {}, 128, nullptr},
        {"type padded with spaces", [](ApmDisk& a) { std::memset(a.d.data() + 512 + 48 + 19, ' ', 13); }, 128, nullptr},
        {"block size 1024", [](ApmDisk& a) { Put16Be(a.d.data() + 2, 1024); }, 0, "Apt: unsupported block size"},
        {"entry signature", [](ApmDisk& a) { a.d[512 + 1] = 'X'; }, 0, "Apt: Invalid signature of apm: 0x5058"},
        {"map type", [](ApmDisk& a) { a.d[512 + 48 + 19] = 'X'; }, 0,
         "Apt: Invalid partition signature: Apple_partition_mapX"},
        {"map start", [](ApmDisk& a) { Put32Be(a.d.data() + 512 + 8, 2); }, 0, "Apt: Invalid partition start: 0x2"},
        {"map of 64 blocks", [](ApmDisk& a) { Put32Be(a.d.data() + 512 + 4, 64); }, 0,
         "Apt: Invalid partition count : 0x40"},
        {"other descriptor signature", [](ApmDisk& a) { a.d[0] = 'X'; }, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApmDisk apm;
        c.change(apm);
        TempDir dir;
        ASSERT_TRUE(WriteFileBytes(dir / "apm.img", apm.d));
        FileDisk dev(dir / "apm.img");
        Job job;
        const Layout l = job.Read(dev);
        ASSERT_EQ(l.status, api::OK);
        ASSERT_EQ(l->PartitionStyle, c.style);
        if (c.message) {
            EXPECT_TRUE(job.Logged(c.message));
        }
        // A refused map is not an error. The disk is then read as MBR, and as block 0 has no boot
        // mark, the layout is empty.
        if (c.style == 0) {
            EXPECT_EQ(l->PartitionCount, 0u);
            continue;
        }
        EXPECT_TRUE(job.Logged("BlkCount          : 0x800"));
        EXPECT_EQ(l->Apt.DiskLength, 2048u * 512);
        ASSERT_EQ(l->PartitionCount, 2u);
        const fdisk::PartitionEntry& e = l.Entry(1);
        // Numbers follow the map order from 1, and the map's own entry takes number 1, so the
        // volume is 2.
        EXPECT_EQ(e.PartitionNumber, 2u);
        EXPECT_EQ(e.StartingOffset, 64u * 512);
        EXPECT_EQ(e.PartitionLength, 1000u * 512);
        EXPECT_EQ(Trimmed(e.Apt.Name, 32), "vol");
        EXPECT_EQ(Trimmed(e.Apt.Type, 32), "Apple_HFS");
        EXPECT_EQ(Trimmed(l.Entry(0).Apt.Type, 32), "Apple_partition_map"); // without the padding
        EXPECT_EQ(e.Apt.LogicalDataStart, 7u);
        EXPECT_EQ(e.Apt.Status, 0x33u);
        EXPECT_EQ(Trimmed(e.Apt.Processor, 16), "powerpc");
    }
}

} // namespace
