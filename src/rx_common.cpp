// Common runtime: the process-wide error slot, the per-thread JSON result
// buffer and the growable text buffer.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>
#include <mutex>
#include <utility>
#include <sys/mman.h>

#include "rx_common_internal.h"
#include "rx_test_hooks.h"

namespace {

// The error slot is one text per process. Writers format into a local buffer
// and copy under a lock, so concurrent failures never interleave their text;
// rx_last_error hands out the slot itself.
char g_err[RX_ERROR_SLOT_SIZE];
std::mutex g_err_lock;

// The thread's last JSON document. g_json_cap is 0 exactly when g_json is null.
thread_local char *g_json = nullptr;
thread_local size_t g_json_cap = 0;
// The block of the large document before the last one, kept for the next
// document to be written into (see DocumentBuf): a large document then
// lands on pages already mapped, instead of on fresh ones that the kernel
// must clear first. Past its first 64 MiB its pages are handed back to the
// kernel lazily (MADV_FREE), reclaimed under memory pressure rather than
// held. Null when there is none.
thread_local char *g_json_spare = nullptr;
thread_local size_t g_json_spare_cap = 0;

// Releases the thread's JSON buffer when the thread ends, so that finished
// threads leave nothing behind. Constructed on a thread's first store.
struct JsonBufferReaper {
    bool armed = false;
    ~JsonBufferReaper() {
        std::free(g_json);
        g_json = nullptr;
        g_json_cap = 0;
        std::free(g_json_spare);
        g_json_spare = nullptr;
        g_json_spare_cap = 0;
    }
};
thread_local JsonBufferReaper g_json_reaper;

constexpr size_t kJsonFirstCapacity = 8192;
constexpr size_t kJsonDoublingLimit = size_t{1} << 30;
constexpr size_t kBufFirstCapacity = 64;
constexpr size_t kPrintfLocal = 512;
constexpr size_t kJsonPrintfFirst = 4096;
constexpr char kJsonOutOfMemory[] = "out of memory for JSON buffer";

}  // namespace

// ---- Error slot -------------------------------------------------------------

namespace {
// Where this thread's failures go instead of the slot, while a function
// that reports to its caller's own record runs (rx::ErrorCapture).
thread_local rx::ErrorCapture *t_error_capture = nullptr;
}  // namespace

rx::ErrorCapture::ErrorCapture() : outer_(t_error_capture) { t_error_capture = this; }
rx::ErrorCapture::~ErrorCapture() { t_error_capture = outer_; }

