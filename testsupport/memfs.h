// A small in-memory file system for the tests of the object model and the
// volume API. The tree lives in a MemTree owned by the test; a MemDevice
// carries a magic text (what Init recognises) and the tree to mount.
#pragma once
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "api/rwblock.h"
#include "fslib/fsobject.h"

namespace memfs {

// Keeps a directory tree in memory and serves it through the library's file system, directory,
// file and enumerator classes. MemFs::Init compares the magic on the first device, then opens the
// root of the tree that a MemDevice carries; from there a MemDir turns names into nodes and hands
// out MemDir and MemFile objects. These hold raw node pointers and change the nodes directly, so a
// test sees the effect in the tree at once, and the tree must outlive them. Fault switches and
// counters sit in the tree and in the global g_stats.
struct Node {
    std::string name;
    bool dir = false;
    uint64_t id = 0;
    // Never holds the directory bit when set through ApplyInfo, which masks it out; FillFacts
    // derives that bit from dir.
    uint32_t attributes = 0;
    uint64_t times[3] = {}; // creation, access, write
    std::vector<uint8_t> data;
    // Not owning; null for the root. Add and Rename keep it in step with the map that holds the
    // node.
    Node* parent = nullptr;
    // Keyed by the child's own name, so a rename must change both. Lookups are exact byte matches,
    // and the key order is the enumeration order.
    std::map<std::string, std::unique_ptr<Node>> children;

    // The declared destructor suppresses the implicit moves, so they are asked for by name; the
    // owned children rule out copying.
    Node() = default;
    Node(Node&&) = default;
    Node& operator=(Node&&) = default;
    // Deep trees (the scan tests build thousands of levels) are torn down
    // level by level, not by one nested destructor call per level.
    ~Node() {
        // Holds every node still to be destroyed. Each one gives up its children to this list
        // before it dies, so its own destructor finds an empty map and the recursion stays one
        // level deep.
        std::vector<std::unique_ptr<Node>> pending;
        for (auto& entry : children) pending.push_back(std::move(entry.second));
        children.clear();
        while (!pending.empty()) {
            std::unique_ptr<Node> n = std::move(pending.back());
            // Has to come before the children are pushed, or it would drop one of them instead of
            // the slot just emptied.
            pending.pop_back();
            for (auto& entry : n->children) pending.push_back(std::move(entry.second));
            n->children.clear();
        }
    }
};

// The root is a plain member with an empty name and takes id 1; lastId starts there too, so the
// first added node gets 2 and ids are not reused.
struct MemTree {
    MemTree() {
        root.dir = true;
        root.id = 1;
    }
    // An entry of the same name would be replaced and its node destroyed, so AddPath, CreateDir
    // and CreateFile look the name up first. The returned pointer stays good while the map
    // changes, as the map owns the node through a pointer.
    Node* Add(Node* parent, const std::string& name, bool dir) {
        auto n = std::make_unique<Node>();
        n->name = name;
        n->dir = dir;
        n->id = ++lastId;
        n->parent = parent;
        Node* raw = n.get();
        parent->children[name] = std::move(n);
        return raw;
    }
    // Adds every component of "a/b/c" as directories, the last one as a file when file is set.
    Node* AddPath(const std::string& path, bool file = false) {
        Node* at = &root;
        size_t pos = 0;
        // For "a/b" (size 3) the turns are pos 0 with "a", then pos 2 with "b", and pos 4 ends the
        // loop. An empty path, or a slash at either end, yields an empty component and so a node
        // with an empty name.
        while (pos <= path.size()) {
            size_t slash = path.find('/', pos);
            if (slash == std::string::npos) slash = path.size();
            const std::string part = path.substr(pos, slash - pos);
            const bool last = slash == path.size();
            auto it = at->children.find(part);
            // A component that exists is reused whatever its kind; the file flag matters only for
            // a last component created here.
            at = it != at->children.end() ? it->second.get() : Add(at, part, !(last && file));
            pos = slash + 1;
        }
        return at;
    }
    Node root;
    uint64_t lastId = 1;
    bool dotEntries = true;   // enumerations start with "." and ".."
    bool detachUnlinked = false;   // Unlink lets go of the open object it is given
    bool failAfterDetach = false;  // with it: Unlink lets go, then fails, the entry left
    std::vector<std::unique_ptr<Node>> removed; // unlinked nodes stay valid for open objects
};

// The whole device is 16 bytes: the magic text padded with zeros. The tree travels beside it as a
// pointer, not as device content.
class MemDevice final : public api::CRWBlockA {
public:
    // Copies at most 15 characters, so the last byte keeps its initial zero and the text stays
    // terminated.
    MemDevice(const char* magic, MemTree* tree) : m_tree(tree) { std::strncpy(m_magic, magic, sizeof(m_magic) - 1); }
    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return 512; }
    uint64_t GetSize() override { return sizeof(m_magic); }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t) override {
        // A read reaching past the 16 bytes fails as a whole; nothing is copied in part.
        if (!offset || *offset + length > sizeof(m_magic)) return api::ERR_READ;
        std::memcpy(buffer, m_magic + *offset, length);
        return api::OK;
    }
    void Release() override {}
    MemTree* Tree() const { return m_tree; }

