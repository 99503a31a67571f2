// The legacy ext volume's shrink and extend: the checks that a volume can be
// resized at all, the progress hook that reports the phases and asks before
// a stop, and the two control handlers around ResizeExtfs.
#include <cstring>
#include "api/message.h"
#include "api/trace.h"
#include "fslib/e2fs_resize.h"
#include "fslib/e2fs_status.h"
#include "fslib/extlegacy.h"

namespace VORN::ExtFS {

using namespace E2fs;
using namespace ExtFS2;

namespace {

constexpr uint32_t kCompatKnown = 64; // compatible features from here on are unknown to the resizer
constexpr uint16_t kStateValid = 0x1;
constexpr uint16_t kStateError = 0x2;
constexpr uint32_t kIncompatRecover = 0x4;
constexpr api::status_t kNeedsRecovery = api::status_t(0xA000012B);

const char* PhaseText(int phase) {
    switch (phase) {
    case kResizePhaseExtendTable: return "Extending the inode table...";
    case kResizePhaseMoveBlocks: return "Relocating blocks...";
    case kResizePhaseScanInodes: return "Scanning inode table...";
    case kResizePhaseFixEntries: return "Updating inode references...";
    case kResizePhaseMoveTables: return "Moving inode table...";
    default: return "...";
    }
}

void Say(api::IMessage* sink, const char* text) {
    if (sink) sink->Print(1, "%s\n", text);
}

// A volume the resizer may work on: features it knows, and a clean state
// (the inode scan passes over orphans, which would keep stale block numbers).
api::status_t CheckResizable(e2fs_volume* v, api::IMessage* sink) {
    if (sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) >= kCompatKnown) {
        Say(sink, "ERROR init resize for unsupported feature");
        return api::ERR_INCONSISTENT;
    }
    if ((sb_incompat(v) & EXT_INCOMPAT_FLEX_BG) &&
        !(sb_get<uint32_t>(v, EXT_SB_FEATURE_COMPAT) & EXT_COMPAT_RESIZE_INODE)) {
        Say(sink, "ERROR init resize for unsupported combination FLEX_BG and RESIZE_INODE");
        return api::ERR_INCONSISTENT;
    }
    if (sb_incompat(v) & kIncompatRecover) {
        Say(sink, "ERROR the volume needs journal recovery before a resize");
        return kNeedsRecovery;
    }
    const uint16_t state = sb_get<uint16_t>(v, EXT_SB_STATE);
    if (!(state & kStateValid) || (state & kStateError)) {
        Say(sink, "ERROR the volume is not clean: check it before a resize");
        return api::ERR_INCONSISTENT;
    }
    if (sb_get<uint32_t>(v, EXT_SB_LAST_ORPHAN)) {
        Say(sink, "ERROR the volume has orphan inodes: check it before a resize");
        return api::ERR_INCONSISTENT;
    }
    return api::OK;
}

e2fs_code ResizeProgress(ResizeContext* ctx, int phase, uint64_t current, uint64_t maximum) {
    api::IMessage* sink = static_cast<api::IMessage*>(ctx->progress_data);
    if (!maximum || !sink) return 0;
    if (current == 0) {
        sink->SetTotal(0, &maximum, "%s", "");
        sink->Print(1, "%s\n", PhaseText(phase));
        return 0;
    }
    // Once data has moved, stopping would leave a half-moved volume: the
    // question is not offered any more and the resize goes on.
    if (!ctx->past_return && sink->IsBreak(0) &&
        sink->Ask(api::MSG_ASK_YESNO, "%s",
                  "If you break the operation file system may be inconsistancy.\n"
                  "Do you really want to break the operation?") == api::MSG_ANSWER_YES)
        return e2fs_code(uint32_t(api::ERR_USERBREAK));
    sink->SetPos(&current);
    return 0;
}

} // namespace

api::status_t ResizeExtfsChecked(e2fs_volume* v, uint32_t* blocks, uint32_t flags, api::IMessage* sink,
                                 e2fs_code* raw) {
    *raw = 0;
    if (api::status_t st = CheckResizable(v, sink)) return st;
    *raw = ResizeExtfs(v, blocks, flags, ResizeProgress, sink);
    return ExtErrorToStatus(*raw);
}

