// ReFS v1 tree benchmark (bench_refs_treerun.h): BENCH_REFS1_TREE_FILES,
// BENCH_REFS1_TREE_MB, BENCH_REFS1_TREE_TURNS.
#include "bench_refs_treerun.h"

int main() { return bench::RunRefsTree("bench_refs1_tree", "BENCH_REFS1_TREE", "ReFS v1 tree", VORN::FS_TYPE_REFS1); }