private:
    char m_magic[16] = {};
    MemTree* m_tree;
};

// Counters and switches the tests look at.
struct Stats {
    int factoryCalls = 0;
    int fsFlushCalls = 0;
    api::ILog* lastFactoryLog = nullptr;
    // Closes of files and directories; the failClose-th one (from 1) fails.
    int closes = 0;
    // Zero turns the failure off, because the counter is raised before it is compared and so
    // starts at 1.
    int failClose = 0;
    // With failClose 2 the first close succeeds, the second returns ERR_WRITE and the third
    // succeeds again.
    api::status_t Close() { return ++closes == failClose ? api::ERR_WRITE : api::OK; }
    // Size changes of files; the failSize-th one (from 1) fails.
    int sizes = 0;
    int failSize = 0;
};
// One instance for the whole test program, and nothing here resets it, so counts carry over from
// test to test unless a test clears them.
inline Stats g_stats;

class MemFs;

// Only the low five bits of encoding choose the encoding. The buffer allows four UTF-8 bytes per
// unit of length and is then cut to what Convert reports. A failed conversion gives an empty
// string, which callers go on to use as the name.
inline std::string Utf8Of(api::IStringManager* sm, uint8_t encoding, const void* name, uint64_t length) {
    if ((encoding & 0x1F) == api::ENC_UTF8) return std::string(static_cast<const char*>(name), length);
    std::string out(4 * length + 1, '\0');
    uint64_t n = 0;
    if (sm->Convert(encoding & 0x1F, name, length, api::ENC_UTF8, out.data(), out.size(), &n) != api::OK) return {};
    out.resize(n);
    return out;
}

// The node's facts besides its name.
inline void FillFacts(const Node* n, VORN::FSObjectInfo* info) {
    info->id = n->id;
    info->attributes = n->attributes | (n->dir ? VORN::FS_ATTR_DIRECTORY : 0);
    info->dataSize = n->data.size();
    info->creationTime = n->times[0];
    info->accessTime = n->times[1];
    info->writeTime = n->times[2];
}

// Describes a node by name alone, without an open object. The length leaves out the terminating
// zero, but the copy includes it, so info needs room for one byte more than the name.
inline void FillInfo(const Node* n, VORN::FSObjectInfo* info) {
    FillFacts(n, info);
    info->longNameEncoding = api::ENC_UTF8;
    info->longNameLength = static_cast<uint16_t>(n->name.size());
    std::memcpy(info->LongNameBytes(), n->name.c_str(), n->name.size() + 1);
}

// An open object answers its names as the library keeps them, and the node's facts.
inline api::status_t ObjectInfo(VORN::CFSObject* object, const Node* n, VORN::FSObjectInfo* info) {
    // The qualified call goes straight to the base version. A plain virtual call would land in the
    // GetInfo override that called this function and recurse without end.
    const api::status_t st = object->VORN::CFSObject::GetInfo(info);
    if (st == api::OK) FillFacts(n, info);
    return st;
}

