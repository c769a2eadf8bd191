// System-engine matcher, locator: the prefilter, which finds where the bytes
// that every match begins with are (up to eight positions, each a few
// ranges), so that the forward DFA is started only there.
//
// The positions are tested fewest bytes first: in '\d{3}-\d{4}' the '-'
// leads. Where that position is one byte it is looked for with memchr, at
// the speed of memory, while the byte stays rare; otherwise, and once it is
// found about every kByteSearchGap bytes or more often, sixteen candidates
// are tested at once with SSE2. On a processor with AVX2, for a prefilter
// of more than one position (or a literal of one), a block of sixteen
// without a candidate sends the search on thirty-two at a time
// (prefilter_find_wide, rx_match_posix_locator_measure.cpp), in the same
// order; among positions of as many bytes, the first and the last come
// before those between: a common first byte is seldom followed at the
// right distance by the last, and most blocks are left after two
// comparisons. A single position of a class ('\d') keeps to sixteen: its
// bytes lie close together in most texts, where the call would cost more
// than it saves.
//
// Where the text's length was measured in the same pass as the first byte
// (rx_match_posix_locator_measure.cpp), the places noted there are tried
// first, and the search proper starts where that pass stopped noting.
//
// Internal to the locator; defined in this header so that the scan, which
// asks it for every match and every candidate, can inline it.
#ifndef RX_MATCH_POSIX_LOCATOR_PREFILTER_H
#define RX_MATCH_POSIX_LOCATOR_PREFILTER_H

#include "rx_match_posix_locator_scan.h"

#include <emmintrin.h>

#include <cstring>

namespace rx {
namespace loc {

// Whether the prefilter tests thirty-two candidates at once (the processor
// has AVX2, and the thread's tests have not asked for SSE2).
bool prefilter_wide();
// Each position's ranges as 32 copies of their bytes, for the wide test.
// A position of two bytes one bit 5 apart (a letter in either case) is
// tested as one range of one byte with bit 5 set: case_bit is 0x20 there,
// or-ed into the text's bytes, and 0 elsewhere.
struct WideRanges {
    alignas(32) uint8_t lo[kPrefilterPositions][kPrefilterRanges][32];
    alignas(32) uint8_t span[kPrefilterPositions][kPrefilterRanges][32];
    alignas(32) uint8_t case_bit[kPrefilterPositions][32];
    int ranges[kPrefilterPositions];
};
// The wide test from p on, positions in `order`, while every position's
// load stays inside the text: true with the first candidate whose bytes are
// all found in *at, or false with where the test stopped (fewer than
// 32 + positions - 1 bytes left).
bool prefilter_find_wide(const PrefilterBytes &bytes, const WideRanges &wide, const int *order, const unsigned char *t,
                         size_t p, size_t len, size_t *at);

// Whether the pass that measures a NUL-terminated text notes where the
// prefilter begins: its first position is one byte, or two bytes bit 5 apart
// (*fold; a letter in either case), never the NUL. *c: the byte, with bit 5
// set where folded.
inline bool noted_while_measured(const PrefilterBytes &l, unsigned char *c, bool *fold) {
    if (l.positions == 0 || l.lo[0][0] == 0) return false;
    *fold = l.case_pair[0];
    *c = *fold ? l.lo[0][0] | 0x20 : l.lo[0][0];
    return *fold || (l.ranges[0] == 1 && l.span[0][0] == 0);
}

// Looks for the prefilter's bytes.
class Prefilter {
  public:
    Prefilter(const PrefilterBytes &bytes, const Text &text);
    bool usable() const { return bytes_.positions > 0; }
    // The first p >= from at which the prefilter's bytes are found
    // (p + positions <= len), or len + 1 when there is none.
    size_t next(size_t from);

