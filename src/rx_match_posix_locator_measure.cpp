// System-engine matcher, locator: the length of a NUL-terminated text,
// measured in the same pass that notes where its prefilter's first byte is.
//
// A pattern led by a rare byte ('zqx') is searched at the speed of memory,
// and measuring its text first would double that: one pass for the NUL, one
// for the byte. Here each block of the text is compared against both at
// once (with AVX2 where the processor has it, else SSE2), and the places of
// the byte before the NUL are noted for the prefilter, which then reads none
// of the text that was measured. A letter in either case ('(?i)zqx') is
// compared as one byte with bit 5 set, at one more operation per vector. A
// byte found often fills the room for its places quickly; the rest of the
// text is then measured alone, and the prefilter searches it as it would
// without the places (the two passes of a common byte cost what they always
// did).
//
// The pass loads whole aligned blocks, so it reads up to 63 bytes before the
// text and after its NUL, never past the page that holds them: no load
// faults, but the sanitizers would see bytes outside the text's object
// read, which is why they are kept out of the loads.
#include "rx_match_posix_locator_automaton.h"
#include "rx_match_posix_locator.h"
#include "rx_match_posix_locator_prefilter.h"
#include "rx_prefilter_hits.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#if defined(__clang__)
#define RX_WHOLE_BLOCK_LOADS __attribute__((no_sanitize("address", "thread")))
#else
#define RX_WHOLE_BLOCK_LOADS __attribute__((no_sanitize_address, no_sanitize_thread))
#endif

namespace rx {
namespace loc {

namespace {

constexpr size_t kChunk = 64;  // bytes whose masks one uint64_t holds

thread_local int t_vector_bytes = 0;  // 0: the widest the processor has

// Notes the places of a chunk at `chunk` (bit i of `hit`: the byte at
// chunk + i; bits before the text are clear) that lie before its first NUL.
// True when the measuring is over, with the text's length in *len: a NUL
// was found, or the room for places ran out (the rest measured alone).
bool note_chunk(const unsigned char *t, const unsigned char *chunk, uint64_t nul, uint64_t hit, PrefilterHits *h,
                size_t *len) {
    if (nul != 0) hit &= (nul & (0 - nul)) - 1;  // before the first NUL only
    for (; hit != 0; hit &= hit - 1) {
        const size_t at = size_t(chunk + __builtin_ctzll(hit) - t);
        if (h->n == PrefilterHits::kCap) {
            h->covered = at;
            *len = at + std::strlen(reinterpret_cast<const char *>(t + at));
            return true;
        }
        h->at[h->n++] = at;
    }
    if (nul == 0) return false;
    *len = size_t(chunk + __builtin_ctzll(nul) - t);
    h->covered = *len;
    return true;
}

// ---- SSE2: sixteen bytes at a time -----------------------------------------

// With Fold, c stands for itself and the byte bit 5 apart (a letter in
// either case), and a byte is compared with bit 5 set: v | 0x20 is c.

template <bool Fold>
inline __m128i folded_sse2(__m128i v) {
    return Fold ? _mm_or_si128(v, _mm_set1_epi8(0x20)) : v;
}

template <bool Fold>
RX_WHOLE_BLOCK_LOADS inline void chunk_masks_sse2(const unsigned char *p, unsigned char c, uint64_t *nul,
                                                  uint64_t *hit) {
    const __m128i cv = _mm_set1_epi8(static_cast<char>(c)), z = _mm_setzero_si128();
    uint64_t n = 0, h = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
        n |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, z)))) << (16 * k);
        h |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(folded_sse2<Fold>(v), cv)))) << (16 * k);
    }
    *nul = n;
    *hit = h;
}

template <bool Fold>
RX_WHOLE_BLOCK_LOADS size_t measure_sse2(const unsigned char *t, unsigned char c, PrefilterHits *h) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(uintptr_t(t) & ~uintptr_t(kChunk - 1));
    const uint64_t keep = ~uint64_t{0} << (t - p);
    uint64_t nul = 0, hit = 0;
    size_t len = 0;
    chunk_masks_sse2<Fold>(p, c, &nul, &hit);
    if (note_chunk(t, p, nul & keep, hit & keep, h, &len)) return len;
    const __m128i cv = _mm_set1_epi8(static_cast<char>(c)), z = _mm_setzero_si128();
    for (p += kChunk;; p += kChunk) {
        // A byte is the NUL or c exactly where min(v, v ^ c) is 0 (c is
        // never 0; folded, v | 0x20 is 0 for no byte).
        __m128i m = z;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i *>(p + 16 * k));
            const __m128i mk = _mm_min_epu8(v, _mm_xor_si128(folded_sse2<Fold>(v), cv));
            m = k == 0 ? mk : _mm_min_epu8(m, mk);
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(m, z)) == 0) continue;
        chunk_masks_sse2<Fold>(p, c, &nul, &hit);
        if (note_chunk(t, p, nul, hit, h, &len)) return len;
    }
}

// ---- AVX2: thirty-two bytes at a time --------------------------------------

template <bool Fold>
__attribute__((target("avx2"))) inline __m256i folded_avx2(__m256i v) {
    return Fold ? _mm256_or_si256(v, _mm256_set1_epi8(0x20)) : v;
}

// 0 exactly where v is the NUL or c.
template <bool Fold>
__attribute__((target("avx2"))) inline __m256i nul_or_c_avx2(__m256i v, __m256i cv) {
    return _mm256_min_epu8(v, _mm256_xor_si256(folded_avx2<Fold>(v), cv));
}

