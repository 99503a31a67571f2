// VHDX images on the host opened structure by structure, for tests that
// look at or change what the disk objects keep.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "api/byteorder.h"
#include "diraduru/imfile.h"
#include "im_support.h"
#include "vhdx/vhdxbat.h"
#include "vhdx/vhdxlog.h"
#include "vhdx/vhdxmetadata.h"

namespace imtest {

using namespace diraduru;
using namespace diraduru::VHDX;

// Every structure of one image, loaded the way the disk loads them.
struct Loaded {
    // Each step feeds the next: the region table yields the offsets of the metadata and BAT
    // regions, and the metadata yields the sizes the BAT setup needs, so the order cannot change.
    // The checks are EXPECT, so a failed step is reported and loading goes on; only a missing file
    // ends it early, leaving the sizes at zero.
    Loaded(Job& job, const std::string& path)
        : headers(&job.mm, job.log()), regions(&job.mm, job.log()), meta(&job.mm, job.log()),
          bat(&job.mm, job.log()) {
        EXPECT_EQ(OpenImageFile(&job.mm, job.log(), job.io, path.c_str(), IM_MODE_READ_WRITE, &file), api::OK);
        if (!file) return;
        FileIdentifierManager id(&job.mm, job.log());
        uint8_t ident[IDENTIFIER_SIZE];
        EXPECT_EQ(id.SetFile(file), api::OK);
        EXPECT_EQ(id.Read(ident), api::OK);
        EXPECT_EQ(headers.SetFile(file), api::OK);
        EXPECT_EQ(headers.ReadCurrent(header), api::OK);
        EXPECT_EQ(regions.Load(file, false), api::OK);
        EXPECT_EQ(regions.Find(GUID_BAT_REGION.b, &batRegion), api::OK);
        EXPECT_EQ(regions.Find(GUID_METADATA_REGION.b, &metaRegion), api::OK);
        EXPECT_EQ(meta.Load(file, metaRegion.fileOffset, false), api::OK);
        uint8_t v[16];
        uint32_t n = 0;
        // The item is two little-endian 32-bit words, block size first and flags second.
        EXPECT_EQ(meta.ReadItem(GUID_FILE_PARAMETERS.b, v, 8, &n), api::OK);
        blockSize = api::GetLe32(v);
        fileFlags = api::GetLe32(v + 4);
        EXPECT_EQ(meta.ReadItem(GUID_VIRTUAL_DISK_SIZE.b, v, 8, &n), api::OK);
        virtualSize = api::GetLe64(v);
        EXPECT_EQ(meta.ReadItem(GUID_LOGICAL_SECTOR_SIZE.b, v, 4, &n), api::OK);
        logicalSector = api::GetLe32(v);
        EXPECT_EQ(meta.ReadItem(GUID_PHYSICAL_SECTOR_SIZE.b, v, 4, &n), api::OK);
        physicalSector = api::GetLe32(v);
        EXPECT_EQ(meta.ReadItem(GUID_PAGE83_DATA.b, page83, 16, &n), api::OK);
        // In the VHDX format, bit 1 of the flags (value 2) marks a disk that has a parent.
        EXPECT_EQ(bat.InitForDisk(file, batRegion.fileOffset, batRegion.length, virtualSize, blockSize,
                                  logicalSector, (fileFlags & 2) != 0),
                  api::OK);
    }
    ~Loaded() {
        if (file) {
            EXPECT_EQ(file->Close(), api::OK);
        }
    }
    IMultiPartFile* file = nullptr;
    HeaderManager headers;
    RegionTableComposite regions;
    MetadataManager meta;
    VhdxBat bat;
    uint8_t header[HEADER_SIZE] = {};
    RegionTableEntry batRegion{}, metaRegion{};
    uint32_t blockSize = 0, fileFlags = 0, logicalSector = 0, physicalSector = 0;
    uint64_t virtualSize = 0;
    uint8_t page83[16] = {};
};

// Leaves an active log sequence in the image that sets its page 83 value to
// 0xE7 bytes when replayed; the value in place stays as it was.
inline void LeaveActiveLog(Job& job, const std::string& path, uint8_t* page83) {
    // The ASSERT macros return from this function on failure, and this object then still closes
    // the image. It is declared before the log, so the log is destroyed first, while the file is
    // open.
    Loaded l(job, path);
    ASSERT_TRUE(l.file);
    VhdxTransactionLog log(&job.mm, job.log());
    ASSERT_EQ(log.Init(l.file, api::GetLe64(l.header + vhdxh::LOG_OFFSET), api::GetLe32(l.header + vhdxh::LOG_LENGTH), &l.headers,
                       false),
              api::OK);
    uint64_t size = 0;
    ASSERT_EQ(l.file->GetSize(&size), api::OK);
    uint32_t index = 0;
    bool found = false;
    MetadataTableEntry e{};
    ASSERT_EQ(l.meta.FindItem(GUID_PAGE83_DATA.b, &index, &found), api::OK);
    ASSERT_TRUE(found);
    ASSERT_EQ(l.meta.ReadEntry(index, &e), api::OK);
    // Rounds down to the 4096-byte block that holds the value: at 0x210028 gives blockAt 0x210000,
    // and the value starts at byte 0x28 of the block. All 16 bytes must lie in that block.
    const uint64_t at = l.metaRegion.fileOffset + e.offset, blockAt = at / 4096 * 4096;
    uint8_t block[4096];
    // The log entry carries the whole block, so the bytes around the value must be the current
    // ones.
    ASSERT_EQ(l.file->Read(&blockAt, block, sizeof(block)), api::OK);
    std::memset(block + (at - blockAt), 0xE7, 16);
    std::memcpy(page83, block + (at - blockAt), 16);
    VhdxLogEntryInfo first(&job.mm, job.log()), second(&job.mm, job.log());
    first.flushedFileOffset = first.lastFileOffset = size;
    second.flushedFileOffset = second.lastFileOffset = size;
    VhdxLogDescriptor d{};
    d.kind = LOG_DESC_DATA;
    d.fileOffset = blockAt;
    // The descriptor refers to this buffer, so it must stay alive and unchanged until the second
    // entry is written.
    d.data = block;
    ASSERT_TRUE(second.descriptors.Add(true, d));
    // The first entry has no descriptors and the second carries the change. The block is not
    // written to its own place, which is what keeps the old value there.
    ASSERT_EQ(log.WriteEntry(&first), api::OK);
    ASSERT_EQ(log.WriteEntry(&second), api::OK);
}

} // namespace imtest
