/*
 * Reads and writes the sectors of one sparse extent, whose blocks lie in a data file beside the
 * image file while its record, name and page table lie in the image. Requests are cut at block
 * borders and served from a small cache ordered by last use. A changed block reaches the data file
 * when its slot is reused or on a flush, and the index then learns its place. Ranges without data
 * come from the parent disk, or read as zeros. Create or Open must succeed before any transfer,
 * and Close writes everything back and destroys the object.
 */
#include "zevd/zevdextent.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imutil.h"

namespace diraduru {

namespace {

// Extent records, data heads and shortened block slots are rounded up to this many bytes.
constexpr uint32_t kUnit = 4096;
constexpr uint32_t kExtentGroup = 0x2020000;
// Bounds the counter loop in Close, so that a profiler that keeps answering ERR_MOREDATA cannot
// hold it up forever.
constexpr uint32_t kMaxCounters = 256;
// Open allocates a data head by the size found in the file, and this caps it. WriteDataHead keeps
// to the same cap; as it is a multiple of kUnit, rounding up cannot pass it.
constexpr uint32_t kMaxDataHead = 1u << 20;

// Works for any unit but 0, not just powers of two: 4097 with unit 4096 gives 8192, while 0 and
// exact multiples stay as they are. A value within one unit of the 64-bit limit would wrap.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Everything that divides by the sector or block size relies on this check. The smallest block
// equals the largest sector, so a block holds a whole number of sectors and at least one.
bool GoodSizes(uint32_t sector, uint32_t block) {
    const bool sectorOk = sector == 512 || sector == 1024 || sector == 2048 || sector == 4096;
    // The last term accepts powers of two: 12288 & 12287 is 8192, so a block of 12288 bytes is
    // refused.
    const bool blockOk = block >= 4096 && block <= (16u << 20) && (block & (block - 1)) == 0;
    return sectorOk && blockOk;
}

// Looks at the low byte of the counter id and ignores the rest, so an id ending in 0x02 gives
// "Write". Values from 11 up give the fallback text. The strings are static and must not be freed.
const char* PointName(uint64_t id) {
    static const char* const names[] = {"Block",   "Read",     "Write",   "LoadBlock", "LCrc",      "SaveBlock",
                                        "SCrc",    "Compress", "Encrypt", "Decrypt",   "Decompress"};
    const uint64_t p = id & 0xFF;
    return p < 11 ? names[p] : "point ?";
}

// Where the file name starts in a path.
const char* FileNameOf(const char* path) {
    // Both kinds of slash count as separators. A path without one is returned whole, and a path
    // that ends in one gives an empty name.
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

} // namespace

ImExtentZevd::ImExtentZevd(api::IMemoryManager* mm, api::ILog* log, ImDisk* disk,
                           const ZevdExtentServices& services)
    : ImExtent(mm, log, disk), m_services(services) {
    m_profile.profiler = services.profiler;
}

// Writes nothing back: changed blocks still in the cache are dropped here, which is why Close
// flushes first. After Close m_file is null, so the file is not closed a second time.
ImExtentZevd::~ImExtentZevd() {
    if (m_index) m_index->Destroy();
    if (m_file) (void)m_file->Close();
    m_mm->Free(m_name);
    m_mm->Free(m_zed);
    while (m_newest) {
        ZevdBlock* b = m_newest;
        // The link has to be taken before Destroy, which ends the block's life.
        m_newest = b->next;
        b->Destroy();
    }
    if (m_log)
        m_log->Print(api::LOG_I, 4, "ZEVD LostBlocks=%d LostBytes=0x%llx\n", static_cast<int>(m_lostBlocks),
                     static_cast<unsigned long long>(m_lostBytes));
}

// Rounds up so that a partly used last block counts: 1000 sectors of 512 bytes in blocks of 65536
// make 128 per block, and (1000 + 127) / 128 = 8. The sizes must have passed GoodSizes before, or
// the divisions could be by zero.
uint64_t ImExtentZevd::BlockCount() const {
    const uint64_t per = m_blockSize / m_sectorSize;
    return (ZevdGet64(m_zei, zei::LENGTH) + per - 1) / per;
}

// Needs m_image, m_allocationEnd, both sizes and the length in m_zei to be set already. The index
// gets the pointer to the image's end, not a copy, so it shares that position with this extent and
// its owner. If Init fails, the destructor still releases the index.
api::status_t ImExtentZevd::InitIndex(uint64_t base, uint32_t number, uint32_t perPage) {
    m_index = ImBase::Make<ImAllocTableIndex>(m_mm, m_log, m_services.checksum);
    if (!m_index) return API_ERR(m_log, api::ERR_NOMEMORY);
    return m_index->Init(m_image, base, BlockCount(), number, perPage, m_allocationEnd);
}

// Lays out a new extent at the image's end as record, name and page table, then makes the data
// file with its head. The name goes out at once, but the record itself stays in m_zei until a full
// Flush writes it. The caller's header is copied and may be dropped afterwards.
api::status_t ImExtentZevd::Create(IMultiPartFile* image, uint64_t* allocationEnd, const uint8_t* header,
                                   uint32_t flags) {
    // A set m_image means that Create or Open has already run. Since it is set before most of the
    // work, an object whose first attempt failed there cannot be tried again.
    if (!image || !header || !allocationEnd || m_image) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_noKey = (flags & ZEVD_OPEN_NO_KEY) != 0;
    m_image = image;
    m_allocationEnd = allocationEnd;
    std::memcpy(m_zei, header, zei::SIZE);
    m_sectorSize = ZevdGet32(m_zei, zei::SECTOR);
    m_blockSize = ZevdGet32(m_zei, zei::BLOCK);
    if (!GoodSizes(m_sectorSize, m_blockSize) || ZevdGet64(m_zei, zei::LENGTH) == 0)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint32_t number = Number();
    const char* imagePath = image->GetPartPath(0);
    // The first call, with no buffer, gives the length without the terminating zero; the second
    // fills the name in. A length of 0 counts as failure.
    const uint32_t length = ZevdExtentFileName(imagePath, number, nullptr);
    if (length == 0) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_name = static_cast<char*>(m_mm->Alloc(length + 1ull, 0));
    if (!m_name) return API_ERR(m_log, api::ERR_NOMEMORY);
    (void)ZevdExtentFileName(imagePath, number, m_name);
    // The folder is left out of the record, because Open looks for the data file beside the image.
    // Both files can therefore be moved together.
    const char* fileName = FileNameOf(m_name);
    // The terminating zero is counted and stored, and Open insists on finding it.
    const uint32_t nameLength = ImStrLen(fileName) + 1;

    const uint64_t position = *allocationEnd;
    api::status_t st = InitIndex(position + zei::SIZE + nameLength, number, zea::ENTRIES_PER_PAGE);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t table = m_index->GetTableBytes();
    // Stays 0 if the time cannot be read, as the result of GetTimes is ignored.
    uint64_t change = 0;
    (void)image->GetTimes(&change, nullptr, nullptr);
    // Adding the number gives the extents of one image different seeds even when the change time
    // is the same.
    ImGenerateGuid(change + number, m_zei + zei::ID);
    ZevdRecordHead h{};
    h.tag = ZEVD_TAG_EXTENT;
    // Record, name and table share one rounded area: a sum of 5000 bytes takes 8192. dataLength
    // below leaves out both the head and this padding.
    h.recordSize = static_cast<uint32_t>(RoundUp(zei::SIZE + nameLength + table, kUnit));
    // Indexes in record heads count from 1, so extent 0 is stored as 1. Open compares against k +
    // 1 in the same way.
    h.index = number + 1;
    h.dataLength = static_cast<uint32_t>(zei::SIZE - ZEVD_HEAD_SIZE + nameLength + table);
    // Replaces whatever head the caller's header carried at the start of m_zei.
    std::memcpy(m_zei, &h, sizeof(h));
    ZevdPut32(m_zei, zei::PER_PAGE, zea::ENTRIES_PER_PAGE);
    ZevdPut32(m_zei, zei::NAME_LENGTH, nameLength);
    ZevdPut64(m_zei, zei::TABLE, table);
    m_zeiOffset = position;
    const uint64_t at = position + zei::SIZE;
    st = image->Write(&at, fileName, nameLength);
    if (st != api::OK) return API_ERR(m_log, st);
    *allocationEnd += h.recordSize;
    // The shared end already lies behind the whole record here, so space that the index takes from
    // it cannot overlap the name or the table.
    st = m_index->ResetPages();
    if (st != api::OK) return API_ERR(m_log, st);

    const ZevdFileServices fs{m_mm, m_log, m_services.io, m_services.profiler};
    st = CreateExtentFile(fs, m_name, flags, &m_file);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t maxPart = ZevdGet64(m_zei, zei::MAX_PART);
    // A stored 0 means no limit. It has to be translated, since 0 would otherwise be passed on as
    // a size.
    m_file->SetMaxPartSize(maxPart == 0 ? IM_NO_PART_LIMIT : maxPart);
    m_file->SetPartNameCallback(ZevdPartName);
    // A file still marked like this is removed when it is closed, so a creation that fails in a
    // later step does not leave its data file behind.
    m_file->SetDeleteOnClose(true);
    // The data head must begin at offset 0, where Open looks for it.
    m_append = 0;
    st = WriteDataHead();
    if (st != api::OK) return API_ERR(m_log, st);
    // Set after all the steps that can fail, so an extent whose creation broke off is not writable
    // unless its mode was so before.
    m_mode = IM_MODE_READ_WRITE;
    m_wanted = (flags & ZEVD_OPEN_MORE_CACHE) ? 8 : 2;
    // Profiling is optional: if no group can be opened, m_grouped stays false, the timing points
    // get a null profile and Create still succeeds.
    if (m_profile.profiler && m_profile.profiler->OpenGroup(kExtentGroup, 0, &m_profile.group) == api::OK)
        m_grouped = true;
    return api::OK;
}

// Reads the record at *position, then opens the data file it names and checks that file's head. On
// the way *position moves to the next record, which happens before the data file is opened and so
// also holds if that fails. k is the place the record must have in the image, counted from 0.
api::status_t ImExtentZevd::Open(IMultiPartFile* image, uint64_t* allocationEnd, uint64_t* position, uint32_t k,
                                 uint32_t mode, uint32_t flags) {
    if (!image || !allocationEnd || !position || m_image) return API_ERR(m_log, api::ERR_INVALIDARG);
    m_noKey = (flags & ZEVD_OPEN_NO_KEY) != 0;
    m_image = image;
    m_allocationEnd = allocationEnd;
    api::status_t st = image->Read(position, m_zei, zei::SIZE);
    if (st != api::OK) return API_ERR(m_log, st);
    const ZevdRecordHead h = ZevdLoadHead(m_zei);
    // The head must carry index k + 1, so a record that belongs to another place in the image is
    // refused even if its checksums are right.
    if (!ZevdHeadAcceptable(h, ZEVD_TAG_EXTENT, k + 1, zei::SIZE) ||
        !ZevdVerifyRecordChecksums(m_services.checksum, m_zei, zei::SIZE, false))
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    m_sectorSize = ZevdGet32(m_zei, zei::SECTOR);
    m_blockSize = ZevdGet32(m_zei, zei::BLOCK);
    const uint32_t nameLength = ZevdGet32(m_zei, zei::NAME_LENGTH);
    const uint64_t extra = ZevdGet32(m_zei, zei::EXTRA), table = ZevdGet64(m_zei, zei::TABLE);
    if (!GoodSizes(m_sectorSize, m_blockSize) || nameLength == 0 || table == 0 ||
        zei::SIZE + nameLength + extra + table > h.recordSize || ZevdGet64(m_zei, zei::LENGTH) == 0)
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    // The table must hold an entry for every page of the extent.
    const uint64_t pages = (BlockCount() + zea::ENTRIES_PER_PAGE - 1) / zea::ENTRIES_PER_PAGE;
    // An entry of the page table takes 8 bytes. A smaller table would make the index use bytes
    // beyond the record as entries.
    if (table < 8 * pages) return API_ERR(m_log, ERR_IMAGE_INVALID);
    m_append = ZevdGet64(m_zei, zei::END);
    m_zeiOffset = *position;

    // The data file lies beside the image file; a stored name is a plain file name.
    const char* imagePath = image->GetPartPath(0);
    if (!imagePath) return API_ERR(m_log, api::ERR_INVALIDARG);
    // Length of the folder part including its last slash: "/vm/d.img" gives 4, and a bare file
    // name gives 0.
    const uint32_t folder = static_cast<uint32_t>(FileNameOf(imagePath) - imagePath);
    // The sum is made in 64 bits so that it cannot wrap. The extra byte is for the zero set below.
    m_name = static_cast<char*>(m_mm->Alloc(static_cast<uint64_t>(folder) + nameLength + 1, 0));
    if (!m_name) return API_ERR(m_log, api::ERR_NOMEMORY);
    ImMemCopy(m_name, imagePath, folder);
    const uint64_t at = *position + zei::SIZE;
    st = image->Read(&at, m_name + folder, nameLength);
    if (st != api::OK) return API_ERR(m_log, st);
    // Ends the string whatever was read, so that the length check on the next line stays inside
    // the buffer.
    m_name[folder + nameLength] = '\0';
    // The stored name must end in its own zero, have no earlier one, not be empty and hold no
    // slash. "a.dat" is stored with length 6, so ImStrLen must give 5. Without the slash check a
    // record could lead to another folder.
    if (m_name[folder + nameLength - 1] != '\0' || ImStrLen(m_name + folder) != nameLength - 1 || nameLength == 1 ||
        ImStrChr(m_name + folder, '/') || ImStrChr(m_name + folder, '\\'))
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    *position += h.recordSize;

    // The page table follows the name and the extra bytes, so its start depends on both lengths
    // from the record.
    st = InitIndex(m_zeiOffset + zei::SIZE + nameLength + extra, k, ZevdGet32(m_zei, zei::PER_PAGE));
    if (st != api::OK) return API_ERR(m_log, st);
    const ZevdFileServices fs{m_mm, m_log, m_services.io, m_services.profiler};
    st = OpenExtentFile(fs, m_name, flags, mode, &m_file);
    if (st != api::OK) return API_ERR(m_log, st);
    const uint64_t maxPart = ZevdGet64(m_zei, zei::MAX_PART);
    m_file->SetMaxPartSize(maxPart == 0 ? IM_NO_PART_LIMIT : maxPart);
    m_file->SetPartNameCallback(ZevdPartName);
    st = m_file->ReadPartInfo(m_services.checksum, image, Number(), ZevdGet64(m_zei, zei::PART_INFO));
    if (st != api::OK) return API_ERR(m_log, st);
    // Parts the record did not list; a one-part file takes no stray numbered files.
    const uint32_t parts = ZevdGet32(m_zei, zei::PARTS);
    // The first part is not counted: a record with 3 parts gives 2, while 0 or 1 gives 0 and skips
    // the search.
    uint32_t more = parts > 1 ? parts - 1 : 0;
    if (more) {
        st = m_file->OpenAllParts(ZevdPartName, &more);
        if (st != api::OK) return API_ERR(m_log, st);
    }

    ZevdRecordHead dh{};
    uint64_t zero = 0;
    // Just the head is read first, because the size of the whole record is known from it. The
    // record is read again in full once that size has been checked.
    st = m_file->Read(&zero, &dh, sizeof(dh));
    if (st != api::OK) return API_ERR(m_log, st);
    if (!ZevdHeadAcceptable(dh, ZEVD_TAG_DATA_HEAD, 1, zed::KEY) || dh.recordSize > kMaxDataHead ||
        dh.dataLength > dh.recordSize - ZEVD_HEAD_SIZE)
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    m_zed = static_cast<uint8_t*>(m_mm->Alloc(dh.recordSize, 0));
    if (!m_zed) return API_ERR(m_log, api::ERR_NOMEMORY);
    st = m_file->Read(&zero, m_zed, dh.recordSize);
    if (st != api::OK) return API_ERR(m_log, st);
    if (!ZevdVerifyRecordChecksums(m_services.checksum, m_zed, dh.recordSize, true))
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    m_mode = mode;
    // Sets how many blocks the cache will hold; they are made on the first GetBlock. An opened
    // extent gets 16 or 1, a created one 8 or 2.
    m_wanted = (flags & ZEVD_OPEN_MORE_CACHE) ? 16 : 1;
    // The real size replaces the end stored in the record. If the record is older than the file,
    // new slots still go behind all existing data.
    st = m_file->GetSize(&m_append);
    if (st != api::OK) return API_ERR(m_log, st);
    if (m_profile.profiler && m_profile.profiler->OpenGroup(kExtentGroup, 0, &m_profile.group) == api::OK)
        m_grouped = true;
    return api::OK;
}

// Builds the head once and keeps it in m_zed, so later parts begin with the same head as the
// first; after Open it is the one read from the file. It is written at m_append, which then moves
// past it. StoreBlock depends on that move when a new part begins.
api::status_t ImExtentZevd::WriteDataHead() {
    if (!m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_zed) {
        uint32_t keyLength = 0;
        api::ICipher* cipher = m_noKey ? nullptr : m_services.cipher;
        // Called without a buffer just to learn the length of the key data. With no cipher, or
        // when opened without a key, the length stays 0.
        if (cipher && cipher->ExportHeader(nullptr, 0, &keyLength) != api::OK)
            return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
        if (keyLength > kMaxDataHead - zed::KEY) return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
        const uint32_t size = static_cast<uint32_t>(RoundUp(zed::KEY + keyLength, kUnit));
        m_zed = static_cast<uint8_t*>(m_mm->Alloc(size, 0));
        if (!m_zed) return API_ERR(m_log, api::ERR_NOMEMORY);
        std::memset(m_zed, 0, size);
        if (cipher) {
            uint32_t written = 0;
            if (cipher->ExportHeader(m_zed + zed::KEY, keyLength, &written) != api::OK || written > keyLength) {
                // A half-built head must not stay in m_zed, or the next call would take it for a
                // finished one and write it.
                m_mm->Free(m_zed);
                m_zed = nullptr;
                return API_ERR(m_log, ERR_IMAGE_NO_CIPHER);
            }
        }
        ZevdRecordHead h{};
        h.tag = ZEVD_TAG_DATA_HEAD;
        h.recordSize = size;
        h.index = 1;
        h.dataLength = zed::KEY - ZEVD_HEAD_SIZE + keyLength;
        std::memcpy(m_zed, &h, sizeof(h));
        std::memcpy(m_zed + zed::ID, m_zei + zei::ID, 16);
        ZevdPut64(m_zed, zed::LENGTH, ZevdGet64(m_zei, zei::LENGTH));
        ZevdPut32(m_zed, zed::NUMBER, Number());
        ZevdPut32(m_zed, zed::SECTOR, m_sectorSize);
        ZevdPut32(m_zed, zed::BLOCK, m_blockSize);
        ZevdPut32(m_zed, zed::FLAGS, Flags());
        ZevdPut32(m_zed, zed::COMPRESSION, m_services.compressionType);
        ZevdPut32(m_zed, zed::LEVEL, m_services.compressionLevel);
        ZevdPut32(m_zed, zed::CRYPT, m_services.cryptType);
        ZevdPut32(m_zed, zed::KEY_LENGTH, keyLength);
    }
    // Taken from the head itself, as m_zed may have been built by an earlier call or loaded by
    // Open.
    const uint32_t size = ZevdLoadHead(m_zed).recordSize;
    api::status_t st = ZevdComputeRecordChecksums(m_services.checksum, m_zed, true);
    if (st == api::OK) st = m_file->Write(&m_append, m_zed, size);
    if (st != api::OK) return API_ERR(m_log, st);
    m_append += size;
    ZevdPut64(m_zei, zei::END, m_append);
    // A changed part count makes the extent dirty, so that the next full flush writes the part
    // list and the record. The new count would otherwise be missing when the extent is opened.
    if (m_file->GetPartCount() != ZevdGet32(m_zei, zei::PARTS)) {
        ZevdPut32(m_zei, zei::PARTS, m_file->GetPartCount());
        m_dirty = true;
    }
    return api::OK;
}

api::status_t ImExtentZevd::WritePartInfo() {
    if (!m_dirty) return api::OK;
    if (!m_file || !m_image) return API_ERR(m_log, api::ERR_INVALIDARG);
    // The list goes to the image's current end. Its offset has to be noted before the write, which
    // gets a pointer to that end and can move it, and before WriteExtentInfo stores the record
    // holding it.
    if (*m_allocationEnd != ZevdGet64(m_zei, zei::PART_INFO)) ZevdPut64(m_zei, zei::PART_INFO, *m_allocationEnd);
    const api::status_t st = m_file->WritePartInfo(m_services.checksum, m_image, Number(), m_allocationEnd);
    return st == api::OK ? api::OK : API_ERR(m_log, st);
}

// Writes just the fixed part of the record, leaving the name and table behind it alone. The
// checksums are made anew because each change in m_zei outdates them. m_dirty stays set here;
// Flush clears it once all steps have worked.
api::status_t ImExtentZevd::WriteExtentInfo() {
    if (!m_dirty) return api::OK;
    if (!m_image) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = ZevdComputeRecordChecksums(m_services.checksum, m_zei, false);
    if (st == api::OK) st = m_image->Write(&m_zeiOffset, m_zei, zei::SIZE);
    return st == api::OK ? api::OK : API_ERR(m_log, st);
}

// The block must already be in the list. With A, B, C from newest to oldest, moving C gives C, A,
// B and makes B the oldest.
void ImExtentZevd::ToFront(ZevdBlock* b) {
    if (m_newest == b) return;
    (b->prev ? b->prev->next : m_newest) = b->next;
    (b->next ? b->next->prev : m_oldest) = b->prev;
    b->prev = nullptr;
    b->next = m_newest;
    if (m_newest) m_newest->prev = b;
    m_newest = b;
    if (!m_oldest) m_oldest = b;
}

// Grows the cache but does not shrink it. New blocks join at the oldest end, where GetBlock looks
// for a slot, so empty ones are used before filled ones are evicted. If memory runs out, the
// blocks made so far stay and are counted.
api::status_t ImExtentZevd::SetBlocksNumber(uint32_t n) {
    while (m_present < n) {
        ZevdBlock* b = ImBase::Make<ZevdBlock>(m_mm, m_log, m_services.compressor, m_services.cipher,
                                               m_services.compressionType, m_services.cryptType);
        if (!b) return API_ERR(m_log, api::ERR_NOMEMORY);
        b->prev = m_oldest;
        (m_oldest ? m_oldest->next : m_newest) = b;
        m_oldest = b;
        ++m_present;
    }
    return api::OK;
}

// Finds a block in the cache or loads it into the slot used longest ago. OK with a null *out means
// the block is not stored and create was false. The pointer holds until the next GetBlock call,
// which may reuse the slot.
api::status_t ImExtentZevd::GetBlock(uint64_t number, bool create, ZevdBlock** out) {
    if (!out || !m_index) return API_ERR(m_log, api::ERR_INVALIDARG);
    *out = nullptr;
    if (number >= BlockCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    api::status_t st = m_wanted != m_present ? SetBlocksNumber(m_wanted) : api::OK;
    if (st != api::OK) return st;
    ZevdBlock* b = m_newest;
    while (b && b->BlockNumber() != number) b = b->next;
    if (b) {
        ToFront(b);
        *out = b;
        return api::OK;
    }
    b = m_oldest;
    if (b->BlockNumber() != ZEVD_NONE) {
        // The old content must be saved before the slot is reused. If that fails, the slot is left
        // as it was, still dirty, and the request fails instead of losing data.
        st = FlushBlock(b);
        if (st != api::OK) return st;
    }
    ZevdIndexEntry e{};
    st = m_index->GetEntry(number, &e);
    if (st == api::OK && e.offset == ZEVD_NONE) {
        if (!create) {
            // The slot keeps what it held: it was written back above.
            return api::OK;
        }
        st = b->Prepare(number, m_sectorSize, m_blockSize, Flags(), ZEVD_NONE, true);
        if (st == api::OK) {
            // Counts a block when it begins in the cache, before it has a place in the data file;
            // StoreBlock gives it one.
            ZevdPut64(m_zei, zei::CREATED, ZevdGet64(m_zei, zei::CREATED) + 1);
            m_dirty = true;
        }
    } else if (st == api::OK) {
        st = b->Prepare(number, m_sectorSize, m_blockSize, Flags(), e.offset, false);
        if (st == api::OK) {
            const ZevdBlockSource src{m_file, m_services.checksum, m_services.password, m_services.passwordLength,
                                      m_grouped ? &m_profile : nullptr};
            st = LoadBlock(src, b, e);
        }
    }
    if (st != api::OK) {
        // The slot may be half overwritten by now. Without clearing its number and dirty mark, a
        // later search could return it as good or a flush could store it.
        b->SetBlockNumber(ZEVD_NONE);
        b->SetDirty(false);
        return st;
    }
    ToFront(b);
    *out = b;
    return api::OK;
}

// Encodes the block into a buffer of its own, so the cached copy stays usable, and leaves the
// placing to StoreBlock. A block that is missing or unchanged counts as done. On failure it stays
// dirty and is tried again.
api::status_t ImExtentZevd::FlushBlock(ZevdBlock* block) {
    if (!block || !block->Dirty()) return api::OK;
    ZevdProfilePoint point(m_grouped ? &m_profile : nullptr, ZEVD_PROF_SAVE);
    const uint32_t size = block->BufferSize();
    auto* out = static_cast<uint8_t*>(m_mm->Alloc(size, 0));
    if (!out) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint32_t encoded = 0;
    api::status_t st = block->Encode(out, size, &encoded, m_grouped ? &m_profile : nullptr);
    if (st == api::OK) {
        // A block keeps a full-size slot unless encoding made it smaller and the flags allow short
        // slots. Head and data of 9000 bytes then take 12288.
        uint32_t slot = size;
        if (encoded != size && !(Flags() & (ZEVD_FLAG_RAW | ZEVD_FLAG_FULL_SLOTS)))
            slot = static_cast<uint32_t>(RoundUp(ZevdGet32(out, 16) + ZEVD_HEAD_SIZE, kUnit));
        ZevdPut32(out, 4, slot);
        // The padding is written and checksummed with the record, so it must not hold leftover
        // memory.
        std::memset(out + encoded, 0, slot - encoded);
        st = StoreBlock(block, block->BlockNumber(), out, slot);
    }
    m_mm->Free(out);
    return st == api::OK ? api::OK : API_ERR(m_log, st);
}

// Puts a finished record into the block's old slot if it fits, otherwise at the end of the data
// file. The record's head is changed on the way, so the buffer must be writable. block is null
// when PutRawBlock supplies the record.
api::status_t ImExtentZevd::StoreBlock(ZevdBlock* block, uint64_t number, uint8_t* record, uint32_t slot) {
    if (!record || !m_file || !m_index) return API_ERR(m_log, api::ERR_INVALIDARG);
    ZevdIndexEntry e{};
    api::status_t st = m_index->GetEntry(number, &e);
    if (st != api::OK) return st;
    const uint32_t needed = static_cast<uint32_t>(RoundUp(ZevdGet32(record, 16) + ZEVD_HEAD_SIZE, kUnit));
    const bool stored = e.offset != ZEVD_NONE;
    // A slot of unknown size is not reused, since nothing tells how much room it has. With 8192
    // bytes needed, a slot of 12288 is reused and one of 4096 is given up.
    const bool inPlace = stored && e.size != ZEVD_NO_SIZE && e.size >= needed;
    if (stored && !inPlace) {
        // The old slot is too small: it stays behind unused.
        ++m_lostBlocks;
        if (e.size != ZEVD_NO_SIZE) m_lostBytes += e.size;
    }
    if (inPlace) ZevdPut32(record, 4, e.size);
    // The flag is part of the record, so it has to be set before the checksums are computed.
    if (m_services.checksum && (m_services.checksum->GetFlags() & 8))
        ZevdPut32(record, zbd::FLAGS, ZevdGet32(record, zbd::FLAGS) | ZBD_CHECKSUM_FLAG);
    {
        ZevdProfilePoint point(m_grouped ? &m_profile : nullptr, ZEVD_PROF_SAVE_CRC);
        st = ZevdComputeRecordChecksums(m_services.checksum, record, true);
    }
    if (st != api::OK) return API_ERR(m_log, st);
    if (inPlace) {
        // Writes no more than the buffer holds and no more than the old slot, whose end may touch
        // the next block.
        st = m_file->Write(&e.offset, record, std::min(slot, e.size));
        if (st != api::OK) return API_ERR(m_log, st);
        if (needed != e.size) {
            e.size = needed;
            st = m_index->SetEntry(number, &e);
            if (st != api::OK) return st;
            m_dirty = true;
        }
    } else {
        const uint32_t parts = m_file->GetPartCount();
        // Asks for the room without data first. This is the point where the file may start a new
        // part, which the changed part count shows.
        st = m_file->Write(&m_append, nullptr, slot);
        if (st == api::OK && m_file->GetPartCount() != parts) {
            // A new part begins with its own data head.
            st = WriteDataHead();
            // WriteDataHead has moved m_append, so the room must be asked for again behind the new
            // head.
            if (st == api::OK) st = m_file->Write(&m_append, nullptr, slot);
        }
        if (st == api::OK) st = m_file->Write(&m_append, record, needed);
        if (st != api::OK) return API_ERR(m_log, st);
        const ZevdIndexEntry ne{m_append, ~0ull, needed, ~0u};
        // The index changes after the data is written, so a failed write leaves the entry pointing
        // at the old slot.
        st = m_index->SetEntry(number, &ne);
        if (st != api::OK) return st;
        if (block) block->SetStoredOffset(m_append);
        // Moves by the whole slot, not just by the bytes needed, so the next block starts behind
        // the padding.
        m_append += slot;
        ZevdPut64(m_zei, zei::END, m_append);
        m_dirty = true;
    }
    if (block) block->SetDirty(false);
    return api::OK;
}

api::status_t ImExtentZevd::ReadParent(uint64_t offset, void* buffer, uint64_t length, uint32_t flags) {
    ImageDisk* parent = m_disk ? m_disk->GetParent() : nullptr;
    if (!parent) return API_ERR(m_log, api::ERR_INVALIDARG);
    uint64_t got = 0;
    // The parent is addressed from the start of the disk. With a first sector of 2048 and 512-byte
    // sectors, offset 4096 becomes 1048576 + 4096 = 1052672.
    const uint64_t at = ZevdGet64(m_zei, zei::FIRST) * m_sectorSize + offset;
    const api::status_t st = parent->Read(at, buffer, length, &got, flags);
    return st == api::OK ? api::OK : API_ERR(m_log, st);
}

api::status_t ImExtentZevd::ReadBytes(uint64_t offset, void* buffer, uint64_t length, uint64_t* done,
                                      uint32_t flags) {
    if (done) *done = 0;
    if (m_noKey) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (flags & IM_READ_PREFETCH) return PrefetchBytes(offset, length);
    if (m_log)
        m_log->Print(api::LOG_D2, 10, "ImExtentZevd::ReadBytes       ex=%d start=0x%12llx len=0x%8x",
                     static_cast<int>(Number()), static_cast<unsigned long long>(offset),
                     static_cast<unsigned>(length));
    ZevdProfilePoint point(m_grouped ? &m_profile : nullptr, ZEVD_PROF_READ);
    if (!buffer || !m_image) return API_ERR(m_log, api::ERR_INVALIDARG);
    auto* out = static_cast<uint8_t*>(buffer);
    // True while the parent may still have to be read. It turns false after one read covering the
    // rest of the request, or is false from the start without a parent.
    bool parentPending = m_disk && m_disk->GetParent();
    for (uint64_t n = 0; n < length;) {
        const uint64_t k = (offset + n) / m_blockSize;
        const uint32_t t = static_cast<uint32_t>((offset + n) % m_blockSize);
        // With blocks of 65536, a read of 1000 bytes at 65000 takes 536 bytes from block 0 and 464
        // from block 1.
        const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(length - n, m_blockSize - t));
        ZevdBlock* b = nullptr;
        api::status_t st = GetBlock(k, false, &b);
        if (st != api::OK) return st;
        if (parentPending && (!b || !b->IsRangeAllocated(t, m))) {
            // One parent read for the rest of the request; blocks overlay it.
            st = ReadParent(offset + n, out + n, length - n, flags);
            if (st != api::OK) return st;
            parentPending = false;
        }
        if (b) {
            // The last argument is true once the parent's data lies in the buffer, so the block's
            // own gaps must not hide it.
            st = b->ReadOut(t, m, out + n, !parentPending && m_disk && m_disk->GetParent());
            if (st != api::OK) return st;
        } else if (!m_disk || !m_disk->GetParent()) {
            // Needed just without a parent. With one, a missing block has already caused the
            // parent read above.
            std::memset(out + n, 0, m);
        }
        n += m;
    }
    if (done) *done = length;
    return api::OK;
}

// Units of the piece not yet allocated come from the parent (or zeros) first.
api::status_t ImExtentZevd::Fill(ZevdBlock* b, uint64_t offset, uint32_t t, uint32_t m) {
    // Allocation is kept per unit, so a write that covers part of a unit needs the rest of it
    // supplied.
    const uint32_t unit = (Flags() & ZEVD_FLAG_FILL_BLOCKS) ? m_blockSize : m_sectorSize;
    if (t % unit == 0 && m % unit == 0) return api::OK;
    // Widens the piece to whole units: with unit 512, 100 bytes at 700 give the range 512 to 1024.
    const uint32_t a = t / unit * unit;
    const uint32_t e = static_cast<uint32_t>(RoundUp(static_cast<uint64_t>(t) + m, unit));
    if (b->IsRangeAllocated(a, e - a)) return api::OK;
    if (m_log)
        m_log->Print(api::LOG_D2, 10, "ImExtentZevd::FillBlock offset=0x%x size=0x%x", a, e - a);
    auto* scratch = static_cast<uint8_t*>(m_mm->Alloc(e - a, 0));
    if (!scratch) return API_ERR(m_log, api::ERR_NOMEMORY);
    std::memset(scratch, 0, e - a);
    api::status_t st = api::OK;
    if (m_disk && m_disk->GetParent()) {
        // Stop at the end of the disk.
        const uint64_t blockStart = offset - t;
        const uint64_t diskAt = ZevdGet64(m_zei, zei::FIRST) * m_sectorSize + blockStart + a;
        const uint64_t diskEnd = m_services.diskSectors * m_sectorSize;
        // The last block can reach beyond the disk. The part behind the end is not requested and
        // keeps the zeros of the scratch buffer.
        const uint64_t len = diskAt >= diskEnd ? 0 : std::min<uint64_t>(e - a, diskEnd - diskAt);
        if (len) st = ReadParent(blockStart + a, scratch, len, 0);
    }
    for (uint32_t u = a; st == api::OK && u < e; u += unit) {
        // Units already allocated hold newer data than the parent and must not be overwritten.
        if (b->IsRangeAllocated(u, unit)) continue;
        st = b->WriteIn(u, unit, scratch + (u - a));
    }
    m_mm->Free(scratch);
    return st;
}

// Changes cached blocks; the data file is touched when a slot is evicted or flushed. If a later
// piece fails, *done stays 0 although earlier pieces remain changed in the cache.
api::status_t ImExtentZevd::WriteBytes(uint64_t offset, const void* buffer, uint64_t length, uint32_t,
                                       uint64_t* done, uint32_t) {
    if (done) *done = 0;
    if (m_noKey) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_log)
        m_log->Print(api::LOG_D2, 10, "ImExtentZevd::WriteBytes      ex=%d start=0x%12llx len=0x%8x",
                     static_cast<int>(Number()), static_cast<unsigned long long>(offset),
                     static_cast<unsigned>(length));
    ZevdProfilePoint point(m_grouped ? &m_profile : nullptr, ZEVD_PROF_WRITE);
    if (!buffer || !m_image) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!(m_mode & 0x200)) return API_ERR(m_log, api::ERR_WRITEPROTECTED);
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint64_t n = 0; n < length;) {
        const uint64_t k = (offset + n) / m_blockSize;
        const uint32_t t = static_cast<uint32_t>((offset + n) % m_blockSize);
        const uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(length - n, m_blockSize - t));
        ZevdBlock* b = nullptr;
        api::status_t st = GetBlock(k, true, &b);
        if (st != api::OK) return st;
        if (!b) return API_ERR(m_log, api::ERR_INVALIDARG);
        // Filling comes first, because it writes whole units and would otherwise lay old data over
        // the caller's bytes.
        st = Fill(b, offset + n, t, m);
        if (st == api::OK) st = b->WriteIn(t, m, in + n);
        if (st != api::OK) return st;
        n += m;
    }
    if (done) *done = length;
    return api::OK;
}

