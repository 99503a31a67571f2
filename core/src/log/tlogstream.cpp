#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "core/log.h"

// Line parts are formatted into fixed-size fields and cut there by design
// (only gcc warns about that).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

namespace core {

namespace {

constexpr size_t kPrefixMax = 1024;
constexpr size_t kStampMax = 32;
constexpr size_t kTraceMax = 1024;
constexpr size_t kRowMax = 1024;
constexpr size_t kMaxSpaces = 1023;

// Prefix + text + "\n" into a fresh heap buffer; null without memory.
char* JoinLine(const char* prefix, const char* text, size_t textLen) {
    size_t plen = std::strlen(prefix);
    auto* line = static_cast<char*>(std::malloc(plen + textLen + 2));
    if (!line) return nullptr;
    std::memcpy(line, prefix, plen);
    std::memcpy(line + plen, text, textLen);
    line[plen + textLen] = '\n';
    line[plen + textLen + 1] = '\0';
    return line;
}

void FormatPrefix(const LogRecord& rec, const char* traceText, char* out) {
    char stamp[kStampMax];
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d,", rec.time.year, rec.time.month,
                  rec.time.day, rec.time.hour, rec.time.minute, rec.time.second, rec.time.millisecond);
    const char* name = rec.name ? rec.name : "";
    size_t nameLen = std::strlen(name);
    uint64_t spaces = rec.indent + (nameLen < 10 ? 10 - nameLen : 0);
    if (spaces > kMaxSpaces) spaces = kMaxSpaces;
    char pad[kMaxSpaces + 1];
    std::memset(pad, ' ', spaces);
    pad[spaces] = '\0';
    std::snprintf(out, kPrefixMax, "%s%s,%6u,%s,%s%s", stamp, LevelLetter(rec.level), rec.threadId, name, pad,
                  traceText);
}

} // namespace

void TLogStream::Log(LogRecord* rec) {
    if (!rec || !(m_mask & rec->level)) return;

    char traceText[kTraceMax] = "";
    if (rec->kind == LOGREC_ERROR || rec->kind == LOGREC_ROOTERROR) {
        const bool root = rec->kind == LOGREC_ROOTERROR;
        std::snprintf(traceText, sizeof(traceText), "%s=%#x(%u)%s, %s:%llu, ", root ? "RootError" : "Error",
                      rec->code, rec->code, root ? SourceTag(rec->source) : "", rec->file ? rec->file : "",
                      static_cast<unsigned long long>(rec->line));
    }
    char prefix[kPrefixMax];
    FormatPrefix(*rec, traceText, prefix);

    // 1. Message lines: one per non-empty piece between line breaks.
    const char* msg = rec->message ? rec->message : "";
    if (!*msg) {
        rec->currentLine = "";
        if (char* line = JoinLine(prefix, "", 0)) {
            Write(*rec, line);
            std::free(line);
        }
    } else {
        const char* p = msg;
        while (*p) {
            size_t n = std::strcspn(p, "\r\n");
            if (n > 0) {
                char* piece = static_cast<char*>(std::malloc(n + 1));
                char* line = JoinLine(prefix, p, n);
                if (piece && line) {
                    std::memcpy(piece, p, n);
                    piece[n] = '\0';
                    rec->currentLine = piece;
                    Write(*rec, line);
                }
                std::free(piece);
                std::free(line);
            }
            p += n;
            if (*p) ++p;
        }
    }

    // 2. The root error's own text, behind its source tag.
    if (rec->kind == LOGREC_ROOTERROR && rec->rootText && *rec->rootText) {
        char tagPrefix[kPrefixMax];
        FormatPrefix(*rec, SourceTag(rec->source), tagPrefix);
        rec->currentLine = rec->rootText;
        if (char* line = JoinLine(tagPrefix, rec->rootText, std::strlen(rec->rootText))) {
            Write(*rec, line);
            std::free(line);
        }
    }

    // 3. Dump rows of 16 bytes: offset, hex bytes, characters.
    if (rec->dumpData && rec->dumpSize) {
        const auto* data = static_cast<const uint8_t*>(rec->dumpData);
        for (uint64_t off = 0; off < rec->dumpSize; off += 16) {
            uint64_t n = rec->dumpSize - off < 16 ? rec->dumpSize - off : 16;
            char hex[16 * 3 + 1];
            char chars[17];
            size_t h = 0;
            for (uint64_t i = 0; i < 16; ++i) {
                if (i < n)
                    h += static_cast<size_t>(std::snprintf(hex + h, sizeof(hex) - h, " %02x", data[off + i]));
                else
                    h += static_cast<size_t>(std::snprintf(hex + h, sizeof(hex) - h, "   "));
            }
            for (uint64_t i = 0; i < n; ++i) {
                uint8_t c = data[off + i];
                chars[i] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
            }
            chars[n] = '\0';
            char offset[32];
            std::snprintf(offset, sizeof(offset), "%#06llx", static_cast<unsigned long long>(off));
            char row[kRowMax];
            std::snprintf(row, sizeof(row), "%s:%s  %s", offset, hex, chars);
            rec->currentLine = row;
            if (char* line = JoinLine(prefix, row, std::strlen(row))) {
                Write(*rec, line);
                std::free(line);
            }
        }
    }
    rec->currentLine = nullptr;
}

void TLogStreamCon::Write(LogRecord&, const char* line) {
    std::printf("%s", line);
    std::fflush(stdout);
}

TLogStreamCallback::TLogStreamCallback(void* context, MessageCallback onMessage, ErrorCallback onError)
    : TLogStream(~0u), m_lock(NewRecursiveLock()), m_context(context), m_onMessage(onMessage), m_onError(onError) {}

TLogStreamCallback::~TLogStreamCallback() { DeleteRecursiveLock(m_lock); }

void TLogStreamCallback::Write(LogRecord& rec, const char* line) {
    RecursiveLockGuard guard(m_lock);
    if (rec.level == api::LOG_E) {
        if (m_onError) m_onError(m_context, rec.code, rec.file, static_cast<uint32_t>(rec.line), line);
    } else if (m_onMessage) {
        m_onMessage(m_context, rec.level, rec.currentLine ? rec.currentLine : "");
    }
}

} // namespace core
