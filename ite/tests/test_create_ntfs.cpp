// What only an NTFS target keeps, against the test double reporting NTFS:
// the control codes that carry named streams, reparse data, security,
// compression and sparse state, and the extras of an existing directory.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "asksink.h"
#include "core/timemgr.h"
#include "fslib/volume.h"
#include "ite/creation.h"
#include "ite/filetree.h"
#include "job.h"
#include "memdisk.h"
#include "sinkjob.h"
#include "treefs.h"

namespace {

using ite::FileLink;

// One control request as the target received it. The tests check these by byte offset, so the
// offsets in the expectations describe the input buffer of each control code.
struct Call {
    uint64_t code;
    std::vector<uint8_t> in;
    // A value that would run past the end of the buffer comes back as zero instead of being read
    // out of bounds. The copy through memcpy lets an offset be unaligned.
    template <class T> T At(size_t at) const {
        T v{};
        if (at + sizeof v <= in.size()) std::memcpy(&v, in.data() + at, sizeof v);
        return v;
    }
};

// Widens each byte with a zero high byte, low byte first, so it suits plain ASCII names only. No
// terminator is added: "big" gives 6 bytes, and a caller that needs the terminator appends it.
std::vector<uint8_t> Utf16(const char* s) {
    std::vector<uint8_t> out;
    for (; *s; ++s) {
        out.push_back(static_cast<uint8_t>(*s));
        out.push_back(0);
    }
    return out;
}

// Holds a source tree with its root and installs a control hook that logs requests. The hook
// captures this object, so the job has to be alive during any build that reaches the hook.
struct NtfsJob : itetest::SinkJob {
    NtfsJob() {
        tree = ite::CreateUFileTree(&mm, reg);
        EXPECT_EQ(tree->Init(&source, nullptr, false), api::OK);
        // Clusters are 4096 bytes, which is what the run lengths and stream sizes in the tests are
        // worked out from.
        tree->SetGeometry(ite::FS_NTFS, 512, 4096, 1000, 0);
        EXPECT_EQ(tree->CreateRoot(5, &root), api::OK);
        itetest::g_treeFsControl = [this](uint64_t code, const void* in, uint64_t size, void*, uint64_t, uint64_t*) {
            const auto* p = static_cast<const uint8_t*>(in);
            // The bytes are copied because the caller's buffer need not outlive the request. Every
            // code is answered with OK and the output arguments stay untouched.
            calls.push_back({code, std::vector<uint8_t>(p, p + size)});
            return api::OK;
        };
    }
    ~NtfsJob() {
        // A test may release the tree itself and clear the pointer, which keeps this from
        // releasing it twice.
        if (tree) tree->Release();
    }
    // A failed add is reported with the name but does not stop the test, so the returned link can
    // then be null.
    FileLink* Add(FileLink* parent, const char* name, uint64_t id, uint32_t attributes = 0, uint64_t size = 0) {
        ite::UFileTree::ObjectInfo oi{id, size, 100, 200, 300, attributes};
        FileLink* l = nullptr;
        EXPECT_EQ(tree->AddObject(oi, api::ENC_UTF8, name, std::strlen(name), parent, 0, &l), api::OK) << name;
        return l;
    }
    ite::AttrRecord* Record(FileLink* l, uint16_t tag, const std::vector<uint8_t>& payload) {
        ite::AttrRecord* r = tree->AddAttr(tag, payload.size());
        std::memcpy(r->Payload(), payload.data(), payload.size());
        // The record goes on the object's info, not on the link, and only once its payload is
        // filled.
        tree->AppendAttr(l->info, r);
        return r;
    }
    void Runs(FileLink* l, std::vector<ite::RunEntry> runs) {
        ASSERT_EQ(tree->AddRunList(l->info, ite::FATR_DATA_EXT, runs.data(), static_cast<uint32_t>(runs.size())), api::OK);
    }
    // Security descriptor 0x107 ("SDSD") for the object.
    void Secure(FileLink* l) {
        ite::AttrRecord* desc = tree->AddSecurity(0x107, 4, "SDSD");
        ASSERT_NE(desc, nullptr);
        ite::AttrRecord* r = tree->AddAttr(ite::FATR_SECURITY, 0);
        // The payload is the pointer to the descriptor, not its bytes, so the record depends on
        // the descriptor held by the tree.
        std::memcpy(r->Payload(), &desc, sizeof desc);
        tree->AppendAttr(l->info, r);
    }
    // Keeps the order in which requests arrived, which the indexes in the tests rely on. The
    // pointers lead into the log and go stale when it grows, so ask only after the build.
    std::vector<const Call*> Calls(uint64_t code) const {
        std::vector<const Call*> out;
        for (const Call& c : calls)
            if (c.code == code) out.push_back(&c);
        return out;
    }
    itetest::MemDisk source{1 << 20};
    ite::UFileTree* tree = nullptr;
    FileLink* root = nullptr;
    std::vector<Call> calls;
};

// Appends the raw bytes without padding. Callers name the type because a bare 0 would be deduced
// as int and take four bytes instead of two.
template <class T> void Append(std::vector<uint8_t>& v, T x) {
    const auto* p = reinterpret_cast<const uint8_t*>(&x);
    v.insert(v.end(), p, p + sizeof x);
}

// A named data stream kept in the tree with its bytes.
std::vector<uint8_t> StreamRes(const char* name, const std::string& data) {
    // Data size, stream type, a zero field and the name length make 12 bytes, then come the
    // terminated name and the data. For "one" and "hello" that is 12 + 8 + 5 = 25 bytes.
    std::vector<uint8_t> p;
    Append<uint32_t>(p, static_cast<uint32_t>(data.size()));
    Append<uint32_t>(p, 128);
    Append<uint16_t>(p, 0);
    Append<uint16_t>(p, static_cast<uint16_t>(std::strlen(name) + 1)); // units with the terminator
    for (uint8_t b : Utf16(name)) p.push_back(b);
    Append<uint16_t>(p, 0);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

TEST(CreateNtfs, StreamsReparseSecurityCompressionAndSparseStateReachTheTarget) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_NTFS);
    memfs::MemTree files;
    memfs::Node* old = files.Add(&files.root, "edir", true);
    old->attributes = ite::FA_LINK; // a reparse point the source directory no longer is
    itetest::TreeDevice device("TREEFS", &files);
    NtfsJob job;

