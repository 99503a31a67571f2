// The flat name scans: every object of the volume in id order through a
// control code, then every name linked to its parent.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/fsobject.h"
#include "fslib/volume.h"
#include "ite/filetree.h"
#include "ite/scanrecords.h"
#include "walkstack.h"

namespace ite {

namespace {
// Builds the file tree from a flat scan of the volume's records. ScanUnixNames and ScanNtfsNames
// repeat a control code from a moving cursor and add the records outside the system area with
// AddObject, keeping the parent's id in the name's parent field. A parent may come after its
// child, so linking waits for the end: FixParentList appends names to their parents' child lists
// and clears the field, then FixSubdirLinks walks down from the root and stores a pointer to the
// parent's name there. SetParentNames makes a similar walk over names whose field is still zero.
constexpr uint64_t OID_MASK = 0x00FFFFFFFFFFFFFFull;
constexpr uint64_t FIRST_OBJECT = 16; // the volume's reserved objects, the root among them, lie below
} // namespace

// The NTFS system-area list of FixParentList.
struct MetaList {
    // Belongs to ScanNtfsNames, which grows it through m_mm and frees it at its end; the struct
    // itself releases nothing.
    uint64_t* ids = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    bool Has(uint64_t id) const {
        for (uint32_t i = 0; i < count; ++i)
            if (ids[i] == id) return true;
        return false;
    }
};

struct UnixScanContext {
    UFileTree* tree;
    api::ILog* log;
    VORN::CFileSystem* fs;
    bool collect;
};

api::status_t UFileTree::ScanUnixNames() {
    if (m_log) m_log->Print(api::LOG_I, 4, "ScanUnixNames");
    if (!m_rootLink || !m_volume) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = RootDirList()) return st;
    api::CMemBlock buffer(m_mm);
    if (!buffer.Alloc(SCAN_ANSWER_MAX, api::MEM_ZERO)) return API_ERR(m_log, api::ERR_NOMEMORY);

    uint64_t counters[5] = {};
    uint64_t ret = 0;
    // The counters only feed the progress total. A volume that refuses this code or answers short
    // is scanned without one.
    if (m_volume->IoControl(513, nullptr, 0, counters, sizeof counters, &ret) == api::OK && ret >= sizeof counters) {
        const uint64_t total = 2 * counters[0] + counters[1] + counters[2] + counters[3] + counters[4];
        if (m_log) m_log->Print(api::LOG_I, 4, "Inodes %lld", static_cast<long long>(total));
        if (m_msg) (void)m_msg->SetTotal(257, &total, "Scan files...");
    }

    UnixScanContext ctx{this, m_log, m_fs, (m_scanFlags & SCAN_INFO_MASK) != 0};
    auto onRecord = [](void* c, const InodeRecord& r) -> api::status_t {
        auto* x = static_cast<UnixScanContext*>(c);
        UFileTree* t = x->tree;
        const bool dir = r.attributes & FA_DIRECTORY;
        if (x->log) {
            if (dir)
                x->log->Print(api::LOG_D2, 10, "id=0x%llx attr=0x%04x: dir  pid=0x%llx [%d]%.*s",
                              static_cast<unsigned long long>(r.id), r.attributes,
                              static_cast<unsigned long long>(r.parent), r.nameLength, r.nameLength,
                              reinterpret_cast<const char*>(r.name));
            else
                x->log->Print(api::LOG_D2, 10, "id=0x%llx attr=0x%04x: file pid=0x%llx [%d]%.*s %llx",
                              static_cast<unsigned long long>(r.id), r.attributes,
                              static_cast<unsigned long long>(r.parent), r.nameLength, r.nameLength,
                              reinterpret_cast<const char*>(r.name), static_cast<unsigned long long>(r.size));
        }
        // Only this test drops the top byte of the id: 0x0200000000000005 masks to 5 and is
        // skipped as reserved, while an object that passes is added under its full id.
        if ((r.id & OID_MASK) < FIRST_OBJECT) return api::OK;
        // A directory's size field later holds the address of its child list, so it starts as 0
        // whatever the record says.
        ObjectInfo oi{r.id, dir ? 0 : r.size, r.creationTime, r.writeTime, r.changeTime, r.attributes};
        FileLink* link = nullptr;
        api::status_t st = t->AddObject(oi, api::ENC_UTF8, r.name, r.nameLength, nullptr, r.parent, &link);
        if (st != api::OK) return st;
        // Still an id at this point; FixParentList needs it to find the parent.
        link->name->parent = r.parent;
        // Further names of an object raise nameCount above 1, so the object is opened and its
        // details collected only with its first name.
        if (!x->collect || !link->info || link->info->nameCount != 1) return api::OK;
        uint64_t id = r.id;
        VORN::CFSObject* object = nullptr;
        st = x->fs->OpenById(&id, 0, nullptr, &object);
        if (st != api::OK) return API_ERR(x->log, st);
        st = t->CollectFileInfo(object, link);
        const api::status_t closed = object->Flush(1);
        if (st != api::OK) return API_ERR(x->log, st);
        if (closed != api::OK) return API_ERR(x->log, closed);
        return api::OK;
    };

