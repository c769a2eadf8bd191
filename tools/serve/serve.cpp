// tallowin-serve: the regular-expression workbench in a browser.
//
// A local HTTP server: it hands out the page compiled into it (web_assets)
// and answers the page's queries through a small JSON API, each query in a
// worker child that it can kill (tools/worker.h). It handles text pasted
// from anywhere and listens on a port any local program, or any web page
// the user visits, can reach; hence the guards at the door: the Host header
// must name this server (a page served from a rebound DNS name cannot talk
// to it), a POST from another origin is refused, and the page itself runs
// under a Content-Security-Policy that allows no inline script.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <set>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "connections.h"
#include "jobs.h"
#include "web_assets.h"

extern "C" {
#include "cli_util.h"
#include "tallowin_regex.h"
}

extern char **environ;

namespace {

// The longest text the library takes (10 MiB) as JSON can spell it at
// worst, every byte a six-byte \u00XX escape, and room for the pattern,
// the replacement and the JSON around them. The body is counted as it
// arrives, so a larger one is refused before it is read, chunked or not.
constexpr size_t kMaxBody = 6 * size_t(RX_MAX_TEXT_BYTES) + (4u << 20);
// How long a query waits for a free worker slot before it gets 503.
constexpr auto kSlotWait = std::chrono::seconds(2);
// Queries whose inputs (text, pattern, replacement) fit in this many bytes
// are light: they finish in milliseconds, and have slots of their own so
// that they never wait behind heavy ones.
constexpr size_t kLightBytes = 64u << 10;
// Queries that may wait for a slot of their lane at once; the next one is
// refused at once rather than holding a connection's thread.
constexpr int kMaxWaiting = 16;
// How often the clients of running queries are looked at.
constexpr auto kClientCheck = std::chrono::milliseconds(50);

struct options {
    std::string host = "127.0.0.1";
    int port = 8080;
    bool open = false;
    double timeout_s = 2;
    size_t max_memory = size_t(1) << 30;
    int max_queries = 0;  // 0: from the number of cores
};

[[noreturn]] void usage_error(const std::string &msg) {
    std::fprintf(stderr, "tallowin-serve: %s\nTry 'tallowin-serve --help'.\n", msg.c_str());
    std::exit(2);
}

void print_help() {
    std::puts(
        "Usage: tallowin-serve [--host ADDRESS] [--port N] [--open] [--timeout S]\n"
        "                      [--max-memory BYTES|NK|NM|NG] [--max-queries N]\n"
        "Serves the regular-expression workbench on http://ADDRESS:N/ and prints that address.\n"
        "\n"
        "  --host ADDRESS      address to listen on (default 127.0.0.1)\n"
        "  --port N            port (default 8080; 0: any free port)\n"
        "  --open              open the page in the desktop's browser (xdg-open)\n"
        "  --timeout S         stop a query after S seconds (default 2, 0: no limit)\n"
        "  --max-memory SIZE   address-space limit of a query's process (default 1G, 0: none)\n"
        "  --max-queries N     heavy queries (inputs over 64 KiB) running at once (default: the\n"
        "                      number of cores, at most 8); light ones have N/2 more slots, at least 2\n"
        "\n"
        "Ctrl-C (SIGINT) or SIGTERM stops the server and every query it runs.");
}

size_t parse_size(const std::string &s) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (errno || end == s.c_str() || s[0] == '-') usage_error("bad size '" + s + "'");
    unsigned shift = 0;
    std::string unit = end;
    if (unit == "K" || unit == "k") shift = 10;
    else if (unit == "M" || unit == "m") shift = 20;
    else if (unit == "G" || unit == "g") shift = 30;
    else if (!unit.empty()) usage_error("bad size '" + s + "' (a number of bytes, or with K, M or G)");
    if (shift && v > (~0ull >> shift)) usage_error("size '" + s + "' is too large");
    return size_t(v << shift);
}

