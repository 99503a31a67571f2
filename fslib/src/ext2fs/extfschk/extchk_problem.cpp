// Findings: the table of every finding, the grouping of related findings
// under one question, the expansion of a finding's message into text and the
// answer a run gives it.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include "extchk.h"
#include "fslib/e2fs_dir.h"

namespace VORN::E2fs {
namespace {

// Turns a finding's code into printed text and an answer. report_problem looks the code up in
// kRows, settles the question of the row's latch group if it has one, prints the message, then
// takes the answer from the group, from CheckAskYes or from a default. The text is built in the
// caller's ProblemContext: expand_problem_text splits a message into literal runs, @ phrases and %
// fields, and the Expand helpers add each piece through Append. Callers clear a context first and
// fill in the fields their message uses. Latch states last between calls until the group is closed
// or reset.
struct ProblemRow {
    uint32_t code;
    const char* message;
    uint8_t prompt;
    uint32_t flags;
    uint32_t second;
};

// The row with code 0 ends the table: FindRow stops there, so no finding can use code 0. A real
// row needs a non-null message, because report_problem reads its first character; an empty string
// prints nothing.
constexpr ProblemRow kRows[] = {
#include "extchk_problem_rows.inc"
    {0, nullptr, 0, 0, 0},
};

// With this bit a No leaves the volume's valid mark alone; without it report_problem clears the
// mark.
constexpr uint32_t PR_KEEP_VALID = 0x2;
// The group number sits in the flags unshifted: flags 0x2090 give 0x90, the value held in
// LatchGroup::group.
constexpr uint32_t PR_LATCH_MASK = 0xFF0;
constexpr uint32_t PR_FATAL = 0x1000;
// After its own answer the row goes on to the code in second, and the caller gets the last answer
// of the chain.
constexpr uint32_t PR_THEN_SECOND = 0x2000;
constexpr uint32_t PR_QUIET_WHEN_2 = 0x4000;
// Counts only for a row with prompt 0: the result is then -1 in place of the default answer.
constexpr uint32_t PR_NO_ANSWER = 0x8000;
constexpr uint32_t PR_QUIET_WHEN_NO = 0x10000;
constexpr uint32_t PR_NO_WHEN_2 = 0x20000;

// YES and NO hold the answer that group members inherit, SHOWN stops the question from being put
// twice, and SUPPRESS silences the members' messages without changing how they are answered.
// report_problem does not set SUPPRESS; that comes through set_latch_flags.
constexpr uint32_t LATCH_YES = 0x1, LATCH_NO = 0x2, LATCH_SHOWN = 0x4, LATCH_SUPPRESS = 0x8;

// Indexed by ProblemRow::prompt, so the order is tied to the rows; a text inserted in the middle
// would shift the later prompts.
constexpr const char* kPrompts[] = {"(no prompt)", "Fix", "Clear", "Relocate", "Allocate", "Expand",
                                    "Connect to /lost+found", "Create", "Salvage", "Truncate", "Clear inode",
                                    "Abort", "Split", "Continue", "Clone multiply claimed blocks", "Delete file",
                                    "Suppress messages", "Unlink", "Clear Htree index", "Recreate", ""};
// Must stay the index of "Abort" in kPrompts, since a Yes to that prompt leads to CheckFatal.
constexpr uint8_t kPromptAbort = 11;

// question is put once for the whole group and closing is reported when the group ends; a closing
// of 0 means there is none.
struct LatchGroup {
    uint32_t group, question, closing, state;
};
// The states belong to one check: reset_latch_groups starts every check clear.
LatchGroup g_latches[] = {
    {0x10, 0x010010, 0, 0},        {0x20, 0x010013, 0, 0},        {0x30, 0x050007, 0x05000A, 0},
    {0x40, 0x050003, 0x050006, 0}, {0x50, 0x00000A, 0, 0},        {0x60, 0x011001, 0x011003, 0},
    {0x70, 0x010037, 0, 0},        {0x80, 0x010043, 0, 0},        {0x90, 0x031003, 0x031005, 0},
    {0xA0, 0x00003E, 0, 0},
};

LatchGroup* FindLatch(uint32_t group) {
    for (LatchGroup& l : g_latches)
        if (l.group == group) return &l;
    return nullptr;
}

const ProblemRow* FindRow(uint32_t code) {
    for (const ProblemRow* r = kRows; r->code; ++r)
        if (r->code == code) return r;
    return nullptr;
}

// Phrases may hold further markers, which expand_problem_text expands in turn: 'h' gives "htree @d
// @i" and so "htree directory inode".
const char* Abbreviation(char letter) {
    switch (letter) {
    case 'a': return "extended attribute";
    case 'A': return "error alloc";
    case 'b': return "block";
    case 'B': return "bitmap";
    case 'c': return "compress";
    case 'C': return "conflicts with some other fs @b";
    case 'i': return "inode";
    case 'I': return "illegal";
    case 'j': return "journal";
    case 'D': return "deleted";
    case 'd': return "directory";
    case 'e': return "entry";
    case 'E': return "@e '%Dn' in %p (%i)";
    case 'f': return "filesystem";
    case 'F': return "for @i %i (%Q) is";
    case 'g': return "group";
    case 'h': return "htree @d @i";
    case 'l': return "lost+found";
    case 'L': return "is a link";
    case 'm': return "multiply claimed";
    case 'n': return "invalid";
    case 'o': return "orphaned";
    case 'p': return "problem in";
    case 'r': return "root @i";
    case 's': return "should be";
    case 'S': return "super@b";
    case 'u': return "unattached";
    case 'v': return "device";
    case 'x': return "extent";
    case 'z': return "zero length";
    case '@': return "@";
    default: return nullptr;
    }
}

// Cuts off silently what does not fit and keeps one byte for the terminator. textLength must
// already lie within the buffer, since the room left is computed from it.
void Append(ProblemContext* p, const char* text, uint64_t length) {
    const uint64_t room = sizeof p->text - 1 - uint64_t(p->textLength);
    if (length > room) length = room;
    std::memcpy(p->text + p->textLength, text, length);
    p->textLength += int32_t(length);
    p->text[p->textLength] = 0;
}
void Append(ProblemContext* p, const char* text) { Append(p, text, std::strlen(text)); }

template <typename... A>
void AppendF(ProblemContext* p, const char* format, A... args) {
    char buf[128];
    // snprintf returns the length it wanted, not what it stored, so the value is limited to 127
    // before it serves as a copy length.
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    if (n > 0) Append(p, buf, uint64_t(n) < sizeof buf ? uint64_t(n) : sizeof buf - 1);
}

void AppendTime(ProblemContext* p, int64_t seconds) {
    const time_t t = time_t(seconds);
    char buf[64];
    struct tm tm {};
    if (!gmtime_r(&t, &tm) || !asctime_r(&tm, buf)) return Append(p, "???");
    // asctime_r ends its text with a newline; taking 24 characters leaves that out.
    Append(p, buf, 24);
}

uint32_t Le32(const uint8_t* b, uint32_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Le16(const uint8_t* b, uint32_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Reads the raw on-disk inode by byte offset; the caller has checked that p->inode is not null. An
// unknown letter is written back as it stood.
void ExpandInode(CheckContext* ctx, ProblemContext* p, char letter) {
    const uint8_t* i = p->inode;
    const uint16_t mode = Le16(i, 0);
    const bool dir = (mode & 0xF000) == 0x4000;
    switch (letter) {
    case 'b': {
        uint64_t blocks = Le32(i, 28);
        // The upper 16 bits count only when bit 0x8 of ro_compat is set, which takes a volume to
        // tell; without one the low 32 bits print alone.
        if (ctx && ctx->volume && (sb_ro_compat(ctx->volume) & 0x8)) blocks |= uint64_t(Le16(i, 116)) << 32;
        return AppendF(p, "%llu", (unsigned long long)blocks);
    }
    // Offset 108 has two uses: a value of its own in a directory, the upper half of the size in
    // other types. So 'd' prints 0 for non-directories, and 's' leaves it out for directories.
    case 'd': return AppendF(p, "%u", dir ? Le32(i, 108) : 0u);
    case 'f': return AppendF(p, "%u", Le32(i, 104));
    case 'F': return AppendF(p, "%u", Le32(i, 112));
    case 'g': return AppendF(p, "%d", int32_t(Le16(i, 24) | uint32_t(Le16(i, 122)) << 16));
    case 'l': return AppendF(p, "%u", unsigned(Le16(i, 26)));
    case 'm': return AppendF(p, "0%o", unsigned(mode));
    case 'M': return AppendTime(p, Le32(i, 16));
    case 's': {
        const uint64_t size = dir ? Le32(i, 4) : (uint64_t(Le32(i, 108)) << 32 | Le32(i, 4));
        return AppendF(p, "%llu", (unsigned long long)size);
    }
    // Reads bytes 128 and 129, so a message with this letter needs p->inode to point at more than
    // 128 bytes.
    case 'S': return AppendF(p, "%u", unsigned(Le16(i, 128)));
    case 't':
        switch (mode & 0xF000) {
        case 0x4000: return Append(p, "directory");
        case 0x8000: return Append(p, "regular file");
        case 0xA000: return Append(p, "symbolic link");
        case 0x6000: return Append(p, "block device");
        case 0x2000: return Append(p, "character device");
        case 0x1000: return Append(p, "named pipe");
        case 0xC000: return Append(p, "socket");
        default: return AppendF(p, "unknown file type, mode 0%o", unsigned(mode));
        }
    case 'u': return AppendF(p, "%d", int32_t(Le16(i, 2) | uint32_t(Le16(i, 120)) << 16));
    default: AppendF(p, "%%I%c", letter);
    }
}

void ExpandEntry(CheckContext* ctx, ProblemContext* p, char letter) {
    const auto* e = reinterpret_cast<const e2fs_dir_entry*>(p->entry);
    uint32_t recLen = e->rec_len;
    const bool decoded = ctx && ctx->volume && e2fs_get_rec_len(ctx->volume, e, &recLen) == 0;
    switch (letter) {
    case 'i': return AppendF(p, "%u", e->inode);
    case 'l': return AppendF(p, "%u", unsigned(e->name_len & 0xFF));
    case 'n': {
        uint32_t length = e->name_len & 0xFF;
        // A decoded record shorter than the name length caps what is printed.
        if (decoded && recLen < length) length = recLen;
        return append_safe(p, e->name, length);
    }
    case 'r': return AppendF(p, "%u", recLen);
    case 't': return AppendF(p, "%u", unsigned(e->file_type));
    default: AppendF(p, "%%D%c", letter);
    }
}

void ExpandBlockIndex(ProblemContext* p, bool capitalise) {
    static const char* const kNames[] = {"indirect block", "double indirect block", "triple indirect block",
                                         "translator block"};
    char text[64];
    // -1 to -4 stand for mapping blocks: -1 picks kNames[0], "indirect block", and -4 picks
    // kNames[3]. Other values print as a number, such as "block #7".
    if (p->blkcount >= -4 && p->blkcount <= -1)
        std::snprintf(text, sizeof text, "%s", kNames[-p->blkcount - 1]);
    else
        std::snprintf(text, sizeof text, "block #%" PRId64, p->blkcount);
    if (capitalise && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
    Append(p, text);
}

void ExpandField(CheckContext* ctx, ProblemContext* p, char letter, bool capitalise) {
    e2fs_volume* v = ctx ? ctx->volume : nullptr;
    switch (letter) {
    case 'b': return AppendF(p, "%llu", (unsigned long long)p->blk);
    case 'c': return AppendF(p, "%llu", (unsigned long long)p->blk2);
    case 'B': return ExpandBlockIndex(p, capitalise);
    case 'd': return AppendF(p, "%u", p->dir);
    case 'g': return AppendF(p, "%d", p->group);
    case 'i': return AppendF(p, "%u", p->ino);
    case 'j': return AppendF(p, "%u", p->ino2);
    case 'm': return AppendF(p, "err=%lld", (long long)p->error);
    case 'N': return AppendF(p, "%llu", (unsigned long long)p->num);
    case 'X': return AppendF(p, "0x%llx", (unsigned long long)p->num);
    case 't': return AppendTime(p, int64_t(p->num));
    case 'T': return AppendTime(p, ctx ? ctx->now : int64_t(std::time(nullptr)));
    case 'r': return AppendF(p, "%lld", (long long)p->blkcount);
    case 's': return Append(p, p->str ? p->str : "NULL");
    case 'S': return AppendF(p, "%u", CheckBackupSuperBlock(nullptr, v));
    case 'p': return print_inode_path(p, v, p->ino, 0);
    case 'P':
        return print_inode_path(p, v, p->ino2, p->entry ? reinterpret_cast<const e2fs_dir_entry*>(p->entry)->inode : 0);
    case 'q': return print_inode_path(p, v, p->dir, 0);
    case 'Q': return print_inode_path(p, v, p->dir, p->ino);
    case '%': return Append(p, "%");
    default: AppendF(p, "%%%c", letter);
    }
}

} // namespace

void clear_problem_context(ProblemContext* pctx) {
    std::memset(pctx, 0, sizeof *pctx);
    // -1 replaces the zeros of memset here and in group, because 0 is a valid block index and
    // group number.
    pctx->blkcount = -1;
    pctx->group = -1;
}

// Makes control bytes visible: byte 1 becomes ^A, 127 becomes ^? and 0xE9 becomes M-i, as 0xE9
// less 128 is 0x69.
void append_safe(ProblemContext* p, const char* bytes, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        uint8_t c = uint8_t(bytes[i]);
        if (c > 128) {
            Append(p, "M-");
            c = uint8_t(c - 128);
        }
        if (c < 32 || c == 127) {
            Append(p, "^");
            c ^= 0x40;
        }
        Append(p, reinterpret_cast<const char*>(&c), 1);
    }
}

// Appends without clearing p->text, which lets it call itself for phrases. With capitalise, @E
// gives "@e '%Dn' in %p (%i)", whose leading @e gives "entry", so the text begins with "Entry '".
void expand_problem_text(CheckContext* ctx, const char* message, ProblemContext* p, bool capitalise, int depth) {
    const char* s = message;
    while (*s) {
        if (*s != '@' && *s != '%') {
            const char* end = s;
            while (*end && *end != '@' && *end != '%') ++end;
            Append(p, s, uint64_t(end - s));
            s = end;
        } else if (!s[1]) {
            return; // a lone trailing marker writes nothing
        } else if (*s == '@') {
            // From the tenth level on, the marker is written as it stands, which ends the
            // recursion should a phrase lead back to itself.
            const char* phrase = depth < 10 ? Abbreviation(s[1]) : nullptr;
            if (!phrase) {
                Append(p, s, 2);
            } else if (capitalise && *phrase >= 'a' && *phrase <= 'z') {
                // The first letter goes out alone and the rest follows without capitals: @S yields
                // "S", then "uper@b", together "Superblock".
                const char first = char(*phrase - 'a' + 'A');
                Append(p, &first, 1);
                expand_problem_text(ctx, phrase + 1, p, false, depth + 1);
            } else {
                expand_problem_text(ctx, phrase, p, capitalise, depth + 1);
            }
            s += 2;
        } else if (s[1] == 'I' || s[1] == 'D') {
            const bool inode = s[1] == 'I';
            if (!s[2]) {
                Append(p, s, 2);
                return;
            }
            // These markers take a third letter and need the raw inode or entry; without it the
            // three characters are written unchanged.
            if (inode ? p->inode != nullptr : p->entry != nullptr) {
                if (inode)
                    ExpandInode(ctx, p, s[2]);
                else
                    ExpandEntry(ctx, p, s[2]);
            } else {
                Append(p, s, 3);
            }
            s += 3;
        } else {
            ExpandField(ctx, p, s[1], capitalise);
            s += 2;
        }
        capitalise = false;
    }
}

void print_problem_text(CheckContext* ctx, const char* message, ProblemContext* pctx, bool capitalise, int depth) {
    pctx->textLength = 0;
    pctx->text[0] = 0;
    expand_problem_text(ctx, message, pctx, capitalise, depth);
    CheckPrint(ctx, pctx->text);
}

// Each turn of the loop handles one row. A chain through second has to end by itself, as nothing
// here counts the steps. The group question and chained rows use the same pctx, so each printed
// message replaces the text of the one before.
int report_problem(CheckContext* ctx, uint32_t code, ProblemContext* pctx) {
    int answer = 0;
    for (;;) {
        const ProblemRow* row = FindRow(code);
        if (!row) {
            CheckPrint(ctx, "Unhandled error code\n");
            return 0;
        }
        int defaultAnswer = 1;
        if ((ctx->options & CHK_OPT_NO) || ((row->flags & PR_NO_WHEN_2) && (ctx->options & CHK_OPT_QUIET)))
            defaultAnswer = 0;
        bool suppress = false;
        LatchGroup* latch = (row->flags & PR_LATCH_MASK) ? FindLatch(row->flags & PR_LATCH_MASK) : nullptr;
        if (latch) {
            // The first finding of a group puts the group's question before printing its own
            // message. SHOWN is set whatever the answer; one other than 0 or 1 sets neither YES
            // nor NO, and the members are then asked one by one.
            if (latch->question && !(latch->state & LATCH_SHOWN)) {
                const int a = report_problem(ctx, latch->question, pctx);
                if (a == 1) latch->state |= LATCH_YES;
                if (a == 0) latch->state |= LATCH_NO;
                latch->state |= LATCH_SHOWN;
            }
            if (latch->state & LATCH_SUPPRESS) suppress = true;
        }
        if (((row->flags & PR_QUIET_WHEN_2) && (ctx->options & CHK_OPT_QUIET)) ||
            ((row->flags & PR_QUIET_WHEN_NO) && (ctx->options & CHK_OPT_NO)))
            suppress = true;
        if (!suppress && *row->message) print_problem_text(ctx, row->message, pctx, true, 0);
        if (row->flags & PR_FATAL) {
            CheckFatal(ctx, nullptr);
            return 0;
        }
        if (row->prompt == 0) {
            answer = (row->flags & PR_NO_ANSWER) ? -1 : defaultAnswer;
        } else {
            if (latch && (latch->state & (LATCH_YES | LATCH_NO)))
                answer = (latch->state & LATCH_YES) ? 1 : 0;
            else
                answer = CheckAskYes(ctx, row->prompt < std::size(kPrompts) ? kPrompts[row->prompt] : "", defaultAnswer);
            if (answer && row->prompt == kPromptAbort) {
                CheckFatal(ctx, nullptr);
                answer = 0;
            }
            // An unrepaired finding clears the volume's valid mark, also when the No was inherited
            // from the group. Rows without a prompt do not get here.
            if (!answer && !(row->flags & PR_KEEP_VALID) && ctx->volume) e2fs_unmark_valid(ctx->volume);
        }
        if (!(row->flags & PR_THEN_SECOND)) return answer;
        code = row->second;
    }
}

// Reports the closing finding only if the group's question was put, then clears the state so that
// the next member asks again. Returns -1 when there was nothing to report.
int close_latch_group(CheckContext* ctx, uint32_t group) {
    LatchGroup* latch = FindLatch(group);
    if (!latch) return -1;
    int answer = -1;
    if (latch->closing && (latch->state & LATCH_SHOWN)) {
        ProblemContext p;
        clear_problem_context(&p);
        answer = report_problem(ctx, latch->closing, &p);
    }
    latch->state &= ~(LATCH_YES | LATCH_NO | LATCH_SHOWN | LATCH_SUPPRESS);
    return answer;
}

int set_latch_flags(uint32_t group, uint32_t set, uint32_t clear) {
    LatchGroup* latch = FindLatch(group);
    if (!latch) return -1;
    // A bit given in both masks ends up off. State 0x4 with set 0x8 and clear 0x4 gives 0x8.
    latch->state = (latch->state | set) & ~clear;
    return 0;
}

// For an unknown group *out is not written, so check the result before using it.
int get_latch_flags(uint32_t group, uint32_t* out) {
    const LatchGroup* latch = FindLatch(group);
    if (!latch) return -1;
    *out = latch->state;
    return 0;
}

void reset_latch_groups() {
    for (LatchGroup& l : g_latches) l.state = 0;
}

} // namespace VORN::E2fs
