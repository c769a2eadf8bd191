// Backtracking matcher: the compile check and the search with captures.
//
// Input: one control byte, then the pattern up to the first NUL, then the
// text (every remaining byte, NULs included). The text is handed over by
// pointer and length in a block of exactly its size, without a NUL after it.
// The control byte chooses a step budget for a second, budget-limited search
// (values 0x80 and up: the search's own budget only), run through
// rx_nfa_find_caps_budget, which also serves a listing: two searches, one
// after the other, sharing one budget.
//
// Checked: the verdict and message agree with a literal model of the
// matching rules, message cutting follows the buffer size, a refused pattern
// leaves the outputs untouched, and every search (several offsets, with and
// without captures, full and small budgets) agrees with the model on the
// result, the match, every capture slot and the steps left.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "rx_test_hooks.h"
#include "nfa_model.h"

namespace {

// Short patterns and texts go through the model as well; it recurses once
// per node and per repeat iteration.
constexpr size_t kModelPatternBytes = 256;
constexpr size_t kModelTextBytes = 4096;
constexpr size_t kUnwritten = ~size_t{0} - 12345;

void check_message_rules(const char *pattern, int verdict, const char *full) {
    for (size_t size : {size_t{1}, size_t{2}, size_t{5}, size_t{17}}) {
        char small[32];
        std::memset(small, 'Z', sizeof small);
        FZ_CHECK(rx_nfa_compile_ok(pattern, small, size) == verdict, "verdict depends on buffer size %zu", size);
        FZ_CHECK(std::strncmp(small, full, size - 1) == 0 && std::strlen(small) == std::min(size - 1, std::strlen(full)),
                 "message cut to %zu bytes: '%s' of '%s'", size, small, full);
        FZ_CHECK(small[size] == 'Z', "wrote past a buffer of %zu bytes", size);
    }
    char untouched = 'Z';
    FZ_CHECK(rx_nfa_compile_ok(pattern, &untouched, 0) == verdict && untouched == 'Z', "size 0 wrote");
    FZ_CHECK(rx_nfa_compile_ok(pattern, nullptr, 16) == verdict, "null buffer changes the verdict");
}

struct Found {
    int rc;
    size_t start, end;
    rx_caps caps;
    rx::NfaThreadState state;
};

Found search_library(const char *pattern, const fz::HeapBytes &text, size_t offset, bool with_caps,
                     int64_t budget) {
    Found f;
    f.start = f.end = kUnwritten;
    std::memset(&f.caps, 0xA5, sizeof f.caps);
    rx_caps *caps = with_caps ? &f.caps : nullptr;
    int64_t left = budget;
    f.rc = budget < 0 ? rx_nfa_find_caps(pattern, text.get(), text.size(), offset, &f.start, &f.end, caps)
                      : rx_nfa_find_caps_budget(pattern, text.get(), text.size(), offset, &f.start, &f.end,
                                                caps, &left);
    f.state = rx::nfa_thread_state();
    if (budget >= 0) {
        // What the budget has left is the matcher's own count, or the budget
        // untouched when the pattern never got searched.
        const bool searched = rx_nfa_compile_ok(pattern, nullptr, 0) == 0;
        FZ_CHECK(left == (searched ? f.state.steps_left : budget), "budget left %lld, matcher %lld",
                 (long long)left, (long long)f.state.steps_left);
        FZ_CHECK(left >= 0 && left <= budget, "budget left %lld of %lld", (long long)left, (long long)budget);
    }
    return f;
}

Found search_model(const char *pattern, const fz::HeapBytes &text, size_t offset, bool with_caps,
                   int64_t budget) {
    Found f;
    f.start = f.end = kUnwritten;
    std::memset(&f.caps, 0xA5, sizeof f.caps);
    model::State st;
    f.rc = model::find(pattern, text.get(), text.size(), offset, &f.start, &f.end,
                       with_caps ? &f.caps : nullptr, budget, st);
    f.state = rx::NfaThreadState{st.steps_left, st.depth, st.hit ? 1 : 0, st.logn};
    return f;
}

int64_t full_budget(size_t len) { return 8 * int64_t(len) + 1000000; }

// What holds for any search, model or not.
void check_search(const Found &f, bool parses, bool anchored, size_t len, size_t offset, bool with_caps) {
    if (!parses) {
        FZ_CHECK(f.rc == -1, "refused pattern searched: %d", f.rc);
        FZ_CHECK(f.start == kUnwritten && f.end == kUnwritten, "refused pattern wrote offsets");
        rx_caps untouched;
        std::memset(&untouched, 0xA5, sizeof untouched);
        FZ_CHECK(std::memcmp(&f.caps, &untouched, sizeof untouched) == 0, "refused pattern wrote captures");
        return;
    }
    FZ_CHECK(f.rc >= -1 && f.rc <= 1, "result %d", f.rc);
    FZ_CHECK(f.state.depth == 0, "depth %d after a search", f.state.depth);
    if (f.rc == -1) FZ_CHECK(f.state.budget_hit == 1, "-1 without the budget exhausted");
    if (f.rc != 1) {
        FZ_CHECK(f.start == kUnwritten && f.end == kUnwritten, "offsets written without a match");
        return;
    }
    FZ_CHECK(offset <= f.start && f.start <= f.end && f.end <= len, "match %zu..%zu from %zu in %zu", f.start,
             f.end, offset, len);
    if (anchored) FZ_CHECK(f.start == 0, "anchored match at %zu", f.start);
    if (!with_caps) return;
    FZ_CHECK(f.caps.start[0] == 0 && f.caps.end[0] == 0 && f.caps.set[0] == 0, "slot 0 written");
    for (int g = 1; g <= 16; ++g) {
        FZ_CHECK(f.caps.set[g] <= 1, "set flag %d of group %d", f.caps.set[g], g);
        if (f.caps.set[g])
            FZ_CHECK(f.start <= f.caps.start[g] && f.caps.start[g] <= f.caps.end[g] && f.caps.end[g] <= len,
                     "group %d at %llu..%llu, match %zu..%zu", g, (unsigned long long)f.caps.start[g],
                     (unsigned long long)f.caps.end[g], f.start, f.end);
    }
}

void check_same(const Found &lib, const Found &ref, bool with_caps, const std::string &what) {
    FZ_CHECK(lib.rc == ref.rc, "result %d, model %d (%s)", lib.rc, ref.rc, what.c_str());
    FZ_CHECK(lib.start == ref.start && lib.end == ref.end, "match %zu..%zu, model %zu..%zu (%s)", lib.start,
             lib.end, ref.start, ref.end, what.c_str());
    FZ_CHECK(lib.state.steps_left == ref.state.steps_left, "steps left %lld, model %lld (%s)",
             (long long)lib.state.steps_left, (long long)ref.state.steps_left, what.c_str());
    FZ_CHECK(lib.state.budget_hit == ref.state.budget_hit, "budget flag %d, model %d (%s)",
             lib.state.budget_hit, ref.state.budget_hit, what.c_str());
    if (!with_caps) return;
    for (int g = 0; g <= 16; ++g)
        FZ_CHECK(lib.caps.start[g] == ref.caps.start[g] && lib.caps.end[g] == ref.caps.end[g] &&
                     lib.caps.set[g] == ref.caps.set[g],
                 "slot %d: %llu..%llu set %d, model %llu..%llu set %d (%s)", g,
                 (unsigned long long)lib.caps.start[g], (unsigned long long)lib.caps.end[g], lib.caps.set[g],
                 (unsigned long long)ref.caps.start[g], (unsigned long long)ref.caps.end[g], ref.caps.set[g],
                 what.c_str());
    FZ_CHECK(lib.state.caplog_n == ref.state.caplog_n, "log length %d, model %d (%s)", lib.state.caplog_n,
             ref.state.caplog_n, what.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    auto parts = fz::split_at_nul(data + 1, size - 1, 2);
    const fz::HeapBytes pattern(parts[0], true);
    const fz::HeapBytes text(parts.size() > 1 ? parts[1] : std::string(), false);
    const char *pat = pattern.get();
    const size_t len = text.size();

    char msg[256];
    const int verdict = rx_nfa_compile_ok(pat, msg, sizeof msg);
    FZ_CHECK(verdict == 0 || verdict == -1, "verdict %d", verdict);
    FZ_CHECK((verdict == 0) == (msg[0] == '\0'), "verdict %d with message '%s'", verdict, msg);
    check_message_rules(pat, verdict, msg);

    std::string model_msg;
    const bool model_parses = model::parse(pat, &model_msg) != nullptr;
    FZ_CHECK(model_parses == (verdict == 0) && model_msg == msg, "verdict %d '%s', model '%s' for '%s'", verdict,
             msg, model_msg.c_str(), fz::shown(parts[0]).c_str());

    const bool parses = verdict == 0;
    const bool anchored = pat[0] == '^';
    const bool use_model = pattern.size() <= kModelPatternBytes && len <= kModelTextBytes;
    const int64_t small_budget = control < 0x80 ? int64_t(control) * control * 8 + 1 : -1;

    const size_t offsets[] = {0, len / 2, len, len + 1};
    for (size_t i = 0; i < sizeof offsets / sizeof *offsets; ++i) {
        const size_t off = offsets[i];
        if (i > 0 && off == offsets[i - 1]) continue;
        for (int64_t budget : {int64_t{-1}, small_budget}) {
            const std::string what = "pattern '" + fz::shown(parts[0]) + "' offset " + std::to_string(off) +
                                     " budget " + std::to_string(budget);
            Found with = search_library(pat, text, off, true, budget);
            check_search(with, parses, anchored, len, off, true);
            Found without = search_library(pat, text, off, false, budget);
            check_search(without, parses, anchored, len, off, false);
            FZ_CHECK(with.rc == without.rc && with.start == without.start && with.end == without.end &&
                         with.state.steps_left == without.state.steps_left,
                     "captures change the search: %d %zu..%zu vs %d %zu..%zu (%s)", with.rc, with.start,
                     with.end, without.rc, without.start, without.end, what.c_str());
            if (parses && use_model) {
                // Captures never change the steps taken, so one model run serves both.
                const int64_t steps = budget < 0 ? full_budget(len) : budget;
                const Found ref = search_model(pat, text, off, true, steps);
                check_same(with, ref, true, what);
                check_same(without, ref, false, what);
            }
            if (small_budget < 0) break;
        }
    }

    // A listing of two searches on one budget: the second spends what the
    // first left, exactly as a search given that much alone.
    if (parses && use_model) {
        int64_t left = small_budget < 0 ? full_budget(len) : small_budget;
        size_t s = kUnwritten, e = kUnwritten;
        const int first = rx_nfa_find_caps_budget(pat, text.get(), len, 0, &s, &e, nullptr, &left);
        if (first == 1) {
            const size_t next = e > s ? e : s + 1;
            const int64_t before = left;
            Found second;
            second.start = second.end = kUnwritten;
            std::memset(&second.caps, 0xA5, sizeof second.caps);
            second.rc = rx_nfa_find_caps_budget(pat, text.get(), len, next, &second.start, &second.end,
                                                &second.caps, &left);
            second.state = rx::nfa_thread_state();
            FZ_CHECK(left == second.state.steps_left, "listing: budget left %lld, matcher %lld", (long long)left,
                     (long long)second.state.steps_left);
            const Found ref = search_model(pat, text, next, true, before);
            check_same(second, ref, true, "listing, second search from " + std::to_string(next));
        }
    }

    // An empty text may come as a null pointer.
    if (len == 0 && parses) {
        size_t s = kUnwritten, e = kUnwritten;
        Found f = search_library(pat, text, 0, false, -1);
        FZ_CHECK(rx_nfa_find(pat, nullptr, 0, 0, &s, &e) == f.rc && (f.rc != 1 || (s == f.start && e == f.end)),
                 "null empty text differs");
    }
    return 0;
}
