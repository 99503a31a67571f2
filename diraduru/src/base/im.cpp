// The front door: formats table, disk factory, open by probing and create.
#include "diraduru/im.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "base/impending.h"
#include "yurn/yurndisk.h"
#include "zevd/zevddisk.h"
#include "diraduru/imdisk.h"
#include "diraduru/imutil.h"
#include "flat/flatdisk.h"
#include "hdd/hdddisk.h"
#include "vdi/vdidisk.h"
#include "vhd/vhddisk.h"
#include "vhdx/vhdxdisk.h"
#include "vmdk/vmdkdisk.h"

namespace diraduru {

namespace {

// Adapts the shared CHS rule to the geometry signature of the vendor table. The format area is
// ignored, so the result depends on the size alone.
void StandardGeometry(uint64_t sectors, const uint8_t*, uint64_t* c, uint32_t* h, uint32_t* s) {
    ImComputeChsGeometry(sectors, c, h, s);
}

void HddGeometry(uint64_t sectors, const uint8_t*, uint64_t* c, uint32_t* h, uint32_t* s) {
    ImDiskHdd::PlainGeometry(sectors, c, h, s);
}

// The only geometry here that reads the format area: the VMDK result also depends on the adapter
// value stored there. Without an area, adapter 0 is used.
void VmdkGeometry(uint64_t sectors, const uint8_t* params, uint64_t* c, uint32_t* h, uint32_t* s) {
    uint32_t adapter = 0;
    // Copied bytewise because a byte area promises no alignment for a 32-bit read.
    if (params) std::memcpy(&adapter, params + vmdkarea::ADAPTER, 4);
    ImDiskVmdk::Geometry(sectors, adapter, c, h, s);
}

// Fixed 16 heads and 63 sectors, so a cylinder is 16 * 63 = 1008 sectors. The division rounds
// down: 2097152 sectors give 2080 cylinders, which cover 2096640 and leave 512 sectors outside the
// geometry. Fewer than 1008 sectors give 0 cylinders.
void VdiGeometry(uint64_t sectors, const uint8_t*, uint64_t* c, uint32_t* h, uint32_t* s) {
    *c = sectors / 1008;
    *h = 16;
    *s = 63;
}

void VhdGeometry(uint64_t sectors, const uint8_t*, uint64_t* c, uint32_t* h, uint32_t* s) {
    VhdComputeChsGeometry(sectors, c, h, s);
}

// Linear search for an exact id. Null means the id is unknown, and callers use that as their
// validity check.
const ImVendorRow* Row(uint32_t id) {
    for (const ImVendorRow& r : ImVendorTable)
        if (r.id == id) return &r;
    return nullptr;
}

// The services record with the module log "diraduru" (one reference held).
struct ModuleServices {
    // Copy of the caller's record; only its log is replaced, so the caller's own record is never
    // changed.
    ImInterfaces record;
    explicit ModuleServices(const ImInterfaces* s) : record(*s) {
        // Cleared before the attempt, so that the destructor cannot release the caller's log, on
        // which no reference was taken here.
        record.log = nullptr;
        // A failed module log is not an error: the pointer is reset to null and the work goes on
        // without logging.
        if (s->log && s->log->CreateModuleLog("diraduru", &record.log) != api::OK) record.log = nullptr;
    }
    ~ModuleServices() {
        if (record.log) record.log->Release();
    }
};

} // namespace

// The order matters. OpenVirtualDisk probes from row 1 upwards, so raw must stay in row 0 to be
// left out of probing, and the other rows are tried in the order they stand. Each row holds the
// id, geometry function, flags, size limit and display name.
const ImVendorRow ImVendorTable[IM_VENDOR_ROWS] = {
    {IM_VENDOR_RAW, &StandardGeometry, 0xA000, 0x10000000, "raw image"},
    {IM_VENDOR_VMDK, &VmdkGeometry, 0x1000, 0x400000000, "VMDK image"},
    {IM_VENDOR_VHD, &VhdGeometry, 0x1800, 0xFA000000, "VHD image"},
    {IM_VENDOR_HDD, &HddGeometry, 0xA000, 0x10000000, "HDD image"},
    {IM_VENDOR_VDI, &VdiGeometry, 0x2000, 0xFFFFFFFF, "VDI image"},
    {IM_VENDOR_ZEVD, &StandardGeometry, 0x4000, 0x100000000000, "Velmora ZEVD"},
    {IM_VENDOR_YURN, &StandardGeometry, 0x4000, 0x100000000, "Velmora YURN"},
    {IM_VENDOR_VHDX, &StandardGeometry, 0x1800, 0x2000000000, "Microsoft VHDX"},
};

ImDisk* CreateDiskObject(uint32_t id, const ImInterfaces* services) {
    // Rejecting unknown ids here means nothing is allocated for them. The null result looks the
    // same as a failed allocation, so a caller that must tell them apart checks the id first, as
    // CreateVirtualDisk does.
    if (!services || !services->memoryManager || !Row(id)) return nullptr;
    api::IMemoryManager* mm = services->memoryManager;
    void* p = nullptr;
    switch (id) {
    case IM_VENDOR_RAW:
        // Each case allocates exactly the size of its own class and constructs in place, handing
        // the object the same manager that must later free it. A failed allocation gives null and
        // runs no constructor.
        p = mm->Alloc(sizeof(ImDiskFlat), 0);
        return p ? ::new (p) ImDiskFlat(mm, services) : nullptr;
    case IM_VENDOR_HDD:
        p = mm->Alloc(sizeof(ImDiskHdd), 0);
        return p ? ::new (p) ImDiskHdd(mm, services) : nullptr;
    case IM_VENDOR_VHD:
        p = mm->Alloc(sizeof(ImDiskVhd), 0);
        return p ? ::new (p) ImDiskVhd(mm, services) : nullptr;
    case IM_VENDOR_VDI:
        p = mm->Alloc(sizeof(ImDiskVdi), 0);
        return p ? ::new (p) ImDiskVdi(mm, services) : nullptr;
    case IM_VENDOR_VHDX:
        p = mm->Alloc(sizeof(ImDiskVhdx), 0);
        return p ? ::new (p) ImDiskVhdx(mm, services) : nullptr;
    case IM_VENDOR_VMDK:
        p = mm->Alloc(sizeof(ImDiskVmdk), 0);
        return p ? ::new (p) ImDiskVmdk(mm, services) : nullptr;
    case IM_VENDOR_ZEVD:
        p = mm->Alloc(sizeof(ImDiskZevd), 0);
        return p ? ::new (p) ImDiskZevd(mm, services) : nullptr;
    case IM_VENDOR_YURN:
        p = mm->Alloc(sizeof(ImDiskYurn), 0);
        return p ? ::new (p) ImDiskYurn(mm, services) : nullptr;
    default:
        p = mm->Alloc(sizeof(ImDiskPending), 0);
        return p ? ::new (p) ImDiskPending(mm, services, id) : nullptr;
    }
}

// Translates open flags into a file mode. The base is 0x500 for read-only and 0x300 otherwise, and
// further flags add bits: read-only with 0x2000 gives 0x200500.
uint32_t ImFileModeFromFlags(uint32_t flags) {
    uint32_t mode = (flags & IM_OPEN_READONLY) ? 0x500 : 0x300;
    // Changes only the read-write base, from 0x300 to 0x700; the read-only base 0x500 already
    // contains 0x400.
    if (flags & 0x40) mode |= 0x400;
    if (flags & 0x80) mode |= 0x800;
    if (flags & 0x2000) mode |= 0x200000;
    return mode;
}

api::status_t OpenDiskFile(const ImInterfaces* services, const char* path, uint32_t flags, IMultiPartFile** file) {
    // Without services there is no log either, so this status is returned without a trace.
    if (!services) return api::ERR_INVALIDARG;
    api::ILog* log = services->log;
    if (!path || !file) return API_ERR(log, api::ERR_INVALIDARG);
    uint32_t mode = ImFileModeFromFlags(flags);
    api::status_t st = OpenImageFile(services->memoryManager, log, services->fileIo, path, mode, file);
    // The second attempt is made only on request and after any failure of the first, whatever its
    // status. If it fails too, its status replaces the first one.
    if (st != api::OK && (flags & IM_OPEN_RETRY_RO)) {
        if (log) log->Print(api::LOG_I, 4, "reopen as read-only ...");
        // Clears both access bits and sets only 0x400, so 0x300 becomes 0x500. Other bits, such as
        // 0x800 or 0x200000, carry over to the retry.
        mode = (mode & ~0x600u) | 0x400;
        st = OpenImageFile(services->memoryManager, log, services->fileIo, path, mode, file);
    }
    if (st != api::OK) return API_ERR(log, st);
    return api::OK;
}

namespace {

// One try of a format: 0 with the disk, ERR_UNSUPPORTED to go on, else the end.
api::status_t TryFormat(uint32_t id, const ImInterfaces* services, IMultiPartFile* file, uint32_t flags,
                        const char* password, uint32_t passwordLength, ImageDisk** disk) {
    // Every attempt gets a fresh object, so nothing a rejected format has read can leak into the
    // next attempt.
    ImDisk* d = CreateDiskObject(id, services);
    if (!d) return API_ERR(services->log, api::ERR_NOMEMORY);
    const api::status_t st = d->Open(file, flags, password, passwordLength);
    // On success the caller gets the disk. On failure only the disk object is closed here; the
    // file is left to the caller, which may offer it to another format.
    if (st == api::OK) {
        *disk = d;
        return api::OK;
    }
    (void)d->Close();
    // A format that does not recognise the file is normal while probing, so this status skips the
    // error trace.
    if (st == api::ERR_UNSUPPORTED) return st;
    return API_ERR(services->log, st);
}

} // namespace

// Opens the file once, then offers it to the formats: raw alone if the flag asks for it, otherwise
// the one suggested by the extension, then the rest of the table as far as the mask allows.
api::status_t OpenVirtualDisk(const ImInterfaces* services, uint32_t mask, const char* path, uint32_t flags,
                              const char* password, uint32_t passwordLength, ImageDisk** disk) {
    if (!services) return api::ERR_INVALIDARG;
    if (!path || !disk || !services->memoryManager || !services->fileIo)
        return API_ERR(services->log, api::ERR_INVALIDARG);
    if (services->log)
        services->log->Print(api::LOG_M, 2, "Open virtual disk: %s, mask: 0x%08x, flags: 0x%08x",
                             services->fileIo->GetPathFromConnection(path), mask, flags);
    *disk = nullptr;
    // Lives until the function returns and releases the module log on every path out. It
    // dereferences services, so it must come after the null check.
    ModuleServices module(services);
    const ImInterfaces* s = &module.record;
    api::ILog* log = s->log;

    // A read-only open has nothing to fall back to, so the retry flag is dropped. This runs before
    // the read-write flag cancels read-only, so with all three flags set the file is opened
    // read-write with no read-only retry.
    if (flags & IM_OPEN_READONLY) flags &= ~IM_OPEN_RETRY_RO;
    if (flags & IM_OPEN_READWRITE) flags &= ~IM_OPEN_READONLY;

    IMultiPartFile* file = nullptr;
    api::status_t st = OpenDiskFile(s, path, flags, &file);
    if (st != api::OK) return API_ERR(log, st);

    // Starting value for the probing loop, and also the answer when the mask admits no format at
    // all.
    st = api::ERR_UNSUPPORTED;
    if (flags & IM_OPEN_RAW) {
        st = TryFormat(IM_VENDOR_RAW, s, file, flags, password, passwordLength, disk);
    } else {
        // The extension is only a hint for what to try first, and the mask still applies to it. A
        // misnamed image is still found by the loop below.
        const uint32_t byExtension = GetVendorByExtension(path);
        if (byExtension && byExtension != IM_VENDOR_RAW && (mask & byExtension))
            st = TryFormat(byExtension, s, file, flags, password, passwordLength, disk);
        // Only ERR_UNSUPPORTED keeps the loop going. Success ends it, and so does any other error:
        // a format that recognised the file but failed on it decides the result, and no later
        // format is tried.
        for (uint32_t r = 1; r < IM_VENDOR_ROWS && st == api::ERR_UNSUPPORTED; ++r) {
            const uint32_t id = static_cast<uint32_t>(ImVendorTable[r].id);
            // The format named by the extension has had its turn above, or was excluded by the
            // mask, so it is skipped either way.
            if (id == byExtension || !(mask & id)) continue;
            st = TryFormat(id, s, file, flags, password, passwordLength, disk);
        }
    }
    if (st == api::ERR_UNSUPPORTED && log) log->Print(api::LOG_I, 4, "Unknown virtual disk!");
    // No disk took the file, so it is closed here. After success it stays open for the disk that
    // uses it.
    if (st != api::OK) {
        *disk = nullptr;
        (void)file->Close();
        // An unknown format was already reported in plain words above, so it gets no error trace.
        if (st != api::ERR_UNSUPPORTED) return API_ERR(log, st);
    }
    return st;
}

// Tries exactly one format on a file that is already open, with no mask, extension or flag
// adjustment. On failure the file stays open and remains the caller's to close.
api::status_t OpenDiskAs(const ImInterfaces* services, ImageDisk** disk, uint32_t id, IMultiPartFile* file,
                         uint32_t flags, const char* password, uint32_t passwordLength) {
    if (!services || !disk || !file) return api::ERR_INVALIDARG;
    *disk = nullptr;
    return TryFormat(id, services, file, flags, password, passwordLength, disk);
}

api::status_t CreateVirtualDisk(const ImInterfaces* services, const char* path, const char* password,
                                uint32_t passwordLength, uint32_t id, uint32_t flags, const ImCreateParams* params,
                                ImageDisk* parent, ImageDisk** disk) {
    if (!services || !disk) return api::ERR_INVALIDARG;
    if (!path || !services->memoryManager || !services->fileIo) return API_ERR(services->log, api::ERR_INVALIDARG);
    // The disk is created with this copied record, so its messages go to the module log rather
    // than the caller's.
    ModuleServices module(services);
    const ImInterfaces* s = &module.record;
    api::ILog* log = s->log;
    if (log) {
        log->Print(api::LOG_I, 4, "\n");
        log->Print(api::LOG_M, 2, "Create virtual disk...");
        log->Print(api::LOG_I, 4, "Vendor:       0x%08x", id);
        log->Print(api::LOG_I, 4, "Flags:        0x%08x", flags);
        log->Print(api::LOG_I, 4, "Path:         %s", path);
        if (parent) {
            // The path may be null, and null must not reach a %s.
            const char* pp = parent->GetPartPath(0);
            log->Print(api::LOG_I, 4, "Parent path:  %s", pp ? pp : "");
        } else {
            log->Print(api::LOG_I, 4, "Parameters:");
        }
    }
    *disk = nullptr;
    // Checked before the factory call, whose null result is reported as lack of memory below.
    if (!Row(id)) {
        if (log) log->Print(api::LOG_I, 4, "Unsupported or unknown disk format!");
        return api::ERR_UNSUPPORTED;
    }
    ImDisk* d = CreateDiskObject(id, s);
    if (!d) return API_ERR(log, api::ERR_NOMEMORY);
    const api::status_t st = d->Create(path, flags, password, passwordLength, parent, params);
    if (st != api::OK) {
        // The parent stays the caller's.
        d->SetParent(nullptr);
        (void)d->Close();
        return API_ERR(log, st);
    }
    *disk = d;
    return api::OK;
}

// Answers 0 when there is no path, no dot or no known extension. Only the file name is searched,
// so "/a.vhd/disk" gives 0, and the last dot counts, so "disk.vhd.vmdk" is taken as VMDK.
uint32_t GetVendorByExtension(const char* path) {
    if (!path) return 0;
    const char* name = nullptr;
    ImSplitPath(path, &name, nullptr);
    const char* dot = ImStrRChr(name, '.');
    if (!dot) return 0;
    // Raw has no entry, so this function never suggests it.
    static const struct {
        const char* ext;
        uint32_t id;
    } kExtensions[] = {{"vmdk", IM_VENDOR_VMDK}, {"vhd", IM_VENDOR_VHD},   {"hdd", IM_VENDOR_HDD},
                       {"vdi", IM_VENDOR_VDI},   {"zevd", IM_VENDOR_ZEVD}, {"yurn", IM_VENDOR_YURN},
                       {"vhdx", IM_VENDOR_VHDX}};
    // The whole extension is compared without regard to case, so "vhd" cannot match a ".vhdx" file
    // and the order of the entries does not matter.
    for (const auto& e : kExtensions)
        if (ImStrEqualNoCase(dot + 1, e.ext)) return e.id;
    return 0;
}

// The name is a string constant and must not be freed; an unknown id gives null.
const char* GetVendorName(uint32_t id) {
    const ImVendorRow* r = Row(id);
    return r ? r->name : nullptr;
}

// Either output may be null. An unknown id gives 0 for both, so a zero limit does not mean
// unlimited.
void GetVendorLimits(uint32_t id, uint64_t* flags, uint64_t* limit) {
    const ImVendorRow* r = Row(id);
    if (flags) *flags = r ? static_cast<uint32_t>(r->flags) : 0;
    if (limit) *limit = r ? r->sizeLimit : 0;
}

// For VMDK the limits come from the type in the first four bytes of the format area, not from the
// table row. Type 3 gives a limit of 0xFF000000 and type 5 gives 0x400000000; another type, or no
// parameters, gives 0 for both outputs.
void GetVendorLimitsFor(uint32_t id, const ImCreateParams* params, uint64_t* flags, uint64_t* limit) {
    if (id != IM_VENDOR_VMDK) {
        GetVendorLimits(id, flags, limit);
        return;
    }
    uint64_t f = 0, l = 0;
    if (params) {
        uint32_t type = 0;
        std::memcpy(&type, params->format, 4);
        if (type == 1 || type == 3 || type == 4) {
            f = 0x1000;
            l = 0xFF000000;
        } else if (type == 5 || type == 6) {
            f = 0x1000;
            l = 0x400000000;
        }
    }
    if (flags) *flags = f;
    if (limit) *limit = l;
}

// The size comes from the parameters if given, otherwise from the disk; with neither, the geometry
// is computed for 0 sectors. An unknown id leaves all three results 0.
void GetVendorGeometry(uint32_t id, const ImCreateParams* params, ImageDisk* disk, uint64_t* cylinders,
                       uint32_t* heads, uint32_t* sectorsPerTrack) {
    uint64_t c = 0;
    uint32_t h = 0, s = 0;
    const ImVendorRow* r = Row(id);
    if (r) {
        ImDiskInfo info;
        std::memset(&info, 0, sizeof(info));
        uint64_t sectors = 0;
        // Points into info before it is filled, so after GetInfo the geometry function sees the
        // disk's own format area, and zeros when there is no disk.
        const uint8_t* area = info.format;
        if (params) {
            sectors = params->sizeInSectors;
            area = params->format;
        } else if (disk) {
            disk->GetInfo(&info);
            sectors = info.totalSectors;
        }
        // Writes to locals because the geometry functions store through all three pointers, while
        // callers here may pass null for any of them.
        r->geometry(sectors, area, &c, &h, &s);
    }
    if (cylinders) *cylinders = c;
    if (heads) *heads = h;
    if (sectorsPerTrack) *sectorsPerTrack = s;
}

void DumpCreationInfo(api::IMemoryManager* mm, api::ILog* log, const void*, const ImCreateParams* params) {
    if (!mm || !log || !params) return;
    char digits[32] = {};
    // The formatter writes no terminator, so the length it returns is used as the index for one.
    // One byte is held back for it: 31 characters remain, and a 64-bit decimal needs at most 20.
    digits[ImFormatNumber(params->sizeInSectors, digits, sizeof(digits) - 1, 1, 10, false)] = '\0';
    log->Print(api::LOG_I, 4, "Creation info\n");
    log->Print(api::LOG_I, 4, "  Size:        %s\n", digits);
}

} // namespace diraduru
