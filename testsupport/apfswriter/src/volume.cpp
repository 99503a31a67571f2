/*
 * Turns one volume's entries into a file-system tree, the trees that support it and a sealed
 * volume superblock. The work runs in three steps: paths become numbered inodes with their names,
 * inodes become encoded records while file and attribute data goes to the image, and the sorted
 * records become tree nodes. Each step reads what the one before it left in the builder's members,
 * so the order is fixed. Blocks come from the shared allocator along the way, and a failed build
 * can leave blocks taken and written.
 */
#include "volume.h"
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include "compress.h"
#include "names.h"

namespace apfswriter {
namespace {

// File-system record types.
enum : uint8_t {
    // The number goes into the top four bits of a record's key, so a type must stay below 16. It
    // also decides the order of records that share an object id.
    kRecPhysExtent = 2, kRecInode = 3, kRecXattr = 4, kRecSiblingLink = 5, kRecDstreamId = 6,
    kRecFileExtent = 8, kRecDirRec = 9, kRecSiblingMap = 12
};
// Ids below kFirstUserInode are refused for entries. The root folder and the private folder use
// their fixed numbers, and kRootParent serves as the parent of both without having an inode of its
// own.
constexpr uint64_t kRootParent = 1, kRootDir = 2, kPrivateDir = 3, kFirstUserInode = 16;
// AddXattr picks stream or embedded by size and name and ORs in the caller's flags. MakeRecords
// passes the file-system-owned bit for symlink targets.
constexpr uint16_t kXattrStream = 1, kXattrEmbedded = 2, kXattrFsOwned = 4;
constexpr uint32_t kInodeHasFinderInfo = 0x100, kInodeIsSparse = 0x200, kInodeHasResourceFork = 0x4000, kInodeNoResourceFork = 0x8000,
                   kInodeHasUncompressedSize = 0x40000;
constexpr uint32_t kCompressedFlag = 0x20;

// A record waiting to be sorted. The sort fields are kept beside the encoded key because its
// numbers are little endian and would sort wrongly as bytes. second holds the file offset, name
// hash or sibling id where the key has one, and 0 elsewhere.
struct Record {
    uint64_t oid;
    uint8_t type;
    uint64_t second = 0;
    std::string name;
    std::string key, value;
    // Object id first, so that the records of one object lie together, then type, then second. The
    // name decides between attributes of one inode, where second is 0, and between directory names
    // with the same hash.
    bool operator<(const Record& o) const {
        if (oid != o.oid) return oid < o.oid;
        if (type != o.type) return type < o.type;
        if (second != o.second) return second < o.second;
        return name < o.name;
    }
};

// The id keeps the low 60 bits and the type takes the top four: inode 16 with type 3 gives
// 0x3000000000000010.
std::string KeyHeader(uint64_t oid, uint8_t type) {
    std::string k;
    Append64(k, (oid & 0x0FFFFFFFFFFFFFFFull) | (static_cast<uint64_t>(type) << 60));
    return k;
}

// The file-type bits of a mode, in octal. HardLink has no case because such an entry only adds a
// name to an existing inode and never becomes an inode's type.
uint16_t TypeBits(Entry::Type t) {
    switch (t) {
    case Entry::Type::Dir: return 0040000;
    case Entry::Type::Symlink: return 0120000;
    case Entry::Type::Fifo: return 0010000;
    case Entry::Type::CharDev: return 0020000;
    case Entry::Type::BlockDev: return 0060000;
    case Entry::Type::Socket: return 0140000;
    default: return 0100000;
    }
}

// These equal the TypeBits value shifted right by 12: a folder's 0040000 gives 4, a symlink's
// 0120000 gives 10. A type added to one switch needs its counterpart in the other.
uint16_t DirentType(Entry::Type t) {
    switch (t) {
    case Entry::Type::Dir: return 4;
    case Entry::Type::Symlink: return 10;
    case Entry::Type::Fifo: return 1;
    case Entry::Type::CharDev: return 2;
    case Entry::Type::BlockDev: return 6;
    case Entry::Type::Socket: return 12;
    default: return 8;
    }
}

struct Link {
    uint64_t parent;
    std::string name;
};

// One object, however many names it has. The first link is the primary name, which the inode
// record stores together with its parent; more than one link makes the object hard linked and
// brings in sibling records.
struct Inode {
    uint64_t id = 0;
    const Entry* entry = nullptr;   // null for the root and implied folders
    Entry::Type type = Entry::Type::Dir;
    std::string path;
    std::vector<Link> links;
    // Direct children only, counted by AddChild. The inode record stores this for a folder in the
    // field where other types store their number of links.
    uint32_t children = 0;
};

// The difference between allocated and physical is the number of bytes in holes, which MakeRecords
// stores as the sparse byte count.
struct Stream {
    uint64_t size = 0, allocated = 0, physical = 0;  // bytes; allocated counts holes too
};

class VolumeBuilder {
public:
    VolumeBuilder(const VolumeContext& ctx, std::string* error) : m_ctx(ctx), m_error(error) {}

