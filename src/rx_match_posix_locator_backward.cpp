// System-engine matcher, locator: the backward DFA, run once over the whole
// text, started at every position. After reading text[j] its state is the
// set of byte nodes that can consume text[j] and still reach a match (the
// live states at j), and each step tells whether a match starts at the
// boundary it crosses. The live set of every checkpoint is kept for the
// forward scans, interned in the cache's pool, which outlives its clears.
//
// A state that keeps stepping to itself is an accelerated state: the run of
// bytes it stays itself on is skipped with a byte search. A pattern whose
// bytes some bytes never belong to, and whose matches all hold a literal,
// is read only in the runs between such bytes that hold the literal.
#include "rx_match_posix_locator_scan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace rx {
namespace loc {

void BackwardDfa::run() {
    const size_t len = text_.len;
    live_.starts.assign(len / 64 + 1, 0);
    live_.checkpoint.reset(static_cast<int32_t *>(std::calloc(len / live_.stride + 1, sizeof(int32_t))));
    if (!live_.checkpoint) throw std::bad_alloc();
    if (a_.required.empty() || !segments_) {
        range(0, len);
        return;
    }
    // Only the runs without a separator that hold the literal: the state
    // after a separator is the empty live set whatever follows, no match
    // starts or passes anywhere else, and the liveness of the rest stays
    // empty, as a pass over the whole text would leave it.
    const unsigned char *t = text_.u();
    const std::string &r = a_.required;
    for (size_t pos = 0; pos + r.size() <= len;) {
        const void *hit = memmem(t + pos, len - pos, r.data(), r.size());
        if (hit == nullptr) break;
        const size_t at = size_t(static_cast<const unsigned char *>(hit) - t);
        size_t from = at, to = at + r.size();
        while (from > pos && !a_.separator[t[from - 1]]) --from;
        while (to < len && !a_.separator[t[to]]) ++to;
        range(from, to);
        pos = to;
    }
}

// The backward pass over text[from, to), where the byte at `to` (when
// to < len) is one the pattern never consumes, so that nothing is live
// after it: the starts at the boundaries from..to (the one at `from`
// decided by the byte before it) and the liveness at the checkpoints
// inside.
void BackwardDfa::range(size_t from, size_t to) {
    const std::vector<int32_t> none;
    const uint8_t context = to == text_.len ? kEdge : text_.context_of_class(text_.class_at(to));
    const size_t floor = from > 0 ? from - 1 : 0;
    StateTable &back = cache_.back;
    size_t j = to;
    if (!cache_.work.back_sim) {
        int32_t state = back.find(none, context);
        j = dfa(to, floor, &state);
        if (!cache_.work.back_sim) {
            if (from == 0 && steps_.backward(back.nodes(state), back.size(state),
                                             static_cast<Context>(back.context(state)), a_.classes))
                live_.set_start(0);
            covered_ += to - floor;
            return;
        }
        sim_cur_.assign(back.nodes(state), back.nodes(state) + back.size(state));
        simulate(j, floor, static_cast<Context>(back.context(state)), from == 0);
    } else {
        sim_cur_.clear();
        simulate(j, floor, static_cast<Context>(context), from == 0);
    }
    covered_ += to - floor;
}

// The backward DFA from j = to down to floor, starting in *state_io: the j
// where it stopped, floor unless it was left for the simulation.
size_t BackwardDfa::dfa(size_t to, size_t floor, int32_t *state_io) {
    const unsigned char *t = text_.u();
    const uint8_t *byte_class = a_.byte_class;
    const StateTable &back = cache_.back;
    int32_t state = *state_io;
    const int32_t *row = back.row(state);
    unsigned repeats = 0;
    size_t j = to;
    while (j > floor && !cache_.work.back_sim) {
        const uint32_t c = byte_class[t[j - 1]];
        int32_t tr = row[c];
        if (is_unknown(tr)) {
            tr = transition(state, c);
            note_growth(to - j);
        }
        if (is_match(tr)) live_.set_start(j);
        const int32_t next = state_index(tr);
        --j;
        if (next != state) {
            repeats = 0;
            state = next;
            row = back.row(state);  // also after a new state moved the rows
            keep_live(j, state);
            continue;
        }
        keep_live(j, state);
        // A state that keeps stepping to itself (no match starting) is
        // accelerated: run through with a lookup per byte, or a byte search.
        if (!is_match(tr) && ++repeats >= 4) {
            repeats = 0;
            if (const BackwardAccel *acc = accel(&state)) j = run_accel(state, *acc, j, floor);
            note_growth(to - j);
            row = back.row(state);
        }
    }
    *state_io = state;
    return j;
}

void BackwardDfa::note_growth(size_t covered_here) {
    Work &work = cache_.work;
    if (Work::builds_too_fast(cache_.back.built(), covered_ + covered_here) && work.can_simulate())
        work.leave_backward();
}

// The backward transition of `state` on class c, computed and stored. A
// full table empties the cache; the transition is then into the new table,
// and not stored (`state` is gone with the old one).
int32_t BackwardDfa::transition(int32_t state, uint32_t c) {
    StateTable &back = cache_.back;
    const bool start =
        steps_.backward(back.nodes(state), back.size(state), static_cast<Context>(back.context(state)), c);
    const bool clear = back.full();
    // The live sets kept so far are in the cache's pool, which keeps them
    // whatever the table's states become.
    if (clear) cache_.clear();
    const int32_t t = back.id(back.find(steps_.out, text_.context_of_class(c)), start);
    if (!clear) back.trans(state, c) = t;
    return t;
}

// The acceleration of *state_io: the bytes on which it steps to itself with
// no match starting; null when the table has no room to work them out.
// Working them out adds states, which may fill the table: the cache is then
// emptied, and *state_io is the same state found again in the new table.
const BackwardAccel *BackwardDfa::accel(int32_t *state_io) {
    StateTable &back = cache_.back;
    const int32_t state = *state_io;
    const int32_t known = Cache::at(cache_.back_accel_at, state);
    if (known >= 0) return &cache_.back_accels[size_t(known)];
    if (back.full_after(a_.classes)) return nullptr;
    scratch_.assign(back.nodes(state), back.nodes(state) + back.size(state));
    const uint8_t context = back.context(state);
    const uint64_t clears = cache_.clears;
    uint8_t by_class[256];
    for (uint32_t c = 0; c < a_.classes; ++c) {
        int32_t t = back.trans(state, c);
        if (is_unknown(t)) t = transition(state, c);
        if (cache_.clears != clears) {
            *state_io = back.find(scratch_, context);
            return nullptr;
        }
        by_class[c] = t == back.id(state, false) ? 1 : 0;
    }
    BackwardAccel acc;
    int breaks = 0;
    for (int b = 0; b < 256; ++b) {
        const uint8_t in = by_class[a_.byte_class[b]];
        acc.in[b] = in;
        if (in || b == 0) continue;  // a text never holds byte 0
        if (breaks < 3) acc.break_byte[breaks] = static_cast<uint8_t>(b);
        ++breaks;
    }
    acc.breaks = std::min(breaks, int{BackwardAccel::kManyBreaks});
    Cache::at(cache_.back_accel_at, state) = static_cast<int32_t>(cache_.back_accels.size());
    cache_.back_accels.push_back(acc);
    return &cache_.back_accels.back();
}

// From j down, the bytes on which an accelerated state stays itself: the new
// j. Where only one to three bytes break the run, they are looked for
// sixteen at a time (one, with memrchr); else byte by byte.
size_t BackwardDfa::run_accel(int32_t state, const BackwardAccel &acc, size_t j, size_t floor) {
    const unsigned char *t = text_.u();
    const uint8_t *in = acc.in;
    const size_t from = j;
    if (acc.breaks == 1) {
        const void *hit = memrchr(t + floor, acc.break_byte[0], j - floor);
        j = hit ? size_t(static_cast<const unsigned char *>(hit) - t) + 1 : floor;
    } else if (acc.breaks <= 3) {
        const __m128i b0 = _mm_set1_epi8(static_cast<char>(acc.break_byte[0]));
        const __m128i b1 = _mm_set1_epi8(static_cast<char>(acc.break_byte[1]));
        const __m128i b2 = _mm_set1_epi8(static_cast<char>(acc.break_byte[acc.breaks == 3 ? 2 : 1]));
        for (; j >= floor + 16; j -= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + j - 16));
            const __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, b1)), _mm_cmpeq_epi8(v, b2));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
            if (mask != 0) {
                j = j - 16 + static_cast<size_t>(31 - __builtin_clz(mask)) + 1;
                break;
            }
        }
        if (j < floor + 16)
            while (j > floor && in[t[j - 1]]) --j;
    } else {
        while (j > floor && in[t[j - 1]]) --j;
    }
    if (cache_.back.size(state) != 0) {
        // The checkpoints in [j, from).
        const size_t stride = live_.stride;
        const size_t first = (j + stride - 1) / stride, past = (from + stride - 1) / stride;
        if (past > first) std::fill(live_.checkpoint.get() + first, live_.checkpoint.get() + past, kept_state(state));
    }
    return j;
}

