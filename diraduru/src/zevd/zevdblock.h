// One data block of the own image formats in memory: the working "Zbd:"
// record (head, block header, sector bitmap, data) and its stored form with
// sparse runs, compression and encryption.
#pragma once
#include <cstdint>
#include "api/cipher.h"
#include "api/compress.h"
#include "api/file.h"
#include "diraduru/imbase.h"
#include "zevd/zevdprofile.h"
#include "zevd/zevdrecord.h"

namespace diraduru {

// Offsets in a "Zbd:" record.
namespace zbd {
inline constexpr uint32_t BLOCK = 32, FLAGS = 48, FILL = 51, CIPHER_LENGTH = 88, PAYLOAD_LENGTH = 92,
                          HEADER_END = 96;
// Block cipher header, at HEADER_END.
inline constexpr uint32_t CH_MAGIC = 96, CH_LENGTH = 98, CH_SECTOR = 100, CH_BLOCK = 104, CH_COMPRESSION = 108,
                          CH_CRYPT = 112, CH_KEY_LENGTH = 124, CH_KEY = 126, CH_FIXED = 32;
inline constexpr uint16_t CIPHER_MAGIC = 0x6452;
inline constexpr uint32_t MAX_KEY_HEADER = 2048;
} // namespace zbd

// Block flags (low 24 bits of the word at 48; the fill byte is the top byte).
inline constexpr uint32_t ZBD_NEW = 0x01, ZBD_FILLED = 0x08, ZBD_BITMAP = 0x10, ZBD_RUNS = 0x20,
                          ZBD_COMPRESSED = 0x40, ZBD_ENCRYPTED = 0x80, ZBD_CHECKSUM_FLAG = 0x100,
                          ZBD_UNKNOWN = 0xFFFE00, ZBD_FLAG_MASK = 0xFFFFFF;

// Extent flags given to Prepare, and the loaded bit of the block flags word.
inline constexpr uint32_t ZEVD_EXT_RAW = 0x2, ZEVD_EXT_CIPHER_HEADER = 0x10000, ZEVD_BLOCK_LOADED = 0x20000;
// Crypt-type bit: the block number is the cipher's initialisation vector.
inline constexpr uint32_t ZEVD_CRYPT_IV = 0x10000;

// A block's entry in the block index: where its record lies and its slot.
struct ZevdIndexEntry {
    uint64_t offset;    // all ones: not stored
    uint64_t reserved;  // all ones
    uint32_t size;      // all ones: not recorded
    uint32_t reserved2; // all ones
};
static_assert(sizeof(ZevdIndexEntry) == 24);
inline constexpr uint64_t ZEVD_NONE = ~0ull;
inline constexpr uint32_t ZEVD_NO_SIZE = ~0u;

class ZevdBlock : public ImBase {
public:
    // Compressor and cipher are borrowed and may be absent.
    ZevdBlock(api::IMemoryManager* mm, api::ILog* log, api::ICompress* compressor, api::ICipher* cipher,
              uint32_t compressionType, uint32_t cryptType);
    ~ZevdBlock() override;

    api::status_t Prepare(uint64_t block, uint32_t sectorSize, uint32_t blockSize, uint32_t extentFlags,
                          uint64_t storedOffset, bool zeroAll);
    // Bytes into the block (zeros without a source); marks their sectors allocated.
    api::status_t WriteIn(uint32_t offset, uint32_t length, const void* source);
    // Bytes out of the block; with onlyAllocated the bytes under unallocated
    // sectors of the destination stay as they were.
    api::status_t ReadOut(uint32_t offset, uint32_t length, void* destination, bool onlyAllocated) const;
    bool IsRangeAllocated(uint32_t offset, uint32_t length) const;
    // The stored form into out (at least BufferSize() bytes); checksums are the caller's.
    api::status_t Encode(void* out, uint32_t outSize, uint32_t* encoded, const ZevdProfile* profile);
    // A stored record of size bytes into the working record. The record is
    // decrypted in place.
    api::status_t Decode(void* record, uint32_t size, const ZevdProfile* profile, const char* password,
                         uint32_t passwordLength);

