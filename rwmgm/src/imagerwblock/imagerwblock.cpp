/*
 * Presents a virtual-disk image as a block device. Init does the main work: it reads the keys,
 * opens a parent when a child is to be created, opens or creates the image, and places it in a
 * disk chain. From then on the chain is what closes the disk, while m_disk is a plain pointer used
 * for transfers and control requests. Size, sector size and geometry are answered from values
 * recorded during Init. Close empties both pointers, after which transfers answer ERR_NODEVICE.
 */
#include "rwmgm/imagerwblock.h"
#include <cstring>
#include "api/strings.h"
#include "api/trace.h"
#include "core/textutil.h"
#include "rwmgm/posixrwblock.h"
#include "rwmgm/rwmgm.h"

namespace rwmgm {

namespace {

// The disk identifier is this GUID with each of its 32-bit words XORed with a
// word taken from the image file's status-change time.
constexpr uint8_t kDiskIdBase[16] = {0xEA, 0x2B, 0xFF, 0xA1, 0x88, 0x55, 0x0B, 0x46,
                                     0x84, 0x5D, 0x50, 0x66, 0x10, 0x47, 0x94, 0x01};

// The limit is inclusive: 0x4000 (16384) itself is accepted.
constexpr uint32_t kMaxSectorSize = 0x4000;

// The geometry query copies the name, terminator included, into the Model field without a length
// check, so a new name has to fit that field.
const char* ModelName(uint32_t vendorId) {
    switch (vendorId) {
    case diraduru::IM_VENDOR_RAW: return "Raw image";
    case diraduru::IM_VENDOR_VMDK: return "VMDK image";
    case diraduru::IM_VENDOR_VHD: return "VHD image";
    case diraduru::IM_VENDOR_HDD: return "HDD image";
    case diraduru::IM_VENDOR_VDI: return "VDI image";
    case diraduru::IM_VENDOR_ZEVD: return "ZEVD image";
    case diraduru::IM_VENDOR_VHDX: return "VHDX image";
    default: return "Unknown image";
    }
}

// Fetches a 32-bit word at a byte offset within the record; memcpy keeps this valid for unaligned
// offsets. The offset is not checked, and what the word means depends on the format, so callers
// test vendorId first.
uint32_t InfoWord(const diraduru::ImDiskInfo& info, size_t offset) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&info) + offset, sizeof(v));
    return v;
}

} // namespace

ImageRWBlock* ImageRWBlock::Create(api::IInterface* registry) {
    if (!registry) return nullptr;
    auto* mm = static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER));
    return New(mm, registry);
}

ImageRWBlock::ImageRWBlock(api::IMemoryManager* mm, api::IInterface* registry) : CMemBased(mm) {
    if (!registry) return;
    m_log = static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG));
    m_strMgr = static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER));
}

ImageRWBlock::~ImageRWBlock() {
    (void)Close();
}

