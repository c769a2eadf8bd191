// System-engine matcher, locator: the parts that search one text.
//
//   Steps       one step of either DFA, worked out from the automaton's
//               nodes (rx_match_posix_locator_step.cpp);
//   Prefilter   the next place where the bytes every match begins with are
//               found (rx_match_posix_locator_prefilter.h);
//   BackwardDfa one pass backwards over the text: every position at which a
//               match starts, and the live states at its checkpoints
//               (rx_match_posix_locator_backward.cpp);
//   ForwardDfa  from a start, the end of the longest match, stopped where no
//               state can still reach a match (rx_match_posix_locator_forward.cpp).
// The DFAs keep what they learn about their states in the text's Cache
// (rx_match_posix_locator_cache.h); the scan that ties them together is in
// rx_match_posix_locator_scan.cpp.
//
// Internal to the locator. The search functions throw std::bad_alloc and
// TooCostly; the locator's entries catch them.
#ifndef RX_MATCH_POSIX_LOCATOR_SCAN_H
#define RX_MATCH_POSIX_LOCATOR_SCAN_H

#include "rx_match_posix_locator_cache.h"
#include "rx_prefilter_hits.h"

#include <emmintrin.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace rx {
namespace loc {

// One text and the automaton it is searched with.
struct Text {
    const Automaton *a;
    const char *bytes;
    size_t len;
    // Where the prefilter's first byte lies in the part of the text read
    // while it was measured (null, or noted for another automaton: none).
    const PrefilterHits *hits = nullptr;

    const unsigned char *u() const { return reinterpret_cast<const unsigned char *>(bytes); }
    uint32_t class_at(size_t j) const { return a->byte_class[u()[j]]; }
    Context context_of_class(uint32_t c) const { return static_cast<Context>(a->class_context[c]); }
};

// Forward states carry whether the match has consumed a byte yet (for '^'
// without REG_NEWLINE) in the context byte's high bit.
constexpr uint8_t kConsumed = 0x80;

// The steps of both DFAs over the automaton's nodes, each node visit
// charged to the text's work allowance.
class Steps {
  public:
    Steps(const Automaton &a, Work &work) : a_(a), work_(work) {}

    // Backward step from the live set `nodes` (read context `next`) across
    // the boundary whose earlier context is class c: the new live set in
    // out (empty at the edge) and whether a match starts at that boundary.
    // Not `canonical` (the simulation), out is left unsorted, each node once.
    bool backward(const int32_t *nodes, uint32_t n, Context next, uint32_t c, bool canonical = true);
    // Forward step from the node list `nodes` (read context `prev`, with
    // kConsumed when a byte is behind) across the boundary whose later
    // context is class c: the nodes after consuming it in out, and whether
    // the match ends at the boundary. With `live_set`, only whether any byte
    // node reached is in it (the live set of the boundary), in the result.
    bool forward(const int32_t *nodes, uint32_t n, uint8_t prev, uint32_t c, const int32_t *live_set = nullptr,
                 uint32_t live_n = 0, bool canonical = true);

    std::vector<int32_t> out;

  private:
    const Automaton &a_;
    Work &work_;
    Marks marks_, out_marks_;
    std::vector<int32_t> stack_;
};

// What the backward pass leaves for the forward scans.
struct Liveness {
    // Checkpoint j (every `stride` positions) keeps 1 + the id in the
    // cache's live_sets of the backward state's nodes after text[j] (its
    // live set), 0 when no state is live there, kUnknown when the pool had
    // no room.
    explicit Liveness(size_t stride_) : stride(stride_) {}
    size_t stride;
    bool at_checkpoint(size_t j) const { return (j & (stride - 1)) == 0; }
    struct FreeInts {
        void operator()(int32_t *p) const noexcept { std::free(p); }
    };
    std::unique_ptr<int32_t[], FreeInts> checkpoint;  // null until the pass has run
    std::vector<uint64_t> starts;                     // bit j: a match starts at j (0..len)
    bool ready() const { return checkpoint != nullptr; }
    void set_start(size_t j) { starts[j >> 6] |= uint64_t{1} << (j & 63); }
};

class BackwardDfa {
  public:
    BackwardDfa(const Text &text, Cache &cache, Steps &steps, Liveness &live, bool segments)
        : text_(text), a_(*text.a), cache_(cache), steps_(steps), live_(live), segments_(segments) {}
    // Reads the text backwards once, filling `live`.
    void run();

