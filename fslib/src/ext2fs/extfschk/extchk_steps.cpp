// The check steps and the journal and superblock checks not built yet: each
// finds nothing and changes nothing, so a run goes from the open to the end.
#include "extchk.h"

namespace VORN::E2fs {

void check_step2(CheckContext*) {}
void check_step3(CheckContext*) {}
void check_step4(CheckContext*) {}
void check_step5(CheckContext*) {}
e2fs_code check_journal(CheckContext*) { return 0; }
// A journal that needs replaying stops the repair run until replay exists.
e2fs_code run_journal(CheckContext*) { return E2FS_UNSUPP_FEATURE; }
void check_super_block(CheckContext*) {}
void check_resize_inode(CheckContext*) {}
bool check_backup_super_blocks(CheckContext*) { return false; }

} // namespace VORN::E2fs
