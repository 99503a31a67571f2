// Sub-paths of target-tree creation and of the copy list: where in the
// source the creation starts and below which target folder it lands. Both
// must be absolute directory paths; a pattern, a relative name or options
// are refused rather than guessed at.
#include <cstring>
#include "api/status_fs.h"
#include "api/trace.h"
#include "ite/filetree.h"

namespace ite {

api::status_t UFileTree::ParseSubPath(uint32_t encoding, const void* text, api::CMemBlock& path) {
    api::status_t st = SetCurPath(encoding, text);
    if (st != api::OK) return st;
    uint64_t n = 0;
    while (m_path[n]) ++n;
    if (!path.Alloc((n + 1) * 2 * 2)) {
        SetCurPathRoot();
        return API_ERR(m_log, api::ERR_NOMEMORY);
    }
    auto* in = reinterpret_cast<uint16_t*>(path.Get());
    uint16_t* out = in + n + 1;
    std::memcpy(in, m_path, (n + 1) * 2);
    SetCurPathRoot();
    uint64_t length = 0, flags = 0;
    // The case is kept: the path names objects to find and folders to create.
    st = NormalisePath(m_sm, in, n + 1, true, out, &length, &flags);
    const uint64_t kind = flags & ~PE_OPTIONS;
    if (st != api::OK || (kind != PE_ABSOLUTE && kind != (PE_ABSOLUTE | PE_ROOT)) || (flags & PE_OPTIONS))
        return API_ERR_FMT(m_log, api::ERR_INVALIDVALUE, "not a directory path (0x%x, kind 0x%x)",
                           static_cast<unsigned>(st), static_cast<unsigned>(flags));
    std::memmove(in, out, (length + 1) * 2);
    in[length] = 0;
    return api::OK;
}

api::status_t UFileTree::FindSubPathLink(const uint16_t* path, FileLink** out) {
    FileLink* at = m_rootLink;
    if (!at) return API_ERR(m_log, api::ERR_FS_NOTMOUNTED);
    while (*path) {
        while (*path == '/') ++path;
        if (!*path) break;
        uint64_t n = 0;
        while (path[n] && path[n] != '/') ++n;
        uint16_t name[257];
        if (n > 256) return API_ERR_FMT(m_log, api::ERR_INVALIDVALUE, "sub-path component too long");
        std::memcpy(name, path, n * 2);
        name[n] = 0;
        // The exact name first; a volume that ignores case may hold it in another.
        FileLink* exact = FindChild(at, api::ENC_UTF16, name, true, true, false);
        at = exact ? exact : FindChild(at, api::ENC_UTF16, name, false, true, false);
        if (!at || !at->info || !at->info->DirList() || (at->name->flags & NAME_EXCLUDED))
            return API_ERR_FMT(m_log, api::ERR_INVALIDVALUE, "sub-path names no directory");
        path += n;
    }
    *out = at;
    return api::OK;
}

api::status_t UFileTree::ResolveSubPaths(uint32_t encoding, const void* sourceSub, const void* targetSub,
                                         FileLink** start, api::CMemBlock& sourcePath, api::CMemBlock& targetPath) {
    *start = m_rootLink;
    if (!*start) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = api::OK;
    if (sourceSub && !IsEmptyName(encoding, sourceSub)) {
        st = ParseSubPath(encoding, sourceSub, sourcePath);
        if (st == api::OK) st = FindSubPathLink(reinterpret_cast<const uint16_t*>(sourcePath.Get()), start);
        if (st != api::OK) return st;
    }
    if (targetSub && !IsEmptyName(encoding, targetSub)) st = ParseSubPath(encoding, targetSub, targetPath);
    return st;
}

api::status_t UFileTree::SetStartPath(FileLink* start, const api::CMemBlock& sourcePath) {
    SetCurPathRoot();
    if (start == m_rootLink || !sourcePath.Get()) return api::OK;
    const api::status_t st = SetCurPath(api::ENC_UTF16, sourcePath.Get());
    if (st != api::OK) return st;
    uint64_t n = 0;
    while (m_path[n]) ++n;
    if (n + 2 > 0x10000 / 2) return API_ERR(m_log, api::ERR_NAMETOOLONG); // the path buffer's units
    m_path[n] = '/';
    m_path[n + 1] = 0;
    return api::OK;
}

} // namespace ite
