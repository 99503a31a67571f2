// What an APFS test image holds: volumes, their trees, and the bytes of every
// file, attribute and fork. Test code builds it by hand or from a JSON file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace apfswriter {

// Bytes of a file, attribute or fork. Pattern bytes depend only on the seed and
// the absolute offset, so a sparse file's data ranges read the same however
// they are split into extents.
struct Content {
    enum class Kind { Empty, Text, Pattern, Zero, HostFile };
    Kind kind = Kind::Empty;
    std::string text;      // Text; HostFile: path of the file
    uint64_t size = 0;     // Pattern, Zero
    uint64_t seed = 1;     // Pattern

    uint64_t Size() const;
    // Bytes [offset, offset + length) of the content; length must be in range.
    void Read(uint64_t offset, uint64_t length, uint8_t* out) const;
    std::string All() const;
};

struct Xattr {
    std::string name;
    Content data;
};

// A compressed file keeps its data in com.apple.decmpfs and, for the fork
// types, in com.apple.ResourceFork.
struct Compression {
    uint32_t type = 0;          // 0 none; 3, 4, 7, 8 made here; 11, 12 from a payload
    bool stored = false;        // chunks kept uncompressed (incompressible data)
    std::string payloadFile;    // ready payload from macOS (inline data or whole fork)
};

struct Hole {
    uint64_t offset = 0;        // bytes, block aligned
    uint64_t length = 0;
};

struct Entry {
    enum class Type { Dir, File, Symlink, Fifo, CharDev, BlockDev, Socket, HardLink };
    std::string path;           // '/'-separated, relative to the volume root
    Type type = Type::File;
    uint32_t mode = 0;          // permission bits; 0 takes 0755 for dirs, 0644 else
    uint32_t uid = 99, gid = 99;
    uint32_t bsdFlags = 0;
    uint64_t createTime = 0, modTime = 0, changeTime = 0, accessTime = 0;  // ns since 1970
    uint64_t inode = 0;         // 0: the next free number
    Content data;               // files
    std::vector<Hole> holes;    // unallocated ranges of the data (reads zero)
    uint32_t fragments = 1;     // data split into this many extents, placed apart
    std::string target;         // symlink target; hard link: path of the linked entry
    uint32_t rdev = 0;          // device nodes
    std::vector<Xattr> xattrs;
    bool hasResourceFork = false;
    Content resourceFork;
    Compression compression;
};

struct Volume {
    std::string name = "Untitled";
    uint16_t role = 0;
    bool caseSensitive = false;
    std::vector<Entry> entries;
};

struct Gpt {
    bool enabled = false;
    uint64_t efiBytes = 200ull << 20;   // EFI system partition before the container
    uint64_t containerOffset = 0;       // bytes; 0 puts it right after the EFI partition
};

struct Description {
    uint64_t containerBytes = 512ull << 20;
    uint32_t checkpoints = 1;           // written in turn; the last is the newest
    bool damageNewestCheckpoint = false;
    bool oldVolumeSuperblocks = false;  // each checkpoint writes its own volume superblocks and object map
    bool staleBlockZero = false;        // block zero holds the oldest checkpoint's superblock
    uint64_t timestamp = 1797080645000000000ull;  // default for every time stamp
    Gpt gpt;
    std::vector<Volume> volumes;
};

// Parses a JSON description; false with a message on error. Relative host
// file paths are taken from baseDir.
bool ParseDescription(const std::string& json, const std::string& baseDir,
                      Description* out, std::string* error);

// Size text like "512M", "1G", "4096" to bytes; false when malformed.
bool ParseSize(const std::string& text, uint64_t* out);

} // namespace apfswriter
