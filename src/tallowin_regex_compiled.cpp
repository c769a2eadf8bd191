// Compiled patterns for hosts: a pattern compiled once (rx_compile), an
// iterator that hands out one match at a time on the same cursor that
// rx_test walks, and the documents written into blocks of the caller's.
//
// Every failure goes into the caller's rx_error. The steps shared with the
// plain functions report through rx_set_error; an ErrorCapture on this
// thread keeps those messages out of the process-wide slot, and each step
// says by value which failure it was.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "rx_match_posix_internal.h"
#include "rx_match_win_internal.h"
#include "rx_test_hooks.h"
#include "tallowin_regex_internal.h"

namespace {

constexpr size_t kReasonSize = 256;
constexpr unsigned kFlagBits = RX_FLAG_ICASE | RX_FLAG_MULTILINE | RX_FLAG_DOTALL;
constexpr unsigned kKnownOptions = kFlagBits | RX_COMPILE_BACKTRACKING;
constexpr int kReportedGroups = rx::kReportedGroups;
// The backtracking matcher gives up on a repeat once this many iterations
// are in progress at once.
constexpr int kRepeatCut = 2048;
constexpr int64_t kStepsPerByte = 8;
constexpr int64_t kBaseSteps = 1000000;

using rx::error_fail;
using rx::error_succeed;

int code_of(rx::QueryEnd end) {
    switch (end) {
    case rx::QueryEnd::ok: return RX_OK;
    case rx::QueryEnd::no_memory: return RX_ERR_NO_MEMORY;
    case rx::QueryEnd::too_large: return RX_ERR_RESULT_TOO_LARGE;
    case rx::QueryEnd::stopped: return RX_ERR_STOPPED;
    case rx::QueryEnd::too_costly: return RX_ERR_TOO_COSTLY;
    case rx::QueryEnd::engine: return RX_ERR_ENGINE;
    case rx::QueryEnd::bad_template: return RX_ERR_TEMPLATE;
    }
    return RX_ERR_NO_MEMORY;
}

// The pattern as it is compiled: the caller's bytes, with the flags of the
// options merged into its leading group.
struct EffectivePattern {
    rx::CText text;
    size_t added = 0;      // bytes the merged group has beyond the caller's
    size_t group_end = 0;  // end of the leading group in the compiled text
};

bool effective_pattern(const char *pattern, size_t len, unsigned options, EffectivePattern *out) {
    const unsigned extra = options & kFlagBits;
    if (extra == 0) {
        out->text.reset(rx::copy_bytes(pattern, len));
        return out->text != nullptr;
    }
    int had = 0;
    const size_t flag_group_len = size_t(rx_parse_leading_flags(pattern, &had));
    const unsigned flags = unsigned(had) | extra;
    char group[8] = "(?";
    size_t n = 2;
    if (flags & RX_FLAG_ICASE) group[n++] = 'i';
    if (flags & RX_FLAG_MULTILINE) group[n++] = 'm';
    if (flags & RX_FLAG_DOTALL) group[n++] = 's';
    group[n++] = ')';
    rx::TextBuf buf;
    if (buf.append(group, n) != 0 || buf.append(pattern + flag_group_len, len - flag_group_len) != 0) return false;
    out->added = n - flag_group_len;
    out->group_end = n;
    out->text.reset(buf.release());
    return out->text != nullptr;
}

// An offset into the compiled text as an offset into the caller's pattern.
size_t caller_offset(const EffectivePattern &p, size_t at) {
    if (at == RX_NO_OFFSET || p.added == 0) return at;
    return at >= p.group_end ? at - p.added : 0;
}

// Every group the system engine numbers, '(?:' included, and whether it
// captures.
void note_parens(void *ctx, const rx::DialectToken &t) {
    if (t.kind == rx::DialectToken::paren_open) static_cast<std::vector<bool> *>(ctx)->push_back(t.capturing);
}

}  // namespace

struct rx_regex {
    rx::CText pattern;  // as compiled, NUL-terminated
    unsigned matcher = RX_COMPILE_ENGINE;
    int flags = 0;
    size_t groups = 0;
    uint32_t reported = 0;  // bit g: a match can report group g
    std::vector<bool> captures;  // [g - 1]: group g captures (the engine's '(?:' takes a number)
    rx::EnginePatternPtr engine;
};

