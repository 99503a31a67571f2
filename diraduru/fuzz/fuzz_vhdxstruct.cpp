// VHDX structures on arbitrary bytes: header pairs, region tables, metadata
// tables with their values, parent locators, BAT windows, logs (scanned and
// replayed) and payload blocks with sector bitmaps. The
// first byte picks the structure; checksums are sealed on request so that
// the entries behind them are reached too.
#include <cstdint>
#include <cstring>
#include <string>
#include "api/byteorder.h"
#include "core/memmgr.h"
#include "fuzzinput.h"
#include "memfile.h"
#include "vhdx/vhdxbaseclasses.h"
#include "vhdx/vhdxbat.h"
#include "vhdx/vhdxblocks.h"
#include "vhdx/vhdxlog.h"
#include "vhdx/vhdxlocator.h"
#include "vhdx/vhdxmetadata.h"

using namespace diraduru::VHDX;

namespace {

core::TMemMgr g_mm(nullptr, 0);

// A file of at least minSize bytes holding data at offset at; reads past
// its end fail like those of a short image.
imfuzz::MemFile* Place(const uint8_t* data, size_t size, uint64_t at, uint64_t minSize) {
    // Everything outside the data reads as zero. A minSize of 0 gives a file that ends with the
    // data; Log's 0x200000 leaves the region at 1 MiB whole even for an empty input.
    std::string bytes(minSize > at + size ? minSize : at + size, '\0');
    if (size) std::memcpy(bytes.data() + at, data, size);
    return new imfuzz::MemFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "/fuzz/d/c.vhdx");
}

void Headers(fuzzsupport::Input in) {
    // Bits 0 and 1 seal the first and second header and bit 2 goes to the last Update. With 0x02
    // the first header keeps the checksum the input gave it.
    const uint32_t seal = in.Take(1);
    imfuzz::MemFile* f = Place(in.data, 0, 0, 0x21000);
    for (uint32_t i = 0; i < 2; ++i) {
        uint8_t h[HEADER_SIZE] = {};
        const size_t n = in.size < HEADER_SIZE ? in.size : HEADER_SIZE;
        std::memcpy(h, in.data, n);
        in.data += n;
        in.size -= n;
        // The input may hold anything in the checksum field at offset 4, so the field's range is
        // passed along for the sum to leave its content out.
        if (seal & (1u << i)) api::PutLe32(h + 4, Crc32cCompute(h, HEADER_SIZE, h + 4, 4, 0));
        (void)f->Write(&HEADER_OFFSETS[i], h, HEADER_SIZE);
    }
    HeaderManager hm(&g_mm, nullptr);
    (void)hm.SetFile(f);
    uint8_t h[HEADER_SIZE];
    if (hm.ReadCurrent(h) == api::OK) (void)hm.Update(h, false);
    (void)hm.Update(h, (seal & 4) != 0);
    (void)hm.Dump();
    (void)f->Close();
}

void Regions(fuzzsupport::Input in) {
    const uint32_t seal = in.Take(1);
    imfuzz::MemFile* f = Place(in.data, 0, 0, 0x50000);
    for (uint32_t i = 0; i < 2; ++i) {
        std::string t(REGION_TABLE_SIZE, '\0');
        std::memcpy(t.data(), in.data, in.size < t.size() ? in.size : t.size());
        // Flipped before sealing, so both copies can carry a matching checksum and still disagree.
        // The byte lies in 16 to 47, the first table entry: 0x0C flips byte 17.
        if (i == 1 && (seal & 4)) t[16 + (seal >> 3)] ^= 1; // copies that differ
        auto* p = reinterpret_cast<uint8_t*>(t.data());
        if (seal & (1u << i)) api::PutLe32(p + 4, Crc32cCompute(p, REGION_TABLE_SIZE, p + 4, 4, 0));
        (void)f->Write(&REGION_TABLE_OFFSETS[i], p, REGION_TABLE_SIZE);
    }
    RegionTableComposite t(&g_mm, nullptr);
    if (t.Load(f, false) == api::OK) {
        RegionTableEntry e;
        (void)t.Find(GUID_BAT_REGION.b, &e);
        (void)t.Find(GUID_METADATA_REGION.b, &e);
        GuidBytes ids[8];
        uint32_t n = 0;
        (void)t.ListIds(ids, 8, &n);
        (void)t.Dump();
        (void)t.Set(GUID_BAT_REGION.b, &e);
        (void)t.Flush();
        (void)t.Load(f, false);
    }
    (void)f->Close();
}

