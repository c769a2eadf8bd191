// System-engine matcher, limits: whether the C library's engine may compile
// a translated pattern and search with it inside the host's process, judged
// before it runs. The text is read once into the pattern's tree
// (rx_match_posix_ere.cpp), and the three ideas of the cost model judge it
// in turn (rx_match_posix_cost.h): the estimate of the compile and the
// search, the rehearsal of the closure phase, the size of the search's
// automaton. The first refusal wins; a lack of memory is told apart by its
// verdict.
#include <regex.h>

#include <cstdint>
#include <vector>

#include "rx_match_posix_cost.h"
#include "rx_match_posix_internal.h"
#include "rx_test_hooks.h"

namespace {

// The pattern's tree for the cost model, and its tokens in the order of the
// text; false when memory runs out.
bool read_for_cost(const char *ere, int inline_flags, size_t most_nodes, rx::loc::Tree *tree,
                   std::vector<rx::loc::TreeEvent> *events) {
    const int cflags = (inline_flags & RX_FLAG_MULTILINE) != 0 ? REG_NEWLINE : 0;
    return rx::loc::read_ere(ere, cflags, tree, rx::loc::ReadFor::cost, most_nodes) == rx::loc::ReadResult::ok &&
           rx::loc::list_in_text_order(*tree, events) == rx::loc::ReadResult::ok;
}

rx::cost::CostVerdict judge(const char *ere, int inline_flags, rx::cost::CostFigures *figures) {
    using rx::Verdict;
    rx::loc::Tree tree;
    std::vector<rx::loc::TreeEvent> events;
    if (!read_for_cost(ere, inline_flags, rx::cost::kMostTreeNodes, &tree, &events))
        return {Verdict::out_of_memory, nullptr};
    rx::cost::CostVerdict v =
        rx::cost::estimate_cost(tree, events, (inline_flags & RX_FLAG_MULTILINE) != 0, true, figures);
    if (v.verdict != Verdict::ok || figures->stopped) return v;
    v = rx::cost::check_closure_phase(tree, events, *figures);
    if (v.verdict != Verdict::ok) return v;
    return rx::cost::check_automaton_size(ere, tree, events, (inline_flags & RX_FLAG_ICASE) != 0);
}

// Longer literals are judged as any pattern is; this bound is far below the
// first limit a run of literal bytes meets.
constexpr size_t kPlainLiteralMost = 256;

// The cost model's reading of a pattern takes longer than the whole search
// of a short text, and literals are the patterns typed most: they skip it
// (the tests turn this off to hold it against the model's verdict).
thread_local bool t_plain_literals = true;

}  // namespace

void rx::set_thread_plain_literals(bool on) { t_plain_literals = on; }

bool rx::engine_plain_literal(const char *ere) {
    if (!t_plain_literals) return false;
    size_t n = 0;
    for (; ere[n] != '\0'; ++n) {
        if (n == kPlainLiteralMost) return false;
        switch (ere[n]) {
            case '\\': case '^': case '$': case '.': case '[': case ']': case '|':
            case '(': case ')': case '*': case '+': case '?': case '{': case '}':
                return false;
            default: break;
        }
    }
    return n != 0;
}

rx::EngineLimits rx::check_engine_limits(const char *ere, int inline_flags) {
    if (engine_plain_literal(ere)) return {};
    cost::CostFigures figures;
    const cost::CostVerdict v = judge(ere, inline_flags, &figures);
    EngineLimits out;
    out.verdict = v.verdict;
    if (v.verdict == Verdict::out_of_memory) out.reason = msg::kOutOfMemory;
    else if (v.verdict == Verdict::refused) out.reason = v.reason;
    else out.has_anchors = figures.has_anchors;
    return out;
}

int rx::estimate_engine_cost(const char *ere, EngineCost *out) {
    loc::Tree tree;
    std::vector<loc::TreeEvent> events;
    // The whole text, as the hook promises the whole estimate.
    if (!read_for_cost(ere, 0, SIZE_MAX, &tree, &events)) return -1;
    cost::CostFigures figures;
    const cost::CostVerdict v = cost::estimate_cost(tree, events, false, false, &figures);
    if (v.verdict == Verdict::out_of_memory) return -1;
    out->refusal = v.reason;
    out->nodes = figures.nodes;
    out->closure_entries = figures.closure_entries;
    out->compile_bytes = figures.compile_bytes;
    out->empty_chain = figures.empty_chain;
    out->stack_bytes = figures.stack_bytes;
    out->search_work = figures.search_work;
    out->loop_copies = figures.loop_copies;
    out->growing_copies = figures.growing_copies;
    return 0;
}
