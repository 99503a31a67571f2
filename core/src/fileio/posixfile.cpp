/*
 * Implements a file object over one POSIX descriptor, with reads and writes at explicit offsets.
 * CreatePosixFile builds the object with its own copy of the path but opens nothing; Open then
 * obtains the descriptor that the transfer, size, time and flush calls work on. Read and Write go
 * through ReadEx and WriteEx, which both end in Transfer, where the system call is made. Close
 * ends the object's life as well as the descriptor's, so it must be the last call.
 */
#include "posixfile.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "api/trace.h"
#include "fiocommon.h"

namespace core {

// Needs the registry to supply a memory manager and a string manager. Once the object exists, each
// failure path leaves through Close, which frees the path and the object together, and *out is
// written only on success.
api::status_t PosixFileImp::Create(api::IInterface* registry, const char* path, PosixFileImp** out) {
    auto* mm = registry ? static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER))
                        : nullptr;
    auto* log = registry ? static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG)) : nullptr;
    if (!mm || !out || !path) return API_ERR(log, api::ERR_INVALIDARG);
    auto* sm = static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER));
    void* mem = mm->Alloc(sizeof(PosixFileImp), api::MEM_ZERO);
    if (!mem) return API_ERR_FMT(log, api::ERR_NOMEMORY, "No memory for create PosixFileImp object.");
    auto* file = ::new (mem) PosixFileImp(mm, log, sm);
    if (!sm) {
        (void)file->Close();
        return API_ERR(log, api::ERR_INVALIDARG);
    }
    const uint64_t n = sm->GetLength(api::ENC_UTF8, path);
    // The extra byte holds the terminator, so a five-byte path takes six.
    file->m_path = static_cast<char*>(mm->Alloc(n + 1, 0));
    if (!file->m_path) {
        (void)file->Close();
        return API_ERR_FMT(log, api::ERR_NOMEMORY, "No memory for store file path.");
    }
    sm->Copy(api::ENC_UTF8, file->m_path, path);
    *out = file;
    return api::OK;
}

PosixFileImp::PosixFileImp(api::IMemoryManager* mm, api::ILog* log, api::IStringManager* sm)
    : CMemBased(mm), m_log(log), m_sm(sm) {}

api::status_t PosixFileImp::NotOpen() {
    return API_ERR_FMT(m_log, api::ERR_FILE_FAILED, "The file does not open.");
}

// May be called again after a failure, because m_fd is set only once open has succeeded. The
// caller gets the same ERR_FILE_FAILED whatever the cause; the system's error number goes to the
// log.
api::status_t PosixFileImp::Open(uint32_t disposition, uint32_t flags) {
    if (IsOpen()) return API_ERR_FMT(m_log, api::ERR_FILE_FAILED, "File alredy init.");
    int mode;
    // Both access bits are tested together, so read-write is told apart from write alone; with
    // neither bit set the file is opened for reading.
    switch (flags & api::FILE_ACCESS_READ_WRITE) {
    case api::FILE_ACCESS_READ_WRITE: mode = O_RDWR; break;
    case api::FILE_ACCESS_WRITE: mode = O_WRONLY; break;
    default: mode = O_RDONLY; break;
    }
    // FILE_DISP_CREATE empties an existing file, while FILE_DISP_ALWAYS keeps its contents. With
    // other values the file must already exist.
    if (disposition == FILE_DISP_CREATE) mode |= O_CREAT | O_TRUNC;
    else if (disposition == FILE_DISP_ALWAYS) mode |= O_CREAT;
    // O_CLOEXEC keeps the descriptor out of programs started by exec. The mode 0666 is reduced by
    // the process umask, so 022 gives a new file 0644.
    const int fd = ::open(m_path ? m_path : "", mode | O_CLOEXEC, 0666);
    if (fd < 0) {
        FIO_OS(m_log, errno, "open(%s)", m_path ? m_path : "");
        return api::ERR_FILE_FAILED;
    }
    m_fd = fd;
    return api::OK;
}

// Also valid on an object that was never opened, which is how Create cleans up after itself.
// Delete(this) has to stay last, since the members and the pointer are dead after it.
api::status_t PosixFileImp::Close() {
    if (IsOpen()) ::close(m_fd);
    m_fd = -1;
    if (m_path) m_memMgr->Free(m_path);
    m_path = nullptr;
    api::CMemBased<PosixFileImp>::Delete(this);
    return api::OK;
}

