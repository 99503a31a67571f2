// The ReFS v3 volume object: recognition, boot geometry, and the mount's
// reading of the metadata roots.
#include <algorithm>
#include <cstring>
#include <new>
#include "api/byteorder.h"
#include "api/status_fs.h"
#include "api/trace.h"
#include "fslib/refsallocator.h"
#include "fslib/refsgeometry.h"
#include "fslib/refsspace.h"
#include "fslib/refsstatus.h"
#include "fslib/refsvolume.h"
#include "fslib/refswritehold.h"
#include "voldata.h"
#include "vollog.h"

namespace VORN {

CFileSystem* CreateRefs3FileSystem(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time,
                                   api::ILog* log) {
    return CFileSystem::New<CFileSystemRefs>(mm, sm, time, log);
}

uint32_t RefsVolumeSignature(const uint8_t guid[16]) {
    const uint32_t x = api::GetLe32(guid) ^ api::GetLe32(guid + 4) ^ api::GetLe32(guid + 8) ^ api::GetLe32(guid + 12);
    return x ? x : 1;
}

CFileSystemRefs::CFileSystemRefs(api::IMemoryManager* mm, api::IStringManager* sm, api::ITime* time, api::ILog* log)
    : CFileSystem(mm, sm, time, log), m_holdLimit(CRefsWriteHold::kDefaultLimit), m_verified(mm, kVerifiedNodeBytes) {
    m_io.memMgr = mm;
    m_io.log = log;
    m_io.verified = &m_verified;
}

CFileSystemRefs::~CFileSystemRefs() {
    // Open objects first, then a writable volume's last checkpoint, then
    // every table let go.
    CloseObjects();
    CloseObjectStore(m_io.readOnly ? 2 : 3);
    if (m_hold) (void)EndHold(false);
    if (m_data) m_data->Release();
    if (m_volumeLog) {
        m_volumeLog->~CRefsVolumeLog();
        m_memMgr->Free(m_volumeLog);
    }
    if (m_checkpoint) m_memMgr->Free(m_checkpoint);
    if (m_extra) m_memMgr->Free(m_extra);
}

void CFileSystemRefs::Destroy() { Delete(this); }

api::status_t CFileSystemRefs::Attach(api::IDeviceRWBlock* device) {
    if (!device) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_device = device;
    m_io.device = device;
    m_io.readOnly = device->IsReadOnly();
    return ReadBootSector();
}

api::status_t CFileSystemRefs::Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t options,
                                    uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    if (!devices || !count || !devices[0]) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (api::status_t st = StoreDevices(devices, count, options)) return API_ERR(m_log, st);
    if (api::status_t st = Mount(devices[0]->IsReadOnly())) return st;
    return OpenObjects();
}

api::status_t CFileSystemRefs::MountStore(api::IDeviceRWBlock* device, bool readOnly) {
    if (!device) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::IDeviceRWBlock* devices[1] = {device};
    if (api::status_t st = StoreDevices(devices, 1, 0)) return API_ERR(m_log, st);
    return Mount(readOnly || device->IsReadOnly());
}

api::status_t CFileSystemRefs::ReInit(uint64_t, uint64_t* outFlags) {
    if (outFlags) *outFlags = 0;
    if (!m_device) return API_ERR(m_log, api::ERR_INVALIDARG);
    const bool deviceReadOnly = m_device->IsReadOnly();
    m_logKept = api::OK;
    const api::status_t st = Mount(deviceReadOnly);
    // Asked to go writable, a mount that kept its log and went on read-only
    // says so: its caller would otherwise take the volume for writable.
    if (!st && !deviceReadOnly && m_logKept && (m_state & REFS_STATE_READ_ONLY)) return API_ERR(m_log, m_logKept);
    return st;
}