    // A resident named stream and a large one left to the copy list.
    FileLink* ads = job.Add(job.root, "ads", 10);
    {
        job.Record(ads, ite::FATR_STM_RES, StreamRes("one", "hello"));
        std::vector<uint8_t> e;
        // The size takes eight bytes here, against four in a resident record. The name length of 4
        // counts "big" and its terminator.
        Append<uint64_t>(e, 8192);
        Append<uint32_t>(e, 128);
        Append<uint16_t>(e, 0);
        Append<uint16_t>(e, 4);
        for (uint8_t b : Utf16("big")) e.push_back(b);
        Append<uint16_t>(e, 0);
        Append<uint32_t>(e, 1);
        Append<uint32_t>(e, 30);
        Append<uint32_t>(e, 2);
        job.Record(ads, ite::FATR_STM_EXT, e);
    }
    // Reparse data on a file, a security descriptor on another.
    FileLink* rp = job.Add(job.root, "junction", 11, ite::FA_LINK);
    // The first four bytes hold the length of the data. Only "RPRP" is expected in the write
    // further down.
    job.Record(rp, ite::FATR_RPOINT, {4, 0, 0, 0, 'R', 'P', 'R', 'P'});
    job.Secure(job.Add(job.root, "secure", 12));
    // A compressed folder, a compressed file of the same cluster size and a sparse file.
    FileLink* cdir = job.Add(job.root, "cdir", 13, ite::FA_DIRECTORY);
    cdir->info->state |= ite::FST_COMPRESSED;
    // Gives the compressed folder a child, so there are contents to create before the folder's own
    // compression is set.
    job.Add(cdir, "inside", 14);
    FileLink* comp = job.Add(job.root, "comp", 15, ite::FA_COMPRESSED, 20000);
    comp->info->state |= ite::FST_COMPRESSED;
    // 20000 bytes need five clusters of 4096: two stored and three sparse.
    job.Runs(comp, {{40, 2}, {ite::SPARSE_RUN, 3}});
    FileLink* sparse = job.Add(job.root, "sparse", 16, 0, 8192);
    sparse->info->state |= ite::FST_SPARSE;
    job.Runs(sparse, {{ite::SPARSE_RUN, 1}, {50, 1}});
    // A folder the target has already, as a reparse point.
    job.Add(job.root, "edir", 17, ite::FA_DIRECTORY);

