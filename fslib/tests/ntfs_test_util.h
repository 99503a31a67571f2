// Test helpers of the NTFS tests: a device over memory or an image file that
// counts what is read and written, and a volume double whose record hook
// reads records from a real image (through the $MFT runs) or from memory.
#pragma once
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "api/rwblock.h"
#include "imagedevice.h"
#include "wholefile.h"
#include "capture_log.h"
#include "core/memmgr.h"
#include "fslib/ntfs.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"
#include "fslib/spbitmap.h"
#include "fuseunmount.h"
#include "rawdisk.h"

namespace ntfstest {

using Bytes = std::vector<uint8_t>;

using testsupport::ImageDevice;

// Passes every request to an image device; tests derive from it and
// override the requests they watch or fail.
class PassThroughDevice : public api::IDeviceRWBlock {
public:
    explicit PassThroughDevice(ImageDevice* inner) : m_inner(inner) {}
    bool IsReadOnly() override { return m_inner->IsReadOnly(); }
    uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
    uint64_t GetSize() override { return m_inner->GetSize(); }
    api::status_t Discard(const uint64_t* offset, const uint64_t* length, uint32_t flags) override {
        return m_inner->Discard(offset, length, flags);
    }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        return m_inner->ReadBytes(offset, buffer, length, flags);
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        return m_inner->WriteBytes(offset, buffer, length, flags);
    }
    api::status_t Flush() override { return api::OK; }
    api::status_t IoControl(uint64_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

protected:
    ImageDevice* m_inner;
};

// Reads (or, with writes set, writes) fail inside one byte range with
// ERR_READ / ERR_WRITE; everything else goes to the image.
class FailingRange final : public PassThroughDevice {
public:
    FailingRange(ImageDevice* inner, uint64_t from, uint64_t to, bool writes = false)
        : PassThroughDevice(inner), m_from(from), m_to(to), m_writes(writes) {}
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        if (!m_writes && Hits(*offset, length)) return api::ERR_READ;
        if (!buffer) return api::OK;
        return m_inner->ReadBytes(offset, buffer, length, flags);
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t flags) override {
        if (m_writes && Hits(*offset, length)) return api::ERR_WRITE;
        return m_inner->WriteBytes(offset, buffer, length, flags);
    }

private:
    bool Hits(uint64_t offset, uint64_t length) const { return offset < m_to && offset + length > m_from; }
    uint64_t m_from, m_to;
    bool m_writes;
};

// Undoes the update-sequence protection of a multi-sector structure; false
// when the header is unusable or a sector does not carry the sequence number.
inline bool UndoFixup(uint8_t* b, uint32_t size) {
    const uint32_t at = VORN::NtfsGet16(b + 4), count = VORN::NtfsGet16(b + 6);
    if ((at & 1) || count == 0 || at + 2 * count > size || (count - 1) * 512 > size) return false;
    const uint16_t usn = VORN::NtfsGet16(b + at);
    for (uint32_t i = 1; i < count; ++i) {
        uint8_t* tail = b + i * 512 - 2;
        if (VORN::NtfsGet16(tail) != usn) return false;
        std::memcpy(tail, b + at + 2 * i, 2);
    }
    return true;
}

// The value bytes read at offset (empty unless the read answers OK), with the
// status checked against expect.
inline Bytes ReadAll(VORN::CAttribute& a, uint64_t offset, uint64_t count, api::status_t expect = api::OK) {
    Bytes out(count, 0xEE);
    uint64_t done = 0;
    EXPECT_EQ(a.Read(&offset, out.data(), count, &done), expect);
    out.resize(expect == api::OK ? done : 0);
    return out;
}