api::status_t CFileSystemRefs::Mount(bool deviceReadOnly) {
    // Mounted already: only a read-only mount whose device became writable
    // goes on.
    if (m_mounted && (deviceReadOnly || !(m_state & REFS_STATE_READ_ONLY))) return api::OK;
    // Open objects stand on the mounted tables: they stay as mounted.
    if (m_mounted && m_root) return api::OK;
    const bool wasMounted = m_mounted;
    if (!deviceReadOnly) LiftLogRefusal();
    // What the volume refused before this mount: a hold that refuses the
    // mount's writes fails only the session it drops, not the device.
    const bool failedBefore = m_io.failed;
    const uint32_t refusingBefore = m_state & REFS_STATE_REFUSE_WRITES;
    if (m_mounted) CloseObjectStore(2);
    m_io.device = m_device;
    if (api::status_t st = ReadBootSector()) return st;
    // Until the mount has gone through, nothing is written: no superblock
    // mends, no checkpoint rewrite.
    m_io.readOnly = true;
    api::status_t st = ReadSuperblock();
    if (!st) st = ReadCheckpoint();
    if (!st) st = MountObjectStore();
    if (!st && !deviceReadOnly && !m_global) {
        // Without its allocator a volume cannot place a node: it stays
        // read-only.
        if (m_log) m_log->Print(api::LOG_W, 0, "ReFS v3 volume without a global allocator is mounted read-only");
    } else if (!st && !deviceReadOnly && m_containers && !PhysicalAllocator()) {
        // The allocator's, the container rows' and their companion's own
        // nodes lie at disk clusters, which only the third allocator hands
        // out once containers name the global allocator's: without it such
        // a volume is only read.
        if (m_log)
            m_log->Print(api::LOG_W, 0, "ReFS v3 volume with container rows but no third allocator is mounted read-only");
    } else if (!st && !deviceReadOnly && m_minor != REFS_WRITABLE_MINOR) {
        // Another writer's version may keep structures this one does not
        // know to keep intact: such a volume is only read.
        if (m_log)
            m_log->Print(api::LOG_W, 0, "ReFS v3.%u volume is mounted read-only (this writer keeps 3.%u)", unsigned(m_minor),
                         unsigned(REFS_WRITABLE_MINOR));
    } else if (!st && !deviceReadOnly) {
        // What the log needs and the hold the mount's writes wait in, taken
        // before the mount's first write: without them the mount is refused
        // with nothing written.
        if (!(st = PrepareLog()) && !(st = HoldWrites())) {
            m_io.readOnly = false;
            if (m_allocVolume) m_allocVolume->readOnly = false;
            if (m_account) m_account->readOnly = false;
            // The copies the mount found different, and the checkpoint into
            // the other slot, now that the volume is known to mount.
            st = ReadSuperblock();
            if (!st) st = RewriteCheckpoint();
        }
    }
    // The log after the mount's own writes: a read-only mount only reads
    // its control copies and says when it needs a replay.
    if (!st) st = OpenLog();
    // Both slots name the newest state and the log's frees are redone: what
    // that state does not reach no checkpoint on the disk does.
    if (!st && !m_io.readOnly) ReturnUnreachedClusters();
    // The boot sector says mounted (and the backup is brought up to it) only
    // once the mount is known to go on writable: a refused replay leaves both
    // as they were.
    if (!st && !m_io.readOnly) st = MarkBootMounted();
    // The mount's writes reach the device only now, and only when the mount
    // goes on writable. Otherwise the device stays as it was, and a volume
    // that held writes shows in memory what the device never got: it is
    // mounted again, read-only, from the device. So is one whose device
    // refused a held write (the writes before it are on the device, as
    // after a power cut there), or whose writes did not fit the hold; the
    // mount answers that status. Without memory it is answered as such.
    bool again = false;
    api::status_t refused = api::OK;
    if (m_hold) {
        const api::status_t refusal = m_hold->Refusal();
        const bool keep = !st && !m_io.readOnly && !refusal;
        again = m_hold->Holding() || refusal;
        refused = EndHold(keep);
        if (!refused) refused = refusal;
        if (keep && !refused) again = false;
        // What the hold refused explains the mount's own failure, and the
        // failure marks its refusal left on the dropped session.
        if (refusal) {
            st = refusal == api::ERR_NOMEMORY ? refusal : api::OK;
            m_io.failed = failedBefore;
            m_state = (m_state & ~REFS_STATE_REFUSE_WRITES) | refusingBefore;
        }
        if (refused && !st && m_log)
            m_log->Print(api::LOG_W, 0, "ReFS v3: the mount's writes were not kept (%08X); the volume is mounted "
                                        "read-only", unsigned(refused));
    }
    if (!st && again) {
        // A volume refusing writes reads nothing either: the read-only
        // mount reads the device afresh, and the refusal holds again after.
        const bool failed = m_io.failed;
        CloseStoreOfMount();
        m_io.readOnly = true;
        m_io.failed = false;
        const api::status_t remount = Mount(true);
        if (failed) SetStateFlags(REFS_STATE_REFUSE_WRITES, true);
        if (remount) return remount;
        return refused ? API_ERR(m_log, refused) : api::OK;
    }
    if (st) {
        CloseStoreOfMount();
        m_io.readOnly = true;
        m_state |= REFS_STATE_READ_ONLY;
        m_mountFlags |= REFS_MOUNT_READ_ONLY;
        // The read-only mount the writable one was to replace stays; it
        // reads with the refusal lifted, as the remount above does.
        if (wasMounted) {
            const bool failed = m_io.failed;
            m_io.failed = false;
            (void)Mount(true);
            if (failed) SetStateFlags(REFS_STATE_REFUSE_WRITES, true);
        }
        return API_ERR(m_log, st);
    }
    if (m_io.readOnly) {
        m_state |= REFS_STATE_READ_ONLY;
        m_mountFlags |= REFS_MOUNT_READ_ONLY;
    } else {
        m_state &= ~REFS_STATE_READ_ONLY;
        m_mountFlags &= ~REFS_MOUNT_READ_ONLY;
    }
    m_mounted = true;
    if (m_log) {
        char label[kMountLineLabelBytes];
        MountLineLabel(label);
        m_log->Print(api::LOG_I, 4, "Volume (%p) %04X-%04X is initiated as Refs3, free=%llx, from %llx, label: \"%s\"\n",
                     static_cast<void*>(this), unsigned(m_serial >> 16) & 0xFFFF, unsigned(m_serial) & 0xFFFF,
                     static_cast<unsigned long long>(FreeClusters()), static_cast<unsigned long long>(m_clusters),
                     label);
    }
    return api::OK;
}

