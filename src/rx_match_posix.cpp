// System-engine matcher, compile and search: the translated dialect compiled
// by the C library's regex engine (after the limits allow it) and searched.
#include <clocale>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <regex.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "rx_match_posix_internal.h"
#include "rx_match_posix_locator.h"
#include "rx_match_posix_onepass.h"
#include "rx_test_hooks.h"

namespace {

constexpr int kMaxEngineGroups = 64;  // group map entries 1..64
constexpr int kMaxUserGroup = rx::kReportedGroups;
// Room for the engine's own reasons, all far shorter.
constexpr size_t kEngineReasonSize = 256;

// ---- Byte semantics ------------------------------------------------------------------

// The engine's classes and case folding follow the thread's locale; the
// dialect is defined on bytes, so every compile and search runs under "C".
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

struct CLocaleScope {
    locale_t previous;
    explicit CLocaleScope(locale_t c) : previous(c ? uselocale(c) : static_cast<locale_t>(nullptr)) {}
    ~CLocaleScope() {
        if (previous) uselocale(previous);
    }
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;
};

int compile_flags(int inline_flags) {
    int f = REG_EXTENDED;
    if (inline_flags & RX_FLAG_ICASE) f |= REG_ICASE;
    if (inline_flags & RX_FLAG_MULTILINE) f |= REG_NEWLINE;
    return f;
}

}  // namespace

int rx::engine_compile_flags(int inline_flags) { return compile_flags(inline_flags); }

struct rx::EnginePattern {
    // The engine's compile, made when the engine is first asked for a short
    // literal (see shared_compile): the locator answers every search of one
    // alone, and the compile would be a quarter of such a query's own.
    mutable regex_t re{};
    mutable bool compiled = false;
    int group_map[kMaxEngineGroups + 1] = {0};
    size_t nmatch = 1;  // entries asked for when groups are wanted: re_nsub + 1, at most 65
    // Asked for the whole match alone, the engine takes a faster path that
    // gets anchors wrong where they meet groups: it loses their context in
    // the copies that '+' and counts make ('(\<.)+\W' matches 'a a aa a'
    // from 0 to 7), and lets '$' match before a final line feed ('$(.*)\W*'
    // matches "a?i)\n" from 4). Asked for the groups as well, it checks the
    // match it found and drops such a one. So a pattern with anchors always
    // asks for its groups: the match found never depends on whether they are
    // wanted, and the test report and the replacement agree.
    bool groups_always = false;
    // Where matches are, in time linear in the text; null for a pattern the
    // locator does not model, which is then searched by the engine alone.
    loc::AutomatonPtr locator;
    // Where the pattern is one-pass, what places its groups in a match the
    // locator found without asking the engine; null otherwise.
    onepass::OnePassPtr onepass;
    // Where it is not, but each group lies at fixed distances from the
    // match's ends, what places them from the match's span; null otherwise.
    onepass::SplitPtr split;
    // Whether the engine's answers on one compile are those of a fresh
    // compile whatever it was asked before (see HistoryCheck);
    // false where that is not known.
    bool history_free = false;
    // How many times the pattern's own compile `re` has been asked for
    // groups, by a search of any text on any thread: once it has, it may hold
    // states that answer later searches otherwise than a fresh compile.
    mutable std::atomic<uint64_t> placings{0};
    // Held around every question to `re`: the engine has a lock of its own,
    // but this one also orders the count above with the questions, where
    // the thread checker sees it.
    mutable std::mutex asking;
    // The translated text and compile flags, for a search that needs a
    // compile of its own (see EngineText::own).
    CText ere;
    int cflags = 0;

    ~EnginePattern() {
        if (compiled) regfree(&re);
    }

    // The compile every text shares, made now if it was put off; null when
    // memory runs out. Called with `asking` held.
    const regex_t *shared_compile() const;
};

const regex_t *rx::EnginePattern::shared_compile() const {
    if (!compiled) {
        CLocaleScope in_c(c_locale());
        if (regcomp(&re, ere.get(), cflags) != 0) return nullptr;
        compiled = true;
        re.regs_allocated = REGS_FIXED;
        re.not_bol = re.not_eol = 0;
    }
    return &re;
}

namespace {

// Why the engine's answers can depend on what one compile was asked before,
// and where they cannot. The engine keeps the states it builds in the
// compiled pattern, found again by their node sets. A state its forward
// scan builds is made for the context of the byte just read (an ordinary
// byte, a word byte, a line feed), and drops the nodes whose anchor looks
// at that byte and fails there; a state it builds while placing groups is
// made for no context and drops nothing. The forward scan's lookup for the
// ordinary context finds such a state as well, and keeps in it the nodes
// it would have dropped: an anchor then holds where it fails on a fresh
// compile ('(.{0,3})\>' on "a|aa|a ||a ", searched from 9 and then from
// 4: the '\>' after the space). Lookups for a word byte find only the
// forward scan's own states.
//
// So the answers cannot depend on the compile's history where no anchor
// that fails in the ordinary context can be reached by reading a byte that
// is not a word byte. A line feed counts as one: the engine's scan takes
// it for a line boundary, but other steps of its search take a consumed
// line feed as ordinary (patterns with '^' after a line feed are seen to
// answer otherwise on one compile). The anchors that can fail there are
// those that ask the byte before to be a word byte, a line feed or the
// text's start: '^', '\`', '\>', and '\b' and '\B', which the engine
// reads as two anchors, one of them asking for a word byte before. '\<'
// asks for a byte that is not a word byte, and '$' and '\'' look at the
// byte after. What can be read just before an anchor is the last byte of
// whatever precedes it in the pattern, looked through the parts that can
// match the empty string, around repeats.
class HistoryCheck {
  public:
    explicit HistoryCheck(const rx::loc::Tree &tree)
        : tree_(tree), last_(tree.nodes.size()), known_(tree.nodes.size()), ordinary_(ordinary_bytes()) {}