// Ownership moves along the way: the parent belongs to this function until the child is created,
// then to the child, and the disk finally to the chain. Each failure exit closes what is held at
// that point. The members describing the disk are set at the very end, so m_disk stays null after
// a failure and Init may be tried again.
api::status_t ImageRWBlock::Init(api::IInterface* registry, const char* connection, uint32_t openFlags) {
    if (openFlags & OPEN_READONLY) m_readOnly = true;
    if (!connection || !registry) return api::ERR_INVALIDARG;
    if (m_disk) return API_ERR(m_log, api::ERR_INVALIDARG); // initialised once
    m_log = static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG));
    m_strMgr = static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER));
    auto* io = static_cast<api::IFileIo*>(registry->GetInterface(api::IID_FILE_IO));
    // The cipher and compression factories are not kept here; requiring them now makes a registry
    // without them fail before an image is touched.
    if (!m_strMgr || !io || !registry->GetInterface(api::IID_CIPHER_FACTORY) ||
        !registry->GetInterface(api::IID_COMPRESS_FACTORY) || !m_log)
        return API_ERR(m_log, api::ERR_INVALIDARG);

    const bool create = (openFlags & OPEN_CREATE) != 0;
    diraduru::ImageDisk* parent = nullptr;
    uint64_t sectorSize = 0;
    core::IArgList* keys = nullptr;
    api::status_t st = api::OK;
    // A text that does not parse is not an error here, since an existing image may be named by a
    // plain path. The key handling is then skipped and the defaults stay.
    if (core::CreateArgList(m_log, m_memMgr, connection, &keys) == api::OK) {
        const char* parentContainer = keys->GetValue("parent_container");
        if (create && parentContainer) {
            // The first pass measures and the second writes, so the key list must not change
            // between the two. The extra byte is for the terminator.
            const uint64_t length = BuildParentConnectionString(this, keys, nullptr);
            char* text = static_cast<char*>(m_memMgr->Alloc(length + 1, api::MEM_ZERO));
            if (!text) {
                st = API_ERR_FMT(m_log, api::ERR_NOMEMORY, "Cannot allocate memory for connection string.");
            } else {
                (void)BuildParentConnectionString(this, keys, text);
                // The parent is opened read-only and without the create flag, whatever flags the
                // child gets.
                st = OpenOrCreateVirtualDisk(registry, text, nullptr, OPEN_READONLY, &parent);
                m_memMgr->Free(text);
            }
        }
        if (const char* v = keys->GetValue("disknum")) {
            uint64_t n = 0;
            (void)core::StrToNumber(v, &n, 10, 8);
            // Kept just to be reported by the geometry query; it does not select a disk.
            m_diskNumber = static_cast<uint32_t>(n);
        }
        if (const char* v = keys->GetValue("sectorsize")) {
            (void)core::StrToNumber(v, &sectorSize, 10, 8);
            // The mask test accepts powers of two: 4096 & 4095 is 0, while 3000 & 2999 is not.
            // Zero would pass the mask, hence its own test. Checking st keeps an earlier failure
            // to open the parent from being overwritten.
            if ((sectorSize > kMaxSectorSize || (sectorSize & (sectorSize - 1)) != 0 || sectorSize == 0) &&
                st == api::OK)
                st = API_ERR(m_log, api::ERR_INVALIDARG);
        }
        keys->Release();
        if (st != api::OK) {
            // The parent opened for a child that will not be made is closed again.
            if (parent) (void)parent->Close();
            return st;
        }
    }

    diraduru::ImageDisk* disk = nullptr;
    st = OpenOrCreateVirtualDisk(registry, connection, parent, openFlags, &disk);
    if (st != api::OK) {
        // No child took the parent over, so it still has to be closed here.
        if (parent) (void)parent->Close();
        return st;
    }
    diraduru::ImDiskInfo info;
    std::memset(&info, 0, sizeof(info));
    disk->GetInfo(&info);
    // An existing stream-optimized VMDK becomes read-only even when write access was requested;
    // one just created stays writable.
    if (!create && info.vendorId == diraduru::IM_VENDOR_VMDK &&
        InfoWord(info, diraduru::INFO_VMDK_TYPE) == diraduru::IM_VMDK_STREAM_OPTIMIZED)
        m_readOnly = true;

    IDiskChain* chain = nullptr;
    st = CreateDiskChain(m_log, m_memMgr, &chain);
    if (st == api::OK) {
        st = chain->AddTop(disk, io);
        if (st != api::OK) {
            (void)chain->Close();
            chain = nullptr;
        }
    }
    if (st != api::OK) {
        // A created child owns its parent now; closing it closes both.
        (void)disk->Close();
        return st;
    }
    m_disk = disk;
    m_chain = chain;
    m_info = info;
    // The byte size uses the image's own sector size, not the "sectorsize" key. With 2048 sectors
    // of 512 bytes it is 1048576, even if the key makes GetSectorSize answer 4096.
    m_size = info.totalSectors * info.sectorSize;
    m_sectorSize = sectorSize ? static_cast<uint32_t>(sectorSize) : info.sectorSize;
    return api::OK;
}

bool ImageRWBlock::IsReadOnly() {
    return m_readOnly;
}

uint32_t ImageRWBlock::GetSectorSize() {
    return m_sectorSize;
}

uint64_t ImageRWBlock::GetSize() {
    return m_size;
}

// Refuses the request, unlike the file device, which reports success, so callers must cope with
// both answers.
api::status_t ImageRWBlock::Discard(const uint64_t*, const uint64_t*, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

// The byte count is dropped, so a caller learns of a short read through the status alone. The
// flags go to the disk unfiltered.
api::status_t ImageRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    if (length == 0) return api::OK;
    if (!m_disk) return API_ERR(m_log, api::ERR_NODEVICE);
    if (!offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t done = 0;
    return m_disk->Read(*offset, buffer, length, &done, flags);
}

api::status_t ImageRWBlock::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                                       uint32_t flags) {
    if (!m_disk) return API_ERR(m_log, api::ERR_NODEVICE);
    // Tested before the arguments, so a read-only image answers ERR_WRITEPROTECTED even to a
    // malformed request.
    if (m_readOnly) return API_ERR_FMT(m_log, api::ERR_WRITEPROTECTED, "Write error: this RWBlock is read only.");
    if (!offset || (!buffer && !(flags & api::RW_FLAG_ZERO))) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t done = 0;
    return m_disk->Write(*offset, buffer, length, &done, flags);
}