    // Meant to run once per builder, since the steps add to the members and MakeTrees moves the
    // records away. The first step that fails ends the build with the message already set.
    bool Build(VolumeOutput* out) {
        if (!MakeInodes() || !MakeRecords()) return false;
        return MakeTrees(out);
    }

private:
    // Returns false so that a caller can set the message and leave in one statement.
    bool Fail(const std::string& msg) {
        *m_error = "volume \"" + m_ctx.volume->name + "\": " + msg;
        return false;
    }

    // A time of 0 counts as not given and becomes the volume's timestamp, so an entry cannot ask
    // for time 0 itself.
    uint64_t Time(uint64_t t) const { return t ? t : m_ctx.timestamp; }

    // Reserves an inode number. A wanted number of 0 means the next free one, counting up from 16
    // and passing over numbers that earlier entries asked for. Numbers go out in entry order: if
    // an entry without a number has received 16, a later one that asks for 16 fails.
    bool TakeId(uint64_t wanted, const std::string& path, uint64_t* id) {
        if (wanted != 0) {
            if (wanted < kFirstUserInode || wanted >= (1ull << 56) || m_usedIds.count(wanted))
                return Fail("inode number " + std::to_string(wanted) + " of \"" + path +
                            "\" is reserved or taken");
            *id = wanted;
        } else {
            while (m_usedIds.count(m_nextId)) ++m_nextId;
            *id = m_nextId++;
        }
        m_usedIds.insert(*id);
        return true;
    }

    // Finds or makes the folder holding a path's last component.
    bool Parent(const std::string& path, Inode** parent, std::string* name) {
        // Splits at the last slash: "a/b/c" gives folder "a/b" and name "c". A missing folder is
        // made by calling Parent on its own path, so "a" comes into being before "a/b". The
        // recursion ends at the empty path, which MakeInodes maps to the root before the first
        // call.
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
        *name = slash == std::string::npos ? path : path.substr(slash + 1);
        auto it = m_byPath.find(dir);
        if (it == m_byPath.end()) {
            Inode* grand;
            std::string dirName;
            if (!Parent(dir, &grand, &dirName)) return false;
            if (!AddChild(grand, dirName, dir)) return false;
            Inode implied;
            implied.path = dir;
            if (!TakeId(0, dir, &implied.id)) return false;
            implied.links.push_back({grand->id, dirName});
            m_inodes.push_back(implied);
            it = m_byPath.emplace(dir, m_inodes.size() - 1).first;
        }
        *parent = &m_inodes[it->second];
        // The path may have been found as something other than a folder, for example when "a" is a
        // file and an entry "a/b" follows.
        if ((*parent)->type != Entry::Type::Dir) return Fail("\"" + dir + "\" of \"" + path + "\" is not a folder");
        return true;
    }

    // Checks a name and claims it in its folder. The child count rises only after the checks pass,
    // so it matches the directory records written later.
    bool AddChild(Inode* parent, const std::string& name, const std::string& path) {
        // An empty name comes from doubled slashes: "a//b" makes Parent look for the folder "a/",
        // whose last component is empty.
        if (name.empty() || name == "." || name == "..")
            return Fail("bad name in \"" + path + "\"");
        // The length with its terminating NUL is at most 256, which fits the ten low bits that the
        // directory key leaves for it.
        if (name.size() > 255) return Fail("name longer than 255 bytes: \"" + path + "\"");
        if (!ValidUtf8(name) || name.find('\0') != std::string::npos)
            return Fail("name is not UTF-8 without NUL: \"" + path + "\"");
        // The set holds NameKey's result, which depends on the volume's case setting, so names
        // that it maps to the same key collide within a folder. The parent id in the pair lets
        // different folders use the same name.
        if (!m_names.insert({parent->id, NameKey(name, m_ctx.volume->caseSensitive)}).second)
            return Fail("duplicate name: \"" + path + "\"");
        ++parent->children;
        return true;
    }