namespace {

// The system engine's refusal: a syntax error, or its limits.
void engine_refusal(const EffectivePattern &p, rx::EngineSyntaxError syntax, const char *why, rx_error *err) {
    const char *pattern = p.text.get();
    size_t at = 0;
    const int located = rx::engine_error_offset(pattern, syntax, &at);
    if (located < 0) return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory);
    if (located == 1) return error_fail(err, RX_ERR_SYNTAX, caller_offset(p, at), why);
    // Not one of the errors whose place is known: the limits refused it, or
    // the engine's compiler did for another reason.
    char *ere = nullptr;
    int inline_flags = 0;
    if (rx::expand_shorthands(pattern, &ere, nullptr, &inline_flags) != 0)
        return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory);
    rx::CText owned(ere);
    const rx::EngineLimits limits = rx::check_engine_limits(ere, inline_flags);
    if (limits.verdict == rx::Verdict::out_of_memory)
        return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory);
    error_fail(err, limits.verdict == rx::Verdict::refused ? RX_ERR_TOO_COSTLY : RX_ERR_SYNTAX, RX_NO_OFFSET, why);
}

bool compile_engine(rx_regex &re, const EffectivePattern &p, rx_error *err) {
    char why[kReasonSize];
    rx::EnginePattern *raw = nullptr;
    rx::EngineSyntaxError syntax = rx::EngineSyntaxError::none;
    const rx::Verdict verdict = rx::engine_compile(p.text.get(), &raw, why, sizeof why, rx::EngineUse::search, &syntax);
    re.engine.reset(raw);
    if (verdict == rx::Verdict::out_of_memory) return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, why), false;
    if (verdict == rx::Verdict::refused) return engine_refusal(p, syntax, why, err), false;
    rx::dialect_lex(p.text.get(), note_parens, &re.captures);
    re.groups = re.captures.size();
    for (int g = 1; g <= kReportedGroups; ++g)
        if (rx::engine_reports_group(re.engine.get(), g)) re.reported |= uint32_t{1} << g;
    return true;
}

bool compile_backtracking(rx_regex &re, const EffectivePattern &p, rx_error *err) {
    char why[kReasonSize];
    size_t at = 0;
    rx::Outline outline;
    const rx::Verdict verdict = rx::outline_read(p.text.get(), &outline, why, sizeof why, &at);
    if (verdict == rx::Verdict::out_of_memory)
        return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), false;
    if (verdict == rx::Verdict::refused) return error_fail(err, RX_ERR_SYNTAX, caller_offset(p, at), why), false;
    for (size_t k = 0; k < outline.count; ++k)
        if (outline.nodes[k].kind == rx::OutlineNode::group && outline.nodes[k].capturing) ++re.groups;
    re.captures.assign(re.groups, true);
    for (size_t g = 1; g <= re.groups && g <= kReportedGroups; ++g) re.reported |= uint32_t{1} << g;
    return true;
}

}  // namespace

extern "C" rx_regex *rx_compile(const char *pattern, size_t len, unsigned options, rx_error *err) {
    rx::ErrorCapture capture;
    if (pattern == nullptr) return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET, rx::msg::kNullPattern), nullptr;
    if ((options & ~kKnownOptions) != 0)
        return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET, "unknown option bits"), nullptr;
    if (len == RX_TEXT_NUL_TERMINATED) len = std::strlen(pattern);
    if (const void *nul = std::memchr(pattern, 0, len))
        return error_fail(err, RX_ERR_ARGUMENT, size_t(static_cast<const char *>(nul) - pattern),
                    "the pattern holds a NUL byte"),
               nullptr;
    try {
        EffectivePattern p;
        if (!effective_pattern(pattern, len, options, &p))
            return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), nullptr;
        std::unique_ptr<rx_regex> re(new (std::nothrow) rx_regex);
        if (!re) return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), nullptr;
        re->matcher = options & RX_COMPILE_BACKTRACKING;
        int flags = 0;
        rx_parse_leading_flags(p.text.get(), &flags);
        re->flags = flags;
        const bool ok = re->matcher == RX_COMPILE_BACKTRACKING ? compile_backtracking(*re, p, err)
                                                              : compile_engine(*re, p, err);
        if (!ok) return nullptr;
        re->pattern = std::move(p.text);
        error_succeed(err);
        return re.release();
    } catch (const std::bad_alloc &) {
        return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), nullptr;
    }
}

