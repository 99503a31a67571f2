// The file object of a ReFS v1 volume: a shell around the file's node whose
// data slots go to the node's data stream, the changing ones in the v1
// operation frame.
#pragma once
#include <cstdint>
#include <type_traits>
#include "fslib/fsobject.h"
#include "fslib/refs1objnode.h"

namespace VORN {

class CDirRefs1;
class CFileSystemRefs1;

class CFileRefs1 final : public CFile {
public:
    CFileRefs1(api::IMemoryManager* mm, CFileSystemRefs1* volume);
    ~CFileRefs1();

    // Binds the object to node under dir (one reference taken): the node's
    // attribute table is opened or, with `create`, made in dir's table; the
    // data stream is opened except for the direct-I/O metadata file.
    api::status_t Init(CRefsNode1* node, CDirRefs1* dir, const uint16_t* name, uint32_t units, bool create);
    CRefsNode1* Node() const { return m_node; }

    void Destroy() override;
    api::status_t GetInfo(FSObjectInfo* info) override;
    api::status_t SetObjInfo(const FSObjectInfo* info, uint32_t present) override;
    uint64_t GetId() override;
    const void* GetName(bool shortName, uint8_t* encoding, uint64_t* length) override;
    api::status_t Flush(uint32_t release) override;
    api::status_t ListEa(void* buffer, uint64_t size, uint64_t* used) override;
    api::status_t GetEa(const char* name, uint64_t nameLength, void* buffer, uint64_t size, uint64_t* outSize) override;
    api::status_t SetEa(const char* name, uint64_t nameLength, const void* value, uint64_t valueLength,
                        uint32_t flags) override;
    api::status_t ReadLink(void* buffer, uint64_t size, uint64_t* length) override;
    api::status_t GetSize(uint64_t* dataSize, uint64_t* allocatedSize, uint64_t* validSize) override;
    api::status_t SetSize(const uint64_t* dataSize, const uint64_t* allocatedSize, const uint64_t* validSize) override;
    api::status_t Read(const uint64_t* offset, uint64_t* transferred, void* buffer, uint64_t length) override;
    api::status_t Write(const uint64_t* offset, uint64_t* transferred, const void* buffer, uint64_t length) override;
    api::status_t GetMap(const uint64_t* offset, const uint64_t* length, uint32_t flags, FsMapInfo* map) override;

private:
    // The node's tables, opened again when a rename left them closed.
    api::status_t Tables();

    CFileSystemRefs1* m_volume;
    CRefsNode1* m_node = nullptr;
    bool m_bound = false;
};

// Runs step in the volume's context as the v1 operation frame (committed on
// success, rolled back on failure, once more after a checkpoint when the log
// filled, a full disk answered ERR_FS_NOCLUSTERS). Each run after the first,
// and a failure, read the node's sizes and standard information again: a
// rolled-back step leaves them as the table holds them.
api::status_t RefsRunNodeOperation1(CFileSystemRefs1* volume, CRefsNode1* node,
                                    api::status_t (*step)(CmsTrCtx1* ctx, void* arg), void* arg);

template <class Step>
api::status_t RefsRunNodeStep1(CFileSystemRefs1* volume, CRefsNode1* node, Step&& step) {
    return RefsRunNodeOperation1(
        volume, node,
        [](CmsTrCtx1* ctx, void* arg) { return (*static_cast<std::remove_reference_t<Step>*>(arg))(ctx); },
        const_cast<void*>(static_cast<const void*>(&step)));
}

} // namespace VORN
