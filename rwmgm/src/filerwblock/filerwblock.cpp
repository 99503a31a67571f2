/*
 * Gives callers block-device access to one file by passing their requests on to a file handle. An
 * object starts out empty. Init copies the path, opens or creates the file and keeps the handle
 * that reads, writes, flushes and size queries then share. Close drops both handle and path, after
 * which transfers are refused until another Init succeeds. The path copy outlives Init because the
 * free-space query works on the path and not on the handle.
 */
#include "rwmgm/filerwblock.h"
#include <sys/statvfs.h>
#include <cerrno>
#include <cstring>
#include "api/strings.h"
#include "api/trace.h"
#include "core/arglist.h"
#include "core/textutil.h"
#include "rwmgm/posixrwblock.h"
#include "rwmgm/rwmgm.h"

namespace rwmgm {

FileRWBlock* FileRWBlock::Create(api::IInterface* registry) {
    if (!registry) return nullptr;
    auto* mm = static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER));
    return New(mm, registry);
}

// The interface pointers are stored as received and the destructor releases neither. A missing one
// is not reported here; Init refuses to run without it.
FileRWBlock::FileRWBlock(api::IMemoryManager* mm, api::IInterface* registry) : CMemBased(mm) {
    if (!registry) return;
    m_log = static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG));
    m_strMgr = static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER));
}

// Inside a destructor the virtual call resolves to this class's own Close, so a subclass override
// would not run.
FileRWBlock::~FileRWBlock() {
    (void)Close();
}

// The steps after the path look-up are chained through st instead of returning early, so that one
// exit releases the argument list and undoes a partial open. A second call while a file is open is
// refused, which keeps the first handle from being lost.
api::status_t FileRWBlock::Init(api::IInterface* registry, const char* text, uint32_t openFlags, bool pathMode) {
    if (!m_memMgr) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Without a log there is nowhere to report to, so this one returns the bare code.
    if (!m_log) return api::ERR_INVALIDARG;
    if (!m_strMgr) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!registry || !text || m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_readOnly = (openFlags & OPEN_READONLY) != 0;

    core::IArgList* args = nullptr;
    const char* path = text;
    if (!pathMode) {
        api::status_t st = core::CreateArgList(m_log, m_memMgr, text, &args);
        if (st != api::OK) return st;
        path = args->GetValue("path");
        if (!path) {
            args->Release();
            return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "A 'path' key not found in connection string.");
        }
        const char* expand = args->GetValue("expand");
        if (expand && m_strMgr->Compare(api::ENC_UTF8, expand, "on") == 0) m_expand = true;
    }

    api::status_t st = api::OK;
    const size_t pathLength = std::strlen(path);
    // The copy lets m_path outlive both the caller's text and the argument list, which is released
    // before Init returns.
    m_path = static_cast<char*>(m_memMgr->Alloc(pathLength + 1, 0));
    if (!m_path) {
        st = API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for file path.");
    } else {
        std::memcpy(m_path, path, pathLength + 1);
    }

    api::IFileIo* io = nullptr;
    if (st == api::OK) {
        io = static_cast<api::IFileIo*>(registry->GetInterface(api::IID_FILE_IO));
        if (!io) st = API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Cannot get FileIo interface.");
    }
    const bool create = (openFlags & OPEN_CREATE) != 0;
    if (st == api::OK) {
        const char* options = pathMode ? "" : text;
        // Creating takes precedence over read-only: open flags 0x3 (0x1 and 0x2) create the file
        // with FILE_CREATE_RW, while IsReadOnly answers true.
        if (create) {
            m_log->Print(api::LOG_T, 6, "Create the file: %s.", m_path);
            st = io->Open(m_path, options, api::FILE_CREATE_RW, &m_file);
            if (st != api::OK) (void)API_ERR_FMT(m_log, st, "Cannot create file: %s.", m_path);
        } else {
            m_log->Print(api::LOG_T, 6, "Open a file: %s.", m_path);
            st = io->Open(m_path, options, m_readOnly ? api::FILE_OPEN_RO : api::FILE_OPEN_RW, &m_file);
            if (st != api::OK) (void)API_ERR_FMT(m_log, st, "Cannot open file: %s.", m_path);
        }
        // Whatever a failed open left in the pointer must not reach Close below, which would try
        // to close it.
        if (st != api::OK) m_file = nullptr;
    }

    // The size applies only to a file created from a connection string.
    if (st == api::OK && !pathMode && create) {
        // Stays 0 when there is no "size" key, and SetSize is still called with that value.
        uint64_t size = 0;
        const char* sizeText = args->GetValue("size");
        if (sizeText) {
            (void)core::StrToNumber(sizeText, &size, 10, 8);
            m_log->Print(api::LOG_T, 6, "Setting file size for '%s': %llull bytes.", m_path,
                         static_cast<unsigned long long>(size));
        }
        st = m_file->SetSize(&size);
        if (st != api::OK) (void)API_ERR_FMT(m_log, st, "Cannot change file size: %s.", m_path);
    }

    if (args) args->Release();
    // Close frees the path copy and closes a file whose resizing failed, so a failed Init leaves
    // neither behind and can be repeated.
    if (st != api::OK) (void)Close();
    return st;
}