extern "C" void rx_regex_free(rx_regex *re) { delete re; }

extern "C" size_t rx_regex_group_count(const rx_regex *re) { return re != nullptr ? re->groups : 0; }

extern "C" int rx_regex_reports_group(const rx_regex *re, size_t g) {
    return re != nullptr && g >= 1 && g <= size_t(kReportedGroups) && ((re->reported >> g) & 1u) != 0;
}

extern "C" int rx_regex_group_captures(const rx_regex *re, size_t g) {
    return re != nullptr && g >= 1 && g <= re->captures.size() && re->captures[g - 1];
}

extern "C" int rx_regex_flags(const rx_regex *re) { return re != nullptr ? re->flags : 0; }

extern "C" unsigned rx_regex_matcher(const rx_regex *re) { return re != nullptr ? re->matcher : 0; }

// ---- Iterator -----------------------------------------------------------------

namespace {

// The text of a query on the system engine: up to its first NUL within
// len, copied with a NUL after it when none ends it (the engine reads C
// strings); len RX_TEXT_NUL_TERMINATED reads a C string, never copied.
// False when a copy cannot be made.
bool engine_text(const char *text, size_t len, const rx_options *options, rx::CText *copy, const char **bytes,
                 size_t *bytes_len) {
    rx_options o{};
    if (options != nullptr) o = *options;
    o.text_len = len;
    *bytes = rx::query_text(text, &o, bytes_len, copy);
    return *bytes != nullptr;
}

// Successive searches of the backtracking matcher: from the end of each
// match, one byte further after an empty one, as a host lists them.
class BacktrackingCursor {
  public:
    BacktrackingCursor(const char *pattern, const char *text, size_t len, const rx::QueryStop &stop,
                       unsigned long long total)
        : pattern_(pattern), text_(text), len_(len), stop_(stop), total_(total), left_(total) {}

