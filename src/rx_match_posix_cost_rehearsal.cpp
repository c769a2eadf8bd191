// System-engine matcher, cost model: the rehearsal of the compiler's closure
// phase. The estimate (rx_match_posix_cost_estimate.cpp) follows the
// compiler's costs through summaries of the pattern's pieces. Where anchors and loops over empty-matching parts meet,
// the compiler's work depends on the order in which it numbers its nodes,
// on which closures it may keep and on the copies it makes behind anchors,
// and no summary follows all of that: '(a?|\\b){10}', eleven bytes, took
// 0.3 s. For such patterns we rehearse what the compiler does after parsing,
// on a graph of its nodes, and count its steps against a budget, stopping
// as soon as the budget is spent:
//   - the tree as it parses it: alternatives and concatenations nested to
//     the left, 'x{m,n}' as m copies and nested optional copies, 'x+' as
//     'x x*', '\\b' and '\\B' as two anchors behind an alternative, a group
//     holding nothing but a group merged with it, every group an opening and
//     a closing node around its body; nodes copied by a count are marked;
//   - the nodes numbered children first, and their epsilon edges;
//   - the closures, computed node by node: a node's closure is kept only
//     when the walk below it never met a node still being worked on (a root
//     keeps it anyway); an anchor whose first successor is no marked copy
//     first has what follows it copied with its condition, reusing a copy
//     only behind a fork, after a search through all the copies made;
//   - the first states of the search, from which every copy whose condition
//     fails is dropped by moving what follows it.
// The steps are weighed by what they cost on the C library's engine.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rx_match_posix_cost.h"

namespace rx {
namespace cost {
namespace {

constexpr char kRefuseClosureWalks[] =
    "pattern too costly for the system engine to compile (anchors and loops among parts that can match the empty string)";

// A growable array in the C allocator, which reports a lack of memory as a
// value along the closure walks instead of unwinding them.
template <class T>
struct Array {
    T *data = nullptr;
    size_t size = 0, capacity = 0;
    Array() = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() { std::free(data); }
    bool reserve(size_t n) {
        if (n <= capacity) return true;
        size_t grown = capacity == 0 ? 16 : capacity;
        while (grown < n) grown *= 2;
        void *more = std::realloc(data, grown * sizeof(T));
        if (more == nullptr) return false;
        data = static_cast<T *>(more);
        capacity = grown;
        return true;
    }
    bool push(const T &v) {
        if (!reserve(size + 1)) return false;
        data[size++] = v;
        return true;
    }
    T &operator[](size_t i) { return data[i]; }
    const T &operator[](size_t i) const { return data[i]; }
};

enum Kind : uint8_t { kChar, kAnchorNode, kConcat, kAlt, kStar, kSubexp, kOpen, kClose, kEnd };
bool is_epsilon(uint8_t k) { return k == kAnchorNode || k == kAlt || k == kStar || k == kOpen || k == kClose; }

constexpr int32_t kNone = -1;

struct TreeNode {
    uint8_t kind;
    uint8_t condition;  // anchors
    bool copied;        // made by a count's copy
    int32_t left, right, parent;
    int32_t first, next, node;
};

// What the compiler's closure phase costs, in tenths of the units of
// RX_ENGINE_MAX_CLOSURE_WORK (about a nanosecond of the C library 2.36 on a
// current x86-64 core): fitted to the compile times of 3,515 patterns (the
// families in the guard grid and random ones rich in loops, anchors and
// empty matches) against the counts below; over the 1,400 that took more
// than 5 ms, a median of 0.80 ns per unit, 1.23 at the 90th percentile, and
// every one that took more than 100 ms counted above 87 million.
struct Cost {
    uint64_t budget;
    uint64_t spent = 0;
    // What was counted: closure walks, elements merged, copies made, copies
    // looked at in searches, elements moved in the first states.
    uint64_t calls = 0, merged = 0, copies = 0, searched = 0, moved = 0, kept = 0;
    bool over() const { return spent > budget; }
    void add(uint64_t units) { spent = sat_add(spent, units); }
};
constexpr uint64_t kCostPerCall = 400;      // a closure walk at one node
constexpr uint64_t kCostPerLeaf = 100;      // a node that consumes a byte (its closure is itself)
constexpr uint64_t kCostPerMerged = 30;     // an element merged into a closure
constexpr uint64_t kCostPerCopy = 1000;     // a node copied behind an anchor
constexpr uint64_t kCostPerSearched = 60;   // a copy looked at in the search
constexpr uint64_t kCostPerMoved = 4;       // an element moved when the first states drop a node
constexpr uint64_t kCostPerKept = 80;       // an element of a kept closure, inverted (with groups)

struct Node {
    uint8_t kind;
    uint8_t condition;
    bool copied;
    uint8_t edge_count;
    int32_t edge[2];
    int32_t original;
    // The closure: not done (size 0), being worked on (size -1), or kept
    // (a node that consumes a byte keeps only itself, with no data).
    int32_t closure_size;
    int32_t *closure;
};

// Open addressing from (node, condition) to the latest copy made.
class CopyIndex {
public:
    CopyIndex() = default;
    CopyIndex(const CopyIndex &) = delete;
    CopyIndex &operator=(const CopyIndex &) = delete;
    ~CopyIndex() { std::free(slots_); }
    int32_t find(uint64_t key) const {
        if (slots_ == nullptr) return kNone;
        for (size_t i = hash(key) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i].value == kNone) return kNone;
            if (slots_[i].key == key) return slots_[i].value;
        }
    }
    bool put(uint64_t key, int32_t value) {
        if (2 * (used_ + 1) > capacity_ && !grow()) return false;
        for (size_t i = hash(key) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i].value == kNone) ++used_;
            if (slots_[i].value == kNone || slots_[i].key == key) {
                slots_[i] = {key, value};
                return true;
            }
        }
    }

