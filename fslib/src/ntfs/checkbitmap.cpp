// The checker's cluster bitmap: the map rebuilt from every accepted run is
// compared with $Bitmap, the differences are listed and, with fix, $Bitmap
// is rewritten. The chunked comparison and write serve the $MFT bitmap too.
#include "checktrace.h"
#include <cstring>
#include "api/trace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

constexpr uint32_t kMaxChunk = 2u << 20;
constexpr uint64_t kMaxRanges = 50;

uint64_t BitmapBytes(uint64_t bits) {
    return bits > 0xFFFFFFF8ull ? 0x20000000ull : ((bits + 7) / 8 + 7) & ~7ull;
}

} // namespace

bool CCheckNtfs::CompareBitmap(CAttribute* attr, IBitmap* memory, uint64_t bits, uint32_t chunk,
                               CRangeList* freeMarkedUsed, CRangeList* usedMarkedFree) {
    const uint64_t bytes = (bits + 7) / 8;
    auto* disk = static_cast<uint8_t*>(m_memMgr->Alloc(chunk, 0));
    auto* mem = static_cast<uint8_t*>(m_memMgr->Alloc(chunk, 0));
    bool ok = disk && mem;
    for (uint64_t at = 0; ok && at < bytes; at += chunk) {
        const uint64_t n = bytes - at < chunk ? bytes - at : chunk;
        uint64_t done = 0;
        if (attr->Read(&at, disk, n, &done) != api::OK || done != n || memory->GetBits(mem, at, n) != api::OK) {
            ok = false;
            break;
        }
        for (uint64_t k = 0; ok && k < n; ++k) {
            const uint8_t diff = disk[k] ^ mem[k];
            if (!diff) continue;
            for (uint32_t bit = 0; bit < 8; ++bit) {
                if (!(diff >> bit & 1)) continue;
                const uint64_t index = (at + k) * 8 + bit;
                if (index >= bits) break;
                CRangeList* list = (mem[k] >> bit & 1) ? usedMarkedFree : freeMarkedUsed;
                if (list->GetRangeCount() > kMaxRanges || !list->Add(static_cast<uint32_t>(index), 1)) {
                    ok = false;
                    break;
                }
            }
        }
    }
    if (disk) m_memMgr->Free(disk);
    if (mem) m_memMgr->Free(mem);
    return ok;
}

void CCheckNtfs::PrintDifferences(CRangeList* freeMarkedUsed, CRangeList* usedMarkedFree, const char* const texts[6]) {
    char a[17], b[17];
    CRangeList* lists[2] = {freeMarkedUsed, usedMarkedFree};
    for (int k = 0; k < 2; ++k) {
        const char* const* t = texts + 3 * k;
        if (lists[k]->GetRangeCount() > 20) {
            m_sink->Print(1, t[0], U64ToHex(lists[k]->Count(), a));
            continue;
        }
        uint32_t first = 0, length = 0;
        for (bool more = lists[k]->First(&first, &length); more; more = lists[k]->Next(&first, &length)) {
            if (length == 1) m_sink->Print(1, t[1], U64ToHex(first, a));
            else m_sink->Print(1, t[2], U64ToHex(first, a), U64ToHex(uint64_t{first} + length - 1, b));
        }
    }
}

