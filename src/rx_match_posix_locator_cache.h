// System-engine matcher, locator: the per-text cache of its two lazily
// built DFAs.
//
// Everything the DFAs learn about their states lives in one Cache, keyed by
// state index: both transition tables, the accelerated states, the live set
// of each backward state, the forward DFA's start states and its answers of
// whether a pair of states can still reach a match. When either table is
// full, Cache::clear drops all of it at once, for both DFAs, so that no
// answer about a state outlives the state's number; a DFA builds again,
// when it next needs them, the states it lost.
//
// A transition stored in a table is a state id: the next state's index
// shifted past tag bits that tell, without reading the state, what the step
// does (as regex-automata's lazy state ids do):
//   kUnknown  (negative) not computed yet;
//   kMatchTag the forward step ends a match at the boundary it crosses, the
//             backward step has a match start there;
//   kDeadTag  the forward step reaches the state of no nodes, from which
//             nothing can match any more;
//   kAccelTag a forward state's step to itself on a byte its acceleration
//             runs through (see ForwardAccel). The backward DFA finds its
//             accelerated states by their repeats instead (a short run is
//             not worth a byte search).
//
// Internal to the locator.
#ifndef RX_MATCH_POSIX_LOCATOR_CACHE_H
#define RX_MATCH_POSIX_LOCATOR_CACHE_H

#include "rx_match_posix_locator_automaton.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rx {
namespace loc {

constexpr int32_t kUnknown = -1;
constexpr int32_t kMatchTag = 1;
constexpr int32_t kDeadTag = 2;
constexpr int32_t kAccelTag = 4;
constexpr int kTagBits = 3;

inline int32_t state_index(int32_t id) { return id >> kTagBits; }
inline bool is_unknown(int32_t id) { return id < 0; }
inline bool is_match(int32_t id) { return (id & kMatchTag) != 0; }
inline bool is_dead(int32_t id) { return (id & kDeadTag) != 0; }
inline bool is_accel(int32_t id) { return (id & kAccelTag) != 0; }

// The cache is emptied once one DFA's table holds this many bytes.
constexpr size_t kTableBytes = size_t{24} << 20;
// The live sets kept at checkpoints, interned once each, outlive the
// cache's clears; past this size a checkpoint is kept as unknown (a forward
// scan reads on through it, charged against its read allowance).
constexpr size_t kLiveSetBytes = size_t{16} << 20;
// Answers of whether a pair (forward state, live set) can still reach a
// match before a byte of one class, kept at once in a table indexed by a hash of the pair: the latest
// answer for each slot.
constexpr size_t kReachSlots = size_t{1} << 12;

// A set of (node, flags) pairs, emptied in constant time.
class Marks {
  public:
    void reset(size_t size) {
        if (stamp_.size() < size) stamp_.assign(size, 0);
        if (++now_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            now_ = 1;
        }
    }
    bool mark(size_t i) {
        if (stamp_[i] == now_) return false;
        stamp_[i] = now_;
        return true;
    }

  private:
    std::vector<uint32_t> stamp_;
    uint32_t now_ = 0;
};

inline uint64_t hash_nodes(const int32_t *nodes, size_t n, uint8_t context) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ context;
    for (size_t i = 0; i < n; ++i) h = (h ^ uint32_t(nodes[i])) * 0x100000001B3ull;
    return h ^ (h >> 29);
}

// DFA states: a sorted node list and one byte context, and a row of
// transitions (classes + 1 state ids, the last for the text's edge). Found
// again through an open-addressing index over the states' indexes.
class StateTable {
  public:
    // `dead_when_empty`: the state of no nodes is the dead state (forwards;
    // backwards it is where a match may still start). Full past `cap` bytes.
    // Allocates nothing: a search that never goes the table's way (the
    // backward one, where the prefilter leads) does not pay for it.
    StateTable(uint32_t classes, bool dead_when_empty, size_t cap)
        : stride_(classes + 1), dead_when_empty_(dead_when_empty), cap_(cap) {}