// Puts the update-sequence protection back before a write.
inline bool ApplyFixup(uint8_t* b, uint32_t size) {
    const uint32_t at = VORN::NtfsGet16(b + 4), count = VORN::NtfsGet16(b + 6);
    if ((at & 1) || count == 0 || at + 2 * count > size || (count - 1) * 512 > size) return false;
    const uint16_t usn = static_cast<uint16_t>(VORN::NtfsGet16(b + at) + 1 ? VORN::NtfsGet16(b + at) + 1 : 1);
    VORN::NtfsPut16(b + at, usn);
    for (uint32_t i = 1; i < count; ++i) {
        uint8_t* tail = b + i * 512 - 2;
        std::memcpy(b + at + 2 * i, tail, 2);
        VORN::NtfsPut16(tail, usn);
    }
    return true;
}

// A resident header with a value of valueLength bytes (filled with fill).
inline Bytes Resident(uint32_t type, uint32_t valueLength, std::u16string name = u"", bool indexed = false, uint8_t fill = 0) {
    const uint32_t valueOffset = 24 + (name.empty() ? 0 : VORN::NtfsNameArea(uint32_t(name.size())));
    Bytes h((valueOffset + valueLength + 7) & ~7u, 0);
    VORN::NtfsPut32(h.data(), type);
    VORN::NtfsPut32(h.data() + 4, uint32_t(h.size()));
    h[9] = uint8_t(name.size());
    VORN::NtfsPut16(h.data() + 10, name.empty() ? 0 : 24);
    VORN::NtfsPut32(h.data() + 16, valueLength);
    VORN::NtfsPut16(h.data() + 20, uint16_t(valueOffset));
    h[22] = indexed ? 1 : 0;
    std::memcpy(h.data() + 24, name.data(), 2 * name.size());
    std::memset(h.data() + valueOffset, fill, valueLength);
    return h;
}

// A non-resident header; pairs follow the name.
inline Bytes NonResident(uint32_t type, uint64_t low, uint64_t high, uint16_t flags, const Bytes& pairs,
                  std::u16string name = u"", uint64_t size = 0) {
    const uint32_t fixed = (flags & VORN::NTFS_ATTR_FRAMED) && low == 0 ? 72 : 64;
    const uint32_t mpo = fixed + VORN::NtfsNameArea(uint32_t(name.size()));
    Bytes h((mpo + pairs.size() + 7) & ~size_t{7}, 0);
    VORN::NtfsPut32(h.data(), type);
    VORN::NtfsPut32(h.data() + 4, uint32_t(h.size()));
    h[8] = 1;
    h[9] = uint8_t(name.size());
    VORN::NtfsPut16(h.data() + 10, uint16_t(fixed));
    VORN::NtfsPut16(h.data() + 12, flags);
    VORN::NtfsPut64(h.data() + 16, low);
    VORN::NtfsPut64(h.data() + 24, high);
    VORN::NtfsPut16(h.data() + 32, uint16_t(mpo));
    if (low == 0) {
        VORN::NtfsPut64(h.data() + 40, size);
        VORN::NtfsPut64(h.data() + 48, size);
        VORN::NtfsPut64(h.data() + 56, size);
    }
    std::memcpy(h.data() + fixed, name.data(), 2 * name.size());
    if (!pairs.empty()) std::memcpy(h.data() + mpo, pairs.data(), pairs.size());
    return h;
}

// Pairs of (length, LCN or SPARSE_LCN) runs from VCN 0.
inline Bytes Pairs(std::vector<std::pair<uint32_t, uint32_t>> runs) {
    core::TMemMgr mm(nullptr, 0);
    VORN::CRunList list(&mm, VORN::CRunList::NO_LIMIT);
    uint32_t vcn = 0;
    for (auto [length, lcn] : runs) {
        list.Add(vcn, lcn, length);
        vcn += length;
    }
    Bytes out(256);
    uint64_t bytes = 0;
    if (VORN::PackRuns(&list, 0, vcn - 1, out.data(), out.size(), nullptr, &bytes) != api::OK) bytes = 0;
    out.resize(bytes);
    return out;
}

