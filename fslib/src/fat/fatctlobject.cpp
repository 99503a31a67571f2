// FAT control codes that act on an open object (a file or a directory): its
// retrieval pointers, new clusters for a file, its short name, its sizes and
// its attribute byte.
#include <cstring>
#include "api/trace.h"
#include "fslib/fat.h"
#include "fslib/fatdir.h"
#include "fslib/fatentry.h"
#include "fslib/fatfile.h"
#include "fslib/rangelist.h"

namespace VORN {

namespace {

uint8_t* Out(void* p) { return static_cast<uint8_t*>(p); }
const uint8_t* In(const void* p) { return static_cast<const uint8_t*>(p); }

// What the codes need of an object: its first cluster and, for every object
// but the root, its short entry in the parent's entries.
struct ObjectView {
    CFatDir* dir;    // the object when it is a directory
    CFatFile* file;  // the object when it is a file
    CFatDir* parent; // null for the root
    uint8_t* entry;  // the short entry, null for the root
    uint32_t firstCluster;
    uint32_t index;   // the object's first entry in the parent
    uint32_t entries; // long entries + 1
};

api::status_t ViewObject(CFileSystemFat* volume, CFSObject* object, ObjectView* view) {
    std::memset(view, 0, sizeof(*view));
    uint64_t index = 0, count = 0;
    if (object->GetKind() == FS_KIND_FILE) {
        auto* file = static_cast<CFatFile*>(object);
        view->file = file;
        view->firstCluster = file->FirstCluster();
        view->parent = static_cast<CFatDir*>(file->GetParentDir());
        index = file->IndexInParent();
        count = file->EntriesInParent();
    } else if (object->GetKind() == FS_KIND_DIR) {
        auto* dir = static_cast<CFatDir*>(object);
        view->dir = dir;
        view->firstCluster = dir->FirstCluster();
        view->parent = static_cast<CFatDir*>(dir->GetParentDir());
        index = dir->IndexInParent();
        count = dir->EntriesInParent();
    } else {
        return API_ERR(volume->GetLog(), api::ERR_INVALIDARG);
    }
    if (!view->parent) return api::OK;
    if (count == 0 || !view->parent->Entries() || index + count > view->parent->EntryCount())
        return API_ERR(volume->GetLog(), api::ERR_INCONSISTENT);
    view->entry = view->parent->Entries() + (index + count - 1) * FAT_DIRENT_SIZE;
    view->index = uint32_t(index);
    view->entries = uint32_t(count);
    return api::OK;
}

// Bytes a stored short name never holds.
bool IsBadShortNameByte(uint8_t c) {
    if (c < 0x20 || c == 0x7F) return true;
    return std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr;
}

// The 11-byte stored form of an OEM name: base and extension split at the
// dot, letters upper-cased, space padded. A name that does not fit 8.3, or
// holds a byte no short name may hold, has no stored form.
bool BuildShortName(const uint8_t* text, uint32_t length, uint8_t* name) {
    std::memset(name, ' ', 11);
    uint32_t o = 0, limit = 8;
    bool dot = false;
    for (uint32_t i = 0; i < length && text[i] != 0 && text[i] != ' '; ++i) {
        uint8_t c = text[i];
        if (c == '.') {
            if (dot || o == 0) return false;
            dot = true;
            o = 8;
            limit = 11;
            continue;
        }
        if (o >= limit || IsBadShortNameByte(c)) return false;
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
        name[o++] = c;
    }
    if (name[0] == ' ') return false;
    if (name[0] == FAT_SLOT_DELETED) name[0] = FAT_SLOT_E5_ALIAS;
    return true;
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
    ObjectView view;
    if (api::status_t st = ViewObject(this, m_ctl.object, &view)) return st;
    CFatFile* file = view.file;
    const uint32_t startVcn = FatGet32(in + at + 4);
    const uint8_t* list = in + at + 8;
    const uint32_t endVcn = extents ? FatGet32(list + 8 * (extents - 1)) : 0;
    const bool nothing = extents == 0 || endVcn == 0 || endVcn == startVcn;
    // A list whose virtual clusters do not climb, or that would take the
    // file past the 32-bit size of its entry, is refused before anything changes.
    if (!nothing) {
        uint32_t vcn = startVcn;
        for (uint64_t i = 0; i < extents; ++i) {
            const uint32_t next = FatGet32(list + 8 * i);
            if (next <= vcn) return API_ERR(m_log, api::ERR_INVALIDARG);
            vcn = next;
        }
        if ((uint64_t(endVcn) << m_clusterShift) > 0xFFFFFFFFull) return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    const uint64_t startSize = uint64_t(startVcn) << m_clusterShift;
    if (api::status_t st = file->SetSize(&startSize, nullptr, nullptr)) return API_ERR(m_log, st);
    if (nothing) return api::OK;
    if (!view.entry) return API_ERR(m_log, api::ERR_INCONSISTENT);

    // Every extent lies inside the volume, on free clusters, apart from the others.
    const uint32_t clusters = m_clusterEnd - FAT_FIRST_CLUSTER;
    CRangeList listed(m_memMgr);
    for (uint64_t i = 0, vcn = startVcn; i < extents; ++i) {
        const uint32_t next = FatGet32(list + 8 * i), lcn = FatGet32(list + 8 * i + 4);
        const uint32_t length = uint32_t(next - vcn);
        vcn = next;
        if (lcn >= clusters || length > clusters - lcn) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (!m_bitmap->IsFree(uint64_t(lcn) + FAT_FIRST_CLUSTER, length)) return API_ERR(m_log, api::ERR_INVALIDARG);
        for (uint32_t c = 0; c < length; ++c)
            if (listed.Contains(lcn + c)) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (!listed.Add(lcn, length)) return API_ERR(m_log, api::ERR_NOMEMORY);
    }

    // The size change above may have freed or given the first cluster.
    const uint32_t oldFirst = file->FirstCluster();
    const bool hadClusters = IsValidCluster(oldFirst);
    uint32_t oldLast = 0;
    if (hadClusters) {
        if (api::status_t st = FindLastCluster(oldFirst, &oldLast)) return API_ERR(m_log, st);
    }
    uint32_t first = hadClusters ? oldFirst : 0, last = oldLast;
    uint64_t marked = 0; // extents taken in the bitmap so far
    api::status_t st = api::OK;
    for (uint64_t i = 0, vcn = startVcn; i < extents && !st; ++i) {
        const uint32_t next = FatGet32(list + 8 * i);
        const uint32_t length = uint32_t(next - vcn);
        const uint32_t cluster = FatGet32(list + 8 * i + 4) + FAT_FIRST_CLUSTER;
        vcn = next;
        MarkClusters(cluster, length, true);
        ++marked;
        if (last)
            st = SetFatEntry(last, cluster);
        else
            first = cluster;
        for (uint32_t c = 0; c + 1 < length && !st; ++c) st = SetFatEntry(cluster + c, cluster + c + 1);
        last = cluster + length - 1;
    }
    if (!st) st = SetFatEntry(last, FAT_END_OF_CHAIN);
    if (st) {
        // Undo the links: the listed clusters are free again and the file
        // ends where it ended.
        for (uint64_t i = 0, vcn = startVcn; i < marked; ++i) {
            const uint32_t next = FatGet32(list + 8 * i);
            const uint32_t length = uint32_t(next - vcn);
            const uint32_t cluster = FatGet32(list + 8 * i + 4) + FAT_FIRST_CLUSTER;
            vcn = next;
            for (uint32_t c = 0; c < length; ++c) (void)SetFatEntry(cluster + c, 0);
            MarkClusters(cluster, length, false);
        }
        if (hadClusters) (void)SetFatEntry(oldLast, FAT_END_OF_CHAIN);
        return API_ERR(m_log, st);
    }

    const uint32_t size = uint32_t(uint64_t(endVcn) << m_clusterShift);
    file->TakeLinkedClusters(first, last, size);
    FatPut32(view.entry + FAT_DE_SIZE, size);
    SetEntryCluster(view.entry, first);
    view.parent->MarkDirty();
    return api::OK;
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

    // The name in the volume's 8-bit encoding; a multibyte locale may need
    // more bytes than units.
    uint8_t oem[4 * FS_MAX_SHORT_NAME + 1] = {};
    uint64_t oemLength = 0;
    if ((in[18] & 0x1F) == api::ENC_LOCALE || !m_strMgr) {
        if (unit != 1) return API_ERR(m_log, api::ERR_UNKNOWNENCODING);
        std::memcpy(oem, in + 19, length);
        oemLength = length;
    } else {
        // The name sits at an odd offset of the record: wide units are read from an aligned copy.
        uint32_t units[FS_MAX_SHORT_NAME] = {}; // room for units of up to 4 bytes
        std::memcpy(units, in + 19, uint64_t(length) * unit);
        if (api::status_t st = m_strMgr->Convert(in[18] & 0x1F, units, length, api::ENC_LOCALE, oem, sizeof(oem) - 1,
                                                 &oemLength))
            return API_ERR(m_log, st);
    }
    uint8_t name[11];
    if (!BuildShortName(oem, uint32_t(oemLength), name)) return API_ERR(m_log, api::ERR_INVALIDARG);

    // The name of a sibling is refused; the object's own name is kept as it is.
    FatObjectInfo* record = GetScratchInfo();
    const api::status_t found = view.parent->LookupName(api::ENC_LOCALE, oem, oemLength, record);
    if (found == api::OK) return record->index == view.index ? api::OK : API_ERR(m_log, api::ERR_ALREADYEXISTS);
    if (found != api::ERR_NOFILEEXISTS) return API_ERR(m_log, found);
    // A sibling's short entry with the same stored form (the look-up compares names as written).
    for (uint32_t i = 0; i < view.parent->EntryCount(); ++i) {
        const uint8_t* e = view.parent->EntryAt(i);
        if (e[0] == FAT_SLOT_END) break;
        if (e[0] == FAT_SLOT_DELETED || e[FAT_DE_ATTR] == FAT_ATTR_LONG_NAME || (e[FAT_DE_ATTR] & FAT_ATTR_LABEL))
            continue;
        if (e != view.entry && std::memcmp(e, name, 11) == 0) return API_ERR(m_log, api::ERR_ALREADYEXISTS);
    }

    std::memcpy(view.entry + FAT_DE_NAME, name, 11);
    const uint8_t checksum = LongNameChecksum(name);
    for (uint32_t i = 0; i + 1 < view.entries; ++i) view.parent->EntryAt(view.index + i)[13] = checksum;
    view.parent->MarkDirty();
    char text[16];
    uint32_t textLength = 0;
    ShortNameToText(view.entry, text, false, &textLength);
    if (api::status_t st = m_ctl.object->SetShortName(api::ENC_LOCALE, text, textLength)) return API_ERR(m_log, st);
    return api::OK;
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