    int next(size_t *start, size_t *end, rx_caps *caps, rx_error *err) {
        if (done_ || pos_ > len_) return 0;
        if (stop_.requested()) return finish(), error_fail(err, RX_ERR_STOPPED, RX_NO_OFFSET, rx::msg::kStopped), -1;
        const int64_t own = per_search();
        const int64_t budget = total_ != 0 && left_ < uint64_t(own) ? int64_t(left_) : own;
        if (budget <= 0) return finish(), budget_spent(err), -1;
        // A search returns -1 with the thread's limit flag set, or without
        // touching the thread's state when parsing fails (memory ran out:
        // the pattern parsed when it was compiled). So the flag is first
        // made clear, by a search that parses and tries no position.
        if (rx::nfa_thread_state().budget_hit &&
            rx::nfa_find_with_budget(pattern_, text_, 0, 1, start, end, nullptr, 1) < 0)
            return finish(), error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), -1;
        const int rc = rx::nfa_find_with_budget(pattern_, text_, len_, pos_, start, end, caps, budget);
        const rx::NfaThreadState st = rx::nfa_thread_state();
        if (rc < 0 && !st.budget_hit)
            return finish(), error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), -1;
        if (total_ != 0) left_ -= uint64_t(budget - (st.steps_left > 0 ? st.steps_left : 0));
        if (rc < 0) return finish(), gave_up(st, err), -1;
        if (rc == 0) return finish(), 0;
        if (st.budget_hit) return finish(), cut_ = true, cut(st, *start, *end, err), -1;
        const size_t next = *end > *start ? *end : *start + 1;
        pos_ = next > pos_ ? next : pos_ + 1;
        return 1;
    }

    // Whether the search that failed last found a match that a limit cut.
    bool cut_match() const { return cut_; }

  private:
    int64_t per_search() const {
        if (len_ > size_t((INT64_MAX - kBaseSteps) / kStepsPerByte)) return INT64_MAX;
        return kStepsPerByte * int64_t(len_) + kBaseSteps;
    }
    void finish() { done_ = true; }
    bool steps_ran_out(const rx::NfaThreadState &st) const { return st.steps_left <= 0; }
    void budget_spent(rx_error *err) const {
        char m[kReasonSize];
        std::snprintf(m, sizeof m, "the backtracking matcher's step budget ran out searching from byte %zu", pos_);
        error_fail(err, RX_ERR_BUDGET, pos_, m);
    }
    void gave_up(const rx::NfaThreadState &st, rx_error *err) const {
        if (steps_ran_out(st)) return budget_spent(err);
        char m[kReasonSize];
        std::snprintf(m, sizeof m, "the backtracking matcher gave up searching from byte %zu: a repeat passed %d "
                                   "iterations", pos_, kRepeatCut);
        error_fail(err, RX_ERR_BUDGET, pos_, m);
    }
    void cut(const rx::NfaThreadState &st, size_t s, size_t e, rx_error *err) const {
        char m[kReasonSize];
        if (steps_ran_out(st))
            std::snprintf(m, sizeof m, "the backtracking matcher's step budget ran out inside the match at %zu..%zu",
                          s, e);
        else
            std::snprintf(m, sizeof m, "the backtracking matcher cut the match at %zu..%zu short: a repeat reached "
                                       "%d iterations", s, e, kRepeatCut);
        error_fail(err, RX_ERR_MATCH_CUT, s, m);
    }

    const char *pattern_;
    const char *text_;
    size_t len_;
    rx::QueryStop stop_;
    unsigned long long total_, left_;
    size_t pos_ = 0;
    bool done_ = false;
    bool cut_ = false;
};

}  // namespace

struct rx_iter {
    const rx_regex *re;
    rx::CText copy;  // the engine's terminated copy of the text, when one was needed
    const char *text;
    size_t len;
    rx::QueryCursor engine;
    BacktrackingCursor backtracking;
    bool failed = false;

    rx_iter(const rx_regex *r, rx::CText c, const char *t, size_t n, const rx::QueryStop &stop,
            unsigned long long budget)
        : re(r), copy(std::move(c)), text(t), len(n), engine(r->engine.get(), r->pattern.get(), t, n, stop),
          backtracking(r->pattern.get(), t, n, stop, budget) {}
};

extern "C" rx_iter *rx_iter_new(const rx_regex *re, const char *text, size_t len, const rx_options *options,
                                rx_error *err) {
    rx::ErrorCapture capture;
    if (re == nullptr || text == nullptr)
        return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET, re == nullptr ? "null pattern" : rx::msg::kNullText), nullptr;
    // The engine reads a C string where it lies (engine_text); only the
    // backtracking matcher needs its length here.
    if (len == RX_TEXT_NUL_TERMINATED && re->matcher != RX_COMPILE_ENGINE) len = std::strlen(text);
    const char *bytes = text;
    size_t n = len;
    rx::CText copy;
    if (re->matcher == RX_COMPILE_ENGINE && !engine_text(text, len, options, &copy, &bytes, &n))
        return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), nullptr;
    if (n > RX_MAX_TEXT_BYTES) return error_fail(err, RX_ERR_TEXT_TOO_LONG, RX_NO_OFFSET, rx::msg::kTextTooLong), nullptr;
    const unsigned long long budget = options != nullptr ? options->nfa_budget : 0;
    rx_iter *it = new (std::nothrow) rx_iter(re, std::move(copy), bytes, n, rx::query_stop_from(options), budget);
    if (it == nullptr) return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), nullptr;
    error_succeed(err);
    return it;
}

