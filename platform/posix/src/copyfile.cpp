/*
 * Copies files, directory trees, links and device nodes, with the metadata that the flags select.
 * copyfile starts copyEntry, which looks at the type of the entry and sends directories to
 * copyDirectory, which calls copyEntry again for each name inside. Regular files end in
 * copyRegular, which fcopyfile enters directly with the caller's descriptors. The first failure
 * stops the whole copy and leaves what was already made in place.
 */
#include "platform/copyfile.h"
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include "dirnames.h"

namespace {

// Keeps errno of the failure across the clean-up calls.
int fail(int err) {
    errno = err;
    return -1;
}

// Closes its descriptor on every return path. A copy of the object would close the same number
// twice, so pass the plain fd on instead.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// rfind from position 0 matches at the start of the name only, so this is a prefix test.
bool isAclName(const std::string& name) { return name.rfind("system.posix_acl_", 0) == 0; }

// A target that cannot hold attributes of that kind (no support, or a
// namespace only the super-user may set) is skipped, not an error.
bool ignorableXattrError(int err, const std::string& name) {
    if (err == ENOTSUP || err == EOPNOTSUPP) return true;
    return err == EPERM && (name.rfind("trusted.", 0) == 0 || name.rfind("security.", 0) == 0);
}

// Walks the data ranges of the source and skips the holes between them. For a file with 3 bytes at
// 64 MiB, where holes are supported, data is 67108864 and hole 67108867, so one small read and
// write do the work.
int copyData(int from, int to) {
    struct stat st;
    if (fstat(from, &st) != 0) return -1;
    // Old contents must go first: skipped holes would otherwise show the target's former bytes
    // instead of zeros.
    if (ftruncate(to, 0) != 0) return -1;
    std::vector<char> buf(1 << 20);
    off_t pos = 0;
    while (pos < st.st_size) {
        off_t data = lseek(from, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break; // only a hole remains
            if (errno != EINVAL) return -1;
            data = pos; // no hole support: copy everything
        }
        // The end of the file counts as a hole, so the last data range ends there as well.
        off_t hole = lseek(from, data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        for (off_t at = data; at < hole;) {
            size_t want = size_t(std::min<off_t>(off_t(buf.size()), hole - at));
            ssize_t n = pread(from, buf.data(), want, at);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (n == 0) {
                hole = at; // the file shrank
                break;
            }
            // pwrite may take fewer bytes than offered, so the rest is offered again at the
            // matching offset.
            for (ssize_t done = 0; done < n;) {
                ssize_t w = pwrite(to, buf.data() + done, size_t(n - done), at + done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return -1;
                }
                done += w;
            }
            at += n;
        }
        pos = hole;
    }
    // A hole at the end was never written, so the length has to be set explicitly.
    return ftruncate(to, st.st_size);
}

// Extended attributes between open files: the plain ones, the ACL ones
// (system.posix_acl_*), or both.
int copyXattrs(int from, int to, bool wantPlain, bool wantAcl) {
    ssize_t len = flistxattr(from, nullptr, 0);
    if (len < 0) return (errno == ENOTSUP || errno == EOPNOTSUPP) ? 0 : -1;
    // The extra byte keeps the size above zero, because a size of zero asks for the length and not
    // for the list.
    std::vector<char> names(size_t(len) + 1);
    len = flistxattr(from, names.data(), names.size());
    if (len < 0) return -1;
    std::vector<char> value;
    for (ssize_t k = 0; k < len;) {
        // The list is a run of names that each end in a nul: for "user.a" and "user.bc", k moves
        // by 7 and then by 8.
        std::string name(names.data() + k);
        k += ssize_t(name.size()) + 1;
        if (isAclName(name) ? !wantAcl : !wantPlain) continue;
        ssize_t vlen = fgetxattr(from, name.c_str(), nullptr, 0);
        if (vlen < 0) {
            // The attribute was removed after the names were listed, so there is nothing to copy.
            if (errno == ENODATA) continue;
            return -1;
        }
        // As with the names, the extra byte makes an empty value a real read and not another
        // length query.
        value.resize(size_t(vlen) + 1);
        vlen = fgetxattr(from, name.c_str(), value.data(), value.size());
        if (vlen < 0) return -1;
        if (fsetxattr(to, name.c_str(), value.data(), size_t(vlen), 0) != 0 && !ignorableXattrError(errno, name))
            return -1;
    }
    return 0;
}

// Owner (when allowed), mode, attributes, then times: the writes before
// would change them.
int copyMetadata(int from, int to, copyfile_flags_t flags) {
    struct stat st;
    if (fstat(from, &st) != 0) return -1;
    if (flags & COPYFILE_STAT) {
        // Comes before fchmod because a change of owner can clear the set-user-ID and set-group-ID
        // bits. Without the privilege, the copy keeps the owner it was created with.
        if (fchown(to, st.st_uid, st.st_gid) != 0 && errno != EPERM) return -1;
        if (fchmod(to, st.st_mode & 07777) != 0) return -1;
    }
    // ACLs follow the mode, since fchmod on a file with an ACL rewrites its mask entry.
    if ((flags & (COPYFILE_XATTR | COPYFILE_ACL)) &&
        copyXattrs(from, to, flags & COPYFILE_XATTR, flags & COPYFILE_ACL) != 0)
        return -1;
    if (flags & COPYFILE_STAT) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (futimens(to, times) != 0) return -1;
    }
    return 0;
}

int copyRegular(int from, int to, copyfile_flags_t flags) {
    if (flags & COPYFILE_DATA) {
        // Cloning is an attempt: when the file system cannot do it, or the files lie on different
        // ones, the data is copied instead.
        bool cloned = (flags & COPYFILE_CLONE) && ioctl(to, FICLONE, from) == 0;
        if (!cloned && copyData(from, to) != 0) return -1;
    }
    return copyMetadata(from, to, flags);
}

int copyEntry(int sdir, const char* sname, int ddir, const char* dname, copyfile_flags_t flags, bool top);

// Merges into an existing directory, since EEXIST is accepted. If the existing name is something
// else, the open with O_DIRECTORY fails.
int copyDirectory(int sdir, const char* sname, int ddir, const char* dname, copyfile_flags_t flags, bool top) {
    bool followSrc = top && !(flags & COPYFILE_NOFOLLOW_SRC);
    Fd s(openat(sdir, sname, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followSrc ? 0 : O_NOFOLLOW)));
    if (s.fd < 0) return -1;
    // Starts with owner-only access so that entries can be created whatever the source mode is.
    // With COPYFILE_STAT the real mode follows at the end.
    if (mkdirat(ddir, dname, 0700) != 0 && errno != EEXIST) return -1;
    bool followDst = top && !(flags & COPYFILE_NOFOLLOW_DST);
    Fd d(openat(ddir, dname, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followDst ? 0 : O_NOFOLLOW)));
    if (d.fd < 0) return -1;
    if (flags & COPYFILE_RECURSIVE) {
        std::vector<std::string> names;
        if (platform::posix::listNames(s.fd, names) != 0) return -1;
        for (const std::string& n : names)
            if (copyEntry(s.fd, n.c_str(), d.fd, n.c_str(), flags, false) != 0) return -1;
    }
    // Must come after the entries: creating them changes the directory's times, and a source mode
    // such as 0550 would stop an ordinary user from adding any.
    return copyMetadata(s.fd, d.fd, flags & ~COPYFILE_DATA);
}