private:
    struct Slot {
        uint64_t key;
        int32_t value;
    };
    Slot *slots_ = nullptr;
    size_t capacity_ = 0, used_ = 0;
    static size_t hash(uint64_t k) { return size_t((k * 0x9E3779B97F4A7C15ull) >> 20); }
    bool grow() {
        size_t grown = capacity_ == 0 ? 64 : capacity_ * 2;
        Slot *fresh = static_cast<Slot *>(std::malloc(grown * sizeof(Slot)));
        if (fresh == nullptr) return false;
        for (size_t i = 0; i < grown; ++i) fresh[i] = {0, kNone};
        Slot *old = slots_;
        size_t old_capacity = capacity_;
        slots_ = fresh, capacity_ = grown, used_ = 0;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i].value != kNone) put(old[i].key, old[i].value);
        std::free(old);
        return true;
    }
};

class Rehearsal {
public:
    explicit Rehearsal(uint64_t budget) : cost_{budget} {}
    ~Rehearsal() {
        for (size_t i = 0; i < nodes_.size; ++i) std::free(nodes_[i].closure);
    }
    // 1: within the budget, 0: over it, -1: out of memory.
    int run(const loc::Tree &tree, const std::vector<loc::TreeEvent> &events) {
        int32_t root = parse(tree, events);
        if (root == kOutOfMemory) return -1;
        if (root == kGiveUp) return 1;  // the system engine refuses the pattern itself
        if (!merge_nested_groups(root) || !lower_groups(root)) return -1;
        if (!number(root)) return -1;
        first_copy_ = int32_t(nodes_.size);
        link(root);
        int rc = closures();
        if (rc != 1) return rc;
        return first_states(tree_[root].first);
    }
    const Cost &cost() const { return cost_; }

private:
    static constexpr int32_t kOutOfMemory = -2, kGiveUp = -3;
    Array<TreeNode> tree_;
    Array<Node> nodes_;
    Cost cost_;
    bool groups_ = false;
    int32_t first_copy_ = 0;  // the first node made behind an anchor
    CopyIndex index_;         // the latest copy of each node with each condition

