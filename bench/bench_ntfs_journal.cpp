// NTFS own journal: the cost of journaling. The same write scenario (names
// inserted into a directory index, one update per batch, then the volume
// flush) on the same mkntfs image, mounted with and without the own journal;
// prints journaled time / plain time. There is no outside reference.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "../fslib/tests/ntfs_test_util.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsindex.h"

namespace {

using namespace VORN;

// Inserts batches of names into one directory index, with and without the own journal, and
// compares the times. Main reads the formatted image into memory once, and each run builds its own
// device and volume from it, so the same names can go in every time. A batch runs from BeginUpdate
// through twenty inserts, the index flush and the record flush to EndUpdate. A failed insert or
// flush clears ok, which skips the later ones, yet the volume is still destroyed.
bool Scenario(const ntfstest::Bytes& image, uint64_t options, int names) {
    core::TMemMgr mm(nullptr, 0);
    core::StringManager sm(&mm, nullptr);
    ntfstest::ImageDevice dev(image);
    auto* vol = CFileSystem::New<CFileSystemNtfs>(&mm, &sm, nullptr, nullptr);
    api::IDeviceRWBlock* list[1] = {&dev};
    uint64_t flags = 0;
    bool ok = vol && vol->Init(list, 1, options, &flags) == api::OK;
    for (int batch = 0; ok && batch < names / 20; ++batch) {
        ok = vol->BeginUpdate() == api::OK;
        CFileRecord* extend = vol->GetFileRecord(11);
        if (!extend) break;
        if (!extend->GetBase()->GetBuffer()) ok = ok && extend->Load(11) == api::OK;
        // A file reference holds the record number in its low 48 bits and the sequence number in
        // the top 16: record 11 with sequence 11 gives 0x000B00000000000B. The sequence comes from
        // the record's buffer, so the record must be loaded first.
        const uint64_t parent = 11 | uint64_t{NtfsGet16(extend->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
        {
            CNtfsIndex index(&mm, vol, CollateFileName, 66);
            const uint16_t i30[4] = {'$', 'I', '3', '0'};
            ok = ok && index.Load(extend, i30, 4) == api::OK;
            for (int i = 0; ok && i < 20; ++i) {
                // Counting from 100000 keeps names distinct across batches and of equal length:
                // batch 3, i 5 gives bench100065, whose key takes 66 + 2 * 11 = 88 bytes.
                const std::string name = "bench" + std::to_string(100000 + batch * 20 + i);
                ntfstest::Bytes v(66 + 2 * name.size(), 0);
                NtfsPut64(v.data(), parent);
                v[NTFS_FN_NAME_LENGTH] = uint8_t(name.size());
                v[NTFS_FN_NAME_LENGTH + 1] = 1;
                for (size_t k = 0; k < name.size(); ++k) NtfsPut16(v.data() + 66 + 2 * k, uint8_t(name[k]));
                ok = index.InsertFileName(24 | uint64_t{1} << 48, v.data(), true, nullptr) == api::OK;
            }
            ok = ok && index.Flush() == api::OK;
        }
        ok = ok && extend->Flush(nullptr, 0) == api::OK;
        extend->Release();
        ok = ok && vol->EndUpdate() == api::OK;
    }
    ok = ok && vol->Flush(0u) == api::OK;
    if (vol) vol->Destroy();
    return ok;
}

} // namespace

int main() {
    if (!testsupport::HaveTool("mkntfs")) {
        std::printf("bench_ntfs_journal: mkntfs is not installed, nothing measured\n");
        return 0;
    }
    const char* env = std::getenv("BENCH_NTFS_NAMES");
    const int names = env && std::atoi(env) > 0 ? std::atoi(env) : 2000;
    testsupport::TempDir dir;
    const std::string path = dir / "journal.img";
    if (!bench::Check("bench_ntfs_journal",
                      testsupport::MakeImage(path, 64u << 20) &&
                          testsupport::RunCommand("mkntfs -F -f -q -c 4096 " + testsupport::Quote(path) + " >/dev/null 2>&1") == 0,
                      "making the volume"))
        return 1;
    std::ifstream in(path, std::ios::binary);
    const ntfstest::Bytes image{std::istreambuf_iterator<char>(in), {}};
    bool ok = true;
    // Scenario stands before ok in the conjunction, so a run after a failure still does its full
    // work, and one bad run leaves ok false.
    const bench::Pair t = bench::Time2([&] { ok = Scenario(image, NTFS_MOUNT_OWN_JOURNAL, names) && ok; },
                                       [&] { ok = Scenario(image, 0, names) && ok; }, 3);
    // The ratio passed on below is plain time over journaled time: 12 ms plain and 20 ms journaled
    // give 0.6.
    if (!bench::Check("bench_ntfs_journal", ok, "the write scenario")) return 1;
    // The journal writes every change twice: at most twice the plain run.
    bench::Row("NTFS own journal", bench::Figure(t.ours * 1e3, "ms"), bench::Figure(t.ref * 1e3, "ms") + " unjournaled",
               t.ref / t.ours, 0.5);
    return 0;
}