void Metadata(fuzzsupport::Input in) {
    // The table, then the values from 0x10000 on.
    const uint64_t tableBytes = 32 + 32ull * in.Take(1);
    // The count byte makes a table of 32 to 32 + 32 * 255 = 8192 bytes, which stays clear of the
    // values at 0x10000.
    imfuzz::MemFile* f = Place(in.data, in.size < tableBytes ? in.size : tableBytes, 0, 0x10000);
    if (in.size > tableBytes) {
        const uint64_t at = 0x10000, n = in.size - tableBytes < 0xF0000 ? in.size - tableBytes : 0xF0000;
        (void)f->Write(&at, in.data + tableBytes, n);
    }
    MetadataManager m(&g_mm, nullptr);
    if (m.Load(f, 0, false) == api::OK) {
        static uint8_t value[0x100000];
        uint32_t n = 0;
        for (const GuidBytes* g : {&GUID_FILE_PARAMETERS, &GUID_VIRTUAL_DISK_SIZE, &GUID_PARENT_LOCATOR})
            (void)m.ReadItem(g->b, value, sizeof(value), &n);
        (void)m.Dump("/fuzz/d/c.vhdx");
        // Little-endian 0x02000000: as file parameters a block size of 32 MiB with no flags, as
        // disk size 32 MiB.
        const uint8_t eight[8] = {0, 0, 0, 2, 0, 0, 0, 0};
        (void)m.WriteItem(GUID_FILE_PARAMETERS.b, eight, 8);
        (void)m.WriteItem(GUID_PARENT_LOCATOR.b, value, 100);
        // Once the size item is deleted, the next write has to add it anew, and the reload parses
        // the table as these edits left it.
        bool found = false;
        (void)m.DeleteItem(GUID_VIRTUAL_DISK_SIZE.b, &found);
        (void)m.WriteItem(GUID_VIRTUAL_DISK_SIZE.b, eight, 8);
        (void)m.Load(f, 0, false);
    }
    (void)f->Close();
}

void Locator(fuzzsupport::Input in) {
    ParentLocatorCache c(&g_mm, nullptr);
    if (c.Parse(in.data, in.size) != api::OK) return;
    uint64_t size = 0;
    // The size follows from parsed input, so the cap of 1 MiB bounds the allocation.
    if (c.GetSerializedSize(&size) == api::OK && size <= (1u << 20)) {
        std::string out(size, '\0');
        (void)c.Serialize(reinterpret_cast<uint8_t*>(out.data()), out.size(), &size);
    }
    ParentLocatorAdapter a(&g_mm, nullptr);
    // Forced only after serializing, which thus still saw the input's own type, so that Attach
    // does not stop at a foreign one.
    std::memcpy(c.type, GUID_LOCATOR_TYPE_VHDX.b, 16);
    if (a.Attach(&c, "/fuzz/d/c.vhdx") != api::OK) return;
    char path[256];
    uint32_t length = 0;
    bool tooSmall = false;
    (void)a.GetParentPath(path, sizeof(path), &length, &tooSmall);
    uint8_t g[16];
    (void)a.GetParentLinkage(g);
    (void)a.SetRelativePath("/fuzz/e/p.vhdx");
    (void)a.SetParentLinkage(g);
}

void Bat(fuzzsupport::Input in) {
    // The four size bytes are taken before the shift byte, an order C++17 fixes for the shift
    // operator. 3 shifted by 20 gives 3 MiB.
    const uint64_t virtualSize = uint64_t(in.Take(4)) << in.Take(1) % 24;
    const uint32_t blockSize = 1u << (20 + in.Take(1) % 9);
    const uint32_t sector = in.Take(1) & 1 ? 4096 : 512;
    const bool parent = in.Take(1) & 1;
    imfuzz::MemFile* f = Place(in.data, in.size, 0, 0);
    VhdxBat bat(&g_mm, nullptr);
    if (bat.InitForDisk(f, 0, 0x100000, virtualSize, blockSize, sector, parent) == api::OK) {
        uint64_t e = 0;
        for (uint64_t b = 0; b < bat.PayloadBlocks() && b < 4096; b += 7) (void)bat.GetPayloadEntry(b, &e);
        // The bound is inclusive: the index equal to the count is asked for too, also when the
        // count is 0.
        for (uint64_t b = 0; b <= bat.BitmapBlocks() && b < 64; ++b) (void)bat.GetBitmapEntry(b, &e);
        (void)bat.SetPayloadEntry(bat.PayloadBlocks() - 1, 0x300006);
        (void)bat.SetBitmapEntry(0, 0x400006);
    }
    (void)f->Close();
}

