// VHDX parent locator: key/value table and the keys of the parent link.
#include "api/byteorder.h"
#include "vhdx/vhdxlocator.h"
#include <cstring>
#include "api/memory.h"
#include "api/trace.h"
#include "diraduru/imutil.h"
#include "vhdx/vhdxcommon.h"

namespace diraduru::VHDX {

namespace {

// Keeps a VHDX parent locator in memory as a linked list of keys and values, and reads or writes
// the parent's path and identity in it. A stored locator is parsed into the list, changed there
// and serialised again as a header, an entry table and the key and value bytes. The cache treats
// keys and values as plain bytes; the adapter above it converts them from and to UTF-16LE text,
// paths and GUIDs. The adapter has to be attached first, to a cache whose type is already set and
// to the child's path, from which the parent's relative path is reckoned.
constexpr uint32_t kHeaderSize = 20, kEntrySize = 12;
constexpr uint32_t kMaxKeyChars = 64;

// ASCII text as UTF-16LE bytes; answers the byte length (0 when too long).
uint32_t KeyBytes(const char* key, uint8_t* out) {
    const uint32_t n = key ? ImStrLen(key) : 0;
    // The limit matches the callers' buffers of 128 bytes, two for each of 64 characters. A null
    // or empty key also gives 0.
    if (n > kMaxKeyChars) return 0;
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<uint8_t>(key[i]);
        out[2 * i + 1] = 0;
    }
    return 2 * n;
}

// UTF-16LE bytes to UTF-8 with a terminator; false when some unit does not
// convert (a terminator unit, a lone surrogate).
bool Utf16ToText(api::IMemoryManager* mm, const uint8_t* bytes, uint32_t length, api::CMemBlock* text) {
    // An odd last byte is dropped. The copy gives the units a block of their own, so the input
    // needs no particular alignment.
    const uint32_t units = length / 2;
    api::CMemBlock copy(mm);
    if (units == 0 || !copy.Alloc(uint64_t(units) * 2)) return false;
    std::memcpy(copy.Get(), bytes, uint64_t(units) * 2);
    const auto* u = copy.Get<uint16_t>();
    // The first call only measures; the second converts into a block of exactly that size plus the
    // terminator.
    const uint32_t need = ImUtf16ToUtf8(u, units, nullptr, 0, true);
    if (need == 0 || !text->Alloc(uint64_t(need) + 1)) return false;
    char* t = text->Get<char>();
    const uint32_t got = ImUtf16ToUtf8(u, units, t, need, true);
    t[got] = '\0';
    // Converting back must give as many units as came in, which catches text that was cut or
    // changed on the way.
    return got == need && ImUtf8ToUtf16(t, got, nullptr, 0, true) == units;
}

} // namespace

// Answers the key's position in LOCATOR_KEYS, or -1. The match is exact and case-sensitive, and
// the lengths are compared first so that memcmp stays within k.
int LocatorKeyIndex(const uint8_t* key, uint32_t length) {
    uint8_t k[2 * kMaxKeyChars];
    for (int i = 0; i < 5; ++i)
        if (KeyBytes(LOCATOR_KEYS[i], k) == length && key && std::memcmp(k, key, length) == 0) return i;
    return -1;
}

// ---- key/value table ----

ParentLocatorCache::~ParentLocatorCache() {
    Clear();
    std::memset(type, 0, sizeof(type));
}

// Takes the entry out of the list and frees it with its key and value, so the caller must not
// touch it afterwards. Removing the first entry moves m_head on, which is what ends the loop in
// Clear.
void ParentLocatorCache::Unlink(Entry* e) {
    if (e->prev) e->prev->next = e->next;
    else m_head = e->next;
    if (e->next) e->next->prev = e->prev;
    m_mm->Free(e->key);
    m_mm->Free(e->value);
    m_mm->Free(e);
    --m_count;
}

void ParentLocatorCache::Clear() {
    while (m_head) Unlink(m_head);
}

ParentLocatorCache::Entry* ParentLocatorCache::FindEntry(const uint8_t* key, uint32_t keyLength) const {
    for (Entry* e = m_head; e; e = e->next)
        if (e->keyLength == keyLength && std::memcmp(e->key, key, keyLength) == 0) return e;
    return nullptr;
}