namespace {

void write_spans(size_t s, size_t e, const rx_caps &caps, rx_span *match, rx_span *groups, size_t ngroups) {
    if (match != nullptr) *match = rx_span{s, e};
    for (size_t k = 0; groups != nullptr && k < ngroups; ++k) {
        const size_t g = k + 1;
        if (g <= size_t(kReportedGroups) && caps.set[g])
            groups[k] = rx_span{size_t(caps.start[g]), size_t(caps.end[g])};
        else
            groups[k] = rx_span{RX_NO_OFFSET, RX_NO_OFFSET};
    }
}

int engine_next(rx_iter *it, size_t *s, size_t *e, rx_caps *caps, rx_error *err) {
    rx::ErrorCapture capture;
    rx::QueryCursor::Fail why = rx::QueryCursor::Fail::none;
    const int rc = it->engine.next(s, e, caps, &why);
    if (rc < 0) error_fail(err, code_of(rx::query_end_of(why)), RX_NO_OFFSET, capture.message);
    return rc;
}

}  // namespace

extern "C" int rx_iter_next(rx_iter *it, rx_span *match, rx_span *groups, size_t ngroups, rx_error *err) {
    if (it == nullptr) return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET, "null iterator"), -1;
    if (it->failed) return error_succeed(err), 0;
    rx_caps caps;
    rx_caps *want = groups != nullptr && ngroups > 0 ? &caps : nullptr;
    size_t s = 0, e = 0;
    const int rc = it->re->matcher == RX_COMPILE_ENGINE ? engine_next(it, &s, &e, want, err)
                                                        : it->backtracking.next(&s, &e, want, err);
    if (rc < 0) {
        it->failed = true;
        // A cut match is not a match, but where it lies says what was lost.
        if (match != nullptr && it->backtracking.cut_match()) *match = rx_span{s, e};
        return -1;
    }
    if (rc == 0) return error_succeed(err), 0;
    if (want == nullptr) rx::clear_caps(&caps);
    write_spans(s, e, caps, match, groups, ngroups);
    error_succeed(err);
    return 1;
}

extern "C" void rx_iter_free(rx_iter *it) { delete it; }

// ---- Documents in the caller's blocks --------------------------------------------

namespace {

// The common start of a document query on the system engine: the text as
// the engine reads it. False with err filled.
struct DocumentText {
    rx::CText copy;
    const char *bytes = nullptr;
    size_t len = 0;
};

bool document_start(const rx_regex *re, const char *text, size_t len, const rx_options *options, char **out,
                    size_t *out_len, DocumentText *dt, rx_error *err) {
    if (out != nullptr) *out = nullptr;
    if (out_len != nullptr) *out_len = 0;
    if (re == nullptr || text == nullptr || out == nullptr)
        return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET,
                    re == nullptr ? "null pattern" : text == nullptr ? rx::msg::kNullText : "null output"),
               false;
    if (re->matcher != RX_COMPILE_ENGINE)
        return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET, "documents are written for the system engine only"), false;
    // Only the bytes before a NUL count, as rx_test_opt reads them; a C
    // string (RX_TEXT_NUL_TERMINATED) is read where it lies, without a copy.
    if (!engine_text(text, len, options, &dt->copy, &dt->bytes, &dt->len))
        return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), false;
    if (dt->len > RX_MAX_TEXT_BYTES) return error_fail(err, RX_ERR_TEXT_TOO_LONG, RX_NO_OFFSET, rx::msg::kTextTooLong), false;
    return true;
}

int hand_over(rx::TextBuf &doc, char **out, size_t *out_len, rx_error *err) {
    const size_t n = doc.len;
    char *block = doc.release();
    if (block == nullptr) return error_fail(err, RX_ERR_NO_MEMORY, RX_NO_OFFSET, rx::msg::kOutOfMemory), -1;
    *out = block;
    if (out_len != nullptr) *out_len = n;
    error_succeed(err);
    return 0;
}

