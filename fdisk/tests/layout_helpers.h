// Helpers of the layout-reading tests: a job that reads layouts and keeps the
// log, and parsers for the listings of the outside tools.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "capture_log.h"
#include "core/memmgr.h"
#include "fdisk/drivelayout.h"
#include "rawdisk.h"

namespace layouttest {

using testsupport::Quote;
using testsupport::RunCommand;

// A copy of a layout the reader returned.
struct Layout {
    api::status_t status = api::OK;
    // Header and entries in one block, as the library lays them out. It stays empty after a failed
    // read, so check status before using operator-> or Entry.
    std::vector<uint8_t> bytes;
    const fdisk::DriveLayout* operator->() const { return reinterpret_cast<const fdisk::DriveLayout*>(bytes.data()); }
    const fdisk::PartitionEntry& Entry(uint32_t i) const { return *fdisk::LayoutEntry(operator->(), i); }
    // For building or changing a layout before it is written.
    fdisk::DriveLayout* Get() { return reinterpret_cast<fdisk::DriveLayout*>(bytes.data()); }
    fdisk::PartitionEntry& At(uint32_t i) { return *fdisk::LayoutEntry(Get(), i); }
    // Builds a zeroed layout of count entries. The style goes into the header and into each entry,
    // since both carry one; the other fields are left to the caller.
    static Layout Make(uint32_t style, uint32_t count) {
        Layout l;
        l.bytes.assign(fdisk::DriveLayoutSize(count), 0);
        l.Get()->PartitionStyle = style;
        l.Get()->PartitionCount = count;
        for (uint32_t i = 0; i < count; ++i) l.At(i).PartitionStyle = style;
        return l;
    }
    // Drops entry i.
    void Erase(uint32_t i) {
        // The size of a layout with i entries is also the offset of entry i, so i must be below
        // PartitionCount.
        const auto at = bytes.begin() + static_cast<long>(fdisk::DriveLayoutSize(i));
        bytes.erase(at, at + static_cast<long>(fdisk::PARTITION_ENTRY_SIZE));
        // Later entries have moved down by one place, but their PartitionNumber fields keep the
        // old values. References taken from At or Entry before the call must not be used any more.
        --Get()->PartitionCount;
    }
};

struct Basic {
    api::status_t status = api::OK;
    std::vector<uint8_t> bytes;
    const fdisk::BasicDriveLayout* operator->() const {
        return reinterpret_cast<const fdisk::BasicDriveLayout*>(bytes.data());
    }
    const fdisk::BasicPartitionEntry& Item(uint32_t i) const { return *fdisk::BasicEntry(operator->(), i); }
    fdisk::BasicDriveLayout* Get() { return reinterpret_cast<fdisk::BasicDriveLayout*>(bytes.data()); }
    fdisk::BasicPartitionEntry& At(uint32_t i) { return *fdisk::BasicEntry(Get(), i); }
    // Entries start with RewritePartition 0, so the sector-by-sector path of SetDriveLayoutIn
    // leaves their slots alone until the caller sets the flag.
    static Basic Make(uint32_t count, uint32_t signature) {
        Basic b;
        b.bytes.assign(fdisk::BasicDriveLayoutSize(count), 0);
        b.Get()->PartitionCount = count;
        b.Get()->Signature = signature;
        return b;
    }
};

// A device that also hands out fresh identifiers (RWIOCTL_GET_DISK_ID), as
// formatting a GPT needs.
class IdDisk : public api::CRWBlockA {
public:
    using CRWBlockA::CRWBlockA;
    api::status_t IoControl(uint64_t code, const void* in, uint64_t inSize, void* out, uint64_t outSize,
                            uint64_t* returned) override {
        // Only the identifier request is answered here; the rest goes to the base class unchanged.
        if (code != api::RWIOCTL_GET_DISK_ID) return CRWBlockA::IoControl(code, in, inSize, out, outSize, returned);
        if (!out || outSize < 16) return api::ERR_INVALIDARG;
        // Two 64-bit draws fill the 16 bytes. Copying with memcpy asks no alignment of the
        // caller's buffer.
        for (int i = 0; i < 16; i += 8) {
            const uint64_t v = m_random();
            std::memcpy(static_cast<uint8_t*>(out) + i, &v, 8);
        }
        if (returned) *returned = 16;
        return api::OK;
    }

private:
    // Seeded anew for each object, so tests can compare identifiers with each other but not with
    // fixed values.
    std::mt19937_64 m_random{std::random_device{}()};
};

// Runs layout calls with its own memory manager and log. Results are copied into vectors and the
// library's blocks freed at once, which lets the destructor check that nothing stays allocated.
class Job {
public:
    // Messages searches the log lines for this name between commas, so the two must change
    // together.
    Job() : m_cap("fdisktests", 0xFF) {}
    ~Job() {
        // Blocks a test gets through Mm() count too and must be freed before the Job goes out of
        // scope.
        api::MemoryStats s{};
        (void)m_mm.GetStats(&s);
        EXPECT_EQ(s.currentBytes, 0u) << "memory left allocated";
    }

