// The Python module `tallowin`: compiled patterns and their matches, in the
// manner of the standard `re` module, on the library's compiled-pattern
// functions. Offsets are byte offsets: a str is matched as its UTF-8
// bytes, and the groups of a str match are decoded from them again (with
// surrogateescape, so that a group that splits a character still reads).
// The GIL is released around every call that matches.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "tallowin_regex.h"

namespace py = pybind11;

namespace {

// Module init sets this before any pattern can be compiled, and raise() calls it to build each
// exception.
py::object g_error;  // tallowin.error

// Whether the calling thread held the GIL while its last search matched:
// read inside the released section, so a test can tell without timing.
thread_local int t_gil_held_while_matching = -1;

// Turns a library error into a Python exception instance. The instance itself is set as the
// pending error, so code, offset and message reach the caller's except block, with offset None
// when the library reports RX_NO_OFFSET. It creates Python objects, so the GIL must be held:
// callers leave their released section first.
[[noreturn]] void raise(const rx_error &err) {
    py::object e = g_error(std::string(err.message));
    e.attr("code") = err.code;
    e.attr("offset") = err.offset == RX_NO_OFFSET ? py::object(py::none()) : py::object(py::int_(err.offset));
    e.attr("message") = std::string(err.message);
    PyErr_SetObject(g_error.ptr(), e.ptr());
    throw py::error_already_set();
}

// Deleter for the shared_ptr in Pattern. Iterators share that pointer, so the compiled regex
// outlives its Pattern object while an iterator still uses it.
struct RegexFree {
    void operator()(rx_regex *re) const { rx_regex_free(re); }
};

// A subject as bytes, kept by the matches and iterators that read it.
struct Subject {
    std::string bytes;
    // Chosen by the input type and carried along so that as_text hands groups back in the type
    // that was searched.
    bool is_str;
};

std::shared_ptr<Subject> subject_of(const py::object &text) {
    auto s = std::make_shared<Subject>();
    if (py::isinstance<py::str>(text)) {
        s->is_str = true;
        // Surrogateescape turns a lone surrogate such as U+DCFF back into the raw byte 0xFF
        // instead of failing, and as_text reverses this with the same handler. The two must stay
        // paired for text to round-trip.
        s->bytes = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"))
                       .cast<std::string>();
    } else if (py::isinstance<py::bytes>(text)) {
        s->is_str = false;
        s->bytes = text.cast<std::string>();
    } else {
        throw py::type_error("expected str or bytes");
    }
    return s;
}

// Copies n bytes out as bytes or str. A slice that cuts a character in two still decodes, because
// stray bytes become lone surrogates.
py::object as_text(const Subject &s, const char *p, size_t n) {
    if (!s.is_str) return py::bytes(p, n);
    PyObject *o = PyUnicode_DecodeUTF8(p, Py_ssize_t(n), "surrogateescape");
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

class Pattern;

// Holds offsets plus a share of the subject and builds group text on request, so a match stays
// readable after its iterator has gone.
class Match {
  public:
    Match(std::shared_ptr<Subject> s, rx_span m, std::vector<rx_span> groups)
        : s_(std::move(s)), m_(m), groups_(std::move(groups)) {}
    // Group 0 is the whole match and group g sits at groups_[g - 1]. With two groups carried, 2
    // reads index 1 and 3 raises IndexError. The other accessors that take a group number get
    // their range check here.
    rx_span at(size_t g) const {
        if (g == 0) return m_;
        if (g > groups_.size()) throw py::index_error("no such group");
        return groups_[g - 1];
    }
    py::object span(size_t g) const {
        rx_span sp = at(g);
        if (sp.start == RX_NO_OFFSET) return py::make_tuple(-1, -1);
        return py::make_tuple(py::int_(sp.start), py::int_(sp.end));
    }
    // Backs both start() and end(). A group that took no part gives -1, tested before the
    // conversion to signed.
    long long bound(size_t g, bool start) const {
        rx_span sp = at(g);
        if (sp.start == RX_NO_OFFSET) return -1;
        return (long long)(start ? sp.start : sp.end);
    }
    py::object group(size_t g) const {
        rx_span sp = at(g);
        if (sp.start == RX_NO_OFFSET) return py::none();
        // A span whose end lies before its start yields empty text, since the unsigned subtraction
        // would otherwise wrap to a huge length.
        return as_text(*s_, s_->bytes.data() + sp.start, sp.end >= sp.start ? sp.end - sp.start : 0);
    }
    py::tuple groups(py::object fallback) const {
        py::list items;
        for (size_t g = 1; g <= groups_.size(); ++g) {
            py::object v = group(g);
            // The fallback replaces groups that took no part. A group that matched empty text is
            // not None and is kept as it is.
            items.append(v.is_none() ? fallback : v);
        }
        return py::tuple(items);
    }
    std::string repr() const {
        return "<tallowin.Match span=(" + std::to_string(m_.start) + ", " + std::to_string(m_.end) + ")>";
    }

  private:
    std::shared_ptr<Subject> s_;
    rx_span m_;
    std::vector<rx_span> groups_;
};

// Groups a match carries: as many as the pattern numbers, at most 16.
size_t carried_groups(const rx_regex *re) {
    size_t n = rx_regex_group_count(re);
    return n < 16 ? n : 16;
}

// Owns the library iterator and shares the regex and the subject, whose bytes the library iterator
// was given by pointer. Spans wait in a batch that next() hands out one at a time.
class MatchIterator {
  public:
    MatchIterator(std::shared_ptr<rx_regex> re, std::shared_ptr<Subject> s) : re_(std::move(re)), s_(std::move(s)) {
        rx_error err;
        it_ = rx_iter_new(re_.get(), s_->bytes.data(), s_->bytes.size(), nullptr, &err);
        if (it_ == nullptr) raise(err);
    }
    // The body runs before the members are destroyed, so the library iterator is freed while its
    // regex and subject still exist.
    ~MatchIterator() { rx_iter_free(it_); }
    // A copy would hold the same raw it_ and free it twice.
    MatchIterator(const MatchIterator &) = delete;
    MatchIterator &operator=(const MatchIterator &) = delete;

    // The next match, or null at the end. Matches are fetched in batches
    // of up to kBatch with the GIL released once per batch: bounded
    // memory, and the interpreter is not handed back and forth per match.
    std::unique_ptr<Match> next() {
        // Both counters start at 0, so the first call fetches and creating the iterator matches
        // nothing. With 300 matches, the first fetch brings 256, the second 44 and sets ended_.
        if (at_ == got_ && !ended_) fetch();
        if (at_ == got_) {
            // Matches found before a failure are handed out first. The error is then raised once,
            // and later calls report the end, because ended_ stays set.
            if (failed_) {
                failed_ = false;
                raise(err_);
            }
            return nullptr;
        }
        const size_t k = at_++;
        // Groups lie flat, width_ spans per match: with a width of 2, match 3 owns entries 6 and
        // 7.
        auto first = groups_.begin() + std::ptrdiff_t(k * width_);
        return std::make_unique<Match>(s_, spans_[k], std::vector<rx_span>(first, first + std::ptrdiff_t(width_)));
    }

  private:
    static constexpr size_t kBatch = 256;

    // Refills the batch from the start, overwriting the old spans, so it may run only once they
    // have all been handed out. Match objects made earlier hold their own copies.
    void fetch() {
        width_ = carried_groups(re_.get());
        spans_.resize(kBatch);
        groups_.resize(kBatch * width_);
        at_ = got_ = 0;
        // No Python object may be touched from here to the end of the function. A failure is
        // therefore just recorded in err_ and failed_, for next() to raise with the GIL held
        // again.
        py::gil_scoped_release unlocked;
        t_gil_held_while_matching = PyGILState_Check();
        while (got_ < kBatch) {
            const int rc = rx_iter_next(it_, &spans_[got_], groups_.data() + got_ * width_, width_, &err_);
            if (rc <= 0) {
                // Zero means no more matches and a negative value a failure. Either one stops
                // further fetching.
                ended_ = true;
                failed_ = rc < 0;
                break;
            }
            ++got_;
        }
    }

    std::vector<rx_span> spans_, groups_;
    size_t width_ = 0, at_ = 0, got_ = 0;
    bool ended_ = false, failed_ = false;
    rx_error err_{};

  private:
    std::shared_ptr<rx_regex> re_;
    std::shared_ptr<Subject> s_;
    rx_iter *it_ = nullptr;
};

// The "result" string of {"result":"...","count":N}, unquoted.
std::string unquote_result(const char *doc, size_t n) {
    static const char kHead[] = "{\"result\":\"";
    std::string out;
    // sizeof counts the closing NUL, so this is 11, the index of the first byte after the opening
    // quote.
    size_t i = sizeof kHead - 1;
    // Stops at the first bare quote, which leaves the count unread. An escaped quote is consumed
    // inside the loop and does not end it.
    for (; i < n && doc[i] != '"'; ++i) {
        if (doc[i] != '\\') {
            out += doc[i];
            continue;
        }
        char c = doc[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': out += char(std::stoi(std::string(doc + i + 1, 4), nullptr, 16)); i += 4; break;
        default: out += c; break;  // '"' and '\'
        }
    }
    return out;
}

class Pattern {
  public:
    Pattern(const py::object &pattern, const std::string &matcher, int flags) {
        // Other flag bits are dropped silently. The matcher is picked by its name below.
        unsigned options = unsigned(flags) & (RX_FLAG_ICASE | RX_FLAG_MULTILINE | RX_FLAG_DOTALL);
        if (matcher == "backtracking") options |= RX_COMPILE_BACKTRACKING;
        else if (matcher != "engine") throw py::value_error("matcher must be \"engine\" or \"backtracking\"");
        auto s = subject_of(pattern);
        is_str_ = s->is_str;
        // The caller's own object is kept for the pattern property, not the encoded bytes.
        source_ = pattern;
        rx_error err;
        rx_regex *re;
        {
            py::gil_scoped_release unlocked;
            re = rx_compile(s->bytes.data(), s->bytes.size(), options, &err);
        }
        // Checked after the block closes, because raise() needs the GIL back.
        if (re == nullptr) raise(err);
        re_.reset(re, RegexFree{});
    }
    // A str pattern searches str, a bytes pattern bytes, as in re.
    std::shared_ptr<Subject> subject(const py::object &text) const {
        auto s = subject_of(text);
        if (s->is_str != is_str_)
            throw py::type_error(is_str_ ? "cannot use a string pattern on a bytes-like object"
                                         : "cannot use a bytes pattern on a string-like object");
        return s;
    }
    std::unique_ptr<MatchIterator> finditer(const py::object &text) const {
        return std::make_unique<MatchIterator>(re_, subject(text));
    }
    py::object search(const py::object &text) const {
        // The iterator is local, but the match returned keeps its own share of the subject.
        MatchIterator it(re_, subject(text));
        std::unique_ptr<Match> m = it.next();
        return m ? py::cast(std::move(m)) : py::none();
    }
    // The match that starts at 0 must reach the end: on the system engine
    // (leftmost-longest) exactly re.fullmatch; on the backtracking matcher
    // its first match at 0 only.
    py::object fullmatch(const py::object &text) const {
        auto s = subject(text);
        MatchIterator it(re_, s);
        std::unique_ptr<Match> m = it.next();
        if (!m) return py::none();
        rx_span sp = m->at(0);
        // Sizes are compared in bytes: a match of "é" ends at 2. For the text "ab", a first match
        // spanning 0 to 1 gives None.
        if (sp.start != 0 || sp.end != s->bytes.size()) return py::none();
        return py::cast(std::move(m));
    }
    py::object sub(const py::object &templ, const py::object &text) const {
        auto t = subject(templ);
        auto s = subject(text);
        // The template is passed as a C string without a length, so an embedded NUL would cut it
        // short.
        if (t->bytes.find('\0') != std::string::npos) throw py::value_error("template holds a NUL");
        char *doc = nullptr;
        size_t n = 0;
        rx_error err;
        int rc;
        {
            py::gil_scoped_release unlocked;
            t_gil_held_while_matching = PyGILState_Check();
            rc = rx_regex_substitute(re_.get(), s->bytes.data(), s->bytes.size(), t->bytes.c_str(), nullptr, &doc, &n,
                                     &err);
        }
        if (rc != 0) raise(err);
        std::string result = unquote_result(doc, n);
        // The library allocated doc, so it goes back through the library's own free, after its
        // content has been copied into result.
        rx_buf_free(doc);
        return as_text(*s, result.data(), result.size());
    }
    // The pattern's full count, while a match carries at most 16: with 20 groups this says 20, yet
    // group(17) raises IndexError.
    size_t groups() const { return rx_regex_group_count(re_.get()); }
    int flags() const { return rx_regex_flags(re_.get()); }
    std::string matcher() const {
        return rx_regex_matcher(re_.get()) == RX_COMPILE_BACKTRACKING ? "backtracking" : "engine";
    }
    py::object pattern() const { return source_; }

  private:
    std::shared_ptr<rx_regex> re_;
    py::object source_;
    bool is_str_ = true;
};

}  // namespace

PYBIND11_MODULE(tallowin, m) {
    m.doc() = "Compiled regular expressions of tallowin_regex (byte offsets; str is matched as UTF-8).";
    g_error = py::reinterpret_borrow<py::object>(
        PyErr_NewException("tallowin.error", PyExc_Exception, nullptr));
    m.attr("error") = g_error;
    m.attr("IGNORECASE") = RX_FLAG_ICASE;
    m.attr("I") = RX_FLAG_ICASE;
    m.attr("MULTILINE") = RX_FLAG_MULTILINE;
    m.attr("M") = RX_FLAG_MULTILINE;
    m.attr("DOTALL") = RX_FLAG_DOTALL;
    m.attr("S") = RX_FLAG_DOTALL;

    py::class_<Match>(m, "Match")
        .def("span", &Match::span, py::arg("group") = 0)
        .def("start", [](const Match &x, size_t g) { return x.bound(g, true); }, py::arg("group") = 0)
        .def("end", [](const Match &x, size_t g) { return x.bound(g, false); }, py::arg("group") = 0)
        .def("group", &Match::group, py::arg("group") = 0)
        .def("groups", &Match::groups, py::arg("default") = py::none())
        .def("__repr__", &Match::repr);
    py::class_<MatchIterator>(m, "MatchIterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](MatchIterator &it) {
            std::unique_ptr<Match> x = it.next();
            // Python's iterator protocol needs StopIteration here, as a returned None would look
            // like an item.
            if (!x) throw py::stop_iteration();
            return x;
        });
    py::class_<Pattern>(m, "Pattern")
        .def("finditer", &Pattern::finditer, py::arg("text"))
        .def("search", &Pattern::search, py::arg("text"))
        .def("fullmatch", &Pattern::fullmatch, py::arg("text"))
        .def("sub", &Pattern::sub, py::arg("template"), py::arg("text"))
        .def_property_readonly("groups", &Pattern::groups)
        .def_property_readonly("flags", &Pattern::flags)
        .def_property_readonly("matcher", &Pattern::matcher)
        .def_property_readonly("pattern", &Pattern::pattern);
    // Pattern is bound without a constructor, so Python code obtains one through this function.
    m.def(
        "compile",
        [](const py::object &pattern, const std::string &matcher, int flags) {
            return std::make_unique<Pattern>(pattern, matcher, flags);
        },
        py::arg("pattern"), py::arg("matcher") = "engine", py::arg("flags") = 0);
    m.def("_gil_held_while_matching", [] { return t_gil_held_while_matching; },
          "Whether this thread held the GIL inside its last search (1, 0; -1 before any).");
}
