// An NTFS image mounted read-only through ntfs-3g, for reading many files
// and named streams with one daemon instead of an ntfscat process each
// (both read through libntfs-3g). Without FUSE or root the mount fails and
// callers read with ntfscat as before.
#pragma once
#include <sys/stat.h>
#include <filesystem>
#include <string>
#include "fuseunmount.h"
#include "rawdisk.h"
#include "toolrun.h"
#include "wholefile.h"

namespace testsupport {

class Ntfs3gReadMount {
public:
    Ntfs3gReadMount() = default;
    Ntfs3gReadMount(const Ntfs3gReadMount&) = delete;
    Ntfs3gReadMount& operator=(const Ntfs3gReadMount&) = delete;
    ~Ntfs3gReadMount() { Unmount(); }

    // False when the image cannot be mounted here.
    bool Mount(const std::string& image) {
        Unmount();
        if (m_dir.Path().empty() || !OnPath("ntfs-3g") || !OnPath("fusermount")) return false;
        const std::string mnt = m_dir / "mnt";
        std::error_code ec;
        std::filesystem::create_directory(mnt, ec);
        if (RunLine("ntfs-3g -o ro,streams_interface=windows " + Quote(image) + " " + Quote(mnt) + " 2>/dev/null") != 0)
            return false;
        m_mnt = mnt;
        return true;
    }
    // 0 once the mount and its daemon are gone.
    int Unmount() {
        if (m_mnt.empty()) return 0;
        const int rc = FuseUnmount(m_mnt);
        m_mnt.clear();
        return rc;
    }
    bool Mounted() const { return !m_mnt.empty(); }
    // The data of the file at path (from the volume's root, "/" first), or
    // of its named stream; false when it cannot be read.
    bool Read(const std::string& path, const std::string& stream, std::string* data) const {
        if (m_mnt.empty()) return false;
        const std::string file = m_mnt + path + (stream.empty() ? "" : ":" + stream);
        struct stat st;
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        *data = ReadWhole<std::string>(file);
        return data->size() == static_cast<size_t>(st.st_size);
    }

private:
    TempDir m_dir;
    std::string m_mnt;
};

} // namespace testsupport
