/*
 * Ties a mounted volume together: devices, superblock, root directory and the objects opened on
 * it. Init stores the devices, calls InitFs, requires a superblock and then checks that the device
 * is long enough for it; ReInit writes out changes, drops cached blocks and runs Init again. Flush
 * goes from the root through the superblock to the device. The volume information calls copy the
 * id and label to and from memory, and changes are refused while IsReadOnly holds.
 */
#include "fslib/unixfs.h"
#include <cstring>
#include "api/trace.h"

namespace VORN {

CUnixFileSystem::CUnixFileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                 api::ILog* log)
    : CFileSystem(mm, sm, time, log), m_umask(UNIX_DEFAULT_UMASK), m_superBlock(nullptr) {}

// The flush comes first, while root, devices and superblock are all still in place; its result is
// dropped, as a destructor cannot return it. Only the m_devices array is freed here, not the
// devices it lists.
CUnixFileSystem::~CUnixFileSystem() {
    if (m_log) m_log->Print(api::LOG_T, 6, "~CUnixFileSystem");
    (void)CUnixFileSystem::Flush(0);
    // Open objects hold inodes of the superblock: they go first.
    CloseAll();
    if (m_devices) m_memMgr->Free(m_devices);
    m_devices = nullptr;
    m_device = nullptr;
    m_deviceCount = 0;
    if (m_superBlock) m_superBlock->Destroy();
    m_superBlock = nullptr;
}

// Either layer can forbid writing, so a writable device under a read-only superblock still counts
// as read-only.
bool CUnixFileSystem::IsReadOnly() {
    if (m_superBlock && m_superBlock->IsReadOnly()) return true;
    return m_device && m_device->IsReadOnly();
}

api::status_t CUnixFileSystem::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                                    uint64_t* outFlags) {
    if (!devices) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Objects opened on another device name nothing on this one: they close
    // (writing what they hold to their own device) and the root opens anew.
    if (m_device && devices[0] != m_device) CloseAll();
    if (api::status_t st = StoreDevices(devices, count, options)) return API_ERR(m_log, st);
    if (outFlags) *outFlags = 0;
    if (api::status_t st = InitFs(outFlags)) return API_ERR(m_log, st);
    if (!m_superBlock) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t deviceSize = m_device->GetSize();
    const uint64_t blocks = m_superBlock->GetTotalBlocks();
    // With 4096-byte blocks, a count of 2 to the 52nd would wrap the product to 0 and pass the
    // length test; the division catches this and yields the largest value instead.
    const uint64_t bs = m_superBlock->GetBlockSize();
    // A volume size beyond 64 bits is longer than any device.
    const uint64_t volumeSize = bs && blocks > ~0ull / bs ? ~0ull : blocks * bs;
    if (deviceSize < volumeSize) {
        if (m_log)
            m_log->Print(api::LOG_W, 0, "CUnixFs::Init Rw block size is less than filesystem (%llu < %llu)",
                         static_cast<unsigned long long>(deviceSize), static_cast<unsigned long long>(volumeSize));
        if (!(options & UNIX_MOUNT_SHORT_DEVICE)) return api::ERR_NOTRECOGNIZED;
    }
    return api::OK;
}

api::status_t CUnixFileSystem::ReInit(uint64_t options, uint64_t* outFlags) {
    const bool readOnly = IsReadOnly();
    if (m_log) m_log->Print(api::LOG_M, 2, "CUnixFs::ReInit %s", readOnly ? "ro" : "rw");
    // A read-only volume is left as it is: nothing is reloaded and outFlags is not written.
    if (readOnly) return api::OK;
    // Changes are written before the cached blocks are dropped, and a failure stops here without
    // dropping them.
    if (api::status_t st = CUnixFileSystem::Flush(0)) return API_ERR(m_log, st);
    if (m_superBlock) m_superBlock->DropBlocks();
    return Init(m_devices, m_deviceCount, options, outFlags);
}

// Works from the top down, so that what one layer hands to the next is included in that layer's
// own flush. The first error ends the call, so the device is not flushed after a failed
// superblock. A zero flag leaves out the device flush.
api::status_t CUnixFileSystem::Flush(uint32_t flag) {
    const bool readOnly = IsReadOnly();
    if (m_log) m_log->Print(api::LOG_T, 6, "CUnixFileSystem::Flush, ReadOnly = %d", readOnly ? 1 : 0);
    if (readOnly) return api::OK;
    if (m_root)
        if (api::status_t st = m_root->Flush(0)) return API_ERR(m_log, st);
    if (m_superBlock)
        if (api::status_t st = m_superBlock->Flush()) return API_ERR(m_log, st);
    if (flag && m_device)
        if (api::status_t st = m_device->Flush()) return API_ERR(m_log, st);
    return api::OK;
}