// top is true for the names given to copyfile and false for everything below, so the flags can
// allow following a link at the top level only.
int copyEntry(int sdir, const char* sname, int ddir, const char* dname, copyfile_flags_t flags, bool top) {
    bool followSrc = top && !(flags & COPYFILE_NOFOLLOW_SRC);
    struct stat st;
    if (fstatat(sdir, sname, &st, followSrc ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return copyDirectory(sdir, sname, ddir, dname, flags, top);
    if (S_ISLNK(st.st_mode)) {
        // One spare byte is for the nul, the other reveals a link that grew since the stat: for
        // "run" the buffer has 5 bytes, and a read that fills all 5 is refused as possibly cut.
        std::vector<char> target(size_t(st.st_size) + 2);
        ssize_t n = readlinkat(sdir, sname, target.data(), target.size());
        if (n < 0) return -1;
        if (size_t(n) >= target.size()) return fail(ENAMETOOLONG);
        target[size_t(n)] = '\0';
        // Fails with EEXIST when the name is taken; an existing entry is not replaced by a link.
        if (symlinkat(target.data(), ddir, dname) != 0) return -1;
        if (flags & COPYFILE_STAT) {
            if (fchownat(ddir, dname, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) return -1;
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (utimensat(ddir, dname, times, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        }
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        // The entry may have been swapped for a link since the stat; O_NOFOLLOW makes the open
        // fail then.
        Fd s(openat(sdir, sname, O_RDONLY | O_CLOEXEC | (followSrc ? 0 : O_NOFOLLOW)));
        if (s.fd < 0) return -1;
        bool followDst = top && !(flags & COPYFILE_NOFOLLOW_DST);
        // The umask narrows this creation mode, and an existing file keeps its own. The exact mode
        // is set later, under COPYFILE_STAT.
        Fd d(openat(ddir, dname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (followDst ? 0 : O_NOFOLLOW),
                    st.st_mode & 0777));
        if (d.fd < 0) return -1;
        return copyRegular(s.fd, d.fd, flags);
    }
    // Devices and pipes are made anew; sockets cannot be copied.
    if (S_ISSOCK(st.st_mode)) return fail(ENOTSUP);
    if (mknodat(ddir, dname, st.st_mode & (S_IFMT | 0777), st.st_rdev) != 0) return -1;
    return 0;
}

} // namespace

int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags) {
    if (!from || !to || state) return fail(EINVAL);
    return copyEntry(AT_FDCWD, from, AT_FDCWD, to, flags, true);
}

// Both descriptors stay open and belong to the caller.
int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags) {
    if (state) return fail(EINVAL);
    return copyRegular(from, to, flags);
}