    // Walks the entries in their given order, which matters: a hard link's target must come before
    // the link, while a missing parent folder is made on the spot.
    bool MakeInodes() {
        // The root takes index 0 and the empty path. It skips AddChild and TakeId because its
        // number is fixed and its parent has no inode.
        Inode root;
        root.id = kRootDir;
        root.links.push_back({kRootParent, "root"});
        m_inodes.push_back(root);
        m_byPath[""] = 0;
        for (const Entry& e : m_ctx.volume->entries) {
            std::string path = e.path;
            while (!path.empty() && path.back() == '/') path.pop_back();
            while (!path.empty() && path.front() == '/') path.erase(0, 1);
            // A path of slashes only, such as "/", ends up here too, so an entry cannot describe
            // the root folder.
            if (path.empty()) return Fail("entry without a path");
            if (m_byPath.count(path)) {
                // A folder made implicitly earlier gets its own attributes now.
                Inode& in = m_inodes[m_byPath[path]];
                // A set entry pointer means that the path was described before. A hard link's path
                // leads to its target's inode, which has an entry, so reusing that path is caught
                // here as well.
                if (in.entry || e.type != Entry::Type::Dir) return Fail("duplicate entry: \"" + path + "\"");
                in.entry = &e;
                continue;
            }
            Inode* parent;
            std::string name;
            if (!Parent(path, &parent, &name)) return false;
            uint64_t parentId = parent->id;
            // A hard link makes no inode. It adds a name to the target's inode and maps its own
            // path to the same index, so a link to a link reaches the original object.
            if (e.type == Entry::Type::HardLink) {
                std::string target = e.target;
                while (!target.empty() && target.front() == '/') target.erase(0, 1);
                auto t = m_byPath.find(target);
                if (t == m_byPath.end()) return Fail("hard link \"" + path + "\" to a missing entry \"" + target + "\"");
                Inode& linked = m_inodes[t->second];
                if (linked.type == Entry::Type::Dir) {
                    // The slash added to the target keeps the comparison on whole components:
                    // target "a" contains "a/b" but not "ab/c". An empty target is the root, which
                    // holds every path. Both cases fail, and only the message differs.
                    bool cycle = target.empty() || path.compare(0, target.size() + 1, target + "/") == 0;
                    return Fail(cycle ? "directory hard link makes a cycle: \"" + path + "\""
                                      : "directory hard links are not supported: \"" + path + "\"");
                }
                if (!AddChild(parent, name, path)) return false;
                linked.links.push_back({parentId, name});
                m_byPath[path] = t->second;
                continue;
            }
            if (!AddChild(parent, name, path)) return false;
            Inode in;
            in.entry = &e;
            in.type = e.type;
            in.path = path;
            if (!TakeId(e.inode, path, &in.id)) return false;
            in.links.push_back({parentId, name});
            m_inodes.push_back(in);
            m_byPath[path] = m_inodes.size() - 1;
        }
        return true;
    }

    // The first, second and third arguments and the name only steer the sort; the tree receives
    // key and value as they are. Callers may therefore add records in whatever order suits them.
    void Add(uint64_t oid, uint8_t type, uint64_t second, std::string name, std::string key,
             std::string value) {
        m_records.push_back({oid, type, second, std::move(name), std::move(key), std::move(value)});
    }

