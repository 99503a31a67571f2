// Files that outgrow their base record, made through an ntfs-3g mount of a
// small mkntfs volume: 500 hard links, 300 named streams, 5000 fragments.
// Our mount reads them as the mount wrote them and changes them; ntfs-3g
// (ntfsls, ntfscat, ntfsfix) and sleuthkit (fls, istat, icat) agree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "fslib/ntfsdir.h"
#include "fslib/ntfsfileobj.h"
#include "ntfs_fuse_fixture.h"

namespace {

using namespace VORN;
using testsupport::Quote;
using testsupport::RunCommand;

// The tests share one course: Make fills a new volume through ntfs-3g, our mount reads and changes
// it, and after Unmount the outside tools read the result. Objects opened from our mount are
// closed before Unmount, and the tools run after it so that they see what reached the image.
class NtfsFuseLists : public ntfstest::NtfsFuseFilled {
protected:
    // Takes the size first and reads that much in one call. The string is then cut to the bytes
    // really read, so a short read shows up as a difference in the caller's comparison.
    std::string ReadAll(CFile* f) {
        uint64_t size = 0;
        EXPECT_EQ(f->GetSize(&size, nullptr, nullptr), api::OK);
        std::string data(size, '\0');
        uint64_t offset = 0, got = 0;
        EXPECT_EQ(f->Read(&offset, &got, data.data(), size), api::OK);
        data.resize(got);
        return data;
    }
};

// The names fsntfsinfo -E gives the record's attributes of one type ("$FILE_NAME", "$DATA").
std::multiset<std::string> FsntfsinfoNames(const std::string& info, const std::string& type) {
    // A multiset keeps repeated names, so an attribute that appears twice isn't hidden.
    std::multiset<std::string> names;
    std::istringstream in(info);
    bool inType = false;
    for (std::string l; std::getline(in, l);) {
        // A new attribute heading ends the block before it; names count again only after a
        // matching type line.
        if (l.rfind("Attribute:", 0) == 0) inType = false;
        // The " (" after the type makes the match exact, so a longer type name with the same
        // beginning doesn't count.
        if (l.find("\tType\t") != std::string::npos) inType = l.find(": " + type + " (") != std::string::npos;
        if (inType && l.rfind("\tName\t", 0) == 0) names.insert(l.substr(l.find(": ") + 2));
    }
    return names;
}

// Pads to three digits: 7 gives "link_007". For 0 to 499 the name has 8 characters, the length
// passed for "link_499" below.
std::string LinkName(int i) {
    char name[16];
    std::snprintf(name, sizeof(name), "link_%03d", i);
    return name;
}

// 500 hard links give the file an attribute list and subrecords of names.
TEST_F(NtfsFuseLists, FiveHundredHardLinks) {
    if (!testsupport::HaveTool("fsntfsinfo")) GTEST_SKIP() << "fsntfsinfo (libfsntfs-utils) is not installed";
    const std::string content = "one file of many names\n";
    Make(16, 4096, [&] {
        RunCommand("mkdir " + Quote(mnt + "/d"));
        std::ofstream(mnt + "/d/file") << content;
        // The result of link isn't looked at here. A link that failed is caught by the ntfsls
        // comparison below, which stops the test before our mount is involved.
        for (int i = 0; i < 500; ++i) link((mnt + "/d/file").c_str(), (mnt + "/d/" + LinkName(i)).c_str());
    });
    // A skip raised inside Make leaves only Make, so the body has to return by itself.
    if (IsSkipped()) return;
    std::set<std::string> names{"file"};
    for (int i = 0; i < 500; ++i) names.insert(LinkName(i));
    ASSERT_EQ(Lines(Tool("ntfsls -p /d " + Quote(path))), names);
    Mount();
    CDir* d = nullptr;
    ASSERT_EQ(Root()->OpenDir(api::ENC_UTF8, "d", 1, &d), api::OK);
    const std::vector<std::string> listed = Names(d);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), names);
    // The set above would hide a name listed twice; the count of 501 doesn't.
    EXPECT_EQ(listed.size(), names.size());
    uint64_t id = 0;
    // The id found through the first name is the reference: the other 500 must lead to the same
    // record. It also serves as the record number for the outside tools further down.
    ASSERT_EQ(d->GetIdByName(api::ENC_UTF8, "file", 4, &id, 0), api::OK);
    for (const std::string& name : names) {
        uint64_t other = 0;
        ASSERT_EQ(d->GetIdByName(api::ENC_UTF8, name.data(), name.size(), &other, 0), api::OK) << name;
        EXPECT_EQ(other, id) << name;
        CFile* f = nullptr;
        ASSERT_EQ(d->OpenFile(api::ENC_UTF8, name.data(), name.size(), &f), api::OK) << name;
        EXPECT_EQ(ReadAll(f), content) << name;
        EXPECT_EQ(d->CloseFile(f), api::OK);
    }
    // Every even link goes through our unlink.
    for (int i = 0; i < 500; i += 2) {
        const std::string name = LinkName(i);
        ASSERT_EQ(d->Unlink(api::ENC_UTF8, name.data(), name.size(), nullptr), api::OK) << name;
        names.erase(name);
    }
    // Lists the directory again through the handle that did the unlinking, before anything is
    // unmounted.
    const std::vector<std::string> left = Names(d);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), names);
    CFile* f = nullptr;
    // An odd number, so this name must have survived and still lead to the data.
    ASSERT_EQ(d->OpenFile(api::ENC_UTF8, "link_499", 8, &f), api::OK);
    EXPECT_EQ(ReadAll(f), content);
    EXPECT_EQ(d->CloseFile(f), api::OK);
    EXPECT_EQ(Root()->CloseDir(d), api::OK);
    Unmount();
    ExpectClean();

    int rc = 0;
    const std::string ls = Tool("ntfsls -p /d " + Quote(path), &rc);
    EXPECT_EQ(rc, 0) << ls;
    EXPECT_EQ(Lines(ls), names);
    const std::string fls = Tool("fls -p " + Quote(path) + " " + std::to_string(ntfstest::RecordOf(path, "d")), &rc);
    EXPECT_EQ(rc, 0) << fls;
    std::set<std::string> flsNames;
    // The pattern holds the record number, so a name that points to another record isn't
    // collected. 128 is the type code of $DATA, and the captured part is the name.
    const std::regex entry("r/r " + std::to_string(id) + R"(-128-\d+:\t(\S+))");
    for (std::sregex_iterator it(fls.begin(), fls.end(), entry), end; it != end; ++it) flsNames.insert((*it)[1].str());
    EXPECT_EQ(flsNames, names);
    const std::string istat = Tool("istat " + Quote(path) + " " + std::to_string(id), &rc);
    // The link count in the record has to fall with each unlink: 501 names less 250 leave 251.
    EXPECT_NE(istat.find("Links: " + std::to_string(names.size())), std::string::npos) << istat.substr(0, 600);
    const std::multiset<std::string> theirs =
        FsntfsinfoNames(Tool("fsntfsinfo -E " + std::to_string(id) + " " + Quote(path)), "$FILE_NAME");
    // Compared with repeats, so each name must have exactly one $FILE_NAME attribute; one left
    // behind by an unlink would show as an extra.
    EXPECT_EQ(theirs, std::multiset<std::string>(names.begin(), names.end()));
    EXPECT_EQ(Tool("ntfscat " + Quote(path) + " /d/link_001"), content);
}

