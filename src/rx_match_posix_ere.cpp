// System-engine matcher, the reader: the translated POSIX extended text read
// into a tree the way the C library's compiler reads it (REG_EXTENDED: the
// GNU escapes, intervals read token by token, an anchor never takes a
// quantifier, an unmatched ')' at the top level and a lone '}' are
// literals, empty alternatives and empty groups allowed). It is the one
// reader of that text: the locator's automaton and the cost model both walk
// its tree.
//
// The bytes an atom matches are the system engine's own: rather than restate
// its rules for brackets, classes, ranges, equivalence classes and case
// folding, each distinct atom is compiled alone ("atom+") and run over a
// text of every byte, so the sets are exact by construction. The cost model
// reads patterns before they are compiled and needs no bytes, so its
// reading asks nothing of the system engine.
#include <locale.h>
#include <regex.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "rx_match_posix_ere.h"
#include "rx_test_hooks.h"
#include "tallowin_regex.h"

namespace rx {
namespace loc {
namespace {

using Kind = Tree::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An interval's tokens (see read_interval).
enum class IntervalToken { digit, comma, close, end, other };

IntervalToken interval_token(const char *&q, uint64_t *digit) {
    char c = *q;
    if (c == '\0') return IntervalToken::end;
    ++q;
    if (c == '\\') {
        if (*q == '\0') return IntervalToken::other;  // a lone backslash; the end follows
        c = *q++;
        if (c == ',') return IntervalToken::comma;
        if (c != '0') return IntervalToken::other;
    } else if (c == '}') {
        return IntervalToken::close;
    } else if (c == ',') {
        return IntervalToken::comma;
    }
    if (!is_digit(c)) return IntervalToken::other;
    *digit = uint64_t(c - '0');
    return IntervalToken::digit;
}

// A count up to the next comma or closing brace (*stop says which): its
// value, kNoCount when there are no tokens, kBadCount when a token is not a
// digit or the end comes first.
constexpr uint64_t kNoCount = ~uint64_t{0};
constexpr uint64_t kBadCount = ~uint64_t{0} - 1;

uint64_t interval_count(const char *&q, IntervalToken *stop) {
    uint64_t v = kNoCount;
    for (;;) {
        uint64_t digit = 0;
        IntervalToken t = interval_token(q, &digit);
        if (t == IntervalToken::end) return kBadCount;
        if (t == IntervalToken::comma || t == IntervalToken::close) {
            *stop = t;
            return v;
        }
        if (t != IntervalToken::digit || v == kBadCount) v = kBadCount;
        else if (v == kNoCount) v = digit;
        else v = v > 1000000 ? v : v * 10 + digit;
    }
}

// Whether atoms' answers are kept across readings (on by default; the tests
// turn it off to compare both).
thread_local bool t_probe_cache = true;

// Every byte from 1 to 255 in order: a text over which "atom+" matches each
// run of consecutive members once.
struct EveryByte {
    char text[256];
    EveryByte() {
        for (int i = 1; i < 256; ++i) text[i - 1] = static_cast<char>(i);
        text[255] = '\0';
    }
};

// Asking the system engine what an atom matches takes a compile of it, and
// the same few atoms ('.', '\w', '\d', '\s' as translated) come back in
// pattern after pattern: the answers for short atoms are kept for the
// process's life, the oldest giving way, in room fixed at start.
class ProbeCache {
  public:
    bool find(const std::string &atom, int cflags, ByteSet *out) {
        if (atom.size() > kMostAtomBytes || !t_probe_cache) return false;
        std::lock_guard<std::mutex> hold(lock_);
        for (unsigned i = 0; i < count_; ++i) {
            const Entry &e = entries_[i];
            if (e.cflags == cflags && e.len == atom.size() && std::memcmp(e.text, atom.data(), atom.size()) == 0) {
                *out = e.set;
                return true;
            }
        }
        return false;
    }
    void keep(const std::string &atom, int cflags, const ByteSet &set) {
        if (atom.size() > kMostAtomBytes || !t_probe_cache) return;
        std::lock_guard<std::mutex> hold(lock_);
        Entry &e = entries_[count_ < kEntries ? count_++ : next_++ % kEntries];
        std::memcpy(e.text, atom.data(), atom.size());
        e.len = static_cast<uint8_t>(atom.size());
        e.cflags = cflags;
        e.set = set;
    }

