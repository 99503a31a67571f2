// JSON form of a description (see samples/demo.json):
//   {"size": "512M", "checkpoints": 1, "superblock_per_checkpoint": false,
//    "stale_block_zero": false, "damage_newest_checkpoint": false, "timestamp": ns,
//    "gpt": {"efi_size": "200M", "container_offset": bytes} | true,
//    "volumes": [{"name": "Data", "role": 64, "case_sensitive": false, "entries": [ENTRY...]}]}
// ENTRY: {"path": "a/b", "type": "file|dir|symlink|hardlink|fifo|chr|blk|socket",
//   "data": CONTENT, "holes": [[offset, length]...], "fragments": n, "target": "...",
//   "rdev": n, "mode": "0644", "uid": n, "gid": n, "flags": n, "inode": n,
//   "time": ns | "times": {"create", "modify", "change", "access"},
//   "xattrs": {"name": CONTENT} | [{"name": ..., "data": CONTENT}], "resource_fork": CONTENT,
//   "compression": {"type": 3|4|7|8|11|12, "stored": bool, "payload": "file"},
//   "generate": {"count": n, "prefix": "f", "size": n}}   (n files in a folder)
// CONTENT: "text" | {"text": ...} | {"repeat": "ab", "count": n} | {"size": n, "seed": s}
//   (reproducible bytes) | {"zero": n} (left unwritten in the sparse image) | {"file": "path"}.
// Sizes and numbers may be written as "4K", "512M", "2G".
#include <nlohmann/json.hpp>
#include <fstream>
#include "apfswriter/description.h"

