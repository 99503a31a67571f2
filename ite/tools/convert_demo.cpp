// ite-convert-demo IMAGE BACKSTORE LOG: converts the APFS volume in IMAGE in
// place to HFS+ through ITE_ConvertFs, parking on the BACKSTORE file, then
// lists the converted tree as the engine's scan reads it through the HFS+
// reader, and prints the conversion time beside a raw copy of the same bytes.
// Engine log lines go to LOG; titles and messages to standard output.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include "fslib/emptymessage.h"
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/memmgr.h"
#include "core/strings.h"
#include "core/timemgr.h"
#include "ite/commands.h"
#include "ite/filetree.h"
#include "rawdisk.h"

namespace {

// Drives one conversion from the command line and reports how it went. Main registers local
// service objects in an interface registry, through which the engine finds its memory, log and
// message sink; log lines go through FileStream and user messages through ConsoleSink. The raw
// copy is timed first, while the image is still unconverted, then the conversion runs in place,
// and a fresh tree scan lists the result. Errors after startup only set the exit code, so the
// cleanup at the end still runs.
class FileStream : public core::TLogStream {
public:
    explicit FileStream(FILE* f) : TLogStream(0xFF), m_file(f) {}
    void Write(core::LogRecord&, const char* line) override { std::fputs(line, m_file); }

private:
    // Borrowed: main opens the file and closes it only after the log and this stream are gone.
    FILE* m_file;
};

class ConsoleSink : public VORN::CEmptyMessage {
public:
    uint32_t Begin(const char* fmt, ...) override {
        va_list ap;
        va_start(ap, fmt);
        std::vprintf(fmt, ap);
        va_end(ap);
        std::printf("\n");
        return 0;
    }
    // Only the text is shown; the totals passed with it are dropped.
    uint32_t SetTotal(uint32_t, const uint64_t*, const char* fmt, ...) override {
        va_list ap;
        va_start(ap, fmt);
        Show(fmt, ap);
        va_end(ap);
        return 0;
    }
    uint32_t Print(uint32_t level, const char* fmt, ...) override {
        // Higher levels carry more detail here and are dropped; levels 0 to 4 are printed.
        if (level > 4) return 0;
        va_list ap;
        va_start(ap, fmt);
        Show(fmt, ap);
        va_end(ap);
        return 0;
    }
    // Every question gets the same fixed answer without being shown, so a run never waits for
    // input.
    uint32_t Ask(uint32_t, const char*, ...) override { return 7; }

private:
    // Takes a va_list so the variadic methods above can share it. The list is used up by the
    // print, and the caller that started it must end it.
    static void Show(const char* fmt, va_list ap) {
        if (!fmt) return;
        std::printf("  ");
        std::vprintf(fmt, ap);
        std::printf("\n");
    }
};

std::string Utf8(const uint16_t* s) {
    std::string out;
    for (; s && *s; ++s) {
        uint32_t c = *s;
        // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400
        // + 0x200 = 0x1F600. Looking at s[1] stays in bounds because s[0] is not the terminator.
        // An unpaired half falls through to the three-byte form.
        if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) c = 0x10000 + ((c - 0xD800) << 10) + (*++s - 0xDC00);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // For example, 0xE9 becomes C3 A9: the top bits 3 go into the lead byte and the low
            // six bits, 0x29, into the next.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Seconds for copying the image's bytes to a scratch file next to it.
double RawCopySeconds(const std::string& image) {
    const std::string scratch = image + ".rawcopy";
    testsupport::FileDisk from(image);
    const uint64_t size = from.GetSize();
    // A result of 0 means no measurement, and main then prints a ratio of 0 instead of dividing by
    // it.
    if (!testsupport::MakeImage(scratch, size)) return 0;
    double seconds = 0;
    {
        testsupport::FileDisk to(scratch, 512, true);
        std::vector<uint8_t> buffer(1 << 20);
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t at = 0; at < size; at += buffer.size()) {
            // The last block is cut to what remains: an image of 2.5 MiB is copied as 1, 1 and 0.5
            // MiB.
            const uint64_t n = std::min<uint64_t>(buffer.size(), size - at);
            if (from.ReadBytes(&at, buffer.data(), n, 0) != api::OK || to.WriteBytes(&at, buffer.data(), n, 0) != api::OK)
                break;
        }
        (void)to.Flush();
        // Taken after the flush, so that cost counts as part of the copy, while creating the
        // scratch file does not. The enclosing block then closes the file before it is removed.
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::remove(scratch.c_str());
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ite-convert-demo IMAGE BACKSTORE LOG\n");
        return 2;
    }
    FILE* logFile = std::fopen(argv[3], "w");
    if (!logFile) {
        std::fprintf(stderr, "ite-convert-demo: cannot write %s\n", argv[3]);
        return 1;
    }
    int rc = 0;
    {
        FileStream stream(logFile);
        core::TLog log("demo", 0xFF);
        (void)log.AddStream(&stream);
        core::TMemMgr mm(nullptr, 0);
        core::StringManager sm(&mm, nullptr);
        core::TimeManager clock;
        ConsoleSink sink;
        // The registry is handed pointers to the local objects above, so it has to be destroyed
        // before they go out of scope.
        api::UInterface* reg = api::CreateUInterface(&mm);
        (void)reg->SetInterface(api::IID_MEMORY_MANAGER, static_cast<api::IMemoryManager*>(&mm));
        (void)reg->SetInterface(api::IID_LOG, static_cast<api::ILog*>(&log));
        (void)reg->SetInterface(api::IID_STRING_MANAGER, static_cast<api::IStringManager*>(&sm));
        (void)reg->SetInterface(api::IID_TIME, static_cast<api::ITime*>(&clock));
        (void)reg->SetInterface(api::IID_MESSAGE, static_cast<api::IMessage*>(&sink));

        const double raw = RawCopySeconds(argv[1]);
        const auto start = std::chrono::steady_clock::now();
        api::status_t st;
        {
            testsupport::FileDisk dev(argv[1], 512, true);
            testsupport::FileDisk tmp(argv[2], 512, true);
            st = ITE_ConvertFs(reg, &dev, 32, 0, 1, nullptr, nullptr, 0, &tmp, 0, nullptr);
        }
        // Both disks were closed at the end of the block above, so closing them is included in the
        // time and the read-back opens the image afresh.
        const double convert = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (st != api::OK) {
            std::printf("conversion failed: 0x%08X (log: %s)\n", static_cast<unsigned>(st), argv[3]);
            rc = 1;
        } else {
            std::printf("\nConverted tree, read back through the HFS+ reader:\n");
            testsupport::FileDisk dev(argv[1]);
            ite::UFileTree* t = ite::CreateUFileTree(&mm, reg);
            st = t ? t->Init(&dev, nullptr, true) : api::ERR_NOMEMORY;
            // The scan runs only on a tree that was created and initialised; a failure in any of
            // the three steps ends in the same message below.
            if (st == api::OK) st = t->ScanFS(0x1B, 1, nullptr, nullptr);
            if (st == api::OK) {
                std::vector<std::string> lines;
                // A file with several names can be visited once per link, and each visit adds a
                // line with its own path. Entries without a name and the root itself are left out.
                t->ForEachInfo([&](ite::FileInfo* fi, ite::FileLink* link) {
                    if (!fi->nameCount || link == t->GetRootLink()) return;
                    const std::string path = Utf8(t->BuildLinkPath(link, false, ""));
                    // Leaves out the HFS+ private directories that hold hard-link targets, whose
                    // names would otherwise show up beside the user's files.
                    if (path.find("HFS+ Private") != std::string::npos || path.find("\xE2\x90\x80") != std::string::npos)
                        return;
                    lines.push_back(path + "\t" + (fi->IsDir() ? std::string("<dir>") : std::to_string(fi->size)) +
                                    (fi->nameCount > 1 ? "  (" + std::to_string(fi->nameCount) + " names)" : ""));
                });
                std::sort(lines.begin(), lines.end());
                for (const std::string& l : lines) std::printf("  %s\n", l.c_str());
            } else {
                std::printf("reading back failed: 0x%08X\n", static_cast<unsigned>(st));
                rc = 1;
            }
            // Released while the disk it reads from is still open, and also when the scan failed.
            if (t) t->Release();
        }
        std::printf("\nConversion %.2f s, raw copy of the same %llu bytes %.2f s, ratio %.2f\n", convert,
                    static_cast<unsigned long long>(testsupport::FileDisk(argv[1]).GetSize()), raw,
                    raw > 0 ? convert / raw : 0.0);
        reg->Destroy();
        log.RemoveStream(&stream);
    }
    // Closed only after the block has destroyed the log, so nothing can write to a closed file.
    std::fclose(logFile);
    return rc;
}
