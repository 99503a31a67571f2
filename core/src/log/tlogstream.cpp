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

// A line that fits here is built on the stack: most lines are short, and a
// log at trace level makes tens of thousands of them per job.
constexpr size_t kLineStack = 1024;

// Prefix + text + "\n", in the caller's stack buffer when it fits, else in a
// fresh heap buffer kept in *heap (null without memory).
char* JoinLine(const char* prefix, const char* text, size_t textLen, char* stack, char** heap) {
    size_t plen = std::strlen(prefix);
    char* line = stack;
    *heap = nullptr;
    if (plen + textLen + 2 > kLineStack) {
        line = *heap = static_cast<char*>(std::malloc(plen + textLen + 2));
        if (!line) return nullptr;
    }
    std::memcpy(line, prefix, plen);
    std::memcpy(line + plen, text, textLen);
    line[plen + textLen] = '\n';
    line[plen + textLen + 1] = '\0';
    return line;
}

// Appends to a fixed buffer and cuts what does not fit, as snprintf would.
class Appender {
public:
    Appender(char* out, size_t size) : start_(out), out_(out), left_(size - 1) {}
    size_t Length() const { return static_cast<size_t>(out_ - start_); }
    ~Appender() { *out_ = '\0'; }
    void Text(const char* text, size_t n) {
        if (n > left_) n = left_;
        std::memcpy(out_, text, n);
        out_ += n;
        left_ -= n;
    }
    void Text(const char* text) { Text(text, std::strlen(text)); }
    void Repeat(char c, size_t n) {
        if (n > left_) n = left_;
        std::memset(out_, c, n);
        out_ += n;
        left_ -= n;
    }
    // Decimal, right-aligned in at least `width` characters, padded with `pad`.
    void Number(uint32_t value, size_t width, char pad) {
        char digits[10];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        if (width > n) Repeat(pad, width - n);
        while (n && left_) {
            *out_++ = digits[--n];
            --left_;
        }
    }

private:
    char* start_;
    char* out_;
    size_t left_;
};

// "%04d-%02d-%02d %02d:%02d:%02d.%03d," without the formatter: the clock's
// fields are unsigned, so zero padding to the width is the same text.
void FormatStamp(const SystemTime& t, Appender& out) {
    out.Number(t.year, 4, '0');
    out.Text("-", 1);
    out.Number(t.month, 2, '0');
    out.Text("-", 1);
    out.Number(t.day, 2, '0');
    out.Text(" ", 1);
    out.Number(t.hour, 2, '0');
    out.Text(":", 1);
    out.Number(t.minute, 2, '0');
    out.Text(":", 1);
    out.Number(t.second, 2, '0');
    out.Text(".", 1);
    out.Number(t.millisecond, 3, '0');
    out.Text(",", 1);
}

// The prefix "%s%s,%6u,%s,%s%s" (stamp, level letter, thread id, name,
// spaces, trace text), cut at kPrefixMax like the formatter it stands for.
void FormatPrefix(const LogRecord& rec, const char* traceText, char* out) {
    const char* name = rec.name ? rec.name : "";
    size_t nameLen = std::strlen(name);
    uint64_t spaces = rec.indent + (nameLen < 10 ? 10 - nameLen : 0);
    if (spaces > kMaxSpaces) spaces = kMaxSpaces;
    char stamp[kStampMax];
    size_t stampLen;
    {
        Appender cut(stamp, sizeof(stamp));
        FormatStamp(rec.time, cut);
        stampLen = cut.Length();
    }
    Appender line(out, kPrefixMax);
    line.Text(stamp, stampLen);
    line.Text(LevelLetter(rec.level));
    line.Text(",", 1);
    line.Number(rec.threadId, 6, ' ');
    line.Text(",", 1);
    line.Text(name, nameLen);
    line.Text(",", 1);
    line.Repeat(' ', static_cast<size_t>(spaces));
    line.Text(traceText);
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
        char stack[kLineStack];
        char* heap;
        if (char* line = JoinLine(prefix, "", 0, stack, &heap)) Write(*rec, line);
        std::free(heap);
    } else {
        const char* p = msg;
        while (*p) {
            size_t n = std::strcspn(p, "\r\n");
            if (n > 0) {
                // The last piece is the message's own tail, already ended.
                char* piece = nullptr;
                if (p[n]) {
                    piece = static_cast<char*>(std::malloc(n + 1));
                    if (piece) {
                        std::memcpy(piece, p, n);
                        piece[n] = '\0';
                    }
                }
                char stack[kLineStack];
                char* heap;
                char* line = JoinLine(prefix, p, n, stack, &heap);
                if ((piece || !p[n]) && line) {
                    rec->currentLine = piece ? piece : p;
                    Write(*rec, line);
                }
                std::free(piece);
                std::free(heap);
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
        char stack[kLineStack];
        char* heap;
        if (char* line = JoinLine(tagPrefix, rec->rootText, std::strlen(rec->rootText), stack, &heap))
            Write(*rec, line);
        std::free(heap);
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
            char stack[kLineStack];
            char* heap;
            if (char* line = JoinLine(prefix, row, std::strlen(row), stack, &heap)) Write(*rec, line);
            std::free(heap);
        }
    }
    rec->currentLine = nullptr;
}

void TLogStreamCon::Write(LogRecord&, const char* line) {
    std::fputs(line, stdout);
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