options parse_args(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc) usage_error(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            print_help();
            std::exit(0);
        } else if (a == "--version") {
            std::puts("tallowin-serve " TALLOWIN_VERSION);
            std::exit(0);
        } else if (a == "--host") {
            o.host = value("--host");
        } else if (a == "--port") {
            std::string v = value("--port");
            char *end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            if (*end || v.empty() || p < 0 || p > 65535) usage_error("bad port '" + v + "'");
            o.port = int(p);
        } else if (a == "--open") {
            o.open = true;
        } else if (a == "--timeout") {
            std::string v = value("--timeout");
            char *end = nullptr;
            double t = std::strtod(v.c_str(), &end);
            if (*end || v.empty() || !(t >= 0) || t > 86400) usage_error("bad timeout '" + v + "'");
            o.timeout_s = t;
        } else if (a == "--max-memory") {
            o.max_memory = parse_size(value("--max-memory"));
        } else if (a == "--max-queries") {
            std::string v = value("--max-queries");
            char *end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (*end || v.empty() || n < 1 || n > 256) usage_error("bad query count '" + v + "'");
            o.max_queries = int(n);
        } else {
            usage_error("unknown argument '" + a + "'");
        }
    }
    if (o.max_queries == 0) {
        unsigned cores = std::thread::hardware_concurrency();
        o.max_queries = int(std::clamp(cores, 2u, 8u));
    }
    return o;
}

std::string format_seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

std::string format_bytes(size_t n) {
    if (n && n % (size_t(1) << 30) == 0) return std::to_string(n >> 30) + " GiB";
    if (n && n % (size_t(1) << 20) == 0) return std::to_string(n >> 20) + " MiB";
    return std::to_string(n) + " bytes";
}

// The library escapes strings its own way and passes other bytes through;
// our messages quote the same way so that one reader handles both.
std::string quote(const std::string &s) {
    strbuf b = {};
    json_quote(&b, s.data(), s.size());
    std::string out(sb_text(&b), b.len);
    sb_free(&b);
    return out;
}

void send_error(httplib::Response &res, int status, const std::string &kind, const std::string &msg) {
    res.status = status;
    res.set_content("{\"error\":" + quote(msg) + ",\"kind\":" + quote(kind) + "}",
                    "application/json");
}

// ---- Queries in flight ----------------------------------------------------------

// One running query: its cancel pipe (a byte written there ends the worker;
// see jobs.cpp), whether we asked for that, and its client's socket.
struct flight {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> client_gone{false};
    int cancel_read = -1;
    int cancel_write = -1;
    int client = -1;
    void cancel() {
        if (!cancelled.exchange(true)) {
            ssize_t w = write(cancel_write, "x", 1);
            (void)w;  // a full pipe already holds a byte: the child ends anyway
        }
    }
    ~flight() {
        if (cancel_read >= 0) close(cancel_read);
        if (cancel_write >= 0) close(cancel_write);
    }
};

// Light queries take a light slot, or a heavy one when that lane is full;
// heavy ones only heavy slots.
enum class lane { light, heavy };

struct slots {
    int free;
    int waiting = 0;
};

enum class admission { admitted, busy, cancelled };

class flights {
public:
    flights(int heavy, int light) : heavy_{heavy}, light_{light} {
        watcher_ = std::thread([this] { watch_clients(); });
    }

