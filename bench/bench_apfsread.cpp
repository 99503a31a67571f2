// Reading a whole APFS volume the way the conversion engine does: the flat
// inode scan of control code 512 (64 KiB batches), then every regular file
// opened by id and read to its end, compressed ones decompressed, with an
// MD5 of each. The image comes from the test image writer: many small
// files, medium and large fragmented ones, and zlib and LZVN compressed
// files held in resource forks. The reference is fsapfsinfo (libfsapfs)
// writing its bodyfile with an MD5 of every file of the same image, timed in
// the same run; the digests of both must agree.
#include <openssl/evp.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "apfswriter/description.h"
#include "apfswriter/writer.h"
#include "bench_files.h"
#include "bench_util.h"
#include "core/memmgr.h"
#include "fslib/apfs.h"
#include "../testsupport/slice_device.h"

namespace {

// BIG COMPRESSED is a marker, not JSON, so this text parses only after Description has put the
// generated entries in its place. The entry for last must stay behind the marker, because each
// generated entry ends in a comma.
const char* kImage = R"({"size": "320M", "volumes": [{"name": "Bench", "entries": [
  {"path": "small", "type": "dir", "generate": {"count": 3000, "prefix": "s", "size": 3000}},
  {"path": "medium", "type": "dir", "generate": {"count": 200, "prefix": "m", "size": 100000}},
  BIG COMPRESSED
  {"path": "last", "data": "end"}]}]})";

// Builds the entries for the big and compressed files as text and splices them into kImage. The
// values depend on the loop counters alone, so each run describes the same image.
std::string Description() {
    std::string big, compressed;
    for (int i = 0; i < 8; ++i)
        big += R"({"path": "big/b)" + std::to_string(i) + R"(", "data": {"size": 8000000, "seed": )" +
               std::to_string(i + 1) + R"(}, "fragments": 8},)";
    // Even numbers get compression type 4 and odd ones type 8. Inside the raw string the \n stays
    // two characters, which the JSON parser turns into a line break.
    for (int i = 0; i < 40; ++i)
        compressed += R"({"path": "compressed/c)" + std::to_string(i) + R"(", "data": {"repeat": "line )" +
                      std::to_string(i) + R"( of a compressible text file, read back decompressed\n", "count": 20000}, )" +
                      R"("compression": {"type": )" + (i % 2 ? "8" : "4") + "}},";
    std::string json = kImage;
    // 14 is the length of the marker, 3 + 1 + 10 characters; change both together.
    json.replace(json.find("BIG COMPRESSED"), 14, big + compressed);
    return json;
}