    int32_t make(uint8_t kind, int32_t left, int32_t right, uint8_t condition = 0) {
        TreeNode t{kind, condition, false, left, right, kNone, kNone, kNone, kNone};
        if (!tree_.push(t)) return kOutOfMemory;
        int32_t id = int32_t(tree_.size - 1);
        if (left >= 0) tree_[size_t(left)].parent = id;
        if (right >= 0) tree_[size_t(right)].parent = id;
        return id;
    }

    // A copy of the subtree at `from`, every node marked as a copy (children
    // first, with an explicit stack: concatenations nest as deep as they are long).
    int32_t copy(int32_t from) {
        if (from < 0) return from;
        struct Step {
            int32_t src, left, right;
            int stage;
        };
        Array<Step> stack;
        if (!stack.push({from, kNone, kNone, 0})) return kOutOfMemory;
        for (;;) {
            Step s = stack[stack.size - 1];
            const TreeNode src = tree_[size_t(s.src)];
            if (s.stage < 2) {
                int32_t child = s.stage == 0 ? src.left : src.right;
                stack[stack.size - 1].stage = s.stage + 1;
                if (child >= 0 && !stack.push({child, kNone, kNone, 0})) return kOutOfMemory;
                continue;
            }
            int32_t made = make(src.kind, s.left, s.right, src.condition);
            if (made == kOutOfMemory) return made;
            tree_[size_t(made)].copied = true;
            if (--stack.size == 0) return made;
            Step &parent = stack[stack.size - 1];
            (parent.stage == 1 ? parent.left : parent.right) = made;
        }
    }

    // 'elem{min,max}' (max < 0: unbounded) as the compiler expands it.
    int32_t repeat(int32_t elem, uint64_t min, int64_t max) {
        if (elem == kNone) return kNone;
        if (min == 0 && max == 0) return kNone;
        int32_t tree = kNone, before = kNone;
        if (min > 0) {
            tree = elem;
            for (uint64_t i = 2; i <= min; ++i) {
                elem = copy(elem);
                if (elem == kOutOfMemory || (tree = make(kConcat, tree, elem)) == kOutOfMemory) return kOutOfMemory;
            }
            if (int64_t(min) == max) return tree;
            if ((elem = copy(elem)) == kOutOfMemory) return kOutOfMemory;
            before = tree;
        }
        tree = make(max < 0 ? kStar : kAlt, elem, kNone);
        if (tree == kOutOfMemory) return tree;
        for (int64_t i = int64_t(min) + 2; i <= max; ++i) {
            elem = copy(elem);
            if (elem == kOutOfMemory || (tree = make(kConcat, tree, elem)) == kOutOfMemory ||
                (tree = make(kAlt, tree, kNone)) == kOutOfMemory)
                return kOutOfMemory;
        }
        if (before != kNone) tree = make(kConcat, before, tree);
        return tree;
    }

    // One alternative being read, as the compiler's parser builds it.
    struct Level {
        int32_t alternatives;  // the alternatives so far (valid when has_alternatives)
        bool has_alternatives;
        int32_t branch;        // the expressions before the last one
        int32_t last;          // the last expression (a quantifier applies to it)
        bool has_last, last_is_anchor;
    };
    int32_t join(int32_t tree, int32_t expr) {
        if (tree != kNone && expr != kNone) return make(kConcat, tree, expr);
        return tree == kNone ? expr : tree;
    }
    int32_t close_branch(const Level &l) { return l.has_last ? join(l.branch, l.last) : l.branch; }
    int32_t close_level(const Level &l) {
        int32_t b = close_branch(l);
        if (b == kOutOfMemory) return b;
        return l.has_alternatives ? make(kAlt, l.alternatives, b) : b;
    }
    bool push_expr(Level &l, int32_t expr, bool anchor) {
        if (l.has_last) {
            l.branch = join(l.branch, l.last);
            if (l.branch == kOutOfMemory) return false;
        }
        l.last = expr;
        l.has_last = true;
        l.last_is_anchor = anchor;
        return true;
    }

