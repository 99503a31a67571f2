// The journal at mount. The log itself is not read yet: a volume whose
// superblock asks for recovery is taken as holding transactions, and
// replaying them is refused, so such a volume is not mounted writable over
// a journal whose newer metadata would be lost.
#include "fslib/extjournal.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/extsuper.h"

namespace VORN::ExtFS2 {

api::status_t CExtJournal::Load(CExtSuperBlock* sb, uint32_t* flags) {
    if (!sb) return api::ERR_INVALIDARG;
    m_superBlock = sb;
    m_log = sb->GetLog();
    if (flags) *flags = 0;
    const auto* raw = static_cast<const uint8_t*>(sb->GetRawSuperBlock());
    if (!raw) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t device = ExtGet<uint32_t>(raw, EXT_SB_JOURNAL_DEV);
    if (device)
        return API_ERR_FMT(m_log, api::ERR_NOTSUPPORTED,
                           "Error! External journal in current implementation is not supported. s_journal_dev is 0x%x",
                           device);
    if (ExtGet<uint32_t>(raw, EXT_SB_JOURNAL_INUM) == 0)
        return API_ERR_FMT(m_log, api::ERR_INCONSISTENT, "Error! journal inode number is 0.");
    m_loaded = 1;
    if (sb->Incompat() & EXT_INCOMPAT_RECOVER) {
        m_ready = 0;
        return api::ERR_FS_JOURNAL;
    }
    m_ready = 1;
    return api::OK;
}

api::status_t CExtJournal::Replay() {
    if (!m_loaded) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!(m_superBlock->Incompat() & EXT_INCOMPAT_RECOVER)) return api::OK;
    return API_ERR_FMT(m_log, api::ERR_NOTSUPPORTED, "Replaying the journal is not available");
}

api::status_t CExtJournal::WriteSuperBlock() { return API_ERR(m_log, api::ERR_NOTSUPPORTED); }

void CExtJournal::Close() {
    m_loaded = 0;
    m_ready = 0;
    m_superBlock = nullptr;
}

} // namespace VORN::ExtFS2
