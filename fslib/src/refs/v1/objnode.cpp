// Object nodes of ReFS v1 files and directories and the rows they are made of.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1objnode.h"
#include "fslib/refs1rowstream.h"
#include "fslib/refs1volume.h"
#include "fslib/refsobject.h"
#include "fslib/refsstatus.h"

namespace VORN {

namespace {

constexpr uint32_t kRowSplit = 50;
constexpr uint32_t kLinkSplit = 0x5A;
constexpr uint32_t kIndexRootBytes = 148;
constexpr uint32_t kNameLinkHead = 12;
// The name starts here in the record, right behind the last fixed field, the u16 at +80.
constexpr uint32_t kNameLinkRecord = 82;
constexpr uint8_t kDataKey[6] = {0x80, 0, 0, 0, 0, 0};
// {0x90, 0, "$I30"}
constexpr uint8_t kIndexRootKey[12] = {0x90, 0, 0, 0, '$', 0, 'I', 0, '3', 0, '0', 0};
// Context flag set while a new object's standard information is written.
constexpr uint32_t kWritingNewRecord = 0x100000;

// A row value built in memory of the volume's manager.
struct Value {
    // A length of 0 still allocates one byte, so a null p means only that memory ran out; users
    // test p before writing. The zero fill supplies the fields and padding they leave unset.
    Value(api::IMemoryManager* m, uint32_t n)
        : mm(m), length(n), p(static_cast<uint8_t*>(m->Alloc(n ? n : 1, api::MEM_ZERO))) {}
    ~Value() {
        if (p) mm->Free(p);
    }
    api::IMemoryManager* mm;
    uint32_t length;
    uint8_t* p;
};

} // namespace

// The caller provides 4 + 2 * units bytes in out. With units 0 the name is not read and may be
// null, which is how OpenDirectory builds the key of a directory's own row.
void RefsBuildEntryKey1(uint16_t keyKind, uint16_t entryKind, const uint16_t* name, uint32_t units, uint8_t* out) {
    api::PutLe16(out, keyKind);
    api::PutLe16(out + 2, entryKind);
    for (uint32_t i = 0; i < units; ++i) api::PutLe16(out + 4 + 2 * i, name[i]);
}

CRefsNode1::CRefsNode1(api::IMemoryManager* mm, CFileSystemRefs1* v, uint64_t dirId, uint64_t fileNo)
    : memMgr(mm), volume(v), directoryId(dirId), fileNumber(fileNo), packedId(RefsPackFileId1(dirId, fileNo)) {
    // Set from the start so that info agrees with the node's ids even before Load or InitStdInfo
    // has replaced it.
    info.directoryId = dirId;
    info.fileNumber = fileNo;
}

CRefsNode1::~CRefsNode1() {
    // The stream's table lives in a row of the attribute table: it goes first.
    DropTable(stream);
    // The attribute table is embedded in a row of a directory table, the node's own for a
    // directory, so it goes before children.
    DropTable(attributes);
    DropTable(children);
    if (nameKey) memMgr->Free(nameKey);
    // Gives back the reference OpenDirectory or OpenFile took when it set parent.
    if (parent) volume->ReleaseNode(parent);
}

// Takes the member by reference and nulls it, so a second call does nothing and the open methods
// see the table as closed.
void CRefsNode1::DropTable(CmsBPlusTable1*& table) {
    if (!table) return;
    // A directory table stands for the group its attribute tables joined:
    // the group's hold on them goes with it.
    if (table == children) table->ForgetGroup();
    // The volume wrote the node's changes back before: no page may outlive
    // the table it names, nor an object-table update it reserved.
    if (CmsMetadata1* md = volume->Metadata()) {
        md->DropRootUpdate(table);
        md->Cache().DropPages(table, true);
    }
    table->Release();
    table = nullptr;
}

// The kind in the key follows IsDirectory(), and three units make a key of 4 + 6 = 10 bytes. The
// new key is complete before the old one is freed, so a refused length or failed allocation leaves
// the old name in force. Only memory changes here; moving the rows is the caller's part.
api::status_t CRefsNode1::SetName(const uint16_t* name, uint32_t units) {
    if (!units || units > REFS1_MAX_NAME_UNITS) return api::ERR_NAMETOOLONG;
    auto* key = static_cast<uint8_t*>(memMgr->Alloc(4 + 2 * units, 0));
    if (!key) return api::ERR_NOMEMORY;
    RefsBuildEntryKey1(REFS1_ROW_NAME, IsDirectory() ? REFS1_ENTRY_DIRECTORY : REFS1_ENTRY_FILE, name, units, key);
    if (nameKey) memMgr->Free(nameKey);
    nameKey = key;
    nameKeyLength = 4 + 2 * units;
    return api::OK;
}

// Takes ownership: the key must come from memMgr, which later frees it, and must already hold the
// four kind bytes ahead of the name.
void CRefsNode1::AdoptNameKey(uint8_t* key, uint32_t length) {
    if (nameKey) memMgr->Free(nameKey);
    nameKey = key;
    nameKeyLength = length;
}

// Needs the attribute table open. On failure info and loaded keep their former values.
api::status_t CRefsNode1::Load(CmsTrCtx1* ctx) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    CmsNodeRef1 ref{};
    api::status_t st = attributes->ReadRootData(ctx, false, &data, &length, &ref, 0);
    if (st) return st;
    CmsStdInfo1 read{};
    // Parsed before the reference is released, because data points into the node that the
    // reference holds.
    st = RefsParseStdInfo1(data, length, &read);
    attributes->ReleaseNodeRef(ctx, &ref, false);
    if (st) return st;
    // The ids are the node's: a record naming another object is damage.
    if (read.directoryId != directoryId || read.fileNumber != fileNumber) return REFS_DISK_CORRUPT;
    info = read;
    loaded = true;
    return api::OK;
}

