// The log: a root log with output streams and child logs per module.
#pragma once
#include <cstdarg>
#include <cstdint>
#include "api/log.h"
#include "core/lock.h"

namespace core {

// Kinds of a log record.
inline constexpr uint32_t LOGREC_MESSAGE = 0;
inline constexpr uint32_t LOGREC_ERROR = 1;
inline constexpr uint32_t LOGREC_ROOTERROR = 2;

// One print, trace or dump on its way to the streams.
struct LogRecord {
    uint32_t level;
    uint32_t kind;
    uint32_t code;
    uint32_t source;
    const char* rootText;
    const char* file;
    uint64_t line;
    const char* message;   // never null
    const char* name;      // name of the log that was called
    const void* dumpData;
    uint64_t dumpSize;
    uint64_t indent;
    uint32_t threadId;
    SystemTime time;
    const char* currentLine; // the piece the line being written carries
};

// An output stream: turns each record into text lines and delivers them.
class TLogStream {
public:
    explicit TLogStream(uint32_t mask) : m_mask(mask) {}
    TLogStream(const TLogStream&) = delete;
    TLogStream& operator=(const TLogStream&) = delete;

    // Delivers one finished line ("prefix text\n") of a record.
    virtual void Write(LogRecord& record, const char* line) = 0;  // slot 0
    virtual ~TLogStream() = default;                               // slots 1, 2
    // Makes the lines of a record and writes each.
    virtual void Log(LogRecord* record);                           // slot 3

    uint32_t GetMask() const { return m_mask; }
    void SetMask(uint32_t mask) { m_mask = mask; }

protected:
    uint32_t m_mask;
};

// Writes each line to standard output.
class TLogStreamCon : public TLogStream {
public:
    explicit TLogStreamCon(uint32_t mask = ~0u) : TLogStream(mask) {}
    void Write(LogRecord& record, const char* line) override;
};

// Hands each line to the owner's callbacks, one record line at a time.
class TLogStreamCallback : public TLogStream {
public:
    using MessageCallback = void (*)(void* context, uint32_t level, const char* text);
    using ErrorCallback = void (*)(void* context, uint32_t code, const char* file, uint32_t line,
                                   const char* text);

    TLogStreamCallback(void* context, MessageCallback onMessage, ErrorCallback onError);
    ~TLogStreamCallback() override;
    void Write(LogRecord& record, const char* line) override;

private:
    RecursiveLock* m_lock;
    void* m_context;
    MessageCallback m_onMessage;
    ErrorCallback m_onError;
};

class TLog : public api::ILog {
public:
    // Root log. A mask of 0 becomes 15; a name of 1 to 31 characters is kept.
    TLog(const char* name, uint32_t mask);
    // Child log (a reference is taken on parent).
    TLog(TLog* parent, const char* name, uint32_t mask, uint64_t indent);
    TLog(const TLog&) = delete;
    TLog& operator=(const TLog&) = delete;

    bool IsEnabled(uint32_t level) override;
    uint32_t Print(uint32_t level, int32_t delta, const char* fmt, ...) override API_PRINTF(4, 5);
    uint32_t Dump(uint32_t level, int32_t delta, const void* data, uint64_t size) override;
    uint32_t DumpFmt(uint32_t level, int32_t delta, const void* data, uint64_t size, const char* fmt,
                     ...) override API_PRINTF(6, 7);
    uint32_t Trace(uint32_t code, const char* file, uint64_t line) override;
    uint32_t TraceFmt(uint32_t code, const char* file, uint64_t line, const char* fmt, ...) override
        API_PRINTF(5, 6);
    uint32_t TraceRoot(uint32_t code, uint32_t source, const char* text, const char* file,
                       uint64_t line) override;
    uint32_t TraceRootFmt(uint32_t code, uint32_t source, const char* text, const char* file,
                          uint64_t line, const char* fmt, ...) override API_PRINTF(7, 8);
    api::status_t GetLastError(uint32_t* code, uint32_t* source) override;
    api::status_t GetLastErrorText(char* buf, uint64_t size, uint64_t* needed) override;
    void ClearLastError() override;
    uint32_t GetMask(bool root) override;
    uint64_t GetIndent() override;
    api::status_t CreateModuleLog(const char* name, api::ILog** out) override;
    api::status_t CreateChild(const char* name, uint32_t mask, uint64_t indent, api::ILog** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    virtual ~TLog();

    // va_list forms of the variadic operations.
    uint32_t PrintV(uint32_t level, int32_t delta, const char* fmt, va_list args);
    uint32_t TraceFmtV(uint32_t code, const char* file, uint64_t line, const char* fmt, va_list args);
    uint32_t TraceRootFmtV(uint32_t code, uint32_t source, const char* text, const char* file,
                           uint64_t line, const char* fmt, va_list args);

    // Streams: the log owns the list nodes, not the streams.
    api::status_t AddStream(TLogStream* stream);
    void RemoveStream(TLogStream* stream);

    // Masks given to child logs by name: "name" or "prefix*".
    api::status_t AddModuleMask(const char* pattern, uint32_t mask);
    api::status_t RemoveModuleMask(const char* name);

    const char* GetName() const { return m_name; }
    TLog* GetRoot();

private:
    struct StreamNode {
        StreamNode* next;
        TLogStream* stream;
    };
    struct MaskNode {
        MaskNode* next;
        char* pattern;
        uint32_t mask;
    };

    bool Normalize(uint32_t& level) const;
    uint64_t IndentFor(int32_t delta) const;
    uint32_t TraceLevel() const;
    // Formats the message, fills the common fields and hands the record to the root's streams.
    void Emit(LogRecord& rec, const char* fmt, va_list args);
    uint32_t DumpFmtV(uint32_t level, int32_t delta, const void* data, uint64_t size, const char* fmt,
                      va_list args);
    uint32_t MaskForName(const char* name);

    StreamNode* m_streams = nullptr;
    MaskNode* m_masks = nullptr;
    char m_name[32] = {};
    RecursiveLock* m_lock;
    uint32_t m_mask;
    uint64_t m_indent = 0;
    TLog* m_parent = nullptr;
    uint32_t m_refs = 1;
    bool m_errRecorded = false;
    uint32_t m_errCode = 0;
    uint32_t m_errSource = 0;
    char* m_errText = nullptr;
};

// Helpers of the line format, exposed for the streams and tests.
const char* LevelLetter(uint32_t level);
const char* SourceTag(uint32_t source);
// The source-root prefix of a path: the text before its sixth-last backslash
// ("" when it has fewer).
void SourceRootPrefix(const char* path, char* out, uint64_t outSize);
// A source path shown without the prefix (and one following backslash).
const char* ShortenSourcePath(const char* prefix, const char* path);
// True when a module-mask pattern ("name" or "prefix*") matches a name.
bool ModulePatternMatches(const char* pattern, const char* name);

} // namespace core