std::string StreamValue(int i) {
    // Every seventh value is too big for a record and goes non-resident.
    if (i % 7 == 0) return std::string(1500 + i, char('a' + i % 26));
    return "value of stream " + std::to_string(i);
}

// 300 named streams: headers spread over subrecords through the list.
TEST_F(NtfsFuseLists, ThreeHundredNamedStreams) {
    if (!testsupport::HaveTool("fsntfsinfo")) GTEST_SKIP() << "fsntfsinfo (libfsntfs-utils) is not installed";
    // Failures are counted and asserted after Make, because an ASSERT inside the lambda would
    // leave only the lambda.
    int failed = 0;
    Make(16, 4096, [&] {
        std::ofstream(mnt + "/streams") << "main";
        const std::string file = mnt + "/streams";
        for (int i = 0; i < 300; ++i) {
            // ntfs-3g shows named streams as extended attributes in the "user." space, so
            // "user.s5" makes the stream "s5". The listings therefore have no prefix.
            const std::string value = StreamValue(i), name = "user.s" + std::to_string(i);
            failed += setxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0) != 0;
        }
    });
    if (IsSkipped()) return;
    ASSERT_EQ(failed, 0);
    Mount();
    CFile* f = nullptr;
    ASSERT_EQ(Root()->OpenFile(api::ENC_UTF8, "streams", 7, &f), api::OK);
    // Eight units for each name are ample: the longest, "s299", needs four and an end mark.
    // ListStreams takes and returns its sizes in bytes, hence the factor of 2 here and the
    // division below.
    std::vector<uint16_t> units(300 * 8);
    uint64_t used = 0;
    uint8_t encoding = 0;
    ASSERT_EQ(f->ListStreams(units.data(), units.size() * 2, &used, &encoding), api::OK);
    EXPECT_EQ(encoding, api::ENC_UTF16);
    std::set<std::string> listed, expected;
    std::string name;
    // Splits the list at zero units. Empty pieces are passed over, and a last name without an end
    // mark is added after the loop. The names are plain ASCII, so cutting a unit to a char loses
    // nothing.
    for (size_t i = 0; i < used / 2; ++i) {
        if (units[i] != 0) {
            name += char(units[i]);
        } else if (!name.empty()) {
            listed.insert(name);
            name.clear();
        }
    }
    if (!name.empty()) listed.insert(name);
    for (int i = 0; i < 300; ++i) expected.insert("s" + std::to_string(i));
    EXPECT_EQ(listed, expected);
    std::string value(4096, '\0');
    for (int i = 0; i < 300; ++i) {
        const std::string n = "s" + std::to_string(i);
        // Offset and count are set anew for each stream, so nothing carries over from the read
        // before.
        uint64_t zero = 0, got = 0;
        ASSERT_EQ(f->ReadStream(api::ENC_UTF8, n.data(), n.size(), &zero, value.data(), value.size(), &got), api::OK) << n;
        EXPECT_EQ(value.substr(0, got), StreamValue(i)) << n;
    }
    // Changed through us: the first hundred removed, one rewritten longer, one added.
    for (int i = 0; i < 100; ++i) {
        const std::string n = "s" + std::to_string(i);
        ASSERT_EQ(f->DeleteStream(api::ENC_UTF8, n.data(), n.size()), api::OK) << n;
    }
    const std::string longer(3000, 'L'), added = "added through our mount";
    // Both writes pass this same offset, so it must still be 0 for the second one.
    uint64_t zero = 0, done = 0;
    // Stream 150 isn't a multiple of 7, so its value was a short text. With 3000 bytes it no
    // longer fits into a record.
    ASSERT_EQ(f->WriteStream(api::ENC_UTF8, "s150", 4, &zero, longer.data(), longer.size(), &done), api::OK);
    ASSERT_EQ(f->WriteStream(api::ENC_UTF8, "new", 3, &zero, added.data(), added.size(), &done), api::OK);
    // The unnamed stream has to come through the changes to its named neighbours untouched.
    EXPECT_EQ(ReadAll(f), "main");
    EXPECT_EQ(Root()->CloseFile(f), api::OK);
    Unmount();
    ExpectClean();

    // The expected final state, 201 streams: s100 to s299 and the new one. Later checks take both
    // names and values from here.
    std::map<std::string, std::string> now{{"new", added}};
    for (int i = 100; i < 300; ++i) now["s" + std::to_string(i)] = i == 150 ? longer : StreamValue(i);
    int rc = 0;
    const uint32_t record = ntfstest::RecordOf(path, "streams");
    ASSERT_NE(record, 0u);
    const std::string istat = Tool("istat " + Quote(path) + " " + std::to_string(record), &rc);
    EXPECT_EQ(rc, 0) << istat;
    std::map<std::string, std::string> ids;
    // Captures the attribute id and the stream name. The id is needed to address a single stream
    // with icat.
    const std::regex data(R"(\$DATA \(128-(\d+)\)\s+Name: (\S+))");
    for (std::sregex_iterator it(istat.begin(), istat.end(), data), end; it != end; ++it) {
        // istat shows "N/A" for the unnamed stream, which isn't part of the comparison.
        if ((*it)[2].str() != "N/A") ids[(*it)[2].str()] = (*it)[1].str();
    }
    std::set<std::string> names;
    for (const auto& [n, id] : ids) names.insert(n);
    std::set<std::string> want;
    for (const auto& [n, v] : now) want.insert(n);
    EXPECT_EQ(names, want);
    std::multiset<std::string> theirs =
        FsntfsinfoNames(Tool("fsntfsinfo -E " + std::to_string(record) + " " + Quote(path)), "$DATA");
    // ids is a map and would fold repeated names into one; the multiset from fsntfsinfo shows
    // them.
    EXPECT_EQ(theirs, std::multiset<std::string>(want.begin(), want.end()));
    // The outside readers on every tenth stream and the changed ones.
    for (const auto& [n, v] : now) {
        // "new" must be tested first, since stoi would throw on "ew". Numbers ending in 3 give 20
        // streams from s103 to s293; among them 133, 203 and 273 are multiples of 7, so large
        // values are read too.
        if (n != "new" && n != "s150" && std::stoi(n.substr(1)) % 10 != 3) continue;
        EXPECT_EQ(Tool("ntfscat -a 0x80 -n " + n + " " + Quote(path) + " /streams"), v) << n;
        ASSERT_TRUE(ids.count(n)) << n;
        EXPECT_EQ(Tool("icat " + Quote(path) + " " + std::to_string(record) + "-128-" + ids[n]), v) << n;
    }
    // s5 is one of the hundred deleted streams, so ntfscat has to fail on it.
    Tool("ntfscat -a 0x80 -n s5 " + Quote(path) + " /streams", &rc);
    EXPECT_NE(rc, 0);
}