// The volume double. Records come from `records` when set there, else from
// the device through the $MFT runs (after OpenImage).
class TestVolume final : public VORN::CFileSystemNtfs {
public:
    TestVolume(api::IMemoryManager* mm, api::ILog* log)
        : CFileSystemNtfs(mm, nullptr, nullptr, log), mftRuns(mm, VORN::CRunList::NO_LIMIT) {}
    ~TestVolume() {
        if (m_mftBitmap) m_mftBitmap->Destroy();
        m_mftBitmap = nullptr;
        m_clusterBitmap = nullptr; // the test's
    }

    api::status_t Attach(api::IDeviceRWBlock* device) {
        api::IDeviceRWBlock* list[1] = {device};
        return StoreDevices(list, 1, 0);
    }
    // Synthetic geometry for record tests: no device needed.
    void SetGeometry(uint32_t recordSize, uint32_t clusterSize, uint32_t recordsInUse) {
        m_recordSize = recordSize;
        m_clusterSize = clusterSize;
        m_mftRecordsInUse = recordsInUse;
        m_totalClusters = 0x100000;
        m_clusterShift = 0;
        for (uint32_t c = clusterSize; c > 1; c >>= 1) ++m_clusterShift;
        m_clusterMask = clusterSize - 1;
        if (m_recordScratch) m_memMgr->Free(m_recordScratch);
        m_recordScratch = static_cast<uint8_t*>(m_memMgr->Alloc(2ull * recordSize, 0));
    }
    void SetMftBitmap(VORN::IBitmap* bitmap) { m_mftBitmap = bitmap; }
    void SetUpcase(uint16_t* table) {
        if (m_upcase) m_memMgr->Free(m_upcase);
        m_upcase = table;
    }
    void SetVolumeSize(uint64_t bytes) { m_volumeSize = bytes; }
    void SetNtfsVersion(uint16_t version) { m_ntfsVersion = version; }
    void SetOptions(uint64_t options) { m_options = options; }
    void SetClusterGeometry(uint32_t clusterSize, uint8_t shift, uint32_t totalClusters) {
        m_clusterSize = clusterSize;
        m_clusterShift = shift;
        m_clusterMask = clusterSize - 1;
        m_totalClusters = totalClusters;
    }
    void SetClusterBitmap(VORN::IBitmap* bitmap, uint32_t state) {
        m_clusterBitmap = bitmap;
        m_state = state;
    }
    // $AttrDef entries (160 bytes each, ascending types).
    void SetAttrDef(const Bytes& table) {
        if (m_attrDef) m_memMgr->Free(m_attrDef);
        m_attrDef = static_cast<uint8_t*>(m_memMgr->Alloc(table.size() ? table.size() : 1, 0));
        if (!table.empty()) std::memcpy(m_attrDef, table.data(), table.size());
        m_attrDefCount = static_cast<uint32_t>(table.size() / VORN::NTFS_ATTRDEF_SIZE);
    }

    // Reads $MFT's first record at the boot sector's cluster and its data runs.
    api::status_t OpenImage() {
        if (api::status_t st = CheckVolumeSize(nullptr, nullptr)) return st;
        Bytes r0(m_recordSize);
        const uint64_t at = uint64_t{m_mftLcn} << m_clusterShift;
        if (api::status_t st = m_device->ReadBytes(&at, r0.data(), r0.size(), 0)) return st;
        if (!UndoFixup(r0.data(), m_recordSize)) return api::ERR_INCONSISTENT;
        VORN::CMftRecord rec(m_memMgr, this);
        records[0] = r0;
        const api::status_t st = rec.Load(0);
        records.erase(0);
        if (st) return st;
        const uint8_t* h = rec.FindAttribute(nullptr, 0x80, nullptr, 0, nullptr);
        if (!h || !h[8]) return api::ERR_INCONSISTENT;
        const uint32_t pairs = VORN::NtfsGet16(h + 32);
        if (api::status_t s = VORN::UnPackRuns(&mftRuns, 0, 0, VORN::NtfsGet64(h + 24), h + pairs,
                                               VORN::NtfsGet32(h + 4) - pairs, m_log, nullptr, nullptr, nullptr))
            return s;
        m_mftRecordsInUse = static_cast<uint32_t>(VORN::NtfsGet64(h + 56) / m_recordSize);
        return api::OK;
    }