api::status_t CUnixFileSystem::GetVolumeInfo(uint64_t* freeBlocks, uint64_t* totalBlocks, uint32_t* blockSize,
                                             void* id, uint64_t idSize, uint64_t* idLength, uint8_t labelEncoding,
                                             void* label, uint64_t labelSize, uint32_t* state,
                                             uint32_t* sectorSize) {
    if (m_log) m_log->Print(api::LOG_T, 6, "CUnixFileSystem::GetVolumeInfo");
    if (!m_superBlock) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (freeBlocks) *freeBlocks = m_superBlock->GetFreeBlocks();
    if (totalBlocks) *totalBlocks = m_superBlock->GetTotalBlocks();
    if (blockSize) *blockSize = m_superBlock->GetBlockSize();
    // SetVolumeInfo takes the same codes, with 0 there meaning that the state is left alone.
    if (state) *state = IsDirty() ? 1 : 2;
    if (sectorSize) *sectorSize = m_device ? m_device->GetSectorSize() : 0;

    uint64_t length = 0;
    const uint8_t* volumeId = GetVolumeId(&length);
    if (id) {
        // A buffer that is too small ends the call with idLength unset, though the counts above
        // have already been stored.
        if (idSize < length) return API_ERR(m_log, api::ERR_BUFFERTOOSMALL);
        if (length) std::memcpy(id, volumeId, length);
    }
    if (idLength) *idLength = length;

    if (!label || labelSize == 0) return api::OK;
    const uint32_t unit = FsNameUnitSize(labelEncoding);
    if (unit == 0) return API_ERR(m_log, api::ERR_UNKNOWNENCODING);
    uint64_t labelLength = 0;
    const uint8_t* raw = GetLabel(&labelLength);
    // raw[take] is the first byte left out. For the bytes 61 C3 A9 and a labelSize of 3, take
    // starts at 2; A9 is a continuation byte, so take drops to 1 and only the letter "a" is
    // converted.
    uint64_t take = labelLength < labelSize - 1 ? labelLength : labelSize - 1;
    // Never cut a UTF-8 sequence: the conversion would refuse the stray bytes.
    if (take < labelLength)
        while (take > 0 && (raw[take] & 0xC0) == 0x80) --take;
    uint64_t written = 0;
    if (take) {
        if (!m_strMgr) return API_ERR(m_log, api::ERR_NOSERVICE);
        if (api::status_t st = m_strMgr->Convert(api::ENC_UTF8, raw, take, labelEncoding & api::ENC_MASK, label,
                                                 labelSize, &written))
            return API_ERR(m_log, st);
    }
    std::memset(static_cast<uint8_t*>(label) + written * unit, 0, unit);
    return api::OK;
}

api::status_t CUnixFileSystem::SetVolumeInfo(const void* id, uint64_t idSize, uint8_t labelEncoding,
                                             const void* label, uint32_t state) {
    if (m_log) m_log->Print(api::LOG_T, 6, "CUnixFileSystem::SetVolumeInfo NewState=%x", state);
    if (IsReadOnly()) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    if (!m_superBlock) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (id) {
        uint64_t length = 0;
        uint8_t* volumeId = GetVolumeId(&length);
        if (length > idSize) return API_ERR(m_log, api::ERR_INVALIDARG);
        if (length) std::memcpy(volumeId, id, length);
    }
    if (label) {
        if (!m_strMgr) return API_ERR(m_log, api::ERR_NOSERVICE);
        const uint32_t max = GetMaxLabelLength();
        uint64_t current = 0;
        uint8_t* field = GetLabel(&current);
        const uint64_t length = m_strMgr->GetLength(labelEncoding & api::ENC_MASK, label);
        // Converted aside first: a label that does not fit leaves the old one whole.
        auto* converted = static_cast<uint8_t*>(m_memMgr->Alloc(uint64_t{max} + 1, api::MEM_ZERO));
        if (!converted) return API_ERR(m_log, api::ERR_NOMEMORY);
        uint64_t written = 0;
        api::status_t st = api::OK;
        // An empty label skips conversion, leaves written at 0 and so clears the stored label.
        if (length)
            st = m_strMgr->Convert(labelEncoding & api::ENC_MASK, label, length, api::ENC_UTF8, converted,
                                   uint64_t{max} + 1, &written);
        if (st == api::OK && field) {
            // The whole field is zeroed first so that no tail of a longer old label remains.
            std::memset(field, 0, max);
            std::memcpy(field, converted, written);
        }
        m_memMgr->Free(converted);
        if (st) return API_ERR(m_log, st);
    }
    if (state == 1)
        SetDirty(true);
    else if (state != 0)
        SetDirty(false);
    m_superBlock->SetDirty(true);
    return api::OK;
}

// On success the caller owns one reference to *inode and must release it; if a link was followed,
// id and mode describe its target.
api::status_t CUnixFileSystem::OpenById(uint64_t* id, uint32_t follow, uint16_t* mode, CUnixInode** inode) {
    if (!id || !mode || !inode || !m_superBlock) return API_ERR(m_log, api::ERR_INVALIDARG);
    *inode = nullptr;
    if (m_log)
        m_log->Print(api::LOG_T, 6, "OpenById: id=%llx, lnk=%x", static_cast<unsigned long long>(*id), follow);
    CUnixInode* found = nullptr;
    if (api::status_t st = m_superBlock->GetInode(*id, false, &found)) return API_ERR(m_log, st);
    *mode = found->GetMode();
    if (follow && (*mode & UNIX_MODE_TYPE) == UNIX_MODE_SYMLINK) {
        if (api::status_t st = FollowLinkById(id, mode, &found)) {
            // FollowLinkById swaps and releases the link's inode only when it succeeds, so after a
            // failure found is still the link, and its reference is dropped here.
            found->Release();
            return API_ERR(m_log, st);
        }
    }
    *inode = found;
    return api::OK;
}

} // namespace VORN
