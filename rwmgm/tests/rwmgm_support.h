// Shared by the device-manager tests: a job with every service an image
// device needs, a file service stand-in for share connections and small
// host-file helpers.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "api/file.h"
#include "api/interface.h"
#include "arc/compress.h"
#include "capture_log.h"
#include "core/fileio.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "job.h"
#include "rawdisk.h"

namespace rwtest {

using testsupport::HostSize;
using testsupport::Pattern;
using testsupport::ReadHost;
using testsupport::HaveTool;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteHost;

// No cipher factory exists in the system; the image device only asks that
// one is registered and hands it to the image library.
inline int g_cipherFactoryStandIn = 0;

// Memory manager, captured log, string manager, file service, compression
// factory and (unless told otherwise) a cipher factory in one registry.
struct Job : testsupport::JobBase {
    explicit Job(bool withCipher = true) : JobBase("rwtest") {
        EXPECT_EQ(core::CreateFileIo(reg, &io), api::OK);
        (void)reg->SetInterface(api::IID_FILE_IO, io);
        EXPECT_EQ(arc::CreateCompressFactory(&cap.log, &mm, &compress), api::OK);
        (void)reg->SetInterface(api::IID_COMPRESS_FACTORY, compress);
        if (withCipher) (void)reg->SetInterface(api::IID_CIPHER_FACTORY, &g_cipherFactoryStandIn);
    }
    ~Job() {
        if (compress) compress->Release();
        if (io) io->Release();
    }
    api::IFileIo* io = nullptr;
    api::ICompressFactory* compress = nullptr;
};

// A file service that records share calls and releases and refuses the rest.
class StubIo final : public api::IFileIo {
public:
    api::status_t AddNetConnection(const char* share, const char* user, const char* password,
                                   uint32_t* number) override {
        added.push_back(std::string(share) + "|" + user + "|" + password);
        *number = 7;
        return addAnswer;
    }
    api::status_t RemoveNetConnection(uint32_t number, uint8_t force) override {
        removed.push_back(std::to_string(number) + (force ? " force" : " lazy"));
        return removeAnswer;
    }
    api::status_t Open(const char*, const char*, uint32_t, api::IFile**) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Exists(const char*, int32_t*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Delete(const char*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t CreateDirectory(const char*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t Rename(const char*, const char*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t OpenDir(const char*, uint64_t*, api::FileInformation*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadDir(uint64_t, api::FileInformation*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t CloseDir(uint64_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t TestDirectory(const char*, api::FileInformation*) override { return api::ERR_NOTSUPPORTED; }
    api::status_t GetVolumeInfo(const char*, api::VolumeSpaceInformation*) override {
        return api::ERR_NOTSUPPORTED;
    }
    void Release() override { ++releases; }
    const char* GetPathFromConnection(const char* text) override { return text; }
    api::status_t SetOptions(const char*) override { return api::ERR_NOTSUPPORTED; }

    std::vector<std::string> added, removed;
    api::status_t addAnswer = api::OK;
    api::status_t removeAnswer = api::OK;
    int releases = 0;
};


} // namespace rwtest
