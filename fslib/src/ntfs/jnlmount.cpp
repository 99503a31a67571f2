// The volume side of the own journal: opening, replaying and activating it
// at mount, and closing it (and emptying $LogFile after it) at volume close.
#include <new>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsjournal.h"

namespace VORN {

api::status_t CFileSystemNtfs::LoadOwnJournal(bool activate, uint8_t* clean, uint8_t* replayed) {
    if (!m_ownJournal) {
        void* memory = m_memMgr->Alloc(sizeof(JnlNtfs), 0);
        if (!memory) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_ownJournal = new (memory) JnlNtfs(m_memMgr, m_log, m_time, m_device, &m_journalState, this);
    }
    JnlNtfs* j = m_ownJournal;
    j->Close();
    j->SetGeometry(m_clusterSize, m_bytesPerSector, m_device->GetSize());
    const bool readOnly = (m_state & NTFS_STATE_READONLY) != 0;
    auto deactivate = [&](api::status_t st) {
        if (m_log) m_log->Print(api::LOG_I, 4, "Journal is deactivated");
        j->Close();
        return st;
    };
    CAttribute* log = nullptr;
    api::status_t st = LoadSystemData(2, "$LogFile", &log, false);
    if (st == api::OK) st = j->Open(log);
    DeleteNtfsAttribute(m_memMgr, log);
    if (st) return deactivate(API_ERR(m_log, st));
    if (j->IsEmpty()) {
        if ((st = j->InitSizes())) return deactivate(st);
    } else {
        *clean = 0;
        if (m_log) m_log->Print(api::LOG_M, 2, "Velmora journal is not empty!");
        m_state |= NTFS_STATE_LOG_PENDING;
        if (readOnly) {
            if (m_log) m_log->Print(api::LOG_M, 2, "Journal is not empty => Mount in read-only mode");
            return deactivate(api::OK);
        }
        if ((st = j->Replay())) return deactivate(st);
        *replayed = 1;
        m_state &= ~NTFS_STATE_LOG_PENDING;
        // Records read before the replay are stale now.
        if (m_volumeFile) m_volumeFile->Release();
        m_volumeFile = nullptr;
        // Activation needs the sizes a fresh journal gets.
        if ((st = j->InitSizes())) return deactivate(st);
    }
    if (readOnly || !activate) {
        // A journal not kept active leaves an emptied $LogFile behind for
        // other NTFS readers.
        CloseOwnJournal(!readOnly);
        if (m_log) m_log->Print(api::LOG_I, 4, "Journal is deactivated");
        return api::OK;
    }
    m_journalState |= NTFS_JNL_ACTIVE;
    if (m_log) m_log->Print(api::LOG_I, 4, "Journal is activated");
    return api::OK;
}

void CFileSystemNtfs::CloseOwnJournal(bool resetLog) {
    JnlNtfs* j = m_ownJournal;
    if (!j) return;
    if ((m_journalState & NTFS_JNL_ACTIVE) && !(m_journalState & NTFS_JNL_INVALID)) (void)j->Flush();
    // Only a journal whose header is on disk and empty is replaced.
    const bool onDisk = j->header().magic == JNL_MAGIC && !(m_journalState & (NTFS_JNL_HEADER_NEW | NTFS_JNL_INVALID)) &&
                        j->IsEmpty() && j->committedCount() == 0 && j->openCount() == 0;
    // After a failed journal write the disk holds what the next mount
    // replays; nothing may go around the journal now.
    if (m_journalState & NTFS_JNL_INVALID) m_state |= NTFS_STATE_DROP_WRITES;
    j->Close();
    if (resetLog && onDisk && !(m_state & NTFS_STATE_READONLY) && m_device && !m_device->IsReadOnly())
        (void)ResetLogFile(nullptr);
    j->~JnlNtfs();
    m_memMgr->Free(j);
    m_ownJournal = nullptr;
}

} // namespace VORN