    ~flights() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            closing_ = true;
        }
        cv_.notify_all();
        watcher_.join();
    }

    // Registers a query; a page's earlier query on the same channel is
    // cancelled, since its answer would only be thrown away.
    std::shared_ptr<flight> start(const std::string &page, int client) {
        auto f = std::make_shared<flight>();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
        f->cancel_read = fds[0];
        f->cancel_write = fds[1];
        f->client = client;
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) f->cancel();
        if (!page.empty()) {
            auto it = by_page_.find(page);
            if (it != by_page_.end()) it->second->cancel();
            by_page_[page] = f;
        }
        all_.insert(f);
        cv_.notify_all();  // a cancelled query waiting for a slot gives up now
        return f;
    }

    void finish(const std::string &page, const std::shared_ptr<flight> &f) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = by_page_.find(page);
        if (it != by_page_.end() && it->second == f) by_page_.erase(it);
        all_.erase(f);
    }

    // Waits a little for a worker slot of the query's lane; *taken says
    // which lane's slot it holds, to be given back with release.
    admission acquire(const flight &f, lane wanted, slots **taken) {
        std::unique_lock<std::mutex> lock(mu_);
        auto pick = [&]() -> slots * {
            if (wanted == lane::light && light_.free > 0) return &light_;
            return heavy_.free > 0 ? &heavy_ : nullptr;
        };
        slots &own = wanted == lane::light ? light_ : heavy_;
        if (!pick() && own.waiting >= kMaxWaiting) return admission::busy;
        ++own.waiting;
        bool got = cv_.wait_for(lock, kSlotWait, [&] { return pick() || f.cancelled; });
        --own.waiting;
        if (f.cancelled) return admission::cancelled;
        if (!got) return admission::busy;
        *taken = pick();
        --(*taken)->free;
        return admission::admitted;
    }

    void release(slots *taken) {
        std::lock_guard<std::mutex> lock(mu_);
        ++taken->free;
        cv_.notify_all();
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mu_);
        return stopping_;
    }

    void stop_all() {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        for (auto &f : all_) f->cancel();
        cv_.notify_all();
    }

