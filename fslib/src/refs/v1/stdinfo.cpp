// The standard information, id-row keys and directory links of v1 objects.
#include <cstring>
#include "api/byteorder.h"
#include "fslib/refs1stdinfo.h"

namespace VORN {

namespace {

constexpr uint64_t kLastSystemDirectory = 0x6FF;
constexpr uint16_t kIdKeyKind = 0x20;
constexpr uint16_t kIdKeyFlags = 0x8000;

} // namespace

// The root directory is excluded explicitly, so its record gets no exemption from the initialised
// check in RefsParseStdInfo1.
bool RefsIsSystemObject1(uint64_t directoryId) {
    return directoryId <= kLastSystemDirectory && directoryId != REFS1_ROOT_DIRECTORY_ID;
}

// Decodes the little-endian fields into a local record first. A longer buffer is accepted and its
// extra bytes are ignored.
api::status_t RefsParseStdInfo1(const uint8_t* r, uint32_t length, CmsStdInfo1* out) {
    if (!r || !out || length < REFS1_STDINFO_BYTES) return api::ERR_INVALIDARG;
    CmsStdInfo1 info{};
    for (uint32_t i = 0; i < 4; ++i) info.times[i] = api::GetLe64(r, 8 * i);
    info.attributes = api::GetLe32(r, 32);
    info.recordFlag = api::GetLe32(r, 36);
    info.directoryId = api::GetLe64(r, 40);
    info.fileNumber = api::GetLe64(r, 48);
    info.inherited = api::GetLe64(r, 56);
    info.dataSize = api::GetLe64(r, 64);
    info.allocatedSize = api::GetLe64(r, 72);
    // RefsBuildStdInfo1 stores this value twice, at 96 and 100; only the first copy is read back.
    info.value = api::GetLe32(r, 96);
    info.nextFileNumber = api::GetLe64(r, 104);
    // Zero here is accepted only for system objects; another object's record with zero is refused
    // below.
    info.initialised = api::GetLe16(r, 112);
    info.kept = api::GetLe16(r, 114);
    // What was loaded before stays: the caller's record is changed only on success.
    if (info.initialised == 0 && !RefsIsSystemObject1(info.directoryId)) return api::ERR_INVALIDARG;
    *out = info;
    return api::OK;
}

// Both conditions are needed: a record with a nonzero file number is not a directory, whatever its
// attributes say.
bool RefsStdInfoIsDirectory1(const CmsStdInfo1& info) {
    return info.fileNumber == 0 && (info.attributes & (REFS1_ATTR_DIRECTORY | REFS1_ATTR_NEW_DIRECTORY));
}

void RefsBuildStdInfo1(const CmsStdInfo1& info, bool created, uint8_t out[REFS1_STDINFO_BYTES]) {
    // Clears the bytes that no field below covers, such as 80 to 95, so the output does not depend
    // on the buffer's old content.
    std::memset(out, 0, REFS1_STDINFO_BYTES);
    for (uint32_t i = 0; i < 4; ++i) api::PutLe64(out + 8 * i, info.times[i]);
    uint32_t attributes = info.attributes;
    // Unless the object is being created, the new-directory mark is dropped, and a file number of
    // 0 forces the directory attribute even if the caller left it out.
    if (!created) {
        attributes &= ~REFS1_ATTR_NEW_DIRECTORY;
        if (info.fileNumber == 0) attributes |= REFS1_ATTR_DIRECTORY;
    }
    api::PutLe32(out + 32, attributes);
    // Only the lowest bit is stored, so a recordFlag of 3 reads back as 1.
    api::PutLe32(out + 36, info.recordFlag & 1);
    api::PutLe64(out + 40, info.directoryId);
    api::PutLe64(out + 48, info.fileNumber);
    api::PutLe64(out + 56, info.inherited);
    api::PutLe64(out + 64, info.dataSize);
    api::PutLe64(out + 72, info.allocatedSize);
    api::PutLe32(out + 96, info.value);
    api::PutLe32(out + 100, info.value);
    api::PutLe64(out + 104, info.nextFileNumber);
    // Written as 1 whatever info.initialised holds, so RefsParseStdInfo1 accepts the result for
    // non-system objects too.
    api::PutLe16(out + 112, 1);
    api::PutLe16(out + 114, info.kept);
}

// Lays out 24 bytes: kind, flags, four zero bytes, then the directory id at 8 and the file number
// at 16.
void RefsBuildIdKey1(uint64_t directoryId, uint64_t fileNumber, uint8_t out[REFS1_IDKEY_BYTES]) {
    api::PutLe16(out, kIdKeyKind);
    api::PutLe16(out + 2, kIdKeyFlags);
    api::PutLe32(out + 4, 0);
    api::PutLe64(out + 8, directoryId);
    api::PutLe64(out + 16, fileNumber);
}

// Checks the kind but not the flags. Either output may be null when the caller needs only the
// other half.
api::status_t RefsParseIdKey1(const uint8_t* key, uint32_t length, uint64_t* directoryId, uint64_t* fileNumber) {
    if (!key || length < REFS1_IDKEY_BYTES || api::GetLe16(key, 0) != kIdKeyKind) return api::ERR_INVALIDARG;
    if (directoryId) *directoryId = api::GetLe64(key, 8);
    if (fileNumber) *fileNumber = api::GetLe64(key, 16);
    return api::OK;
}

// The second eight bytes must be zero, otherwise the value is refused. A null output turns the
// call into a plain check.
api::status_t RefsParseDirLink1(const uint8_t* value, uint32_t length, uint64_t* childDirectoryId) {
    if (!value || length < REFS1_DIRLINK_BYTES || api::GetLe64(value, 8) != 0) return api::ERR_INVALIDARG;
    if (childDirectoryId) *childDirectoryId = api::GetLe64(value, 0);
    return api::OK;
}

} // namespace VORN
