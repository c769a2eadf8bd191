// The workbench queries: rx_substitute (and rx_substitute_all), rx_check,
// rx_explain, and the stoppable variants of rx_test, rx_replace_preview and
// rx_substitute.
//
// Input: pattern, text and template, separated by NUL bytes (missing pieces
// are empty).
//
// Checked: every document is well-formed JSON. rx_check gives exactly the
// verdicts and messages of both compile checks, offsets inside the pattern
// and warnings in pattern order inside it; rx_explain refuses exactly what
// the backtracking parser refuses, with rx_check's message and offset, and
// otherwise gives a tree whose spans nest inside the pattern. A template
// without '$' substitutes as rx_replace_preview replaces, "$0" gives the
// text back, both forms of substitution agree, and the stoppable queries
// without a stop give the plain queries' documents, also on a text that is
// not NUL-terminated.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

constexpr size_t kCheckSize = 256;

std::string copy_or_error(const char *doc) {
    return doc != nullptr ? std::string(doc) : "error: " + fz::last_error();
}

// Spans of a node inside [lo, hi], and of its children inside its own.
void check_tree(const fz::ojson &node, uint64_t lo, uint64_t hi, int depth) {
    FZ_CHECK(depth < 2000, "tree deeper than the nesting allows");
    const uint64_t s = fz::member(node, "start").get<uint64_t>(), e = fz::member(node, "end").get<uint64_t>();
    FZ_CHECK(lo <= s && s <= e && e <= hi, "node at %llu..%llu outside %llu..%llu", (unsigned long long)s,
             (unsigned long long)e, (unsigned long long)lo, (unsigned long long)hi);
    FZ_CHECK(fz::member(node, "description").is_string(), "node without a description");
    if (node.contains("child")) check_tree(node["child"], s, e, depth + 1);
    if (node.contains("items")) {
        uint64_t at = s;
        for (const fz::ojson &item : node["items"]) {
            check_tree(item, at, e, depth + 1);
            at = item["end"].get<uint64_t>();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto parts = fz::split_at_nul(data, size, 4);
    parts.resize(4);
    const fz::HeapBytes pattern_bytes(parts[0], true), text_bytes(parts[1], true), templ_bytes(parts[2], true);
    const fz::HeapBytes bare_text(parts[1], false);  // no NUL after it
    const char *pattern = pattern_bytes.get(), *text = text_bytes.get(), *templ = templ_bytes.get();
    const size_t pattern_len = parts[0].size();

    // rx_check against both compile checks.
    char engine_msg[kCheckSize], nfa_msg[kCheckSize], verdict_msg[kCheckSize];
    const int engine_ok = rx_engine_compile_ok(pattern, engine_msg, sizeof engine_msg);
    const int nfa_ok = rx_nfa_compile_ok(pattern, nfa_msg, sizeof nfa_msg);
    const int valid = rx_validate_pattern(pattern, verdict_msg, sizeof verdict_msg);
    const std::string checked = copy_or_error(rx_check(pattern));
    const fz::ojson c = fz::read_document(checked);
    FZ_CHECK(fz::member(c, "valid").get<bool>() == (valid == 0), "valid differs from rx_validate_pattern");
    const fz::ojson &ev = fz::member(c, "engine"), &bv = fz::member(c, "backtracking");
    FZ_CHECK(fz::member(ev, "ok").get<bool>() == (engine_ok == 0) &&
                 fz::member(ev, "message").get<std::string>() == fz::latin1_to_utf8(engine_msg),
             "engine verdict %s", fz::shown(checked, 300).c_str());
    FZ_CHECK(fz::member(bv, "ok").get<bool>() == (nfa_ok == 0) &&
                 fz::member(bv, "message").get<std::string>() == fz::latin1_to_utf8(nfa_msg),
             "backtracking verdict %s", fz::shown(checked, 300).c_str());
    for (const fz::ojson *v : {&ev, &bv}) {
        const fz::ojson &at = fz::member(*v, "offset");
        FZ_CHECK(at.is_null() || (!(*v)["ok"].get<bool>() && at.get<uint64_t>() <= pattern_len), "offset %s",
                 at.dump().c_str());
    }
    FZ_CHECK(bv["ok"].get<bool>() == bv["offset"].is_null(), "backtracking offset without an error");
    uint64_t last = 0;
    for (const fz::ojson &w : fz::member(c, "warnings")) {
        const uint64_t at = fz::member(w, "offset").get<uint64_t>(), n = fz::member(w, "length").get<uint64_t>();
        FZ_CHECK(at >= last && n > 0 && at + n <= pattern_len, "warning at %llu+%llu", (unsigned long long)at,
                 (unsigned long long)n);
        FZ_CHECK(fz::member(w, "rule").is_string() && fz::member(w, "message").is_string(), "warning fields");
        last = at;
    }

    // rx_explain refuses what the parser refuses, in rx_check's words.
    const std::string explained = copy_or_error(rx_explain(pattern));
    const fz::ojson x = fz::read_document(explained);
    FZ_CHECK(fz::member(x, "ok").get<bool>() == (nfa_ok == 0), "explain verdict %s", fz::shown(explained, 200).c_str());
    if (nfa_ok != 0) {
        FZ_CHECK(x["message"] == bv["message"] && x["offset"] == bv["offset"], "explain refusal %s",
                 fz::shown(explained, 200).c_str());
    } else {
        check_tree(fz::member(x, "tree"), 0, pattern_len, 0);
    }

    // Substitution beside replacement.
    const char *before = rx_tls_put_json("{\"earlier\":1}", 13);
    const std::string sub = copy_or_error(rx_substitute(pattern, text, templ));
    if (sub.rfind("error: ", 0) == 0) {
        FZ_CHECK(std::strcmp(before, "{\"earlier\":1}") == 0, "failed substitution overwrote the previous result");
    } else {
        fz::read_document(sub);
    }
    char *result = reinterpret_cast<char *>(1);
    int count = -1;
    const int rc = rx_substitute_all(pattern, text, templ, &result, &count);
    if (rc == 0) {
        FZ_CHECK(sub == "{\"result\":" + fz::quote(std::string(result)) + ",\"count\":" + std::to_string(count) + "}",
                 "substitution forms differ: %s", fz::shown(sub, 200).c_str());
        rx_buf_free(result);
    } else {
        FZ_CHECK(result == nullptr && count == 0, "outputs not reset");
        FZ_CHECK(sub == "error: " + fz::last_error(), "forms failed apart: %s, %s", sub.c_str(), rx_last_error());
    }
    if (std::strchr(templ, '$') == nullptr) {
        FZ_CHECK(sub == copy_or_error(rx_replace_preview(pattern, text, templ)), "literal template %s",
                 fz::shown(sub, 200).c_str());
    }
    if (engine_ok == 0) {
        const std::string whole = copy_or_error(rx_substitute(pattern, text, "$0"));
        if (whole.rfind("error: ", 0) != 0) {
            const fz::ojson w = fz::read_document(whole);
            FZ_CHECK(w["result"].get<std::string>() == fz::latin1_to_utf8(std::string(text)), "$0 changed the text");
        }
    }

    // The stoppable queries without a stop are the plain ones.
    const rx_options bare{bare_text.size(), nullptr, 0, 0};
    const std::string test = copy_or_error(rx_test(pattern, text));
    FZ_CHECK(copy_or_error(rx_test_opt(pattern, text, nullptr)) == test, "rx_test_opt differs");
    // (The text piece holds no NUL: the input was cut at them.)
    FZ_CHECK(copy_or_error(rx_test_opt(pattern, bare_text.get(), &bare)) == test, "rx_test_opt on a bare text");
    FZ_CHECK(copy_or_error(rx_replace_preview_opt(pattern, text, templ, nullptr)) ==
                 copy_or_error(rx_replace_preview(pattern, text, templ)),
             "rx_replace_preview_opt differs");
    FZ_CHECK(copy_or_error(rx_substitute_opt(pattern, bare_text.get(), templ, &bare)) == sub,
             "rx_substitute_opt differs");
    return 0;
}
