// The shared library exports exactly the rx_ functions, nothing else.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs nm on the built shared library and compares the set of names it defines for dynamic linking
// with a fixed list. The comparison fails both on a name that is exported but not listed and on
// one listed but not exported, so adding or removing an export means editing the list. If nm
// cannot be started the set stays empty, which the test reports separately.
std::set<std::string> defined_dynamic_symbols(const std::string &library) {
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only '" + library + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char type = 0;
        char name[900];
        // The skipped address is not counted, so 2 means both type and name were read. The type is
        // not compared, so exported data counts like a function.
        if (std::sscanf(line, "%*s %c %899s", &type, name) == 2) names.insert(name);
    }
    pclose(p);
    return names;
}

TEST(Exports, ExactlyTheRxFunctions) {
    const std::set<std::string> expected = {
        "rx_set_error",   "rx_clear_error",  "rx_last_error",          "rx_tls_put_json",
        "rx_tls_printf_json", "rx_buf_putc", "rx_buf_puts",            "rx_buf_printf",
        "rx_buf_free",    "rx_parse_leading_flags", "rx_escape_literal",
        "rx_engine_compile_ok", "rx_engine_find_caps", "rx_engine_last_error",
        "rx_nfa_compile_ok", "rx_nfa_find", "rx_nfa_find_caps", "rx_nfa_find_caps_budget",
        "rx_validate_pattern", "rx_validate",
        "rx_match_all_caps", "rx_match_all", "rx_replace_all", "rx_test", "rx_replace_preview",
        "rx_infer_pattern", "rx_generate",
        "rx_substitute", "rx_substitute_all", "rx_substitute_opt", "rx_check", "rx_explain",
        "rx_test_opt", "rx_replace_preview_opt", "rx_match_all_caps_opt",
        "rx_compile", "rx_regex_free", "rx_regex_group_count", "rx_regex_reports_group", "rx_regex_group_captures", "rx_regex_flags",
        "rx_regex_matcher", "rx_iter_new", "rx_iter_next", "rx_iter_free", "rx_regex_test_json",
        "rx_regex_substitute", "rx_regex_check_json", "rx_engine_translate",
    };
    std::set<std::string> got = defined_dynamic_symbols(RX_SHARED_LIBRARY);
    // Stops here, since comparing an empty set would only list each expected name as missing.
    ASSERT_FALSE(got.empty()) << "could not read the symbol table of " << RX_SHARED_LIBRARY;
    EXPECT_EQ(got, expected);
}

}  // namespace
