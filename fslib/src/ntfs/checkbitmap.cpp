// The checker's cluster bitmap: the map rebuilt from every accepted run is
// compared with $Bitmap, the differences are listed and, with fix, $Bitmap
// is rewritten. The chunked comparison and write serve the $MFT bitmap too.
#include "checktrace.h"
#include <cstring>
#include "api/trace.h"
#include "checktrace.h"
#include "fslib/fsutil.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfscheck.h"
#include "fslib/ntfsfile.h"

namespace VORN {

namespace {

// Upper limit for one comparison chunk, 2 MB. CompareBitmap allocates two buffers of the chunk
// size, so a pass holds up to 4 MB.
constexpr uint32_t kMaxChunk = 2u << 20;
constexpr uint64_t kMaxRanges = 50;

} // namespace

// Walks both maps chunk by chunk from fromByte to the byte with the last bit and sorts differing
// bits into the two lists. A user break is the only error it returns. A failed allocation, read or
// list insertion ends the walk with *listed false, and the caller must then take the lists as
// incomplete and rewrite the map.
api::status_t CCheckNtfs::CompareBitmap(CAttribute* attr, IBitmap* memory, uint64_t fromByte, uint64_t bits,
                                        uint32_t chunk, CRangeList* freeMarkedUsed, CRangeList* usedMarkedFree,
                                        bool progress, bool* listed) {
    const uint64_t bytes = (bits + 7) / 8;
    auto* disk = static_cast<uint8_t*>(m_memMgr->Alloc(chunk, 0));
    auto* mem = static_cast<uint8_t*>(m_memMgr->Alloc(chunk, 0));
    bool ok = disk && mem;
    api::status_t st = api::OK;
    for (uint64_t at = fromByte; ok && at < bytes; at += chunk) {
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
                // The lowest bit of a byte comes first: at 4096, k 2 and bit 3 give (4096 + 2) * 8
                // + 3 = 32787.
                const uint64_t index = (at + k) * 8 + bit;
                // With 20 bits the last byte covers indexes 16 to 23; 20 to 23 lie past the end,
                // and a difference there does not count.
                if (index >= bits) break;
                // The two bits differ here, so one that is set in memory is clear on disk, and the
                // other way round.
                CRangeList* list = (mem[k] >> bit & 1) ? usedMarkedFree : freeMarkedUsed;
                // Past 50 ranges a list says nothing useful: the map is rewritten without one.
                if (!list->Add(static_cast<uint32_t>(index), 1) || list->GetRangeCount() > kMaxRanges) {
                    ok = false;
                    break;
                }
            }
        }
        if (progress) {
            m_sink->AddPos(&n);
            // The comparison only reads: a break needs no question.
            if (m_sink->IsBreak(0)) {
                // A break does not clear ok, so *listed may still be true for a partial walk; the
                // caller has to test the status first.
                st = api::ERR_USERBREAK;
                break;
            }
        }
    }
    if (disk) m_memMgr->Free(disk);
    if (mem) m_memMgr->Free(mem);
    *listed = ok;
    return st;
}

// texts holds three formats per list, in the order total, single cluster, range; those of the
// second list start at texts[3]. The buffers take 16 hex digits and the terminator.
void CCheckNtfs::PrintDifferences(CRangeList* freeMarkedUsed, CRangeList* usedMarkedFree, const char* const texts[6]) {
    char a[17], b[17];
    CRangeList* lists[2] = {freeMarkedUsed, usedMarkedFree};
    for (int k = 0; k < 2; ++k) {
        const char* const* t = texts + 3 * k;
        // A list with more than 20 ranges is reduced to one line with its number of clusters.
        if (lists[k]->GetRangeCount() > 20) {
            m_sink->Print(1, t[0], U64ToHex(lists[k]->Count(), a));
            continue;
        }
        uint32_t first = 0, length = 0;
        // The list gives start and length, but the message names the last cluster: start 0x10 with
        // length 4 prints 0x10 - 0x13.
        for (bool more = lists[k]->First(&first, &length); more; more = lists[k]->Next(&first, &length)) {
            if (length == 1) m_sink->Print(1, t[1], U64ToHex(first, a));
            else m_sink->Print(1, t[2], U64ToHex(first, a), U64ToHex(uint64_t{first} + length - 1, b));
        }
    }
}