extern "C" void rx_set_error(const char *fmt, ...) {
    char local[RX_ERROR_SLOT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (n < 0) local[0] = '\0';
    if (rx::ErrorCapture *capture = t_error_capture) {
        const size_t k = strnlen(local, sizeof capture->message - 1);
        std::memcpy(capture->message, local, k);
        capture->message[k] = '\0';
        return;
    }
    std::lock_guard<std::mutex> hold(g_err_lock);
    std::memcpy(g_err, local, std::strlen(local) + 1);
}

extern "C" void rx_clear_error(void) {
    std::lock_guard<std::mutex> hold(g_err_lock);
    g_err[0] = '\0';
}

extern "C" const char *rx_last_error(void) { return g_err; }

void rx::write_message(char *buf, size_t size, const char *format, ...) {
    if (buf == nullptr || size == 0) return;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (n < 0) buf[0] = '\0';
}

// ---- JSON result buffer -----------------------------------------------------

size_t rx::json_capacity_for(size_t cap, size_t need) {
    if (need <= cap) return cap;
    if (cap == 0 && need <= kJsonFirstCapacity) return kJsonFirstCapacity;
    size_t candidate = cap == 0 ? kJsonFirstCapacity : cap;
    for (;;) {
        if (candidate > kJsonDoublingLimit) return need;
        candidate *= 2;  // at most 2^31: cannot overflow
        if (candidate >= need) return candidate;
    }
}

size_t rx::json_buffer_capacity() { return g_json_cap; }

extern "C" const char *rx_tls_put_json(const char *src, size_t len) {
    if (src == nullptr) {
        rx_set_error("null JSON");
        return nullptr;
    }
    if (len == SIZE_MAX) {  // the NUL would not fit in any size
        rx_set_error("%s", kJsonOutOfMemory);
        return nullptr;
    }
    size_t need = len + 1;
    if (need > g_json_cap) {
        // A source inside our own buffer moves with it.
        bool inside = g_json != nullptr && src >= g_json && src < g_json + g_json_cap;
        size_t src_off = inside ? static_cast<size_t>(src - g_json) : 0;
        size_t new_cap = rx::json_capacity_for(g_json_cap, need);
        char *grown = static_cast<char *>(std::realloc(g_json, new_cap));
        if (grown == nullptr) {
            rx_set_error("%s", kJsonOutOfMemory);
            return nullptr;
        }
        g_json_reaper.armed = true;  // first store on this thread: arm the release
        g_json = grown;
        g_json_cap = new_cap;
        if (inside) src = g_json + src_off;
    }
    if (len > 0) std::memmove(g_json, src, len);
    g_json[len] = '\0';
    return g_json;
}

namespace {

// Documents from this size on are handed over by their block; shorter ones
// are copied, which costs little beside writing them.
constexpr size_t kAdoptFrom = size_t{1} << 20;

// How much of the spare stays as it is. Pages given back lazily cost a
// trap each when they are written again (a fifth of the time of a 10 MB
// listing), so the first ones are kept; past them, a spare from a larger
// document holds no memory that the system needs.
constexpr size_t kWarmSpare = size_t{64} << 20;

// Keeps the block of a large document as the thread's spare (the larger
// one wins), its pages past the first kWarmSpare bytes given back to the
// kernel lazily.
void keep_spare(char *block, size_t cap) {
    if (block == nullptr) return;
    if (cap <= g_json_spare_cap) {
        std::free(block);
        return;
    }
    std::free(g_json_spare);
    g_json_reaper.armed = true;
    g_json_spare = block;
    g_json_spare_cap = cap;
    const uintptr_t page = 4096;
    if (cap <= kWarmSpare) return;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(block) + kWarmSpare + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(block) + cap) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_FREE);
}

}  // namespace

rx::DocumentBuf::DocumentBuf() {
    if (g_json_spare == nullptr) return;
    data = g_json_spare;
    cap = g_json_spare_cap;
    data[0] = '\0';
    from_spare = true;
    g_json_spare = nullptr;
    g_json_spare_cap = 0;
}

rx::DocumentBuf::~DocumentBuf() {
    // A document that was not stored gives its block back.
    if (from_spare) keep_spare(std::exchange(data, nullptr), std::exchange(cap, 0));
}

const char *rx::DocumentBuf::store() {
    char *const block = std::exchange(data, nullptr);
    const size_t block_cap = std::exchange(cap, 0), n = std::exchange(len, 0);
    if (block == nullptr || n < kAdoptFrom || block_cap < g_json_cap) {
        const char *stored = rx_tls_put_json(block != nullptr ? block : "", n);
        if (from_spare) keep_spare(block, block_cap);
        else std::free(block);
        from_spare = false;
        return stored;
    }
    g_json_reaper.armed = true;
    char *const previous = g_json;
    const size_t previous_cap = g_json_cap;
    g_json = block;
    g_json_cap = block_cap;
    from_spare = false;
    if (previous_cap >= kAdoptFrom) keep_spare(previous, previous_cap);
    else std::free(previous);
    return g_json;
}

extern "C" const char *rx_tls_printf_json(const char *fmt, ...) {
    size_t size = kJsonPrintfFirst;
    for (;;) {
        rx::CText scratch(static_cast<char *>(std::malloc(size)));
        if (!scratch) {
            rx_set_error("%s", rx::msg::kOutOfMemory);
            return nullptr;
        }
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(scratch.get(), size, fmt, ap);
        va_end(ap);
        if (n < 0) {
            rx_set_error("vsnprintf failed");
            return nullptr;
        }
        if (static_cast<size_t>(n) < size) return rx_tls_put_json(scratch.get(), size_t(n));
        size = size_t(n) + 1;
    }
}

// ---- Text buffer -------------------------------------------------------------

