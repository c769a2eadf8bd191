// System-engine matcher, locator: the forward DFA, run from one start to
// the end of the longest match. Past the match ends found so far it stops as
// soon as none of its states can still reach a match, which it asks at the
// backward pass's checkpoints (once that pass has run): so it never reads
// far past the match.
//
// Through transitions already known it runs in a tight loop up to the next
// checkpoint; an accelerated state (one that steps to itself on bytes that a
// few ranges hold) is run through those bytes sixteen at a time.
#include "rx_match_posix_locator_scan.h"

#include <algorithm>

namespace rx {
namespace loc {

// One longest_from: where it may read to, and what it has found so far.
struct ForwardDfa::Run {
    size_t s, stop, len;
    size_t last;  // where nothing is found (a widened anchor), the whole text
    bool found;
    bool *capped, *found_out;
    size_t *read;

    size_t finish(size_t j) {
        *read = j - s;
        *found_out = found;
        return found ? last : len;
    }
    size_t cap(size_t j) {
        *capped = true;
        *read = j - s;
        return len;
    }
};

size_t ForwardDfa::longest_from(size_t s, size_t limit, bool *capped, bool *found_out, size_t *read) {
    const size_t len = text_.len;
    const unsigned char *t = text_.u();
    const uint8_t before = start_context(s);
    *capped = false;
    const size_t stop = limit > len - s ? len + 1 : s + limit;  // the first j not to read
    Run run{s, stop, len, len, false, capped, found_out, read};
    Work &work = cache_.work;
    if (work.fwd_sim) {
        sim_cur_.assign(1, a_.entry);
        return simulate(run, s, before);
    }
    StateTable &fwd = cache_.fwd;
    if (cache_.fwd_start[before] < 0) cache_.fwd_start[before] = fwd.find(start_nodes_, before);
    int32_t state = cache_.fwd_start[before];
    const uint8_t *byte_class = a_.byte_class;
    const uint8_t consumed = a_.needs_consumed ? kConsumed : 0;
    const size_t stride = live_.stride;
    const bool check_live = live_.ready();
    size_t j = s;
    for (;; ++j) {
        // Through transitions already known, up to the next checkpoint
        // after s where liveness is kept: the common case, in a tight loop.
        {
            size_t fast_end = std::min(stop, len);
            if (check_live) {
                const size_t from = j > s ? j : s + 1;
                fast_end = std::min(fast_end, (from + stride - 1) & ~(stride - 1));
            }
            const int32_t *rows = fwd.rows();  // again after accel_for
            const size_t row_len = fwd.stride();
            const size_t fast_from = j;
            while (j < fast_end) {
                const int32_t tr = rows[size_t(state) * row_len + byte_class[t[j]]];
                if (is_unknown(tr)) break;
                if (is_match(tr)) {
                    run.last = j;
                    run.found = true;
                }
                ++j;
                if (is_dead(tr)) {
                    work.charge_read(j - fast_from);
                    return run.finish(j);
                }
                const int32_t next = state_index(tr);
                // The accelerated state met last (inside every word, for
                // '\w+') starts its run at once, on the byte after the step
                // into it: the state's own steps are not read.
                const ForwardAccel *acc = known_accel(state, tr, next);
                if (acc == nullptr && next == state && accel_not_worked_out(state)) {
                    acc = accel_for(state, is_match(tr));
                    rows = fwd.rows();
                }
                state = next;
                if (acc != nullptr && through_run(*acc, state, &j, fast_end, &run.last, &run.found)) {
                    work.charge_read(j - fast_from);
                    return run.finish(j);
                }
            }
            work.charge_read(j - fast_from + 1);
        }
        if (j >= stop) return run.cap(j);
        const uint32_t c = j == len ? a_.classes : text_.class_at(j);
        int32_t tr = fwd.trans(state, c);
        // The forward table serves every scan of the text, and may still
        // pay off after a start that built many states: it is left only
        // once it has been filled.
        if (is_unknown(tr) && !work.fwd_sim && (cache_.forward_clears > 0 || fwd.full()) &&
            Work::builds_too_fast(fwd.built(), work.read()) && work.can_simulate())
            work.leave_forward();
        if (is_unknown(tr) && work.fwd_sim) {
            // Left for the simulation (here, or by the work allowance): on
            // from this state's nodes.
            sim_cur_.assign(fwd.nodes(state), fwd.nodes(state) + fwd.size(state));
            return simulate(run, j, fwd.context(state));
        }
        if (is_unknown(tr)) {
            const bool matched = steps_.forward(fwd.nodes(state), fwd.size(state), fwd.context(state), c);
            if (c == a_.classes) {
                tr = matched ? kMatchTag : 0;  // the text's end: no next state
            } else {
                if (fwd.full()) {
                    ++cache_.forward_clears;
                    state = keep_only(state);
                }
                const int32_t next = fwd.find(steps_.out, static_cast<uint8_t>(text_.context_of_class(c) | consumed));
                tr = fwd.id(next, matched);
            }
            fwd.trans(state, c) = tr;
        }
        if (is_match(tr)) {
            run.last = j;
            run.found = true;
        }
        if (j == len) break;
        // Past the match ends recorded so far, stop once no state can still
        // reach a match (checked every few bytes).
        if (check_live && j > s && live_.at_checkpoint(j) && !can_continue(state, j)) break;
        state = state_index(tr);
        if (is_dead(tr)) return run.finish(j + 1);
    }
    return run.finish(len);
}

// Empties the cache, keeping the one forward state the caller goes on from:
// its index in the new table.
int32_t ForwardDfa::keep_only(int32_t state) {
    StateTable &fwd = cache_.fwd;
    std::vector<int32_t> nodes(fwd.nodes(state), fwd.nodes(state) + fwd.size(state));
    const uint8_t context = fwd.context(state);
    cache_.clear();
    return fwd.find(nodes, context);
}

// The simulation of longest_from's DFA, from j on with the node set
// sim_cur_ (read with `context`): the same answers.
size_t ForwardDfa::simulate(Run &run, size_t j, uint8_t context) {
    const size_t len = text_.len;
    const uint8_t consumed = a_.needs_consumed ? kConsumed : 0;
    for (;; ++j) {
        if (j >= run.stop) return run.cap(j);
        const uint32_t c = j == len ? a_.classes : text_.class_at(j);
        if (steps_.forward(sim_cur_.data(), uint32_t(sim_cur_.size()), context, c, nullptr, 0, false)) {
            run.last = j;
            run.found = true;
        }
        if (j == len) break;
        cache_.work.charge_read(1);
        sim_next_.swap(steps_.out);
        if (live_.ready() && j > run.s && live_.at_checkpoint(j) && !can_continue_set(sim_cur_, context, j)) break;
        sim_cur_.swap(sim_next_);
        context = static_cast<uint8_t>(text_.context_of_class(c) | consumed);
        if (sim_cur_.empty()) return run.finish(j + 1);
    }
    return run.finish(len);
}

// The acceleration of forward state `state`, which has just stepped to
// itself with match flag `match`; null when it has none. Its transitions
// not known yet are worked out first, where the table has room for them
// (this may add states: rows taken before must be taken again). The steps
// it runs through are tagged accelerated in the state's row.
const ForwardAccel *ForwardDfa::accel_for(int32_t state, bool match) {
    StateTable &fwd = cache_.fwd;
    int32_t &known = Cache::at(cache_.fwd_accel_at, state);
    if (known != Cache::kNotYet) return known >= 0 ? &cache_.fwd_accels[size_t(known)] : nullptr;
    known = Cache::kNoAccel;
    if (fwd.full_after(a_.classes)) return nullptr;
    const uint8_t consumed = a_.needs_consumed ? kConsumed : 0;
    for (uint32_t c = 0; c < a_.classes; ++c) {
        if (!is_unknown(fwd.trans(state, c))) continue;
        const bool matched = steps_.forward(fwd.nodes(state), fwd.size(state), fwd.context(state), c);
        const int32_t next = fwd.find(steps_.out, static_cast<uint8_t>(text_.context_of_class(c) | consumed));
        fwd.trans(state, c) = fwd.id(next, matched);
    }
    const int32_t loop = fwd.id(state, match);
    const int32_t *row = fwd.row(state);
    ByteSet bytes;
    for (unsigned b = 0; b < 256; ++b)
        if (row[a_.byte_class[b]] == loop) bytes.add(b);
    ForwardAccel acc;
    acc.match = match;
    uint8_t lo[kPrefilterRanges], span[kPrefilterRanges];
    if (!set_ranges(bytes, lo, span, &acc.ranges) || acc.ranges == 0) return nullptr;
    for (int r = 0; r < acc.ranges; ++r) {
        acc.lo[r] = _mm_set1_epi8(static_cast<char>(lo[r]));
        acc.span[r] = _mm_set1_epi8(static_cast<char>(span[r]));
    }
    for (unsigned b = 0; b < 256; ++b) acc.in[b] = bytes.has(b) ? 1 : 0;
    // Whether every step out of the run is to the dead state, with one match
    // flag: then the byte that ends the run ends the scan, whichever it is.
    int32_t exit = kUnknown;
    acc.exits_dead = true;
    for (uint32_t c = 0; c < a_.classes; ++c) {
        const int32_t tr = fwd.trans(state, c);
        if (tr == loop) continue;
        if (!is_dead(tr) || (exit != kUnknown && is_match(tr) != is_match(exit))) acc.exits_dead = false;
        exit = tr;
    }
    acc.exits_dead = shortcuts_ && acc.exits_dead && exit != kUnknown;
    acc.exit_match = acc.exits_dead && is_match(exit);
    for (uint32_t c = 0; c < a_.classes; ++c)
        if (fwd.trans(state, c) == loop) fwd.trans(state, c) = loop | kAccelTag;
    recent_accel_state_ = -1;  // the vector may move
    Cache::at(cache_.fwd_accel_at, state) = static_cast<int32_t>(cache_.fwd_accels.size());
    cache_.fwd_accels.push_back(acc);
    return &cache_.fwd_accels.back();
}

// Whether the forward state, before text[j] at checkpoint j, can still
// reach a match.
bool ForwardDfa::can_continue(int32_t state, size_t j) {
    const int32_t kept = live_.checkpoint[j / live_.stride];
    if (kept == 0) return false;
    if (kept == kUnknown) return true;
    const int32_t set = kept - 1;
    const uint32_t c = text_.class_at(j);
    const uint64_t key = (uint64_t(uint32_t(state)) << 32) | uint32_t(set);
    if (cache_.reach.empty()) cache_.reach.resize(kReachSlots);
    Cache::Reach &slot =
        cache_.reach[size_t(((key ^ (uint64_t{c} << 56)) * 0x9E3779B97F4A7C15ull) >> 52) & (kReachSlots - 1)];
    if (slot.key == key && slot.c == c) return slot.ok;
    const StateTable &fwd = cache_.fwd;
    const bool ok = steps_.forward(fwd.nodes(state), fwd.size(state), fwd.context(state), c,
                                   cache_.live_sets.nodes(set), cache_.live_sets.size(set));
    slot.key = key;
    slot.c = c;
    slot.ok = ok;
    return ok;
}

// Whether the node set `nodes` (read with `context`), before text[j] at
// checkpoint j, can still reach a match.
bool ForwardDfa::can_continue_set(const std::vector<int32_t> &nodes, uint8_t context, size_t j) {
    const int32_t kept = live_.checkpoint[j / live_.stride];
    if (kept == 0) return false;
    if (kept == kUnknown) return true;
    return steps_.forward(nodes.data(), uint32_t(nodes.size()), context, text_.class_at(j),
                          cache_.live_sets.nodes(kept - 1), cache_.live_sets.size(kept - 1));
}

}  // namespace loc
}  // namespace rx