    // Writes a stream's bytes in `fragments` extents placed apart, leaving
    // holes unallocated.
    bool WriteStream(uint64_t oid, const Content& c, const std::vector<Hole>& holes, uint32_t fragments,
                     const std::string& path, Stream* s, bool withIdRecord = true) {
        // oid goes into the extent keys: the inode number for file data, a fresh id for an
        // attribute stream. The sizes collect in s for the caller's Dstream. For 20000 bytes with
        // a hole of 8192 at 4096, allocated ends at 20480 and physical at 12288.
        s->size = c.Size();
        // The parts that hold data, between the holes. The example above gives [0, 4096) and
        // [12288, 20000).
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [begin, end) bytes
        uint64_t pos = 0;
        std::vector<Hole> sorted = holes;
        std::sort(sorted.begin(), sorted.end(), [](const Hole& a, const Hole& b) { return a.offset < b.offset; });
        for (const Hole& h : sorted) {
            // A hole must start on a block boundary, and its length may be uneven only if it
            // reaches the end of the data. The offset test needs the sorted order and rejects
            // overlaps; a hole that starts right where the last one ended passes and leaves no
            // empty range.
            if (h.offset % kBlockSize || (h.length % kBlockSize && h.offset + h.length < s->size) ||
                h.offset < pos)
                return Fail("holes of \"" + path + "\" must be block aligned and apart");
            if (h.offset > pos) ranges.push_back({pos, std::min(h.offset, s->size)});
            pos = std::max(pos, h.offset + h.length);
        }
        if (pos < s->size) ranges.push_back({pos, s->size});
        // Holes are extents without a physical block, so that the extents of
        // a stream follow each other without gaps up to its last block.
        auto hole = [&](uint64_t from, uint64_t to) {
            // Neighbouring ranges without a hole between them, and a stream that ends in data,
            // lead to empty calls, which must not leave a record of length 0.
            if (to <= from) return;
            std::string key = KeyHeader(oid, kRecFileExtent), val;
            Append64(key, from);
            Append64(val, to - from);
            Append64(val, 0);
            Append64(val, 0);
            Add(oid, kRecFileExtent, from, "", key, val);
            s->allocated += to - from;
        };
        // The block-rounded offset up to which extent records exist. Each range first fills the
        // gap from here to its start, and the last call after the loop fills up to the rounded
        // end.
        uint64_t covered = 0;
        const uint64_t end = (s->size + kBlockSize - 1) / kBlockSize * kBlockSize;
        uint64_t totalBlocks = 0;
        for (auto& r : ranges) totalBlocks += (r.second - r.first + kBlockSize - 1) / kBlockSize;
        // Blocks per extent, rounded up: 10 blocks in 4 fragments give 3, so the pieces have 3, 3,
        // 3 and 1 blocks. A piece never crosses a hole, so a stream with holes can end up with
        // more extents than fragments.
        uint64_t perPiece = std::max<uint64_t>(1, (totalBlocks + fragments - 1) / std::max(1u, fragments));
        std::vector<uint8_t> buf;
        for (auto& r : ranges) {
            hole(covered, r.first);
            covered = (r.second + kBlockSize - 1) / kBlockSize * kBlockSize;
            for (uint64_t begin = r.first; begin < r.second;) {
                // This end belongs to the piece and hides the rounded stream end outside the loop,
                // which the final hole call still uses.
                uint64_t end = std::min(r.second, begin + perPiece * kBlockSize);
                uint64_t blocks = (end - begin + kBlockSize - 1) / kBlockSize;
                uint64_t first;
                // The blocks are addressed below as first plus an offset, so this relies on Take
                // giving one contiguous run.
                if (!m_ctx.alloc->Take(blocks, &first)) return Fail("does not fit: \"" + path + "\"");
                if (fragments > 1) m_ctx.alloc->Skip(1);
                // Zero content has its blocks taken and recorded but not written, so it reads back
                // as whatever the image already holds there.
                if (c.kind != Content::Kind::Zero) {
                    for (uint64_t off = begin; off < end;) {
                        uint64_t n = std::min<uint64_t>(end - off, 1 << 20);
                        // Padding with zeros to a whole block keeps old buffer bytes out of the
                        // tail of the last block. A full chunk is 1 MiB, or 256 blocks, so the
                        // block number of the next chunk comes out exact.
                        buf.assign((n + kBlockSize - 1) / kBlockSize * kBlockSize, 0);
                        c.Read(off, n, buf.data());
                        if (!m_ctx.image->WriteBlocks(first + (off - begin) / kBlockSize, buf.data(), buf.size()))
                            return Fail("write failed for \"" + path + "\"");
                        off += n;
                    }
                }
                std::string key = KeyHeader(oid, kRecFileExtent), val;
                Append64(key, begin);
                Append64(val, blocks * kBlockSize);
                Append64(val, first);
                Append64(val, 0);
                Add(oid, kRecFileExtent, begin, "", key, val);
                // The reverse record, from the first physical block to its owner. It belongs to
                // the extent reference tree, so it goes into its own list and not through Add.
                // Holes get none, having no blocks.
                std::string pkey = KeyHeader(first, kRecPhysExtent), pval;
                Append64(pval, blocks | (1ull << 60));
                Append64(pval, oid);
                Append32(pval, 1);
                m_extentRefs.push_back({pkey, pval});
                s->allocated += blocks * kBlockSize;
                s->physical += blocks * kBlockSize;
                m_allocated += blocks;
                begin = end;
            }
        }
        hole(covered, end);
        // An empty stream has no extents and gets no id record; a file that is one large hole
        // still gets one. Attribute streams pass false to go without.
        if (s->allocated > 0 && withIdRecord) {
            std::string val;
            Append32(val, 1);
            Add(oid, kRecDstreamId, 0, "", KeyHeader(oid, kRecDstreamId), val);
        }
        return true;
    }

    // Five 64-bit fields, 40 bytes in all. The same bytes serve a file's data stream field and the
    // value of an attribute kept in a stream.
    static std::string Dstream(const Stream& s) {
        std::string d;
        Append64(d, s.size);
        Append64(d, s.allocated);
        Append64(d, 0);  // default crypto id
        Append64(d, s.size);  // total bytes written
        Append64(d, 0);  // total bytes read
        return d;
    }

    // Adds one attribute, embedded in the record or as a stream of its own. It also notes the name
    // in m_xattrNames, from which MakeRecords derives inode flags, so an inode's attributes must
    // be added before its inode record.
    bool AddXattr(const Inode& in, const std::string& name, const Content& data, uint16_t flags) {
        if (name.empty() || name.size() > 255 || !ValidUtf8(name))
            return Fail("bad attribute name on \"" + in.path + "\"");
        // This also stops a file whose compressed data occupies the resource fork from being given
        // a second fork by its entry.
        if (!m_xattrNames.insert({in.id, name}).second)
            return Fail("duplicate attribute \"" + name + "\" on \"" + in.path + "\"");
        std::string key = KeyHeader(in.id, kRecXattr);
        // The stored length counts the terminating NUL: "abc" is stored as 4.
        Append16(key, static_cast<uint16_t>(name.size() + 1));
        key += name;
        key += '\0';
        std::string val;
        // Resource forks always get a stream, as on macOS.
        if (data.Size() <= kMaxEmbeddedXattr && name != "com.apple.ResourceFork") {
            Append16(val, kXattrEmbedded | flags);
            Append16(val, static_cast<uint16_t>(data.Size()));
            val += data.All();
        } else {
            // The counter is used without a look at m_usedIds. That holds because MakeRecords
            // first raises it above the inode numbers, so attributes must not be added earlier.
            uint64_t oid = m_nextId++;
            m_usedIds.insert(oid);
            Stream s;
            if (!WriteStream(oid, data, {}, 1, in.path + " (" + name + ")", &s, false)) return false;
            Append16(val, kXattrStream | flags);
            // The value is the 8-byte stream id followed by the 40 bytes of Dstream.
            Append16(val, 48);
            Append64(val, oid);
            val += Dstream(s);
        }
        Add(in.id, kRecXattr, 0, name, key, val);
        return true;
    }