// Only the fields whose bit is set in present are taken; the others keep their values. The
// directory bit is dropped, so a caller cannot change a node's kind through its attributes.
inline void ApplyInfo(Node* n, const VORN::FSObjectInfo* info, uint32_t present) {
    if (present & VORN::FS_SET_ATTRIBUTES) n->attributes = info->attributes & ~VORN::FS_ATTR_DIRECTORY;
    if (present & VORN::FS_SET_CREATETIME) n->times[0] = info->creationTime;
    if (present & VORN::FS_SET_ACCESSTIME) n->times[1] = info->accessTime;
    if (present & VORN::FS_SET_WRITETIME) n->times[2] = info->writeTime;
}

// A view of its node with no data of its own: writes and size changes reach the node at once,
// which leaves Flush nothing to store.
class MemFile final : public VORN::CFile {
public:
    MemFile(api::IMemoryManager* mm, Node* node, VORN::CDir* parent) : CFile(mm), m_node(node) {
        (void)Init(parent, api::ENC_UTF8, node->name.c_str(), VORN::FS_KIND_FILE, node->name.size(), 0, nullptr, 0);
    }
    ~MemFile() = default;
    void Destroy() override { Delete(this); }
    api::status_t GetInfo(VORN::FSObjectInfo* info) override { return ObjectInfo(this, m_node, info); }
    api::status_t SetObjInfo(const VORN::FSObjectInfo* info, uint32_t present) override {
        ApplyInfo(m_node, info, present);
        return api::OK;
    }
    uint64_t GetId() override { return m_node->id; }
    // A nonzero release closes the file. The object is destroyed even when the returned status is
    // the simulated failure, so the caller must not use it again.
    api::status_t Flush(uint32_t release) override {
        if (!release) return api::OK;
        Destroy();
        // Reads only the global counters, since the members are gone after Destroy.
        return g_stats.Close();
    }
    api::status_t GetSize(uint64_t* dataSize, uint64_t* allocated, uint64_t* valid) override {
        // Each output is optional, and all three get the same figure because a node has no
        // separate allocated or valid length.
        for (uint64_t* p : {dataSize, allocated, valid})
            if (p) *p = m_node->data.size();
        return api::OK;
    }
    api::status_t SetSize(const uint64_t* dataSize, const uint64_t*, const uint64_t*) override {
        if (!dataSize) return api::ERR_INVALIDARG;
        // The failing call is counted too and leaves the data as it was. Growth through Write does
        // not pass here and is not counted.
        if (++g_stats.sizes == g_stats.failSize) return api::ERR_WRITE;
        m_node->data.resize(*dataSize);
        return api::OK;
    }
    api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) override {
        const uint64_t size = m_node->data.size();
        // With 10 bytes of data, offset 8 and length 5 give 2; an offset at or past the end gives
        // 0, which still returns OK.
        const uint64_t n = *offset >= size ? 0 : std::min(length, size - *offset);
        if (n) std::memcpy(buffer, m_node->data.data() + *offset, n);
        *transferred = n;
        return api::OK;
    }
    api::status_t Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) override {
        // A write past the end fills the gap with zeros: 4 bytes of data and 2 written at offset
        // 10 make 12, with bytes 4 to 9 zero.
        if (*offset + length > m_node->data.size()) m_node->data.resize(*offset + length);
        std::memcpy(m_node->data.data() + *offset, buffer, length);
        *transferred = length;
        return api::OK;
    }
    Node* GetNode() const { return m_node; }

private:
    Node* m_node;
};

// Holds nothing but a position. The directory passed to FindNext decides what is listed, and it
// moves the position through the reference from Position.
class MemEnum final : public VORN::CEntryNumerator {
public:
    explicit MemEnum(api::IMemoryManager* mm) : CEntryNumerator(mm) {}
    ~MemEnum() = default;
    void Destroy() override { Delete(this); }
    // Any value is accepted; one past the last entry just makes FindNext report the end.
    api::status_t SetPosition(const uint64_t* position) override {
        m_position = *position;
        return api::OK;
    }
    uint64_t& Position() { return m_position; }
};

