// APFS control code 512: the flat inode scan, its batches at every output
// size, hard links, volume records, and agreement with the directory listings.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>
#include "apfs_test_fixture.h"

namespace {

using namespace VORN::apfs;
using apfstest::Apfs;
using apfstest::Container;
using apfstest::Entry;
using apfstest::U64s;
using Bytes = apfstest::Bytes;

struct Record {
    uint64_t id;
    uint64_t parent;
    uint32_t attributes;
    uint64_t size;
    uint64_t modified;
    std::string name;
    auto Tie() const { return std::tie(id, parent, attributes, size, modified, name); }
    bool operator==(const Record& o) const { return Tie() == o.Tie(); }
    bool operator<(const Record& o) const { return Tie() < o.Tie(); }
};

struct Scan {
    std::vector<Record> records;
    std::vector<uint64_t> cursors; // the next cursor of every batch
    api::status_t status = api::OK;
};

template <class T>
T Get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Every batch from the first call to the cursor of all ones. A batch that
// repeats its input (cursor and link counter) fails the scan.
Scan ScanAll(CApfsFileSystem* fs, uint64_t outputSize) {
    Scan scan;
    std::vector<uint8_t> out(outputSize);
    uint8_t in[12] = {};
    for (int calls = 0; calls < 100000; ++calls) {
        uint64_t returned = 0;
        scan.status = fs->IoControl(VORN::FSCTL_ENUM_INODES, in, sizeof(in), out.data(), out.size(), &returned);
        if (scan.status) return scan;
        EXPECT_GE(returned, 12u);
        EXPECT_LE(returned, outputSize);
        for (uint64_t at = 12; at < returned;) {
            const uint8_t* r = out.data() + at;
            const uint16_t length = Get<uint16_t>(r), nameLength = Get<uint16_t>(r + 2);
            EXPECT_EQ(length, 64u + nameLength);
            if (length < 64 || at + length > returned) {
                scan.status = api::ERR_INCONSISTENT;
                return scan;
            }
            scan.records.push_back(Record{Get<uint64_t>(r + 4), Get<uint64_t>(r + 12), Get<uint32_t>(r + 20),
                                          Get<uint64_t>(r + 24), Get<uint64_t>(r + 40),
                                          std::string(reinterpret_cast<const char*>(r + 64), nameLength)});
            at += length;
        }
        const uint64_t next = Get<uint64_t>(out.data());
        scan.cursors.push_back(next);
        if (next == ~0ull) return scan;
        if (returned == 12 && std::memcmp(out.data(), in, 10) == 0) {
            ADD_FAILURE() << "an empty batch repeats cursor " << std::hex << next;
            scan.status = api::ERR_INCONSISTENT;
            return scan;
        }
        std::memcpy(in, out.data(), 10);
    }
    scan.status = api::ERR_INCONSISTENT;
    return scan;
}

// (id, parent, name) of every entry reached by listing directories from the
// root; each is looked up by its name as well.
void Walk(VORN::CDir* dir, uint64_t dirId, std::set<std::tuple<uint64_t, uint64_t, std::string>>* out) {
    VORN::CEntryNumerator* en = nullptr;
    ASSERT_EQ(dir->OpenEnumerator(&en, 0), api::OK);
    auto info = std::make_unique<VORN::FSObjectInfo>();
    std::vector<std::pair<uint64_t, std::string>> subdirs;
    while (dir->FindNext(en, info.get()) == api::OK) {
        const std::string name(reinterpret_cast<const char*>(info->LongNameBytes()), info->longNameLength);
        if ((info->id & APFS_OID_MASK) == APFS_OID_MASK) {
            subdirs.emplace_back(info->id, name); // a volume's entry stands for its root
            continue;
        }
        out->emplace(info->id, dirId, name);
        // The look-up by name (through its hash) finds the same object.
        uint64_t byName = 0;
        EXPECT_EQ(dir->GetIdByName(api::ENC_UTF8, name.data(), name.size(), &byName, 0), api::OK) << name;
        EXPECT_EQ(byName, info->id) << name;
        if (info->attributes & VORN::FS_ATTR_DIRECTORY) subdirs.emplace_back(info->id, name);
    }
    en->Destroy();
    for (const auto& [id, name] : subdirs) {
        VORN::CDir* sub = nullptr;
        ASSERT_EQ(dir->OpenDir(api::ENC_UTF8, name.data(), name.size(), &sub), api::OK) << name;
        Walk(sub, id, out);
        (void)sub->Flush(1);
    }
}

const char* kTwoVolumes = R"({"size": "32M", "volumes": [
  {"name": "First", "entries": [
    {"path": "A", "type": "dir"}, {"path": "B", "type": "dir"}, {"path": "C", "type": "dir"},
    {"path": "A/three", "type": "file", "data": "three links", "time": 1500000000123456789},
    {"path": "B/three-b", "type": "hardlink", "target": "A/three"},
    {"path": "C/three-c", "type": "hardlink", "target": "A/three"},
    {"path": "readonly", "type": "file", "data": "r", "mode": "0444"},
    {"path": "sock", "type": "socket"}, {"path": "pipe", "type": "fifo"},
    {"path": "link", "type": "symlink", "target": "A/three"},
    {"path": "many", "type": "file", "data": {"size": 5000, "seed": 3}},
    MANY_LINKS
    {"path": "Files", "type": "dir", "generate": {"count": 40, "prefix": "file-with-a-longer-name-", "size": 10}}]},
  {"name": "Second", "case_sensitive": true, "entries": [
    {"path": "top", "type": "file", "data": "in the second volume"},
    {"path": "top-link", "type": "hardlink", "target": "top"},
    {"path": "D", "type": "dir"}, {"path": "D/inner", "type": "file", "data": "x"}]}]})";

