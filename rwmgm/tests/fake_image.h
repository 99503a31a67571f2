// A stand-in for the image library: images live in memory, keyed by path.
// It records every open and create with their arguments and checks that no
// disk is closed twice.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "diraduru/imagedisk.h"
#include "rwmgm/imagerwblock.h"

namespace fakeimg {

// What the library knows of one image "file".
struct Image {
    uint32_t vendor = diraduru::IM_VENDOR_VHD;
    uint32_t sectorSize = 512;
    uint64_t sectors = 64;
    std::vector<std::string> parentPaths; // candidates, in order
    uint32_t vmdkType = 0;
    uint32_t zevdMedia = 0;
    uint64_t changeTime = 0;
    // Read and Write check ranges against this size, not against sectors. Add and Create make the
    // two agree: 64 sectors of 512 bytes give 32768.
    std::vector<uint8_t> data;
    std::string linkedParent; // the last link recorded by SetParentLink
};

// One recorded open or create. Open starts from a zeroed record, so vendor is 0 and hasParams
// false there.
struct Call {
    bool create;
    std::string path;
    uint32_t flags;
    uint32_t vendor;                // create only
    bool hasParams;
    diraduru::ImCreateParams params;
    std::string password;
    std::string parentPath;         // the parent handed to a create
};

class Disk;

struct Library {
    // std::map keeps elements in place as others are added, so references from Img() and Add stay
    // valid.
    std::map<std::string, Image> images;
    std::vector<Call> calls;
    std::vector<std::string> closed;
    int openDisks = 0;
    api::status_t setParentLinkAnswer = api::OK;
};

// Disk and both entry functions use it unchecked, so an Installed must be alive while they run.
inline Library* g_lib = nullptr;

// An open handle on an image. It keeps just the path, the parent and the closed mark; contents
// live in the Library, so they survive Close, and two disks on one path see the same data.
class Disk final : public diraduru::ImageDisk {
public:
    explicit Disk(const std::string& path) : m_path(path) { ++g_lib->openDisks; }
    Image& Img() { return g_lib->images[m_path]; }
    const std::string& Path() const { return m_path; }

