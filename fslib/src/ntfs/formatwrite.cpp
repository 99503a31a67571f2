// Writing a new NTFS volume out: the contents of the system files, the
// directory entries, every record, the boot sectors, the descriptors of
// $Secure, the object id of $Volume and both bitmaps; and the format entry
// of the library's front end.
#include <cstring>
#include "api/trace.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsformat.h"
#include "fslib/ntfsindex.h"
#include "fslib/ntfsmaint.h"
#include "fslib/upcase.h"

namespace VORN {

namespace {

// Carries out a format from the label check to the final summary. FormatNtfs validates its input,
// has a CNtfsFormat prepare the device and build the system records in memory, then calls
// WriteSystemFiles. That writes file contents first, then directory entries, records, boot
// sectors, descriptors and the object id. The bitmaps come last because the steps before them can
// still take clusters or records. Errors end the sequence at once, and nothing already written is
// rolled back.
constexpr uint32_t kSdsChunk = 0x40000;
constexpr uint32_t kSdsHeader = 20;
constexpr uint32_t kDescriptorMax = 256;
// The makers of descriptors have to stay within this size. At the maximum, 20 + 256 bytes round up
// to 288, which fits the 292 bytes of the entry buffer in WriteSecure.
constexpr uint32_t kSiiEntry = 40;
// Index entries are a 16-byte header, the key and the data. For $SII that is 16 + 4 + 20 = 40, for
// $SDH 16 + 8 + 20 = 44, padded to 48, and for $ObjId 16 + 16 + 56 = 88.
constexpr uint32_t kSdhEntry = 48;
constexpr uint32_t kObjIdEntry = 88;

const uint16_t kI30[] = {'$', 'I', '3', '0'};
const uint16_t kSds[] = {'$', 'S', 'D', 'S'};
const uint16_t kSii[] = {'$', 'S', 'I', 'I'};
const uint16_t kSdh[] = {'$', 'S', 'D', 'H'};
const uint16_t kO[] = {'$', 'O'};

// Rotates the sum left by three bits before adding each 32-bit word, so the order of the words
// matters: 1 then 2 gives 8 + 2 = 10, while 2 then 1 gives 17. Up to three bytes at the end that
// fill no word are ignored.
uint32_t DescriptorHash(const uint8_t* d, uint32_t length) {
    uint32_t hash = 0;
    for (uint32_t i = 0; i + 4 <= length; i += 4) hash = ((hash << 3) | (hash >> 29)) + NtfsGet32(d + i);
    return hash;
}

// Takes the sequence number from the record itself, so a directory entry always matches the record
// as it was built.
uint64_t Reference(CFileRecord* r) {
    return r->GetNumber() | uint64_t{NtfsGet16(r->GetBase()->GetBuffer() + NTFS_REC_SEQUENCE)} << 48;
}

} // namespace

// Fills a data stream from its start. The stream has to exist already and own clusters, since the
// builders reserved its space; a resident one is reported as inconsistent. A write that succeeds
// but stops short also counts as a failure.
api::status_t CNtfsFormat::WriteData(uint32_t number, const uint16_t* name, uint32_t nameLength, const void* data,
                                     uint64_t length) {
    CFileRecord* r = GetSystemRecord(number);
    CAttribute* a = nullptr;
    if (!r || r->OpenAttribute(&a, 0x80, name, nameLength, nullptr, false) != api::OK || a->IsResident())
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    const uint64_t offset = 0;
    uint64_t done = 0;
    if (api::status_t st = a->Write(&offset, data, length, &done, true)) return API_ERR(m_log, st);
    return done == length ? api::OK : API_ERR(m_log, api::ERR_WRITE);
}

api::status_t CNtfsFormat::InsertDirectoryEntries() {
    struct Group {
        uint32_t parent;
        uint32_t first, last;  // children
    };
    const bool txf = m_target.generation >= 6;
    // Children are numbered consecutively under each parent, so a range describes them. Without
    // the transaction files the ranges 1 to 0 are empty and get skipped, and $Extend ends at
    // record 26 instead of 27. The root's range includes record 5, its own entry for the name ".".
    const Group groups[] = {
        {29, txf ? 31u : 1u, txf ? 34u : 0u},
        {27, txf ? 28u : 1u, txf ? 30u : 0u},
        {11, 24, txf ? 27u : 26u},
        {5, 0, 11},
    };
    for (const Group& g : groups) {
        if (g.first > g.last) continue;
        CFileRecord* parent = GetSystemRecord(g.parent);
        if (!parent) return API_ERR(m_log, api::ERR_INVALIDARG);
        CNtfsIndex index(m_memMgr, this, CollateFileName, NTFS_FN_NAME);
        if (api::status_t st = index.Load(parent, kI30, 4)) return API_ERR(m_log, st);
        for (uint32_t n = g.first; n <= g.last; ++n) {
            CFileRecord* child = GetSystemRecord(n);
            // The entry is a copy of the name in the child's record that points to this parent. A
            // missing child or a name with another parent ends the format.
            const uint8_t* value = child ? child->FindNameInParent(g.parent, nullptr) : nullptr;
            if (!value) return API_ERR(m_log, api::ERR_INVALIDARG);
            if (api::status_t st = index.InsertFileName(Reference(child), value, true, nullptr))
                return API_ERR(m_log, st);
        }
        if (api::status_t st = index.Flush()) return API_ERR(m_log, st);
    }
    return api::OK;
}

api::status_t CNtfsFormat::WriteSecure() {
    CFileRecord* r = GetSystemRecord(9);
    CAttribute* sds = nullptr;
    if (!r || r->OpenAttribute(&sds, 0x80, kSds, 4, nullptr, false) != api::OK)
        return API_ERR(m_log, api::ERR_INCONSISTENT);
    CNtfsIndex sii(m_memMgr, this, CollateUlong, 4), sdh(m_memMgr, this, CollateSecurityHash, 8);
    api::status_t st = sii.Load(r, kSii, 4);
    if (st == api::OK) st = sdh.Load(r, kSdh, 4);
    if (st) return API_ERR(m_log, st);

    const uint32_t own = NtfsFormatDescriptorCount(m_target.generation);
    uint8_t entry[kSdsHeader + kDescriptorMax + 16];
    uint64_t offset = 0, end = 0;
    // The index i sets the security id, 0x100 + i, which the records already refer to; the order
    // of the descriptors is therefore fixed.
    for (uint32_t i = 0; i < own + 2; ++i) {
        std::memset(entry, 0, sizeof(entry));
        // Ours first, then the built-in ones for directories and files.
        const uint32_t length = i < own ? NtfsMakeFormatDescriptor(i, entry + kSdsHeader)
                                        : NtfsMakeBuiltinDescriptor(i == own ? 1 : 0, entry + kSdsHeader);
        const uint32_t id = 0x100 + i, hash = DescriptorHash(entry + kSdsHeader, length);
        NtfsPut32(entry, hash);
        NtfsPut32(entry + 4, id);
        // Both copies carry the offset of the primary one, since the same header is written twice.
        NtfsPut64(entry + 8, offset);
        NtfsPut32(entry + 16, kSdsHeader + length);
        // Entries start on 16-byte boundaries, while the size in the header leaves the padding
        // out. A descriptor of 100 bytes has size 120 and takes 128, so the next entry starts 128
        // bytes further on.
        const uint32_t rounded = (kSdsHeader + length + 15) & ~15u;
        // Every entry twice: in the primary chunk and in its mirror. The
        // mirror copy goes without its padding, so that the stream ends
        // where its last entry does, as readers walk it.
        for (const uint64_t at : {offset, offset + kSdsChunk}) {
            uint64_t done = 0;
            const uint32_t bytes = at == offset ? rounded : kSdsHeader + length;
            if ((st = sds->Write(&at, entry, bytes, &done, true))) return API_ERR(m_log, st);
        }
        end = kSdsChunk + offset + kSdsHeader + length;
        uint8_t key[kSdhEntry] = {};
        // An $SII entry: the data begins at byte 20 and is 20 bytes long, and the key at byte 16
        // is the id. The data repeats the $SDS header, which tells a reader where the descriptor
        // is.
        NtfsPut16(key + 0, 20);
        NtfsPut16(key + 2, kSdsHeader);
        NtfsPut16(key + 8, kSiiEntry);
        NtfsPut16(key + 10, 4);
        NtfsPut32(key + 16, id);
        std::memcpy(key + 20, entry, kSdsHeader);
        const NtfsCollation context = sii.Context(false);
        if ((st = sii.Insert(key, &context, true))) return API_ERR(m_log, st);
        std::memset(key, 0, sizeof(key));
        // The $SDH entry has the hash in front of the id in its key, so descriptors with equal
        // hashes still get distinct keys. The data moves to byte 24 accordingly.
        NtfsPut16(key + 0, 24);
        NtfsPut16(key + 2, kSdsHeader);
        NtfsPut16(key + 8, kSdhEntry);
        NtfsPut16(key + 10, 8);
        NtfsPut32(key + 16, hash);
        NtfsPut32(key + 20, id);
        std::memcpy(key + 24, entry, kSdsHeader);
        // Fills the four bytes left between the end of the data, 24 + 20 = 44, and the entry's
        // length of 48.
        key[44] = 0x49;
        key[46] = 0x49;
        if ((st = sdh.Insert(key, &context, true))) return API_ERR(m_log, st);
        offset += rounded;
    }
    {
        // Readers walk the mirror chunk up to its last cluster: the slack
        // behind the last entry must read as zeros.
        const uint64_t slack = ((end + m_clusterMask) & ~uint64_t{m_clusterMask}) - end;
        if (slack && (st = sds->ReadWriteClusters(&end, nullptr, slack, true))) return API_ERR(m_log, st);
    }
    // The stream's attribute goes back into the record first, then both indexes. The record was
    // written to disk before this method ran, so it has to be written again at the end.
    if ((st = sds->Save(r))) return API_ERR(m_log, st);
    if ((st = sii.Flush()) || (st = sdh.Flush())) return API_ERR(m_log, st);
    return r->Flush(nullptr, 0);
}

api::status_t CNtfsFormat::WriteObjId() {
    CFileRecord* r = GetSystemRecord(25);
    CFileRecord* volume = GetSystemRecord(3);
    if (!r || !volume) return API_ERR(m_log, api::ERR_INCONSISTENT);
    CNtfsIndex o(m_memMgr, this, CollateUlongs, 16);
    api::status_t st = o.Load(r, kO, 2);
    if (st) return API_ERR(m_log, st);
    // The key is the object id at byte 16, and the data starts at byte 32 with the reference to
    // $Volume. The other 48 bytes of the data stay zero.
    uint8_t entry[kObjIdEntry] = {};
    NtfsPut16(entry + 0, 32);
    NtfsPut16(entry + 2, 56);
    NtfsPut16(entry + 8, kObjIdEntry);
    NtfsPut16(entry + 10, 16);
    std::memcpy(entry + 16, m_objectId, 16);
    NtfsPut64(entry + 32, Reference(volume));
    const NtfsCollation context = o.Context(false);
    if ((st = o.Insert(entry, &context, true)) || (st = o.Flush())) return API_ERR(m_log, st);
    return r->Flush(nullptr, 0);
}

namespace {

struct BitmapTarget {
    CAttribute* data;
};

// Adapts the callback of NtfsWriteVolumeBitmap to an attribute; context has to be a BitmapTarget
// whose stream is already open.
api::status_t WriteBitmapPiece(void* context, uint64_t offset, const uint8_t* data, uint32_t length) {
    uint64_t done = 0;
    return static_cast<BitmapTarget*>(context)->data->Write(&offset, data, length, &done, true);
}

} // namespace

api::status_t CNtfsFormat::WriteSystemFiles(api::IMessage* sink) {
    if (sink) sink->Print(api::MSG_PRINT_RESULT, "Creating file system structures.");
    api::status_t st;

    // $Boot: the boot sector, the rest of the code and the marker. The
    // buffer stays for the boot sector copy.
    auto* boot = static_cast<uint8_t*>(m_memMgr->Alloc(m_bootBytes, api::MEM_ZERO));
    if (!boot) return API_ERR(m_log, api::ERR_NOMEMORY);
    // The work is in a separate method so that its many early returns all pass through the one
    // Free below.
    st = WriteSystemFilesWith(sink, boot);
    m_memMgr->Free(boot);
    return st;
}

api::status_t CNtfsFormat::WriteSystemFilesWith(api::IMessage* sink, uint8_t* boot) {
    const NtfsFormatGeometry& g = m_geometry;
    api::status_t st;
    MakeBootFile(boot, m_bootImage, g.clusterShift, m_target.bootCode);
    if ((st = WriteData(7, nullptr, 0, boot, m_bootBytes))) return st;

    // The record counts from the $MFT's size; the mirror's attribute.
    CAttribute* mftData = m_mftFile ? m_mftFile->GetDataSlot() : nullptr;
    if (!mftData || mftData->IsResident()) return API_ERR(m_log, api::ERR_INCONSISTENT);
    // The counts come from the space really allocated: 262144 bytes at a shift of 10 are 256
    // records. The loop over the records below relies on them, so this has to come first.
    m_mftRecordsAllocated = m_mftRecordsInUse =
        static_cast<uint32_t>(NtfsGet64(mftData->GetHeader() + NTFS_AH_ALLOCATED_SIZE) >> g.recordShift);
    {
        CFileRecord* mirror = GetSystemRecord(1);
        const uint8_t* h = mirror ? mirror->FindAttribute(nullptr, nullptr, 0x80, nullptr, 0, nullptr, nullptr) : nullptr;
        if (!h || !h[NTFS_AH_NONRESIDENT]) return API_ERR(m_log, api::ERR_INCONSISTENT);
        if (!m_mirrorData) m_mirrorData = NewNtfsAttribute(m_memMgr, this);
        if (!m_mirrorData) return API_ERR(m_log, api::ERR_NOMEMORY);
        if ((st = m_mirrorData->Init(h, mirror, 0)) || (st = m_mirrorData->LoadAllRuns())) return API_ERR(m_log, st);
        // The mirror's run list is now loaded in full, and the attribute is detached from the
        // record it was read from.
        m_mirrorData->SetFileRecord(nullptr);
    }

    if ((st = ResetLogFile(GetSystemRecord(2)))) return API_ERR(m_log, st);

    {
        uint8_t table[NTFS_ATTRDEF_BYTES];
        MakeAttrDef(table, true);
        if ((st = WriteData(4, nullptr, 0, table, sizeof(table)))) return st;
    }

    // $UpCase; the volume keeps the table for the name collation of the entries.
    if (sink) sink->Print(api::MSG_PRINT_RESULT, "%s", NtfsUpcaseMessage(m_target.upcaseFlavour));
    // Two buffers are needed: the table that stays in m_upcase and the image of the $UpCase file,
    // which is freed once written. The table has to be ready before InsertDirectoryEntries sorts
    // names.
    if (!m_upcase) m_upcase = static_cast<uint16_t*>(m_memMgr->Alloc(NTFS_UPCASE_BYTES, 0));
    if (!m_upcase) return API_ERR(m_log, api::ERR_NOMEMORY);
    {
        auto* file = static_cast<uint16_t*>(m_memMgr->Alloc(NTFS_UPCASE_BYTES, 0));
        if (!file) return API_ERR(m_log, api::ERR_NOMEMORY);
        NtfsMakeUpcaseFile(m_target.upcaseFlavour, file);
        st = WriteData(10, nullptr, 0, file, NTFS_UPCASE_BYTES);
        m_memMgr->Free(file);
        if (st) return st;
        BuildUpcaseTableByType(m_target.upcaseFlavour, m_upcase);
    }

    if ((st = InsertDirectoryEntries())) return st;

    // Every record: the built ones, the rest empty; $MFT and $MFTMirr last.
    for (uint32_t n = 2; n < m_mftRecordsInUse;) {
        CFileRecord* r = GetSystemRecord(n);
        if (r) {
            r->SetStateFlags(0, NTFS_FR_NAMES_CHANGED);
            if ((st = r->Flush(nullptr, 0))) return API_ERR(m_log, st);
            ++n;
            continue;
        }
        // Gathers neighbouring numbers without a record object into one call. If 12 to 23 have
        // none, n is 12 and end becomes 24, the first number not initialised.
        uint32_t end = n + 1;
        while (end < m_mftRecordsInUse && !GetSystemRecord(end)) ++end;
        if ((st = InitFreeRecords(n, end))) return API_ERR(m_log, st);
        n = end;
    }
    for (uint32_t n : {0u, 1u}) {
        GetSystemRecord(n)->SetStateFlags(0, NTFS_FR_NAMES_CHANGED);
        if ((st = GetSystemRecord(n)->Flush(nullptr, 0))) return API_ERR(m_log, st);
    }

    {
        // Whatever the sector before the boot sector copy held goes.
        uint8_t zeros[NTFS_BOOT_SIZE] = {};
        // The result is ignored on purpose: stale data in this place does not make the new volume
        // unusable.
        const uint64_t at = g.deviceSize - 2 * NTFS_BOOT_SIZE;
        (void)ReadWrite(&at, sizeof(zeros), zeros, NTFS_IO_WRITE);
    }
    if ((st = UpdateBootSector())) return API_ERR(m_log, st);
    if (g.sectorSize > NTFS_BOOT_SIZE) {
        // The copy is a whole sector as readers compare it: the rest of the
        // first sector of $Boot follows the boot sector there.
        const uint64_t at = BackupBootOffset() + NTFS_BOOT_SIZE;
        // With 4096-byte sectors this writes the remaining 3584 bytes. They come from the buffer
        // that WriteSystemFiles keeps alive until this method returns.
        if ((st = ReadWrite(&at, g.sectorSize - NTFS_BOOT_SIZE, boot + NTFS_BOOT_SIZE, NTFS_IO_WRITE)))
            return API_ERR(m_log, st);
    }

    if ((st = WriteSecure())) return st;
    if ((st = WriteObjId())) return st;

    // The record bitmap, then the mirror of the first records.
    {
        CAttribute* bitmap = nullptr;
        if (m_mftFile->OpenAttribute(&bitmap, 0xB0, nullptr, 0, nullptr, false) != api::OK || bitmap->IsResident())
            return API_ERR(m_log, api::ERR_INCONSISTENT);
        auto* bits = static_cast<uint8_t*>(m_memMgr->Alloc(m_mftBitmapBytes, api::MEM_ZERO));
        if (!bits) return API_ERR(m_log, api::ERR_NOMEMORY);
        // The bit count rounded up to bytes, so 256 records need 32. The buffer may be larger; it
        // was zeroed, and the bytes past the record count are written as zeros.
        const uint64_t used = (m_mftBitmap->GetUsedCount() + m_mftBitmap->GetFreeCount() + 7) / 8;
        st = m_mftBitmap->GetBits(bits, 0, used < m_mftBitmapBytes ? used : m_mftBitmapBytes);
        const uint64_t offset = 0;
        uint64_t done = 0;
        if (st == api::OK) st = bitmap->Write(&offset, bits, m_mftBitmapBytes, &done, true);
        m_memMgr->Free(bits);
        if (st) return API_ERR(m_log, st);
    }
    // Set by hand so that UpdateMftMirror sees work to do. It has to follow the last change to the
    // first records, or the mirror would hold an older state.
    m_state |= NTFS_STATE_MIRROR_STALE;
    if ((st = UpdateMftMirror())) return API_ERR(m_log, st);

    // The cluster bitmap, in pieces with progress.
    {
        CFileRecord* r = GetSystemRecord(6);
        BitmapTarget target{};
        if (!r || r->OpenAttribute(&target.data, 0x80, nullptr, 0, nullptr, false) != api::OK ||
            target.data->IsResident())
            return API_ERR(m_log, api::ERR_INCONSISTENT);
        // Comes after every step that may allocate clusters; a cluster taken later would still be
        // shown as free on disk.
        if ((st = NtfsWriteVolumeBitmap(m_clusterBitmap, m_memMgr, sink, m_log, WriteBitmapPiece, &target)))
            return st;
    }
    // Data held back by the device has to be out before the summary reports success.
    if ((st = m_device->Flush())) return API_ERR(m_log, st);
    NtfsPrintFormatSummary(sink, g, m_serial, m_clusterBitmap->GetFreeCount());
    return api::OK;
}

api::status_t FormatNtfs(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IStringManager* sm,
                         api::ITime* time, api::IMessage* sink, api::ILog* log, uint16_t sectorSize,
                         uint32_t clusterSize, uint8_t labelEncoding, const void* label, uint64_t labelLength,
                         const FsBadArea* badAreas, const void* formatOptions) {
    if (!mm || !device) return API_ERR(log, api::ERR_INVALIDARG);
    const auto* options = static_cast<const NtfsFormatOptions*>(formatOptions);
    CUStr name(mm);
    // The label and the compression option are checked before the device is used, so a refusal
    // here leaves the old contents untouched.
    if (api::status_t st = NtfsPrepareLabel(sm, sink, log, labelEncoding, label, labelLength, &name)) return st;
    if (api::status_t st = NtfsCheckCompression(options, clusterSize, sink, log)) return st;
    CNtfsFormat* format = CFileSystem::New<CNtfsFormat>(mm, sm, time, log);
    if (!format) return API_ERR(log, api::ERR_NOMEMORY);
    api::status_t st = format->Prepare(device, sectorSize, clusterSize, options);
    // An empty label is passed as null, which CreateVolume turns into an empty volume name.
    if (st == api::OK)
        st = format->CreateSystemFiles(256, name.GetLength() ? name.GetBuffer() : nullptr, name.GetLength(), options, badAreas);
    if (st == api::OK) st = format->WriteSystemFiles(sink);
    if (st) st = API_ERR(log, st);
    // Reached after success and failure alike, since the steps above only record their status
    // instead of returning.
    format->Destroy();
    return st;
}

} // namespace VORN
