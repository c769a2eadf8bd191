// Many threads at once: every JSON query and both matchers, each thread with
// inputs of its own, every result checked against the answer computed on
// one thread beforehand. Built under ThreadSanitizer in CI, where any data
// race between the calls is an error of its own.
//
// Worker threads never use the test framework: they record what they saw
// go wrong as text, and the main thread reports it after joining them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rx_match_posix_internal.h"
#include "rx_test_hooks.h"

namespace {

constexpr int kThreads = 16;
constexpr auto kHammerTime = std::chrono::milliseconds(2500);
constexpr int kMinRounds = 3;

std::string str_or_null(const char *p) { return p != nullptr ? std::string(p) : std::string("(null)"); }

// One search of either matcher, as it came back.
struct Search {
    int rc = 0;
    size_t start = 0, end = 0;
    rx_caps caps{};
    bool operator==(const Search &o) const {
        return rc == o.rc && start == o.start && end == o.end && std::memcmp(&caps, &o.caps, sizeof caps) == 0;
    }
};

Search nfa_search(const std::string &pattern, const std::string &text, rx_caps *target) {
    Search s;
    std::memset(target, 0x5A, sizeof *target);
    s.rc = rx_nfa_find_caps(pattern.c_str(), text.data(), text.size(), 0, &s.start, &s.end, target);
    s.caps = *target;
    return s;
}

Search engine_search(const std::string &pattern, const std::string &text) {
    Search s;
    s.rc = rx_engine_find_caps(pattern.c_str(), text.c_str(), text.size(), 1, &s.start, &s.end, &s.caps);
    return s;
}

// A search that needs exactly `edge` steps: one step fewer ends it with -1.
struct BudgetEdge {
    std::string pattern, text;
    int64_t edge = 0;
    int64_t left_at_edge = 0;
};

int budget_search(const BudgetEdge &b, int64_t budget, int64_t *left) {
    size_t s, e;
    int rc = rx::nfa_find_with_budget(b.pattern.c_str(), b.text.data(), b.text.size(), 0, &s, &e, nullptr, budget);
    *left = rx::nfa_thread_state().steps_left;
    return rc;
}

// One thread's inputs, and what each call gave on a single thread.
struct Work {
    std::string pattern, text, replacement, examples, nfa_pattern, nfa_text, bad_pattern;
    std::string report, preview, validation, refusal, generated, bad_report_error;
    Search nfa, engine;
    BudgetEdge budget;
};

Work make_work(int t) {
    Work w;
    // Documents of very different sizes, some well past the first 8 KiB of
    // a thread's JSON buffer, so that buffers grow on some threads only.
    w.pattern = "(\\w+)=(\\d{" + std::to_string(1 + t % 3) + "})(x)?";
    for (int i = 0; i < 40 * (t + 1); ++i)
        w.text += "k" + std::to_string(i) + "=" + std::to_string(i * (t + 7)) + (i % 3 == 0 ? "x " : "; ");
    w.replacement = "<" + std::string(size_t(t), '"') + ">";
    w.examples = "[\"" + std::to_string(2000 + t) + "-01-15\",\"19" + std::to_string(10 + t) + "-12-3" +
                 std::to_string(t % 10) + "\",\"t" + std::to_string(t) + "\"]";
    w.bad_pattern = std::string(size_t(t + 1), '(') + "a";
    // The backtracking matcher over bytes with NULs, groups that come and go.
    w.nfa_pattern = t % 2 == 0 ? "(a)|(b)(\\x00*)(c)?" : "(?i)((a|b)+)(\\w)*$";
    w.nfa_text = std::string(size_t(t), 'z') + std::string("b\0\0c", 4) + "aBab" + std::string(size_t(t), 'a');
    w.budget.pattern = "(a|b)*c";
    w.budget.text = std::string(size_t(50 + 7 * t), 'a') + "b" + std::string(size_t(t), 'b') + "c";
    return w;
}

void compute_answers(Work &w) {
    w.report = str_or_null(rx_test(w.pattern.c_str(), w.text.c_str()));
    w.preview = str_or_null(rx_replace_preview(w.pattern.c_str(), w.text.c_str(), w.replacement.c_str()));
    w.validation = str_or_null(rx_validate(w.pattern.c_str()));
    w.refusal = str_or_null(rx_validate(w.bad_pattern.c_str()));
    w.generated = str_or_null(rx_generate(w.examples.c_str()));
    EXPECT_EQ(rx_test(w.bad_pattern.c_str(), w.text.c_str()), nullptr);
    w.bad_report_error = rx_last_error();
    rx_caps target;
    w.nfa = nfa_search(w.nfa_pattern, w.nfa_text, &target);
    w.engine = engine_search(w.pattern, w.text);

    // The smallest budget that still finds the match.
    int64_t lo = 1, hi = 1 << 20, left = 0;
    ASSERT_EQ(budget_search(w.budget, hi, &left), 1);
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (budget_search(w.budget, mid, &left) == 1) hi = mid;
        else lo = mid + 1;
    }
    w.budget.edge = lo;
    ASSERT_EQ(budget_search(w.budget, lo, &w.budget.left_at_edge), 1);
    ASSERT_EQ(budget_search(w.budget, lo - 1, &left), -1);
}

