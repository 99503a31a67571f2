// The metadata dump: the recording device the dump hooks run on, the block
// bitmap, and the dump stream written from a volume and restored onto one.
#include <bit>
#include <cstring>
#include "api/trace.h"
#include "fslib/crc.h"
#include "fslib/emptymessage.h"
#include "fslib/fsobject.h"
#include "fslib/fsutil.h"
#include "fslib/maintenance.h"

namespace VORN {

// --- recording device ---------------------------------------------------------------------------

CRWBlockMemFsDump::CRWBlockMemFsDump(api::IMemoryManager* mm, api::IDeviceRWBlock* inner)
    : CRWBlockA(inner), m_mm(mm), m_count(0) {}

CRWBlockMemFsDump::~CRWBlockMemFsDump() { Clear(); }

// Writes are kept in memory, so they are accepted whatever the inner device allows.
bool CRWBlockMemFsDump::IsReadOnly() { return false; }

api::status_t CRWBlockMemFsDump::Discard(const uint64_t*, const uint64_t*, uint32_t) { return api::ERR_NOTSUPPORTED; }

// Does nothing because FsDump holds the recorder as a local, and its destructor frees the sectors.
void CRWBlockMemFsDump::Release() {}

// Takes the first node until the tree is empty. Each node is unlinked before its memory is freed,
// since Erase still works on it.
void CRWBlockMemFsDump::Clear() {
    while (RbNode* n = CRbTree::First(m_tree.root)) {
        CRbTree::Erase(n, &m_tree.root);
        m_mm->Free(reinterpret_cast<Sector*>(n));
    }
    m_count = 0;
}

// Plain binary search by sector number; null means the sector was never written and its contents
// are still those of the inner device.
CRWBlockMemFsDump::Sector* CRWBlockMemFsDump::Find(uint64_t number) const {
    RbNode* n = m_tree.root;
    while (n) {
        // The cast holds only while the tree node is the first member of Sector.
        auto* s = reinterpret_cast<Sector*>(n);
        if (number == s->number) return s;
        n = number < s->number ? n->left : n->right;
    }
    return nullptr;
}

// Returns the held sector or creates it. With fill set, a new sector starts with the inner
// device's bytes, which a partial write needs to keep what it does not cover. On failure *out is
// null and the tree is unchanged.
api::status_t CRWBlockMemFsDump::Get(uint64_t number, bool fill, Sector** out) {
    if ((*out = Find(number))) return api::OK;
    // The node and its sector in one block.
    auto* s = static_cast<Sector*>(m_mm->Alloc(sizeof(Sector) + kSector, api::MEM_ZERO));
    if (!s) return api::ERR_NOMEMORY;
    s->number = number;
    // The data follows the node directly, so one Free releases both.
    s->data = reinterpret_cast<uint8_t*>(s + 1);
    if (fill) {
        const uint64_t offset = number * kSector;
        // The read comes before linking, so a failed one only has to free the block.
        if (api::status_t st = m_inner ? m_inner->ReadBytes(&offset, s->data, kSector, 0) : api::ERR_READ) {
            m_mm->Free(s);
            return st;
        }
    }
    RbNode* parent = nullptr;
    RbNode** link = &m_tree.root;
    while (*link) {
        parent = *link;
        // Find has just missed, so no node has an equal number and left or right is enough.
        link = number < reinterpret_cast<Sector*>(parent)->number ? &parent->left : &parent->right;
    }
    CRbTree::LinkNode(&s->node, parent, link);
    CRbTree::InsertFixup(&s->node, &m_tree.root);
    ++m_count;
    *out = s;
    return api::OK;
}

// Lays the held sectors over the inner device. If a read covers sectors 4 to 6 and only 5 is held,
// the inner device gets one read for 4 and another for 6, while 5 is copied from memory.
api::status_t CRWBlockMemFsDump::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    if (!offset) return api::ERR_INVALIDARG;
    // With either flag the buffer may be null: held sectors are stepped over without a copy, and
    // the other ranges go to the inner device with the flags unchanged.
    const bool noCopy = flags & (api::RW_FLAG_BYPASS_CACHE | api::RW_FLAG_PREFETCH);
    if (!buffer && !noCopy) return api::ERR_INVALIDARG;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = *offset + length;
    uint64_t pos = *offset;
    while (pos < end) {
        const uint64_t number = pos / kSector;
        const uint64_t within = pos % kSector;
        const uint64_t piece = kSector - within < end - pos ? kSector - within : end - pos;
        if (const Sector* s = Find(number)) {
            if (!noCopy) std::memcpy(out + (pos - *offset), s->data + within, piece);
            pos += piece;
            continue;
        }
        // Sectors not held, read from the inner device in one go.
        const uint64_t from = pos;
        pos += piece;
        // Stretches the range up to the next held sector or the end of the request, so the inner
        // device sees one large read instead of one per sector.
        while (pos < end && !Find(pos / kSector)) {
            const uint64_t step = kSector - pos % kSector;
            pos += step < end - pos ? step : end - pos;
        }
        if (!m_inner) return api::ERR_READ;
        if (api::status_t st = m_inner->ReadBytes(&from, out ? out + (from - *offset) : nullptr, pos - from, flags))
            return st;
    }
    return api::OK;
}

