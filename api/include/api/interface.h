// The service registry: services of a job found by a 32-bit id.
#pragma once
#include <cstdint>
#include "api/status.h"

namespace api {

class IMemoryManager;

// Service ids.
inline constexpr uint32_t IID_MEMORY_MANAGER   = 0xFB01; // IMemoryManager
inline constexpr uint32_t IID_STRING_MANAGER   = 0xFB02; // IStringManager
inline constexpr uint32_t IID_TIME             = 0xFB03; // ITime
inline constexpr uint32_t IID_MESSAGE          = 0xFB04; // IMessage
inline constexpr uint32_t IID_LOG              = 0xFB05; // ILog
inline constexpr uint32_t IID_THREAD_FACTORY   = 0xFB06; // IThreadFactory
inline constexpr uint32_t IID_ENGINE_0xFB07    = 0xFB07; // asked for by the file-tree engine, never registered
inline constexpr uint32_t IID_FILE_IO          = 0xFB08; // IFileIo
inline constexpr uint32_t IID_COMPRESS_FACTORY = 0xFB09; // ICompressFactory
inline constexpr uint32_t IID_CIPHER_FACTORY   = 0xFB0A; // ICipherFactory (never registered)
inline constexpr uint32_t IID_CHECKSUM_FACTORY = 0xFB0B; // IChecksumFactory (never registered)
inline constexpr uint32_t IID_ENGINE_0xFB0C    = 0xFB0C; // asked for by the engine's scan, never registered
inline constexpr uint32_t IID_PROFILER         = 0xFB0E; // IProfiler (optional)

class IInterface {
public:
    virtual void Destroy() = 0;                                    // slot 0
    virtual void* GetInterface(uint32_t id) = 0;                   // slot 1
    virtual status_t SetInterface(uint32_t id, void* iface) = 0;   // slot 2
protected:
    ~IInterface() = default;
};

// The registry: a circular doubly linked list of entries, newest first,
// allocated from the memory manager it was made with. It owns its entries,
// never the registered services.
class UInterface final : public IInterface {
public:
    void Destroy() override;
    void* GetInterface(uint32_t id) override;
    status_t SetInterface(uint32_t id, void* iface) override;

    // Typed look-up for convenience.
    template <class T> T* Get(uint32_t id) { return static_cast<T*>(GetInterface(id)); }

private:
    friend UInterface* CreateUInterface(IMemoryManager* mm);
    struct Entry {
        Entry* next;
        Entry* prev;
        uint32_t id;
        void* iface;
    };
    explicit UInterface(IMemoryManager* mm);
    ~UInterface() = default;
    Entry* Find(uint32_t id) const;

    IMemoryManager* m_mm;
    Entry* m_head = nullptr; // newest entry
};

// A new, empty registry allocated through mm; null when mm is null or the
// allocation fails.
UInterface* CreateUInterface(IMemoryManager* mm);

} // namespace api