api::status_t PosixFileImp::GetSize(uint64_t* size) {
    if (!size) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!IsOpen()) return NotOpen();
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        FIO_OS(m_log, errno, "fstat(%s)", m_path);
        return api::ERR_FILE_FAILED;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return api::OK;
}

// Shrinking drops the bytes past the new end; growing adds bytes that read as zero.
api::status_t PosixFileImp::SetSize(const uint64_t* size) {
    if (!size) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!IsOpen()) return NotOpen();
    if (::ftruncate(m_fd, static_cast<off_t>(*size)) != 0) {
        FIO_OS(m_log, errno, "ftruncate(...).");
        return api::ERR_FILE_FAILED;
    }
    return api::OK;
}

// Makes one successful system call at most, so the count may be smaller than length: a read of
// 4096 bytes starting 100 before the end of a file yields 100 and true. On failure the error
// number and the call's name are handed back for the caller to log, and *transferred is left
// alone.
bool PosixFileImp::Transfer(bool write, uint64_t offset, void* buffer, uint64_t length, uint64_t* transferred,
                            int* err, const char** step) {
    // The caller waits for every transfer at once, so it is made here on the
    // calling thread: an asynchronous request would only hand it to a helper
    // thread and back (two switches per transfer) for the same positioned call.
    const auto off = static_cast<off_t>(offset);
    const auto n = static_cast<size_t>(length);
    ssize_t result;
    do {
        // EINTR means a signal arrived before any byte was moved, so repeating the same call
        // cannot transfer data twice.
        result = write ? ::pwrite(m_fd, buffer, n, off) : ::pread(m_fd, buffer, n, off);
    } while (result < 0 && errno == EINTR);
    // Pipes and sockets take no position: they are read and written in order.
    if (result < 0 && errno == ESPIPE) {
        do {
            result = write ? ::write(m_fd, buffer, n) : ::read(m_fd, buffer, n);
        } while (result < 0 && errno == EINTR);
    }
    if (result < 0) {
        *err = errno;
        *step = write ? "pwrite(...)" : "pread(...)";
        return false;
    }
    *transferred = static_cast<uint64_t>(result);
    return true;
}

// Meeting the end of the file is not an error; done then holds the smaller count, or 0 when
// nothing was left.
api::status_t PosixFileImp::ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done,
                                   uint32_t flags) {
    // A prefetch request moves no data and reports the full length at once, before offset and
    // buffer are checked, so both may be null here.
    if (flags & api::FILE_FLAG_PREFETCH) {
        if (!IsOpen()) return api::ERR_FILE_FAILED;
        if (done) *done = length;
        return api::OK;
    }
    if (!IsOpen()) return NotOpen();
    if (!offset || (!buffer && length)) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t n = 0;
    int err = 0;
    const char* step = "";
    if (!Transfer(false, *offset, buffer, length, &n, &err, &step)) {
        FIO_OS(m_log, err, "%s", step);
        return api::ERR_READ;
    }
    if (done) *done = n;
    return api::OK;
}

