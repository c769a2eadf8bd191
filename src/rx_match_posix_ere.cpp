// System-engine matcher, locator's reader: the translated POSIX extended text
// read into a tree the way the C library's compiler reads it (REG_EXTENDED:
// the GNU escapes, intervals read token by token, an anchor never takes a
// quantifier, an unmatched ')' at the top level and a lone '}' are
// literals, empty alternatives and empty groups allowed).
//
// The bytes an atom matches are the engine's own: rather than restate its
// rules for brackets, classes, ranges, equivalence classes and case folding,
// each distinct atom is compiled alone ("atom+") and run over a text of every
// byte, so the sets are exact by construction.
#include <locale.h>
#include <regex.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "rx_match_posix_locator.h"

namespace rx {
namespace loc {
namespace {

using Kind = Tree::Kind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every byte from 1 to 255 in order: a text over which "atom+" matches each
// run of consecutive members once.
struct EveryByte {
    char text[256];
    EveryByte() {
        for (int i = 1; i < 256; ++i) text[i - 1] = static_cast<char>(i);
        text[255] = '\0';
    }
};

// What the engine lets one atom match, under the pattern's flags.
bool probe_atom(const std::string &atom, int cflags, ByteSet *out) {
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
    return true;
}

// A quantifier's counts: '{' [m] [',' [n]] '}' read token by token, a
// backslash escape being one token for the byte after it ('\,' separates,
// '\0' is a digit). Returns the byte after it, or null.
const char *read_interval(const char *p, int32_t *min, int32_t *max) {
    const char *q = p + 1;
    auto count = [&q](int64_t *v, char *stop) {
        *v = -1;
        for (;;) {
            char c = *q;
            if (c == '\0') return false;
            ++q;
            if (c == '\\') {
                if (*q == '\0') return false;
                c = *q++;
                if (c == ',') {
                    *stop = ',';
                    return true;
                }
            } else if (c == '}' || c == ',') {
                *stop = c;
                return true;
            }
            if (!is_digit(c) || *v == -2) *v = -2;
            else *v = *v < 0 ? c - '0' : (*v > 100000 ? *v : *v * 10 + (c - '0'));
        }
    };
    int64_t first = -1, second = -1;
    char stop = 0;
    if (!count(&first, &stop) || first == -2) return nullptr;
    if (first == -1 && stop != ',') return nullptr;
    if (first == -1) first = 0;
    if (stop == '}') {
        second = first;
    } else {
        if (!count(&second, &stop) || second == -2 || stop != '}') return nullptr;
    }
    if (first > 32767 || second > 32767 || (second >= 0 && second < first)) return nullptr;
    *min = static_cast<int32_t>(first);
    *max = static_cast<int32_t>(second);
    return q;
}

// The extent of a bracket expression at p ('['), as the engine reads it: a
// ']' first (after an optional '^') is a member, '[:', '[.' and '[=' run to
// their closing ':]', '.]' and '=]'. Null when it does not end.
const char *bracket_end(const char *p) {
    ++p;
    if (*p == '^') ++p;
    bool first = true;
    while (*p != '\0') {
        if (*p == ']' && !first) return p + 1;
        first = false;
        if (p[0] == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            char delim = p[1];
            const char *q = p + 2;
            while (*q != '\0' && !(q[0] == delim && q[1] == ']')) ++q;
            if (*q == '\0') return nullptr;
            p = q + 2;
        } else {
            ++p;
        }
    }
    return nullptr;
}

class Reader {
  public:
    Reader(int cflags, Tree *tree) : cflags_(cflags), tree_(tree) {
        std::fill(literal_sets_, literal_sets_ + 256, -1);
    }

    ReadResult read(const char *ere);

  private:
    struct Frame {
        std::vector<uint32_t> alternatives;
        std::vector<uint32_t> items;
        bool last_is_anchor = false;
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
    bool atom(const char *text, size_t n, bool literal_byte);
    void anchor(Anchor a) {
        Tree::Node n;
        n.kind = Kind::anchor;
        n.anchor = a;
        frames_.back().items.push_back(add(n));
        frames_.back().last_is_anchor = true;
    }

