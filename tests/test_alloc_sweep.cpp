// Allocation failure across the whole API: every exported function that
// allocates, on representative inputs, with allocation 1, 2, 3, ... failing
// until the call gets through. After each run the call must have given
// either its normal answer, one of the documented answers of a failure, or
// (where a step is best effort) one of the documented degraded answers; it
// must have left the out-parameters as its contract says, the error slot
// with the exact message (or as it was, for functions that set none), the
// thread's previous JSON result untouched unless it stored a new one, and
// nothing allocated.
//
// Each case renders everything observable after a call as one line of text
// (results, out-parameters, the error slot), so that the table below states
// the expected failures literally.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.h"
#include "tallowin_regex_internal.h"
#include "rx_test_hooks.h"

namespace {

// Builds a table of cases and replays them with successive allocations failing, holding a one-line
// text of what a call left against the text of the first, undisturbed run. A builder returns a
// Case whose closures share one block of state; a runner stores sentinels, calls prepare(), runs
// call() with a failure armed, then has collect() turn the leftovers into an Outcome. Judge keeps
// the first Outcome as the normal answer and checks later ones against the case's lists. The
// constants below are the sentinels: an error text and a JSON document put in place before a run,
// so that a call disturbing either is noticed.
const char *const kEarlierError = "earlier message";
const char *const kEarlierJson = "{\"earlier\":true}";

// What a call left: the rendering, and whether it stored a new JSON result.
struct Outcome {
    std::string value;
    // Set by json_case's collect() when the query returned a document. Builders that leave it
    // false thereby demand that the earlier JSON sentinel is still intact after the call.
    bool stored = false;
};

// One run goes prepare(), call(), collect(). The closures of a builder hold the same shared_ptr,
// so a Case can be copied or have its call wrapped (see under_cap) without call() and collect()
// losing sight of each other's state.
struct Case {
    std::string name;
    std::function<void()> prepare = [] {};  // unarmed, before every run
    // Needed because run_on_this_thread prepares the next run as soon as one is collected, so
    // after the last run a prepared state is left over that no collect() will release.
    std::function<void()> release = [] {};  // what the last prepare() made, when no run followed
    std::function<void()> call;             // the call alone: runs armed
    std::function<Outcome()> collect;       // reads and releases what the call left
    std::vector<std::string> failures;      // documented failure renderings, each of which must occur
    std::vector<std::string> tolerated;     // documented renderings that may occur (degraded results)
    // Runs every attempt on a new thread, so that the thread's JSON buffer is
    // created or grown by the call itself. With `earlier_json` a small
    // document is stored there first.
    bool fresh_thread = false;
    // Has an effect only together with fresh_thread: run_on_this_thread stores the earlier
    // document regardless.
    bool earlier_json = true;
};

// Goes at the end of every rendering. A function that reports through a return code or an rx_error
// must therefore leave "earlier message" in the slot, or its text will not equal the listed
// failure.
std::string slot() { return std::string(" | slot: ") + rx_last_error(); }

// The null check comes first because building a std::string from a null pointer is undefined, and
// null is the expected answer of a failed query.
std::string text_or_null(const char *p) { return p != nullptr ? std::string(p) : std::string("null"); }

// Judges one run; the sentinels of the next run are set again afterwards.
class Judge {
  public:
    explicit Judge(const Case &c) : c_(c) {}

    // Must be called once, before run(): it records the normal answer that later runs are held
    // against. It checks the earlier JSON too, since a call that stores nothing must leave it
    // alone even when nothing fails.
    void warm_up(const Outcome &o, bool earlier_intact) {
        expected_ = o.value;
        check_earlier(o, earlier_intact);
    }

    // Accepts the normal answer from any run, injected or not, because a call may recover from a
    // failed allocation. Another answer needs both an injected failure and an entry in failures or
    // tolerated.
    void run(const Outcome &o, bool injected, bool earlier_intact) {
        SCOPED_TRACE(c_.name);
        check_earlier(o, earlier_intact);
        const bool is_failure = contains(c_.failures, o.value);
        // Recorded before the early return below, so that a case whose normal answer is itself a
        // listed failure still gets that failure counted for finish().
        if (injected && is_failure) seen_.insert(o.value);
        if (o.value == expected_) return;
        EXPECT_TRUE(injected) << "without an injected failure: " << o.value;
        EXPECT_TRUE(is_failure || contains(c_.tolerated, o.value))
            << "after an injected failure: " << o.value << "\n  normal answer: " << expected_;
    }

    // Guards against entries in the table that no longer happen: a listed failure that no injected
    // run produced is an error. Entries in tolerated carry no such demand, so a rendering that
    // depends on which allocation fails belongs there.
    void finish() {
        SCOPED_TRACE(c_.name);
        for (const auto &f : c_.failures) EXPECT_EQ(seen_.count(f), 1u) << "never failed as: " << f;
    }

  private:
    static bool contains(const std::vector<std::string> &v, const std::string &s) {
        for (const auto &x : v)
            if (x == s) return true;
        return false;
    }
    void check_earlier(const Outcome &o, bool earlier_intact) {
        if (!o.stored) {
            EXPECT_TRUE(earlier_intact) << c_.name << ": the previous JSON result changed";
        }
    }