    bool history_free() {
        walk(tree_.root, rx::loc::ByteSet());
        return free_;
    }

  private:
    static bool word_byte(unsigned b) {
        return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
    }
    // Worked out once: every compile checks its pattern.
    static const rx::loc::ByteSet &ordinary_bytes() {
        static const rx::loc::ByteSet bytes = [] {
            rx::loc::ByteSet set;
            for (unsigned b = 0; b < 256; ++b)
                if (!word_byte(b)) set.add(b);
            return set;
        }();
        return bytes;
    }

    static bool fails_after_ordinary(rx::loc::Anchor a) {
        using rx::loc::Anchor;
        return a == Anchor::line_start || a == Anchor::line_start_nl || a == Anchor::text_start ||
               a == Anchor::word_end || a == Anchor::word_boundary || a == Anchor::not_word_boundary;
    }

    static bool meets(const rx::loc::ByteSet &a, const rx::loc::ByteSet &b) {
        for (int k = 0; k < 4; ++k)
            if (a.bits[k] & b.bits[k]) return true;
        return false;
    }

    static void merge(rx::loc::ByteSet *into, const rx::loc::ByteSet &from) {
        for (int k = 0; k < 4; ++k) into->bits[k] |= from.bits[k];
    }

    // The bytes a match of the part can end with, and whether it can match
    // the empty string.
    struct Last {
        rx::loc::ByteSet bytes;
        bool nullable = false;
    };

    const Last &last(uint32_t node) {
        if (known_[node]) return last_[node];
        const rx::loc::Tree::Node &n = tree_.nodes[node];
        Last l;
        using Kind = rx::loc::Tree::Kind;
        switch (n.kind) {
            case Kind::empty:
            case Kind::anchor: l.nullable = true; break;
            case Kind::bytes: l.bytes = tree_.sets[n.set]; break;
            case Kind::concat:
                l.nullable = true;
                for (uint32_t k = 0; k < n.count; ++k) {
                    const Last &part = last(tree_.kids[n.first + k]);
                    if (!part.nullable) l.bytes = rx::loc::ByteSet();
                    merge(&l.bytes, part.bytes);
                    l.nullable = l.nullable && part.nullable;
                }
                break;
            case Kind::alternation:
                for (uint32_t k = 0; k < n.count; ++k) {
                    const Last &part = last(tree_.kids[n.first + k]);
                    merge(&l.bytes, part.bytes);
                    l.nullable = l.nullable || part.nullable;
                }
                if (n.count == 0) l.nullable = true;
                break;
            case Kind::repeat: {
                const Last &body = last(tree_.kids[n.first]);
                if (n.max != 0) l.bytes = body.bytes;
                l.nullable = n.min == 0 || body.nullable;
                break;
            }
        }
        known_[node] = true;
        last_[node] = l;
        return last_[node];
    }

    // `before`: the bytes that can be read just before the part begins.
    void walk(uint32_t node, rx::loc::ByteSet before) {
        if (!free_) return;
        const rx::loc::Tree::Node &n = tree_.nodes[node];
        using Kind = rx::loc::Tree::Kind;
        switch (n.kind) {
            case Kind::anchor:
                if (fails_after_ordinary(n.anchor) && meets(before, ordinary_)) free_ = false;
                return;
            case Kind::concat:
                for (uint32_t k = 0; k < n.count; ++k) {
                    const uint32_t kid = tree_.kids[n.first + k];
                    walk(kid, before);
                    const Last &part = last(kid);
                    if (!part.nullable) before = rx::loc::ByteSet();
                    merge(&before, part.bytes);
                }
                return;
            case Kind::alternation:
                for (uint32_t k = 0; k < n.count; ++k) walk(tree_.kids[n.first + k], before);
                return;
            case Kind::repeat: {
                const uint32_t body = tree_.kids[n.first];
                // A later copy begins where an earlier one ended.
                if (n.max < 0 || n.max > 1) merge(&before, last(body).bytes);
                if (n.max != 0) walk(body, before);
                return;
            }
            default: return;
        }
    }