// Writes info over the existing record in the attribute table's root data. `changed` is cleared
// only once that has succeeded, so a failed write leaves the node marked for another try.
api::status_t CRefsNode1::WriteStdInfo(CmsTrCtx1* ctx) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    CmsNodeRef1 ref{};
    api::status_t st = attributes->ReadRootData(ctx, false, &data, &length, &ref, 0);
    if (st) return st;
    const bool shortRecord = length < REFS1_STDINFO_BYTES;
    // The two bytes at +114 are carried over from the stored record, as the whole record is about
    // to be rewritten from info.
    if (!shortRecord) info.kept = api::GetLe16(data, 114);
    attributes->ReleaseNodeRef(ctx, &ref, false);
    if (shortRecord) return api::ERR_INVALIDARG;
    uint8_t record[REFS1_STDINFO_BYTES];
    RefsBuildStdInfo1(info, false, record);
    if ((st = attributes->WriteRootData(ctx, record, sizeof(record), 0)) != api::OK) return st;
    changed = false;
    return api::OK;
}

// Writes the first record of a new object; parent must be set by now, since `inherited` is copied
// from it. A directory starts numbering its files at 1, a file has no counter. info takes the
// fresh values only after the write succeeded.
api::status_t CRefsNode1::InitStdInfo(CmsTrCtx1* ctx, uint32_t attrs) {
    const uint64_t now = volume->Now();
    CmsStdInfo1 fresh{};
    for (uint64_t& t : fresh.times) t = now;
    fresh.attributes = attrs | (IsDirectory() ? REFS1_ATTR_NEW_DIRECTORY : 0x20u);
    fresh.directoryId = directoryId;
    fresh.fileNumber = fileNumber;
    fresh.inherited = parent ? parent->info.inherited : 0;
    fresh.nextFileNumber = IsDirectory() ? 1 : 0;
    fresh.initialised = 1;
    uint8_t record[REFS1_STDINFO_BYTES];
    RefsBuildStdInfo1(fresh, true, record);
    // The flag is cleared afterwards only if it was clear on entry, and before the status is
    // looked at, so a failed write does not leave it set.
    const bool had = ctx->flags & kWritingNewRecord;
    ctx->flags |= kWritingNewRecord;
    const api::status_t st = attributes->WriteRootData(ctx, record, sizeof(record), 0);
    if (!had) ctx->flags &= ~kWritingNewRecord;
    if (st) return st;
    info = fresh;
    loaded = true;
    return api::OK;
}

