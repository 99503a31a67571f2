#include <cctype>
#include "platform/Security.h"

namespace platform::security {

namespace {

struct Lexer {
    const std::string& s;
    size_t at = 0;
    void skip() {
        while (at < s.size() && isspace(static_cast<unsigned char>(s[at]))) ++at;
    }
    bool word(const char* w) {
        skip();
        size_t n = std::char_traits<char>::length(w);
        if (s.compare(at, n, w) != 0) return false;
        at += n;
        return true;
    }
    bool quoted(std::string& out) {
        skip();
        if (at >= s.size() || s[at] != '"') return false;
        out.clear();
        for (++at; at < s.size(); ++at) {
            char c = s[at];
            if (c == '"') {
                ++at;
                return true;
            }
            if (c == '\\') {
                if (++at >= s.size()) return false;
                c = s[at];
            }
            out += c;
        }
        return false;
    }
    bool end() {
        skip();
        return at == s.size();
    }
};

} // namespace

bool parseRequirement(const std::string& text, Requirement& r) {
    r = Requirement{};
    Lexer lx{text};
    bool any = false;
    do {
        if (lx.word("anchor apple generic") || lx.word("anchor trusted")) {
            r.anchored = true;
        } else if (lx.word("identifier")) {
            if (r.hasIdentifier || !lx.quoted(r.identifier)) return false;
            r.hasIdentifier = true;
        } else if (lx.word("certificate leaf [subject.OU]")) {
            if (r.hasTeam || !lx.word("=") || !lx.quoted(r.team)) return false;
            r.hasTeam = true;
        } else {
            return false;
        }
        any = true;
        if (lx.end()) return any;
    } while (lx.word("and"));
    return false;
}

} // namespace platform::security
