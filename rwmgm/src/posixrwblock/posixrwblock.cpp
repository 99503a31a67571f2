#include "rwmgm/posixrwblock.h"
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "api/trace.h"
#include "platform/diskio.h"

namespace rwmgm {

namespace {

constexpr uint32_t kLogT = api::LOG_T;   // open and enumeration notes
constexpr uint32_t kLogD1 = api::LOG_D1; // skipped candidates
// Writes of at least this many bytes are handed to the medium at once.
constexpr uint64_t kWriteBehindBytes = 1 << 20;

// Copies text into memory of mm; null when refused.
char* DupText(api::IMemoryManager* mm, const char* text, size_t len) {
    char* p = static_cast<char*>(mm->Alloc(len + 1, 0));
    if (!p) return nullptr;
    std::memcpy(p, text, len);
    p[len] = '\0';
    return p;
}

} // namespace

PosixRWBlock* PosixRWBlock::Create(api::IInterface* registry) {
    if (!registry) return nullptr;
    auto* mm = static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER));
    return New(mm, registry);
}

PosixRWBlock::PosixRWBlock(api::IMemoryManager* mm, api::IInterface* registry) : CMemBased(mm) {
    if (!registry) return;
    m_strMgr = static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER));
    m_log = static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG));
    if (m_log) m_log->AddRef();
}

PosixRWBlock::~PosixRWBlock() {
    FreeDeviceList();
    (void)Close();
    if (m_name) m_memMgr->Free(m_name);
    m_name = nullptr;
}

api::status_t PosixRWBlock::Open(const char* path, uint32_t openFlags) {
    if (!path) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log) m_log->Print(kLogT, 6, "Open rw-block for device:\"%s\"", path);
    if (m_handle) return API_ERR(m_log, api::ERR_INVALIDARG); // opened once
    m_readOnly = (openFlags & OPEN_READONLY) != 0;

    m_handle = static_cast<UnixPrivateHandle*>(m_memMgr->Alloc(sizeof(UnixPrivateHandle), 0));
    if (!m_handle)
        return API_ERR_FMT(m_log, api::ERR_NOMEMORY, "No memory for create UnixPrivateHandle.");
    m_handle->fd = -1;

    const int fd = ::open(path, (m_readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC, 0660);
    if (fd < 0) {
        const int e = errno;
        m_memMgr->Free(m_handle);
        m_handle = nullptr;
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Can't open \"%s\" ( linux error: %s )", path,
                           std::strerror(e));
    }
    m_handle->fd = fd;

    auto unopen = [this]() {
        ::close(m_handle->fd);
        m_memMgr->Free(m_handle);
        m_handle = nullptr;
    };
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    if (!*name) {
        unopen();
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    if (m_name) m_memMgr->Free(m_name);
    m_name = DupText(m_memMgr, name, std::strlen(name));
    if (!m_name) {
        unopen();
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }

    // A failed look-up leaves size 0 and the sector size found so far.
    platform::diskio::MediaInfo info{};
    if (platform::diskio::LookupMedia(fd, m_name, &info)) {
        m_sectorSize = info.preferredBlockSize ? static_cast<uint32_t>(info.preferredBlockSize) : 512;
        m_size = info.size;
        m_geometry = api::RWBlockGeometry{};
        m_geometry.DiskNumber = m_diskNumber;
        m_geometry.TracksPerCylinder = 4;
        m_geometry.SectorsPerTrack = 63;
    }
    return api::OK;
}

api::status_t PosixRWBlock::OpenByNumber(uint32_t number, uint32_t openFlags) {
    EnumerateDevices();
    if (m_log) {
        m_log->Print(kLogT, 6, "Found devices:");
        for (DeviceRecord* r = m_devices; r; r = r->next) m_log->Print(kLogT, 6, "   %s", r->path);
    }
    m_diskNumber = number;
    for (DeviceRecord* r = m_devices; r; r = r->next)
        if (r->driveNumber == number) return Open(r->path, openFlags);
    return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "DiskN=%u not found", number);
}

