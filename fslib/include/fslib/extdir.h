// ext directory objects and their enumerator. Entries are not read yet:
// listing and looking names up answer ERR_NOTSUPPORTED, so that nobody
// takes a directory for empty.
#pragma once
#include <cstdint>
#include "fslib/unixdir.h"
#include "fslib/unixenum.h"

namespace VORN::ExtFS2 {

class CExtFsEntryNumerator final : public CUnixEnumerator {
public:
    explicit CExtFsEntryNumerator(api::IMemoryManager* mm) : CUnixEnumerator(mm) {}
    uint32_t HashName(const uint8_t* name, uint64_t length) override;
    api::status_t AddEntry(const uint8_t* name, uint64_t length, uint64_t id, uint16_t mode) override;
};

class CExtFsDir final : public CUnixDir {
public:
    CExtFsDir(api::IMemoryManager* mm, CUnixFileSystem* volume) : CUnixDir(mm, volume) {}
    api::status_t CreateSpecial(uint8_t encoding, const void* name, uint64_t length, uint16_t mode, uint32_t device,
                                const char* data, CFSObject** out) override;
    api::status_t Unlink(uint8_t encoding, const void* name, uint64_t length, CFSObject* object) override;
    api::status_t Rename(uint8_t encoding, const void* name, uint64_t length, CFSObject* object, CDir* newParent,
                         const void* newName, uint64_t newLength) override;
    api::status_t FetchEntry(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode) override;
    api::status_t FindEntry(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info,
                            CUnixInode** inode) override;
    CUnixDir* CreateDirObject() override;
    api::status_t CreateEnumerator(CUnixEnumerator** out) override;
};

} // namespace VORN::ExtFS2