    // The index of the state (nodes, context), added when it is new.
    int32_t find(const std::vector<int32_t> &nodes, uint8_t context) {
        if (slots_.empty()) make_room();
        const uint64_t h = hash_nodes(nodes.data(), nodes.size(), context);
        size_t slot = size_t(h) & (slots_.size() - 1);
        for (;; slot = (slot + 1) & (slots_.size() - 1)) {
            const int32_t i = slots_[slot];
            if (i < 0) break;
            if (contexts_[i] == context && count_[i] == nodes.size() &&
                std::equal(nodes.begin(), nodes.end(), pool_.begin() + begin_[i]))
                return i;
        }
        const int32_t i = static_cast<int32_t>(contexts_.size());
        begin_.push_back(static_cast<uint32_t>(pool_.size()));
        pool_.insert(pool_.end(), nodes.begin(), nodes.end());
        count_.push_back(static_cast<uint32_t>(nodes.size()));
        contexts_.push_back(context);
        trans_.insert(trans_.end(), stride_, kUnknown);
        slots_[slot] = i;
        ++built_;
        bytes_ += nodes.size() * sizeof(int32_t) + 16 + stride_ * sizeof(int32_t);
        if (contexts_.size() * 2 > slots_.size()) grow_index();
        return i;
    }
    // The id of a transition to state `index`, tagged.
    int32_t id(int32_t index, bool match) const {
        return (index << kTagBits) | (match ? kMatchTag : 0) | (dead_when_empty_ && count_[index] == 0 ? kDeadTag : 0);
    }
    bool full() const { return bytes_ > cap_; }
    // States added since the table was made, over every clear.
    uint64_t built() const { return built_; }
    // Whether adding n states of one node each could fill it.
    bool full_after(size_t n) const { return bytes_ + n * (20 + stride_ * sizeof(int32_t)) > cap_; }
    const int32_t *nodes(int32_t i) const { return pool_.data() + begin_[i]; }
    uint32_t size(int32_t i) const { return count_[i]; }
    uint8_t context(int32_t i) const { return contexts_[i]; }
    int32_t &trans(int32_t i, uint32_t cls) { return trans_[size_t(i) * stride_ + cls]; }
    // All rows, state by state, valid until the next state is added.
    const int32_t *rows() const { return trans_.data(); }
    const int32_t *row(int32_t i) const { return trans_.data() + size_t(i) * stride_; }
    size_t stride() const { return stride_; }

  private:
    friend struct Cache;  // only the cache empties a table
    static constexpr size_t kFirstSlots = 64;

    void clear() {
        pool_.clear();
        begin_.clear();
        count_.clear();
        contexts_.clear();
        trans_.clear();
        if (!slots_.empty()) slots_.assign(kFirstSlots, -1);
        bytes_ = 0;
    }
    // Room for the few states most patterns need, so that searching a short
    // text allocates the same whatever it finds.
    void make_room() {
        begin_.reserve(16);
        count_.reserve(16);
        contexts_.reserve(16);
        pool_.reserve(64);
        trans_.reserve(16 * stride_);
        slots_.assign(kFirstSlots, -1);
    }
    void grow_index() {
        std::vector<int32_t> bigger(slots_.size() * 2, -1);
        for (int32_t i = 0; i < static_cast<int32_t>(contexts_.size()); ++i) {
            size_t slot = size_t(hash_nodes(nodes(i), count_[i], contexts_[i])) & (bigger.size() - 1);
            while (bigger[slot] >= 0) slot = (slot + 1) & (bigger.size() - 1);
            bigger[slot] = i;
        }
        slots_.swap(bigger);
    }

    uint32_t stride_;
    bool dead_when_empty_;
    size_t cap_;
    std::vector<int32_t> slots_;
    std::vector<int32_t> pool_;
    std::vector<uint32_t> begin_, count_;
    std::vector<uint8_t> contexts_;
    std::vector<int32_t> trans_;
    size_t bytes_ = 0;
    uint64_t built_ = 0;
};

// Node lists interned once each, never renumbered (the live sets kept at
// the checkpoints).
class SetPool {
  public:
    // The id of the list, -1 when the pool has no room for it.
    int32_t intern(const int32_t *nodes, uint32_t n) {
        if (slots_.empty()) slots_.assign(kFirstSlots, -1);
        const uint64_t h = hash_nodes(nodes, n, 0);
        size_t slot = size_t(h) & (slots_.size() - 1);
        for (;; slot = (slot + 1) & (slots_.size() - 1)) {
            const int32_t id = slots_[slot];
            if (id < 0) break;
            if (count_[id] == n && std::equal(nodes, nodes + n, pool_.begin() + begin_[id])) return id;
        }
        if (bytes_ + n * sizeof(int32_t) > kLiveSetBytes) return -1;
        const int32_t id = static_cast<int32_t>(count_.size());
        begin_.push_back(static_cast<uint32_t>(pool_.size()));
        pool_.insert(pool_.end(), nodes, nodes + n);
        count_.push_back(n);
        slots_[slot] = id;
        bytes_ += n * sizeof(int32_t) + 16;
        if (count_.size() * 2 > slots_.size()) grow_index();
        return id;
    }
    const int32_t *nodes(int32_t id) const { return pool_.data() + begin_[id]; }
    uint32_t size(int32_t id) const { return count_[id]; }

