// The ext checker's step 3: a root made again when gone, directories no path
// reaches go to /lost+found as #inode, ".." entries are set to the recorded
// parent, /lost+found is made again when gone or a file. Damaged copies of a genext2fs volume are
// found check-only, repaired, checked again and read back by fls, icat and
// the kernel's loop mount. Also the new names of duplicate entries.
#include <algorithm>
#include <cstring>
#include <functional>
#include "ext2fs/extfschk/extchk_lostfound.h"
#include "extlib_repair_util.h"

namespace {

using namespace extlib;
using VORN::ExtFS2::ExtGet;
using VORN::ExtFS2::ExtPut;

// The single file in p is pf and the one in q is qf, so a test can tell which of the two
// directories it has reached under another name by the file inside. The files' texts differ for
// the same reason when they are read by inode. An empty return means no image could be made, and
// the tests then skip.
std::string MakeTree(const testsupport::TempDir& dir) {
    return MakeImage(dir, "tree.img", 4096, 1024, 128,
                     "mkdir -p d1/d2/d3 p q && echo one > d1/f1.txt && echo three > d1/d2/d3/f3.txt"
                     " && echo pp > p/pf && echo qq > q/qf && echo keep > keep.txt");
}

// Name changes through a writable handle; link counts are left as they were.
void EditNames(const std::string& image, const std::function<void(e2fs_volume*, e2fs_inode_ref*)>& edit) {
    ImageDevice dev(image, true);
    Handle h(&dev, E2FS_VOL_WRITABLE);
    ASSERT_EQ(h.rc, 0);
    e2fs_inode_ref root{h.v, h.v->icache->handler(2), 2};
    ASSERT_NE(root.entry, nullptr);
    edit(h.v, &root);
    (void)h.v->icache->release(2);
    // The result of the close is asserted so that an edit that did not end well shows up here and
    // not as a puzzling finding of the checker later.
    ASSERT_EQ(h.Close(), 0);
}

// Takes and releases its own hold on the directory, so it works for any directory inode and not
// just the root the callback is handed. The inode that was named stays allocated with its old link
// count, which is what turns a directory into an unreachable one.
void Unlink(e2fs_volume* v, uint32_t dir, const char* name) {
    e2fs_inode_ref ref{v, v->icache->handler(dir), dir};
    ASSERT_NE(ref.entry, nullptr);
    EXPECT_EQ(e2fs_unlink(v, &ref, name, uint32_t(std::strlen(name)), 0), 0) << name;
    (void)v->icache->release(dir);
}

void Link(e2fs_volume* v, uint32_t dir, const char* name, uint32_t ino) {
    e2fs_inode_ref ref{v, v->icache->handler(dir), dir};
    ASSERT_NE(ref.entry, nullptr);
    EXPECT_EQ(e2fs_link(v, &ref, name, uint32_t(std::strlen(name)), ino, 2), 0) << name;
    (void)v->icache->release(dir);
}

// Reads the ".." entry from the directory's first data block, whose number is taken straight from
// the first block pointer of the inode. The image is opened anew and read-only, so the answer is
// what is stored on disk. A block without ".." gives 0, which is no valid inode number and so
// cannot equal an expected parent.
uint32_t DotDot(const std::string& image, uint32_t dir) {
    const uint32_t block = InodeField(image, dir, Ext::EXT_I_BLOCK);
    ImageDevice dev(image, false);
    Handle h(&dev, 0);
    std::vector<uint8_t> buf(h.v->block_size);
    EXPECT_EQ(io_read(h.v->channel, block, 1, buf.data()), 0);
    const e2fs_dir_entry* e = FindEntry(buf.data(), h.v->block_size, "..");
    return e ? e->inode : 0;
}

// One kind of damage with what must be reported and what must hold afterwards. The loop at the end
// of the test runs damage on a fresh copy, then the check, repair and recheck, then verify, so
// verify sees the repaired image. The lambdas capture the test's locals by reference and must not
// outlive it.
struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::vector<std::string> findings; // check-only and repair
    std::vector<std::string> later;    // the repair only
    std::function<void(const std::string&)> verify;
    std::vector<std::string> kernelFiles; // "./path" lines the kernel's listing holds after the repair
};

class ExtStep3 : public ExtRepairCheck {};