// With FILE_FLAG_ZERO the caller's buffer is ignored and may be null. A short write is judged by
// done: if 1000 of 4096 bytes were written, a caller with done gets OK and 1000, one without it
// gets ERR_WRITE.
api::status_t PosixFileImp::WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                                    uint32_t flags) {
    if (!IsOpen()) return NotOpen();
    if (!offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Declared outside the branch because buffer may point into this block until Transfer has
    // returned.
    api::CMemBlock zeros(m_memMgr);
    if (flags & api::FILE_FLAG_ZERO) {
        if (length && !zeros.Alloc(length, api::MEM_ZERO)) return API_ERR(m_log, api::ERR_NOMEMORY);
        buffer = zeros.Get();
    } else if (!buffer && length) {
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    uint64_t n = 0;
    int err = 0;
    const char* step = "";
    // The cast is harmless: with write set, Transfer only reads from the buffer.
    if (!Transfer(true, *offset, const_cast<void*>(buffer), length, &n, &err, &step)) {
        FIO_OS(m_log, err, "%s", step);
        return api::ERR_WRITE;
    }
    if (done) {
        *done = n;
    } else if (n != length) {
        // Without a count the caller cannot see a short write: it is a failure.
        FIO_OS(m_log, ENOSPC, "pwrite(...)");
        return api::ERR_WRITE;
    }
    return api::OK;
}

api::status_t PosixFileImp::Read(const uint64_t* offset, void* buffer, uint64_t length) {
    return ReadEx(offset, buffer, length, nullptr, 0);
}

// Passing no count makes WriteEx treat a partial write as a failure, so OK here means that all
// bytes were accepted.
api::status_t PosixFileImp::Write(const uint64_t* offset, const void* buffer, uint64_t length) {
    return WriteEx(offset, buffer, length, nullptr, 0);
}

// Answers OK without looking at the file.
api::status_t PosixFileImp::Prefetch(const uint64_t*, uint64_t, uint32_t) { return api::OK; }

// Zeros are written through WriteEx with FILE_FLAG_ZERO instead.
api::status_t PosixFileImp::Zero(const uint64_t*, uint64_t) { return api::ERR_NOTSUPPORTED; }

api::status_t PosixFileImp::Flush() {
    if (!IsOpen()) return API_ERR_FMT(m_log, api::ERR_FILE_FAILED, "Cannot flush file '%s'.", m_path);
    if (::fsync(m_fd) != 0) {
        // Saved first, because the logging call may itself change errno.
        const int err = errno;
        return API_ERR_FMT(m_log, api::ERR_FILE_FAILED, "Cannot flush file '%s'. Error: %d.", m_path, err);
    }
    return api::OK;
}

// Each output is optional. The change time is that of the inode, which a chmod or rename can also
// move; it is not a creation time.
api::status_t PosixFileImp::GetTimes(uint64_t* change, uint64_t* modification, uint64_t* access) {
    if (!IsOpen()) return NotOpen();
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        FIO_OS(m_log, errno, "fstat(%s)", m_path);
        return api::ERR_FILE_FAILED;
    }
    if (change) *change = UnixToFileTime(st.st_ctime);
    if (modification) *modification = UnixToFileTime(st.st_mtime);
    if (access) *access = UnixToFileTime(st.st_atime);
    return api::OK;
}

api::status_t PosixFileImp::GetInfo(api::FileInformation* info) {
    if (!info) return API_ERR(m_log, api::ERR_INVALIDARG);
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        const int err = errno;
        (void)API_ERR_FMT(m_log, api::ERR_FILE_FAILED, "fstat error.");
        return API_ERR_FMT(m_log, api::ERR_FILE_FAILED, "Error: %d.", err);
    }
    // Clearing comes first, because the attributes are only ORed in below and the name relies on
    // these zeros for its terminator.
    std::memset(info, 0, sizeof(*info));
    info->changeTime = UnixToFileTime(st.st_ctime);
    info->modificationTime = UnixToFileTime(st.st_mtime);
    info->accessTime = UnixToFileTime(st.st_atime);
    info->size = static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) info->attributes |= api::FILE_ATTR_DIRECTORY;
    if (S_ISLNK(st.st_mode)) info->attributes |= api::FILE_ATTR_SYMLINK;
    // Only the owner's write bit counts: mode 0444 is reported as read-only, 0644 is not.
    if (!(st.st_mode & S_IWUSR)) info->attributes |= api::FILE_ATTR_READONLY;
    const char* path = m_path ? m_path : "";
    const char* slash = std::strrchr(path, '/');
    // The name is the part after the last slash: "/data/a.txt" gives "a.txt" with length 5, and a
    // path without a slash is taken whole.
    const char* name = slash ? slash + 1 : path;
    size_t n = std::strlen(name);
    // A longer name is cut so that the last byte of the field stays zero.
    if (n >= sizeof(info->name)) n = sizeof(info->name) - 1;
    std::memcpy(info->name, name, n);
    info->nameLength = static_cast<uint16_t>(n);
    return api::OK;
}

// Works by path and refuses while the file is open. As Close destroys the object, this has to be
// called before a successful Open, and the object must still be closed afterwards.
api::status_t PosixFileImp::Delete() {
    if (IsOpen()) return API_ERR(m_log, api::ERR_FILE_FAILED);
    if (::unlink(m_path ? m_path : "") != 0) {
        const int err = errno;
        FIO_OS(m_log, err, "unlink(%s)", m_path ? m_path : "");
        return api::ErrnoToError(err);
    }
    return api::OK;
}

// The text belongs to the object and is freed by Close.
const char* PosixFileImp::GetPath() { return m_path; }

api::status_t CreatePosixFile(api::IInterface* registry, const char* path, IFileEx** out) {
    PosixFileImp* file = nullptr;
    // A null out is passed on as null, so that Create refuses it with ERR_INVALIDARG and the
    // assignment below is never reached.
    const api::status_t st = PosixFileImp::Create(registry, path, out ? &file : nullptr);
    if (st == api::OK) *out = file;
    return st;
}

} // namespace core
