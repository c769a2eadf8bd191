// Compiled patterns: rx_compile on both matchers, the iterators, and the
// documents written into the caller's blocks.
//
// Input: one byte of options (bit 0 the icase flag, 1 multiline, 2 dotall),
// then pattern, text and template separated by NUL bytes.
//
// Checked: rx_compile accepts exactly what each matcher's compile check
// accepts; the system engine's iterator lists rx_test's document byte for
// byte, and rx_regex_test_json, rx_regex_substitute and rx_regex_check_json
// write the plain queries' documents (or fail where they fail, with their
// message); the backtracking iterator lists what successive
// rx_nfa_find_caps searches list; flags given as options read as the same
// flags written in the pattern's leading group; and no call writes the
// process-wide error slot.
#include <cstdint>
#include <cstring>
#include <string>

#include "compiled_listing.h"
#include "fuzz_common.h"

namespace {

constexpr char kSentinel[] = "sentinel before the compiled calls";

std::string doc_or_error(int rc, char *doc, size_t n, const rx_error &err) {
    std::string v = rc == 0 ? std::string(doc, n) : "error: " + std::string(err.message);
    rx_buf_free(doc);
    return v;
}

std::string plain_or_error(const char *doc) { return doc != nullptr ? std::string(doc) : "error: " + fz::last_error(); }

// The plain queries prefix a compile refusal with these words; the
// compiled pattern has been refused before any document.
void engine_documents(const rx_regex *re, const std::string &pattern, const std::string &text,
                      const std::string &templ) {
    const std::string test = plain_or_error(rx_test(pattern.c_str(), text.c_str()));
    const std::string sub = plain_or_error(rx_substitute(pattern.c_str(), text.c_str(), templ.c_str()));
    const std::string check = plain_or_error(rx_check(pattern.c_str()));
    rx_set_error("%s", kSentinel);
    const fz::HeapBytes bare(text, false);  // the iterator reads no byte past len
    int code = 0;
    const std::string listed = compiled::iterator_document(re, text.c_str(), text.size(), &code);
    FZ_CHECK(code == RX_OK ? listed == test : test.rfind("error: ", 0) == 0, "iterator %s, rx_test %s",
             fz::shown(listed).c_str(), fz::shown(test).c_str());
    rx_error err;
    char *doc = nullptr;
    size_t n = 0;
    int rc = rx_regex_test_json(re, bare.get(), bare.size(), nullptr, &doc, &n, &err);
    FZ_CHECK(doc_or_error(rc, doc, n, err) == test, "rx_regex_test_json differs from rx_test");
    rc = rx_regex_substitute(re, bare.get(), bare.size(), templ.c_str(), nullptr, &doc, &n, &err);
    FZ_CHECK(doc_or_error(rc, doc, n, err) == sub, "rx_regex_substitute differs from rx_substitute: %s",
             fz::shown(sub).c_str());
    rc = rx_regex_check_json(re, &doc, &n, &err);
    FZ_CHECK(doc_or_error(rc, doc, n, err) == check, "rx_regex_check_json differs from rx_check");
    FZ_CHECK(fz::last_error() == kSentinel, "the error slot was written: %s", fz::last_error().c_str());
}

// Flags given as options are the pattern's own leading group.
void flags_as_written(const std::string &pattern, unsigned flags, unsigned matcher, const std::string &text) {
    rx_error err;
    rx_regex *given = rx_compile(pattern.data(), pattern.size(), matcher | flags, &err);
    int had = 0;
    const size_t flag_group_len = size_t(rx_parse_leading_flags(pattern.c_str(), &had));
    const unsigned all = unsigned(had) | flags;
    std::string written = "(?";
    if (all & RX_FLAG_ICASE) written += 'i';
    if (all & RX_FLAG_MULTILINE) written += 'm';
    if (all & RX_FLAG_DOTALL) written += 's';
    written += ")" + pattern.substr(flag_group_len);
    rx_regex *spelled = rx_compile(written.data(), written.size(), matcher, &err);
    FZ_CHECK((given == nullptr) == (spelled == nullptr), "flags as options and as written compile differently");
    if (given != nullptr && matcher == RX_COMPILE_ENGINE) {
        int a = 0, b = 0;
        const std::string x = compiled::iterator_document(given, text.c_str(), text.size(), &a);
        const std::string y = compiled::iterator_document(spelled, text.c_str(), text.size(), &b);
        FZ_CHECK(a == b && x == y, "flags as options and as written list differently");
    }
    rx_regex_free(given);
    rx_regex_free(spelled);
}

}  // namespace

// The groups that capture, read once by the compile, agree with the groups
// a match can report, read from the engine's own translation.
void groups_agree(const rx_regex *re) {
    const size_t count = rx_regex_group_count(re);
    for (size_t g = 1; g <= count && g <= 16; ++g)
        FZ_CHECK(rx_regex_group_captures(re, g) == rx_regex_reports_group(re, g),
                 "group %zu: captures and reported disagree", g);
    FZ_CHECK(rx_regex_group_captures(re, count + 1) == 0, "a group past the count captures");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0] & 7u;
    auto parts = fz::split_at_nul(data + 1, size - 1, 3);
    parts.resize(3);
    const std::string &pattern = parts[0], &text = parts[1], &templ = parts[2];
    if (fz::has_nul(text) || fz::has_nul(templ)) return 0;

    rx_error err;
    rx_regex *re = rx_compile(pattern.data(), pattern.size(), RX_COMPILE_ENGINE, &err);
    const bool engine_ok = rx_engine_compile_ok(pattern.c_str(), nullptr, 0) == 0;
    FZ_CHECK((re != nullptr) == engine_ok, "rx_compile and the engine's check disagree: %s", err.message);
    if (re != nullptr) engine_documents(re, pattern, text, templ);
    if (re != nullptr) groups_agree(re);
    rx_regex_free(re);
    re = rx_compile(pattern.data(), pattern.size(), RX_COMPILE_BACKTRACKING, &err);
    if (re != nullptr) groups_agree(re);
    rx_regex_free(re);

    const std::string host = compiled::compare_with_host(pattern.c_str(), text.c_str(), text.size());
    FZ_CHECK(host.empty(), "backtracking iterator: %s", host.c_str());
    if (flags != 0) {
        flags_as_written(pattern, flags, RX_COMPILE_ENGINE, text);
        flags_as_written(pattern, flags, RX_COMPILE_BACKTRACKING, text);
    }
    return 0;
}
