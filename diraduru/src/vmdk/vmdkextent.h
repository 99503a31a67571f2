// Hosted sparse VMDK extents: header (or footer), grain directory and grain
// tables, plain or compressed grains with markers, stream-optimized files.
#pragma once
#include "api/compress.h"
#include "diraduru/imdisk.h"

namespace diraduru {

inline constexpr uint32_t VMDK_MAGIC = 0x564D444B; // "KDMV"
inline constexpr uint32_t VMDK_FLAG_NEWLINE_TEST = 0x1, VMDK_FLAG_REDUNDANT = 0x2,
                          VMDK_FLAG_COMPRESSED = 0x10000, VMDK_FLAG_MARKERS = 0x20000;
// Larger grains are refused: a grain is held in memory whole (twice when compressed).
inline constexpr uint64_t VMDK_MAX_GRAIN_SECTORS = 0x10000;

#pragma pack(push, 1)
struct VmdkSparseHeader {
    uint32_t magicNumber;
    uint32_t version;
    uint32_t flags;
    uint64_t capacity;
    uint64_t grainSize;
    uint64_t descriptorOffset;
    uint64_t descriptorSize;
    uint32_t numGTEsPerGT;
    uint64_t rgdOffset;
    uint64_t gdOffset;
    uint64_t overHead;
    uint8_t uncleanShutdown;
    char singleEndLineChar;
    char nonEndLineChar;
    char doubleEndLineChar1;
    char doubleEndLineChar2;
    uint16_t compressAlgorithm;
    uint8_t pad[433];
};
#pragma pack(pop)
static_assert(sizeof(VmdkSparseHeader) == 512);

// The header's newline set as one u32 (byte 73 first).
inline uint32_t VmdkHeaderNewlines(const VmdkSparseHeader& h) {
    return static_cast<uint8_t>(h.singleEndLineChar) | static_cast<uint32_t>(static_cast<uint8_t>(h.nonEndLineChar)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(h.doubleEndLineChar1)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(h.doubleEndLineChar2)) << 24;
}

// Grain directory and the cached grain table of one sparse extent.
class VMDKGrainTable : public ImAllocTable {
public:
    VMDKGrainTable(api::IMemoryManager* mm, api::ILog* log) : ImAllocTable(mm, log), m_dir(mm, log) {}
    api::status_t InitFromHeader(api::IFile* file, uint32_t unit, const VmdkSparseHeader* header);
    // Grains the directory can address.
    uint64_t GetEntryCount() override { return m_perTable * m_dir.GetEntryCount(); }
    api::status_t GetGrainEntry(uint64_t grain, uint32_t* entry, uint64_t* dirIndex, uint32_t* dirEntry);
    api::status_t SetGrainEntry(uint64_t grain, uint32_t value);
    uint64_t DirectoryEntries() { return m_dir.GetEntryCount(); }
    // The bytes of the file that tables may lie in.
    void SetFileLimit(uint64_t bytes) { m_fileSize = bytes; }
    void SetDirectoryOffsets(uint64_t gd, uint64_t rgd) {
        m_gdOffset = gd;
        m_rgdOffset = rgd;
    }
    // In-memory mode of a stream being filled: the whole directory and the
    // one table being filled live in the buffers (null, null: the file again).
    void SetStreamTables(uint32_t* directory, uint32_t* table);
    // Records the held table at that sector and holds the next one.
    api::status_t CommitStreamTable(uint32_t sector);
    uint64_t StreamTableIndex() const { return m_streamIndex; }
    bool Dirty() const { return m_dirty; }
    void ClearDirty() { m_dirty = false; }

private:
    api::status_t WriteEntryAt(uint64_t offset, uint32_t value);
    ImAllocTable m_dir;
    uint32_t m_unit = 512;
    uint32_t m_perTable = 0;
    uint64_t m_gdOffset = 0;
    uint64_t m_rgdOffset = 0;
    uint64_t m_fileSize = 0;
    uint32_t* m_memDir = nullptr;
    uint32_t* m_memTable = nullptr;
    uint64_t m_streamIndex = 0;
    bool m_dirty = false;
};

class ImExtentVmdk : public ImExtent {
public:
    ImExtentVmdk(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk)
        : ImExtent(mm, log, disk), m_table(mm, log) {}
    ~ImExtentVmdk() override;

    api::status_t OpenSparse(IMultiPartFile* file, uint64_t fileSize, uint64_t firstSector,
                             VmdkSparseHeader* header);
    // Lays out a new, empty hosted sparse file with n descriptor sectors
    // (0: none), a redundant copy of the tables and extra header flags.
    static api::status_t CreateSparseFile(api::ILog* log, IMultiPartFile* file, uint64_t descriptorSectors,
                                          uint64_t capacity, uint32_t flags, uint64_t* fileSize);
    // Lays out a new, empty stream-optimized file (directory and footer at overHead).
    static api::status_t CreateStreamFile(api::ILog* log, IMultiPartFile* file, uint64_t descriptorSectors,
                                          uint64_t capacity, uint64_t* fileSize);
    // The stream mode: grains are appended compressed, tables collected in
    // memory, and the directory and footer written at its end.
    api::status_t BeginStream();
    api::status_t EndStream();
    // The buffers the disk shares among its sparse extents (grain, compressed grain).
    void SetBuffers(uint8_t* grain, uint8_t* compressed) {
        m_grainBuf = grain;
        m_compBuf = compressed;
    }
    const VmdkSparseHeader* Header() const { return m_header; }
    bool HasTrailer() const { return m_trailer != nullptr; }

    api::status_t Close(bool closeFile) override;
    api::status_t ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done, uint32_t flags) override;
    api::status_t WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t mode, uint64_t* done,
                             uint32_t flags) override;
    api::status_t GetAllocation(uint64_t block, uint32_t sectorInBlock, uint32_t* sectors,
                                uint8_t* allocated) override;
    uint64_t GetSectorCount(uint64_t* leftoverBytes) override;
    uint32_t GetBlockSectors() override {
        return m_header ? static_cast<uint32_t>(m_header->grainSize) : 128;
    }
    IMultiPartFile* GetFile() override { return m_file; }
    void Dump() override;

private:
    api::status_t Decompress(uint64_t sector);
    // The grain entry, checked to lie inside the file past the header.
    api::status_t Entry(uint64_t grain, uint32_t* entry);
    api::status_t FillFromParent(uint64_t grain);
    api::status_t WriteMarkers(uint64_t offset, const uint8_t* src, uint64_t length, uint32_t mode, uint64_t* done);
    api::status_t FlushStreamTable();
    void FreeStreamBuffers();
    uint64_t DirectoryBytes() const;

    IMultiPartFile* m_file = nullptr;
    VmdkSparseHeader* m_header = nullptr;
    uint8_t* m_trailer = nullptr; // 3 sectors: footer marker, footer, end of stream
    api::ICompress* m_codec = nullptr;
    VMDKGrainTable m_table;
    uint8_t* m_grainBuf = nullptr;
    uint8_t* m_compBuf = nullptr;
    uint64_t m_end = 0;   // sectors
    uint64_t m_first = 0; // first disk sector
    uint8_t* m_streamDir = nullptr;   // marker sector, then the directory
    uint8_t* m_streamTable = nullptr; // marker sector, then one grain table
};

} // namespace diraduru
