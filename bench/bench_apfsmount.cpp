// Mount time of an APFS container: the largest macOS-made fixture is
// mounted (container superblock, checkpoint walk, object maps, volume
// trees, space manager) and unmounted again. The reference reads every
// object a mount reads, each with its own pread straight from the file, as
// a reader without read-ahead must; the ratio shows what the mount adds to
// that I/O or saves on it. (Replaying the mount's own device requests would
// make any read-ahead of ours the reference's too: the ratio could then
// never reach 1.)
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/apfs.h"
#include "../testsupport/passthroughdevice.h"
#include "../testsupport/slice_device.h"

namespace {

// Passes reads of at most one block to the slice and refuses longer ones,
// so a mount through it reads each object on its own. The slice records.
class OneBlockReads final : public testsupport::ReadOnlyView {
public:
    OneBlockReads(testsupport::SliceDevice* slice, uint64_t block) : ReadOnlyView(slice), m_block(block) {}
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (length > m_block && !(flags & api::RW_FLAG_PREFETCH)) return api::ERR_READ;
        return m_inner->ReadBytes(offset, buffer, length, flags);
    }

private:
    uint64_t m_block;
};

} // namespace

int main(int argc, char** argv) {
    // The fixtures folder: the argument, else BC_FIXTURES_DIR, else beside the worktree.
    const char* env = std::getenv("BC_FIXTURES_DIR");
    const std::string fixtures = argc > 1 ? argv[1] : env ? env : "../shared/fixtures";
    // The largest container that mounts: GPT-wrapped, the container at sector 40.
    const std::string path = fixtures + "/apfs/hdimac-apfs.raw";
    testsupport::SliceDevice device(path, 40 * 512);
    if (!device.Ok() || device.GetSize() == 0) {
        std::printf("bench_apfsmount: %s not found, skipped\n", path.c_str());
        return 0;
    }
    core::TMemMgr mm{nullptr, 0};
    api::status_t status = api::OK;
    auto mountOn = [&](api::IDeviceRWBlock* on) {
        VORN::CFileSystem* fs = VORN::apfs::CreateApfsFileSystem(&mm, nullptr, nullptr, nullptr);
        api::IDeviceRWBlock* list[1] = {on};
        status = fs->Init(list, 1, 0, nullptr);
        fs->Destroy();
    };
    auto mount = [&] { mountOn(&device); };
    // The mount's own requests, for the record.
    device.recording = true;
    mount();
    device.recording = false;
    const size_t requests = device.ranges.size();
    device.ranges.clear();
    // The objects it reads: the container's block size is 4096.
    OneBlockReads objects(&device, 4096);
    device.recording = true;
    mountOn(&objects);
    device.recording = false;
    if (status != api::OK) {
        std::printf("bench_apfsmount: mount failed with 0x%X\n", unsigned(status));
        return 1;
    }
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t bytes = 0;
    for (const auto& r : device.ranges) bytes += r.second;
    auto reference = [&] {
        for (const auto& [offset, length] : device.ranges)
            if (::pread(device.Fd(), buffer.data(), length, off_t(device.Base() + offset)) != ssize_t(length)) return;
    };
    // Enough mounts that one turn lasts tens of milliseconds.
    const int kMounts = 1000;
    const bench::Pair t = bench::Time2(
        [&] {
            for (int i = 0; i < kMounts; ++i) mount();
        },
        [&] {
            for (int i = 0; i < kMounts; ++i) reference();
        });
    std::printf("APFS mount of %s: %zu objects read, %llu bytes; %zu device requests of ours\n", path.c_str(),
                device.ranges.size(), static_cast<unsigned long long>(bytes), requests);
    bench::Row("APFS mount", bench::Figure(t.ours / kMounts * 1e6, "us"),
               bench::Figure(t.ref / kMounts * 1e6, "us") + " pread per object", t.ref / t.ours);
    return 0;
}
