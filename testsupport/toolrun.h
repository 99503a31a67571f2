// Running outside tools without a shell in between. Tests run thousands of
// checker commands; a shell per command (and a hashing process per pipe)
// costs more CPU than the checkers themselves. RunLine runs a plain command
// line itself, exactly as sh would, and hands anything else to sh.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

enum class Stderr { Inherit, Null, Merge };

// Takes a tool's output in place of a filter process (e.g. md5sum) and gives
// the filter's output at the end.
struct Filter {
    virtual ~Filter() = default;
    virtual void Write(const char* data, size_t size) = 0;
    virtual std::string Finish() = 0;
};
// The filter standing in for the named program, or null.
using FilterFor = std::unique_ptr<Filter> (*)(const std::string& program);

// The exit status as popen's callers read it: the code, or -1 for a signal.
inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

constexpr int kNotStarted = -2;

// Runs argv with stdout read into out (or fed to filter), stderr as asked;
// returns the exit status as ExitCode gives it, or kNotStarted.
inline int Spawn(const std::vector<std::string>& argv, Stderr err, std::string* out, Filter* filter) {
    int fds[2];
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return kNotStarted;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (err == Stderr::Merge) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (err == Stderr::Null) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return kNotStarted;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fds[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (filter) filter->Write(buf.data(), static_cast<size_t>(n));
        else if (out) out->append(buf.data(), static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return ExitCode(status);
}

// A command line that sh would run as one program: words of plain characters
// and single-quoted or backslash-escaped text, stderr redirections ("2>&1",
// "2>/dev/null", the last one holds) and at most one pipe into a lone
// program (a Filter may stand in for it). Anything else (variables, globs, other redirections,
// shell builtins, lists) is not plain.
struct PlainLine {
    std::vector<std::string> argv;
    Stderr err = Stderr::Inherit;
    std::string filter;  // the program after the pipe, empty for none
};

inline bool ParsePlain(const std::string& line, PlainLine* out) {
    static const std::set<std::string> builtins = {
        "echo", "printf", "cd", "test", "[", "true", "false", "command", "exit", "export", "set", "unset", "read",
        "eval", "exec", "type", "kill", "pwd", "umask", "alias", "ulimit", "trap", "wait", "shift", "times", "getopts",
        "hash", "local", "return", "break", "continue", ".", ":", "fc", "jobs", "fg", "bg", "readonly", "unalias",
        "if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "{", "}", "!"};
    std::vector<std::vector<std::string>> segments(1);
    std::vector<Stderr> errs(1, Stderr::Inherit);
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '|') {
            if (segments.back().empty() || segments.size() == 2) return false;
            segments.emplace_back();
            errs.push_back(Stderr::Inherit);
            ++i;
            continue;
        }
        bool redirect = false;
        for (const std::string r : {"2>&1", "2>/dev/null"}) {
            const size_t end = i + r.size();
            if (line.compare(i, r.size(), r) != 0 || (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '|'))
                continue;
            errs.back() = r == "2>&1" ? Stderr::Merge : Stderr::Null;
            i = end;
            redirect = true;
        }
        if (redirect) continue;
        // One word up to the next blank or pipe.
        std::string word;
        bool quoted = false;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '|') {
            const char d = line[i];
            if (d == '\'') {
                const size_t end = line.find('\'', i + 1);
                if (end == std::string::npos) return false;
                word.append(line, i + 1, end - i - 1);
                quoted = true;
                i = end + 1;
            } else if (d == '\\') {
                if (i + 1 >= line.size() || line[i + 1] == '\n') return false;
                word += line[i + 1];
                quoted = true;
                i += 2;
            } else if (std::isalnum(static_cast<unsigned char>(d)) || (d && std::strchr("_./:=,+@%-", d))) {
                word += d;
                ++i;
            } else {
                return false;
            }
        }
        // An assignment or a builtin (quoted too) as the program is not plain.
        if (segments.back().empty() && ((!quoted && word.find('=') != std::string::npos) || builtins.count(word)))
            return false;
        segments.back().push_back(word);
    }
    if (segments.back().empty()) return false;
    if (segments.size() == 2 && segments[1].size() != 1) return false;
    out->argv = segments[0];
    out->err = errs[0];
    out->filter = segments.size() == 2 ? segments[1][0] : std::string();
    return true;
}

// Runs a command line as `sh -c` would, returning the exit status (-1 for a
// signal) and the standard output. A plain line runs without a shell; a pipe
// into a program that filters stands in for runs in-process (the pipeline's
// status is then the filter's: 0).
inline int RunLine(const std::string& line, std::string* output = nullptr, FilterFor filters = nullptr) {
    PlainLine plain;
    std::string out;
    if (ParsePlain(line, &plain)) {
        std::unique_ptr<Filter> filter;
        if (!plain.filter.empty() && filters) filter = filters(plain.filter);
        if (plain.filter.empty() || filter) {
            const int code = Spawn(plain.argv, plain.err, &out, filter.get());
            if (code != kNotStarted) {
                if (filter) out = filter->Finish();
                if (output) *output = out;
                return filter ? 0 : code;
            }
            // Not startable (e.g. not installed): let sh answer as it always did.
            out.clear();
        }
    }
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (output) *output = out;
    return ExitCode(status);
}

// Whether a program is on PATH, as `command -v` finds it.
inline bool OnPath(const std::string& name) {
    if (name.empty()) return false;
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        const std::string file = dir + "/" + name;
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

} // namespace testsupport
