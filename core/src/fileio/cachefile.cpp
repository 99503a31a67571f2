/*
 * Keeps a fixed set of equal block buffers in front of an inner file, so that requests work on
 * memory and the inner file is touched when a block is loaded or written back. ReadEx and WriteEx
 * split a request at block borders and ask Use for each piece; Use evicts the buffer with the
 * lowest stamp through WriteBack and fills it through Load. Three sizes are tracked: the logical
 * one, the inner file's own, and the prefix of it that survived a shrink. Open must succeed first;
 * Close writes back, closes the inner file and destroys the object.
 */
#include "cachefile.h"
#include <cstring>
#include "api/trace.h"

namespace core {

CCacheFile::CCacheFile(api::IMemoryManager* mm, api::ILog* log, IFileEx* inner, IEncrypt* encrypt, int32_t count,
                       int32_t size)
    : CMemBased(mm), m_log(log), m_inner(inner), m_encrypt(encrypt), m_count(count), m_bufferSize(size) {}

// Writes nothing back: dirty buffers and the inner file are dealt with in Close, which ends by
// deleting the object.
CCacheFile::~CCacheFile() {
    FreeBuffers();
    if (m_encrypt) m_encrypt->Release();
}

void CCacheFile::FreeBuffers() {
    while (m_buffers) {
        Buffer* b = m_buffers;
        m_buffers = b->next;
        if (b->data) m_memMgr->Free(b->data);
        m_memMgr->Free(b);
    }
}

api::status_t CCacheFile::NotOpen() { return API_ERR(m_log, api::ERR_FILE_FAILED); }

api::status_t CCacheFile::Open(uint32_t disposition, uint32_t flags) {
    if (m_opened) return API_ERR(m_log, api::ERR_FILE_FAILED);
    // Partial blocks are read before they are written: a writer must read too.
    uint32_t innerFlags = flags;
    if (flags & api::FILE_ACCESS_WRITE) innerFlags |= api::FILE_ACCESS_READ;
    api::status_t st = m_inner->Open(disposition, innerFlags);
    if (st != api::OK) return st;
    uint64_t size = 0;
    st = m_inner->GetSize(&size);
    if (st != api::OK) return st;
    Buffer** tail = &m_buffers;
    for (int32_t i = 0; i < m_count; ++i) {
        // MEM_ZERO matters here: stamp 0 marks the buffer as empty and a null next ends the list.
        auto* b = static_cast<Buffer*>(m_memMgr->Alloc(sizeof(Buffer), api::MEM_ZERO));
        if (b) b->data = static_cast<uint8_t*>(m_memMgr->Alloc(static_cast<uint64_t>(m_bufferSize), 0));
        if (!b || !b->data) {
            // This buffer is not linked yet, so FreeBuffers would miss it; the earlier ones are in
            // the list and go with it.
            if (b) m_memMgr->Free(b);
            FreeBuffers();
            return API_ERR(m_log, api::ERR_NOMEMORY);
        }
        *tail = b;
        tail = &b->next;
    }
    // Set last, so that after a failed Open the other calls are refused and Close skips the
    // write-back but still closes the inner file.
    m_opened = 1;
    m_readOnly = (flags & api::FILE_ACCESS_WRITE) ? 0 : 1;
    m_innerSize = m_size = m_innerLive = size;
    m_counter = 1;
    return api::OK;
}

api::status_t CCacheFile::DropStale() {
    if (m_innerLive >= m_innerSize) return api::OK;
    const uint64_t live = m_innerLive;
    const api::status_t st = m_inner->SetSize(&live);
    if (st != api::OK) return st;
    m_innerSize = live;
    return api::OK;
}

// The cut must come before the growth. With 100 inner bytes shrunk to 40 and grown to 80, setting
// 80 directly would bring old bytes 40 to 79 back; going to 40 first discards them.
api::status_t CCacheFile::SetInnerSize(uint64_t size) {
    api::status_t st = DropStale();
    if (st != api::OK) return st;
    if (size != m_innerSize) {
        st = m_inner->SetSize(&size);
        if (st != api::OK) return st;
        m_innerSize = size;
    }
    m_innerLive = size;
    return api::OK;
}

// Leaves stamp alone: Use sets it once this has succeeded, so a failed load leaves an empty buffer
// and not a half-filled one. With whole set, data still holds the previous block's bytes, and the
// caller must overwrite them all.
api::status_t CCacheFile::Load(Buffer* b, uint64_t block, bool whole) {
    b->block = block;
    b->dirty = 0;
    const uint64_t size = static_cast<uint64_t>(m_bufferSize);
    if (whole) return api::OK;
    const uint64_t start = block * size;
    // Bytes past the live prefix are not read even though the inner file may still hold them; the
    // memset below supplies zeros instead.
    const uint64_t end = m_innerLive < m_innerSize ? m_innerLive : m_innerSize;
    uint64_t n = 0;
    if (start < end) n = end - start < size ? end - start : size;
    if (n) {
        uint64_t got = 0;
        const api::status_t st = m_inner->ReadEx(&start, b->data, n, &got, 0);
        if (st != api::OK) return st;
        // A short read lowers n, so the cipher sees just the bytes that arrived and the rest of
        // the buffer is zeroed.
        if (got < n) n = got;
        if (m_encrypt && n) {
            const api::status_t et = m_encrypt->Transform(block, b->data, static_cast<uint32_t>(n));
            if (et != api::OK) return et;
        }
    }
    std::memset(b->data + n, 0, size - n);
    return api::OK;
}

// The last block is written only up to the logical size. With 4096-byte buffers and a size of
// 5000, block 1 writes 904 bytes, so the inner file is not padded to a full block.
api::status_t CCacheFile::WriteBack(Buffer* b) {
    if (!b->stamp || !b->dirty) return api::OK;
    const uint64_t size = static_cast<uint64_t>(m_bufferSize);
    const uint64_t start = b->block * size;
    uint64_t length = 0;
    if (start < m_size) length = m_size - start < size ? m_size - start : size;
    api::status_t st = api::OK;
    if (length) {
        // Stale bytes go before anything is written; otherwise a write past the live prefix would
        // leave old content in front of it.
        st = DropStale();
        if (st == api::OK && m_innerSize < start + length) {
            const uint64_t end = start + length;
            st = m_inner->SetSize(&end);
            if (st == api::OK) m_innerSize = m_innerLive = end;
        }
        // The data is transformed in place, so the buffer no longer holds readable content and has
        // to be emptied even when the write fails.
        if (st == api::OK && m_encrypt)
            st = m_encrypt->Transform(b->block, b->data, static_cast<uint32_t>(length));
        if (st == api::OK) st = m_inner->Write(&start, b->data, length);
    }
    // The buffer is empty afterwards whatever happened.
    b->stamp = 0;
    b->dirty = 0;
    return st;
}

// A hit costs a new stamp and no inner access. On a miss the lowest stamp is the victim; empty
// buffers have 0 and are therefore taken before a used one is evicted.
api::status_t CCacheFile::Use(uint64_t block, bool whole, Buffer** out) {
    Buffer* victim = nullptr;
    for (Buffer* b = m_buffers; b; b = b->next) {
        if (b->stamp && b->block == block) {
            b->stamp = m_counter++;
            *out = b;
            return api::OK;
        }
        if (!victim || b->stamp < victim->stamp) victim = b;
    }
    if (!victim) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (victim->stamp) {
        const api::status_t st = WriteBack(victim);
        // The failed write-back has already emptied the victim, so its changes are gone and this
        // error is the one report of it.
        if (st != api::OK) return st;
        victim->stamp = 0;
    }
    const api::status_t st = Load(victim, block, whole);
    if (st != api::OK) return st;
    victim->stamp = m_counter++;
    *out = victim;
    return api::OK;
}

api::status_t CCacheFile::ReadEx(const uint64_t* offset, void* buffer, uint64_t length, uint64_t* done,
                                 uint32_t flags) {
    if (!m_opened) return NotOpen();
    // A prefetch hint is answered as done without loading anything, and before offset and buffer
    // are checked.
    if (flags & api::FILE_FLAG_PREFETCH) {
        if (done) *done = length;
        return api::OK;
    }
    // The offset is tested first so that the subtraction cannot wrap, and offset + length is never
    // formed, as it could overflow.
    if (!buffer || !offset || *offset > m_size || length > m_size - *offset)
        return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t size = static_cast<uint64_t>(m_bufferSize);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t pos = *offset;
    uint64_t left = length;
    while (left) {
        const uint64_t within = pos % size;
        // With 4096-byte buffers, a 200-byte read at 4000 takes 96 bytes from block 0 and then 104
        // from block 1.
        const uint64_t n = size - within < left ? size - within : left;
        Buffer* b = nullptr;
        const api::status_t st = Use(pos / size, false, &b);
        if (st != api::OK) return st;
        std::memcpy(out, b->data + within, n);
        out += n;
        pos += n;
        left -= n;
    }
    if (done) *done = length;
    return api::OK;
}

api::status_t CCacheFile::WriteEx(const uint64_t* offset, const void* buffer, uint64_t length, uint64_t* done,
                                  uint32_t flags) {
    if (!m_opened) return NotOpen();
    if (!offset || *offset > m_size || length > m_size - *offset) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_readOnly)
        return API_ERR_FMT(m_log, api::ERR_WRITEPROTECTED, "Cannot write bytes: write protect.");
    const bool zeros = (flags & api::FILE_FLAG_ZERO) != 0;
    // A null buffer is accepted when zeros are asked for or when the length is 0.
    if (!buffer && !zeros && length) return API_ERR(m_log, api::ERR_INVALIDARG);
    const uint64_t size = static_cast<uint64_t>(m_bufferSize);
    auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t pos = *offset;
    uint64_t left = length;
    while (left) {
        const uint64_t within = pos % size;
        const uint64_t n = size - within < left ? size - within : left;
        Buffer* b = nullptr;
        // Only a write covering the full buffer skips the load. A shorter one needs the block's
        // other bytes, as WriteBack later writes the whole block.
        const api::status_t st = Use(pos / size, within == 0 && n == size, &b);
        if (st != api::OK) return st;
        if (zeros) {
            std::memset(b->data + within, 0, n);
        } else {
            std::memcpy(b->data + within, in, n);
            in += n;
        }
        b->dirty = 1;
        pos += n;
        left -= n;
    }
    if (done) *done = length;
    return api::OK;
}