  private:
    static constexpr size_t kMostAtomBytes = 48;
    static constexpr unsigned kEntries = 32;
    struct Entry {
        char text[kMostAtomBytes];
        uint8_t len;
        int cflags;
        ByteSet set;
    };
    std::mutex lock_;
    Entry entries_[kEntries];
    unsigned count_ = 0, next_ = 0;
};

ProbeCache &probe_cache() {
    static ProbeCache cache;
    return cache;
}

// What the system engine lets one atom match, under the pattern's flags.
bool probe_atom(const std::string &atom, int cflags, ByteSet *out) {
    if (probe_cache().find(atom, cflags, out)) return true;
    static const EveryByte every;
    std::string pattern = atom + "+";
    regex_t re;
    if (regcomp(&re, pattern.c_str(), cflags & ~REG_NOSUB) != 0) return false;
    *out = ByteSet();
    regmatch_t m[1];
    regoff_t pos = 0;
    const regoff_t len = 255;
    while (pos < len) {
        m[0].rm_so = pos;
        m[0].rm_eo = len;
        if (regexec(&re, every.text, 1, m, REG_STARTEND) != 0 || m[0].rm_eo <= m[0].rm_so) break;
        for (regoff_t i = m[0].rm_so; i < m[0].rm_eo; ++i) out->add(static_cast<unsigned>(i + 1));
        pos = m[0].rm_eo;
    }
    regfree(&re);
    probe_cache().keep(atom, cflags, *out);
    return true;
}

// The extent of a bracket expression at p ('['), as the system engine
// reads it: a ']' first (after an optional '^') is a member. Null when it
// does not end.
const char *bracket_end(const char *p) {
    ++p;
    if (*p == '^') ++p;
    bool first = true;
    while (*p != '\0') {
        if (*p == ']' && !first) return p + 1;
        first = false;
        p = bracket_member_end(p);
        if (p == nullptr) return nullptr;
    }
    return nullptr;
}

class Reader {
  public:
    Reader(const char *ere, int cflags, ReadFor use, size_t most_nodes, Tree *tree)
        : ere_(ere), cflags_(cflags), for_cost_(use == ReadFor::cost), most_nodes_(most_nodes), tree_(tree) {
        std::fill(literal_sets_, literal_sets_ + 256, -1);
    }

    ReadResult read();

  private:
    struct Frame {
        std::vector<uint32_t> alternatives;
        std::vector<uint32_t> items;
        bool last_is_anchor = false;
        bool last_is_quantifier = false;
        uint32_t group = 0;  // index in tree_->groups of the group it reads
    };

