/*
 * Opens, creates and relinks VMDK disks, either from a text descriptor that names its extent files
 * or from a sparse file carrying its own descriptor. Opening parses the descriptor into a record,
 * builds one extent object per entry and hands both to the disk as its last act; creating goes the
 * other way, from parameters to record to files to written descriptor. Later queries read the
 * record, and follow the parent chain where a child omits a value. A null m_descFile means the
 * descriptor sits inside the first extent. Sparse extents share one pair of grain buffers owned by
 * the disk.
 */
#include "vmdk/vmdkdisk.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"

namespace diraduru {

namespace {

constexpr uint32_t kStreamBuffer = 260;

// Guards the casts to ImExtentVmdk: open and create build that class for entries of this type,
// while flat and vmfs entries become ImExtentFlat.
bool IsSparseType(uint32_t type) { return type == VMDK_EXT_SPARSE; }

// Rounds up without forming a + b - 1, which could wrap for a large a. 1000 bytes in 512-byte
// sectors give 1 + 1 = 2. b must not be zero.
uint64_t CeilDiv64(uint64_t a, uint64_t b) { return a / b + (a % b ? 1 : 0); }

} // namespace

ImDiskVmdk::~ImDiskVmdk() { FreeState(); }

// Releases the record and the grain buffers and resets the pointers, so a second call finds
// nothing left to free. The extents hold the same buffer pointers through SetBuffers and must not
// do I/O after this. m_descFile is left to CloseInternal.
void ImDiskVmdk::FreeState() {
    m_parser.FreeRecord(m_record, m_recordExtents);
    m_record = nullptr;
    m_recordExtents = 0;
    if (m_grainBuf) m_mm->Free(m_grainBuf);
    if (m_compBuf) m_mm->Free(m_compBuf);
    m_grainBuf = m_compBuf = nullptr;
}

// Picks heads and sectors per track from the adapter, then divides to get the cylinders; the
// remainder is dropped, so the product can be smaller than the disk. With adapter 0 or 1 a
// cylinder is 16 * 63 = 1008 sectors, and 0xFBFFFF is the last count that still gives 16383, so
// larger disks are held at that value.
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
    // 0x200800 sectors is 1025 cylinders of 64 * 32; from there on the heads double and a cylinder
    // is 128 * 32 = 4096 sectors.
    if (n >= 0x200800) {
        *h = 128;
        *c = n / 4096;
    }
    // Tests the cylinder count left by the steps above. 4194304 sectors give 1024 cylinders of
    // 4096, so the layout becomes 255 heads and 63 sectors, 16065 per cylinder, and 261 cylinders.
    if (*c >= 1024) {
        *s = 63;
        *h = 255;
        *c = n / 16065;
    }
}

// Takes the largest grain among the sparse extents; zero means there are none and no buffers are
// needed. The second buffer is twice the grain plus one sector: 128 sectors give 65536 and 131584
// bytes. If just one allocation succeeds it stays in its member, and the caller's fail path frees
// it.
api::status_t ImDiskVmdk::AllocGrainBuffers(uint64_t grainSectors) {
    if (grainSectors == 0) return api::OK;
    m_grainBuf = static_cast<uint8_t*>(m_mm->Alloc(grainSectors * 512, 0));
    m_compBuf = static_cast<uint8_t*>(m_mm->Alloc(grainSectors * 1024 + 512, 0));
    if (!m_grainBuf || !m_compBuf) return API_ERR(Log(), api::ERR_NOMEMORY);
    return api::OK;
}

