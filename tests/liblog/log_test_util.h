// Shared helpers of the logger tests: stderr redirection and a fixture that
// puts the global context's settings back after each test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "liblog/log_ctx.h"

// Sends file descriptor 2 to a temporary file while it lives.
class StderrRedirect
{
  public:
    StderrRedirect()
    {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
        log_stderr_reset();
    }
    ~StderrRedirect()
    {
        restore();
        fclose(file_);
    }
    // Everything written so far.
    std::string text()
    {
        fflush(stderr);
        std::string s;
        char buf[4096];
        size_t n;
        rewind(file_);
        while ((n = fread(buf, 1, sizeof(buf), file_)) > 0)
            s.append(buf, n);
        return s;
    }
    void restore()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
            log_stderr_reset();
        }
    }

  private:
    FILE *file_;
    int saved_;
};

class LogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ctx_ = log_ctx_get(nullptr);
        ASSERT_NE(ctx_, nullptr);
        flags_ = ctx_->flags;
        level_ = ctx_->level.load();
        shell_on_ = ctx_->shell_on;
        shell_level_ = ctx_->shell_level;
        out_normal_ = ctx_->out_normal;
        out_error_ = ctx_->out_error;
        hook_ = ctx_->hook.load();
        ctx_->hook = nullptr;
        // Lines carry the bare thread id unless a test registers names.
        name_fn_ = log_set_thread_name_fn(nullptr);
        name_set_fn_ = log_set_thread_name_set_fn(nullptr);
        ctx_->out_normal = nullptr;
        ctx_->out_error = nullptr;
        ctx_->shell_on = 1;
        log_set_level(nullptr, LOG_DBG);
    }
    void TearDown() override
    {
        ctx_->flags = flags_;
        ctx_->level = level_;
        ctx_->shell_on = shell_on_;
        ctx_->shell_level = shell_level_;
        ctx_->out_normal = out_normal_;
        ctx_->out_error = out_error_;
        ctx_->hook = hook_;
        log_set_thread_name_fn(name_fn_);
        log_set_thread_name_set_fn(name_set_fn_);
    }

    log_ctx_t *ctx_ = nullptr;

  private:
    u32 flags_ = 0;
    i32 level_ = 0;
    u8 shell_on_ = 0;
    i32 shell_level_ = 0;
    log_out_fn out_normal_ = nullptr;
    log_out_fn out_error_ = nullptr;
    log_hook_fn hook_ = nullptr;
    log_thread_name_fn name_fn_ = nullptr;
    log_thread_name_set_fn name_set_fn_ = nullptr;
};