// Stores the data in memory sectors and never passes it to the inner device. If a sector cannot be
// obtained, the pieces before it stay written.
api::status_t CRWBlockMemFsDump::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                                           uint32_t flags) {
    if (!offset) return api::ERR_INVALIDARG;
    const bool zero = flags & api::RW_FLAG_ZERO;
    if (!buffer && !zero) return api::ERR_INVALIDARG;
    auto* in = static_cast<const uint8_t*>(buffer);
    const uint64_t end = *offset + length;
    for (uint64_t pos = *offset; pos < end;) {
        const uint64_t within = pos % kSector;
        const uint64_t piece = kSector - within < end - pos ? kSector - within : end - pos;
        Sector* s = nullptr;
        // Only a piece shorter than a sector needs the old contents; a whole sector is overwritten
        // completely, so no read is made for it.
        if (api::status_t st = Get(pos / kSector, piece < kSector, &s)) return st;
        if (zero)
            std::memset(s->data + within, 0, piece);
        else
            std::memcpy(s->data + within, in + (pos - *offset), piece);
        pos += piece;
    }
    return api::OK;
}

// --- block bitmap -------------------------------------------------------------------------------

namespace {

constexpr uint64_t kWork = 2ull << 20;       // work buffer and longest run
constexpr uint64_t kHeaderBlock = 4096;
constexpr uint64_t kHeaderText = 64;
// 4096 - 64 leaves 4032 bytes, enough bitmap for 32256 blocks; a longer bitmap continues after the
// header block.
constexpr uint64_t kHeaderBitmap = kHeaderBlock - kHeaderText;
constexpr uint64_t kTail = 1024;
constexpr uint32_t kLevel = api::MSG_PRINT_RESULT;

// Falls back to the library's name for other types, and to an empty string when there is none, so
// the result can go straight to a %s.
const char* DumpTypeName(uint64_t bit) {
    switch (bit) {
    case FS_TYPE_NTFS: return "NTFS";
    case FS_TYPE_FAT32: return "FAT32";
    case FS_TYPE_EXFAT: return "exFAT";
    case FS_TYPE_HFS: return "HFS";
    case FS_TYPE_EXT: return "ExtFs";
    case FS_TYPE_REFS3: return "REFS3";
    case FS_TYPE_REFS1: return "REFS";
    case FS_TYPE_APFS: return "APFS";
    default: {
        const char* name = GetFsTypeName(bit);
        return name ? name : "";
    }
    }
}

// Bits run from the lowest upwards: block 10 is bit 2 of byte 1. The caller must keep the range
// inside the bitmap.
void MarkBlocks(uint8_t* bitmap, uint64_t first, uint64_t count) {
    for (uint64_t b = first; b < first + count; ++b) bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
}

bool IsMarked(const uint8_t* bitmap, uint64_t block) { return bitmap[block / 8] & (1u << (block % 8)); }

// A sector size that is zero, above 0x2000000 or not a power of two counts as 512, because the
// division is done as a shift. 1 MiB gives 256 sectors at 4096 and 2048 at 512.
uint64_t SizeInSectors(uint64_t bytes, uint32_t sectorSize) {
    if (sectorSize == 0 || sectorSize > 0x2000000 || (sectorSize & (sectorSize - 1))) sectorSize = 512;
    return bytes >> std::countr_zero(sectorSize);
}

// Next run of marked blocks at or after *block, at most limit blocks long; false when none is left.
bool NextRun(const uint8_t* bitmap, uint64_t count, uint64_t limit, uint64_t* block, uint64_t* length) {
    uint64_t b = *block;
    while (b < count) {
        // Empty bytes are skipped whole, but only from a byte boundary, as otherwise the step
        // would pass over bits of the next byte.
        if (b % 8 == 0 && bitmap[b / 8] == 0) {
            b += 8;
            continue;
        }
        if (IsMarked(bitmap, b)) break;
        ++b;
    }
    // The step of 8 can carry b beyond count, hence the comparison with >= here.
    if (b >= count) return false;
    uint64_t n = 1;
    while (b + n < count && n < limit && IsMarked(bitmap, b + n)) ++n;
    *block = b;
    *length = n;
    return true;
}

// The two values differ when there are gaps: marked sets how much packed data a dump holds, end
// how large a target must be.
struct MarkedSpan {
    uint64_t marked;  // blocks marked
    uint64_t end;     // one past the last marked block
};

// Works a byte at a time. For byte 1 holding 0x05, blocks 8 and 10 are marked: two bits are added
// and end becomes 8 + (8 - 5) = 11.
MarkedSpan CountMarked(const uint8_t* bitmap, uint64_t count) {
    MarkedSpan span{0, 0};
    for (uint64_t i = 0; i < (count + 7) / 8; ++i) {
        uint8_t byte = bitmap[i];
        // With count 12 the second byte is masked with 0x0F. When count is a multiple of 8 the
        // loop ends before this index, so no full byte is masked away.
        if (i == count / 8) byte &= static_cast<uint8_t>((1u << (count % 8)) - 1); // bits past the count
        if (!byte) continue;
        span.marked += static_cast<uint64_t>(std::popcount(byte));
        span.end = i * 8 + (8 - static_cast<uint64_t>(std::countl_zero(byte)));
    }
    return span;
}

} // namespace

