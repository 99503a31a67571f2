// The index file of a file tree: the tree's description of its volume, its
// cluster bitmap, its exclude list and the images of its record pools, saved
// as a sequence of records and loaded again without the volume.
#pragma once
#include <cstdint>
#include "api/memory.h"
#include "api/status.h"

namespace ite {

// Record tags as the first four bytes of each record.
inline constexpr uint32_t IDX_TAG_HEADER = 0x3A69615A; // "Zai:"
inline constexpr uint32_t IDX_TAG_INFOS = 0x3A69665A;  // "Zfi:"
inline constexpr uint32_t IDX_TAG_NAMES = 0x3A6E665A;  // "Zfn:"
inline constexpr uint32_t IDX_TAG_ATTRS = 0x3A61665A;  // "Zfa:"
inline constexpr uint32_t IDX_TAG_END = 0x3A65615A;    // "Zae:"

inline constexpr uint32_t IDX_RECORD_HEADER = 32;
inline constexpr uint32_t IDX_SAVE_BUFFER = 0x40000;
inline constexpr uint32_t IDX_LOAD_BUFFER = 0x800000;
inline constexpr uint32_t IDX_VOLUME_RECORD = 480;
inline constexpr uint32_t IDX_FIRST_RUNS = 32700;  // bitmap runs behind the volume record
inline constexpr uint32_t IDX_NEXT_RUNS = 32760;   // bitmap runs of each following header record
inline constexpr uint32_t IDX_INFOS_PER_RECORD = 4680;
// Pool buffers a loaded file may name: 16 GiB of names or attributes.
inline constexpr uint32_t IDX_MAX_POOL_BUFFERS = 0x10000;
inline constexpr char IDX_VERSION_TEXT[] = "Qmz quorbel:6.24.0 Rev:121.";

// Where the records go and come from; its framing is its own.
class IIndexStream {
public:
    // Positions before the first record of the tag (called once before loading).
    virtual api::status_t SeekRecord(uint32_t tag, uint64_t a, uint64_t b, uint32_t bt) = 0;
    // The next record whole; with a buffer shorter than the record only its
    // first length bytes and ERR_BUFFERTOOSMALL, staying at the record.
    virtual api::status_t ReadRecord(void* buffer, uint64_t length, uint64_t* read) = 0;
    virtual api::status_t WriteRecord(const void* buffer, uint64_t length, bool last, uint64_t* written) = 0;

protected:
    ~IIndexStream() = default;
};

// An index stream in memory: records one after the other, each framed by the
// length in its own header. Reading a foreign image trusts no length: a
// record runs at most to the end of the bytes.
class CMemIndexStream final : public IIndexStream {
public:
    explicit CMemIndexStream(api::IMemoryManager* mm) : m_mm(mm) {}
    ~CMemIndexStream() { Clear(); }
    CMemIndexStream(const CMemIndexStream&) = delete;
    CMemIndexStream& operator=(const CMemIndexStream&) = delete;

    api::status_t SeekRecord(uint32_t tag, uint64_t a, uint64_t b, uint32_t bt) override;
    api::status_t ReadRecord(void* buffer, uint64_t length, uint64_t* read) override;
    api::status_t WriteRecord(const void* buffer, uint64_t length, bool last, uint64_t* written) override;

    // Replaces the contents with a copy of bytes (read from the start).
    api::status_t Assign(const void* bytes, uint64_t length);
    void Clear();
    const uint8_t* Data() const { return m_data; }
    uint64_t Size() const { return m_size; }
    bool Closed() const { return m_closed; }

private:
    api::IMemoryManager* m_mm;
    uint8_t* m_data = nullptr;
    uint64_t m_size = 0, m_capacity = 0, m_pos = 0;
    bool m_closed = false;
};

} // namespace ite

namespace api {
class IInterface;
class IDeviceRWBlock;
} // namespace api

namespace ite {
// Scans the volume on device (flags 0: 0x4FB) through an overlay that keeps
// it unchanged, and saves the tree to index when one is given.
api::status_t ITE_SaveIndexFile(api::IInterface* registry, api::IDeviceRWBlock* device, IIndexStream* index,
                                uint64_t flags, uint8_t encoding, const void* excludeList, api::IDeviceRWBlock* tmp);
} // namespace ite