bool rx::buf_capacity_for(size_t cap, size_t need_len, size_t *out) {
    if (need_len == SIZE_MAX) return false;
    size_t c = cap == 0 ? kBufFirstCapacity : cap;
    if (cap != 0) {
        if (c > SIZE_MAX / 2) return false;
        c *= 2;
    }
    while (c <= need_len) {
        if (c > SIZE_MAX / 2) return false;
        c *= 2;
    }
    *out = c;
    return true;
}

namespace {

// Makes room for `extra` more bytes and the NUL; the buffer is unchanged on failure.
int reserve(char **data, size_t *len, size_t *cap, size_t extra) {
    if (extra > SIZE_MAX - *len) return -1;
    size_t need_len = *len + extra;
    if (need_len < *cap) return 0;
    size_t new_cap;
    if (!rx::buf_capacity_for(*cap, need_len, &new_cap)) return -1;
    char *grown = static_cast<char *>(std::realloc(*data, new_cap));
    if (grown == nullptr) return -1;
    *data = grown;
    *cap = new_cap;
    return 0;
}

}  // namespace

int rx::buf_append(char **data, size_t *len, size_t *cap, const char *bytes, size_t n) {
    if (n == 0) return 0;
    if (reserve(data, len, cap, n) != 0) return -1;
    std::memcpy(*data + *len, bytes, n);
    *len += n;
    (*data)[*len] = '\0';
    return 0;
}

extern "C" int rx_buf_putc(char **data, size_t *len, size_t *cap, int c) {
    if (reserve(data, len, cap, 1) != 0) return -1;
    (*data)[*len] = static_cast<char>(static_cast<unsigned char>(c));
    *len += 1;
    (*data)[*len] = '\0';
    return 0;
}

extern "C" int rx_buf_puts(char **data, size_t *len, size_t *cap, const char *text) {
    size_t n = std::strlen(text);
    if (rx::buf_append(data, len, cap, text, n) == 0) return 0;
    // One large growth failed: append byte by byte so that, as documented,
    // the bytes before the first failing growth stay in the buffer.
    for (size_t i = 0; i < n; ++i)
        if (rx_buf_putc(data, len, cap, text[i]) != 0) return -1;
    return 0;
}

extern "C" int rx_buf_printf(char **data, size_t *len, size_t *cap, const char *fmt, ...) {
    char local[kPrintfLocal];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < sizeof local) return rx_buf_puts(data, len, cap, local);
    rx::CText scratch(static_cast<char *>(std::malloc(size_t(n) + 1)));
    if (!scratch) return -1;
    va_start(ap, fmt);
    int again = std::vsnprintf(scratch.get(), size_t(n) + 1, fmt, ap);
    va_end(ap);
    if (again < 0) return -1;
    return rx_buf_puts(data, len, cap, scratch.get());
}

extern "C" void rx_buf_free(void *block) { std::free(block); }

// ---- Internal helpers ----------------------------------------------------------

int rx::TextBuf::append(const char *bytes, size_t n) { return buf_append(&data, &len, &cap, bytes, n); }

int rx::TextBuf::grow(size_t extra) { return ::reserve(&data, &len, &cap, extra); }

int rx::TextBuf::puts(const char *s) { return append(s, std::strlen(s)); }

char *rx::TextBuf::release() {
    char *out = data != nullptr ? data : new_empty_text();
    data = nullptr;
    len = cap = 0;
    return out;
}

#if defined(__GNUC__) && !defined(__clang__)
#define RX_NO_MEMSET_IDIOM __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define RX_NO_MEMSET_IDIOM
#endif

RX_NO_MEMSET_IDIOM void rx::clear_caps(rx_caps *caps) {
    // Plain vector stores: written as a loop or a memset, the compiler turns
    // this into "rep stos", whose start-up costs more than the 296 bytes.
    static_assert(sizeof(rx_caps) == 296, "rx_caps layout");
    auto *bytes = reinterpret_cast<char *>(caps);
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0; i < 288; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + i), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(bytes + 288), zero);
}

char *rx::new_empty_text() { return static_cast<char *>(std::calloc(1, 1)); }

char *rx::copy_bytes(const char *bytes, size_t n) {
    if (n == SIZE_MAX) return nullptr;
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (out == nullptr) return nullptr;
    if (n > 0) std::memcpy(out, bytes, n);
    out[n] = '\0';
    return out;
}
