// Records of the own block format from arbitrary bytes: "Zbd:" data blocks
// (decoded directly and loaded with their head checks), "Zpi:" part
// information, "Zea:" index pages with their level-one table, and record
// heads, and image files up to their extent records. Every damage must
// answer a status.
#include <cstdint>
#include <cstring>
#include <vector>
#include "../tests/zevd_support.h"
#include "arc/compress.h"
#include "core/memmgr.h"
#include "fuzzinput.h"
#include "zevd/zevdblock.h"
#include "zevd/zevdfile.h"
#include "zevd/zevdindex.h"
#include "api/interface.h"
#include "diraduru/im.h"
#include "memfile.h"

namespace {

using namespace diraduru;

// A file service that has no files: deferred parts are never opened.
class NoFiles final : public api::IFileIo {
public:
    // The calls fall into three groups: those needing a file answer ERR_NOFILEEXISTS, most others
    // ERR_NOTSUPPORTED, and the few that can be answered without storage succeed.
    api::status_t AddNetConnection(const char*, const char*, const char*, uint32_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t RemoveNetConnection(uint32_t, uint8_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Open(const char*, const char*, uint32_t, api::IFile**) override { return api::ERR_NOFILEEXISTS; }
    // Absence is a valid answer here, so the call succeeds and reports 0 instead of failing.
    api::status_t Exists(const char*, int32_t* exists) override {
        *exists = 0;
        return api::OK;
    }
    api::status_t Delete(const char*) override { return api::ERR_NOFILEEXISTS; }
    api::status_t CreateDirectory(const char*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Rename(const char*, const char*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t OpenDir(const char*, uint64_t*, api::FileInformation*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadDir(uint64_t, api::FileInformation*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t CloseDir(uint64_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t TestDirectory(const char*, api::FileInformation*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t GetVolumeInfo(const char*, api::VolumeSpaceInformation*) override { return api::ERR_NOTSUPPORTED; }
    // Nothing is freed, because the instances are a local in PartInfo and a static in Disk, not
    // heap objects.
    void Release() override {}
    // Hands back the caller's own pointer, so the result lives only as long as the text passed in.
    const char* GetPathFromConnection(const char* text) override { return text; }
    api::status_t SetOptions(const char*) override { return api::OK; }
};

// Builds a block object from two option bytes and treats the rest of the input as one stored
// record. The record is decoded directly first, then placed in a memory file and loaded through an
// index entry; only a successful load goes on to reading and encoding.
void Blocks(api::IMemoryManager* mm, fuzzsupport::Input in) {
    static const uint32_t sectors[] = {512, 1024, 2048, 4096};
    static const uint32_t blocks[] = {4096, 8192, 65536, 16384};
    // Bits 0-1 pick the sector size, 2-3 the block size, 4-6 the codec, and the higher bits are
    // switches. For p = 0x0309 the sector is 1024, the block 65536 and the codec 0, with iv and
    // header set.
    const uint32_t p = in.Take(2);
    // The smallest block size equals the largest sector size, so b is a whole multiple of s for
    // every choice.
    const uint32_t s = sectors[p & 3], b = std::max(s, blocks[(p >> 2) & 3]);
    const uint32_t codec = (p >> 4) & 7; // 5 and up: none
    // raw needs both of its bits, so it is set for one in four values of p, while the other
    // switches take one bit each.
    const bool cipher = p & 0x80, iv = p & 0x100, header = p & 0x200, raw = (p & 0xC00) == 0xC00;
    const bool password = p & 0x1000;
    // Built on the first call and kept with that call's mm. The entry point's static manager is
    // constructed earlier, so it is also destroyed later than this factory.
    static arc::CCompressFactory codecs(mm, nullptr);
    api::ICompressFactory* factory = &codecs;
    api::ICompress* compressor = nullptr;
    // For a codec above the limit the compressor stays null, but the block below is still given
    // the codec number.
    if (codec <= api::COMPRESS_LZ4HC) (void)factory->CreateCompressor(codec, &compressor);
    zevdtest::TestCipher key;
    const uint32_t flags = (header ? ZEVD_EXT_CIPHER_HEADER : 0) | (raw ? ZEVD_EXT_RAW : 0);
    // Make answers null when there is no memory, which is why block is tested before each use.
    ZevdBlock* block = ImBase::Make<ZevdBlock>(mm, nullptr, compressor, cipher ? &key : nullptr, codec,
                                               iv ? 0x10001u : 0x1u);
    std::vector<uint8_t> record(in.data, in.data + in.size);
    // The block number comes from the record's own bytes 32 to 39, so the number given to Prepare
    // agrees with what the record claims. A record under 40 bytes cannot hold the field and uses
    // 0.
    const uint64_t number = record.size() >= 40 ? ZevdGet64(record.data(), 32) : 0;
    if (block && block->Prepare(number, s, b, flags, 0, false) == api::OK) {
        // Decode gets a writable copy, so the record stored in the file below is still the
        // unchanged input.
        std::vector<uint8_t> copy = record;
        (void)block->Decode(copy.data(), static_cast<uint32_t>(copy.size()), nullptr, password ? "pw" : nullptr,
                            password ? 2 : 0);
        // Through the loader, as stored at offset 512 with a known or an unknown slot.
        zevdtest::MemFile file;
        file.bytes.assign(512, 0);
        file.bytes.insert(file.bytes.end(), record.begin(), record.end());
        ZevdIndexEntry entry{512, ~0ull, (p & 0x2000) ? ~0u : static_cast<uint32_t>(record.size()), ~0u};
        (void)block->Prepare(number, s, b, flags, 512, false);
        const ZevdBlockSource src{&file, nullptr, password ? "pw" : nullptr, password ? 2u : 0u, nullptr};
        if (LoadBlock(src, block, entry) == api::OK) {
            // A loaded block is read and stored again.
            std::vector<uint8_t> out(block->BufferSize()), data(b);
            (void)block->ReadOut(0, b, data.data(), true);
            uint32_t run = 0;
            uint8_t allocated = 0;
            (void)GetAllocRange(block, 0, &run, &allocated);
            uint32_t n = 0;
            (void)block->Encode(out.data(), static_cast<uint32_t>(out.size()), &n, nullptr);
        }
    }
    // The block was built with pointers to the compressor and the key, so it is destroyed while
    // both still exist.
    if (block) block->Destroy();
    if (compressor) compressor->Release();
}

// Parses the input as part information for one extent, queries the last part, then writes the
// information back into the same image.
void PartInfo(api::IMemoryManager* mm, fuzzsupport::Input in) {
    const uint32_t extent = in.Take(1);
    zevdtest::MemFile image;
    image.bytes.assign(in.data, in.data + in.size);
    NoFiles io;
    ExtentFile* file = nullptr;
    // io is declared before file and outlives it, since the file is closed before the function
    // returns. A failed open leaves nothing to close.
    if (OpenExtentFile(ZevdFileServices{mm, nullptr, &io, nullptr}, "/fuzz/disk_e00.zbe", 0, 0x300, &file) != api::OK)
        return;
    file->SetMaxPartSize(1 << 20);
    file->SetPartNameCallback(ZevdPartName);
    if (file->ReadPartInfo(nullptr, &image, extent, 0) == api::OK) {
        uint64_t size = 0;
        (void)file->GetSize(&size);
        ImPartInfo info{};
        (void)file->GetPartInfo(file->GetPartCount() - 1, &info);
        // Writing starts at the end of the image, so the bytes just parsed are not overwritten.
        uint64_t position = image.bytes.size();
        (void)file->WritePartInfo(nullptr, &image, extent, &position);
    }
    (void)file->Close();
}

void IndexPages(api::IMemoryManager* mm, fuzzsupport::Input in) {
    // The remainder is taken before the addition, giving 1 to 64 pages: a byte of 200 gives 200 %
    // 64 + 1 = 9 pages, or 9216 entries.
    const uint32_t pages = 1 + in.Take(1) % 64;
    const uint32_t probe = in.Take(4);
    zevdtest::MemFile image;
    image.bytes.assign(in.data, in.data + in.size);
    uint64_t end = image.bytes.size();
    ImAllocTableIndex* index = ImBase::Make<ImAllocTableIndex>(mm, nullptr, nullptr);
    if (!index) return;
    if (index->Init(&image, 0, pages * 1024ull, 0, 1024, &end) == api::OK) {
        ZevdIndexEntry e{};
        // The step of 1021 is just under a page of 1024 entries, so the probes move through
        // successive pages at shifting slots. The 64-bit sum cannot wrap, and the remainder keeps
        // each index below the entry count.
        for (uint32_t i = 0; i < 12; ++i) (void)index->GetEntry((probe + i * 1021ull) % (pages * 1024ull), &e);
        const ZevdIndexEntry put{4096, ~0ull, 4096, ~0u};
        (void)index->SetEntry(probe % (pages * 1024ull), &put);
        (void)index->FlushAll();
    }
    // Runs after a failed Init too, and while image and end, whose addresses the index was given,
    // are still alive.
    index->Destroy();
}

// A whole image file: the disk record, the records before the extents and
// the extent records; the data files do not exist.
void Disk(api::IMemoryManager* mm, fuzzsupport::Input in) {
    static zevdtest::TestChecksumFactory checksums;
    static NoFiles io;
    // Runs once, so the registry keeps the first call's mm. It offers a checksum factory only, and
    // the services below carry no cipher or compression factory.
    static api::UInterface* registry = [mm] {
        api::UInterface* r = api::CreateUInterface(mm);
        (void)r->SetInterface(api::IID_CHECKSUM_FACTORY, static_cast<api::IChecksumFactory*>(&checksums));
        return r;
    }();
    const ImInterfaces services{mm, nullptr, &io, nullptr, nullptr, registry};
    // Must come from new, because its Close deletes it. After a failed open that is done here;
    // after a successful one, closing the disk closes its files.
    auto* file = new imfuzz::MemFile(in.data, in.size, "/fuzz/disk.zevd");
    ImageDisk* disk = nullptr;
    if (OpenDiskAs(&services, &disk, IM_VENDOR_ZEVD, file, IM_OPEN_NO_PARENTS, nullptr, 0) != api::OK) {
        (void)file->Close();
        return;
    }
    (void)disk->Close();
}

void Heads(fuzzsupport::Input in) {
    zevdtest::TestChecksum checksum(8, 8);
    (void)ZevdVerifyRecordChecksums(nullptr, in.data, in.size, true);
    (void)ZevdVerifyRecordChecksums(&checksum, in.data, in.size, true);
    // ZevdLoadHead receives no length, so the size is checked first to keep it inside the input.
    if (in.size >= ZEVD_HEAD_SIZE) (void)ZevdHeadAcceptable(ZevdLoadHead(in.data), ZEVD_TAG_BLOCK, 1, 96);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static core::TMemMgr mm(nullptr, 0);
    fuzzsupport::Input in{data, size};
    // The selector is consumed before in is passed on by value, so each target starts behind it. A
    // remainder of 3 has no case and goes to Heads: 12 gives 2 and IndexPages, 8 gives 3 and
    // Heads.
    switch (in.Take(1) % 5) {
    case 0: Blocks(&mm, in); break;
    case 1: PartInfo(&mm, in); break;
    case 2: IndexPages(&mm, in); break;
    case 4: Disk(&mm, in); break;
    default: Heads(in); break;
    }
    return 0;
}
