// A block device of the project's libraries over an open device node or
// file: the disk-tool stand-ins partition and format through it.
#pragma once
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include "api/rwblock.h"

namespace platform::tools {

// Transfers use positioned calls, so the descriptor's own file offset does not move. The size is
// read once, in the constructor, and bounds each later request. The descriptor must stay open as
// long as the object is used; Close and Release do not close it.
class FdDevice final : public api::IDeviceRWBlock {
public:
    // Borrows fd; the size and sector size come from the node.
    explicit FdDevice(int fd) : fd_(fd) {
        struct stat st;
        // On failure the size stays 0 and ok() returns false.
        if (fstat(fd, &st) != 0) return;
        // st_size says nothing about a block node, so the kernel is asked for its size in bytes.
        // The sector size stays 512 if that query fails.
        if (S_ISBLK(st.st_mode)) {
            int ss = 512;
            if (ioctl(fd, BLKGETSIZE64, &size_) != 0) size_ = 0;
            if (ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 0) sectorSize_ = uint32_t(ss);
        } else {
            size_ = uint64_t(st.st_size);
        }
    }
    bool ok() const { return size_ > 0; }

    bool IsReadOnly() override { return false; }
    uint32_t GetSectorSize() override { return sectorSize_; }
    uint64_t GetSize() override { return size_; }
    api::status_t Discard(const uint64_t*, const uint64_t*, uint32_t) override { return api::ERR_NOTSUPPORTED; }
    api::status_t ReadBytes(const uint64_t* offset, void* buffer, uint64_t length, uint32_t flags) override {
        // A prefetch is only a hint: it succeeds without reading, and before the buffer is
        // checked.
        if (flags & api::RW_FLAG_PREFETCH) return api::OK;
        // Subtracting avoids an overflow in offset plus length, and the length test keeps the
        // subtraction from wrapping. With size 1000 and length 100, offsets up to 900 pass.
        if (!buffer || length > size_ || *offset > size_ - length) return api::ERR_INVALIDARG;
        return all(pread, buffer, length, *offset) ? api::OK : api::ERR_READ;
    }
    api::status_t WriteBytes(const uint64_t* offset, const void* buffer, uint64_t length, uint32_t) override {
        if (!buffer || length > size_ || *offset > size_ - length) return api::ERR_INVALIDARG;
        // The cast lets pwrite share all() with pread; the buffer is only read.
        return all(pwrite, const_cast<void*>(buffer), length, *offset) ? api::OK : api::ERR_WRITE;
    }
    api::status_t Flush() override { return fsync(fd_) == 0 ? api::OK : api::ERR_WRITE; }
    api::status_t IoControl(uint64_t code, const void*, uint64_t, void* output, uint64_t outputSize,
                            uint64_t* returned) override {
        if (code != api::RWIOCTL_GET_GEOMETRY) return api::ERR_NOTSUPPORTED;
        if (!output || outputSize < sizeof(api::RWBlockGeometry)) return api::ERR_INVALIDARG;
        auto* g = static_cast<api::RWBlockGeometry*>(output);
        std::memset(g, 0, sizeof(*g));
        uint64_t sectors = size_ / sectorSize_;
        g->Cylinders = 1;
        g->TracksPerCylinder = 1;
        // The whole device is shown as one track, whose 32-bit count is capped; TotalSectors
        // carries the full number.
        g->SectorsPerTrack = sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(sectors);
        g->BytesPerSector = sectorSize_;
        g->TotalSectors = sectors;
        g->MediaType = api::MEDIA_REMOVABLE;
        if (returned) *returned = sizeof(*g);
        return api::OK;
    }
    api::status_t Close() override { return api::OK; }
    void Release() override {}

private:
    template <typename Io>
    bool all(Io io, void* buffer, uint64_t length, uint64_t offset) {
        auto* p = static_cast<uint8_t*>(buffer);
        while (length) {
            // A call may move fewer bytes than asked, so the loop carries on from there. End of
            // file or an error gives false, perhaps after part of the data has moved.
            ssize_t n = io(fd_, p, length, off_t(offset));
            if (n <= 0) return false;
            p += n;
            length -= uint64_t(n);
            offset += uint64_t(n);
        }
        return true;
    }
    int fd_;
    uint64_t size_ = 0;
    uint32_t sectorSize_ = 512;
};

} // namespace platform::tools
