// The places where a pattern's prefilter begins, noted while a NUL-terminated
// text is measured: the pass that looks for the NUL compares every block
// against the prefilter's first byte (or a letter in either case) too, so that a search led by a rare
// byte reads the text once instead of twice (its length, then the byte).
//
// Filled by engine_measure_text (rx_match_posix_locator_measure.cpp), read by
// the locator's prefilter (rx_match_posix_locator_prefilter.h). Internal.
#ifndef RX_PREFILTER_HITS_H
#define RX_PREFILTER_HITS_H

#include <cstddef>

namespace rx {

struct PrefilterHits {
    // Room for the places noted: a byte found more often than this ends the
    // noting early, and the rest of the text is measured on its own.
    static constexpr size_t kCap = 128;
    // The automaton whose prefilter the places are for (null: none noted).
    const void *owner = nullptr;
    const char *text = nullptr;  // the text measured
    // Every place of the first byte in [0, covered) is in at[0, n), in order.
    size_t covered = 0;
    size_t n = 0;
    size_t at[kCap];
};

}  // namespace rx

#endif  // RX_PREFILTER_HITS_H