private:
    // A client that hangs up gets no answer: its query is ended at once
    // instead of running on to its limit. The socket stays open until the
    // request's handler returns, after its flight is finished.
    void watch_clients() {
        std::unique_lock<std::mutex> lock(mu_);
        while (!closing_) {
            cv_.wait_for(lock, kClientCheck);
            for (auto &f : all_) {
                if (f->client < 0 || f->cancelled) continue;
                struct pollfd p = {f->client, POLLRDHUP, 0};
                if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                    f->client_gone = true;
                    f->cancel();
                    cv_.notify_all();
                }
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    slots heavy_, light_;
    bool stopping_ = false;
    bool closing_ = false;
    std::map<std::string, std::shared_ptr<flight>> by_page_;
    std::set<std::shared_ptr<flight>> all_;
    std::thread watcher_;
};

// ---- Requests ---------------------------------------------------------------------

struct bad_request {
    std::string msg;
    bool too_long = false;  // the text passes the library's limit (413, not 400)
};

const nlohmann::json &member(const nlohmann::json &body, const char *name) {
    auto it = body.find(name);
    if (it == body.end()) throw bad_request{std::string("missing \"") + name + "\""};
    return *it;
}

std::string string_member(const nlohmann::json &body, const char *name, bool nul_ok) {
    const auto &v = member(body, name);
    if (!v.is_string()) throw bad_request{std::string("\"") + name + "\" must be a string"};
    std::string s = v.get<std::string>();
    // The library takes the pattern and the replacement as C strings: a NUL
    // would silently end them early.
    if (!nul_ok && s.find('\0') != std::string::npos)
        throw bad_request{std::string("\"") + name + "\" holds a NUL byte"};
    return s;
}

class server {
public:
    explicit server(const options &o)
        : http(connection_limits{}), opt_(o), flights_(o.max_queries, std::max(2, o.max_queries / 2)) {}

    guarded_server http;

    void setup(int port) {
        allowed_hosts_.clear();
        std::string p = ":" + std::to_string(port);
        bool v6 = opt_.host.find(':') != std::string::npos;
        allowed_hosts_.insert((v6 ? "[" + opt_.host + "]" : opt_.host) + p);
        const bool wildcard = opt_.host == "0.0.0.0" || opt_.host == "::";
        if (wildcard || opt_.host == "127.0.0.1" || opt_.host == "::1") allowed_hosts_.insert("localhost" + p);
        // On every interface: the addresses this machine has, and no other
        // (a name could be rebound, and so could a literal that is not ours).
        if (wildcard) {
            for (const std::string &a : local_addresses(opt_.host == "::"))
                allowed_hosts_.insert((a.find(':') != std::string::npos ? "[" + a + "]" : a) + p);
        }
    }

    static std::vector<std::string> local_addresses(bool with_v6) {
        std::vector<std::string> out;
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0) return out;
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr) continue;
            char buf[INET6_ADDRSTRLEN] = "";
            if (i->ifa_addr->sa_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, buf, sizeof buf);
            else if (with_v6 && i->ifa_addr->sa_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
            if (*buf) out.emplace_back(buf);
        }
        freeifaddrs(list);
        return out;
    }

    void stop_queries() { flights_.stop_all(); }

    void routes() {
        http.set_payload_max_length(kMaxBody);
        // An answer is computed for one query and sent once over a local
        // connection: compressing it would only cost time that neither the
        // time limit nor the query slots cover. The page's own files are
        // small and may be compressed.
        http.setup_request = [](httplib::Request &req) {
            if (req.path.compare(0, 5, "/api/") == 0) req.headers.erase("Accept-Encoding");
        };
        http.set_default_headers({
            {"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
             "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
            {"Cross-Origin-Resource-Policy", "same-origin"},
            {"Cross-Origin-Opener-Policy", "same-origin"},
            {"Cache-Control", "no-store"},
        });
        http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            return guard(req, res);
        });
        http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
            if (!res.body.empty()) return;
            switch (res.status) {
            case 404: send_error(res, 404, "not_found", "no such page"); break;
            case 413:
                guarded_server::close_after_answer();
                send_error(res, 413, "too_large",
                           "request too large: the limit is " + format_bytes(kMaxBody));
                break;
            case 400: guarded_server::close_after_answer(); send_error(res, 400, "bad_request", "malformed request"); break;
            default: send_error(res, res.status, "http", "request refused by the server"); break;
            }
        });
        for (const web_asset *a = web_assets; a->path; ++a) {
            std::string path = a->path;
            asset_paths_.insert(path);
            http.Get(path == "/" ? "/" : escape_route(path),
                     [a](const httplib::Request &, httplib::Response &res) {
                         res.set_content(reinterpret_cast<const char *>(a->data), a->size,
                                         a->content_type);
                     });
        }
        api("/api/test", job_kind::test);
        api("/api/replace", job_kind::replace);
        api("/api/validate", job_kind::validate);
        api("/api/check", job_kind::check);
        api("/api/explain", job_kind::explain);
        api("/api/generate", job_kind::generate);
        api("/api/find", job_kind::find);
    }

