// The library's enumeration on its three entry points (rx_match_all_caps with and
// without a capture array, rx_match_all), called with placeholders in every
// output and copied out of the library's blocks, so that the locator differential test and
// its fuzz target compare the same thing with the reference loop.
#ifndef RX_TESTS_LOCATOR_LISTING_H
#define RX_TESTS_LOCATOR_LISTING_H

#include <cstring>
#include <string>
#include <vector>

#include "engine_oracle.h"
#include "tallowin_regex.h"
#include "listing.h"
#include "rx_test_hooks.h"

namespace listing {

enum class Entry {
    caps,          // rx_match_all_caps with a capture array
    plain,         // rx_match_all
    caps_skipped,  // rx_match_all_caps with caps_out null
};

inline const char *entry_name(Entry r) {
    switch (r) {
    case Entry::caps: return "rx_match_all_caps";
    case Entry::plain: return "rx_match_all";
    case Entry::caps_skipped: return "rx_match_all_caps(caps_out=NULL)";
    }
    return "?";
}

// What the library handed back; `broken` names a break of the output rules
// (an output left unwritten, null outputs on failure or without a match,
// match texts that are not the bytes of the match).
struct Got {
    int rc = 0;
    std::vector<oracle::Match> matches;
    std::string broken;
    std::string error;  // the message of a failed call
};

// One enumeration of `text` (text_len bytes, NUL-terminated), its blocks
// released.
inline Got run_library(Entry entry, const char *pattern, const char *text, size_t text_len) {
    // Placeholders that the library must overwrite on every path.
    int junk_int = 0;
    char *junk_text = nullptr;
    rx_caps junk_caps{};
    int *starts = &junk_int, *ends = &junk_int;
    char **texts = &junk_text;
    rx_caps *caps = &junk_caps;
    int count = -12345;
    Got got;
    switch (entry) {
    case Entry::caps: got.rc = rx_match_all_caps(pattern, text, &starts, &ends, &texts, &count, &caps); break;
    case Entry::plain:
        caps = nullptr;
        got.rc = rx_match_all(pattern, text, &starts, &ends, &texts, &count);
        break;
    case Entry::caps_skipped:
        caps = nullptr;
        got.rc = rx_match_all_caps(pattern, text, &starts, &ends, &texts, &count, nullptr);
        break;
    }
    if (got.rc != 0) got.error = rx_last_error();
    if (starts == &junk_int || ends == &junk_int || texts == &junk_text || caps == &junk_caps || count == -12345) {
        got.broken = "an output was left unwritten";
        return got;  // what it holds cannot be released safely
    }
    if (got.rc != 0 && got.rc != -1) got.broken = "result " + std::to_string(got.rc) + " (0 or -1 expected)";
    const bool none = got.rc != 0 || count == 0;
    if (none && (starts || ends || texts || caps || count != 0) && got.broken.empty())
        got.broken = "outputs not null / 0 without a match";
    if (!none && (!starts || !ends || !texts || (entry == Entry::caps && !caps) || count < 0))
        got.broken = "a null output beside a count of " + std::to_string(count);
    if (got.broken.empty() && !none) {
        for (int i = 0; i < count; ++i) {
            oracle::Match m;
            m.start = static_cast<size_t>(starts[i]);
            m.end = static_cast<size_t>(ends[i]);
            if (caps != nullptr) m.caps = caps[i];
            if (starts[i] < 0 || starts[i] > ends[i] || m.end > text_len) {
                if (got.broken.empty()) got.broken = "match " + std::to_string(i) + " outside the text";
            } else if (texts[i] == nullptr || std::strlen(texts[i]) != m.end - m.start ||
                       std::memcmp(texts[i], text + m.start, m.end - m.start) != 0) {
                if (got.broken.empty())
                    got.broken = "text of match " + std::to_string(i) + " (" +
                                 (texts[i] ? std::to_string(std::strlen(texts[i])) + " bytes" : std::string("null")) +
                                 ") is not the bytes of the match";
            }
            got.matches.push_back(m);
        }
    }
    free_listing(starts, ends, texts, count, caps);
    return got;
}

// The locator's settings lowered so that short texts reach what long ones
// do: the forward search's allowance (1: the backward pass from the first
// candidate), the stride of the liveness checkpoints, the DFAs left for
// the simulation of their node sets from the first byte, the size of a
// state table that empties the locator's cache, and how many matches the
// locator lists per batch, and the forward DFA with every step through its
// table (no shortcut into or out of an accelerated state's run).
// {0, 0, false, 0, 0, false} is the library as it runs.
struct LoweredLocator {
    size_t allowance = 0;  // 0: the default
    size_t stride = 0;     // 0: the default
    bool simulated = false;
    size_t table_bytes = 0;  // 0: the default
    size_t batch = 0;        // 0: the default
    bool no_shortcuts = false;
};

inline void set_lowered_locator(const LoweredLocator &r) {
    rx::loc::set_thread_forward_allowance(r.allowance);
    rx::loc::set_thread_checkpoint_stride(r.stride);
    rx::loc::set_thread_force_simulation(r.simulated);
    rx::loc::set_thread_table_bytes(r.table_bytes);
    rx::set_thread_span_batch(r.batch);
    rx::loc::set_thread_forward_shortcuts(!r.no_shortcuts);
}

inline std::string lowered_locator_name(const LoweredLocator &r) {
    std::string name;
    if (r.allowance != 0) name += " (forward allowance " + std::to_string(r.allowance) + ")";
    if (r.stride != 0) name += " (checkpoint stride " + std::to_string(r.stride) + ")";
    if (r.simulated) name += " (simulation from the first byte)";
    if (r.table_bytes != 0) name += " (state tables of " + std::to_string(r.table_bytes) + " bytes)";
    if (r.batch != 0) name += " (batches of " + std::to_string(r.batch) + " matches)";
    if (r.no_shortcuts) name += " (every forward step through the table)";
    return name;
}

}  // namespace listing

#endif  // RX_TESTS_LOCATOR_LISTING_H