std::string TwoVolumes() {
    std::string links;
    for (int i = 0; i < 30; ++i)
        links += R"({"path": ")" + std::string(i % 2 ? "B" : "C") + "/many-link-" + std::to_string(i) +
                 R"(-of-the-file-with-many-names", "type": "hardlink", "target": "many"},)";
    std::string json = kTwoVolumes;
    json.replace(json.find("MANY_LINKS"), 10, links);
    return json;
}

TEST_F(Apfs, InodeScanBatchesAgreeWithTheListingsAtEveryOutputSize) {
    CApfsFileSystem* fs = MountWritten(TwoVolumes(), "apfs_scan.img", APFS_MOUNT_ALL_VOLUMES);
    const Scan full = ScanAll(fs, 65536);
    ASSERT_EQ(full.status, api::OK);
    ASSERT_FALSE(full.records.empty());
    // The volumes' records open each volume's part of the scan.
    EXPECT_EQ(full.records[0], (Record{APFS_VOLUMES_DIR_ID, 0, 0x400001D, 0, 0, "Vorn_Volumes"}));
    EXPECT_EQ(full.cursors.front(), 1ull << 56);
    EXPECT_EQ(full.cursors.back(), ~0ull);
    auto find = [&](uint64_t id, uint32_t attributes = ~0u) {
        std::vector<Record> found;
        for (const Record& r : full.records)
            if (r.id == id && (attributes == ~0u || r.attributes == attributes)) found.push_back(r);
        return found;
    };
    const std::vector<Record> second = find(1ull << 56 | APFS_OID_MASK);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], (Record{1ull << 56 | APFS_OID_MASK, APFS_VOLUMES_DIR_ID, 0x400001D, 0, 0, "Second"}));
    const std::vector<Record> secondRoot = find(1ull << 56 | 2);
    ASSERT_EQ(secondRoot.size(), 1u);
    EXPECT_EQ(secondRoot[0].parent, 1ull << 56 | APFS_OID_MASK);

    // Names to ids through the listings.
    std::set<std::tuple<uint64_t, uint64_t, std::string>> listed;
    Walk(fs->GetRoot(), APFS_ROOT_OID, &listed);
    std::map<std::string, uint64_t> ids;
    for (const auto& [id, parent, name] : listed) ids[name] = id;
    // A file with three links: one inode record and two link records.
    const uint64_t three = ids["three"];
    ASSERT_EQ(find(three).size(), 3u);
    ASSERT_EQ(find(three, 0).size(), 1u);
    EXPECT_EQ(find(three, 0)[0].parent, ids["A"]);
    EXPECT_EQ(find(three, 0)[0].modified, 1500000000123456789ull); // times as stored
    std::set<uint64_t> linkParents;
    for (const Record& r : find(three, 0x400)) {
        EXPECT_EQ(r.size, 11u);
        linkParents.insert(r.parent);
    }
    EXPECT_EQ(linkParents, (std::set<uint64_t>{ids["B"], ids["C"]}));
    EXPECT_EQ(find(ids["many"]).size(), 31u);
    // Attributes by kind.
    EXPECT_EQ(find(ids["readonly"])[0].attributes, 0x1u);
    EXPECT_EQ(find(ids["sock"])[0].attributes, 0x4u);
    EXPECT_EQ(find(ids["pipe"])[0].attributes, 0x80000000u);
    EXPECT_EQ(find(ids["link"])[0].attributes, 0x400u);
    EXPECT_EQ(find(ids["A"])[0].attributes, 0x10u);
    // The listings' records: a socket is a system object; a directory tells its entry count only.
    {
        std::map<std::string, uint32_t> rootAttributes;
        VORN::CEntryNumerator* en = nullptr;
        ASSERT_EQ(fs->GetRoot()->OpenEnumerator(&en, 0), api::OK);
        auto info = std::make_unique<VORN::FSObjectInfo>();
        while (fs->GetRoot()->FindNext(en, info.get()) == api::OK) {
            const std::string name(reinterpret_cast<const char*>(info->LongNameBytes()), info->longNameLength);
            rootAttributes[name] = info->attributes;
            if (name == "A") {
                EXPECT_EQ(info->entryCount, 1u);
                EXPECT_EQ(info->attributes & VORN::FS_ATTR_SUBDIRS_VALID, 0u);
            }
        }
        en->Destroy();
        VORN::CDir* a = nullptr;
        ASSERT_EQ(fs->GetRoot()->OpenDir(api::ENC_UTF8, "A", 1, &a), api::OK);
        uint8_t empty = 1;
        uint64_t dirs = 0, files = 9;
        EXPECT_EQ(a->GetSubDirAndFilesCount(&empty, &dirs, &files), api::OK);
        EXPECT_EQ(empty, 0);
        EXPECT_EQ(dirs, 1u);
        EXPECT_EQ(files, 0u);
        (void)a->Flush(1);
        EXPECT_EQ(rootAttributes["sock"] & 0xFFFF, 0x4u);
        EXPECT_EQ(rootAttributes["readonly"] & 0xFFFF, 0x1u);
    }
    // A link in the root of the second volume hangs under that volume's entry, like its inode.
    for (const Record& r : find(ids["top"])) EXPECT_EQ(r.parent, 1ull << 56 | APFS_OID_MASK) << r.name;

    // (id, parent, name) of every object after the reserved ones, hard links included.
    std::set<std::tuple<uint64_t, uint64_t, std::string>> scanned;
    for (const Record& r : full.records)
        if ((r.id & APFS_OID_MASK) >= 16 && (r.id & APFS_OID_MASK) != APFS_OID_MASK) scanned.emplace(r.id, r.parent, r.name);
    EXPECT_EQ(scanned, listed);

    // Small outputs give the same records in the same order, a link cut at a batch's end included.
    for (uint64_t size : {116u, 128u, 150u, 200u, 333u, 1000u}) {
        SCOPED_TRACE(size);
        const Scan small = ScanAll(fs, size);
        ASSERT_EQ(small.status, api::OK);
        EXPECT_EQ(small.records, full.records);
    }
}