// The label as the mount line shows it: UTF-8, its first kMountLineUnits
// units (never half a surrogate pair), control characters as '?' so that
// a label read from the disk keeps the line one line.
void CFileSystemRefs::MountLineLabel(char* out) const {
    out[0] = 0;
    uint32_t units = std::min<uint32_t>(m_labelBytes / 2, kMountLineUnits);
    if (!m_label || !units || !m_strMgr) return;
    if (units < m_labelBytes / 2 && (api::GetLe16(m_label + 2 * (units - 1)) & 0xFC00) == 0xD800) --units;
    uint64_t count = 0;
    if (m_strMgr->Convert(api::ENC_UTF16, m_label, units, api::ENC_UTF8, out, kMountLineLabelBytes, &count))
        count = 0;
    count = std::min<uint64_t>(count, kMountLineLabelBytes - 1);
    out[count] = 0;
    for (uint64_t i = 0; i < count; ++i)
        if (static_cast<uint8_t>(out[i]) < 0x20 || out[i] == 0x7F) out[i] = '?';
}

api::status_t CFileSystemRefs::PrepareLog() {
    if (!m_volumeLog) {
        void* raw = m_memMgr->Alloc(sizeof(CRefsVolumeLog), api::MEM_ZERO);
        if (!raw) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_volumeLog = new (raw) CRefsVolumeLog(this);
    }
    return m_volumeLog->Prepare();
}

api::status_t CFileSystemRefs::OpenLog() {
    if (api::status_t st = PrepareLog()) return st;
    const bool refusingBefore = m_io.failed || (m_state & REFS_STATE_REFUSE_WRITES);
    const api::status_t st = m_volumeLog->Open();
    // Without memory the mount is answered as such, never left half done.
    if (st == api::ERR_NOMEMORY) return st;
    if (m_io.readOnly || (!st && !m_volumeLog->Refused())) return api::OK;
    // The log is kept as found for a later mount, or the log gave out after
    // the mount's first writes (the mount cannot be taken back then):
    // nothing more of this mount may reach the disk, so it goes on read-only.
    if (m_log)
        m_log->Print(api::LOG_W, 0, "ReFS v3: the redo log was not replayed (%08X); the volume is mounted read-only",
                     unsigned(st));
    m_io.readOnly = true;
    m_io.failed = true;
    if (!refusingBefore) m_logRefusal = true;
    if (st) m_logKept = st;
    else if (const CLogRefs* log = RedoLog(); log && log->LastReplay().refused && log->LastReplay().status)
        m_logKept = log->LastReplay().status;
    else
        m_logKept = REFS_VOLUME_FAILED;
    if (m_allocVolume) m_allocVolume->readOnly = true;
    if (m_account) m_account->readOnly = true;
    return api::OK;
}

