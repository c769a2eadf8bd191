#include "connections.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// How often a wait looks again at the load and the deadlines.
constexpr int kSliceMs = 100;
// How long an idle connection waits for a request while the pool is nearly full.
constexpr auto kIdleUnderPressure = std::chrono::milliseconds(200);

thread_local int t_client = -1;
thread_local bool t_close = false;

void ip_and_port(const sockaddr_storage &addr, std::string &ip, int &port) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        port = ntohs(a->sin6_port);
    }
    ip = buf;
}

int ms_left(clock_type::time_point until) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    return ms <= 0 ? 0 : int(std::min<long long>(ms, kSliceMs));
}

// A connection closed with its request's body unread: closing at once would
// reset it, and the client, still sending, would never read the answer.
// So the answer goes out first, then what still arrives is read and thrown
// away for a little while.
void drain(int sock) {
    shutdown(sock, SHUT_WR);
    const auto until = clock_type::now() + std::chrono::seconds(2);
    char buf[65536];
    size_t left = size_t(256) << 20;
    while (left > 0) {
        int wait = ms_left(until);
        if (wait == 0) return;
        struct pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0) continue;
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0) return;
        left -= std::min(left, size_t(n));
    }
}

}  // namespace

// One connection's stream, kept for all its requests (so that bytes a
// client sends ahead are not lost between them). Every wait for bytes runs
// in slices that check the request's deadlines and the pool's load.
class deadline_stream : public httplib::Stream {
public:
    deadline_stream(guarded_server &srv, int sock) : srv_(srv), sock_(sock) {}

    // A new request starts arriving (its first byte is there).
    void begin_request() { since_ = clock_type::now(); }

    // Waits for the first byte of the next request; false when the
    // connection should close instead.
    bool await_request() {
        const auto start = clock_type::now();
        const auto until = start + srv_.limits_.keep_alive;
        for (;;) {
            if (have_ > used_) return true;
            if (!srv_.running()) return false;
            // An idle connection is the first to give up its thread; a new
            // one still gets the moment its first bytes take to come.
            if (srv_.under_pressure() && clock_type::now() - start > kIdleUnderPressure) return false;
            int wait = ms_left(until);
            if (wait == 0) return false;
            int r = poll_in(wait);
            if (r != 0) return r > 0;
        }
    }

    bool is_readable() const override {
        for (;;) {
            if (have_ > used_) return true;
            if (!srv_.running() || too_slow()) return false;
            int r = poll_in(kSliceMs);
            if (r != 0) return r > 0;
        }
    }

    bool is_writable() const override {
        const auto until = clock_type::now() + srv_.limits_.write_timeout;
        for (;;) {
            struct pollfd p = {sock_, POLLOUT, 0};
            int wait = ms_left(until);
            int r = poll(&p, 1, wait);
            if (r > 0) return (p.revents & (POLLERR | POLLHUP)) == 0;
            if (r < 0 && errno != EINTR) return false;
            if (wait == 0 || !srv_.running()) return false;
        }
    }

    ssize_t read(char *ptr, size_t size) override {
        if (have_ == used_) {
            if (!is_readable()) return -1;
            ssize_t n;
            do n = recv(sock_, buf_, sizeof buf_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            have_ = size_t(n);
            used_ = 0;
        }
        size_t n = std::min(size, have_ - used_);
        std::memcpy(ptr, buf_ + used_, n);
        used_ += n;
        return ssize_t(n);
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage addr = {};
        socklen_t len = sizeof addr;
        if (getpeername(sock_, reinterpret_cast<sockaddr *>(&addr), &len) == 0) ip_and_port(addr, ip, port);
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override {
        sockaddr_storage addr = {};
        socklen_t len = sizeof addr;
        if (getsockname(sock_, reinterpret_cast<sockaddr *>(&addr), &len) == 0) ip_and_port(addr, ip, port);
    }

    socket_t socket() const override { return sock_; }

private:
    // 1: bytes (or the end), 0: none yet, -1: an error.
    int poll_in(int ms) const {
        struct pollfd p = {sock_, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r < 0) return errno == EINTR ? 0 : -1;
        return r;
    }

    bool too_slow() const {
        const auto spent = clock_type::now() - since_;
        if (spent > srv_.limits_.request_deadline) return true;
        if (spent > srv_.limits_.slow_grace && srv_.under_pressure()) {
            srv_.slow_cuts_.fetch_add(1);
            return true;
        }
        return false;
    }

    guarded_server &srv_;
    int sock_;
    clock_type::time_point since_ = clock_type::now();
    char buf_[65536];
    size_t have_ = 0, used_ = 0;
};

guarded_server::guarded_server(const connection_limits &limits) : limits_(limits) {
    const size_t threads = limits.pool_threads;
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.keep_alive).count());
}

int guarded_server::current_client() { return t_client; }

void guarded_server::close_after_answer() { t_close = true; }

bool guarded_server::under_pressure() const {
    return open_.load() + limits_.reserve_threads >= limits_.pool_threads;
}

bool guarded_server::running() const { return svr_sock_ != INVALID_SOCKET; }

bool guarded_server::process_and_close_socket(socket_t sock) {
    open_.fetch_add(1);
    t_client = sock;
    bool ok = false;
    {
        deadline_stream strm(*this, sock);
        for (size_t count = keep_alive_max_count_; count > 0; --count) {
            if (!strm.await_request()) break;
            strm.begin_request();
            t_close = false;
            bool closed = false;
            ok = process_request(strm, count == 1, closed, setup_request);
            if (!ok || closed || t_close) break;
        }
    }
    t_client = -1;
    if (t_close) drain(sock);
    t_close = false;
    shutdown(sock, SHUT_RDWR);
    close(sock);
    open_.fetch_sub(1);
    return ok;
}
