/*
 * Converts a VMDK text descriptor into a VmdkDescriptor record and back. Parse puts a ParseHelper
 * on the stack; its Run loop reads the stream a byte at a time, gathers keys, extents and the
 * parent hint in members, and moves them into a record from NewRecord once the text ends. Emit is
 * the one writer, serving Write with a stream and GetTextSize without one, so both follow the same
 * layout. Parser, writer and dump share the name tables, in which a position is the stored id. The
 * record does not hold its extent count, so callers must keep the count from Parse and hand it
 * back to Write, GetTextSize and FreeRecord.
 */
#include "vmdk/vmdkdesc.h"
#include <cstdio>
#include <cstring>
#include "api/trace.h"
#include "diraduru/imstatus.h"
#include "diraduru/imutil.h"

namespace diraduru {

namespace {

// The position is the id kept in createType and must agree with VmdkCreateType: "streamOptimized"
// is entry 12 and "dimensionlessSparse" entry 20. Searches start at 1, which leaves 0 free to mean
// an unknown type. VmdkCreateTypeName has the upper bound 20 written out, so a new entry needs
// that changed too.
constexpr const char* kCreateTypes[] = {"",
                                        "monolithicSparse",
                                        "vmfsSparse",
                                        "monolithicFlat",
                                        "vmfs",
                                        "twoGbMaxExtentSparse",
                                        "twoGbMaxExtentFlat",
                                        "fullDevice",
                                        "vmfsRaw",
                                        "partitionedDevice",
                                        "vmfsRawDeviceMap",
                                        "vmfsPassthroughtRawDeviceMap",
                                        "streamOptimized",
                                        "custom",
                                        "vmfsPreallocated",
                                        "vmfsEagerZeroedThick",
                                        "vmfsThin",
                                        "vmfsRDM",
                                        "vmfsRDMP",
                                        "dimensionlessFlat",
                                        "dimensionlessSparse"};
// Unlike the create types, these ids start at 0, so FLAT is a real match at 0 and failure has to
// be told by ~0u.
constexpr const char* kExtentTypes[] = {"FLAT", "SPARSE", "ZERO", "VMFS", "VMFSSPARSE", "VMFSRDM", "VMFSRAW"};
constexpr const char* kAccess[] = {"RW", "RDONLY", "NOACCESS"};
constexpr const char* kAdapters[] = {"", "ide", "buslogic", "lsilogic", "legacyESX"};
// Entry i belongs to bit i of uuidPresent and to row i of uuids, in reading, writing and dumping
// alike.
constexpr const char* kUuidKeys[] = {"ddb.uuid.image", "ddb.uuid.parent", "ddb.uuid.modification",
                                     "ddb.uuid.parentmodification"};
constexpr char kDdbHeader[] = "# The Disk Data Base";
// Counted in bytes from where the stream stood when the helper was built. Passing it is not an
// error: the parse stops as at the end of the text and keeps what it has gathered.
constexpr uint64_t kScanLimit = 65536;
constexpr uint32_t kCommentMax = 255;

// Exact, case-sensitive search from entry first on. It answers the position, or ~0u when nothing
// matches, since 0 can be a valid id.
template <size_t N>
uint32_t Lookup(const char* const (&table)[N], const char* text, uint32_t first) {
    for (uint32_t i = first; i < N; ++i)
        if (std::strcmp(table[i], text) == 0) return i;
    return ~0u;
}

// Parses the whole text as an unsigned number of the radix and width.
bool WholeNumber(const char* text, uint32_t radix, uint32_t width, uint64_t* value) {
    const uint32_t len = ImStrLen(text);
    if (len == 0) return false;
    // The count of characters used must equal the length, so a number followed by other characters
    // is refused rather than cut short.
    return ImParseNumber(text, len, value, radix, width) == len;
}

// Reads one parse: the stream a byte at a time, with the line structure of
// the newline set.
class ParseHelper {
public:
    ParseHelper(api::IMemoryManager* mm, api::ILog* log, ImFileStream* stream, uint32_t newlines)
        : m_mm(mm), m_log(log), m_stream(stream), m_start(stream->Position()) {
        m_eol = static_cast<char>(newlines & 0xFF);
        m_blank = static_cast<char>((newlines >> 8) & 0xFF);
        m_eol2a = static_cast<char>((newlines >> 16) & 0xFF);
        m_eol2b = static_cast<char>((newlines >> 24) & 0xFF);
    }
    // Frees whatever Run did not hand over, which lets Run return from anywhere without cleaning
    // up. After a handover m_count is 0 and m_hint is null, so the names and hint now owned by the
    // record are not freed here; the temporary array itself still is.
    ~ParseHelper() {
        for (uint32_t i = 0; i < m_count; ++i)
            if (m_extents[i].name) m_mm->Free(m_extents[i].name);
        if (m_extents) m_mm->Free(m_extents);
        if (m_hint) m_mm->Free(m_hint);
    }

