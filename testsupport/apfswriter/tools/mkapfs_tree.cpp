// mkapfs-tree DESCRIPTION.json IMAGE: writes an APFS container holding the
// described volumes and trees. Prints the layout facts the checkers need.
#include <cstdio>
#include <fstream>
#include <iterator>
#include "apfswriter/writer.h"

// Reads the whole description into memory, parses it, writes the image and prints the resulting
// layout as lines of names and numbers. It returns 2 for a wrong argument count, 1 when reading,
// parsing or writing fails, and 0 otherwise; layout lines appear only after success.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkapfs-tree DESCRIPTION.json IMAGE\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "mkapfs-tree: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::string base = argv[1];
    // The parser gets the description's own directory: "a/b.json" gives "a", and a bare "b.json"
    // gives ".".
    base = base.find('/') == std::string::npos ? "." : base.substr(0, base.rfind('/'));
    apfswriter::Description desc;
    std::string error;
    apfswriter::Layout layout;
    // The || stops at a failed parse, so no image is written from a bad description.
    if (!apfswriter::ParseDescription(text, base, &desc, &error) ||
        !apfswriter::WriteImage(desc, argv[2], &layout, &error)) {
        std::fprintf(stderr, "mkapfs-tree: %s\n", error.c_str());
        return 1;
    }
    std::printf("container_offset %llu\nblocks %llu\nused %llu\n",
                static_cast<unsigned long long>(layout.containerOffset),
                static_cast<unsigned long long>(layout.blockCount),
                static_cast<unsigned long long>(layout.usedBlocks));
    for (size_t i = 0; i < layout.volumes.size(); ++i)
        std::printf("volume %zu superblock %llu\n", i,
                    static_cast<unsigned long long>(layout.volumes[i].superblockBlock));
    return 0;
}
