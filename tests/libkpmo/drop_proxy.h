// A loopback TCP proxy for tests: every connection made to its port is
// forwarded to a target port on 127.0.0.1, and the newest connection can be
// cut once a chosen number of bytes has passed in one direction, or held so
// that nothing more passes in one direction. Threads only, no process.
//
//   DropProxy p(server_port);
//   ASSERT_TRUE(p.start());
//   p.arm(DropProxy::to_server, 100, DropProxy::reset); // before a call
//   ...call through p.port()...
//   bool fired = !p.disarm();                           // after it
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libpal/basic/pl_types.h"

namespace kp_test
{

class DropProxy
{
  public:
    enum dir_t { to_server = 0, to_client = 1 };
    // How a cut closes both sockets: a shutdown then close (the peers read
    // the end of the stream), or a reset (SO_LINGER 0: the peers get RST).
    enum how_t { shutdown_close = 0, reset = 1 };

    explicit DropProxy(int target_port);
    ~DropProxy();
    DropProxy(const DropProxy &) = delete;
    DropProxy &operator=(const DropProxy &) = delete;

    // Listens on 127.0.0.1 (a port the system picks); false on failure.
    bool start();
    // Closes the listener and every connection and joins all threads.
    void stop();
    int port() const { return port_; }

    // One-shot cut of the newest open connection: once `after` more bytes
    // went in `dir` (0: at the first byte, forwarding none), both sockets
    // are closed. False when the newest connection is closed or being cut.
    bool arm(dir_t dir, u64 after, how_t how);
    // Cancels an armed cut; true when it was still armed (had not fired).
    bool disarm();
    // Every connection accepted from now on is cut as arm() would do it
    // (after 0: at once, before any byte); cut_new_off() ends that.
    void cut_new(dir_t dir, u64 after, how_t how);
    void cut_new_off();
    // Stops (true) or resumes (false) forwarding in `dir` on the newest
    // connection: bytes wait in the socket. False when none is open.
    bool hold(dir_t dir, bool on);
    // Connections accepted from now on start held in `dir` (on) or not.
    void hold_new(dir_t dir, bool on);

    u64 accepted() const { return accepted_.load(); }
    u64 cuts() const { return cuts_.load(); }
    // Bytes forwarded in `dir` over all connections.
    u64 forwarded(dir_t dir) const { return forwarded_[dir].load(); }
    // Waits until forwarded(dir) reaches n; false after the test's wait limit.
    bool wait_forwarded(dir_t dir, u64 n);

  private:
    struct cut_t {
        bool armed = false;
        dir_t dir = to_server;
        u64 left = 0;
        how_t how = shutdown_close;
    };
    struct link_t {
        int fd[2] = {-1, -1}; // [to_server]: read from the client; [to_client]: from the server
        int wake[2] = {-1, -1};
        bool held[2] = {false, false};
        bool open = true;
        bool doomed = false; // a cut was decided; the sockets close next
        cut_t cut;
        std::thread th;
        std::atomic<bool> ended{false}; // its thread has returned
    };

    void accept_loop();
    void link_loop(link_t *l);
    void close_link(link_t *l, how_t how); // under mu_
    static void wake(int fd);

    int target_port_;
    int port_ = 0;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable moved_;
    std::vector<std::unique_ptr<link_t>> links_;
    cut_t cut_new_;
    bool hold_new_[2] = {false, false};
    link_t *armed_ = nullptr; // the link of the last arm()
    bool stopping_ = false;
    std::atomic<u64> accepted_{0};
    std::atomic<u64> cuts_{0};
    std::atomic<u64> forwarded_[2] = {0, 0};
};

} // namespace kp_test