api::status_t CCacheFile::Read(const uint64_t* offset, void* buffer, uint64_t length) {
    return ReadEx(offset, buffer, length, nullptr, 0);
}

api::status_t CCacheFile::Write(const uint64_t* offset, const void* buffer, uint64_t length) {
    return WriteEx(offset, buffer, length, nullptr, 0);
}

// Changes just the logical size and the buffers; the inner file follows later through SetInnerSize
// or WriteBack.
api::status_t CCacheFile::SetSize(const uint64_t* size) {
    if (!m_opened) return NotOpen();
    if (!size) return API_ERR(m_log, api::ERR_INVALIDARG);
    if (m_readOnly)
        return API_ERR_FMT(m_log, api::ERR_WRITEPROTECTED, "Cannot set file size: write protect.");
    const uint64_t n = *size;
    if (n == m_size) return api::OK;
    if (n < m_size) {
        const uint64_t bsize = static_cast<uint64_t>(m_bufferSize);
        for (Buffer* b = m_buffers; b; b = b->next) {
            if (!b->stamp) continue;
            // With 4096-byte buffers and a new size of 5000, block 0 stays, block 1 keeps 904
            // bytes and has 3192 cleared, and block 2 is dropped unwritten even if dirty.
            const uint64_t start = b->block * bsize;
            if (start >= n) {
                b->stamp = 0;
                b->dirty = 0;
            } else if (n - start < bsize) {
                // Growing again must show zeros, not the cut-off bytes.
                std::memset(b->data + (n - start), 0, bsize - (n - start));
            }
        }
        // The live mark only goes down here. Growing again does not raise it, so bytes cut off
        // once stay hidden.
        if (n < m_innerLive) m_innerLive = n;
    }
    m_size = n;
    m_sizeChanged = 1;
    return api::OK;
}