  private:
    static constexpr size_t kFirstSlots = 64;
    void grow_index() {
        std::vector<int32_t> bigger(slots_.size() * 2, -1);
        for (int32_t id = 0; id < static_cast<int32_t>(count_.size()); ++id) {
            size_t slot = size_t(hash_nodes(nodes(id), count_[id], 0)) & (bigger.size() - 1);
            while (bigger[slot] >= 0) slot = (slot + 1) & (bigger.size() - 1);
            bigger[slot] = id;
        }
        slots_.swap(bigger);
    }
    std::vector<int32_t> slots_, pool_;
    std::vector<uint32_t> begin_, count_;
    size_t bytes_ = 0;
};

// An accelerated forward state: one that steps to itself, with the same
// match flag, on bytes that a few ranges hold (as '\w+' does inside a word),
// run through those bytes sixteen at a time.
struct ForwardAccel {
    int ranges = 0;
    bool match = false;      // the match flag of every step it skips
    // Every step out of the run is to the dead state, and has this match
    // flag.
    bool exits_dead = false, exit_match = false;
    uint8_t in[256] = {};    // the bytes it runs through
    __m128i lo[kPrefilterRanges], span[kPrefilterRanges];
};

// An accelerated backward state: the bytes on which it steps to itself with
// no match starting, as 256 flags, and where at most three bytes break the
// run, those bytes (looked for sixteen at a time, or one with memrchr).
struct BackwardAccel {
    uint8_t in[256] = {};
    int breaks = 0;          // kManyBreaks: more than three
    uint8_t break_byte[3] = {};
    static constexpr int kManyBreaks = 4;
};

// What a search that used up its allowance throws to its entry.
struct TooCostly {};

// Nodes the locator may visit while building its states for one text: a
// fixed allowance and a share per byte. Everyday patterns visit a few hundred
// nodes per MiB (their states are built once and then looked up); a state
// set holding thousands of copies of a counted repeat, over runs just
// shorter than it, would rebuild states at every byte without end ('a{4096}'
// over runs of 4,095 'a': some 2,000 visits a byte, 40 s per MiB). Past the
// allowance the search gives up, with its own message, in about half a
// second plus a third of a second per MiB.
constexpr uint64_t kWorkAllowance = uint64_t{16} << 20;
constexpr uint64_t kWorkPerByte = 16;

// When a DFA builds states about as often as it reads bytes (more than
// kSimStateFloor states, counted over every clear of the cache, and fewer
// than kBytesPerState bytes read per state; the forward DFA also only once
// its table has been filled), or building its states passes the work
// allowance, that DFA is left for the rest of the text: its node sets are
// stepped byte by byte instead (the simulation), with the same answers, at
// most a visit of every node per byte and nothing to intern. Its visits
// are charged against an allowance raised by kSimWorkPerByte per byte of
// text, so that what is refused is only what the simulation could not
// finish within it. An automaton of more than kSimMaxNodes nodes is not
// simulated (its steps could cost more than that allowance at every byte):
// it stays with its DFAs and their allowance, refused as soon as that runs
// out.
constexpr uint64_t kSimStateFloor = 16384;
constexpr uint64_t kBytesPerState = 8;
constexpr uint64_t kSimWorkPerByte = 1024;
constexpr size_t kSimMaxNodes = 1024;

// Bytes the forward scans may read for one text, besides the longest
// matches' own bytes' share: a scan stops at the first checkpoint where it
// cannot reach a match, so everyday searches read the text about once plus
// a stride per match; this bounds what an unknown liveness would let run.
constexpr uint64_t kReadAllowance = uint64_t{64} << 20;
constexpr uint64_t kReadPerByte = 64;

// The work a text's search has spent against its allowances, and which
// DFAs it has left for the simulation. It belongs to the text, not to the
// states: a clear of the cache leaves it, so that a pattern that keeps
// filling its tables still runs out of allowance.
class Work {
  public:
    Work(const Automaton &a, size_t len)
        : len_(len), budget_(kWorkAllowance + kWorkPerByte * uint64_t(len)),
          read_budget_(kReadAllowance + kReadPerByte * uint64_t(len)), can_simulate_(a.nodes.size() <= kSimMaxNodes) {}

