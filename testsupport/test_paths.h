#pragma once
// Folders of the tree and the programs the tests run, answered at run time by
// one file generated into the build tree (test_paths.cpp). No compile line
// carries a clone's own folder, so the compiler cache serves every clone.
// Every test source gets this header by -include.
namespace testpaths {
const char* SourceDir();
const char* FixturesDir();
const char* HelperExe();
const char* DiskutilExe();
const char* HdiutilExe();
const char* BlessExe();
const char* LaunchctlExe();
const char* TestClientExe();
const char* TestFlowExe();
const char* TestHelperExe();
const char* MkapfsTreeExe();
}  // namespace testpaths

#define BC_SOURCE_DIR (::testpaths::SourceDir())
#define BC_FIXTURES_DIR (::testpaths::FixturesDir())
#define BC_HELPER_EXE (::testpaths::HelperExe())
#define BC_DISKUTIL_EXE (::testpaths::DiskutilExe())
#define BC_HDIUTIL_EXE (::testpaths::HdiutilExe())
#define BC_BLESS_EXE (::testpaths::BlessExe())
#define BC_LAUNCHCTL_EXE (::testpaths::LaunchctlExe())
#define BC_TEST_CLIENT (::testpaths::TestClientExe())
#define BC_TEST_FLOW (::testpaths::TestFlowExe())
#define BC_TEST_HELPER (::testpaths::TestHelperExe())
#define MKAPFS_TREE (::testpaths::MkapfsTreeExe())
