// Generation and inference: rx_generate on the raw input as its
// examples_json, and rx_infer_pattern on the input cut at its NUL bytes.
//
// Input: any bytes. The text up to the first NUL is the examples document;
// every NUL-separated piece (the first included) is one example for
// inference.
//
// Checked, for rx_generate: its verdict and message are those that the
// documented rules give for what a JSON library reads from the same text; a
// document is well-formed, has exactly "pattern" and "verbose", and holds
// what rx_infer_pattern gives for the same examples; that pattern compiles
// with the system engine and matches every example in full (or the engine's
// guards refuse it as too costly, and generation says so in its words).
// For rx_infer_pattern: an anchored pattern that the backtracking parser
// accepts and that matches every example in full with the system engine
// (unless its guards refuse it as too costly); the same pattern for the
// examples in reverse order; the verbose layout of the documented rules; and
// rx_generate of the same examples written as JSON gives the same document.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "rx_match_posix_internal.h"

namespace {

constexpr size_t kMaxExamples = 64;
constexpr size_t kMaxExampleBytes = 4096;

struct Inferred {
    int rc;
    std::string pattern, verbose, error;
};

Inferred infer(const std::vector<std::string> &examples) {
    std::vector<const char *> ptrs;
    for (const auto &e : examples) ptrs.push_back(e.c_str());
    char *p = reinterpret_cast<char *>(1), *v = reinterpret_cast<char *>(1);
    rx_set_error("untouched");
    Inferred out;
    out.rc = rx_infer_pattern(ptrs.data(), int(ptrs.size()), &p, &v);
    out.error = fz::last_error();
    if (out.rc == 0) {
        out.pattern = p;
        out.verbose = v;
        rx_buf_free(p);
        rx_buf_free(v);
    } else {
        FZ_CHECK(p == reinterpret_cast<char *>(1) && v == reinterpret_cast<char *>(1), "outputs written on failure");
    }
    return out;
}

// The layout rules, with a backslash and the byte after it kept together.
std::string layout(const std::string &pattern) {
    std::string out = "(?x)\n";
    int depth = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            out += c;
            if (i + 1 < pattern.size()) out += pattern[++i];
        } else if (c == '(') {
            ++depth, out += c;
        } else if (c == ')') {
            if (depth > 0) --depth;
            out += c;
        } else if (c == '^') {
            out += "^\n  ";
        } else if (c == '$') {
            out += depth == 0 ? "\n$" : "$";
        } else if (c == '|') {
            out += depth <= 1 ? "\n  |\n  " : "|";
        } else {
            out += c;
        }
    }
    return out;
}

// The pattern compiled once and searched on every example: each is matched
// from its first byte to its last. The engine's guards may refuse what
// inference makes of long examples (a count like 'z{209,2602}' is too costly
// for it to search); that is the only refusal allowed, and its message is
// returned. Syntax the engine rejects would be a fault of inference.
std::string check_matches_in_full(const std::string &pattern, const std::vector<std::string> &examples) {
    rx::EnginePattern *raw = nullptr;
    char msg[256];
    if (rx::engine_compile(pattern.c_str(), &raw, msg, sizeof msg) != rx::Verdict::ok) {
        FZ_CHECK(std::strstr(msg, "for the system engine") != nullptr,
                 "system engine refuses inferred '%s': %s", fz::shown(pattern, 200).c_str(), msg);
        return msg;
    }
    rx::EnginePatternPtr compiled(raw);
    for (const auto &e : examples) {
        const size_t n = std::strlen(e.c_str());
        size_t s = 1, end = 0;
        FZ_CHECK(rx::engine_search(compiled.get(), e.c_str(), n, 0, &s, &end, nullptr) == 1 && s == 0 && end == n,
                 "'%s' does not match example '%s' in full (%zu..%zu)", fz::shown(pattern, 200).c_str(),
                 fz::shown(e).c_str(), s, end);
    }
    return "";
}

// The message of a generation whose pattern the engine refused, as the
// error slot holds it.
std::string rejected(const std::string &why, const std::string &pattern) {
    char slot[RX_ERROR_SLOT_SIZE];
    std::snprintf(slot, sizeof slot, "synthesized pattern rejected by matcher: %s (pat=%s)", why.c_str(),
                  pattern.c_str());
    return slot;
}

