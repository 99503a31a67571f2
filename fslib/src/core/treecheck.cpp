// The checkers' pass over a volume's tree through the directory interface.
#include "fslib/treecheck.h"
#include <cstring>
#include "api/trace.h"
#include "fsname.h"
#include "fslib/rbtree.h"

namespace VORN {

namespace {

// A growing stack from the memory manager; nothing survives the walk.
template <class T>
class CWalkStack {
public:
    explicit CWalkStack(api::IMemoryManager* mm) : m_mm(mm) {}
    ~CWalkStack() {
        if (m_items) m_mm->Free(m_items);
    }
    CWalkStack(const CWalkStack&) = delete;
    CWalkStack& operator=(const CWalkStack&) = delete;

    // Doubles the room when full, from 16 items up. Items are moved with memcpy, so T must be
    // trivially copyable, and a reference from Back is stale after a push that grows. A failed
    // push leaves the stack as it was.
    bool Push(const T& item) {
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
        m_items[m_count++] = item;
        return true;
    }
    // Neither Pop nor Back checks for an empty stack; the caller looks at Count first.
    void Pop() { --m_count; }
    T& Back() { return m_items[m_count - 1]; }
    uint64_t Count() const { return m_count; }

private:
    api::IMemoryManager* m_mm;
    T* m_items = nullptr;
    uint64_t m_count = 0, m_capacity = 0;
};

// The ids of the directories met, in a red-black tree: each insert costs
// log n however wide or deep the tree is. Nodes come from blocks of the
// memory manager, which never move and all go at the end of the walk.
class CVisitedSet {
public:
    explicit CVisitedSet(api::IMemoryManager* mm) : m_mm(mm) {}
    ~CVisitedSet() {
        // The tree's nodes live inside the blocks, so freeing these ends the tree too, with no
        // walk over it.
        while (m_blocks) {
            Block* next = m_blocks->next;
            m_mm->Free(m_blocks);
            m_blocks = next;
        }
    }
    CVisitedSet(const CVisitedSet&) = delete;
    CVisitedSet& operator=(const CVisitedSet&) = delete;

