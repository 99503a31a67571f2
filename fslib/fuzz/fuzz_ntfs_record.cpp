// MFT records: walk, search and change a record read from the input, and
// merge it into a formatted one.
#include <cstring>
#include "core/memmgr.h"
#include "fslib/ntfsattr.h"
#include "fslib/ntfsattrbitmap.h"
#include "fslib/ntfsfile.h"
#include "fslib/ntfsrecord.h"
#include "fslib/ntfsruns.h"
#include "fslib/spbitmap.h"
#include "fuzz_ntfs_volume.h"

// Puts one input through three layers of NTFS code in turn, each on a fresh load of record 20:
// edits of the raw record, reads and walks of its attributes, then changes through the file record
// with a cluster bitmap attached. `vol` is shared by all three and answers each record read with
// the start of the input; it drops record writes, so edits in one block do not reach the next.
// Bytes 5 to 21 of the input also serve as parameters. A failed load ends the run, except in the
// last block, which still has its bitmap to release.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The highest fixed index used below is 21, so this floor covers them all. Inputs shorter than
    // a record are fine: ReadWriteRecord pads with zeros.
    if (size < 48) return 0;
    core::TMemMgr mm(nullptr, 0);
    FuzzNtfsVolume vol(&mm, 1024);
    vol.record.assign(data, data + size);
    {
        VORN::CMftRecord rec(&mm, &vol), other(&mm, &vol);
        if (rec.Load(20) != api::OK) return 0;
        VORN::CRunList runs(&mm, 1 << 20), pending(&mm, 1 << 20);
        const uint8_t* firstNonResident = nullptr;
        for (uint8_t* h = rec.NextAttribute(nullptr); h; h = rec.NextAttribute(h)) {
            if (!h[VORN::NTFS_AH_NONRESIDENT]) continue;
            const uint32_t mpo = VORN::NtfsGet16(h + VORN::NTFS_AH_PAIRS_OFFSET);
            const uint32_t length = VORN::NtfsGet32(h + VORN::NTFS_AH_LENGTH);
            // length - mpo is unsigned and would wrap to a huge byte count. An offset equal to the
            // length passes and hands over zero bytes.
            if (mpo > length) continue;
            // Lowest and highest VCN of this header. Everything decodes into the one list, so
            // headers with overlapping ranges meet runs added earlier.
            const uint64_t low = VORN::NtfsGet64(h + 16), high = VORN::NtfsGet64(h + 24);
            (void)VORN::UnPackRuns(&runs, low, low, high, h + mpo, length - mpo, nullptr, nullptr, nullptr, nullptr);
            // Set only after the offset check, so a header skipped above never becomes the
            // template.
            if (!firstNonResident) firstNonResident = h;
        }
        // Four UTF-16 units without a terminator, so each call passes its own count: the search
        // uses 2, AppendResident 0 to 3.
        const uint16_t name[4] = {'$', 'I', '3', '0'};
        (void)rec.FindAttribute(nullptr, 0x80, nullptr, 0, nullptr);
        (void)rec.FindAttribute(nullptr, 0x90, name, 2, nullptr);
        (void)rec.GetResidentRoom(0x80, nullptr, 0);
        uint8_t* top[3];
        rec.FindLargestAttributes(top);

        if (other.Format(21, 0, nullptr)) {
            VORN::MftMoveList moves{};
            moves.Reset();
            (void)other.MergeFrom(&rec, &moves);
            // Runs whatever MergeFrom answered, so that a merge which stops halfway does not leave
            // its list behind.
            VORN::FreeMoveList(&mm, &moves);
            if (firstNonResident) {
                std::vector<uint8_t> templ(firstNonResident, firstNonResident + VORN::NtfsGet32(firstNonResident + 4));
                // A null answer means no header to update. Otherwise the update gets half the end
                // VCN: an end of 9 gives 4.
                if (uint8_t* h = other.InsertNonResident(templ.data(), &runs, 0, runs.GetEndVcn())) {
                    uint64_t mapped = 0;
                    (void)other.UpdateNonResident(h, templ.data(), runs.GetEndVcn() / 2, &runs, &pending, &mapped);
                }
            }
        }
        if (uint8_t* h = rec.NextAttribute(nullptr)) {
            (void)rec.SwapWithNext(h);
            // Edits can shift headers inside the record, so the old pointer is dropped and the
            // walk starts again from the first attribute.
            h = rec.NextAttribute(nullptr);
            if (h && rec.NextAttribute(h)) {
                uint8_t copy[64] = {};
                // Takes at most 64 bytes: a 100-byte header is cut to 64, a 24-byte one leaves 40
                // zeros behind it.
                std::memcpy(copy, h, VORN::NtfsGet32(h + 4) < sizeof(copy) ? VORN::NtfsGet32(h + 4) : sizeof(copy));
                // The length field must agree with the array. A copied length of 200 would let the
                // insertion read past its end.
                VORN::NtfsPut32(copy + 4, sizeof(copy));
                (void)rec.InsertAttribute(nullptr, copy, &other);
            }
            if ((h = rec.NextAttribute(nullptr))) (void)rec.RemoveAttribute(h, &other);
        }
        (void)rec.AppendResident(data[5], name, data[6] % 4);
        (void)rec.NextInstance();
        bool changed = false;
        (void)rec.WipeSlack(nullptr, nullptr, &changed);
        (void)rec.Write();
    }
    // The attribute layer over the same record: header checks, header
    // copies, run loading and walks.
    {
        VORN::CFileRecord file(&mm, &vol);
        if (file.Load(20) != api::OK) return 0;
        VORN::CMftRecord* base = file.GetBase();
        for (uint8_t* h = base->NextAttribute(nullptr); h; h = base->NextAttribute(h)) {
            (void)VORN::CAttribute::CheckHeader(h, &vol, nullptr, true, 8);
            VORN::CAttribute attr(&mm, &vol);
            // The answer of CheckHeader is ignored, so Init alone decides whether the attribute is
            // exercised.
            if (attr.Init(h, &file, 0) != api::OK) continue;
            // Values: resident, plain, sparse and compressed reads; bitmaps of a bounded size.
            std::vector<uint8_t> value(1 << 17);
            // 70000 lies 4464 bytes into the second 64 KiB, so with 16 clusters of 4096 bytes to a
            // frame the second read starts inside frame 1.
            for (uint64_t at : {uint64_t{0}, uint64_t{70000}}) {
                // Read takes the offset by pointer, so each pass hands it a fresh copy.
                uint64_t offset = at, done = 0;
                (void)attr.Read(&offset, value.data(), value.size(), &done);
            }
            const uint64_t size = attr.IsResident() ? VORN::NtfsGet32(h + VORN::NTFS_AH_VALUE_LENGTH)
                                                    : VORN::NtfsGet64(h + VORN::NTFS_AH_DATA_SIZE);
            // Keeps the bitmap walks short, at 524288 bits or fewer. The bit set below is the
            // middle one: 16 bytes hold 128 bits, and 16 * 4 is bit 64.
            if (size <= (1u << 16)) {
                (void)VORN::AttrBitmapTestFree(5, &attr);
                (void)VORN::AttrBitmapFindFirstFree(&attr);
                (void)VORN::AttrBitmapFindNextUsed(3, &attr);
                (void)VORN::AttrBitmapFindLastUsed(&attr);
                (void)VORN::AttrBitmapSetBit(size * 4, &attr);
                (void)VORN::AttrBitmapClearBit(7, &attr);
            }
            if (attr.IsResident()) continue;
            VORN::NtfsRunStats stats{};
            (void)attr.EnumRuns(nullptr, &stats);
            uint32_t allocated = 0, lcn = 0, bytes = 0;
            bool compressed = false;
            (void)attr.GetFrameState(0, 16, &allocated, &compressed);
            (void)attr.GetFrameState(1, 16, &allocated, &compressed);
            uint8_t rp[8 + 8 * 4];
            (void)attr.GetRetrievalPointers(0, rp, 4, true, &bytes);
            (void)attr.GetFirstLcn(&lcn);
            (void)attr.GetLastLcn(&lcn);
            (void)attr.VcnToLcn(0, 64, &lcn);
            (void)attr.LoadAllRuns();
        }
    }
    // Changes through the file record: sizes, writes, zeroing, mapping,
    // created and deleted attributes, the flush and the whole-file release.
    {
        VORN::IBitmap* bits = api::CMemBased<VORN::CSpBitmap>::New(&mm);
        if (!bits || bits->Init(0x10000, 64, nullptr, nullptr) != api::OK) {
            // An object whose Init failed still exists and has to be destroyed by hand.
            if (bits) bits->Destroy();
            return 0;
        }
        // At most 255 * 256 = 65280 of the 65536 clusters become used, so 256 or more stay free
        // for allocation.
        bits->MarkUsed(0, uint64_t{data[7]} * 256);
        vol.UseClusterBitmap(bits);
        {
            VORN::CFileRecord file(&mm, &vol);
            if (file.Load(20) == api::OK) {
                VORN::CAttribute* a = nullptr;
                // Overlay-compressed reads over whatever streams the record holds.
                file.SetStateFlags(static_cast<uint64_t>(data[21] % 5) << 8, 0);
                if (file.GetWofAlgorithm() && file.OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false) == api::OK) {
                    std::vector<uint8_t> value(70000);
                    for (uint64_t at : {uint64_t{0}, uint64_t{5000}, uint64_t{40000}}) {
                        uint64_t offset = at, done = 0;
                        (void)a->Read(&offset, value.data(), value.size(), &done);
                    }
                }
                // Clears the bits set from data[21] above, so that the changes below work on the
                // stream without overlay compression.
                file.SetStateFlags(0, 0xF00);
                if (file.OpenAttribute(&a, 0x80, nullptr, 0, nullptr, false) == api::OK) {
                    const uint64_t size = VORN::NtfsGet32(data + 8) % (1u << 20);
                    (void)a->SetSizeEx(size, nullptr, nullptr, data[12] & 1, false);
                    std::vector<uint8_t> bytes(3000, data[13]);
                    // The offset is independent of the size just set, so a write can start far
                    // past the end, say at 500000 in a stream of 4096 bytes. Write gets it by
                    // pointer; ZeroRange and Map use what it leaves there.
                    uint64_t at = VORN::NtfsGet32(data + 14) % (1u << 20), done = 0;
                    (void)a->Write(&at, bytes.data(), bytes.size(), &done, data[12] & 2);
                    (void)a->ZeroRange(at / 2, 5000);
                    VORN::FsMapInfo map{};
                    (void)a->Map(at, 100, data[12] & 0x11, &map);
                }
                const uint16_t stream[1] = {'s'};
                (void)file.OpenAttribute(&a, 0x80, stream, 1, nullptr, true, VORN::NtfsGet16(data + 18), data[20]);
                (void)file.DeleteAttribute(0x80, nullptr, 0, nullptr);
                // Raised by hand, since nothing above renames the file, so that Flush finds
                // changed names to handle.
                file.SetStateFlags(VORN::NTFS_FR_NAMES_CHANGED, 0);
                (void)file.Flush(nullptr, 0);
                (void)file.FreeAllClusters();
            }
        }
        // The file record is already gone with its scope. The volume must let go of the bitmap
        // before it is destroyed, or it would keep a dangling pointer.
        vol.UseClusterBitmap(nullptr);
        bits->Destroy();
    }
    return 0;
}