// Replaces the bits from fromByte up to bits with those of memory, one chunk at a time. Each chunk
// is read first because the unused bits of the last byte must survive. The loop stops at the first
// failure, so earlier chunks may already be written when an error comes back.
api::status_t CCheckNtfs::WriteBitmap(CAttribute* attr, IBitmap* memory, uint64_t fromByte, uint64_t bits,
                                      uint32_t chunk, uint8_t unreadTail) {
    const uint64_t bytes = (bits + 7) / 8;
    auto* disk = static_cast<uint8_t*>(m_memMgr->Alloc(chunk, 0));
    auto* mem = static_cast<uint8_t*>(m_memMgr->Alloc(chunk, 0));
    api::status_t st = disk && mem ? api::OK : api::ERR_NOMEMORY;
    for (uint64_t at = fromByte; st == api::OK && at < bytes; at += chunk) {
        const uint64_t n = bytes - at < chunk ? bytes - at : chunk;
        uint64_t done = 0;
        // An unreadable or short chunk is no error, since it is about to be overwritten; the fill
        // value only survives in the bits past the end.
        if (attr->Read(&at, disk, n, &done) != api::OK || done != n) std::memset(disk, unreadTail, n);
        if ((st = memory->GetBits(mem, at, n))) break;
        // Bits past the last one keep what the disk has.
        const uint64_t end = at + n == bytes && (bits & 7) ? bits & 7 : 8;
        std::memcpy(disk, mem, n - 1);
        // With 20 bits, end is 4 and keep is 0xF0: the last byte takes its low four bits from
        // memory and its high four from disk. In a full byte keep is 0 and memory supplies all
        // eight.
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

// Handles $Bitmap in three ways: an attribute of the wrong shape is deleted and made anew, one of
// the wrong size is resized, and one that fits is compared. The first two skip the comparison and
// go straight to the rewrite at the end.
api::status_t CCheckNtfs::CheckVolumeBitmap(bool* changed) {
    *changed = false;
    CFileRecord* file = GetFileRecord(6);
    if (!file) return CHK(api::ERR_NOMEMORY);
    // The record may already be in memory; it is loaded only when its base has no buffer yet.
    api::status_t st = file->GetBase()->GetBuffer() ? api::OK : file->Load(6);
    if (st) {
        file->Release();
        return CHK(st);
    }
    // Every exit from here on goes through finish, so that the record is released exactly once.
    auto finish = [&](api::status_t result) {
        file->Release();
        return result;
    };
    CAttribute* data = nullptr;
    st = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false);
    if (st != api::OK && st != api::ERR_NOFILEEXISTS) return finish(CHK(st));
    const uint8_t* h = st == api::OK && data ? data->GetHeader() : nullptr;
    const uint64_t needed = NtfsCheckBitmapBytes(m_totalClusters);
    const bool windowed = m_windowEnd != 0;
    // The bytes of the window (the whole bitmap without one).
    const uint64_t fromByte = windowed ? NtfsCheckBitmapBytes(m_windowStart) : 0;
    const uint64_t endBits = windowed ? m_windowEnd : m_totalClusters;
    char a[17], b[17];
    if (h && (!h[NTFS_AH_NONRESIDENT] || (NtfsGet16(h + NTFS_AH_FLAGS) & NTFS_ATTR_FRAMED))) {
        *changed = true;
        m_sink->Print(1, "Deleting incorrect $Bitmap data attribute.");
        if (m_fix) {
            if ((st = file->DeleteAttribute(0x80, nullptr, 0, nullptr))) return finish(CHK(st));
            data = nullptr;
        }
        // Cleared without fix too, so that a wrong shape and an absent attribute take the same
        // branch below. In that case data is not used again, because the function returns before
        // the write.
        h = nullptr;
    }
    if (!h) {
        // A new one from the formatter's builder: its clusters come from the
        // rebuilt map, which is then written into it.
        *changed = true;
        if (m_fix) {
            // No free clusters is reported as lack of memory; other errors pass unchanged.
            if ((st = file->AddNonResident(0x80, nullptr, 0, false, needed, nullptr)))
                return finish(CHK(st == api::ERR_NOMEMORY || st == api::ERR_FS_NOCLUSTERS ? api::ERR_NOMEMORY : st));
            if ((st = file->OpenAttribute(&data, 0x80, nullptr, 0, nullptr, false))) return finish(CHK(st));
        }
    } else if (const uint64_t size = NtfsGet64(h + NTFS_AH_DATA_SIZE); size != needed && !windowed) {
        m_sink->Print(1, "Invalid bitmap size. Must be 0x%s instead of 0x%s.", U64ToHex(needed, a), U64ToHex(size, b));
        *changed = true;
        if (m_fix)
            if ((st = data->SetAllocatedSize(needed, 0, false))) return finish(CHK(st));
    } else {
        if (size != needed && m_windowStart == 0) {
            // Only a longer one passes the memory-limit test; it is cut once
            // $Bitmap serves as the cluster bitmap again.
            m_sink->Print(1, "Invalid bitmap size. Must be 0x%s instead of 0x%s.", U64ToHex(needed, a),
                          U64ToHex(size, b));
            *changed = true;
        }
        CRangeList freeUsed(m_memMgr), usedFree(m_memMgr);
        uint32_t chunk = static_cast<uint32_t>(needed < kMaxChunk ? needed : kMaxChunk);
        // Under a memory limit the two buffers shrink to 4096 bytes each.
        if (m_memoryLimit && chunk > 4096) chunk = 4096;
        const uint64_t endByte = NtfsCheckBitmapBytes(endBits);
        m_sink->SetTotal(1, &endByte, "Checking volume bitmap (%u kBytes)", static_cast<uint32_t>((endByte + 1023) / 1024));
        bool listed = false;
        if ((st = CompareBitmap(data, m_clusterBitmap, fromByte, endBits, chunk, &freeUsed, &usedFree, true, &listed)))
            return finish(CHK(st));
        // Only a complete walk with two empty lists proves the maps equal. *changed keeps its
        // value, so a wrong size reported above still counts.
        if (listed && freeUsed.GetRangeCount() == 0 && usedFree.GetRangeCount() == 0) return finish(api::OK);
        if (ShortOfMemory()) return finish(CHK(api::ERR_NOMEMORY));
        // An incomplete list is not printed, but the map is still rewritten below.
        if (listed) {
            static const char* const kTexts[6] = {
                "Free 0x%s clusters marked as used.", "Free cluster 0x%s marked as used.",
                "Free clusters 0x%s - 0x%s marked as used.", "Used 0x%s clusters marked as free.",
                "Used cluster 0x%s marked as free.", "Used clusters 0x%s - 0x%s marked as free."};
            PrintDifferences(&freeUsed, &usedFree, kTexts);
        }
        *changed = true;
    }
    if (ShortOfMemory()) return finish(CHK(api::ERR_NOMEMORY));
    m_sink->Print(1, "Correcting $Bitmap data attribute.");
    // A run without fix ends here, with *changed set and nothing written.
    if (!m_fix) return finish(api::OK);
    // Clusters past the volume's end stay marked used.
    if ((st = WriteBitmap(data, m_clusterBitmap, fromByte, endBits, 4096, 0xFF))) return finish(st);
    // The attribute is saved to its record before the record is flushed, in the same order as in
    // CheckBoot.
    if ((st = data->Save(file))) return finish(CHK(st));
    if ((st = file->Flush(nullptr, 0))) return finish(CHK(st));
    return finish(api::OK);
}

} // namespace VORN