    Layout Read(api::IDeviceRWBlock& dev, const api::RWBlockGeometry* geometry = nullptr) {
        fdisk::DriveLayout* l = nullptr;
        uint64_t size = 0;
        Layout out;
        // Without a geometry the plain call is used, so both entry points of the reader get
        // exercised.
        out.status = geometry ? fdisk::GetDriveLayoutEx(&dev, &m_mm, &m_cap.log, geometry, &l, &size)
                              : fdisk::GetDriveLayout(&dev, &m_mm, &m_cap.log, &l, &size);
        if (l) {
            // The copy is made only on success, but the block is freed in either case.
            if (out.status == api::OK) {
                // The reported size may exceed what the entries need but must not fall short, or
                // the copy below would read past the block.
                EXPECT_GE(size, fdisk::DriveLayoutSize(l->PartitionCount));
                out.bytes.assign(reinterpret_cast<uint8_t*>(l),
                                 reinterpret_cast<uint8_t*>(l) + fdisk::DriveLayoutSize(l->PartitionCount));
            }
            m_mm.Free(l);
        }
        return out;
    }

    Basic ReadBasic(api::IDeviceRWBlock& dev, const api::RWBlockGeometry* geometry = nullptr) {
        fdisk::BasicDriveLayout* l = nullptr;
        uint64_t size = 0;
        Basic out;
        out.status = fdisk::GetBasicDriveLayoutEx(&dev, &m_mm, &m_cap.log, geometry, &l, &size);
        // Unlike Read, this copies a returned block whatever the status is.
        if (l) {
            EXPECT_GE(size, fdisk::BasicDriveLayoutSize(l->PartitionCount));
            out.bytes.assign(reinterpret_cast<uint8_t*>(l),
                             reinterpret_cast<uint8_t*>(l) + fdisk::BasicDriveLayoutSize(l->PartitionCount));
            m_mm.Free(l);
        }
        return out;
    }

    // Texts of the engine's messages (level I), without the indentation.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const std::string& l : m_cap.stream.lines) {
            const size_t p = l.find(",I,");
            const size_t n = l.find(",fdisktests,");
            // Lines of another level or another name are passed over.
            if (p == std::string::npos || n == std::string::npos) continue;
            // The searched text \",fdisktests,\" is 12 characters long, so the message starts
            // right behind its second comma.
            std::string text = l.substr(n + 12);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            EXPECT_EQ(text.substr(0, 4), "    ") << "indentation of " << text;
            out.push_back(text.substr(4));
        }
        return out;
    }
    // Compares whole messages without their indentation; a part of a message does not match.
    bool Logged(const std::string& text) const {
        for (const std::string& m : Messages())
            if (m == text) return true;
        return false;
    }
    void ClearLog() { m_cap.stream.lines.clear(); }
    // Every line of the log as written, with its time and level fields.
    const std::vector<std::string>& Lines() const { return m_cap.stream.lines; }

    core::TMemMgr& Mm() { return m_mm; }
    api::ILog* Log() { return &m_cap.log; }

