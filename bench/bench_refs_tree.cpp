// ReFS v3 tree benchmark (bench_refs_treerun.h): BENCH_REFS_TREE_FILES,
// BENCH_REFS_TREE_MB, BENCH_REFS_TREE_TURNS.
#include "bench_refs_treerun.h"

int main() { return bench::RunRefsTree("bench_refs_tree", "BENCH_REFS_TREE", "ReFS tree", VORN::FS_TYPE_REFS3); }