TEST_F(Apfs, InodeScanCountsAndRefusesBadCalls) {
    CApfsFileSystem* fs = MountWritten(TwoVolumes(), "apfs_scan_calls.img", APFS_MOUNT_ALL_VOLUMES);
    uint8_t in[12] = {}, out[256] = {};
    uint64_t returned = 0;
    // Input size 0: the record count of the trees still to come.
    EXPECT_EQ(fs->IoControl(512, in, 0, nullptr, 0, &returned), api::OK);
    uint64_t keys = 0;
    for (uint32_t v = 0; v < fs->Container()->VolumeCount(); ++v) keys += fs->Container()->Volume(v)->FsTree()->GetKeyCount();
    EXPECT_EQ(returned, keys);
    EXPECT_GT(keys, 100u);
    EXPECT_EQ(fs->IoControl(512, nullptr, 12, out, sizeof(out), &returned), api::ERR_INVALIDARG);
    EXPECT_EQ(fs->IoControl(512, in, 11, out, sizeof(out), &returned), api::ERR_INVALIDARG);
    EXPECT_EQ(fs->IoControl(512, in, 12, out, 76, &returned), api::ERR_INVALIDARG);
    const uint64_t badVolume = 5ull << 56;
    std::memcpy(in, &badVolume, 8);
    EXPECT_EQ(fs->IoControl(512, in, 12, out, sizeof(out), &returned), api::ERR_NOMEMORY);
    // The volumes' record needs more than the smallest output: a status, not an empty batch.
    std::memset(in, 0, sizeof(in));
    EXPECT_EQ(fs->IoControl(512, in, 12, out, 77, &returned), api::ERR_BUFFERTOOSMALL);
}

