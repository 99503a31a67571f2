// The checkers' tree pass: over a model tree behind the directory interface
// (counts, depth without recursion, "." and "..", link cycles, each kind of
// failure, every object closed and every byte given back) and over FAT
// volumes that mkfs.fat and mtools filled, whose figures it must match.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fat_test_util.h"
#include "fslib/treecheck.h"
#include "unix_test_doubles.h"

namespace {

using namespace VORN;

// The model: node 0 is the root; a directory lists its children by index.
struct Model {
    struct Node {
        std::string name;
        bool dir;
        uint64_t id;
        uint64_t allocated;
        std::vector<size_t> children;
    };
    std::vector<Node> nodes{{"", true, 1, 0, {}}};
    size_t Add(size_t parent, const std::string& name, bool dir, uint64_t allocated) {
        nodes.push_back({name, dir, 100 + nodes.size(), allocated, {}});
        nodes[parent].children.push_back(nodes.size() - 1);
        return nodes.size() - 1;
    }
    // Failure points, by node index (SIZE_MAX: none).
    size_t failEnumerate = SIZE_MAX, failNext = SIZE_MAX, failOpen = SIZE_MAX, failInfo = SIZE_MAX;
    bool dots = true;   // each directory but the root lists "." and ".." first
    int open = 0;       // objects open but the root
    int enumerators = 0;
};

class ModelEntries final : public CEntryNumerator {
public:
    ModelEntries(api::IMemoryManager* mm, Model* model) : CEntryNumerator(mm), m_model(model) { ++model->enumerators; }
    ~ModelEntries() { --m_model->enumerators; }
    void Destroy() override { Delete(this); }
    api::status_t SetPosition(const uint64_t* position) override {
        m_position = *position;
        return api::OK;
    }
    uint64_t& Position() { return m_position; }

private:
    Model* m_model;
};

class ModelFile final : public CFile {
public:
    ModelFile(api::IMemoryManager* mm, Model* model, size_t node) : CFile(mm), m_model(model), m_node(node) {
        ++model->open;
    }
    ~ModelFile() { --m_model->open; }
    void Destroy() override { Delete(this); }
    api::status_t GetInfo(FSObjectInfo* info) override {
        if (m_node == m_model->failInfo) return api::ERR_READ;
        info->allocatedSize = m_model->nodes[m_node].allocated;
        return api::OK;
    }
    api::status_t SetObjInfo(const FSObjectInfo*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    uint64_t GetId() override { return m_model->nodes[m_node].id; }
    api::status_t Flush(uint32_t release) override {
        if (release) Destroy();
        return api::OK;
    }
    api::status_t GetSize(uint64_t*, uint64_t*, uint64_t*) override { return api::OK; }
    api::status_t SetSize(const uint64_t*, const uint64_t*, const uint64_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Read(const uint64_t*, uint64_t*, void*, uint64_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Write(const uint64_t*, uint64_t*, const void*, uint64_t) override { return api::ERR_NOTSUPPORTED; }

private:
    Model* m_model;
    size_t m_node;
};

class ModelDir final : public CDir {
public:
    ModelDir(api::IMemoryManager* mm, Model* model, size_t node) : CDir(mm), m_model(model), m_node(node) {
        if (node) ++model->open;
    }
    ~ModelDir() {
        if (m_node) --m_model->open;
    }
    void Destroy() override { Delete(this); }
    api::status_t SetObjInfo(const FSObjectInfo*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    uint64_t GetId() override { return m_model->nodes[m_node].id; }
    api::status_t Flush(uint32_t release) override {
        if (release) Destroy();
        return api::OK;
    }
    api::status_t Unlink(uint8_t, const void*, uint64_t, CFSObject*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t) override {
        if (m_node == m_model->failEnumerate) return api::ERR_READ;
        *out = new (m_memMgr->Alloc(sizeof(ModelEntries), api::MEM_ZERO)) ModelEntries(m_memMgr, m_model);
        return api::OK;
    }
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override {
        uint64_t& at = static_cast<ModelEntries*>(enumerator)->Position();
        const Model::Node& self = m_model->nodes[m_node];
        const uint64_t dots = (m_model->dots && m_node) ? 2 : 0;
        if (m_node == m_model->failNext && at == dots) return api::ERR_MALFORMED;
        std::string name;
        bool dir = true;
        uint64_t allocated = 0;
        if (at < dots) {
            name = at == 0 ? "." : "..";
        } else if (at - dots < self.children.size()) {
            const Model::Node& child = m_model->nodes[self.children[at - dots]];
            name = child.name;
            dir = child.dir;
            allocated = child.allocated;
        } else {
            return api::ERR_NOFILEEXISTS;
        }
        ++at;
        std::memcpy(info->LongNameBytes(), name.data(), name.size());
        info->longNameLength = uint16_t(name.size());
        info->longNameEncoding = api::ENC_UTF8;
        info->attributes = dir ? FS_ATTR_DIRECTORY : 0;
        info->allocatedSize = allocated;
        return api::OK;
    }
    api::status_t GetObjectInfo(uint8_t, const void*, uint64_t, FSObjectInfo*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Rename(uint8_t, const void*, uint64_t, CFSObject*, CDir*, const void*, uint64_t) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t OpenDir(uint8_t, const void* name, uint64_t length, CDir** out) override {
        const size_t child = Find(name, length, true);
        if (child == SIZE_MAX) return api::ERR_NOFILEEXISTS;
        if (child == m_model->failOpen) return api::ERR_READ;
        *out = new (m_memMgr->Alloc(sizeof(ModelDir), api::MEM_ZERO)) ModelDir(m_memMgr, m_model, child);
        return api::OK;
    }
    api::status_t OpenFile(uint8_t, const void* name, uint64_t length, CFile** out) override {
        const size_t child = Find(name, length, false);
        if (child == SIZE_MAX) return api::ERR_NOFILEEXISTS;
        if (child == m_model->failOpen) return api::ERR_READ;
        *out = new (m_memMgr->Alloc(sizeof(ModelFile), api::MEM_ZERO)) ModelFile(m_memMgr, m_model, child);
        return api::OK;
    }

private:
    size_t Find(const void* name, uint64_t length, bool dir) const {
        const std::string wanted(static_cast<const char*>(name), length);
        for (size_t c : m_model->nodes[m_node].children)
            if (m_model->nodes[c].name == wanted && m_model->nodes[c].dir == dir) return c;
        return SIZE_MAX;
    }
    Model* m_model;
    size_t m_node;
};

class TreeCheck : public ::testing::Test {
protected:
    void TearDown() override {
        api::MemoryStats st{};
        ASSERT_EQ(mm.GetStats(&st), api::OK);
        EXPECT_EQ(st.currentBytes, 0u);
    }
    api::status_t Walk(Model& model, FsTreeCounts* counts) {
        ModelDir root(&mm, &model, 0);
        const api::status_t st = FsCheckTree(&root, &mm, nullptr, counts);
        EXPECT_EQ(model.open, 0) << "objects left open";
        EXPECT_EQ(model.enumerators, 0) << "enumerators left";
        return st;
    }
    // The root: a file, a directory holding a file and an empty directory.
    static Model Sample() {
        Model m;
        m.Add(0, "a.txt", false, 4096);
        const size_t sub = m.Add(0, "sub", true, 8192);
        m.Add(sub, "b.bin", false, 12288);
        m.Add(sub, "empty", true, 0);
        return m;
    }
    core::TMemMgr mm{nullptr, 0};
};

TEST_F(TreeCheck, CountsEveryObjectOnce) {
    for (bool dots : {true, false}) {
        Model m = Sample();
        m.dots = dots;
        FsTreeCounts counts;
        ASSERT_EQ(Walk(m, &counts), api::OK);
        EXPECT_EQ(counts.files, 2u);
        EXPECT_EQ(counts.directories, 2u);
        EXPECT_EQ(counts.bytes, 4096u + 8192u + 12288u);
    }
    Model empty;
    FsTreeCounts counts;
    ASSERT_EQ(Walk(empty, &counts), api::OK);
    EXPECT_EQ(counts.files + counts.directories + counts.bytes, 0u);
}

// A chain far deeper than any call stack would take.
TEST_F(TreeCheck, DeepChainNeedsNoRecursion) {
    Model m;
    size_t at = 0;
    constexpr size_t kDepth = 100000;
    for (size_t i = 0; i < kDepth; ++i) at = m.Add(at, "d", true, 1);
    m.Add(at, "leaf", false, 5);
    FsTreeCounts counts;
    ASSERT_EQ(Walk(m, &counts), api::OK);
    EXPECT_EQ(counts.directories, kDepth);
    EXPECT_EQ(counts.files, 1u);
    EXPECT_EQ(counts.bytes, kDepth + 5);
}

// A directory reached again through a link back to an ancestor ends the
// pass as inconsistent instead of looping.
TEST_F(TreeCheck, LinkCycleEndsThePass) {
    Model m = Sample();
    const size_t sub = 2;
    m.nodes[sub].children.push_back(sub);   // "sub" lists itself
    FsTreeCounts counts;
    EXPECT_EQ(Walk(m, &counts), api::ERR_INCONSISTENT);
    Model twice = Sample();
    twice.nodes[0].children.push_back(sub);   // two names of one directory id
    EXPECT_EQ(Walk(twice, &counts), api::ERR_INCONSISTENT);
}

// Hundreds of sibling directories, their ids falling, each with a file: all
// met once, a repeated id among them found however far apart; without
// memory at any one of the pass's own allocations the pass answers
// ERR_NOMEMORY with everything closed and every byte given back.
TEST_F(TreeCheck, WideTreeAndNoMemory) {
    constexpr size_t kWide = 300;
    Model m;
    for (size_t i = 0; i < kWide; ++i) {
        const size_t dir = m.Add(0, "d" + std::to_string(i), true, 0);
        m.nodes[dir].id = 1000000 - i;
        m.Add(dir, "f", false, 1);
    }
    FsTreeCounts counts;
    ASSERT_EQ(Walk(m, &counts), api::OK);
    EXPECT_EQ(counts.directories, kWide);
    EXPECT_EQ(counts.files, kWide);
    Model twice = m;
    twice.nodes[twice.nodes.size() - 2].children.push_back(twice.nodes[0].children.front());
    EXPECT_EQ(Walk(twice, &counts), api::ERR_INCONSISTENT);

    uint64_t total = 0;
    for (uint64_t failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        unixtest::FailingMemory memory;
        memory.failAt = failAt;
        ModelDir root(&mm, &m, 0);
        FsTreeCounts partial;
        const api::status_t st = FsCheckTree(&root, &memory, nullptr, &partial);
        EXPECT_EQ(m.open, 0);
        EXPECT_EQ(m.enumerators, 0);
        EXPECT_EQ(memory.live, 0);
        if (st == api::OK) {
            EXPECT_EQ(partial.directories, kWide);
            total = memory.allocations;
            break;
        }
        ASSERT_EQ(st, api::ERR_NOMEMORY);
    }
    // The visited ids take more than one allocation at this width.
    EXPECT_GT(total, 3u);
}

// Every kind of failure is answered as it came, with what was counted
// before it kept and everything opened closed again.
TEST_F(TreeCheck, FailuresAreAnsweredWithTheirStatus) {
    struct Case {
        const char* what;
        size_t Model::*point;
        size_t node;
        api::status_t answer;
        uint64_t files, directories;
    };
    const Case cases[] = {
        {"enumeration of the root", &Model::failEnumerate, 0, api::ERR_READ, 0, 0},
        {"enumeration of a subdirectory", &Model::failEnumerate, 2, api::ERR_READ, 1, 1},
        {"an entry of a subdirectory", &Model::failNext, 2, api::ERR_MALFORMED, 1, 1},
        {"open of a directory", &Model::failOpen, 2, api::ERR_READ, 1, 1},
        {"open of a nested file", &Model::failOpen, 3, api::ERR_READ, 2, 1},
        {"information of a file", &Model::failInfo, 1, api::ERR_READ, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Model m = Sample();
        m.*c.point = c.node;
        FsTreeCounts counts;
        EXPECT_EQ(Walk(m, &counts), c.answer);
        EXPECT_EQ(counts.files, c.files);
        EXPECT_EQ(counts.directories, c.directories);
    }
    EXPECT_EQ(FsCheckTree(nullptr, &mm, nullptr, nullptr), api::ERR_INVALIDARG);
}

// FAT volumes made and filled by mkfs.fat and mtools: the pass finds what
// the tools put there, through the library's own FAT directories.
// The directory visit: the start directory and each directory below it
// handed over once, before their entries; one passed over (descend false)
// has nothing below it walked, and a failing visit ends the walk with its
// status, every object closed.
TEST_F(TreeCheck, DirectoryVisitSeesEachDirectoryAndCanPassOne) {
    struct Visits {
        std::vector<uint64_t> ids;
        uint64_t skip = 0, fail = 0;
        std::vector<uint64_t> files;
    };
    auto visitDir = [](void* c, CDir* dir, bool* descend) -> api::status_t {
        auto* v = static_cast<Visits*>(c);
        v->ids.push_back(dir->GetId());
        if (dir->GetId() == v->fail) return api::ERR_READ;
        *descend = dir->GetId() != v->skip;
        return api::OK;
    };
    auto visitFile = [](void* c, CFile* file, const FSObjectInfo&) -> api::status_t {
        static_cast<Visits*>(c)->files.push_back(file->GetId());
        return api::OK;
    };
    Model m = Sample();
    const uint64_t sub = m.nodes[2].id, b = m.nodes[3].id, empty = m.nodes[4].id, a = m.nodes[1].id;
    struct Case {
        uint64_t skip, fail;
        api::status_t status;
        std::vector<uint64_t> dirs, files;
    };
    for (const Case& c : {Case{0, 0, api::OK, {1, sub, empty}, {a, b}}, Case{sub, 0, api::OK, {1, sub}, {a}},
                          Case{1, 0, api::OK, {1}, {}}, Case{0, sub, api::ERR_READ, {1, sub}, {a}}}) {
        SCOPED_TRACE(testing::Message() << "skip " << c.skip << " fail " << c.fail);
        Visits v;
        v.skip = c.skip;
        v.fail = c.fail;
        FsTreeCounts counts;
        ModelDir root(&mm, &m, 0);
        EXPECT_EQ(FsCheckTree(&root, &mm, nullptr, &counts, visitFile, &v, visitDir), c.status);
        EXPECT_EQ(m.open, 0);
        EXPECT_EQ(m.enumerators, 0);
        EXPECT_EQ(v.ids, c.dirs);
        EXPECT_EQ(v.files, c.files);
    }
}

TEST_F(TreeCheck, FindsWhatMtoolsWroteOnFat) {
    const std::string missing = fattest::ToolsMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (!testsupport::HaveTool("mmd")) GTEST_SKIP() << "mmd is not installed (mtools)";
    testsupport::TempDir dir;
    const std::string image = dir / "tree.img", host = dir / "data.bin";
    ASSERT_TRUE(fattest::MakeFat(image, 8 << 20, "-F 16 -s 2"));
    fattest::HostFile(host, 3000, 1);
    for (const char* d : {"/ONE", "/ONE/TWO", "/ONE/TWO/THREE", "/Long directory name", "/EMPTY"})
        ASSERT_EQ(testsupport::RunCommand("mmd -i " + testsupport::Quote(image) + " " + testsupport::Quote(std::string("::") + d)), 0);
    for (const char* f : {"/A.BIN", "/ONE/B.BIN", "/ONE/TWO/THREE/C.BIN", "/Long directory name/a longer file.bin"})
        ASSERT_TRUE(fattest::Mcopy(image, host, f));
    fattest::FatDevice dev(image);
    ASSERT_TRUE(dev.Ok());
    fattest::Mounted fat(&dev, &CreateFat16FileSystem);
    ASSERT_EQ(fat.status, api::OK);
    FsTreeCounts counts;
    ASSERT_EQ(FsCheckTree(fat.fs->GetRoot(), &fat.mm, nullptr, &counts), api::OK);
    EXPECT_EQ(counts.directories, 5u);
    EXPECT_EQ(counts.files, 4u);
    // Each file of 3000 bytes takes three clusters of 1024.
    EXPECT_EQ(counts.bytes % 1024, 0u);
    EXPECT_GE(counts.bytes, 4u * 3072);
    EXPECT_FALSE(fat.fs->GetRoot()->HasOpenChildren());
}

} // namespace