// Reads the first four bytes to choose between a sparse file with an embedded descriptor and a
// plain text descriptor. Everything is gathered in locals, apart from the grain buffers and the
// parent path, and the extents and record move to the members once nothing more can fail.
api::status_t ImDiskVmdk::OpenInternal(IMultiPartFile* file, uint32_t, const char*, uint32_t) {
    api::ILog* log = Log();
    const char* path = file ? file->GetPartPath(0) : nullptr;
    if (!file || !path) return API_ERR(log, api::ERR_INVALIDARG);
    uint64_t size = 0;
    api::status_t st = file->GetSize(&size);
    if (st != api::OK) return API_ERR(log, st);
    // Too short to hold the magic, so it is reported as another format and not logged as an error.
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
        // The sparse extent is opened before the descriptor is parsed, because its header tells
        // where the descriptor lies. The same object later becomes extent 0 and is not opened
        // twice.
        first = ImBase::Make<ImExtentVmdk>(m_mm, log, this);
        if (!first) return API_ERR(log, api::ERR_NOMEMORY);
        VmdkSparseHeader h;
        st = first->OpenSparse(file, size, 0, &h);
        if (st != api::OK) {
            first->Destroy();
            return API_ERR(log, st);
        }
        // Offset and size are in sectors. The offset is compared with the file size first, so the
        // subtraction that follows cannot wrap; with the size then bounded too, the products by
        // 512 stay within the file.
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
    // A sparse header identifies the format by itself; a text file has just its extension to show,
    // and the parser is told which case holds.
    const bool named = embedded || (ext && ImStrEqual(ext, "vmdk"));

    ImExtent** extents = nullptr;
    uint32_t made = 0;
    VmdkDescriptor* rec = nullptr;
    uint32_t count = 0;
    // Undoes a partial open. Extent 0 of an embedded disk sits on the caller's file, so it gets
    // false where the others get true. Until it is placed in the array, first is not covered by
    // the loop and is destroyed separately. Extents are closed before the grain buffers they point
    // to are freed.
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
    // A text file that does not parse is probably not a VMDK descriptor, so its error becomes
    // ERR_UNSUPPORTED. After a sparse header has matched, the parser's own error is kept.
    if (st != api::OK) return fail(embedded ? st : api::ERR_UNSUPPORTED);
    if (!rec || count == 0) return fail(embedded ? ERR_IMAGE_INVALID : api::ERR_UNSUPPORTED);
    if (!(rec->present & VMDK_HAS_PARENT_CID)) return fail(ERR_IMAGE_INVALID);

    extents = static_cast<ImExtent**>(m_mm->Alloc(sizeof(ImExtent*) * count, 0));
    if (!extents) return fail(api::ERR_NOMEMORY);
    // Cleared so that a slot not yet filled reads as null.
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
        // Until the extent is stored in the array, the fail path knows neither it nor its file, so
        // each branch below releases both itself.
        if (e.type == VMDK_EXT_SPARSE) {
            auto* x = ImBase::Make<ImExtentVmdk>(m_mm, log, this);
            uint64_t esize = 0;
            st = x ? ef->GetSize(&esize) : api::ERR_NOMEMORY;
            // position is the sum of the sizes of the earlier entries, in sectors, so the extent
            // knows where it starts on the disk.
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
            // Sizes come from the descriptor text, so they are checked before being turned into
            // bytes: above ~0 >> 9 sectors the product by 512 would wrap to a small number.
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
    // One pair of buffers serves all sparse extents, so it is sized for the largest grain and can
    // be allocated only after the loop has seen them all. What one extent leaves there can be
    // overwritten by the next.
    st = AllocGrainBuffers(maxGrain);
    if (st != api::OK) return fail(st);
    for (uint32_t i = 0; i < made; ++i)
        if (rec->extents[i].type == VMDK_EXT_SPARSE)
            static_cast<ImExtentVmdk*>(extents[i])->SetBuffers(m_grainBuf, m_compBuf);
    // The hint is stored relative to this disk's own path, so it is resolved against it before
    // being registered. An absent or empty hint means no parent path is added.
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
    // The last step that can fail. It must come before the copy, which writes into m_extents;
    // after it the extents and the record belong to the disk and only the temporary array is
    // freed.
    st = SetExtentCount(count);
    if (st != api::OK) return fail(st);
    for (uint32_t i = 0; i < count; ++i) m_extents[i] = extents[i];
    m_mm->Free(extents);
    m_record = rec;
    m_recordExtents = count;
    // For an embedded descriptor the file already belongs to extent 0. Keeping it here too would
    // make GetFileCount count it twice and CloseInternal close it as a separate file.
    m_descFile = embedded ? nullptr : file;
    return api::OK;
}

// Splits a disk of n sectors into equal extents with a shorter or equal last one. Sizes under 4096
// sectors are refused, as are those above 0x400000000 unless the type is dimensionless, and
// single-extent types stop at 0xFF000000. For example, 20000000 sectors of a split type give two
// extents of 8304640 and a last one of 3390720.
api::status_t ImDiskVmdk::ComputeExtentLayout(uint64_t n, uint32_t type, uint64_t* extentSize, uint64_t* lastSize,
                                              uint32_t* count) {
    constexpr uint64_t kBig = 0xFF000000, kSplit = 8304640;
    const bool dimensionless = type == VMDK_DIMENSIONLESS_FLAT || type == VMDK_DIMENSIONLESS_SPARSE;
    const bool single = type == VMDK_MONOLITHIC_SPARSE || type == VMDK_MONOLITHIC_FLAT || type == VMDK_VMFS;
    if ((n > 0x400000000ull && !dimensionless) || n < 4096 || (n > kBig && single)) return api::ERR_INVALIDARG;
    if (single || dimensionless || n <= kSplit) {
        *extentSize = *lastSize = n;
        *count = 1;
        return api::OK;
    }
    // Above kBig the extents take kBig sectors each: 0x200000000 sectors make two full extents and
    // a last one of 33554432.
    uint64_t size = n > kBig ? kBig : kSplit;
    uint64_t c = CeilDiv64(n, size);
    // Up to kBig the number of extents is held at 32 by making them larger. 300000000 sectors
    // would need 37 of the split size, so each becomes 300000000 / 32 = 9375000 sectors.
    if (n <= kBig && c > 32) {
        size = CeilDiv64(n, 32);
        c = CeilDiv64(n, size);
        c = 32;
    }
    *extentSize = size;
    *count = static_cast<uint32_t>(c);
    *lastSize = n - (c - 1) * size;
    return api::OK;
}

// Turns the creation parameters into a record without touching any file. The caller owns the
// result and frees it with the returned count. The cid is flagged as present here, but its value
// is filled in by CreateInternal once the first file exists.
api::status_t ImDiskVmdk::BuildDescriptor(const char* path, ImageDisk* parent, const char* parentPath,
                                          const ImCreateParams* params, uint32_t* countOut,
                                          VmdkDescriptor** out) {
    api::ILog* log = Log();
    const uint8_t* area = params->format;
    // The format area is a plain byte array, so values are copied out rather than read through a
    // cast pointer that might be misaligned.
    auto get = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, area + at, 4);
        return v;
    };
    const uint32_t type = get(vmdkarea::TYPE), present = get(vmdkarea::PRESENT);
    const bool streamBit = get(vmdkarea::STREAM) & 1;
    const uint64_t n = params->sizeInSectors;
    uint64_t size = 0, last = 0;
    uint32_t count = 0;
    api::status_t st = ComputeExtentLayout(n, type, &size, &last, &count);
    if (st != api::OK) return API_ERR(log, st);
    // A stream-optimized disk has to fit one extent, which by the layout rule means at most
    // 8304640 sectors.
    if (type == VMDK_STREAM_OPTIMIZED && count > 1) return API_ERR(log, api::ERR_NOTSUPPORTED);
    VmdkDescriptor* r = m_parser.NewRecord(count);
    if (!r) return API_ERR(log, api::ERR_NOMEMORY);
    auto fail = [&](api::status_t code) {
        m_parser.FreeRecord(r, count);
        return API_ERR(log, code);
    };
    r->present = present | VMDK_HAS_VERSION | VMDK_HAS_CID | VMDK_HAS_PARENT_CID;
    // Geometry flags from the caller are dropped, since the values are computed below when an
    // adapter is given. Without an adapter the record carries no geometry, and GetGeometry looks
    // to the parent.
    r->present &= ~(VMDK_HAS_CYLINDERS | VMDK_HAS_HEADS | VMDK_HAS_SECTORS);
    r->version = 1;
    // All ones stands for no parent. It also stays when the parent is of another format, which has
    // no VMDK cid to record.
    r->parentCid = 0xFFFFFFFF;
    r->createType = type;
    if (parent && parent->GetVendorId() == IM_VENDOR_VMDK) {
        const VmdkDescriptor* pr = static_cast<ImDiskVmdk*>(parent)->Descriptor();
        r->parentCid = pr ? pr->cid : 0;
    }
    if (present & VMDK_HAS_ADAPTER) {
        r->adapterType = get(vmdkarea::ADAPTER);
        uint64_t c = 0;
        Geometry(n, r->adapterType, &c, &r->heads, &r->sectors);
        r->cylinders = static_cast<uint32_t>(c);
        r->present |= VMDK_HAS_CYLINDERS | VMDK_HAS_HEADS | VMDK_HAS_SECTORS;
    }
    if (present & VMDK_HAS_HW_VERSION) r->hwVersion = get(vmdkarea::HW);
    if (present & VMDK_HAS_TOOLS_VERSION) r->toolsVersion = get(vmdkarea::TOOLS);
    if (n > 0xFF000000ull) {
        // Disks this large need hardware version 11.
        if ((present & VMDK_HAS_HW_VERSION) && r->hwVersion >= 1 && r->hwVersion <= 10)
            return fail(api::ERR_INVALIDARG);
        r->hwVersion = 11;
    }
    // A type that sets no suffix keeps its data and descriptor in the one file at the given path;
    // a suffix means separate extent files beside a text descriptor.
    uint32_t extType = VMDK_EXT_SPARSE;
    const char* suffix = nullptr;
    bool numbered = false;
    switch (type) {
    case VMDK_MONOLITHIC_SPARSE: case VMDK_DIMENSIONLESS_SPARSE: case VMDK_STREAM_OPTIMIZED: break;
    case VMDK_VMFS_SPARSE: extType = VMDK_EXT_VMFSSPARSE; suffix = "-delta.vmdk"; break;
    case VMDK_MONOLITHIC_FLAT: case VMDK_DIMENSIONLESS_FLAT: extType = VMDK_EXT_FLAT; suffix = "-flat.vmdk"; break;
    case VMDK_VMFS: extType = VMDK_EXT_VMFS; suffix = "-flat.vmdk"; break;
    case VMDK_TWO_GB_SPARSE: suffix = "-s"; numbered = true; break;
    case VMDK_TWO_GB_FLAT: extType = VMDK_EXT_FLAT; suffix = "-f"; numbered = true; break;
    default: return fail(api::ERR_NOTSUPPORTED);
    }
    const char* name = nullptr;
    const char* ext = nullptr;
    ImSplitPath(path, &name, &ext);
    if (!name) return fail(api::ERR_INVALIDARG);
    const uint32_t nameLen = ImStrLen(name);
    // ext points past the dot, so one more is taken off: for disk.vmdk it lies 5 characters in and
    // the base length is 4.
    const uint32_t baseLen = ext ? static_cast<uint32_t>(ext - name) - 1 : nameLen;
    if (baseLen > 258) return fail(ERR_IMAGE_PATH_LONG);
    const bool embedded = !suffix;
    if (embedded) r->present |= VMDK_EMBEDDED;
    for (uint32_t i = 0; i < count; ++i) {
        VmdkExtentEntry& e = r->extents[i];
        // With bit 0 of the stream field clear, a stream-optimized extent is marked read-only;
        // CreateInternal tests the same bit to choose how the file is laid out.
        e.access = (type == VMDK_STREAM_OPTIMIZED && !streamBit) ? VMDK_RDONLY : VMDK_RW;
        e.type = extType;
        e.size = i + 1 == count ? last : size;
        char buf[300];
        if (embedded) {
            std::memcpy(buf, name, nameLen + 1);
            // The 22 bytes include the terminator. The name goes into the descriptor only:
            // CreateInternal uses the caller's path for the first embedded extent.
            if (type == VMDK_STREAM_OPTIMIZED && !streamBit) std::memcpy(buf, "generated-stream.vmdk", 22);
        } else {
            // The base is at most 258 characters here, so with the longest suffix, -delta.vmdk,
            // and the terminator it takes 270 of the 300 bytes. disk.vmdk becomes disk-flat.vmdk
            // for a flat disk; split types add a number counted from 1.
            std::memcpy(buf, name, baseLen);
            uint32_t k = baseLen;
            std::memcpy(buf + k, suffix, ImStrLen(suffix));
            k += ImStrLen(suffix);
            if (numbered) {
                k += ImFormatNumber(i + 1, buf + k, 8, 3, 10, false);
                std::memcpy(buf + k, ".vmdk", 5);
                k += 5;
            }
            buf[k] = 0;
        }
        e.name = m_parser.CopyText(buf);
        if (!e.name) return fail(api::ERR_NOMEMORY);
    }
    if (parent) {
        // An explicit path wins over the parent's own. The hint is kept relative to the child, so
        // the pair can be moved together.
        const char* pp = parentPath ? parentPath : parent->GetPartPath(0);
        if (!pp) return fail(api::ERR_INVALIDARG);
        const uint32_t len = ImMakeRelativePath(pp, path, nullptr, 0, true, '/');
        r->parentHint = static_cast<char*>(m_mm->Alloc(len + 1, 0));
        if (!r->parentHint) return fail(api::ERR_NOMEMORY);
        ImMakeRelativePath(pp, path, r->parentHint, len + 1, true, '/');
        r->parentHint[len] = 0;
    }
    *countOut = count;
    *out = r;
    return api::OK;
}

