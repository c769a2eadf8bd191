// The server's connections: how long a client may take to send a request,
// and which client socket the current thread is answering.
//
// cpp-httplib gives each connection a pool thread for its whole life and
// waits for every byte of a request without a bound on the total time, so
// a few dozen clients that send one byte a second would hold every thread.
// guarded_server runs each connection itself (on httplib's own request
// parser): a request must arrive within a deadline, and while the pool is
// nearly full a request that is slow to arrive loses its connection at
// once, so that slow senders cannot starve the others.
#ifndef TALLOWIN_SERVE_CONNECTIONS_H
#define TALLOWIN_SERVE_CONNECTIONS_H

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

struct connection_limits {
    std::size_t pool_threads = 64;
    // Threads kept for requests that arrive promptly: with fewer free than
    // this, a request still arriving after slow_grace is cut.
    std::size_t reserve_threads = 12;
    std::chrono::milliseconds slow_grace{1000};
    // No request may take longer than this to arrive, whatever the load.
    std::chrono::milliseconds request_deadline{10000};
    // How long an idle connection is kept for the next request.
    std::chrono::milliseconds keep_alive{2000};
    std::chrono::milliseconds write_timeout{5000};
};

class guarded_server : public httplib::Server {
public:
    explicit guarded_server(const connection_limits &limits);

    // The socket of the client whose request this thread is answering, or
    // -1 outside a request: a query watches it to end when the client goes.
    static int current_client();
    // The connection of the current request closes after its answer (its
    // body was left unread, so nothing after it can be parsed).
    static void close_after_answer();

    // Connections cut because their request came too slowly (for tests
    // and the log).
    std::size_t slow_cuts() const { return slow_cuts_.load(); }

    // Called with each request before it is routed (its headers read).
    std::function<void(httplib::Request &)> setup_request;

private:
    bool process_and_close_socket(socket_t sock) override;
    friend class deadline_stream;
    bool under_pressure() const;
    bool running() const;

    connection_limits limits_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> slow_cuts_{0};
};

#endif
