// One volume of an APFS container: its superblock, object map and
// file-system tree.
#include <cstring>
#include "api/byteorder.h"
#include "api/trace.h"
#include "apfsle.h"
#include "fslib/apfssuper.h"

namespace VORN::apfs {

void CApfsVolume::Free() {
    // The file-system tree resolves through the object map: it goes first.
    if (m_fsTree) m_fsTree->Destroy();
    if (m_omap) m_omap->Destroy();
    if (m_superBlock && m_container) m_container->GetMemoryManager()->Free(m_superBlock);
    m_fsTree = m_omap = nullptr;
    m_superBlock = nullptr;
}

const char* CApfsVolume::Name(uint64_t* length) const {
    if (!m_superBlock) {
        *length = 0;
        return nullptr;
    }
    const char* name = reinterpret_cast<const char*>(m_superBlock + APSB_VOLNAME);
    *length = strnlen(name, APSB_VOLNAME_SIZE - 1);
    return name;
}

uint64_t CApfsVolume::AllocCount() const { return m_superBlock ? api::GetLe64(m_superBlock + APSB_ALLOC_COUNT) : 0; }

uint32_t CApfsVolume::IncompatibleFeatures() const { return m_superBlock ? api::GetLe32(m_superBlock + APSB_INCOMPAT) : 0; }

void CApfsVolume::Dump() const {
    api::ILog* log = m_container->GetLog();
    if (!log) return;
    const uint8_t* v = m_superBlock;
    auto u64 = [v](uint32_t at) { return static_cast<unsigned long long>(api::GetLe64(v + at)); };
    uint64_t nameLength = 0;
    const char* name = Name(&nameLength);
    log->Print(api::LOG_I, 0, "=== Parameters of APFS volume #%x ======", api::GetLe32(v + APSB_FS_INDEX));
    log->Print(api::LOG_I, 0, "Magic [APSB]    : %c%c%c%c", v[APSB_MAGIC], v[APSB_MAGIC + 1], v[APSB_MAGIC + 2],
               v[APSB_MAGIC + 3]);
    log->Print(api::LOG_I, 0, "Object id       : 0x%llx", static_cast<unsigned long long>(ObjOid(v)));
    log->Print(api::LOG_I, 0, "Checkpoint id   : 0x%llx", static_cast<unsigned long long>(ObjXid(v)));
    log->Print(api::LOG_I, 0, "Volume name     : %.*s", int(nameLength), name);
    log->Print(api::LOG_I, 0, "Blocks used     : 0x%llx", u64(APSB_ALLOC_COUNT));
    log->Print(api::LOG_I, 0, "LocTree root    : 0x%llx", u64(APSB_OMAP_OID));
    log->Print(api::LOG_I, 0, "ExtentTree root : 0x%llx", u64(APSB_EXTENTREF_TREE_OID));
    log->Print(api::LOG_I, 0, "Dirs            : 0x%llx", u64(APSB_NUM_DIRECTORIES));
    log->Print(api::LOG_I, 0, "Files           : 0x%llx", u64(APSB_NUM_FILES));
    log->Print(api::LOG_I, 0, "Snapshots       : 0x%llx", u64(APSB_NUM_SNAPSHOTS));
    log->Print(api::LOG_I, 0, "FileNames       : case %ssensitive", IsCaseSensitive() ? "" : "in");
    log->Print(api::LOG_I, 0, "Inc. features   : 0x%x", IncompatibleFeatures());
    log->Print(api::LOG_I, 0, "=====================================");
}

api::status_t CApfsVolume::Load(CApfsSuperBlock* container, uint64_t address) {
    m_container = container;
    api::ILog* log = container->GetLog();
    api::IMemoryManager* mm = container->GetMemoryManager();
    const uint64_t bs = container->GetBlockSize();
    m_address = address;
    if (!m_superBlock && !(m_superBlock = static_cast<uint8_t*>(mm->Alloc(bs, api::MEM_ZERO))))
        return API_ERR(log, api::ERR_NOMEMORY);
    if (address > ~0ull / bs) return API_ERR(log, api::ERR_INCONSISTENT);
    if (api::status_t st = container->ReadBytes(address * bs, m_superBlock, bs)) return API_ERR(log, st);
    Dump();
    if (std::memcmp(m_superBlock + APSB_MAGIC, "APSB", 4) != 0) {
        if (log) log->Print(api::LOG_W, 0, "Invalid apfs volume superblock magic");
        return API_ERR(log, api::ERR_NOTRECOGNIZED);
    }
    if (ObjType(m_superBlock) != APFS_OBJ_FS) {
        if (log) log->Print(api::LOG_W, 0, "block type of volume superblock is %x, should be %x", ObjType(m_superBlock), 13);
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    if (ObjXid(m_superBlock) > ObjXid(container->CheckpointSuperBlock())) {
        if (log) log->Print(api::LOG_W, 0, "Checkpoint id for volume must be less than for container");
        return API_ERR(log, api::ERR_INCONSISTENT);
    }
    if (!m_omap && !(m_omap = CApfsBPlusTree::Create(mm, container))) return API_ERR(log, api::ERR_NOMEMORY);
    if (api::status_t st = m_omap->Open(api::GetLe64(m_superBlock + APSB_OMAP_OID), true, nullptr)) return API_ERR(log, st);
    ApfsOmapValue v{};
    uint64_t xid = 0;
    bool found = false;
    if (api::status_t st = m_omap->LookupOmap(api::GetLe64(m_superBlock + APSB_ROOT_TREE_OID), &v, &xid, &found))
        return API_ERR(log, st);
    if (v.flags == 0 && v.size == bs) {
        if (!m_fsTree && !(m_fsTree = CApfsBPlusTree::Create(mm, container))) return API_ERR(log, api::ERR_NOMEMORY);
        if (api::status_t st = m_fsTree->Open(v.paddr, false, m_omap)) return API_ERR(log, st);
        return api::OK;
    }
    if (v.flags == APFS_OMAP_ENCRYPTED) {
        if (log) log->Print(api::LOG_W, 0, "Encrypted volume");
        return ERR_APFS_ENCRYPTED;
    }
    return api::ERR_NOTRECOGNIZED;
}

} // namespace VORN::apfs