api::status_t CCacheFile::GetSize(uint64_t* size) {
    if (!m_opened) return NotOpen();
    if (!size) return API_ERR(m_log, api::ERR_INVALIDARG);
    *size = m_size;
    return api::OK;
}

api::status_t CCacheFile::Flush() {
    if (!m_opened) return NotOpen();
    api::status_t st = api::OK;
    // The second test catches a shrink followed by growth back to the old size: the sizes agree,
    // yet stale bytes remain.
    if (m_size != m_innerSize || m_innerLive < m_innerSize) st = SetInnerSize(m_size);
    if (st != api::OK) return st;
    for (Buffer* b = m_buffers; b; b = b->next) {
        st = WriteBack(b);
        if (st != api::OK) return st;
    }
    return m_inner->Flush();
}

// The object is gone after this call whatever it returns. The first error is kept, but later
// buffers are still tried and the inner file is closed regardless.
api::status_t CCacheFile::Close() {
    api::status_t result = api::OK;
    if (m_opened) {
        if (m_size != m_innerSize || m_innerLive < m_innerSize) result = SetInnerSize(m_size);
        if (result == api::OK) {
            for (Buffer* b = m_buffers; b; b = b->next) {
                const api::status_t st = WriteBack(b);
                if (st != api::OK && result == api::OK) result = st;
            }
        }
    }
    const api::status_t st = m_inner->Close();
    if (result == api::OK) result = st;
    m_inner = nullptr;
    api::CMemBased<CCacheFile>::Delete(this);
    return result;
}

