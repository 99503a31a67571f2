// Creating files, directories and special files in a ReFS v1 directory.
#include <algorithm>
#include <cstring>
#include <vector>
#include "api/byteorder.h"
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/refs1cursor.h"
#include "fslib/refs1dir.h"
#include "fslib/refs1file.h"
#include "fslib/refs1metadata.h"
#include "fslib/refs1objtable.h"
#include "fslib/refs1scan.h"
#include "fslib/refs1volume.h"
#include "fslib/refsfile.h"
#include "fslib/refsstatus.h"
#include "fslib/ustr.h"

namespace VORN {

namespace {

constexpr uint32_t kLinkSplit = 0x5A;
constexpr uint32_t kAttrReadOnly = 0x1, kAttrSystem = 0x4, kAttrDevice = 0x40;
// The greatest file number among a directory's id rows of its own files
// (rows are in byte order, not number order: all are read).
api::status_t LastFileNumber(CmsTrCtx1* ctx, api::IMemoryManager* mm, CmsBPlusTable1* table, uint64_t directoryId,
                             uint64_t* last) {
    *last = 0;
    return RefsScanRows1(ctx, mm, table, [&](const CmsRow& r) {
        uint64_t dir = 0, number = 0;
        if (RefsParseIdKey1(r.key, r.keyLength, &dir, &number) == api::OK && dir == directoryId && number > *last)
            *last = number;
        return false;
    });
}

// A directory's link in its parent: its id, 0, the four times, the sizes,
// the attributes as created and the 32-bit value.
void BuildDirLink(const CRefsNode1& node, uint8_t out[REFS1_DIRLINK_BYTES]) {
    std::memset(out, 0, REFS1_DIRLINK_BYTES);
    api::PutLe64(out, node.directoryId);
    for (uint32_t i = 0; i < 4; ++i) api::PutLe64(out + 16 + 8 * i, node.info.times[i]);
    api::PutLe64(out + 48, node.info.allocatedSize);
    api::PutLe64(out + 56, node.info.dataSize);
    api::PutLe32(out + 64, node.info.attributes | REFS1_ATTR_NEW_DIRECTORY);
    api::PutLe32(out + 68, node.info.value);
}

} // namespace

bool CDirRefs1::OpenNodeHolds(uint64_t directoryId, uint64_t fileNumber) const {
    for (const CRefsNode1* n = m_volume->FirstNode(); n; n = n->nextInMap)
        if (n->directoryId == directoryId && n->fileNumber == fileNumber) return true;
    return false;
}

namespace {

void PutDevice(uint8_t out[24], const char* tag, uint32_t device) {
    std::memcpy(out, tag, 8);
    api::PutLe64(out + 8, RefsDeviceMinor(device));
    api::PutLe64(out + 16, RefsDeviceMajor(device));
}

} // namespace

api::status_t CDirRefs1::MakeChild(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units, bool directory,
                                   uint32_t attributes, const uint8_t* data, uint64_t dataLength, CRefsNode1** made) {
    CmsDirEntry1 e{};
    CmsRowBuffer row(m_memMgr);
    api::status_t st = Lookup(ctx, name, units, &e, &row);
    if (!st) return api::ERR_ALREADYEXISTS;
    if (st != api::ERR_NOFILEEXISTS) return st;
    CmsObjectTable1* objects = m_volume->Metadata()->Objects();
    uint64_t directoryId = m_node->directoryId, fileNumber = 0;
    if (directory) {
        // Directory ids run out only past 2^64 objects; the high word stays 0.
        if (objects->lastId[0] != 0 || objects->lastId[1] == ~uint64_t{0}) return REFS_DISK_FULL;
        directoryId = ++objects->lastId[1];
    } else {
        fileNumber = m_node->info.nextFileNumber ? m_node->info.nextFileNumber : 1;
        // A counter behind the id rows (a damaged or foreign image) would
        // hand out a number a file holds: the counter moves past the
        // greatest number in use.
        // A file of this directory that is open without an id row here (one
        // waiting in "$Orphan" for its last close) still holds its number.
        for (bool moved = false;;) {
            if (OpenNodeHolds(directoryId, fileNumber)) {
                if (fileNumber == ~uint64_t{0}) return REFS_DISK_FULL;
                ++fileNumber;
                continue;
            }
            uint8_t idKey[REFS1_IDKEY_BYTES];
            RefsBuildIdKey1(directoryId, fileNumber, idKey);
            st = m_node->children->FindRow(ctx, {sizeof(idKey), idKey}, &row, 0);
            if (st == REFS_NOT_FOUND) break;
            if (st) return st;
            if (moved) return REFS_DISK_CORRUPT;
            uint64_t last = 0;
            if ((st = LastFileNumber(ctx, m_memMgr, m_node->children, directoryId, &last)) != api::OK) return st;
            if (last == ~uint64_t{0}) return REFS_DISK_FULL;
            fileNumber = std::max(fileNumber, last) + 1;
            moved = true;
        }
    }
    CRefsNode1* node = nullptr;
    if ((st = m_volume->GetObjectNode(directoryId, fileNumber, &node)) != api::OK) return st;
    *made = node;
    // A node the map still holds for a fresh id is damage: its rows would
    // be made twice.
    if (node->refs != 1 || node->attributes) return REFS_DISK_CORRUPT;
    if ((st = node->SetName(name, units)) != api::OK) return st;
    if (directory) {
        if ((st = node->OpenDirectory(ctx, m_node, true)) != api::OK) return st;
        uint8_t link[REFS1_DIRLINK_BYTES];
        BuildDirLink(*node, link);
        return m_node->children->InsertRow(ctx, {node->nameKeyLength, node->nameKey, sizeof(link), link}, kLinkSplit,
                                           0);
    }
    if ((st = node->OpenFile(ctx, m_node, true)) != api::OK) return st;
    if ((st = node->OpenDataStream(ctx)) != api::OK) return st;
    if (attributes) {
        node->info.attributes |= attributes;
        if ((st = node->WriteStdInfo(ctx)) != api::OK) return st;
    }
    if (dataLength) {
        uint64_t written = 0;
        node->commitSteps = false;
        st = node->WriteData(ctx, 0, data, dataLength, &written);
        node->commitSteps = true;
        if (st) return st;
    }
    // The directory's next file number, at +104 of its standard information.
    return m_node->WriteStdInfo(ctx);
}

// A half-made file row found on the disk (one naming no id, as an image
// written before creations rolled their root rows back may hold) is deleted
// with the id row naming it: no half-made entry stays.
api::status_t CDirRefs1::DropLeftoverEntry(const uint16_t* name, uint32_t units, uint64_t directoryId,
                                           uint64_t fileNumber) {
    CmsTrCtx1* ctx = m_volume->Context();
    CmsDirEntry1 e{};
    CmsRowBuffer row(m_memMgr);
    api::status_t st = Lookup(ctx, name, units, &e, &row);
    if (st == api::ERR_NOFILEEXISTS && RefsIsBlankFileRow1(row.View())) {
        e.directoryId = e.fileNumber = 0;
        st = api::OK;
    }
    const bool leftover = (st == api::OK || st == REFS_TOO_SHORT) && row.View().keyLength >= 4 &&
                          api::GetLe16(row.View().key + 2) == REFS1_ENTRY_FILE &&
                          (st == REFS_TOO_SHORT || (e.directoryId == directoryId && e.fileNumber == fileNumber) ||
                           (e.directoryId == 0 && e.fileNumber == 0));
    if (!leftover) {
        ctx->Reset();
        return st && st != REFS_TOO_SHORT ? st : api::ERR_NOFILEEXISTS;
    }
    std::vector<uint8_t> key(row.View().key, row.View().key + row.View().keyLength);
    uint8_t idKey[REFS1_IDKEY_BYTES];
    RefsBuildIdKey1(directoryId, fileNumber, idKey);
    // The id row goes only in the name form naming this very name: a row of
    // that id in any other form belongs to a file that exists.
    CmsRowBuffer idRow(m_memMgr);
    bool ours = false;
    st = m_node->children->FindRow(ctx, {sizeof(idKey), idKey}, &idRow, 0);
    if (!st) {
        const CmsRow& v = idRow.View();
        const uint32_t nameBytes = uint32_t(key.size()) - 4;
        ours = v.valueLength >= 12 + nameBytes && api::GetLe16(v.value + 8) == 12 &&
               api::GetLe16(v.value + 10) == nameBytes && std::memcmp(v.value + 12, key.data() + 4, nameBytes) == 0;
    } else if (st == REFS_NOT_FOUND) {
        st = api::OK;
    }
    if (!st) st = m_node->children->Delete(ctx, {uint32_t(key.size()), key.data()}, 0);
    if (!st && ours) st = m_node->children->Delete(ctx, {sizeof(idKey), idKey}, 0);
    if (!st) st = ctx->Commit(false);
    if (st) {
        ctx->Abort();
        static_cast<void>(API_ERR(m_volume->GetLog(), st));
    }
    ctx->Reset();
    return st;
}

api::status_t CDirRefs1::CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode,
                                       uint32_t device, const char* linkTarget, CFSObject** out) {
    api::ILog* log = m_volume->GetLog();
    if (out) *out = nullptr;
    // An unlinked directory takes no new names: nothing could reach them.
    if (m_node && m_node->unlinked) return api::ERR_NOFILEEXISTS;
    if (!m_node || !m_node->children || !name || !length) return API_ERR(log, api::ERR_INVALIDARG);
    if (m_volume->ReadOnly()) return api::ERR_WRITEPROTECTED;
    CUStr u(m_memMgr);
    if (api::status_t st = u.Assign(encoding, name, int64_t(length), m_volume->GetStringManager()))
        return API_ERR(log, st);
    if (u.GetLength() == 0) return API_ERR(log, api::ERR_INVALIDARG);
    if (u.GetLength() > REFS1_MAX_NAME_UNITS) return api::ERR_NAMETOOLONG;

    // The first data and attributes of a mode.
    uint32_t attributes = 0;
    uint8_t* data = nullptr;
    uint64_t dataLength = 0;
    const uint16_t type = mode & 0xF000;
    switch (type) {
    case 0x1000: attributes = kAttrSystem; break;
    case 0x2000:
    case 0x6000:
        attributes = kAttrDevice;
        dataLength = 24;
        data = static_cast<uint8_t*>(m_memMgr->Alloc(24, 0));
        if (!data) return API_ERR(log, api::ERR_NOMEMORY);
        PutDevice(data, type == 0x2000 ? "IntxCHR" : "IntxBLK", device);
        break;
    case 0xA000: {
        attributes = kAttrSystem;
        void* link = nullptr;
        const uint64_t targetLength = linkTarget ? std::strlen(linkTarget) + 1 : 0;
        if (api::status_t st = MakeInterixLink(m_volume, linkTarget, targetLength, &link, &dataLength))
            return API_ERR(log, st);
        data = static_cast<uint8_t*>(link);
        break;
    }
    case 0xC000:
        attributes = kAttrSystem;
        dataLength = 1;
        data = static_cast<uint8_t*>(m_memMgr->Alloc(1, api::MEM_ZERO));
        if (!data) return API_ERR(log, api::ERR_NOMEMORY);
        break;
    default: break;
    }
    const bool directory = type == 0x4000;
    if (mode && !(mode & 0x92)) attributes |= kAttrReadOnly;

    // The object is made and named before anything changes: once the
    // creation committed, nothing may fail for want of memory.
    CDirRefs1* dir = directory ? CFSObject::New<CDirRefs1>(m_memMgr, m_volume) : nullptr;
    CFileRefs1* file = directory ? nullptr : CFSObject::New<CFileRefs1>(m_memMgr, m_volume);
    CFSObject* object = directory ? static_cast<CFSObject*>(dir) : static_cast<CFSObject*>(file);
    api::status_t st = object ? object->Init(this, api::ENC_UTF16, u.GetBuffer(), directory ? FS_KIND_DIR : FS_KIND_FILE,
                                             u.GetLength(), 0, nullptr, 0)
                              : api::ERR_NOMEMORY;
    if (st) {
        if (data) m_memMgr->Free(data);
        if (object) object->Destroy();
        return API_ERR(log, st);
    }

    CmsObjectTable1* objects = m_volume->Metadata()->Objects();
    const uint64_t lastId[2] = {objects->lastId[0], objects->lastId[1]};
    CRefsNode1* made = nullptr;
    // A run that failed was rolled back by the frame before the next: its
    // node goes unwritten and the id it took is free again.
    auto undo = [&] {
        if (made) m_volume->ReleaseNode(made, true);
        made = nullptr;
        objects->lastId[0] = lastId[0];
        objects->lastId[1] = lastId[1];
    };
    st = RefsRunNodeStep1(m_volume, m_node, [&](CmsTrCtx1* ctx) {
        undo();
        const api::status_t s =
            MakeChild(ctx, u.GetBuffer(), u.GetLength(), directory, attributes, data, dataLength, &made);
        // The retry's flush writes every cached node: the half-made one
        // goes before it, its run rolled back here.
        if (s == REFS_LOG_FULL) {
            ctx->Abort();
            ctx->Reset();
            undo();
        }
        return s;
    });
    if (data) m_memMgr->Free(data);
    if (st) {
        undo();
        object->Destroy();
        return st == api::ERR_ALREADYEXISTS || st == api::ERR_WRITEPROTECTED ? st : API_ERR(log, st);
    }
    CmsTrCtx1* ctx = m_volume->Context();
    if (directory) {
        // The new directory's table goes to disk now, not at the next flush.
        CmsMetadata1* md = m_volume->Metadata();
        api::status_t w = md->WriteBackObject(ctx, made->children);
        made->children->ForgetGroup();
        if (!w) w = ctx->Commit(false);
        if (w) {
            ctx->Abort();
            static_cast<void>(API_ERR(log, w));
        }
        ctx->Reset();
        st = dir->Bind(made, this, u.GetBuffer(), u.GetLength());
    } else {
        st = file->Init(made, this, u.GetBuffer(), u.GetLength(), false);
    }
    m_volume->ReleaseNode(made);
    if (st) {
        object->Destroy();
        return API_ERR(log, st);
    }
    if (out) *out = object;
    else static_cast<void>(object->Flush(1));
    return api::OK;
}

api::status_t CDirRefs1::CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) {
    CFSObject* made = nullptr;
    const api::status_t st = CreateSpecial(encoding, name, length, 0x4000, 0, nullptr, out ? &made : nullptr);
    if (out) *out = static_cast<CDir*>(made);
    return st;
}

api::status_t CDirRefs1::CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) {
    CFSObject* made = nullptr;
    const api::status_t st = CreateSpecial(encoding, name, length, 0, 0, nullptr, out ? &made : nullptr);
    if (out) *out = static_cast<CFile*>(made);
    return st;
}

} // namespace VORN
