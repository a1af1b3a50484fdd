// Client configuration read from a hand-edited file: the first line is a
// "///" name to resolve, the rest is kp_client.ini. Whatever the file holds,
// resolving and adding time-outs must neither crash nor overrun.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libkpcli/kp_conf.h"
#include "liblog/log.h"

namespace
{

char g_dir[4096];
char g_file[4200];

void remove_folder()
{
    unlink(g_file);
    rmdir(g_dir);
}

// A private folder for the file, made once and removed at exit.
const char *folder()
{
    if (!g_dir[0]) {
        log_set_level(nullptr, LOG_CRIT);
        const char *t = getenv("KP_TEST_TMP");
        snprintf(g_dir, sizeof(g_dir), "%s/kp_conf_url_fuzz_XXXXXX", t && *t ? t : "/tmp");
        if (!mkdtemp(g_dir))
            abort();
        snprintf(g_file, sizeof(g_file), "%s/%s", g_dir, KP_CLIENT_INI);
        atexit(remove_folder);
    }
    return g_dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in(reinterpret_cast<const char *>(data), size);
    const size_t nl = in.find('\n');
    const std::string url = in.substr(0, nl).c_str();
    const std::string ini = nl == std::string::npos ? "" : in.substr(nl + 1);
    const char *dir = folder();
    FILE *fp = fopen(g_file, "w");
    if (!fp)
        abort();
    fwrite(ini.data(), 1, ini.size(), fp);
    fclose(fp);
    if (kp_set_conf_env(dir) != 0)
        abort();
    url_text_t out;
    verror_t err{};
    if (kp_conf_resolve_session_url(out, url.c_str(), KP_CONF_F_TRUSTED, &err) == 0) {
        if (strnlen(out, sizeof(out)) >= sizeof(out))
            abort();
        (void)kp_conf_set_url_timeouts(out);
    }
    (void)kp_conf_walk_item(nullptr, nullptr);
    return 0;
}
