// The checkers' pass over a volume's tree through the directory interface.
#include "fslib/treecheck.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "fsname.h"

namespace VORN {

namespace {

// A growing array from the memory manager; nothing survives the walk.
template <class T>
class CWalkArray {
public:
    explicit CWalkArray(api::IMemoryManager* mm) : m_mm(mm) {}
    ~CWalkArray() {
        if (m_items) m_mm->Free(m_items);
    }
    CWalkArray(const CWalkArray&) = delete;
    CWalkArray& operator=(const CWalkArray&) = delete;

    bool Insert(uint64_t at, const T& item) {
        if (m_count == m_capacity) {
            const uint64_t capacity = m_capacity ? 2 * m_capacity : 16;
            auto* grown = static_cast<T*>(m_mm->Alloc(capacity * sizeof(T), 0));
            if (!grown) return false;
            if (m_items) {
                std::memcpy(static_cast<void*>(grown), m_items, m_count * sizeof(T));
                m_mm->Free(m_items);
            }
            m_items = grown;
            m_capacity = capacity;
        }
        std::memmove(static_cast<void*>(m_items + at + 1), m_items + at, (m_count - at) * sizeof(T));
        m_items[at] = item;
        ++m_count;
        return true;
    }
    bool Push(const T& item) { return Insert(m_count, item); }
    void Pop() { --m_count; }
    T& Back() { return m_items[m_count - 1]; }
    T* Begin() { return m_items; }
    T* End() { return m_items + m_count; }
    uint64_t Count() const { return m_count; }

private:
    api::IMemoryManager* m_mm;
    T* m_items = nullptr;
    uint64_t m_count = 0, m_capacity = 0;
};

struct Frame {
    CDir* dir;
    CEntryNumerator* entries;
};

// Adds a directory's id to the sorted set; false when it was there already.
api::status_t Visit(CWalkArray<uint64_t>* seen, uint64_t id) {
    uint64_t* at = std::lower_bound(seen->Begin(), seen->End(), id);
    if (at != seen->End() && *at == id) return api::ERR_INCONSISTENT;
    return seen->Insert(static_cast<uint64_t>(at - seen->Begin()), id) ? api::OK : api::ERR_NOMEMORY;
}

} // namespace

api::status_t FsCheckTree(CDir* root, api::IMemoryManager* mm, api::ILog* log, FsTreeCounts* counts) {
    if (!root || !mm || !counts) return API_ERR(log, api::ERR_INVALIDARG);
    auto* info = static_cast<FSObjectInfo*>(mm->Alloc(sizeof(FSObjectInfo), 0));
    if (!info) return API_ERR(log, api::ERR_NOMEMORY);
    CWalkArray<Frame> stack(mm);
    CWalkArray<uint64_t> seen(mm);
    api::status_t st = Visit(&seen, root->GetId());
    CEntryNumerator* first = nullptr;
    if (!st) st = root->OpenEnumerator(&first, 0);
    if (!st && !first) st = api::ERR_INVALIDARG;
    if (!st && !stack.Push({root, first})) {
        first->Destroy();
        st = api::ERR_NOMEMORY;
    }
    while (!st && stack.Count()) {
        Frame& top = stack.Back();
        std::memset(info, 0, sizeof(*info));
        st = top.dir->FindNext(top.entries, info);
        if (st == api::ERR_NOFILEEXISTS) {
            // This directory is done: its enumerator goes, then the directory
            // itself unless it is where the walk started.
            st = api::OK;
            const Frame done = top;
            stack.Pop();
            done.entries->Destroy();
            if (stack.Count()) st = stack.Back().dir->CloseDir(done.dir);
            continue;
        }
        if (st) break;
        const uint32_t unit = FsNameUnitSize(info->longNameEncoding);
        if (unit == 0 || info->longNameLength == 0) {
            st = api::ERR_UNKNOWNENCODING;
            break;
        }
        if (fsname::IsDotName(unit, info->longName, info->longNameLength)) continue;
        CDir* parent = top.dir;
        if (info->attributes & FS_ATTR_DIRECTORY) {
            ++counts->directories;
            counts->bytes += info->allocatedSize;
            CDir* child = nullptr;
            if ((st = parent->OpenDir(info->longNameEncoding, info->LongNameBytes(), info->longNameLength, &child)))
                break;
            if (!child) {
                st = api::ERR_INVALIDARG;
                break;
            }
            CEntryNumerator* entries = nullptr;
            st = Visit(&seen, child->GetId());
            if (!st) st = child->OpenEnumerator(&entries, 0);
            if (!st && !entries) st = api::ERR_INVALIDARG;
            if (!st && !stack.Push({child, entries})) st = api::ERR_NOMEMORY;
            if (st) {
                if (entries) entries->Destroy();
                (void)parent->CloseDir(child);
            }
            continue;
        }
        ++counts->files;
        counts->bytes += info->allocatedSize;
        CFile* file = nullptr;
        if ((st = parent->OpenFile(info->longNameEncoding, info->LongNameBytes(), info->longNameLength, &file)))
            break;
        if (!file) {
            st = api::ERR_INVALIDARG;
            break;
        }
        // Its own record read through the object, not the entry's copy.
        std::memset(info, 0, sizeof(*info));
        st = file->GetInfo(info);
        const api::status_t closed = parent->CloseFile(file);
        if (!st) st = closed;
    }
    // A failure leaves the open part of the path: closed from the deepest up.
    while (stack.Count()) {
        const Frame done = stack.Back();
        stack.Pop();
        done.entries->Destroy();
        if (stack.Count()) (void)stack.Back().dir->CloseDir(done.dir);
    }
    mm->Free(info);
    return st ? API_ERR(log, st) : api::OK;
}

} // namespace VORN
