// APFS metadata read-ahead: what a mount and a whole inode scan answer when
// neighbouring blocks are read ahead equals what they answer reading each
// object on its own, also when a read fails anywhere on the device.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "apfs_test_fixture.h"
#include "fslib/apfssuper.h"
#include "passthroughdevice.h"
#include "sanitized.h"

namespace {

using namespace VORN::apfs;
using apfstest::Apfs;

// A read-only view of another device: reads longer than maxRead are refused
// (so the container reads each object alone), and every read that touches
// the bad block fails.
class View final : public testsupport::ReadOnlyView {
public:
    View(api::IDeviceRWBlock* inner, uint64_t maxRead) : ReadOnlyView(inner), m_maxRead(maxRead) {}
    uint64_t bad = ~0ull; // byte offset of the failing 4096-byte block
    uint64_t reads = 0;   // requests passed on

    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        if (length > m_maxRead) return api::ERR_READ;
        if (bad != ~0ull && *offset < bad + 4096 && bad < *offset + length) return api::ERR_READ;
        ++reads;
        return m_inner->ReadBytes(offset, buffer, length, flags);
    }

private:
    uint64_t m_maxRead;
};

// The mount's status, then every batch of the whole inode scan and the
// status that ended it.
std::string Answer(CApfsFileSystem* fs, api::status_t mounted) {
    std::string answer = std::to_string(mounted) + ";";
    if (mounted) return answer;
    std::vector<uint8_t> out(65536);
    uint8_t in[12] = {};
    for (int calls = 0; calls < 10000; ++calls) {
        uint64_t returned = 0;
        const api::status_t st = fs->IoControl(VORN::FSCTL_ENUM_INODES, in, sizeof(in), out.data(), out.size(), &returned);
        answer += std::to_string(st) + ";";
        if (st || returned < 12 || returned > out.size()) break;
        answer.append(reinterpret_cast<const char*>(out.data()), returned);
        uint64_t next = 0;
        std::memcpy(&next, out.data(), 8);
        if (next == ~0ull) break;
        std::memcpy(in, out.data(), sizeof(in));
    }
    return answer;
}

class ApfsReadAhead : public Apfs {
protected:
    // Mounts through the view and scans; the container's window requests.
    std::string MountAndScan(View* view, uint64_t* windowReads = nullptr) {
        auto* fs = static_cast<CApfsFileSystem*>(CreateApfsFileSystem(&mm, &sm, &time, nullptr));
        api::IDeviceRWBlock* list[1] = {view};
        const api::status_t st = fs->Init(list, 1, APFS_MOUNT_ALL_VOLUMES, nullptr);
        std::string answer = Answer(fs, st);
        if (windowReads) *windowReads = fs->Container() ? fs->Container()->WindowReads() : 0;
        fs->Destroy();
        return answer;
    }
    // Two volumes, one with a folder of many entries (a tree of many leaves).
    std::unique_ptr<testsupport::SliceDevice> Write(const char* file, int files) {
        const std::string json = R"({"size": "16M", "volumes": [
          {"name": "One", "entries": [{"path": "d", "type": "dir", "generate": {"count": )" + std::to_string(files) +
                                 R"(, "prefix": "file-", "size": 100}},
                                      {"path": "big", "type": "file", "data": {"size": 20000, "seed": 1}}]},
          {"name": "Two", "entries": [{"path": "x", "type": "file", "data": "x"}]}]})";
        const std::string image = ::testing::TempDir() + file;
        apfswriter::Description desc;
        apfswriter::Layout layout;
        std::string error;
        EXPECT_TRUE(apfswriter::ParseDescription(json, "", &desc, &error)) << error;
        EXPECT_TRUE(apfswriter::WriteImage(desc, image, &layout, &error)) << error;
        auto device = std::make_unique<testsupport::SliceDevice>(image, layout.containerOffset);
        std::remove(image.c_str()); // the open descriptor keeps it readable
        return device;
    }
};

TEST_F(ApfsReadAhead, ScanAnswersAsReadingEachObjectAlone) {
    auto device = Write("apfs_readahead.img", 600);
    View ahead(device.get(), ~0ull), alone(device.get(), 4096);
    uint64_t windowed = 0, unwindowed = 0;
    const std::string expected = MountAndScan(&alone, &unwindowed);
    ASSERT_EQ(expected.substr(0, 2), "0;");
    ASSERT_GT(expected.size(), 600u * 64);
    EXPECT_EQ(MountAndScan(&ahead, &windowed), expected);
    EXPECT_EQ(unwindowed, 0u);
    EXPECT_GT(windowed, 0u);
    // The leaves of the walk come several to a request.
    EXPECT_LT(ahead.reads * 2, alone.reads);
}

// Every block of the metadata area fails in turn: the answer is the one of
// the same fault without read-ahead, so a fault beside a needed block is
// never reported and one in it always is.
TEST_F(ApfsReadAhead, AFailingBlockAnswersAsWithoutReadAhead) {
    auto device = Write("apfs_readahead_faults.img", 100);
    View ahead(device.get(), ~0ull), alone(device.get(), 4096);
    const std::string clean = MountAndScan(&alone);
    ASSERT_EQ(clean.substr(0, 2), "0;");
    const uint64_t blocks = device->GetSize() / 4096;
    const bool sample = testsupport::SampleSweeps();
    int failing = 0, harmless = 0;
    for (uint64_t b = 0; b < blocks && b < 2048; b += sample ? 31 : 1) {
        SCOPED_TRACE(b);
        ahead.bad = alone.bad = b * 4096;
        const std::string expected = MountAndScan(&alone);
        ASSERT_EQ(MountAndScan(&ahead), expected);
        ++(expected == clean ? harmless : failing);
    }
    // Both kinds were met.
    EXPECT_GT(failing, 0);
    EXPECT_GT(harmless, 0);
}

} // namespace
