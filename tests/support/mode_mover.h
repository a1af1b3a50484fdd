// A file whose status time keeps moving while its bytes stay: a thread of
// its own changes the file's mode again and again, as fast as it goes,
// until the mover is destroyed.
//
//   kp_test::mode_mover mover(path);
//   while (reads < 200 || mover.chmods() < 1000) { ... }
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kp_test
{

class mode_mover
{
  public:
    explicit mode_mover(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
    ~mode_mover()
    {
        stop_.store(true);
        thread_.join();
    }
    mode_mover(const mode_mover &) = delete;
    mode_mover &operator=(const mode_mover &) = delete;

    // The changes made so far.
    uint64_t chmods() const { return count_.load(); }

  private:
    void run()
    {
        for (uint64_t i = 0; !stop_.load(); i++) {
            if (chmod(path_.c_str(), i % 2 != 0 ? 0600 : 0640) != 0)
                return;
            count_.fetch_add(1);
        }
    }

    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> count_{0};
    std::thread thread_; // last: it starts once the rest is made
};

} // namespace kp_test
