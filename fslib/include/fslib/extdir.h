// ext directory objects: creation of every kind of object (files,
// directories, hard and symbolic links, devices, fifos and sockets),
// removal with its do-not-delete rule, rename and move with the ".."
// update, lookups and the records of entries, and the text form under
// which names of encrypted directories are shown. Walking and changing the
// entries inside directory blocks is the enumerator's work (extenum.h).
#pragma once
#include <cstdint>
#include "fslib/extenum.h"
#include "fslib/unixdir.h"

namespace VORN::ExtFS2 {

class CExtFsDir final : public CUnixDir {
public:
    CExtFsDir(api::IMemoryManager* mm, CUnixFileSystem* volume) : CUnixDir(mm, volume) {}
    // The mode carries the type: a link mode without a target makes a hard
    // link to *out, which must hold the existing object.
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

    // The first block of a new directory: "." and "..", size and links.
    api::status_t MakeDirBlock(CExtFsInode* inode);
    // OK when the directory holds only "." and "..", ERR_DIRNOTEMPTY otherwise.
    api::status_t IsEmpty(CUnixInode* inode);
    bool IsIndexed() const;

private:
    CExtFsEntryNumerator* Enumerator() const { return static_cast<CExtFsEntryNumerator*>(m_enumerator); }
    bool IsEncrypted() const;
    api::status_t StartOn(uint8_t encoding, const void* name, uint64_t length);
    // Points ".." of the directory inode at parent.
    api::status_t SetDotDot(CExtFsInode* dir, uint32_t parent);
    // The parent recorded in ".." of a directory inode.
    api::status_t ReadDotDot(uint64_t dir, uint32_t* parent);
    // ERR_INVALIDARG when dir lies inside the tree of moved.
    api::status_t CheckNotBelow(uint64_t dir, uint64_t moved);
    // Used-directory counter of the inode's group.
    void CountDirectory(uint64_t inode, int32_t delta);
};

// The type code an entry gets for an inode mode.
uint8_t ExtTypeCode(uint16_t mode);
// Names of encrypted directories as text in a 64-character alphabet:
// (8 * length + 5) / 6 characters.
void ExtEncodeName(const uint8_t* bytes, uint32_t length, char* text, uint32_t* textLength);
// ERR_INVALIDARG (and no bytes) for a character outside the alphabet.
api::status_t ExtDecodeName(const char* text, uint32_t length, uint8_t* bytes, uint32_t* byteLength);
// A character's value in the alphabet, -1 when it has none.
int32_t ExtCharValue(char c);

} // namespace VORN::ExtFS2
