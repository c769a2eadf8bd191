// What the workbench queries share: the host's stop (a cancel flag and a
// deadline), the match cursor that checks it between searches, and the
// compile and failure conventions of the JSON queries.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "tallowin_regex_internal.h"

namespace {

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

constexpr size_t kReasonSize = 256;

}  // namespace

bool rx::QueryStop::requested() const {
    // The host's thread writes the flag while this one reads it: an atomic
    // load, so that the read is neither torn nor hoisted out of the loop.
    if (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0) return true;
    return deadline_ns != 0 && monotonic_ns() >= deadline_ns;
}

rx::QueryStop rx::query_stop_from(const rx_options *options) {
    QueryStop stop;
    if (options == nullptr) return stop;
    stop.cancel = options->cancel;
    if (options->deadline_ms != 0) stop.deadline_ns = monotonic_ns() + uint64_t(options->deadline_ms) * 1000000u;
    return stop;
}

const char *rx::query_text(const char *text, const rx_options *options, size_t *len, CText *copy) {
    if (options == nullptr || options->text_len == RX_TEXT_NUL_TERMINATED) {
        *len = std::strlen(text);
        return text;
    }
    // The system engine ends a text at its first NUL, and reads it as a C
    // string: a text that holds none within text_len is copied with one
    // after it, so that nothing past text_len is ever read.
    if (const void *nul = std::memchr(text, 0, options->text_len)) {
        *len = size_t(static_cast<const char *>(nul) - text);
        return text;
    }
    *len = options->text_len;
    if (*len > RX_MAX_TEXT_BYTES) return text;  // refused as too long before it is read
    copy->reset(copy_bytes(text, *len));
    return copy->get();
}

const char *rx::query_text(const char *text, const rx_options *options, size_t *len, CText *copy,
                           const EnginePattern *pat, PrefilterHits *hits) {
    hits->owner = nullptr;
    if (options != nullptr && options->text_len != RX_TEXT_NUL_TERMINATED) return query_text(text, options, len, copy);
    *len = engine_measure_text(pat, text, hits);
    return text;
}

rx::QueryCursor::QueryCursor(const EnginePattern *pat, const char *pattern, const char *text, size_t len,
                             const QueryStop &stop, const PrefilterHits *hits)
    : pat_(pat), text_(text), len_(len), hits_(hits), anchored_(pattern[0] == '^'), stop_(stop) {}

bool rx::QueryCursor::stopped(Fail *why) {
    if (!stop_.requested()) return false;
    done_ = true;
    rx_set_error("%s", msg::kStopped);
    if (why != nullptr) *why = Fail::stopped;
    return true;
}

// The end of the listing: rc 0 none left, or a failure with its message set.
int rx::QueryCursor::failed(int rc, Fail *why) {
    done_ = true;
    Fail fail = rc == kSearchOutOfMemory ? Fail::no_memory
                : rc == kSearchTooCostly ? Fail::too_costly
                : rc < 0                 ? Fail::engine
                                         : Fail::none;
    if (fail == Fail::no_memory) rx_set_error("%s", msg::kOutOfMemory);
    else if (fail == Fail::too_costly) rx_set_error("%s", msg::kSearchTooCostly);
    else if (fail == Fail::engine) rx_set_error("%s", rx_engine_last_error());
    if (why != nullptr) *why = fail;
    return rc < 0 ? -1 : rc;
}

rx::EngineText *rx::QueryCursor::text() {
    EngineText *raw = nullptr;
    if (!searched_ && engine_text_begin(pat_, text_, len_, &raw, hits_) == 0) searched_.reset(raw);
    return searched_.get();
}

int rx::QueryCursor::next(size_t *start, size_t *end, rx_caps *caps, Fail *why) {
    if (done_) return 0;
    if (stopped(why)) return -1;
    EngineText *t = text();
    int rc = t != nullptr ? engine_text_search(t, pos_, start, end, caps) : kSearchOutOfMemory;
    if (rc != 1) return failed(rc, why);
    if (anchored_) done_ = true;
    else step_past(*start, *end);
    return 1;
}

// The stepping rules of rx_match_all_caps, so that both list the same matches.
void rx::QueryCursor::step_past(size_t start, size_t end) {
    if (start != end) pos_ = end;
    else if (end + 1 > len_) done_ = true;
    else pos_ = end + 1;
}

int rx::QueryCursor::next_spans(MatchSpan *out, size_t *n, Fail *why) {
    *n = 0;
    if (pending_ != 0) return failed(std::exchange(pending_, 0), why);
    if (done_) return 0;
    if (stopped(why)) return -1;
    EngineText *t = text();
    const int rc = t != nullptr ? engine_text_spans(t, pos_, out, n) : kSearchOutOfMemory;
    if (*n == 0) return failed(rc, why);
    step_past(out[*n - 1].start, out[*n - 1].end);
    if (rc == 0) done_ = true;
    else if (rc < 0) pending_ = rc;  // told once these spans are taken
    return 1;
}

rx::EnginePatternPtr rx::query_compile(const char *pattern, bool as_search) {
    char why[kReasonSize];
    EnginePattern *raw = nullptr;
    bool by_limits = false;
    const Verdict verdict = engine_compile(pattern, &raw, why, sizeof why, EngineUse::search, nullptr, &by_limits);
    if (verdict == Verdict::ok) return EnginePatternPtr(raw);
    // A lack of memory says so whichever the caller, and so does a refusal
    // of the library's own limits, which the engine alone would not give:
    // a search fails with the engine's words only where the engine refused.
    if (verdict == Verdict::out_of_memory || (as_search && by_limits)) rx_set_error("%s", why);
    else if (as_search) rx_set_error("%s", rx_engine_last_error());
    else rx_set_error(msg::kInvalidPattern, why);
    return nullptr;
}

const char *rx::pattern_query(const char *pattern, const char *(*build)(const char *)) {
    rx_clear_error();
    if (pattern == nullptr) return rx_set_error("%s", msg::kNullPattern), nullptr;
    try {
        return build(pattern);
    } catch (const std::bad_alloc &) {
        rx_set_error("%s", msg::kOutOfMemory);
        return nullptr;
    }
}

bool rx::query_text_too_long(size_t len) {
    if (len <= RX_MAX_TEXT_BYTES) return false;
    rx_set_error("%s", msg::kTextTooLong);
    return true;
}

int rx::query_failed(bool too_large) {
    if (too_large) rx_set_error(msg::kResultTooLarge, query_result_cap());
    else rx_set_error("%s", msg::kOutOfMemory);
    return -1;
}