void CFileSystemRefs::LiftLogRefusal() {
    if (!m_logRefusal) return;
    m_logRefusal = false;
    m_io.failed = false;
    m_io.state &= ~REFS_VOLUME_REFUSES_WRITES;
    m_state &= ~REFS_STATE_REFUSE_WRITES;
}

void CFileSystemRefs::CloseStoreOfMount() {
    CloseObjectStore(2);
    // Made by the replay on the store just closed: a later mount makes its own.
    if (m_data) {
        m_data->Release();
        m_data = nullptr;
    }
}

api::status_t CFileSystemRefs::HoldWrites() {
    if (m_hold) return api::OK;
    void* raw = m_memMgr->Alloc(sizeof(CRefsWriteHold), api::MEM_ZERO);
    if (!raw) return API_ERR(m_log, api::ERR_NOMEMORY);
    m_hold = new (raw) CRefsWriteHold(m_memMgr, m_device, m_holdLimit);
    UseDevice(m_hold);
    return api::OK;
}

api::status_t CFileSystemRefs::EndHold(bool keep) {
    api::status_t st = api::OK;
    if (keep) st = m_hold->Keep();
    else m_hold->Drop();
    UseDevice(m_hold->GetInner());
    m_hold->~CRefsWriteHold();
    m_memMgr->Free(m_hold);
    m_hold = nullptr;
    return st;
}

void CFileSystemRefs::UseDevice(api::IDeviceRWBlock* device) {
    m_device = device;
    m_io.device = device;
    if (m_data) m_data->SetDevice(device);
}

CLogRefs* CFileSystemRefs::RedoLog() const { return m_volumeLog ? m_volumeLog->Manager() : nullptr; }

api::status_t CFileSystemRefs::MarkBootMounted() {
    uint8_t sector[REFS_BOOT_READ_BYTES];
    const uint64_t zero = 0;
    if (api::status_t st = m_device->ReadBytes(&zero, sector, sizeof(sector), 0)) return API_ERR(m_log, st);
    const uint32_t flags = api::GetLe32(sector, REFS_BOOT_VOLUME_FLAGS);
    if (!(flags & 0x2)) {
        api::PutLe32(sector + REFS_BOOT_VOLUME_FLAGS, flags | 0x2);
        // Over the boot's own size, which the boot check bounded.
        const uint32_t covered = std::min<uint32_t>(api::GetLe16(sector, REFS_BOOT_SIZE), sizeof(sector));
        api::PutLe16(sector + REFS_BOOT_CHECKSUM, RefsBootChecksum(sector, covered));
        if (api::status_t st = m_device->WriteBytes(&zero, sector, sizeof(sector), 0)) return API_ERR(m_log, st);
    }
    // The backup in the device's last sector, only where the volume reaches
    // the device's end: past it the sector is not the volume's to write.
    const uint64_t deviceBytes = m_device->GetSize();
    if (deviceBytes < 2 * sizeof(sector) || m_volumeBytes < deviceBytes) return api::OK;
    uint8_t backup[REFS_BOOT_READ_BYTES];
    const uint64_t last = deviceBytes - sizeof(backup);
    if (m_device->ReadBytes(&last, backup, sizeof(backup), 0) == api::OK && !std::memcmp(backup, sector, sizeof(sector)))
        return api::OK;
    if (api::status_t st = m_device->WriteBytes(&last, sector, sizeof(sector), 0))
        if (m_log) m_log->Print(api::LOG_W, 0, "ReFS v3: the backup boot sector could not be written (%08X)", unsigned(st));
    return api::OK;
}