class MemDir final : public VORN::CDir {
public:
    MemDir(api::IMemoryManager* mm, MemTree* tree, Node* node, VORN::CDir* parent, api::IStringManager* sm)
        : CDir(mm), m_tree(tree), m_node(node), m_sm(sm) {
        (void)Init(parent, api::ENC_UTF8, node->name.c_str(), VORN::FS_KIND_DIR, node->name.size(), 0, nullptr, 0);
    }
    ~MemDir() = default;
    void Destroy() override { Delete(this); }
    api::status_t GetInfo(VORN::FSObjectInfo* info) override { return ObjectInfo(this, m_node, info); }
    api::status_t SetObjInfo(const VORN::FSObjectInfo* info, uint32_t present) override {
        ApplyInfo(m_node, info, present);
        return api::OK;
    }
    uint64_t GetId() override { return m_node->id; }
    api::status_t Flush(uint32_t release) override {
        if (!release) return api::OK;
        Destroy();
        return g_stats.Close();
    }

    // Null when there is no such entry. Files and directories share one map, so callers check the
    // kind themselves.
    Node* Child(uint8_t encoding, const void* name, uint64_t length) {
        auto it = m_node->children.find(Utf8Of(m_sm, encoding, name, length));
        return it == m_node->children.end() ? nullptr : it->second.get();
    }