// The clusters of the unnamed $DATA as istat lists them.
std::vector<uint64_t> IstatClusters(const std::string& istat) {
    std::vector<uint64_t> clusters;
    // Finds the first $DATA attribute, and the numbers start on the line after it. Without such an
    // attribute the result is empty.
    const size_t at = istat.find("Type: $DATA (128-");
    if (at == std::string::npos) return clusters;
    std::istringstream in(istat.substr(istat.find('\n', at) + 1));
    for (std::string line; std::getline(in, line);) {
        // The list has no end mark of its own: the first line with anything but digits and spaces
        // closes it.
        if (line.empty() || line.find_first_not_of("0123456789 ") != std::string::npos) break;
        std::istringstream numbers(line);
        for (uint64_t c; numbers >> c;) clusters.push_back(c);
    }
    return clusters;
}

// The clusters under the file's data as our map gives them; 0 in holes, as istat has it.
std::vector<uint64_t> OurClusters(CFile* f, uint64_t size, uint64_t cluster) {
    std::vector<uint64_t> clusters;
    for (uint64_t offset = 0; offset < size;) {
        FsMapInfo m{};
        const uint64_t rest = size - offset;
        // A step of length 0 would keep the loop from ending, and one off the cluster grid
        // couldn't be turned into whole clusters, so either ends the walk with a failure. The size
        // passed in must be a multiple of the cluster size for the same reason.
        if (f->GetMap(&offset, &rest, 0, &m) != api::OK || m.length == 0 || offset % cluster != 0 || m.length % cluster != 0) {
            ADD_FAILURE() << "no map at " << offset;
            break;
        }
        for (uint64_t c = 0; c < m.length / cluster; ++c)
            clusters.push_back(m.deviceOffset == FS_MAP_HOLE ? 0 : uint64_t(m.deviceOffset) / cluster + c);
        offset += m.length;
    }
    return clusters;
}