TEST_F(ExtStep3, UnreachableDirectoriesParentsAndLostAndFound) {
    const std::string clean = MakeTree(dir);
    if (clean.empty()) GTEST_SKIP() << "genext2fs is missing";
    // Inode numbers are read once from the undamaged image. They hold for every case, since each
    // one damages a byte copy, and they must be taken here because a damaged copy no longer
    // resolves some of these paths.
    const uint32_t d1 = InodeOf(clean, "d1"), d2 = InodeOf(clean, "d1/d2"), d3 = InodeOf(clean, "d1/d2/d3");
    const uint32_t p = InodeOf(clean, "p"), q = InodeOf(clean, "q"), lf = InodeOf(clean, "lost+found");
    const uint32_t keep = InodeOf(clean, "keep.txt"), f1 = InodeOf(clean, "d1/f1.txt");
    const std::string D1 = std::to_string(d1), LF = std::to_string(lf);
    // Which of p and q has the lower inode number depends on how the image was made, yet it
    // decides which one leaves a loop. The expectations are therefore built from the order: with p
    // = 14 and q = 15, out is 15 and in is 14, outName is "q" and inName is "p", and the files are
    // expected at lost+found/#15/qf and lost+found/#15/p/pf.
    const uint32_t out = std::max(p, q), in = std::min(p, q);
    const std::string Out = std::to_string(out), outName = out == p ? "p" : "q", inName = in == p ? "p" : "q";
    const Case cases[] = {
        {"a directory's entry cleared without freeing it",
         [&](const std::string& img) { EditNames(img, [&](e2fs_volume* v, e2fs_inode_ref*) { Unlink(v, 2, "d1"); }); },
         {"Unconnected directory inode " + D1 + " ("},
         {},
         [&](const std::string& img) {
             EXPECT_EQ(InodeOf(img, ("lost+found/#" + D1).c_str()), d1);
             // The old ".." named the root, so reconnecting has to rewrite it as well as add the
             // new name.
             EXPECT_EQ(DotDot(img, d1), lf);
             EXPECT_EQ(Icat(img, f1), "one\n");
             EXPECT_TRUE(Contains(Fls(img), "lost+found/#" + D1 + "/d2/d3/f3.txt")) << Fls(img);
         },
         {"./lost+found/#" + D1 + "/f1.txt", "./lost+found/#" + D1 + "/d2/d3/f3.txt"}},
        {"a '..' naming the grandparent",
         [&](const std::string& img) {
             EditDirBlock(img, d3, [&](uint8_t* block, uint32_t bs) {
                 e2fs_dir_entry* e = FindEntry(block, bs, "..");
                 ASSERT_NE(e, nullptr);
                 // Only the ".." of d3 is changed; its name in d2 stays. The directory is still
                 // reached from the root, so the case expects a wrong parent and no unconnected
                 // directory.
                 e->inode = d1;
             });
         },
         {"'..' in /d1/d2/d3 (" + std::to_string(d3) + ") is /d1 (" + D1 + "), should be /d1/d2 (" +
          std::to_string(d2) + ").\n"},
         {},
         [&](const std::string& img) { EXPECT_EQ(DotDot(img, d3), d2); },
         {"./d1/d2/d3/f3.txt"}},
        {"two directories naming each other as parent",
         [&](const std::string& img) {
             EditNames(img, [&](e2fs_volume* v, e2fs_inode_ref*) {
                 // Afterwards p holds q and q holds p, while both ".." entries still name the
                 // root. That is why this case also expects ".." findings: one must become
                 // lost+found and the other the directory that left the loop.
                 Unlink(v, 2, "p");
                 Unlink(v, 2, "q");
                 Link(v, p, "q", q);
                 Link(v, q, "p", p);
             });
         },
         // The loop never reaches the root. Directories are walked in inode
         // order: the walk from the lower one meets it again from the higher,
         // which leaves the loop for /lost+found; the lower stays below it.
         {"Unconnected directory inode " + Out + " (", "'..' in ", "should be "},
         {},
         [&](const std::string& img) {
             EXPECT_EQ(InodeOf(img, ("lost+found/#" + Out).c_str()), out);
             // The lower directory is looked up through the higher one: its name there survived,
             // while the name of the higher one inside the lower must be gone for the loop to be
             // open.
             EXPECT_EQ(InodeOf(img, ("lost+found/#" + Out + "/" + inName).c_str()), in);
             EXPECT_EQ(DotDot(img, out), lf);
             EXPECT_EQ(DotDot(img, in), out);
         },
         {"./keep.txt", "./lost+found/#" + Out + "/" + outName + "f",
          "./lost+found/#" + Out + "/" + inName + "/" + inName + "f"}},
        {"two directories in a loop whose '..' entries name each other",
         [&](const std::string& img) {
             EditNames(img, [&](e2fs_volume* v, e2fs_inode_ref*) {
                 Unlink(v, 2, "p");
                 Unlink(v, 2, "q");
                 Link(v, p, "q", q);
                 Link(v, q, "p", p);
             });
             // Here each ".." is made to agree with the new holder, p's naming q and q's naming p,
             // which is the difference from the case before. The parent is copied into the lambda
             // by an init-capture because a structured binding cannot be captured directly before
             // C++20.
             for (const auto& [dir, parent] : {std::pair{p, q}, std::pair{q, p}})
                 EditDirBlock(img, dir, [&, parent = parent](uint8_t* block, uint32_t bs) {
                     e2fs_dir_entry* e = FindEntry(block, bs, "..");
                     ASSERT_NE(e, nullptr);
                     e->inode = parent;
                 });
         },
         // The holder's own ".." names the directory leaving the loop: only its name goes.
         {"Unconnected directory inode " + Out + " ("},
         {},
         [&](const std::string& img) {
             EXPECT_EQ(InodeOf(img, ("lost+found/#" + Out + "/" + inName).c_str()), in);
             EXPECT_EQ(DotDot(img, in), out);
             EXPECT_EQ(DotDot(img, out), lf);
         },
         {"./lost+found/#" + Out + "/" + inName + "/" + inName + "f"}},
        {"lost+found removed",
         [&](const std::string& img) {
             EditNames(img, [&](e2fs_volume* v, e2fs_inode_ref*) { Unlink(v, 2, "lost+found"); });
         },
         {"Unconnected directory inode " + LF + " ("},
         {"/lost+found not found.  "},
         [&](const std::string& img) {
             // The old lost+found directory is still allocated, only nameless, so the new one must
             // get another inode. The old one is then an unreachable directory like the others and
             // ends up inside the new one as #<inode>.
             const uint32_t fresh = InodeOf(img, "lost+found");
             EXPECT_NE(fresh, lf);
             // InodeField yields 32 bits and the mode is the low half, hence the mask. 0x41C0 is a
             // directory (0x4000) with permissions 0700.
             EXPECT_EQ(InodeField(img, fresh, Ext::EXT_I_MODE) & 0xFFFF, 0x41C0u);
             EXPECT_EQ(InodeOf(img, ("lost+found/#" + LF).c_str()), lf);
         },
         {"./keep.txt"}},
        {"lost+found replaced by a file",
         [&](const std::string& img) {
             EditDirBlock(img, 2, [&](uint8_t* block, uint32_t bs) {
                 e2fs_dir_entry* e = FindEntry(block, bs, "lost+found");
                 ASSERT_NE(e, nullptr);
                 // The entry keeps its name and now leads to the regular file keep.txt, which
                 // leaves the real lost+found directory without a name. The type byte is set to 1,
                 // regular file, to match, but a zero is left alone since it means that the entry
                 // records no type.
                 e->inode = keep;
                 if (e->file_type) e->file_type = 1;
             });
             // keep.txt is now named twice: its count says so.
             PatchInode(img, keep, [](uint8_t* i) { ExtPut<uint16_t>(i, Ext::EXT_I_LINKS_COUNT, 2); });
         },
         {"Unconnected directory inode " + LF + " ("},
         {"/lost+found is not a directory (ino=" + std::to_string(keep) + ")\n", "/lost+found not found.  "},
         [&](const std::string& img) {
             const uint32_t fresh = InodeOf(img, "lost+found");
             EXPECT_NE(fresh, keep);
             EXPECT_EQ(InodeOf(img, ("lost+found/#" + LF).c_str()), lf);
             EXPECT_EQ(Icat(img, keep), "keep\n");
             // The count was raised to 2 for the borrowed name. Once the lost+found name no longer
             // leads to the file, only keep.txt is left and the count must have come down to 1.
             EXPECT_EQ(InodeField(img, keep, Ext::EXT_I_LINKS_COUNT) & 0xFFFF, 1u);
         },
         {"./keep.txt"}},
        {"the root inode wiped",
         [&](const std::string& img) { PatchInode(img, 2, [](uint8_t* i) { std::memset(i, 0, 128); }); },
         {"Root inode not allocated.  "},
         {"/lost+found not found.  "},
         [&](const std::string& img) {
             // 0x41ED is a directory with permissions 0755.
             EXPECT_EQ(InodeField(img, 2, Ext::EXT_I_MODE) & 0xFFFF, 0x41EDu) << "made again";
             // Two links come from the root's own entry and its ".", or "..", which leads back to
             // itself. The directories that once stood in the root now have a ".." naming
             // lost+found, so they add nothing here and only lost+found makes it 3.
             EXPECT_EQ(InodeField(img, 2, Ext::EXT_I_LINKS_COUNT) & 0xFFFF, 3u) << "2 and lost+found's '..'";
             EXPECT_EQ(DotDot(img, 2), 2u);
             EXPECT_EQ(InodeOf(img, ("lost+found/#" + D1).c_str()), d1);
             EXPECT_EQ(Icat(img, f1), "one\n");
         },
         {"./lost+found/#" + D1 + "/f1.txt"}},
        {"one file named twice alike",
         [&](const std::string& img) {
             EditNames(img, [&](e2fs_volume* v, e2fs_inode_ref*) { Link(v, 2, "keep.txt", keep); });
         },
         // The rebuild drops the second entry (its stored count was never
         // raised for it, so step 4 sets the count back to 1).
         {"Duplicate entry 'keep.txt' found.\n\tMarking / (2) to be rebuilt.\n\n",
          "Duplicate entry 'keep.txt' in / (2) found.  "},
         {},
         [&](const std::string& img) {
             // Both entries had the same name and the same inode, so dropping one loses nothing;
             // the rename in the next case is for equal names of different inodes.
             EXPECT_EQ(InodeOf(img, "keep.txt"), keep);
             EXPECT_EQ(InodeField(img, keep, Ext::EXT_I_LINKS_COUNT) & 0xFFFF, 1u);
         },
         {"./keep.txt"}},
        {"two names alike in a directory without an index",
         [&](const std::string& img) {
             EditDirBlock(img, 2, [&](uint8_t* block, uint32_t bs) {
                 e2fs_dir_entry* e = FindEntry(block, bs, "p");
                 ASSERT_NE(e, nullptr);
                 // Both names are one byte long, so overwriting that byte needs no change to the
                 // name or record length. The root then has two entries "q" with different inodes,
                 // and neither may be dropped.
                 e->name[0] = 'q';
             });
         },
         {"Duplicate entry 'q' found.\n\tMarking / (2) to be rebuilt.\n\n", "Step 3.1: Optimizing directories\n",
          "Entry 'q' in / (2) has a non-unique filename.\nRename to q~0"},
         {},
         [&](const std::string& img) {
             // With p = 14 and q = 15, inode 14 becomes q~0 and inode 15 keeps q. The kernel's
             // listing must then show q~0/pf and q/qf, the file names telling the two directories
             // apart.
             EXPECT_EQ(InodeOf(img, "q~0"), std::min(p, q)) << "the lower inode is renamed";
             EXPECT_EQ(InodeOf(img, "q"), std::max(p, q));
             // Packed without an index: "." and "..", then the rest by inode.
             EditDirBlock(img, 2, [&](uint8_t* block, uint32_t bs) {
                 std::vector<uint32_t> order;
                 for (uint32_t off = 0; off < bs;) {
                     const auto* e = reinterpret_cast<const e2fs_dir_entry*>(block + off);
                     // The walk advances by the record length, so a length of 0 would loop
                     // forever; 8 is the size of an entry's fixed part. Records with inode 0 are
                     // unused space and are not collected.
                     ASSERT_GE(e->rec_len, 8);
                     if (e->inode) order.push_back(e->inode);
                     off += e->rec_len;
                 }
                 ASSERT_GE(order.size(), 3u);
                 // In the root both "." and ".." are inode 2, so the sorted run is only looked for
                 // from the third entry on.
                 EXPECT_EQ(order[0], 2u);
                 EXPECT_EQ(order[1], 2u);
                 EXPECT_TRUE(std::is_sorted(order.begin() + 2, order.end()));
             });
         },
         {q < p ? "./q~0/qf" : "./q~0/pf", q < p ? "./q/pf" : "./q/qf"}},
    };
    // The function returns the reason why mounting is impossible, and an empty string when it is
    // possible. Without the kernel each case still does its repair and verify, and only the
    // listing is left out.
    const bool kernel = testsupport::KernelMountMissing().empty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string img = dir / "damaged.img";
        // The copy overwrites the image of the case before, so no damage carries over from one
        // case to the next.
        ASSERT_TRUE(exttest::CopyFile(clean, img));
        c.damage(img);
        FindRepairAndRecheck(img, c.findings, c.later);
        c.verify(img);
        if (!kernel) continue;
        const std::string sums = KernelView(img, dir / "mnt");
        for (const std::string& file : c.kernelFiles) EXPECT_TRUE(Contains(sums, file)) << file << "\n" << sums;
    }
    // The skip comes last so that the whole loop has run by now and the report still says that the
    // kernel's part was not done.
    if (!kernel) GTEST_SKIP() << testsupport::KernelMountMissing();
}