    api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, VORN::CDir** out) override {
        Node* n = Child(encoding, name, length);
        if (!n || !n->dir) return api::ERR_NOFILEEXISTS;
        // A directory that is already open is handed out again instead of getting a second object.
        // The last argument is 1 for directories and 0 for files, which the cast below relies on.
        if (auto* open = FindOpenChild(m_sm, encoding, name, length, 1)) {
            *out = static_cast<VORN::CDir*>(open);
            return api::OK;
        }
        *out = New<MemDir>(m_memMgr, m_tree, n, this, m_sm);
        return *out ? api::OK : api::ERR_NOMEMORY;
    }
    api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, VORN::CFile** out) override {
        Node* n = Child(encoding, name, length);
        if (!n || n->dir) return api::ERR_NOFILEEXISTS;
        if (auto* open = FindOpenChild(m_sm, encoding, name, length, 0)) {
            *out = static_cast<VORN::CFile*>(open);
            return api::OK;
        }
        *out = New<MemFile>(m_memMgr, n, this);
        return *out ? api::OK : api::ERR_NOMEMORY;
    }
    api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, VORN::CDir** out) override {
        // Refuses a name taken by either kind; without this check Add would destroy the existing
        // node under any object open on it.
        if (Child(encoding, name, length)) return api::ERR_ALREADYEXISTS;
        Node* n = m_tree->Add(m_node, Utf8Of(m_sm, encoding, name, length), true);
        *out = New<MemDir>(m_memMgr, m_tree, n, this, m_sm);
        return api::OK;
    }
    api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, VORN::CFile** out) override {
        if (Child(encoding, name, length)) return api::ERR_ALREADYEXISTS;
        m_tree->Add(m_node, Utf8Of(m_sm, encoding, name, length), false);
        *out = nullptr; // the caller opens it
        return api::OK;
    }
    api::status_t SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const VORN::FSObjectInfo* info,
                                uint32_t present) override {
        Node* n = Child(encoding, name, length);
        if (!n) return api::ERR_NOFILEEXISTS;
        // Changes the node itself, so an object already open on it reports the new facts as well.
        ApplyInfo(n, info, present);
        return api::OK;
    }
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, VORN::CFSObject* open) override {
        auto it = m_node->children.find(Utf8Of(m_sm, encoding, name, length));
        if (it == m_node->children.end()) return api::ERR_NOFILEEXISTS;
        if (it->second->dir && !it->second->children.empty()) return api::ERR_DIRNOTEMPTY;
        if (open && m_tree->detachUnlinked) {
            // Runs before the entry is removed, so that failAfterDetach can leave the entry in
            // place with its object already detached.
            open->MoveTo(nullptr);
            if (m_tree->failAfterDetach) return api::ERR_WRITE;
        }
        // The node moves to the removed list before its entry is erased; erasing first would free
        // it while an open object may still point to it.
        m_tree->removed.push_back(std::move(it->second));
        m_node->children.erase(it);
        return api::OK;
    }
    api::status_t OpenEnumerator(VORN::CEntryNumerator** out, uint64_t) override {
        *out = New<MemEnum>(m_memMgr);
        return *out ? api::OK : api::ERR_NOMEMORY;
    }
    api::status_t FindNext(VORN::CEntryNumerator* e, VORN::FSObjectInfo* info) override {
        // The cast requires an enumerator made by OpenEnumerator of this class.
        uint64_t& pos = static_cast<MemEnum*>(e)->Position();
        const uint64_t dots = m_tree->dotEntries ? 2 : 0;
        if (pos < dots) {
            const char* name = pos == 0 ? "." : "..";
            // The dot entries have no node behind them here, so their id, size and times read as
            // zero.
            std::memset(info, 0, sizeof(*info));
            info->attributes = VORN::FS_ATTR_DIRECTORY;
            info->longNameEncoding = api::ENC_UTF8;
            info->longNameLength = static_cast<uint16_t>(std::strlen(name));
            std::memcpy(info->LongNameBytes(), name, info->longNameLength + 1);
            ++pos;
            return api::OK;
        }
        // The position counts entries, so removing the entry just returned skips one:
        // the caller's next pass picks it up.
        uint64_t i = dots;
        // Counts from the first child on every call, as a stored map iterator would not survive a
        // removal. With dot entries and children a and b, positions 0 to 3 give ".", "..", a and
        // b, and position 4 gives the end.
        for (auto& [name, child] : m_node->children) {
            if (i++ == pos) {
                FillInfo(child.get(), info);
                ++pos;
                return api::OK;
            }
        }
        // The end of the listing uses the same status as a missing name and leaves the position
        // where it is.
        return api::ERR_NOFILEEXISTS;
    }
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, VORN::FSObjectInfo* info) override {
        Node* n = Child(encoding, name, length);
        if (!n) return api::ERR_NOFILEEXISTS;
        FillInfo(n, info);
        return api::OK;
    }
    api::status_t Rename(uint8_t encoding, const void* oldName, uint64_t oldLength, VORN::CFSObject* open,
                         VORN::CDir* newParent, const void* newName, uint64_t newLength) override {
        auto it = m_node->children.find(Utf8Of(m_sm, encoding, oldName, oldLength));
        if (it == m_node->children.end()) return api::ERR_NOFILEEXISTS;
        auto* target = static_cast<MemDir*>(newParent);
        const std::string to = Utf8Of(m_sm, encoding, newName, newLength);
        // Checked before anything changes. Renaming an entry to its present name in the same
        // directory is refused too, since it finds itself.
        if (target->m_node->children.count(to)) return api::ERR_ALREADYEXISTS;
        // Only ownership moves from map to map; the node keeps its address, so objects open on it
        // or below it stay valid.
        std::unique_ptr<Node> moving = std::move(it->second);
        m_node->children.erase(it);
        moving->name = to;
        moving->parent = target->m_node;
        target->m_node->children[to] = std::move(moving);
        // The open object keeps its own parent and name, which GetInfo answers from, so both are
        // brought in line with the node.
        if (open) {
            open->MoveTo(newParent);
            (void)open->SetLongName(api::ENC_UTF8, to.c_str(), to.size());
        }
        return api::OK;
    }
    Node* GetNode() const { return m_node; }

private:
    MemTree* m_tree;
    Node* m_node;
    api::IStringManager* m_sm;
};