    const rx::loc::Tree &tree_;
    std::vector<Last> last_;
    std::vector<bool> known_;
    const rx::loc::ByteSet &ordinary_;  // not a word byte (a line feed among them, see above)
    bool free_ = true;
};

// Builds the locator of a compiled pattern. 0 (the locator may stay
// absent), or -1 when memory runs out.
int build_locator(rx::EnginePattern *pat, const char *ere, int cflags) {
    rx::loc::Tree tree;
    rx::loc::ReadResult r = rx::loc::read_ere(ere, cflags, &tree);
    if (r == rx::loc::ReadResult::ok) {
        try {
            pat->history_free = HistoryCheck(tree).history_free();
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }
    if (r == rx::loc::ReadResult::ok) r = rx::loc::build_automaton(tree, &pat->locator);
    if (r == rx::loc::ReadResult::out_of_memory) return -1;
    if (r != rx::loc::ReadResult::ok || pat->re.re_nsub == 0 || !rx::loc::automaton_exact(*pat->locator)) return 0;
    rx::onepass::BuildResult b = rx::onepass::build(tree, pat->re.re_nsub, &pat->onepass);
    if (b == rx::onepass::BuildResult::not_one_pass) b = rx::onepass::build_split(tree, pat->re.re_nsub, &pat->split);
    return b == rx::onepass::BuildResult::out_of_memory ? -1 : 0;
}

// Which syntax error a code of the engine's compiler stands for.
rx::EngineSyntaxError syntax_error_of(int code) {
    switch (code) {
        case REG_EPAREN: return rx::EngineSyntaxError::unmatched_paren;
        case REG_EBRACK: return rx::EngineSyntaxError::unmatched_bracket;
        case REG_EBRACE:
        case REG_BADBR: return rx::EngineSyntaxError::bad_interval;
        case REG_BADRPT: return rx::EngineSyntaxError::nothing_to_repeat;
        default: return rx::EngineSyntaxError::none;
    }
}

// A refusal with its reason written for the caller.
rx::Verdict refuse(char *errbuf, size_t errbuf_size, rx::Verdict verdict, const char *reason) {
    rx::write_message(errbuf, errbuf_size, "%s", reason);
    return verdict;
}

}  // namespace

rx::Verdict rx::engine_compile(const char *pattern, EnginePattern **out, char *errbuf, size_t errbuf_size,
                               EngineUse use, EngineSyntaxError *syntax, bool *by_limits) {
    if (syntax != nullptr) *syntax = EngineSyntaxError::none;
    if (by_limits != nullptr) *by_limits = false;
    if (pattern == nullptr) return refuse(errbuf, errbuf_size, Verdict::refused, msg::kNullPattern);
    std::unique_ptr<EnginePattern> pat(new (std::nothrow) EnginePattern());
    char *ere_raw = nullptr;
    int inline_flags = 0;
    if (!pat || rx::expand_shorthands(pattern, &ere_raw, pat->group_map, &inline_flags) != 0)
        return refuse(errbuf, errbuf_size, Verdict::out_of_memory, msg::kOutOfMemory);
    CText ere(ere_raw);
    const EngineLimits limits = rx::check_engine_limits(ere.get(), inline_flags);
    if (limits.verdict != Verdict::ok) {
        if (by_limits != nullptr) *by_limits = limits.verdict == Verdict::refused;
        return refuse(errbuf, errbuf_size, limits.verdict, limits.reason);
    }
    locale_t loc = c_locale();
    if (loc == static_cast<locale_t>(nullptr))
        return refuse(errbuf, errbuf_size, Verdict::out_of_memory, msg::kOutOfMemory);
    CLocaleScope in_c(loc);
    const int cflags = compile_flags(inline_flags);
    if (!rx::engine_plain_literal(ere.get())) {
        int rc = regcomp(&pat->re, ere.get(), cflags);
        if (rc != 0) {
            char reason[kEngineReasonSize];
            regerror(rc, &pat->re, reason, sizeof reason);
            if (syntax != nullptr) *syntax = syntax_error_of(rc);
            return refuse(errbuf, errbuf_size, Verdict::refused, reason);
        }
        pat->compiled = true;
        // The GNU search (see exec_window) copies the groups into arrays of
        // the caller's, sized per call, and allocates none of its own.
        pat->re.regs_allocated = REGS_FIXED;
        pat->re.not_bol = pat->re.not_eol = 0;
    }
    size_t entries = pat->re.re_nsub + 1;
    pat->nmatch = entries > kMaxEngineGroups + 1 ? kMaxEngineGroups + 1 : entries;
    pat->groups_always = limits.has_anchors;
    if (use == EngineUse::search && build_locator(pat.get(), ere.get(), cflags) != 0)
        return refuse(errbuf, errbuf_size, Verdict::out_of_memory, msg::kOutOfMemory);
    pat->cflags = cflags;
    pat->ere = std::move(ere);
    write_message(errbuf, errbuf_size, "%s", "");
    *out = pat.release();
    return Verdict::ok;
}

void rx::engine_free(EnginePattern *pat) { delete pat; }


bool rx::engine_reports_group(const EnginePattern *pat, int g) {
    if (g < 1 || g > kMaxUserGroup) return false;
    for (int k = 1; k <= kMaxEngineGroups; ++k)
        if (pat->group_map[k] == g) return true;
    return false;
}

bool rx::engine_has_groups(const EnginePattern *pat) { return pat->nmatch > 1; }

// ---- Search ------------------------------------------------------------------------

namespace {

// A compile of the engine's owned by one text's searches.
struct OwnCompile {
    regex_t re{};
    bool compiled = false;
    ~OwnCompile() {
        if (compiled) regfree(&re);
    }
};

// One compile as a text's searches use it.
struct CompileInUse {
    // The compile when it is not the pattern's own (see renew).
    std::unique_ptr<OwnCompile> own;
    // How many times that own compile has been asked for groups: once it
    // has, it may hold states that answer later searches otherwise than a
    // fresh one (for the pattern's own, see EnginePattern::placings).
    uint64_t placings = 0;
    uint64_t read_since_compile = 0;
};

// The engine's work for one text. It is asked over windows, each of which
// it may read to the end, and it keeps every state it builds in the
// compiled pattern. Both are bounded per text:
//  - the bytes of all windows, at most kWindowBytesPerByte per byte of the
//    text beyond a fixed kWindowBytesBase: past that the search is refused
//    as too costly in this text (a pattern whose every candidate start the
//    engine reads to the end, such as '(a\b|b)+c' over a run of 'b', would
//    otherwise take time quadratic in the text);
//  - the states built since the compile in use was made: at most two per
//    byte read (one reading, one placing the groups), of kStateBytes each,
//    so past kStateBudget bytes of states the text's searches go on with a
//    fresh compile of their own and the old states are released.
constexpr uint64_t kWindowBytesBase = uint64_t{16} << 20;
constexpr uint64_t kWindowBytesPerByte = 64;
constexpr uint64_t kStateBytes = 2 * 2304;
constexpr uint64_t kStateBudget = uint64_t{RX_ENGINE_MAX_AUTOMATON_BYTES};

// Both budgets as the tests set them for this thread (see the header).
thread_local rx::EngineBudgets t_budgets{kWindowBytesBase, kStateBudget};
// Whether a pattern whose answers do not depend on the compile's history is
// asked on the compile in use where others take a fresh one (on by
// default; the tests turn it off to compare both).
thread_local bool t_history_rule = true;
// Whether a widened pattern whose answers depend on the compile's history
// finds its matches on one compile and places their groups on another (on
// by default; the tests turn it off to compare with a fresh compile per
// question).
thread_local bool t_two_compiles = true;
thread_local size_t t_placing_retries = 0;  // for the tests (see the header)

}  // namespace

void rx::set_thread_engine_budgets(const EngineBudgets *budgets) {
    t_budgets = budgets != nullptr ? *budgets : EngineBudgets{kWindowBytesBase, kStateBudget};
}

namespace {

// The locator lists the matches of a text in batches: the first small, so
// that a caller who wants one or two matches pays for few more, then
// doubling up to the largest.
constexpr size_t kFirstBatch = 8;
constexpr size_t kMaxBatch = rx::kMaxSpanBatch;
thread_local size_t t_batch_size = 0;  // 0: the library's sizes; else every batch this many

}  // namespace

struct rx::EngineText {
    const EnginePattern *pat;
    const char *text;
    size_t len;
    const PrefilterHits *hits;  // noted while the text was measured, or null
    loc::ScanPtr scan;  // read on the first search
    size_t batch = kFirstBatch;  // the size of the next batch engine_text_spans lists
    // Which groups the engine sets in an empty match of a pattern without
    // anchors, asked for empty_nmatch entries (0: not known yet).
    size_t empty_nmatch = 0;
    bool empty_set[kMaxEngineGroups + 1] = {};
    // The compile asked the text's questions, and where the locator widened
    // anchors of a pattern whose answers depend on the compile's history, a
    // second one of the text's own that places the groups (see widened_at).
    CompileInUse searching;
    CompileInUse placing;
    uint64_t window_bytes = 0;  // over every engine call for this text

