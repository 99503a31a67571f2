// The SDK's compression factory and its codecs: copy, zlib, LZ4, LZ4-HC and
// the run-length format "Rlep".
#pragma once
#include <cstdint>
#include "api/compress.h"
#include "api/log.h"
#include "api/memory.h"

namespace arc {

// Base of every codec: the log, the memory manager it lives in and the level.
class CCompress : public api::ICompress {
public:
    CCompress(api::IMemoryManager* mm, api::ILog* log) : m_log(log), m_memMgr(mm) {}
    CCompress(const CCompress&) = delete;
    CCompress& operator=(const CCompress&) = delete;

    api::status_t SetLevel(int32_t level) override;
    void Release() override;
    virtual ~CCompress() = default;

    int32_t GetLevel() const { return m_level; }

protected:
    api::ILog* m_log;
    api::IMemoryManager* m_memMgr;
    int32_t m_level = 0;
};

// Type 0: both directions copy min(source length, destination capacity) bytes.
class CCompressNone : public CCompress {
public:
    using CCompress::CCompress;
    api::status_t Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                           uint64_t* produced) override;
    api::status_t Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                             uint64_t* produced) override;
};

// Type 1: a zlib stream (compress2 with the codec's level; 0 until SetLevel).
class CCompressZlib : public CCompress {
public:
    using CCompress::CCompress;
    api::status_t Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                           uint64_t* produced) override;
    api::status_t Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                             uint64_t* produced) override;
};

// Type 2: one raw LZ4 block.
class CCompressLz4 : public CCompress {
public:
    using CCompress::CCompress;
    api::status_t Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                           uint64_t* produced) override;
    api::status_t Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                             uint64_t* produced) override;
    // Raw block compression: the compressed length, or 0 when it fails.
    virtual int32_t CompressBlock(const char* src, char* dst, int32_t srcLen, int32_t dstCap);
};

// Type 4: LZ4's high-compression block compressor with the codec's level.
class CCompressLz4HC : public CCompressLz4 {
public:
    using CCompressLz4::CCompressLz4;
    int32_t CompressBlock(const char* src, char* dst, int32_t srcLen, int32_t dstCap) override;
};

// Type 3: "Rlep". A byte followed by an equal byte starts a run, written as
// b, b, n with n from 2 to 255; every other byte stands for itself. The
// compressed result must be strictly shorter than the destination capacity.
class CCompressRlep : public CCompress {
public:
    using CCompress::CCompress;
    api::status_t Compress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                           uint64_t* produced) override;
    api::status_t Decompress(const void* src, uint64_t srcLen, void* dst, uint64_t dstCap,
                             uint64_t* produced) override;
};

// The compression service (registered under api::IID_COMPRESS_FACTORY).
class CCompressFactory : public api::ICompressFactory {
public:
    CCompressFactory(api::IMemoryManager* mm, api::ILog* log) : m_log(log), m_memMgr(mm) {}
    CCompressFactory(const CCompressFactory&) = delete;
    CCompressFactory& operator=(const CCompressFactory&) = delete;

    void Release() override;
    // Types api::COMPRESS_NONE .. api::COMPRESS_LZ4HC; the codec lives in the
    // factory's memory manager and is freed by its Release.
    api::status_t CreateCompressor(uint32_t type, api::ICompress** out) override;
    virtual ~CCompressFactory() = default;

private:
    api::ILog* m_log;
    api::IMemoryManager* m_memMgr;
};

// A new factory in mm. Log, manager and out pointer are all required.
api::status_t CreateCompressFactory(api::ILog* log, api::IMemoryManager* mm,
                                    api::ICompressFactory** out);

} // namespace arc