    // Builds the compiler's tree from the pattern's, token by token in the
    // order of the text; kGiveUp where the system engine itself refuses the
    // text (the estimate has let it through up to there).
    int32_t parse(const loc::Tree &tree, const std::vector<loc::TreeEvent> &events) {
        if (tree.stop != loc::Tree::Stop::none) return kGiveUp;
        for (uint8_t closed : tree.closed)
            if (!closed) return kGiveUp;  // an unclosed group
        groups_ = !tree.groups.empty();
        Array<Level> levels;
        if (!levels.push({kNone, false, kNone, kNone, false, false})) return kOutOfMemory;
        for (const loc::TreeEvent &e : events) {
            Level &l = levels[levels.size - 1];
            const loc::Tree::Node &n = tree.nodes[e.node];
            switch (e.kind) {
                case loc::TreeEvent::quantifier:
                    l.last = repeat(l.last, uint64_t(n.min), n.max < 0 ? -1 : int64_t(n.max));
                    if (l.last == kOutOfMemory) return kOutOfMemory;
                    break;
                case loc::TreeEvent::open:
                    if (!levels.push({kNone, false, kNone, kNone, false, false})) return kOutOfMemory;
                    break;
                case loc::TreeEvent::close: {
                    int32_t body = close_level(l);
                    if (body == kOutOfMemory) return body;
                    int32_t g = make(kSubexp, body, kNone);
                    if (g == kOutOfMemory) return g;
                    --levels.size;
                    if (!push_expr(levels[levels.size - 1], g, false)) return kOutOfMemory;
                    break;
                }
                case loc::TreeEvent::bar: {
                    int32_t b = close_level(l);
                    if (b == kOutOfMemory) return b;
                    l = {b, true, kNone, kNone, false, false};
                    break;
                }
                case loc::TreeEvent::anchor: {
                    int32_t made = anchor(n.anchor);
                    if (made == kOutOfMemory || !push_expr(l, made, true)) return kOutOfMemory;
                    break;
                }
                case loc::TreeEvent::atom: {
                    int32_t made = make(kChar, kNone, kNone);
                    if (made == kOutOfMemory || !push_expr(l, made, false)) return kOutOfMemory;
                    break;
                }
            }
        }
        int32_t built = close_level(levels[0]);
        if (built == kOutOfMemory) return built;
        int32_t end = make(kEnd, kNone, kNone);
        if (end == kOutOfMemory) return end;
        return built == kNone ? end : make(kConcat, built, end);
    }

    // An anchor's node; '\\b' and '\\B' are two behind an alternative.
    int32_t anchor(loc::Anchor a) {
        uint8_t cond = 0, second = 0;
        switch (a) {
            case loc::Anchor::line_start:
            case loc::Anchor::line_start_nl: cond = kLineFirst; break;
            case loc::Anchor::line_end:
            case loc::Anchor::line_end_nl: cond = kLineLast; break;
            case loc::Anchor::word_boundary: cond = kWordFirst, second = kWordLast; break;
            case loc::Anchor::not_word_boundary: cond = kInsideWord, second = kInsideNotWord; break;
            case loc::Anchor::word_start: cond = kWordFirst; break;
            case loc::Anchor::word_end: cond = kWordLast; break;
            case loc::Anchor::text_start: cond = kBufFirst; break;
            case loc::Anchor::text_end: cond = kBufLast; break;
        }
        int32_t e = make(kAnchorNode, kNone, kNone, cond);
        if (e >= 0 && second != 0) {
            int32_t f = make(kAnchorNode, kNone, kNone, second);
            e = f < 0 ? f : make(kAlt, e, f);
        }
        return e;
    }

    // Visits every node, parents first, through the parent links.
    template <class F>
    bool preorder(int32_t root, F f) {
        for (int32_t n = root;;) {
            if (!f(n)) return false;
            if (tree_[size_t(n)].left >= 0) {
                n = tree_[size_t(n)].left;
                continue;
            }
            int32_t prev = kNone;
            while (tree_[size_t(n)].right == prev || tree_[size_t(n)].right < 0) {
                prev = n;
                n = tree_[size_t(n)].parent;
                if (n < 0) return true;
            }
            n = tree_[size_t(n)].right;
        }
    }