// Passes hints to the data file and the parent without bringing blocks into the cache. Failed
// hints are ignored, but a failed index lookup is returned. The parent is asked once, for
// everything from the first missing block on.
api::status_t ImExtentZevd::PrefetchBytes(uint64_t offset, uint64_t length) {
    if (m_log)
        m_log->Print(api::LOG_D2, 10, "ImExtentZevd::PrefetchBytes   ex=%d start=0x%12llx len=0x%8x",
                     static_cast<int>(Number()), static_cast<unsigned long long>(offset),
                     static_cast<unsigned>(length));
    ZevdProfilePoint point(m_grouped ? &m_profile : nullptr, ZEVD_PROF_READ);
    if (!m_image || !m_index) return API_ERR(m_log, api::ERR_INVALIDARG);
    bool parentDone = false;
    for (uint64_t n = 0; n < length;) {
        const uint64_t k = (offset + n) / m_blockSize;
        const uint64_t m = std::min<uint64_t>(length - n, m_blockSize - (offset + n) % m_blockSize);
        ZevdIndexEntry e{};
        api::status_t st = m_index->GetEntry(k, &e);
        if (st != api::OK) return st;
        if (e.offset != ZEVD_NONE) {
            (void)m_file->Prefetch(&e.offset, e.size == ZEVD_NO_SIZE ? m_blockSize : e.size, 0);
        } else if (!parentDone && m_disk && m_disk->GetParent()) {
            parentDone = true;
            (void)ReadParent(offset + n, nullptr, length - n, IM_READ_PREFETCH);
        }
        n += m;
    }
    if (m_log) m_log->Print(api::LOG_D2, 10, "<Prefetch");
    return api::OK;
}

