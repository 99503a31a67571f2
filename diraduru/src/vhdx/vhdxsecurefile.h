// The journaled metadata file of a VHDX disk: every write and size change is
// logged first, then the log is replayed and the image file flushed; reads
// and everything else go straight to the image file.
#pragma once
#include <cstdint>
#include "diraduru/imbase.h"
#include "diraduru/imfile.h"
#include "vhdx/vhdxlog.h"

namespace diraduru::VHDX {

class VhdxSecureFile : public ImBase, public IMultiPartFile {
public:
    VhdxSecureFile(api::IMemoryManager* mm, api::ILog* log, IMultiPartFile* file, VhdxTransactionLog* txlog)
        : ImBase(mm, log), m_file(file), m_txlog(txlog) {}

    api::status_t Close() override { return m_file ? m_file->Close() : NoFile(); }
    api::status_t GetSize(uint64_t* size) override { return m_file ? m_file->GetSize(size) : NoFile(); }
    // Grows to the next MiB through the log; never shrinks.
    api::status_t SetSize(const uint64_t* size) override;
    api::status_t Read(const uint64_t* offset, void* buffer, uint64_t length) override {
        return m_file ? m_file->Read(offset, buffer, length) : NoFile();
    }
    api::status_t ReadEx(const uint64_t*, void*, uint64_t, uint64_t*, uint32_t) override;
    api::status_t Prefetch(const uint64_t*, uint64_t, uint32_t) override;
    // The data is in place, flushed, and the log empty when this answers 0.
    api::status_t Write(const uint64_t* offset, const void* buffer, uint64_t length) override;
    api::status_t WriteEx(const uint64_t*, const void*, uint64_t, uint64_t*, uint32_t) override;
    api::status_t Zero(const uint64_t*, uint64_t) override;
    // Replays the log, then flushes the image file.
    api::status_t Flush() override;
    api::status_t GetTimes(uint64_t* c, uint64_t* m, uint64_t* a) override {
        return m_file ? m_file->GetTimes(c, m, a) : NoFile();
    }
    api::status_t GetInfo(api::FileInformation*) override;
    api::status_t OpenAllParts(ImPartNameFn naming, uint32_t* count) override {
        return m_file ? m_file->OpenAllParts(naming, count) : NoFile();
    }
    void DropLastParts(uint32_t n) override {
        if (m_file) m_file->DropLastParts(n);
    }
    uint32_t GetPartCount() override { return m_file ? m_file->GetPartCount() : 0; }
    const char* GetPartPath(uint32_t n) override { return m_file ? m_file->GetPartPath(n) : nullptr; }
    api::status_t GetPartInfo(uint32_t n, ImPartInfo* info) override {
        return m_file ? m_file->GetPartInfo(n, info) : NoFile();
    }
    uint64_t GetMaxPartSize() override { return m_file ? m_file->GetMaxPartSize() : IM_NO_PART_LIMIT; }
    void SetMaxPartSize(uint64_t size) override {
        if (m_file) m_file->SetMaxPartSize(size);
    }
    void SetPartNameCallback(ImPartNameFn naming) override {
        if (m_file) m_file->SetPartNameCallback(naming);
    }
    uint32_t GetMode() override { return m_file ? m_file->GetMode() : 0; }
    void SetDeleteOnClose(bool flag) override {
        if (m_file) m_file->SetDeleteOnClose(flag);
    }
    void Dump() override {
        if (m_file) m_file->Dump();
    }
    virtual void Nothing() {}

private:
    api::status_t NoFile() { return api::ERR_INVALIDARG; }
    api::status_t LogEmptyEntry(uint64_t flushed, uint64_t last);

    IMultiPartFile* m_file;
    VhdxTransactionLog* m_txlog;
};

} // namespace diraduru::VHDX