api::status_t ImageRWBlock::Flush() {
    return api::OK;
}

// Output sizes are checked before the disk in the identifier and geometry queries, so a short
// buffer is reported as such even on a closed device.
api::status_t ImageRWBlock::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                      uint64_t outputSize, uint64_t* returned) {
    switch (code) {
    case api::RWIOCTL_IMAGE_QUERY:
        if (!m_disk) return API_ERR(m_log, api::ERR_NODEVICE);
        return m_disk->Control(diraduru::IM_CONTROL_QUERY, input, inputSize, output, outputSize, returned);
    case api::RWIOCTL_IS_CACHED:
        if (!output || outputSize == 0) return api::ERR_INVALIDARG;
        *static_cast<uint8_t*>(output) = 0;
        return api::OK;
    case api::RWIOCTL_GET_DISK_ID: {
        if (!output || outputSize < 16)
            return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Insufficient output buffer.");
        if (!m_disk) return API_ERR(m_log, api::ERR_NODEVICE);
        diraduru::ImPartInfo part{};
        const api::status_t st = m_disk->GetPartInfo(0, &part);
        if (st != api::OK) return st;
        // Folds the 64-bit time into one word by adding its halves, wrapping at 32 bits:
        // 0x0000000100000002 gives 3. The identifier therefore stays the same until the file's
        // status-change time does not.
        const uint32_t w = static_cast<uint32_t>(part.changeTime) + static_cast<uint32_t>(part.changeTime >> 32);
        uint8_t id[16];
        std::memcpy(id, kDiskIdBase, sizeof(id));
        for (int i = 0; i < 4; ++i) {
            uint32_t v;
            std::memcpy(&v, id + 4 * i, 4);
            v ^= w;
            std::memcpy(id + 4 * i, &v, 4);
        }
        std::memcpy(output, id, sizeof(id));
        return api::OK;
    }
    case api::RWIOCTL_GET_GEOMETRY: {
        if (!output || outputSize < sizeof(api::RWBlockGeometry))
            return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Insufficient output buffer.");
        if (!m_disk) return API_ERR(m_log, api::ERR_NODEVICE);
        api::RWBlockGeometry g;
        // The whole structure is copied out, so clearing it keeps leftover stack bytes in padding
        // and behind the model name from reaching the caller.
        std::memset(&g, 0, sizeof(g));
        g.Cylinders = m_info.cylinders;
        g.TracksPerCylinder = m_info.heads;
        g.SectorsPerTrack = m_info.sectorsPerTrack;
        // This is the image's own sector size; a "sectorsize" key changes GetSectorSize but not
        // the geometry.
        g.BytesPerSector = m_info.sectorSize;
        g.TotalSectors = m_info.totalSectors;
        g.MediaType = api::MEDIA_FIXED;
        // This format records its own media type; a zero there leaves the fixed-disk default in
        // place.
        if (m_info.vendorId == diraduru::IM_VENDOR_ZEVD) {
            const uint32_t media = InfoWord(m_info, diraduru::INFO_ZEVD_MEDIA_TYPE);
            if (media) g.MediaType = media;
        }
        g.DiskNumber = m_diskNumber;
        const char* model = ModelName(m_info.vendorId);
        std::memcpy(g.Model, model, std::strlen(model) + 1);
        std::memcpy(output, &g, sizeof(g));
        if (returned) *returned = sizeof(g);
        return api::OK;
    }
    default:
        return api::ERR_NOTSUPPORTED;
    }
}

api::status_t ImageRWBlock::Close() {
    // The chain closes the disk, so the pointer is dropped first and not closed separately. Both
    // members are cleared before the chain goes, which lets a second Close answer OK. The recorded
    // size remains readable afterwards.
    m_disk = nullptr;
    if (!m_chain) return api::OK;
    IDiskChain* chain = m_chain;
    m_chain = nullptr;
    return chain->Close();
}

void ImageRWBlock::Release() {
    (void)Close();
    Delete(this);
}

} // namespace rwmgm