api::status_t CExtFileSystem::Resize(uint32_t target, api::IMessage* sink, bool extend) {
    const uint32_t current = sb_blocks_count(m_vol);
    if (m_log)
        m_log->Print(api::LOG_M, 2, extend ? "OnExtfsExtend 0x%x->0x%x" : "OnExtfsShrink 0x%x->0x%x", current, target);
    if (target == current) return api::OK;
    // A volume that claims more than its device cannot be walked safely.
    if (GetDevice() && uint64_t(current) * m_vol->block_size > GetDevice()->GetSize()) {
        if (m_log) m_log->Print(api::LOG_T, 6, "The volume is larger than its device");
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    }
    if (sink) sink->Begin(extend ? "Extending extfs volume..." : "Shrinking extfs volume...");
    uint32_t reached = target;
    e2fs_code raw = 0;
    const api::status_t st = ResizeExtfsChecked(m_vol, &reached, 0, sink, &raw);
    if (sink) sink->End();
    if (st == api::OK) {
        // The resize closed the handle: nothing may use it or its cache any more.
        if (CExtDir* root = static_cast<CExtDir*>(GetRoot())) {
            root->Ref()->entry = nullptr;
            root->Ref()->volume = nullptr;
        }
        m_vol = nullptr;
    }
    if (m_log) m_log->Print(api::LOG_T, 6, "Resize to 0x%x rc=%ld", reached, static_cast<long>(raw));
    return st == api::OK ? st : API_ERR(m_log, st);
}

api::status_t CExtFileSystem::OnExtfsShrink() {
    if (ReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    api::IMessage* sink = nullptr;
    uint32_t target = 0;
    if (m_ctl.input && m_ctl.inputSize) {
        if (m_ctl.inputSize < 24) {
            if (m_log) m_log->Print(api::LOG_T, 6, "Input buffer is too small");
            return API_ERR(m_log, api::ERR_INVALIDARG);
        }
        uint64_t size = 0;
        std::memcpy(&sink, m_ctl.input, sizeof sink);
        std::memcpy(&size, static_cast<const uint8_t*>(m_ctl.input) + 16, 8);
        const uint64_t blocks = size / m_vol->block_size;
        target = blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(blocks);
        // A shrink never grows the volume, nor goes below what the data needs.
        if (target > sb_blocks_count(m_vol)) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (target < sb_blocks_count(m_vol) && target < CalculateExtfsMinSize(m_vol)) {
            if (m_log) m_log->Print(api::LOG_T, 6, "Below the smallest size 0x%x", unsigned(CalculateExtfsMinSize(m_vol)));
            return API_ERR(m_log, api::ERR_FS_NOCLUSTERS);
        }
    } else if (api::status_t st = GetLastUsedBlock(this, &target)) {
        return st;
    }
    return Resize(target, sink, false);
}

api::status_t CExtFileSystem::OnExtfsExtend() {
    if (ReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    api::IMessage* sink = nullptr;
    uint64_t size = 0;
    std::memcpy(&size, m_ctl.input, 8);
    std::memcpy(&sink, static_cast<const uint8_t*>(m_ctl.input) + 8, sizeof sink);
    uint64_t target = size / m_vol->block_size;
    const uint64_t limit = ExtfsExtendLimit(m_vol);
    if (target > limit) {
        target = limit;
        if (m_log) m_log->Print(api::LOG_W, 0, "Limit to 0x%x", unsigned(target));
    }
    if (target > 0xFFFFFFFFull) target = 0xFFFFFFFFull;
    // Growing past the device would write where the volume cannot reach.
    if (GetDevice() && target * m_vol->block_size > GetDevice()->GetSize()) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (target < sb_blocks_count(m_vol)) return API_ERR(m_log, api::ERR_INVALIDARG);
    return Resize(uint32_t(target), sink, true);
}

} // namespace VORN::ExtFS