// Goes through GetBlock, so a mere query can load a block and write another back. For a block not
// stored the run is the rest of the block: sector 100 of 128 gives 28.
api::status_t ImExtentZevd::GetBlockAllocation(uint64_t block, uint32_t sector, uint32_t* run, uint8_t* allocated) {
    if (!run || !allocated) return API_ERR(m_log, api::ERR_INVALIDARG);
    ZevdBlock* b = nullptr;
    const api::status_t st = GetBlock(block, false, &b);
    if (st != api::OK) return st;
    if (b) return GetAllocRange(b, sector, run, allocated);
    const uint32_t per = m_blockSize / m_sectorSize;
    *run = sector < per ? per - sector : 0;
    *allocated = 0;
    return api::OK;
}

api::status_t ImExtentZevd::GetAllocation(uint64_t block, uint32_t sector, uint32_t* sectors, uint8_t* allocated) {
    return GetBlockAllocation(block, sector, sectors, allocated);
}

// Answers from the index alone, for the block as a whole, so a new block still waiting in the
// cache counts as not stored. The run ends with the extent: with 1000 sectors and 128 per block,
// block 7 has 1000 - 896 = 104, and sector 100 leaves 4.
api::status_t ImExtentZevd::GetStoredRange(uint64_t block, uint32_t sector, uint32_t* run, uint8_t* allocated) {
    if (!run || !allocated || !m_index) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t per = m_blockSize / m_sectorSize, length = ZevdGet64(m_zei, zei::LENGTH);
    uint64_t inBlock = 0;
    if (block * per < length) inBlock = std::min(per, length - block * per);
    *allocated = 0;
    if (block < BlockCount()) {
        ZevdIndexEntry e{};
        const api::status_t st = m_index->GetEntry(block, &e);
        if (st != api::OK) return st;
        *allocated = e.offset != ZEVD_NONE ? 1 : 0;
    }
    *run = static_cast<uint32_t>(inBlock > sector ? inBlock - sector : 0);
    return api::OK;
}