    static Content Bytes(const std::string& s) {
        Content c;
        c.kind = Content::Kind::Text;
        c.text = s;
        return c;
    }

    // Makes one pass over the inodes, adding for each its names, then its data and attributes,
    // then the inode record, which needs the sizes and attribute names found before it.
    bool MakeRecords() {
        // Ids of streams and siblings come after every inode number.
        for (const Inode& in : m_inodes) m_nextId = std::max(m_nextId, in.id + 1);
        // The private folder joins after the entries are done, so it has no path in m_byPath and
        // no entry can be placed in it.
        uint64_t privId = kPrivateDir;
        Inode priv;
        priv.id = privId;
        priv.links.push_back({kRootParent, "private-dir"});
        priv.path = "(private-dir)";
        m_inodes.push_back(priv);

        for (Inode& in : m_inodes) {
            const Entry* e = in.entry;
            bool hardLinked = in.links.size() > 1;
            // Directory records and, for hard links, the sibling records.
            for (const Link& l : in.links) {
                // The hash goes into the key above the ten length bits and also serves as the sort
                // field, so both must come from the same call.
                uint32_t hash = NameHash(l.name, m_ctx.volume->caseSensitive);
                std::string key = KeyHeader(l.parent, kRecDirRec), val;
                Append32(key, (hash << 10) | static_cast<uint32_t>(l.name.size() + 1));
                key += l.name;
                key += '\0';
                Append64(val, in.id);
                Append64(val, Time(e ? e->createTime : 0));
                Append16(val, DirentType(in.type));
                uint64_t sib = 0;
                if (hardLinked) {
                    // Each name of a hard-linked file carries its sibling id.
                    sib = m_nextId++;
                    // An extended field area with a single entry: the count, the bytes used by
                    // values, then type, flags and length, then the 8-byte sibling id. The id
                    // fills a multiple of eight bytes, so no padding follows.
                    Append16(val, 1);
                    Append16(val, 8);
                    val += static_cast<char>(1);
                    val += static_cast<char>(0);
                    Append16(val, 8);
                    Append64(val, sib);
                }
                Add(l.parent, kRecDirRec, hash, l.name, key, val);
                // Two records tie each name to the inode: the link record leads from the inode and
                // sibling id to the parent and name, and the map record leads from the sibling id
                // back to the inode.
                if (hardLinked) {
                    std::string skey = KeyHeader(in.id, kRecSiblingLink), sval;
                    Append64(skey, sib);
                    Append64(sval, l.parent);
                    Append16(sval, static_cast<uint16_t>(l.name.size() + 1));
                    sval += l.name;
                    sval += '\0';
                    Add(in.id, kRecSiblingLink, sib, "", skey, sval);
                    std::string mval;
                    Append64(mval, in.id);
                    Add(sib, kRecSiblingMap, 0, "", KeyHeader(sib, kRecSiblingMap), mval);
                }
            }

            uint32_t bsdFlags = e ? e->bsdFlags : 0;
            Stream data;
            bool hasData = false;
            uint64_t sparseBytes = 0;
            if (e && e->type == Entry::Type::File) {
                // Compressed contents live in attributes, so hasData stays false and the inode
                // gets no data stream field. The flag is set in the local copy because the entry
                // is constant.
                if (e->compression.type != 0) {
                    Compressed c;
                    std::string err;
                    if (!Compress(e->compression, e->data.All(), &c, &err)) return Fail(err + ": \"" + in.path + "\"");
                    bsdFlags |= kCompressedFlag;
                    if (!AddXattr(in, "com.apple.decmpfs", Bytes(c.decmpfs), 0)) return false;
                    if (c.hasFork && !AddXattr(in, "com.apple.ResourceFork", Bytes(c.fork), 0)) return false;
                } else {
                    if (!WriteStream(in.id, e->data, e->holes, e->fragments, in.path, &data)) return false;
                    hasData = data.size > 0 || data.allocated > 0;
                    sparseBytes = data.allocated - data.physical;
                }
            }
            if (e && e->type == Entry::Type::Symlink) {
                // The target is stored with a NUL, so the extra byte counts toward the limit.
                // Staying within it makes AddXattr embed the target and not give it a stream.
                if (e->target.empty() || e->target.size() + 1 > kMaxEmbeddedXattr ||
                    e->target.find('\0') != std::string::npos)
                    return Fail("symlink target empty or too long: \"" + in.path + "\"");
                if (!AddXattr(in, "com.apple.fs.symlink", Bytes(e->target + std::string(1, '\0')), kXattrFsOwned))
                    return false;
            }
            if (e) {
                if (e->hasResourceFork && !AddXattr(in, "com.apple.ResourceFork", e->resourceFork, 0)) return false;
                for (const Xattr& x : e->xattrs)
                    if (!AddXattr(in, x.name, x.data, 0)) return false;
            }

            // The inode with its extended fields: name, data stream, sparse bytes, device.
            struct XField {
                uint8_t type, flags;
                std::string data;
            };
            std::vector<XField> xf;
            const Link& primary = in.links.front();
            xf.push_back({4, 0x02, primary.name + std::string(1, '\0')});
            if (hasData) xf.push_back({8, 0x20, Dstream(data)});
            if (sparseBytes) {
                std::string sb;
                Append64(sb, sparseBytes);
                xf.push_back({13, 0x28, sb});
            }
            if (e && (e->type == Entry::Type::CharDev || e->type == Entry::Type::BlockDev)) {
                std::string rd;
                Append32(rd, e->rdev);
                xf.push_back({14, 0x20, rd});
            }
            std::string val;
            Append64(val, primary.parent);
            // This is the id under which WriteStream filed the file's extents, so the two must
            // stay equal.
            Append64(val, in.id);  // data stream id
            Append64(val, Time(e ? e->createTime : 0));
            Append64(val, Time(e ? e->modTime : 0));
            Append64(val, Time(e ? e->changeTime : 0));
            Append64(val, Time(e ? e->accessTime : 0));
            uint64_t internal = sparseBytes ? kInodeIsSparse : 0;
            // The lookup sees a fork from the entry as well as one made by compression, since both
            // went through AddXattr above.
            if (m_xattrNames.count({in.id, "com.apple.ResourceFork"})) internal |= kInodeHasResourceFork;
            else if (in.type == Entry::Type::File) internal |= kInodeNoResourceFork;
            if (m_xattrNames.count({in.id, "com.apple.FinderInfo"})) internal |= kInodeHasFinderInfo;
            // As macOS does, a compressed file also keeps its size in the inode.
            const uint64_t uncompressed = e && e->compression.type ? e->data.Size() : 0;
            if (uncompressed) internal |= kInodeHasUncompressedSize;
            Append64(val, internal);
            // A folder stores its number of direct children here, other types their number of
            // names.
            Append32(val, in.type == Entry::Type::Dir ? in.children : static_cast<uint32_t>(in.links.size()));
            Append32(val, 0);  // protection class
            Append32(val, 0);  // write generation
            Append32(val, bsdFlags);
            Append32(val, e ? e->uid : 0);
            Append32(val, e ? e->gid : 0);
            // A mode of 0 counts as not given: folders and symlinks then get 0755, other types
            // 0644. Type bits in a given mode are dropped, because TypeBits supplies them.
            uint32_t perm = e && e->mode ? e->mode & 07777
                                            : (in.type == Entry::Type::Dir || in.type == Entry::Type::Symlink ? 0755 : 0644);
            if (!e && in.id != kRootDir && in.id != kPrivateDir) perm = 0755;
            Append16(val, static_cast<uint16_t>(TypeBits(in.type) | perm));
            Append16(val, 0);
            Append64(val, uncompressed);
            std::string blob;
            uint16_t used = 0;
            // The total counts each value padded to eight bytes, while the per-field length below
            // is the real one. The name "ab" is 3 bytes with its NUL and takes 8; with a 40-byte
            // data stream field the total is 48.
            for (const XField& f : xf) used += static_cast<uint16_t>((f.data.size() + 7) / 8 * 8);
            Append16(val, static_cast<uint16_t>(xf.size()));
            Append16(val, used);
            for (const XField& f : xf) {
                val += static_cast<char>(f.type);
                val += static_cast<char>(f.flags);
                Append16(val, static_cast<uint16_t>(f.data.size()));
            }
            for (const XField& f : xf) {
                val += f.data;
                val.append((8 - f.data.size() % 8) % 8, '\0');
            }
            Add(in.id, kRecInode, 0, "", KeyHeader(in.id, kRecInode), val);

            // The totals for the superblock count inodes and not names, so a file with three hard
            // links counts once. The root and private folders are left out.
            switch (in.type) {
            case Entry::Type::Dir: if (in.id != kRootDir && in.id != kPrivateDir) ++m_dirs; break;
            case Entry::Type::File: ++m_files; break;
            case Entry::Type::Symlink: ++m_symlinks; break;
            default: ++m_others; break;
            }
            // The root is listed with an empty path, and a hard-linked file once, under its first
            // path.
            if (in.id != kPrivateDir) m_layout.inodes.push_back({in.path, in.id});
        }
        return true;
    }