    uint32_t add(const Tree::Node &n) {
        tree_->nodes.push_back(n);
        return static_cast<uint32_t>(tree_->nodes.size() - 1);
    }
    uint32_t add_list(Kind kind, const std::vector<uint32_t> &kids) {
        if (kids.empty()) return add(Tree::Node());
        if (kids.size() == 1) return kids[0];
        Tree::Node n;
        n.kind = kind;
        n.first = static_cast<uint32_t>(tree_->kids.size());
        n.count = static_cast<uint32_t>(kids.size());
        tree_->kids.insert(tree_->kids.end(), kids.begin(), kids.end());
        return add(n);
    }
    uint32_t close(Frame &f) {
        uint32_t branch = add_list(Kind::concat, f.items);
        if (f.alternatives.empty()) return branch;
        f.alternatives.push_back(branch);
        return add_list(Kind::alternation, f.alternatives);
    }
    // Ends the innermost group, read up to its ')' or left open.
    void close_group(bool closed) {
        Frame &f = frames_.back();
        uint32_t node = close(f);
        tree_->groups[f.group] = node;
        tree_->closed[f.group] = closed ? 1 : 0;
        tree_->nodes[node].group = f.group;  // the outer groups around it close later
        ++tree_->nodes[node].wraps;
        frames_.pop_back();
        push_item(node);
    }
    void push_item(uint32_t node, bool is_anchor = false) {
        Frame &f = frames_.back();
        f.items.push_back(node);
        f.last_is_anchor = is_anchor;
        f.last_is_quantifier = false;
    }
    uint32_t offset(const char *p) const { return static_cast<uint32_t>(p - ere_); }
    bool quantifier(const char *p, const char **next);
    bool atom(const char *text, size_t n, bool literal_byte);
    void anchor(Anchor a, const char *text, size_t n) {
        Tree::Node node;
        node.kind = Kind::anchor;
        node.anchor = a;
        node.at = offset(text);
        node.len = static_cast<uint32_t>(n);
        push_item(add(node), true);
    }
    // The cost model's reading ends here; the locator's fails.
    bool stop(Tree::Stop why) {
        if (for_cost_) tree_->stop = why;
        return false;
    }

