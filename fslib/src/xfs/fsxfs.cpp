// The XFS volume object: what XFS supplies to the unix base.
#include <cstring>
#include "api/trace.h"
#include "fslib/unixfile.h"
#include "fslib/xfs.h"

namespace VORN {

CFileSystem* CreateXfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                 api::ILog* log) {
    return CFileSystem::New<Xfs::CXfsFileSystem>(mm, sm, time, log);
}

namespace Xfs {

CXfsFileSystem::CXfsFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CUnixFileSystem(mm, sm, time, log) {
    if (m_log) m_log->Print(api::LOG_T, 6, "CXfsFileSystem::CXfsFileSystem");
}

// Order matters: the superblock must be initialised before its raw bytes are borrowed and before
// the root inode number is taken from it. The superblock object is created once and reused if
// InitFs runs again.
api::status_t CXfsFileSystem::InitFs(uint64_t*) {
    if (!m_superBlock) {
        m_superBlock = CUnixSuperBlock::New<CXfsSuperBlock>(m_memMgr, m_log);
        if (!m_superBlock) return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    if (api::status_t st = m_superBlock->Init(m_device, m_strMgr, m_time, 0)) return st;
    // This borrows the superblock's own buffer. GetVolumeId and GetLabel return pointers into it,
    // and while it is null they answer null with length 0.
    m_sbCopy = static_cast<uint8_t*>(m_superBlock->GetRawSuperBlock());
    return OpenRoot<CXfsDir>(Sb()->RootInode());
}

api::status_t CXfsFileSystem::OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, CFSObject** out) {
    if (api::status_t st = OpenObjectById(id, follow, mode, out)) return API_ERR(m_log, st);
    return api::OK;
}

void CXfsFileSystem::GetVersion(uint8_t* major, uint8_t* minor) {
    // Without a superblock object the version is reported as 0.
    if (major) *major = Sb() ? Sb()->Version() : 0;
    if (minor) *minor = 0;
}

uint8_t* CXfsFileSystem::GetVolumeId(uint64_t* length) {
    if (length) *length = m_sbCopy ? 16 : 0;
    return m_sbCopy ? m_sbCopy + XFS_SB_UUID : nullptr;
}

uint8_t* CXfsFileSystem::GetLabel(uint64_t* length) {
    if (!m_sbCopy) {
        if (length) *length = 0;
        return nullptr;
    }
    uint8_t* label = m_sbCopy + XFS_SB_FNAME;
    // A label that fills its whole field has no terminating NUL, so the scan is bounded by the
    // field size and callers must go by *length.
    if (length) *length = strnlen(reinterpret_cast<const char*>(label), XFS_SB_LABEL_SIZE);
    return label;
}

} // namespace Xfs
} // namespace VORN