    // Takes one metadata block and counts it for the volume. The superblock's own block is taken
    // directly in MakeTrees and stays out of the count.
    bool TakeNode(uint64_t* block) {
        if (!m_ctx.alloc->Take(1, block)) return Fail("metadata does not fit in the container");
        ++m_allocated;
        return true;
    }

    bool WriteTree(const TreeResult& t) {
        for (const TreeNode& n : t.nodes) {
            Block b = n.block;
            // The checksum covers the block after its first eight bytes, so sealing has to be the
            // last change before the write.
            SealObject(b);
            uint64_t where = m_nodeBlock.count(n.oid) ? m_nodeBlock[n.oid] : n.oid;
            if (!m_ctx.image->WriteBlocks(where, b.data(), b.size())) return Fail("write failed");
        }
        return true;
    }

    // The order follows the references: building the file-system tree yields the object map's
    // entries, the map's root goes into the map object, and the superblock comes last because it
    // holds the roots and the final block count.
    bool MakeTrees(VolumeOutput* out) {
        std::sort(m_records.begin(), m_records.end());
        std::vector<TreeEntry> fs;
        fs.reserve(m_records.size());
        for (Record& r : m_records) fs.push_back({std::move(r.key), std::move(r.value)});
        m_records.clear();
        bool failed = false;

        // File-system tree: virtual nodes, each mapped in the volume's object map.
        TreeShape fsShape{kVirtual, kTypeFsTree, 0x40, 0, 0};
        std::vector<OmapEntry> omap;
        // The callback supplies the id for each new node. It cannot report an error through its
        // return value, so it sets failed, which is checked before anything is written. The ids
        // come from the container-wide counter, so volumes do not share them.
        TreeResult fsTree = BuildTree(fsShape, fs, m_ctx.xid, [&] {
            uint64_t block = 0;
            if (!TakeNode(&block)) failed = true;
            uint64_t oid = (*m_ctx.nextVirtualOid)++;
            m_nodeBlock[oid] = block;
            omap.push_back({oid, m_ctx.xid, block});
            return oid;
        });
        if (failed || !WriteTree(fsTree)) return false;

        auto physical = [&] {
            uint64_t block = 0;
            if (!TakeNode(&block)) failed = true;
            return block;
        };
        std::sort(m_extentRefs.begin(), m_extentRefs.end(),
                  [](const TreeEntry& a, const TreeEntry& b) { return a.key < b.key; });
        // Keys compare as numbers; the header's object id is little endian.
        std::stable_sort(m_extentRefs.begin(), m_extentRefs.end(), [](const TreeEntry& a, const TreeEntry& b) {
            // As bytes, block 256 begins with 00 01 and would come before block 1, which begins
            // with 01 00. Loading the header as a number and masking off the type bits gives the
            // true block order.
            uint64_t x, y;
            std::memcpy(&x, a.key.data(), 8);
            std::memcpy(&y, b.key.data(), 8);
            return (x & 0x0FFFFFFFFFFFFFFFull) < (y & 0x0FFFFFFFFFFFFFFFull);
        });
        TreeResult extentRef = BuildTree({kPhysical, kTypeExtentRefTree, 0x50, 0, 0}, m_extentRefs, m_ctx.xid, physical);
        if (failed || !WriteTree(extentRef)) return false;
        // No snapshots are made, so this tree has no entries, but the superblock still records its
        // root.
        TreeResult snapMeta = BuildTree({kPhysical, kTypeSnapMetaTree, 0x50, 0, 0}, {}, m_ctx.xid, physical);
        if (failed || !WriteTree(snapMeta)) return false;

        std::sort(omap.begin(), omap.end(), [](const OmapEntry& a, const OmapEntry& b) { return a.oid < b.oid; });
        std::vector<TreeEntry> om;
        for (const OmapEntry& m : omap) {
            TreeEntry t;
            Append64(t.key, m.oid);
            Append64(t.key, m.xid);
            Append32(t.value, 0);
            Append32(t.value, kBlockSize);
            Append64(t.value, m.paddr);
            om.push_back(std::move(t));
        }
        // The two 16s must match the entries built above: an 8-byte object id and 8-byte
        // transaction id as key, and two 4-byte fields with an 8-byte block address as value.
        TreeResult omapTree = BuildTree({kPhysical, kTypeOmap, 0x10, 16, 16}, om, m_ctx.xid, physical);
        if (failed || !WriteTree(omapTree)) return false;
        uint64_t omapBlock;
        if (!TakeNode(&omapBlock)) return false;
        Block ob(kBlockSize, 0);
        PutHeader(ob, omapBlock, m_ctx.xid, kPhysical | kTypeOmap, 0);
        Put32(&ob[40], kPhysical | kTypeBtree);
        Put32(&ob[44], kPhysical | kTypeBtree);
        Put64(&ob[48], omapTree.rootOid);
        SealObject(ob);
        if (!m_ctx.image->WriteBlocks(omapBlock, ob.data(), ob.size())) return Fail("write failed");

        // Volume superblock.
        if (!m_ctx.alloc->Take(1, &out->superblockBlock)) return Fail("metadata does not fit in the container");
        // Nothing after this point can fail. The block is filled and sealed here but not written.
        Block& sb = out->superblock;
        sb.assign(kBlockSize, 0);
        PutHeader(sb, m_ctx.oid, m_ctx.xid, kVirtual | kTypeFs, 0);
        std::memcpy(&sb[32], "APSB", 4);
        Put32(&sb[36], m_ctx.index);
        Put64(&sb[40], 2);  // hard-link map records
        Put64(&sb[56], m_ctx.volume->caseSensitive ? 8 : 1);
        Put64(&sb[64], m_ctx.timestamp);
        Put64(&sb[88], m_allocated);
        Put16(&sb[96], 5);    // meta crypto major version
        Put32(&sb[104], 6);   // protection class F
        Put16(&sb[112], 1);   // key revision
        Put32(&sb[116], kVirtual | kTypeBtree);
        Put32(&sb[120], kPhysical | kTypeBtree);
        Put32(&sb[124], kPhysical | kTypeBtree);
        Put64(&sb[128], omapBlock);
        Put64(&sb[136], fsTree.rootOid);
        Put64(&sb[144], extentRef.rootOid);
        Put64(&sb[152], snapMeta.rootOid);
        // The next unused id, above the inode numbers as well as the stream and sibling ids given
        // out by MakeRecords.
        Put64(&sb[176], m_nextId);
        Put64(&sb[184], m_files);
        Put64(&sb[192], m_dirs);
        Put64(&sb[200], m_symlinks);
        Put64(&sb[208], m_others);
        Put64(&sb[224], m_allocated);
        // The volume's UUID is computed from the timestamp and index, so the same description
        // gives the same bytes, while volumes of one container differ through their index. The two
        // lines after the loop set the version 4 and variant bits.
        for (int i = 0; i < 16; ++i)
            sb[240 + i] = static_cast<uint8_t>((m_ctx.timestamp >> (i % 8 * 8)) ^ (0x5A + i * 7 + m_ctx.index * 31));
        sb[240 + 6] = static_cast<uint8_t>((sb[240 + 6] & 0x0F) | 0x40);
        sb[240 + 8] = static_cast<uint8_t>((sb[240 + 8] & 0x3F) | 0x80);
        Put64(&sb[256], m_ctx.timestamp);
        Put64(&sb[264], 1);   // unencrypted
        const char kFormattedBy[] = "mkapfs-tree test writer";
        // The text and its NUL take 24 of the 32 bytes before the timestamp at 304; a longer text
        // must still fit there.
        std::memcpy(&sb[272], kFormattedBy, sizeof(kFormattedBy));
        Put64(&sb[304], m_ctx.timestamp);
        Put64(&sb[312], m_ctx.xid);
        // At most 255 bytes of the 256 before offset 960, so that a zero from the cleared block
        // always ends the name.
        std::string name = m_ctx.volume->name.substr(0, 255);
        std::memcpy(&sb[704], name.data(), name.size());
        Put32(&sb[960], 3);   // next document id
        Put16(&sb[964], m_ctx.volume->role);
        SealObject(sb);
        out->layout = m_layout;
        out->layout.superblockBlock = out->superblockBlock;
        return true;
    }