// Builds the record, then the extent files, and writes the descriptor last, because it needs the
// cid taken from the first file. Members are set only at the end, apart from the grain buffers,
// which the fail path resets.
api::status_t ImDiskVmdk::CreateInternal(const char* path, uint32_t flags, const char*, uint32_t, ImageDisk* parent,
                                         const char* parentPath, const ImCreateParams* params) {
    api::ILog* log = Log();
    if (!path || !params || params->sizeInSectors == 0) return API_ERR(log, api::ERR_INVALIDARG);
    VmdkDescriptor* rec = nullptr;
    uint32_t count = 0;
    api::status_t st = BuildDescriptor(path, parent, parentPath, params, &count, &rec);
    if (st != api::OK) return API_ERR(log, st);
    uint32_t streamBit = 0;
    std::memcpy(&streamBit, params->format + vmdkarea::STREAM, 4);
    streamBit &= 1;
    const uint32_t text = m_parser.GetTextSize(VMDK_DEFAULT_NEWLINES, count, rec);
    // The text is rounded up to whole sectors for the space set aside in the sparse file: 700
    // bytes take 2 sectors.
    const uint64_t textSectors = CeilDiv64(text, 512);
    const bool embedded = (rec->present & VMDK_EMBEDDED) != 0;
    const uint32_t baseFlags = (flags & 0x2000) ? 0x200000 : 0;
    const bool flatType = rec->createType == VMDK_MONOLITHIC_FLAT || rec->createType == VMDK_VMFS ||
                          rec->createType == VMDK_TWO_GB_FLAT || rec->createType == VMDK_DIMENSIONLESS_FLAT;
    auto* extents = static_cast<ImExtent**>(m_mm->Alloc(sizeof(ImExtent*) * count, 0));
    IMultiPartFile* descFile = nullptr;
    uint32_t made = 0;
    // Removes what has been created so far. The file pointer is fetched before the extent is
    // closed, since the extent may not be usable afterwards; Close(false) leaves the file to be
    // marked for deletion and closed here.
    auto fail = [&](api::status_t code) {
        for (uint32_t i = 0; i < made; ++i) {
            IMultiPartFile* f = extents[i]->GetFile();
            (void)extents[i]->Close(false);
            if (f) {
                f->SetDeleteOnClose(true);
                (void)f->Close();
            }
        }
        if (extents) m_mm->Free(extents);
        if (descFile) {
            descFile->SetDeleteOnClose(true);
            (void)descFile->Close();
        }
        m_parser.FreeRecord(rec, count);
        if (m_grainBuf) m_mm->Free(m_grainBuf);
        if (m_compBuf) m_mm->Free(m_compBuf);
        m_grainBuf = m_compBuf = nullptr;
        return API_ERR(log, code);
    };
    if (!extents) return fail(api::ERR_NOMEMORY);
    uint64_t position = 0, maxGrain = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const VmdkExtentEntry& e = rec->extents[i];
        char* full = nullptr;
        const char* target = path;
        if (!(embedded && i == 0)) {
            const uint32_t len = ImResolvePath(e.name, path, nullptr, 0, true, '/');
            full = static_cast<char*>(m_mm->Alloc(len + 1, 0));
            if (!full) return fail(api::ERR_NOMEMORY);
            ImResolvePath(e.name, path, full, len + 1, true, '/');
            full[len] = 0;
            target = full;
        }
        IMultiPartFile* f = nullptr;
        st = CreateImageFile(m_mm, log, m_services.fileIo, target, baseFlags | (flatType ? 0x100000 : 0), &f);
        if (full) m_mm->Free(full);
        if (st != api::OK) return fail(st);
        // The cid is the low 32 bits of the first time reported for the first file. It must be set
        // before the descriptor is written, and a later VMDK child copies it as its parent cid.
        if (i == 0) {
            uint64_t c = 0, m = 0, a = 0;
            if (f->GetTimes(&c, &m, &a) == api::OK) rec->cid = static_cast<uint32_t>(c);
        }
        ImExtent* x = nullptr;
        if (e.type == VMDK_EXT_FLAT || e.type == VMDK_EXT_VMFS) {
            const uint64_t bytes = e.size * 512;
            auto* flat = ImBase::Make<ImExtentFlat>(m_mm, log, this);
            // The file gets its full size before the flat extent is set up over it, as a flat
            // extent maps disk sectors straight to file offsets.
            st = flat ? f->SetSize(&bytes) : api::ERR_NOMEMORY;
            if (st == api::OK) st = flat->Init(f, 0, bytes, 512, true);
            if (st != api::OK && flat) (void)flat->Close(false);
            x = flat;
        } else if (e.type == VMDK_EXT_SPARSE) {
            auto* sparse = ImBase::Make<ImExtentVmdk>(m_mm, log, this);
            uint64_t fileSize = 0;
            // Room for the descriptor is set aside only in the first file of an embedded disk;
            // other sparse files get zero sectors for it.
            const uint64_t n = embedded && i == 0 ? textSectors : 0;
            if (!sparse) st = api::ERR_NOMEMORY;
            else if (rec->createType == VMDK_STREAM_OPTIMIZED && !streamBit)
                st = ImExtentVmdk::CreateStreamFile(log, f, n, e.size, &fileSize);
            else
                st = ImExtentVmdk::CreateSparseFile(
                    log, f, n, e.size, rec->createType == VMDK_STREAM_OPTIMIZED ? 0x30000u : 0u, &fileSize);
            // The fresh file is opened through the same call as an existing one, so the extent's
            // state comes from what was really written.
            if (st == api::OK) st = sparse->OpenSparse(f, fileSize, position, nullptr);
            if (st != api::OK && sparse) sparse->Destroy();
            if (st == api::OK) maxGrain = std::max<uint64_t>(maxGrain, sparse->GetBlockSectors());
            x = sparse;
        } else {
            st = api::ERR_NOTSUPPORTED;
        }
        // This file is not yet in the array, so the fail path would miss it; it is deleted here.
        if (st != api::OK) {
            f->SetDeleteOnClose(true);
            (void)f->Close();
            return fail(st);
        }
        extents[made++] = x;
        position += e.size;
    }
    // The descriptor: in the first extent's file, or a file of its own.
    IMultiPartFile* target = nullptr;
    uint64_t at = 0;
    if (embedded) {
        target = extents[0]->GetFile();
        // Sector 0 holds the sparse header, and the descriptor follows in the sectors reserved
        // when the file was created.
        at = 512;
    } else {
        st = CreateImageFile(m_mm, log, m_services.fileIo, path, baseFlags, &descFile);
        if (st != api::OK) return fail(st);
        const uint64_t bytes = text;
        st = descFile->SetSize(&bytes);
        if (st != api::OK) return fail(st);
        target = descFile;
    }
    {
        ImFileStream stream(m_mm, log);
        st = stream.Init(target, at, text, kStreamBuffer);
        if (st == api::OK) st = m_parser.Write(&stream, VMDK_DEFAULT_NEWLINES, count, rec);
    }
    if (st != api::OK) return fail(st);
    st = AllocGrainBuffers(maxGrain);
    if (st == api::OK) st = SetExtentCount(count);
    if (st != api::OK) return fail(st);
    for (uint32_t i = 0; i < count; ++i) {
        if (rec->extents[i].type == VMDK_EXT_SPARSE)
            static_cast<ImExtentVmdk*>(extents[i])->SetBuffers(m_grainBuf, m_compBuf);
        m_extents[i] = extents[i];
    }
    m_mm->Free(extents);
    m_record = rec;
    m_recordExtents = count;
    m_descFile = descFile;
    return api::OK;
}