    uint64_t BlockNumber() const { return m_buffer ? ZevdGet64(m_buffer, zbd::BLOCK) : ZEVD_NONE; }
    void SetBlockNumber(uint64_t b) {
        if (m_buffer) ZevdPut64(m_buffer, zbd::BLOCK, b);
    }
    uint32_t HeaderFlags() const { return m_buffer ? ZevdGet32(m_buffer, zbd::FLAGS) & ZBD_FLAG_MASK : 0; }
    uint32_t Flags() const { return m_flags; }
    void SetFlags(uint32_t f) { m_flags = f; }
    uint32_t SectorSize() const { return m_sectorSize; }
    uint32_t BlockSize() const { return m_blockSize; }
    uint32_t SectorsPerBlock() const { return m_sectorSize ? m_blockSize / m_sectorSize : 0; }
    uint32_t BitmapLength() const { return m_bitmapLength; }
    uint32_t BufferSize() const { return m_bufferSize; }
    uint32_t FullDataLength() const { return m_fullDataLength; }
    uint8_t* Record() { return m_buffer; }
    const uint8_t* Bitmap() const { return m_bitmap; }
    uint8_t* Data() { return m_data; }
    uint8_t* Scratch() { return m_scratch; }
    uint64_t StoredOffset() const { return m_storedOffset; }
    void SetStoredOffset(uint64_t o) { m_storedOffset = o; }
    bool Dirty() const { return m_dirty; }
    void SetDirty(bool d) { m_dirty = d; }
    uint32_t CompressionType() const { return m_compressionType; }
    uint32_t CryptType() const { return m_cryptType; }
    // The block now held was stored without the vector its crypt type asks
    // for; it is written back the same way.
    bool WithoutIv() const { return m_withoutIv; }
    api::ILog* Log() const { return m_log; }
    api::IMemoryManager* MemoryManager() const { return m_mm; }

    // Links of the owner's block cache.
    ZevdBlock* prev = nullptr;
    ZevdBlock* next = nullptr;

private:
    api::status_t Size(uint32_t sectorSize, uint32_t blockSize, uint32_t extentFlags);
    api::status_t SetVector(const uint8_t* record, bool withVector);
    api::status_t Decompress(uint8_t* record, const uint8_t* payload, uint32_t payloadLength, bool encrypted,
                             const ZevdProfile* profile, uint8_t** out, uint32_t* produced);
    // Bytes of payload the stored flags need after the bitmap.
    uint64_t StoredDataBytes(uint32_t flags) const;

    api::ICompress* m_compressor;
    api::ICipher* m_cipher;
    uint32_t m_flags = 0;
    uint32_t m_sectorSize = 0;
    uint32_t m_blockSize = 0;
    uint32_t m_bitmapLength = 0;
    uint32_t m_bufferSize = 0;
    uint32_t m_fullDataLength = 0;
    uint32_t m_sizedFlags = 0;
    uint8_t* m_bitmap = nullptr;
    uint8_t* m_data = nullptr;
    uint8_t* m_buffer = nullptr;
    uint8_t* m_scratch = nullptr;
    uint64_t m_storedOffset = ZEVD_NONE;
    bool m_dirty = false;
    uint32_t m_compressionType;
    uint32_t m_cryptType;
    bool m_withoutIv = false;
    bool m_ivDiscardLogged = false;
};

// Sectors from sector i to the end of its run of equal allocation state.
// ERR_NOMATCH for a sector outside the block.
api::status_t GetAllocRange(const ZevdBlock* block, uint32_t sector, uint32_t* run, uint8_t* allocated);

// Where LoadBlock reads a stored record.
struct ZevdBlockSource {
    api::IFile* file;           // the extent data file
    api::IChecksum* checksum;   // none: CRC-32
    const char* password;
    uint32_t passwordLength;
    const ZevdProfile* profile; // or none
};

// Reads, checks and decodes the stored record of a prepared block.
api::status_t LoadBlock(const ZevdBlockSource& source, ZevdBlock* block, const ZevdIndexEntry& entry);

} // namespace diraduru
