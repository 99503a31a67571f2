#include "vmdk/vmdkdisk.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"

namespace diraduru {

namespace {

constexpr uint32_t kStreamBuffer = 260;

bool IsSparseType(uint32_t type) { return type == VMDK_EXT_SPARSE; }

} // namespace

ImDiskVmdk::~ImDiskVmdk() { FreeState(); }

void ImDiskVmdk::FreeState() {
    m_parser.FreeRecord(m_record, m_recordExtents);
    m_record = nullptr;
    m_recordExtents = 0;
    if (m_grainBuf) m_mm->Free(m_grainBuf);
    if (m_compBuf) m_mm->Free(m_compBuf);
    m_grainBuf = m_compBuf = nullptr;
}

void ImDiskVmdk::Geometry(uint64_t sectors, uint32_t adapter, uint64_t* c, uint32_t* h, uint32_t* s) {
    const uint32_t n = static_cast<uint32_t>(sectors);
    if (adapter == 0 || adapter == 1) {
        *s = 63;
        *h = 16;
        *c = n > 0xFBFFFF ? 16383 : n / 1008;
        return;
    }
    *s = 32;
    *h = 64;
    *c = n / 2048;
    if (n >= 0x200800) {
        *h = 128;
        *c = n / 4096;
    }
    if (*c >= 1024) {
        *s = 63;
        *h = 255;
        *c = n / 16065;
    }
}

api::status_t ImDiskVmdk::AllocGrainBuffers(uint64_t grainSectors) {
    if (grainSectors == 0) return api::OK;
    m_grainBuf = static_cast<uint8_t*>(m_mm->Alloc(grainSectors * 512, 0));
    m_compBuf = static_cast<uint8_t*>(m_mm->Alloc(grainSectors * 1024 + 512, 0));
    if (!m_grainBuf || !m_compBuf) return API_ERR(Log(), api::ERR_NOMEMORY);
    return api::OK;
}

api::status_t ImDiskVmdk::OpenInternal(IMultiPartFile* file, uint32_t, const char*, uint32_t) {
    api::ILog* log = Log();
    const char* path = file ? file->GetPartPath(0) : nullptr;
    if (!file || !path) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    api::status_t st = file->GetSize(&size);
    if (st != api::OK) return API_ERR(log, st);
    if (size < 4) return api::ERR_UNSUPPORTED;
    uint32_t magic = 0;
    const uint64_t zero = 0;
    st = file->Read(&zero, &magic, 4);
    if (st != api::OK) return API_ERR(log, st);

    ImExtentVmdk* first = nullptr;
    uint64_t areaOffset = 0, areaLength = size;
    uint32_t newlines = VMDK_DEFAULT_NEWLINES;
    const bool embedded = magic == VMDK_MAGIC;
    if (embedded) {
        first = ImBase::Make<ImExtentVmdk>(m_mm, log, this);
        if (!first) return API_ERR(log, api::ERR_NOMEMORY);
        VmdkSparseHeader h;
        st = first->OpenSparse(file, size, 0, &h);
        if (st != api::OK) {
            first->Destroy();
            return API_ERR(log, st);
        }
        if (h.descriptorOffset == 0 || h.descriptorSize == 0 || h.descriptorOffset > size / 512 ||
            h.descriptorSize > (size / 512 - h.descriptorOffset)) {
            first->Destroy();
            return API_ERR(log, ERR_IMAGE_INVALID);
        }
        areaOffset = h.descriptorOffset * 512;
        areaLength = h.descriptorSize * 512;
        newlines = VmdkHeaderNewlines(h);
    }
    const char* ext = nullptr;
    const char* name = nullptr;
    ImSplitPath(path, &name, &ext);
    const bool named = embedded || (ext && ImStrEqual(ext, "vmdk"));

    ImExtent** extents = nullptr;
    uint32_t made = 0;
    VmdkDescriptor* rec = nullptr;
    uint32_t count = 0;
    auto fail = [&](api::status_t code) {
        for (uint32_t i = 0; i < made; ++i)
            if (extents[i]) (void)extents[i]->Close(!(embedded && i == 0));
        if (extents) m_mm->Free(extents);
        if (made == 0 && first) first->Destroy();
        m_parser.FreeRecord(rec, count);
        if (m_grainBuf) m_mm->Free(m_grainBuf);
        if (m_compBuf) m_mm->Free(m_compBuf);
        m_grainBuf = m_compBuf = nullptr;
        return code == api::ERR_UNSUPPORTED ? code : API_ERR(log, code);
    };

    {
        ImFileStream stream(m_mm, log);
        st = stream.Init(file, areaOffset, areaLength, kStreamBuffer);
        if (st != api::OK) return fail(st);
        st = m_parser.Parse(&stream, newlines, named, &count, &rec);
    }
    if (st != api::OK) return fail(embedded ? st : api::ERR_UNSUPPORTED);
    if (!rec || count == 0) return fail(embedded ? ERR_IMAGE_INVALID : api::ERR_UNSUPPORTED);
    if (!(rec->present & VMDK_HAS_PARENT_CID)) return fail(ERR_IMAGE_INVALID);

    extents = static_cast<ImExtent**>(m_mm->Alloc(sizeof(ImExtent*) * count, 0));
    if (!extents) return fail(api::ERR_NOMEMORY);
    std::memset(extents, 0, sizeof(ImExtent*) * count);
    uint64_t position = 0, maxGrain = 0;
    const uint32_t mode = file->GetMode();
    for (uint32_t i = 0; i < count; ++i) {
        const VmdkExtentEntry& e = rec->extents[i];
        if (i == 0 && embedded) {
            extents[made++] = first;
            maxGrain = std::max<uint64_t>(maxGrain, first->GetBlockSectors());
            position += e.size;
            continue;
        }
        if (e.type != VMDK_EXT_FLAT && e.type != VMDK_EXT_VMFS && e.type != VMDK_EXT_SPARSE)
            return fail(api::ERR_NOTSUPPORTED);
        // Names resolve against the descriptor's folder; absolute ones stay.
        const uint32_t len = ImResolvePath(e.name, path, nullptr, 0, true, '/');
        auto* full = static_cast<char*>(m_mm->Alloc(len + 1, 0));
        if (!full) return fail(api::ERR_NOMEMORY);
        ImResolvePath(e.name, path, full, len + 1, true, '/');
        full[len] = 0;
        IMultiPartFile* ef = nullptr;
        st = OpenImageFile(m_mm, log, m_services.fileIo, full, mode, &ef);
        m_mm->Free(full);
        if (st != api::OK) return fail(st);
        if (e.type == VMDK_EXT_SPARSE) {
            auto* x = ImBase::Make<ImExtentVmdk>(m_mm, log, this);
            uint64_t esize = 0;
            st = x ? ef->GetSize(&esize) : api::ERR_NOMEMORY;
            if (st == api::OK) st = x->OpenSparse(ef, esize, position, nullptr);
            if (st != api::OK) {
                if (x) x->Destroy();
                (void)ef->Close();
                return fail(st);
            }
            maxGrain = std::max<uint64_t>(maxGrain, x->GetBlockSectors());
            extents[made++] = x;
        } else {
            auto* x = ImBase::Make<ImExtentFlat>(m_mm, log, this);
            if (e.size > (~0ull >> 9) || e.offset > (~0ull >> 9)) st = ERR_IMAGE_INVALID;
            else st = x ? x->Init(ef, e.offset * 512, e.size * 512, 512, false) : api::ERR_NOMEMORY;
            if (st != api::OK) {
                if (x) (void)x->Close(false);
                (void)ef->Close();
                return fail(st);
            }
            extents[made++] = x;
        }
        position += e.size;
    }
    st = AllocGrainBuffers(maxGrain);
    if (st != api::OK) return fail(st);
    for (uint32_t i = 0; i < made; ++i)
        if (rec->extents[i].type == VMDK_EXT_SPARSE)
            static_cast<ImExtentVmdk*>(extents[i])->SetBuffers(m_grainBuf, m_compBuf);
    if (rec->parentHint && rec->parentHint[0]) {
        const uint32_t len = ImResolvePath(rec->parentHint, path, nullptr, 0, true, '/');
        auto* full = static_cast<char*>(m_mm->Alloc(len + 1, 0));
        if (!full) return fail(api::ERR_NOMEMORY);
        ImResolvePath(rec->parentHint, path, full, len + 1, true, '/');
        full[len] = 0;
        st = AddParentPath(full);
        m_mm->Free(full);
        if (st != api::OK) return fail(st);
    }
    st = SetExtentCount(count);
    if (st != api::OK) return fail(st);
    for (uint32_t i = 0; i < count; ++i) m_extents[i] = extents[i];
    m_mm->Free(extents);
    m_record = rec;
    m_recordExtents = count;
    m_descFile = embedded ? nullptr : file;
    return api::OK;
}

api::status_t ImDiskVmdk::CreateInternal(const char*, uint32_t, const char*, uint32_t, ImageDisk*, const char*,
                                         const ImCreateParams*) {
    return API_ERR(Log(), api::ERR_NOTSUPPORTED);
}

api::status_t ImDiskVmdk::CloseInternal(bool opened) {
    if (opened && m_descFile) {
        const api::status_t st = m_descFile->Close();
        m_descFile = nullptr;
        if (st != api::OK) return API_ERR(Log(), st);
    }
    m_descFile = nullptr;
    return api::OK;
}

uint64_t ImDiskVmdk::GetExtentSectors(uint32_t index) {
    return m_record && index < m_recordExtents ? m_record->extents[index].size : 0;
}

bool ImDiskVmdk::IsReadOnlyInternal() {
    for (uint32_t i = 0; i < m_recordExtents && i < ExtentCount(); ++i)
        if (IsSparseType(m_record->extents[i].type)) {
            const VmdkSparseHeader* h = static_cast<ImExtentVmdk*>(Extent(i))->Header();
            if (h && (h->flags & VMDK_FLAG_MARKERS)) return true;
        }
    return false;
}

bool ImDiskVmdk::IsStreamLayout() {
    if (!m_record) return true;
    for (uint32_t i = 0; i < m_recordExtents && i < ExtentCount(); ++i)
        if (!IsSparseType(m_record->extents[i].type) || !static_cast<ImExtentVmdk*>(Extent(i))->HasTrailer())
            return false;
    return true;
}

uint32_t ImDiskVmdk::GetFileCount() { return ExtentCount() + (m_descFile ? 1 : 0); }

IMultiPartFile* ImDiskVmdk::GetFile(uint32_t n) {
    if (m_descFile) {
        if (n == 0) return m_descFile;
        --n;
    }
    ImExtent* e = Extent(n);
    return e ? e->GetFile() : nullptr;
}

void ImDiskVmdk::GetCreateParams(uint8_t* area, bool differencing) {
    if (!area || !m_record) return;
    std::memset(area, 0, vmdkarea::STREAM + 4);
    // Values along the chain of VMDK disks: the first that has them.
    uint32_t adapter = 0, hw = 0, tools = 0, found = 0;
    ImageDisk* d = this;
    while (d && d->GetVendorId() == IM_VENDOR_VMDK) {
        const VmdkDescriptor* r = static_cast<ImDiskVmdk*>(d)->Descriptor();
        if (r) {
            if ((r->present & VMDK_HAS_ADAPTER) && !(found & VMDK_HAS_ADAPTER)) adapter = r->adapterType;
            if ((r->present & VMDK_HAS_HW_VERSION) && !(found & VMDK_HAS_HW_VERSION)) hw = r->hwVersion;
            if ((r->present & VMDK_HAS_TOOLS_VERSION) && !(found & VMDK_HAS_TOOLS_VERSION)) tools = r->toolsVersion;
            found |= r->present & (VMDK_HAS_ADAPTER | VMDK_HAS_HW_VERSION | VMDK_HAS_TOOLS_VERSION);
        }
        d = d->GetParent();
    }
    uint32_t present = 0;
    auto put = [&](size_t at, uint32_t v) { std::memcpy(area + at, &v, 4); };
    if (differencing) {
        uint32_t t = m_record->createType;
        if (t == VMDK_DIMENSIONLESS_FLAT) t = VMDK_DIMENSIONLESS_SPARSE;
        else if (t == VMDK_TWO_GB_FLAT) t = VMDK_TWO_GB_SPARSE;
        else if (t == VMDK_MONOLITHIC_FLAT) t = VMDK_MONOLITHIC_SPARSE;
        else if (t == VMDK_VMFS || t == VMDK_VMFS_SPARSE) t = VMDK_VMFS_SPARSE;
        put(vmdkarea::TYPE, t);
        present = VMDK_HAS_CREATE_TYPE;
    } else {
        if (m_record->present & VMDK_HAS_CID) put(vmdkarea::CID, m_record->cid);
        if (found & VMDK_HAS_ADAPTER) put(vmdkarea::ADAPTER, adapter);
        if (m_record->present & VMDK_HAS_CREATE_TYPE) put(vmdkarea::TYPE, m_record->createType);
        if (found & VMDK_HAS_HW_VERSION) put(vmdkarea::HW, hw);
        if (found & VMDK_HAS_TOOLS_VERSION) put(vmdkarea::TOOLS, tools);
        present = (m_record->present & (VMDK_HAS_CID | VMDK_HAS_CREATE_TYPE)) | found;
    }
    put(vmdkarea::PRESENT, present);
    const bool stream = ExtentCount() == 1 && m_recordExtents == 1 && IsSparseType(m_record->extents[0].type) &&
                        static_cast<ImExtentVmdk*>(Extent(0))->HasTrailer();
    put(vmdkarea::STREAM, stream ? 1 : 0);
}

void ImDiskVmdk::GetGeometry(uint64_t* c, uint32_t* h, uint32_t* s) {
    *c = 0;
    *h = *s = 0;
    ImageDisk* d = this;
    while (d && d->GetVendorId() == IM_VENDOR_VMDK) {
        const VmdkDescriptor* r = static_cast<ImDiskVmdk*>(d)->Descriptor();
        if (r && (r->present & VMDK_HAS_ADAPTER)) {
            *c = r->cylinders;
            *h = r->heads;
            *s = r->sectors;
            return;
        }
        d = d->GetParent();
    }
}

void ImDiskVmdk::GetUuid(uint8_t* uuid) {
    if (!uuid) return;
    std::memset(uuid, 0, 16);
    if (!m_record) return;
    if (m_record->uuidForm == 2) std::memcpy(uuid, m_record->uuid, 16);
    else if (m_record->uuidForm == 1) std::memcpy(uuid, m_record->uuids[0], 16);
}

void ImDiskVmdk::DumpHeader() {
    if (Log()) Log()->Print(api::LOG_I, 4, "%-30s%s", "descriptor type:", m_descFile ? "textfile" : "embedded");
    m_parser.Dump(m_record);
}

void ImDiskVmdk::DumpExtent(uint32_t index) {
    if (m_record && index < m_recordExtents) m_parser.DumpExtent(&m_record->extents[index]);
}

} // namespace diraduru