api::status_t CCheckNtfs::WriteBitmap(CAttribute* attr, IBitmap* memory, uint64_t bits, uint32_t chunk) {
    const uint64_t bytes = (bits + 7) / 8;
    auto* disk = static_cast<uint8_t*>(m_memMgr->Alloc(chunk, 0));
    auto* mem = static_cast<uint8_t*>(m_memMgr->Alloc(chunk, 0));
    api::status_t st = disk && mem ? api::OK : api::ERR_NOMEMORY;
    for (uint64_t at = 0; st == api::OK && at < bytes; at += chunk) {
        const uint64_t n = bytes - at < chunk ? bytes - at : chunk;
        uint64_t done = 0;
        if (attr->Read(&at, disk, n, &done) != api::OK || done != n) std::memset(disk, 0, n);
        if ((st = memory->GetBits(mem, at, n))) break;
        // Bits past the last one keep what the disk has.
        const uint64_t end = at + n == bytes && (bits & 7) ? bits & 7 : 8;
        std::memcpy(disk, mem, n - 1);
        const uint8_t keep = static_cast<uint8_t>(end == 8 ? 0 : 0xFF << end);
        disk[n - 1] = static_cast<uint8_t>((disk[n - 1] & keep) | (mem[n - 1] & ~keep));
        done = 0;
        st = attr->Write(&at, disk, n, &done, true);
        if (st == api::OK && done != n) st = api::ERR_WRITE;
    }
    if (disk) m_memMgr->Free(disk);
    if (mem) m_memMgr->Free(mem);
    return st ? CHK(st) : api::OK;
}

api::status_t CCheckNtfs::CheckVolumeBitmap(bool* changed) {
    *changed = false;
    CFileRecord* file = GetFileRecord(6);
    if (!file) return CHK(api::ERR_NOMEMORY);
    api::status_t st = file->GetBase()->GetBuffer() ? api::OK : file->Load(6);
    CAttribute* data = nullptr;
    if (st == api::OK) st = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false);
    const uint8_t* h = st == api::OK && data ? data->GetHeader() : nullptr;
    const uint64_t needed = BitmapBytes(m_totalClusters);
    auto finish = [&](api::status_t result) {
        file->Release();
        return result;
    };
    if (!h || !h[NTFS_AH_NONRESIDENT] || (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED)) {
        // A new $Bitmap data attribute needs the formatter's builders.
        *changed = true;
        if (h) m_sink->Print(1, "Deleting incorrect $Bitmap data attribute.");
        m_sink->Print(1, "Correcting $Bitmap data attribute.");
        return finish(api::OK);
    }
    const uint64_t size = NtfsGet64(h + NTFS_AH_DATA_SIZE);
    char a[17], b[17];
    if (size != needed) {
        m_sink->Print(1, "Invalid bitmap size. Must be 0x%s instead of 0x%s.", U64ToHex(needed, a), U64ToHex(size, b));
        *changed = true;
        m_sink->Print(1, "Correcting $Bitmap data attribute.");
        if (!m_fix || size < needed) return finish(api::OK);
    } else {
        CRangeList freeUsed(m_memMgr), usedFree(m_memMgr);
        uint32_t chunk = static_cast<uint32_t>(needed < kMaxChunk ? needed : kMaxChunk);
        if (m_memoryLimit && chunk > 4096) chunk = 4096;
        const uint64_t total = needed;
        m_sink->SetTotal(1, &total, "Checking volume bitmap (%u kBytes)", static_cast<uint32_t>((needed + 1023) / 1024));
        const bool listed = CompareBitmap(data, m_clusterBitmap, m_totalClusters, chunk, &freeUsed, &usedFree);
        m_sink->AddPos(&total);
        if (m_sink->IsBreak(0)) return finish(CHK(api::ERR_USERBREAK));
        if (listed && freeUsed.GetRangeCount() == 0 && usedFree.GetRangeCount() == 0) return finish(api::OK);
        if (listed) {
            static const char* const kTexts[6] = {
                "Free 0x%s clusters marked as used.", "Free cluster 0x%s marked as used.",
                "Free clusters 0x%s - 0x%s marked as used.", "Used 0x%s clusters marked as free.",
                "Used cluster 0x%s marked as free.", "Used clusters 0x%s - 0x%s marked as free."};
            PrintDifferences(&freeUsed, &usedFree, kTexts);
        }
        *changed = true;
        m_sink->Print(1, "Correcting $Bitmap data attribute.");
        if (!m_fix) return finish(api::OK);
    }
    return finish(WriteBitmap(data, m_clusterBitmap, m_totalClusters, 4096));
}

} // namespace VORN