api::status_t CFileSystemRefs::ReadBootSector() {
    uint8_t sector[REFS_BOOT_READ_BYTES];
    if (api::status_t st = RefsReadBoot(m_device, 3, false, sector, m_log)) return st;
    // The boot sector is read past the cluster I/O, before the geometry is
    // known: a dump notes it here, or its restored image is no volume.
    if (m_io.dumpBitmap) m_io.NoteDumpRead(0, REFS_BOOT_READ_BYTES);
    const uint32_t sectorBytes = api::GetLe32(sector, REFS_BOOT_BYTES_PER_SECTOR);
    const uint64_t clusterBytes = uint64_t{sectorBytes} * api::GetLe32(sector, REFS_BOOT_SECTORS_PER_CLUSTER);
    // Only two cluster sizes have a geometry; refuse the rest before
    // anything else is read.
    RefsClusterGeometry geometry{};
    if (clusterBytes > UINT32_MAX || !RefsClusterGeometryFor(static_cast<uint32_t>(clusterBytes), &geometry)) {
        if (m_log) m_log->Print(api::LOG_W, 0, "ReFS v3 cluster size %llu is not supported",
                                static_cast<unsigned long long>(clusterBytes));
        return api::ERR_NOTRECOGNIZED;
    }
    return TakeGeometry(sector[REFS_BOOT_MAJOR], sector[REFS_BOOT_MINOR], api::GetLe64(sector, REFS_BOOT_SERIAL),
                        api::GetLe64(sector, REFS_BOOT_SECTORS_PER_VOLUME) * sectorBytes, geometry);
}

api::status_t CFileSystemRefs::AttachNew(api::IDeviceRWBlock* device, uint32_t clusterBytes, uint64_t serial) {
    RefsClusterGeometry geometry{};
    if (!device || !RefsClusterGeometryFor(clusterBytes, &geometry)) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_device = device;
    m_io.device = device;
    m_io.readOnly = device->IsReadOnly();
    return TakeGeometry(3, 1, serial, device->GetSize(), geometry);
}

api::status_t CFileSystemRefs::TakeGeometry(uint8_t major, uint8_t minor, uint64_t serial, uint64_t volumeBytes,
                                            const RefsClusterGeometry& geometry) {
    m_major = major;
    m_minor = minor;
    m_serial = serial;
    m_volumeBytes = volumeBytes;
    m_geometry = geometry;
    m_io.clusterShift = geometry.clusterShift;
    m_io.checksum = geometry.checksum;
    m_io.nodeBytes = geometry.nodeBytes;
    m_clustersPerNode = geometry.clustersPerNode;
    const uint64_t rounding = uint64_t{1} << (26 - m_io.clusterShift);
    m_clusters = (m_volumeBytes >> m_io.clusterShift) & ~(rounding - 1);
    m_adopted = false;   // no checkpoint of this device read yet
    m_formatSlotsLaid = false;
    // A remount may find another cluster size: the buffer follows the node size.
    if (m_checkpoint && m_checkpointBytes != m_io.nodeBytes) {
        m_memMgr->Free(m_checkpoint);
        m_checkpoint = nullptr;
    }
    if (!m_checkpoint) {
        m_checkpoint = static_cast<uint8_t*>(m_memMgr->Alloc(m_io.nodeBytes, api::MEM_ZERO));
        if (!m_checkpoint) return API_ERR(m_log, api::ERR_NOMEMORY);
        m_checkpointBytes = m_io.nodeBytes;
    }
    return api::OK;
}

api::status_t CFileSystemRefs::ReadClusters(uint64_t cluster, uint32_t count, uint8_t* buffer) {
    const uint64_t at = cluster << m_io.clusterShift;
    if (cluster > (UINT64_MAX >> m_io.clusterShift) || !m_io.device) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Through the cluster I/O, so that a dump's map sees the read.
    return m_io.ClusterIo(&at, uint64_t{count} << m_io.clusterShift, buffer, REFS_IO_READ);
}

api::status_t CFileSystemRefs::WriteClusters(uint64_t cluster, uint32_t count, const uint8_t* buffer) {
    if (m_io.readOnly || !m_io.device) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    const uint64_t at = cluster << m_io.clusterShift;
    return m_io.ClusterIo(&at, uint64_t{count} << m_io.clusterShift, const_cast<uint8_t*>(buffer), REFS_IO_WRITE);
}

const char* CFileSystemRefs::GetFsName() { return "Refs3"; }

} // namespace VORN
