// What only the tests, benchmarks and fuzz targets reach: the library's
// inner rules and counters, exposed so that they can be probed at their
// edges. No module of the library calls these; each is defined beside what
// it exposes. Never installed.
#ifndef RX_TEST_HOOKS_H
#define RX_TEST_HOOKS_H

#include <cstddef>
#include <cstdint>

#include "rx_common_internal.h"

namespace rx {

// ---- Common runtime (rx_common) ------------------------------------------

// Capacity rule of the text buffer: the block must hold need_len bytes and a
// NUL. Starts from 2 * cap (64 when cap is 0) and doubles while it is at most
// need_len. False when the value would overflow size_t.
bool buf_capacity_for(size_t cap, size_t need_len, size_t *out);
// Capacity rule of the per-thread JSON buffer for a need of length + 1 bytes.
size_t json_capacity_for(size_t cap, size_t need);
// Capacity of the calling thread's JSON buffer (0 before its first store).
size_t json_buffer_capacity();

// ---- Facade (tallowin_regex) ----------------------------------------------

// Puts the result cap of the calling thread's queries at `bytes` in place of
// RX_MAX_RESULT_BYTES, so that tests reach it on small texts; 0 restores it.
void set_thread_result_cap(size_t bytes);

// ---- Inference (rx_infer) -------------------------------------------------

// The verbose layout of a pattern, as inference returns it beside the compact
// one, in a new block (*out); 0, or -1 when memory runs out.
int infer_verbose_layout(const char *pattern, char **out);

// ---- System engine's limits (rx_match_posix_limits) --------------------------

// The estimates behind check_engine_limits.
struct EngineCost {
    const char *refusal;         // as check_engine_limits gives it, or null
    uint64_t nodes;              // engine nodes
    uint64_t closure_entries;    // epsilon-closure entries (inverted copy included)
    uint64_t compile_bytes;      // estimated compile peak
    uint64_t empty_chain;        // longest run of empty-matching nodes
    uint64_t stack_bytes;        // closure recursion of the compiler
    uint64_t search_work;        // estimated search work (units of about 13 ns)
    uint64_t loop_copies;        // copies of counted repeats that loop
    uint64_t growing_copies;     // copies of parts that can grow without bound
};
// Whether short literals skip the cost model and compile the engine only
// when it is asked (on by default), for this thread.
void set_thread_plain_literals(bool on);
// Runs the whole estimate without stopping at the first limit passed (so it
// may take longer than the check). 0 with *out filled, -1 when memory runs out.
int estimate_engine_cost(const char *ere, EngineCost *out);

// ---- System engine's locator (rx_match_posix_locator) ----------------------

namespace loc {
// How many steps the forward search from the prefilter's hits may take,
// besides its share per byte, before it gives way to the backward pass; 0
// restores the default. On this thread only; tests lower it so that short
// texts take both ways of finding the starts.
void set_thread_forward_allowance(size_t steps);
// How many positions apart the backward pass keeps its liveness checkpoints
// (a power of two); 0 restores the default. On this thread only; tests set
// it to 1 and to small strides so that short texts cross many of them.
void set_thread_checkpoint_stride(size_t stride);
// Whether the backward pass may read only the runs of the text that can
// hold a match (those with the pattern's required literal); on by
// default. On this thread only; tests turn it off to compare both.
void set_thread_backward_segments(bool on);
// Whether both DFAs are left for the simulation of their node sets from the
// first byte, as they are when their tables are emptied too often; off by
// default. On this thread only; tests turn it on to compare both.
void set_thread_force_simulation(bool on);
// How many bytes one DFA's state table may hold before the locator's cache
// is emptied (and its states built again); 0 restores the default. On this
// thread only; tests lower it to a few states, or to one, so that short
// texts empty the cache many times.
void set_thread_table_bytes(size_t bytes);
// Whether the forward DFA starts an accelerated state's run on the step
// into it, ends the scan unread where every step out of the run is to the
// dead state, and is tried first in its inline loop of known steps; on by
// default. On this thread only; tests turn it off so that every step goes
// through the state table's general loop, and compare both.
void set_thread_forward_shortcuts(bool on);
// How many bytes at once the pass that measures a NUL-terminated text and
// the prefilter compare: 16 (SSE2), or 0 for the widest the processor has
// (32 with AVX2). On this thread only; tests set 16 so that both are
// compared.
void set_thread_measure_vectors(int bytes);
// Whether what the system engine lets an atom match is kept across
// readings of patterns, so that it is asked once per process; on by
// default. On this thread only; tests turn it off to compare both.
void set_thread_probe_cache(bool on);
}  // namespace loc

// ---- System engine's listing (rx_match_posix) --------------------------------

// How many matches the locator lists per batch for a text's searches in
// listing order (at most 128); 0 restores the library's sizes. On this
// thread only; tests set 1, 2 and 3 so that short texts cross many batch
// edges.
void set_thread_span_batch(size_t spans);

// ---- System engine's one-pass placement (rx_match_posix_onepass) ------------

// Whether the calling thread's searches place the groups of a one-pass
// pattern by one-pass placement (on by default) or ask the engine for every
// match; tests turn it off to compare the two.
void set_thread_onepass(bool on);
// 1 when the system engine places the groups of `pattern` by one-pass
// placement, 0 when it asks the engine, -1 when the pattern does not compile.
int engine_onepass(const char *pattern);
// The same two for the split placement, which places the groups of a
// pattern that is not one-pass where each group's bounds lie at fixed
// distances from the match's start or end.
void set_thread_split(bool on);
int engine_split(const char *pattern);

// ---- System engine's searches (rx_match_posix) ------------------------------

// Whether the calling thread's searches ask a pattern whose answers do not
// depend on what its compile was asked before on the compile in use, where
// others go to a fresh compile (on by default); tests turn it off to
// compare both.
void set_thread_history_rule(bool on);
// Whether the calling thread's searches find the matches of a widened
// pattern whose answers depend on its compile's history on one compile and
// place their groups on another (on by default), or ask every question that
// may depend on it on a fresh compile; tests turn it off to compare both.
void set_thread_two_compiles(bool on);
// 1 when the locator of `pattern` widens anchors (the engine decides its
// every match), 0 when it models them exactly or there is no locator, -1
// when the pattern does not compile.
int engine_widened(const char *pattern);
// How many times the calling thread's searches found the placing compile
// answering with other bounds than the searching one, and asked again on a
// fresh compile.
size_t thread_placing_retries();
// 1 when the answers of `pattern` do not depend on its compile's history,
// 0 when they may, -1 when the pattern does not compile.
int engine_history_free(const char *pattern);

// ---- Backtracking matcher (rx_match_win) ----------------------------------

// The search of rx_nfa_find_caps with an explicit step budget in place of
// 8 * text_len + 1000000, so that tests can probe the budget's edge.
int nfa_find_with_budget(const char *pattern, const char *text, size_t text_len,
                         size_t offset, size_t *out_start, size_t *out_end, rx_caps *caps,
                         int64_t budget);
// Puts the tree budget of the calling thread's parses at `bytes` in place of
// RX_NFA_MAX_TREE_BYTES, so that tests reach it with small patterns (the
// refusal's words stay those of the real limit); 0 restores it.
void set_thread_tree_budget(size_t bytes);
// The calling thread's matcher state as its last search left it.
struct NfaThreadState {
    int64_t steps_left;
    int32_t depth;
    int32_t budget_hit;
    int32_t caplog_n;
};
NfaThreadState nfa_thread_state();

}  // namespace rx

#endif  // RX_TEST_HOOKS_H
