// The volume the NTFS fuzz targets work on: a fixed geometry without a device,
// records read from the fuzz input.
#pragma once
#include <cstring>
#include <vector>
#include "fslib/ntfs.h"

class FuzzNtfsVolume final : public VORN::CFileSystemNtfs {
public:
    FuzzNtfsVolume(api::IMemoryManager* mm, uint32_t recordSize) : CFileSystemNtfs(mm, nullptr, nullptr, nullptr) {
        m_recordSize = recordSize;
        m_clusterSize = 4096;
        m_clusterShift = 12;
        m_totalClusters = 0x10000;
        m_mftRecordsInUse = 64;
        m_recordScratch = static_cast<uint8_t*>(mm->Alloc(2ull * recordSize, 0));
    }
    std::vector<uint8_t> record; // what every record read answers

    api::status_t ReadWriteRecord(uint32_t, uint8_t* buffer, uint32_t mode, uint8_t* torn) override {
        if (torn) *torn = 0;
        if (mode == VORN::NTFS_IO_WRITE) return api::OK;
        std::memset(buffer, 0, m_recordSize);
        std::memcpy(buffer, record.data(), record.size() < m_recordSize ? record.size() : m_recordSize);
        return api::OK;
    }
};