  private:
    static constexpr size_t kByteSearchGap = 32;
    static constexpr int kWideLeadMost = 16;
    static constexpr size_t kByteSearchSlack = 1024;
    const PrefilterBytes &bytes_;
    const unsigned char *const t_;  // the text, held here: next is called for every match
    const size_t len_;
    // The places noted while the text was measured, the next one to try,
    // and where they stop being all of them (0: none noted).
    const size_t *noted_ = nullptr;
    size_t noted_n_ = 0, noted_next_ = 0, noted_covered_ = 0;
    size_t noted(size_t from);
    // Whether next looks for the lead position's byte with memchr, and how
    // often it has found it in how many bytes.
    bool byte_search_ = false;
    size_t byte_hits_ = 0, byte_searched_ = 0;
    // The position tested first, bytes.order[0]: the one of fewest bytes,
    // which is met least often ('-' in '\d{3}-\d{4}').
    const size_t lead_;
    bool wide_;  // AVX2, for a literal or more than one position with a rare lead
    // Each position at most two bytes, each a range of its own.
    static bool literal(const PrefilterBytes &bytes) {
        for (int i = 0; i < bytes.positions; ++i) {
            if (bytes.ranges[i] > 2) return false;
            for (int r = 0; r < bytes.ranges[i]; ++r)
                if (bytes.span[i][r] != 0) return false;
        }
        return true;
    }
    // The wide search tests the positions in bytes.order; sixteen at a time,
    // and after memchr, they are tested in the pattern's order, the loop the
    // compiler keeps tightest.
    __m128i lo_[kPrefilterPositions][kPrefilterRanges];
    __m128i span_[kPrefilterPositions][kPrefilterRanges];
    WideRanges wide_ranges_;
};

inline Prefilter::Prefilter(const PrefilterBytes &bytes, const Text &text)
    : bytes_(bytes), t_(text.u()), len_(text.len), lead_(static_cast<size_t>(bytes.order[0])),
      // Past a literal, the wide search pays where the lead is rare in most
      // texts ('-', a digit) and not where it is a class of letters.
      wide_(prefilter_wide() &&
            (literal(bytes) || (bytes.positions > 1 && bytes.lead_bytes <= kWideLeadMost))) {
    for (int i = 0; i < kPrefilterPositions; ++i) {
        for (int r = 0; r < kPrefilterRanges; ++r) {
            lo_[i][r] = _mm_set1_epi8(static_cast<char>(bytes.lo[i][r]));
            span_[i][r] = _mm_set1_epi8(static_cast<char>(bytes.span[i][r]));
            std::memset(wide_ranges_.lo[i][r], bytes.lo[i][r], 32);
            std::memset(wide_ranges_.span[i][r], bytes.span[i][r], 32);
        }
        const bool fold = bytes.case_pair[i];
        std::memset(wide_ranges_.case_bit[i], fold ? 0x20 : 0, 32);
        wide_ranges_.ranges[i] = fold ? 1 : bytes.ranges[i];
        if (fold) std::memset(wide_ranges_.lo[i][0], bytes.lo[i][0] | 0x20, 32);
    }
    byte_search_ = bytes.positions > 0 && bytes.ranges[lead_] == 1 && bytes.span[lead_][0] == 0;
    unsigned char first = 0;
    bool fold = false;
    if (noted_while_measured(bytes, &first, &fold) && text.hits != nullptr && text.hits->owner == text.a &&
        text.hits->text == text.bytes && text.hits->covered <= text.len) {
        noted_ = text.hits->at;
        noted_n_ = text.hits->n;
        noted_covered_ = text.hits->covered;
    }
}

// The first noted place p >= from where the prefilter's bytes are found,
// len + 1 when there is none before noted_covered_ (the search goes on from
// there), or len + 2 when none can follow at all.
// Out of line: it is asked only until the noted part is passed, and the
// scan that inlines next stays as small as it was.
__attribute__((noinline)) inline size_t Prefilter::noted(size_t from) {
    const PrefilterBytes &l = bytes_;
    const size_t k = static_cast<size_t>(l.positions);
    // The scan asks from ever later positions; were it to ask from an
    // earlier one, the places are walked again from the first.
    if (noted_next_ > 0 && noted_[noted_next_ - 1] >= from) noted_next_ = 0;
    for (; noted_next_ < noted_n_; ++noted_next_) {
        const size_t at = noted_[noted_next_];
        if (at < from) continue;
        if (at + k > len_) return len_ + 2;
        size_t i = 1;
        while (i < k && l.sets[i].has(t_[at + i])) ++i;
        if (i == k) return at;
    }
    return len_ + 1;
}

inline size_t Prefilter::next(size_t from) {
    const PrefilterBytes &l = bytes_;
    const size_t k = static_cast<size_t>(l.positions);
    const unsigned char *t = t_;
    const size_t len = len_;
    if (len < k) return len + 1;
    size_t p = from;
    if (p < noted_covered_) {
        const size_t at = noted(p);
        if (at <= len) return at;
        if (at == len + 2) return len + 1;
        p = noted_covered_;
    }
    while (byte_search_ && p + k <= len) {
        const void *hit = std::memchr(t + p + lead_, l.lo[lead_][0], len - (k - 1) - p);
        if (hit == nullptr) return len + 1;
        const size_t at = size_t(static_cast<const unsigned char *>(hit) - t) - lead_;
        byte_searched_ += at + 1 - p;
        ++byte_hits_;
        size_t i = 0;
        while (i < k && (i == lead_ || l.sets[i].has(t[at + i]))) ++i;
        if (i == k) return at;
        p = at + 1;
        if (byte_hits_ * kByteSearchGap > byte_searched_ + kByteSearchSlack) byte_search_ = false;
    }
    // Sixteen candidates at once while every position's load stays inside
    // the text. For a literal with AVX2, thirty-two once the first sixteen
    // hold none: a candidate that lies close is found without the call. The
    // two loops stay apart, so that the one for classes is as tight as it
    // was before the wide test.
    auto block_of_16 = [&](size_t q) {
        unsigned mask = 0xFFFF;
        for (size_t i = 0; i < k && mask != 0; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + q + i));
            __m128i in = _mm_setzero_si128();
            for (int r = 0; r < l.ranges[i]; ++r) {
                const __m128i d = _mm_sub_epi8(v, lo_[i][r]);
                in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(d, span_[i][r]), d));
            }
            mask &= static_cast<unsigned>(_mm_movemask_epi8(in));
        }
        return mask;
    };
    if (wide_) {
        for (; p + 15 + k <= len; p += 16) {
            if (const unsigned mask = block_of_16(p)) return p + static_cast<size_t>(__builtin_ctz(mask));
            size_t at = 0;
            if (prefilter_find_wide(l, wide_ranges_, l.order, t, p + 16, len, &at)) return at;
            p = at - 16;
        }
    } else {
        for (; p + 15 + k <= len; p += 16)
            if (const unsigned mask = block_of_16(p)) return p + static_cast<size_t>(__builtin_ctz(mask));
    }
    for (; p + k <= len; ++p) {
        size_t i = 0;
        while (i < k && l.sets[i].has(t[p + i])) ++i;
        if (i == k) return p;
    }
    return len + 1;
}

}  // namespace loc
}  // namespace rx

#endif  // RX_MATCH_POSIX_LOCATOR_PREFILTER_H