// Changes the node in memory only: `changed` makes CloseFileTables call WriteStdInfo later. The
// work is done on a copy that replaces info at the end. Sizes are refused, as they belong to the
// data stream and go through SetDataSize.
api::status_t CRefsNode1::ApplyInfo(const FSObjectInfo& r, uint32_t present, uint64_t now) {
    // Bits a caller may set: read-only, hidden, system, archive.
    constexpr uint32_t kCallerBits = 0x27;
    constexpr uint32_t kAddBits = 0x80, kRemoveBits = 0x100;
    constexpr uint16_t kWritePermissions = 0x92;
    if (present & FS_SET_DATASIZE) return api::ERR_INVALIDARG;
    CmsStdInfo1 s = info;
    // The directory bits stay what the object is.
    const uint32_t kept = s.attributes & (REFS1_ATTR_DIRECTORY | REFS1_ATTR_NEW_DIRECTORY);
    // Set wins over add, and add over remove. From 0x21, setting 0x02 gives 0x02, adding it gives
    // 0x23, and removing 0x01 gives 0x20.
    if (present & FS_SET_ATTRIBUTES)
        s.attributes = (s.attributes & ~kCallerBits) | (r.attributes & kCallerBits);
    else if (present & kAddBits)
        s.attributes |= r.attributes & kCallerBits;
    else if (present & kRemoveBits)
        s.attributes &= ~(r.attributes & kCallerBits);
    // Replaces the whole word, caller bits or not; the directory bits saved in kept are put back
    // below.
    if (present & FS_SET_FLAGS) s.attributes = r.attributes;
    if (present & FS_SET_OWNER) {
        // 0x92 is octal 222, the write bits of owner, group and others. Mode 0644 has one of them
        // and clears read-only; 0444 has none and sets it.
        if (r.mode & kWritePermissions) s.attributes &= ~FS_ATTR_READONLY;
        else s.attributes |= FS_ATTR_READONLY;
    }
    s.attributes = (s.attributes & ~(REFS1_ATTR_DIRECTORY | REFS1_ATTR_NEW_DIRECTORY)) | kept;
    if (present & FS_SET_CREATETIME) s.times[0] = r.creationTime;
    if (present & FS_SET_WRITETIME) s.times[1] = r.writeTime;
    // The change time moves with every accepted call, to now unless the caller names a value.
    s.times[2] = (present & FS_SET_CHANGETIME) ? r.changeTime : now;
    if (present & FS_SET_ACCESSTIME) s.times[3] = r.accessTime;
    info = s;
    changed = true;
    return api::OK;
}

// Nothing in this value depends on the node, so it is inserted once, when the directory is
// created; bytes not set here stay zero.
api::status_t CRefsNode1::AddIndexRoot(CmsTrCtx1* ctx) {
    uint8_t v[kIndexRootBytes]{};
    api::PutLe32(v + 4, 0x80);
    api::PutLe16(v + 8, 12);
    api::PutLe32(v + 12, 0x30);
    api::PutLe32(v + 16, 0x10240);
    v[20] = 0x16;
    api::PutLe32(v + 24, 0x10);
    api::PutLe32(v + 28, 0x70);
    api::PutLe32(v + 32, 0x70);
    return attributes->InsertRow(ctx, {sizeof(kIndexRootKey), kIndexRootKey, sizeof(v), v}, kRowSplit, 0);
}

// {u32 0, u32 record length, u16 12, u16 1}, then the record: u64 0, the
// parent's id, the four times, the sizes, attributes, the 32-bit value, the
// name's units, 0, 0 (written at creation), 0x30, 2 and the name.
api::status_t CRefsNode1::AddNameLink(CmsTrCtx1* ctx, uint64_t parentId, bool replace) {
    if (!nameKey) return api::ERR_INVALIDARG;
    const uint32_t nameBytes = nameKeyLength - 4;
    const uint32_t record = kNameLinkRecord + nameBytes;
    // A three-unit name has 6 bytes, so record is 88 and 100 bytes go into RefsRound8. The length
    // stored at +4 is the 88, without head or padding.
    Value v(memMgr, RefsRound8(kNameLinkHead + record));
    if (!v.p) return api::ERR_NOMEMORY;
    api::PutLe32(v.p + 4, record);
    api::PutLe16(v.p + 8, kNameLinkHead);
    api::PutLe16(v.p + 10, 1);
    uint8_t* r = v.p + kNameLinkHead;
    api::PutLe64(r + 8, parentId);
    for (uint32_t i = 0; i < 4; ++i) api::PutLe64(r + 16 + 8 * i, info.times[i]);
    api::PutLe64(r + 48, info.allocatedSize);
    api::PutLe64(r + 56, info.dataSize);
    api::PutLe32(r + 64, info.attributes | REFS1_ATTR_NEW_DIRECTORY);
    api::PutLe32(r + 68, info.value);
    api::PutLe16(r + 72, uint16_t(nameBytes / 2));
    api::PutLe16(r + 78, REFS1_ROW_NAME);
    api::PutLe16(r + 80, REFS1_ENTRY_DIRECTORY);
    // The name is taken from behind the key's four kind bytes, so the link and the name row carry
    // the same units.
    std::memcpy(r + kNameLinkRecord, nameKey + 4, nameBytes);
    const CmsRow row{sizeof(REFS1_NAME_LINK_KEY), REFS1_NAME_LINK_KEY, v.length, v.p};
    // The row key is the same for every parent and name. Creation therefore inserts the row, while
    // MoveDirectory updates it.
    return replace ? attributes->UpdateRow(ctx, row) : attributes->InsertRow(ctx, row, kRowSplit, 0);
}