    // Record allocation double: the first free bit of the MFT bitmap.
    api::status_t AllocateRecord(uint32_t* number, uint8_t, const uint32_t*) override {
        if (!m_mftBitmap || m_mftBitmap->GetFreeCount() == 0 || failAllocate) return api::ERR_NOSPACE;
        *number = static_cast<uint32_t>(m_mftBitmap->FindFirstFree());
        m_mftBitmap->MarkUsed(*number, 1);
        return api::OK;
    }
    bool failAllocate = false;
    api::status_t ReadWriteRecord(uint32_t number, uint8_t* buffer, uint32_t mode, uint8_t* torn) override {
        if (realRecordIo) return CFileSystemNtfs::ReadWriteRecord(number, buffer, mode, torn);
        if (torn) *torn = 0;
        if (mode == VORN::NTFS_IO_WRITE) {
            ++recordWrites;
            writeOrder.push_back(number);
            if (failRecordWrites) return failRecordWrites;
            if (imageWrites) return WriteToImage(number, buffer);
            records[number].assign(buffer, buffer + m_recordSize);
            return api::OK;
        }
        ++recordReads;
        auto it = records.find(number);
        if (it != records.end()) {
            std::memcpy(buffer, it->second.data(), m_recordSize);
            return api::OK;
        }
        if (!m_device || mftRuns.GetCount() == 0) return api::ERR_READ;
        if (api::status_t st = ImageRecordIo(number, buffer, false)) return st;
        if (!UndoFixup(buffer, m_recordSize)) std::memset(buffer, 0, 4); // unusable: not a FILE record
        return api::OK;
    }

    // Stand-ins of the mount and index code: calls are recorded.
    api::status_t UpdateParentEntry(VORN::CFileRecord* parent, const uint8_t* fileName, uint32_t) override {
        parentUpdates.emplace_back(parent->GetNumber(), uint32_t(VORN::NtfsGet64(fileName)));
        return api::OK;
    }
    api::status_t AddOrphan(VORN::CFileRecord* record) override {
        record->GetOrphanLink()->InsertAfter(&orphans);
        return api::OK;
    }
    api::status_t RemoveOrphan(VORN::CFileRecord* record) override {
        record->GetOrphanLink()->Unlink();
        return api::OK;
    }

    // Record writes go to the image through the $MFT runs, protected.
    api::status_t WriteToImage(uint32_t number, const uint8_t* buffer) {
        Bytes copy(buffer, buffer + m_recordSize);
        if (!ApplyFixup(copy.data(), m_recordSize)) return api::ERR_INCONSISTENT;
        records.erase(number);
        return ImageRecordIo(number, copy.data(), true);
    }
    // One record's bytes in the image, cluster by cluster through the $MFT runs.
    api::status_t ImageRecordIo(uint32_t number, uint8_t* buffer, bool write) {
        const uint64_t first = uint64_t{number} * m_recordSize;
        for (uint32_t done = 0; done < m_recordSize;) {
            const uint64_t pos = first + done;
            uint32_t lcn = 0, left = 0;
            if (!mftRuns.Lookup(static_cast<uint32_t>(pos >> m_clusterShift), &lcn, &left, nullptr, nullptr) ||
                lcn == VORN::CRunList::SPARSE_LCN)
                return write ? api::ERR_WRITE : api::ERR_READ;
            const uint32_t inCluster = static_cast<uint32_t>(pos & m_clusterMask);
            uint64_t piece = uint64_t{left} * m_clusterSize - inCluster;
            if (piece > m_recordSize - done) piece = m_recordSize - done;
            const uint64_t at = (uint64_t{lcn} << m_clusterShift) + inCluster;
            const api::status_t st = write ? m_device->WriteBytes(&at, buffer + done, piece, 0)
                                           : m_device->ReadBytes(&at, buffer + done, piece, 0);
            if (st) return st;
            done += static_cast<uint32_t>(piece);
        }
        return api::OK;
    }