    // Every way out of the loop is a break, so the flag is dropped below before an error is
    // returned.
    m_scanAdding = true;
    uint8_t input[12] = {};
    api::status_t st = api::OK;
    for (;;) {
        ret = 0;
        st = m_volume->IoControl(512, input, sizeof input, buffer.Get(), SCAN_ANSWER_MAX, &ret);
        if (st != api::OK) {
            st = API_ERR(m_log, st);
            break;
        }
        InodeAnswerHeader h{};
        st = ReadInodeAnswer(buffer.Get(), ret, &h, onRecord, &ctx);
        if (st != api::OK) {
            st = API_ERR(m_log, st);
            break;
        }
        if (IsBreak()) {
            st = API_ERR(m_log, api::ERR_USERBREAK);
            break;
        }
        if (h.next == ~0ull) break;
        // Cursor and word are compared as a pair: after 0x50 with word 2, an answer of 0x50 with
        // word 3 goes on, while 0x50 with word 2, or 0x4f with any word, ends in an error.
        uint64_t cursor;
        uint16_t word;
        std::memcpy(&cursor, input, 8);
        std::memcpy(&word, input + 8, 2);
        // Each answer must move the cursor on: one that stays or goes back
        // would be asked again without end.
        if (h.next < cursor || (h.next == cursor && h.word <= word)) {
            st = API_ERR_FMT(m_log, api::ERR_INVALIDARG, "flat scan stuck at 0x%llx",
                             static_cast<unsigned long long>(cursor));
            break;
        }
        std::memcpy(input, &h.next, 8);
        std::memcpy(input + 8, &h.word, 2);
    }
    m_scanAdding = false;
    if (st != api::OK) return st;
    if (m_log) m_log->Print(api::LOG_I, 4, "FixParentList");
    // Buffers are numbered from 1. All of them must be done before FixSubdirLinks, which reaches
    // only names that already hang in a child list.
    for (uint32_t b = 1; b <= m_names.GetCount(); ++b) {
        st = FixParentList(b, nullptr);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    if (m_log) m_log->Print(api::LOG_I, 4, "FixSubdirLinks");
    st = FixSubdirLinks(nullptr, m_rootLink);
    if (st != api::OK) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t UFileTree::ScanNtfsNames() {
    if (m_log) m_log->Print(api::LOG_I, 4, "ScanNtfsNames");
    if (!m_rootLink || !m_volume) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = RootDirList()) return st;
    constexpr uint64_t kPage = 0x10000;
    api::CMemBlock buffer(m_mm);
    if (!buffer.Alloc(kPage, api::MEM_ZERO)) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t data[100] = {};
    uint64_t ret = 0;
    api::status_t st = m_volume->IoControl(154, nullptr, 0, data, sizeof data, &ret);
    if (st != api::OK) {
        if (m_log) m_log->Print(api::LOG_W, 0, "NTFS flat scan is not available (0x%x)", static_cast<unsigned>(st));
        return API_ERR(m_log, st == api::ERR_INVALIDARG ? st : api::ERR_NOTSUPPORTED);
    }
    uint64_t validLength = 0;
    uint32_t recordSize = 0;
    std::memcpy(&validLength, data + 56, 8);
    std::memcpy(&recordSize, data + 48, 4);
    // Used for the log and the progress total only: 0x4000000 valid bytes in 1024-byte records
    // give 65536.
    const uint64_t entries = recordSize ? validLength / recordSize : 0;
    if (m_log) m_log->Print(api::LOG_I, 4, "MFT_entries %lld", static_cast<long long>(entries));
    if (m_msg) (void)m_msg->SetTotal(257, &entries, "Scan files...");

    MetaList meta;
    auto addMeta = [&](uint64_t id) -> bool {
        // Capacity goes 8, 16, 32 and so on. If no larger block can be had, the old list stays
        // whole and is freed at the end of the scan.
        if (meta.count == meta.capacity) {
            const uint32_t capacity = meta.capacity ? 2 * meta.capacity : 8;
            auto* grown = static_cast<uint64_t*>(m_mm->Alloc(uint64_t{capacity} * 8, 0));
            if (!grown) return false;
            if (meta.ids) {
                std::memcpy(grown, meta.ids, uint64_t{meta.count} * 8);
                m_mm->Free(meta.ids);
            }
            meta.ids = grown;
            meta.capacity = capacity;
            if (m_log) m_log->Print(api::LOG_D1, 8, "MetaTotal %d", static_cast<int>(capacity));
        }
        meta.ids[meta.count++] = id;
        return true;
    };
    uint64_t metaSize = 0;
    const bool collect = (m_scanFlags & SCAN_INFO_MASK) != 0;
    uint8_t input[8] = {};
    m_scanAdding = true;
    for (;;) {
        ret = 0;
        st = m_volume->IoControl(159, input, sizeof input, buffer.Get(), kPage, &ret);
        if (st != api::OK) {
            st = API_ERR(m_log, st);
            break;
        }
        if (ret < 8 || ret > kPage) {
            st = API_ERR(m_log, api::ERR_INVALIDARG);
            break;
        }
        const uint8_t* page = static_cast<const uint8_t*>(buffer.Get());
        // Entries start after the 8-byte header, each with 60 fixed bytes and then its name. The
        // status is part of the condition because some errors below are set without a break.
        for (uint64_t at = 8; at + 60 <= ret && st == api::OK;) {
            const uint8_t* e = page + at;
            uint16_t length = 0, nameBytes = 0;
            std::memcpy(&length, e, 2);
            std::memcpy(&nameBytes, e + 2, 2);
            if (length == 0) break;
            // A name of 5 UTF-16 units has nameBytes 10 and so needs a length of at least 70.
            if (length < 60 || at + length > ret || 60u + nameBytes > length) {
                st = API_ERR(m_log, api::ERR_INVALIDARG);
                break;
            }
            at += length;
            uint32_t record = 0, parent = 0, attributes = 0, security = 0;
            uint64_t size = 0, times[4] = {};
            std::memcpy(&record, e + 4, 4);
            std::memcpy(&parent, e + 8, 4);
            std::memcpy(&attributes, e + 12, 4);
            std::memcpy(&size, e + 16, 8);
            std::memcpy(times, e + 24, 32);
            std::memcpy(&security, e + 56, 4);
            const bool dir = attributes & FA_DIRECTORY;
            // System records and what lies under them stay out of the tree. If record 11 is a
            // directory it goes on the list, so record 24 with parent 11 is skipped too, and
            // listed in turn if it is a directory. This catches only children read after their
            // parent; FixParentList deals with the others.
            if (record < FIRST_OBJECT || meta.Has(parent)) {
                if (m_log)
                    m_log->Print(api::LOG_D2, 10, "Skip meta id=0x%x attr=0x%04x: pid=0x%x [%d]%s %lld", record,
                                 attributes, parent, nameBytes / 2, "", static_cast<long long>(size));
                metaSize += size;
                // Record 5 stands for the root, as FixParentList shows; listing it would skip the
                // names directly below the root.
                if (dir && record != 5 && !addMeta(record)) st = API_ERR(m_log, api::ERR_NOMEMORY);
                continue;
            }
            // creation, modification, record change (access is not kept)
            ObjectInfo oi{record, dir ? 0 : size, times[0], times[1], times[2], attributes};
            FileLink* link = nullptr;
            st = AddObject(oi, api::ENC_UTF16, e + 60, nameBytes / 2, nullptr, parent, &link);
            if (st != api::OK) break;
            link->name->parent = parent;
            if (!collect || !link->info || link->info->nameCount != 1) continue;
            // Lends the value to CollectFileInfo through this field; it goes back to 0 once that
            // call returns.
            link->comparedId = security;
            uint64_t id = record;
            VORN::CFSObject* object = nullptr;
            st = m_fs->OpenById(&id, 0, nullptr, &object);
            if (st != api::OK) {
                st = API_ERR(m_log, st);
                break;
            }
            st = CollectFileInfo(object, link);
            const api::status_t closed = object->Flush(1);
            link->comparedId = 0;
            if (st == api::OK) st = closed;
            if (st != api::OK) st = API_ERR(m_log, st);
        }
        if (st != api::OK) break;
        uint32_t next = 0;
        std::memcpy(&next, page, 4);
        if (next == 0xFFFFFFFF) break;
        uint32_t cursor = 0;
        uint16_t word = 0, nextWord = 0;
        std::memcpy(&cursor, input, 4);
        std::memcpy(&word, input + 4, 2);
        std::memcpy(&nextWord, page + 4, 2);
        // Each answer must move on: one that stays would be asked again without end.
        if (next < cursor || (next == cursor && nextWord <= word)) {
            st = API_ERR_FMT(m_log, api::ERR_INVALIDARG, "flat scan stuck at 0x%x", cursor);
            break;
        }
        std::memcpy(input, page, 6);
        if (m_msg) {
            const uint64_t position = next;
            m_msg->SetPos(&position);
        }
        if (IsBreak()) {
            st = API_ERR(m_log, api::ERR_USERBREAK);
            break;
        }
    }
    m_scanAdding = false;
    // From here on errors stay in st instead of returning at once, so that the id list is still
    // freed.
    if (st == api::OK) {
        if (m_log) {
            m_log->Print(api::LOG_I, 4, "~ MetaSize 0x%llx", static_cast<unsigned long long>(metaSize));
            m_log->Print(api::LOG_I, 4, "FixParentList");
        }
        for (uint32_t b = 1; b <= m_names.GetCount() && st == api::OK; ++b) st = FixParentList(b, &meta);
        if (st != api::OK) st = API_ERR(m_log, st);
    }
    if (st == api::OK) {
        if (m_log) m_log->Print(api::LOG_I, 4, "FixSubdirLinks");
        st = FixSubdirLinks(nullptr, m_rootLink);
        if (st != api::OK) st = API_ERR(m_log, st);
    }
    if (meta.ids) m_mm->Free(meta.ids);
    return st;
}

// Hangs the names of one buffer in their parents' child lists, in buffer order. It can run only
// after the scan, when every parent has had its chance to be added. The Unix scan passes no list,
// so there a missing parent is always an error.
api::status_t UFileTree::FixParentList(uint32_t buffer, MetaList* meta) {
    const uint8_t* base = m_names.Get(buffer);
    if (!base) return api::OK;
    const auto* hdr = reinterpret_cast<const SBufferHeader*>(base);
    const uint64_t used = hdr->used;
    // Remembers the last lookup, a failed one included, so a run of names with the same parent
    // costs one GetFileInfo.
    uint64_t lastId = ~0ull;
    FileInfo* last = nullptr;
    for (uint64_t at = 0; at + sizeof(LinkName) <= used;) {
        auto* name = reinterpret_cast<LinkName*>(const_cast<uint8_t*>(base) + SBUFFER_HEADER + at);
        // A size of 0 would never move at, so it ends the buffer.
        if (name->size == 0) break;
        at += name->size;
        if (name->tag != FATR_NAME || !name->link) continue;
        auto* link = reinterpret_cast<FileLink*>(name->link);
        if (link == m_rootLink || !link->info || link->info->nameCount == 0) continue;
        const uint64_t pid = name->parent;
        FileInfo* parent;
        if (pid == lastId) {
            parent = last;
        } else {
            // Ids 0 and 5 both mean the root, whose info is a member of the tree and is not looked
            // up by id.
            parent = (pid == 0 || pid == 5) ? &m_rootInfo : GetFileInfo(pid);
            lastId = pid;
            last = parent;
        }
        if (!parent) {
            if (m_log)
                m_log->Print(api::LOG_W, 0, "Lost meta parent pid=0x%llx for id=0x%llx", static_cast<unsigned long long>(pid),
                             static_cast<unsigned long long>(link->info->id));
            // Say record 20 is read before its parent 30, and 30 lies under a system directory: 20
            // was added, but 30 was only listed. Such a name stays out of the child lists, and
            // with nameCount at 0 the object's other names are skipped by the test above. A parent
            // that is not listed either ends the scan with an error.
            if (!meta || !meta->Has(pid)) return API_ERR(m_log, api::ERR_INCONSISTENT);
            link->info->nameCount = 0;
            continue;
        }
        if (!parent->IsDir())
            return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "parent 0x%llx of 0x%llx is not a directory",
                               static_cast<unsigned long long>(pid), static_cast<unsigned long long>(link->info->id));
        AttrRecord* dl = parent->DirList();
        if (!dl) {
            dl = AddAttr(FATR_DIRLIST, 0);
            if (!dl) return API_ERR(m_log, api::ERR_NOMEMORY);
            parent->size = reinterpret_cast<uint64_t>(dl);
        }
        auto* d = reinterpret_cast<DirList*>(dl->Payload());
        name->next = nullptr;
        if (d->lastChild) d->lastChild->next = name;
        else d->firstChild = name;
        d->lastChild = name;
        // The field is about to change from an id to a pointer; clearing it keeps an id from being
        // taken for an address.
        name->parent = 0;
    }
    return api::OK;
}

