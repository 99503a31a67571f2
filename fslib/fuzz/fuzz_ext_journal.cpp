// ext journals and extended attributes: the input is the head of a device
// (superblock, descriptors, inode tables, the journal of a small volume);
// the rest reads as zeros. The volume is marked as needing recovery, so
// that a writable mount loads, scans and replays its journal; a mount
// without replay follows. Attributes of the first inodes are then listed,
// read, set and removed, all into memory. On a writable mount a sequence of
// transactions goes into the log: blocks added twice, revoked, flushed,
// committed, looked up and aborted.
#include <cstring>
#include <vector>
#include "fslib/crc.h"
#include "fslib/extfs2.h"
#include "fslib/extinode.h"
#include "fslib/extjournal.h"
#include "fuzz_ext.h"

namespace {

constexpr size_t kDeviceSize = 4u << 20;

void Attributes(VORN::ExtFS2::CExtSuperBlock* sb, bool writable) {
    const uint64_t count = sb->GetTotalInodes() < 24 ? sb->GetTotalInodes() : 24;
    std::vector<char> names(4096);
    std::vector<uint8_t> value(8192);
    for (uint64_t ino = 1; ino <= count; ++ino) {
        VORN::CUnixInode* inode = nullptr;
        if (sb->GetInode(ino, false, &inode) != api::OK || !inode) continue;
        uint64_t used = 0, size = 0;
        (void)inode->ListEa(names.data(), names.size(), &used);
        for (uint64_t at = 0; at < used && at < names.size();) {
            const uint64_t n = strnlen(names.data() + at, names.size() - at);
            if (n) (void)inode->GetEa(names.data() + at, n, value.data(), value.size(), &size);
            at += n + 1;
        }
        if (writable && ino >= 11) {
            (void)inode->SetEa("user.fuzz", 9, "value", 5, 0);
            (void)inode->SetEa("user.fuzz", 9, value.data(), 300, 2);
            if (used) (void)inode->SetEa(names.data(), strnlen(names.data(), names.size()), "", 0, 2);
            (void)inode->SetEa("user.fuzz", 9, "", 0, 0);
        }
        inode->Release();
    }
}

void Transactions(VORN::ExtFS2::CExtSuperBlock* sb) {
    VORN::ExtFS2::CExtJournal* j = sb->Journal();
    if (!j || !j->IsReady()) return;
    std::vector<uint8_t> block(sb->GetBlockSize(), 0x5A);
    const uint64_t last = sb->GetTotalBlocks() ? sb->GetTotalBlocks() - 1 : 0;
    if (j->StartTransaction() == api::OK) {
        for (uint64_t b = 0; b < 40; ++b) (void)j->AddBlock(last - b % 30, block.data());
        (void)j->RevokeBlock(last);
        (void)j->ReadLoggedBlock(last - 1, block.data(), nullptr);
        (void)j->FlushDescriptors();
        (void)j->AddBlock(last - 1, block.data());
        (void)j->CommitTransaction();
    }
    uint64_t position = 0;
    (void)j->FindBlockInLog(last - 1, &position);
    if (j->StartTransaction() == api::OK) {
        (void)j->AddBlock(last, block.data());
        (void)j->FlushDescriptors();
        (void)j->AbortTransaction();
    }
    if (j->StartTransaction() == api::OK) {
        (void)j->RevokeBlock(last - 2);
        (void)j->CommitTransaction();
    }
}

void Mount(std::vector<uint8_t>& image, uint64_t options) {
    fuzzfs::ExtMount mount(image, options);
    if (mount.mounted) {
        Attributes(mount.Volume()->Sb(), !mount.Volume()->IsReadOnly());
        if (!mount.Volume()->IsReadOnly()) Transactions(mount.Volume()->Sb());
        (void)mount.fs->Flush(0);
    }
    image = mount.dev.bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image = fuzzfs::DeviceHead(data, size, kDeviceSize);
    // Needs recovery, with the superblock checksum of metadata_csum volumes kept.
    uint8_t* sb = image.data() + VORN::ExtFS2::EXT_SB_OFFSET;
    using VORN::ExtFS2::ExtGet;
    using VORN::ExtFS2::ExtPut;
    ExtPut<uint32_t>(sb, VORN::ExtFS2::EXT_SB_FEATURE_INCOMPAT,
                     ExtGet<uint32_t>(sb, VORN::ExtFS2::EXT_SB_FEATURE_INCOMPAT) | VORN::ExtFS2::EXT_INCOMPAT_RECOVER);
    if (ExtGet<uint32_t>(sb, VORN::ExtFS2::EXT_SB_FEATURE_RO_COMPAT) & VORN::ExtFS2::EXT_RO_COMPAT_METADATA_CSUM)
        ExtPut<uint32_t>(sb, VORN::ExtFS2::EXT_SB_CHECKSUM,
                         VORN::Crc32c(0xFFFFFFFFu, sb, VORN::ExtFS2::EXT_SB_CHECKSUM));
    std::vector<uint8_t> other = image;
    Mount(image, 0);
    Mount(other, VORN::ExtFS2::EXT_MOUNT_NO_REPLAY);
    return 0;
}