    // A reference, so the Case must outlive its Judge. Both runners satisfy this by creating the
    // Judge as a local beside the Case they were given.
    const Case &c_;
    std::string expected_;
    std::set<std::string> seen_;
};

// The thread's JSON buffer carries over from one run to the next here, so growing it is not what
// these runs are about. Cases that must see the buffer's own allocation fail use
// run_on_fresh_threads instead.
void run_on_this_thread(const Case &c) {
    const char *earlier = nullptr;
    // Runs before the first call and again after each one. `earlier` is captured by reference and
    // refreshed each time, because storing a document may move the thread's buffer and leave the
    // old pointer stale.
    auto set_sentinels = [&] {
        rx_set_error("%s", kEarlierError);
        earlier = rx_tls_put_json(kEarlierJson, std::strlen(kEarlierJson));
        c.prepare();
    };
    // Compares through the pointer into the thread's buffer, so it may be called only when the run
    // stored nothing. The caller's `o.stored ||` keeps it from running otherwise.
    auto earlier_intact = [&] { return std::strcmp(earlier, kEarlierJson) == 0; };
    Judge judge(c);
    bool warm = true;
    set_sentinels();
    long points = allocfail::sweep([&] { c.call(); },
                                   [&](bool injected) {
                                       // Collected before set_sentinels() below: the document
                                       // pointer leads into the thread's buffer, which the next
                                       // sentinel overwrites, so its text has to be copied into
                                       // the Outcome first.
                                       Outcome o = c.collect();
                                       // A stored document may have moved the buffer.
                                       const bool intact = o.stored || earlier_intact();
                                       if (warm) judge.warm_up(o, intact);
                                       else judge.run(o, injected, intact);
                                       // Switches the callback from recording to judging. The
                                       // sweep calls it after every run, and the first of those
                                       // calls supplies the normal answer.
                                       warm = false;
                                       set_sentinels();
                                   });
    // Gives back what the last set_sentinels() prepared, such as a text buffer or a compiled
    // pattern, for which no further run came.
    c.release();
    // A case that makes no allocation would pass without testing anything, so it is reported. Such
    // calls belong in FunctionsThatNeverAllocate.
    EXPECT_GT(points, 0) << c.name << " allocates nothing";
    judge.finish();
}

// The sweep of allocfail::sweep, with every run on a thread of its own.
void run_on_fresh_threads(const Case &c) {
    Judge judge(c);
    // Run 0 is unarmed and gives the normal answer; run n fails the nth allocation. For a call
    // making three allocations, runs 1 to 3 inject a failure, and run 4 gets through untouched, is
    // judged like the others and ends the loop.
    for (long n = 0;; ++n) {
        Outcome o;
        bool injected = false, intact = true;
        std::thread([&] {
            const char *earlier = nullptr;
            rx_set_error("%s", kEarlierError);
            // Without this store the call itself creates the thread's buffer; `earlier` then stays
            // null and there is no previous document to check.
            if (c.earlier_json) earlier = rx_tls_put_json(kEarlierJson, std::strlen(kEarlierJson));
            c.prepare();
            // Armed after the sentinels and prepare(), and disarmed before collect(), so that
            // neither the set-up nor the strings built for the rendering use up the numbered
            // failure.
            if (n > 0) allocfail::arm(n);
            c.call();
            if (n > 0) injected = allocfail::disarm();
            // Done on the worker thread, because both the error slot and the JSON buffer that
            // collect() reads belong to the thread that made the call.
            o = c.collect();
            intact = o.stored || earlier == nullptr || std::strcmp(earlier, kEarlierJson) == 0;
        }).join();
        if (n == 0) {
            judge.warm_up(o, intact);
            continue;
        }
        judge.run(o, injected, intact);
        // Counted after join(), when the thread has ended: a JSON buffer created by the call is
        // the thread's own and would still be live while the thread runs. No c.release() is needed
        // in this runner, as every prepare() is followed by a collect().
        EXPECT_EQ(allocfail::end_run(), 0) << c.name << ": blocks leaked when allocation " << n << " failed";
        // The end is the first run in which nothing was injected, meaning the call made fewer than
        // n allocations. A fatal assertion, for instance in a prepare(), also stops the loop,
        // which might otherwise go on with a broken state.
        if (!injected || ::testing::Test::HasFatalFailure()) break;
    }
    judge.finish();
}

void run_case(const Case &c) {
    if (c.fresh_thread) run_on_fresh_threads(c);
    else run_on_this_thread(c);
}

// ---- Case builders, one per kind of contract ---------------------------------

const std::string kOom = "out of memory";
const std::string kOomJson = "out of memory for JSON buffer";

// A JSON query (or store): the document, or null with a message.
Case json_case(std::string name, std::function<const char *()> query, std::vector<std::string> tolerated = {}) {
    // Holds the returned pointer between call() and collect(). It is not freed anywhere, since the
    // document lives in the thread's buffer.
    auto doc = std::make_shared<const char *>(nullptr);
    Case c;
    c.name = std::move(name);
    c.call = [doc, query] { *doc = query(); };
    // A non-null pointer counts as stored, which excuses the change to the earlier document. A
    // null answer demands that the earlier document survived the failure.
    c.collect = [doc] { return Outcome{text_or_null(*doc) + slot(), *doc != nullptr}; };
    c.failures = {"null | slot: " + kOom};
    c.tolerated = std::move(tolerated);
    return c;
}

// The same on fresh threads, where the document is the thread's first (or
// outgrows a small first one): the buffer's own failure is seen too.
Case json_fresh_case(std::string name, bool earlier_json, std::function<const char *()> query,
                     bool scratch_allocates = true, std::vector<std::string> tolerated = {}) {
    Case c = json_case(std::move(name), std::move(query), std::move(tolerated));
    c.fresh_thread = true;
    c.earlier_json = earlier_json;
    // Replaces the list made by json_case: on a new thread the buffer's allocation has a message
    // of its own, and both messages must turn up unless the call does no other allocating.
    // rx_tls_put_json is such a call and passes false for scratch_allocates.
    c.failures = {"null | slot: " + kOomJson};
    if (scratch_allocates) c.failures.push_back("null | slot: " + kOom);
    return c;
}

// A text buffer operation on a buffer that prepare() builds.
struct Buffer {
    char *data = nullptr;
    size_t len = 0, cap = 0;
    int rc = 0;
    // Shows the capacity along with length and text, so that a failed growth that altered any of
    // the three is seen. The text is read by its length and may be null when nothing was ever
    // allocated.
    std::string render() const {
        return std::to_string(rc) + " len=" + std::to_string(len) + " cap=" + std::to_string(cap) +
               " text=" + (data != nullptr ? std::string(data, len) : std::string("null")) + slot();
    }
};

Case buffer_case(std::string name, std::string initial, std::function<int(Buffer &)> op,
                 std::vector<std::string> failures, std::vector<std::string> tolerated = {}) {
    auto b = std::make_shared<Buffer>();
    Case c;
    c.name = std::move(name);
    c.prepare = [b, initial] {
        *b = Buffer();
        // Built byte by byte through the library, so the starting capacity is the one its own
        // growth gives. ASSERT_EQ returns from this lambda only; the runners look for the fatal
        // failure or carry on to report it.
        for (char ch : initial) ASSERT_EQ(rx_buf_putc(&b->data, &b->len, &b->cap, ch), 0);
    };
    c.release = [b] {
        rx_buf_free(b->data);
        *b = Buffer();
    };
    c.call = [b, op] { b->rc = op(*b); };
    // Renders first and frees afterwards, then resets the fields so that a following release() or
    // prepare() does not meet a pointer that is already freed.
    c.collect = [b] {
        Outcome o{b->render()};
        rx_buf_free(b->data);
        *b = Buffer();
        return o;
    };
    c.failures = std::move(failures);
    c.tolerated = std::move(tolerated);
    return c;
}

// A fake address for out-parameters that must stay unwritten.
template <class T>
T *unwritten() {
    // The address is compared and printed as a word but must not be dereferenced or freed. It
    // differs from null, so "left alone" and "set to null" can be told apart.
    return reinterpret_cast<T *>(uintptr_t{0x10});
}
template <class T>
std::string shown_ptr(T *p) {
    return p == unwritten<T>() ? "unwritten" : p == nullptr ? "null" : "set";
}

// Covers a function that on failure touches neither out-parameter nor the error slot: the pointer
// stays at the fake address, the length at 777, and the slot keeps the earlier message.
Case escape_case(std::string name, const char *data, size_t len) {
    struct Out {
        char *text;
        size_t len;
        int rc;
    };
    auto o = std::make_shared<Out>();
    Case c;
    c.name = std::move(name);
    c.call = [o, data, len] {
        o->text = unwritten<char>();
        o->len = 777;
        o->rc = rx_escape_literal(data, len, &o->text, &o->len);
    };
    c.collect = [o] {
        // The result is taken by its length rather than up to a NUL, so the escaped form of an
        // input such as the three bytes A, NUL, B is compared whole.
        std::string v = std::to_string(o->rc) + " out=" +
                        (o->text == unwritten<char>() ? std::string("unwritten") : std::string(o->text, o->len)) +
                        " len=" + std::to_string(o->len) + slot();
        if (o->text != unwritten<char>()) rx_buf_free(o->text);
        return Outcome{v};
    };
    c.failures = {"-1 out=unwritten len=777 | slot: " + std::string(kEarlierError)};
    return c;
}

// A compile check: the verdict and the message buffer.
Case check_case(std::string name, int (*check)(const char *, char *, size_t), std::string pattern,
                std::vector<std::string> failures, std::vector<std::string> tolerated = {}) {
    auto out = std::make_shared<std::pair<int, std::array<char, 256>>>();
    Case c;
    c.name = std::move(name);
    // The message buffer is not cleared between runs. A check that succeeds without writing it
    // would show the message of the previous failure and be judged wrong.
    c.call = [out, check, pattern] { out->first = check(pattern.c_str(), out->second.data(), out->second.size()); };
    c.collect = [out] { return Outcome{std::to_string(out->first) + " msg=" + out->second.data() + slot()}; };
    c.failures = std::move(failures);
    c.tolerated = std::move(tolerated);
    return c;
}

// Turns a capture record into text. A record still filled with the byte 0x5A reads "untouched" and
// one cleared throughout reads "zero"; a set group 2 covering bytes 2 to 3 reads " 2:2-3". Offsets
// without the set flag are marked "(unset)" so that half-written groups cannot pass as absent
// ones.
std::string render_caps(const rx_caps &caps) {
    rx_caps untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    // Compares the whole record, padding included, which works because search_case fills it with
    // memset. One changed byte is enough to lose the "untouched" reading.
    if (std::memcmp(&caps, &untouched, sizeof caps) == 0) return "untouched";
    std::string v;
    for (int g = 0; g <= 16; ++g)
        if (caps.set[g] || caps.start[g] || caps.end[g])
            v += " " + std::to_string(g) + ":" + std::to_string(caps.start[g]) + "-" + std::to_string(caps.end[g]) +
                 (caps.set[g] ? "" : "(unset)");
    return v.empty() ? "zero" : v;
}

// One search of either matcher, through the signature they share.
using SearchFn = int (*)(const char *, const char *, size_t, size_t, size_t *, size_t *, rx_caps *);

// Runs one search from offset 0. The positions start at 999 and the captures at 0x5A, so the
// failure strings can say whether a matcher leaves its outputs alone or clears them.
Case search_case(std::string name, SearchFn search, std::string pattern, std::string text, bool with_caps,
                 std::vector<std::string> failures) {
    struct Out {
        int rc;
        size_t s, e;
        rx_caps caps;
    };
    auto o = std::make_shared<Out>();
    Case c;
    c.name = std::move(name);
    c.call = [o, search, pattern, text, with_caps] {
        o->s = o->e = 999;
        std::memset(&o->caps, 0x5A, sizeof o->caps);
        // Without captures the function gets null while o->caps keeps its fill, so the rendering
        // reads "untouched" whatever the search answers.
        o->rc = search(pattern.c_str(), text.c_str(), text.size(), 0, &o->s, &o->e, with_caps ? &o->caps : nullptr);
    };
    c.collect = [o] {
        return Outcome{std::to_string(o->rc) + " at=" + std::to_string(o->s) + ".." + std::to_string(o->e) +
                       " caps=" + render_caps(o->caps) + slot()};
    };
    c.failures = std::move(failures);
    return c;
}

// Fits rx_nfa_find, which takes no captures, to the SearchFn signature. The last argument is
// dropped, so its cases pass with_caps as false.
int nfa_find_plain(const char *p, const char *t, size_t n, size_t off, size_t *s, size_t *e, rx_caps *) {
    return rx_nfa_find(p, t, n, off, s, e);
}

// A search that spends from a listing's budget, 40 steps left of it.
int nfa_find_from_shared_budget(const char *p, const char *t, size_t n, size_t off, size_t *s, size_t *e,
                                rx_caps *caps) {
    // Declared inside the function so that every run starts with the same 40 steps. A counter kept
    // between runs would shrink and change the normal answer.
    int64_t left = 40;
    return rx_nfa_find_caps_budget(p, t, n, off, s, e, caps, &left);
}

// The tree budget lowered to 100 bytes around one call, so that a short
// pattern passes it ('abcdef' takes 232: six literals, a list of 8, its node).
constexpr size_t kSmallTreeBudget = 100;
// The checked function is a template argument, so an instance has the plain signature that
// check_case stores as a function pointer. The budget goes back to 0, the default, before
// returning, since it applies to the thread and would otherwise reach the cases that follow.
template <int (*check)(const char *, char *, size_t)>
int with_small_tree_budget(const char *p, char *buf, size_t size) {
    rx::set_thread_tree_budget(kSmallTreeBudget);
    int rc = check(p, buf, size);
    rx::set_thread_tree_budget(0);
    return rc;
}
template <const char *(*query)(const char *)>
const char *with_small_tree_budget(const char *p) {
    rx::set_thread_tree_budget(kSmallTreeBudget);
    const char *doc = query(p);
    rx::set_thread_tree_budget(0);
    return doc;
}

// Wraps a list of examples for rx_infer_pattern. The strings are moved into the shared state
// before their c_str() pointers are taken; taking them earlier could leave pointers into strings
// that have since moved.
Case infer_case(std::string name, std::vector<std::string> examples, std::vector<std::string> tolerated = {}) {
    struct Out {
        std::vector<std::string> examples;
        std::vector<const char *> ptrs;
        char *pattern, *verbose;
        int rc;
    };
    auto o = std::make_shared<Out>();
    o->examples = std::move(examples);
    for (const auto &e : o->examples) o->ptrs.push_back(e.c_str());
    Case c;
    c.name = std::move(name);
    c.call = [o] {
        o->pattern = o->verbose = unwritten<char>();
        o->rc = rx_infer_pattern(o->ptrs.data(), int(o->ptrs.size()), &o->pattern, &o->verbose);
    };
    c.collect = [o] {
        std::string v = std::to_string(o->rc);
        // On success the pattern is shown and both texts are released; the verbose form is freed
        // without being compared. On failure the pointers are shown but not freed, as they are
        // expected to be the fake addresses.
        if (o->rc == 0) {
            v += " " + std::string(o->pattern);
            rx_buf_free(o->pattern);
            rx_buf_free(o->verbose);
        } else {
            v += " pattern=" + shown_ptr(o->pattern) + " verbose=" + shown_ptr(o->verbose);
        }
        return Outcome{v + slot()};
    };
    c.failures = {"-1 pattern=unwritten verbose=unwritten | slot: " + kOom};
    // Callers pass just the degraded pattern; the return code 0 and the untouched slot are added
    // here, so a degraded result must still count as a success that reports no error.
    for (auto &t : tolerated) t = "0 " + t + " | slot: " + kEarlierError;
    c.tolerated = std::move(tolerated);
    return c;
}

Case match_all_case(std::string name, std::string pattern, std::string text, bool with_caps,
                    std::string failure_message = kOom) {
    struct Out {
        int *starts, *ends, count, rc;
        char **texts;
        rx_caps *caps;
    };
    auto o = std::make_shared<Out>();
    Case c;
    c.name = std::move(name);
    c.call = [o, pattern, text, with_caps] {
        o->starts = o->ends = unwritten<int>();
        o->texts = unwritten<char *>();
        o->caps = unwritten<rx_caps>();
        // A count no call can return, so a failure that forgets to write it shows as -5. It also
        // keeps the loop and the release in collect() from touching the fake addresses.
        o->count = -5;
        o->rc = with_caps ? rx_match_all_caps(pattern.c_str(), text.c_str(), &o->starts, &o->ends, &o->texts,
                                              &o->count, &o->caps)
                          : rx_match_all(pattern.c_str(), text.c_str(), &o->starts, &o->ends, &o->texts, &o->count);
    };
    c.collect = [o, with_caps] {
        std::string v = std::to_string(o->rc) + " count=" + std::to_string(o->count) + " starts=" +
                        shown_ptr(o->starts) + " ends=" + shown_ptr(o->ends) + " texts=" + shown_ptr(o->texts) +
                        " caps=" + shown_ptr(o->caps);
        // Lists each match as start, end and text, then captures if they were asked for. The texts
        // are separate blocks and are freed one by one, before the array that holds them.
        for (int i = 0; i < o->count; ++i) {
            v += " [" + std::to_string(o->starts[i]) + "," + std::to_string(o->ends[i]) + "," + o->texts[i];
            if (with_caps) v += "," + render_caps(o->caps[i]);
            v += "]";
            rx_buf_free(o->texts[i]);
        }
        if (o->count > 0) {
            rx_buf_free(o->starts);
            rx_buf_free(o->ends);
            rx_buf_free(o->texts);
            if (with_caps) rx_buf_free(o->caps);
        }
        return Outcome{v + slot()};
    };
    // rx_match_all has no capture output, so its placeholder stays "unwritten", while
    // rx_match_all_caps must null the pointer it was given when it fails.
    const std::string caps_after = with_caps ? "null" : "unwritten";
    c.failures = {"-1 count=0 starts=null ends=null texts=null caps=" + caps_after + " | slot: " + failure_message};
    return c;
}

// Keeps `with` as the raw pointer it got, so it has to be a literal or otherwise outlive the case.
// Null is passed on as it is and stands for deleting the matches in the table.
Case replace_case(std::string name, std::string pattern, std::string text, const char *with) {
    struct Out {
        char *result;
        int count, rc;
    };
    auto o = std::make_shared<Out>();
    Case c;
    c.name = std::move(name);
    c.call = [o, pattern, text, with] {
        o->result = unwritten<char>();
        o->count = -5;
        o->rc = rx_replace_all(pattern.c_str(), text.c_str(), with, &o->result, &o->count);
    };
    c.collect = [o] {
        std::string v = std::to_string(o->rc) + " count=" + std::to_string(o->count) + " result=" +
                        (o->rc == 0 ? std::string(o->result) : shown_ptr(o->result));
        if (o->rc == 0) rx_buf_free(o->result);
        return Outcome{v + slot()};
    };
    c.failures = {"-1 count=0 result=null | slot: " + kOom};
    return c;
}

Case substitute_case(std::string name, std::string pattern, std::string text, std::string templ) {
    // Borrowed for the name and the failure text, which the two functions share. The call and
    // collect closures are both replaced below; replacing one alone would leave them working on
    // different state blocks.
    Case c = replace_case(std::move(name), pattern, text, nullptr);
    struct Out {
        char *result;
        int count, rc;
    };
    auto o = std::make_shared<Out>();
    c.call = [o, pattern, text, templ] {
        o->result = unwritten<char>();
        o->count = -5;
        o->rc = rx_substitute_all(pattern.c_str(), text.c_str(), templ.c_str(), &o->result, &o->count);
    };
    c.collect = [o] {
        std::string v = std::to_string(o->rc) + " count=" + std::to_string(o->count) + " result=" +
                        (o->rc == 0 ? std::string(o->result) : shown_ptr(o->result));
        if (o->rc == 0) rx_buf_free(o->result);
        return Outcome{v + slot()};
    };
    return c;
}

// ---- Compiled patterns ---------------------------------------------------------

std::string render_error(const rx_error &err) {
    return "code=" + std::to_string(err.code) + " msg=" + err.message;
}

// A compiled pattern made unarmed for each run, and released after it.
struct Compiled {
    rx_regex *re = nullptr;
    void make(const std::string &pattern, unsigned options) {
        rx_error err;
        // The error is dropped because this runs unarmed in prepare(). A pattern that did not
        // compile would leave `re` null, which the case then passes on to the function under test.
        re = rx_compile(pattern.data(), pattern.size(), options, &err);
    }
    void drop() {
        // Also reached with a null pointer when nothing was compiled; resetting it afterwards
        // makes a second drop() free null and not the same pattern again.
        rx_regex_free(re);
        re = nullptr;
    }
};

Case compile_case(std::string name, std::string pattern, unsigned options) {
    auto out = std::make_shared<std::pair<rx_regex *, rx_error>>();
    Case c;
    c.name = std::move(name);
    c.call = [out, pattern, options] { out->first = rx_compile(pattern.data(), pattern.size(), options, &out->second); };
    c.collect = [out] {
        std::string v = out->first == nullptr ? "null " + render_error(out->second)
                                              : "groups=" + std::to_string(rx_regex_group_count(out->first)) +
                                                    " flags=" + std::to_string(rx_regex_flags(out->first));
        // Freed after the group count and flags were read, then nulled. On a failed compile the
        // pointer is null, and the rendering comes from the rx_error that the call filled.
        rx_regex_free(out->first);
        out->first = nullptr;
        return Outcome{v + slot()};
    };
    c.failures = {"null code=6 msg=out of memory | slot: " + std::string(kEarlierError)};
    return c;
}

// Iterators: made in the call (rx_iter_new) or before it (rx_iter_next, the
// whole walk in the call).
Case iterator_case(std::string name, std::string pattern, unsigned options, std::string text, bool walk_only) {
    struct Out {
        Compiled compiled;
        rx_iter *it = nullptr;
        rx_error err{};
        std::string listing;
        int rc = 0;
    };
    auto o = std::make_shared<Out>();
    Case c;
    c.name = std::move(name);
    // Shared by prepare() and call(), so that one builder can test creation and walking apart. The
    // text is captured by value, which keeps its bytes alive as long as the closures that gave
    // them to the iterator.
    auto make_iter = [o, text] {
        o->it = rx_iter_new(o->compiled.re, text.data(), text.size(), nullptr, &o->err);
        o->rc = o->it != nullptr ? 0 : -1;
    };
    c.prepare = [o, pattern, options, make_iter, walk_only] {
        o->compiled.make(pattern, options);
        // clear() keeps the capacity gained in the first run in the usual standard libraries, so
        // later appends inside the armed call need no allocation of their own. The pieces are
        // short as well: the last match of the long table text gives " 62-65/62-63", 12 bytes,
        // within small-string storage. Longer texts could make the test's own strings take the
        // injected failure.
        o->listing.clear();
        if (walk_only) make_iter();
    };
    c.release = [o] {
        rx_iter_free(o->it);
        o->it = nullptr;
        o->compiled.drop();
    };
    c.call = [o, make_iter, walk_only] {
        if (!walk_only) make_iter();
        // When creation is the thing tested the call ends here, and the rendering is just the
        // return code. Otherwise the iterator from prepare() is walked until rx_iter_next answers
        // something other than 1: 0 at the end, negative on failure.
        if (o->it == nullptr || !walk_only) return;
        rx_span m, g[3];
        while ((o->rc = rx_iter_next(o->it, &m, g, 3, &o->err)) == 1)
            o->listing += " " + std::to_string(m.start) + "-" + std::to_string(m.end) + "/" +
                          std::to_string(g[0].start) + "-" + std::to_string(g[0].end);
    };
    c.collect = [o] {
        std::string v = o->rc < 0 ? "-1 " + render_error(o->err) : std::to_string(o->rc) + o->listing;
        // The iterator goes before the compiled pattern it was made from, here and in release().
        rx_iter_free(o->it);
        o->it = nullptr;
        o->compiled.drop();
        return Outcome{v + slot()};
    };
    c.failures = {"-1 code=6 msg=out of memory | slot: " + std::string(kEarlierError)};
    return c;
}

// rx_engine_translate: the text, its length and flags, or the error.
Case translate_case(std::string name, std::string pattern, unsigned options) {
    struct Out {
        char *text = nullptr;
        size_t len = 0;
        int cflags = 0;
        rx_error err{};
        int rc = 0;
    };
    auto o = std::make_shared<Out>();
    Case c;
    c.name = std::move(name);
    c.call = [o, pattern, options] {
        o->rc = rx_engine_translate(pattern.data(), pattern.size(), options, &o->text, &o->len, &o->cflags, &o->err);
    };
    c.collect = [o] {
        // Nothing resets len and cflags between runs, so after the first run they hold that run's
        // values. The listed failure with len=0 and cflags=0 is met only if the function writes
        // the zeros itself.
        std::string v = o->rc == 0 ? std::string(o->text, o->len) + " cflags=" + std::to_string(o->cflags)
                                   : "-1 " + render_error(o->err) + (o->text == nullptr ? "" : " text set") +
                                         " len=" + std::to_string(o->len) + " cflags=" + std::to_string(o->cflags);
        rx_buf_free(o->text);
        o->text = nullptr;
        return Outcome{v + slot()};
    };
    c.failures = {"-1 code=6 msg=out of memory len=0 cflags=0 | slot: " + std::string(kEarlierError)};
    return c;
}

// A document into a caller's block.
Case compiled_document_case(std::string name, std::string pattern,
                            std::function<int(const rx_regex *, char **, size_t *, rx_error *)> write,
                            std::vector<std::string> failures = {}) {
    struct Out {
        Compiled compiled;
        char *doc = nullptr;
        size_t len = 0;
        rx_error err{};
        int rc = 0;
    };
    auto o = std::make_shared<Out>();
    Case c;
    c.name = std::move(name);
    // Compiled here, unarmed, so that the numbered failures fall on writing the document and not
    // on compiling the pattern.
    c.prepare = [o, pattern] { o->compiled.make(pattern, RX_COMPILE_ENGINE); };
    c.release = [o] { o->compiled.drop(); };
    c.call = [o, write] { o->rc = write(o->compiled.re, &o->doc, &o->len, &o->err); };
    c.collect = [o] {
        std::string v = o->rc == 0 ? std::string(o->doc, o->len) : "-1 " + render_error(o->err) +
                                                                       (o->doc == nullptr ? "" : " doc set");
        rx_buf_free(o->doc);
        o->doc = nullptr;
        o->compiled.drop();
        return Outcome{v + slot()};
    };
    // The message is expected in the rx_error and the slot is expected to keep the earlier text,
    // unlike the thread-buffer queries of json_case, which report through the slot.
    c.failures = {"-1 code=6 msg=out of memory | slot: " + std::string(kEarlierError)};
    for (auto &f : failures) c.failures.push_back(f + " | slot: " + std::string(kEarlierError));
    return c;
}

// rx_match_all_caps_opt, rendered as match_all_case renders the plain listing.
Case match_all_opt_case(std::string name, std::string pattern, std::string text) {
    // Supplies the name and the expected failure, null arrays included, so both entry points are
    // held to the same text. Both closures are replaced below to work on a state block of their
    // own.
    Case c = match_all_case(std::move(name), pattern, text, true);
    struct Out {
        int *starts, *ends, count, rc;
        char **texts;
        rx_caps *caps;
    };
    auto o = std::make_shared<Out>();
    c.call = [o, pattern, text] {
        o->starts = o->ends = unwritten<int>();
        o->texts = unwritten<char *>();
        o->caps = unwritten<rx_caps>();
        o->count = -5;
        o->rc = rx_match_all_caps_opt(pattern.c_str(), text.c_str(), nullptr, &o->starts, &o->ends, &o->texts,
                                      &o->count, &o->caps);
    };
    c.collect = [o] {
        std::string v = std::to_string(o->rc) + " count=" + std::to_string(o->count) + " starts=" +
                        shown_ptr(o->starts) + " ends=" + shown_ptr(o->ends) + " texts=" + shown_ptr(o->texts) +
                        " caps=" + shown_ptr(o->caps);
        for (int i = 0; i < o->count; ++i) {
            v += " [" + std::to_string(o->starts[i]) + "," + std::to_string(o->ends[i]) + "," + o->texts[i] + "," +
                 render_caps(o->caps[i]) + "]";
            rx_buf_free(o->texts[i]);
        }
        if (o->count > 0) {
            rx_buf_free(o->starts);
            rx_buf_free(o->ends);
            rx_buf_free(o->texts);
            rx_buf_free(o->caps);
        }
        return Outcome{v + slot()};
    };
    return c;
}

// The same case with the thread's result cap lowered to `cap` for the call,
// so that a short text reaches the refusal (which is then its normal answer)
// or the exact measuring of a match object near the cap.
Case under_cap(Case c, size_t cap) {
    // Taken out before c.call is overwritten, because the new closure has to run the old one. The
    // cap surrounds the call alone, so storing the sentinels and reading the results happen
    // without it.
    auto call = c.call;
    c.call = [call, cap] {
        rx::set_thread_result_cap(cap);
        call();
        rx::set_thread_result_cap(0);
    };
    return c;
}

// ---- The table -----------------------------------------------------------------

std::string json_doc(const char *pattern, const char *verbose) {
    // No quotation marks are added around the two values below, since the escaped strings bring
    // their own. They are released with std::free after being copied.
    char *p = rx::json_escape_str(pattern), *v = rx::json_escape_str(verbose);
    std::string d = std::string("{\"pattern\":") + p + ",\"verbose\":" + v + "}";
    std::free(p);
    std::free(v);
    return d;
}

// Forty entries, 408 bytes, beginning with id=0 and id=37. Every second one is followed by quotes
// and a tab, so documents that quote this text need JSON escapes.
const std::string kIdText = [] {
    std::string t;
    for (int i = 0; i < 40; ++i) t += "id=" + std::to_string(i * 37) + (i % 2 ? ", \"q\"\t" : "; ");
    return t;
}();
// 1500 entries such as "k12=12 ", 14280 bytes together, meant to be far larger than the small
// earlier document, so that storing a result built from it makes the buffer grow.
const std::string kBigText = [] {
    std::string t;
    for (int i = 0; i < 1500; ++i) t += "k" + std::to_string(i) + "=" + std::to_string(i) + " ";
    return t;
}();

// Builds fresh cases at each call, so both tests that use it get their own state blocks. It also
// runs one query itself to measure a document, so it has to be called with nothing armed.
std::vector<Case> table() {
    const std::string earlier = kEarlierError;
    std::vector<Case> t;

    // Error slot and JSON result buffer.
    t.push_back(json_case("rx_tls_printf_json past the scratch size",
                          [] { return rx_tls_printf_json("{\"k\":\"%s\"}", kBigText.c_str()); }));
    t.push_back(json_fresh_case("rx_tls_put_json outgrowing a first buffer", true,
                                [] { return rx_tls_put_json(kBigText.c_str(), kBigText.size()); }, false));
    // A short document still has two places to fail here, the scratch text and the new thread's
    // buffer, and the default arguments require both messages to be seen.
    t.push_back(json_fresh_case("rx_tls_printf_json as a thread's first store", false,
                                [] { return rx_tls_printf_json("{\"n\":%d}", 42); }));

    // Text buffer.
    const std::string x63(63, 'x');
    t.push_back(buffer_case("rx_buf_putc on an empty buffer", "",
                            [](Buffer &b) { return rx_buf_putc(&b.data, &b.len, &b.cap, 'a'); },
                            {"-1 len=0 cap=0 text=null | slot: " + earlier}));
    // 63 bytes and the terminating NUL fill the 64-byte block exactly, so one more byte forces a
    // growth. When that fails, length, capacity and text must be as before.
    t.push_back(buffer_case("rx_buf_putc at a full capacity", x63,
                            [](Buffer &b) { return rx_buf_putc(&b.data, &b.len, &b.cap, 'y'); },
                            {"-1 len=63 cap=64 text=" + x63 + " | slot: " + earlier}));
    // One growth for the whole text; when it fails the bytes go one at a
    // time, so a single failure is always recovered from.
    t.push_back(buffer_case("rx_buf_puts across a growth", std::string(60, 'x'),
                            [](Buffer &b) { return rx_buf_puts(&b.data, &b.len, &b.cap, "0123456789"); }, {},
                            {"-1 len=63 cap=64 text=" + std::string(60, 'x') + "012 | slot: " + earlier}));
    // The formatted number is 600 characters wide, so neither the local area nor the 64-byte block
    // can take it. No part of it may be left behind after a failure: the buffer still reads "ab".
    t.push_back(buffer_case("rx_buf_printf past the local area", "ab",
                            [](Buffer &b) { return rx_buf_printf(&b.data, &b.len, &b.cap, "%600d", 7); },
                            {"-1 len=2 cap=64 text=ab | slot: " + earlier}));
    t.push_back(buffer_case("rx_buf_printf within the local area", "",
                            [](Buffer &b) { return rx_buf_printf(&b.data, &b.len, &b.cap, "<%d|%s>", 12, "q"); },
                            {}, {"-1 len=0 cap=0 text=null | slot: " + earlier}));

    // Literal escaping.
    t.push_back(escape_case("rx_escape_literal of specials", "a.b(c)|$", 8));
    t.push_back(escape_case("rx_escape_literal of NUL bytes", "A\0B", 3));
    t.push_back(escape_case("rx_escape_literal of nothing", nullptr, 5));

    // System engine.
    const std::string oom_msg = "-1 msg=out of memory | slot: " + earlier;
    t.push_back(check_case("rx_engine_compile_ok", rx_engine_compile_ok, "(?i)(a|b)\\d+[[:alpha:]]x{2,3}?", {oom_msg}));
    t.push_back(check_case("rx_engine_compile_ok refusing", rx_engine_compile_ok, "a(", {oom_msg}));
    // The system engine's search clears the captures when it fails, while the positions keep their
    // 999. The backtracking matcher's string further down says "untouched" instead; the two
    // contracts differ and their strings are not interchangeable.
    const std::string no_search = "-1 at=999..999 caps=zero | slot: " + earlier;
    t.push_back(search_case("rx_engine_find_caps", rx_engine_find_caps, "(?:a)(b)|(c)", "xab", true, {no_search}));
    t.push_back(search_case("rx_engine_find_caps without a match", rx_engine_find_caps, "\\d", "abc", true,
                            {no_search}));
    t.push_back(search_case("rx_engine_find_caps without captures", rx_engine_find_caps, "b+", "abbc", false,
                            {"-1 at=999..999 caps=untouched | slot: " + earlier}));

    // Backtracking matcher.
    const std::string parse_error = "-1 msg=parse error | slot: " + earlier;
    t.push_back(check_case("rx_nfa_compile_ok", rx_nfa_compile_ok, "(?i)(a|b)*c[x-z]\\d{2,3}?|\\b(?:q)", {parse_error}));
    t.push_back(check_case("rx_nfa_compile_ok refusing", rx_nfa_compile_ok, "(a|b)c**", {parse_error}));
    const std::string nfa_refused = "-1 at=999..999 caps=untouched | slot: " + earlier;
    t.push_back(search_case("rx_nfa_find_caps", rx_nfa_find_caps, "(a)|(b)(c)?", "xxbc", true, {nfa_refused}));
    t.push_back(search_case("rx_nfa_find", nfa_find_plain, "a|b|c|d", "zzzd", false, {nfa_refused}));
    t.push_back(search_case("rx_nfa_find_caps_budget", nfa_find_from_shared_budget, "(a)|(b)(c)?", "xxbc", true,
                            {nfa_refused}));
    // Past the tree budget: what was built is freed, and an allocation that
    // fails before the budget is passed still reads as one.
    t.push_back(check_case("rx_nfa_compile_ok past the tree budget", with_small_tree_budget<rx_nfa_compile_ok>,
                           "abcdef", {parse_error}));
    t.push_back(check_case("rx_validate_pattern past the tree budget", with_small_tree_budget<rx_validate_pattern>,
                           "abcdef", {"-1 msg=NFA reject (engine ok): parse error | slot: " + earlier},
                           {"-1 msg=out of memory | slot: " + earlier}));
    t.push_back(json_case("rx_check past the tree budget", [] { return with_small_tree_budget<rx_check>("abcdef"); }));
    t.push_back(json_case("rx_explain past the tree budget",
                          [] { return with_small_tree_budget<rx_explain>("abcdef"); }));

    // Inference: the suffix scan is best effort, and settles for no suffix.
    t.push_back(infer_case("rx_infer_pattern, one empty example", {""}));
    t.push_back(infer_case("rx_infer_pattern, repeated byte", {"aaa", "a", "aa"}));
    t.push_back(infer_case("rx_infer_pattern, token shape", {"2024-01-15", "1999-12-31", "2000-02-29"}));
    // The examples share "report" in front and ".pdf" behind. When the suffix scan cannot
    // allocate, the ending stays inside each alternative, which gives a longer pattern for the
    // same two names.
    t.push_back(infer_case("rx_infer_pattern, common affix", {"report.pdf", "report-final.pdf"},
                           {"^report(-final\\.pdf|\\.pdf)$"}));
    t.push_back(infer_case("rx_infer_pattern, escaped middles", {"cat.txt", "dog.txt", "(x)|y.txt"},
                           {"^(\\(x\\)\\|y\\.txt|cat\\.txt|dog\\.txt)$"}));

    // Enumeration and replacement: arrays grow at the 9th and 17th match.
    const std::string many = "a1 b22 c333 d4 e5 f6 g7 h8 i9 j10 k11 l12 m13 n14 o15 p16 q17 r18";
    // The text holds 18 matches, a1 to r18, so both array growths, at the 9th and the 17th, are
    // among the allocations that fail. Group 3 takes no part in them, which leaves an unset group
    // in every record.
    t.push_back(match_all_case("rx_match_all_caps", "([a-z])(\\d+)|(z)", many, true));
    // Groups placed from the match's span (each at a fixed distance from its ends).
    t.push_back(match_all_case("rx_match_all_caps, groups at fixed distances from the ends", "(\\w+)(\\d)", many,
                               true));
    t.push_back(match_all_case("rx_match_all", "\\d+", many, false));
    // Widened anchors: the matches found on one compile, their groups placed
    // on a second compile of the text's own.
    t.push_back(match_all_case("rx_match_all_caps, widened anchors on two compiles", "(\\b\\w+\\b ?)+",
                               "ab cd, e f|g\nh ab cd", true));
    t.push_back(match_all_case("rx_match_all_caps of empty matches", "x*", "abc", true));
    t.push_back(match_all_case("rx_match_all_caps without a match", "q", "abc", true));
    // Nine dashes, one more than the eight matches the arrays first hold, so this case goes
    // through a growth too.
    t.push_back(replace_case("rx_replace_all", "-", "a-b-c-d-e-f-g-h-i-j", "<dash>"));
    t.push_back(replace_case("rx_replace_all deleting", "\\s+", "a b  c   d", nullptr));
    t.push_back(replace_case("rx_replace_all to nothing", ".*", "abc", ""));
    // Past the result cap: at the arrays' first growth (8 entries of 312
    // bytes fit in 3000, 16 do not), at a copy (8 entries of 16 bytes and
    // four texts make 139 bytes, the fifth passes 140), inside a replacement.
    t.push_back(under_cap(match_all_case("rx_match_all_caps past the result cap", "([a-z])(\\d+)|(z)", many, true),
                          3000));
    t.push_back(under_cap(match_all_case("rx_match_all past the result cap", "\\d+", many, false), 140));
    // Nine dashes of one byte become six bytes each: the result would be 10 + 54 = 64 bytes, past
    // the cap of 40, although the 19-byte text itself fits.
    t.push_back(under_cap(replace_case("rx_replace_all past the result cap", "-", "a-b-c-d-e-f-g-h-i-j", "<dash>"),
                          40));

    // The JSON queries.
    t.push_back(json_case("rx_test", [] { return rx_test("id=(\\d+)(x)?", kIdText.c_str()); }));
    t.push_back(json_case("rx_test with groups 1 and 3", [] { return rx_test("(a)|(b)(c)?|(\")", "ab\"bc"); }));
    t.push_back(json_case("rx_test without a match", [] { return rx_test("q", "abc"); }));
    t.push_back(json_case("rx_test refusing", [] { return rx_test("a(", "abc"); }));
    t.push_back(json_fresh_case("rx_test outgrowing a first buffer", true,
                                [] { return rx_test("k(\\d+)", kBigText.c_str()); }));
    t.push_back(json_case("rx_replace_preview",
                          [] { return rx_replace_preview("id=(\\d+)", kIdText.c_str(), "<\"n\">"); }));
    t.push_back(json_case("rx_replace_preview without a match", [] { return rx_replace_preview("q", "abc", "r"); }));
    t.push_back(json_case("rx_replace_preview of an empty text", [] { return rx_replace_preview("x*", "", "-"); }));
    t.push_back(json_fresh_case("rx_replace_preview outgrowing a first buffer", true,
                                [] { return rx_replace_preview("=", kBigText.c_str(), "=="); }));
    // The result cap: refused halfway; a document exactly at the cap, whose
    // last objects are measured before they are written; a replacement
    // longer than the cap, never quoted.
    t.push_back(under_cap(json_case("rx_test past the result cap",
                                    [] { return rx_test("id=(\\d+)(x)?", kIdText.c_str()); }),
                          1000));
    // Measured from a real answer instead of written as a number, so the next case stays exactly
    // at the cap if the text or the document's layout changes.
    const size_t id_report = std::strlen(rx_test("id=(\\d+)(x)?", kIdText.c_str()));
    t.push_back(under_cap(json_case("rx_test exactly at the result cap",
                                    [] { return rx_test("id=(\\d+)(x)?", kIdText.c_str()); }),
                          id_report));
    t.push_back(under_cap(json_case("rx_replace_preview past the result cap",
                                    [] { return rx_replace_preview("id=(\\d+)", kIdText.c_str(), "<\"n\">"); }),
                          200));
    // The replacement is kIdText itself, 408 bytes, under a cap of 407, so it is too long by a
    // single byte.
    t.push_back(under_cap(json_case("rx_replace_preview with a replacement past the result cap",
                                    [] { return rx_replace_preview("=", kBigText.c_str(), kIdText.c_str()); }),
                          kIdText.size() - 1));
    // A check that ran out of memory refuses the pattern in its own words.
    const std::vector<std::string> refused_for_memory = {
        "{\"ok\":false,\"error\":\"out of memory\"} | slot: ",
        "{\"ok\":false,\"error\":\"NFA reject (engine ok): parse error\"} | slot: ",
    };
    t.push_back(json_case("rx_validate", [] { return rx_validate("(a|b)\\d+(?:x)"); }, refused_for_memory));
    // A copy that grows as the cases go on. Validation tries more than one thing, so when a step
    // runs out of memory the answer may be a general refusal while the slot holds the message of
    // the step before it.
    auto refusals = refused_for_memory;
    refusals.push_back("{\"ok\":false,\"error\":\"validate failed\"} | slot: Unmatched ( or \\(");
    t.push_back(json_case("rx_validate refusing", [] { return rx_validate("(a"); }, refusals));
    refusals.push_back(
        "{\"ok\":false,\"error\":\"validate failed\"} | slot: NFA reject (engine ok): trailing junk at ')'");
    t.push_back(json_case("rx_validate refused by one matcher", [] { return rx_validate("a)"); }, refusals));
    t.push_back(json_case("rx_validate of null", [] { return rx_validate(nullptr); }));
    t.push_back(json_fresh_case("rx_validate as a thread's first store", false,
                                [] { return rx_validate("(a|b)\\d+"); }, true, refused_for_memory));
    t.push_back(json_case("rx_generate, token shape", [] { return rx_generate("[\"2024-01-15\",\"1999-12-31\"]"); }));
    // The repeated "report.pdf" brings duplicates into the sweep. The tolerated document has the
    // same pattern as the matching rx_infer_pattern case, here with its verbose form, and an empty
    // slot because this query does not keep the earlier message.
    t.push_back(json_case("rx_generate, common affix",
                          [] { return rx_generate("[\"report.pdf\",\"report-final.pdf\",\"report.pdf\"]"); },
                          {json_doc("^report(-final\\.pdf|\\.pdf)$", "(?x)\n^\n  report(-final\\.pdf\n  |\n  \\.pdf)\n$") +
                           " | slot: "}));
    t.push_back(json_case("rx_generate, escapes and nesting",
                          [] { return rx_generate("[\"\\u00e9t\\u00e9\",\"x\\ny\",[1,{\"k\":[2]}]]"); }));
    t.push_back(json_case("rx_generate, strings beside a refused element",
                          [] { return rx_generate("[\"ab\",\"cd\",{\"k\":\"v\"},\"ef\"]"); }));
    t.push_back(json_fresh_case("rx_generate as a thread's first store", false,
                                [] { return rx_generate("[\"a1\",\"b2\"]"); }));

    // The workbench queries.
    t.push_back(json_case("rx_substitute",
                          [] { return rx_substitute("id=(\\d+)(x)?", kIdText.c_str(), "<$1|$2|$0|$$>"); }));
    t.push_back(json_case("rx_substitute refusing the template", [] { return rx_substitute("(a)", "a", "x${2}"); }));
    t.push_back(json_fresh_case("rx_substitute outgrowing a first buffer", true,
                                [] { return rx_substitute("k(\\d+)", kBigText.c_str(), "$1$1"); }));
    t.push_back(under_cap(json_case("rx_substitute past the result cap",
                                    [] { return rx_substitute("id=(\\d+)", kIdText.c_str(), "<$1>"); }),
                          200));
    // Nine pairs, each swapped by the template: "a-b" becomes "ba". As with the dashes above, the
    // ninth match takes the arrays past their first eight entries.
    t.push_back(substitute_case("rx_substitute_all", "(\\w)-(\\w)", "a-b c-d e-f g-h i-j k-l m-n o-p q-r", "$2$1"));
    // Each dash turns into the three bytes "<->", so the result would be 10 + 27 = 37 bytes, past
    // the cap of 30.
    t.push_back(under_cap(substitute_case("rx_substitute_all past the result cap", "-", "a-b-c-d-e-f-g-h-i-j", "<$0>"),
                          30));
    t.push_back(json_case("rx_check", [] { return rx_check("(?:a)(b)[\\d[:alpha:]]*?\\t.*x(\\bq)+a{,2}"); }));
    t.push_back(json_case("rx_check refusing", [] { return rx_check("(a(b"); }));
    t.push_back(json_case("rx_explain", [] { return rx_explain("^(?i)(a|[^b-d]+?)\\d{2,3}(?:x)*\\b$"); }));
    t.push_back(json_case("rx_explain refusing", [] { return rx_explain("a[b"); }));
    t.push_back(json_case("rx_test_opt", [] { return rx_test_opt("id=(\\d+)(x)?", kIdText.c_str(), nullptr); }));
    t.push_back(json_case("rx_replace_preview_opt",
                          [] { return rx_replace_preview_opt("id=(\\d+)", kIdText.c_str(), "<\"n\">", nullptr); }));
    t.push_back(json_case("rx_substitute_opt", [] {
        // Static because the closure passes its address. The length of 12 ends the text after
        // "id=0; id=37,", leaving the digits 0, 3 and 7 to be replaced.
        static const rx_options options{12, nullptr, 60000, 0};
        return rx_substitute_opt("(\\d)", kIdText.c_str(), "[$1]", &options);
    }));
    t.push_back(match_all_opt_case("rx_match_all_caps_opt", "([a-z])(\\d+)|(z)", many));
    // A text given by its length alone is searched in a terminated copy.
    t.push_back(json_case("rx_test_opt on a text without a NUL", [] {
        // Twenty bytes reach just past the third "id=" and stop before its number, so the pattern
        // finds 0 and 37 but not a third match. Reading on to the string's own end would list many
        // more.
        static const rx_options options{20, nullptr, 0, 0};
        return rx_test_opt("id=(\\d+)", kIdText.c_str(), &options);
    }));

    // Compiled patterns: every allocating function, on both matchers.
    t.push_back(compile_case("rx_compile", "(?:x)(\\w+)@(\\w+)\\.com|[[:alpha:]]{2,3}", RX_COMPILE_ENGINE));
    t.push_back(compile_case("rx_compile for backtracking with flags", "(a|b)\\b(c)*?",
                             RX_COMPILE_BACKTRACKING | RX_FLAG_ICASE | RX_FLAG_DOTALL));
    t.push_back(compile_case("rx_compile refusing", "a(b", RX_COMPILE_ENGINE));
    t.push_back(iterator_case("rx_iter_new", "(\\d+)", RX_COMPILE_ENGINE, "a1 b22 c333", false));
    t.push_back(iterator_case("rx_iter_new without a NUL in the text", "(\\d+)", RX_COMPILE_ENGINE,
                              std::string("a1 b22 c333\0", 12).substr(0, 11), false));
    // Eighteen matches walked in one call on an iterator made beforehand, so the failures fall on
    // the steps of the walk and not on its creation.
    t.push_back(iterator_case("rx_iter_next", "([a-z])(\\d+)|(z)", RX_COMPILE_ENGINE, many, true));
    t.push_back(iterator_case("rx_iter_next on the backtracking matcher", "([a-z])\\d+\\b", RX_COMPILE_BACKTRACKING,
                              "a1 b22 c333 d4444", true));
    t.push_back(compiled_document_case("rx_regex_test_json", "id=(\\d+)(x)?",
                                       [](const rx_regex *re, char **out, size_t *n, rx_error *err) {
                                           return rx_regex_test_json(re, kIdText.data(), kIdText.size(), nullptr,
                                                                     out, n, err);
                                       }));
    t.push_back(compiled_document_case("rx_regex_substitute", "id=(\\d+)(x)?",
                                       [](const rx_regex *re, char **out, size_t *n, rx_error *err) {
                                           return rx_regex_substitute(re, kIdText.data(), kIdText.size(),
                                                                      "<$1|$2|$0|$$>", nullptr, out, n, err);
                                       }));
    t.push_back(compiled_document_case("rx_regex_check_json", "(?:a)(b)[\\d[:alpha:]]*?\\t.*x(\\bq)+a{,2}",
                                       [](const rx_regex *re, char **out, size_t *n, rx_error *err) {
                                           return rx_regex_check_json(re, out, n, err);
                                       }));

    // The system engine's text of a pattern, whole and in its line form.
    t.push_back(translate_case("rx_engine_translate", "(?is)(?:a)\\d.x*?[.]", 0));
    t.push_back(translate_case("rx_engine_translate, line form", "(?m)a.(?:b).\\w.", RX_ERE_LINES));

    // Validation with a buffer.
    t.push_back(check_case("rx_validate_pattern", rx_validate_pattern, "(a|b)\\d+", {},
                           {"-1 msg=out of memory | slot: " + earlier,
                            "-1 msg=NFA reject (engine ok): parse error | slot: " + earlier}));
    // A new case needs a name that begins with the function it calls, followed by a space, a comma
    // or nothing; the coverage test below cuts the name there.
    return t;
}

// Every case is named after the function it calls, first.
std::string function_of(const std::string &case_name) { return case_name.substr(0, case_name.find_first_of(" ,")); }

// These allocate nothing on any input, so no allocation can fail in them.
const std::set<std::string> kNeverAllocate = {"rx_set_error", "rx_clear_error", "rx_last_error",
                                              "rx_buf_free", "rx_parse_leading_flags", "rx_engine_last_error",
                                              "rx_regex_free", "rx_regex_group_count", "rx_regex_reports_group", "rx_regex_group_captures",
                                              "rx_regex_flags", "rx_regex_matcher", "rx_iter_free"};

// Compares two sets by name: functions with a case or an entry in kNeverAllocate, and the list
// written out here. A function added to the list without a case fails the test, and so does a case
// for a function that is not listed.
TEST(AllocSweep, CoversEveryExportedFunction) {
    std::set<std::string> covered = kNeverAllocate;
    for (const Case &c : table()) covered.insert(function_of(c.name));
    const std::set<std::string> exported = {
        "rx_set_error", "rx_clear_error", "rx_last_error", "rx_tls_put_json", "rx_tls_printf_json",
        "rx_buf_putc", "rx_buf_puts", "rx_buf_printf", "rx_buf_free", "rx_parse_leading_flags",
        "rx_escape_literal", "rx_engine_compile_ok", "rx_engine_find_caps", "rx_engine_last_error",
        "rx_nfa_compile_ok", "rx_nfa_find", "rx_nfa_find_caps", "rx_nfa_find_caps_budget",
        "rx_validate_pattern", "rx_validate",
        "rx_match_all_caps", "rx_match_all", "rx_replace_all", "rx_test", "rx_replace_preview",
        "rx_infer_pattern", "rx_generate",
        "rx_substitute", "rx_substitute_all", "rx_substitute_opt", "rx_check", "rx_explain",
        "rx_test_opt", "rx_replace_preview_opt", "rx_match_all_caps_opt",
        "rx_compile", "rx_regex_free", "rx_regex_group_count", "rx_regex_reports_group", "rx_regex_group_captures", "rx_regex_flags",
        "rx_regex_matcher", "rx_iter_new", "rx_iter_next", "rx_iter_free", "rx_regex_test_json",
        "rx_regex_substitute", "rx_regex_check_json", "rx_engine_translate",
    };
    // Equality, not inclusion, so that a misspelt case name is caught as well as a function
    // without a case.
    EXPECT_EQ(covered, exported);
}

TEST(AllocSweep, EveryFunctionThatAllocates) {
    for (const Case &c : table()) {
        run_case(c);
        // Stops at the first fatal failure, since a prepare() that gave up may have left state
        // that would make the remaining cases misleading.
        if (HasFatalFailure()) return;
    }
}

// The functions of kNeverAllocate, and the paths of others that allocate
// nothing (a store that fits, refusals of null arguments).
TEST(AllocSweep, FunctionsThatNeverAllocate) {
    // 700 bytes, so that setting an error with a long text is shown to need no allocation either.
    const std::string long_message(700, 'm');
    rx_tls_put_json("{}", 2);  // the thread's buffer exists; a small store fits
    char *data = nullptr;
    size_t len = 0, cap = 0;
    // Gives the buffer its first block outside the counted calls, so the later append of 'b' finds
    // room.
    ASSERT_EQ(rx_buf_putc(&data, &len, &cap, 'a'), 0);
    const char *examples[] = {"a"};
    char *p = nullptr, *v = nullptr;
    rx_regex *re = rx_compile("(a)(?:b)", RX_TEXT_NUL_TERMINATED, RX_COMPILE_ENGINE, nullptr);
    ASSERT_NE(re, nullptr);
    rx_iter *it = rx_iter_new(re, "ab", 2, nullptr, nullptr);
    ASSERT_NE(it, nullptr);
    // Run from front to back, and the order matters: the getters use `re`, so they come before
    // rx_regex_free, and the iterator is freed before its pattern. A new call that needs either of
    // them has to go ahead of those two entries.
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"rx_regex_group_count", [&] { (void)rx_regex_group_count(re); }},
        {"rx_regex_reports_group", [&] { (void)rx_regex_reports_group(re, 2); }},
        {"rx_regex_group_captures", [&] { (void)rx_regex_group_captures(re, 2); }},
        {"rx_regex_flags", [&] { (void)rx_regex_flags(re); }},
        {"rx_regex_matcher", [&] { (void)rx_regex_matcher(re); }},
        {"rx_iter_free", [&] { rx_iter_free(it); }},
        {"rx_regex_free", [&] { rx_regex_free(re); }},
        {"rx_set_error", [&] { rx_set_error("%s %d", long_message.c_str(), 5); }},
        {"rx_clear_error", [] { rx_clear_error(); }},
        {"rx_last_error", [] { (void)rx_last_error(); }},
        {"rx_tls_put_json into room", [] { (void)rx_tls_put_json("{\"a\":1}", 7); }},
        {"rx_buf_putc into room", [&] { (void)rx_buf_putc(&data, &len, &cap, 'b'); }},
        {"rx_buf_puts of nothing", [&] { (void)rx_buf_puts(&data, &len, &cap, ""); }},
        {"rx_buf_free of null", [] { rx_buf_free(nullptr); }},
        {"rx_parse_leading_flags", [] { (void)rx_parse_leading_flags("(?ims)x", nullptr); }},
        {"rx_engine_last_error", [] { (void)rx_engine_last_error(); }},
        {"rx_infer_pattern without examples", [&] { (void)rx_infer_pattern(examples, 0, &p, &v); }},
        {"rx_test of null", [] { (void)rx_test(nullptr, "x"); }},
        {"rx_generate of null", [] { (void)rx_generate(nullptr); }},
        {"rx_nfa_compile_ok of null", [] { (void)rx_nfa_compile_ok(nullptr, nullptr, 0); }},
    };
    std::set<std::string> seen;
    for (const auto &c : calls) {
        // Expects exactly zero allocations, so a function that starts to allocate fails here and
        // needs a case in the table instead.
        EXPECT_EQ(allocfail::count_allocations(c.second), 0) << c.first;
        seen.insert(function_of(c.first));
    }
    // Every name in kNeverAllocate must have been run above; adding a name to that set without a
    // call here would otherwise exempt a function from the sweep with nothing to back it.
    for (const auto &f : kNeverAllocate) EXPECT_EQ(seen.count(f), 1u) << f;
    rx_buf_free(data);
}

}  // namespace