namespace {
// A directory of the walk and its child to visit next.
struct DirFrame {
    FileLink* dir;
    LinkName* next;
};
// Null for a missing info, a missing list and an empty directory alike; the walks treat them all
// as nothing to visit.
LinkName* FirstChild(FileInfo* fi) {
    AttrRecord* dl = fi ? fi->DirList() : nullptr;
    return dl ? reinterpret_cast<DirList*>(dl->Payload())->firstChild : nullptr;
}
} // namespace

// Walks depth-first with its own stack, giving each name it reaches a pointer to its parent's
// name, and each directory the name that owns its child list. Children of the root get null. The
// child lists must be complete before it starts.
api::status_t UFileTree::FixSubdirLinks(LinkName* parentName, FileLink* dir) {
    if (!dir || !dir->info) return api::OK;
    WalkStack<DirFrame> stack(m_mm);
    LinkName* parentOfChildren = dir == m_rootLink ? nullptr : parentName;
    LinkName* n = FirstChild(dir->info);
    FileLink* at = dir;
    for (;;) {
        if (!n) {
            if (!stack.depth) break;
            const DirFrame f = stack.frames[--stack.depth];
            at = f.dir;
            n = f.next;
            parentOfChildren = at == m_rootLink ? nullptr : at->name;
            continue;
        }
        LinkName* name = n;
        n = n->next;
        name->parent = reinterpret_cast<uint64_t>(parentOfChildren);
        auto* child = reinterpret_cast<FileLink*>(name->link);
        if (!child || !child->info || !child->info->IsDir()) continue;
        AttrRecord* dl = child->info->DirList();
        // Even a directory without children needs a list, since the owning name is recorded in it.
        if (!dl) {
            dl = AddAttr(FATR_DIRLIST, 0);
            if (!dl) return API_ERR(m_log, api::ERR_NOMEMORY);
            child->info->size = reinterpret_cast<uint64_t>(dl);
        }
        auto* d = reinterpret_cast<DirList*>(dl->Payload());
        if (d->own) {
            // Reached before through another name: a directory hard link, or a
            // cycle. Its contents are linked once.
            if (m_log)
                m_log->Print(api::LOG_W, 0, "Subdir hard link id=0x%llx %.*s",
                             static_cast<unsigned long long>(child->info->id), static_cast<int>(name->length),
                             (name->flags & NAME_UTF16) ? "" : reinterpret_cast<const char*>(name->Chars()));
            continue;
        }
        // Claimed before the descent, so a cycle leading back here finds an owner and turns away.
        // If a directory hangs under both a and b, the name reached first owns its contents and
        // the second only gets its own parent pointer.
        d->own = name;
        d->reachedThrough = parentOfChildren;
        if (!stack.Push({at, n})) return API_ERR(m_log, api::ERR_NOMEMORY);
        at = child;
        parentOfChildren = name;
        n = d->firstChild;
    }
    return api::OK;
}