void check_inference(const std::vector<std::string> &examples) {
    const Inferred got = infer(examples);
    FZ_CHECK(got.rc == 0, "inference failed: %s", got.error.c_str());
    FZ_CHECK(got.error == "untouched", "success wrote the error slot: %s", got.error.c_str());
    const std::string &p = got.pattern;
    FZ_CHECK(p.size() >= 2 && p.front() == '^' && p.back() == '$', "not anchored: %s", fz::shown(p).c_str());
    FZ_CHECK(got.verbose == layout(p), "layout of '%s'", fz::shown(p).c_str());
    char msg[256];
    FZ_CHECK(rx_nfa_compile_ok(p.c_str(), msg, sizeof msg) == 0, "backtracking parser refuses '%s': %s",
             fz::shown(p).c_str(), msg);
    const std::string refused = check_matches_in_full(p, examples);

    std::vector<std::string> reversed(examples.rbegin(), examples.rend());
    const Inferred again = infer(reversed);
    FZ_CHECK(again.rc == 0 && again.pattern == p, "input order changes the pattern: '%s' and '%s'",
             fz::shown(p).c_str(), fz::shown(again.pattern).c_str());

    // The same examples through rx_generate, where they fit its limits.
    if (examples.size() > kMaxExamples) return;
    nlohmann::json array = nlohmann::json::array();
    for (const auto &e : examples) {
        if (e.size() > kMaxExampleBytes || !fz::is_valid_utf8(e)) return;
        array.push_back(e);
    }
    const std::string json = array.dump();
    const char *doc = rx_generate(json.c_str());
    if (!refused.empty()) {
        FZ_CHECK(doc == nullptr && fz::last_error() == rejected(refused, p), "generation of a refused pattern: %s",
                 rx_last_error());
        return;
    }
    FZ_CHECK(doc != nullptr, "generation of %s failed: %s", fz::shown(json, 200).c_str(), rx_last_error());
    FZ_CHECK(doc == "{\"pattern\":" + fz::quote(p) + ",\"verbose\":" + fz::quote(got.verbose) + "}",
             "generated %s", fz::shown(doc, 300).c_str());
}

// What the documented rules make of a text, read with a JSON library:
// empty when generation must go on to inference, else the refusal message.
std::string expected_refusal(const std::string &text, std::vector<std::string> *examples) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return "invalid JSON";
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false, false);
    if (doc.is_discarded()) return "invalid JSON";
    if (!doc.is_array()) return "examples_json must be a JSON array of strings";
    if (doc.empty()) return "empty examples array";
    if (doc.size() > kMaxExamples) return "too many examples (max 64)";
    for (size_t k = 0; k < doc.size(); ++k) {
        if (!doc[k].is_string()) return "example " + std::to_string(k) + " is not a string";
        const std::string &s = doc[k].get_ref<const std::string &>();
        if (s.size() > kMaxExampleBytes) return "example " + std::to_string(k) + " exceeds 4096 bytes";
        examples->push_back(s.substr(0, s.find('\0')));  // an escaped NUL ends the example
    }
    return "";
}

void check_generation(const std::string &text) {
    const fz::HeapBytes json(text, true);
    const char *before = rx_tls_put_json("[\"earlier\"]", 11);
    const char *doc = rx_generate(json.get());
    const std::string err = fz::last_error();
    std::vector<std::string> examples;
    const std::string refusal = expected_refusal(text, &examples);
    if (!refusal.empty()) {
        FZ_CHECK(doc == nullptr && err == refusal, "'%s' where '%s' was due", err.c_str(), refusal.c_str());
        FZ_CHECK(std::strcmp(before, "[\"earlier\"]") == 0, "a refusal overwrote the previous result");
        return;
    }
    const Inferred want = infer(examples);
    FZ_CHECK(want.rc == 0, "inference failed: %s", want.error.c_str());
    if (doc == nullptr) {
        const std::string refused = check_matches_in_full(want.pattern, examples);
        FZ_CHECK(!refused.empty() && err == rejected(refused, want.pattern), "generation refused %s: %s",
                 fz::shown(text, 200).c_str(), err.c_str());
        FZ_CHECK(std::strcmp(before, "[\"earlier\"]") == 0, "a refusal overwrote the previous result");
        return;
    }
    FZ_CHECK(err.empty(), "success left '%s'", err.c_str());
    const std::string document = doc;
    FZ_CHECK(document == "{\"pattern\":" + fz::quote(want.pattern) + ",\"verbose\":" + fz::quote(want.verbose) + "}",
             "generated %s", fz::shown(document, 300).c_str());
    const fz::ojson d = fz::read_document(document);
    FZ_CHECK(d.size() == 2 && d.begin().key() == "pattern" && std::next(d.begin()).key() == "verbose",
             "members of %s", fz::shown(document, 200).c_str());
    FZ_CHECK(fz::member(d, "pattern").get<std::string>() == fz::latin1_to_utf8(want.pattern), "pattern read back");
    FZ_CHECK(check_matches_in_full(want.pattern, examples).empty(), "generated a pattern the engine refuses");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto pieces = fz::split_at_nul(data, size, size + 1);
    check_generation(pieces[0]);
    check_inference(pieces);
    return 0;
}