uint64_t ImExtentZevd::GetSectorCount(uint64_t* leftoverBytes) {
    if (leftoverBytes) *leftoverBytes = 0;
    return ZevdGet64(m_zei, zei::LENGTH);
}

void ImExtentZevd::Dump() {
    if (m_log) m_log->Print(api::LOG_I, 4, "ZEVD sparse extent");
}

// Hands out the stored record without decoding it, so unsaved changes in the cache do not show. A
// block without a slot gives ERR_NOMATCH, which CheckBlock tells apart from real errors.
api::status_t ImExtentZevd::ReadRawBlock(uint64_t block, void* buffer, uint32_t capacity, uint32_t* bytes) {
    if (!buffer || !bytes || !m_index || !m_file) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (capacity <= 31) return API_ERR(m_log, api::ERR_MOREDATA);
    if (block >= BlockCount()) return API_ERR(m_log, api::ERR_INVALIDARG);
    ZevdIndexEntry e{};
    api::status_t st = m_index->GetEntry(block, &e);
    if (st != api::OK) return st;
    if (e.offset == ZEVD_NONE) return api::ERR_NOMATCH;
    auto* r = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    if (e.size != ZEVD_NO_SIZE) {
        if (capacity < e.size || e.size < ZEVD_HEAD_SIZE) return API_ERR(m_log, api::ERR_MOREDATA);
        st = m_file->Read(&e.offset, r, e.size);
        total = e.size;
    } else {
        // Without a size in the index, the head is read first to learn the length. The rest
        // follows after the head has been checked and found to fit the buffer.
        st = m_file->Read(&e.offset, r, ZEVD_HEAD_SIZE);
        total = ZEVD_HEAD_SIZE + ZevdLoadHead(r).dataLength;
    }
    if (st != api::OK) return API_ERR(m_log, st);
    const ZevdRecordHead h = ZevdLoadHead(r);
    if (!ZevdHeadAcceptable(h, ZEVD_TAG_BLOCK, static_cast<uint32_t>(block + 1), zbd::HEADER_END) ||
        static_cast<uint64_t>(h.dataLength) + ZEVD_HEAD_SIZE > (e.size != ZEVD_NO_SIZE ? e.size : ~0u))
        return API_ERR(m_log, ERR_IMAGE_INVALID);
    if (e.size == ZEVD_NO_SIZE) {
        if (capacity < total) return API_ERR(m_log, api::ERR_MOREDATA);
        const uint64_t at = e.offset + ZEVD_HEAD_SIZE;
        st = m_file->Read(&at, r + ZEVD_HEAD_SIZE, h.dataLength);
        if (st != api::OK) return API_ERR(m_log, st);
    }
    *bytes = total;
    return api::OK;
}

