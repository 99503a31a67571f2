// Stored forms of the rows of files and directories: standard information,
// directory links, keys, id rows, name links, the index root and the data
// attribute's size header.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refsobjectrows.h"

namespace VORN {

namespace {

// Subtracts instead of adding, so a huge offset or length read from disk can't wrap past the end.
// With size 44, offset 40 and length 8, the test is 8 <= 4 and fails; offset 44 with length 0
// passes.
bool Inside(uint64_t at, uint64_t length, uint64_t size) { return at <= size && length <= size - at; }

// Writes 2 * units bytes and no terminator, so the length has to be stored or implied elsewhere,
// as the keys and values below do.
void PutUnits(uint8_t* out, const uint16_t* name, uint32_t units) {
    for (uint32_t i = 0; i < units; ++i) api::PutLe16(out + 2 * i, name[i]);
}

} // namespace

// The root directory's id falls in the system range by number but counts as an ordinary object.
bool RefsIsSystemObject(uint64_t directoryId) {
    return directoryId <= REFS_LAST_SYSTEM_DIRECTORY_ID && directoryId != REFS_ROOT_DIRECTORY_ID;
}

// Requested bits outside the mask are dropped silently. The directory or archive bit is then set
// from the kind of object, whatever the caller asked for.
uint32_t RefsNewObjectAttributes(uint32_t requested, bool directory, bool onRequest) {
    return (requested & REFS_ATTR_NEW_MASK) | (directory ? REFS_ATTR_DIRECTORY : REFS_ATTR_ARCHIVE) |
           (onRequest ? REFS_ATTR_ON_REQUEST : 0);
}

void RefsPutStdInfo(const RefsStdInfo& s, uint8_t* o) {
    // Bytes that no field below covers must be zero, or old buffer contents would reach the stored
    // record.
    std::memset(o, 0, REFS_STDINFO_SIZE);
    api::PutLe64(o + 0, uint64_t(s.creationTime));
    api::PutLe64(o + 8, uint64_t(s.lastWriteTime));
    api::PutLe64(o + 16, uint64_t(s.changeTime));
    api::PutLe64(o + 24, uint64_t(s.accessTime));
    api::PutLe32(o + 32, s.attributes);
    api::PutLe32(o + 36, s.flags);
    api::PutLe64(o + 40, s.securityId);
    api::PutLe64(o + 48, s.dataSize);
    api::PutLe64(o + 56, s.allocatedSize);
    api::PutLe64(o + 64, s.reserved64);
    api::PutLe64(o + 72, s.reserved72);
    api::PutLe32(o + 80, s.value80);
    api::PutLe32(o + 84, s.value84);
    api::PutLe64(o + 88, s.fileNumber);
    api::PutLe64(o + 96, s.homeFileNumber);
    api::PutLe64(o + 104, s.homeDirectoryId);
    api::PutLe16(o + 112, s.initialised);
    api::PutLe16(o + 114, s.kept114);
}

// Offsets must stay in step with RefsPutStdInfo. A longer record is accepted and its tail ignored;
// a short one leaves *s untouched.
api::status_t RefsGetStdInfo(const uint8_t* d, uint32_t length, RefsStdInfo* s) {
    if (!d || length < REFS_STDINFO_SIZE) return REFS_DISK_CORRUPT;
    s->creationTime = int64_t(api::GetLe64(d + 0));
    s->lastWriteTime = int64_t(api::GetLe64(d + 8));
    s->changeTime = int64_t(api::GetLe64(d + 16));
    s->accessTime = int64_t(api::GetLe64(d + 24));
    s->attributes = api::GetLe32(d + 32);
    s->flags = api::GetLe32(d + 36);
    s->securityId = api::GetLe64(d + 40);
    s->dataSize = api::GetLe64(d + 48);
    s->allocatedSize = api::GetLe64(d + 56);
    s->reserved64 = api::GetLe64(d + 64);
    s->reserved72 = api::GetLe64(d + 72);
    s->value80 = api::GetLe32(d + 80);
    s->value84 = api::GetLe32(d + 84);
    s->fileNumber = api::GetLe64(d + 88);
    s->homeFileNumber = api::GetLe64(d + 96);
    s->homeDirectoryId = api::GetLe64(d + 104);
    s->initialised = api::GetLe16(d + 112);
    s->kept114 = api::GetLe16(d + 114);
    return api::OK;
}

// Both halves of the id come from the same source, since a file number only has meaning within its
// directory. A home directory id of 0 means no home is recorded, and the caller's directory is
// used.
void RefsStdInfoFileId(const RefsStdInfo& s, uint64_t directoryId, uint64_t* fileNumber, uint64_t* dirId) {
    if (s.homeDirectoryId) {
        *fileNumber = s.homeFileNumber;
        *dirId = s.homeDirectoryId;
    } else {
        *fileNumber = s.fileNumber;
        *dirId = directoryId;
    }
}

// Finds the standard information inside a row value: a 32-bit count of bytes in use, then a 16-bit
// offset to the record. The result points into value, so it lives only as long as that buffer.
api::status_t RefsValueStdInfo(const uint8_t* value, uint32_t length, const uint8_t** record, uint32_t* recordLength) {
    if (!value || length < 6) return REFS_TOO_SHORT;
    const uint32_t inUse = api::GetLe32(value);
    const uint32_t at = api::GetLe16(value + 4);
    // The offset is compared with inUse before the subtraction, which would otherwise wrap to a
    // large unsigned number and pass.
    if (inUse > length || at > inUse || inUse - at < REFS_STDINFO_SIZE) return REFS_TOO_SHORT;
    *record = value + at;
    *recordLength = inUse - at;
    return api::OK;
}

// Needs no clearing first: eight 8-byte fields and two 4-byte ones fill bytes 0 to 71 without a
// gap.
void RefsPutDirLink(const RefsDirLink& l, uint8_t* o) {
    api::PutLe64(o + 0, l.fileNumber);
    api::PutLe64(o + 8, l.directoryId);
    api::PutLe64(o + 16, uint64_t(l.creationTime));
    api::PutLe64(o + 24, uint64_t(l.lastWriteTime));
    api::PutLe64(o + 32, uint64_t(l.changeTime));
    api::PutLe64(o + 40, uint64_t(l.accessTime));
    // Allocated size comes before data size here, the reverse of the standard information record.
    api::PutLe64(o + 48, l.allocatedSize);
    api::PutLe64(o + 56, l.dataSize);
    api::PutLe32(o + 64, l.attributes);
    api::PutLe32(o + 68, l.value84);
}

api::status_t RefsGetDirLink(const uint8_t* v, uint32_t length, RefsDirLink* l) {
    if (!v || length < REFS_DIRLINK_SIZE) return REFS_TOO_SHORT;
    l->fileNumber = api::GetLe64(v + 0);
    l->directoryId = api::GetLe64(v + 8);
    l->creationTime = int64_t(api::GetLe64(v + 16));
    l->lastWriteTime = int64_t(api::GetLe64(v + 24));
    l->changeTime = int64_t(api::GetLe64(v + 32));
    l->accessTime = int64_t(api::GetLe64(v + 40));
    l->allocatedSize = api::GetLe64(v + 48);
    l->dataSize = api::GetLe64(v + 56);
    l->attributes = api::GetLe32(v + 64);
    l->value84 = api::GetLe32(v + 68);
    return api::OK;
}

void RefsSelfKey(uint8_t* out) {
    api::PutLe16(out, REFS_ROW_SELF);
    api::PutLe16(out + 2, 0);
}

// The caller provides 4 + 2 * units bytes; RefsParseNameKey recovers the unit count from the key's
// length alone.
void RefsNameKey(uint16_t kind, const uint16_t* name, uint32_t units, uint8_t* out) {
    api::PutLe16(out, REFS_ROW_NAME);
    api::PutLe16(out + 2, kind);
    PutUnits(out + 4, name, units);
}

void RefsIdKey(uint64_t fileNumber, uint8_t* out) {
    // Bytes 4 to 7 are not written below, so the clear is what makes equal file numbers give
    // identical keys.
    std::memset(out, 0, REFS_ID_KEY_SIZE);
    api::PutLe16(out, REFS_ROW_ID);
    api::PutLe16(out + 2, 0x8000);
    api::PutLe64(out + 8, fileNumber);
}

void RefsNameLinkKey(uint8_t* out) {
    std::memset(out, 0, REFS_ATTR_KEY_SIZE);
    api::PutLe16(out, REFS_ROW_NAME_LINK);
}

void RefsDataKey(uint8_t* out) {
    std::memset(out, 0, REFS_ATTR_KEY_SIZE);
    api::PutLe16(out, REFS_ROW_DATA);
}

// Fills 12 bytes: type, a zero, and the four units of the index name without terminator.
void RefsIndexRootKey(uint8_t* out) {
    static const uint16_t kI30[] = {'$', 'I', '3', '0'};
    api::PutLe16(out, REFS_ROW_INDEX_ROOT);
    api::PutLe16(out + 2, 0);
    PutUnits(out + 4, kI30, 4);
}

// The type is returned unchecked, so the caller must compare it. The name stays a byte pointer
// into the key and is little-endian. A key of 10 bytes gives 3 units, one of 4 bytes an empty
// name.
api::status_t RefsParseNameKey(const uint8_t* key, uint32_t length, RefsNameKeyView* out) {
    if (!key || length < 4 || length > REFS_MAX_NAME_KEY || (length & 1)) return REFS_TOO_SHORT;
    out->type = api::GetLe16(key);
    out->kind = api::GetLe16(key + 2);
    out->name = key + 4;
    out->units = (length - 4) / 2;
    return api::OK;
}

void RefsIdNameValue(const uint16_t* name, uint32_t units, uint8_t* out) {
    const uint32_t size = RefsIdNameValueSize(units);
    // The first eight bytes stay zero, which is how RefsParseIdValue tells a name from a redirect.
    std::memset(out, 0, size);
    api::PutLe16(out + 8, 12);
    // Stored as a 16-bit byte count, so a name may have at most 32767 units.
    api::PutLe16(out + 10, uint16_t(2 * units));
    PutUnits(out + 12, name, units);
}

void RefsIdRedirectValue(uint64_t fileNumber, uint64_t directoryId, uint8_t* out) {
    std::memset(out, 0, REFS_ID_REDIRECT_SIZE);
    api::PutLe16(out, 1);
    api::PutLe64(out + 8, fileNumber);
    api::PutLe64(out + 16, directoryId);
}

api::status_t RefsParseIdValue(const uint8_t* v, uint32_t length, RefsIdRow* out) {
    if (!v || length < 12) return REFS_DISK_CORRUPT;
    *out = {};
    // A leading 1 marks a redirect. The length is tested again because the check above only covers
    // the shorter name header.
    if (api::GetLe16(v) == 1) {
        if (length < REFS_ID_REDIRECT_SIZE) return REFS_DISK_CORRUPT;
        out->redirect = true;
        out->fileNumber = api::GetLe64(v + 8);
        out->directoryId = api::GetLe64(v + 16);
        return api::OK;
    }
    if (api::GetLe64(v) != 0) return REFS_DISK_CORRUPT;
    const uint32_t at = api::GetLe16(v + 8), bytes = api::GetLe16(v + 10);
    // An offset below 12 would place the name over its own header. Offset 12 with 10 bytes needs a
    // length of at least 22 and gives 5 units.
    if (at < 12 || (bytes & 1) || !Inside(at, bytes, length)) return REFS_DISK_CORRUPT;
    out->name = v + at;
    out->units = bytes / 2;
    return api::OK;
}

void RefsPutNameLink(const RefsNameLink& l, uint8_t* o) {
    const uint32_t record = REFS_NAMELINK_RECORD + 2 * l.units;
    // The output is cleared before the name is copied, so l.name must not point into o, as it
    // could after RefsGetNameLink on the same buffer.
    std::memset(o, 0, RefsNameLinkValueSize(l.units));
    // Counts the fixed record and the name, but not the header before it; RefsGetNameLink checks
    // it the same way.
    api::PutLe32(o + 4, record);
    api::PutLe16(o + 8, REFS_NAMELINK_HEADER);
    api::PutLe16(o + 10, 1);
    uint8_t* r = o + REFS_NAMELINK_HEADER;
    api::PutLe64(r + 8, l.parentId);
    api::PutLe64(r + 16, uint64_t(l.creationTime));
    api::PutLe64(r + 24, uint64_t(l.lastWriteTime));
    api::PutLe64(r + 32, uint64_t(l.changeTime));
    api::PutLe64(r + 40, uint64_t(l.accessTime));
    api::PutLe64(r + 48, l.allocatedSize);
    api::PutLe64(r + 56, l.dataSize);
    api::PutLe32(r + 64, l.attributes | REFS_ATTR_DIRECTORY);
    api::PutLe32(r + 68, l.value84);
    api::PutLe16(r + 72, uint16_t(l.units));
    api::PutLe16(r + 76, l.renamed);
    api::PutLe16(r + 78, REFS_ROW_NAME);
    api::PutLe16(r + 80, REFS_ENTRY_DIRECTORY);
    // The name is copied as stored bytes, without the unit-by-unit conversion PutUnits does.
    std::memcpy(r + REFS_NAMELINK_RECORD, l.name, 2 * l.units);
}

api::status_t RefsGetNameLink(const uint8_t* v, uint32_t length, RefsNameLink* l) {
    if (!v || length < REFS_NAMELINK_HEADER) return REFS_DISK_CORRUPT;
    const uint32_t record = api::GetLe32(v + 4);
    const uint32_t at = api::GetLe16(v + 8);
    if (at < REFS_NAMELINK_HEADER || record < REFS_NAMELINK_RECORD || !Inside(at, record, length))
        return REFS_DISK_CORRUPT;
    const uint8_t* r = v + at;
    const uint32_t units = api::GetLe16(r + 72);
    // The record may be longer than its name needs, but never shorter. On success l->name points
    // into v, so v must outlive it.
    if (uint64_t{REFS_NAMELINK_RECORD} + 2 * uint64_t{units} > record) return REFS_DISK_CORRUPT;
    l->parentId = api::GetLe64(r + 8);
    l->creationTime = int64_t(api::GetLe64(r + 16));
    l->lastWriteTime = int64_t(api::GetLe64(r + 24));
    l->changeTime = int64_t(api::GetLe64(r + 32));
    l->accessTime = int64_t(api::GetLe64(r + 40));
    l->allocatedSize = api::GetLe64(r + 48);
    l->dataSize = api::GetLe64(r + 56);
    l->attributes = api::GetLe32(r + 64);
    l->value84 = api::GetLe32(r + 68);
    l->renamed = api::GetLe16(r + 76);
    l->name = r + REFS_NAMELINK_RECORD;
    l->units = units;
    return api::OK;
}

void RefsIndexRootValue(uint8_t* o) {
    // Takes no input, so each index root starts with the same bytes; the gaps between the fields
    // below are zero.
    std::memset(o, 0, REFS_INDEX_ROOT_SIZE);
    api::PutLe32(o + 4, 0x80);
    api::PutLe16(o + 8, 12);
    api::PutLe32(o + 12, 0x30);
    api::PutLe32(o + 16, 0x10240);
    o[20] = 0x16;
    api::PutLe32(o + 24, 0x10);
    api::PutLe32(o + 28, 0x70);
    api::PutLe32(o + 32, 0x70);
}

api::status_t RefsParseDataAttribute(const uint8_t* v, uint32_t length, RefsDataSizes* out) {
    if (!v || length < 6) return REFS_DISK_CORRUPT;
    const uint32_t at = api::GetLe16(v + 4);
    // Eight bytes cover each header field read before the form is known, and the whole of the
    // short form.
    if (!Inside(at, 8, length)) return REFS_DISK_CORRUPT;
    const uint8_t* h = v + at;
    *out = {};
    if (h[0] == 0) {
        out->dataSize = api::GetLe32(h + 4);
        // Rounds up to a multiple of 8: 13 becomes 16, while 16 and 0 stay. The sum is done in 64
        // bits, so the largest 32-bit size can't wrap.
        out->allocatedSize = (out->dataSize + 7) & ~uint64_t{7};
        out->validDataSize = out->dataSize;
        return api::OK;
    }
    out->nonResident = true;
    out->flags = api::GetLe16(h + 2);
    out->byte6 = h[6];
    // A bit in the low byte or the top bit moves the allocated size from offset 12 to 36; the
    // other two sizes stay put. Flags of 0x0100 keep offset 12.
    const bool alternate = (out->flags & 0x80FF) != 0;
    // The bounds are the end of the last field read: 36 + 8 or 28 + 8. A failure here leaves *out
    // partly filled, so use it only after OK.
    if (!Inside(at, alternate ? 44 : 36, length)) return REFS_DISK_CORRUPT;
    out->allocatedSize = api::GetLe64(h + (alternate ? 36 : 12));
    out->dataSize = api::GetLe64(h + 20);
    out->validDataSize = api::GetLe64(h + 28);
    return api::OK;
}

} // namespace VORN