// The simulation of the backward DFA from j down to floor, from the live
// set sim_cur_ read with `context`; with `at_text_start`, the start at 0
// decided at the end.
void BackwardDfa::simulate(size_t j, size_t floor, Context context, bool at_text_start) {
    for (; j > floor; --j) {
        const uint32_t c = text_.class_at(j - 1);
        if (steps_.backward(sim_cur_.data(), uint32_t(sim_cur_.size()), context, c, false)) live_.set_start(j);
        sim_cur_.swap(steps_.out);
        context = text_.context_of_class(c);
        if (live_.at_checkpoint(j - 1) && !sim_cur_.empty()) {
            sorted_.assign(sim_cur_.begin(), sim_cur_.end());
            std::sort(sorted_.begin(), sorted_.end());
            live_.checkpoint[(j - 1) / live_.stride] = kept_set(sorted_.data(), uint32_t(sorted_.size()));
        }
    }
    if (at_text_start && steps_.backward(sim_cur_.data(), uint32_t(sim_cur_.size()), context, a_.classes, false))
        live_.set_start(0);
}

// What a checkpoint keeps for a live set that is not empty.
int32_t BackwardDfa::kept_set(const int32_t *nodes, uint32_t n) {
    const int32_t id = cache_.live_sets.intern(nodes, n);
    return id < 0 ? kUnknown : id + 1;
}

int32_t BackwardDfa::kept_state(int32_t state) {
    const int32_t known = Cache::at(cache_.back_live_set, state, Cache::kNotKept);
    if (known != Cache::kNotKept) return known;
    const int32_t kept = kept_set(cache_.back.nodes(state), cache_.back.size(state));
    cache_.back_live_set[size_t(state)] = kept;
    return kept;
}

}  // namespace loc
}  // namespace rx