    const char *ere_;
    int cflags_;
    bool for_cost_;
    size_t most_nodes_;
    Tree *tree_;
    std::vector<Frame> frames_;
    // Sets already made: a literal byte's by the byte, every other atom's by
    // its text (few per pattern, each found by asking the system engine,
    // which costs far more than the search).
    int32_t literal_sets_[256];
    std::vector<std::pair<std::string, uint32_t>> probed_;
};

// A consuming atom. Without REG_ICASE a literal byte is itself; everything
// else asks the system engine (once per distinct atom). The cost model's
// reading asks nothing.
bool Reader::atom(const char *text, size_t n, bool literal_byte) {
    Tree::Node node;
    node.kind = Kind::bytes;
    node.at = offset(text);
    node.len = static_cast<uint32_t>(n);
    if (!for_cost_) {
        const bool plain_byte = literal_byte && !(cflags_ & REG_ICASE);
        const auto byte = static_cast<unsigned char>(text[n - 1]);
        int64_t set_index = plain_byte ? literal_sets_[byte] : -1;
        if (set_index < 0 && !plain_byte) {
            for (const auto &known : probed_) {
                if (known.first.size() == n && std::memcmp(known.first.data(), text, n) == 0) {
                    set_index = known.second;
                    break;
                }
            }
        }
        if (set_index < 0) {
            ByteSet set;
            if (plain_byte) {
                set.add(byte);
            } else if (!probe_atom(std::string(text, n), cflags_, &set)) {
                return false;
            }
            set_index = static_cast<int64_t>(tree_->sets.size());
            tree_->sets.push_back(set);
            if (plain_byte) literal_sets_[byte] = static_cast<int32_t>(set_index);
            else probed_.emplace_back(std::string(text, n), static_cast<uint32_t>(set_index));
        }
        node.set = static_cast<uint32_t>(set_index);
    }
    push_item(add(node));
    return true;
}

// A quantifier at p, applied to the last item, in the order in which the
// compiler's parser finds its faults: the interval's text, then (for the
// cost model) a quantifier right after another, then nothing to repeat and
// the counts. False where the reading stops.
bool Reader::quantifier(const char *p, const char **next) {
    Frame &f = frames_.back();
    const char c = *p;
    uint64_t min = c == '+' ? 1 : 0, max = c == '?' ? 1 : 0;
    bool unbounded = c == '*' || c == '+';
    *next = p + 1;
    if (c == '{' && (*next = read_interval(p, &min, &max, &unbounded)) == nullptr)
        return stop(Tree::Stop::engine_error);
    if (for_cost_ && f.last_is_quantifier) return stop(Tree::Stop::double_quantifier);
    if (f.items.empty() || f.last_is_anchor || min > kEngineDupMax || (!unbounded && (max > kEngineDupMax || max < min)))
        return stop(Tree::Stop::engine_error);
    uint32_t operand = f.items.back();
    Tree::Node n;
    n.min = static_cast<int32_t>(min);
    n.max = unbounded ? -1 : static_cast<int32_t>(max);
    n.at = offset(p);
    n.len = static_cast<uint32_t>(*next - p);
    n.quantifier = c;
    if (n.max != 0) {
        n.kind = Kind::repeat;
        n.first = static_cast<uint32_t>(tree_->kids.size());
        n.count = 1;
        tree_->kids.push_back(operand);
    } else {
        n.min = 0;
        n.dropped = operand;
    }
    f.items.back() = add(n);
    f.last_is_quantifier = true;
    return true;
}

ReadResult Reader::read() {
    const bool newline = (cflags_ & REG_NEWLINE) != 0;
    tree_->text_len = std::strlen(ere_);
    const size_t room = std::min<size_t>(tree_->text_len, kRoomForShortPatterns) + 2;
    tree_->nodes.reserve(room);
    tree_->kids.reserve(room);
    tree_->sets.reserve(room);
    frames_.emplace_back();
    frames_.back().items.reserve(room);
    const char *p = ere_;
    bool reading = true;
    while (reading && *p != '\0') {
        if (for_cost_ && tree_->nodes.size() > most_nodes_) {
            reading = stop(Tree::Stop::too_large);
            continue;
        }
        Frame &f = frames_.back();
        const char c = *p;
        if (c == '*' || c == '+' || c == '?' || c == '{') {
            reading = quantifier(p, &p);
        } else if (c == '(') {
            // The cost model refuses deeper nesting before the compiler's
            // recursion could overflow the stack.
            if (for_cost_ && frames_.size() - 1 == size_t{RX_MAX_GROUP_NESTING}) {
                reading = stop(Tree::Stop::nesting);
                continue;
            }
            frames_.emplace_back();
            frames_.back().group = static_cast<uint32_t>(tree_->groups.size());
            tree_->groups.push_back(0);
            tree_->closed.push_back(0);
            ++p;
        } else if (c == ')' && frames_.size() > 1) {
            close_group(true);
            ++p;
        } else if (c == '|') {
            f.alternatives.push_back(add_list(Kind::concat, f.items));
            f.items.clear();
            f.last_is_anchor = false;
            f.last_is_quantifier = false;
            ++p;
        } else if (c == '[') {
            const char *end = bracket_end(p);
            // Unclosed: the system engine refuses it; the cost model counts
            // it as an atom up to the end.
            if (end == nullptr && for_cost_) end = p + std::strlen(p);
            if (end == nullptr || !atom(p, static_cast<size_t>(end - p), false)) return ReadResult::unsupported;
            p = end;
        } else if (c == '^') {
            anchor(newline ? Anchor::line_start_nl : Anchor::line_start, p, 1);
            ++p;
        } else if (c == '$') {
            anchor(newline ? Anchor::line_end_nl : Anchor::line_end, p, 1);
            ++p;
        } else if (c == '\\') {
            const char e = p[1];
            if (e >= '1' && e <= '9') {
                reading = stop(Tree::Stop::back_reference);
                continue;
            }
            if (e == '\0') {
                // A trailing backslash: the system engine refuses it; the
                // cost model counts it as an atom.
                if (!for_cost_ || !atom(p, 1, true)) return ReadResult::unsupported;
                ++p;
                continue;
            }
            p += 2;
            switch (e) {
                case '<': anchor(Anchor::word_start, p - 2, 2); break;
                case '>': anchor(Anchor::word_end, p - 2, 2); break;
                case 'b': anchor(Anchor::word_boundary, p - 2, 2); break;
                case 'B': anchor(Anchor::not_word_boundary, p - 2, 2); break;
                case '`': anchor(Anchor::text_start, p - 2, 2); break;
                case '\'': anchor(Anchor::text_end, p - 2, 2); break;
                case 'w': case 'W': case 's': case 'S':
                    if (!atom(p - 2, 2, false)) return ReadResult::unsupported;
                    break;
                default:
                    // An escaped byte is that byte; under REG_ICASE the
                    // system engine folds it its own way, so it is asked.
                    if (!atom(p - 2, 2, true)) return ReadResult::unsupported;
            }
        } else if (c == '.') {
            if (!atom(p, 1, false)) return ReadResult::unsupported;
            ++p;
        } else {
            if (!atom(p, 1, true)) return ReadResult::unsupported;
            ++p;
        }
    }
    if (!for_cost_ && (!reading || frames_.size() != 1)) return ReadResult::unsupported;  // or an unclosed group
    while (frames_.size() > 1) close_group(false);
    tree_->root = close(frames_.back());
    return ReadResult::ok;
}

// The tree in the order of its text (see list_in_text_order): what is left
// to do, last first.
struct Todo {
    enum Kind : uint8_t { content, item, close, quantifier, bar } kind;
    uint32_t node;
    uint32_t layers;  // content, item: groups around the node still to open; close: inside this one
};

void list_events(const Tree &tree, std::vector<TreeEvent> *out) {
    std::vector<Todo> todo;
    todo.push_back({Todo::content, tree.root, tree.nodes[tree.root].wraps});
    while (!todo.empty()) {
        const Todo t = todo.back();
        todo.pop_back();
        const Tree::Node &n = tree.nodes[t.node];
        const uint32_t group = n.group + (n.wraps - t.layers);
        switch (t.kind) {
            case Todo::close: out->push_back({TreeEvent::close, t.node, group - 1, t.layers}); break;
            case Todo::quantifier: out->push_back({TreeEvent::quantifier, t.node, 0, 0}); break;
            case Todo::bar: out->push_back({TreeEvent::bar, t.node, 0, 0}); break;
            case Todo::item:
                if (t.layers > 0) {
                    out->push_back({TreeEvent::open, t.node, group, t.layers - 1});
                    todo.push_back({Todo::close, t.node, t.layers - 1});
                    todo.push_back({Todo::content, t.node, t.layers - 1});
                } else if (n.kind == Kind::bytes) {
                    out->push_back({TreeEvent::atom, t.node, 0, 0});
                } else if (n.kind == Kind::anchor) {
                    out->push_back({TreeEvent::anchor, t.node, 0, 0});
                } else if (n.kind == Kind::repeat || n.dropped != kNoNode) {
                    const uint32_t operand = n.kind == Kind::repeat ? tree.kids[n.first] : n.dropped;
                    todo.push_back({Todo::quantifier, t.node, 0});
                    todo.push_back({Todo::item, operand, tree.nodes[operand].wraps});
                }
                break;
            case Todo::content:
                if (t.layers > 0) {
                    todo.push_back({Todo::item, t.node, t.layers});
                } else if (n.kind == Kind::alternation) {
                    for (uint32_t i = n.count; i-- > 0;) {
                        const uint32_t kid = tree.kids[n.first + i];
                        todo.push_back({Todo::content, kid, tree.nodes[kid].wraps});
                        if (i > 0) todo.push_back({Todo::bar, t.node, 0});
                    }
                } else if (n.kind == Kind::concat) {
                    for (uint32_t i = n.count; i-- > 0;) {
                        const uint32_t kid = tree.kids[n.first + i];
                        todo.push_back({Todo::item, kid, tree.nodes[kid].wraps});
                    }
                } else if (n.kind != Kind::empty || n.dropped != kNoNode) {
                    todo.push_back({Todo::item, t.node, 0});
                }
                break;
        }
    }
}

}  // namespace

const char *read_interval(const char *p, uint64_t *min, uint64_t *max, bool *unbounded) {
    const char *q = p + 1;
    IntervalToken stop = IntervalToken::end;
    uint64_t first = interval_count(q, &stop);
    if (first == kBadCount || (first == kNoCount && stop != IntervalToken::comma)) return nullptr;
    *min = first == kNoCount ? 0 : first;  // '{,n}' is '{0,n}'
    if (stop == IntervalToken::close) {
        *max = *min;
        *unbounded = false;
        return q;
    }
    uint64_t second = interval_count(q, &stop);
    if (second == kBadCount || stop != IntervalToken::close) return nullptr;
    *unbounded = second == kNoCount;
    *max = *unbounded ? 0 : second;
    return q;
}

const char *bracket_member_end(const char *p) {
    if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
        const char delim = p[1];
        const char *q = p + 2;
        while (*q != '\0' && !(q[0] == delim && q[1] == ']')) ++q;
        return *q == '\0' ? nullptr : q + 2;
    }
    return p + 1;
}

void set_thread_probe_cache(bool on) { t_probe_cache = on; }

ByteClassSplit::ByteClassSplit(const ByteSet *parts, unsigned count) : count_(count) {
    for (unsigned k = 0; k < count; ++k) std::memcpy(part_[k], parts[k].bits, sizeof part_[k]);
}

ByteClassSplit::ByteClassSplit() : count_(1) { std::memset(part_[0], 0xff, sizeof part_[0]); }

void ByteClassSplit::split_by(const ByteSet &set) {
    for (unsigned k = 0, before = count_; k < before; ++k) {
        uint64_t in[4], out[4], any_in = 0, any_out = 0;
        for (int w = 0; w < 4; ++w) {
            in[w] = part_[k][w] & set.bits[w];
            out[w] = part_[k][w] & ~set.bits[w];
            any_in |= in[w];
            any_out |= out[w];
        }
        if (any_in == 0 || any_out == 0) continue;
        std::memcpy(part_[k], in, sizeof in);
        std::memcpy(part_[count_++], out, sizeof out);
    }
}

unsigned ByteClassSplit::finish(uint8_t byte_class[256], uint8_t first_byte[256]) const {
    // First bytes are distinct: (first byte, part) sorts by the first byte.
    uint16_t order[256];
    for (unsigned k = 0; k < count_; ++k) {
        unsigned w = 0;
        while (part_[k][w] == 0) ++w;
        order[k] = static_cast<uint16_t>((w * 64 + unsigned(__builtin_ctzll(part_[k][w]))) << 8 | k);
    }
    std::sort(order, order + count_);
    for (unsigned c = 0; c < count_; ++c) {
        const unsigned k = order[c] & 0xff;
        first_byte[c] = static_cast<uint8_t>(order[c] >> 8);
        for (unsigned w = 0; w < 4; ++w)
            for (uint64_t bits = part_[k][w]; bits != 0; bits &= bits - 1)
                byte_class[w * 64 + unsigned(__builtin_ctzll(bits))] = static_cast<uint8_t>(c);
    }
    return count_;
}

ReadResult read_ere(const char *ere, int cflags, Tree *out, ReadFor use, size_t most_nodes) {
    try {
        *out = Tree();
        Reader reader(ere, cflags, use, most_nodes, out);
        return reader.read();
    } catch (const std::bad_alloc &) {
        return ReadResult::out_of_memory;
    }
}

ReadResult list_in_text_order(const Tree &tree, std::vector<TreeEvent> *out) {
    try {
        out->clear();
        list_events(tree, out);
        return ReadResult::ok;
    } catch (const std::bad_alloc &) {
        return ReadResult::out_of_memory;
    }
}

}  // namespace loc
}  // namespace rx