// Fills in parent names below dir where they are still zero. parentName must be given unless dir
// is the root, because the push below finds the directory's link through it.
api::status_t UFileTree::SetParentNames(LinkName* parentName, FileInfo* dir, bool rekey) {
    if (!dir) return api::OK;
    WalkStack<DirFrame> stack(m_mm);
    LinkName* pName = parentName;
    FileInfo* pInfo = dir;
    LinkName* n = FirstChild(dir);
    for (;;) {
        if (!n) {
            if (!stack.depth) break;
            const DirFrame f = stack.frames[--stack.depth];
            pInfo = f.dir->info;
            pName = f.dir == m_rootLink ? nullptr : f.dir->name;
            n = f.next;
            continue;
        }
        LinkName* name = n;
        n = n->next;
        auto* child = reinterpret_cast<FileLink*>(name->link);
        // A name that has its parent is passed over together with its subtree, so new names deeper
        // down need a call that starts at their own directory. Names directly below the root keep
        // 0 and are visited again each time the walk starts there.
        if (name->parent) continue;
        name->parent = reinterpret_cast<uint64_t>(pName);
        if (rekey && child) {
            // Set before ReinsertByName, so the reinsertion sees the new parent id.
            child->parentId = pInfo == &m_rootInfo ? m_rootInfo.id : pInfo->id;
            ReinsertByName(child);
        }
        if (!child || !child->info || !child->info->IsDir()) continue;
        AttrRecord* dl = child->info->DirList();
        if (!dl || reinterpret_cast<DirList*>(dl->Payload())->own != name) continue; // read through its first name only
        if (!stack.Push({pInfo == &m_rootInfo ? m_rootLink : reinterpret_cast<FileLink*>(pName->link), n}))
            return API_ERR(m_log, api::ERR_NOMEMORY);
        pInfo = child->info;
        pName = name;
        n = reinterpret_cast<DirList*>(dl->Payload())->firstChild;
    }
    return api::OK;
}

} // namespace ite