// The name form {u64 0, u16 12, u16 name bytes, name} under the file's
// whole id.
api::status_t CRefsNode1::AddIdRow(CmsTrCtx1* ctx, CRefsNode1* parentNode) {
    // nameKey must be set: OpenFile checks for it and MoveFile has just renamed the node.
    const uint32_t nameBytes = nameKeyLength - 4;
    Value v(memMgr, RefsRound8(12 + nameBytes));
    if (!v.p) return api::ERR_NOMEMORY;
    api::PutLe16(v.p + 8, 12);
    api::PutLe16(v.p + 10, uint16_t(nameBytes));
    std::memcpy(v.p + 12, nameKey + 4, nameBytes);
    uint8_t key[REFS1_IDKEY_BYTES];
    // The key is built from the node's own ids, not parentNode's. After a move the row thus sits
    // in the new directory under the id the file was created with.
    RefsBuildIdKey1(directoryId, fileNumber, key);
    return parentNode->children->InsertRow(ctx, {sizeof(key), key, v.length, v.p}, kLinkSplit, 0);
}

// The unnamed data stream of a new file: its extent table's root in the
// row {0x80, 0, 0}, non-resident (1 at the root data's start), all sizes 0.
api::status_t CRefsNode1::CreateDataStream(CmsTrCtx1* ctx) {
    // The table is opened only to write its root data and is closed again, on failure too. The
    // member stream stays null until OpenDataStream opens it.
    CmsMetadata1* md = volume->Metadata();
    CmsBPlusTable1* rows = nullptr;
    CmsStreamSizes1 sizes{};
    api::status_t st =
        RefsOpenRowStreamKey1(memMgr, ctx, *md->Schemas(), attributes, kDataKey, sizeof(kDataKey), true, &rows, &sizes);
    if (st) return st;
    const uint8_t resident[3] = {1, 0, 0};
    st = rows->WriteRootData(ctx, resident, sizeof(resident), 0);
    if (!st) st = RefsStoreStreamSizes1(ctx, rows, sizes);
    // The cached pages go while the table still exists; releasing it first would leave them naming
    // a table that is gone.
    md->Cache().DropPages(rows, false);
    rows->Release();
    return st;
}

// An open directory returns at once. The parent reference is taken only when parent is unset, so a
// repeated call does not count it twice; the destructor returns it.
api::status_t CRefsNode1::OpenDirectory(CmsTrCtx1* ctx, CRefsNode1* parentNode, bool create) {
    CmsMetadata1* md = volume->Metadata();
    if (!md || !IsDirectory()) return api::ERR_INVALIDARG;
    if (children) return api::OK;
    if (parentNode && !parent) {
        ++parentNode->refs;
        parent = parentNode;
    }
    // The children table comes first because the attribute table is embedded in its self row.
    api::status_t st = md->OpenSchemaTable(ctx, directoryId, REFS1_DIRECTORY_SCHEMA, create, &children);
    if (st) return st;
    uint8_t self[4];
    RefsBuildEntryKey1(REFS1_ROW_SELF, 0, nullptr, 0, self);
    if ((st = md->OpenEmbeddedTable(ctx, children, self, sizeof(self), !create, false, &attributes)) != api::OK)
        return st;
    if (!create) return Load(ctx);
    // The record precedes the name link, which copies its times, sizes and attributes from info.
    if ((st = InitStdInfo(ctx, 0)) != api::OK) return st;
    if ((st = AddIndexRoot(ctx)) != api::OK) return st;
    // A directory created without a parent names itself as its parent.
    return AddNameLink(ctx, parentNode ? parentNode->directoryId : directoryId);
}

// The file's attribute table lives in the parent's children table under nameKey, so the parent
// must be open and SetName or AdoptNameKey must have run before. The ids are fixed by the
// constructor; on a plain open, Load checks them against the stored record.
api::status_t CRefsNode1::OpenFile(CmsTrCtx1* ctx, CRefsNode1* parentNode, bool create) {
    CmsMetadata1* md = volume->Metadata();
    if (!md || IsDirectory() || !parentNode || !parentNode->children || !nameKey) return api::ERR_INVALIDARG;
    if (attributes) return api::OK;
    if (!parent) {
        ++parentNode->refs;
        parent = parentNode;
    }
    api::status_t st = md->OpenEmbeddedTable(ctx, parentNode->children, nameKey, nameKeyLength, !create, false,
                                             &attributes);
    if (st) return st;
    if (!create) return Load(ctx);
    if ((st = AddIdRow(ctx, parentNode)) != api::OK) return st;
    if ((st = InitStdInfo(ctx, 0)) != api::OK) return st;
    if ((st = CreateDataStream(ctx)) != api::OK) return st;
    // The parent's counter moves past the number taken, at +104 of its
    // standard information.
    if (parentNode->info.nextFileNumber <= fileNumber) {
        // If file 7 is created while the counter stands at 5, the counter becomes 8; a counter
        // already past the number stays. The new value is in memory only until the parent's
        // WriteStdInfo runs, which `changed` asks for.
        parentNode->info.nextFileNumber = fileNumber + 1;
        parentNode->changed = true;
    }
    return api::OK;
}

} // namespace VORN
