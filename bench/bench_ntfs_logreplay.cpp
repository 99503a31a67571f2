// NTFS $LogFile replay: a synthetic dirty log of BENCH_NTFS_LOG_MB (64) MiB,
// about a thousand-byte page update per record over 4096 clusters, recovered
// in memory (restart pages, end of log, analysis, redo applied to an
// in-memory volume, clean restart pages), beside a raw read of the same log
// pages with their fixups undone: the least any replay has to do, shown for
// scale (no other program replays an NTFS log: ntfs-3g refuses a dirty one
// and ntfsfix empties it).
#include <cstdio>
#include <cstring>
#include <vector>
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/ntfs.h"
#include "fslib/ntfslog.h"
#include "fslib/ntfslogapply.h"
#include "fslib/ntfslogrecovery.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "../fslib/tests/ntfs_log_builder.h"
#pragma GCC diagnostic pop

namespace {

using namespace VORN;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kClusters = 4096, kFirstLcn = 100;


// The volume in memory: each page operation applied at its cluster.
class MemHost final : public INtfsLogHost {
public:
    explicit MemHost(Bytes* disk) : m_disk(disk) {}
    uint32_t OpenLogCount() override { return 0; }
    api::status_t Prepare(NtfsRecoveryTables*) override { return api::OK; }
    api::status_t Apply(const NtfsLogStep& step, bool, bool* setDirty) override {
        const uint64_t lcn = NtfsGet64(step.action.record + NTFS_NLR_LCNS);
        const uint32_t length = NtfsLogPageLength(step.action, 0x80, 0, 12);
        if (lcn >= m_disk->size() / 4096 || length > 4096) {
            *setDirty = true;
            return api::OK;
        }
        const NtfsLogGeometry geometry{1024, 12, uint32_t(m_disk->size() / 4096)};
        if (NtfsApplyToPage(m_disk->data() + lcn * 4096, length, step.action, {0x80, 40}, geometry, nullptr) ==
            NtfsApplyResult::Changed)
            ++applied;
        return api::OK;
    }
    api::status_t UpdateMirror() override { return api::OK; }
    uint64_t applied = 0;

private:
    Bytes* m_disk;
};

} // namespace

int main() {
    const uint64_t mb = bench::EnvMiB("BENCH_NTFS_LOG_MB", 64);
    uint32_t size = 1u << 20;
    while (size < mb && size < (1u << 30)) size <<= 1;
    ntfstest::LogBuilder b(size);
    Bytes open(NTFS_OA_SIZE, 0);
    NtfsPut32(open.data() + NTFS_OA_TYPE, 0x80);
    NtfsPut64(open.data() + NTFS_OA_FILE_REF, 40);
    const uint64_t first = b.Append(ntfstest::LogOp(NTFS_OP_OPEN_NONRESIDENT, 0, 0x18, 0, {}, open), 0, 0, 24);
    uint64_t prev = first, records = 0;
    const Bytes payload = bench::FileLike(1000);
    // Fill the log to about 90 % of what it holds.
    const uint64_t budget = uint64_t{size} / 10 * 9 / (payload.size() + 0x80);
    for (uint64_t i = 0; i < budget; ++i, ++records) {
        const uint32_t vcn = uint32_t(i * 7919 % kClusters);
        prev = b.Append(ntfstest::LogOp(0x08, 0x08, 0x18, vcn, {kFirstLcn + vcn}, payload, {}, 0, uint16_t(i % 3 * 1024)), prev, prev, 24);
    }
    b.Append(ntfstest::LogOp(NTFS_OP_COMMIT, 0), prev, prev, 24);
    Bytes area(NTFS_NRA_SIZE, 0);
    NtfsPut32(area.data() + NTFS_NRA_MAJOR, 1);
    NtfsPut64(area.data() + NTFS_NRA_CHECKPOINT, first);
    const uint64_t restart = b.Append(area, 0, 0, 0, 2);
    b.Finish(restart, first);
    const Bytes pristine(b.bytes.begin(), b.bytes.begin() + 8192);

    core::TMemMgr mm(nullptr, 0);
    Bytes disk(uint64_t{kFirstLcn + kClusters} * 4096, 0);
    Bytes log = b.bytes;
    uint64_t applied = 0;
    api::status_t status = api::OK;
    NtfsRecoverResult result;
    Bytes page(4096);
    uint64_t sink = 0;
    const bench::Pair t = bench::Time2(
        [&] {
            std::memcpy(log.data(), pristine.data(), pristine.size());
            CNtfsLogMemIo io(log.data(), log.size());
            CNtfsLogFile file(&mm, nullptr, &io, log.size(), false);
            MemHost host(&disk);
            status = NtfsRecoverLog(&file, &host, 12, &result);
            applied = host.applied;
        },
        [&] {
            CNtfsLogMemIo io(log.data(), log.size());
            for (uint64_t at = 0; at < log.size(); at += 4096) {
                (void)io.ReadWrite(at, page.data(), 4096, false);
                if (NtfsGet32(page.data()) != NTFS_LOG_UNUSED) (void)PostReadFixup(page.data(), 4096, false);
                sink += page[100];
            }
        });
    if (!bench::Check("bench_ntfs_logreplay", status == api::OK && result.replayed && applied == records, "replay"))
        return 1;
    std::printf("bench_ntfs_logreplay: %llu records replayed from a %u MiB log (%llu)\n",
                static_cast<unsigned long long>(records), size >> 20, static_cast<unsigned long long>(sink & 1));
    bench::RowRate("NTFS $LogFile replay", double(log.size()), t, "raw read of its pages, for scale", 0.0);
    return 0;
}
