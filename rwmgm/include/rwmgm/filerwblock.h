// An ordinary file as a block device with byte granularity. Every access goes
// through the file service (0xFB08); only the free-space query asks the
// operating system directly.
#pragma once
#include <cstdint>
#include "api/file.h"
#include "api/interface.h"
#include "api/log.h"
#include "api/memory.h"
#include "api/rwblock.h"

namespace api {
class IStringManager;
}

namespace rwmgm {

class FileRWBlock : public api::IDeviceRWBlock, public api::CMemBased<FileRWBlock> {
public:
    // Built in memory of the registry's memory manager; null without one.
    static FileRWBlock* Create(api::IInterface* registry);

    FileRWBlock(api::IMemoryManager* mm, api::IInterface* registry);
    FileRWBlock(const FileRWBlock&) = delete;
    FileRWBlock& operator=(const FileRWBlock&) = delete;

    // Creates (open flag 0x1) or opens the file. In path mode the text is the
    // path; otherwise a connection string with "path", "expand" and "size",
    // the whole of which the file service also reads for its own options.
    api::status_t Init(api::IInterface* registry, const char* text, uint32_t openFlags, bool pathMode);

    bool IsExpand() const { return m_expand; }

    bool IsReadOnly() override;
    uint32_t GetSectorSize() override;
    uint64_t GetSize() override;
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override;
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override;
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                             uint32_t flags) override;
    api::status_t Flush() override;
    api::status_t IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                            uint64_t outputSize, uint64_t* returned) override;
    api::status_t Close() override;
    void Release() override;

    virtual ~FileRWBlock();

private:
    api::IFile* m_file = nullptr;
    bool m_readOnly = false;
    bool m_expand = false; // recorded, consulted by nothing
    char* m_path = nullptr;
    api::ILog* m_log = nullptr;
    api::IStringManager* m_strMgr = nullptr;
};

} // namespace rwmgm
