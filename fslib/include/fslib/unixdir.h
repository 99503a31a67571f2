// The directory object of the unix-like file systems: opening children by
// name, path walking and symbolic-link following, and creating objects
// through one creation operation. Looking names up, stepping through
// entries and making the file system's own objects are left to the
// derived classes.
#pragma once
#include <cstdint>
#include "api/log.h"
#include "fslib/fsobject.h"

namespace VORN {

class CUnixEnumerator;
class CUnixFile;
class CUnixFileSystem;
class CUnixInode;

// At most this many chained symbolic links are followed.
inline constexpr uint32_t UNIX_MAX_LINK_CHAIN = 6;

class CUnixDir : public CDir {
public:
    void Destroy() override { Delete(); }
    // The inode's record with the object's own name.
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override;
    // Flushes the inode; with release the object is destroyed afterwards.
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size,
                        uint64_t* outSize) override;
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;

    api::status_t Open(uint8_t encoding, const void* name, uint64_t length, CFSObject** out) override;
    api::status_t CreateDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t OpenDir(uint8_t encoding, const void* name, uint64_t length, CDir** out) override;
    api::status_t CreateFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t OpenFile(uint8_t encoding, const void* name, uint64_t length, CFile** out) override;
    api::status_t SetObjectInfo(uint8_t encoding, const void* name, uint64_t length, const FSObjectInfo* info,
                                uint32_t present) override;
    api::status_t GetIdByName(uint8_t encoding, const void* name, uint64_t length, uint64_t* id,
                              uint32_t followLink) override;
    api::status_t CreateSymlink(uint8_t encoding, const void* name, uint64_t length, const char* target,
                                uint64_t targetLength, uint64_t* id) override;
    api::status_t ReadLinkByName(uint8_t encoding, const void* name, uint64_t length, void* buffer, uint64_t size,
                                 uint64_t* outLength) override;
    api::status_t GetLinkInfo(uint8_t encoding, const void* name, uint64_t length) override;
    api::status_t CreateLink(CFSObject* existing, uint8_t encoding, const void* name, uint64_t length) override;
    api::status_t OpenEnumerator(CEntryNumerator** out, uint64_t options) override;
    api::status_t FindNext(CEntryNumerator* enumerator, FSObjectInfo* info) override;
    api::status_t GetObjectInfo(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info) override;
    // ERR_NOTSUPPORTED.
    api::status_t GetSubDirAndFilesCount(uint8_t* empty, uint64_t* dirCount, uint64_t* fileCount) override;

    // Closes the open children (directories first), releases the inode and
    // destroys the enumerator.
    virtual ~CUnixDir();
    // Binds the object: the inode given (its reference passes to the
    // object, also when binding fails) or the one of the id, the enumerator,
    // the parent and the name.
    virtual api::status_t Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t encoding, const void* name,
                               uint32_t length);
    // Steps the enumerator to its next matching entry into info; with inode
    // set, also hands out the entry's inode with a reference.
    virtual api::status_t FetchEntry(CUnixEnumerator* enumerator, FSObjectInfo* info, CUnixInode** inode) = 0;
    // Looks one name up into info (mode type bits included); with inode set,
    // also hands out its inode with a reference. ERR_NOFILEEXISTS when absent.
    virtual api::status_t FindEntry(uint8_t encoding, const void* name, uint64_t length, FSObjectInfo* info,
                                    CUnixInode** inode) = 0;
    // An unbound directory object of the file system's own class; null without memory.
    virtual CUnixDir* CreateDirObject() = 0;
    // The file system's enumerator for this directory, started on "*".
    virtual api::status_t CreateEnumerator(CUnixEnumerator** out) = 0;
    // An unbound CUnixFile of the volume; null without memory.
    virtual CUnixFile* CreateFileObject();
    // Runs the deleting destructor.
    virtual void Delete();

    // Open with the child's record copied to info on success.
    api::status_t OpenEx(uint8_t encoding, const void* name, uint64_t length, CFSObject** out, FSObjectInfo* info);
    // Walks a UTF-8 path ("/" first: from the root) to its last component
    // and looks that up into info. *firstOpened is the first directory
    // opened on the way (closing it closes the later ones; null when none),
    // *lastDir the one holding the last component.
    api::status_t ResolvePath(const char* path, uint64_t length, FSObjectInfo* info, CUnixDir** firstOpened,
                              CUnixDir** lastDir);
    // Follows the symbolic link info describes (found in this directory)
    // until info describes something else; at most six links.
    api::status_t FollowLinks(FSObjectInfo* info);
    api::status_t OpenChildDir(const FSObjectInfo* info, CUnixInode* inode, CDir** out);
    api::status_t OpenChildFile(const FSObjectInfo* info, CUnixInode* inode, CFile** out);
    void CloseChildren();
    // For a volume that drops its inode cache under the open object: lets go
    // of the inode (the object stays open but unbound) and answers its id;
    // BindInode later takes the inode of the id again with a fresh enumerator.
    uint64_t ReleaseInode();
    api::status_t BindInode(uint64_t id);
    api::ILog* GetLog() const;

    CUnixFileSystem* GetVolume() const { return m_volume; }
    CUnixInode* GetInode() const { return m_inode; }
    CUnixEnumerator* GetEnumerator() const { return m_enumerator; }

protected:
    CUnixDir(api::IMemoryManager* mm, CUnixFileSystem* volume) : CDir(mm), m_volume(volume) {}
    // The single creation path: mode from the kind's full mode less the umask.
    uint16_t ModeFor(uint16_t fullMode) const;
    // Open, then the object must be of the kind (else ERR_NOFILEEXISTS).
    api::status_t OpenKind(uint8_t encoding, const void* name, uint64_t length, uint8_t kind, CFSObject** out);

    CUnixFileSystem* m_volume;
    CUnixInode* m_inode = nullptr;
    CUnixEnumerator* m_enumerator = nullptr;
};

// Name tests in a record's own encoding (false for unknown encodings).
bool IsDotName(const FSObjectInfo* info);
bool IsDotDotName(const FSObjectInfo* info);

} // namespace VORN
