// Differencing VHDX disks: children of qemu-made parents read through to
// them, find them again by relative path, keep their link across parent
// opens that write nothing, refuse incompatible parents, and are relinked
// and detached.
#include <gtest/gtest.h>
#include <cstring>
#include <filesystem>
#include "diraduru/im.h"
#include "diraduru/imdisk.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"
#include "im_support.h"
#include "vhdx/vhdxdisk.h"
#include "vhdx_image.h"

using namespace diraduru;
using namespace diraduru::VHDX;
using namespace imtest;

namespace {

// Eight MiB is eight of the child's 1 MiB blocks, 2048 sectors each; the block numbers in the
// tests below rest on this split.
constexpr uint64_t kSize = 8 << 20;

// Build has to succeed before the paths and the model mean anything. The model then holds the
// bytes a read of the whole child must return: the parent's data overlaid with the child's writes.
// Members are destroyed in reverse order, so the temporary directory goes before the job.
struct Chain {
    Job job;
    TempDir dir;
    std::string parentPath, childPath, model;
    // A qemu-made parent of random data and our child with writes that
    // cover partial sectors, partial blocks and whole blocks.
    bool Build(const char* parentFormat = "vhdx") {
        // The parent sits one directory below the child, so the relative path between them has a
        // directory part and is not just a file name.
        std::filesystem::create_directories(dir / "p");
        const std::string raw = dir / "p.raw";
        parentPath = dir / (std::string("p/base.") + (std::string(parentFormat) == "vpc" ? "vhd" : "vhdx"));
        childPath = dir / "child.vhdx";
        model = Pattern(kSize, 31);
        WriteHost(raw, model);
        // Without force_size qemu may round a VHD to a disk geometry, and the parent would no
        // longer have exactly kSize bytes. The VHDX parent gets 2 MiB blocks against the child's 1
        // MiB, so the chain also covers unequal block sizes.
        const std::string opts = std::string(parentFormat) == "vpc" ? "-o subformat=dynamic,force_size=on"
                                                                     : "-o block_size=2M";
        if (RunCommand(std::string("qemu-img convert -f raw -O ") + parentFormat + " " + opts + " " + raw + " " +
                       parentPath) != 0)
            return false;
        ImageDisk* parent = OpenImage(job, parentPath, IM_OPEN_READONLY);
        if (!parent) return false;
        ImageDisk* child = nullptr;
        if (CreateVirtualDisk(job.services(), childPath.c_str(), nullptr, 0, IM_VENDOR_VHDX, 0, nullptr, parent,
                              &child) != api::OK)
            return false;
        // The second write lies inside sector 1, which the first has already covered. The third
        // runs from byte 24 of sector 2046 into sector 2051, crossing from block 0 to block 1 with
        // a partial sector at both ends. The fourth fills block 3 and the last is the final sector
        // of block 7. Blocks 2, 4, 5 and 6 stay untouched.
        const struct {
            uint64_t at, length;
        } writes[] = {{0, 4096}, {700, 100}, {(1 << 20) - 1000, 3000}, {3 << 20, 1 << 20}, {kSize - 512, 512}};
        // Seeds 40 to 44 differ from the parent's 31, so bytes taken from the wrong image or the
        // wrong write do not match the model.
        uint32_t seed = 40;
        for (const auto& w : writes) {
            const std::string data = Pattern(w.length, seed++);
            uint64_t got = 0;
            if (child->Write(w.at, data.data(), data.size(), &got, 0) != api::OK) return false;
            model.replace(w.at, w.length, data);
        }
        // Compared while the child is still open; the result is kept so that the child is closed
        // on a mismatch too.
        const bool same = ReadAll(child) == model;
        return child->Close() == api::OK && same;
    }
};

} // namespace

