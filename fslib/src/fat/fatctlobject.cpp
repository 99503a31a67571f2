// FAT control codes that act on an open object: its retrieval pointers, new
// clusters for a file, its short name, its sizes and its attribute byte.
// Directory objects answer here; file objects answer once the volume opens
// files, until then their requests are refused as not supported.
#include <cstring>
#include "api/trace.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"

namespace VORN {

namespace {

uint8_t* Out(void* p) { return static_cast<uint8_t*>(p); }
const uint8_t* In(const void* p) { return static_cast<const uint8_t*>(p); }

// What the codes need of an object: its first cluster and, for every object
// but the root, its short entry in the parent's entries.
struct ObjectView {
    CFatDir* dir;    // the object when it is a directory
    CFatDir* parent; // null for the root
    uint8_t* entry;  // the short entry, null for the root
    uint32_t firstCluster;
    uint32_t entries; // long entries + 1
};

api::status_t ViewObject(CFileSystemFat* volume, CFSObject* object, ObjectView* view) {
    std::memset(view, 0, sizeof(*view));
    if (object->GetKind() == FS_KIND_FILE) return api::ERR_NOTSUPPORTED; // files are not opened on FAT yet
    if (object->GetKind() != FS_KIND_DIR) return API_ERR(volume->GetLog(), api::ERR_INVALIDARG);
    auto* dir = static_cast<CFatDir*>(object);
    view->dir = dir;
    view->firstCluster = dir->FirstCluster();
    view->parent = static_cast<CFatDir*>(dir->GetParentDir());
    if (!view->parent) return api::OK;
    const uint64_t index = dir->IndexInParent(), count = dir->EntriesInParent();
    if (count == 0 || !view->parent->Entries() || index + count > view->parent->EntryCount())
        return API_ERR(volume->GetLog(), api::ERR_INCONSISTENT);
    view->entry = view->parent->Entries() + (index + count - 1) * FAT_DIRENT_SIZE;
    view->entries = uint32_t(count);
    return api::OK;
}

} // namespace

// --- retrieval pointers ---------------------------------------------------------------------------------

api::status_t CFileSystemFat::OnGetRetrievalPointers() {
    const uint8_t* in = In(m_ctl.input);
    if (FatGet16(in + 16) != 0 || FatGet32(in + 20) != 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    ObjectView view;
    if (api::status_t st = ViewObject(this, m_ctl.object, &view)) return st;
    const uint32_t startVcn = FatGet32(in + 28);
    uint8_t* out = Out(m_ctl.output);
    std::memset(out, 0, 16);
    FatPut32(out + 4, startVcn);
    *m_ctl.returned = 16;
    if (view.firstCluster < FAT_FIRST_CLUSTER) return api::OK;
    if (!IsValidCluster(view.firstCluster)) return API_ERR(m_log, api::ERR_INCONSISTENT);
    uint32_t cluster = view.firstCluster;
    for (uint32_t i = 0; i < startVcn; ++i) {
        uint32_t value = 0;
        if (api::status_t st = GetFatEntry(cluster, &value)) return API_ERR(m_log, st);
        if (!IsValidCluster(value) || i >= m_clusterEnd) return API_ERR(m_log, api::ERR_INCONSISTENT);
        cluster = value;
    }
    uint64_t vcn = startVcn;
    uint32_t count = 0;
    for (;;) {
        if (count && 16 + 8 * uint64_t(count) > m_ctl.outputSize) return api::ERR_MOREDATA;
        uint32_t length = 0, next = 0;
        if (api::status_t st = GetContiguousRun(cluster, &length, &next)) return API_ERR(m_log, st);
        vcn += length;
        // A chain longer than the volume loops.
        if (vcn - startVcn > m_clusterEnd) return API_ERR(m_log, api::ERR_INCONSISTENT);
        FatPut32(out + 8 + 8 * uint64_t(count), uint32_t(vcn));
        FatPut32(out + 12 + 8 * uint64_t(count), cluster - FAT_FIRST_CLUSTER);
        ++count;
        FatPut32(out, count);
        *m_ctl.returned = 8 + 8 * uint64_t(count);
        if (next > FAT_BAD_CLUSTER) return api::OK;
        if (!IsValidCluster(next)) return API_ERR(m_log, api::ERR_INCONSISTENT);
        cluster = next;
    }
}

api::status_t CFileSystemFat::OnSetRetrievalPointers() {
    const uint8_t* in = In(m_ctl.input);
    if (FatGet16(in + 16) != 0 || FatGet32(in + 20) != 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The list (count, starting virtual cluster, extents) must lie inside the input.
    const uint64_t at = FatGet16(in + 18);
    if (at + 8 > m_ctl.inputSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t extents = FatGet32(in + at);
    if (at + 16 * extents > m_ctl.inputSize || at + 8 + 8 * extents > m_ctl.inputSize)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_ctl.object->GetKind() != FS_KIND_FILE) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Only files take new clusters, and files are not opened on FAT yet.
    return api::ERR_NOTSUPPORTED;
}

// --- names and attributes -------------------------------------------------------------------------------

api::status_t CFileSystemFat::OnSetShortName() {
    const uint8_t* in = In(m_ctl.input);
    const uint32_t length = FatGet16(in + 16);
    if (length > FS_MAX_SHORT_NAME) return API_ERR(m_log, api::ERR_NAMETOOLONG);
    const uint32_t unit = FsNameUnitSize(in[18]);
    if (unit == 0) return API_ERR(m_log, api::ERR_UNKNOWNENCODING);
    if (19 + uint64_t(length) * unit > m_ctl.inputSize) return API_ERR(m_log, api::ERR_INVALIDARG);
    ObjectView view;
    if (api::status_t st = ViewObject(this, m_ctl.object, &view)) return st;
    if (!view.parent) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (view.entries < 2) return API_ERR(m_log, api::ERR_ALREADYEXISTS); // the short name is its only name
    // A new short name must first be looked up among its siblings, which
    // needs the directory look-up the volume does not have yet.
    return api::ERR_NOTSUPPORTED;
}

api::status_t CFileSystemFat::OnGetSizes() {
    ObjectView view;
    if (api::status_t st = ViewObject(this, m_ctl.object, &view)) return st;
    uint64_t allocated = 0, size = 0;
    if (view.entry) {
        size = FatGet32(view.entry + FAT_DE_SIZE);
        allocated = (size + m_bytesPerCluster - 1) & ~uint64_t(m_bytesPerCluster - 1);
    } else if (view.dir == GetRootDir()) {
        allocated = size = uint64_t(view.dir->Runs()->GetEndVcn()) << m_clusterShift;
    } else {
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    uint8_t* out = Out(m_ctl.output);
    std::memcpy(out, &allocated, 8);
    std::memcpy(out + 8, &size, 8);
    std::memcpy(out + 16, &size, 8);
    std::memset(out + 24, 0, 8);
    *m_ctl.returned = 32;
    return api::OK;
}

api::status_t CFileSystemFat::OnGetAttributes() {
    ObjectView view;
    if (api::status_t st = ViewObject(this, m_ctl.object, &view)) return st;
    FatPut32(Out(m_ctl.output), view.entry ? view.entry[FAT_DE_ATTR] : 0);
    *m_ctl.returned = 4;
    return api::OK;
}

} // namespace VORN