    // Building states past the allowance gives way to the simulation; the
    // simulation past its own allowance gives up.
    void spend(uint64_t nodes) {
        visits_ += nodes;
        if (visits_ <= budget_) return;
        if (sim_granted_ || !can_simulate_) throw TooCostly();
        simulate_both();
    }
    // Bytes read by the forward scans.
    void charge_read(uint64_t bytes) {
        read_ += bytes;
        if (read_ > read_budget_) throw TooCostly();
    }
    uint64_t read() const { return read_; }

    bool can_simulate() const { return can_simulate_; }
    // Leaves both DFAs for the simulation, with its allowance (the DFAs'
    // loops switch at their next step that is not yet known).
    void simulate_both() {
        back_sim = fwd_sim = true;
        grant_sim_allowance();
    }
    void leave_backward() {
        back_sim = true;
        grant_sim_allowance();
    }
    void leave_forward() {
        fwd_sim = true;
        grant_sim_allowance();
    }
    // Whether a DFA that has built `states` states (over all clears) while
    // reading `covered` bytes is left.
    static bool builds_too_fast(uint64_t states, uint64_t covered) {
        return states > kSimStateFloor && states * kBytesPerState > covered;
    }

    bool back_sim = false, fwd_sim = false;

  private:
    void grant_sim_allowance() {
        if (!sim_granted_) budget_ += kSimWorkPerByte * uint64_t(len_);
        sim_granted_ = true;
    }

    size_t len_;
    uint64_t visits_ = 0, budget_;
    uint64_t read_ = 0;
    const uint64_t read_budget_;
    bool sim_granted_ = false;
    const bool can_simulate_;
};

struct Cache {
    // `table_bytes`: the size of a table that empties the cache.
    Cache(const Automaton &a, size_t len, size_t table_bytes)
        : back(a.classes, false, table_bytes), fwd(a.classes, true, table_bytes), work(a, len) {
        clear();
    }

    StateTable back, fwd;

    // Per backward state: kNotYet or an index into back_accels.
    static constexpr int32_t kNotYet = -1, kNoAccel = -2;
    std::vector<int32_t> back_accel_at;
    std::vector<BackwardAccel> back_accels;
    // Per backward state: what a checkpoint keeps for its live set (see
    // Liveness), or kNotKept.
    static constexpr int32_t kNotKept = -2;
    std::vector<int32_t> back_live_set;

    // Per forward state: kNotYet, kNoAccel or an index into fwd_accels.
    std::vector<int32_t> fwd_accel_at;
    std::vector<ForwardAccel> fwd_accels;
    // The forward scans' start state for each byte context before the
    // start, or -1.
    int32_t fwd_start[4] = {-1, -1, -1, -1};
    // (forward state, live set, class of the byte at the checkpoint) ->
    // whether the pair can reach a match; a key of ~0 is an empty slot. The
    // class is part of the question: an anchor before that byte is decided
    // by its context, so one pair can answer otherwise at another
    // checkpoint ('.| *\B.' before a space and before a letter).
    struct Reach {
        uint64_t key = ~uint64_t{0};
        uint32_t c = 0;
        bool ok = false;
    };
    std::vector<Reach> reach;

    // The live sets kept at checkpoints are numbered apart from the states,
    // so that a clear leaves them.
    SetPool live_sets;

    // Not reset by clear (see Work).
    Work work;

    // Changes at every clear.
    uint64_t clears = 0;
    // How often the cache was emptied because the forward table was full.
    uint64_t forward_clears = 0;

    // Empties everything keyed by a state's index, in both DFAs.
    void clear() {
        back.clear();
        fwd.clear();
        back_accel_at.clear();
        back_accels.clear();
        back_live_set.clear();
        fwd_accel_at.clear();
        fwd_accels.clear();
        std::fill(fwd_start, fwd_start + 4, -1);
        if (!reach.empty()) reach.assign(reach.size(), Reach());
        ++clears;
    }

    // The entry for state i of a per-state vector, grown to hold it.
    static int32_t &at(std::vector<int32_t> &v, int32_t i, int32_t fill = kNotYet) {
        if (size_t(i) >= v.size()) v.resize(size_t(i) + 1, fill);
        return v[size_t(i)];
    }
};

}  // namespace loc
}  // namespace rx

#endif  // RX_MATCH_POSIX_LOCATOR_CACHE_H