api::status_t ParentLocatorCache::Parse(const uint8_t* data, uint64_t size) {
    if (!data || size < kHeaderSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Old entries go only after the size check, so a null or too short input leaves the cache as
    // it was. Later failures leave it empty but with the new type.
    Clear();
    std::memcpy(type, data, 16);
    const uint32_t n = api::GetLe16(data + 18);
    // The whole entry table must fit before any entry is read: 2 entries need 20 + 2 * 12 = 44
    // bytes.
    if (kHeaderSize + uint64_t(kEntrySize) * n > size) return API_ERR(m_log, ERR_IMAGE_INVALID);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = data + kHeaderSize + kEntrySize * i;
        // Offsets count from the start of the locator. They are held in 64 bits so that adding a
        // length cannot wrap round and slip past the size check.
        const uint64_t keyAt = api::GetLe32(e), valueAt = api::GetLe32(e + 4);
        const uint32_t keyLength = api::GetLe16(e + 8), valueLength = api::GetLe16(e + 10);
        api::status_t st = api::OK;
        if (keyAt + keyLength > size || valueAt + valueLength > size) st = ERR_IMAGE_INVALID;
        else if (keyLength == 0 || valueLength == 0) st = api::ERR_INVALIDARG;
        else st = SetValue(data + keyAt, keyLength, data + valueAt, valueLength);
        if (st != api::OK) {
            Clear(); // the locator is refused as a whole
            return API_ERR(m_log, st);
        }
    }
    return api::OK;
}