bool FileRWBlock::IsReadOnly() {
    return m_readOnly;
}

uint32_t FileRWBlock::GetSectorSize() {
    return 1;
}

// The size is queried from the file on each call and not cached. An answer of 0 can mean an empty
// file, no open file or a failed query.
uint64_t FileRWBlock::GetSize() {
    uint64_t size = 0;
    if (!m_file || m_file->GetSize(&size) != api::OK) return 0;
    return size;
}

// Accepts the request without touching the file, so the range keeps its contents and callers must
// not expect zeros there.
api::status_t FileRWBlock::Discard(const uint64_t*, const uint64_t*, uint32_t) {
    return api::OK;
}

// An empty read succeeds before the other checks, even with no file open. A null buffer is
// accepted just for prefetching, where there is nothing to hand back.
api::status_t FileRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    if (length == 0) return api::OK;
    const uint32_t prefetch = flags & api::RW_FLAG_PREFETCH;
    if (!buffer && !prefetch) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t done = 0;
    // If done comes back as 1000 for a length of 4096, the last 3096 bytes of the buffer are
    // cleared below. The status is still returned unchanged, so the zeros do not hide an error.
    const api::status_t st = m_file->ReadEx(offset, buffer, length, &done, prefetch);
    // Past the end of the file (or after a failed read) the rest reads as zeros.
    if (buffer && done < length) std::memset(static_cast<uint8_t*>(buffer) + done, 0, length - done);
    return st;
}

api::status_t FileRWBlock::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                                      uint32_t flags) {
    const uint32_t zero = flags & api::RW_FLAG_ZERO;
    // A missing buffer is refused unless zeros are asked for: the layers below
    // must never be handed a null source.
    if (!buffer && !zero) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (length == 0) (void)API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Of the flags, just the zero bit is passed on. No byte count is requested, so the status is
    // the caller's sole sign of an incomplete write.
    return m_file->WriteEx(offset, buffer, length, nullptr, zero);
}

api::status_t FileRWBlock::Flush() {
    if (!m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    return m_file->Flush();
}

api::status_t FileRWBlock::IoControl(uint64_t code, const void*, uint64_t, void* output, uint64_t outputSize,
                                     uint64_t* returned) {
    switch (code) {
    case api::RWIOCTL_IS_CACHED:
        if (!output || outputSize == 0) return api::ERR_INVALIDARG;
        *static_cast<uint8_t*>(output) = 0;
        return api::OK;
    // The output must be exactly 8 bytes long. After Close the path is gone and the query is
    // refused.
    case api::RWIOCTL_GET_FREE_SPACE: {
        if (!output || outputSize != sizeof(uint64_t) || !m_path) return api::ERR_INVALIDARG;
        struct statvfs vfs;
        if (::statvfs(m_path, &vfs) != 0) {
            // errno is saved first because the logging call may change it.
            const int err = errno;
            return API_ERR_FMT(m_log, api::ErrnoToError(err), "statvfs fail with error %d.", err);
        }
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks
        // of 4096 bytes give 4096000. Both factors are widened first so that the product is
        // computed in 64 bits.
        const uint64_t freeBytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
        std::memcpy(output, &freeBytes, sizeof(freeBytes));
        if (returned) *returned = sizeof(freeBytes);
        return api::OK;
    }
    default:
        return api::ERR_NOTSUPPORTED;
    }
}

api::status_t FileRWBlock::Close() {
    if (m_path) {
        m_memMgr->Free(m_path);
        m_path = nullptr;
    }
    if (m_file) {
        // The member is cleared before the file is closed, so a repeated Close, such as the
        // destructor's, finds nothing left to do.
        api::IFile* file = m_file;
        m_file = nullptr;
        (void)file->Close();
    }
    return api::OK;
}

void FileRWBlock::Release() {
    Delete(this);
}

} // namespace rwmgm