    // Visits every node, children first.
    template <class F>
    bool postorder(int32_t root, F f) {
        for (int32_t n = root;;) {
            while (tree_[size_t(n)].left >= 0 || tree_[size_t(n)].right >= 0)
                n = tree_[size_t(n)].left >= 0 ? tree_[size_t(n)].left : tree_[size_t(n)].right;
            int32_t prev;
            do {
                if (!f(n)) return false;
                if (tree_[size_t(n)].parent < 0) return true;
                prev = n;
                n = tree_[size_t(n)].parent;
            } while (tree_[size_t(n)].right == prev || tree_[size_t(n)].right < 0);
            n = tree_[size_t(n)].right;
        }
    }

    // A group holding nothing but a group takes that group's body.
    bool merge_nested_groups(int32_t root) {
        return preorder(root, [this](int32_t n) {
            TreeNode &t = tree_[size_t(n)];
            if (t.kind == kSubexp && t.left >= 0 && tree_[size_t(t.left)].kind == kSubexp) {
                t.left = tree_[size_t(t.left)].left;
                if (t.left >= 0) tree_[size_t(t.left)].parent = n;
            }
            return true;
        });
    }

    // Every group becomes an opening node, its body and a closing node (new
    // nodes, never marked as copies).
    int32_t lower(int32_t g) {
        int32_t body = tree_[size_t(g)].left;
        int32_t open = make(kOpen, kNone, kNone);
        int32_t close = make(kClose, kNone, kNone);
        if (open < 0 || close < 0) return kOutOfMemory;
        int32_t inner = body >= 0 ? make(kConcat, body, close) : close;
        if (inner < 0) return kOutOfMemory;
        return make(kConcat, open, inner);
    }
    bool lower_groups(int32_t root) {
        return postorder(root, [this](int32_t n) {
            for (int side = 0; side < 2; ++side) {
                int32_t child = side == 0 ? tree_[size_t(n)].left : tree_[size_t(n)].right;
                if (child < 0 || tree_[size_t(child)].kind != kSubexp) continue;
                int32_t low = lower(child);
                if (low < 0) return false;
                if (side == 0) tree_[size_t(n)].left = low;
                else tree_[size_t(n)].right = low;
                tree_[size_t(low)].parent = n;
            }
            return true;
        });
    }

    bool number(int32_t root) {
        return postorder(root, [this](int32_t n) {
            TreeNode &t = tree_[size_t(n)];
            if (t.kind == kConcat) {
                t.first = tree_[size_t(t.left)].first;
                t.node = tree_[size_t(t.left)].node;
                return true;
            }
            t.first = n;
            // A node that consumes a byte is its own closure, done at once.
            Node node{t.kind, t.condition, t.copied, 0, {kNone, kNone}, kNone, is_epsilon(t.kind) ? 0 : 1, nullptr};
            if (!nodes_.push(node)) return false;
            if (!is_epsilon(t.kind)) cost_.add(kCostPerLeaf);
            t.node = int32_t(nodes_.size - 1);
            return true;
        });
    }

    void link(int32_t root) {
        preorder(root, [this](int32_t n) {
            TreeNode &t = tree_[size_t(n)];
            if (t.kind == kStar) {
                tree_[size_t(t.left)].next = n;
            } else if (t.kind == kConcat) {
                tree_[size_t(t.left)].next = tree_[size_t(t.right)].first;
                tree_[size_t(t.right)].next = t.next;
            } else {
                if (t.left >= 0) tree_[size_t(t.left)].next = t.next;
                if (t.right >= 0) tree_[size_t(t.right)].next = t.next;
            }
            return true;
        });
        preorder(root, [this](int32_t n) {
            const TreeNode &t = tree_[size_t(n)];
            Node &node = nodes_[size_t(t.node)];
            if (t.kind == kStar || t.kind == kAlt) {
                int32_t a = t.left >= 0 ? tree_[size_t(tree_[size_t(t.left)].first)].node : tree_[size_t(t.next)].node;
                int32_t b = t.right >= 0 ? tree_[size_t(tree_[size_t(t.right)].first)].node : tree_[size_t(t.next)].node;
                if (a == b) {
                    node.edge_count = 1, node.edge[0] = a;
                } else {
                    node.edge_count = 2, node.edge[0] = a < b ? a : b, node.edge[1] = a < b ? b : a;
                }
            } else if (t.kind == kAnchorNode || t.kind == kOpen || t.kind == kClose) {
                node.edge_count = 1, node.edge[0] = tree_[size_t(t.next)].node;
            }
            return true;
        });
    }

