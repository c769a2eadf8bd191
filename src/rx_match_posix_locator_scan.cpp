// System-engine matcher, locator: the search of one text, which ties the
// prefilter and the two DFAs together.
//
// The backward pass costs a DFA step per byte of text, more than the whole
// search where matches begin with bytes that are rare ('zqx', 'GATTACA',
// '\b(the|and)\b'). Where the pattern has a prefilter, starts are found
// forwards instead: the next place the prefilter finds, then the forward DFA
// from there, which says whether a match starts there and where the longest
// one ends. That forward search is given up, for the backward pass, once
// its steps outgrow a share per byte of the text passed (a prefilter that
// finds often, or forward runs that read far, as '\s+$' over spaces does):
// its answers are the same, so where the switch happens never shows.
//
// States live in tables under a memory cap; a full table empties the cache
// and is refilled. A DFA that builds a state for nearly every byte it reads
// gains nothing from its table: it is left for a simulation of the same
// node sets, step by step, with the same answers in time bounded by the
// automaton's size per byte.
#include "rx_match_posix_locator_prefilter.h"
#include "rx_match_posix_locator_scan.h"
#include "rx_test_hooks.h"

#include <new>

namespace rx {
namespace loc {

namespace {

// The backward pass keeps the live set of every this many positions of the
// text (its checkpoints), and the forward scan asks there whether it can
// still reach a match: it reads at most this far past the longest match,
// and the text costs 4 bytes of liveness per this many bytes. A power of two.
constexpr size_t kCheckpointStride = 32;

// The forward search (see Scan::forward_find) runs while its work stays
// under kForwardBase + kForwardPerByte steps per byte of text passed; a
// candidate start costs kCandidateCost steps besides the bytes it reads.
// Past that the backward pass is cheaper, and it takes over.
constexpr size_t kForwardBase = 2048;
constexpr size_t kForwardPerByte = 2;
constexpr size_t kCandidateCost = 8;

thread_local size_t t_forward_base = 0;       // 0: kForwardBase
thread_local size_t t_checkpoint_stride = 0;  // 0: kCheckpointStride
thread_local bool t_segments = true;
thread_local bool t_force_simulation = false;
thread_local size_t t_table_bytes = 0;  // 0: kTableBytes
thread_local bool t_forward_shortcuts = true;

}  // namespace

void set_thread_forward_allowance(size_t steps) { t_forward_base = steps; }
void set_thread_checkpoint_stride(size_t stride) { t_checkpoint_stride = stride; }
void set_thread_backward_segments(bool on) { t_segments = on; }
void set_thread_force_simulation(bool on) { t_force_simulation = on; }
void set_thread_table_bytes(size_t bytes) { t_table_bytes = bytes; }
void set_thread_forward_shortcuts(bool on) { t_forward_shortcuts = on; }

struct Scan {
    Text text;
    Cache cache;
    Steps steps;
    Prefilter prefilter;
    Liveness live;
    BackwardDfa backward;
    ForwardDfa forward;
    // True until the backward pass has run: where the pattern has a
    // prefilter, starts are found with it and the forward DFA from each
    // place it finds, which for bytes that are rare costs far less than
    // reading every byte backwards.
    bool forward_only = false;
    size_t forward_work = 0;  // steps spent on the forward search so far
    const size_t forward_base;
    // The prefilter's places are the matches (one of the forward shortcuts).
    const bool prefilter_is_match;

    Scan(const Automaton *a, const char *t, size_t n, const PrefilterHits *hits)
        : text{a, t, n, hits}, cache(*a, n, t_table_bytes != 0 ? t_table_bytes : kTableBytes), steps(*a, cache.work), prefilter(a->prefilter, text),
          live(t_checkpoint_stride != 0 ? t_checkpoint_stride : kCheckpointStride),
          backward(text, cache, steps, live, t_segments), forward(text, cache, steps, live, t_forward_shortcuts),
          forward_base(t_forward_base != 0 ? t_forward_base : kForwardBase),
          prefilter_is_match(a->prefilter_is_match && t_forward_shortcuts) {
        if (t_force_simulation && cache.work.can_simulate()) cache.work.simulate_both();
    }
    Scan(const Scan &) = delete;
    Scan &operator=(const Scan &) = delete;