  private:
    void range(size_t from, size_t to);
    size_t dfa(size_t to, size_t floor, int32_t *state_io);
    void simulate(size_t j, size_t floor, Context context, bool at_text_start);
    int32_t transition(int32_t state, uint32_t c);
    const BackwardAccel *accel(int32_t *state_io);
    size_t run_accel(int32_t state, const BackwardAccel &acc, size_t j, size_t floor);
    void note_growth(size_t covered_here);
    int32_t kept_set(const int32_t *nodes, uint32_t n);
    int32_t kept_state(int32_t state);
    void keep_live(size_t j, int32_t state) {
        if (live_.at_checkpoint(j) && cache_.back.size(state) != 0) live_.checkpoint[j / live_.stride] = kept_state(state);
    }

    const Text text_;
    const Automaton &a_;
    Cache &cache_;
    Steps &steps_;
    Liveness &live_;
    const bool segments_;
    size_t covered_ = 0;  // bytes read so far
    std::vector<int32_t> sim_cur_, sorted_, scratch_;
};

class ForwardDfa {
  public:
    // `shortcuts`: an accelerated state's run starts on the step into it,
    // where every step out of it is to the dead state the byte that ends the
    // run is not read, and the forward search tries longest_known first
    // (off: every step goes through longest_from's table loop).
    ForwardDfa(const Text &text, Cache &cache, Steps &steps, const Liveness &live, bool shortcuts)
        : text_(text), a_(*text.a), cache_(cache), steps_(steps), live_(live), start_nodes_(1, text.a->entry),
          shortcuts_(shortcuts) {}

    // The end of the longest match that starts at s. Reads at most `limit`
    // bytes: *capped when it would read more (the answer is then unknown).
    // *found false when no match starts at s; *read the bytes read.
    size_t longest_from(size_t s, size_t limit, bool *capped, bool *found, size_t *read);
    size_t longest_from(size_t s) {
        bool capped = false, found = false;
        size_t read = 0;
        return longest_from(s, ~size_t{0}, &capped, &found, &read);
    }
    // longest_from's common case, inline in the forward search's loop: from
    // a start whose state is known, through steps already known, to a step
    // to the dead state within `limit` bytes and before the text's end, with
    // no liveness to ask (the backward pass has not run). The same answer
    // and the same charge to the text's work; false when it cannot tell, and
    // longest_from then reads those bytes again (at most once more).
    bool longest_known(size_t s, size_t limit, size_t *end, bool *found, size_t *read);

  private:
    struct Run;
    size_t simulate(Run &run, size_t j, uint8_t context);
    const ForwardAccel *accel_for(int32_t state, bool match);
    size_t accel_run(const ForwardAccel &acc, size_t j, size_t end) const;
    const ForwardAccel *known_accel(int32_t state, int32_t tr, int32_t next) const;
    bool accel_not_worked_out(int32_t state) const;
    bool through_run(const ForwardAccel &acc, int32_t state, size_t *j, size_t end, size_t *last, bool *found);
    uint8_t start_context(size_t s) const;
    bool can_continue(int32_t state, size_t j);
    bool can_continue_set(const std::vector<int32_t> &nodes, uint8_t context, size_t j);
    int32_t keep_only(int32_t state);

    const Text text_;  // a copy: read at every match
    const Automaton &a_;
    Cache &cache_;
    Steps &steps_;
    const Liveness &live_;
    const std::vector<int32_t> start_nodes_;
    const bool shortcuts_;
    std::vector<int32_t> sim_cur_, sim_next_;
    // The accelerated state met last, valid while the cache has not been
    // emptied since and no acceleration has been added: a state stepped
    // into that is this one starts its run without a look-up.
    int32_t recent_accel_state_ = -1;
    uint64_t recent_accel_clears_ = 0;
    const ForwardAccel *recent_accel_ = nullptr;
};

// The first k in [j, end) whose byte the acceleration does not run
// through, or end.
inline size_t ForwardDfa::accel_run(const ForwardAccel &acc, size_t j, size_t end) const {
    const unsigned char *t = text_.u();
    for (; j + 16 <= end; j += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + j));
        __m128i in = _mm_setzero_si128();
        for (int r = 0; r < acc.ranges; ++r) {
            const __m128i d = _mm_sub_epi8(v, acc.lo[r]);
            in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(d, acc.span[r]), d));
        }
        const unsigned stops = ~static_cast<unsigned>(_mm_movemask_epi8(in)) & 0xFFFF;
        if (stops != 0) return j + static_cast<size_t>(__builtin_ctz(stops));
    }
    while (j < end && acc.in[t[j]]) ++j;
    return j;
}