namespace apfswriter {
namespace {

using nlohmann::json;

// Thrown by the parsing helpers with a finished message, so they can return plain values;
// ParseDescription catches it and copies the message to its error output. It does not derive from
// std::exception and so needs its own handler there.
struct Bad {
    std::string message;
};

std::string Where(const std::string& path) { return path.empty() ? "" : " (entry \"" + path + "\")"; }

// Accepts a non-negative JSON integer or a string. Negative numbers, fractions and other JSON
// types match no branch and end in the throw, which names the key and, if there is one, the entry.
uint64_t Number(const json& j, const char* what, const std::string& path) {
    if (j.is_number_unsigned()) return j.get<uint64_t>();
    // An unsigned value was taken above, but json(1), the default count in ParseContent, is built
    // from an int and counts as signed, so it arrives here.
    if (j.is_number_integer() && j.get<int64_t>() >= 0) return static_cast<uint64_t>(j.get<int64_t>());
    if (j.is_string()) {
        std::string s = j.get<std::string>();
        uint64_t v;
        // A leading zero means octal, as is usual for modes: "0644" gives 420. A lone "0" is too
        // short for this test, and "089" has digits that are not octal, so both go to ParseSize
        // and are read as decimal.
        if (s.size() > 1 && s[0] == '0' && s.find_first_not_of("01234567") == std::string::npos)
            return std::stoull(s, nullptr, 8);
        if (ParseSize(s, &v)) return v;
    }
    throw Bad{std::string("bad number for \"") + what + "\"" + Where(path)};
}

// Resolves a host path against the description's folder: base "samples" and "a.bin" give
// "samples/a.bin". Empty and absolute paths, or an empty base, leave p unchanged.
std::string Path(const std::string& base, const std::string& p) {
    return p.empty() || p[0] == '/' || base.empty() ? p : base + "/" + p;
}

// The keys are tested in a fixed order and the first match wins, so an object with both "text" and
// "size" is text and its size is ignored. The path argument serves only the error messages.
Content ParseContent(const json& j, const std::string& base, const std::string& path) {
    Content c;
    if (j.is_string()) {
        c.kind = Content::Kind::Text;
        c.text = j.get<std::string>();
    } else if (j.is_object() && j.contains("text")) {
        c.kind = Content::Kind::Text;
        c.text = j["text"].get<std::string>();
    } else if (j.is_object() && j.contains("repeat")) {
        c.kind = Content::Kind::Text;
        // The repeated text is built in memory: "ab" with count 3 becomes "ababab". Without a
        // count there is one copy, and a count of 0 gives empty text.
        uint64_t n = Number(j.value("count", json(1)), "count", path);
        for (uint64_t i = 0; i < n; ++i) c.text += j["repeat"].get<std::string>();
    } else if (j.is_object() && j.contains("zero")) {
        c.kind = Content::Kind::Zero;
        c.size = Number(j["zero"], "zero", path);
    } else if (j.is_object() && j.contains("file")) {
        c.kind = Content::Kind::HostFile;
        c.text = Path(base, j["file"].get<std::string>());
        // Checked while parsing because Content::Size and Content::Read report no error later: a
        // file that cannot be opened would pass as length 0 and zero bytes.
        if (!std::ifstream(c.text, std::ios::binary)) throw Bad{"cannot read \"" + c.text + "\"" + Where(path)};
    } else if (j.is_object() && j.contains("size")) {
        c.kind = Content::Kind::Pattern;
        c.size = Number(j["size"], "size", path);
        c.seed = j.contains("seed") ? Number(j["seed"], "seed", path) : 1;
    } else {
        throw Bad{"bad content" + Where(path)};
    }
    return c;
}

Entry::Type ParseType(const std::string& t, const std::string& path) {
    static const std::pair<const char*, Entry::Type> kTypes[] = {
        {"dir", Entry::Type::Dir},           {"file", Entry::Type::File},
        {"symlink", Entry::Type::Symlink},   {"fifo", Entry::Type::Fifo},
        {"chr", Entry::Type::CharDev},       {"blk", Entry::Type::BlockDev},
        {"socket", Entry::Type::Socket},     {"hardlink", Entry::Type::HardLink}};
    for (auto& [name, type] : kTypes)
        if (t == name) return type;
    throw Bad{"unknown type \"" + t + "\"" + Where(path)};
}

// Appends the entry described by j and, if it has "generate", the files made from that. Only
// "path" is required; a field whose key is absent keeps the default set in Entry, and a missing
// type means "file". Errors leave by exception, possibly after some entries were appended.
void ParseEntry(const json& j, const std::string& base, std::vector<Entry>* out) {
    Entry e;
    e.path = j.at("path").get<std::string>();
    // A copy, since e is moved into the list before the generated files and their error messages
    // need the path.
    const std::string p = e.path;
    e.type = ParseType(j.value("type", std::string("file")), p);
    if (j.contains("mode")) e.mode = static_cast<uint32_t>(Number(j["mode"], "mode", p));
    if (j.contains("uid")) e.uid = static_cast<uint32_t>(Number(j["uid"], "uid", p));
    if (j.contains("gid")) e.gid = static_cast<uint32_t>(Number(j["gid"], "gid", p));
    if (j.contains("flags")) e.bsdFlags = static_cast<uint32_t>(Number(j["flags"], "flags", p));
    // Sets all four times first, so that "times" below can replace single ones and the others keep
    // this value.
    if (j.contains("time")) e.createTime = e.modTime = e.changeTime = e.accessTime = Number(j["time"], "time", p);
    if (j.contains("times")) {
        const json& t = j["times"];
        if (t.contains("create")) e.createTime = Number(t["create"], "create", p);
        if (t.contains("modify")) e.modTime = Number(t["modify"], "modify", p);
        if (t.contains("change")) e.changeTime = Number(t["change"], "change", p);
        if (t.contains("access")) e.accessTime = Number(t["access"], "access", p);
    }
    if (j.contains("inode")) e.inode = Number(j["inode"], "inode", p);
    if (j.contains("data")) e.data = ParseContent(j["data"], base, p);
    // Each hole is an [offset, length] pair; at() throws if either element is missing.
    if (j.contains("holes"))
        for (const json& h : j["holes"])
            e.holes.push_back({Number(h.at(0), "hole", p), Number(h.at(1), "hole", p)});
    if (j.contains("fragments")) e.fragments = static_cast<uint32_t>(Number(j["fragments"], "fragments", p));
    if (j.contains("target")) e.target = j["target"].get<std::string>();
    if (j.contains("rdev")) e.rdev = static_cast<uint32_t>(Number(j["rdev"], "rdev", p));
    if (j.contains("xattrs")) {
        const json& x = j["xattrs"];
        // The object form is walked in the key order of nlohmann::json, which is sorted by
        // default. The array form keeps the order written and can hold the same name twice.
        if (x.is_object()) {
            for (auto it = x.begin(); it != x.end(); ++it)
                e.xattrs.push_back({it.key(), ParseContent(it.value(), base, p)});
        } else {
            for (const json& a : x) e.xattrs.push_back({a.at("name").get<std::string>(), ParseContent(a.at("data"), base, p)});
        }
    }
    if (j.contains("resource_fork")) {
        e.hasResourceFork = true;
        e.resourceFork = ParseContent(j["resource_fork"], base, p);
    }
    if (j.contains("compression")) {
        const json& c = j["compression"];
        e.compression.type = static_cast<uint32_t>(Number(c.at("type"), "type", p));
        e.compression.stored = c.value("stored", false);
        if (c.contains("payload")) e.compression.payloadFile = Path(base, c["payload"].get<std::string>());
    }
    // Points into j, not into e, so it stays valid after the move below.
    const json* gen = j.contains("generate") ? &j["generate"] : nullptr;
    // The folder goes in ahead of its generated children, so it precedes them in the list.
    out->push_back(std::move(e));
    if (gen) {
        // Many files in one folder: <prefix><n>, pattern data of the given size.
        uint64_t count = Number(gen->at("count"), "count", p);
        std::string prefix = gen->value("prefix", std::string("f"));
        uint64_t size = gen->contains("size") ? Number((*gen)["size"], "size", p) : 0;
        for (uint64_t i = 0; i < count; ++i) {
            Entry f;
            f.path = p + "/" + prefix + std::to_string(i);
            // With no size, or size 0, the content keeps the default of a new Entry. Otherwise
            // file i gets seed i + 1: in folder "d" with the default prefix, "d/f0" uses seed 1
            // and "d/f1" seed 2.
            if (size) {
                f.data.kind = Content::Kind::Pattern;
                f.data.size = size;
                f.data.seed = i + 1;
            }
            out->push_back(std::move(f));
        }
    }
}

} // namespace

bool ParseSize(const std::string& text, uint64_t* out) {
    // The first character must be a digit because stoull would also take leading spaces and a
    // sign, and would wrap "-1" to a huge value.
    if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
    size_t used = 0;
    unsigned long long v = std::stoull(text, &used, 10);
    std::string unit = text.substr(used);
    // Units are powers of 1024, upper case and one letter: "4K" is 4 << 10 = 4096. Whatever else
    // follows the digits, as in "4k" or "4KB", gives -1 and is refused.
    int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : unit == "T" ? 40 : -1;
    if (shift < 0) return false;
    *out = static_cast<uint64_t>(v) << shift;
    return true;
}

// Builds the result in a local Description and moves it to *out only at the end, so a failed parse
// leaves *out as it was. Bad, JSON errors and number conversion errors all become a message in
// *error and a false return.
bool ParseDescription(const std::string& text, const std::string& baseDir, Description* out, std::string* error) {
    try {
        json j = json::parse(text);
        Description d;
        if (j.contains("size")) d.containerBytes = Number(j["size"], "size", "");
        if (j.contains("checkpoints")) d.checkpoints = static_cast<uint32_t>(Number(j["checkpoints"], "checkpoints", ""));
        d.damageNewestCheckpoint = j.value("damage_newest_checkpoint", false);
        d.oldVolumeSuperblocks = j.value("superblock_per_checkpoint", false);
        d.staleBlockZero = j.value("stale_block_zero", false);
        if (j.contains("timestamp")) d.timestamp = Number(j["timestamp"], "timestamp", "");
        if (j.contains("gpt")) {
            const json& g = j["gpt"];
            // A boolean switches the table on or off by its value; anything else, such as an
            // object with sizes, switches it on.
            d.gpt.enabled = !g.is_boolean() || g.get<bool>();
            if (g.is_object() && g.contains("efi_size")) d.gpt.efiBytes = Number(g["efi_size"], "efi_size", "");
            if (g.is_object() && g.contains("container_offset"))
                d.gpt.containerOffset = Number(g["container_offset"], "container_offset", "");
        }
        // The one required key at the top level: at() throws without it, while an empty array is
        // accepted and gives no volumes.
        for (const json& v : j.at("volumes")) {
            Volume vol;
            // The name already set by Volume serves as the default when the key is absent.
            vol.name = v.value("name", vol.name);
            if (v.contains("role")) vol.role = static_cast<uint16_t>(Number(v["role"], "role", ""));
            vol.caseSensitive = v.value("case_sensitive", false);
            if (v.contains("entries"))
                for (const json& e : v["entries"]) ParseEntry(e, baseDir, &vol.entries);
            d.volumes.push_back(std::move(vol));
        }
        *out = std::move(d);
        return true;
    } catch (const Bad& b) {
        *error = b.message;
    } catch (const std::exception& e) {
        *error = std::string("bad description: ") + e.what();
    }
    return false;
}

} // namespace apfswriter
