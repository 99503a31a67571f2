/*
 * Puts a write overlay in front of an inner block device: written blocks are kept in m_list, and
 * the inner device's data is left as it was. Create builds the object and Init ties it to the
 * inner device, after which reads take the inner data, or zeros, and lay the saved blocks over it.
 * Writes that do not fill whole blocks first read the end blocks through that same path, so
 * earlier writes are kept. A list of bad sectors, set through IoControl, makes those blocks read
 * as zeros instead of being asked of the inner device.
 */
#include "ite/protectedrwblock.h"
#include <algorithm>
#include <cstring>
#include "api/trace.h"

namespace ite {

CProtectedRWBlock::CProtectedRWBlock(api::IMemoryManager* mm) : CRWBlockA(nullptr), CMemBased(mm) {}

CProtectedRWBlock::~CProtectedRWBlock() {
    m_bad.Release();
}

api::status_t CProtectedRWBlock::Create(api::IMemoryManager* mm, api::ILog* log, api::IDeviceRWBlock* inner,
                                        api::IDeviceRWBlock* tmp, bool fresh, CProtectedRWBlock** out,
                                        uint64_t limit) {
    if (!mm || !inner || !out) return API_ERR(log, api::ERR_INVALIDARG);
    *out = nullptr;
    CProtectedRWBlock* p = New(mm);
    if (!p) return API_ERR(log, api::ERR_NOMEMORY);
    const api::status_t st = p->Init(log, inner, tmp, fresh, limit);
    if (st != api::OK) {
        // Init may have failed at any step, so the half-made object is deleted here and *out stays
        // null.
        Delete(p);
        return st;
    }
    *out = p;
    return api::OK;
}

api::status_t CProtectedRWBlock::Init(api::ILog* log, api::IDeviceRWBlock* inner, api::IDeviceRWBlock* tmp,
                                      bool fresh, uint64_t limit) {
    // A second Init is refused. m_inner is set only after the list is ready, so a failed Init
    // leaves the object without an inner device and its calls go to the base class.
    if (!inner || m_inner) return API_ERR(log, api::ERR_INVALIDARG);
    const uint32_t sectorSize = inner->GetSectorSize();
    if (sectorSize == 0) return API_ERR(log, api::ERR_INVALIDARG);
    const api::status_t st = m_list.Init(m_memMgr, log, sectorSize, tmp, limit);
    if (st != api::OK) return st;
    m_inner = inner;
    m_log = log;
    // A fresh overlay treats the inner device as all zeros: reads do not touch it, and a prefetch
    // succeeds at once.
    m_fresh = fresh;
    m_readOnly = 0;
    // The block size equals the inner sector size, which lets sector numbers in the bad list be
    // used directly as block numbers.
    m_blockSize = sectorSize;
    m_innerSectorSize = inner->GetSectorSize();
    m_innerSize = inner->GetSize();
    m_bad.Init(m_memMgr, api::RunList32::NO_LIMIT);
    return api::OK;
}

bool CProtectedRWBlock::IsReadOnly() {
    return m_readOnly != 0;
}

uint32_t CProtectedRWBlock::GetSectorSize() {
    return CRWBlockA::GetSectorSize();
}

uint64_t CProtectedRWBlock::GetSize() {
    return m_inner ? m_innerSize : 1;
}

api::status_t CProtectedRWBlock::Discard(const uint64_t*, const uint64_t*, uint32_t) {
    return api::ERR_NOTSUPPORTED;
}

// Success here does not mean the data reached the inner device; saved blocks stay in m_list.
api::status_t CProtectedRWBlock::Flush() {
    return api::OK;
}

api::status_t CProtectedRWBlock::Close() {
    return Flush();
}

// The inner device is let go but not released itself. The object deletes itself, so it must not be
// used after this call.
void CProtectedRWBlock::Release() {
    m_inner = nullptr;
    Delete(this);
}

// Reads the inner device; blocks that hold a listed bad sector read as zeros.
api::status_t CProtectedRWBlock::ReadInner(uint64_t offset, uint8_t* buffer, uint64_t length, uint32_t flags) {
    const uint64_t bs = m_blockSize;
    // The end is rounded up so a partly read last block counts. With bs 512, offset 1000 and
    // length 100, first is 1 and end is 1611 / 512 = 3, so blocks 1 and 2 are covered.
    const uint64_t first = offset / bs, end = (offset + length + bs - 1) / bs;
    uint32_t s = 0, t = 0, l = 0;
    // Bad blocks are kept as 32-bit numbers, so the range is clamped before the search. ReadRange
    // returns early on length 0, so end - 1 cannot wrap. With nothing listed in the range, one
    // read serves the whole request.
    const bool anyBad = m_bad.GetCount() != 0 && first <= 0xFFFFFFFFu &&
                        m_bad.FindFrom(static_cast<uint32_t>(first),
                                       static_cast<uint32_t>(std::min<uint64_t>(end - 1, 0xFFFFFFFFu)), &s, &t, &l);
    if (!anyBad) {
        const api::status_t st = m_inner->ReadBytes(&offset, buffer, length, flags);
        if (st != api::OK)
            return API_ERR_FMT(m_log, st, "CProtectedRWBlock::ReadBytes off=0x%llx bytes=0x%lx",
                               static_cast<unsigned long long>(offset), static_cast<unsigned long>(length));
        return api::OK;
    }
    const uint64_t stop = offset + length;
    uint64_t good = offset; // start of the pending stretch of good blocks
    // Reads from good up to upTo but does not move good; the loop does that after zeroing a bad
    // block. With bs 512, a read of 0 to 2048 and block 2 bad, bytes 0 to 1023 are read, 1024 to
    // 1535 are zeroed and the final call reads the rest.
    auto readGood = [&](uint64_t upTo) -> api::status_t {
        if (upTo <= good) return api::OK;
        const uint64_t at = good;
        const api::status_t st = m_inner->ReadBytes(&at, buffer + (at - offset), upTo - at, flags);
        if (st != api::OK)
            return API_ERR_FMT(m_log, st, "CProtectedRWBlock::ReadBytes off=0x%llx bytes=0x%lx",
                               static_cast<unsigned long long>(at), static_cast<unsigned long>(upTo - at));
        return api::OK;
    };
    for (uint64_t b = first; b < end; ++b) {
        uint32_t target = 0, left = 0;
        if (b > 0xFFFFFFFFu || !m_bad.Lookup(static_cast<uint32_t>(b), &target, &left, nullptr, nullptr)) continue;
        // Cut to the request, because its first and last blocks may be covered only in part.
        const uint64_t a = std::max(b * bs, offset), z = std::min((b + 1) * bs, stop);
        const api::status_t st = readGood(a);
        if (st != api::OK) return st;
        std::memset(buffer + (a - offset), 0, z - a);
        good = z;
    }
    return readGood(stop);
}

api::status_t CProtectedRWBlock::ReadRange(uint64_t offset, void* buffer, uint64_t length, uint32_t flags) {
    if (length == 0) return api::OK;
    const uint64_t bs = m_blockSize;
    const uint64_t first = offset / bs, end = (offset + length + bs - 1) / bs;
    auto* out = static_cast<uint8_t*>(buffer);
    // When the list covers the whole range the inner device is not read, so an inner read error
    // cannot fail the request. For a fresh overlay the zeros stand wherever nothing was saved.
    if (m_fresh || m_list.FindBuffer(first, end - first)) {
        std::memset(out, 0, length);
    } else {
        const api::status_t st = ReadInner(offset, out, length, flags);
        if (st != api::OK) return st;
    }
    // The saved blocks go over the base data, so this must come last. The two remainders tell
    // where the request starts in its first block and ends in its last; 0 for the second means the
    // last block is used in full.
    return m_list.ReadBuffers(first, out, end - first, static_cast<uint32_t>(offset % bs),
                              static_cast<uint32_t>((offset + length) % bs));
}

api::status_t CProtectedRWBlock::ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) {
    if (!m_inner) return CRWBlockA::ReadBytes(offset, buffer, length, flags);
    if (!offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (!buffer) {
        // A null buffer makes sense only for a prefetch, which has nothing to return.
        if (flags & api::RW_FLAG_PREFETCH) return m_fresh ? api::OK : m_inner->ReadBytes(offset, buffer, length, flags);
        return API_ERR(m_log, api::ERR_INVALIDARG);
    }
    // Length is tested first so that the subtraction cannot wrap, and no sum is formed that could
    // overflow.
    if (length > m_innerSize || *offset > m_innerSize - length) return API_ERR(m_log, api::ERR_INVALIDARG);
    return ReadRange(*offset, buffer, length, flags);
}

api::status_t CProtectedRWBlock::WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length,
                                            uint32_t flags) {
    if (!m_inner) return CRWBlockA::WriteBytes(offset, buffer, length, flags);
    if (!offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (length > m_innerSize || *offset > m_innerSize - length) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (length == 0) return api::OK;
    const uint64_t off = *offset, bs = m_blockSize;
    // Null data stands for zeros all the way down to the list, so a zero write needs no buffer.
    const auto* data = (flags & api::RW_FLAG_ZERO) ? nullptr : static_cast<const uint8_t*>(buffer);
    const uint64_t first = off / bs, end = (off + length + bs - 1) / bs;
    // With bs 512, off 1000 and length 2000, first is 1, end is 6, headSkip is 488 and tailUsed is
    // 440. Block 1 takes 24 bytes, blocks 2 to 4 are whole and block 5 takes 440.
    const uint64_t headSkip = off % bs, tailUsed = (off + length) % bs;
    if (headSkip == 0 && tailUsed == 0) return m_list.WriteGather(first, {nullptr, data, nullptr, end - first}, true);

    // Partial end blocks are read through the overlay, patched and saved in
    // one step with the whole blocks between.
    const bool oneBlock = end - first == 1;
    // When one block holds both ends, patch cuts at both sides and head alone is enough; a second
    // copy of the same block would be wrong.
    const bool partialTail = tailUsed != 0 && !oneBlock;
    api::CMemBlock work(m_memMgr);
    if (!work.Alloc(bs * (partialTail ? 2 : 1))) return API_ERR(m_log, api::ERR_NOMEMORY);
    uint8_t* head = nullptr;
    uint8_t* tail = nullptr;
    auto patch = [&](uint8_t* block, uint64_t blockNo) -> api::status_t {
        // Goes through ReadRange and not straight to the inner device, so bytes saved by earlier
        // writes to this block survive.
        const api::status_t st = ReadRange(blockNo * bs, block, bs, flags);
        if (st != api::OK)
            return API_ERR_FMT(m_log, st, "CProtectedRWBlock::WriteBytes off=%llx bytes=%lx",
                               static_cast<unsigned long long>(off), static_cast<unsigned long>(length));
        const uint64_t a = std::max(blockNo * bs, off), z = std::min((blockNo + 1) * bs, off + length);
        if (data) std::memcpy(block + (a - blockNo * bs), data + (a - off), z - a);
        else std::memset(block + (a - blockNo * bs), 0, z - a);
        return api::OK;
    };
    api::status_t st = api::OK;
    if (headSkip != 0 || oneBlock) {
        head = work.Get();
        st = patch(head, first);
    }
    if (st == api::OK && partialTail) {
        tail = work.Get() + bs;
        st = patch(tail, end - 1);
    }
    // Both end blocks are ready before the list is touched, so a failed read leaves it unchanged.
    if (st != api::OK) return st;
    // Skips the bytes already patched into head: 512 - 488 = 24 in the example above. If head
    // holds the only block, the middle part is empty and mid is not read.
    const uint8_t* mid = data ? data + (head ? bs - headSkip : 0) : nullptr;
    return m_list.WriteGather(first, {head, mid, tail, end - first}, true);
}

api::status_t CProtectedRWBlock::SetBadBlocks(const void* input, uint64_t inputSize, uint64_t* returned) {
    if (!input || inputSize < api::BADBLOCK_LIST_MIN_SIZE)
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Input buffer is too small");
    api::BadBlockList hdr;
    std::memcpy(&hdr, input, sizeof hdr);
    // Every entry the count promises must be there.
    if (inputSize < sizeof hdr + uint64_t(hdr.Count) * sizeof(api::BadBlockEntry))
        return API_ERR_FMT(m_log, api::ERR_INVALIDARG, "Input buffer is too small");
    // Other kinds are accepted and add nothing to the list.
    if (hdr.Kind == 0) {
        const auto* p = static_cast<const uint8_t*>(input) + sizeof hdr;
        for (uint32_t i = 0; i < hdr.Count; ++i) {
            api::BadBlockEntry e;
            std::memcpy(&e, p + uint64_t(i) * sizeof e, sizeof e);
            if (m_log)
                m_log->Print(api::LOG_T, 6, "CProtectedRWBlock::RWIOCTL_SET_BADBLOCKS sect=0x%x cnt=0x%x",
                             e.FirstSector, e.SectorCount);
            if (e.SectorCount == 0) continue;
            // Keeps the run inside 32-bit sector numbers: FirstSector 0xFFFFFFF0 with SectorCount
            // 0x20 is cut to 0x10.
            const uint32_t count = std::min<uint64_t>(e.SectorCount, 0x100000000ull - e.FirstSector);
            // Each run is mapped onto itself, since ReadInner asks only whether a block is listed.
            // Entries added before a failure stay in the list.
            if (!m_bad.Add(e.FirstSector, e.FirstSector, count)) return API_ERR(m_log, api::ERR_NOMEMORY);
        }
    }
    if (returned) *returned = 0;
    return api::OK;
}

api::status_t CProtectedRWBlock::IoControl(uint64_t code, const void* input, uint64_t inputSize, void* output,
                                           uint64_t outputSize, uint64_t* returned) {
    if (!m_inner) return CRWBlockA::IoControl(code, input, inputSize, output, outputSize, returned);
    if (code == api::RWIOCTL_SET_BADBLOCKS) return SetBadBlocks(input, inputSize, returned);
    return m_inner->IoControl(code, input, inputSize, output, outputSize, returned);
}

} // namespace ite