    // The volume's own record path: records at mftLcn (no $MFT runs open).
    void UseRealRecordIo(uint32_t mftLcn) {
        realRecordIo = true;
        m_mftLcn = mftLcn;
        m_recordShift = VORN::NtfsShiftOf(m_recordSize);
    }
    void SetStateBits(uint32_t bits) { m_state |= bits; }
    void SetMftFile(VORN::CFileRecord* file) { m_mftFile = file; }
    bool realRecordIo = false;
    bool imageWrites = false;
    std::map<uint32_t, Bytes> records;
    std::vector<uint32_t> writeOrder;
    std::vector<std::pair<uint32_t, uint32_t>> parentUpdates;
    VORN::NtfsListLink orphans;
    VORN::CRunList mftRuns;
    api::status_t failRecordWrites = api::OK;
    int recordReads = 0, recordWrites = 0;
};

// Record n holding the headers, written through the volume and loaded as a
// file kept in files.
inline VORN::CFileRecord* MakeFile(std::vector<std::unique_ptr<VORN::CFileRecord>>& files, api::IMemoryManager* mm,
                                   TestVolume* vol, uint32_t n, const std::vector<Bytes>& headers) {
    VORN::CMftRecord r(mm, vol);
    EXPECT_TRUE(r.Format(n, 0, nullptr));
    for (const Bytes& h : headers) EXPECT_TRUE(r.InsertAttribute(nullptr, h.data(), nullptr));
    EXPECT_EQ(r.Write(), api::OK);
    files.push_back(std::make_unique<VORN::CFileRecord>(mm, vol));
    EXPECT_EQ(files.back()->Load(n), api::OK);
    return files.back().get();
}

// The image file read into a memory device that vol opens, record writes
// going to the image.
inline api::status_t OpenImageInMemory(const std::string& path, std::unique_ptr<ImageDevice>& dev, TestVolume& vol) {
    dev = std::make_unique<ImageDevice>(testsupport::ReadWhole<Bytes>(path));
    vol.imageWrites = true;
    if (api::status_t st = vol.Attach(dev.get())) return st;
    return vol.OpenImage();
}
// The memory device written back to the image file.
// Runs of zeros stay holes: most of a test volume is free space.
inline void SaveImage(const std::string& path, ImageDevice& dev) {
    if (!testsupport::WriteWhole(path, dev.Memory())) ADD_FAILURE() << "cannot write " << path;
}

// The cluster bitmap of an opened image from $Bitmap, handed to the volume,
// and written back into $Bitmap.
class ImageClusters {
public:
    ImageClusters(api::IMemoryManager* mm, TestVolume* vol) : m_vol(vol), m_file(mm, vol) {
        m_bits = api::CMemBased<VORN::CSpBitmap>::New(mm);
    }
    ~ImageClusters() {
        m_vol->SetClusterBitmap(nullptr, 0);
        m_bits->Destroy();
    }
    ImageClusters(const ImageClusters&) = delete;
    ImageClusters& operator=(const ImageClusters&) = delete;