// Runs of allocated clusters.
size_t Fragments(const std::vector<uint64_t>& clusters) {
    size_t runs = 0;
    // A run starts at an allocated cluster that doesn't follow the one before it. 5, 6, 0, 9 gives
    // 2: 6 continues 5, the hole isn't counted, and 9 starts anew.
    for (size_t i = 0; i < clusters.size(); ++i) runs += clusters[i] != 0 && (i == 0 || clusters[i] != clusters[i - 1] + 1);
    return runs;
}

// 5000 fragments apart: the mapping pairs spread over many segments.
TEST_F(NtfsFuseLists, FiveThousandFragments) {
    // ntfs-3g fills holes shorter than a compression unit (16 clusters) and
    // places each cluster written past one as far from the last as its offset.
    constexpr uint64_t kCluster = 512, kCount = 5000, kStride = 17;
    // One data cluster and 16 of hole in turn, ending with data: 17 * 4999 + 1 = 84984 clusters,
    // about 43 MB.
    std::string content(kCluster * (kStride * (kCount - 1) + 1), '\0');
    for (uint64_t i = 0; i < kCount; ++i) {
        // Each data cluster is filled with its own number, so a cluster read from the wrong place
        // differs from what is expected.
        const std::string mark = "cluster " + std::to_string(i) + " ";
        for (uint64_t k = 0; k < kCluster; ++k) content[i * kStride * kCluster + k] = mark[k % mark.size()];
    }
    int failed = 0;
    Make(12, kCluster, [&] {
        const int a = open((mnt + "/frag").c_str(), O_CREAT | O_WRONLY, 0644);
        // Writes only the data clusters; the gaps between them are left as holes, which read back
        // as the zeros in content.
        for (uint64_t i = 0; i < kCount; ++i)
            failed += pwrite(a, content.data() + i * kStride * kCluster, kCluster, off_t(i * kStride * kCluster)) != ssize_t(kCluster);
        close(a);
    });
    if (IsSkipped()) return;
    ASSERT_EQ(failed, 0);
    const uint32_t record = ntfstest::RecordOf(path, "frag");
    ASSERT_NE(record, 0u);
    const std::vector<uint64_t> theirs = IstatClusters(Tool("istat " + Quote(path) + " " + std::to_string(record)));
    // Makes sure the file really came out in pieces; otherwise the rest would pass without long
    // mapping lists.
    EXPECT_GE(Fragments(theirs), kCount);
    Mount();
    CFile* f = nullptr;
    ASSERT_EQ(Root()->OpenFile(api::ENC_UTF8, "frag", 4, &f), api::OK);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of some 43 MB on a
    // failure.
    EXPECT_TRUE(ReadAll(f) == content);
    EXPECT_EQ(OurClusters(f, content.size(), kCluster), theirs);
    // Changed through us: cut to half (segments past the end go), then grown again.
    const uint64_t half = content.size() / 2;
    ASSERT_EQ(f->SetSize(&half, nullptr, nullptr), api::OK);
    content.resize(half);
    EXPECT_TRUE(ReadAll(f) == content) << "after the cut";
    {
        const std::vector<uint64_t> cut = OurClusters(f, half / kCluster * kCluster, kCluster);
        // The cut must leave the remaining clusters where they were, so the new map has to equal
        // the beginning of the old one.
        EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + half / kCluster, theirs.begin()));
    }
    // Appends 300 full clusters right at the new end. Unlike the rest of the file they have no
    // holes between them.
    const std::string tail(300 * kCluster, 't');
    uint64_t offset = half, done = 0;
    ASSERT_EQ(f->Write(&offset, &done, tail.data(), tail.size()), api::OK);
    content += tail;
    // The last data cluster before the cut shares its frame with the new tail and keeps its bytes.
    EXPECT_TRUE(ReadAll(f) == content);
    // Taken while the file is open and held until istat can read the unmounted image.
    const std::vector<uint64_t> ours = OurClusters(f, content.size(), kCluster);
    EXPECT_EQ(Root()->CloseFile(f), api::OK);
    Unmount();
    ExpectClean();
    // Both lists cover the data size; istat goes on to the allocated size.
    std::vector<uint64_t> listed = IstatClusters(Tool("istat " + Quote(path) + " " + std::to_string(record)));
    // Rounds up to whole clusters: 42492 and 300 make 42792. The sizes are asserted first, because
    // std::equal reads that many entries from both lists.
    const size_t used = (content.size() + kCluster - 1) / kCluster;
    ASSERT_GE(listed.size(), used);
    ASSERT_GE(ours.size(), used);
    EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + used, listed.begin()));
    // Two readers that follow the mapping on their own must return the same bytes, holes included.
    EXPECT_TRUE(Tool("ntfscat " + Quote(path) + " /frag") == content);
    EXPECT_TRUE(Tool("icat " + Quote(path) + " " + std::to_string(record)) == content);
}

} // namespace