// The result is 0 for matching checksums, 1 for a block not stored and 2 for one that is damaged
// or unreadable. A damaged block still returns OK, so callers must look at the result.
api::status_t ImExtentZevd::CheckBlock(uint64_t block, uint32_t* result) {
    if (!result) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!m_index || block >= BlockCount()) {
        *result = 2;
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    // Leaves room for what a record holds besides the block's data. A record larger than this is
    // reported as 2.
    const uint32_t capacity = m_blockSize + 65536;
    auto* r = static_cast<uint8_t*>(m_mm->Alloc(capacity, 0));
    if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint32_t bytes = 0;
    const api::status_t st = ReadRawBlock(block, r, capacity, &bytes);
    if (st == api::ERR_NOMATCH) *result = 1;
    else if (st != api::OK) *result = 2;
    else *result = ZevdVerifyRecordChecksums(m_services.checksum, r, bytes, true) ? 0 : 2;
    m_mm->Free(r);
    return api::OK;
}

api::status_t ImExtentZevd::PutRawBlock(const void* record, uint32_t length, uint32_t* slot) {
    if (!record || !slot || length <= 31) return API_ERR(m_log, api::ERR_INVALIDARG);
    const ZevdRecordHead h = ZevdLoadHead(record);
    const uint64_t used = static_cast<uint64_t>(h.dataLength) + ZEVD_HEAD_SIZE;
    // Index 0 has to be refused before 1 is subtracted from it: index 1 means block 0.
    if (h.tag != ZEVD_TAG_BLOCK || h.index == 0 || h.recordSize < zbd::HEADER_END || h.recordSize < used ||
        length < used || h.index - 1ull >= BlockCount())
        return API_ERR(m_log, api::ERR_INVALIDARG);
    // StoreBlock writes the rounded length, so the buffer must reach that far: a record of 5000
    // bytes gets 8192, the rest zeros.
    const uint32_t size = static_cast<uint32_t>(std::max<uint64_t>(length, RoundUp(used, kUnit)));
    auto* r = static_cast<uint8_t*>(m_mm->Alloc(size, 0));
    if (!r) return API_ERR(m_log, api::ERR_NOMEMORY);
    std::memset(r, 0, size);
    // StoreBlock changes size, flags and checksums in the record, so it works on a copy and the
    // caller's stays as it is.
    std::memcpy(r, record, length);
    // A cached copy of that block would overwrite it later.
    for (ZevdBlock* b = m_newest; b; b = b->next)
        if (b->BlockNumber() == h.index - 1ull) {
            b->SetBlockNumber(ZEVD_NONE);
            b->SetDirty(false);
        }
    const api::status_t st = StoreBlock(nullptr, h.index - 1ull, r, size);
    m_mm->Free(r);
    if (st != api::OK) return st;
    *slot = size;
    return api::OK;
}

