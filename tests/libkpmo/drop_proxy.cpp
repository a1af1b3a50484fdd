#include "drop_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/loopback.h"
#include "support/wait.h"

namespace kp_test
{

namespace
{

bool send_all(int fd, const u8 *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

DropProxy::DropProxy(int target_port) : target_port_(target_port) {}

DropProxy::~DropProxy()
{
    stop();
}

void DropProxy::wake(int fd)
{
    const u8 b = 1;
    // A full pipe already wakes its reader.
    (void)!write(fd, &b, 1);
}

bool DropProxy::start()
{
    if (pipe2(stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    listen_fd_ = loopback_listen(0, &port_, 64);
    if (listen_fd_ < 0)
        return false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void DropProxy::stop()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_ || !acceptor_.joinable())
            return;
        stopping_ = true;
        for (auto &l : links_)
            if (l->open) {
                shutdown(l->fd[0], SHUT_RDWR);
                shutdown(l->fd[1], SHUT_RDWR);
                wake(l->wake[1]);
            }
    }
    wake(stop_pipe_[1]);
    acceptor_.join();
    // The acceptor adds no link any more.
    for (auto &l : links_)
        if (l->th.joinable())
            l->th.join();
    links_.clear();
    close_fd(listen_fd_);
    close_fd(stop_pipe_[0]);
    close_fd(stop_pipe_[1]);
}

void DropProxy::accept_loop()
{
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents != 0)
            return;
        if ((p[0].revents & POLLIN) == 0)
            continue;
        const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            continue;
        const int s = loopback_connect(target_port_);
        if (s < 0) {
            close(c);
            continue;
        }
        // The proxy adds no delay of its own to small frames.
        const int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto l = std::make_unique<link_t>();
        l->fd[to_server] = c;
        l->fd[to_client] = s;
        if (pipe2(l->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            close(c);
            close(s);
            continue;
        }
        // Links whose thread has ended are joined here, so that a long test
        // does not keep their stacks.
        std::vector<std::unique_ptr<link_t>> ended;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) {
                close(c);
                close(s);
                close_fd(l->wake[0]);
                close_fd(l->wake[1]);
                return;
            }
            for (auto it = links_.begin(); it != links_.end();) {
                if ((*it)->ended.load() && it->get() != armed_) {
                    ended.push_back(std::move(*it));
                    it = links_.erase(it);
                } else {
                    ++it;
                }
            }
            l->cut = cut_new_;
            l->held[to_server] = hold_new_[to_server];
            l->held[to_client] = hold_new_[to_client];
            link_t *raw = l.get();
            links_.push_back(std::move(l));
            raw->th = std::thread([this, raw] { link_loop(raw); });
        }
        accepted_++;
        for (auto &e : ended)
            e->th.join();
    }
}

void DropProxy::close_link(link_t *l, how_t how)
{
    for (int &fd : l->fd) {
        if (how == reset) {
            const linger lg = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        } else {
            shutdown(fd, SHUT_RDWR);
        }
        close_fd(fd);
    }
    close_fd(l->wake[0]);
    close_fd(l->wake[1]);
    l->open = false;
}

void DropProxy::link_loop(link_t *l)
{
    static constexpr size_t kBuf = 64 * 1024;
    std::unique_ptr<u8[]> buf(new u8[kBuf]);
    for (;;) {
        pollfd p[3];
        int dirs[3];
        nfds_t n = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) {
                close_link(l, shutdown_close);
                break;
            }
            for (int d : {to_server, to_client})
                if (!l->held[d]) {
                    dirs[n] = d;
                    p[n++] = {l->fd[d], POLLIN, 0};
                }
            dirs[n] = -1;
            p[n++] = {l->wake[0], POLLIN, 0};
        }
        if (poll(p, n, -1) < 0 && errno != EINTR) {
            std::lock_guard<std::mutex> g(mu_);
            close_link(l, shutdown_close);
            break;
        }
        bool end = false;
        for (nfds_t i = 0; i < n && !end; i++) {
            if (p[i].revents == 0)
                continue;
            if (dirs[i] < 0) {
                u8 drain[64];
                while (read(p[i].fd, drain, sizeof(drain)) > 0) {
                }
                continue;
            }
            const int d = dirs[i];
            const ssize_t r = recv(l->fd[d], buf.get(), kBuf, 0);
            if (r < 0 && errno == EINTR)
                continue;
            size_t pass = r > 0 ? size_t(r) : 0;
            bool cut = false;
            how_t how = shutdown_close;
            {
                std::lock_guard<std::mutex> g(mu_);
                if (r <= 0 || stopping_) {
                    // One side went: so does the other.
                    close_link(l, shutdown_close);
                    end = true;
                    continue;
                }
                cut_t &c = l->cut;
                if (c.armed && c.dir == d) {
                    if (u64(r) >= c.left) {
                        pass = size_t(c.left);
                        cut = true;
                        how = c.how;
                        c.armed = false;
                        // Decided before any byte of the cut goes on, so
                        // that a peer that saw them finds the link gone.
                        l->doomed = true;
                        cuts_++;
                    } else {
                        c.left -= u64(r);
                    }
                }
            }
            // Only this thread closes the link's sockets, so they stay valid
            // outside the lock.
            const bool sent = send_all(l->fd[1 - d], buf.get(), pass);
            {
                std::lock_guard<std::mutex> g(mu_);
                forwarded_[d] += pass;
                if (cut || !sent) {
                    close_link(l, how);
                    end = true;
                }
            }
            moved_.notify_all();
        }
        if (end)
            break;
    }
    moved_.notify_all();
    l->ended = true;
}

bool DropProxy::arm(dir_t dir, u64 after, how_t how)
{
    std::lock_guard<std::mutex> g(mu_);
    if (links_.empty() || !links_.back()->open || links_.back()->doomed)
        return false;
    link_t *l = links_.back().get();
    l->cut = {true, dir, after, how};
    armed_ = l;
    return true;
}

bool DropProxy::disarm()
{
    std::lock_guard<std::mutex> g(mu_);
    link_t *l = armed_;
    armed_ = nullptr;
    if (l == nullptr || !l->cut.armed)
        return false;
    l->cut.armed = false;
    return true;
}

void DropProxy::cut_new(dir_t dir, u64 after, how_t how)
{
    std::lock_guard<std::mutex> g(mu_);
    cut_new_ = {true, dir, after, how};
}

void DropProxy::cut_new_off()
{
    std::lock_guard<std::mutex> g(mu_);
    cut_new_ = {};
}

bool DropProxy::hold(dir_t dir, bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    if (links_.empty() || !links_.back()->open)
        return false;
    link_t *l = links_.back().get();
    l->held[dir] = on;
    wake(l->wake[1]);
    return true;
}

void DropProxy::hold_new(dir_t dir, bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    hold_new_[dir] = on;
}

bool DropProxy::wait_forwarded(dir_t dir, u64 n)
{
    std::unique_lock<std::mutex> g(mu_);
    if (moved_.wait_for(g, kWaitLimit, [&] { return forwarded_[dir].load() >= n; }))
        return true;
    ADD_FAILURE() << "timed out waiting for " << n << " bytes forwarded";
    return false;
}

} // namespace kp_test
