// Stand-in of the boot-blessing tool: "bless --folder F --bootefi F/boot.efi"
// checks that the folder and the boot file lie on one mounted volume and
// records the blessed folder (and boot file) relative to the volume's root
// in the extended attributes user.bless.folder and user.bless.bootefi of that
// root. Nothing becomes bootable.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "platform/tools/mounttable.h"

namespace {

int fail(const char* what, int err = 0) {
    if (err) std::fprintf(stderr, "bless: %s: %s\n", what, std::strerror(err));
    else std::fprintf(stderr, "bless: %s\n", what);
    return 1;
}

// path below root, with a leading "/"; "" when it is not below it.
std::string relativeTo(const std::string& root, const std::string& path) {
    if (root == "/") return path;
    if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
        return {};
    return path.size() == root.size() ? "/" : path.substr(root.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != "--folder" || std::string(argv[3]) != "--bootefi")
        return fail("usage: bless --folder folder --bootefi file");
    char folder[PATH_MAX], bootefi[PATH_MAX];
    if (!realpath(argv[2], folder)) return fail(argv[2], errno);
    if (!realpath(argv[4], bootefi)) return fail(argv[4], errno);
    struct stat f, b;
    if (stat(folder, &f) != 0 || !S_ISDIR(f.st_mode)) return fail("the folder is not a directory");
    if (stat(bootefi, &b) != 0 || !S_ISREG(b.st_mode)) return fail("the boot file is not a file");
    if (f.st_dev != b.st_dev) return fail("the folder and the boot file are on different volumes");
    std::string mountPoint = platform::tools::mountPointOf(f.st_dev, folder);
    if (mountPoint.empty()) return fail("the volume is not mounted");
    const char* root = mountPoint.c_str();
    std::string relFolder = relativeTo(root, folder), relBoot = relativeTo(root, bootefi);
    if (relFolder.empty() || relBoot.empty()) return fail("the folder is not on the volume");
    if (setxattr(root, "user.bless.folder", relFolder.data(), relFolder.size(), 0) != 0 ||
        setxattr(root, "user.bless.bootefi", relBoot.data(), relBoot.size(), 0) != 0)
        return fail(root, errno);
    return 0;
}
