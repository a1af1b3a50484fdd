// Rule texts and peer paths through the rule builder and the canonical-path
// walk: a canonical path is absolute, has no ".", ".." or empty component,
// comes back unchanged when walked again, and an allowed path matches its
// rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_secrets.h"
#include "libpal/basic/pl_alloc.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

std::string next_line(std::string &rest)
{
    const size_t nl = rest.find('\n');
    std::string line = rest.substr(0, nl);
    rest = nl == std::string::npos ? "" : rest.substr(nl + 1);
    return line;
}

void canon_shape(const char *c)
{
    check(c[0] == '/');
    const std::string s(c);
    check(s == "/" || s.back() != '/');
    check(s.find("//") == std::string::npos);
    check(s.find("/./") == std::string::npos && s.find("/../") == std::string::npos);
    check(!s.ends_with("/.") && !s.ends_with("/.."));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string rest(reinterpret_cast<const char *>(data), size);
    rest.resize(strlen(rest.c_str()));
    const std::string allow = next_line(rest);
    const std::string deny = next_line(rest);
    const std::string &path = rest;

    sd_path_rules_t *rules = path_rules_new(allow.c_str(), deny.c_str());
    check(rules != nullptr);
    char *dump = path_rules_dump(rules, "u");
    check(dump != nullptr);
    os_free(dump);

    for (u32 flags : {0u, SD_CHK_AS_GIVEN, SD_CHK_NOFOLLOW}) {
        char canon[SD_PATH_MAX];
        if (sd_path_canon(path.c_str(), flags, "/", canon, sizeof canon) != 0)
            continue;
        canon_shape(canon);
        char again[SD_PATH_MAX];
        check(sd_path_canon(canon, flags | SD_CHK_AS_GIVEN, "/", again, sizeof again) == 0);
        check(strcmp(canon, again) == 0);
    }

    sd_ctx_t *ctx = static_cast<sd_ctx_t *>(calloc(1, sizeof(sd_ctx_t)));
    check(ctx != nullptr);
    sd_user_conf_t uc{};
    uc.rules = rules;
    ctx->logged_in = 1;
    ctx->user = &uc;
    char canon[SD_PATH_MAX];
    verror_t err{};
    if (check_open_allowed(ctx, path.c_str(), OS_PF_RO | OS_PF_BDEV, canon, sizeof canon, &err)) {
        // A block name goes on whole: the block layer parses it once and
        // judges the path it finally opens (sd_bd_access).
        check(uc.shell_enable == 0 && !sd_name_is_remote(path.c_str()));
        check(strcmp(canon, path.c_str()) == 0);
    }
    if (check_rule_allowed_2(ctx, path.c_str(), SD_CHK_READ, canon, sizeof canon, &err))
        check(sd_rules_match(rules, canon, 0) == 1);
    else
        check(err.code != 0 && canon[0] == '\0');
    free(ctx);
    path_rules_free(rules);
    return 0;
}