private:
    options opt_;
    flights flights_;
    std::set<std::string> allowed_hosts_;
    std::set<std::string> asset_paths_, api_paths_;

    static std::string escape_route(const std::string &path) {
        std::string out;
        for (char c : path) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '-' && c != '_')
                out += '\\';
            out += c;
        }
        return out;
    }

    bool host_allowed(const std::string &host) const { return allowed_hosts_.count(host) != 0; }

    httplib::Server::HandlerResponse guard(const httplib::Request &req, httplib::Response &res) {
        using R = httplib::Server::HandlerResponse;
        // Whatever is refused here leaves its body unread: the connection
        // closes after the answer.
        auto refuse = [&](int status, const char *kind, const std::string &msg) {
            guarded_server::close_after_answer();
            send_error(res, status, kind, msg);
            return R::Handled;
        };
        // Two Host headers name two servers; which one a proxy or a cache
        // believes is anybody's guess.
        if (req.get_header_value_count("Host") > 1)
            return refuse(400, "bad_request", "more than one Host header");
        const std::string host = req.get_header_value("Host");
        if (!host_allowed(host)) {
            res.set_header("Connection", "close");
            send_error(res, 403, "host", "this server answers only requests for its own address");
            return R::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            // Browsers send Origin with every POST; one from another page
            // is a cross-site request, whatever it carries.
            if ((req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) ||
                req.get_header_value("Sec-Fetch-Site") == "cross-site") {
                res.set_header("Connection", "close");
                send_error(res, 403, "origin", "cross-origin requests are refused");
                return R::Handled;
            }
        }
        const bool is_api = api_paths_.count(req.path) != 0;
        const bool is_asset = asset_paths_.count(req.path) != 0;
        if (is_api && req.method != "POST") {
            res.set_header("Allow", "POST");
            return refuse(405, "method", req.method + " is not allowed here: the API takes POST");
        }
        if (is_asset && req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            return refuse(405, "method", req.method + " is not allowed here: pages take GET");
        }
        if (!is_api && !is_asset) return refuse(404, "not_found", "no such page");
        if (is_api && req.has_header("Content-Length") &&
            req.get_header_value<uint64_t>("Content-Length") > kMaxBody)
            return refuse(413, "too_large", "request too large: the limit is " + format_bytes(kMaxBody));
        return R::Unhandled;
    }

    void api(const char *path, job_kind kind) {
        api_paths_.insert(path);
        http.Post(path, [this, kind](const httplib::Request &req, httplib::Response &res,
                                     const httplib::ContentReader &reader) {
            std::string body;
            if (read_body(req, res, reader, body)) handle(kind, req, body, res);
        });
    }

    // The body, counted as it arrives: one past the limit ends the reading
    // there, however it is sent (with a length, chunked or compressed).
    static bool read_body(const httplib::Request &req, httplib::Response &res,
                          const httplib::ContentReader &reader, std::string &body) {
        // Only JSON: a form or a text/plain POST, the kinds another site can
        // send without asking, never reaches a query.
        const std::string type = req.get_header_value("Content-Type");
        if (type.compare(0, 16, "application/json") != 0) {
            guarded_server::close_after_answer();
            send_error(res, 400, "bad_request", "the body must be JSON (Content-Type: application/json)");
            return false;
        }
        bool too_large = false;
        bool read = reader([&](const char *data, size_t len) {
            if (len > kMaxBody - body.size()) {
                too_large = true;
                return false;
            }
            body.append(data, len);
            return true;
        });
        if (read) return true;
        guarded_server::close_after_answer();
        if (too_large)
            send_error(res, 413, "too_large", "request too large: the limit is " + format_bytes(kMaxBody));
        else
            send_error(res, 400, "bad_request", "the body could not be read");
        return false;
    }

    job read_job(job_kind kind, const std::string &text) {
        nlohmann::json body;
        try {
            body = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception &e) {
            throw bad_request{std::string("malformed JSON: ") + e.what()};
        }
        if (!body.is_object()) throw bad_request{"the body must be a JSON object"};
        job j;
        j.kind = kind;
        j.max_memory = opt_.max_memory;
        if (kind == job_kind::generate) {
            const auto &ex = member(body, "examples");
            if (!ex.is_array()) throw bad_request{"\"examples\" must be an array of strings"};
            for (const auto &e : ex) {
                if (!e.is_string()) throw bad_request{"\"examples\" must be an array of strings"};
                // The library takes each example as a C string: a NUL would
                // cut it short without a word.
                if (e.get_ref<const std::string &>().find('\0') != std::string::npos)
                    throw bad_request{"an example holds a NUL byte"};
            }
            j.examples_json = ex.dump();
            return j;
        }
        j.pattern = string_member(body, "pattern", false);
        if (kind == job_kind::validate) {
            auto d = body.find("detail");
            if (d != body.end() && d->is_boolean() && d->get<bool>()) j.kind = job_kind::validate_detail;
            return j;
        }
        if (kind == job_kind::check) {
            // "dialect": true adds the pattern as the library reads it
            // (flags, the system engine's text) beside the check.
            auto d = body.find("dialect");
            if (d != body.end()) {
                if (!d->is_boolean()) throw bad_request{"\"dialect\" must be true or false"};
                if (d->get<bool>()) j.kind = job_kind::check_dialect;
            }
            return j;
        }
        if (kind == job_kind::explain) return j;
        j.text = string_member(body, "text", true);
        // The library's own refusal, before a worker is started for it.
        if (j.text.size() > RX_MAX_TEXT_BYTES)
            throw bad_request{"text exceeds " + std::to_string(RX_MAX_TEXT_BYTES) + " bytes", true};
        if (kind == job_kind::replace) {
            j.replacement = string_member(body, "replacement", false);
            // Without "literal" the replacement is taken as it is, as it was
            // before templates existed; "literal": false reads $1, ${1}, $&, $$.
            auto lit = body.find("literal");
            if (lit != body.end()) {
                if (!lit->is_boolean()) throw bad_request{"\"literal\" must be true or false"};
                if (!lit->get<bool>()) j.kind = job_kind::substitute;
            }
        }
        auto lim = body.find("limit");
        if (lim != body.end()) {
            if (!lim->is_number_unsigned() || lim->get<uint64_t>() == 0)
                throw bad_request{"\"limit\" must be a positive integer"};
            j.limit = size_t(std::min<uint64_t>(lim->get<uint64_t>(), SIZE_MAX));
        }
        // A window of the matches: those from the first that ends past the
        // byte offset `from` (the page asks for what it shows).
        auto from = body.find("from");
        if (from != body.end() && (kind == job_kind::test || kind == job_kind::find)) {
            if (!from->is_number_unsigned()) throw bad_request{"\"from\" must be a byte offset"};
            j.window = true;
            j.from = size_t(std::min<uint64_t>(from->get<uint64_t>(), SIZE_MAX));
        }
        return j;
    }

    void handle(job_kind kind, const httplib::Request &req, const std::string &body, httplib::Response &res) {
        job j;
        try {
            j = read_job(kind, body);
        } catch (const bad_request &e) {
            send_error(res, e.too_long ? 413 : 400, e.too_long ? "too_long" : "bad_request", e.msg);
            return;
        }
        // Each page names itself (and the kind of query) so that its next
        // keystroke's query replaces the one still running.
        std::string page = req.get_header_value("X-Page-Id").substr(0, 128);
        auto f = flights_.start(page, guarded_server::current_client());
        if (!f) {
            send_error(res, 503, "busy", "cannot start a query: " + std::string(std::strerror(errno)));
            return;
        }
        const size_t inputs = j.text.size() + j.pattern.size() + j.replacement.size() + j.examples_json.size();
        slots *taken = nullptr;
        admission adm = flights_.acquire(*f, inputs <= kLightBytes ? lane::light : lane::heavy, &taken);
        if (adm != admission::admitted) {
            flights_.finish(page, f);
            if (flights_.stopping())
                send_error(res, 503, "stopping", "the server is stopping");
            else if (adm == admission::cancelled)
                send_error(res, 409, "superseded", "superseded by a newer query");
            else
                send_error(res, 503, "busy",
                           "busy: " + std::to_string(opt_.max_queries) +
                               (opt_.max_queries == 1 ? " query is" : " queries are") + " running");
            return;
        }
        j.cancel_fd = f->cancel_read;
        const auto began = std::chrono::steady_clock::now();
        job_result r = run_job(j, opt_.timeout_s, f->cancelled);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
        flights_.release(taken);
        flights_.finish(page, f);
        // How long the query took here, for the page's status line.
        char timing[48];
        std::snprintf(timing, sizeof timing, "query;dur=%.1f", took.count());
        res.set_header("Server-Timing", timing);
        switch (r.outcome) {
        case job_outcome::document:
            res.status = 200;
            // Moved, not copied: a document can be hundreds of megabytes.
            res.body = std::move(r.body);
            res.set_header("Content-Type", "application/json");
            break;
        case job_outcome::refused:
            if (r.body.find("out of memory") != std::string::npos && opt_.max_memory)
                send_error(res, 422, "memory",
                           r.body + " (a query may use " + format_bytes(opt_.max_memory) + ")");
            else
                send_error(res, 422, "refused", r.body);
            break;
        case job_outcome::timed_out:
            send_error(res, 504, "timeout", "stopped after " + format_seconds(opt_.timeout_s) + " s");
            break;
        case job_outcome::cancelled:
            if (flights_.stopping())
                send_error(res, 503, "stopping", "the server is stopping");
            else
                send_error(res, 409, "superseded", "superseded by a newer query");
            break;
        case job_outcome::failed:
            send_error(res, 500, "failed", r.body);
            break;
        }
    }
};

