// The own deduplicating image format: blocks stored once under caller keys,
// appended as "Zbd:" records and listed in a block table; reached through
// control requests. As a disk it has no sector data of its own.
#pragma once
#include <cstdint>
#include "api/checksum.h"
#include "api/cipher.h"
#include "api/compress.h"
#include "diraduru/imdisk.h"
#include "zevd/zevdblock.h"
#include "zevd/zevdown.h"

namespace diraduru {

namespace ydi {
// Byte offsets in the info record, which begins with a 32-byte head. DATA and SIZE are lengths
// instead: 32 + DATA = 1024 = KEY, so DATA is the data length without a key header, and SIZE is
// the record size used unless a key header needs more.
inline constexpr uint32_t ID = 32, CREATED = 48, MODIFIED = 56, SECTORS = 64, VERSION = 72, FLAGS = 76, SECTOR = 80,
                          BLOCK = 84, COMPRESSION = 88, LEVEL = 92, CRYPT = 96, KEY_LENGTH = 100, KEY = 1024,
                          DATA = 992, SIZE = 4096;
} // namespace ydi

namespace yba {
// DATA_END, ENTRY_SIZE, COUNT and USED are offsets in the table record. HEAD is the length of the
// part before the entries and so also where they start; ENTRY is the size of one entry and must
// match YurnBlockEntry.
inline constexpr uint32_t DATA_END = 32, ENTRY_SIZE = 40, COUNT = 44, USED = 48, HEAD = 56, ENTRY = 48;
} // namespace yba

// Creation parameters of this format (offsets from the start of ImCreateParams).
namespace ycp {
// CreateInternal reads these from the parameters, and GetCreateParams writes them, shifted by 8,
// into the format area.
inline constexpr size_t ID = 8, SECTOR = 24, BLOCK = 28, COMPRESSION = 32, LEVEL = 36, CRYPT = 40;
} // namespace ycp

inline constexpr uint32_t YURN_READ_BLOCK = 0x800011, YURN_WRITE_BLOCK = 0x800012, YURN_LIST_BLOCKS = 0x800013;
// YURN_KEEP_ENCRYPTED has an effect in ReadBlock together with YURN_WHOLE_RECORD; a plain read
// ignores it.
inline constexpr uint32_t YURN_WHOLE_RECORD = 0x1, YURN_KEEP_ENCRYPTED = 0x2;

// A block request and its answer.
struct YurnBlockInfo {
    uint8_t key[32];
    uint64_t blockPlusOne; // 0: look the block up by offset or key
    // File offset of the record. In a lookup without a block number, either a matching offset or a
    // matching key is enough.
    uint64_t offset;
    // Size on file, padding included.
    uint32_t recordSize;
    uint32_t flags;
    // For a read, the capacity going in and the bytes delivered coming out.
    uint32_t bufferLength;
    uint32_t unused;
    uint64_t buffer;       // address
};
// Callers pass this structure as raw bytes through control requests, so its layout must not
// change.
static_assert(sizeof(YurnBlockInfo) == 72);

// Stored in the image byte for byte, so a change of layout makes existing images unreadable.
struct YurnBlockEntry {
    uint8_t key[32];
    uint64_t offset;
    uint32_t recordSize;
    uint32_t zero;
};
static_assert(sizeof(YurnBlockEntry) == 48);

// The block table: 48-byte entries read and written through a window.
class ImAllocTableD : public ImAllocTable {
public:
    using ImAllocTable::ImAllocTable;
    api::status_t GetEntry(uint64_t index, void* entry) override;
    // Changes the window in memory; the file follows when the window moves or FlushWindow is
    // called.
    api::status_t SetEntry(uint64_t index, const void* entry) override;
    api::status_t FlushWindow();
    api::status_t ZeroAll();

private:
    api::status_t Reach(uint64_t index);
    // Set while the window holds entries the file does not have yet.
    bool m_dirty = false;
};

class ImExtentYurn : public ImExtent {
public:
    // Compressor and cipher are borrowed from the disk.
    ImExtentYurn(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk, api::ICompress* compressor,
                 api::ICipher* cipher)
        : ImExtent(mm, log, disk), m_compressor(compressor), m_cipher(cipher), m_table(mm, log) {}
    ~ImExtentYurn() override;