// Rewrites the descriptor with a new parent, or with none when parentPath is null. The change is
// made on a copy of the record that replaces m_record only after the text has been written.
api::status_t ImDiskVmdk::SetParentLink(const char* parentPath, ImageDisk* parent) {
    api::ILog* log = Log();
    if (!m_record) return API_ERR(log, api::ERR_INVALIDARG);
    // Where the descriptor lives and how much room it has there.
    IMultiPartFile* target = m_descFile;
    uint64_t at = 0, room = 0;
    uint32_t newlines = VMDK_DEFAULT_NEWLINES;
    api::status_t st = api::OK;
    if (m_descFile) {
        st = m_descFile->GetSize(&room);
        if (st != api::OK) return API_ERR(log, st);
    } else if (m_recordExtents && ExtentCount() && IsSparseType(m_record->extents[0].type)) {
        auto* x = static_cast<ImExtentVmdk*>(Extent(0));
        const VmdkSparseHeader* h = x->Header();
        if (!h) return API_ERR(log, ERR_IMAGE_INVALID);
        target = x->GetFile();
        // The header gives the place and size of the descriptor in sectors; the text has to fit
        // there, because the extent's other data shares the file.
        at = h->descriptorOffset * 512;
        room = h->descriptorSize * 512;
        newlines = VmdkHeaderNewlines(*h);
    } else {
        return API_ERR(log, ERR_IMAGE_INVALID);
    }
    const char* own = target ? target->GetPartPath(0) : nullptr;
    if (!own) return API_ERR(log, api::ERR_INVALIDARG);
    // A copy of the record with its own names; the old one stays on failure.
    VmdkDescriptor* r = m_parser.NewRecord(m_recordExtents);
    if (!r) return API_ERR(log, api::ERR_NOMEMORY);
    // The struct copy overwrites the extents pointer with that of the old record, so the new array
    // is saved first and put back after. Otherwise both records would free the same array.
    VmdkExtentEntry* entries = r->extents;
    *r = *m_record;
    r->extents = entries;
    // The copied pointer still belongs to the old record; cleared, it cannot be freed through the
    // new one if a later step fails.
    r->parentHint = nullptr;
    uint32_t copied = 0;
    auto fail = [&](api::status_t code) {
        m_parser.FreeRecord(r, copied);
        return API_ERR(log, code);
    };
    // copied counts only entries that own their name. An entry whose name could not be copied is
    // left out of the count given to FreeRecord.
    for (; copied < m_recordExtents; ++copied) {
        entries[copied] = m_record->extents[copied];
        entries[copied].name = m_parser.CopyText(m_record->extents[copied].name);
        if (!entries[copied].name) return fail(api::ERR_NOMEMORY);
    }
    if (parentPath) {
        const uint32_t len = ImMakeRelativePath(parentPath, own, nullptr, 0, true, '/');
        r->parentHint = static_cast<char*>(m_mm->Alloc(len + 1, 0));
        if (!r->parentHint) return fail(api::ERR_NOMEMORY);
        ImMakeRelativePath(parentPath, own, r->parentHint, len + 1, true, '/');
        r->parentHint[len] = 0;
        // The parent cid is updated only when a VMDK parent is passed in; with a path alone the
        // earlier value stays.
        if (parent && parent->GetVendorId() == IM_VENDOR_VMDK) {
            ImDiskInfo info;
            parent->GetInfo(&info);
            std::memcpy(&r->parentCid, info.format + vmdkarea::CID, 4);
            // A child takes adapter and geometry from its parent.
            r->present &= ~(VMDK_HAS_ADAPTER | VMDK_HAS_CYLINDERS | VMDK_HAS_HEADS | VMDK_HAS_SECTORS);
        }
    } else {
        r->parentCid = 0xFFFFFFFF;
        // A child may have left its adapter to the parent, and without one it needs its own.
        // GetCreateParams still finds the inherited value if the old parent is linked at this
        // point; otherwise, or if the value is 0, the adapter becomes 1.
        if (!(r->present & VMDK_HAS_ADAPTER)) {
            uint8_t area[IM_FORMAT_AREA_SIZE];
            GetCreateParams(area, false);
            uint32_t present = 0, adapter = 0;
            std::memcpy(&present, area + vmdkarea::PRESENT, 4);
            std::memcpy(&adapter, area + vmdkarea::ADAPTER, 4);
            r->adapterType = (present & VMDK_HAS_ADAPTER) && adapter ? adapter : 1;
            r->present |= VMDK_HAS_ADAPTER;
        }
        const uint32_t geometry = VMDK_HAS_CYLINDERS | VMDK_HAS_HEADS | VMDK_HAS_SECTORS;
        // Linking to a VMDK parent clears these flags, so a disk that is detached again has its
        // geometry computed anew from its size and adapter.
        if ((r->present & geometry) != geometry) {
            uint64_t c = 0;
            Geometry(GetTotalSectors(), r->adapterType, &c, &r->heads, &r->sectors);
            r->cylinders = static_cast<uint32_t>(c);
            r->present |= geometry;
        }
    }
    const uint32_t text = m_parser.GetTextSize(newlines, copied, r);
    if (m_descFile) {
        const uint64_t size = text;
        st = m_descFile->SetSize(&size);
        if (st != api::OK) return fail(st);
    } else {
        // Checked before anything is erased, so a text that does not fit leaves the stored
        // descriptor as it was: with 2 sectors of room, 1100 bytes are refused.
        if (room < text) return fail(api::ERR_INVALIDARG);
        // The whole area is cleared, not just the new length, so a shorter text is not followed by
        // the tail of the old one.
        st = target->Zero(&at, room);
        if (st != api::OK) return fail(st);
    }
    {
        ImFileStream stream(m_mm, log);
        st = stream.Init(target, at, text, 512);
        if (st == api::OK) st = m_parser.Write(&stream, newlines, copied, r);
    }
    if (st != api::OK) return fail(st);
    m_parser.FreeRecord(m_record, m_recordExtents);
    m_record = r;
    return api::OK;
}