    // Adds an id; ERR_INCONSISTENT when it was there already.
    api::status_t Add(uint64_t id) {
        RbNode* parent = nullptr;
        // link ends at the empty child pointer where the new node belongs, and parent at the node
        // that holds it, or null for the first id.
        RbNode** link = &m_tree.root;
        while (*link) {
            parent = *link;
            const uint64_t at = static_cast<Item*>(parent)->id;
            if (id == at) return api::ERR_INCONSISTENT;
            link = id < at ? &parent->left : &parent->right;
        }
        // Memory is taken only after the search, so neither a duplicate nor a failed allocation
        // changes the tree.
        if (!m_blocks || m_blocks->used == kPerBlock) {
            auto* block = static_cast<Block*>(m_mm->Alloc(sizeof(Block), 0));
            if (!block) return api::ERR_NOMEMORY;
            block->next = m_blocks;
            block->used = 0;
            m_blocks = block;
        }
        Item* item = &m_blocks->items[m_blocks->used++];
        item->id = id;
        CRbTree::LinkNode(item, parent, link);
        CRbTree::InsertFixup(item, &m_tree.root);
        return api::OK;
    }

private:
    struct Item : RbNode {
        uint64_t id;
    };
    static constexpr uint32_t kPerBlock = 128;
    struct Block {
        Block* next;
        uint32_t used;
        Item items[kPerBlock];
    };
    api::IMemoryManager* m_mm;
    CRbTree m_tree;
    Block* m_blocks = nullptr;
};

struct Frame {
    CDir* dir;
    CEntryNumerator* entries;
};

} // namespace

api::status_t FsCheckTree(CDir* root, api::IMemoryManager* mm, api::ILog* log, FsTreeCounts* counts) {
    return FsCheckTree(root, mm, log, counts, nullptr, nullptr);
}

api::status_t FsCheckTree(CDir* root, api::IMemoryManager* mm, api::ILog* log, FsTreeCounts* counts,
                          FsTreeFileVisit visit, void* context) {
    return FsCheckTree(root, mm, log, counts, visit, context, nullptr);
}

// Walks depth first with its own stack, so deep trees do not use up the call stack. counts is
// added to and never reset, so the caller must clear it first. The root is not counted or closed;
// each directory opened below it is closed by the parent that opened it.
api::status_t FsCheckTree(CDir* root, api::IMemoryManager* mm, api::ILog* log, FsTreeCounts* counts,
                          FsTreeFileVisit visit, void* context, FsTreeDirVisit visitDir) {
    if (!root || !mm || !counts) return API_ERR(log, api::ERR_INVALIDARG);
    if (visitDir) {
        bool descend = true;
        if (api::status_t st = visitDir(context, root, &descend)) return API_ERR(log, st);
        // A root that the visitor declines ends the walk with OK and nothing counted.
        if (!descend) return api::OK;
    }
    auto* info = static_cast<FSObjectInfo*>(mm->Alloc(sizeof(FSObjectInfo), 0));
    if (!info) return API_ERR(log, api::ERR_NOMEMORY);
    CWalkStack<Frame> stack(mm);
    CVisitedSet seen(mm);
    // With the root recorded first, an entry deeper down that leads back to it is found as well.
    api::status_t st = seen.Add(root->GetId());
    CEntryNumerator* first = nullptr;
    if (!st) st = root->OpenEnumerator(&first, 0);
    if (!st && !first) st = api::ERR_INVALIDARG;
    if (!st && !stack.Push({root, first})) {
        // The frame never reached the stack, so the cleanup at the end would not see this
        // enumerator.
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
            // The parent is on top of the stack again and closes its child. An error from that
            // ends the loop and is returned.
            if (stack.Count()) st = stack.Back().dir->CloseDir(done.dir);
            continue;
        }
        if (st) break;
        const uint32_t unit = FsNameUnitSize(info->longNameEncoding);
        // An unknown encoding has no unit size, and such a name could not be opened below; an
        // empty name is refused in the same way.
        if (unit == 0 || info->longNameLength == 0) {
            st = api::ERR_UNKNOWNENCODING;
            break;
        }
        // Dot names are passed over before anything is counted or opened. An entry leading back to
        // a directory on the path would stop the walk with ERR_INCONSISTENT.
        if (fsname::IsDotName(unit, info->longName, info->longNameLength)) continue;
        CDir* parent = top.dir;
        if (info->attributes & FS_ATTR_DIRECTORY) {
            // Counted before it is opened and before visitDir is asked, so a directory that is not
            // entered still counts.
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
            bool descend = true;
            if (visitDir && (st = visitDir(context, child, &descend))) {
                (void)parent->CloseDir(child);
                break;
            }
            if (!descend) {
                st = parent->CloseDir(child);
                continue;
            }
            // An id met before means a loop or a directory with two parents, and the walk fails. A
            // directory the visitor declined never gets this far and is not recorded.
            st = seen.Add(child->GetId());
            if (!st) st = child->OpenEnumerator(&entries, 0);
            if (!st && !entries) st = api::ERR_INVALIDARG;
            if (!st && !stack.Push({child, entries})) st = api::ERR_NOMEMORY;
            // Before a successful push nothing else owns the child and its enumerator, so both are
            // released here. From the push on, the stack's cleanup does it.
            if (st) {
                if (entries) entries->Destroy();
                (void)parent->CloseDir(child);
            }
            continue;
        }
        // Files are not put in the visited set, so one reached through two names is counted and
        // visited twice.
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
        // The visitor sees only files whose information could be read. The file is closed in each
        // case, and an earlier error takes precedence over one from closing.
        if (!st && visit) st = visit(context, file, *info);
        const api::status_t closed = parent->CloseFile(file);
        if (!st) st = closed;
    }
    // A failure leaves the open part of the path: closed from the deepest up.
    while (stack.Count()) {
        const Frame done = stack.Back();
        stack.Pop();
        done.entries->Destroy();
        // The root's frame comes off last and leaves the stack empty, so the root stays open for
        // the caller. Close errors are dropped here to keep the one that ended the walk.
        if (stack.Count()) (void)stack.Back().dir->CloseDir(done.dir);
    }
    mm->Free(info);
    return st ? API_ERR(log, st) : api::OK;
}

} // namespace VORN