    api::status_t OpenTable(IMultiPartFile* file, uint64_t offset, uint32_t mode, const uint8_t* info);
    api::status_t CreateTable(IMultiPartFile* file, uint64_t offset, const uint8_t* info);
    api::status_t FlushTableHead();
    api::status_t WriteBlock(const YurnBlockInfo& request, YurnBlockInfo* response);
    api::status_t ReadBlock(const YurnBlockInfo& request, YurnBlockInfo* response);
    api::status_t ListBlocks(uint64_t first, YurnBlockInfo* out, uint32_t count, uint32_t* filled);

    api::status_t Close(bool closeFile) override;
    api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) override;
    api::status_t WriteBytes(uint64_t, const void*, uint64_t, uint32_t, uint64_t* done, uint32_t) override;
    api::status_t GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                uint8_t* allocated) override;
    uint64_t GetSectorCount(uint64_t* leftoverBytes) override;
    uint32_t GetBlockSectors() override { return m_blockSize / m_sectorSize; }
    // The file belongs to the disk, which hands it out itself.
    IMultiPartFile* GetFile() override { return nullptr; }
    void Dump() override;
    // Read straight from the table head, so no second counter can drift from what gets written.
    uint32_t Used() const { return ZevdGet32(m_head, yba::USED); }

private:
    api::status_t Bind(IMultiPartFile* file, uint64_t offset, const uint8_t* info);
    api::status_t CryptRecord(uint8_t* record, bool encrypt);

    api::ICompress* m_compressor;
    api::ICipher* m_cipher;
    uint32_t m_cryptType = 0;
    // Starts at 512 and not 0 because GetBlockSectors divides by it, possibly before Bind has run.
    uint32_t m_sectorSize = 512;
    uint32_t m_blockSize = 0;
    uint64_t m_sectors = 0;
    IMultiPartFile* m_file = nullptr;
    // Where the next block record will be appended.
    uint64_t m_dataEnd = 0;
    uint32_t m_mode = 0;
    ImAllocTableD m_table;
    uint64_t m_tableOffset = 0;
    // Entries the table has room for; Used() tells how many are filled.
    uint64_t m_count = 0;
    // Copy of the table record up to its first entry. WriteBlock changes it here and
    // FlushTableHead takes it to the file.
    uint8_t m_head[yba::HEAD] = {};
    bool m_headDirty = false;
    // Owned, and shared by plain reads and writes; each of them calls Prepare on it before use.
    ZevdBlock* m_block = nullptr;
};

class ImDiskYurn : public ImDiskOwnFormat {
public:
    ImDiskYurn(api::IMemoryManager* mm, const ImInterfaces* services) : ImDiskOwnFormat(mm, services) {}

    uint64_t GetExtentSectors(uint32_t index) override;
    uint32_t GetVendorId() override { return IM_VENDOR_YURN; }
    void GetCreateParams(uint8_t* formatArea, bool differencing) override;
    void GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) override;
    uint32_t GetSectorSize() override;
    api::status_t ControlInternal(uint32_t code, const void* input, uint64_t inputSize, void* output,
                                  uint64_t outputSize, uint64_t* returned) override;
    api::status_t CloseInternal(bool closeFile) override;
    api::status_t OpenInternal(IMultiPartFile* file, uint32_t flags, const char* password,
                               uint32_t passwordLength) override;
    api::status_t CreateInternal(const char* path, uint32_t flags, const char* password, uint32_t passwordLength,
                                 ImageDisk* parent, const char* parentPath, const ImCreateParams* params) override;
    uint32_t GetFileCount() override { return 1; }
    IMultiPartFile* GetFile(uint32_t n) override { return n == 0 ? m_file : nullptr; }
    void DumpHeader() override;
    void DumpExtent(uint32_t) override {}

private:
    api::status_t MakeCompressor();
    // The cast holds because OpenInternal and CreateInternal store an ImExtentYurn in slot 0. A
    // null extent stays null.
    ImExtentYurn* Extent0() const { return static_cast<ImExtentYurn*>(Extent(0)); }

};

// Decodes one stored block record without an open image; *length receives
// the block size.
api::status_t YurnDecodeBlockRecord(const ImInterfaces* services, const char* password, uint32_t passwordLength,
                                    const void* record, uint32_t recordLength, const uint8_t* key, void* output,
                                    uint32_t outputLength, uint32_t* length);

} // namespace diraduru