    // The forward search: the leftmost start at or after pos and its
    // longest end, found without the backward pass. 1 found, 0 none,
    // kGaveWay it gave way to the backward pass (which has run; the caller
    // reads its starts).
    static constexpr int kGaveWay = 2;
    int forward_find(size_t pos, size_t *start, size_t *end) {
        const size_t len = text.len;
        if (prefilter_is_match) {
            const size_t p = prefilter.next(pos);
            if (p > len) return 0;
            *start = p;
            *end = p + static_cast<size_t>(text.a->prefilter.positions);
            return 1;
        }
        for (;;) {
            const size_t p = text.a->empty_everywhere ? pos : prefilter.next(pos);
            if (p > len) return 0;
            const size_t allowance = forward_base + kForwardPerByte * p;
            bool capped = forward_work >= allowance;
            bool found = false;
            size_t read = 0, e = 0;
            if (!capped && !forward.longest_known(p, allowance - forward_work, &e, &found, &read))
                e = forward.longest_from(p, allowance - forward_work, &capped, &found, &read);
            if (capped) {
                backward.run();
                forward_only = false;  // only once the starts are all there
                return kGaveWay;
            }
            // A match found is the search's own work: its bytes are read
            // once, since the next search starts at its end. Only what is
            // read past that end (a later search may read it again) and a
            // candidate that fails are counted against the allowance.
            forward_work += found ? read - (e - p) : read + kCandidateCost;
            if (found) {
                *start = p;
                *end = e;
                return 1;
            }
            pos = p + 1;
        }
    }

    // scan_find's work; throws std::bad_alloc and TooCostly.
    int find(size_t pos, size_t *start, size_t *end) {
        if (pos > text.len) return 0;
        if (forward_only) {
            const int r = forward_find(pos, start, end);
            if (r != kGaveWay) return r;
        }
        const std::vector<uint64_t> &starts = live.starts;
        size_t w = pos >> 6;
        uint64_t bits = starts[w] & (~uint64_t{0} << (pos & 63));
        while (bits == 0) {
            if (++w == starts.size()) return 0;
            bits = starts[w];
        }
        const size_t s = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
        if (s > text.len) return 0;
        *start = s;
        *end = forward.longest_from(s);
        return 1;
    }
};

void ScanDeleter::operator()(Scan *s) const noexcept { delete s; }

int scan_begin(const Automaton &a, const char *text, size_t len, ScanPtr *out, const PrefilterHits *hits) {
    try {
        ScanPtr scan(new Scan(&a, text, len, hits));
        // Where the pattern has a prefilter, or every position starts a
        // match, starts are found forwards until that costs too much.
        if (scan->prefilter.usable() || a.empty_everywhere) scan->forward_only = true;
        else scan->backward.run();
        *out = std::move(scan);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    } catch (const TooCostly &) {
        return -2;
    }
}

int scan_find(Scan &scan, size_t pos, size_t *start, size_t *end) {
    try {
        return scan.find(pos, start, end);
    } catch (const std::bad_alloc &) {
        return -1;
    } catch (const TooCostly &) {
        return -2;
    }
}

int scan_find_batch(Scan &scan, size_t pos, MatchSpan *out, size_t cap, size_t *n) {
    size_t k = 0;
    try {
        for (; k < cap; ++k) {
            size_t s = 0, e = 0;
            if (scan.find(pos, &s, &e) == 0) break;
            out[k] = MatchSpan{s, e};
            pos = e != s ? e : e + 1;
        }
    } catch (const std::bad_alloc &) {
        *n = k;
        return -1;
    } catch (const TooCostly &) {
        *n = k;
        return -2;
    }
    *n = k;
    return k == cap ? 1 : 0;
}

}  // namespace loc
}  // namespace rx
