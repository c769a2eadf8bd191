// Differential test of the system-engine search against the C library itself,
// over the AT&T POSIX regex case files: for every extended-syntax case, what
// rx_engine_find_caps reports must be exactly what regcomp/regexec report on
// the translated pattern (whatever the file expects: the test checks how we
// wrap the engine, not the engine), or a refusal by the engine guards.
#include <regex.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "posix_cases.h"
#include "rx_match_posix_internal.h"

namespace {

using posix_cases::DatCase;
using posix_cases::load_all_cases;

// What the C library makes of the translated pattern, searched from offset
// (the byte at offset being the beginning of the text).
struct EngineAnswer {
    int rc;  // 1 match, 0 none, -1 compile refused
    size_t start = 0, end = 0;
    rx_caps caps;
};

int compile_flags_of(int inline_flags) {
    int f = REG_EXTENDED;
    if (inline_flags & RX_FLAG_ICASE) f |= REG_ICASE;
    if (inline_flags & RX_FLAG_MULTILINE) f |= REG_NEWLINE;
    return f;
}

EngineAnswer ask_the_c_library(const char *ere, const int *group_map, int inline_flags,
                               const std::string &text, size_t offset, size_t nmatch_wanted) {
    EngineAnswer a;
    std::memset(&a.caps, 0, sizeof a.caps);
    regex_t re;
    if (regcomp(&re, ere, compile_flags_of(inline_flags)) != 0) {
        a.rc = -1;
        return a;
    }
    size_t nmatch = std::min<size_t>(re.re_nsub + 1, 65);
    if (nmatch_wanted != 0) nmatch = std::min(nmatch, nmatch_wanted);
    std::vector<regmatch_t> m(nmatch);
    int rc = regexec(&re, text.c_str() + offset, nmatch, m.data(), 0);
    a.rc = rc == 0 ? 1 : 0;
    if (rc == 0) {
        a.start = offset + static_cast<size_t>(m[0].rm_so);
        a.end = offset + static_cast<size_t>(m[0].rm_eo);
        for (size_t k = 1; k < nmatch; ++k) {
            int g = group_map[k];
            if (g < 1 || g > 16 || m[k].rm_so < 0) continue;
            a.caps.start[g] = offset + static_cast<size_t>(m[k].rm_so);
            a.caps.end[g] = offset + static_cast<size_t>(m[k].rm_eo);
            a.caps.set[g] = 1;
        }
    }
    regfree(&re);
    return a;
}

class PosixCaseFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::string(RX_TESTDATA_DIR) + "/posix";
        std::vector<std::string> missing;
        cases_ = load_all_cases(dir_, &missing);
        ASSERT_TRUE(missing.empty()) << "POSIX case files missing under " << dir_ << ": " << missing.front();
        ASSERT_FALSE(cases_.empty());
    }
    std::string dir_;
    std::vector<DatCase> cases_;
};

TEST_F(PosixCaseFiles, SearchAgreesWithTheCLibrary) {
    int run = 0, agreed = 0, refused = 0, engine_rejected = 0;
    for (const auto &c : cases_) {
        char *ere_raw = nullptr;
        int map[65] = {0};
        int inline_flags = 0;
        ASSERT_EQ(rx::expand_shorthands(c.pattern.c_str(), &ere_raw, map, &inline_flags), 0);
        rx::CText ere(ere_raw);
        const bool guarded = rx::check_engine_limits(ere.get(), inline_flags).verdict != rx::Verdict::ok;
        for (size_t offset : {size_t{0}, size_t{1}}) {
            if (offset > c.subject.size()) continue;
            ++run;
            rx_caps caps;
            size_t s = 0, e = 0;
            int rc = rx_engine_find_caps(c.pattern.c_str(), c.subject.c_str(), c.subject.size(), offset,
                                         &s, &e, &caps);
            const std::string where = c.file + ":" + std::to_string(c.line) + " '" + c.pattern + "' on '" +
                                      c.subject + "' from " + std::to_string(offset);
            if (guarded) {
                ++refused;
                if (std::getenv("RX_SHOW_REFUSED")) std::printf("refused: %s\n", where.c_str());
                EXPECT_EQ(rc, -1) << where;
                continue;
            }
            EngineAnswer want = ask_the_c_library(ere.get(), map, inline_flags, c.subject, offset, 0);
            if (want.rc == -1) ++engine_rejected;
            bool same = rc == want.rc && std::memcmp(&caps, &want.caps, sizeof caps) == 0 &&
                        (rc != 1 || (s == want.start && e == want.end));
            EXPECT_TRUE(same) << where << ": got " << rc << " (" << s << "," << e << "), the C library "
                              << want.rc << " (" << want.start << "," << want.end << ")";
            agreed += same ? 1 : 0;
        }
    }
    std::printf("[ POSIX    ] %d searches over %zu extended-syntax cases: %d agreed with the C library "
                "(%d of them compile errors), %d refused by the engine guards\n",
                run, cases_.size(), agreed, engine_rejected, refused);
}

// A search that wants no groups asks the engine for the whole match only;
// that must be the same whole match as when every entry is asked for.
TEST_F(PosixCaseFiles, OneMatchEntryGivesTheSameWholeMatch) {
    int compared = 0;
    for (const auto &c : cases_) {
        char *ere_raw = nullptr;
        int map[65] = {0};
        int inline_flags = 0;
        ASSERT_EQ(rx::expand_shorthands(c.pattern.c_str(), &ere_raw, map, &inline_flags), 0);
        rx::CText ere(ere_raw);
        if (rx::check_engine_limits(ere.get(), inline_flags).verdict != rx::Verdict::ok) continue;
        EngineAnswer all = ask_the_c_library(ere.get(), map, inline_flags, c.subject, 0, 0);
        EngineAnswer one = ask_the_c_library(ere.get(), map, inline_flags, c.subject, 0, 1);
        if (all.rc == -1) continue;
        ++compared;
        EXPECT_EQ(one.rc, all.rc) << c.file << ":" << c.line << " " << c.pattern;
        if (one.rc == 1 && all.rc == 1) {
            EXPECT_EQ(one.start, all.start) << c.file << ":" << c.line << " " << c.pattern;
            EXPECT_EQ(one.end, all.end) << c.file << ":" << c.line << " " << c.pattern;
        }
        // The library's own search without a capture set asks for the whole match alone too.
        size_t s = 0, e = 0;
        int rc = rx_engine_find_caps(c.pattern.c_str(), c.subject.c_str(), c.subject.size(), 0, &s, &e,
                                     nullptr);
        EXPECT_EQ(rc, all.rc) << c.file << ":" << c.line << " " << c.pattern;
        if (rc == 1 && all.rc == 1) {
            EXPECT_TRUE(s == all.start && e == all.end) << c.pattern;
        }
    }
    std::printf("[ POSIX    ] %d compiled cases: whole match with 1 entry compared with all entries\n", compared);
}

}  // namespace