template <bool Fold>
__attribute__((target("avx2"))) RX_WHOLE_BLOCK_LOADS inline void chunk_masks_avx2(const unsigned char *p,
                                                                                  unsigned char c, uint64_t *nul,
                                                                                  uint64_t *hit) {
    const __m256i cv = _mm256_set1_epi8(static_cast<char>(c)), z = _mm256_setzero_si256();
    const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i *>(p + 32));
    *nul = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, z)))) |
           uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, z)))) << 32;
    *hit = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(folded_avx2<Fold>(a), cv)))) |
           uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(folded_avx2<Fold>(b), cv)))) << 32;
}

template <bool Fold>
__attribute__((target("avx2"))) RX_WHOLE_BLOCK_LOADS size_t measure_avx2(const unsigned char *t, unsigned char c,
                                                                         PrefilterHits *h) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(uintptr_t(t) & ~uintptr_t(kChunk - 1));
    const uint64_t keep = ~uint64_t{0} << (t - p);
    uint64_t nul = 0, hit = 0;
    size_t len = 0;
    chunk_masks_avx2<Fold>(p, c, &nul, &hit);
    if (note_chunk(t, p, nul & keep, hit & keep, h, &len)) return len;
    p += kChunk;
    // The loop reads 128 bytes at once from a 128-byte boundary, so that its
    // loads never reach into the page after the NUL's.
    if ((uintptr_t(p) & kChunk) != 0) {
        chunk_masks_avx2<Fold>(p, c, &nul, &hit);
        if (note_chunk(t, p, nul, hit, h, &len)) return len;
        p += kChunk;
    }
    const __m256i cv = _mm256_set1_epi8(static_cast<char>(c)), z = _mm256_setzero_si256();
    for (;; p += 2 * kChunk) {
        const __m256i v0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i v1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(p + 32));
        const __m256i v2 = _mm256_load_si256(reinterpret_cast<const __m256i *>(p + 64));
        const __m256i v3 = _mm256_load_si256(reinterpret_cast<const __m256i *>(p + 96));
        const __m256i m = _mm256_min_epu8(_mm256_min_epu8(nul_or_c_avx2<Fold>(v0, cv), nul_or_c_avx2<Fold>(v1, cv)),
                                          _mm256_min_epu8(nul_or_c_avx2<Fold>(v2, cv), nul_or_c_avx2<Fold>(v3, cv)));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(m, z)) == 0) continue;
        for (const unsigned char *q = p; q < p + 2 * kChunk; q += kChunk) {
            chunk_masks_avx2<Fold>(q, c, &nul, &hit);
            if (note_chunk(t, q, nul, hit, h, &len)) return len;
        }
    }
}

bool use_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();  // for a host that searches from a constructor that runs before the library's own
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return t_vector_bytes == 16 ? false : has;
}

}  // namespace

void set_thread_measure_vectors(int bytes) { t_vector_bytes = bytes; }

bool prefilter_wide() { return use_avx2(); }

// The prefilter's test of thirty-two candidates at once: each position's
// bytes loaded from p + i, and a byte in one of its ranges where
// (byte - lo) <= span, unsigned.
__attribute__((target("avx2"))) bool prefilter_find_wide(const PrefilterBytes &l, const WideRanges &wide,
                                                         const int *order, const unsigned char *t, size_t p, size_t len,
                                                         size_t *at) {
    const size_t k = static_cast<size_t>(l.positions);
    for (; p + 31 + k <= len; p += 32) {
        uint32_t mask = ~uint32_t{0};
        for (size_t j = 0; j < k && mask != 0; ++j) {
            const size_t i = static_cast<size_t>(order[j]);
            // A letter in either case: bit 5 set, then its one range (or
            // sets nothing, for the other positions).
            const __m256i v = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + p + i)),
                                              _mm256_load_si256(reinterpret_cast<const __m256i *>(wide.case_bit[i])));
            __m256i in = _mm256_setzero_si256();
            for (int r = 0; r < wide.ranges[i]; ++r) {
                const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i *>(wide.lo[i][r]));
                const __m256i span = _mm256_load_si256(reinterpret_cast<const __m256i *>(wide.span[i][r]));
                const __m256i d = _mm256_sub_epi8(v, lo);
                in = _mm256_or_si256(in, _mm256_cmpeq_epi8(_mm256_min_epu8(d, span), d));
            }
            mask &= static_cast<uint32_t>(_mm256_movemask_epi8(in));
        }
        if (mask != 0) {
            *at = p + static_cast<size_t>(__builtin_ctz(mask));
            return true;
        }
    }
    *at = p;
    return false;
}

size_t measure_text(const Automaton &a, const char *text, PrefilterHits *hits) {
    const PrefilterBytes &l = a.prefilter;
    hits->owner = nullptr;
    hits->text = nullptr;
    hits->covered = hits->n = 0;
    // Only a prefilter that begins with one byte, or a letter in either
    // case, is looked for this way.
    unsigned char c = 0;
    bool fold = false;
    if (!noted_while_measured(l, &c, &fold)) return std::strlen(text);
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    hits->owner = &a;
    hits->text = text;
    if (use_avx2()) return fold ? measure_avx2<true>(t, c, hits) : measure_avx2<false>(t, c, hits);
    return fold ? measure_sse2<true>(t, c, hits) : measure_sse2<false>(t, c, hits);
}

}  // namespace loc
}  // namespace rx