    ASSERT_EQ(job.tree->BuildTargetTree(&device, ite::CF_NO_COPY_LIST, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK)
        << job.Log();

    // Streams: each created; the small one written, the large one only sized.
    const auto creates = job.Calls(ite::NTCTL_CREATE_STREAM);
    ASSERT_EQ(creates.size(), 3u); // two streams and the reparse data
    EXPECT_EQ(creates[0]->At<uint32_t>(16), 128u);
    // The name length is in bytes and leaves out the terminator: three characters make 6.
    EXPECT_EQ(creates[0]->At<uint16_t>(20), 6u);
    EXPECT_EQ(std::vector<uint8_t>(creates[0]->in.begin() + 28, creates[0]->in.end()), Utf16("one"));
    const auto writes = job.Calls(ite::NTCTL_WRITE_STREAM);
    // One write carries "hello" and the other the reparse data; the large stream gets none.
    ASSERT_EQ(writes.size(), 2u);
    const uint16_t at = writes[0]->At<uint16_t>(30);
    EXPECT_EQ(at, 48u); // 36 + 6 rounded up to 8
    EXPECT_EQ(std::string(writes[0]->in.begin() + at, writes[0]->in.end()), "hello");
    const auto sizes = job.Calls(ite::NTCTL_SET_STREAM_SIZE);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0]->At<uint64_t>(16), 8192u);
    EXPECT_EQ(std::vector<uint8_t>(sizes[0]->in.begin() + 44, sizes[0]->in.end()), Utf16("big"));
    // Reparse data as attribute 0xC0 without a name.
    EXPECT_EQ(creates[2]->At<uint32_t>(16), ite::STREAM_TYPE_REPARSE);
    EXPECT_EQ(creates[2]->At<uint16_t>(20), 0u);
    EXPECT_EQ(std::string(writes[1]->in.begin() + writes[1]->At<uint16_t>(30), writes[1]->in.end()), "RPRP");
    EXPECT_TRUE(files.root.children.count("junction"));
    // The security descriptor with its id.
    const auto security = job.Calls(ite::NTCTL_SET_SECURITY);
    ASSERT_EQ(security.size(), 1u);
    EXPECT_EQ(security[0]->At<uint32_t>(16), 0x107u);
    EXPECT_EQ(security[0]->At<uint32_t>(20), 4u);
    EXPECT_EQ(std::string(security[0]->in.begin() + 24, security[0]->in.end()), "SDSD");
    // Compression: the file, then the folder after its contents.
    const auto compress = job.Calls(ite::NTCTL_SET_COMPRESSION);
    ASSERT_EQ(compress.size(), 2u);
    EXPECT_EQ(compress[0]->At<uint32_t>(16), 1u);
    EXPECT_EQ(compress[1]->At<uint32_t>(16), 1u);
    // The leading eight bytes differ, so the two requests went to different objects and not twice
    // to one.
    EXPECT_NE(compress[0]->At<uint64_t>(0), compress[1]->At<uint64_t>(0));
    EXPECT_EQ(job.tree->GetFileInfo(15)->state & ite::FST_UNCOMPRESS, 0);
    // "comp" has a sparse run too, so a count of one shows that such a run alone does not bring
    // this request.
    EXPECT_EQ(job.Calls(ite::NTCTL_SET_SPARSE).size(), 1u);
    // The existing folder loses its reparse data.
    const auto deletes = job.Calls(ite::NTCTL_DELETE_STREAM);
    // Only "edir" had a reparse point on the target that its source lacks; "junction" keeps its
    // own.
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]->At<uint32_t>(16), ite::STREAM_TYPE_REPARSE);
    EXPECT_TRUE(job.HasLine("delete SymLink ReparsePoint"));
}