    // With the pattern's `asking` held where `use` is the shared compile;
    // null when memory runs out.
    const regex_t *re(const CompileInUse &use) const { return use.own ? &use.own->re : pat->shared_compile(); }
};

size_t rx::engine_measure_text(const EnginePattern *pat, const char *text, PrefilterHits *hits) {
    if (!pat->locator) return hits->owner = nullptr, std::strlen(text);
    return loc::measure_text(*pat->locator, text, hits);
}

int rx::engine_text_begin(const EnginePattern *pat, const char *text, size_t len, EngineText **out,
                          const PrefilterHits *hits) {
    EngineText *t = new (std::nothrow) EngineText{pat, text, len, hits, nullptr, kFirstBatch, 0, {}, {}, {}, 0};
    if (t == nullptr) return -1;
    *out = t;
    return 0;
}

void rx::engine_text_free(EngineText *t) { delete t; }

void rx::set_thread_span_batch(size_t spans) { t_batch_size = spans < kMaxBatch ? spans : kMaxBatch; }

namespace {

// One engine call that tries the starts from `from` to `last` and reads the
// text no further than `stop`, with the whole text as context: anchors see
// the bytes before `from` and the byte at `stop` as they are. A window made
// to look like the text's end (regexec's REG_STARTEND) would let '\'',
// '\>', '\b' and '\B' hold there, and REG_NOTEOL mends '$' alone; the GNU
// search keeps the string's length apart from where a match may end.
// 1 match, 0 none, -1 engine error.
int exec_on(const regex_t *compiled, const char *text, size_t len, size_t from, size_t last, size_t stop,
            size_t nmatch, regmatch_t *m) {
    regoff_t starts[kMaxEngineGroups + 1], ends[kMaxEngineGroups + 1];
    re_registers regs{static_cast<__re_size_t>(nmatch), starts, ends};
    regoff_t at;
    {
        CLocaleScope in_c(c_locale());
        // The search writes nothing in the buffer but under the engine's own
        // lock (REGS_FIXED, set at compile, stays as it is).
        auto *re = const_cast<regex_t *>(compiled);
        at = re_search_2(re, text, 0, text, static_cast<regoff_t>(len), static_cast<regoff_t>(from),
                         static_cast<regoff_t>(last - from), &regs, static_cast<regoff_t>(stop));
    }
    if (at < 0) return at == -1 ? 0 : -1;
    for (size_t k = 0; k < nmatch; ++k) {
        m[k].rm_so = starts[k];
        m[k].rm_eo = ends[k];
    }
    return 1;
}

// A compile of the text's own in place of the one in use: the states the
// engine built so far are dropped. 0, or kSearchOutOfMemory.
int renew(rx::EngineText *t, CompileInUse *use) {
    std::unique_ptr<OwnCompile> fresh(new (std::nothrow) OwnCompile());
    if (!fresh) return rx::kSearchOutOfMemory;
    {
        CLocaleScope in_c(c_locale());
        if (regcomp(&fresh->re, t->pat->ere.get(), t->pat->cflags) != 0) return rx::kSearchOutOfMemory;
    }
    fresh->compiled = true;
    fresh->re.regs_allocated = REGS_FIXED;
    fresh->re.not_bol = fresh->re.not_eol = 0;
    use->own = std::move(fresh);
    use->placings = 0;
    use->read_since_compile = 0;
    return 0;
}

// Where a search is no longer worth its work (see kWindowBytesBase).
bool over_window_budget(const rx::EngineText *t) {
    return t->window_bytes > t_budgets.window_base + kWindowBytesPerByte * uint64_t(t->len);
}

// How many questions for groups the compile `use` stands for has been
// asked; the pattern's own compile is shared by every text searched with
// it, on any thread.
uint64_t placings(const rx::EngineText *t, const CompileInUse &use) {
    return use.own ? use.placings : t->pat->placings.load(std::memory_order_acquire);
}

// Counted before the question is asked: a search on another thread that
// reads the count after its own question then knows whether the compile
// may have been asked for groups before it (EnginePattern::asking orders
// the questions).
void count_placing(rx::EngineText *t, CompileInUse *use) {
    if (use->own) ++use->placings;
    else t->pat->placings.fetch_add(1, std::memory_order_acq_rel);
}

// Whether the pattern's answers on one compile are a fresh compile's,
// whatever it was asked before (see HistoryCheck).
bool history_free(const rx::EngineText *t) { return t->pat->history_free && t_history_rule; }

// One engine call for a text (see exec_on) on the compile `use`, charged to
// the text's budgets; `fresh` asks for it on a compile that has placed no
// groups yet. The placing compile is always one of the text's own.
// *was_placed, when given, says whether the compile asked may have been
// asked for groups before this question. 1, 0, -1 engine error,
// kSearchOutOfMemory, kSearchTooCostly.
int exec_window_on(rx::EngineText *t, CompileInUse *use, size_t from, size_t last, size_t stop, size_t nmatch,
                   regmatch_t *m, bool fresh, bool *was_placed = nullptr) {
    const uint64_t bytes = stop - from + 1;
    t->window_bytes += bytes;
    if (over_window_budget(t)) return rx::kSearchTooCostly;
    // A pattern whose answers do not depend on the compile's history needs
    // no fresh compile for them.
    if (fresh && history_free(t)) fresh = false;
    const bool owned = use != &t->placing || use->own;
    if (!owned || (fresh && placings(t, *use) > 0) || use->read_since_compile * kStateBytes > t_budgets.states)
        if (const int failed = renew(t, use)) return failed;
    for (;;) {
        use->read_since_compile += bytes;
        // Placing groups builds states even where it then finds no match.
        const uint64_t own_placing = nmatch > 1 ? 1 : 0;
        std::unique_lock<std::mutex> shared;
        if (!use->own) shared = std::unique_lock<std::mutex>(t->pat->asking);
        if (own_placing) count_placing(t, use);
        const regex_t *compiled = t->re(*use);
        if (compiled == nullptr) return rx::kSearchOutOfMemory;
        const int rc = exec_on(compiled, t->text, t->len, from, last, stop, nmatch, m);
        const bool placed_before = placings(t, *use) > own_placing;
        if (shared) shared.unlock();
        // Only a search on another thread can have placed groups on the
        // shared compile since it was found fresh: asked again on one of
        // the text's own.
        if (fresh && placed_before) {
            if (const int failed = renew(t, use)) return failed;
            continue;
        }
        if (was_placed != nullptr) *was_placed = placed_before;
        return rc;
    }
}

int exec_window(rx::EngineText *t, size_t from, size_t last, size_t stop, size_t nmatch, regmatch_t *m,
                bool fresh = false) {
    return exec_window_on(t, &t->searching, from, last, stop, nmatch, m, fresh);
}

// An empty match of a pattern without anchors is the same path through the
// pattern wherever it lies: nothing is read and no context is asked, so the
// engine sets the same groups, all empty at the match. After the first one
// is asked of the engine, the others are answered from it: over a text of
// empty matches the engine would otherwise set up its whole first state
// again at every byte ('(){800}' asked for its groups: 100 s per MiB).
void remember_empty(rx::EngineText *t, size_t at, size_t nmatch, const regmatch_t *m) {
    for (size_t k = 0; k < nmatch; ++k) {
        const bool set = m[k].rm_so >= 0;
        if (set && (size_t(m[k].rm_so) != at || size_t(m[k].rm_eo) != at)) return;
        t->empty_set[k] = set;
    }
    t->empty_nmatch = nmatch;
}

void recall_empty(const rx::EngineText *t, size_t at, size_t nmatch, regmatch_t *m) {
    for (size_t k = 0; k < nmatch; ++k) {
        const regoff_t off = t->empty_set[k] ? static_cast<regoff_t>(at) : -1;
        m[k].rm_so = m[k].rm_eo = off;
    }
}

// What a failure of the locator (-1 or -2) makes of the search.
int search_failure(int rc) { return rc == -2 ? rx::kSearchTooCostly : rx::kSearchOutOfMemory; }

// The locator reads the text on the first search: 0, or the search's failure.
int scan_ready(rx::EngineText *t) {
    if (t->scan) return 0;
    const int rc = rx::loc::scan_begin(*t->pat->locator, t->text, t->len, &t->scan, t->hits);
    return rc == 0 ? 0 : search_failure(rc);
}

// The engine's next match from pos, asked only where the locator puts one.
// The locator gives the leftmost start s and the end e of the longest match
// there; the engine is asked from s to read no further than e + 1, with the
// whole text as context (a match of the engine's that reaches e + 1 would
// mean the locator missed it), which is its own answer whenever it starts
// at s and ends before e + 1.
//
// The engine's answers can depend on its earlier searches on one compile:
// states it builds while placing groups are found again by later searches,
// which then answer otherwise than on a fresh compile ('(.{0,3})\>' on
// "a|aa|a ||a ", searched from 9 and then from 4, ends the match from 4
// after the space). The fresh compile's answer is the library's: where the
// locator is exact and the engine's answer is not the locator's, it is
// asked again on a fresh compile; where the locator is not exact, the
// matches are found on a compile never asked for groups and their groups
// placed on another (see widened_at).
int locate_and_exec(rx::EngineText *t, size_t pos, size_t nmatch, regmatch_t *m);

// Where the locator is exact: the engine is asked for the start s alone
// where a failed start does not end its search (see automaton_ambiguous), and
// a failure there sends the search on from s + 1; otherwise it is asked
// from s over the whole rest, as it would be without a locator.
int exact_at(rx::EngineText *t, size_t pos, size_t nmatch, regmatch_t *m) {
    const rx::EnginePattern *pat = t->pat;
    const bool starts_apart = rx::loc::automaton_ambiguous(*pat->locator) || nmatch == 1;
    const bool context_free = !pat->groups_always;
    for (;;) {
        size_t s = 0, e = 0;
        const int found = rx::loc::scan_find(*t->scan, pos, &s, &e);
        if (found <= 0) return found < 0 ? search_failure(found) : 0;
        const bool empty = context_free && s == e;
        if (empty && t->empty_nmatch == nmatch) {
            recall_empty(t, s, nmatch, m);
            return 1;
        }
        const size_t window = e < t->len ? e + 1 : t->len;
        const bool one_start = starts_apart && e > s;
        const size_t last = one_start ? s : window;
        bool was_placed = false;
        int rc = exec_window_on(t, &t->searching, s, last, window, nmatch, m, false, &was_placed);
        if (rc < 0) return rc;
        const bool locators = rc == 1 && size_t(m[0].rm_so) == s && size_t(m[0].rm_eo) == e;
        if (was_placed && !locators && !history_free(t)) {
            rc = exec_window(t, s, last, window, nmatch, m, true);
            if (rc < 0) return rc;
        }
        if (!one_start && window == t->len) return rc;
        const bool at_s = rc == 1 && static_cast<size_t>(m[0].rm_so) == s;
        if (at_s && (static_cast<size_t>(m[0].rm_eo) < window || window == t->len)) {
            if (empty && static_cast<size_t>(m[0].rm_eo) == s) remember_empty(t, s, nmatch, m);
            return 1;
        }
        if (!at_s && one_start) {
            pos = s + 1;
            continue;
        }
        return exec_window(t, s, t->len, t->len, nmatch, m);
    }
}

// Whether the engine's match, asked from c alone and reading no further
// than `stop`, is its own answer for c: it starts at c and does not reach
// stop (which would mean it might go on), or stop is the text's end.
bool answered_at(const rx::EngineText *t, const regmatch_t &match, size_t c, size_t stop) {
    return static_cast<size_t>(match.rm_so) == c && (static_cast<size_t>(match.rm_eo) < stop || stop == t->len);
}

// Where the locator had to widen anchors, its matches are a superset of the
// engine's, and of what the engine's automaton accepts before it places
// groups. Each start c it gives is asked alone, reading no further than the
// end of the locator's longest match from c, which is the engine's own
// answer for c. Where that is no match, the engine can have failed at c in
// a way that ends its whole search ('(\n?\< ){0,2}' finds nothing from a
// space before a space): asked for the whole match alone, its automaton
// says whether it accepted anything at c; if it did not, nothing was placed
// and the search goes on at the locator's next start; if it did, the engine
// is asked from c over the whole rest, as it would be without a locator.
// Asked start by start, a pattern whose every start the engine reads far
// ('(a\b|b)+c' over a run of 'b') runs into the window budget.
//
// This asks everything on one compile, for a pattern whose answers do not
// depend on the compile's history, and for one without groups.
int widened_on_one_compile(rx::EngineText *t, size_t pos, size_t nmatch, regmatch_t *m) {
    for (;;) {
        size_t c = 0, e = 0;
        const int found = rx::loc::scan_find(*t->scan, pos, &c, &e);
        if (found <= 0) return found < 0 ? search_failure(found) : 0;
        const size_t stop = e < t->len ? e + 1 : t->len;
        int rc = exec_window(t, c, c, stop, nmatch, m, true);
        if (rc < 0) return rc;
        if (rc == 1) {
            return answered_at(t, m[0], c, stop) ? 1 : exec_window(t, c, t->len, t->len, nmatch, m, true);
        }
        if (nmatch > 1) {
            regmatch_t whole[1];
            rc = exec_window(t, c, c, stop, 1, whole, true);
            if (rc < 0) return rc;
            if (rc == 1) return exec_window(t, c, t->len, t->len, nmatch, m, true);
        }
        pos = c + 1;
    }
}

// The engine asked from c over the whole rest on the placing compile, fresh:
// its answer as it would be without a locator.
int placed_over_rest(rx::EngineText *t, size_t c, size_t nmatch, regmatch_t *m) {
    return exec_window_on(t, &t->placing, c, t->len, t->len, nmatch, m, true);
}

// The groups of the match the searching compile found at c, `whole`, placed
// on the placing compile. A compile that has placed groups before can hold
// states that let anchors hold where they fail on a fresh one; its answer
// is taken where its bounds are the searching compile's, and otherwise
// asked again on a fresh compile. A fresh compile places the groups of the
// same match, or drops it (it checks the match it found and drops one its
// automaton accepted only by those copies of anchors, see groups_always);
// then the engine is asked from c over the whole rest.
int placed_at(rx::EngineText *t, size_t c, size_t stop, const regmatch_t &whole, size_t nmatch, regmatch_t *m) {
    auto same_bounds = [&whole, m] { return m[0].rm_so == whole.rm_so && m[0].rm_eo == whole.rm_eo; };
    bool was_placed = false;
    int rc = exec_window_on(t, &t->placing, c, c, stop, nmatch, m, false, &was_placed);
    if (rc < 0) return rc;
    if (rc == 1 && same_bounds()) return 1;
    if (was_placed) {
        t_placing_retries += rc == 1;
        rc = exec_window_on(t, &t->placing, c, c, stop, nmatch, m, true);
        if (rc < 0) return rc;
        if (rc == 1 && same_bounds()) return 1;
    }
    return placed_over_rest(t, c, nmatch, m);
}

// Where the pattern's answers depend on the compile's history, the
// questions go to two compiles. The engine asked for the whole match alone
// builds every state it keeps for the context it is read in, so a compile
// asked nothing else (the searching one) answers as a fresh compile would,
// whatever it was asked before: it finds the starts and bounds. Only
// placing groups builds states for no context, which a later search can
// find in place of its own; the placing compile, asked at the bounds
// already known, answers for the groups (see placed_at).
int widened_at(rx::EngineText *t, size_t pos, size_t nmatch, regmatch_t *m) {
    if (nmatch == 1 || history_free(t) || !t_two_compiles) return widened_on_one_compile(t, pos, nmatch, m);
    for (;;) {
        size_t c = 0, e = 0;
        const int found = rx::loc::scan_find(*t->scan, pos, &c, &e);
        if (found <= 0) return found < 0 ? search_failure(found) : 0;
        const size_t stop = e < t->len ? e + 1 : t->len;
        // Fresh: the pattern's own compile stays one never asked for groups
        // unless a search with the scheme off asked it.
        regmatch_t whole[1];
        const int rc = exec_window(t, c, c, stop, 1, whole, true);
        if (rc < 0) return rc;
        if (rc == 0) {
            pos = c + 1;
            continue;
        }
        return answered_at(t, whole[0], c, stop) ? placed_at(t, c, stop, whole[0], nmatch, m)
                                                 : placed_over_rest(t, c, nmatch, m);
    }
}

int locate_and_exec(rx::EngineText *t, size_t pos, size_t nmatch, regmatch_t *m) {
    if (const int failed = scan_ready(t)) return failed;
    if (t->pat->onepass && rx::onepass::thread_enabled()) {
        // One way through the pattern reads the match: its groups are the
        // engine's, placed by one walk over it.
        size_t s = 0, e = 0;
        const int found = rx::loc::scan_find(*t->scan, pos, &s, &e);
        if (found <= 0) return found < 0 ? search_failure(found) : 0;
        if (rx::onepass::place(*t->pat->onepass, t->text, s, e, nmatch, m)) return 1;
    }
    if (t->pat->split && rx::onepass::split_thread_enabled()) {
        // The match splits into its parts in one way only: its span places
        // the groups.
        size_t s = 0, e = 0;
        const int found = rx::loc::scan_find(*t->scan, pos, &s, &e);
        if (found <= 0) return found < 0 ? search_failure(found) : 0;
        if (rx::onepass::place_split(*t->pat->split, s, e, nmatch, m)) return 1;
    }
    return rx::loc::automaton_exact(*t->pat->locator) ? exact_at(t, pos, nmatch, m) : widened_at(t, pos, nmatch, m);
}

// Without groups the engine's answer is the leftmost longest match of the
// pattern's bytes, which the locator gives: always without anchors, and
// with them where the locator models them exactly.
bool answers_alone(const rx::EnginePattern *pat) {
    return pat->groups_always ? rx::loc::automaton_answers_alone(*pat->locator) : rx::loc::automaton_exact(*pat->locator);
}

int locate_alone(rx::EngineText *t, size_t pos, regmatch_t *m) {
    if (const int failed = scan_ready(t)) return failed;
    size_t s = 0, e = 0;
    const int found = rx::loc::scan_find(*t->scan, pos, &s, &e);
    if (found <= 0) return found < 0 ? search_failure(found) : 0;
    m[0].rm_so = static_cast<regoff_t>(s);
    m[0].rm_eo = static_cast<regoff_t>(e);
    return 1;
}

}  // namespace

bool rx::engine_lists_alone(const EnginePattern *pat) {
    return pat->locator && (!pat->groups_always || pat->nmatch == 1) && answers_alone(pat);
}

int rx::engine_text_spans(EngineText *t, size_t pos, MatchSpan *out, size_t *n) {
    *n = 0;
    if (const int failed = scan_ready(t)) return failed;
    const size_t size = t_batch_size != 0 ? t_batch_size : t->batch;
    if (t->batch < kMaxBatch) t->batch *= 2;
    const int rc = rx::loc::scan_find_batch(*t->scan, pos, out, size, n);
    return rc < 0 ? search_failure(rc) : rc;
}

int rx::engine_text_search(EngineText *t, size_t pos, size_t *out_start, size_t *out_end, rx_caps *caps) {
    if (caps != nullptr) rx::clear_caps(caps);
    if (pos > t->len) return 0;
    const EnginePattern *pat = t->pat;
    regmatch_t m[kMaxEngineGroups + 1];
    const size_t nmatch = caps != nullptr || pat->groups_always ? pat->nmatch : 1;
    int rc;
    if (!pat->locator) {
        rc = exec_window(t, pos, t->len, t->len, nmatch, m);
    } else if (nmatch == 1 && answers_alone(pat)) {
        rc = locate_alone(t, pos, m);
    } else {
        rc = locate_and_exec(t, pos, nmatch, m);
    }
    if (rc != 1) return rc;
    if (out_start != nullptr) *out_start = static_cast<size_t>(m[0].rm_so);
    if (out_end != nullptr) *out_end = static_cast<size_t>(m[0].rm_eo);
    if (caps != nullptr) {
        for (size_t k = 1; k < nmatch; ++k) {
            int g = pat->group_map[k];
            if (g < 1 || g > kMaxUserGroup || m[k].rm_so < 0) continue;
            caps->start[g] = static_cast<uint64_t>(m[k].rm_so);
            caps->end[g] = static_cast<uint64_t>(m[k].rm_eo);
            caps->set[g] = 1;
        }
    }
    return 1;
}

int rx::engine_search(const EnginePattern *pat, const char *text, size_t text_len, size_t pos,
                      size_t *out_start, size_t *out_end, rx_caps *caps) {
    if (caps != nullptr) rx::clear_caps(caps);
    EngineText *raw = nullptr;
    if (engine_text_begin(pat, text, text_len, &raw) != 0) return kSearchOutOfMemory;
    EngineTextPtr t(raw);
    return engine_text_search(t.get(), pos, out_start, out_end, caps);
}

int rx::engine_onepass(const char *pattern) {
    EnginePattern *raw = nullptr;
    if (engine_compile(pattern, &raw, nullptr, 0) != Verdict::ok) return -1;
    const EnginePatternPtr pat(raw);
    return pat->onepass ? 1 : 0;
}

void rx::set_thread_history_rule(bool on) { t_history_rule = on; }

void rx::set_thread_two_compiles(bool on) { t_two_compiles = on; }

size_t rx::thread_placing_retries() { return t_placing_retries; }

int rx::engine_history_free(const char *pattern) {
    EnginePattern *raw = nullptr;
    if (engine_compile(pattern, &raw, nullptr, 0) != Verdict::ok) return -1;
    const EnginePatternPtr pat(raw);
    return pat->history_free ? 1 : 0;
}

int rx::engine_widened(const char *pattern) {
    EnginePattern *raw = nullptr;
    if (engine_compile(pattern, &raw, nullptr, 0) != Verdict::ok) return -1;
    const EnginePatternPtr pat(raw);
    return pat->locator && !rx::loc::automaton_exact(*pat->locator) ? 1 : 0;
}

int rx::engine_split(const char *pattern) {
    EnginePattern *raw = nullptr;
    if (engine_compile(pattern, &raw, nullptr, 0) != Verdict::ok) return -1;
    const EnginePatternPtr pat(raw);
    return pat->split ? 1 : 0;
}

extern "C" int rx_engine_compile_ok(const char *pattern, char *errbuf, size_t errbuf_size) {
    rx::EnginePattern *pat = nullptr;
    if (rx::engine_compile(pattern, &pat, errbuf, errbuf_size, rx::EngineUse::check) != rx::Verdict::ok) return -1;
    rx::engine_free(pat);
    return 0;
}

extern "C" int rx_engine_find_caps(const char *pattern, const char *text, size_t text_len,
                                   size_t offset, size_t *out_start, size_t *out_end,
                                   rx_caps *caps) {
    (void)text_len;  // the text is read up to its NUL, as documented
    if (caps != nullptr) std::memset(caps, 0, sizeof *caps);
    if (pattern == nullptr || text == nullptr) return -1;
    rx::EnginePattern *raw = nullptr;
    if (rx::engine_compile(pattern, &raw, nullptr, 0) != rx::Verdict::ok) return -1;
    rx::EnginePatternPtr pat(raw);
    size_t len = std::strlen(text);
    if (offset > len) return 0;
    // The byte at offset counts as the beginning of the text.
    size_t s = 0, e = 0;
    int rc = rx::engine_search(pat.get(), text + offset, len - offset, 0, &s, &e, caps);
    if (rc != 1) return rc < 0 ? -1 : rc;
    if (caps != nullptr) {
        for (int g = 1; g <= kMaxUserGroup; ++g) {
            if (!caps->set[g]) continue;
            caps->start[g] += offset;
            caps->end[g] += offset;
        }
    }
    if (out_start != nullptr) *out_start = s + offset;
    if (out_end != nullptr) *out_end = e + offset;
    return 1;
}

extern "C" const char *rx_engine_last_error(void) { return "match engine error"; }