api::status_t ParentLocatorCache::SetValue(const uint8_t* key, uint32_t keyLength, const uint8_t* value,
                                           uint32_t valueLength) {
    if (!key || !keyLength || !value || !valueLength) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The new value is copied before anything in the list changes, so running out of memory leaves
    // an existing key with its old value.
    auto* v = static_cast<uint8_t*>(m_mm->Alloc(valueLength, 0));
    if (!v) return API_ERR(m_log, api::ERR_NOMEMORY);
    std::memcpy(v, value, valueLength);
    // Keys are unique: setting one again replaces its value. When a parsed table repeats a key,
    // the last entry therefore wins and m_count ends up below the table's count.
    if (Entry* e = FindEntry(key, keyLength)) {
        m_mm->Free(e->value);
        e->value = v;
        e->valueLength = valueLength;
        return api::OK;
    }
    auto* k = static_cast<uint8_t*>(m_mm->Alloc(keyLength, 0));
    auto* e = static_cast<Entry*>(m_mm->Alloc(sizeof(Entry), 0));
    if (!k || !e) {
        m_mm->Free(v);
        m_mm->Free(k);
        m_mm->Free(e);
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    std::memcpy(k, key, keyLength);
    *e = Entry{k, v, keyLength, valueLength, nullptr, m_head};
    // New entries go to the front, so the list, and with it the serialised table, runs from the
    // newest key to the oldest. Replacing a value does not move its entry.
    if (m_head) m_head->prev = e;
    m_head = e;
    ++m_count;
    return api::OK;
}

api::status_t ParentLocatorCache::GetValueLength(const uint8_t* key, uint32_t keyLength, uint32_t* length) {
    if (!key || !keyLength || !length) return API_ERR(m_log, api::ERR_INVALIDARG);
    const Entry* e = FindEntry(key, keyLength);
    // A missing key is an ordinary answer, which the adapter's getters pass on as it is to say
    // that the locator has no such item.
    if (!e) return api::ERR_NOMATCH;
    *length = e->valueLength;
    return api::OK;
}

api::status_t ParentLocatorCache::GetValue(const uint8_t* key, uint32_t keyLength, uint8_t* buffer,
                                           uint32_t capacity) {
    if (!key || !keyLength || !buffer) return API_ERR(m_log, api::ERR_INVALIDARG);
    const Entry* e = FindEntry(key, keyLength);
    if (!e) return api::ERR_NOMATCH;
    // A short buffer is refused rather than filled in part. The length is not reported here, so
    // callers ask GetValueLength first.
    if (capacity < e->valueLength) return API_ERR(m_log, api::ERR_INVALIDARG);
    std::memcpy(buffer, e->value, e->valueLength);
    return api::OK;
}

api::status_t ParentLocatorCache::DeleteKey(const uint8_t* key, uint32_t keyLength) {
    if (!key || !keyLength) return API_ERR(m_log, api::ERR_INVALIDARG);
    Entry* e = FindEntry(key, keyLength);
    if (!e) return api::ERR_NOMATCH;
    Unlink(e);
    return api::OK;
}

api::status_t ParentLocatorCache::SetValue(const char* key, const uint8_t* value, uint32_t valueLength) {
    uint8_t k[2 * kMaxKeyChars];
    // A key that is too long, empty or null becomes length 0, which the byte version refuses. The
    // other text versions below work the same way.
    return SetValue(k, KeyBytes(key, k), value, valueLength);
}

api::status_t ParentLocatorCache::GetValueLength(const char* key, uint32_t* length) {
    uint8_t k[2 * kMaxKeyChars];
    return GetValueLength(k, KeyBytes(key, k), length);
}

api::status_t ParentLocatorCache::GetValue(const char* key, uint8_t* buffer, uint32_t capacity) {
    uint8_t k[2 * kMaxKeyChars];
    return GetValue(k, KeyBytes(key, k), buffer, capacity);
}

api::status_t ParentLocatorCache::GetSerializedSize(uint64_t* size) {
    if (!size) return API_ERR(m_log, api::ERR_INVALIDARG);
    // One entry with a 26-byte key and a 20-byte value takes 20 + 12 + 46 = 78 bytes.
    uint64_t n = kHeaderSize + uint64_t(kEntrySize) * m_count;
    for (const Entry* e = m_head; e; e = e->next) n += uint64_t(e->keyLength) + e->valueLength;
    *size = n;
    return api::OK;
}

api::status_t ParentLocatorCache::Serialize(uint8_t* buffer, uint64_t capacity, uint64_t* size) {
    uint64_t need = 0;
    api::status_t st = GetSerializedSize(&need);
    if (st != api::OK) return API_ERR(m_log, st);
    // The entry count is stored in 16 bits, so larger lists are refused before anything is
    // written.
    if (!buffer || !size || capacity < need || m_count >= 0xFFFF) return API_ERR(m_log, api::ERR_INVALIDARG);
    std::memcpy(buffer, type, 16);
    api::PutLe16(buffer + 16, 0);
    api::PutLe16(buffer + 18, static_cast<uint16_t>(m_count));
    // Key and value bytes start right behind the table. With two entries that is offset 44; a
    // first key of 26 bytes puts its value at 70.
    uint64_t at = kHeaderSize + uint64_t(kEntrySize) * m_count;
    uint32_t i = 0;
    for (const Entry* e = m_head; e; e = e->next, ++i) {
        // Lengths are stored in 16 bits and offsets in 32, so larger ones cannot be written. A
        // refusal here can leave the buffer partly filled, with size not set.
        if (e->keyLength > 0xFFFE || e->valueLength > 0xFFFE || at + e->keyLength + e->valueLength > 0xFFFFFFFFull)
            return API_ERR(m_log, api::ERR_INVALIDARG);
        uint8_t* d = buffer + kHeaderSize + kEntrySize * i;
        api::PutLe32(d, static_cast<uint32_t>(at));
        api::PutLe16(d + 8, static_cast<uint16_t>(e->keyLength));
        std::memcpy(buffer + at, e->key, e->keyLength);
        at += e->keyLength;
        api::PutLe32(d + 4, static_cast<uint32_t>(at));
        api::PutLe16(d + 10, static_cast<uint16_t>(e->valueLength));
        std::memcpy(buffer + at, e->value, e->valueLength);
        at += e->valueLength;
    }
    *size = at;
    return api::OK;
}

// ---- the keys of the parent link ----

api::status_t ParentLocatorAdapter::Attach(ParentLocatorCache* cache, const char* childPath) {
    // The type must already be in the cache, by Parse or set directly; Clear keeps it, so an
    // emptied cache can still be attached.
    if (!cache || !childPath || !*childPath || !GuidEqual(cache->type, GUID_LOCATOR_TYPE_VHDX.b))
        return API_ERR(m_log, api::ERR_INVALIDARG);
    // Never cut a path short: a shortened path would name another file.
    if (ImStrLen(childPath) >= PATH_SIZE) return API_ERR(m_log, ERR_IMAGE_PATH_LONG);
    // Only the pointer is kept, so the cache has to outlive its use through this adapter.
    m_cache = cache;
    ImStrCopy(m_childPath, childPath);
    return api::OK;
}

api::status_t ParentLocatorAdapter::GetParentPath(char* buffer, uint32_t capacity, uint32_t* length,
                                                  bool* tooSmall) {
    if (!m_cache || !m_childPath[0] || !length || !tooSmall) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t n = 0;
    api::status_t st = m_cache->GetValueLength("relative_path", &n);
    if (st == api::ERR_NOMATCH) return st;
    if (st != api::OK) return API_ERR(m_log, st);
    // Less than two bytes cannot hold even one UTF-16 unit.
    if (n < 2) return API_ERR(m_log, ERR_IMAGE_INVALID);
    api::CMemBlock value(m_mm), text(m_mm), path(m_mm);
    if (!value.Alloc(n)) return API_ERR(m_log, api::ERR_NOMEMORY);
    st = m_cache->GetValue("relative_path", value.Get(), n);
    if (st != api::OK) return API_ERR(m_log, st);
    if (!Utf16ToText(m_mm, value.Get(), n, &text)) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Stored paths use "\"; the host opens paths with "/".
    const uint32_t need = ImResolvePath(text.Get<char>(), m_childPath, nullptr, 0, true, '/');
    // The path is built in full in its own block first, so a caller's buffer receives either all
    // of it or nothing.
    if (!path.Alloc(uint64_t(need) + 1)) return API_ERR(m_log, api::ERR_NOMEMORY);
    char* p = path.Get<char>();
    p[ImResolvePath(text.Get<char>(), m_childPath, p, need, true, '/')] = '\0';
    *length = need;
    *tooSmall = !buffer || need >= capacity;
    // The reported length leaves out the terminator: a path of 30 bytes needs a capacity of 31. A
    // buffer that is too small or null still gives OK, so callers must check tooSmall and can use
    // such a call to learn the size.
    if (!*tooSmall) std::memcpy(buffer, p, uint64_t(need) + 1);
    return api::OK;
}

api::status_t ParentLocatorAdapter::GetParentLinkage(uint8_t* guid) {
    if (!m_cache || !guid) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint32_t n = 0;
    api::status_t st = m_cache->GetValueLength("parent_linkage", &n);
    if (st == api::ERR_NOMATCH) return st;
    if (st != api::OK) return API_ERR(m_log, st);
    if (n < 2) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::CMemBlock value(m_mm), text(m_mm);
    if (!value.Alloc(n)) return API_ERR(m_log, api::ERR_NOMEMORY);
    st = m_cache->GetValue("parent_linkage", value.Get(), n);
    if (st != api::OK) return API_ERR(m_log, st);
    if (!Utf16ToText(m_mm, value.Get(), n, &text)) return API_ERR(m_log, api::ERR_INVALIDARG);
    const char* t = text.Get<char>();
    // The text must open with a brace, as SetParentLinkage writes it; parsing starts behind it.
    if (t[0] != '{' || !ImStringToGuid(t + 1, guid)) return API_ERR(m_log, api::ERR_INVALIDARG);
    return api::OK;
}

api::status_t ParentLocatorAdapter::SetRelativePath(const char* parentPath) {
    if (!parentPath || !*parentPath || !m_cache || !m_childPath[0]) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The path is stored relative to the child with "\" as separator, the form that GetParentPath
    // resolves again with "/".
    const uint32_t need = ImMakeRelativePath(parentPath, m_childPath, nullptr, 0, true, '\\');
    api::CMemBlock text(m_mm), units(m_mm);
    if (need == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!text.Alloc(uint64_t(need) + 1)) return API_ERR(m_log, api::ERR_NOMEMORY);
    char* t = text.Get<char>();
    t[ImMakeRelativePath(parentPath, m_childPath, t, need, true, '\\')] = '\0';
    // The count covers need bytes only, so the stored value carries no terminator; Utf16ToText
    // adds one when reading.
    const uint32_t count = ImUtf8ToUtf16(t, need, nullptr, 0, true);
    if (count == 0 || !units.Alloc(uint64_t(count) * 2)) return API_ERR(m_log, api::ERR_INVALIDARG);
    ImUtf8ToUtf16(t, need, units.Get<uint16_t>(), count, true);
    const api::status_t st = m_cache->SetValue("relative_path", units.Get(), count * 2);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t ParentLocatorAdapter::SetParentLinkage(const uint8_t* guid) {
    if (!guid || !m_cache) return API_ERR(m_log, api::ERR_INVALIDARG);
    char text[40];
    text[0] = '{';
    // A GUID text of 36 characters makes n 38 with its braces, and the value 76 bytes, within the
    // 40 and 80 reserved.
    uint32_t n = 1 + ImGuidToString(guid, text + 1);
    text[n++] = '}';
    uint8_t value[2 * 40];
    // The characters are plain ASCII, so a zero high byte is enough to make them UTF-16LE.
    for (uint32_t i = 0; i < n; ++i) {
        value[2 * i] = static_cast<uint8_t>(text[i]);
        value[2 * i + 1] = 0;
    }
    const api::status_t st = m_cache->SetValue("parent_linkage", value, 2 * n);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

} // namespace diraduru::VHDX
