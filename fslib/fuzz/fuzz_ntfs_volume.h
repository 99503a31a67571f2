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
        // A usual $AttrDef, so that the header check reaches its later rules.
        static const struct {
            uint32_t type, flags;
            int64_t minimum, maximum;
        } defs[] = {{0x10, 0x40, 48, 72},  {0x20, 0x80, 0, -1},   {0x30, 0x42, 68, 578}, {0x40, 0x40, 0, 256},
                    {0x50, 0x80, 0, -1},   {0x60, 0x40, 2, 256},  {0x70, 0x40, 12, 12},  {0x80, 0x00, 0, -1},
                    {0x90, 0x40, 0, -1},   {0xA0, 0x80, 0, -1},   {0xB0, 0x80, 0, -1},   {0xC0, 0x80, 0, 16384},
                    {0xD0, 0x40, 8, 8},    {0xE0, 0x00, 0, 65536}, {0x100, 0x80, 0, 65536}};
        m_attrDefCount = sizeof(defs) / sizeof(defs[0]);
        m_attrDef = static_cast<uint8_t*>(mm->Alloc(m_attrDefCount * VORN::NTFS_ATTRDEF_SIZE, api::MEM_ZERO));
        for (uint32_t i = 0; m_attrDef && i < m_attrDefCount; ++i) {
            uint8_t* e = m_attrDef + i * VORN::NTFS_ATTRDEF_SIZE;
            VORN::NtfsPut32(e + VORN::NTFS_ATTRDEF_TYPE, defs[i].type);
            VORN::NtfsPut32(e + VORN::NTFS_ATTRDEF_FLAGS, defs[i].flags);
            VORN::NtfsPut64(e + VORN::NTFS_ATTRDEF_MIN, static_cast<uint64_t>(defs[i].minimum));
            VORN::NtfsPut64(e + VORN::NTFS_ATTRDEF_MAX, static_cast<uint64_t>(defs[i].maximum));
        }
        if (!m_attrDef) m_attrDefCount = 0;
    }
    std::vector<uint8_t> record; // what every record read answers
    void UseClusterBitmap(VORN::IBitmap* bitmap) { m_clusterBitmap = bitmap; }
    // As a mount leaves them: an (unloaded) $MFT record and both bitmaps,
    // which the volume frees when it closes.
    void UseMft(VORN::IBitmap* mftBits, VORN::IBitmap* clusterBits, uint32_t records) {
        m_mftFile = GetFileRecord(0);
        m_mftBitmap = mftBits;
        m_clusterBitmap = clusterBits;
        m_mftRecordsInUse = records;
    }
    void SetRecordsAllocated(uint32_t n) { m_mftRecordsAllocated = n; }

    // With deviceAt set, the device holds `device` there and zeros elsewhere.
    std::vector<uint8_t> device;
    uint64_t deviceAt = 0;

    // Device bytes repeat the input, so that compressed frames decode fuzz data.
    api::status_t ReadWrite(const uint64_t* offset, uint64_t length, void* buffer, uint32_t mode) override {
        if (!offset || !buffer) return api::ERR_INVALIDARG;
        if (mode != VORN::NTFS_IO_READ) return api::OK;
        auto* out = static_cast<uint8_t*>(buffer);
        if (deviceAt) {
            for (uint64_t i = 0; i < length; ++i) {
                const uint64_t at = *offset + i;
                out[i] = at >= deviceAt && at - deviceAt < device.size() ? device[at - deviceAt] : 0;
            }
            return api::OK;
        }
        for (uint64_t i = 0; i < length; ++i) out[i] = record.empty() ? 0 : record[(*offset + i) % record.size()];
        return api::OK;
    }

    // With perRecord set, record firstRecord + i reads the i-th record-sized
    // slice of the input (cyclically), so that a base record and its
    // subrecords differ; else every record reads the input's start.
    bool perRecord = false;
    uint32_t firstRecord = 0;
    api::status_t ReadWriteRecord(uint32_t number, uint8_t* buffer, uint32_t mode, uint8_t* torn) override {
        if (torn) *torn = 0;
        if (mode == VORN::NTFS_IO_WRITE) return api::OK;
        std::memset(buffer, 0, m_recordSize);
        size_t at = 0;
        if (perRecord && record.size() > m_recordSize) {
            const size_t slices = (record.size() + m_recordSize - 1) / m_recordSize;
            at = size_t{(number - firstRecord) % slices} * m_recordSize;
        }
        const size_t left = record.size() - at;
        if (left) std::memcpy(buffer, record.data() + at, left < m_recordSize ? left : m_recordSize);
        return api::OK;
    }
};