// Produces the bitmap of blocks worth dumping, with block i starting at byte i << shift. On
// success the caller owns *bitmap and frees it through mm. Without the head-and-tail flag, the
// types in the mask are tried from the lowest bit up and the first hook that returns OK decides.
api::status_t FsDump(uint64_t typeMask, api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IMessage* sink,
                     uint8_t** bitmap, uint32_t* count, uint32_t* shift, uint32_t* second, uint64_t* recognisedType,
                     uint32_t flags) {
    if (!mm || !device || !bitmap || !count || !shift || !second) return api::ERR_INVALIDARG;
    *bitmap = nullptr;
    if (recognisedType) *recognisedType = 0;

    if (flags & FS_DUMP_HEAD_AND_TAIL) {
        if (sink) sink->Print(kLevel, "Dump first 20M and last 1M.");
        const uint64_t size = device->GetSize();
        // Looks for the largest block, up to 1 MiB, that divides the size while the block count
        // fits 32 bits. A 1 GiB device gets shift 20 and 1024 blocks. For 8 GiB + 512 bytes,
        // shifts 0 and 1 give too many blocks, and 9 is the last that divides evenly.
        uint32_t s = 0;
        for (uint32_t i = 0; i <= 20; ++i) {
            if ((size >> i) > 0xFFFFFFFFull) continue;
            if (size & ((uint64_t{1} << i) - 1)) {
                if (s == 0) s = i;
                break;
            }
            s = i;
        }
        const uint64_t blocks = size >> s;
        // The extra byte keeps the allocation above zero even for a device with no blocks.
        auto* map = static_cast<uint8_t*>(mm->Alloc((blocks + 7) / 8 + 1, api::MEM_ZERO));
        if (!map) return api::ERR_NOMEMORY;
        const uint64_t head = (20ull << 20) >> s, tail = (1ull << 20) >> s;
        // At shift 20 a 1 GiB device has blocks 0 to 19 and block 1023 marked. On a small device
        // the two ranges may overlap, which does no harm because bits are only set.
        MarkBlocks(map, 0, blocks < head ? blocks : head);
        if (blocks >= tail) MarkBlocks(map, blocks - tail, tail);
        *bitmap = map;
        *count = static_cast<uint32_t>(blocks);
        *shift = s;
        *second = 0;
        return api::OK;
    }

    // The hooks work on the recorder rather than the device, so what they write through it stays
    // in memory while reads still see it.
    CRWBlockMemFsDump recorder(mm, device);
    for (unsigned i = 0; i < 64; ++i) {
        const uint64_t bit = uint64_t{1} << i;
        if (!(typeMask & bit)) continue;
        const FsDumpHookFn hook = GetFsMaintenanceHooks(bit).dump;
        if (!hook) continue;
        // Drops what the previous hook wrote; otherwise the next one would read those sectors
        // instead of the device's own.
        recorder.Clear();
        // Any failure, not just an unknown format, moves on to the next type, and its status is
        // not kept.
        if (hook(mm, &recorder, sink, bitmap, count, shift, second, flags) != api::OK) continue;
        if (recognisedType) *recognisedType = bit;
        if (sink) {
            // Counts whole sectors, so a hook that changed one byte is reported as a full sector.
            if (recorder.GetSectorCount())
                sink->Print(kLevel, "0x%llx bytes written in memory.",
                            static_cast<unsigned long long>(recorder.GetSectorCount() * CRWBlockMemFsDump::kSector));
            sink->Print(kLevel, "Recognized as %s.", DumpTypeName(bit));
        }
        return api::OK;
    }
    if (sink) {
        sink->Print(kLevel, "fsdump: failed to recognize filesystem from %x", static_cast<uint32_t>(typeMask));
        sink->Print(kLevel, "%s", GetLibraryVersionText());
    }
    return api::ERR_NOTRECOGNIZED;
}