// Writes the high half of each byte first, in lower case, so 0x3F gives "3f". The digests are
// compared as text with those of fsapfsinfo, so case and order matter.
std::string Hex(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

struct Totals {
    uint64_t files = 0;
    uint64_t bytes = 0;
    // Keyed by inode number, so the order in which the scan meets the files does not affect the
    // comparison with the reference.
    std::map<uint64_t, std::string> md5; // inode number -> digest
    api::status_t status = api::OK;
};

// The scan and the reads; every file once (link records are passed over).
Totals ReadAll(api::IDeviceRWBlock* device) {
    Totals t;
    core::TMemMgr mm{nullptr, 0};
    auto* fs = static_cast<VORN::apfs::CApfsFileSystem*>(VORN::apfs::CreateApfsFileSystem(&mm, nullptr, nullptr, nullptr));
    api::IDeviceRWBlock* list[1] = {device};
    if ((t.status = fs->Init(list, 1, VORN::apfs::APFS_MOUNT_ALL_VOLUMES, nullptr))) {
        fs->Destroy();
        return t;
    }
    std::vector<uint8_t> out(65536), data(1 << 20);
    // The resume position handed to each scan call: zero for the first, then the first 10 bytes of
    // the previous reply. The last two bytes stay zero.
    uint8_t in[12] = {};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    for (;;) {
        uint64_t returned = 0;
        if ((t.status = fs->IoControl(VORN::FSCTL_ENUM_INODES, in, sizeof(in), out.data(), out.size(), &returned)))
            break;
        // A reply has a 12-byte head and then records of varying length. A record is looked at
        // only if 64 bytes of the reply remain from its start.
        for (uint64_t at = 12; at + 64 <= returned;) {
            uint16_t length = 0;
            uint32_t attributes = 0;
            uint64_t id = 0;
            std::memcpy(&length, &out[at], 2);
            std::memcpy(&id, &out[at + 4], 8);
            std::memcpy(&attributes, &out[at + 20], 4);
            // Step on before the filter below, so that its continue lands on the next record.
            at += length;
            // Keeps only records with no attribute bit set other than the lowest, and with an
            // inode number of at least 16 once the bits outside the mask are cut off.
            if ((attributes & ~1u) != 0 || (id & VORN::apfs::APFS_OID_MASK) < 16) continue;
            VORN::CFSObject* object = nullptr;
            if ((t.status = fs->OpenById(&id, 0, nullptr, &object))) break;
            auto* file = dynamic_cast<VORN::CFile*>(object);
            EVP_DigestInit_ex(md, EVP_md5(), nullptr);
            for (uint64_t offset = 0; file;) {
                uint64_t got = 0;
                // A read may return less than asked, so the end is a read of zero bytes. An error
                // leaves only this loop; the status is tested again after the digest, and once
                // more after the batch, to end the whole scan.
                if ((t.status = file->Read(&offset, &got, data.data(), data.size())) || got == 0) break;
                EVP_DigestUpdate(md, data.data(), got);
                offset += got;
                t.bytes += got;
            }
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned n = 0;
            EVP_DigestFinal_ex(md, digest, &n);
            // The masked number is the key, to match the plain inode number in the bodyfile.
            t.md5[id & VORN::apfs::APFS_OID_MASK] = Hex(digest, n);
            ++t.files;
            (void)object->Flush(1);
            if (t.status) break;
        }
        // The first 8 bytes of the reply tell where to go on; all ones means that this was the
        // last batch.
        uint64_t next = 0;
        std::memcpy(&next, out.data(), 8);
        if (t.status || next == ~0ull) break;
        std::memcpy(in, out.data(), 10);
    }
    EVP_MD_CTX_free(md);
    fs->Destroy();
    return t;
}

// fsapfsinfo's digests by inode number, from its bodyfile.
std::map<uint64_t, std::string> Reference(const std::string& image, const std::string& body) {
    // Stays empty if the command fails, which main then sees as a mismatch with our digests.
    std::map<uint64_t, std::string> md5;
    const std::string command = "fsapfsinfo -H -B '" + body + "' -d '" + image + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return md5;
    std::ifstream in(body);
    for (std::string line; std::getline(in, line);) {
        // The three bars close the digest, name and inode fields. In "9e10|/small/s1|27|-/-rw"
        // they are at 4, 14 and 17, so the inode is the 2 characters from 15, and the character
        // after the third bar is the file type.
        const size_t a = line.find('|'), b = line.find('|', a + 1), c = line.find('|', b + 1);
        if (c == std::string::npos || line[c + 1] != '-') continue; // regular files only
        md5[std::stoull(line.substr(b + 1, c - b - 1))] = line.substr(0, a);
    }
    return md5;
}

} // namespace

int main() {
    if (std::system("command -v fsapfsinfo >/dev/null 2>&1") != 0) {
        std::printf("bench_apfsread: fsapfsinfo (libfsapfs-utils) missing, skipped\n");
        return 0;
    }
    bench::ScratchDir dir("bench_apfsread");
    const std::string image = dir / "read.img", body = dir / "body.txt";
    apfswriter::Description desc;
    apfswriter::Layout layout;
    std::string error;
    if (!apfswriter::ParseDescription(Description(), "", &desc, &error) ||
        !apfswriter::WriteImage(desc, image, &layout, &error)) {
        std::fprintf(stderr, "bench_apfsread: %s\n", error.c_str());
        return 1;
    }
    // Our reader starts at the container, while fsapfsinfo is given the whole image file.
    testsupport::SliceDevice device(image, layout.containerOffset);
    Totals ours;
    std::map<uint64_t, std::string> theirs;
    // Starts far above any real time so that the first round replaces it. The fastest of three
    // rounds counts for each side, with the two sides taking turns.
    double best = 1e30, bestRef = 1e30;
    for (int round = 0; round < 3; ++round) {
        best = std::min(best, bench::Seconds([&] { ours = ReadAll(&device); }));
        bestRef = std::min(bestRef, bench::Seconds([&] { theirs = Reference(image, body); }));
    }
    if (ours.status) {
        std::fprintf(stderr, "bench_apfsread: our read failed with 0x%X\n", unsigned(ours.status));
        return 1;
    }
    // Comparing the maps catches a missing file, an extra one and a differing digest alike, before
    // any rate is printed.
    if (theirs != ours.md5) {
        std::fprintf(stderr, "bench_apfsread: %zu digests of ours and %zu of fsapfsinfo differ\n", ours.md5.size(),
                     theirs.size());
        return 1;
    }
    std::printf("APFS read of %llu files, %.1f MB (scan through code 512, every file read and hashed)\n",
                static_cast<unsigned long long>(ours.files), ours.bytes / 1e6);
    // Both rates use our byte count, as the bodyfile gives us only digests. With 0.5 s for us and
    // 1.5 s for the reference the ratio is 3.
    bench::Row("APFS scan and read", bench::Figure(ours.bytes / best / 1e6, "MB/s"),
               bench::Figure(ours.bytes / bestRef / 1e6, "MB/s") + " fsapfsinfo -H -B -d", bestRef / best);
    return 0;
}