    api::status_t Close() override {
        EXPECT_FALSE(m_closed) << m_path << " closed twice";
        m_closed = true;
        g_lib->closed.push_back(m_path);
        --g_lib->openDisks;
        // The disk owns its parent, so closing a child closes the whole chain above it. This comes
        // before delete this, which ends the life of m_parent.
        if (m_parent) (void)m_parent->Close();
        delete this;
        return api::OK;
    }
    api::status_t Read(uint64_t offset, void* buffer, uint64_t length, uint64_t* transferred,
                       uint32_t flags) override {
        *transferred = 0;
        // With this bit set the read succeeds with 0 bytes transferred. Testing it before the
        // buffer lets such a call pass null.
        if (flags & 0x40000000) return api::OK;
        // All or nothing, no short reads: with 32768 bytes, 512 at offset 32256 just fits and 1024
        // there is refused.
        if (!buffer || offset + length > Img().data.size()) return api::ERR_INVALIDARG;
        std::memcpy(buffer, Img().data.data() + offset, length);
        *transferred = length;
        return api::OK;
    }
    api::status_t Write(uint64_t offset, const void* buffer, uint64_t length, uint64_t* transferred,
                        uint32_t flags) override {
        *transferred = 0;
        const bool zero = (flags & 0x80000000) != 0;
        // The zero flag and a buffer exclude each other, so a caller that passes both, or neither,
        // fails.
        if ((zero && buffer) || (!zero && !buffer)) return api::ERR_INVALIDARG;
        if (offset + length > Img().data.size()) return api::ERR_INVALIDARG;
        if (zero) std::memset(Img().data.data() + offset, 0, length);
        else std::memcpy(Img().data.data() + offset, buffer, length);
        *transferred = length;
        return api::OK;
    }
    void GetInfo(diraduru::ImDiskInfo* info) override {
        std::memset(info, 0, sizeof(*info));
        info->vendorId = Img().vendor;
        info->totalSectors = Img().sectors;
        info->sectorSize = Img().sectorSize;
        info->extentCount = 1;
        // 1008 is 16 heads times 63 sectors. The division rounds down: 2016 sectors give 2
        // cylinders, the default 64 give 0.
        info->cylinders = Img().sectors / 1008;
        info->heads = 16;
        info->sectorsPerTrack = 63;
        std::memcpy(info->format, &Img().vmdkType, 4);
        std::memcpy(info->format + 36, &Img().zevdMedia, 4);
    }
    void GetExtentInfo(uint32_t, diraduru::ImExtentInfo* info) override { *info = {}; }
    void SetDeleteOnClose(bool) override {}
    bool IsReadOnly() override { return false; }
    api::status_t Control(uint32_t code, const void*, uint64_t inputSize, void*, uint64_t,
                          uint64_t*) override {
        if (Img().vendor == diraduru::IM_VENDOR_ZEVD && code == diraduru::IM_CONTROL_QUERY && inputSize >= 4)
            return api::OK;
        return api::ERR_UNSUPPORTED;
    }
    api::status_t GetAllocation(uint64_t, uint64_t, uint32_t, uint64_t*, uint32_t*) override {
        return api::ERR_NOTSUPPORTED;
    }
    diraduru::ImageDisk* GetParent() override { return m_parent; }
    void SetParent(diraduru::ImageDisk* parent) override { m_parent = parent; }
    uint32_t GetParentPathCount() override { return static_cast<uint32_t>(Img().parentPaths.size()); }
    const char* GetParentPath(uint32_t n) override {
        return n < Img().parentPaths.size() ? Img().parentPaths[n].c_str() : nullptr;
    }
    api::status_t OpenParent(uint32_t, diraduru::ImageDisk**, const char*, uint32_t) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t SetParentLink(const char* path, diraduru::ImageDisk*) override {
        if (g_lib->setParentLinkAnswer != api::OK) return g_lib->setParentLinkAnswer;
        // Only records the link: parentPaths stays as it was, so a later Open still follows the
        // old parent.
        Img().linkedParent = path ? path : "";
        return api::OK;
    }
    uint32_t GetPartCount() override { return 1; }
    const char* GetPartPath(uint32_t n) override { return n == 0 ? m_path.c_str() : nullptr; }
    api::status_t GetPartInfo(uint32_t, diraduru::ImPartInfo* info) override {
        *info = {};
        info->changeTime = Img().changeTime;
        return api::OK;
    }
    api::status_t LoadMetadata() override { return api::OK; }
    api::status_t SaveMetadata() override { return api::OK; }
    api::status_t Open(diraduru::IMultiPartFile*, uint32_t, const char*, uint32_t) override {
        return api::ERR_NOTSUPPORTED;
    }
    api::status_t Create(const char*, uint32_t, const char*, uint32_t, diraduru::ImageDisk*,
                         const diraduru::ImCreateParams*) override {
        return api::ERR_NOTSUPPORTED;
    }
    uint64_t GetExtentSectors(uint32_t) override { return Img().sectors; }
    void DumpInfo() override {}
    uint32_t GetVendorId() override { return Img().vendor; }
    uint64_t GetTotalSectors() override { return Img().sectors; }
    void GetCreateParams(uint8_t*, bool) override {}
    void GetGeometry(uint64_t* c, uint32_t* h, uint32_t* s) override {
        *c = Img().sectors / 1008;
        *h = 16;
        *s = 63;
    }
    uint32_t GetSectorSize() override { return Img().sectorSize; }
    void GetUuid(uint8_t* uuid) override { std::memset(uuid, 0, 16); }
    api::status_t ControlInternal(uint32_t, const void*, uint64_t, void*, uint64_t, uint64_t*) override {
        return api::ERR_UNSUPPORTED;
    }

private:
    ~Disk() = default;
    std::string m_path;
    diraduru::ImageDisk* m_parent = nullptr;
    bool m_closed = false;
};

// Looks the path up, then opens the chain of parents by calling itself. The vendor argument is
// ignored. For a child with one parent, calls gets two records, the child's first.
inline api::status_t Open(const diraduru::ImInterfaces* services, uint32_t, const char* path, uint32_t flags,
                          const char* password, uint32_t passwordLength, diraduru::ImageDisk** out) {
    EXPECT_NE(services->memoryManager, nullptr);
    EXPECT_NE(services->fileIo, nullptr);
    Call call{};
    call.path = path;
    call.flags = flags;
    call.password = password ? std::string(password, passwordLength) : "";
    g_lib->calls.push_back(call);
    auto it = g_lib->images.find(path);
    if (it == g_lib->images.end()) return api::ERR_NOFILEEXISTS;
    Disk* disk = new Disk(path);
    // Parents come with the disk unless asked not to.
    if (!(flags & diraduru::IM_OPEN_NO_PARENTS) && !it->second.parentPaths.empty()) {
        diraduru::ImageDisk* parent = nullptr;
        // Only the first candidate is tried. The same flags go up the chain with read-only added,
        // so each ancestor's record shows it. The chain must end, as a loop would recurse without
        // limit.
        const api::status_t st = Open(services, diraduru::IM_VENDOR_ALL, it->second.parentPaths[0].c_str(),
                                      flags | diraduru::IM_OPEN_READONLY, password, passwordLength, &parent);
        // The child is closed again, which keeps openDisks balanced, and *out stays unwritten.
        if (st != api::OK) {
            (void)disk->Close();
            return st;
        }
        disk->SetParent(parent);
    }
    *out = disk;
    return api::OK;
}

inline api::status_t Create(const diraduru::ImInterfaces*, const char* path, const char* password,
                            uint32_t passwordLength, uint32_t vendor, uint32_t flags,
                            const diraduru::ImCreateParams* params, diraduru::ImageDisk* parent,
                            diraduru::ImageDisk** out) {
    Call call{};
    call.create = true;
    call.path = path;
    call.flags = flags;
    call.vendor = vendor;
    call.hasParams = params != nullptr;
    if (params) call.params = *params;
    call.password = password ? std::string(password, passwordLength) : "";
    if (parent) call.parentPath = static_cast<Disk*>(parent)->Path();
    g_lib->calls.push_back(call);
    Image img;
    img.vendor = vendor;
    if (parent) {
        img.sectors = static_cast<Disk*>(parent)->Img().sectors;
        img.parentPaths.push_back(call.parentPath);
    }
    // An explicit size wins over the parent's. A parent of 128 sectors and no size give 128 * 512
    // = 65536 zero bytes; a size of 256 gives 131072.
    if (params && params->sizeInSectors) img.sectors = params->sizeInSectors;
    img.data.assign(img.sectors * img.sectorSize, 0);
    // Replaces an image already stored under this path; no error is given for an existing one.
    g_lib->images[path] = img;
    Disk* disk = new Disk(path);
    // Ownership passes to the new disk: its Close closes the parent too, so the creator must not
    // close it as well.
    disk->SetParent(parent);
    *out = disk;
    return api::OK;
}

// Installs the fake for the life of the object.
struct Installed {
    // One at a time: a second object would redirect g_lib, and its end would null it for the
    // first.
    Installed() {
        g_lib = &lib;
        // Static, so the address handed over stays valid after the constructor returns.
        static const rwmgm::ImageLibrary entry{&Open, &Create};
        rwmgm::SetImageLibrary(&entry);
    }
    ~Installed() {
        // The default library is put back first. Disks have to be closed before this point, since
        // Close needs g_lib, which is null afterwards.
        rwmgm::SetImageLibrary(&rwmgm::DefaultImageLibrary());
        EXPECT_EQ(lib.openDisks, 0) << "disks left open";
        g_lib = nullptr;
    }
    // Adds an image with data filled from a pattern.
    Image& Add(const std::string& path, uint32_t vendor, uint64_t sectors, uint32_t sectorSize = 512) {
        // An entry that already exists is reused, keeping its parentPaths and other fields.
        Image& img = lib.images[path];
        img.vendor = vendor;
        img.sectors = sectors;
        img.sectorSize = sectorSize;
        img.data.resize(sectors * sectorSize);
        // The start value is the path's length: for a path of 5 characters the bytes run 5, 18,
        // 31, and byte 20 is 265 cut to 9. Paths of equal length get the same pattern.
        for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>(i * 13 + path.size());
        return img;
    }
    Library lib;
};

} // namespace fakeimg