// Candidate nodes, in order: hd/sd/dm with a letter, the entries of the
// driver folders, then every name of the partitions list. All fixed paths go
// through the private root when one is set.
void PosixRWBlock::EnumerateDevices() {
    FreeDeviceList();
    char path[PATH_MAX];
    static const char* const kPrefixes[] = {"/dev/hd%c", "/dev/sd%c", "/dev/dm%c"};
    for (const char* prefix : kPrefixes)
        for (char c = 'a'; c <= 'z'; ++c) {
            std::snprintf(path, sizeof(path), prefix, c);
            AddCandidate(path);
        }

    static const char* const kFolders[] = {"/dev/ida", "/dev/cciss", "/dev/rd", "/dev/mapper"};
    for (const char* folder : kFolders) {
        char dirPath[PATH_MAX];
        if (!platform::diskio::ResolvePath(folder, dirPath, sizeof(dirPath))) continue;
        DIR* dir = ::opendir(dirPath);
        if (!dir) continue;
        while (struct dirent* e = ::readdir(dir)) {
            char entry[PATH_MAX];
            if (std::snprintf(entry, sizeof(entry), "%s/%s", dirPath, e->d_name) >= (int)sizeof(entry))
                continue;
            struct stat st;
            if (::lstat(entry, &st) != 0 || S_ISDIR(st.st_mode)) continue;
            std::snprintf(path, sizeof(path), "%s/%s", folder, e->d_name);
            AddCandidate(path);
        }
        ::closedir(dir);
    }

    char partitions[PATH_MAX];
    if (!platform::diskio::ResolvePath("/proc/partitions", partitions, sizeof(partitions))) return;
    FILE* f = std::fopen(partitions, "re");
    if (!f) {
        if (m_log) m_log->Print(kLogT, 6, "Cannot open %s", partitions);
        return;
    }
    char line[512];
    while (std::fgets(line, sizeof(line), f)) {
        int major = 0, minor = 0;
        unsigned long long blocks = 0;
        char name[129];
        if (std::sscanf(line, " %d %d %llu %128[^\n ]", &major, &minor, &blocks, name) != 4) continue;
        if (std::snprintf(path, sizeof(path), "/dev/%s", name) >= (int)sizeof(path)) continue;
        AddCandidate(path);
    }
    std::fclose(f);
}

void PosixRWBlock::AddCandidate(const char* candidate) {
    char path[PATH_MAX];
    if (!platform::diskio::ResolvePath(candidate, path, sizeof(path))) return;

    // A symbolic link is followed one level; an absolute target stays inside
    // the private root, a relative one is taken from the link's folder.
    struct stat st;
    if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path, target, sizeof(target) - 1);
        if (n > 0) {
            target[n] = '\0';
            char resolved[PATH_MAX];
            bool ok;
            if (target[0] == '/') {
                ok = platform::diskio::ResolvePath(target, resolved, sizeof(resolved));
            } else {
                const char* slash = std::strrchr(path, '/');
                const int dirLen = slash ? static_cast<int>(slash - path) : 0;
                ok = std::snprintf(resolved, sizeof(resolved), "%.*s/%s", dirLen, path, target) <
                     (int)sizeof(resolved);
            }
            if (ok) std::memcpy(path, resolved, std::strlen(resolved) + 1);
        }
    }
    if (IsListed(path)) return;

    const int fd = ::open(path, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        if (m_log) m_log->Print(kLogD1, 8, "Skip device: %s", path);
        return;
    }
    // Candidates are given no size, so none is kept and the list stays empty.
    const uint64_t size = 0;
    if (size == 0) {
        ::close(fd);
        if (m_log) m_log->Print(kLogD1, 8, "Skip zero size device: %s", path);
        return;
    }
}

bool PosixRWBlock::IsListed(const char* path) const {
    for (DeviceRecord* r = m_devices; r; r = r->next)
        if (std::strcmp(r->path, path) == 0) return true;
    return false;
}

void PosixRWBlock::FreeDeviceList() {
    while (DeviceRecord* r = m_devices) {
        m_devices = r->next;
        if (r->fd >= 0) ::close(r->fd);
        if (r->path) m_memMgr->Free(r->path);
        m_memMgr->Free(r);
    }
    m_driveCount = 0;
}

bool PosixRWBlock::IsReadOnly() {
    return m_readOnly;
}

uint32_t PosixRWBlock::GetSectorSize() {
    return m_sectorSize;
}

uint64_t PosixRWBlock::GetSize() {
    return m_size;
}

api::status_t PosixRWBlock::Discard(const uint64_t*, const uint64_t*, uint32_t) {
    return api::ERR_NOTSUPPORTED; // never discards
}