void open_in_browser(const std::string &url) {
    pid_t pid;
    const char *argv[] = {"xdg-open", url.c_str(), nullptr};
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        std::fprintf(stderr, "tallowin-serve: cannot run xdg-open; open %s yourself\n", url.c_str());
    // Not waited for here: the signal thread's SIGCHLD default reaps nothing,
    // but xdg-open exits at once and the server's exit reaps the zombie.
}

}  // namespace

int main(int argc, char **argv) {
    options opt = parse_args(argc, argv);

    // A worker starts as a copy of the server, and its memory limit covers
    // that copy's address space too: keep the server's reservations small.
    // One malloc arena instead of one per thread (64 MiB of address space
    // each), and 1 MiB thread stacks instead of 8.
    mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, size_t(1) << 20);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }

    // SIGINT and SIGTERM go to one thread that stops everything in order;
    // blocked everywhere else (the workers unblock them for themselves).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    server srv(opt);
    srv.routes();
    int port = opt.port;
    if (port == 0) {
        port = srv.http.bind_to_any_port(opt.host);
        if (port < 0) port = 0;
    } else if (!srv.http.bind_to_port(opt.host, port)) {
        port = 0;
    }
    if (port == 0) {
        std::fprintf(stderr, "tallowin-serve: cannot listen on %s port %d\n", opt.host.c_str(), opt.port);
        return 1;
    }
    srv.setup(port);
    // Listening on every interface, the page is still opened on this
    // machine's own address.
    std::string shown = opt.host == "0.0.0.0" ? "127.0.0.1" : opt.host == "::" ? "::1" : opt.host;
    bool v6 = shown.find(':') != std::string::npos;
    std::string url = "http://" + (v6 ? "[" + shown + "]" : shown) + ":" + std::to_string(port) + "/";
    if (shown != opt.host || (opt.host != "127.0.0.1" && opt.host != "::1" && opt.host.rfind("127.", 0) != 0))
        std::fprintf(stderr,
                     "tallowin-serve: warning: listening on %s, so other machines can reach the workbench "
                     "and run queries on this one\n", opt.host.c_str());
    std::printf("tallowin-serve: the workbench is at %s\n", url.c_str());
    std::string limit = opt.timeout_s > 0 ? "queries stop after " + format_seconds(opt.timeout_s) + " s"
                                          : "queries have no time limit";
    std::printf("(%s and may use %s each; Ctrl-C ends the server)\n", limit.c_str(),
                opt.max_memory ? format_bytes(opt.max_memory).c_str() : "any memory");
    std::fflush(stdout);
    if (opt.open) open_in_browser(url);

    std::atomic<bool> done{false};
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (done) return;
        srv.stop_queries();
        srv.http.stop();
    });
    bool ok = srv.http.listen_after_bind();
    done = true;
    srv.stop_queries();
    pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the stopper if no signal came
    stopper.join();
    std::printf("tallowin-serve: stopped\n");
    return ok ? 0 : 1;
}
