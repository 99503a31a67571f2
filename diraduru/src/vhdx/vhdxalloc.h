// Space allocators of VHDX files: whole MiB appended to the image file, and
// byte ranges inside a fixed window (the metadata region's item values).
#pragma once
#include <cstdint>
#include "api/file.h"
#include "diraduru/imbase.h"

namespace diraduru::VHDX {

class IAllocater : public ImBase {
public:
    using ImBase::ImBase;
    virtual api::status_t Allocate(uint64_t length, uint64_t* offset, bool zero) = 0;
    virtual api::status_t Free(uint64_t offset, uint64_t length) = 0;
};

// Held ranges in start order inside a window; first fit after the first
// held range, at byte granularity.
class AbstractAllocator : public IAllocater {
public:
    using IAllocater::IAllocater;
    ~AbstractAllocator() override;

    api::status_t SetWindow(uint64_t start, uint64_t length);
    // Records a range already in use; ranges may touch but not overlap.
    api::status_t Reserve(uint64_t start, uint64_t length);
    // The zero flag has no meaning here.
    api::status_t Allocate(uint64_t length, uint64_t* offset, bool zero) override;
    // Drops the range that starts at offset, whatever its length.
    api::status_t Free(uint64_t offset, uint64_t length) override;
    void ReleaseAll();

    uint32_t RangeCount() const;

private:
    struct Range {
        uint64_t start, length;
        Range* prev;
        Range* next;
    };
    api::status_t InsertBefore(Range* next, Range* prev, uint64_t start, uint64_t length);

    Range* m_first = nullptr;
    Range* m_last = nullptr;
    uint64_t m_windowStart = 0;
    uint64_t m_windowLength = 0;
};

// Grows the size file in whole MiB; space handed out is never taken back.
class FileAllocator : public IAllocater {
public:
    using IAllocater::IAllocater;
    // A null size file means the written file itself.
    api::status_t Init(api::IFile* file, api::IFile* sizeFile);
    api::status_t Allocate(uint64_t length, uint64_t* offset, bool zero) override;
    api::status_t Free(uint64_t offset, uint64_t length) override;

private:
    api::IFile* m_file = nullptr;
    api::IFile* m_sizeFile = nullptr;
};

} // namespace diraduru::VHDX
