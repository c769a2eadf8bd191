// Deterministic randomness for the tests' generated cases: splitmix64, so
// that every machine and every standard library draws the same cases from
// one seed (the standard engines' distributions are not specified).
#ifndef RX_TESTS_SUPPORT_SEEDED_RNG_H
#define RX_TESTS_SUPPORT_SEEDED_RNG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace seeded {

class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : size_t(next() % n); }
    int in(int lo, int hi) { return lo + int(below(size_t(hi - lo + 1))); }
    bool chance(int percent) { return below(100) < size_t(percent); }
    char pick(const std::string &s) { return s[below(s.size())]; }
    const char *pick(const std::vector<const char *> &v) { return v[below(v.size())]; }
    template <size_t N>
    const char *pick(const char *const (&from)[N]) {
        return from[below(N)];
    }

  private:
    uint64_t s_;
};

}  // namespace seeded

#endif
