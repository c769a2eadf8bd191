// System-engine matcher, cost model: what the three ideas of the model share
// and their single entry points. The C library's engine compiles and
// searches inside the host's process, and some patterns people type make it
// overflow the stack, run for minutes or take gigabytes; check_engine_limits
// (rx_match_posix_limits.cpp) refuses them beforehand, from the pattern's
// tree alone:
//   - the estimate (rx_match_posix_cost_estimate.cpp) follows the
//     compiler's costs through summaries of the pattern's pieces;
//   - the rehearsal (rx_match_posix_cost_rehearsal.cpp) replays the
//     compiler's closure phase where those summaries cannot follow it;
//   - the automaton size (rx_match_posix_cost_states.cpp) bounds the states
//     the search may build over one match window.
// Each answers through one entry with a Verdict and, when refused, a reason.
// Internal to the library.
#ifndef RX_MATCH_POSIX_COST_H
#define RX_MATCH_POSIX_COST_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rx_common_internal.h"
#include "rx_match_posix_ere.h"

namespace rx {
namespace cost {

// ---- Arithmetic that saturates, shared by the three -------------------------

constexpr uint64_t kSaturated = uint64_t{1} << 62;
inline uint64_t sat_add(uint64_t a, uint64_t b) { return a + b > kSaturated ? kSaturated : a + b; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r) || r > kSaturated) return kSaturated;
    return r;
}
inline uint64_t max2(uint64_t a, uint64_t b) { return a > b ? a : b; }
inline uint64_t min2(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The conditions an anchor puts on its copy, as the compiler writes them:
// bits for a word or not before and after, a line start or end, the text's
// start or end. A copy carries the conditions of every anchor on its way,
// combined; '\\b' and '\\B' are two anchors behind an alternative.
constexpr unsigned kLineFirst = 0x10, kLineLast = 0x20, kWordFirst = 0x06, kWordLast = 0x09,
                   kInsideWord = 0x05, kInsideNotWord = 0x0A, kBufFirst = 0x40, kBufLast = 0x80;

// ---- Messages built from the limits they name --------------------------------

// A refusal's text, composed at compile time so that the number it quotes
// is the limit's own.
struct MessageText {
    char text[160] = {};
    size_t len = 0;
    constexpr void add(const char *s) {
        while (*s != '\0') text[len++] = *s++;
    }
    constexpr void add(uint64_t n) {
        char digits[20] = {};
        int k = 0;
        do {
            digits[k++] = char('0' + n % 10);
            n /= 10;
        } while (n != 0);
        while (k > 0) text[len++] = digits[--k];
    }
};
constexpr MessageText compose(const char *before, uint64_t n, const char *after) {
    MessageText m;
    m.add(before);
    m.add(n);
    m.add(after);
    return m;
}
constexpr uint64_t kMiB = uint64_t{1} << 20;

// ---- The entries ---------------------------------------------------------------

// Bytes of compile peak per automaton node, measured (see compile_bytes).
constexpr uint64_t kBytesPerNode = 280;
// The most nodes the pattern's tree may hold for the cost model: more than
// the compile could hold in RX_ENGINE_MAX_COMPILE_BYTES. The reading stops
// there, and the estimate refuses the pattern as too large, so the memory
// of the check stays bounded (a few tens of MiB) however long the text;
// refusals that the estimate finds before that point are its own.
constexpr size_t kMostTreeNodes = RX_ENGINE_MAX_COMPILE_BYTES / kBytesPerNode;

// How one idea judged the pattern: refused with a static reason, or out of
// memory (reason null), or ok.
struct CostVerdict {
    Verdict verdict = Verdict::ok;
    const char *reason = nullptr;
};

// What the estimate found, for the other two and for the test hook.
struct CostFigures {
    bool stopped = false;      // the rest of the text is left to the system engine, which refuses it there
    bool has_anchors = false;  // an anchor anywhere
    uint64_t nodes = 0, closure_entries = 0, compile_bytes = 0, empty_chain = 0, stack_bytes = 0;
    uint64_t search_work = 0, loop_copies = 0, growing_copies = 0;
    uint64_t closure_walks = 0;  // the closure recursion's walks into loops (see closure_walk_work)
    uint64_t copy_regions = 0;   // the copies behind anchors (see copy_region_work)
    uint64_t anchor_work = 0;
};

// The estimate of the compile and the search. `enforce` stops at the first
// limit passed, as the check does; without it the whole estimate runs and
// only the final limits refuse.
CostVerdict estimate_cost(const loc::Tree &tree, const std::vector<loc::TreeEvent> &events, bool multiline,
                          bool enforce, CostFigures *out);
// The closure phase, judged from the estimate's figures and, where they
// cannot decide, rehearsed.
CostVerdict check_closure_phase(const loc::Tree &tree, const std::vector<loc::TreeEvent> &events,
                                const CostFigures &figures);
// The automaton the search may build over one match window; the atoms'
// classes are read from their text in `ere`.
CostVerdict check_automaton_size(const char *ere, const loc::Tree &tree, const std::vector<loc::TreeEvent> &events,
                                 bool icase);

}  // namespace cost
}  // namespace rx

#endif  // RX_MATCH_POSIX_COST_H