rx::QueryEnd test_build(const rx_regex *re, const DocumentText &t, const rx::QueryStop &stop, rx::TextBuf &doc) {
    const size_t limit = rx::query_result_cap();
    rx::QueryCursor cursor(re->engine.get(), re->pattern.get(), t.bytes, t.len, stop);
    rx::test_document_reserve(doc);
    if (doc.puts("{\"matches\":[") != 0) return rx::QueryEnd::no_memory;
    rx_caps caps;
    size_t s = 0, e = 0;
    int rc;
    bool first = true;
    rx::QueryCursor::Fail why = rx::QueryCursor::Fail::none;
    while ((rc = cursor.next(&s, &e, &caps, &why)) == 1) {
        const rx::Grow added = rx::test_document_match(doc, limit, first, t.bytes, t.len, s, e, caps);
        if (added != rx::Grow::ok) return rx::grow_failed(added), rx::query_end_of(added);
        first = false;
    }
    if (rc < 0) return rx::query_end_of(why);
    if (doc.puts("]}") != 0) return rx::grow_failed(rx::Grow::no_memory), rx::QueryEnd::no_memory;
    if (doc.len > limit) return rx::grow_failed(rx::Grow::too_large), rx::QueryEnd::too_large;
    return rx::QueryEnd::ok;
}

// Runs one document build and hands its block over, a lack of memory
// thrown inside it reported as such.
template <class Build>
int document(char **out, size_t *out_len, rx_error *err, size_t *at, Build &&build) {
    rx::ErrorCapture capture;
    rx::TextBuf doc;
    rx::QueryEnd end;
    try {
        end = build(doc);
    } catch (const std::bad_alloc &) {
        end = rx::QueryEnd::no_memory;
        std::snprintf(capture.message, sizeof capture.message, "%s", rx::msg::kOutOfMemory);
    }
    if (end != rx::QueryEnd::ok) {
        if (end == rx::QueryEnd::no_memory) std::snprintf(capture.message, sizeof capture.message, "%s", rx::msg::kOutOfMemory);
        return error_fail(err, code_of(end), end == rx::QueryEnd::bad_template ? *at : RX_NO_OFFSET, capture.message), -1;
    }
    return hand_over(doc, out, out_len, err);
}

}  // namespace

extern "C" int rx_regex_test_json(const rx_regex *re, const char *text, size_t len, const rx_options *options,
                                  char **out, size_t *out_len, rx_error *err) {
    rx::ErrorCapture capture;
    DocumentText t;
    if (!document_start(re, text, len, options, out, out_len, &t, err)) return -1;
    const rx::QueryStop stop = rx::query_stop_from(options);
    size_t at = RX_NO_OFFSET;
    return document(out, out_len, err, &at, [&](rx::TextBuf &doc) { return test_build(re, t, stop, doc); });
}

extern "C" int rx_regex_substitute(const rx_regex *re, const char *text, size_t len, const char *template_text,
                                   const rx_options *options, char **out, size_t *out_len, rx_error *err) {
    rx::ErrorCapture capture;
    DocumentText t;
    if (!document_start(re, text, len, options, out, out_len, &t, err)) return -1;
    if (template_text == nullptr) return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET, "null template"), -1;
    const rx::QueryStop stop = rx::query_stop_from(options);
    size_t at = RX_NO_OFFSET;
    return document(out, out_len, err, &at, [&](rx::TextBuf &doc) {
        return rx::substitute_build(re->engine.get(), re->pattern.get(), t.bytes, t.len, template_text, stop, doc,
                                    &at);
    });
}

extern "C" int rx_regex_check_json(const rx_regex *re, char **out, size_t *out_len, rx_error *err) {
    if (out != nullptr) *out = nullptr;
    if (out_len != nullptr) *out_len = 0;
    if (re == nullptr || out == nullptr)
        return error_fail(err, RX_ERR_ARGUMENT, RX_NO_OFFSET, re == nullptr ? "null pattern" : "null output"), -1;
    size_t at = RX_NO_OFFSET;
    return document(out, out_len, err, &at, [&](rx::TextBuf &doc) {
        return rx::check_build(re->pattern.get(), doc) == 0 ? rx::QueryEnd::ok : rx::QueryEnd::no_memory;
    });
}

namespace rx {

void error_fail(rx_error *err, int code, size_t offset, const char *message) {
    if (err == nullptr) return;
    err->code = code;
    err->offset = offset;
    std::snprintf(err->message, sizeof err->message, "%s", message);
}

void error_succeed(rx_error *err) {
    if (err == nullptr) return;
    err->code = RX_OK;
    err->offset = RX_NO_OFFSET;
    err->message[0] = '\0';
}

}  // namespace rx