api::status_t PosixRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length,
                                      uint32_t flags) {
    if (flags & api::RW_FLAG_PREFETCH) {
        // A read-ahead hint: the system starts reading the range, so that
        // the reads that follow find the node's cache filled.
        if (m_handle && offset && length <= m_size && *offset <= m_size - length)
            platform::diskio::AdviseRead(m_handle->fd, *offset, length);
        return api::OK;
    }
    if (!m_handle || m_handle->fd < 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    if (!buffer || !offset || length > m_size || *offset > m_size - length)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    const ssize_t n = ::pread(m_handle->fd, buffer, length, static_cast<off_t>(*offset));
    if (n < 0 || static_cast<uint64_t>(n) != length)
        return API_ERR_FMT(m_log, api::ERR_READ, "Read error: offset: 0x%llx Num: 0x%x.",
                           static_cast<unsigned long long>(*offset), static_cast<unsigned>(length));
    return api::OK;
}

api::status_t PosixRWBlock::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                                       uint32_t flags) {
    if (!m_handle || m_handle->fd < 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    if (!offset || length > m_size || *offset > m_size - length)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    const bool zero = (flags & api::RW_FLAG_ZERO) != 0;
    if (!buffer && !zero) return API_ERR(m_log, api::ERR_INVALIDARG);

    api::CMemBlock zeros(m_memMgr);
    if (zero) {
        // Zeros replace the caller's buffer even when one is given.
        if (!zeros.Alloc(length, api::MEM_ZERO)) return API_ERR(m_log, api::ERR_NOMEMORY);
        buffer = zeros.Get();
    }
    const ssize_t n = ::pwrite(m_handle->fd, buffer, length, static_cast<off_t>(*offset));
    if (n < 0 || static_cast<uint64_t>(n) != length)
        return API_ERR_FMT(m_log, api::ERR_WRITE, "Write error: offset: 0x%llx Num: 0x%x.",
                           static_cast<unsigned long long>(*offset), static_cast<unsigned>(length));
    // Bulk data starts on its way to the medium at once: the flush that
    // follows a long copy then waits for the last pieces only.
    if (length >= kWriteBehindBytes) platform::diskio::StartWriteBack(m_handle->fd, *offset, length);
    return api::OK;
}

api::status_t PosixRWBlock::Flush() {
    // The system may buffer the node: what was written reaches the medium
    // here, or the order the callers flush for (parked copies before the
    // overlay's commit, the data before the partition's new type) would hold
    // only in the system's cache.
    if (!m_handle || m_handle->fd < 0 || m_readOnly) return api::OK;
    if (::fdatasync(m_handle->fd) != 0)
        return API_ERR_FMT(m_log, api::ERR_WRITE, "Flush error ( linux error: %s )", std::strerror(errno));
    return api::OK;
}

api::status_t PosixRWBlock::IoControl(uint64_t code, const void*, uint64_t, void* output,
                                      uint64_t outputSize, uint64_t* returned) {
    switch (code) {
    case api::RWIOCTL_IS_CACHED:
        if (!output || outputSize == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
        *static_cast<uint8_t*>(output) = 0;
        return api::OK;
    case api::RWIOCTL_PARALLEL_TRANSFERS: {
        // pread and pwrite carry their own offsets: nothing here is shared
        // between transfers but the descriptor.
        if (!output || outputSize < sizeof(api::IDeviceRWBlock*)) return API_ERR(m_log, api::ERR_INVALIDARG);
        api::IDeviceRWBlock* self = this;
        std::memcpy(output, &self, sizeof(self));
        if (returned) *returned = sizeof(self);
        return api::OK;
    }
    case api::RWIOCTL_GET_GEOMETRY:
        if (!output) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (outputSize < sizeof(api::RWBlockGeometry)) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
        if (returned) *returned = sizeof(api::RWBlockGeometry);
        // The last four reserved bytes of the caller's record stay as they were.
        std::memcpy(output, &m_geometry, sizeof(api::RWBlockGeometry) - 4);
        return api::OK;
    default:
        return api::ERR_NOTSUPPORTED;
    }
}

api::status_t PosixRWBlock::Close() {
    if (m_handle) {
        if (m_handle->fd >= 0) ::close(m_handle->fd);
        m_memMgr->Free(m_handle);
        m_handle = nullptr;
    }
    if (m_log) {
        m_log->Release();
        m_log = nullptr;
    }
    return api::OK;
}

void PosixRWBlock::Release() {
    Delete(this);
}

} // namespace rwmgm
