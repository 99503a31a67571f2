// Memory managers: every object and buffer of the libraries lives in memory
// from one of these.
#pragma once
#include <cstdint>
#include <new>
#include <utility>
#include "api/status.h"

namespace api {

class ILimitedMManager;

inline constexpr uint32_t MEM_ZERO = 0x1; // Alloc flag: fill the block with zeros

struct MemoryStats {
    uint64_t freeCount;
    uint64_t allocCount;
    uint64_t currentBytes;
    uint64_t peakBytes;
};

class IBaseMemoryManager {
public:
    virtual void* Memset(void* dst, int value, uint64_t count) = 0;             // slot 0
    virtual void* Memcpy(void* dst, const void* src, uint64_t count) = 0;       // slot 1
    virtual int Memcmp(const void* a, const void* b, uint64_t count) = 0;       // slot 2
    virtual void* Memmove(void* dst, const void* src, uint64_t count) = 0;      // slot 3
    virtual void* Alloc(uint64_t size, uint32_t flags) = 0;                     // slot 4
    virtual void Free(void* block) = 0;                                         // slot 5
protected:
    ~IBaseMemoryManager() = default;
};

class IMemoryManager : public IBaseMemoryManager {
public:
    virtual void* AllocEx(uint64_t size, uint64_t unused1, uint64_t unused2, uint32_t flags) = 0; // 6
    virtual uint32_t Destroy() = 0;                                                               // 7
    virtual uint32_t AddRef() = 0;                                                                // 8
    virtual uint32_t Release() = 0;                                                               // 9
    virtual status_t Verify() = 0;                                                                // 10
    virtual status_t GetStats(MemoryStats* stats) = 0;                                            // 11
    virtual status_t CreateChild(uint32_t options, IMemoryManager** out) = 0;                     // 12
    virtual status_t CreateLimited(uint32_t options, uint64_t limit, ILimitedMManager** out) = 0; // 13
protected:
    ~IMemoryManager() = default;
};

inline constexpr uint64_t MEM_NO_LIMIT = ~0ull;

class ILimitedMManager : public IMemoryManager {
public:
    virtual uint64_t GetPhysicalMemory() = 0;     // slot 14
    virtual void SetLimit(uint64_t limit) = 0;    // slot 15
    virtual uint64_t GetLimit() = 0;              // slot 16
protected:
    ~ILimitedMManager() = default;
};

// Base of classes whose objects live in memory of the manager that made them.
// The memory manager is the first argument of every constructor of T; New()
// passes it on. Objects are freed with Delete() (or a class's own release
// operation that calls it).
template <class T>
class CMemBased {
public:
    template <class... A>
    static T* New(IMemoryManager* mm, A&&... args) {
        if (!mm) return nullptr;
        void* p = mm->Alloc(sizeof(T), 0);
        if (!p) return nullptr;
        return ::new (p) T(mm, std::forward<A>(args)...);
    }
    static void Delete(T* obj) {
        if (!obj) return;
        IMemoryManager* mm = static_cast<CMemBased*>(obj)->m_memMgr;
        obj->~T();
        mm->Free(obj);
    }
    IMemoryManager* GetMemoryManager() const { return m_memMgr; }

protected:
    explicit CMemBased(IMemoryManager* mm) : m_memMgr(mm) {}
    ~CMemBased() = default;
    IMemoryManager* m_memMgr;
};

// Owns one block of a memory manager; frees it when it goes.
class CMemBlock {
public:
    CMemBlock() = default;
    explicit CMemBlock(IMemoryManager* mm) : m_mm(mm) {}
    CMemBlock(const CMemBlock&) = delete;
    CMemBlock& operator=(const CMemBlock&) = delete;
    CMemBlock(CMemBlock&& o) noexcept : m_mm(o.m_mm), m_ptr(o.m_ptr), m_size(o.m_size) {
        o.m_ptr = nullptr;
        o.m_size = 0;
    }
    ~CMemBlock() { Reset(); }

    // Frees any block held and allocates a new one; false when refused.
    bool Alloc(uint64_t size, uint32_t flags = 0) {
        Reset();
        if (!m_mm) return false;
        m_ptr = m_mm->Alloc(size, flags);
        if (!m_ptr) return false;
        m_size = size;
        return true;
    }
    void Reset() {
        if (m_ptr && m_mm) m_mm->Free(m_ptr);
        m_ptr = nullptr;
        m_size = 0;
    }
    // Gives up ownership.
    void* Detach() {
        void* p = m_ptr;
        m_ptr = nullptr;
        m_size = 0;
        return p;
    }
    void SetManager(IMemoryManager* mm) { Reset(); m_mm = mm; }
    template <class T = uint8_t> T* Get() const { return static_cast<T*>(m_ptr); }
    uint64_t Size() const { return m_size; }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    IMemoryManager* m_mm = nullptr;
    void* m_ptr = nullptr;
    uint64_t m_size = 0;
};

} // namespace api
