/*
 * Opens, creates, closes and queries an image made of an info record at offset 0, a block table
 * record and the block records appended after it. m_info holds the info record in memory, and both
 * OpenInternal and CreateInternal fill it early because the compressor, the cipher and the extent
 * take their settings from it. Block requests enter through ControlInternal, which checks the
 * caller's structures and hands them to the ImExtentYurn in m_extents[0]. CloseInternal writes the
 * table head and then the info record before extent and file go. YurnDecodeBlockRecord stands
 * apart and decodes one record from memory.
 */
#include "yurn/yurndisk.h"
#include <algorithm>
#include <cstring>
#include "api/interface.h"
#include "api/trace.h"
#include "diraduru/imutil.h"

namespace diraduru {

namespace {

// The info record is sized in steps of this when a cipher header has to fit in.
constexpr uint32_t kUnit = 4096;
// Images made without a password are keyed with this one; existing images rely on it.
constexpr char kDefaultPassword[] = "Hb4nZc8vRf1yGu6";
// The array's terminating NUL is not part of the password, so it is taken off the length.
constexpr uint32_t kDefaultLength = sizeof(kDefaultPassword) - 1;

// Integer division drops the remainder: 5000 with unit 4096 gives 9095 / 4096 = 2 units, so 8192,
// while 4096 stays 4096 and 0 stays 0.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }
bool GoodSector(uint32_t s) { return s == 512 || s == 1024 || s == 2048 || s == 4096; }
// Accepts powers of two from 4096 bytes to 16 MiB. A power of two has a single bit set, so b & (b
// - 1) is 0; the lower bound keeps 0 itself out.
bool GoodBlock(uint32_t b) { return b >= 4096 && b <= (16u << 20) && (b & (b - 1)) == 0; }

} // namespace

// An image has one extent, so other indexes answer 0, as does index 0 while there is no extent.
uint64_t ImDiskYurn::GetExtentSectors(uint32_t index) {
    ImExtent* e = index == 0 ? Extent(0) : nullptr;
    return e ? e->GetSectorCount(nullptr) : 0;
}

uint32_t ImDiskYurn::GetSectorSize() { return InfoField32(ydi::SECTOR, 512); }

void ImDiskYurn::GetGeometry(uint64_t* cylinders, uint32_t* heads, uint32_t* sectorsPerTrack) {
    InfoGeometry(ydi::SECTORS, cylinders, heads, sectorsPerTrack);
}

// Writes the settings of this image in the layout CreateInternal reads its parameters from.
// Without an info record the area is left zeroed.
void ImDiskYurn::GetCreateParams(uint8_t* area, bool) {
    if (!area) return;
    std::memset(area, 0, IM_FORMAT_AREA_SIZE);
    if (!m_info) return;
    // The ycp offsets count from the start of ImCreateParams, and the area begins 8 bytes into it.
    // Stepping back 8 puts ycp::ID (8) at area + 0 and ycp::SECTOR (24) at area + 16, so nothing
    // is written below the area.
    uint8_t* r = area - 8;
    std::memcpy(r + ycp::ID, m_info + ydi::ID, 16);
    ZevdPut32(r, ycp::SECTOR, ZevdGet32(m_info, ydi::SECTOR));
    ZevdPut32(r, ycp::BLOCK, ZevdGet32(m_info, ydi::BLOCK));
    ZevdPut32(r, ycp::COMPRESSION, ZevdGet32(m_info, ydi::COMPRESSION));
    ZevdPut32(r, ycp::LEVEL, ZevdGet32(m_info, ydi::LEVEL));
    ZevdPut32(r, ycp::CRYPT, ZevdGet32(m_info, ydi::CRYPT));
}

// Takes its settings from m_info, so COMPRESSION and LEVEL must be in place there before the call.
api::status_t ImDiskYurn::MakeCompressor() {
    return ImDiskOwnFormat::MakeCompressor(ZevdGet32(m_info, ydi::COMPRESSION), ZevdGet32(m_info, ydi::LEVEL));
}

// A file that is too short or carries another tag gets a plain ERR_UNSUPPORTED, without the
// API_ERR used for real errors. The members m_extents[0] and m_file are set last, so after a
// failure here m_file has not taken over the caller's file.
api::status_t ImDiskYurn::OpenInternal(IMultiPartFile* file, uint32_t, const char* password,
                                       uint32_t passwordLength) {
    api::ILog* log = Log();
    if (!file) return API_ERR(log, api::ERR_INVALIDARG);
    // The file's own tag first: only files of this format need the checksum service.
    uint64_t fileSize = 0, at = 0;
    api::status_t st = file->GetSize(&fileSize);
    if (st != api::OK) return API_ERR(log, st);
    // Checked before the read so that a file shorter than a record head counts as a foreign format
    // and not as a read error.
    if (fileSize < ZEVD_HEAD_SIZE) return api::ERR_UNSUPPORTED;
    ZevdRecordHead h{};
    st = file->Read(&at, &h, sizeof(h));
    if (st != api::OK) return API_ERR(log, st);
    if (h.tag != ZevdTag("Ydi:") || h.index != 1) return api::ERR_UNSUPPORTED;
    if (!m_checksumFactory) return API_ERR(log, ERR_IMAGE_NO_CHECKSUM);
    st = KeepPassword(password, passwordLength, kDefaultPassword);
    if (st != api::OK) return st;
    // These sizes come from the file and are checked before they steer an allocation. The record
    // must reach the end of the fixed fields (1024), fit in the file and hold its own data. As
    // recordSize is at least 1024 by then, the subtraction in the last test cannot wrap.
    if (h.recordSize < 1024 || h.dataLength < ydi::DATA || h.recordSize < h.dataLength || h.recordSize > fileSize ||
        h.dataLength > h.recordSize - ZEVD_HEAD_SIZE)
        return API_ERR(log, ERR_IMAGE_INVALID);
    m_info = static_cast<uint8_t*>(m_mm->Alloc(std::max<uint32_t>(h.recordSize, ydi::KEY), 0));
    if (!m_info) return API_ERR(log, api::ERR_NOMEMORY);
    std::memset(m_info, 0, std::max<uint32_t>(h.recordSize, ydi::KEY));
    m_infoSize = h.recordSize;
    // The whole record is read again from offset 0, head included, because the checksums are
    // verified over the complete record.
    st = file->Read(&at, m_info, h.recordSize);
    if (st != api::OK) return API_ERR(log, st);
    if (!ZevdVerifyRecordChecksums(nullptr, m_info, m_infoSize, true)) return API_ERR(log, ERR_IMAGE_INVALID);
    if (ZevdGet32(m_info, ydi::VERSION) == 0) return API_ERR(log, ERR_IMAGE_BAD_INFO);
    // Block size must be at least the sector size: the extent divides one by the other and uses
    // the result as a divisor.
    if (!GoodSector(ZevdGet32(m_info, ydi::SECTOR)) || !GoodBlock(ZevdGet32(m_info, ydi::BLOCK)) ||
        ZevdGet32(m_info, ydi::BLOCK) < ZevdGet32(m_info, ydi::SECTOR))
        return API_ERR(log, ERR_IMAGE_INVALID);
    st = MakeCompressor();
    if (st != api::OK) return st;
    const uint32_t crypt = ZevdGet32(m_info, ydi::CRYPT);
    // A crypt type of 0 means the image has no cipher, and m_cipher is then not created here.
    if (crypt) {
        if (!m_cipherFactory || m_cipherFactory->Create(crypt, &m_cipher) != api::OK)
            return API_ERR(log, ERR_IMAGE_NO_CIPHER);
        const uint32_t keyLength = ZevdGet32(m_info, ydi::KEY_LENGTH);
        // The key header starts at ydi::KEY, so it may use what remains of the record: 3072 bytes
        // in a 4096-byte one. m_infoSize is at least 1024 here, which keeps the subtraction from
        // wrapping.
        if (keyLength && (keyLength > m_infoSize - ydi::KEY ||
                          m_cipher->OpenKey(m_password, m_passwordLength, m_info + ydi::KEY, keyLength) != api::OK))
            return API_ERR(log, ERR_IMAGE_NO_CIPHER);
    }
    // Records follow one another without gaps, so adding each recordSize leads to the next head
    // until the block table turns up. In an image made by CreateInternal the table directly
    // follows the info record and is found on the first pass.
    uint64_t position = h.recordSize;
    for (;;) {
        ZevdRecordHead r{};
        st = file->Read(&position, &r, sizeof(r));
        if (st != api::OK) return API_ERR(log, st);
        if (r.tag == ZevdTag("Yba:")) break;
        // A record that does not advance the walk ends it.
        if (r.recordSize < ZEVD_HEAD_SIZE) return API_ERR(log, ERR_IMAGE_INVALID);
        position += r.recordSize;
    }
    // Bit 0x200 is what later code tests for write access: 0x300 contains it, 0x500 does not.
    m_mode = (file->GetMode() & 0x200) ? 0x300 : 0x500;
    if (log) log->Print(api::LOG_I, 4, "Yurn::OpenInternal flags 0x%x mode 0x%x\n", ZevdGet32(m_info, ydi::FLAGS), m_mode);
    st = SetExtentCount(1);
    if (st != api::OK) return st;
    // The extent gets plain pointers to the compressor and cipher and does not release them in its
    // destructor, so they must outlive it.
    ImExtentYurn* e = ImBase::Make<ImExtentYurn>(m_mm, log, this, m_compressor, m_cipher);
    if (!e) return API_ERR(log, api::ERR_NOMEMORY);
    st = e->OpenTable(file, position, m_mode, m_info);
    // Close also destroys the extent, so e must not be used after it.
    if (st != api::OK) {
        (void)e->Close(false);
        return st;
    }
    m_extents[0] = e;
    m_file = file;
    return api::OK;
}

// Prepares what can fail without a file first, then creates the file and writes info record and
// block table. Differencing images are refused: a parent or a parent path is an invalid argument.
api::status_t ImDiskYurn::CreateInternal(const char* path, uint32_t flags, const char* password,
                                         uint32_t passwordLength, ImageDisk* parent, const char* parentPath,
                                         const ImCreateParams* params) {
    api::ILog* log = Log();
    if (!path || !params || parent || parentPath || params->sizeInSectors == 0)
        return API_ERR(log, api::ERR_INVALIDARG);
    const auto* p = reinterpret_cast<const uint8_t*>(params);
    m_infoSize = ydi::SIZE;
    m_info = static_cast<uint8_t*>(m_mm->Alloc(m_infoSize, 0));
    if (!m_info) return API_ERR(log, api::ERR_NOMEMORY);
    std::memset(m_info, 0, m_infoSize);
    uint32_t sector = ZevdGet32(p, ycp::SECTOR), block = ZevdGet32(p, ycp::BLOCK);
    // Zero means "not given". The defaults of 512 and 524288 make 1024 sectors per block.
    if (sector == 0) sector = 512;
    if (block == 0) block = 524288;
    const uint64_t total = params->sizeInSectors;
    // The size must exceed 16383 sectors and fill whole blocks. With 1024 sectors per block 16384
    // passes as 16 blocks, while 17000 fails with 616 left over. The sector and block tests stand
    // first because the division relies on them: they rule out a zero sector size and a quotient
    // of 0.
    if (!GoodSector(sector) || !GoodBlock(block) || block < sector || total <= 16383 || total % (block / sector))
        return API_ERR(log, api::ERR_INVALIDARG);
    ZevdPut32(m_info, ydi::SECTOR, sector);
    ZevdPut32(m_info, ydi::BLOCK, block);
    ZevdPut64(m_info, ydi::SECTORS, total);
    std::memcpy(m_info + ydi::ID, p + ycp::ID, 16);
    if (!m_checksumFactory) return API_ERR(log, ERR_IMAGE_NO_CHECKSUM);
    ZevdPut32(m_info, ydi::COMPRESSION, ZevdGet32(p, ycp::COMPRESSION));
    ZevdPut32(m_info, ydi::LEVEL, ZevdGet32(p, ycp::LEVEL));
    api::status_t st = MakeCompressor();
    if (st != api::OK) return st;
    st = CreateImageFile(m_mm, log, m_services.fileIo, path, (flags & 0x2000) ? 0x200000 : 0, &m_file);
    if (st != api::OK) return API_ERR(log, st);
    // Until the end of this method the file is marked for deletion, so an early return does not
    // leave a half-made image once the file is closed. The mark is taken back as the last step.
    m_file->SetDeleteOnClose(true);
    uint64_t change = 0, modified = 0;
    (void)m_file->GetTimes(&change, &modified, nullptr);
    if (log) log->Print(api::LOG_T, 6, "md_time 0x%llx\n", static_cast<unsigned long long>(modified));
    uint32_t keyLength = 0;
    const uint32_t crypt = ZevdGet32(p, ycp::CRYPT);
    if (crypt) {
        if (!m_cipherFactory || m_cipherFactory->Create(crypt, &m_cipher) != api::OK)
            return API_ERR(log, ERR_IMAGE_NO_CIPHER);
        st = KeepPassword(password, passwordLength, kDefaultPassword);
        if (st != api::OK) return st;
        // The call without a buffer asks for the length of the key header. Capping it at 1 MiB
        // keeps the size sum below well inside 32 bits.
        if (m_cipher->NewKey(m_password, m_passwordLength, 0, static_cast<uint32_t>(modified)) != api::OK ||
            m_cipher->ExportHeader(nullptr, 0, &keyLength) != api::OK || keyLength > (1u << 20))
            return API_ERR(log, ERR_IMAGE_NO_CIPHER);
        // DATA + 32 is 1024, the offset of the key header. A header of 200 bytes gives 1224 and
        // thus 4096; one of 4000 bytes gives 5024 and thus 8192.
        const uint32_t size = static_cast<uint32_t>(RoundUp(ydi::DATA + keyLength + 32, kUnit));
        auto* bigger = static_cast<uint8_t*>(m_mm->Alloc(std::max<uint32_t>(size, ydi::SIZE), 0));
        if (!bigger) return API_ERR(log, api::ERR_NOMEMORY);
        std::memset(bigger, 0, std::max<uint32_t>(size, ydi::SIZE));
        // The fields set so far lie below ydi::KEY, so copying those 1024 bytes keeps them. The
        // old buffer is freed after the copy, and a failed allocation leaves m_info valid.
        std::memcpy(bigger, m_info, ydi::KEY);
        m_mm->Free(m_info);
        m_info = bigger;
        m_infoSize = std::max<uint32_t>(size, ydi::SIZE);
        uint32_t written = 0;
        if (m_cipher->ExportHeader(m_info + ydi::KEY, keyLength, &written) != api::OK)
            return API_ERR(log, ERR_IMAGE_NO_CIPHER);
        ZevdPut32(m_info, ydi::CRYPT, crypt);
        ZevdPut32(m_info, ydi::KEY_LENGTH, keyLength);
    }
    ZevdPut64(m_info, ydi::CREATED, change);
    static const uint8_t zero[8] = {};
    // The first 8 of the 16 ID bytes decide: if they are zero the ID counts as not given and a new
    // one is generated.
    if (std::memcmp(m_info + ydi::ID, zero, 8) == 0) ImGenerateGuid(change, m_info + ydi::ID);
    // The data length counts the bytes after the 32-byte head: 992 up to the key header, plus the
    // header itself.
    ZevdRecordHead h{ZevdTag("Ydi:"), m_infoSize, 1, 0, ydi::DATA + keyLength, 0, 0, 0};
    std::memcpy(m_info, &h, sizeof(h));
    // OpenInternal rejects version 0. The field has to be set before the checksums are computed,
    // like the rest of the record.
    ZevdPut32(m_info, ydi::VERSION, 1);
    st = ZevdComputeRecordChecksums(nullptr, m_info, true);
    if (st != api::OK) return API_ERR(log, st);
    // Invalid until the close writes the record again.
    ZevdPut32(m_info, 24, 0xFFFFFFFF);
    // Makes CloseInternal compute the checksums anew and write the record a second time.
    m_dirty = true;
    const uint64_t origin = 0;
    st = m_file->Write(&origin, m_info, m_infoSize);
    if (st != api::OK) return API_ERR(log, st);
    m_mode = 0x300;
    ImExtentYurn* e = ImBase::Make<ImExtentYurn>(m_mm, log, this, m_compressor, m_cipher);
    if (!e) return API_ERR(log, api::ERR_NOMEMORY);
    // The table goes directly behind the info record, where the walk in OpenInternal starts
    // looking.
    st = e->CreateTable(m_file, m_infoSize, m_info);
    if (st == api::OK) st = SetExtentCount(1);
    if (st != api::OK) {
        (void)e->Close(false);
        return st;
    }
    m_extents[0] = e;
    m_file->SetDeleteOnClose(false);
    return api::OK;
}

// Keeps the first error but still closes the extent and the file, so a failed write does not leak
// them.
api::status_t ImDiskYurn::CloseInternal(bool closeFile) {
    api::ILog* log = Log();
    api::status_t first = api::OK;
    if (m_info && m_file && (m_mode & 0x200)) {
        if (ImExtentYurn* e = Extent0()) first = e->FlushTableHead();
        // The info record is written after the table head and not at all if that failed. A newly
        // created image then keeps its invalid record instead of looking complete.
        if (first == api::OK && m_dirty) {
            uint64_t modified = 0;
            first = m_file->GetTimes(nullptr, &modified, nullptr);
            if (first == api::OK) {
                ZevdPut64(m_info, ydi::MODIFIED, modified);
                first = ZevdComputeRecordChecksums(nullptr, m_info, true);
            }
            const uint64_t origin = 0;
            if (first == api::OK) first = m_file->Write(&origin, m_info, m_infoSize);
            if (first != api::OK) (void)API_ERR(log, first);
        }
    }
    // ImExtentYurn::Close still writes table entries through the file, so the extents go before
    // the file is closed.
    const api::status_t closed = CloseExtents(false);
    if (first == api::OK) first = closed;
    if (closeFile && m_file) {
        const api::status_t st = m_file->Close();
        if (st != api::OK && first == api::OK) first = API_ERR(log, st);
        // Cleared even if the close failed, so that a second call does not close the same file
        // again.
        m_file = nullptr;
    }
    m_dirty = false;
    return first;
}

api::status_t ImDiskYurn::ControlInternal(uint32_t code, const void* input, uint64_t inputSize, void* output,
                                          uint64_t outputSize, uint64_t* returned) {
    api::ILog* log = Log();
    uint64_t local = 0;
    // Lets the rest of the method store the count without testing the pointer each time.
    if (!returned) returned = &local;
    *returned = 0;
    ImExtentYurn* e = Extent0();
    switch (code) {
    case YURN_READ_BLOCK: {
        if (!input || inputSize < sizeof(YurnBlockInfo) || !output || outputSize < sizeof(YurnBlockInfo) || !e)
            return API_ERR(log, api::ERR_INVALIDARG);
        YurnBlockInfo q{}, r{};
        std::memcpy(&q, input, sizeof(q));
        // For a read, the destination address and its capacity come in through the output
        // structure, so it is copied in before it is answered. Working on local copies avoids
        // alignment demands on the caller's memory and leaves the output structure unchanged on
        // failure.
        std::memcpy(&r, output, sizeof(r));
        if (q.flags > 3 || !r.buffer || r.bufferLength < 96) return API_ERR(log, api::ERR_INVALIDARG);
        const api::status_t st = e->ReadBlock(q, &r);
        if (st != api::OK) return st;
        std::memcpy(output, &r, sizeof(r));
        *returned = 8;
        return api::OK;
    }
    case YURN_WRITE_BLOCK: {
        if (!input || inputSize < sizeof(YurnBlockInfo) || !output || outputSize < sizeof(YurnBlockInfo) || !e)
            return API_ERR(log, api::ERR_INVALIDARG);
        YurnBlockInfo q{}, r{};
        std::memcpy(&q, input, sizeof(q));
        // Writing knows YURN_WHOLE_RECORD alone, while reading also takes YURN_KEEP_ENCRYPTED;
        // hence the limit of 1 here and 3 there.
        if (q.flags > 1 || !q.buffer || q.bufferLength < 96) return API_ERR(log, api::ERR_INVALIDARG);
        if (!(m_mode & 0x200)) return API_ERR(log, api::ERR_WRITEPROTECTED);
        const api::status_t st = e->WriteBlock(q, &r);
        if (st != api::OK) return st;
        std::memcpy(output, &r, sizeof(r));
        *returned = 8;
        return api::OK;
    }
    case YURN_LIST_BLOCKS: {
        if (!input || inputSize < 8 || !output || outputSize < sizeof(YurnBlockInfo) || !e)
            return API_ERR(log, api::ERR_INVALIDARG);
        uint64_t first = 0;
        std::memcpy(&first, input, 8);
        uint32_t filled = 0;
        // As many answers as fit in the output: 7200 bytes give 100. The cap of 1048576 also keeps
        // the count in 32 bits.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(outputSize / sizeof(YurnBlockInfo), 1u << 20));
        const api::status_t st = e->ListBlocks(first, static_cast<YurnBlockInfo*>(output), n, &filled);
        *returned = sizeof(YurnBlockInfo) * filled;
        // The byte count is set before this because ERR_IMAGE_END can come with valid entries that
        // the caller should take.
        return st;
    }
    default:
        return api::ERR_UNSUPPORTED;
    }
}

void ImDiskYurn::DumpHeader() {
    api::ILog* log = Log();
    if (!log || !m_info) return;
    char id[40];
    // ImGuidToString's return value is used as the end index of the text, and the terminator is
    // placed there.
    id[ImGuidToString(m_info + ydi::ID, id)] = '\0';
    auto u64 = [&](uint32_t at) { return static_cast<unsigned long long>(ZevdGet64(m_info, at)); };
    log->Print(api::LOG_I, 4, "YURN DiskInfo (%u bytes)", 1024u);
    log->Print(api::LOG_I, 4, "Guid:                         %s", id);
    log->Print(api::LOG_I, 4, "CreationTime:                 0x%016llx", u64(ydi::CREATED));
    log->Print(api::LOG_I, 4, "ModificationTime:             0x%016llx", u64(ydi::MODIFIED));
    log->Print(api::LOG_I, 4, "TotalSectors:                 0x%016llx", u64(ydi::SECTORS));
    log->Print(api::LOG_I, 4, "Version:                      0x%08x", ZevdGet32(m_info, ydi::VERSION));
    log->Print(api::LOG_I, 4, "SectorSize:                   0x%08x", ZevdGet32(m_info, ydi::SECTOR));
    log->Print(api::LOG_I, 4, "BlockSize:                    0x%08x", ZevdGet32(m_info, ydi::BLOCK));
    log->Print(api::LOG_I, 4, "CompressType:                 0x%08x", ZevdGet32(m_info, ydi::COMPRESSION));
    log->Print(api::LOG_I, 4, "CryptType:                    0x%08x", ZevdGet32(m_info, ydi::CRYPT));
}

// Takes sector size, block size, compression and key header from the record itself, since there is
// no info record to ask. *length is set on success alone.
api::status_t YurnDecodeBlockRecord(const ImInterfaces* services, const char* password, uint32_t passwordLength,
                                    const void* record, uint32_t recordLength, const uint8_t* key, void* output,
                                    uint32_t outputLength, uint32_t* length) {
    if (!services || !services->memoryManager || !record || !key || !output)
        return api::ERR_INVALIDARG;
    api::IMemoryManager* mm = services->memoryManager;
    api::ILog* log = nullptr;
    if (services->log && services->log->CreateModuleLog("diraduru", &log) != api::OK) log = nullptr;
    api::ICompress* compressor = nullptr;
    api::ICipher* cipher = nullptr;
    ZevdBlock* block = nullptr;
    uint8_t* copy = nullptr;
    // Single exit for cleanup. The block was built with the compressor and cipher, so it goes
    // before them, and the log goes last because API_ERR still needs it.
    auto finish = [&](api::status_t st) {
        if (block) block->Destroy();
        mm->Free(copy);
        if (compressor) compressor->Release();
        if (cipher) cipher->Release();
        if (st != api::OK && log) (void)API_ERR(log, st);
        if (log) log->Release();
        return st;
    };
    api::IInterface* provider = services->provider;
    if (!provider || !provider->GetInterface(api::IID_CHECKSUM_FACTORY)) return finish(ERR_IMAGE_NO_CHECKSUM);
    if (recordLength < zbd::CH_KEY) return finish(api::ERR_INVALIDARG);
    const ZevdRecordHead h = ZevdLoadHead(record);
    const auto* r = static_cast<const uint8_t*>(record);
    // Beyond the checksums, the record must carry the caller's key at offset 52 and decode to no
    // more than outputLength bytes. The sum with dataLength is done in 64 bits so that it cannot
    // wrap. CIPHER_LENGTH is held to at least CH_FIXED because the key length test subtracts that
    // from it.
    if (!ZevdVerifyRecordChecksums(nullptr, r, recordLength, true) || h.tag != ZEVD_TAG_BLOCK ||
        h.recordSize < zbd::HEADER_END || h.recordSize < h.dataLength ||
        recordLength < ZEVD_HEAD_SIZE + static_cast<uint64_t>(h.dataLength) || std::memcmp(r + 52, key, 32) != 0 ||
        ZevdGet32(r, zbd::CIPHER_LENGTH) < zbd::CH_FIXED || ZevdGet32(r, zbd::CH_BLOCK) > outputLength)
        return finish(api::ERR_INVALIDARG);
    auto* compressFactory = services->compress ? services->compress
                                               : static_cast<api::ICompressFactory*>(
                                                     provider->GetInterface(api::IID_COMPRESS_FACTORY));
    auto* cipherFactory = services->cipher ? services->cipher
                                           : static_cast<api::ICipherFactory*>(
                                                 provider->GetInterface(api::IID_CIPHER_FACTORY));
    const uint32_t compression = ZevdGet32(r, zbd::CH_COMPRESSION), crypt = ZevdGet32(r, zbd::CH_CRYPT);
    if (compressFactory && compression && compressFactory->CreateCompressor(compression, &compressor) != api::OK)
        return finish(ERR_IMAGE_NO_COMPRESS);
    if (cipherFactory && crypt) {
        const api::status_t st = cipherFactory->Create(crypt, &cipher);
        if (st != api::OK) return finish(st);
        // Matches images made without a password, whose key headers were opened with the default
        // one.
        if (!password || passwordLength == 0) {
            password = kDefaultPassword;
            passwordLength = kDefaultLength;
        }
        const uint32_t keyLength = ZevdGet16(r, zbd::CH_KEY_LENGTH);
        if (keyLength > ZevdGet32(r, zbd::CIPHER_LENGTH) - zbd::CH_FIXED ||
            cipher->OpenKey(password, passwordLength, r + zbd::CH_KEY, keyLength) != api::OK)
            return finish(ERR_IMAGE_NO_CIPHER);
    }
    const uint32_t sector = ZevdGet32(r, zbd::CH_SECTOR), blockSize = ZevdGet32(r, zbd::CH_BLOCK);
    block = ImBase::Make<ZevdBlock>(mm, log, compressor, cipher, compression, crypt);
    if (!block) return finish(api::ERR_NOMEMORY);
    api::status_t st = block->Prepare(0, sector, blockSize, 0, ZEVD_NONE, false);
    if (st != api::OK) return finish(api::ERR_INVALIDARG);
    // Decode is given a writable buffer, while the caller's record is const and must stay as it
    // is.
    copy = static_cast<uint8_t*>(mm->Alloc(recordLength, 0));
    if (!copy) return finish(api::ERR_NOMEMORY);
    std::memcpy(copy, r, recordLength);
    st = block->Decode(copy, recordLength, nullptr, nullptr, 0);
    if (st == api::OK) st = block->ReadOut(0, blockSize, output, false);
    if (st == api::OK && length) *length = blockSize;
    return finish(st);
}

} // namespace diraduru