private:
    core::TMemMgr m_mm{nullptr, 0};
    testsupport::CapturedLog m_cap;
};

inline std::string GuidText(const fdisk::Guid& g) {
    // 32 hex digits, 4 hyphens and the terminating zero.
    char t[37];
    fdisk::FormatGuidText(&g, t, sizeof(t), true);
    return t;
}

inline fdisk::Guid ParseGuid(const char* text) {
    fdisk::Guid g{};
    // A text that does not parse fails the test but does not stop it; the caller still gets a
    // value.
    EXPECT_TRUE(fdisk::ParseGuidText(&g, text)) << text;
    return g;
}

inline void SetName(fdisk::PartitionEntry& e, const std::string& name) {
    // Each byte becomes one 16-bit unit, which suits ASCII names. The cast to uint8_t stops sign
    // extension: 0xE9 becomes 0x00E9 and not 0xFFE9. Names over 36 characters are cut and then
    // have no terminating zero.
    for (size_t i = 0; i < 36; ++i) e.Gpt.Name[i] = i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
}

inline std::string NameText(const uint16_t* units, size_t max) {
    std::string s;
    // Ends at a zero unit or at max, as a name that fills its field has no terminator.
    for (size_t i = 0; i < max && units[i]; ++i) s += static_cast<char>(units[i]);
    return s;
}

inline std::string Trimmed(const char* text, size_t max) {
    // The on-disk fields are of fixed width and may lack a terminating zero, so the search for it
    // is bounded.
    return std::string(text, strnlen(text, max));
}

// "key=value" fields of one partition line of `sfdisk -d`; the partition's
// number under "number".
using Fields = std::map<std::string, std::string>;
inline std::vector<Fields> SfdiskDump(const std::string& image, std::map<std::string, std::string>* header = nullptr) {
    std::string out;
    std::vector<Fields> parts;
    // A failed command looks like a table without partitions; pass header and check its label to
    // tell the two apart.
    if (RunCommand("sfdisk -d " + Quote(image), &out) != 0) return parts;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(" : ");
        if (colon == std::string::npos) {
            // Lines without \" : \" are header fields such as \"label: dos\", stored as \"label\"
            // with the value \"dos\".
            const size_t c = line.find(": ");
            if (header && c != std::string::npos) (*header)[line.substr(0, c)] = line.substr(c + 2);
            continue;
        }
        Fields f;
        // Walks back over the digits in front of the colon: \"mbr.img1 : start=\" gives the number
        // 1.
        size_t d = colon;
        while (d > 0 && std::isdigit(static_cast<unsigned char>(line[d - 1]))) --d;
        f["number"] = line.substr(d, colon - d);
        std::string rest = line.substr(colon + 3);
        size_t pos = 0;
        while (pos < rest.size()) {
            while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == ',')) ++pos;
            const size_t eq = rest.find('=', pos);
            if (eq == std::string::npos) { // a flag such as "bootable"
                f[rest.substr(pos)] = "1";
                break;
            }
            // A comma before the next equals sign means that a flag without a value stands in
            // between.
            const size_t comma = rest.find(',', pos);
            if (comma != std::string::npos && comma < eq) {
                f[rest.substr(pos, comma - pos)] = "1";
                pos = comma;
                continue;
            }
            std::string key = rest.substr(pos, eq - pos);
            std::string value;
            pos = eq + 1;
            while (pos < rest.size() && rest[pos] == ' ') ++pos;
            // A quoted value runs to its closing quote, so that spaces and commas inside a
            // partition name survive.
            if (pos < rest.size() && rest[pos] == '"') {
                const size_t end = rest.find('"', pos + 1);
                value = rest.substr(pos + 1, end - pos - 1);
                pos = end + 1;
            } else {
                const size_t end = rest.find(',', pos);
                value = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
                pos = end == std::string::npos ? rest.size() : end;
            }
            f[key] = value;
        }
        parts.push_back(f);
    }
    return parts;
}