    api::status_t Run(bool named, uint32_t* extentCount, VmdkDescriptor** out, VMDKDescParser* owner);

private:
    // Next byte; kEnd at the end of the range, else an error status in m_error.
    bool Next(char* c) {
        // A pushed byte was already noted in m_prev when first read. Leaving m_prevPrev alone here
        // keeps it at the byte before that one, which IsEol needs to recognise a two-character end
        // of line.
        if (m_havePushed) {
            m_havePushed = false;
            *c = m_pushed;
            m_prev = *c;
            return true;
        }
        uint8_t b = 0;
        const api::status_t st = m_stream->Read(&b, 1);
        if (st != api::OK) {
            // The end of the image is an ordinary end and leaves m_error at OK. A caller that gets
            // false must look at m_error to tell the end of the text from a failed read.
            if (st != ERR_IMAGE_END) m_error = API_ERR(m_log, st);
            return false;
        }
        m_prevPrev = m_prev;
        *c = static_cast<char>(b);
        m_prev = *c;
        return true;
    }
    // There is room for one byte only; a second push before the next read would replace the first.
    void Push(char c) {
        m_pushed = c;
        m_havePushed = true;
    }
    // The pair test looks at m_prevPrev, so it is valid only for the byte Next returned last.
    bool IsEol(char c) const { return c == m_eol || (c == m_eol2b && m_prevPrev == m_eol2a); }
    bool PastLimit() const { return m_stream->Position() - m_start > kScanLimit; }
    // Reads through the end of line; false at the end of the text.
    bool SkipLine() {
        char c;
        while (Next(&c)) {
            if (IsEol(c)) return true;
            // The limit gives the same answer as the end of the text, with m_error still OK, so
            // callers simply stop parsing.
            if (PastLimit()) return false;
        }
        return false;
    }
    // Reads a value after its key (terminator: what ended the key). Answers
    // false at the end of the text. lineDone tells whether the end of line was read.
    bool ReadValue(char terminator, char* out, uint32_t cap, bool* wellFormed, bool* lineDone, bool* quoted);
    api::status_t ReadExtent(uint32_t access);
    bool AddExtent(const VmdkExtentEntry& e);
    void Record(const char* key, const char* value, bool wellFormed);

    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    ImFileStream* m_stream;
    uint64_t m_start;
    char m_eol, m_blank, m_eol2a, m_eol2b;
    char m_pushed = 0, m_prev = 0, m_prevPrev = 0;
    bool m_havePushed = false;
    api::status_t m_error = api::OK;
    // Set by Record when the version is unacceptable; Run then gives up with its malformed-text
    // status.
    bool m_fail = false;