class MemFs final : public VORN::CFileSystem {
public:
    MemFs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log, const char* magic,
          api::status_t failure)
        : CFileSystem(mm, sm, time, log), m_magic(magic), m_failure(failure) {}
    ~MemFs() = default;
    void Destroy() override { Delete(this); }

    api::status_t Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options, uint64_t* outFlags) override {
        if (outFlags) *outFlags = 0;
        if (!devices || count == 0) return api::ERR_INVALIDARG;
        char magic[8] = {};
        const uint64_t at = 0;
        if (devices[0]->ReadBytes(&at, magic, sizeof(magic), 0) != api::OK) return api::ERR_NOTRECOGNIZED;
        // Compares up to 8 bytes, which covers the seven characters and the zero that Factory
        // builds.
        if (std::strncmp(magic, m_magic, sizeof(magic)) != 0) return api::ERR_NOTRECOGNIZED;
        // The simulated failure comes after the magic matched, so it shows as a recognised volume
        // that fails to mount, not as an unknown one.
        if (m_failure) return m_failure;
        if (api::status_t st = StoreDevices(devices, count, options)) return st;
        // The tree can be reached only through a MemDevice; another device carrying the same magic
        // is turned away here.
        auto* device = dynamic_cast<MemDevice*>(devices[0]);
        if (!device) return api::ERR_NOTRECOGNIZED;
        // The null parent marks the root, and the directory works on the tree's own root node, not
        // on a copy.
        m_root = New<MemDir>(m_memMgr, device->Tree(), &device->Tree()->root, nullptr, m_strMgr);
        return m_root ? api::OK : api::ERR_NOMEMORY;
    }
    api::status_t Flush(uint32_t flag) override {
        ++g_stats.fsFlushCalls;
        return CFileSystem::Flush(flag);
    }
    // Fixed figures, 10 of 20 clusters of 4096 bytes free, whatever the tree holds. Every output
    // may be null.
    api::status_t GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* clusterSize, void*,
                                uint64_t, uint64_t* serialLength, uint8_t, void*, uint64_t, uint32_t* state,
                                uint32_t* sectorSize) override {
        if (freeClusters) *freeClusters = 10;
        if (totalClusters) *totalClusters = 20;
        if (clusterSize) *clusterSize = 4096;
        if (serialLength) *serialLength = 0;
        if (state) *state = 2;
        if (sectorSize) *sectorSize = 512;
        return api::OK;
    }
    api::status_t SetVolumeInfo(const void*, uint64_t, uint8_t, const void*, uint32_t) override { return api::OK; }
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* output, uint64_t outputSize,
                            uint64_t* returned) override {
        if (code != VORN::FSCTL_FS_TYPE) return api::ERR_NOTSUPPORTED;
        if (!output || outputSize < 8) return api::ERR_INVALIDARG;
        // Index 6 of the magic is the Kind given to Factory: 'A' reports FAT16, any other letter
        // EXT.
        const uint64_t type = m_magic[6] == 'A' ? VORN::FS_TYPE_FAT16 : VORN::FS_TYPE_EXT;
        std::memcpy(output, &type, 8);
        if (returned) *returned = 8;
        return api::OK;
    }
    const char* GetFsName() override { return m_magic; }

    // Root set up by hand for tests of the object model without a volume.
    void AttachRoot(MemTree* tree) { m_root = New<MemDir>(m_memMgr, tree, &tree->root, nullptr, m_strMgr); }

    // Each pair of Kind and Failure makes a separate function with its own static magic, so one
    // test can offer several file systems. A nonzero Failure is the status Init returns once the
    // magic matched.
    template <char Kind, uint32_t Failure = 0>
    static VORN::CFileSystem* Factory(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                      api::ILog* log) {
        ++g_stats.factoryCalls;
        g_stats.lastFactoryLog = log;
        static const char magic[8] = {'M', 'E', 'M', 'F', 'S', '-', Kind, 0};
        return New<MemFs>(mm, sm, time, log, magic, api::status_t(Failure));
    }

private:
    // Not copied, so the text must outlive the object; the one from Factory is static.
    const char* m_magic;
    api::status_t m_failure;
};

} // namespace memfs