// --- dump stream --------------------------------------------------------------------------------

api::status_t FsDumpWrite(api::IMemoryManager* mm, api::IDeviceRWBlock* device, api::IDeviceRWBlock* output,
                          api::IMessage* sink, const char* volumeName, FsDumpFormatFn format) {
    if (!mm || !device || !output || !format) return api::ERR_INVALIDARG;
    CEmptyMessage emptySink;
    if (!sink) sink = &emptySink;
    const char* name = volumeName ? volumeName : "";
    api::CMemBlock work(mm);
    if (!work.Alloc(kWork)) return api::ERR_NOMEMORY;
    uint8_t* buf = work.Get();

    uint8_t* map = nullptr;
    uint32_t count = 0, shift = 0, second = 0;
    if (api::status_t st = FsDump(~0ull, mm, device, sink, &map, &count, &shift, &second, nullptr, 0)) return st;
    // Frees the bitmap on every return from here on, including the early error returns.
    struct FreeMap {
        api::IMemoryManager* mm;
        uint8_t* map;
        ~FreeMap() {
            if (map) mm->Free(map);
        }
    } freeMap{mm, map};
    // With a 32-bit count and a shift of at most 31, count << shift stays below 2^63, so the byte
    // offsets below cannot overflow.
    if (!map || shift > 31) return api::ERR_INVALIDARG;

    const uint64_t size = device->GetSize();
    const uint64_t sectors = SizeInSectors(size, device->GetSectorSize());
    // At shift 12 a run holds up to 512 blocks. At shift 22 the quotient is 0, so a run is one
    // block of 4 MiB, which the inner loop copies in two pieces.
    const uint64_t blocksPerRun = (kWork >> shift) ? (kWork >> shift) : 1;
    const MarkedSpan span = CountMarked(map, count);
    const uint64_t dumpBytes = uint64_t{count} << shift;
    uint32_t h = 0;
    uint32_t g = SizeToGb(&dumpBytes, &h);
    // The total is in blocks, matching the run lengths later given to AddPos.
    sink->SetTotal(api::MSG_PRINT_PROGRESS, &span.marked, "Dumping \"%s\" (%u.%02u Gb) to \"stdout\" ...", name, g, h);

    // Header block: text, then the head of the bitmap.
    const uint64_t bitmapBytes = (uint64_t{count} + 7) / 8;
    std::memset(buf, 0, kHeaderBlock);
    g = SizeToGb(&size, &h);
    // FsDumpRestore scans this same pattern up to the second %x, so the two format strings must
    // change together.
    format(reinterpret_cast<char*>(buf), kHeaderText, "V: %llx, %u.%02u Gb, C: %x x %x, %s: %s",
           static_cast<unsigned long long>(sectors), g, h, count, shift, "o", name);
    buf[kHeaderText - 1] = 0;
    const uint64_t head = bitmapBytes < kHeaderBitmap ? bitmapBytes : kHeaderBitmap;
    std::memcpy(buf + kHeaderText, map, head);
    uint64_t out = 0;
    if (output->WriteBytes(&out, buf, kHeaderBlock, 0) != api::OK) {
        sink->Print(kLevel, "Failed to write file at offset 0.");
        return api::ERR_WRITE;
    }
    out = kHeaderBlock;
    for (uint64_t done = head; done < bitmapBytes;) {
        const uint64_t piece = bitmapBytes - done < kWork ? bitmapBytes - done : kWork;
        if (output->WriteBytes(&out, map + done, piece, 0) != api::OK) {
            char hex[17];
            sink->Print(kLevel, "Failed to write file at offset 0x%s.", U64ToHex(out, hex));
            return api::ERR_WRITE;
        }
        done += piece;
        out += piece;
    }
    // Block data starts on a 4096 boundary. For 40000 blocks the bitmap is 5000 bytes: 4032 in the
    // header and 968 after it, ending at 5064, so the data starts at 8192. FsDumpRestore computes
    // the same offset.
    out = (out + kHeaderBlock - 1) & ~(kHeaderBlock - 1);

    // The marked blocks, packed.
    uint64_t block = 0, run = 0;
    while (NextRun(map, count, blocksPerRun, &block, &run)) {
        sink->AddPos(&run);
        if (sink->IsBreak(0)) return api::ERR_USERBREAK;
        const uint64_t from = block << shift, length = run << shift;
        for (uint64_t done = 0; done < length;) {
            const uint64_t piece = length - done < kWork ? length - done : kWork;
            const uint64_t at = from + done;
            if (device->ReadBytes(&at, buf, piece, 0) != api::OK) {
                sink->Print(kLevel, "failed to read volume [0x%llx 0x%llx).", static_cast<unsigned long long>(from),
                            static_cast<unsigned long long>(from + length));
                return api::ERR_READ;
            }
            if (output->WriteBytes(&out, buf, piece, 0) != api::OK) {
                char hex[17];
                sink->Print(kLevel, "failed to write dump file at 0x%s.", U64ToHex(out, hex));
                return api::ERR_WRITE;
            }
            done += piece;
            out += piece;
        }
        block += run;
    }

    // The end of a volume that its blocks do not reach (a backup boot sector).
    const char* tailNote = "";
    if (dumpBytes < size && size >= kTail) {
        uint64_t at = size - kTail;
        uint64_t tail = 0;
        // The two halves are read separately so that an unreadable last 512 bytes still leaves the
        // first half. A failed read here only shortens or drops the tail; the dump itself still
        // succeeds.
        if (device->ReadBytes(&at, buf, kTail / 2, 0) == api::OK) {
            tail = kTail / 2;
            at += kTail / 2;
            if (device->ReadBytes(&at, buf + kTail / 2, kTail / 2, 0) == api::OK) tail = kTail;
        }
        if (tail) {
            if (output->WriteBytes(&out, buf, tail, 0) != api::OK) {
                char hex[17];
                sink->Print(kLevel, "failed to write dump file at 0x%s.", U64ToHex(out, hex));
                return api::ERR_WRITE;
            }
            out += tail;
            tailNote = ", (including tail)";
        }
    }
    sink->Print(kLevel, "Dump finished. File size %u KB.%s", static_cast<uint32_t>(out >> 10), tailNote);
    return api::OK;
}

