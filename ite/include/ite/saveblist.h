// The saved-block list of the copy-on-write overlay: blocks written through
// the overlay, kept in memory up to a limit and spilled beyond it, least
// recently used first, to a temporary device. Whole blocks of zeros or of
// 0xFF bytes cost no memory. The inner device sees the blocks only when the
// owner commits them with SaveBuffers.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "api/memory.h"
#include "api/rbtree.h"
#include "api/rwblock.h"

namespace ite {

class SaveBList {
public:
    // Forgets every saved block (spill and marker statistics stay).
    virtual void Clear() = 0;                                                               // 0
    // Bytes held: block size times blocks held.
    virtual uint64_t GetUsedSize(bool log) = 0;                                             // 1
    // Calls cb(start block, block count, ctx) per run in ascending order;
    // stops at and returns the first non-zero answer.
    virtual uint32_t EnumBuffers(uint32_t (*cb)(uint64_t start, uint32_t count, void* ctx), void* ctx) = 0; // 2
    // Writes every run to device at its own position, coalescing adjacent
    // runs into writes of up to bufferBytes. The list stays as it is.
    virtual api::status_t SaveBuffers(api::IDeviceRWBlock* device, uint64_t bufferBytes, bool log) = 0; // 3
    // True when every block of [first, first + count) has saved content.
    virtual bool FindBuffer(uint64_t first, uint64_t count) = 0;                            // 4
    // Lays the saved content of count blocks from first over buffer, which
    // maps the byte range starting skip bytes into the first block and
    // ending after lastUsed bytes of the last block (0: all of it).
    virtual api::status_t ReadBuffers(uint64_t first, void* buffer, uint64_t count, uint32_t skip,
                                      uint32_t lastUsed) = 0;                               // 5
    // Saves count blocks from data (null: zeros). All or nothing.
    virtual api::status_t WriteBuffers(uint64_t first, const void* data, uint64_t count, bool dirty) = 0; // 6
protected:
    ~SaveBList() = default;
};

class SaveBListNew final : public SaveBList {
public:
    static constexpr uint64_t LIMIT_WITH_TMP = 0x2000000;      // 32 MiB
    static constexpr uint64_t LIMIT_DEFAULT = 0x400000000ull;  // 16 GiB
    static constexpr int64_t ST_MEMORY = -1;                   // data in memory, never spilled
    static constexpr int64_t ST_ZERO = -2;                     // every block zero
    static constexpr int64_t ST_FF = -3;                       // every block 0xFF

    SaveBListNew() = default;
    SaveBListNew(const SaveBListNew&) = delete;
    SaveBListNew& operator=(const SaveBListNew&) = delete;
    ~SaveBListNew();

    // With a temporary device the limit is 32 MiB whatever the caller asks;
    // without one it is limit, or 16 GiB for 0. ERR_NOMEMORY when the compare
    // blocks cannot be had.
    api::status_t Init(api::IMemoryManager* mm, api::ILog* log, uint32_t blockSize, api::IDeviceRWBlock* tmp,
                       uint64_t limit = 0);

    void Clear() override;
    uint64_t GetUsedSize(bool log) override;
    uint32_t EnumBuffers(uint32_t (*cb)(uint64_t start, uint32_t count, void* ctx), void* ctx) override;
    api::status_t SaveBuffers(api::IDeviceRWBlock* device, uint64_t bufferBytes, bool log) override;
    bool FindBuffer(uint64_t first, uint64_t count) override;
    api::status_t ReadBuffers(uint64_t first, void* buffer, uint64_t count, uint32_t skip,
                              uint32_t lastUsed) override;
    api::status_t WriteBuffers(uint64_t first, const void* data, uint64_t count, bool dirty) override;

    // The data of a write: an optional first block, the blocks between and an
    // optional last block, each from its own buffer (null mid: zeros). This
    // lets a write with partial end blocks be saved in one step.
    struct Source {
        const uint8_t* head;
        const uint8_t* mid;
        const uint8_t* tail;
        uint64_t count;
    };
    api::status_t WriteGather(uint64_t first, const Source& src, bool dirty);

    struct Stats {
        uint64_t memBytes, blocks, written, readBack, zeroBlocks, ffBlocks, nextTmp, limit;
        uint32_t runs;
    };
    Stats GetStats() const;
    uint32_t GetBlockSize() const { return m_blockSize; }

private:
    struct Run {
        api::RbNode node; // first: the tree links
        uint64_t start;
        uint32_t count;
        Run* usePrev;
        Run* useNext;
        int64_t state;
        bool dirty;
        bool onUse;
        bool fresh;   // made by the write in progress
        bool pinned;  // held by the write in progress, off the use list
        uint8_t* data;
    };
    struct Chunk;

    static Run* RunOf(api::RbNode* n) { return reinterpret_cast<Run*>(n); }
    uint64_t Bytes(uint64_t blocks) const { return blocks * m_blockSize; }
    // The first run that ends after block, or null.
    Run* FirstEndingAfter(uint64_t block) const;
    Run* Next(Run* r) const { return RunOf(api::RbNext(&r->node)); }
    Run* NewRun(uint64_t start, uint32_t count);
    void DropRun(Run* r);
    void UseAppend(Run* r);
    void UseRemove(Run* r);
    // Makes room when the bytes in memory reached the limit: spills the least
    // recently used run. ERR_NOMEMORY without a temporary device.
    api::status_t MakeRoom();
    api::status_t Spill(Run* r);
    // Gives a run without data its data: read back or filled with its marker.
    api::status_t BringIn(Run* r);
    // Finds the run holding or following block, limited to [block, end);
    // with make, the part before it (or the whole range) becomes a new run.
    api::status_t Lookup(uint64_t block, uint64_t end, bool make, Run** out);
    int64_t Classify(const uint8_t* data, uint64_t blocks) const;
    // The parts of src for its blocks [rel, rel + n): fn(pointer or null,
    // first block relative to src, block count).
    template <class F> void ForEachPart(const Source& src, uint64_t rel, uint64_t n, F&& fn) const;
    int64_t ClassifySrc(const Source& src, uint64_t rel, uint64_t n) const;
    void CopySrc(uint8_t* dst, const Source& src, uint64_t rel, uint64_t n) const;
    void SetMarker(Run* r, int64_t marker);
    void UndoWrite(uint64_t first, uint64_t end);
    api::status_t Stage(Run* r, uint8_t* dst);
    void FreeAll();

    api::IMemoryManager* m_mm = nullptr;
    api::ILog* m_log = nullptr;
    uint32_t m_blockSize = 0;
    uint64_t m_limit = 0;
    uint64_t m_memBytes = 0;
    uint64_t m_blocks = 0;
    uint32_t m_runs = 0;
    uint64_t m_written = 0;
    uint64_t m_readBack = 0;
    uint64_t m_zeroBlocks = 0;
    uint64_t m_ffBlocks = 0;
    uint64_t m_nextTmp = 0;
    api::IDeviceRWBlock* m_tmp = nullptr;
    uint8_t* m_zero = nullptr;
    uint8_t* m_ff = nullptr;
    Run* m_useHead = nullptr;
    Run* m_useTail = nullptr;
    api::RbNode* m_root = nullptr;
    Chunk* m_chunks = nullptr;
    uint32_t m_chunkUsed = 0;
    Run* m_freeRuns = nullptr; // records given back by undone writes
    bool m_inited = false;
};

} // namespace ite
