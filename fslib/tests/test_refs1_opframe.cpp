// The ReFS v1 operation frame: commit, roll back, the one retry after a
// checkpoint when the reservation ran out, and the full-disk answer.
#include <vector>
#include <gtest/gtest.h>
#include "api/status_fs.h"
#include "core/memmgr.h"
#include "fslib/refs1opframe.h"
#include "fslib/refsstatus.h"
#include "fslib/upcase.h"

namespace {

using namespace VORN;

struct Script {
    std::vector<api::status_t> answers; // of the step, call by call
    api::status_t checkpointAnswer = api::OK;
    size_t calls = 0;
    std::vector<uint32_t> checkpoints;
};

api::status_t Step(CmsTrCtx1*, void* arg) {
    auto* s = static_cast<Script*>(arg);
    const api::status_t st = s->calls < s->answers.size() ? s->answers[s->calls] : api::OK;
    ++s->calls;
    return st;
}

api::status_t Checkpoint(void* host, uint32_t flags) {
    auto* s = static_cast<Script*>(host);
    s->checkpoints.push_back(flags);
    return s->checkpointAnswer;
}

TEST(Refs1OpFrame, RetriesOnceAfterACheckpoint) {
    const api::status_t kLogFull = REFS_LOG_FULL, kFull = REFS_DISK_FULL;
    const struct {
        std::vector<api::status_t> answers;
        api::status_t checkpointAnswer;
        api::status_t result;
        size_t calls, checkpoints;
    } cases[] = {
        {{api::OK}, api::OK, api::OK, 1, 0},
        {{kLogFull, api::OK}, api::OK, api::OK, 2, 1},
        {{kLogFull, kLogFull, api::OK}, api::OK, api::ERR_FS_NOCLUSTERS, 2, 1},
        {{kFull}, api::OK, api::ERR_FS_NOCLUSTERS, 1, 0},
        {{kLogFull, kFull}, api::OK, api::ERR_FS_NOCLUSTERS, 2, 1},
        {{kLogFull}, api::ERR_WRITE, api::ERR_WRITE, 1, 1},
        // A checkpoint short of room for its own pages: the volume is full.
        {{kLogFull}, kLogFull, api::ERR_FS_NOCLUSTERS, 1, 1},
        {{REFS_NOT_FOUND}, api::OK, REFS_NOT_FOUND, 1, 0},
        {{api::ERR_NOTRECOGNIZED}, api::OK, api::ERR_NOTRECOGNIZED, 1, 0},
    };
    core::TMemMgr mm(nullptr, 0);
    std::vector<uint16_t> upcase(kUpcaseFlatSize);
    BuildUpcaseTable(upcase.data());
    CmsVolume1 volume(&mm, upcase.data());
    CmsTrCtx1 ctx(&volume);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.answers[0] << " answers " << c.answers.size());
        Script s;
        s.answers = c.answers;
        s.checkpointAnswer = c.checkpointAnswer;
        const CmsOperation1 op{&Step, &s, &Checkpoint, &s, REFS1_CHECKPOINT_OPERATION};
        EXPECT_EQ(RefsRunOperation1(&ctx, op, nullptr), c.result);
        EXPECT_EQ(s.calls, c.calls);
        EXPECT_EQ(s.checkpoints, std::vector<uint32_t>(c.checkpoints, REFS1_CHECKPOINT_OPERATION));
    }
    // Without a way to checkpoint, a run-out reservation is a full disk.
    Script s;
    s.answers = {kLogFull};
    EXPECT_EQ(RefsRunOperation1(&ctx, {&Step, &s, nullptr, nullptr, 0}, nullptr), api::ERR_FS_NOCLUSTERS);
    EXPECT_EQ(s.calls, 1u);
    EXPECT_EQ(RefsRunOperation1(&ctx, {nullptr, nullptr, nullptr, nullptr, 0}, nullptr), api::ERR_INVALIDARG);
}

// A roll-back that cannot finish (marked here by the step, as the abort's
// undo walk would) ends the run without the checkpoint a run-out
// reservation asks for; from then on no step runs.
TEST(Refs1OpFrame, AHalfUndoneVolumeRunsNothingMore) {
    core::TMemMgr mm(nullptr, 0);
    std::vector<uint16_t> upcase(kUpcaseFlatSize);
    BuildUpcaseTable(upcase.data());
    CmsVolume1 volume(&mm, upcase.data());
    CmsTrCtx1 ctx(&volume);
    const auto failing = [](CmsTrCtx1* c, void* arg) -> api::status_t {
        ++static_cast<Script*>(arg)->calls;
        c->volume->refusesWrites = true;
        return REFS_LOG_FULL;
    };
    Script s;
    const CmsOperation1 op{failing, &s, &Checkpoint, &s, REFS1_CHECKPOINT_OPERATION};
    EXPECT_EQ(RefsRunOperation1(&ctx, op, nullptr), REFS1_REFUSES_WRITES);
    EXPECT_EQ(s.calls, 1u);
    EXPECT_TRUE(s.checkpoints.empty());
    Script next;
    EXPECT_EQ(RefsRunOperation1(&ctx, {&Step, &next, &Checkpoint, &next, REFS1_CHECKPOINT_OPERATION}, nullptr),
              REFS1_REFUSES_WRITES);
    EXPECT_EQ(next.calls, 0u);
    EXPECT_TRUE(next.checkpoints.empty());
}

} // namespace
