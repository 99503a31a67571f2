/*
 * Common base of the file systems: it keeps the device table, the root of the open objects and a
 * text buffer for names, and maps type bits to names. A null root means nothing is open, and the
 * methods that use it check for that. CloseAll ends the life of the object tree and also runs from
 * the destructor. The name methods share one lazily allocated buffer, so a text returned from it
 * holds only until the next call that uses the buffer.
 */
#include <cstring>
#include "fslib/fsobject.h"
#include "fsname.h"

namespace VORN {

CFileSystem::CFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : UMemBased(mm), m_textBuffer(nullptr), m_root(nullptr), m_current(nullptr), m_strMgr(sm), m_time(time),
      m_log(log), m_device(nullptr), m_devices(nullptr), m_deviceCount(0), m_options(0) {
    // The memory manager sits right after the table pointer in every class of
    // the model; file systems written against the same layout rely on it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(CFileSystem, m_memMgr) == sizeof(void*));
    static_assert(offsetof(CFileSystem, m_textBuffer) == 2 * sizeof(void*));
#pragma GCC diagnostic pop
}

// CloseAll comes first so that its flushes still find the device table. Only the table is freed
// here; the devices in it are not released.
CFileSystem::~CFileSystem() {
    CloseAll();
    if (m_textBuffer) m_memMgr->Free(m_textBuffer);
    m_textBuffer = nullptr;
    if (m_devices) m_memMgr->Free(m_devices);
    m_devices = nullptr;
    m_deviceCount = 0;
    m_device = nullptr;
}

// Keeps its own copy of the pointer array, so the caller may free the one passed in. Only the
// first device is checked for null. The old table is freed after the copy is made: a failed
// allocation leaves it in use, and devices may even point to it.
api::status_t CFileSystem::StoreDevices(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options) {
    if (!devices || count == 0 || !devices[0]) return api::ERR_INVALIDARG;
    auto** copy = static_cast<api::IDeviceRWBlock**>(m_memMgr->Alloc(uint64_t{count} * sizeof(*devices), 0));
    if (!copy) return api::ERR_NOMEMORY;
    std::memcpy(copy, devices, uint64_t{count} * sizeof(*devices));
    if (m_devices) m_memMgr->Free(m_devices);
    m_devices = copy;
    m_deviceCount = count;
    m_device = copy[0];
    m_options = options;
    return api::OK;
}

bool CFileSystem::IsOpenObject(const void* handle) { return m_root && m_root->IsOpenBelow(handle); }

// Allocated on first use and kept until the destructor; null if memory runs out, which callers
// must check.
char* CFileSystem::TextBuffer() {
    if (!m_textBuffer) m_textBuffer = static_cast<char*>(m_memMgr->Alloc(kTextBufferSize, api::MEM_ZERO));
    return m_textBuffer;
}

api::status_t CFileSystem::ReInit(uint64_t options, uint64_t*) {
    m_options = options;
    return api::OK;
}

// The root is flushed even if a child failed; the children's error is then the one returned.
api::status_t CFileSystem::Flush(uint32_t) {
    if (!m_root) return api::OK;
    const api::status_t children = m_root->FlushOpenChildren();
    const api::status_t own = m_root->Flush(0);
    return children ? children : own;
}

api::status_t CFileSystem::OpenById(uint64_t*, uint32_t, uint16_t*, CFSObject**) { return api::ERR_NOTSUPPORTED; }

api::status_t CFileSystem::GetParent(CFSObject*, CDir**) { return api::ERR_NOTSUPPORTED; }

// Closes everything below the root, then the root. A second call finds no root and returns at
// once, so closing before destruction is fine.
void CFileSystem::CloseAll() {
    if (!m_root) return;
    if (m_log) m_log->Print(api::LOG_T, 6, "CloseAll: Fs %p, root %p", static_cast<void*>(this),
                            static_cast<void*>(m_root));
    CDir* root = m_root;
    // This reference holds the root while its children are closed, as they may drop theirs.
    root->AddRef();
    // Asked now because the answer is needed at the end, when the children and the root are gone.
    const bool hadChildren = root->HasOpenChildren();
    if (hadChildren) root->CloseLostChildren(m_log);
    root->DropRef();
    root->ForgetRefs();
    (void)root->Flush(1);
    m_root = nullptr;
    m_current = nullptr; // it was the root or below it: all closed now
    if (hadChildren) (void)Flush(1);
}

const char* CFileSystem::ObjectNameToText(CFSObject* object) {
    char* text = TextBuffer();
    if (!text) return "";
    // If no path can be made, the caller sees an empty text and not the previous name.
    text[0] = 0;
    const uint64_t n = CFSObject::GetPath(object, m_strMgr, text, kTextBufferSize);
    if (n == 0 || n < kTextBufferSize) return text;
    // Too long for the buffer: make the whole path and keep its first 511 bytes.
    api::CMemBlock whole(m_memMgr);
    if (!whole.Alloc(n + 1)) return text;
    CFSObject::GetPath(object, m_strMgr, whole.Get<char>(), n + 1);
    const uint64_t keep = fsname::Utf8Cut(whole.Get<char>(), n, kTextBufferSize - 1);
    std::memcpy(text, whole.Get(), keep);
    text[keep] = 0;
    return text;
}

// A caller's buffer must hold kCallerTextSize bytes; with a null one the shared buffer is used.
// The result is a terminated string in every case, empty for a null name or a failed conversion.
const char* CFileSystem::NameToText(const uint16_t* name, uint64_t length, char* buffer) {
    char* out = buffer;
    uint64_t capacity = kCallerTextSize;
    if (!out) {
        out = TextBuffer();
        capacity = kTextBufferSize;
        if (!out) return "";
    }
    out[0] = 0;
    if (!name) return out;
    if (!m_strMgr) {
        uint64_t i = 0;
        // Without a string manager only the low byte of each unit is kept, which is right for
        // Latin-1 characters alone.
        for (; i < length && i < capacity - 1; ++i) out[i] = static_cast<char>(name[i] & 0xFF);
        out[i] = 0;
        return out;
    }
    uint64_t n = 0;
    if (m_strMgr->Convert(api::ENC_UTF16, name, length, api::ENC_UTF8, out, capacity, &n) == api::OK) return out;
    // Too long (or not convertible): convert whole, then cut on a character boundary.
    api::CMemBlock temp(m_memMgr);
    // One UTF-16 unit takes at most three bytes in UTF-8 (a surrogate pair takes four for two
    // units), plus the terminator: 200 units need at most 601.
    const uint64_t cap = 3 * length + 1;
    if (!temp.Alloc(cap) ||
        m_strMgr->Convert(api::ENC_UTF16, name, length, api::ENC_UTF8, temp.Get(), cap, &n) != api::OK) {
        out[0] = 0;
        return out;
    }
    const uint64_t keep = fsname::Utf8Cut(temp.Get<char>(), n, capacity - 1);
    std::memcpy(out, temp.Get(), keep);
    out[keep] = 0;
    return out;
}

// A negative length means the name is terminated. Two-byte names are converted into the volume's
// shared buffer; one-byte names are returned as they are.
const char* NameToTextOrSelf(CFileSystem* volume, uint8_t encoding, const void* name, int64_t length) {
    if (!name) return "";
    const uint32_t unit = FsNameUnitSize(encoding);
    if (unit == 2) {
        if (!volume) return "";
        auto* units = static_cast<const uint16_t*>(name);
        uint64_t n = 0;
        if (length < 0)
            while (units[n]) ++n;
        else
            n = static_cast<uint64_t>(length);
        return volume->NameToText(units, n, nullptr);
    }
    if (unit == 1) {
        auto* text = static_cast<const char*>(name);
        // No copy is made, so a counted name must already have its terminator at text[length], and
        // that byte must be readable.
        if (length < 0 || text[length] == 0) return text;
    }
    return "";
}

// --- type names -------------------------------------------------------------------------------

namespace {

struct TypeNames {
    // Compared as a whole value: a mask of several types matches no entry.
    uint64_t bit;
    const char* display;
    const char* log;
};

constexpr TypeNames kTypeNames[] = {
    {FS_TYPE_NTFS, "NTFS", "vorn.ntfs"},    {FS_TYPE_FAT16, "FAT16", "vorn.fat"},
    {FS_TYPE_FAT32, "FAT32", "vorn.fat"},   {FS_TYPE_EXFAT, "EXFAT", "vorn.exfat"},
    {FS_TYPE_HFS, "HFS+", "vorn.hfs"},      {FS_TYPE_EXT, "EXT2", "vorn.ext2"},
    {FS_TYPE_LSWAP, "LSWAP", "vorn.lswap"}, {FS_TYPE_FAT12, "FAT12", "vorn.fat"},
    {FS_TYPE_REFS3, "REFS3", "vorn.refs3"}, {FS_TYPE_XFS, nullptr, "vorn.xfs"},
    {FS_TYPE_REFS1, "REFS1", "vorn.refs"},  {FS_TYPE_BTRFS, nullptr, "vorn.btrfs"},
    {FS_TYPE_APFS, nullptr, "vorn.apfs"},   {FS_TYPE_ISOFS, nullptr, "vorn.isofs"},
};

const TypeNames* FindType(uint64_t bit) {
    for (const TypeNames& t : kTypeNames)
        if (t.bit == bit) return &t;
    return nullptr;
}

} // namespace

// Null for an unknown type and also for known ones without a display name, such as XFS;
// GetFsLogName always gives a text.
const char* GetFsTypeName(uint64_t typeBit) {
    const TypeNames* t = FindType(typeBit);
    return t ? t->display : nullptr;
}

const char* GetFsLogName(uint64_t typeBit) {
    const TypeNames* t = FindType(typeBit);
    return t ? t->log : "vorn";
}

} // namespace VORN
