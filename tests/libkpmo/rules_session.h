// A logged-in session as the login leaves it: only the fields the path
// checks read, on a server with the default settings.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "libkpmo/server/sd_conf.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_secrets.h"

struct rules_session_ctx_free {
    void operator()(sd_ctx_t *c) const { free(c); }
};

// allow and deny are rule lists or nullptr for none; rights holds 'w' for
// writing and 's' for the shell.
struct rules_session {
    std::unique_ptr<sd_ctx_t, rules_session_ctx_free> ctx{
        static_cast<sd_ctx_t *>(calloc(1, sizeof(sd_ctx_t)))};
    sd_user_conf_t uc{};
    sd_srv_conf_t conf{};

    rules_session(const char *allow, const char *deny, const std::string &rights)
    {
        sd_srv_conf_defaults(&conf);
        ctx->conf = &conf;
        ctx->logged_in = 1;
        ctx->user = &uc;
        uc.write_enable = rights.find('w') != std::string::npos;
        uc.shell_enable = rights.find('s') != std::string::npos;
        uc.rules = (allow || deny) ? path_rules_new(allow, deny) : nullptr;
        if (allow || deny) {
            EXPECT_NE(uc.rules, nullptr);
        }
    }
    rules_session(const rules_session &) = delete;
    rules_session &operator=(const rules_session &) = delete;
    ~rules_session()
    {
        path_rules_free(uc.rules);
        sd_conf_free(&conf);
    }
};
