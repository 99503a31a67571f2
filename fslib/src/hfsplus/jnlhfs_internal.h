// Internals shared by the files of the HFS+ journal.
#pragma once
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/hfsjournal.h"

namespace VORN {

namespace hfsjnl {

inline constexpr uint32_t kHeaderBytes = 512;
inline constexpr uint32_t kMaxTransfer = 0x80000;
inline constexpr uint64_t kNoHome = ~0ull;


} // namespace hfsjnl

#define HFS_JNL_ERR(code) API_ERR(m_log, code)

} // namespace VORN