TEST(CreateNtfs, SecurityLeftOutIsToldWhenTheTreeGoesAndFailuresOfTheTargetCount) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_NTFS);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    {
        NtfsJob job;
        job.Secure(job.Add(job.root, "secure", 12));
        const uint64_t flags = ite::CF_NO_COPY_LIST | ite::CF_NO_SECURITY | ite::CF_WARN_NO_SECURITY;
        ASSERT_EQ(job.tree->BuildTargetTree(&device, flags, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK);
        EXPECT_TRUE(job.Calls(ite::NTCTL_SET_SECURITY).empty());
        // The message is expected when the tree is released, so the release happens here while the
        // job's sink can still be examined.
        job.tree->Release();
        job.tree = nullptr;
        ASSERT_EQ(job.sink.asked.size(), 1u);
        EXPECT_NE(job.sink.asked[0].find("security attributes"), std::string::npos);
    }
    // A target that refuses the descriptor fails the run, unless it is a live volume.
    for (const uint64_t mounted : {uint64_t{0}, ite::CF_TARGET_MOUNTED}) {
        // A fresh target for each pass, so "secure" found at the end was made by this pass.
        memfs::MemTree again;
        itetest::TreeDevice second("TREEFS", &again);
        NtfsJob job;
        // Set after the job is constructed, since its constructor installs the logging hook and
        // would replace this one.
        itetest::g_treeFsControl = [](uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) {
            return api::ERR_ACCESSDENIED;
        };
        job.Secure(job.Add(job.root, "secure", 12));
        const api::status_t st =
            job.tree->BuildTargetTree(&second, ite::CF_NO_COPY_LIST | mounted, api::ENC_UTF8, nullptr, nullptr, nullptr);
        EXPECT_EQ(st, mounted ? api::OK : api::ERR_ACCESSDENIED);
        // Holds in both passes: a refused descriptor leaves the created file in place even when
        // the run fails.
        EXPECT_TRUE(again.root.children.count("secure"));
    }
}

TEST(CreateNtfs, AnObjectWithoutDataIsRemovedAndTheRunGoesOn) {
    itetest::TreeFsInstalled installed(VORN::FS_TYPE_NTFS);
    memfs::MemTree files;
    itetest::TreeDevice device("TREEFS", &files);
    NtfsJob job;
    // Only the creation of a stream fails, so "b-next", which has no streams, is unaffected.
    itetest::g_treeFsControl = [](uint64_t code, const void*, uint64_t, void*, uint64_t, uint64_t*) {
        return code == ite::NTCTL_CREATE_STREAM ? api::ERR_FILENODATA : api::OK;
    };
    FileLink* ads = job.Add(job.root, "a-ads", 10);
    job.Record(ads, ite::FATR_STM_RES, StreamRes("s", "x"));
    job.Add(job.root, "b-next", 11);
    ASSERT_EQ(job.tree->BuildTargetTree(&device, ite::CF_NO_COPY_LIST, api::ENC_UTF8, nullptr, nullptr, nullptr), api::OK)
        << job.Log();
    EXPECT_FALSE(files.root.children.count("a-ads"));
    EXPECT_TRUE(files.root.children.count("b-next"));
    // 0xa is the id 10 given to "a-ads", so the log tells which object was dropped although the
    // build returns OK.
    EXPECT_TRUE(job.HasLine("CreateObject ERR_FILENODATA 0xa"));
}

} // namespace