TEST(VhdxParent, ChildOfAQemuParentReadsThroughIt) {
    NEED("qemu-img", "qemu-utils");
    NEED("vhdiinfo", "libvhdi-utils");
    Chain c;
    ASSERT_TRUE(c.Build());
    // Without IM_OPEN_NO_PARENTS the open has to find and attach the parent by itself from what
    // the child stores.
    ImageDisk* d = OpenImage(c.job, c.childPath, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->GetParent());
    EXPECT_EQ(d->GetParentPath(0), c.parentPath);
    EXPECT_TRUE(ReadAll(d) == c.model);
    // Block 0 is partially present: sectors 0-7 here, 8 onwards the parent's.
    auto* e = static_cast<ImExtentVhdx*>(static_cast<ImDisk*>(d)->Extent(0));
    ASSERT_TRUE(e);
    uint64_t count = 0;
    uint32_t state = 0;
    // Eight sectors are asked for from sector 4, but the child holds just 4 to 7 of them, so the
    // run stops after four with state 1, the child's own data.
    EXPECT_EQ(e->GetRun(4, 8, false, &count, &state), api::OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(e->GetRun(8, 8, false, &count, &state), api::OK);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(state, 0u);
    // Blocks 4 and 5 were never written: one run across their boundary.
    EXPECT_EQ(e->GetRun(4 * 2048 + 10, 3000, false, &count, &state), api::OK);
    // Sector 8202 plus 3000 ends at 11202, past the start of block 5 at 10240 and short of block 6
    // at 12288.
    EXPECT_EQ(count, 3000u);
    EXPECT_EQ(state, 0u);
    // Block 2 neither, and the present block 3 ends its run.
    EXPECT_EQ(e->GetRun(2 * 2048 + 10, 5000, false, &count, &state), api::OK);
    // The run starts at sector 4106 and block 3 begins at 6144, which leaves 2038 of the 5000
    // sectors asked for.
    EXPECT_EQ(count, 2048u - 10);
    EXPECT_EQ(state, 0u);
    uint32_t sectors = 0;
    uint8_t allocated = 0;
    EXPECT_EQ(e->GetAllocation(3, 0, &sectors, &allocated), api::OK);
    EXPECT_EQ(allocated, 1);
    EXPECT_EQ(sectors, 2048u);
    EXPECT_EQ(d->Close(), api::OK);
    std::string out;
    ASSERT_EQ(RunCommand("vhdiinfo " + c.childPath + " 2>&1", &out), 0) << out;
    EXPECT_EQ(Field(out, "Disk type"), "Differential") << out;
    std::string pout;
    // The parent's identifier as vhdiinfo prints it is the data write GUID of its header. The
    // child must have stored that same value, or the link would not hold.
    ASSERT_EQ(RunCommand("vhdiinfo " + c.parentPath + " 2>&1", &pout), 0);
    // The locator's parent linkage, as vhdiinfo reads it.
    EXPECT_EQ(Field(out, "Parent identifier"), Field(pout, "Identifier")) << out;
}

TEST(VhdxParent, ParentOpenedWritableKeepsItsChildrenUntilWritten) {
    NEED("qemu-img", "qemu-utils");
    Chain c;
    ASSERT_TRUE(c.Build());
    // Opening for writing alone must not give the parent a new identity; the child opening
    // normally afterwards proves it.
    ImageDisk* p = OpenImage(c.job, c.parentPath, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Close(), api::OK);
    ImageDisk* d = OpenImage(c.job, c.childPath, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Close(), api::OK);
    p = OpenImage(c.job, c.parentPath, 0);
    ASSERT_TRUE(p);
    uint64_t got = 0;
    // One written sector is enough to break the link, because the child can no longer tell whether
    // the data beneath it is what it was created on.
    ASSERT_EQ(p->Write(0, c.model.data(), 512, &got, 0), api::OK);
    EXPECT_EQ(p->Close(), api::OK);
    EXPECT_FALSE(OpenImage(c.job, c.childPath, IM_OPEN_READONLY, ERR_IMAGE_CANNOT_OPEN));
    // Relinked to the parent as it now is, the child opens again.
    d = OpenImage(c.job, c.childPath, IM_OPEN_NO_PARENTS);
    // The child has to be opened without its parent here, since a normal open has just been
    // refused.
    ASSERT_TRUE(d);
    p = OpenImage(c.job, c.parentPath, IM_OPEN_READONLY);
    ASSERT_TRUE(p);
    // The link is taken from the open parent as well as its path, so the parent must be open
    // during this call. The test opened it and closes it itself.
    EXPECT_EQ(d->SetParentLink(c.parentPath.c_str(), p), api::OK);
    EXPECT_EQ(p->Close(), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
    d = OpenImage(c.job, c.childPath, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Close(), api::OK);
}

TEST(VhdxParent, IncompatibleParents) {
    NEED("qemu-img", "qemu-utils");
    Chain c;
    ASSERT_TRUE(c.Build());
    ImageDisk* child = OpenImage(c.job, c.childPath, IM_OPEN_NO_PARENTS);
    ASSERT_TRUE(child);
    auto* vhdx = static_cast<ImDiskVhdx*>(child);
    // Another size, then the same size with another block size.
    const std::string other = c.dir / "other.vhdx";
    // Twice the child's 8 MiB, so the size alone rules this image out.
    ASSERT_EQ(RunCommand("qemu-img create -q -f vhdx -o block_size=1M " + other + " 16M"), 0);
    ImageDisk* o = OpenImage(c.job, other, IM_OPEN_READONLY);
    ASSERT_TRUE(o);
    bool ok = true;
    // Incompatibility is an answer and not a failure: the call returns OK and reports through the
    // flag, which starts out true so that false must come from the call.
    EXPECT_EQ(vhdx->ValidateCompatibilityOfMetadataOfParentToConnect(o, &ok), api::OK);
    EXPECT_FALSE(ok);
    EXPECT_EQ(vhdx->SetParentLink(other.c_str(), o), api::ERR_INVALIDARG);
    // Unlike SetParentLink, attaching an open disk does not refuse a mismatch. The parent is set
    // all the same and one line is logged.
    child->SetParent(o);
    EXPECT_EQ(child->GetParent(), o);
    EXPECT_EQ(c.job.LinesWith("reports that parent disk has incompatible metadata").size(), 1u);
    // The parent is taken off before it is closed, so the child is not left pointing at a closed
    // disk.
    child->SetParent(nullptr);
    EXPECT_EQ(o->Close(), api::OK);
    ImageDisk* p = OpenImage(c.job, c.parentPath, IM_OPEN_READONLY);
    ASSERT_TRUE(p);
    // This parent has 2 MiB blocks and the child 1 MiB: block sizes may differ as long as the disk
    // sizes agree. The flag is still false from the first check, so true must come from this one.
    EXPECT_EQ(vhdx->ValidateCompatibilityOfMetadataOfParentToConnect(p, &ok), api::OK);
    EXPECT_TRUE(ok);
    EXPECT_EQ(vhdx->CheckParentLinkage(p, &ok), api::OK);
    EXPECT_TRUE(ok);
    EXPECT_EQ(p->Close(), api::OK);
    EXPECT_EQ(child->Close(), api::OK);
    // A parent replaced by an image of another size no longer opens the child.
    std::filesystem::copy_file(other, c.parentPath, std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(OpenImage(c.job, c.childPath, IM_OPEN_READONLY, ERR_IMAGE_CANNOT_OPEN));
    // Parents are always opened read-only.
    child = OpenImage(c.job, c.childPath, IM_OPEN_NO_PARENTS);
    ASSERT_TRUE(child);
    ImageDisk* got = nullptr;
    // Flags of 0 lack IM_OPEN_READONLY, which is enough to have the call refused.
    EXPECT_EQ(child->OpenParent(0, &got, nullptr, 0), api::ERR_INVALIDARG);
    EXPECT_EQ(child->Close(), api::OK);
}

TEST(VhdxParent, VhdParentWithWarning) {
    NEED("qemu-img", "qemu-utils");
    Chain c;
    ASSERT_TRUE(c.Build("vpc"));
    ImageDisk* d = OpenImage(c.job, c.childPath, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->GetParent());
    EXPECT_EQ(d->GetParent()->GetVendorId(), IM_VENDOR_VHD);
    // Build and this open log to the same job, so the test asks for at least one such line and not
    // for an exact count.
    EXPECT_FALSE(c.job.LinesWith("Warning: Opened VHDX disk with non-VHDX parent.").empty());
    EXPECT_TRUE(ReadAll(d) == c.model);
    EXPECT_EQ(d->Close(), api::OK);
}

TEST(VhdxParent, DetachKeepsOnlyTheChildsBlocks) {
    NEED("qemu-img", "qemu-utils");
    Chain c;
    ASSERT_TRUE(c.Build());
    ImageDisk* d = OpenImage(c.job, c.childPath, IM_OPEN_NO_PARENTS);
    ASSERT_TRUE(d);
    // A null path with a null parent means detach. No parent needs to be open for it.
    EXPECT_EQ(d->SetParentLink(nullptr, nullptr), api::OK);
    EXPECT_EQ(c.job.LinesWith("Warning: Parent disk has been detached from disk: " + c.childPath + "!").size(), 1u);
    EXPECT_EQ(d->Close(), api::OK);
    {
        Loaded l(c.job, c.childPath);
        // Bit 1 of the file parameters marks a disk that has a parent. It has to go together with
        // the locator item checked next, or the file would contradict itself.
        EXPECT_EQ(l.fileFlags & 2, 0u);
        uint32_t n = 0;
        EXPECT_NE(l.meta.GetItemLength(GUID_PARENT_LOCATOR.b, &n), api::OK);
        for (uint64_t b = 0; b < 8; ++b) {
            uint64_t e = 0;
            ASSERT_EQ(l.bat.GetPayloadEntry(b, &e), api::OK);
            // Written blocks are fully present now; the others stay not present.
            const bool written = b == 0 || b == 1 || b == 3 || b == 7;
            // The low three bits of an entry are the block state: 6 is fully present, 0 not
            // present. Blocks 0, 1 and 7 were written in part, and state 7, partially present,
            // makes sense only with a parent to supply the rest.
            EXPECT_EQ(e & 7, written ? 6u : 0u) << b;
        }
    }
    d = OpenImage(c.job, c.childPath, 0);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->GetParent());
    // What the child wrote reads back; never-written sectors read as its blocks hold them.
    const std::string all = ReadAll(d);
    EXPECT_EQ(all.substr(3 << 20, 1 << 20), c.model.substr(3 << 20, 1 << 20));
    EXPECT_EQ(all.substr(0, 4096), c.model.substr(0, 4096));
    // Block 5 was not written by the child and held random data in the parent, so zeros show that
    // the parent is out of the path.
    EXPECT_TRUE(ImMemIsFilled(all.data() + (5 << 20), 0, 1 << 20));
    EXPECT_EQ(d->Close(), api::OK);
    std::string out;
    EXPECT_EQ(RunCommand("qemu-img check " + c.childPath + " 2>&1", &out), 0) << out;
}

TEST(VhdxParent, ZeroStateBlocksNeverReadTheParent) {
    NEED("qemu-img", "qemu-utils");
    Chain c;
    ASSERT_TRUE(c.Build());
    {
        Loaded l(c.job, c.childPath);
        EXPECT_EQ(l.blockSize, 1u << 20); // a child's default
        // Block 2 has no data in the child but random data in the parent. Marked zero, it must
        // hide that data, where a block that is not present would let it through.
        ASSERT_EQ(l.bat.SetPayloadEntry(2, PAYLOAD_BLOCK_ZERO), api::OK);
    }
    ImageDisk* d = OpenImage(c.job, c.childPath, IM_OPEN_READONLY);
    ASSERT_TRUE(d);
    // Filled with x beforehand, so the zeros have to be put there by the read.
    std::string block(1 << 20, 'x');
    uint64_t got = 0;
    ASSERT_EQ(d->Read(2 << 20, block.data(), block.size(), &got, 0), api::OK);
    EXPECT_TRUE(ImMemIsFilled(block.data(), 0, block.size()));
    auto* e = static_cast<ImExtentVhdx*>(static_cast<ImDisk*>(d)->Extent(0));
    uint32_t sectors = 0;
    uint8_t allocated = 1;
    EXPECT_EQ(e->GetAllocation(2, 0, &sectors, &allocated), api::OK);
    // A zero block takes no space in the child and so counts as not allocated, although reads of
    // it stop at the child.
    EXPECT_EQ(allocated, 0);
    // Reads without a buffer only announce: nothing is filled.
    EXPECT_EQ(d->Read(4 << 20, nullptr, 1 << 20, &got, IM_READ_PREFETCH), api::OK);
    EXPECT_EQ(d->Close(), api::OK);
}
