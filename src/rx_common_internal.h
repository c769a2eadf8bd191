// What the common runtime (rx_common) offers the library's other modules:
// owners for C blocks, the growable text buffer, how a step that can be
// refused says so, the messages more than one module writes, and the rule
// for writing into a caller's message buffer. Never installed; everything
// here has hidden visibility in the shared object.
#ifndef RX_COMMON_INTERNAL_H
#define RX_COMMON_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tallowin_regex.h"

#define RX_STRINGIFY_(x) #x
#define RX_STRINGIFY(x) RX_STRINGIFY_(x)

namespace rx {

// ---- Ownership helpers --------------------------------------------------

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
// A block from the C allocator, released with free() when it goes out of scope.
template <class T>
using CPtr = std::unique_ptr<T, FreeDeleter>;
using CText = CPtr<char>;

// A text buffer that owns its block: every path releases it exactly once.
// Same growth rules as rx_buf_putc; release() hands the block on.
struct TextBuf {
    char *data = nullptr;
    size_t len = 0;
    size_t cap = 0;

    TextBuf() = default;
    TextBuf(const TextBuf &) = delete;
    TextBuf &operator=(const TextBuf &) = delete;
    ~TextBuf() { std::free(data); }

    int putc(int c) { return rx_buf_putc(&data, &len, &cap, c); }
    int append(const char *bytes, size_t n);
    // Makes room for `extra` more bytes (and the NUL) under the same growth
    // rule, for callers that then write at end() and commit(); 0 or -1.
    int reserve(size_t extra) { return extra < cap - len ? 0 : grow(extra); }
    char *end() { return data + len; }
    // Takes the bytes written from end() up to w, which must lie in the room reserved.
    void commit(char *w) {
        len = static_cast<size_t>(w - data);
        data[len] = '\0';
    }
    // All or nothing, unlike rx_buf_puts: internal callers discard on failure.
    int puts(const char *s);
    // Hands the block to the caller; an untouched buffer yields an
    // allocated empty text (null only when that allocation fails).
    char *release();

  private:
    int grow(size_t extra);
};

// The text buffer a JSON document is written in. A large document becomes
// the thread's JSON result by handing over its block rather than by a copy
// (the result buffer's capacity never shrinks, so only a block at least as
// large is taken); the block of the result before becomes the thread's
// spare, and the next document is written into it, on pages already mapped
// rather than on fresh ones that the kernel must clear first (a third of
// the time of listing a 100 MB document). Past its first 64 MiB, the
// spare's pages are given back to the kernel lazily (MADV_FREE).
// A document that is not stored returns its block to the spare; the
// thread's previous result is not touched before store().
struct DocumentBuf : TextBuf {
    DocumentBuf();
    DocumentBuf(const DocumentBuf &) = delete;
    DocumentBuf &operator=(const DocumentBuf &) = delete;
    ~DocumentBuf();
    // Makes the document the thread's JSON result, with the result and the
    // failure of rx_tls_put_json; the buffer is left empty.
    const char *store();

  private:
    bool from_spare = false;
};

// The capture groups a match reports, 1 to kReportedGroups: the slots of a
// capture set beside slot 0.
inline constexpr int kReportedGroups = int(sizeof(rx_caps::set) / sizeof(rx_caps::set[0])) - 1;

// ---- Verdicts and messages ------------------------------------------------

// How a step that judges a pattern (a parse, a check, a compile) ended. A
// lack of memory is never a judgement of the pattern, so callers tell it
// apart by this value, not by the message.
enum class Verdict : uint8_t { ok, refused, out_of_memory };

// The library's shared messages, each defined here once: those more than one
// module writes, and those its header and documentation quote.
namespace msg {
inline constexpr char kOutOfMemory[] = "out of memory";
inline constexpr char kNullPattern[] = "null pattern";
inline constexpr char kNullText[] = "null text";
inline constexpr char kStopped[] = "stopped";
inline constexpr char kTextTooLong[] = "text exceeds " RX_STRINGIFY(RX_MAX_TEXT_BYTES) " bytes";
inline constexpr char kResultTooLarge[] = "result exceeds %zu bytes";  // the cap in force
inline constexpr char kNestedTooDeeply[] =
    "groups are nested too deeply (the limit is " RX_STRINGIFY(RX_MAX_GROUP_NESTING) " levels)";
inline constexpr char kInvalidPattern[] = "invalid pattern: %s";  // the engine's reason
inline constexpr char kSearchTooCostly[] = "pattern too costly for the system engine to search in this text";
// The backtracking parser's refusals, which the outline reader gives too.
inline constexpr char kUnclosedGroup[] = "unclosed group";
inline constexpr char kUnclosedClass[] = "unclosed character class";
inline constexpr char kUnexpected[] = "unexpected '%c'";
inline constexpr char kTrailingJunk[] = "trailing junk at '%c'";
inline constexpr char kParseError[] = "parse error";  // a parse that ran out of memory
}  // namespace msg

// Writes a message into a caller's buffer the one way every check function
// promises: only when buf is not null and size is not 0, cut to fit, always
// NUL-terminated.
void write_message(char *buf, size_t size, const char *format, ...) RX_PRINTF(3, 4);

// While one lives on a thread, rx_set_error on that thread writes into it
// instead of the process-wide slot: the functions that answer in a record
// of their caller's reuse the steps that report through rx_set_error
// without touching the slot. Scoped; nests.
class ErrorCapture {
  public:
    ErrorCapture();
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture &) = delete;
    ErrorCapture &operator=(const ErrorCapture &) = delete;
    char message[256] = "";

  private:
    ErrorCapture *outer_;
};

// ---- Common runtime ---------------------------------------------------------

// Appends n bytes in one step (all or nothing); 0 or -1.
int buf_append(char **data, size_t *len, size_t *cap, const char *bytes, size_t n);
// Zeroes a capture set. Searches clear one per match, so this avoids the
// slow start-up of a generic memset on a record of this size.
void clear_caps(rx_caps *caps);

// Where one match lies in its text: [start, end).
struct MatchSpan {
    size_t start, end;
};
// Allocates an empty NUL-terminated text; null when memory runs out.
char *new_empty_text();
// Copies n bytes into a new NUL-terminated block; null when memory runs out.
char *copy_bytes(const char *bytes, size_t n);

}  // namespace rx

#endif  // RX_COMMON_INTERNAL_H