    api::status_t Load() {
        if (api::status_t st = m_file.Load(6)) return st;
        if (api::status_t st = m_file.OpenAttribute(&m_data, 0x80, nullptr, 0, nullptr, false)) return st;
        const uint32_t total = m_vol->GetTotalClusters();
        Bytes bits((total + 7) / 8);
        uint64_t at = 0, done = 0;
        if (api::status_t st = m_data->Read(&at, bits.data(), bits.size(), &done)) return st;
        if (api::status_t st = m_bits->Init(total, 64, nullptr, nullptr)) return st;
        for (uint32_t c = 0; c < total; ++c)
            if (bits[c / 8] & (1 << (c % 8))) m_bits->MarkUsed(c, 1);
        m_vol->SetClusterBitmap(m_bits, 0);
        return api::OK;
    }
    api::status_t Store() {
        const uint32_t total = m_vol->GetTotalClusters();
        Bytes bits((total + 7) / 8, 0);
        for (uint32_t c = 0; c < total; ++c)
            if (m_bits->IsUsed(c, 1)) bits[c / 8] |= uint8_t(1 << (c % 8));
        uint64_t at = 0, done = 0;
        if (api::status_t st = m_data->Write(&at, bits.data(), bits.size(), &done, false)) return st;
        return m_file.Flush(nullptr, 0);
    }
    VORN::IBitmap* Bits() const { return m_bits; }

private:
    TestVolume* m_vol;
    VORN::CFileRecord m_file;
    VORN::CAttribute* m_data = nullptr;
    VORN::IBitmap* m_bits = nullptr;
};

// The record number of /name from ntfsls; 0 when it is not listed.
inline uint32_t RecordOf(const std::string& image, const std::string& name) {
    std::string listing;
    if (testsupport::RunCommand("ntfsls -i " + testsupport::Quote(image), &listing) != 0) return 0;
    const size_t at = listing.find(name + "\n");
    if (at == std::string::npos) return 0;
    const size_t start = listing.rfind('\n', at - 2);
    return uint32_t(std::stoul(listing.substr(start == std::string::npos ? 0 : start + 1)));
}

// A fixture over a memory volume of 4 KiB clusters (the first 16 in use)
// and 1 KiB records.
template <uint32_t Clusters>
class MemoryVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        vol.SetGeometry(1024, 4096, 100);
        vol.SetClusterGeometry(4096, 12, Clusters);
        ASSERT_EQ(vol.Attach(&dev), api::OK);
        ASSERT_EQ(bitmap->Init(Clusters, 64, nullptr, nullptr), api::OK);
        bitmap->MarkUsed(0, 16);
        vol.SetClusterBitmap(bitmap, 0);
    }
    void TearDown() override {
        files.clear();
        vol.SetClusterBitmap(nullptr, 0);
        bitmap->Destroy();
    }

    core::TMemMgr mm{nullptr, 0};
    testsupport::CapturedLog cap{"ntfs", 0xFF};
    ImageDevice dev{Bytes(uint64_t{Clusters} * 4096)};
    TestVolume vol{&mm, &cap.log};
    VORN::IBitmap* bitmap = api::CMemBased<VORN::CSpBitmap>::New(&mm);
    std::vector<std::unique_ptr<VORN::CFileRecord>> files;
};

// Closes a chain from OpenDirChain, innermost first; the first failure is the answer.
inline api::status_t CloseDirChain(VORN::CDir* root, std::vector<VORN::CDir*>& chain) {
    api::status_t first = api::OK;
    for (size_t i = chain.size(); i-- > 0;) {
        const api::status_t st = (i ? chain[i - 1] : root)->CloseDir(chain[i]);
        if (first == api::OK) first = st;
    }
    chain.clear();
    return first;
}
// Opens the folders of `dir` (a '/'-separated path below `root`) one by one;
// chain holds them, innermost last. On a failure those opened are closed.
inline api::status_t OpenDirChain(VORN::CDir* root, const std::string& dir, std::vector<VORN::CDir*>& chain) {
    VORN::CDir* at = root;
    std::stringstream parts(dir);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) continue;
        VORN::CDir* next = nullptr;
        if (api::status_t st = at->OpenDir(api::ENC_UTF8, part.data(), part.size(), &next)) {
            (void)CloseDirChain(root, chain);
            return st;
        }
        chain.push_back(next);
        at = next;
    }
    return api::OK;
}

} // namespace ntfstest