// An inode value with the name field, for hand-made trees.
Bytes NamedInode(uint64_t parent, uint16_t mode, const std::string& name, uint32_t links) {
    Bytes v = Container::InodeValue(parent, mode, 7);
    apfstest::Put32(v.data() + 56, links);
    const uint16_t stored = uint16_t(name.size() + 1);
    // Two fields: the name, then the data stream.
    Bytes blob(4 + 8, 0);
    apfstest::Put16(blob.data(), 2);
    blob[4] = 4;
    blob[5] = 0x02;
    apfstest::Put16(blob.data() + 6, stored);
    blob[8] = 8;
    blob[9] = 0x20;
    apfstest::Put16(blob.data() + 10, 16);
    Bytes data(name.begin(), name.end());
    data.resize((stored + 7) / 8 * 8, 0);
    data.insert(data.end(), v.begin() + 100, v.begin() + 116);
    apfstest::Put16(blob.data() + 2, uint16_t(data.size()));
    v.resize(92);
    v.insert(v.end(), blob.begin(), blob.end());
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

Entry Sibling(uint64_t oid, uint64_t sibling, uint64_t parent, const std::string& name) {
    Bytes value(10 + name.size() + 1, 0);
    apfstest::Put64(value.data(), parent);
    apfstest::Put16(value.data() + 8, uint16_t(name.size() + 1));
    std::memcpy(value.data() + 10, name.data(), name.size());
    return Entry{U64s({5ull << 60 | oid, sibling}), value};
}

// The inode's own entry last among its sibling records: every link is
// delivered once however the batches cut them.
TEST_F(Apfs, InodeScanDeliversEveryLinkWhenTheOwnEntryComesLast) {
    Container& c = Make();
    c.Build();
    const std::vector<std::string> links = {"link-one", "link-two", "link-three", "link-four"};
    std::vector<Entry> node = {Entry{U64s({3ull << 60 | 2}), NamedInode(1, 040755, "root", 1)}};
    for (const std::string& n : links) node.push_back(Entry{Container::DrecKey(2, n), U64s({16, 0, 0x8})});
    node.push_back(Entry{Container::DrecKey(2, "own"), U64s({16, 0, 0x8})});
    std::sort(node.begin() + 1, node.end(), [](const Entry& x, const Entry& y) {
        return apfstest::Get64(x.key.data() + 8) % (1ull << 32) < apfstest::Get64(y.key.data() + 8) % (1ull << 32);
    });
    node.push_back(Entry{U64s({3ull << 60 | 16}), NamedInode(2, 0100644, "own", 5)});
    for (size_t i = 0; i < links.size(); ++i) node.push_back(Sibling(16, 100 + i, 2, links[i]));
    node.push_back(Sibling(16, 200, 2, "own"));
    node.push_back(Entry{U64s({3ull << 60 | 17}), NamedInode(2, 0100644, "after", 1)});
    c.Node(103, 1026, true, 0, false, 0x0E, node);
    CApfsFileSystem* fs = MountOn(&c.dev);
    std::multiset<std::string> expected = {"root", "own", "after"};
    expected.insert(links.begin(), links.end());
    for (uint64_t size : {86u, 90u, 140u, 150u, 220u, 4096u}) {
        SCOPED_TRACE(size);
        const Scan scan = ScanAll(fs, size);
        ASSERT_EQ(scan.status, api::OK);
        std::multiset<std::string> names;
        for (const Record& r : scan.records) {
            names.insert(r.name);
            if (r.name.rfind("link-", 0) == 0) {
                EXPECT_EQ(r, (Record{16, 2, 0x400, 7, r.modified, r.name}));
            }
        }
        EXPECT_EQ(names, expected);
    }
    // A name longer than an empty batch holds answers a status, never the same cursor again.
    const std::string longName(100, 'n');
    node.back() = Entry{U64s({3ull << 60 | 17}), NamedInode(2, 0100644, longName, 1)};
    c.Node(103, 1026, true, 0, false, 0x0E, node);
    CApfsFileSystem* again = MountOn(&c.dev);
    EXPECT_EQ(ScanAll(again, 150).status, api::ERR_BUFFERTOOSMALL);
    const Scan wide = ScanAll(again, 200);
    ASSERT_EQ(wide.status, api::OK);
    EXPECT_EQ(wide.records.back().name, longName);
}

} // namespace