    int cflags_;
    Tree *tree_;
    std::vector<Frame> frames_;
    // Sets already made: a literal byte's by the byte, every other atom's by
    // its text (few per pattern, each found by asking the engine, which
    // costs far more than the search).
    int32_t literal_sets_[256];
    std::vector<std::pair<std::string, uint32_t>> probed_;
};

// A consuming atom. Without REG_ICASE a literal byte is itself; everything
// else asks the engine (once per distinct atom).
bool Reader::atom(const char *text, size_t n, bool literal_byte) {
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
    Tree::Node node;
    node.kind = Kind::bytes;
    node.set = static_cast<uint32_t>(set_index);
    frames_.back().items.push_back(add(node));
    frames_.back().last_is_anchor = false;
    return true;
}

ReadResult Reader::read(const char *ere) {
    const bool newline = (cflags_ & REG_NEWLINE) != 0;
    frames_.emplace_back();
    const char *p = ere;
    while (*p != '\0') {
        Frame &f = frames_.back();
        const char c = *p;
        if (c == '*' || c == '+' || c == '?' || c == '{') {
            int32_t min = c == '+' ? 1 : 0, max = c == '?' ? 1 : -1;
            const char *next = p + 1;
            if (c == '{' && (next = read_interval(p, &min, &max)) == nullptr) return ReadResult::unsupported;
            if (f.items.empty() || f.last_is_anchor) return ReadResult::unsupported;
            uint32_t operand = f.items.back();
            Tree::Node n;
            if (max != 0) {
                n.kind = Kind::repeat;
                n.first = static_cast<uint32_t>(tree_->kids.size());
                n.count = 1;
                n.min = min;
                n.max = max;
                tree_->kids.push_back(operand);
            }
            f.items.back() = add(n);
            p = next;
        } else if (c == '(') {
            frames_.emplace_back();
            frames_.back().group = static_cast<uint32_t>(tree_->groups.size());
            tree_->groups.push_back(0);
            ++p;
        } else if (c == ')' && frames_.size() > 1) {
            uint32_t group = close(f);
            tree_->groups[f.group] = group;
            frames_.pop_back();
            frames_.back().items.push_back(group);
            frames_.back().last_is_anchor = false;
            ++p;
        } else if (c == '|') {
            f.alternatives.push_back(add_list(Kind::concat, f.items));
            f.items.clear();
            f.last_is_anchor = false;
            ++p;
        } else if (c == '[') {
            const char *end = bracket_end(p);
            if (end == nullptr || !atom(p, static_cast<size_t>(end - p), false)) return ReadResult::unsupported;
            p = end;
        } else if (c == '^') {
            anchor(newline ? Anchor::line_start_nl : Anchor::line_start);
            ++p;
        } else if (c == '$') {
            anchor(newline ? Anchor::line_end_nl : Anchor::line_end);
            ++p;
        } else if (c == '\\') {
            const char e = p[1];
            if (e == '\0' || (e >= '1' && e <= '9')) return ReadResult::unsupported;
            p += 2;
            switch (e) {
                case '<': anchor(Anchor::word_start); break;
                case '>': anchor(Anchor::word_end); break;
                case 'b': anchor(Anchor::word_boundary); break;
                case 'B': anchor(Anchor::not_word_boundary); break;
                case '`': anchor(Anchor::text_start); break;
                case '\'': anchor(Anchor::text_end); break;
                case 'w': case 'W': case 's': case 'S':
                    if (!atom(p - 2, 2, false)) return ReadResult::unsupported;
                    break;
                default:
                    // An escaped byte is that byte; under REG_ICASE the
                    // engine folds it its own way, so it is asked.
                    if (!atom(p - 2, 2, true)) return ReadResult::unsupported;
            }
        } else if (c == '.') {
            if (!atom(".", 1, false)) return ReadResult::unsupported;
            ++p;
        } else {
            if (!atom(p, 1, true)) return ReadResult::unsupported;
            ++p;
        }
    }
    if (frames_.size() != 1) return ReadResult::unsupported;  // an unclosed group
    tree_->root = close(frames_.back());
    return ReadResult::ok;
}

}  // namespace

ReadResult read_ere(const char *ere, int cflags, Tree *out) {
    try {
        *out = Tree();
        Reader reader(cflags, out);
        return reader.read(ere);
    } catch (const std::bad_alloc &) {
        return ReadResult::out_of_memory;
    }
}

}  // namespace loc
}  // namespace rx
