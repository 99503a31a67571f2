/*
 * Turns a text of keys and values into an open or newly created virtual disk.
 * OpenOrCreateVirtualDisk parses the text, falls back to a plain path when opening, and calls the
 * image library through a pair of replaceable function pointers. For a new base disk, or a
 * differential disk in another format than its parent, ParseCreateParams first fills a creation
 * record whose layout depends on the vendor chosen from the format key. Opening can also follow a
 * requested number of parents and link them one by one. BuildParentConnectionString derives the
 * text for a parent container from the keys of its child.
 */
#include <algorithm>
#include <cstring>
#include "api/byteorder.h"
#include "api/compress.h"
#include "api/strings.h"
#include "api/trace.h"
#include "core/textutil.h"
#include "diraduru/im.h"
#include "rwmgm/imagerwblock.h"
#include "rwmgm/posixrwblock.h"
#include "rwmgm/rwmgm.h"

namespace rwmgm {

namespace {

// Shared by all calls in the process. Either pointer may be null after SetImageLibrary, and the
// matching operation then returns ERR_UNSUPPORTED.
ImageLibrary g_library{&diraduru::OpenVirtualDisk, &diraduru::CreateVirtualDisk};

struct Word {
    const char* text;
    uint32_t value;
};

bool Equal(api::IStringManager* sm, const char* a, const char* b) {
    return sm->Compare(api::ENC_UTF8, a, b) == 0;
}

// The value of the first word that equals text; false when none does.
template <size_t N>
bool Lookup(api::IStringManager* sm, const char* text, const Word (&words)[N], uint32_t* value) {
    // On a miss the value is left untouched, so a caller can set a default first and ignore the
    // result.
    for (const Word& w : words)
        if (Equal(sm, text, w.text)) {
            *value = w.value;
            return true;
        }
    return false;
}

// The offset counts bytes from the start of the record, not elements of its type, hence the cast.
void Put8(diraduru::ImCreateParams* p, size_t offset, uint8_t v) {
    reinterpret_cast<uint8_t*>(p)[offset] = v;
}

uint8_t Get8(const diraduru::ImCreateParams* p, size_t offset) {
    return reinterpret_cast<const uint8_t*>(p)[offset];
}

// Gives callers no sign of a failed conversion; the variable starts at zero so that it has a
// defined value even if nothing is written to it. The size is the width in bytes of the wanted
// number: callers pass 4 when they store 32 bits and 8 when they store 64.
uint64_t Number(const char* text, uint32_t base, uint32_t size) {
    uint64_t v = 0;
    (void)core::StrToNumber(text, &v, base, size);
    return v;
}

// Returns 0 to 15, or -1 for any other character. Both cases are accepted: 'b' and 'B' give 11.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The numbers go into the creation record as they are, so they must not be renumbered when a word
// is added. The gap between 12 and 19 is part of the mapping.
const Word kVmdkTypes[] = {
    {"monolithicSparse", 1}, {"vmfsSparse", 2}, {"monolithicFlat", 3}, {"vmfs", 4},
    {"twoGbMaxExtentSparse", 5}, {"twoGbMaxExtentFlat", 6}, {"fullDevice", 7}, {"vmfsRaw", 8},
    {"partitionedDevice", 9}, {"vmfsRawDeviceMap", 10}, {"vmfsPassthroughtRawDeviceMap", 11},
    {"streamOptimized", 12}, {"dimensionlessFlat", 19}, {"dimensionlessSparse", 20},
};
const Word kVmdkAdapters[] = {{"ide", 1}, {"buslogic", 2}, {"lsilogic", 3}, {"legacyESX", 4}};
const Word kVhdTypes[] = {{"fixed", 0}, {"dynamic", 1}, {"diff", 2}};
const Word kVhdHosts[] = {{"win", 0x5769326B}, {"mac", 0x4D616320}};
const Word kHddTypes[] = {{"dynamic", 0}, {"plain", 1}};
const Word kVdiTypes[] = {{"dynamic", 0}, {"fixed", 1}, {"undo", 2}, {"diff", 3}};
const Word kFormats[] = {
    {"flat", diraduru::IM_VENDOR_RAW}, {"vmdk", diraduru::IM_VENDOR_VMDK}, {"vhd", diraduru::IM_VENDOR_VHD},
    {"vhdx", diraduru::IM_VENDOR_VHDX}, {"hdd", diraduru::IM_VENDOR_HDD}, {"vdi", diraduru::IM_VENDOR_VDI},
};

} // namespace

const ImageLibrary& DefaultImageLibrary() {
    // Separate from the active library, so SetImageLibrary does not change it and passing this
    // result to SetImageLibrary restores the initial functions.
    static const ImageLibrary library{&diraduru::OpenVirtualDisk, &diraduru::CreateVirtualDisk};
    return library;
}

void SetImageLibrary(const ImageLibrary* library) {
    // The structure is copied, so the argument need not outlive the call. Null clears both
    // pointers; it does not bring the default functions back.
    g_library = library ? *library : ImageLibrary{};
}

// A missing format and an unknown one both give IM_VENDOR_ZEVD with success, so a misspelt format
// is not reported as an error. Only null arguments fail.
api::status_t GetVendorByFormat(api::ILog* log, api::IStringManager* sm, core::IArgList* keys, uint32_t* vendorId) {
    if (!sm || !keys || !vendorId) return api::ERR_INVALIDARG;
    const char* format = keys->GetValue("format");
    if (!format) {
        *vendorId = diraduru::IM_VENDOR_ZEVD;
        if (log) log->Print(api::LOG_I, 4, "Disk vendor: default (0x%08x)", *vendorId);
        return api::OK;
    }
    if (!Lookup(sm, format, kFormats, vendorId)) *vendorId = diraduru::IM_VENDOR_ZEVD;
    if (log) log->Print(api::LOG_I, 4, "Disk vendor: %s (0x%08x)", format, *vendorId);
    return api::OK;
}

api::status_t ParseCreateParams(api::IMemoryManager* mm, api::ILog* log, api::IStringManager* sm,
                                core::IArgList* keys, uint32_t* vendorId, diraduru::ImCreateParams* params,
                                bool sizeRequired) {
    if (!mm || !sm || !keys || !vendorId || !params) return API_ERR(log, api::ERR_INVALIDARG);
    namespace cp = diraduru::cp;
    // All values are collected in this local record and copied out at the very end, so any error
    // return leaves the caller's params and vendor id unchanged.
    diraduru::ImCreateParams rec;
    // Fields whose key is absent stay zero unless a vendor branch below gives them another
    // default.
    std::memset(&rec, 0, sizeof(rec));
    auto note = [&](const char* fmt, const char* value) {
        if (log) log->Print(api::LOG_I, 4, fmt, value);
    };

    uint32_t sectorSize = 512;
    if (const char* v = keys->GetValue("sector_size")) {
        note("Disk sector size: %s", v);
        sectorSize = static_cast<uint32_t>(Number(v, 10, 4));
        // A sector size of 0 would divide by zero below.
        if (sectorSize == 0) return API_ERR(log, api::ERR_INVALIDARG);
    }

    const char* sizeText = keys->GetValue("size");
    const char* bytesText = keys->GetValue("size_in_bytes");
    if (sizeText && bytesText)
        return API_ERR_FMT(log, api::ERR_INVALIDARG, "Keys 'size' and 'size_in_bytes' can not be used together.");
    if (!sizeText && !bytesText && sizeRequired)
        return API_ERR_FMT(log, api::ERR_INVALIDARG,
                           "Cannot find the key 'size' or 'size_in_bytes' in ConnectionString.");
    if (sizeText) {
        note("Disk size: %s sectors.", sizeText);
        // The size is already in sectors and is stored as given. With a sector size of 4096, a
        // size of 100 stands for 409600 bytes.
        rec.sizeInSectors = Number(sizeText, 10, 8);
    } else if (bytesText) {
        note("Disk size: %s bytes.", bytesText);
        const uint64_t bytes = Number(bytesText, 10, 8);
        // A byte size must fill whole sectors. With 512-byte sectors, 1048576 bytes become 2048
        // sectors, while 1000 bytes leave a remainder of 488 and are refused.
        if (bytes % sectorSize != 0)
            return API_ERR_FMT(log, api::ERR_INVALIDARG, "Incorrect container size: %s bytes. Sector size: %u bytes.",
                               bytesText, sectorSize);
        rec.sizeInSectors = bytes / sectorSize;
    }

    // Only the VHDX branch uses this. Any word other than "all" counts as if the key were absent.
    bool allocateAll = false;
    if (const char* v = keys->GetValue("allocation_policy")) {
        note("Allocation policy: %s", v);
        allocateAll = Equal(sm, v, "all");
    }

    uint32_t id = 0;
    api::status_t st = GetVendorByFormat(log, sm, keys, &id);
    if (st != api::OK) return st;
    // Only the ZEVD and VHDX branches store the sector size in the record, so another size is
    // refused for the other vendors. An unknown format has become ZEVD by now and passes.
    if (sectorSize != 512 && id != diraduru::IM_VENDOR_ZEVD && id != diraduru::IM_VENDOR_VHDX)
        return API_ERR(log, api::ERR_INVALIDARG);

    uint32_t word = 0;
    // Within a branch the defaults are written first and the keys override them. A word that its
    // table does not hold is logged but leaves the default in place, without an error.
    switch (id) {
    case diraduru::IM_VENDOR_VMDK: {
        api::PutLe32(&rec, cp::VMDK_TYPE, 1);
        api::PutLe32(&rec, cp::VMDK_ADAPTER, 1);
        Put8(&rec, cp::VMDK_CONST24, 24);
        if (const char* v = keys->GetValue("vmdk:adapter")) {
            note("VMDK adapter: %s", v);
            if (Lookup(sm, v, kVmdkAdapters, &word)) api::PutLe32(&rec, cp::VMDK_ADAPTER, word);
        }
        if (const char* v = keys->GetValue("vmdk:type")) {
            note("VMDK type: %s", v);
            if (Lookup(sm, v, kVmdkTypes, &word)) {
                api::PutLe32(&rec, cp::VMDK_TYPE, word);
                // This type needs a flag bit besides its number. The byte is read back first so
                // that its other bits survive.
                if (word == diraduru::IM_VMDK_STREAM_OPTIMIZED)
                    Put8(&rec, cp::VMDK_STREAM_FLAGS, Get8(&rec, cp::VMDK_STREAM_FLAGS) | 1);
            }
        }
        if (const char* v = keys->GetValue("vmdk:hw")) {
            note("VMWare hardware version: %s", v);
            api::PutLe32(&rec, cp::VMDK_HW, static_cast<uint32_t>(Number(v, 10, 4)));
            // Bit 0 marks that a hardware version was given and bit 1, set below, does the same
            // for the tools version. With both keys the byte ends up as 3, and a version of 0 can
            // be told from an absent one.
            Put8(&rec, cp::VMDK_VERSION_FLAGS, Get8(&rec, cp::VMDK_VERSION_FLAGS) | 1);
        }
        if (const char* v = keys->GetValue("vmdk:tools")) {
            note("VMWare tools version: %s", v);
            api::PutLe32(&rec, cp::VMDK_TOOLS, static_cast<uint32_t>(Number(v, 10, 4)));
            Put8(&rec, cp::VMDK_VERSION_FLAGS, Get8(&rec, cp::VMDK_VERSION_FLAGS) | 2);
        }
        break;
    }
    case diraduru::IM_VENDOR_VHD: {
        api::PutLe32(&rec, cp::VHD_TYPE, 1);
        api::PutLe32(&rec, cp::VHD_APP, 0x77737620);
        api::PutLe32(&rec, cp::VHD_HOST, 0x5769326B);
        if (const char* v = keys->GetValue("vhd:type")) {
            note("VHD type: %s", v);
            if (Lookup(sm, v, kVhdTypes, &word)) api::PutLe32(&rec, cp::VHD_TYPE, word);
        }
        if (const char* v = keys->GetValue("vhd:unique_id")) {
            note("Unique id: %s", v);
            // Byte i is the hexadecimal pair at characters 2i and 2i+1; a text
            // of fewer than 32 hexadecimal digits leaves the id zero.
            uint8_t uid[16];
            // Characters after the first 32 are ignored. A GUID written with dashes is long enough
            // but fails at its first dash, so the id stays zero. The bytes are gathered in a
            // separate array so that a bad digit halfway leaves no partial id in the record.
            bool ok = std::strlen(v) >= 32;
            for (size_t i = 0; ok && i < 16; ++i) {
                const int hi = HexDigit(v[2 * i]), lo = HexDigit(v[2 * i + 1]);
                if (hi < 0 || lo < 0) ok = false;
                else uid[i] = static_cast<uint8_t>(hi << 4 | lo);
            }
            if (ok) std::memcpy(reinterpret_cast<uint8_t*>(&rec) + cp::VHD_UNIQUE_ID, uid, sizeof(uid));
        }
        if (const char* v = keys->GetValue("vhd:app")) {
            note("Creator application: %s", v);
            // Read as hexadecimal, unlike the VMDK version keys: "10" means 16 here and 10 there.
            api::PutLe32(&rec, cp::VHD_APP, static_cast<uint32_t>(Number(v, 16, 4)));
        }
        if (const char* v = keys->GetValue("vhd:ver")) {
            note("Creator application version: %s", v);
            api::PutLe32(&rec, cp::VHD_VERSION, static_cast<uint32_t>(Number(v, 16, 4)));
        }
        if (const char* v = keys->GetValue("vhd:os")) {
            note("Creator OS: %s", v);
            if (Lookup(sm, v, kVhdHosts, &word)) api::PutLe32(&rec, cp::VHD_HOST, word);
        }
        break;
    }
    case diraduru::IM_VENDOR_HDD:
        if (const char* v = keys->GetValue("hdd:type")) {
            note("HDD type: %s", v);
            if (Lookup(sm, v, kHddTypes, &word)) api::PutLe32(&rec, cp::HDD_TYPE, word);
        }
        break;
    case diraduru::IM_VENDOR_VDI:
        api::PutLe32(&rec, cp::VDI_ONE, 1);
        if (const char* v = keys->GetValue("vdi:type")) {
            note("VDI type: %s", v);
            if (Lookup(sm, v, kVdiTypes, &word)) api::PutLe32(&rec, cp::VDI_TYPE, word);
        }
        break;
    case diraduru::IM_VENDOR_ZEVD: {
        api::PutLe64(&rec, cp::ZEVD_MAXPART, 0xFFFFFFFFull);
        api::PutLe32(&rec, cp::ZEVD_SECTOR_SIZE, sectorSize);
        if (const char* v = keys->GetValue("zevd:maxpart")) {
            note("ZEVD MaxPartSize: %s", v);
            // Hexadecimal as well, and the only ZEVD key read as a 64-bit number: "1000" gives
            // 4096.
            api::PutLe64(&rec, cp::ZEVD_MAXPART, Number(v, 16, 8));
        }
        if (const char* v = keys->GetValue("zevd:blocksize")) {
            note("ZEVD BlockSize: %s", v);
            api::PutLe32(&rec, cp::ZEVD_BLOCK_SIZE, static_cast<uint32_t>(Number(v, 16, 4)));
        }
        if (const char* v = keys->GetValue("zevd:label")) {
            note("ZEVD Label: %s", v);
            // A longer label is cut to the field size without an error. After a shorter one, the
            // rest of the field keeps the zeros of the cleared record.
            const size_t n = std::min<size_t>(std::strlen(v), cp::ZEVD_LABEL_SIZE);
            std::memcpy(reinterpret_cast<uint8_t*>(&rec) + cp::ZEVD_LABEL, v, n);
        }
        if (const char* v = keys->GetValue("zevd:compress")) {
            note("ZEVD Compress: %s", v);
            api::PutLe32(&rec, cp::ZEVD_COMPRESS, static_cast<uint32_t>(Number(v, 16, 4)));
        }
        if (const char* v = keys->GetValue("zevd:clevel")) {
            note("ZEVD CLevel: %s", v);
            api::PutLe32(&rec, cp::ZEVD_CLEVEL, static_cast<uint32_t>(Number(v, 16, 4)));
        }
        if (const char* v = keys->GetValue("zevd:crypt")) {
            note("ZEVD Crypt: %s", v);
            // Bit 16 is set whenever the key is present, whatever its number: "2" is stored as
            // 0x10002. Without the key the field stays zero.
            api::PutLe32(&rec, cp::ZEVD_CIPHER, static_cast<uint32_t>(Number(v, 16, 4)) | 0x10000);
        }
        if (const char* v = keys->GetValue("zevd:flags")) {
            note("ZEVD Flags: %s", v);
            api::PutLe32(&rec, cp::ZEVD_FLAGS, static_cast<uint32_t>(Number(v, 16, 4)));
        }
        break;
    }
    case diraduru::IM_VENDOR_VHDX: {
        // The allocation policy "all" selects type 1; otherwise the type is 2.
        api::PutLe32(&rec, cp::VHDX_TYPE, allocateAll ? 1 : 2);
        api::PutLe32(&rec, cp::VHDX_SECTOR_SIZE, sectorSize);
        api::PutLe32(&rec, cp::VHDX_SECTOR_SIZE2, sectorSize);
        if (const char* v = keys->GetValue("vhdx:page83")) {
            note("pPage83: %s", v);
            // Starts as all zeros, and the result of the conversion is dropped, so a malformed
            // text does not stop the creation.
            api::Guid g{};
            (void)core::StrToGuid(mm, v, &g);
            std::memcpy(reinterpret_cast<uint8_t*>(&rec) + cp::VHDX_PAGE83, &g, sizeof(g));
        }
        break;
    }
    default: // raw images use only the size
        break;
    }

    std::memcpy(params, &rec, sizeof(rec));
    *vendorId = id;
    return api::OK;
}

// Meant for two passes: with a null buffer it only adds up the length, with a buffer it also
// writes the text. The returned length leaves out the closing zero, so the buffer needs one byte
// more.
uint64_t BuildParentConnectionString(api::IDeviceRWBlock*, core::IArgList* keys, char* buffer) {
    uint64_t n = 0;
    if (!keys) {
        if (buffer) buffer[0] = '\0';
        return 0;
    }
    const char* key = nullptr;
    const char* value = nullptr;
    for (uint32_t i = 0; keys->GetPair(i, &key, &value); ++i) {
        // These keys describe the child. The others, such as a password, are carried over, and the
        // parent's container is appended as the new path: path=a, parent_container=b, password=p
        // becomes password=p, path=b.
        if (!std::strcmp(key, "parent_container") || !std::strcmp(key, "path") || !std::strcmp(key, "format"))
            continue;
        n += core::AppendKeyValue(key, value, buffer ? buffer + n : nullptr);
    }
    n += core::AppendKeyValue("path", keys->GetValue("parent_container"), buffer ? buffer + n : nullptr);
    if (buffer) buffer[n] = '\0';
    return n;
}

// Writes the result only on success. The parent argument matters only with OPEN_CREATE; an open
// finds parents by itself.
api::status_t OpenOrCreateVirtualDisk(api::IInterface* registry, const char* text, diraduru::ImageDisk* parent,
                                      uint32_t openFlags, diraduru::ImageDisk** out) {
    if (!registry || !out) return api::ERR_INVALIDARG;
    auto* log = static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG));
    auto* mm = static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER));
    auto* sm = static_cast<api::IStringManager*>(registry->GetInterface(api::IID_STRING_MANAGER));
    auto* io = static_cast<api::IFileIo*>(registry->GetInterface(api::IID_FILE_IO));
    auto* compress = static_cast<api::ICompressFactory*>(registry->GetInterface(api::IID_COMPRESS_FACTORY));
    auto* cipher = static_cast<api::ICipherFactory*>(registry->GetInterface(api::IID_CIPHER_FACTORY));
    // These three are required. The log, compression and cipher interfaces may be null here and
    // are handed on as they are.
    if (!mm || !sm || !io) return API_ERR(log, api::ERR_INVALIDARG);

    const bool create = (openFlags & OPEN_CREATE) != 0;
    const bool emptyText = !text || !*text;
    core::IArgList* keys = nullptr;
    const char* path = nullptr;
    const char* password = nullptr;
    const char* format = nullptr;
    api::status_t st = core::CreateArgList(log, mm, text, &keys);
    if (st != api::OK) {
        // When opening, a text that cannot be parsed is taken as a path. Creation has no such
        // fallback, because it takes its settings from keys.
        if (create || emptyText) return st;
        keys = nullptr;
        path = text; // a plain path
    } else {
        path = keys->GetValue("path");
        if (path && log) log->Print(api::LOG_I, 4, "Disk path: %s", path);
        password = keys->GetValue("password");
        format = keys->GetValue("format");
        if (!path) {
            keys->Release();
            if (create || emptyText)
                return API_ERR_FMT(log, api::ERR_INVALIDARG, "Cannot find the key 'path' in ConnectionString.");
            keys = nullptr;
            // Both came from the list just released and must not be used any more. With no list,
            // the flags and level keys are skipped as well.
            password = format = nullptr;
            path = text;
        }
    }
    const uint32_t passwordLength = password ? static_cast<uint32_t>(std::strlen(password)) : 0;

    const diraduru::ImInterfaces services{mm, log, io, compress, cipher, registry};
    uint32_t imageFlags = 0;
    if (keys) {
        if (const char* v = keys->GetValue("flags")) {
            if (log) log->Print(api::LOG_I, 4, "Flags: %s", v);
            imageFlags = static_cast<uint32_t>(Number(v, 16, 4));
        }
    }

    diraduru::ImageDisk* disk = nullptr;
    if (create) {
        uint32_t id = 0;
        // Left uninitialized on purpose of cost: it is read only through `use`, and only after
        // ParseCreateParams has succeeded and filled it.
        diraduru::ImCreateParams params;
        const diraduru::ImCreateParams* use = nullptr;
        if (parent) {
            if (log) log->Print(api::LOG_T, 6, "Creating differential disk ...");
            diraduru::ImDiskInfo parentInfo{};
            parent->GetInfo(&parentInfo);
            // A differential disk takes the vendor of its parent by default, and `use` stays null,
            // so the library gets no record. Only a format that leads to another vendor needs one:
            // with a VMDK parent, "vhd" has the keys parsed and "vmdk" does not. The size may then
            // be absent.
            id = parentInfo.vendorId;
            if (format) {
                st = GetVendorByFormat(log, sm, keys, &id);
                if (st == api::OK && id != parentInfo.vendorId) {
                    st = ParseCreateParams(mm, log, sm, keys, &id, &params, false);
                    use = &params;
                }
            }
        } else {
            st = ParseCreateParams(mm, log, sm, keys, &id, &params, true);
            use = &params;
            if (st == api::OK && log) log->Print(api::LOG_T, 6, "Creating base disk...");
        }
        if (st == api::OK) {
            if (!g_library.createVirtualDisk) st = api::ERR_UNSUPPORTED;
            else st = g_library.createVirtualDisk(&services, path, password, passwordLength, id, imageFlags, use,
                                                  parent, &disk);
            if (st != api::OK) {
                (void)API_ERR(log, st);
                disk = nullptr;
            }
        }
    } else {
        // The number of disks to open, counting the first. 0 leaves the parents to the library, 1
        // opens the disk alone, and 3 opens it with two parents.
        uint32_t level = 0;
        if (keys) {
            if (const char* v = keys->GetValue("level")) {
                if (log) log->Print(api::LOG_I, 4, "Parent level: %s", v);
                level = static_cast<uint32_t>(Number(v, 10, 4));
            }
        }
        if (log) log->Print(api::LOG_T, 6, "Opening virtual disk ...");
        uint32_t flags = imageFlags;
        if (level) flags |= diraduru::IM_OPEN_NO_PARENTS;
        if (openFlags & OPEN_READONLY) flags |= diraduru::IM_OPEN_READONLY;
        // Of all format words only "flat" affects opening; the call below accepts any vendor.
        if (format && Equal(sm, format, "flat")) flags |= diraduru::IM_OPEN_RAW;
        if (!g_library.openVirtualDisk) st = api::ERR_UNSUPPORTED;
        else st = g_library.openVirtualDisk(&services, diraduru::IM_VENDOR_ALL, path, flags, password,
                                            passwordLength, &disk);
        if (st != api::OK) {
            (void)API_ERR(log, st);
            disk = nullptr;
        }
        // Parents one at a time, read-only and without their own parents,
        // until the asked number of disks is open.
        diraduru::ImageDisk* current = disk;
        // Starts at 1 because the first disk is already open. With level 3 and a single parent,
        // the first pass opens that parent; the second finds no path with `opened` at 2, and the
        // message reports 1 missing level and 1 parent.
        for (uint32_t opened = 1; st == api::OK && opened < level; ++opened) {
            const char* parentPath = current->GetParentPath(0);
            if (!parentPath) {
                // The levels still missing and the parents opened so far.
                st = API_ERR_FMT(log, api::ERR_INVALIDARG,
                                 "Wrong 'level' parameter. The 'level' is %u, but virtual container has %u parents.",
                                 level - opened, opened - 1);
                break;
            }
            diraduru::ImageDisk* next = nullptr;
            // Each parent is opened with the password given for the first disk.
            st = g_library.openVirtualDisk(&services, diraduru::IM_VENDOR_ALL, parentPath,
                                           flags | diraduru::IM_OPEN_NO_PARENTS | diraduru::IM_OPEN_READONLY,
                                           password, passwordLength, &next);
            if (st != api::OK) {
                (void)API_ERR(log, st);
                break;
            }
            // Linked at once, so that if a later parent fails, closing the first disk reaches the
            // ones opened before it.
            current->SetParent(next);
            current = next;
        }
        if (st != api::OK && disk) {
            (void)disk->Close(); // closes the parents linked to it
            disk = nullptr;
        }
    }

    // Released only here because the path, password and format come from this list and are needed
    // by the library calls above.
    if (keys) keys->Release();
    if (st == api::OK) *out = disk;
    return st;
}

} // namespace rwmgm