// Closes the text descriptor only if the disk was opened; otherwise the pointer is just dropped.
// It is forgotten even when closing fails, so a second call does not close it again.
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

// One sparse extent whose header has the marker flag makes the whole disk read-only. Looping to
// the smaller of both counts also covers a disk without a record, where m_recordExtents is 0.
bool ImDiskVmdk::IsReadOnlyInternal() {
    for (uint32_t i = 0; i < m_recordExtents && i < ExtentCount(); ++i)
        if (IsSparseType(m_record->extents[i].type)) {
            const VmdkSparseHeader* h = static_cast<ImExtentVmdk*>(Extent(i))->Header();
            if (h && (h->flags & VMDK_FLAG_MARKERS)) return true;
        }
    return false;
}

// True only if no extent is flat and each one has a trailer. A disk without a record or without
// extents also counts as a stream.
bool ImDiskVmdk::IsStreamLayout() {
    if (!m_record) return true;
    for (uint32_t i = 0; i < m_recordExtents && i < ExtentCount(); ++i)
        if (!IsSparseType(m_record->extents[i].type) || !static_cast<ImExtentVmdk*>(Extent(i))->HasTrailer())
            return false;
    return true;
}

// Starts the stream on each sparse extent in order and stops at the first failure, leaving later
// ones unstarted. SaveMetadataInternal ends them in the same order.
api::status_t ImDiskVmdk::LoadMetadataInternal() {
    for (uint32_t i = 0; i < m_recordExtents && i < ExtentCount(); ++i) {
        if (!IsSparseType(m_record->extents[i].type)) continue;
        const api::status_t st = static_cast<ImExtentVmdk*>(Extent(i))->BeginStream();
        if (st != api::OK) return API_ERR(Log(), st);
    }
    return api::OK;
}

