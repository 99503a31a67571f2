// Internals shared by the files of the NTFS own journal.
#pragma once
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsjournal.h"

namespace VORN {

namespace ntfsjnl {

inline constexpr uint32_t kMaxTransfer = 0x80000;
inline constexpr uint32_t kSeqMask = 0xFFFFFF;

} // namespace ntfsjnl

#define NTFS_JNL_ERR(code) API_ERR(m_log, code)

} // namespace VORN