    // Filled while reading and copied into the final block at the end, because the number of
    // extents, and so the block size, is known only then.
    VmdkDescriptor m_rec{};
    char* m_hint = nullptr;
    VmdkExtentEntry* m_extents = nullptr;
    uint32_t m_count = 0, m_cap = 0;
};

bool ParseHelper::ReadValue(char terminator, char* out, uint32_t cap, bool* wellFormed, bool* lineDone,
                            bool* quoted) {
    *wellFormed = true;
    *lineDone = false;
    *quoted = false;
    uint32_t n = 0;
    out[0] = 0;
    char c = terminator;
    // The key was the whole line. Its end has been consumed already, so lineDone must be set or
    // the caller would skip the following line as well.
    if (IsEol(c)) {
        *wellFormed = false;
        *lineDone = true;
        return true;
    }
    if (c != '=') {
        // Blanks, then the "=" (taken whatever it is).
        do {
            if (!Next(&c)) return false;
        } while (c == m_blank);
        if (IsEol(c)) {
            *wellFormed = false;
            *lineDone = true;
            return true;
        }
        // The first byte that is not blank stands in for the equals sign even when it is something
        // else. "CID 12ab" therefore yields the value "2ab", marked as not well formed.
        if (c != '=') *wellFormed = false;
    }
    do {
        // Text that ends after the equals sign still counts as a value, an empty one. A failed
        // read also comes back as true here, which is why Run checks m_error after the call.
        if (!Next(&c)) return true;
    } while (c == m_blank);
    bool sawQuote = false;
    if (c == '"') {
        *quoted = true;
        for (;;) {
            if (!Next(&c)) break;
            if (c == '"') {
                sawQuote = true;
                char after;
                // One byte past the closing quote is consumed to see whether the line ends there.
                // If it does not, the byte is dropped and Run skips the rest of the line.
                if (Next(&after) && IsEol(after)) *lineDone = true;
                break;
            }
            if (IsEol(c)) {
                *lineDone = true;
                // When the pair's second character also matches as a single end of line, the first
                // was already stored as text. For "abc", 0x0D, 0x0A, n is 4 here and goes back to
                // 3.
                if (c == m_eol2b && n > 0 && out[n - 1] == m_eol2a) --n;
                break;
            }
            // Characters beyond cap are read but not stored, so the stream keeps its place in the
            // line. The terminator goes at out[n], so the buffer must hold cap + 1 bytes.
            if (n < cap) out[n++] = c;
        }
        if (!sawQuote) *quoted = false;
    } else {
        for (;;) {
            // An unquoted value ends at the first blank or quote, so "a b" gives "a". lineDone
            // stays false and Run discards the remainder.
            if (c == '"' || c == m_blank) break;
            if (IsEol(c)) {
                *lineDone = true;
                if (c == m_eol2b && n > 0 && out[n - 1] == m_eol2a) --n;
                break;
            }
            if (n < cap) out[n++] = c;
            if (!Next(&c)) break;
        }
    }
    out[n] = 0;
    return true;
}

// Takes over e.name only on success; on failure the old array is intact and the caller still owns
// the name. Capacity grows 8, 16, 32, and the entries are copied with their name pointers, so
// freeing the old array must not free the names.
bool ParseHelper::AddExtent(const VmdkExtentEntry& e) {
    if (m_count == m_cap) {
        const uint32_t cap = m_cap ? m_cap * 2 : 8;
        auto* grown = static_cast<VmdkExtentEntry*>(m_mm->Alloc(cap * sizeof(VmdkExtentEntry), 0));
        if (!grown) return false;
        if (m_count) std::memcpy(grown, m_extents, m_count * sizeof(VmdkExtentEntry));
        if (m_extents) m_mm->Free(m_extents);
        m_extents = grown;
        m_cap = cap;
    }
    m_extents[m_count++] = e;
    return true;
}

// An extent line after its access word: size, type, name and (FLAT) offset.
api::status_t ParseHelper::ReadExtent(uint32_t access) {
    char c;
    // Reads at least one byte before testing, so the current c is dropped, and leaves the first
    // byte that is not skipped in c.
    auto skip = [&](bool quotes) {
        do {
            if (!Next(&c)) return false;
        } while (c == m_blank || (quotes && c == '"'));
        return true;
    };
    // Expects the first candidate digit in c already and leaves the byte after the number there,
    // past a quote that directly follows. Text that ends right after a digit is refused.
    auto number = [&](uint64_t* v, bool* any) {
        *v = 0;
        *any = false;
        while (c >= '0' && c <= '9') {
            const uint64_t d = static_cast<uint64_t>(c - '0');
            // Tests for overflow before multiplying. With 1844674407370955161 so far, a digit 5
            // gives exactly the 64-bit maximum and passes, while for 6 the bound drops to
            // 1844674407370955160 and the number is refused.
            if (*v > (~0ull - d) / 10) return false;
            *v = *v * 10 + d;
            *any = true;
            if (!Next(&c)) return false;
        }
        if (c == '"' && !Next(&c)) return false;
        return true;
    };
    VmdkExtentEntry e{};
    e.access = access;
    bool any = false;
    if (!skip(true) || !number(&e.size, &any) || !any) return ERR_IMAGE_INVALID;
    // The type word.
    while (c == m_blank || c == '"')
        if (!Next(&c)) return ERR_IMAGE_INVALID;
    char type[16];
    uint32_t tn = 0;
    while (c >= 'A' && c <= 'Z') {
        // A longer word is cut to 15 characters but read to its end. The longest known type has
        // 10, so a cut word cannot match by accident.
        if (tn < sizeof(type) - 1) type[tn++] = c;
        if (!Next(&c)) return ERR_IMAGE_INVALID;
    }
    type[tn] = 0;
    const uint32_t t = Lookup(kExtentTypes, type, 0);
    if (t == ~0u) return ERR_IMAGE_INVALID;
    e.type = t;
    if (c == '"' && !Next(&c)) return ERR_IMAGE_INVALID;
    while (c == m_blank)
        if (!Next(&c)) return ERR_IMAGE_INVALID;
    // The file name: a missing opening quote makes its first character part of it.
    char name[VMDK_NAME_MAX + 1];
    uint32_t n = 0;
    bool lineDone = false;
    if (c != '"' && !IsEol(c)) name[n++] = c;
    // A line may end right after its type; the name is then empty, and nothing more may be read
    // from the line.
    if (IsEol(c)) lineDone = true;
    while (!lineDone) {
        if (!Next(&c)) return ERR_IMAGE_INVALID;
        if (c == '"') break;
        if (IsEol(c)) {
            if (c == m_eol2b && n > 0 && name[n - 1] == m_eol2a) --n;
            m_rec.present |= VMDK_UNQUOTED_NAME;
            lineDone = true;
            break;
        }
        if (n < VMDK_NAME_MAX) name[n++] = c;
    }
    name[n] = 0;
    // Only FLAT extents carry an offset. If the line ends after the name the offset stays 0 from
    // the initialiser; anything other than a digit there makes the extent invalid.
    if (t == VMDK_EXT_FLAT && !lineDone) {
        if (!skip(true)) return ERR_IMAGE_INVALID;
        if (IsEol(c)) {
            lineDone = true;
        } else if (c >= '0' && c <= '9') {
            if (!number(&e.offset, &any)) return ERR_IMAGE_INVALID;
            if (IsEol(c)) lineDone = true;
        } else {
            return ERR_IMAGE_INVALID;
        }
    }
    if (!lineDone) {
        // An extent line must be followed by at least one more character.
        if (!Next(&c)) return ERR_IMAGE_INVALID;
        // Reaching the end of the text while skipping is acceptable, because the extent is already
        // complete. Only a failed read is returned.
        if (!IsEol(c) && !SkipLine() && m_error != api::OK) return m_error;
    }
    if (m_error != api::OK) return m_error;
    e.name = static_cast<char*>(m_mm->Alloc(n + 1, 0));
    if (!e.name) return api::ERR_NOMEMORY;
    std::memcpy(e.name, name, n + 1);
    if (!AddExtent(e)) {
        // The entry never reached m_extents, so the destructor would not find this name.
        m_mm->Free(e.name);
        return api::ERR_NOMEMORY;
    }
    return api::OK;
}

// Handles one line per pass: it reads a key up to a blank, an equals sign or the end of line, then
// treats it as a comment, an extent or a key with a value. Early error returns leave the two
// outputs untouched; they are written only after the loop has ended without a read error.
api::status_t ParseHelper::Run(bool named, uint32_t* extentCount, VmdkDescriptor** out, VMDKDescParser* owner) {
    const api::status_t bad = named ? ERR_IMAGE_INVALID : api::ERR_UNSUPPORTED;
    char key[VMDK_KEY_MAX + 1];
    char value[VMDK_NAME_MAX + 1];
    bool examine = true;       // comment lines are compared until the header is found
    bool afterExamined = false;
    bool anyText = false;
    for (;;) {
        char c;
        if (!Next(&c)) break;
        anyText = true;
        // After a compared comment line, leading blanks are kept. A line that starts with one then
        // has an empty key and is skipped whole.
        if (!afterExamined)
            while (c == m_blank)
                if (!Next(&c)) goto done;
        const bool skipComment = afterExamined;
        afterExamined = false;
        // The key.
        uint32_t kn = 0;
        bool ended = false;
        while (!(IsEol(c) || c == '=' || c == m_blank)) {
            // An overlong key is cut to VMDK_KEY_MAX characters, yet read to its terminator so
            // that the value is still found.
            if (kn < VMDK_KEY_MAX) key[kn++] = c;
            if (!Next(&c)) {
                ended = true;
                break;
            }
        }
        key[kn] = 0;
        if (PastLimit()) break;
        if (ended) {
            if (kn > 0 && ImStrEqual(key, "version")) return bad; // a version key with no value
            break;
        }
        // Covers empty lines and lines that begin with the equals sign.
        if (kn == 0) {
            if (!IsEol(c) && !SkipLine()) break;
            continue;
        }
        if (key[0] == '#') {
            // A comment directly after a compared one is passed over without comparison, as is
            // every comment once the header is found. In the text Emit writes, "#DDB" is passed
            // over this way.
            if (skipComment || !examine) {
                if (!IsEol(c) && !SkipLine()) break;
                continue;
            }
            char line[kCommentMax + 1];
            uint32_t ln = 0;
            // The key loop has already taken the start of the line, so it is put back first. For
            // the header the key is "#" and c is the blank after it, which the loop below adds
            // before reading on.
            for (uint32_t i = 0; i < kn && ln < kCommentMax; ++i) line[ln++] = key[i];
            bool more = true;
            while (!IsEol(c)) {
                if (ln < kCommentMax) line[ln++] = c;
                if (!Next(&c)) {
                    more = false;
                    break;
                }
            }
            if (more && c == m_eol2b && ln > 0 && line[ln - 1] == m_eol2a) --ln;
            line[ln] = 0;
            if (ImStrEqual(line, kDdbHeader)) {
                m_rec.present |= VMDK_DDB_HEADER;
                examine = false;
            }
            afterExamined = true;
            if (!more) break;
            continue;
        }
        const uint32_t access = Lookup(kAccess, key, 0);
        if (access != ~0u) {
            // ReadExtent begins by reading a byte, so it needs the terminator again. If that was
            // the end of line, as in a bare "RW", no digit is found and the extent is refused.
            Push(c);
            const api::status_t st = ReadExtent(access);
            if (st == api::ERR_NOMEMORY) return API_ERR(m_log, st);
            // ReadExtent answers ERR_IMAGE_INVALID even when a read failed in the middle, so the
            // stored error has to come first.
            if (st != api::OK) return m_error != api::OK ? m_error : bad;
            continue;
        }
        const bool hintKey = ImStrEqual(key, "parentFileNameHint");
        bool wellFormed = false, lineDone = false, quoted = false;
        if (!ReadValue(c, value, hintKey ? VMDK_NAME_MAX : VMDK_KEY_MAX, &wellFormed, &lineDone, &quoted)) {
            if (m_error != api::OK) return m_error;
            // The text ended before any value began. The key is recorded as empty and not well
            // formed: a version then fails the parse, a CID becomes 0xFFFFFFFF and a geometry
            // number becomes 0.
            Record(key, value, false);
            if (m_fail) return bad;
            break;
        }
        if (m_error != api::OK) return m_error;
        if (hintKey) {
            // When the hint is repeated the last one wins, and the earlier copy must be freed
            // first.
            if (m_hint) m_mm->Free(m_hint);
            const uint32_t len = ImStrLen(value);
            m_hint = static_cast<char*>(m_mm->Alloc(len + 1, 0));
            if (!m_hint) return API_ERR(m_log, api::ERR_NOMEMORY);
            std::memcpy(m_hint, value, len + 1);
        } else {
            Record(key, value, wellFormed);
            if (m_fail) return bad;
        }
        if (!lineDone && !SkipLine()) break;
    }
done:
    if (m_error != api::OK) return m_error;
    *extentCount = 0;
    *out = nullptr;
    if (!anyText) return api::OK;
    VmdkDescriptor* rec = owner->NewRecord(m_count);
    if (!rec) return API_ERR(m_log, api::ERR_NOMEMORY);
    // The structure copy overwrites the extents pointer that NewRecord set, so it is saved before
    // and restored after.
    VmdkExtentEntry* entries = rec->extents;
    *rec = m_rec;
    rec->extents = entries;
    rec->parentHint = m_hint;
    m_hint = nullptr;
    for (uint32_t i = 0; i < m_count; ++i) entries[i] = m_extents[i];
    *extentCount = m_count;
    // The names now belong to the record. Without this reset the destructor would free them a
    // second time.
    m_count = 0;
    *out = rec;
    return api::OK;
}

// Stores one key in m_rec and ignores keys it does not know. Only a bad version makes the parse
// fail; other unusable values are dropped or replaced by a fallback.
void ParseHelper::Record(const char* key, const char* value, bool wellFormed) {
    uint64_t v = 0;
    if (ImStrEqual(key, "version")) {
        // A negative version is taken as 0 and marked present. Otherwise the value must be a whole
        // number from 0 to 3 on a well-formed line.
        if (value[0] == '-') {
            v = 0;
        } else if (!wellFormed || !WholeNumber(value, 10, 4, &v) || v > 3) {
            m_fail = true;
            return;
        }
        m_rec.version = static_cast<uint32_t>(v);
        m_rec.present |= VMDK_HAS_VERSION;
    } else if (ImStrEqual(key, "CID") || ImStrEqual(key, "parentCID")) {
        const bool parent = key[0] == 'p';
        // An unreadable id does not stop the parse; it is stored as 0xFFFFFFFF and still marked
        // present.
        const uint32_t id = WholeNumber(value, 16, 4, &v) ? static_cast<uint32_t>(v) : 0xFFFFFFFFu;
        (parent ? m_rec.parentCid : m_rec.cid) = id;
        m_rec.present |= parent ? VMDK_HAS_PARENT_CID : VMDK_HAS_CID;
    } else if (ImStrEqual(key, "createType")) {
        const uint32_t t = Lookup(kCreateTypes, value, 1);
        // An unknown type is kept as 0 with its presence bit set, whereas an unknown adapter below
        // leaves the record unchanged.
        m_rec.createType = t == ~0u ? 0 : t;
        m_rec.present |= VMDK_HAS_CREATE_TYPE;
    } else if (ImStrEqual(key, "ddb.adapterType")) {
        const uint32_t t = Lookup(kAdapters, value, 1);
        if (t != ~0u) {
            m_rec.adapterType = t;
            m_rec.present |= VMDK_HAS_ADAPTER;
        }
    } else if (ImStrEqual(key, "ddb.uuid")) {
        // Sixteen pairs of hex digits with 15 separators make 47 characters, so pair i starts at 3
        // * i. The separators themselves are not checked. Whichever UUID form is stored first
        // shuts out the other.
        if (m_rec.uuidForm == 1 || ImStrLen(value) != 47) return;
        // Collected aside so that a bad pair halfway leaves the stored UUID unchanged.
        uint8_t bytes[16];
        for (uint32_t i = 0; i < 16; ++i) {
            uint64_t b = 0;
            if (ImParseNumber(value + 3 * i, 2, &b, 16, 1) != 2) return;
            bytes[i] = static_cast<uint8_t>(b);
        }
        std::memcpy(m_rec.uuid, bytes, 16);
        m_rec.uuidForm = 2;
    } else {
        struct NumKey {
            const char* name;
            uint32_t bit;
            uint32_t VmdkDescriptor::*field;
        };
        static constexpr NumKey kNums[] = {
            {"ddb.geometry.cylinders", VMDK_HAS_CYLINDERS, &VmdkDescriptor::cylinders},
            {"ddb.geometry.heads", VMDK_HAS_HEADS, &VmdkDescriptor::heads},
            {"ddb.geometry.sectors", VMDK_HAS_SECTORS, &VmdkDescriptor::sectors},
            {"ddb.virtualHWVersion", VMDK_HAS_HW_VERSION, &VmdkDescriptor::hwVersion},
            {"ddb.toolsVersion", VMDK_HAS_TOOLS_VERSION, &VmdkDescriptor::toolsVersion}};
        for (const NumKey& k : kNums) {
            if (!ImStrEqual(key, k.name)) continue;
            // An empty value counts as a present 0, but one that is not a number leaves the field
            // as it was.
            if (value[0] == 0) v = 0;
            else if (!WholeNumber(value, 10, 4, &v)) return;
            m_rec.*k.field = static_cast<uint32_t>(v);
            m_rec.present |= k.bit;
            return;
        }
        for (uint32_t i = 0; i < 4; ++i) {
            if (!ImStrEqual(key, kUuidKeys[i])) continue;
            if (m_rec.uuidForm == 2 || ImStrLen(value) != 36) return;
            uint8_t g[16];
            if (!ImStringToGuid(value, g)) return;
            std::memcpy(m_rec.uuids[i], g, 16);
            m_rec.uuidPresent |= 1u << i;
            m_rec.uuidForm = 1;
            return;
        }
    }
}

} // namespace

const char* VmdkCreateTypeName(uint32_t id) { return id >= 1 && id <= 20 ? kCreateTypes[id] : ""; }
const char* VmdkExtentTypeName(uint32_t id) { return id <= 6 ? kExtentTypes[id] : ""; }

// Record and extent array share one block, so a single Free releases both. Zeroing leaves each
// name null, which lets FreeRecord take a partly filled record. Answers null when memory runs out.
VmdkDescriptor* VMDKDescParser::NewRecord(uint32_t extents) {
    // Widened before multiplying so that a large extent count cannot wrap in 32 bits.
    const uint64_t bytes = sizeof(VmdkDescriptor) + static_cast<uint64_t>(extents) * sizeof(VmdkExtentEntry);
    auto* rec = static_cast<VmdkDescriptor*>(m_mm->Alloc(bytes, 0));
    if (!rec) return nullptr;
    std::memset(rec, 0, bytes);
    rec->extents = reinterpret_cast<VmdkExtentEntry*>(rec + 1);
    return rec;
}

// extentCount must not exceed the count the record was made with, as the array follows the record
// in its block. Names and hint are separate blocks and must come from the same memory manager.
void VMDKDescParser::FreeRecord(VmdkDescriptor* record, uint32_t extentCount) {
    if (!record) return;
    for (uint32_t i = 0; i < extentCount; ++i)
        if (record->extents[i].name) m_mm->Free(record->extents[i].name);
    if (record->parentHint) m_mm->Free(record->parentHint);
    m_mm->Free(record);
}

char* VMDKDescParser::CopyText(const char* text) {
    const uint32_t len = ImStrLen(text);
    auto* out = static_cast<char*>(m_mm->Alloc(len + 1, 0));
    if (!out) return nullptr;
    if (len) std::memcpy(out, text, len);
    out[len] = 0;
    return out;
}

api::status_t VMDKDescParser::Parse(ImFileStream* stream, uint32_t newlines, bool named, uint32_t* extentCount,
                                    VmdkDescriptor** record) {
    if (!stream || !extentCount || !record) return API_ERR(m_log, api::ERR_INVALIDARG);
    ParseHelper helper(m_mm, m_log, stream, newlines);
    return helper.Run(named, extentCount, record, this);
}

namespace {

// Emits text through a stream, or only counts it without one.
struct TextOut {
    ImFileStream* stream;
    uint32_t size = 0;
    api::status_t status = api::OK;
    void Put(const char* text, uint32_t n) {
        size += n;
        if (stream && status == api::OK && n) status = stream->Write(text, n);
    }
    void Put(const char* text) { Put(text, ImStrLen(text)); }
    void Put(char c) { Put(&c, 1); }
    void Dec(uint64_t v) {
        char buf[24];
        Put(buf, ImFormatNumber(v, buf, sizeof(buf), 1, 10, false));
    }
    void Hex8(uint32_t v) {
        char buf[12];
        Put(buf, ImFormatNumber(v, buf, sizeof(buf), 8, 16, false));
    }
};

} // namespace

// Writes the header keys, the extents and the disk database in a fixed order, leaving out fields
// whose presence bit is clear. The record must not be null; size may be.
api::status_t VMDKDescParser::Emit(ImFileStream* stream, uint32_t newlines, uint32_t extentCount,
                                   const VmdkDescriptor* r, uint32_t* size) {
    // Lines end with the single end-of-line character; the two-character pair in the set matters
    // only for reading.
    const char nl = static_cast<char>(newlines & 0xFF);
    const char sp = static_cast<char>((newlines >> 8) & 0xFF);
    TextOut o{stream};
    auto line = [&](const char* text) {
        o.Put(text);
        o.Put(nl);
    };
    line("# Disk DescriptorFile");
    if (r->present & VMDK_HAS_VERSION) {
        o.Put("version=");
        o.Dec(r->version);
        o.Put(nl);
    }
    if (r->present & VMDK_HAS_CID) {
        o.Put("CID=");
        o.Hex8(r->cid);
        o.Put(nl);
    }
    if (r->present & VMDK_HAS_PARENT_CID) {
        o.Put("parentCID=");
        o.Hex8(r->parentCid);
        o.Put(nl);
    }
    if (r->present & VMDK_HAS_CREATE_TYPE) {
        o.Put("createType=\"");
        o.Put(VmdkCreateTypeName(r->createType));
        o.Put('"');
        o.Put(nl);
    }
    // The hint has no presence bit; the pointer alone decides.
    if (r->parentHint) {
        o.Put("parentFileNameHint=\"");
        o.Put(r->parentHint);
        o.Put('"');
        o.Put(nl);
    }
    o.Put(nl);
    line("# Extent description");
    for (uint32_t i = 0; i < extentCount; ++i) {
        const VmdkExtentEntry& e = r->extents[i];
        o.Put(e.access <= 2 ? kAccess[e.access] : "");
        o.Put(sp);
        o.Dec(e.size);
        o.Put(sp);
        o.Put(VmdkExtentTypeName(e.type));
        o.Put(sp);
        o.Put('"');
        o.Put(e.name ? e.name : "");
        o.Put('"');
        // Mirrors ReadExtent, which looks for an offset only on FLAT lines. A result looks like:
        // RW 2048 FLAT "disk.vmdk" 0.
        if (e.type == VMDK_EXT_FLAT) {
            o.Put(sp);
            o.Dec(e.offset);
        }
        o.Put(nl);
    }
    o.Put(nl);
    // Written whether or not VMDK_DDB_HEADER is set, from the same constant the parser compares
    // with, so reading this text back sets the bit.
    line(kDdbHeader);
    line("#DDB");
    o.Put(nl);
    auto ddb = [&](const char* key, const char* value) {
        o.Put(key);
        o.Put(sp);
        o.Put('=');
        o.Put(sp);
        o.Put('"');
        o.Put(value);
        o.Put('"');
        o.Put(nl);
    };
    auto ddbNum = [&](const char* key, uint32_t v) {
        char buf[16];
        // ImFormatNumber answers the length, and the terminator is placed there by hand. A 32-bit
        // value has at most 10 digits, well within the buffer.
        buf[ImFormatNumber(v, buf, sizeof(buf), 1, 10, false)] = 0;
        ddb(key, buf);
    };
    if ((r->present & VMDK_HAS_HW_VERSION) || r->hwVersion == 11) ddbNum("ddb.virtualHWVersion", r->hwVersion);
    auto geometry = [&]() {
        if (r->present & VMDK_HAS_CYLINDERS) ddbNum("ddb.geometry.cylinders", r->cylinders);
        if (r->present & VMDK_HAS_HEADS) ddbNum("ddb.geometry.heads", r->heads);
        if (r->present & VMDK_HAS_SECTORS) ddbNum("ddb.geometry.sectors", r->sectors);
    };
    auto adapter = [&]() {
        if (r->present & VMDK_HAS_ADAPTER)
            ddb("ddb.adapterType", r->adapterType >= 1 && r->adapterType <= 4 ? kAdapters[r->adapterType] : "");
    };
    // An embedded descriptor has the adapter before the geometry, any other the reverse. The
    // parser accepts either order.
    if (r->present & VMDK_EMBEDDED) {
        adapter();
        geometry();
    } else {
        geometry();
        adapter();
    }
    if (r->present & VMDK_HAS_TOOLS_VERSION) ddbNum("ddb.toolsVersion", r->toolsVersion);
    if (r->uuidForm == 2) {
        // Sixteen pairs, 15 blanks and the terminator fill the 48 bytes exactly, and 47 characters
        // is the length Record demands when reading.
        char buf[48];
        uint32_t n = 0;
        for (uint32_t i = 0; i < 16; ++i) {
            if (i) buf[n++] = ' ';
            n += ImFormatNumber(r->uuid[i], buf + n, 3, 2, 16, false);
        }
        buf[n] = 0;
        ddb("ddb.uuid", buf);
    } else if (r->uuidForm == 1) {
        for (uint32_t i = 0; i < 4; ++i) {
            if (!(r->uuidPresent & (1u << i))) continue;
            char buf[40];
            buf[ImGuidToString(r->uuids[i], buf)] = 0;
            ddb(kUuidKeys[i], buf);
        }
    }
    if (size) *size = o.size;
    if (o.status != api::OK) return API_ERR(m_log, o.status);
    if (stream) {
        // Reached only when every write succeeded, so a write error is reported rather than
        // covered by the result of the flush.
        const api::status_t st = stream->Flush();
        if (st != api::OK) return API_ERR(m_log, st);
    }
    return api::OK;
}

api::status_t VMDKDescParser::Write(ImFileStream* stream, uint32_t newlines, uint32_t extentCount,
                                    const VmdkDescriptor* record) {
    if (!stream || !record) return API_ERR(m_log, api::ERR_INVALIDARG);
    return Emit(stream, newlines, extentCount, record, nullptr);
}

// A dry run of Emit: without a stream nothing is written and the status cannot change, so it can
// be ignored. A null record gives 0.
uint32_t VMDKDescParser::GetTextSize(uint32_t newlines, uint32_t extentCount, const VmdkDescriptor* record) {
    uint32_t size = 0;
    if (record) (void)Emit(nullptr, newlines, extentCount, record, &size);
    return size;
}

void VMDKDescParser::Dump(const VmdkDescriptor* r) {
    if (!m_log || !r) return;
    auto field = [&](const char* label, uint32_t bit, uint32_t v) {
        if (r->present & bit) m_log->Print(api::LOG_I, 4, "%-30s0x%08x", label, v);
        else m_log->Print(api::LOG_I, 4, "%-30s<not specified>", label);
    };
    field("version:", VMDK_HAS_VERSION, r->version);
    field("CID:", VMDK_HAS_CID, r->cid);
    field("parentCID:", VMDK_HAS_PARENT_CID, r->parentCid);
    if (r->present & VMDK_HAS_CREATE_TYPE)
        m_log->Print(api::LOG_I, 4, "%-30s%s", "createType:", VmdkCreateTypeName(r->createType));
    else m_log->Print(api::LOG_I, 4, "%-30s<not specified>", "createType:");
    if (r->present & VMDK_HAS_ADAPTER)
        m_log->Print(api::LOG_I, 4, "%-30s%s", "ddb.adapterType:",
                     r->adapterType >= 1 && r->adapterType <= 4 ? kAdapters[r->adapterType] : "");
    struct {
        const char* label;
        uint32_t bit;
        uint32_t v;
    } nums[] = {{"ddb.geometry.cylinders:", VMDK_HAS_CYLINDERS, r->cylinders},
                {"ddb.geometry.heads:", VMDK_HAS_HEADS, r->heads},
                {"ddb.geometry.sectors:", VMDK_HAS_SECTORS, r->sectors},
                {"ddb.virtualHWVersion:", VMDK_HAS_HW_VERSION, r->hwVersion},
                {"ddb.toolsVersion:", VMDK_HAS_TOOLS_VERSION, r->toolsVersion}};
    // Unlike the fields above, these are left out of the log altogether when absent.
    for (const auto& n : nums)
        if (r->present & n.bit) m_log->Print(api::LOG_I, 4, "%-30s0x%08x", n.label, n.v);
    char text[40];
    if (r->uuidForm == 2) {
        // This form is logged through ImGuidToString, so it looks different from the spaced hex
        // pairs that Emit writes.
        text[ImGuidToString(r->uuid, text)] = 0;
        m_log->Print(api::LOG_I, 4, "%-30s%s", "ddb.uuid:", text);
    } else if (r->uuidForm == 1) {
        const char* labels[] = {"ddb.uuid.image:", "ddb.uuid.parent:", "ddb.uuid.modification:",
                                "ddb.uuid.parentmodification:"};
        for (uint32_t i = 0; i < 4; ++i) {
            if (!(r->uuidPresent & (1u << i))) continue;
            text[ImGuidToString(r->uuids[i], text)] = 0;
            m_log->Print(api::LOG_I, 4, "%-30s%s", labels[i], text);
        }
    }
    // At most one of the two lines is logged; the header bit is tested first and hides the
    // unquoted-name bit.
    if (r->present & VMDK_DDB_HEADER) m_log->Print(api::LOG_I, 4, "Disk looks like created by Acronis!");
    else if (r->present & VMDK_UNQUOTED_NAME)
        m_log->Print(api::LOG_I, 4, "Disk looks like created by previous DIRADURU version!");
}

void VMDKDescParser::DumpExtent(const VmdkExtentEntry* e) {
    if (!m_log || !e) return;
    m_log->Print(api::LOG_I, 4, "%-30s%s", "Access:", e->access <= 2 ? kAccess[e->access] : "");
    m_log->Print(api::LOG_I, 4, "%-30s0x%016llx", "Size:", static_cast<unsigned long long>(e->size));
    m_log->Print(api::LOG_I, 4, "%-30s%s", "Type:", VmdkExtentTypeName(e->type));
    if (e->type == VMDK_EXT_FLAT) {
        char buf[24] = "";
        if (e->offset) buf[ImFormatNumber(e->offset, buf, sizeof(buf), 1, 10, false)] = 0;
        m_log->Print(api::LOG_I, 4, "%-30s%s", "Offset:", buf);
    }
}

} // namespace diraduru