    // A copy of node `from` carrying `condition` as well.
    int32_t copy_node(int32_t from, unsigned condition) {
        Node n = nodes_[size_t(from)];
        n.condition = uint8_t(condition | n.condition);
        n.copied = true;
        n.original = from;
        n.edge_count = 0;
        n.closure_size = is_epsilon(n.kind) ? 0 : 1;
        n.closure = nullptr;
        if (!nodes_.push(n)) return kOutOfMemory;
        cost_.add(kCostPerCopy);
        ++cost_.copies;
        int32_t id = int32_t(nodes_.size - 1);
        if (!index_.put(uint64_t(from) << 8 | n.condition, id)) return kOutOfMemory;
        return id;
    }
    // The compiler looks through the nodes from the last one back, for as
    // long as they are copies (marked by a count or made behind an anchor),
    // for the latest copy of `original` with `condition`. We find it in an
    // index and count the nodes it would have looked at.
    // (The end node, numbered last, is never a copy, so the nodes looked at
    // are the copies made behind anchors.)
    int32_t find_copy(int32_t original, unsigned condition) {
        int32_t last = int32_t(nodes_.size) - 1;
        int32_t found = index_.find(uint64_t(original) << 8 | condition);
        int32_t looked = found != kNone ? last - found + 1 : last - first_copy_ + 1;
        cost_.add(sat_mul(kCostPerSearched, uint64_t(looked)));
        cost_.searched += uint64_t(looked);
        return found;
    }
    static void add_edge(Node &n, int32_t to) {
        if (n.edge_count == 1 && n.edge[0] == to) return;
        if (n.edge_count == 1 && n.edge[0] > to) {
            n.edge[1] = n.edge[0], n.edge[0] = to;
        } else {
            n.edge[n.edge_count] = to;
        }
        ++n.edge_count;
    }

    // What follows the anchor `root`, copied with its condition. At a fork
    // the compiler finishes the copy behind the first branch before it
    // copies the second one; the tasks keep that order.
    bool copy_behind(int32_t root) {
        struct Task {
            int32_t org, clone;
            unsigned condition;
            int32_t fork_clone;  // >= 0: first copy the second branch of org at this fork
        };
        Array<Task> tasks;
        if (!tasks.push({root, root, nodes_[size_t(root)].condition, kNone})) return false;
        while (tasks.size > 0 && !cost_.over()) {
            Task t = tasks[--tasks.size];
            int32_t org = t.org, clone = t.clone;
            if (t.fork_clone >= 0) {
                int32_t second = nodes_[size_t(t.org)].edge[1];
                int32_t made = copy_node(second, t.condition);
                if (made < 0) return false;
                add_edge(nodes_[size_t(t.fork_clone)], made);
                org = second, clone = made;
            }
            for (;;) {
                const Node o = nodes_[size_t(org)];
                if (o.edge_count == 0) break;
                nodes_[size_t(clone)].edge_count = 0;
                if (o.edge_count == 1) {
                    int32_t dest = o.edge[0];
                    if (org == root && clone != org) {
                        add_edge(nodes_[size_t(clone)], dest);
                        break;
                    }
                    t.condition |= o.condition;
                    int32_t made = copy_node(dest, t.condition);
                    if (made < 0) return false;
                    add_edge(nodes_[size_t(clone)], made);
                    org = dest, clone = made;
                    continue;
                }
                int32_t first = o.edge[0], second = o.edge[1];
                int32_t found = find_copy(first, t.condition);
                if (found != kNone) {
                    add_edge(nodes_[size_t(clone)], found);
                    int32_t made = copy_node(second, t.condition);
                    if (made < 0) return false;
                    add_edge(nodes_[size_t(clone)], made);
                    org = second, clone = made;
                    continue;
                }
                int32_t made = copy_node(first, t.condition);
                if (made < 0) return false;
                add_edge(nodes_[size_t(clone)], made);
                if (!tasks.push({org, clone, t.condition, clone})) return false;
                org = first, clone = made;
            }
        }
        return true;
    }