api::status_t CCacheFile::GetTimes(uint64_t* change, uint64_t* modification, uint64_t* access) {
    if (!m_opened) return NotOpen();
    return m_inner->GetTimes(change, modification, access);
}

api::status_t CCacheFile::Delete() { return m_inner->Delete(); }

const char* CCacheFile::GetPath() { return m_inner->GetPath(); }

api::status_t CCacheFile::Prefetch(const uint64_t*, uint64_t, uint32_t) {
    return API_ERR(m_log, api::ERR_NOTSUPPORTED);
}

api::status_t CCacheFile::Zero(const uint64_t*, uint64_t) { return API_ERR(m_log, api::ERR_NOTSUPPORTED); }

api::status_t CCacheFile::GetInfo(api::FileInformation*) { return API_ERR(m_log, api::ERR_NOTSUPPORTED); }

// On success the new file takes over inner and encrypt; on failure both still belong to the
// caller, which CFileIo::Open relies on for its clean-up. The result must still be opened.
api::status_t CreateCacheFile(api::IInterface* registry, IFileEx* inner, IEncrypt* encrypt, int32_t count,
                              int32_t size, IFileEx** out) {
    auto* mm = registry ? static_cast<api::IMemoryManager*>(registry->GetInterface(api::IID_MEMORY_MANAGER))
                        : nullptr;
    auto* log = registry ? static_cast<api::ILog*>(registry->GetInterface(api::IID_LOG)) : nullptr;
    if (!out || size <= 0 || count <= 0 || !inner || !mm) return API_ERR(log, api::ERR_INVALIDARG);
    CCacheFile* file = CCacheFile::New(mm, log, inner, encrypt, count, size);
    if (!file) return API_ERR(log, api::ERR_NOMEMORY);
    *out = file;
    return api::OK;
}

} // namespace core