// Runs body(t, errors) on kThreads threads at once and reports what they
// recorded.
template <class Body>
void on_all_threads(Body body) {
    std::vector<std::vector<std::string>> errors(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();  // start together
            body(t, errors[size_t(t)]);
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        const auto &e = errors[size_t(t)];
        EXPECT_TRUE(e.empty()) << "thread " << t << ": " << e.size() << " wrong results, first: " << e.front();
    }
}

class Threads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        work_ = new std::vector<Work>();
        for (int t = 0; t < kThreads; ++t) {
            work_->push_back(make_work(t));
            compute_answers(work_->back());
        }
    }
    static void TearDownTestSuite() {
        delete work_;
        work_ = nullptr;
    }
    static std::vector<Work> *work_;
};
std::vector<Work> *Threads::work_ = nullptr;

TEST_F(Threads, AnswersAreTheSingleThreadedOnes) {
    // The inputs differ from thread to thread, and so do the answers.
    std::set<std::string> reports, previews;
    for (const Work &w : *work_) {
        reports.insert(w.report);
        previews.insert(w.preview);
        ASSERT_EQ(w.validation, "{\"ok\":true}");
        ASSERT_NE(w.generated, "(null)");
        ASSERT_EQ(w.nfa.rc, 1);
        ASSERT_EQ(w.engine.rc, 1);
    }
    EXPECT_EQ(reports.size(), size_t(kThreads));
    EXPECT_EQ(previews.size(), size_t(kThreads));
    EXPECT_GT(work_->back().report.size(), 8192u) << "some documents must outgrow a first JSON buffer";

    on_all_threads([&](int t, std::vector<std::string> &errors) {
        const Work &w = (*work_)[size_t(t)];
        auto expect = [&](bool ok, const std::string &what) {
            if (!ok && errors.size() < 20) errors.push_back(what);
        };
        rx_caps target;
        const auto deadline = std::chrono::steady_clock::now() + kHammerTime;
        for (int round = 0; round < kMinRounds || std::chrono::steady_clock::now() < deadline; ++round) {
            // A document stays this thread's own, unchanged while other
            // threads store theirs, until this thread's next JSON call.
            const char *report = rx_test(w.pattern.c_str(), w.text.c_str());
            expect(str_or_null(report) == w.report, "rx_test");
            expect(nfa_search(w.nfa_pattern, w.nfa_text, &target) == w.nfa, "rx_nfa_find_caps");
            std::this_thread::yield();
            expect(engine_search(w.pattern, w.text) == w.engine, "rx_engine_find_caps");
            expect(report != nullptr && w.report == report, "rx_test document changed before the next call");

            // A failing query leaves the previous document where it was.
            const char *preview = rx_replace_preview(w.pattern.c_str(), w.text.c_str(), w.replacement.c_str());
            expect(str_or_null(preview) == w.preview, "rx_replace_preview");
            expect(rx_test(w.bad_pattern.c_str(), w.text.c_str()) == nullptr, "refused rx_test");
            expect(rx_generate("[]") == nullptr, "refused rx_generate");
            expect(preview != nullptr && w.preview == preview, "a failing query changed the document");

            expect(str_or_null(rx_validate(w.pattern.c_str())) == w.validation, "rx_validate");
            expect(str_or_null(rx_validate(w.bad_pattern.c_str())) == w.refusal, "rx_validate refusal");
            expect(str_or_null(rx_generate(w.examples.c_str())) == w.generated, "rx_generate");

            // Budgets are the thread's own: the edge is where it was found.
            int64_t left = 0;
            expect(budget_search(w.budget, w.budget.edge, &left) == 1 && left == w.budget.left_at_edge,
                   "budget at the edge");
            expect(budget_search(w.budget, w.budget.edge - 1, &left) == -1 && left == 0, "budget below the edge");

            // The capture target of the last search is left alone by the
            // next one without captures, here and on every other thread.
            Search with = nfa_search(w.nfa_pattern, w.nfa_text, &target);
            size_t s, e;
            expect(rx_nfa_find(w.nfa_pattern.c_str(), w.nfa_text.data(), w.nfa_text.size(), 0, &s, &e) == 1 &&
                       s == w.nfa.start && e == w.nfa.end,
                   "rx_nfa_find");
            std::this_thread::yield();
            expect(with == w.nfa && std::memcmp(&target, &w.nfa.caps, sizeof target) == 0,
                   "capture set written after its search");
        }
    });
}