    // The closure recursion, with the compiler's rule for keeping results.
    // The sets of the walks under way lie one after the other in an arena,
    // the innermost last: only the innermost one grows, and a kept closure
    // is copied out of it.
    struct Walk {
        int32_t node;
        int8_t next_edge;
        bool incomplete, root;
        size_t at, size;  // the walk's set in the arena
    };
    Array<int32_t> arena_, scratch_;

    // Merges the sorted set elems[0, n) into the innermost walk's set, from
    // the back, then closes the gap that common elements leave.
    bool merge_into(Walk &w, const int32_t *elems, size_t n) {
        if (!arena_.reserve(w.at + w.size + n)) return false;
        int32_t *set = arena_.data + w.at;
        size_t i = w.size, j = n, k = w.size + n;
        while (j > 0) {
            if (i > 0 && set[i - 1] > elems[j - 1]) set[--k] = set[--i];
            else if (i > 0 && set[i - 1] == elems[j - 1]) set[--k] = set[--i], --j;
            else set[--k] = elems[--j];
        }
        size_t merged = w.size + n - k;
        if (k != i) std::memmove(set + i, set + k, merged * sizeof(int32_t));
        w.size = i + merged;
        arena_.size = w.at + w.size;
        return true;
    }

    // 1 within the budget, 0 over it, -1 out of memory.
    int walk_from(int32_t start) {
        Array<Walk> stack;
        auto begin = [&](int32_t node, bool root) -> bool {
            cost_.add(kCostPerCall);
            ++cost_.calls;
            if (!arena_.push(node) || !stack.push({node, 0, false, root, arena_.size - 1, 1})) return false;
            nodes_[size_t(node)].closure_size = -1;
            const Node &n = nodes_[size_t(node)];
            if (n.condition != 0 && n.edge_count > 0 && !nodes_[size_t(n.edge[0])].copied)
                if (!copy_behind(node)) return false;
            return true;
        };
        arena_.size = 0;
        bool ok = begin(start, true), child_done = false, child_kept = false;
        while (ok && stack.size > 0 && !cost_.over()) {
            Walk &w = stack[stack.size - 1];
            if (child_done) {
                // Merge the closure of the successor just finished, which
                // lies right after this walk's set.
                child_done = false;
                size_t n = arena_.size - (w.at + w.size);
                cost_.add(sat_mul(kCostPerMerged, uint64_t(w.size + n)));
                cost_.merged += uint64_t(w.size + n);
                if (!scratch_.reserve(n)) {
                    ok = false;
                    break;
                }
                std::memcpy(scratch_.data, arena_.data + w.at + w.size, n * sizeof(int32_t));
                arena_.size = w.at + w.size;
                if (!merge_into(w, scratch_.data, n)) {
                    ok = false;
                    break;
                }
                if (!child_kept) w.incomplete = true;
            }
            const Node &n = nodes_[size_t(w.node)];
            bool descended = false;
            while (is_epsilon(n.kind) && w.next_edge < n.edge_count) {
                int32_t dest = n.edge[w.next_edge++];
                const Node &d = nodes_[size_t(dest)];
                if (d.closure_size == -1) {
                    w.incomplete = true;
                    continue;
                }
                if (d.closure_size == 0) {
                    ok = begin(dest, false);
                    descended = true;
                    break;
                }
                cost_.add(sat_mul(kCostPerMerged, uint64_t(w.size + size_t(d.closure_size))));
                cost_.merged += uint64_t(w.size + size_t(d.closure_size));
                if (!merge_into(w, d.closure != nullptr ? d.closure : &dest, size_t(d.closure_size))) {
                    ok = false;
                    break;
                }
            }
            if (descended || !ok) continue;
            Walk done = stack[--stack.size];
            Node &dn = nodes_[size_t(done.node)];
            child_done = true;
            child_kept = !done.incomplete || done.root;
            dn.closure_size = 0;
            if (child_kept) {
                dn.closure = static_cast<int32_t *>(std::malloc(done.size * sizeof(int32_t)));
                if (dn.closure == nullptr) {
                    ok = false;
                    break;
                }
                std::memcpy(dn.closure, arena_.data + done.at, done.size * sizeof(int32_t));
                dn.closure_size = int32_t(done.size);
            }
        }
        if (!ok) return -1;
        return cost_.over() ? 0 : 1;
    }