// Two entries of one leaf of a kernel-made hashed directory given the same
// name: step 2 marks the directory, the rebuild renames the second to
// <name>~0 and builds a fresh index, with one interior level once the root
// cannot list every leaf. The kernel looks names up through the new index.
TEST_F(ExtStep3, DuplicateNamesInAHashedDirectoryAreRenamedByTheRebuild) {
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    if (!testsupport::HaveTool("genext2fs")) GTEST_SKIP() << "genext2fs is missing";
    // A name such as entry-00001 has 11 bytes and takes a record of 8 + 11 rounded up to 20, so 51
    // fit in a 1024-byte leaf. 600 names need about a dozen leaves, far below the 124 slots of the
    // index root. 6000 need 118 leaves even when packed full, and more as soon as leaves keep free
    // room.
    for (const uint32_t names : {600u, 6000u}) {
        SCOPED_TRACE(names);
        const std::string img = dir / "htree.img";
        ASSERT_EQ(RunCommand("genext2fs -B 1024 -b 8192 -N 6200 " + Quote(img)), 0);
        // The primary superblock starts at byte 1024 and its compatible-feature word is at 0x5C.
        // The bit has to be set before the mount below, as the kernel only builds hashed
        // directories on a volume that has it.
        exttest::PatchLe(img, 1024 + 0x5C, exttest::ReadLe(img, 1024 + 0x5C, 4) | 0x20, 4); // dir_index
        {
            testsupport::KernelMount mount(img, dir / "fill", "rw");
            ASSERT_TRUE(mount.Ok());
            ASSERT_EQ(RunCommand("cd " + Quote(dir / "fill") + " && mkdir big && cd big && seq -f 'entry-%05g' 1 " +
                                 std::to_string(names) + " | xargs touch"),
                      0);
            // The image is read directly from here on, so the kernel must have let go of it and
            // written its changes first.
            mount.Unmount();
        }
        const uint32_t big = InodeOf(img, "big");
        ASSERT_TRUE(InodeField(img, big, Ext::EXT_I_FLAGS) & 0x1000) << "the kernel made an index";
        // The first leaf: its first two names made alike.
        std::string kept, renamed;
        uint32_t renamedIno = 0;
        {
            // Block 0 of a hashed directory is the index root, so the second block pointer, 4
            // bytes on, gives a leaf. A leaf has no "." or "..": its first two records are
            // ordinary names.
            const uint32_t leaf = InodeField(img, big, Ext::EXT_I_BLOCK + 4);
            ImageDevice dev(img, true);
            Handle h(&dev, E2FS_VOL_WRITABLE);
            ASSERT_EQ(h.rc, 0);
            std::vector<uint8_t> buf(h.v->block_size);
            ASSERT_EQ(io_read(h.v->channel, leaf, 1, buf.data()), 0);
            auto* a = reinterpret_cast<e2fs_dir_entry*>(buf.data());
            auto* b = reinterpret_cast<e2fs_dir_entry*>(buf.data() + a->rec_len);
            ASSERT_EQ(a->name_len, b->name_len);
            kept.assign(a->name, a->name_len);
            // Both names are saved before the copy below destroys the second. All names are
            // equally long, which the assert above confirms, so the copy replaces the name exactly
            // and the record stays well formed.
            renamed.assign(b->name, b->name_len);
            std::memcpy(b->name, a->name, a->name_len);
            renamedIno = a->inode < b->inode ? a->inode : b->inode; // the higher inode keeps the name
            ASSERT_EQ(io_write(h.v->channel, leaf, 1, buf.data()), 0);
            ASSERT_EQ(h.Close(), 0);
        }
        const std::string bigPath = "/big (" + std::to_string(big) + ")";
        ASSERT_EQ(kept.size(), 11u);
        // For example entry-00123 becomes entry-0012~0. Adding two bytes to 11 would need a longer
        // record, so the last character gives way to the suffix.
        const std::string fresh = kept.substr(0, 10) + "~0"; // 11 bytes become 12: the record length stays
        FindRepairAndRecheck(img,
                             {"Duplicate entry '" + kept + "' found.\n\tMarking " + bigPath + " to be rebuilt.\n\n",
                              "Step 3.1: Optimizing directories\n",
                              "Entry '" + kept + "' in " + bigPath + " has a non-unique filename.\nRename to " + fresh});
        EXPECT_TRUE(InodeField(img, big, Ext::EXT_I_FLAGS) & 0x1000) << "rebuilt with an index";
        uint32_t levels = 0;
        {
            // This time block 0 itself is wanted, the index root. After 24 bytes for "." and ".."
            // comes the index header with the number of interior levels at byte 30, and the slots
            // start at 32, the first one holding the limit: (1024 - 32) / 8 = 124 slots of 8
            // bytes.
            const uint32_t root = InodeField(img, big, Ext::EXT_I_BLOCK);
            ImageDevice dev(img, false);
            Handle h(&dev, 0);
            std::vector<uint8_t> buf(h.v->block_size);
            ASSERT_EQ(io_read(h.v->channel, root, 1, buf.data()), 0);
            levels = buf[30];
            EXPECT_EQ(ExtGet<uint16_t>(buf.data(), 32), (1024u - 32) / 8) << "root limit";
        }
        EXPECT_EQ(levels, names > 3000 ? 1u : 0u) << "an interior level only when the root cannot list every leaf";
        EXPECT_EQ(InodeOf(img, ("big/" + fresh).c_str()), renamedIno);
        const std::string listing = Fls(img);
        EXPECT_FALSE(Contains(listing, "big/" + renamed + "\n")) << "the overwritten name is gone";
        // The kernel finds every name through the rebuilt index.
        const uint64_t from = testsupport::KernelLogLines();
        testsupport::KernelMount mount(img, dir / "mnt", "ro");
        ASSERT_TRUE(mount.Ok());
        std::string out;
        // The count shows that no entry was lost or added by the rebuild. The stat calls look
        // names up one by one, which goes through the index, whereas ls merely reads the directory
        // through.
        EXPECT_EQ(RunCommand("cd " + Quote(dir / "mnt/big") + " && ls | wc -l && stat -c %i " + Quote(kept) + " " +
                                 Quote(fresh) + " entry-00300 entry-00599 > /dev/null && echo found",
                             &out),
                  0);
        EXPECT_EQ(out, std::to_string(names) + "\nfound\n") << "both names stay";
        mount.Unmount();
        const auto errors = testsupport::KernelErrors(mount.Name(), from);
        // The message part is evaluated only when the expectation fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
}

// More unreachable directories than one block of a new /lost+found holds:
// it is grown (the question asked) and every one is reconnected.
// A root that is a regular file, kept so by a check-only run's no in step 1:
// step 3 cannot walk anything up to it and ends the check, writing nothing.
TEST_F(ExtStep3, RootThatIsNotADirectoryEndsTheCheck) {
    const std::string img = MakeTree(dir);
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    // 0x81A4 is a regular file with permissions 0644. Nothing but the mode changes, so the root's
    // blocks still hold its entries.
    PatchInode(img, 2, [](uint8_t* i) { ExtPut<uint16_t>(i, Ext::EXT_I_MODE, 0x81A4); });
    std::string before, after;
    // Checksums of the whole image before and after the check show that an aborted run left every
    // byte alone.
    RunCommand("md5sum < " + Quote(img), &before);
    (void)Check(img, false);
    RunCommand("md5sum < " + Quote(img), &after);
    EXPECT_EQ(before, after);
    EXPECT_TRUE(Has("Root inode is not a directory; aborting.\n")) << Printed();
    EXPECT_FALSE(Has("Step 4:")) << Printed();
    EXPECT_NE(result.status, VORN::FS_CHECK_CLEAN);
}

// An entry "#" plus two or three digits takes 12 bytes, as do "." and "..", so a 1024-byte block
// has room for (1024 - 24) / 12 = 83 of them. The 100 directories and the old lost+found make 101,
// which forces a second block and a size of at least 2048.
TEST_F(ExtStep3, AFullLostAndFoundIsGrown) {
    const std::string img = MakeImage(dir, "many.img", 4096, 1024, 256, "for i in $(seq 1 100); do mkdir d$i; done");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    std::vector<uint32_t> dirs;
    // The numbers are collected while the names still exist; after the edit there is no path left
    // to look them up by.
    for (int i = 1; i <= 100; ++i) dirs.push_back(InodeOf(img, ("d" + std::to_string(i)).c_str()));
    EditNames(img, [&](e2fs_volume* v, e2fs_inode_ref*) {
        Unlink(v, 2, "lost+found");
        for (int i = 1; i <= 100; ++i) Unlink(v, 2, ("d" + std::to_string(i)).c_str());
    });
    // One directory's number is enough for the finding. That each of the hundred was reconnected
    // is checked by the loop over dirs below.
    FindRepairAndRecheck(img, {"Unconnected directory inode " + std::to_string(dirs[99]) + " ("},
                         {"/lost+found not found.  ", "No room in lost+found directory.  "});
    const uint32_t lf = InodeOf(img, "lost+found");
    EXPECT_GE(InodeField(img, lf, Ext::EXT_I_SIZE_LO), 2048u) << "grown by a block";
    for (uint32_t ino : dirs) EXPECT_EQ(InodeOf(img, ("lost+found/#" + std::to_string(ino)).c_str()), ino);
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(img, dir / "mnt", "ro");
    ASSERT_TRUE(mount.Ok());
    std::string out;
    EXPECT_EQ(RunCommand("ls " + Quote(dir / "mnt/lost+found") + " | grep -c '^#'", &out), 0);
    EXPECT_EQ(out, "101\n") << "the old lost+found and the hundred directories";
    mount.Unmount();
    const auto errors = testsupport::KernelErrors(mount.Name(), from);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// Moves directory `ino` from the root into `parent`: its name, its "..",
// and the link counts its ".." gives.
void MoveUnder(e2fs_volume* v, const std::string& name, uint32_t ino, uint32_t parent) {
    Unlink(v, 2, name.c_str());
    Link(v, parent, name.c_str(), ino);
    e2fs_icache_entry* e = v->icache->handler(ino);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> buf(v->block_size);
    // The block number is copied out while the cached inode is held; the entry is not used after
    // its release.
    const uint32_t block = ExtGet<uint32_t>(e->inode, Ext::EXT_I_BLOCK);
    (void)v->icache->release(ino);
    ASSERT_EQ(io_read(v->channel, block, 1, buf.data()), 0);
    e2fs_dir_entry* dotdot = FindEntry(buf.data(), v->block_size, "..");
    ASSERT_NE(dotdot, nullptr);
    dotdot->inode = parent;
    ASSERT_EQ(io_write(v->channel, block, 1, buf.data()), 0);
    // A directory's link count includes one for the ".." of each subdirectory. Moving d1 into d2
    // therefore takes one from the root and raises d2 from 2 to 3, while d1's own count stays the
    // same.
    for (const auto& [holder, delta] : {std::pair{2u, -1}, std::pair{parent, +1}}) {
        e2fs_icache_entry* h = v->icache->handler(holder);
        ASSERT_NE(h, nullptr);
        const uint16_t links = ExtGet<uint16_t>(h->inode, Ext::EXT_I_LINKS_COUNT);
        ExtPut<uint16_t>(h->inode, Ext::EXT_I_LINKS_COUNT, uint16_t(links + delta));
        // Marks the cached inode as changed so that the new count gets written back.
        h->dirty = 1;
        (void)v->icache->release(holder);
    }
}

// A chain of directories deeper than the upward walk's cut of 2048 steps
// checks clean. Closed into a loop out of the root's reach, it is found like
// a short loop: one directory leaves it for /lost+found, the rest below it.
TEST_F(ExtStep3, LoopLongerThanTheWalkCutIsFound) {
    constexpr int kDepth = 2100;
    const std::string img = MakeImage(dir, "deep.img", 8192, 1024, 2300,
                                      "mkdir $(seq -f 'd%g' 1 " + std::to_string(kDepth) + ") && echo bottom > d1/f");
    if (img.empty()) GTEST_SKIP() << "genext2fs is missing";
    std::vector<uint32_t> chain; // d1 (the bottom) first
    for (int i = 1; i <= kDepth; ++i) chain.push_back(InodeOf(img, ("d" + std::to_string(i)).c_str()));
    // d1 in d2 in d3 ... in d2100, which stays in the root.
    EditNames(img, [&](e2fs_volume* v, e2fs_inode_ref*) {
        // The first step puts d1 into d2, the last d2099 into d2100. Every directory still stands
        // in the root when its turn comes, as MoveUnder needs, and chain[i] is the inode of
        // d(i+1), hence the shifted index.
        for (int i = 1; i < kDepth; ++i) MoveUnder(v, "d" + std::to_string(i), chain[i - 1], chain[i]);
    });
    // This check must be clean before the loop is made: it shows that depth alone is not taken for
    // a loop, and that the link counts and ".." entries set by MoveUnder are right.
    ASSERT_EQ(Check(img, false), api::OK) << Printed();
    EXPECT_EQ(result.status, VORN::FS_CHECK_CLEAN) << "deep, not a loop\n" << Printed();
    // The top into the bottom: a loop no walk from the root reaches.
    EditNames(img, [&](e2fs_volume* v, e2fs_inode_ref*) {
        MoveUnder(v, "d" + std::to_string(kDepth), chain.back(), chain.front());
    });
    // The number is left open, as the test does not fix which directory of the loop is the one to
    // leave it.
    FindRepairAndRecheck(img, {"Unconnected directory inode "});
    const uint32_t lf = InodeOf(img, "lost+found");
    uint32_t moved = 0;
    // A directory hung into lost+found has a ".." naming it. Exactly one such member means that
    // the loop was cut at one place and the rest of the chain stayed whole, instead of being
    // scattered over lost+found.
    for (const uint32_t ino : chain)
        if (DotDot(img, ino) == lf) ++moved;
    EXPECT_EQ(moved, 1u) << "one directory leaves the loop";
    if (std::string why = testsupport::KernelMountMissing(); !why.empty()) GTEST_SKIP() << why;
    const uint64_t from = testsupport::KernelLogLines();
    testsupport::KernelMount mount(img, dir / "mnt", "ro");
    ASSERT_TRUE(mount.Ok());
    std::string out;
    EXPECT_EQ(RunCommand("cd " + Quote(dir / "mnt") + " && ls lost+found | grep -c '^#' && find . -type d | wc -l && "
                         "find . -name f -exec cat {} +",
                         &out),
              0);
    EXPECT_EQ(out, "1\n" + std::to_string(kDepth + 3) + "\nbottom\n") << "every directory under the root again";
    mount.Unmount();
    const auto errors = testsupport::KernelErrors(mount.Name(), from);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(ExtStep3Names, DuplicateNamesAreNumbered) {
    // A suffix already there is counted up without changing the length. In ab~9 the carry takes
    // the b and gives a~10; with one character before the tilde that character steps on, a~99 to
    // b~00 and z~9 to A~0. A new ~0 is added, but the length stops at the next multiple of 4,
    // where the record is full: abcde grows to 7 bytes, abc to 4 and abcd stays at 4.
    const struct {
        const char* from;
        const char* to; // null: left as it was
    } cases[] = {
        {"x", "x~0"},     {"x~0", "x~1"},   {"ab~9", "a~10"},  {"z~9", "A~0"},       {"Z~9", "~00"},
        {"abcd", "ab~0"}, {"abc", "ab~0"},   {"ab", "ab~0"},    {"abcde", "abcde~0"}, {"a~99", "b~00"},
        {"~9", "a0"},     {"file~", "file~~0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        char name[256] = {};
        std::strcpy(name, c.from);
        // The low byte of the word is the name length and the high byte the file type, here 1. The
        // function reads the length from it and stores the new one there, so the name needs no
        // terminating zero.
        uint16_t word = uint16_t(0x0100 | std::strlen(c.from));
        ASSERT_TRUE(VORN::E2fs::mutate_entry_name(name, &word));
        EXPECT_EQ(std::string(name, word & 0xFF), c.to);
        EXPECT_EQ(word >> 8, 1) << "the file type stays";
    }
    // 254 and 255 bytes would need 256: never made.
    for (uint32_t length : {254u, 255u}) {
        char name[256];
        std::memset(name, 'n', sizeof name);
        uint16_t word = uint16_t(length);
        EXPECT_FALSE(VORN::E2fs::mutate_entry_name(name, &word)) << length;
        // A refusal must leave both the word and the name as they were, since the length has to
        // fit in one byte.
        EXPECT_EQ(word, length);
        EXPECT_EQ(name[length - 1], 'n');
    }
    char name[256];
    std::memset(name, 'n', sizeof name);
    // 253 is the longest length that can still take two more bytes, giving the maximum of 255.
    uint16_t word = 253;
    ASSERT_TRUE(VORN::E2fs::mutate_entry_name(name, &word));
    EXPECT_EQ(word, 255);
    EXPECT_EQ(std::string(name + 253, 2), "~0");
}

} // namespace
