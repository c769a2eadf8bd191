// What the backtracking matcher (rx_match_win) offers the library's other
// modules beyond its exported functions. Never installed.
#ifndef RX_MATCH_WIN_INTERNAL_H
#define RX_MATCH_WIN_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "rx_common_internal.h"

namespace rx {

// Reads '{m}', '{m,}' or '{m,n}' at `brace` as the parser does (counts held
// at INT32_MAX, max -1 for none), with *after past the '}'. False when the
// text has none of these forms: it then stands for literal bytes.
bool nfa_read_braces(const char *brace, int32_t *min, int32_t *max, const char **after);

// rx_nfa_compile_ok that also tells where the parser stopped: ok; refused,
// with the message in errbuf and the byte offset of the error in
// *err_offset; out_of_memory (errbuf then reads msg::kParseError, as
// rx_nfa_compile_ok words it).
Verdict nfa_check_at(const char *pattern, char *errbuf, size_t errbuf_size, size_t *err_offset);

}  // namespace rx

#endif  // RX_MATCH_WIN_INTERNAL_H
