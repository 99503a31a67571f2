/*
 * Implements file, directory, volume and network share operations on top of POSIX calls. Paths
 * pass through Normalise, which turns backslashes into slashes and, where asked, replaces a
 * connected share's name by its mount point. Open stacks the layers of a file: a plain POSIX file,
 * and above it a buffered one when caching or encryption is requested. Open directory listings and
 * share connections sit in linked lists owned by the object, and the destructor closes and
 * unmounts what is left. Handles and numbers given to callers are looked up in those lists.
 */
#include "fileio.h"
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "api/trace.h"
#include "core/lock.h"
#include "core/textutil.h"
#include "fiocommon.h"
#include "platform/diskio.h"
#include "platform/mounts.h"
#include "platform/netshare.h"

namespace core {

namespace {

// 2 MiB for each buffer.
constexpr uint32_t kDefaultBufferSize = 0x200000;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The cipher type of an "encrypt_alg" value; 0 for an unknown one.
uint32_t CipherType(const char* alg) {
    if (!std::strcmp(alg, "vrek")) return CIPHER_VREK;
    if (!std::strcmp(alg, "aes128")) return CIPHER_AES128;
    if (!std::strcmp(alg, "aes192")) return CIPHER_AES192;
    if (!std::strcmp(alg, "aes256")) return CIPHER_AES256;
    return 0;
}

// Read-only reflects the owner's write bit, not what the calling process may do. The symlink bit
// can appear only for a mode that came from lstat.
uint32_t Attributes(mode_t mode) {
    uint32_t a = 0;
    if (S_ISDIR(mode)) a |= api::FILE_ATTR_DIRECTORY;
    if (S_ISLNK(mode)) a |= api::FILE_ATTR_SYMLINK;
    if (!(mode & S_IWUSR)) a |= api::FILE_ATTR_READONLY;
    return a;
}

} // namespace

CFileIo::CFileIo(api::IMemoryManager* mm, api::IInterface* registry, api::ILog* log, api::IStringManager* sm)
    : CMemBased(mm), m_log(log), m_sm(sm), m_registry(registry) {}

CFileIo::~CFileIo() {
    while (m_listings) CloseListing(m_listings);
    // ForgetConnection unlinks the head, which is what moves this loop on. It runs even when the
    // unmount fails, so the loop ends in any case.
    while (NetResourceEntry* e = m_connections) {
        if (m_log) m_log->Print(api::LOG_I, 4, "RemoveAllNetConnections try disconnect %s, force = %s", e->share, "TRUE");
        if (platform::netshare::Unmount(e->mountPoint, true) == 0) {
            if (m_log) m_log->Print(api::LOG_I, 4, "RemoveAllNetConnections success");
            ::rmdir(e->mountPoint);
        } else if (m_log) {
            m_log->Print(api::LOG_I, 4, "RemoveAllNetConnections fail");
        }
        ForgetConnection(e);
    }
    FreeText(m_pathBuffer);
    if (m_options) m_options->Release();
}

void CFileIo::Release() { api::CMemBased<CFileIo>::Delete(this); }

void CFileIo::FreeText(char* text) {
    if (text) m_memMgr->Free(text);
}

// The two extra bytes are the slash and the terminator. The caller frees the result with FreeText.
char* CFileIo::Join(const char* dir, const char* name) {
    const size_t a = std::strlen(dir), b = std::strlen(name);
    auto* out = static_cast<char*>(m_memMgr->Alloc(a + b + 2, 0));
    if (!out) return nullptr;
    std::memcpy(out, dir, a);
    out[a] = '/';
    std::memcpy(out + a + 1, name, b + 1);
    return out;
}

// With //srv/data mounted at M, "//srv/data/a\b" becomes "M/a/b". Shares are compared before
// backslashes are converted, so a path must spell the share as AddNetConnection received it. The
// caller frees the result.
api::status_t CFileIo::Normalise(const char* path, bool mapShares, char** out) {
    const char* rest = path;
    const char* prefix = "";
    if (mapShares) {
        for (NetResourceEntry* e = m_connections; e; e = e->next) {
            const size_t n = std::strlen(e->share);
            // An empty share name would be a prefix of every path, so it is skipped.
            if (!n || std::strncmp(path, e->share, n) != 0) continue;
            // A whole name only: //srv/data must not take //srv/database.
            if (path[n] && !IsSeparator(path[n]) && !IsSeparator(e->share[n - 1])) continue;
            prefix = e->mountPoint;
            rest = path + n;
            break;
        }
    }
    const size_t a = std::strlen(prefix), b = std::strlen(rest);
    auto* text = static_cast<char*>(m_memMgr->Alloc(a + b + 1, 0));
    if (!text) return API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for string buffer.");
    std::memcpy(text, prefix, a);
    std::memcpy(text + a, rest, b + 1);
    for (char* p = text; *p; ++p)
        if (*p == '\\') *p = '/';
    *out = text;
    return api::OK;
}

// A missing value gives 0 and OK, which Open takes as "use the default"; a written 0 has the same
// effect. The upper limit keeps the cast to int32_t from turning negative.
api::status_t CFileIo::OptionNumber(const char* name, const char* value, int32_t* out) {
    *out = 0;
    if (!value) return api::OK;
    uint64_t v = 0;
    // Every character must be a digit: "4k" or "x" is refused, not read as 0.
    const uint32_t digits = StrToNumber(value, &v, 10, 8);
    if (digits != std::strlen(value) || v > 0x7FFFFFFF) return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Bad value of %s: %s", name, value);
    *out = static_cast<int32_t>(v);
    return api::OK;
}

// Options given with the call win over those from SetOptions. Each layer has one owner at any
// moment, so a failing step releases exactly what has not been handed on. On success the caller
// gets the top layer and ends it with Close.
api::status_t CFileIo::Open(const char* path, const char* options, uint32_t flags, api::IFile** file) {
    if (!path || !file) return API_ERR(m_log, api::ERR_INVALIDARG);
    IArgList* args = nullptr;
    api::status_t st = CreateArgList(m_log, m_memMgr, options, &args);
    if (st != api::OK) return st;
    // The returned pointers lead into args or m_options, so args must stay alive until the last
    // option has been used.
    auto get = [&](const char* key) -> const char* {
        const char* v = args->GetValue(key);
        if (!v && m_options) v = m_options->GetValue(key);
        return v;
    };
    auto trace = [&](const char* fmt, const char* value) {
        if (m_log && value) m_log->Print(api::LOG_T, 6, fmt, value);
    };

    const char* checkFree = get("check_free_space");
    trace("Check free space decorating flag: %s", checkFree);
    trace("Check free space decorating -> Minimal disk free space: %s", get("check_free_space:min_disk_free_space"));
    trace("Check free space decorating -> Default quota: %s", get("check_free_space:default_quota"));

    // The encryption layer; key and vector values never reach the log.
    IEncrypt* encrypt = nullptr;
    const char* alg = get("encrypt_alg");
    if (alg) {
        trace("Encryption algorithm: %s", alg);
        const char* keyText = get("encrypt_key");
        const char* ivText = get("encrypt_iv");
        api::CMemBlock key(m_memMgr), iv(m_memMgr);
        uint64_t keyLength = 0, ivLength = 0;
        if (keyText) {
            // The call without a buffer returns the decoded length; the second call fills the
            // block allocated to that length.
            keyLength = Base64Decode(m_memMgr, keyText, nullptr);
            if (!keyLength) st = API_ERR(m_log, api::ERR_INVALIDARG);
            else if (!key.Alloc(keyLength))
                st = API_ERR_FMT(m_log, api::ERR_NOMEMORY, "No memory for create cipher key.");
            else
                (void)Base64Decode(m_memMgr, keyText, key.Get());
        }
        if (st == api::OK && ivText) {
            ivLength = Base64Decode(m_memMgr, ivText, nullptr);
            if (!ivLength) st = API_ERR(m_log, api::ERR_INVALIDARG);
            else if (!iv.Alloc(ivLength))
                st = API_ERR_FMT(m_log, api::ERR_NOMEMORY, "No memory for create initialization vector.");
            else
                (void)Base64Decode(m_memMgr, ivText, iv.Get());
        }
        // Without encrypt_key the key is null and its length 0, which CreateEncrypt refuses, so an
        // algorithm alone makes Open fail.
        if (st == api::OK)
            st = CreateEncrypt(m_log, m_memMgr, CipherType(alg), key.Get(), static_cast<uint32_t>(keyLength),
                               iv.Get(), static_cast<uint32_t>(ivLength), &encrypt);
        // Reached on success and failure alike, before key goes out of scope and its memory is
        // given back.
        fio::Wipe(key.Get(), keyLength);
        if (st != api::OK) {
            args->Release();
            return st;
        }
    }

    int32_t count = 0, size = 0;
    const char* countText = get("cache_buffers");
    const char* sizeText = get("cache_buffer_size");
    trace("Cache buffers: %s", countText);
    trace("Cache buffer size: %s", sizeText);
    st = OptionNumber("cache_buffers", countText, &count);
    if (st == api::OK) st = OptionNumber("cache_buffer_size", sizeText, &size);
    // Encryption forces buffering, because the cipher is applied in the buffered file and nowhere
    // else.
    const bool buffered = st == api::OK && (count || size || encrypt);
    if (buffered) {
        // One setting is enough. With cache_buffers=4 alone, four buffers of 2 MiB are used, 8 MiB
        // per open file.
        if (!count) {
            count = 1;
            if (m_log) m_log->Print(api::LOG_T, 6, "Cache buffers: %u (default)", 1u);
        }
        if (!size) {
            size = static_cast<int32_t>(kDefaultBufferSize);
            if (m_log) m_log->Print(api::LOG_T, 6, "Cache buffer size: %u (default)", kDefaultBufferSize);
        }
    }

    char* mapped = nullptr;
    if (st == api::OK) st = Normalise(path, true, &mapped);
    IFileEx* posix = nullptr;
    if (st == api::OK) st = CreatePosixFile(m_registry, mapped, &posix);
    IFileEx* top = posix;
    if (st == api::OK && buffered) {
        // A failure leaves posix and encrypt with this function: posix is closed just below, and
        // encrypt is released after the block.
        st = CreateCacheFile(m_registry, posix, encrypt, count, size, &top);
        if (st == api::OK) encrypt = nullptr; // owned by the buffered file now
        else (void)posix->Close();
    }
    if (encrypt) encrypt->Release();
    if (st == api::OK && checkFree && !std::strcmp(checkFree, "on") && m_log)
        m_log->Print(api::LOG_T, 6, "Couldn't create decorator for explicitly checking 'Disk Free Space'. Unsupported OS.");

    if (st == api::OK) {
        // Create wins when both flags are set; with neither, the file has to exist.
        const uint32_t disposition = (flags & api::FILE_OPEN_CREATE)   ? FILE_DISP_CREATE
                                     : (flags & api::FILE_OPEN_ALWAYS) ? FILE_DISP_ALWAYS
                                                                        : FILE_DISP_EXISTING;
        // If opening fails, Close is still required, since it is what disposes of the layers.
        st = top->Open(disposition, flags);
        if (st == api::OK) {
            *file = top;
        } else if (top->Close() != api::OK) {
            (void)API_ERR_FMT(m_log, api::ERR_FILE_FAILED, "Cannot close file '%s'.", mapped);
        }
    }
    FreeText(mapped);
    args->Release();
    return st;
}

// Follows links, so a dangling one counts as missing. Any stat failure, a denied directory
// included, gives 0 with OK.
api::status_t CFileIo::Exists(const char* path, int32_t* exists) {
    if (!path || !exists) return API_ERR(m_log, api::ERR_INVALIDARG);
    char* p = nullptr;
    const api::status_t st = Normalise(path, false, &p);
    if (st != api::OK) return st;
    struct stat sb;
    *exists = ::stat(p, &sb) == 0 ? 1 : 0;
    FreeText(p);
    return api::OK;
}

// Directories go with everything below them. Any other path, a missing one included, is left to
// the file object's Delete, which supplies the error.
api::status_t CFileIo::Delete(const char* path) {
    if (!path) return API_ERR(m_log, api::ERR_INVALIDARG);
    char* p = nullptr;
    api::status_t st = Normalise(path, true, &p);
    if (st != api::OK) return st;
    IFileEx* file = nullptr;
    st = CreatePosixFile(m_registry, p, &file);
    if (st == api::OK) {
        // A link is removed itself, never followed.
        struct stat sb;
        if (::lstat(p, &sb) == 0 && S_ISDIR(sb.st_mode)) {
            st = DeleteTree(p);
        } else {
            st = file->Delete();
            if (st != api::OK) (void)API_ERR_FMT(m_log, st, "Cannot delete '%s'.", p);
        }
        (void)file->Close();
    }
    FreeText(p);
    return st;
}

api::status_t CFileIo::DeleteTree(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // DeleteContents takes over the descriptor. If the directory cannot be opened, rmdir is still
    // tried: it succeeds on an empty directory and otherwise yields the error to report.
    if (fd >= 0) {
        const api::status_t st = DeleteContents(fd, path);
        if (st != api::OK) return st;
    }
    if (::rmdir(path) != 0) {
        // errno is saved first because the logging may itself make calls that change it.
        const int err = errno;
        FIO_OS(m_log, err, "rmdir(%s)", path);
        return api::ErrnoToError(err);
    }
    return api::OK;
}

// Owns dirFd: fdopendir takes it over and closedir closes it, while the *at calls may use it in
// between. The path serves the messages; the entries themselves are reached through dirFd, so
// renaming a parent during the walk does not redirect it.
api::status_t CFileIo::DeleteContents(int dirFd, const char* path) {
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return api::OK; // cannot be listed: nothing below is touched
    }
    api::status_t result = api::OK;
    while (struct dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        char* child = Join(path, name);
        if (!child) {
            result = API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for string buffer.");
            break;
        }
        struct stat sb;
        if (::fstatat(dirFd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            FIO_OS(m_log, err, "stat(%s)", child);
            result = api::ErrnoToError(err);
        } else if (S_ISDIR(sb.st_mode)) {
            // Opened without following a link, so the walk stays in this tree.
            const int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Each level of depth keeps one descriptor and one stream open until its subtree is
            // finished.
            if (sub >= 0) result = DeleteContents(sub, child);
            // Also tried when the subdirectory could not be opened, which still removes an empty
            // one.
            if (result == api::OK && ::unlinkat(dirFd, name, AT_REMOVEDIR) != 0) {
                const int err = errno;
                FIO_OS(m_log, err, "rmdir(%s)", child);
                result = api::ErrnoToError(err);
            }
        } else if (::unlinkat(dirFd, name, 0) != 0) {
            const int err = errno;
            FIO_OS(m_log, err, "unlink(%s)", child);
            result = API_ERR_FMT(m_log, api::ErrnoToError(err), "Cannot delete '%s'.", child);
        }
        FreeText(child);
        // The first failure ends the walk; entries deleted before it stay deleted.
        if (result != api::OK) break;
    }
    ::closedir(d);
    return result;
}

// Creates every missing directory along the path, after reducing the path to its canonical text.
// Directories that already exist are accepted, and those made before a failure are not removed.
api::status_t CFileIo::CreateDirectory(const char* path) {
    if (!path) return API_ERR(m_log, api::ERR_INVALIDARG);
    char* p = nullptr;
    api::status_t st = Normalise(path, false, &p);
    if (st != api::OK) return st;
    // Canonical form: leading separators kept, "." dropped, ".." removes the
    // name before it, one separator between names.
    const size_t len = std::strlen(p);
    // The canonical text is never longer than the input, so its length plus the terminator is
    // enough.
    auto* c = static_cast<char*>(m_memMgr->Alloc(len + 1, 0));
    if (!c) {
        FreeText(p);
        return API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for string buffer.");
    }
    size_t n = 0;
    const char* s = p;
    while (*s == '/') c[n++] = *s++;
    // Leading separators lie below base and are never taken back, so ".." cannot climb above the
    // root.
    const size_t base = n;
    size_t removable = 0; // names in c that a ".." may take back
    while (*s) {
        while (*s == '/') ++s;
        if (!*s) break;
        const char* start = s;
        while (*s && *s != '/') ++s;
        const size_t clen = static_cast<size_t>(s - start);
        if (clen == 1 && start[0] == '.') continue;
        if (clen == 2 && start[0] == '.' && start[1] == '.') {
            // For "/a/b/../c" the text "/a/b" goes back to "/a/" and then to "/a", and c makes it
            // "/a/c". In "../x" nothing can be taken back and there is no root, so the ".." is
            // copied.
            if (removable) {
                while (n > base && c[n - 1] != '/') --n; // the last name
                if (n > base) --n;                      // and its separator
                --removable;
                continue;
            }
            if (base > 0) continue; // nothing above the root
        } else {
            ++removable;
        }
        if (n > base) c[n++] = '/';
        std::memcpy(c + n, start, clen);
        n += clen;
    }
    c[n] = '\0';
    FreeText(p);
    // Reached by a relative path that cancels itself out, such as "." or "a/..".
    if (n == 0) {
        FreeText(c);
        return API_ERR(m_log, api::ERR_INVALIDVALUE);
    }
    // Running to n inclusive makes the terminator count as a separator. "/a/b" stops at 2 and 4,
    // handling "/a" and then "/a/b"; a bare "/" stops only at base and creates nothing.
    for (size_t i = base; i <= n && st == api::OK; ++i) {
        if (i < n && c[i] != '/') continue;
        if (i == base) continue;
        const char keep = c[i];
        c[i] = '\0';
        struct stat sb;
        // stat follows links, so a link to a directory is accepted as a path element. EEXIST from
        // mkdir is accepted too, because another process may create the directory between the two
        // calls.
        if (::stat(c, &sb) == 0) {
            if (!S_ISDIR(sb.st_mode)) st = API_ERR(m_log, api::ERR_ALREADYEXISTS);
        } else if (::mkdir(c, 0777) != 0 && errno != EEXIST) {
            const int err = errno;
            FIO_OS(m_log, err, "mkdir(%s)", c);
            st = api::ErrnoToError(err);
        }
        c[i] = keep;
    }
    FreeText(c);
    return st;
}

// The check on the old path follows links, so a dangling link is refused. An existing target file
// is replaced, as rename does, and a move to another file system fails.
api::status_t CFileIo::Rename(const char* oldPath, const char* newPath) {
    if (!oldPath || !newPath) return API_ERR(m_log, api::ERR_INVALIDARG);
    char* from = nullptr;
    char* to = nullptr;
    api::status_t st = Normalise(oldPath, false, &from);
    if (st == api::OK) st = Normalise(newPath, false, &to);
    struct stat sb;
    if (st == api::OK && ::stat(from, &sb) != 0)
        st = API_ERR_FMT(m_log, api::ERR_NOFILEEXISTS, "File %s is not exist.", from);
    // Every rename error comes back as ERR_FILE_FAILED; the exact cause is found only in the log.
    if (st == api::OK && ::rename(from, to) != 0) {
        FIO_OS(m_log, errno, "rename(%s, %s)", from, to);
        st = api::ERR_FILE_FAILED;
    }
    FreeText(from);
    FreeText(to);
    return st;
}

// Uses lstat, so a link is described itself and not its target.
api::status_t CFileIo::FillInfo(const char* dir, const char* name, api::FileInformation* info) {
    char* full = Join(dir, name);
    if (!full) return API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for string buffer.");
    struct stat sb;
    if (::lstat(full, &sb) != 0) {
        const int err = errno;
        FIO_OS(m_log, err, "stat(%s)", full);
        FreeText(full);
        return api::ErrnoToError(err);
    }
    FreeText(full);
    std::memset(info, 0, sizeof(*info));
    info->changeTime = UnixToFileTime(sb.st_ctime);
    info->modificationTime = UnixToFileTime(sb.st_mtime);
    info->accessTime = UnixToFileTime(sb.st_atime);
    info->size = static_cast<uint64_t>(sb.st_size);
    info->attributes = Attributes(sb.st_mode);
    size_t n = std::strlen(name);
    // A longer name is cut to leave one byte, which the memset has already zeroed as terminator.
    // nameLength does not count it.
    if (n >= sizeof(info->name)) n = sizeof(info->name) - 1;
    std::memcpy(info->name, name, n);
    info->nameLength = static_cast<uint16_t>(n);
    return api::OK;
}

// Continues where the stream stands, so each call yields the next match. The end of the directory
// gives ERR_NOFILEEXISTS without a log entry, being the normal way a listing finishes. "." and
// ".." are not filtered out and are returned if the mask fits them.
api::status_t CFileIo::NextMatch(DirListing* listing, api::FileInformation* info) {
    while (struct dirent* e = ::readdir(listing->stream)) {
        if (m_sm->MatchMask(api::ENC_UTF8, e->d_name, listing->mask, api::CASE_SENSITIVE) == api::OK)
            return FillInfo(listing->dir, e->d_name, info);
    }
    return api::ERR_NOFILEEXISTS;
}

api::status_t CFileIo::OpenDir(const char* mask, uint64_t* handle, api::FileInformation* info) {
    if (!mask || !handle || !info) return API_ERR(m_log, api::ERR_INVALIDARG);
    char* p = nullptr;
    if (Normalise(mask, true, &p) != api::OK) return api::ERR_NOMEMORY;
    char* slash = std::strrchr(p, '/');
    const char* dir = ".";
    const char* pattern = p;
    if (slash) {
        pattern = slash + 1;
        *slash = '\0';
        // For "/x" the slash is the first character and cutting there leaves nothing, so the root
        // is named explicitly.
        dir = slash == p ? "/" : p;
    }
    // Zeroed so that CloseListing can be used on a listing that is only partly built.
    auto* listing = static_cast<DirListing*>(m_memMgr->Alloc(sizeof(DirListing), api::MEM_ZERO));
    if (listing) {
        listing->dir = fio::DupText(m_memMgr, dir);
        listing->mask = fio::DupText(m_memMgr, pattern);
    }
    // dir and pattern may point into p, so it can go only after both have been copied.
    FreeText(p);
    if (!listing || !listing->dir || !listing->mask) {
        if (listing) CloseListing(listing);
        return API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for string buffer.");
    }
    listing->stream = ::opendir(listing->dir);
    if (!listing->stream) {
        FIO_OS(m_log, errno, "opendir(%s)", listing->dir);
        CloseListing(listing);
        return api::ERR_FILE_FAILED;
    }
    const api::status_t st = NextMatch(listing, info);
    if (st != api::OK) {
        CloseListing(listing);
        return st;
    }
    listing->handle = m_nextHandle++;
    listing->next = m_listings;
    if (m_listings) m_listings->prev = listing;
    m_listings = listing;
    *handle = listing->handle;
    return api::OK;
}

CFileIo::DirListing* CFileIo::FindListing(uint64_t handle) {
    for (DirListing* l = m_listings; l; l = l->next)
        if (l->handle == handle) return l;
    return nullptr;
}

// Also works for a listing not yet linked: it has no neighbours and is not the head, so the list
// stays as it is.
void CFileIo::CloseListing(DirListing* listing) {
    if (listing->prev) listing->prev->next = listing->next;
    else if (m_listings == listing) m_listings = listing->next;
    if (listing->next) listing->next->prev = listing->prev;
    if (listing->stream) ::closedir(listing->stream);
    FreeText(listing->dir);
    FreeText(listing->mask);
    m_memMgr->Free(listing);
}

// Reaching the end does not close the listing; the handle stays valid until CloseDir.
api::status_t CFileIo::ReadDir(uint64_t handle, api::FileInformation* info) {
    DirListing* listing = FindListing(handle);
    if (!listing || !info) return API_ERR(m_log, api::ERR_INVALIDARG);
    return NextMatch(listing, info);
}

api::status_t CFileIo::CloseDir(uint64_t handle) {
    DirListing* listing = FindListing(handle);
    if (!listing) return API_ERR(m_log, api::ERR_INVALIDARG);
    CloseListing(listing);
    return api::OK;
}

// Succeeds when at least one entry matches the mask, and info then describes the first match.
api::status_t CFileIo::TestDirectory(const char* mask, api::FileInformation* info) {
    uint64_t handle = 0;
    const api::status_t st = OpenDir(mask, &handle, info);
    if (st != api::OK) return st;
    return CloseDir(handle);
}

// Fills info step by step, so after an error some fields may already be set.
api::status_t CFileIo::GetVolumeInfo(const char* path, api::VolumeSpaceInformation* info) {
    if (!path || !info) return API_ERR(m_log, api::ERR_INVALIDARG);
    int32_t exists = 0;
    api::status_t st = Exists(path, &exists);
    if (st != api::OK) return st;
    if (!exists) return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Path is not exits");
    char* p = nullptr;
    st = Normalise(path, false, &p);
    if (st != api::OK) return st;

    struct statvfs vfs;
    struct stat sb;
    char mountPoint[PATH_MAX] = "";
    int err = 0;
    if (::statvfs(p, &vfs) != 0) {
        err = errno;
        FIO_OS(m_log, err, "statvfs(%s)", p);
    } else {
        info->availableBlocks = vfs.f_bavail;
        info->totalBlocks = vfs.f_blocks;
        // f_blocks and f_bavail are counted in f_frsize units, so this is the factor for both:
        // 1000 blocks of 4096 make 4096000 bytes. f_bavail leaves out blocks reserved for
        // privileged users.
        info->blockSize = vfs.f_frsize;
        info->sectorSize = 512;
        std::memset(info->serialNumber, 0, sizeof(info->serialNumber));
        std::memset(info->deviceName, 0, sizeof(info->deviceName));
        info->deviceNameLength = 0;
        if (::stat(p, &sb) != 0) {
            err = errno;
            FIO_OS(m_log, err, "stat(%s)", p);
        } else {
            err = platform::mounts::FindMountPoint(sb.st_dev, p, mountPoint, sizeof(mountPoint));
            if (err == ENOENT) {
                FreeText(p);
                return API_ERR_FMT(m_log, api::ERR_FILE_FAILED, "No mount holds '%s'.", path);
            }
            if (err) FIO_OS(m_log, err, "getmntinfo()");
        }
    }
    FreeText(p);
    if (err) return api::ErrnoToError(err);
    if (m_log) m_log->Print(api::LOG_T, 6, "Mount point: |%s|", mountPoint);

    err = platform::mounts::FindSource(mountPoint, info->deviceName, sizeof(info->deviceName));
    // The field was too small.
    if (err == ERANGE) {
        // A longer source name is cut to the field.
        char source[PATH_MAX];
        err = platform::mounts::FindSource(mountPoint, source, sizeof(source));
        if (!err) {
            std::memcpy(info->deviceName, source, sizeof(info->deviceName) - 1);
            info->deviceName[sizeof(info->deviceName) - 1] = '\0';
        }
    }
    if (err) {
        std::memset(info->deviceName, 0, sizeof(info->deviceName));
        FIO_OS(m_log, err, "getfsfile(%s)", mountPoint);
        return api::ErrnoToError(err);
    }
    // Counts the terminator, unlike nameLength in FillInfo: "/dev/sda1" gives 10.
    info->deviceNameLength = static_cast<uint16_t>(std::strlen(info->deviceName) + 1);
    if (m_log) m_log->Print(api::LOG_T, 6, "Disk name: |%s|", info->deviceName);

    // Without root the serial number stays zero and the call still succeeds.
    if (::geteuid() != 0) {
        if (m_log) m_log->Print(api::LOG_W, 0, "Need root priveleges");
        return api::OK;
    }
    // The lookup takes the bare device name, "sda1" for "/dev/sda1".
    const char* slash = std::strrchr(info->deviceName, '/');
    const char* bsdName = slash ? slash + 1 : info->deviceName;
    (void)platform::mounts::ReadDiskSerial(bsdName, info->serialNumber, sizeof(info->serialNumber));
    return api::OK;
}

// Returns either the caller's own text or m_pathBuffer, so the caller must not free the result. A
// buffer result is valid until the next call that finds a path, or until the object is destroyed.
// Text that cannot be parsed or has no path value is returned unchanged.
const char* CFileIo::GetPathFromConnection(const char* text) {
    if (!text) return text;
    IArgList* args = nullptr;
    if (CreateArgList(m_log, m_memMgr, text, &args) != api::OK) return text;
    const char* value = args->GetValue("path");
    const char* answer = text;
    if (value) {
        // The value belongs to args, which is released below, so it has to be copied. The old
        // buffer is freed only once the copy exists.
        char* copy = fio::DupText(m_memMgr, value);
        if (copy) {
            FreeText(m_pathBuffer);
            m_pathBuffer = copy;
            answer = copy;
        }
    }
    args->Release();
    return answer;
}

// The previous defaults are dropped first, so they are gone even when the new text is refused.
api::status_t CFileIo::SetOptions(const char* text) {
    if (m_options) m_options->Release();
    m_options = nullptr;
    return CreateArgList(m_log, m_memMgr, text, &m_options);
}

// Only frees the record; unmounting and removing the mount directory are up to the caller. Works
// on an entry not yet linked as well.
void CFileIo::ForgetConnection(NetResourceEntry* entry) {
    if (entry->prev) entry->prev->next = entry->next;
    else if (m_connections == entry) m_connections = entry->next;
    if (entry->next) entry->next->prev = entry->prev;
    FreeText(entry->share);
    FreeText(entry->mountPoint);
    m_memMgr->Free(entry);
}

// Mounts the share on a directory of its own and records the pair, which Normalise then uses to
// translate paths. The number is taken from the counter at the start and given back on each
// failure. An entry joins the list only after a successful mount, so the list never holds a
// half-made connection.
api::status_t CFileIo::AddNetConnection(const char* share, const char* user, const char* password,
                                        uint32_t* number) {
    if (!share || !number) return API_ERR(m_log, api::ERR_INVALIDARG);
    ++m_connectionCounter;
    for (NetResourceEntry* e = m_connections; e; e = e->next) {
        if (!std::strcmp(e->share, share)) {
            --m_connectionCounter;
            return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "The '%s' resource has already beed added.", share);
        }
    }
    auto* entry = static_cast<NetResourceEntry*>(m_memMgr->Alloc(sizeof(NetResourceEntry), api::MEM_ZERO));
    if (entry) entry->share = fio::DupText(m_memMgr, share);
    char point[PATH_MAX];
    const size_t shareLength = std::strlen(share);
    if (entry && entry->share) {
        char raw[128];
        // Process, thread and counter keep the names apart, as in "/mnt/cifs_123_456_1". A share
        // ending in "/" gets a mount name ending in "/" too, because Normalise puts the text after
        // the share directly behind the mount point.
        std::snprintf(raw, sizeof(raw), "/mnt/cifs_%d_%llu_%u%s", static_cast<int>(::getpid()),
                      static_cast<unsigned long long>(GetCurrentThreadId()), m_connectionCounter,
                      shareLength && share[shareLength - 1] == '/' ? "/" : "");
        if (platform::diskio::ResolvePath(raw, point, sizeof(point))) entry->mountPoint = fio::DupText(m_memMgr, point);
    }
    if (!entry || !entry->share || !entry->mountPoint) {
        if (entry) {
            FreeText(entry->share);
            m_memMgr->Free(entry);
        }
        --m_connectionCounter;
        return API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for NetResourceEntry object.");
    }
    // A directory left over from an earlier run is reused.
    if (::mkdir(entry->mountPoint, 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        FIO_OS(m_log, err, "mkdir(%s)", entry->mountPoint);
        ForgetConnection(entry);
        --m_connectionCounter;
        return api::ErrnoToError(err);
    }

    // //[user@]server/share; the password goes to the tool apart from its arguments.
    size_t skip = 0;
    while (skip < 2 && IsSeparator(share[skip])) ++skip;
    const size_t userLength = user ? std::strlen(user) : 0;
    // Room for two slashes, the user, "@", the share without its leading separators, and the
    // terminator. User "guest" and share "\\srv\data" give "//guest@srv/data".
    char* address = static_cast<char*>(m_memMgr->Alloc(2 + userLength + 1 + shareLength - skip + 1, 0));
    bool made = false;
    // ENOMEM is the error reported if the address could not be allocated and the tool never ran.
    int spawnError = ENOMEM, exitStatus = -1;
    if (address) {
        size_t n = 0;
        address[n++] = '/';
        address[n++] = '/';
        if (user) {
            std::memcpy(address + n, user, userLength);
            n += userLength;
            address[n++] = '@';
        }
        for (const char* s = share + skip; *s; ++s) address[n++] = *s == '\\' ? '/' : *s;
        address[n] = '\0';
        if (m_log) m_log->Print(api::LOG_I, 4, "AddNetConnection try connect %s", entry->mountPoint);
        // Files and directories appear with mode 0700, and nodev and nosuid make the mount ignore
        // device nodes and set-user-ID bits. The count in the call below must match this list.
        const char* args[] = {"-d0700", "-f0700", "-onodev,nosuid", address, entry->mountPoint};
        made = platform::netshare::RunMountTool(args, 5, password, &spawnError, &exitStatus);
        FreeText(address);
    }
    if (made) {
        if (m_log) m_log->Print(api::LOG_I, 4, "AddNetConnection success");
        entry->number = m_connectionCounter;
        // New entries go to the front, so Normalise tries the newest connection first.
        entry->next = m_connections;
        if (m_connections) m_connections->prev = entry;
        m_connections = entry;
        *number = entry->number;
        return api::OK;
    }
    if (m_log) m_log->Print(api::LOG_I, 4, "AddNetConnection fail error = 0x%x", 0xFFFFFFFFu);
    (void)API_ERR_FMT(m_log, api::ERR_FILE_FAILED, "Cannot mount %s resource to %s direcory.", share,
                      entry->mountPoint);
    // A spawn error means the tool could not be run; otherwise it ran, and its exit status is
    // logged instead.
    if (spawnError) {
        FIO_OS(m_log, spawnError, "mount(%s, %s)", share, entry->mountPoint);
    } else if (m_log) {
        (void)m_log->TraceRootFmt(static_cast<uint32_t>(exitStatus), api::LOG_SRC_OS,
                                  "The share-mount tool failed.", __FILE__, __LINE__, "mount(%s, %s)", share,
                                  entry->mountPoint);
    }
    ::rmdir(entry->mountPoint);
    // Frees the share and mount point texts, so it must follow the messages and the rmdir above.
    ForgetConnection(entry);
    --m_connectionCounter;
    return api::ERR_FILE_FAILED;
}

// Number 0 is accepted as nothing to do. OK means the number was known: the entry is dropped and
// its paths are no longer translated, whether or not the unmount worked. The directory is removed
// only after a successful unmount, since until then it is still in use.
api::status_t CFileIo::RemoveNetConnection(uint32_t number, uint8_t force) {
    if (number == 0) return api::OK;
    NetResourceEntry* entry = m_connections;
    while (entry && entry->number != number) entry = entry->next;
    if (!entry) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log)
        m_log->Print(api::LOG_I, 4, "RemoveNetConnection try disconnect %s, force = %s", entry->share,
                     force ? "TRUE" : "FALSE");
    if (platform::netshare::Unmount(entry->mountPoint, force != 0) == 0) {
        if (m_log) m_log->Print(api::LOG_I, 4, "RemoveNetConnection success");
        ::rmdir(entry->mountPoint);
    } else if (m_log) {
        m_log->Print(api::LOG_I, 4, "RemoveNetConnection fail");
    }
    ForgetConnection(entry);
    return api::OK;
}

// The string manager is required because NextMatch needs it to compare names with the mask; the
// log may be missing. The caller ends the object with Release.
api::status_t CreateFileIo(api::IInterface* registry, api::IFileIo** out) {
    auto* mm = registry ? static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER))
                        : nullptr;
    auto* log = registry ? static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG)) : nullptr;
    if (!mm || !out) return API_ERR(log, api::ERR_INVALIDARG);
    auto* sm = static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER));
    CFileIo* io = CFileIo::New(mm, registry, log, sm);
    if (!io) return API_ERR(log, api::ERR_NOMEMORY);
    if (!sm) {
        io->Release();
        return API_ERR_FMT(log, api::ERR_INVALIDARG, "Cannot init CFileIo.");
    }
    *out = io;
    return api::OK;
}

} // namespace core
