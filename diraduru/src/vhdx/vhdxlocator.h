// The parent locator of differencing VHDX disks: a key/value table of
// UTF-16LE strings, and the two keys this library reads and writes.
#pragma once
#include <cstdint>
#include "diraduru/imbase.h"

namespace diraduru::VHDX {

// The keys of the VHDX locator type, numbered 0 to 4 in this order.
inline constexpr const char* LOCATOR_KEYS[5] = {"parent_linkage", "parent_linkage2", "relative_path", "volume_path",
                                                 "absolute_win32_path"};
// Index of a key given as UTF-16LE bytes; -1 for another key.
int LocatorKeyIndex(const uint8_t* key, uint32_t length);

class ParentLocatorCache : public ImBase {
public:
    using ImBase::ImBase;
    ~ParentLocatorCache() override;

    // Replaces the content; a repeated key keeps its last value. A value
    // with an empty key or value is refused as a whole.
    api::status_t Parse(const uint8_t* data, uint64_t size);
    // Keys and values are UTF-16LE bytes, compared byte for byte.
    api::status_t SetValue(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength);
    api::status_t GetValueLength(const uint8_t* key, uint32_t keyLength, uint32_t* length);
    api::status_t GetValue(const uint8_t* key, uint32_t keyLength, uint8_t* buffer, uint32_t capacity);
    api::status_t DeleteKey(const uint8_t* key, uint32_t keyLength);
    api::status_t GetSerializedSize(uint64_t* size);
    // Entries in list order, the most recently set first.
    api::status_t Serialize(uint8_t* buffer, uint64_t capacity, uint64_t* size);
    // The same with the key given as ASCII text.
    api::status_t SetValue(const char* key, const uint8_t* value, uint32_t valueLength);
    api::status_t GetValueLength(const char* key, uint32_t* length);
    api::status_t GetValue(const char* key, uint8_t* buffer, uint32_t capacity);

    uint32_t Count() const { return m_count; }
    void Clear();

    uint8_t type[16] = {};

private:
    struct Entry {
        uint8_t* key;
        uint8_t* value;
        uint32_t keyLength, valueLength;
        Entry* prev;
        Entry* next;
    };
    Entry* FindEntry(const uint8_t* key, uint32_t keyLength) const;
    void Unlink(Entry* e);

    Entry* m_head = nullptr;
    uint32_t m_count = 0;
};

// Reads and writes "relative_path" and "parent_linkage" of a locator for a
// child image at a host path.
class ParentLocatorAdapter : public ImBase {
public:
    using ImBase::ImBase;
    static constexpr uint32_t PATH_SIZE = 1024;

    api::status_t Attach(ParentLocatorCache* cache, const char* childPath);
    // The parent's host path: the stored path (either separator) resolved
    // against the child's folder, with "/". Without a buffer, or when length
    // does not fit below capacity, only length and tooSmall are set.
    api::status_t GetParentPath(char* buffer, uint32_t capacity, uint32_t* length, bool* tooSmall);
    api::status_t GetParentLinkage(uint8_t* guid);
    // Stores the parent's path relative to the child's folder with "\".
    api::status_t SetRelativePath(const char* parentPath);
    // "{" + lower-case GUID text + "}".
    api::status_t SetParentLinkage(const uint8_t* guid);

private:
    ParentLocatorCache* m_cache = nullptr;
    char m_childPath[PATH_SIZE] = {};
};

} // namespace diraduru::VHDX
