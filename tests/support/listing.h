// Releasing what rx_match_all / rx_match_all_caps hand out: each match text,
// then the arrays (caps may be null).
#ifndef RX_TESTS_LISTING_H
#define RX_TESTS_LISTING_H

#include "tallowin_regex.h"

inline void free_listing(int *starts, int *ends, char **texts, int count, rx_caps *caps) {
    if (texts != nullptr)
        for (int i = 0; i < count; ++i) rx_buf_free(texts[i]);
    rx_buf_free(texts);
    rx_buf_free(starts);
    rx_buf_free(ends);
    rx_buf_free(caps);
}

#endif  // RX_TESTS_LISTING_H