// One row of `mmls`.
struct MmlsRow {
    std::string slot;
    uint64_t start, length;
    std::string description;
};
inline std::vector<MmlsRow> Mmls(const std::string& args) {
    std::string out;
    std::vector<MmlsRow> rows;
    if (RunCommand("mmls " + args, &out) != 0) return rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string index, slot, start, end, length;
        // Titles and column heads either lack the numbers or have no colon after the first word,
        // and are skipped. A row \"002: 000:000 0000002048 0000010239 0000008192 Linux\" gives
        // slot 000:000, start 2048 and length 8192.
        if (!(ls >> index >> slot >> start >> end >> length) || index.back() != ':') continue;
        MmlsRow r{slot, std::stoull(start), std::stoull(length), ""};
        std::getline(ls, r.description);
        // A blank description becomes empty, as find_first_not_of then returns npos and the whole
        // text is erased.
        r.description.erase(0, r.description.find_first_not_of(' '));
        rows.push_back(r);
    }
    return rows;
}

// The text of `sgdisk` output after "label" up to the end of its line.
inline std::string After(const std::string& text, const std::string& label) {
    const size_t p = text.find(label);
    // A missing label gives the same empty text as a label with nothing after it.
    if (p == std::string::npos) return "";
    const size_t e = text.find('\n', p);
    return text.substr(p + label.size(), e == std::string::npos ? std::string::npos : e - p - label.size());
}

inline bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    // Opening at the end makes tellg the file size, hence the seek back before reading.
    out->resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(out->size())));
}

inline bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

// A shared fixture; the environment variable BC_FIXTURES_DIR may point
// elsewhere than the build's default.
inline std::string Fixture(const std::string& rel) {
    const char* env = std::getenv("BC_FIXTURES_DIR");
    // An empty variable counts as unset, and the build's default is used.
    return std::string(env && *env ? env : BC_FIXTURES_DIR) + "/" + rel;
}

// `sgdisk -v` finds nothing wrong with the disk.
inline ::testing::AssertionResult SgdiskVerifies(const std::string& image) {
    std::string out;
    const int rc = RunCommand("sgdisk -v " + Quote(image), &out);
    // Both the exit code and the sentence are required; on failure the tool's output goes into the
    // test report.
    if (rc == 0 && out.find("No problems found") != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sgdisk -v: " << out;
}

// `parted -m print` lines of the partitions: number, start and end in sectors.
struct PartedRow {
    unsigned number;
    // In sectors, and end is the last sector of the partition, not the one after it.
    unsigned long long start, end;
};
inline std::vector<PartedRow> PartedPrint(const std::string& image, std::string* label = nullptr) {
    std::string out;
    std::vector<PartedRow> rows;
    if (RunCommand("parted -m -s " + Quote(image) + " unit s print", &out) != 0) return rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        PartedRow r{};
        // A line \"1:34s:65569s:...\" fills all three fields; the line describing the disk does
        // not match and falls to the branch below.
        if (std::sscanf(line.c_str(), "%u:%llus:%llus:", &r.number, &r.start, &r.end) == 3) {
            rows.push_back(r);
        } else if (label && line.rfind("/", 0) == 0) {
            // "/path:size:type:logical:physical:label:model:;"
            std::vector<std::string> f;
            std::istringstream ls(line);
            std::string field;
            while (std::getline(ls, field, ':')) f.push_back(field);
            // Counting from 0, field 5 is the label type, such as \"gpt\" or \"mac\". The line is
            // recognised by its leading slash, so image must be an absolute path.
            if (f.size() > 5) *label = f[5];
        }
    }
    return rows;
}

inline bool Exists(const std::string& path) {
    // A file that cannot be opened for reading counts as absent.
    std::ifstream in(path);
    return static_cast<bool>(in);
}

} // namespace layouttest