// Reverses FsDumpWrite. The packed data carries no block numbers: the bitmap alone says where each
// block belongs, so the runs must be walked in the same ascending order. The header, bitmap and
// sizes are checked before the first write to the target.
api::status_t FsDumpRestore(api::IMemoryManager* mm, api::IDeviceRWBlock* target, api::IDeviceRWBlock* input,
                            api::IMessage* sink, const char* volumeName, FsDumpScanFn scan) {
    if (!mm || !target || !input || !scan) return api::ERR_INVALIDARG;
    CEmptyMessage emptySink;
    if (!sink) sink = &emptySink;
    const char* name = volumeName ? volumeName : "";
    api::CMemBlock work(mm);
    if (!work.Alloc(kWork)) return api::ERR_NOMEMORY;
    uint8_t* buf = work.Get();

    uint64_t in = 0;
    if (input->ReadBytes(&in, buf, kHeaderBlock, 0) != api::OK) {
        sink->Print(kLevel, "Failed to read dump file at offset 0.");
        return api::ERR_READ;
    }
    char text[kHeaderText + 1];
    std::memcpy(text, buf, kHeaderText);
    text[kHeaderText] = 0;

    const uint64_t targetBytes = target->GetSize();
    const uint32_t targetSectorSize = target->GetSectorSize();
    const uint64_t targetSectors = SizeInSectors(targetBytes, targetSectorSize);
    char hexA[17], hexB[17];
    unsigned int count = 0, shift = 0;
    // Two header forms are accepted; this one gives only the block count and shift. A size
    // mismatch merely warns here, since the binding check needs the bitmap.
    if (scan(text, "clusters %x, cluster %x", &count, &shift) == 2) {
        // The shift comes from the input and has not been checked yet, so it is tested before
        // being used.
        if (shift <= 31 && targetBytes < (uint64_t{count} << shift))
            sink->Print(kLevel, "WARNING: fsdump's volume size is at least 0x%s sectors while \"%s\" size is 0x%s sectors.",
                        U64ToHex(SizeInSectors(uint64_t{count} << shift, targetSectorSize), hexA), name,
                        U64ToHex(targetSectors, hexB));
    } else {
        unsigned long long volumeSectors = 0;
        unsigned int gb = 0, hundredths = 0;
        if (scan(text, "V: %llx, %u.%02u Gb, C: %x x %x", &volumeSectors, &gb, &hundredths, &count, &shift) != 5) {
            sink->Print(kLevel, "failed to parse dump file header.");
            return api::ERR_INVALIDARG;
        }
        if (volumeSectors != targetSectors)
            sink->Print(kLevel, "WARNING: fsdump's volume size is 0x%s sectors while \"%s\" size is 0x%s sectors.",
                        U64ToHex(volumeSectors, hexA), name, U64ToHex(targetSectors, hexB));
    }

    // What the header claims must be in the stream before anything is allocated for it.
    const uint64_t inputBytes = input->GetSize();
    // Widening first keeps the + 7 from wrapping for counts near the 32-bit limit.
    const uint64_t bitmapBytes = (uint64_t{count} + 7) / 8;
    const uint64_t head = bitmapBytes < kHeaderBitmap ? bitmapBytes : kHeaderBitmap;
    const uint64_t dataStart = (kHeaderBlock + (bitmapBytes - head) + kHeaderBlock - 1) & ~(kHeaderBlock - 1);
    if (shift > 31 || kHeaderBlock + (bitmapBytes - head) > inputBytes) {
        sink->Print(kLevel, "failed to parse dump file header.");
        return api::ERR_INVALIDARG;
    }
    api::CMemBlock bitmap(mm);
    if (!bitmap.Alloc(bitmapBytes + 1, api::MEM_ZERO)) return api::ERR_NOMEMORY;
    uint8_t* map = bitmap.Get();
    std::memcpy(map, buf + kHeaderText, head);
    in = kHeaderBlock;
    for (uint64_t done = head; done < bitmapBytes;) {
        const uint64_t piece = bitmapBytes - done < kWork ? bitmapBytes - done : kWork;
        if (input->ReadBytes(&in, map + done, piece, 0) != api::OK) {
            sink->Print(kLevel, "Failed to read file at offset 0x%s.", U64ToHex(in, hexA));
            return api::ERR_READ;
        }
        done += piece;
        in += piece;
    }
    const MarkedSpan span = CountMarked(map, count);
    // Tests the marked blocks, not the full count, so a smaller target is accepted if the last
    // marked block fits. With blocks 0 and 9 marked at shift 12, the input must hold 8192 data
    // bytes and the target at least 40960.
    if (dataStart + (span.marked << shift) > inputBytes || (span.end << shift) > targetBytes) {
        sink->Print(kLevel, "dump file holds fewer blocks than its header claims, or \"%s\" is too small.", name);
        return api::ERR_INVALIDARG;
    }
    in = dataStart;

    const uint64_t dumpBytes = uint64_t{count} << shift;
    uint32_t th = 0, dh = 0;
    const uint32_t tg = SizeToGb(&targetBytes, &th), dg = SizeToGb(&dumpBytes, &dh);
    sink->SetTotal(api::MSG_PRINT_PROGRESS, &span.marked, "Restoring \"%s\" (%u.%02u Gb) from \"stdin\" (%u.%02u Gb)...",
                   name, tg, th, dg, dh);

    const uint64_t blocksPerRun = (kWork >> shift) ? (kWork >> shift) : 1;
    uint64_t block = 0, run = 0;
    while (NextRun(map, count, blocksPerRun, &block, &run)) {
        sink->AddPos(&run);
        // Stopping here leaves the runs already written on the target.
        if (sink->IsBreak(0)) return api::ERR_USERBREAK;
        const uint64_t to = block << shift, length = run << shift;
        for (uint64_t done = 0; done < length;) {
            const uint64_t piece = length - done < kWork ? length - done : kWork;
            if (input->ReadBytes(&in, buf, piece, 0) != api::OK) {
                sink->Print(kLevel, "failed to read dump file at 0x%s.", U64ToHex(in, hexA));
                return api::ERR_READ;
            }
            // The write offset follows the block number, while the input offset simply moves on
            // through the packed data.
            const uint64_t at = to + done;
            if (target->WriteBytes(&at, buf, piece, 0) != api::OK) {
                sink->Print(kLevel, "failed to write blocks [0x%llx 0x%llx).", static_cast<unsigned long long>(to),
                            static_cast<unsigned long long>(to + length));
                return api::ERR_WRITE;
            }
            done += piece;
            in += piece;
        }
        block += run;
    }

    // A tail holds the volume's last 1024 bytes, or the first 512 of them.
    const char* tailNote = "";
    const uint64_t left = inputBytes > in ? inputBytes - in : 0;
    // Of the bytes left over, 1024 or more give a full tail, 512 to 1023 give the first half, and
    // fewer are ignored.
    const uint64_t tail = left >= kTail ? kTail : left >= kTail / 2 ? kTail / 2 : 0;
    if (tail && targetBytes >= kTail) {
        if (input->ReadBytes(&in, buf, tail, 0) != api::OK) {
            sink->Print(kLevel, "failed to read dump file at 0x%s.", U64ToHex(in, hexA));
            return api::ERR_READ;
        }
        // Placed relative to the target's own end, so on a larger target the tail still lands in
        // its last 1024 bytes. A half tail fills the first 512 of them.
        const uint64_t at = targetBytes - kTail;
        if (target->WriteBytes(&at, buf, tail, 0) != api::OK) {
            sink->Print(kLevel, "failed to write blocks [0x%llx 0x%llx).", static_cast<unsigned long long>(at),
                        static_cast<unsigned long long>(at + tail));
            return api::ERR_WRITE;
        }
        in += tail;
        tailNote = ", (including tail)";
    }
    // The figure is the input consumed, header and bitmap included, not just the blocks written.
    sink->Print(kLevel, "Restored %u KB.%s", static_cast<uint32_t>(in >> 10), tailNote);
    return api::OK;
}

} // namespace VORN