    int closures() {
        for (size_t i = 0; i < nodes_.size; ++i) {
            if (nodes_[i].closure_size != 0) continue;
            int rc = walk_from(int32_t(i));
            if (rc != 1) return rc;
        }
        // The inverted closures (kept when the pattern has groups) cost a
        // step per closure element.
        for (size_t i = 0; i < nodes_.size; ++i) cost_.kept += uint64_t(nodes_[i].closure_size > 0 ? nodes_[i].closure_size : 0);
        if (groups_) cost_.add(sat_mul(kCostPerKept, cost_.kept));
        return cost_.over() ? 0 : 1;
    }

    // The search's first states: the closure of the first node under each
    // context that the start of a text or of a line can have, with every
    // node whose condition on the preceding byte fails removed in place.
    int first_states(int32_t first_tree) {
        const Node &start = nodes_[size_t(tree_[size_t(first_tree)].node)];
        if (start.closure_size <= 0) return 1;
        bool conditioned = false;
        if (start.closure == nullptr) return 1;
        for (int32_t i = 0; i < start.closure_size; ++i) conditioned |= nodes_[size_t(start.closure[i])].condition != 0;
        if (!conditioned) return 1;
        // Context bits: a word before, a line break before, the text's start.
        const unsigned contexts[] = {0, 1, 2, 2 | 4};
        for (unsigned ctx : contexts) {
            uint64_t removed = 0;
            for (int32_t i = 0; i < start.closure_size; ++i) {
                unsigned c = nodes_[size_t(start.closure[i])].condition;
                bool fails = ((c & 0x01) && !(ctx & 1)) || ((c & 0x02) && (ctx & 1)) || ((c & 0x10) && !(ctx & 2)) ||
                             ((c & 0x40) && !(ctx & 4));
                if (!fails) continue;
                cost_.add(sat_mul(kCostPerMoved, uint64_t(start.closure_size - i - 1)));
                cost_.moved += uint64_t(start.closure_size - i - 1);
                ++removed;
            }
            (void)removed;
        }
        return cost_.over() ? 0 : 1;
    }
};


}  // namespace

// The closure phase: patterns the estimates show to be hopeless are refused
// at once, patterns where no loop over an empty-matching part and no copy
// behind an anchor can cost anything are let through, and the rest are
// rehearsed (see above) within RX_ENGINE_MAX_CLOSURE_WORK.
CostVerdict check_closure_phase(const loc::Tree &tree, const std::vector<loc::TreeEvent> &events,
                                const CostFigures &figures) {
    constexpr uint64_t kBudget = RX_ENGINE_MAX_CLOSURE_WORK;
    uint64_t walks = figures.closure_walks, copies = figures.copy_regions;
    if (walks > sat_mul(kBudget, 1000) || copies > sat_mul(kBudget, 1000)) return {Verdict::refused, kRefuseClosureWalks};
    if (walks == 0 && copies < kBudget / 1000 && figures.anchor_work < RX_ENGINE_MAX_ANCHOR_WORK / 20) return {};
    Rehearsal r(sat_mul(kBudget, 10));
    int rc = r.run(tree, events);
    if (rc < 0) return {Verdict::out_of_memory, nullptr};
    if (rc == 0) return {Verdict::refused, kRefuseClosureWalks};
    return {};
}
}  // namespace cost
}  // namespace rx