// The order matters: storing blocks changes the index and the record, and the part list sets its
// offset in the record, so the record goes last. With full false just the cached blocks are
// written. The later steps run even after an error, and the first error is the one returned.
api::status_t ImExtentZevd::Flush(bool full) {
    if (!(m_mode & 0x200)) return api::OK;
    api::status_t first = api::OK;
    for (ZevdBlock* b = m_newest; b && first == api::OK; b = b->next) first = FlushBlock(b);
    if (!full) return first;
    const api::status_t pages = m_index ? m_index->FlushAll() : api::OK;
    if (first == api::OK) first = pages;
    api::status_t st = WritePartInfo();
    if (st == api::OK && m_file) st = m_file->Flush();
    if (first == api::OK) first = st;
    st = WriteExtentInfo();
    if (first == api::OK) first = st;
    // A failed flush keeps the extent dirty: the next one writes it again.
    if (first == api::OK) m_dirty = false;
    return first == api::OK ? api::OK : API_ERR(m_log, first);
}

// Ends the object even when saving fails, so the caller must not use the pointer afterwards,
// whatever the result.
api::status_t ImExtentZevd::Close(bool) {
    api::status_t first = Flush(true);
    if (m_file) {
        const api::status_t st = m_file->Close();
        m_file = nullptr;
        if (st != api::OK && first == api::OK) first = API_ERR(m_log, st);
    }
    if (m_grouped) {
        (void)m_profile.profiler->CloseGroup(m_profile.group);
        // Counters are fetched one at a time from index 1, going on as long as the profiler
        // answers ERR_MOREDATA.
        for (uint32_t i = 1; i < kMaxCounters; ++i) {
            api::ProfilerCounter c{};
            uint8_t valid = 0;
            const api::status_t more = m_profile.profiler->GetCounter(m_profile.group, &c, 1, i, &valid);
            if ((more == api::OK || more == api::ERR_MOREDATA) && valid && m_log)
                m_log->Print(api::LOG_I, 4, "PROF:ImExtentZevd 0x%llx tid=%d t=%lld c=%lld %s",
                             static_cast<unsigned long long>(c.id), static_cast<int>(c.tag),
                             static_cast<long long>(c.time), static_cast<long long>(c.count), PointName(c.id));
            if (more != api::ERR_MOREDATA) break;
        }
        m_grouped = false;
    }
    // The object is gone after this call; the return below uses just a local variable.
    Destroy();
    return first;
}

} // namespace diraduru
