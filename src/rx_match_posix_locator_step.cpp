// System-engine matcher, locator: one step of either DFA, worked out from
// the automaton's nodes. The DFAs store what a step gives; the simulation
// takes it anew at every byte.
#include "rx_match_posix_locator_scan.h"

#include <algorithm>

namespace rx {
namespace loc {

namespace {

// Anything other than kWord, kEdge and kNewline included, counts as outside a word, so a word that
// touches the end of the text still has a boundary there.
bool wordy(Context c) { return c == kWord; }

// Whether an anchor holds between `prev` and `next`. The engine's '^' and
// '$' without REG_NEWLINE also hold at a line feed that the match consumes;
// that is left to the caller (if_newline_consumed).
enum class Holds { no, yes, if_newline_consumed };

// Looks only at the two contexts. With prev kWord and next kEdge, word_end and word_boundary hold
// while word_start does not. The _nl anchors accept a line feed outright, where line_start and
// line_end leave it to the caller's path flags.
Holds anchor_holds(Anchor a, Context prev, Context next) {
    switch (a) {
        case Anchor::line_start_nl: return prev == kEdge || prev == kNewline ? Holds::yes : Holds::no;
        case Anchor::line_end_nl: return next == kEdge || next == kNewline ? Holds::yes : Holds::no;
        case Anchor::text_start: return prev == kEdge ? Holds::yes : Holds::no;
        case Anchor::text_end: return next == kEdge ? Holds::yes : Holds::no;
        case Anchor::line_start:
            return prev == kEdge ? Holds::yes : prev == kNewline ? Holds::if_newline_consumed : Holds::no;
        case Anchor::line_end:
            return next == kEdge ? Holds::yes : next == kNewline ? Holds::if_newline_consumed : Holds::no;
        case Anchor::word_start: return !wordy(prev) && wordy(next) ? Holds::yes : Holds::no;
        case Anchor::word_end: return wordy(prev) && !wordy(next) ? Holds::yes : Holds::no;
        case Anchor::word_boundary: return wordy(prev) != wordy(next) ? Holds::yes : Holds::no;
        case Anchor::not_word_boundary: return wordy(prev) == wordy(next) ? Holds::yes : Holds::no;
    }
    return Holds::no;
}

}  // namespace

// Walks the empty moves backwards from `nodes`, whose bytes come after this position, and collects
// in `out` the byte nodes that can consume class `c` just before it. Returns whether the entry is
// reached, that is, whether a match can start here. `c` equal to a_.classes stands for the edge,
// where no byte is consumed.
bool Steps::backward(const int32_t *nodes, uint32_t n, Context next, uint32_t c, bool canonical) {
    const Context prev = static_cast<Context>(a_.class_context[c]);
    // Flags per pair: 1 the path ends at the match node (nothing after it
    // consumes a byte), 2 it passed a '^' that needs the line feed before
    // it consumed.
    marks_.reset(a_.nodes.size() * 4);
    if (!canonical) out_marks_.reset(a_.nodes.size());
    stack_.clear();
    out.clear();
    bool start = false;
    // A node is walked once for each flag value, since the flags decide which anchors and starts
    // are allowed further on. The marks also end the walk on cycles of empty moves.
    auto push = [this](int32_t v, int32_t flags) {
        if (marks_.mark(size_t(v) * 4 + size_t(flags))) {
            stack_.push_back(v);
            stack_.push_back(flags);
        }
    };
    for (uint32_t i = 0; i < n; ++i) push(nodes[i], 0);
    // The match node is seeded at every step, so a match may end at this position as well as
    // later.
    push(a_.match, 1);
    const bool at_edge = c == a_.classes;
    const unsigned byte = at_edge ? 0 : a_.class_byte[c];
    while (!stack_.empty()) {
        const int32_t flags = stack_.back();
        stack_.pop_back();
        const int32_t v = stack_.back();
        stack_.pop_back();
        work_.spend(1);
        // With flag 2 set, a match starting here would leave the line feed before it unconsumed,
        // so the '^' on the path would not hold.
        if (v == a_.entry && !(flags & 2)) start = true;
        if (!at_edge) {
            // The flags play no part here: a byte node taken on a line feed consumes it, which is
            // just what flag 2 was waiting for.
            for (uint32_t k = a_.byte_first[v]; k < a_.byte_first[v + 1]; ++k) {
                const uint32_t q = a_.byte_from[k];
                // out_marks_ is reset only when not canonical, so it must not be consulted
                // otherwise; duplicates are then removed by the sort below.
                if (a_.sets[a_.nodes[q].set].has(byte) && (canonical || out_marks_.mark(q)))
                    out.push_back(static_cast<int32_t>(q));
            }
        }
        for (uint32_t k = a_.pass_first[v]; k < a_.pass_first[v + 1]; ++k) {
            const uint32_t u = a_.pass_from[k];
            const Node &un = a_.nodes[u];
            if (un.op != kAnchor) {
                push(static_cast<int32_t>(u), flags);
                continue;
            }
            switch (anchor_holds(un.anchor, prev, next)) {
                case Holds::no: break;
                case Holds::yes: push(static_cast<int32_t>(u), flags); break;
                case Holds::if_newline_consumed:
                    // The line feed lies before this position, so whether it is consumed shows
                    // only further back: flag 2 stays on the path until a byte node or the entry
                    // settles it.
                    if (un.anchor == Anchor::line_start) push(static_cast<int32_t>(u), flags | 2);
                    else if (!(flags & 1)) push(static_cast<int32_t>(u), flags);
                    break;
            }
        }
    }
    if (canonical) {
        // Sorting gives equal sets the same sequence whatever order the walk found them in.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return start;
}

// Follows the empty moves from `nodes` up to byte nodes. With no live_set, `out` receives the
// nodes after those that take class `c`, and the result says whether a match can end here. With a
// live_set, the result says instead whether a byte node in that set is reached, and `out` stays
// empty. live_set must be sorted ascending for the binary search.
bool Steps::forward(const int32_t *nodes, uint32_t n, uint8_t prev_context, uint32_t c, const int32_t *live_set,
                    uint32_t live_n, bool canonical) {
    // prev_context packs two things: the context before this position, and in the kConsumed bit
    // whether the match itself consumed the byte there.
    const Context prev = static_cast<Context>(prev_context & ~kConsumed);
    const bool consumed = (prev_context & kConsumed) != 0;
    const Context next = static_cast<Context>(a_.class_context[c]);
    const bool at_edge = c == a_.classes;
    const unsigned byte = at_edge ? 0 : a_.class_byte[c];
    // Flag 1: the path passed a '$' that needs the line feed after it
    // consumed, so it may not end the match here.
    marks_.reset(a_.nodes.size() * 2);
    if (!canonical) out_marks_.reset(a_.nodes.size());
    stack_.clear();
    out.clear();
    bool matched = false;
    auto push = [this](int32_t v, int32_t flags) {
        if (marks_.mark(size_t(v) * 2 + size_t(flags))) {
            stack_.push_back(v);
            stack_.push_back(flags);
        }
    };
    for (uint32_t i = 0; i < n; ++i) push(nodes[i], 0);
    while (!stack_.empty()) {
        const int32_t flags = stack_.back();
        stack_.pop_back();
        const int32_t v = stack_.back();
        stack_.pop_back();
        work_.spend(1);
        const Node &nd = a_.nodes[v];
        switch (nd.op) {
            case kMatch:
                // A path that passed '$' before a line feed carries flag 1 and cannot end here,
                // but it may still go on through a byte node that takes the line feed.
                if (!flags) matched = true;
                break;
            case kBytes:
                if (live_set != nullptr) {
                    // One hit settles the answer, so the rest of the walk is skipped; only
                    // membership is tested, not the byte.
                    if (std::binary_search(live_set, live_set + live_n, v)) return true;
                } else if (!at_edge && a_.sets[nd.set].has(byte) && (canonical || out_marks_.mark(size_t(nd.out)))) {
                    out.push_back(nd.out);
                }
                break;
            case kSplit:
                push(nd.out1, flags);
                push(nd.out, flags);
                break;
            case kPass:
                push(nd.out, flags);
                break;
            case kAnchor:
                switch (anchor_holds(nd.anchor, prev, next)) {
                    case Holds::no: break;
                    case Holds::yes: push(nd.out, flags); break;
                    case Holds::if_newline_consumed:
                        // For '$' the line feed is still ahead, hence a flag; for '^' it is
                        // already behind, so the kConsumed bit answers at once.
                        if (nd.anchor == Anchor::line_end) push(nd.out, flags | 1);
                        else if (consumed) push(nd.out, flags);
                        break;
                }
                break;
        }
    }
    // The walk ran out without meeting a live byte node; reaching the match node does not count in
    // this mode.
    if (live_set != nullptr) return false;
    if (canonical) {
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }
    return matched;
}

}  // namespace loc
}  // namespace rx