// The acceleration of the state `next` that transition tr of `state`
// steps into, where it is known: the accelerated state met last, or a step
// of a state to itself tagged accelerated. Null otherwise.
inline const ForwardAccel *ForwardDfa::known_accel(int32_t state, int32_t tr, int32_t next) const {
    if (next == recent_accel_state_ && cache_.clears == recent_accel_clears_) return recent_accel_;
    if (is_accel(tr)) return &cache_.fwd_accels[size_t(cache_.fwd_accel_at[size_t(state)])];
    return nullptr;
}

// Whether the acceleration of a state stepping to itself is still to be
// worked out (accel_for).
inline bool ForwardDfa::accel_not_worked_out(int32_t state) const {
    return size_t(state) >= cache_.fwd_accel_at.size() || cache_.fwd_accel_at[size_t(state)] == Cache::kNotYet;
}

// Runs the acceleration of `state`, just stepped into, from *j up to `end`,
// noting its match ends in *last and *found. True when the scan is over:
// the byte that ends the run steps to the dead state (read, or known
// unread where every step out of the run does), with *j past it.
inline bool ForwardDfa::through_run(const ForwardAccel &acc, int32_t state, size_t *j, size_t end, size_t *last,
                                    bool *found) {
    recent_accel_state_ = shortcuts_ ? state : -1;
    recent_accel_clears_ = cache_.clears;
    recent_accel_ = &acc;
    const size_t k = accel_run(acc, *j, end);
    if (k > *j && acc.match) {
        *last = k - 1;
        *found = true;
    }
    *j = k;
    if (!acc.exits_dead || k >= end) return false;
    if (acc.exit_match) {
        *last = k;
        *found = true;
    }
    *j = k + 1;
    return true;
}

// The context a match starting at s is read in. Where no anchor tells
// bytes apart, it is known without reading the byte before s.
inline uint8_t ForwardDfa::start_context(size_t s) const {
    if (s == 0) return kEdge;
    return a_.byte_context[a_.one_context ? 0 : text_.u()[s - 1]];
}

inline bool ForwardDfa::longest_known(size_t s, size_t limit, size_t *end, bool *found_out, size_t *read) {
    const size_t len = text_.len;
    const unsigned char *t = text_.u();
    if (!shortcuts_ || live_.ready() || cache_.work.fwd_sim) return false;
    int32_t state = cache_.fwd_start[start_context(s)];
    if (state < 0) return false;
    const size_t bound = limit > len - s ? len : s + limit;
    const int32_t *rows = cache_.fwd.rows();
    const size_t row_len = cache_.fwd.stride();
    const uint8_t *byte_class = a_.byte_class;
    size_t last = len;
    bool found = false;
    // Until a step to the dead state, which ends the scan with its answer.
    size_t j = s;
    for (;;) {
        if (j >= bound) return false;
        const int32_t tr = rows[size_t(state) * row_len + byte_class[t[j]]];
        if (is_unknown(tr)) return false;
        if (is_match(tr)) {
            last = j;
            found = true;
        }
        ++j;
        if (is_dead(tr)) break;
        const int32_t next = state_index(tr);
        const ForwardAccel *acc = known_accel(state, tr, next);
        // A state stepping to itself whose acceleration is not worked out
        // yet: longest_from does that.
        if (acc == nullptr && next == state && accel_not_worked_out(state)) return false;
        state = next;
        if (acc != nullptr && through_run(*acc, state, &j, bound, &last, &found)) break;
    }
    cache_.work.charge_read(j - s);
    *read = j - s;
    *found_out = found;
    *end = found ? last : len;
    return true;
}

}  // namespace loc
}  // namespace rx

#endif  // RX_MATCH_POSIX_LOCATOR_SCAN_H
