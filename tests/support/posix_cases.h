// Reader of the AT&T POSIX regex case files (the data that the testregex
// harness reads): the extended-syntax cases as dialect patterns with their
// subject texts. Shared by the tests that compare the system engine with the
// C library and with the reference loop.
#ifndef RX_TESTS_POSIX_CASES_H
#define RX_TESTS_POSIX_CASES_H

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace posix_cases {

struct DatCase {
    std::string file;
    int line;
    std::string pattern;  // dialect pattern (flag letters turned into a leading group)
    std::string subject;
    std::string ere;           // the file's pattern as it stands (C escapes expanded), no flag group
    std::string inline_flags;  // the flag letters of that group ("i", "m", "im" or empty)
};

inline std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find('\t', i);
        if (j == std::string::npos) j = line.size();
        fields.push_back(line.substr(i, j - i));
        while (j < line.size() && line[j] == '\t') ++j;
        i = j;
    }
    return fields;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The files' '$' flag: C escapes in pattern and subject.
inline std::string expand_c_escapes(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'e': out += '\033'; break;
            case 'x': {
                int v = 0, n = 0;
                while (n < 2 && i + 1 < s.size() && hex_value(s[i + 1]) >= 0) v = v * 16 + hex_value(s[++i]), ++n;
                out += static_cast<char>(v);
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    int v = c - '0', n = 1;
                    while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') v = v * 8 + (s[++i] - '0'), ++n;
                    out += static_cast<char>(v);
                } else {
                    out += '\\';
                    out += c;
                }
        }
    }
    return out;
}

// Reads every extended-syntax case of one file. Cases with execution flags
// the dialect cannot express (REG_NOTBOL and the like) or a NUL in their
// texts are left out.
inline void read_cases(const std::string &dir, const std::string &name, std::vector<DatCase> &cases) {
    std::ifstream in(dir + "/" + name);
    std::string line, previous_pattern;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::vector<std::string> f = split_tabs(line);
        if (f.size() < 3 || f[0].empty()) continue;
        std::string flags = f[0];
        if (flags[0] == ':') {  // a label in front of the flags
            size_t end = flags.find(':', 1);
            flags = end == std::string::npos ? "" : flags.substr(end + 1);
        }
        while (!flags.empty() && std::strchr("{?|;", flags[0]) != nullptr) flags.erase(0, 1);
        if (flags.find('E') == std::string::npos) continue;
        std::string pattern = f[1] == "SAME" ? previous_pattern : f[1] == "NULL" ? "" : f[1];
        previous_pattern = pattern;
        std::string subject = f[2] == "NULL" ? "" : f[2];
        std::string inline_flags;
        bool supported = true;
        for (char c : flags) {
            if (c == 'i') inline_flags += 'i';
            else if (c == 'n') inline_flags += 'm';
            else if (c >= 'a' && c <= 'z') supported = false;
        }
        if (flags.find('$') != std::string::npos) {
            pattern = expand_c_escapes(pattern);
            subject = expand_c_escapes(subject);
        }
        if (!supported || pattern.find('\0') != std::string::npos || subject.find('\0') != std::string::npos)
            continue;
        const std::string ere = pattern;
        if (!inline_flags.empty()) pattern = "(?" + inline_flags + ")" + pattern;
        cases.push_back({name, number, pattern, subject, ere, inline_flags});
    }
}

// The files of the set (tests/data/posix/README.md). Named rather than
// found, so that a file gone missing is noticed.
inline const std::vector<std::string> &case_file_names() {
    static const std::vector<std::string> names = {"basic.dat",     "categorize.dat", "forcedassoc.dat",
                                                   "leftassoc.dat", "nullsubexpr.dat", "repetition.dat",
                                                   "rightassoc.dat"};
    return names;
}

// Every case of every file of the set; the names of the files that cannot
// be read go to missing.
inline std::vector<DatCase> load_all_cases(const std::string &dir, std::vector<std::string> *missing) {
    std::vector<DatCase> cases;
    for (const auto &n : case_file_names()) {
        if (!std::ifstream(dir + "/" + n)) {
            missing->push_back(n);
            continue;
        }
        read_cases(dir, n, cases);
    }
    return cases;
}

}  // namespace posix_cases

#endif  // RX_TESTS_POSIX_CASES_H