void Log(fuzzsupport::Input in) {
    // The log region at 1 MiB; entries found in it are sealed so that their
    // descriptors are reached.
    imfuzz::MemFile* f = Place(in.data, in.size < 0x100000 ? in.size : 0x100000, 0x100000, 0x200000);
    std::string region(0x100000, '\0');
    const uint64_t at = 0x100000;
    (void)f->Read(&at, region.data(), region.size());
    auto* r = reinterpret_cast<uint8_t*>(region.data());
    for (uint64_t p = 0; p + 64 <= region.size(); p += LOG_SECTOR) {
        const uint32_t length = api::GetLe32(r + p + 8);
        // An entry that runs past the region's end stays unsealed: at 0xFF000 only 0x1000 bytes
        // remain, so a length of 0x2000 is passed over.
        if (api::GetLe32(r + p) == SIGNATURE_LOGE && length >= 64 && length <= region.size() - p)
            api::PutLe32(r + p + 4, Crc32cCompute(r + p, length, r + p + 4, 4, 0));
    }
    (void)f->Write(&at, r, region.size());
    for (uint32_t i = 0; i < 2; ++i) {
        uint8_t h[HEADER_SIZE] = {};
        api::PutLe32(h, SIGNATURE_HEAD);
        // Sequence numbers 1 and 2 make the second header the current one.
        api::PutLe64(h + vhdxh::SEQUENCE, i + 1);
        // A log entry holds its log GUID at offset 32. Copying the first entry's into both headers
        // makes the log theirs, since entries with another GUID are not replayed.
        std::memcpy(h + vhdxh::LOG_GUID, r + 32, 16);
        api::PutLe16(h + vhdxh::VERSION, 1);
        api::PutLe32(h + vhdxh::LOG_LENGTH, 0x100000);
        api::PutLe64(h + vhdxh::LOG_OFFSET, 0x100000);
        api::PutLe32(h + 4, Crc32cCompute(h, HEADER_SIZE, nullptr, 0, 0));
        (void)f->Write(&HEADER_OFFSETS[i], h, HEADER_SIZE);
    }
    HeaderManager hm(&g_mm, nullptr);
    (void)hm.SetFile(f);
    VhdxTransactionLog log(&g_mm, nullptr);
    if (log.Init(f, 0x100000, 0x100000, &hm, true) == api::OK) {
        VhdxLogEntryInfo info(&g_mm, nullptr);
        uint64_t size = 0;
        (void)f->GetSize(&size);
        info.flushedFileOffset = info.lastFileOffset = size;
        (void)log.WriteEntry(&info);
        (void)log.Replay();
    }
    (void)f->Close();
}

void Blocks(fuzzsupport::Input in) {
    // 8 MiB disks of 1 MiB blocks: the BAT at 1 MiB from the input, payload
    // and bitmap space after it.
    const bool parent = in.Take(1) & 1;
    uint64_t ops[6][3];
    // Six operations use 42 bytes, taken before the BAT so that the remaining input fills the
    // table.
    for (auto& op : ops) {
        op[0] = in.Take(3);
        op[1] = in.Take(3);
        op[2] = in.Take(1);
    }
    imfuzz::MemFile* f = Place(in.data, in.size < 0x1000 ? in.size : 0x1000, 0x100000, 0x200000);
    VhdxBat bat(&g_mm, nullptr);
    FileAllocator alloc(&g_mm, nullptr);
    ConcatenatedSectorBitmap bitmap(&g_mm, nullptr);
    ConcatenatedDataBlock blocks(&g_mm, nullptr);
    const uint64_t size = 8ull << 20;
    // The order matters: the bitmap and the blocks take objects set up before them, and the first
    // failure skips the rest. The bitmap is set up only for a disk with a parent.
    if (alloc.Init(f, nullptr) == api::OK &&
        bat.InitForDisk(f, 0x100000, 0x100000, size, 1 << 20, 512, parent) == api::OK &&
        (!parent || bitmap.Init(&bat, f, &alloc, size / 512) == api::OK) &&
        blocks.Init(f, &alloc, &bat, parent ? &bitmap : nullptr, 2048, 512, size / 512, parent, 0) == api::OK) {
        static uint8_t buffer[1 << 20];
        for (const auto& op : ops) {
            // Offsets are multiples of 16, so they often start inside a sector: 0x21 gives 528, 16
            // bytes into the second. Lengths run from 1 to 1 MiB - 1, within the buffer.
            const uint64_t offset = (op[0] << 4) % size, length = 1 + op[1] % (sizeof(buffer) - 1);
            uint64_t done = 0;
            if (offset + length > size) continue;
            if (op[2] & 1) (void)blocks.Write(offset, length, buffer);
            else (void)blocks.Read(offset, length, buffer, &done, 0);
        }
        (void)bitmap.Flush();
    }
    (void)f->Close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input in{data, size};
    // Byte 9 gives 2, Metadata. Each handler takes its own copy of the input, already advanced
    // past this byte.
    switch (in.Take(1) % 7) {
    case 0: Headers(in); break;
    case 1: Regions(in); break;
    case 2: Metadata(in); break;
    case 3: Locator(in); break;
    case 4: Bat(in); break;
    case 5: Log(in); break;
    default: Blocks(in); break;
    }
    return 0;
}