api::status_t ImDiskVmdk::SaveMetadataInternal() {
    for (uint32_t i = 0; i < m_recordExtents && i < ExtentCount(); ++i) {
        if (!IsSparseType(m_record->extents[i].type)) continue;
        const api::status_t st = static_cast<ImExtentVmdk*>(Extent(i))->EndStream();
        if (st != api::OK) return API_ERR(Log(), st);
    }
    return api::OK;
}

uint32_t ImDiskVmdk::GetFileCount() { return ExtentCount() + (m_descFile ? 1 : 0); }

// File 0 is the text descriptor if there is one, and the extents follow. With a descriptor and two
// extents, 1 and 2 are the extent files; with an embedded one, 0 is the first extent's file.
IMultiPartFile* ImDiskVmdk::GetFile(uint32_t n) {
    if (m_descFile) {
        if (n == 0) return m_descFile;
        --n;
    }
    ImExtent* e = Extent(n);
    return e ? e->GetFile() : nullptr;
}

// Fills the format area in the layout that BuildDescriptor reads. The area must hold at least 100
// bytes; without a record it is left untouched, not cleared.
void ImDiskVmdk::GetCreateParams(uint8_t* area, bool differencing) {
    if (!area || !m_record) return;
    std::memset(area, 0, vmdkarea::STREAM + 4);
    // Values along the chain of VMDK disks: the first that has them.
    uint32_t adapter = 0, hw = 0, tools = 0, found = 0;
    ImageDisk* d = this;
    // Each value is searched for on its own: a child may supply the hardware version while its
    // parent supplies the adapter. found records what is settled, so a more distant ancestor
    // cannot replace it. The walk ends at the first disk of another format.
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
    // For a new child only the type is passed on, with flat types turned into their sparse
    // counterparts; a two-gigabyte flat parent gets a split sparse child. Adapter and versions are
    // left out, so the child takes them from the chain.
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

// Takes all three values from the nearest disk in the VMDK chain that names an adapter. The
// adapter flag is the test because create and relink set geometry together with it. All stay zero
// if no disk has one.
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

// Form 2 holds a single id and form 1 a list, of which the first is used. Other forms, or a
// missing record, give 16 zero bytes.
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
