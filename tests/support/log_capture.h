// Test helper: collects every log call made to the global logger while an
// instance lives, as {level, tag, message} records, and puts the previous
// hook back when it goes. The hook sees calls of every level (it runs before
// the level filter) and prints nothing.
//
//   LogCapture cap;
//   do_something();
//   EXPECT_TRUE(cap.contains(LOG_ERR, "pal", "overflow [12x]"));
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log.h"

struct LogRecord {
    u32 level; // low byte of the level word
    u32 word;  // the whole level word
    std::string tag;
    std::string message; // formatted, without prefix
    std::string file;
    int line;
    std::string func;
    int err; // errno at the call
};

class LogCapture
{
  public:
    LogCapture()
    {
        std::lock_guard<std::mutex> g(global_mutex());
        prev_ = active();
        active() = this;
        prev_hook_ = log_get_hook(nullptr);
        log_set_hook(nullptr, &LogCapture::hook);
    }
    ~LogCapture()
    {
        std::lock_guard<std::mutex> g(global_mutex());
        active() = prev_;
        log_set_hook(nullptr, prev_hook_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogRecord> records() const
    {
        std::lock_guard<std::mutex> g(global_mutex());
        return records_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(global_mutex());
        records_.clear();
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> g(global_mutex());
        return records_.size();
    }
    // True when some record has this level (0: any), this tag (empty: any) and
    // a message that contains `text`.
    bool contains(u32 level, std::string_view tag, std::string_view text) const
    {
        return count(level, tag, text) > 0;
    }
    bool contains(std::string_view text) const { return count(0, {}, text) > 0; }
    size_t count(u32 level, std::string_view tag, std::string_view text) const
    {
        std::lock_guard<std::mutex> g(global_mutex());
        return std::count_if(records_.begin(), records_.end(), [&](const LogRecord &r) {
            return (level == 0 || r.level == level) && (tag.empty() || r.tag == tag) &&
                   r.message.find(text) != std::string::npos;
        });
    }
    // All messages joined by newlines, for failure output.
    std::string dump() const
    {
        std::lock_guard<std::mutex> g(global_mutex());
        std::string s;
        for (const auto &r : records_) {
            s += std::to_string(r.level) + " " + r.tag + ": " + r.message;
            if (s.empty() || s.back() != '\n')
                s += '\n';
        }
        return s;
    }

  private:
    static std::mutex &global_mutex()
    {
        static std::mutex m;
        return m;
    }
    static LogCapture *&active()
    {
        static LogCapture *a = nullptr;
        return a;
    }
    static void hook(u32 level, const char *tag, const char *file, int line, const char *func,
                     int err, const char *fmt, va_list va)
    {
        LogRecord r{level & LOG_LEVEL_MASK, level, tag ? tag : "",   std::string(),
                    file ? file : "",       line,  func ? func : "", err};
        if (fmt) {
            va_list cp;
            va_copy(cp, va);
            char small[1024];
            int n = vsnprintf(small, sizeof(small), fmt, cp);
            va_end(cp);
            if (n >= 0 && size_t(n) < sizeof(small)) {
                r.message.assign(small, size_t(n));
            } else if (n > 0) {
                r.message.resize(size_t(n) + 1);
                va_copy(cp, va);
                vsnprintf(r.message.data(), r.message.size(), fmt, cp);
                va_end(cp);
                r.message.resize(size_t(n));
            }
        }
        std::lock_guard<std::mutex> g(global_mutex());
        if (active())
            active()->records_.push_back(std::move(r));
    }

    LogCapture *prev_ = nullptr;
    log_hook_fn prev_hook_ = nullptr;
    std::vector<LogRecord> records_;
};