// A barrier for the rounds of the next test (no std::barrier in C++17).
class Barrier {
  public:
    explicit Barrier(int n) : n_(n) {}
    void wait() {
        std::unique_lock<std::mutex> hold(m_);
        int gen = gen_;
        if (++count_ == n_) {
            count_ = 0;
            ++gen_;
            cv_.notify_all();
        } else {
            cv_.wait(hold, [&] { return gen != gen_; });
        }
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_, count_ = 0, gen_ = 0;
};

TEST_F(Threads, ConcurrentFailuresLeaveOneWholeMessage) {
    // Each thread fails in its own words, some of them long.
    std::vector<std::string> messages(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        const Work &w = (*work_)[size_t(t)];
        switch (t % 4) {
        case 0: messages[size_t(t)] = w.bad_report_error; break;
        case 1: messages[size_t(t)] = "example 0 exceeds 4096 bytes"; break;
        case 2: messages[size_t(t)] = "null text"; break;
        default: messages[size_t(t)] = std::string(RX_ERROR_SLOT_SIZE - 1, char('A' + t)); break;
        }
    }
    const std::string long_example = "[\"" + std::string(5000, 'q') + "\"]";
    const std::set<std::string> whole(messages.begin(), messages.end());
    constexpr int kRounds = 40;
    Barrier barrier(kThreads + 1);
    std::vector<std::string> seen;
    std::thread checker([&] {
        for (int r = 0; r < kRounds; ++r) {
            barrier.wait();  // the threads fail
            barrier.wait();  // all have failed
            seen.emplace_back(rx_last_error());
        }
    });
    on_all_threads([&](int t, std::vector<std::string> &errors) {
        const Work &w = (*work_)[size_t(t)];
        for (int r = 0; r < kRounds; ++r) {
            barrier.wait();
            for (int k = 0; k < 20; ++k) {
                bool failed = false;
                switch (t % 4) {
                case 0: failed = rx_test(w.bad_pattern.c_str(), "x") == nullptr; break;
                case 1: failed = rx_generate(long_example.c_str()) == nullptr; break;
                case 2: failed = rx_replace_preview("a", nullptr, "b") == nullptr; break;
                default:
                    rx_set_error("%s", messages[size_t(t)].c_str());
                    failed = true;
                    break;
                }
                if (!failed && errors.empty()) errors.push_back("a failing call succeeded");
            }
            barrier.wait();
        }
    });
    checker.join();
    ASSERT_EQ(seen.size(), size_t(kRounds));
    for (const std::string &s : seen) EXPECT_EQ(whole.count(s), 1u) << "error slot holds '" << s << "'";
}

}  // namespace