    // Only a reference is kept, so the context must outlive the builder.
    const VolumeContext& m_ctx;
    std::string* m_error;
    // Growing a deque at its end leaves existing elements in place, so the pointers that Parent
    // hands out stay valid while inodes are added.
    std::deque<Inode> m_inodes;
    // Path without outer slashes to index in m_inodes, with the empty path for the root. Several
    // paths share an index when they are hard links.
    std::map<std::string, size_t> m_byPath;
    // Both pair an id with a name: the parent folder and the NameKey result in the first, the
    // inode and the exact attribute name in the second.
    std::set<std::pair<uint64_t, std::string>> m_names, m_xattrNames;
    std::set<uint64_t> m_usedIds{kRootParent, kRootDir, kPrivateDir};
    uint64_t m_nextId = kFirstUserInode;
    std::vector<Record> m_records;
    std::vector<TreeEntry> m_extentRefs;
    std::map<uint64_t, uint64_t> m_nodeBlock;
    uint64_t m_allocated = 0, m_files = 0, m_dirs = 0, m_symlinks = 0, m_others = 0;
    VolumeLayout m_layout;
};

} // namespace

// The error string is written only on failure and must not be null, since Fail stores through it
// unchecked.
bool BuildVolume(const VolumeContext& ctx, VolumeOutput* out, std::string* error) {
    return VolumeBuilder(ctx, error).Build(out);
}

} // namespace apfswriter
