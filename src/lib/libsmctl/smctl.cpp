#include "libsmctl/smctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "libpal/env/os_env.h"
#include "libpal/os/os_cmd.h"
#include "libpal/string/path.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"

namespace
{

std::string g_tool_path;

// An option that only reads. values: NULL for a flag, else the '|' list of
// globs its value must match.
struct opt_row {
    const char *shrt; // "-a", or NULL
    const char *lng;  // "--all", or NULL
    const char *values;
    bool optional = false; // the value is given only as "--name=value"
};

const char *const N = nullptr;
const opt_row g_opts[] = {
    {"-h", "--help", N},
    {"-V", "--version", N},
    {N, "--copyright", N},
    {N, "--license", N},
    {"-i", "--info", N},
    {N, "--identify", N},
    {"-a", "--all", N},
    {"-x", "--xall", N},
    {"-H", "--health", N},
    {"-c", "--capabilities", N},
    {"-A", "--attributes", N},
    {"-j", N, N},
    {N, "--json", "[cgiosuvy]|[cgiosuvy][cgiosuvy]|[cgiosuvy][cgiosuvy][cgiosuvy]", true},
    {N, "--scan", N},
    {"-q", "--quietmode", "errorsonly|silent|noserial"},
    {"-T", "--tolerance", "normal|conservative|permissive|verypermissive"},
    {"-b", "--badsum", "warn|exit|ignore"},
    {"-n", "--nocheck", "never|sleep|standby|idle"},
    {"-f", "--format", "old|brief|hex|hex,id|hex,val"},
    {"-g", "--get", "all|aam|apm|dsn|lookahead|security|wcache|rcache|wcreorder|wcache-sct"},
    {"-l", "--log",
     "error|selftest|selective|directory|directory,[gs]|background|scttemp|scttempsts|"
     "scttemphist|scterc|devstat|devstat,[0-9]|devstat,[0-9][0-9]|defects|ssd|xerror|"
     "xerror,[0-9]|xerror,[0-9][0-9]|xerror,error|xselftest|xselftest,[0-9]|"
     "xselftest,[0-9][0-9]|xselftest,selftest|sasphy|sataphy|farm"},
    {"-d", "--device",
     "auto|test|ata|scsi|nvme|nvme,0x[0-9a-f]|sat|sat,auto|sat,12|sat,16|usbcypress|"
     "usbjmicron|usbprolific|usbsunplus|sntasmedia|sntjmicron|sntrealtek|megaraid,[0-9]|"
     "megaraid,[0-9][0-9]|cciss,[0-9]|cciss,[0-9][0-9]|areca,[0-9]|areca,[0-9][0-9]|"
     "3ware,[0-9]|3ware,[0-9][0-9]"},
};

const opt_row *find_opt(std::string_view name)
{
    for (const opt_row &r : g_opts)
        if ((r.shrt && name == r.shrt) || (r.lng && name == r.lng))
            return &r;
    return nullptr;
}

bool value_ok(const opt_row &r, const std::string &v)
{
    return pl_glob_match_list(v.c_str(), r.values) != 0;
}

bool is_exec_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The tool by absolute path; "" when there is none.
std::string find_tool()
{
    std::vector<std::string> cands;
    char dir[PATH_BUF_SIZE];
    if (os_exe_get_dir(dir, sizeof(dir)) == 0 && path_is_absolute(dir)) {
        cands.push_back(std::string(dir) + "smartctl");
        cands.push_back(std::string(dir) + "tool/smartctl/smartctl");
    }
    if (!g_tool_path.empty())
        cands.push_back(g_tool_path);
    const char *env = os_getenv("PATH");
    const std::string paths = env ? env : "";
    size_t pos = 0;
    while (pos <= paths.size()) {
        size_t end = paths.find(':', pos);
        if (end == std::string::npos)
            end = paths.size();
        const std::string d = paths.substr(pos, end - pos);
        // Empty and relative entries name the working folder: never used.
        if (!d.empty() && d[0] == '/')
            cands.push_back(d + "/smartctl");
        pos = end + 1;
    }
    for (const std::string &c : cands)
        if (is_exec_file(c))
            return c;
    return "";
}

// The cleaned words checked and joined into a command line for the tool;
// -1 with err filled when one is refused.
int build_cmdline(const char *args, const smctl_access_t *access, const std::string &tool,
                  std::string &line, verror_t *err)
{
    std::string clean;
    for (const char *p = args; *p && clean.size() < SMCTL_ARGS_MAX; p++)
        if (!strchr(";&|\r\n", *p))
            clean += *p;
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < clean.size()) {
        pos = clean.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            break;
        size_t end = clean.find_first_of(" \t", pos);
        if (end == std::string::npos)
            end = clean.size();
        words.push_back(clean.substr(pos, end - pos));
        pos = end;
    }
    if (access && !access->may_list) {
        VERROR_SET(err, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
        return -1;
    }
    if (tool.find_first_of("\"'") != std::string::npos) {
        VERROR_SET(err, VERR_INVALID_NAME, "smartctl path not usable: %s", tool.c_str());
        return -1;
    }
    line = "\"" + tool + "\"";
    bool have_dev = false;
    for (size_t i = 0; i < words.size(); i++) {
        std::string w = words[i];
        // The runner's splitter reads quotes and backslashes; no option or
        // device name needs them.
        if (w.find_first_of("\"'\\") != std::string::npos) {
            VERROR_SET(err, VERR_INVALID_PARAMETER, "smartctl argument refused: %s", w.c_str());
            return -1;
        }
        if (w.size() > 1 && w[0] == '-') {
            std::string name = w, value;
            bool attached = false;
            if (w.compare(0, 2, "--") == 0) {
                const size_t eq = w.find('=');
                if (eq != std::string::npos) {
                    name = w.substr(0, eq);
                    value = w.substr(eq + 1);
                    attached = true;
                }
            } else if (w.size() > 2) {
                name = w.substr(0, 2);
                value = w.substr(2);
                attached = true;
            }
            const opt_row *r = find_opt(name);
            bool ok = r != nullptr;
            if (ok && (!r->values || r->optional) && !attached) {
                line += " " + w; // a flag
            } else if (ok && r->values) {
                if (!attached) {
                    ok = i + 1 < words.size();
                    if (ok)
                        value = words[++i];
                }
                ok = ok && value_ok(*r, value) && value.find_first_of("\"'\\") == std::string::npos;
                line += " " + name + (r->lng && name == r->lng ? "=" : " ") + value;
            } else {
                ok = false;
            }
            if (!ok) {
                VERROR_SET(err, VERR_NOT_SUPPORTED, "smartctl option not allowed: %s", w.c_str());
                return -1;
            }
            continue;
        }
        if (have_dev) {
            VERROR_SET(err, VERR_INVALID_PARAMETER, "smartctl takes one device: %s", w.c_str());
            return -1;
        }
        have_dev = true;
        if (w[0] != '/') {
            VERROR_SET(err, VERR_INVALID_NAME, "device name not absolute: %s", w.c_str());
            return -1;
        }
        if (access && access->path_allowed) {
            char canon[PATH_BUF_SIZE] = "";
            if (!access->path_allowed(access->arg, w.c_str(), canon, sizeof(canon), err)) {
                if (err->code == 0)
                    VERROR_SET(err, VERR_PERMISSION_DENIED, nullptr);
                return -1;
            }
            w = canon;
            if (w.find_first_of("\"'\\ \t") != std::string::npos || w[0] != '/') {
                VERROR_SET(err, VERR_INVALID_NAME, "device name not usable: %s", w.c_str());
                return -1;
            }
        }
        line += " " + w;
    }
    return 0;
}

int run(const char *args, const smctl_access_t *access, char *out, u32 *out_size, verror_t *verr)
{
    const u32 cap = out_size ? *out_size : 0;
    if (out && cap)
        out[0] = '\0';
    verror_clear(verr);
    if (args == nullptr)
        args = "";
    const std::string tool = find_tool();
    std::string line;
    if (build_cmdline(args, access, tool.empty() ? "smartctl" : tool, line, verr) != 0) {
        LOGD("refused [%s]: %s\n", args, verror_msg(verr));
        if (out_size)
            *out_size = 0;
        return -1;
    }
    if (tool.empty()) {
        VERROR_SET(verr, VERR_FILE_NOT_FOUND, "smartctl not found");
        if (out_size)
            *out_size = 0;
        return -1;
    }
    u32 size = cap;
    const int ret = os_system_buf(line.c_str(), SMCTL_TIMEOUT_MS, out, out_size ? &size : nullptr,
                                  verr->message);
    const u32 len = (out && cap) ? (u32)strlen(out) : 0;
    if (out_size)
        *out_size = len ? len + 1 : 0;
    LOGD("ret=%d cmd=%s obuf=[%.31s] olen=%u ebuf=[%s]\n", ret, line.c_str(), out ? out : "", len,
         verr->message);
    if (len > 0 || ret == 0)
        return 0;
    char msg[VERROR_MSG_SIZE];
    str_safecopy2(msg, sizeof(msg), verr->message);
    if (ret < 0)
        VERROR_SET(verr, VERR_OPEN_FAILED, "%s%scannot run %s", msg, msg[0] ? ": " : "",
                   tool.c_str());
    else
        VERROR_SET(verr, VERR_GENERAL_FAILURE, "%s%ssmartctl exit status %d", msg,
                   msg[0] ? ": " : "", ret);
    return -1;
}

} // namespace

int smctl_run_cmd2(const char *args, const smctl_access_t *access, char *out, u32 *out_size,
                   verror_t *verr)
{
    verror_t local;
    if (verr == nullptr)
        verr = &local;
    return pl_nothrow<int>(-1, [&] { return run(args, access, out, out_size, verr); });
}

int smctl_run_cmd(const char *args, char *out, u32 *out_size, verror_t *verr)
{
    return smctl_run_cmd2(args, nullptr, out, out_size, verr);
}

int smctl_check_args(const char *args, const smctl_access_t *access, char *out, u32 size,
                     verror_t *err)
{
    verror_t local;
    if (err == nullptr)
        err = &local;
    verror_clear(err);
    return pl_nothrow<int>(-1, [&] {
        std::string line;
        if (build_cmdline(args ? args : "", access, "smartctl", line, err) != 0)
            return -1;
        // The line holds the quoted tool, then words separated by one blank.
        std::string words;
        size_t pos = line.find(' ');
        while (pos != std::string::npos) {
            const size_t end = line.find(' ', pos + 1);
            words += line.substr(pos + 1, end == std::string::npos ? end : end - pos - 1) + "\n";
            pos = end;
        }
        if (str_safecopy(out, size, words.c_str()) != 0) {
            VERROR_SET(err, VERR_BUFFER_OVERFLOW, nullptr);
            return -1;
        }
        return 0;
    });
}

int smctl_set_tool_path(const char *path)
{
    return pl_nothrow<int>(-1, [&] {
        if (path == nullptr || path[0] == '\0') {
            g_tool_path.clear();
            return 0;
        }
        if (path[0] != '/')
            return -1;
        g_tool_path = path;
        return 0;
    });
}

int smctl_find_tool(char *out, u32 size)
{
    return pl_nothrow<int>(-1, [&] {
        const std::string t = find_tool();
        if (t.empty())
            return -1;
        return str_safecopy(out, size, t.c_str()) == 0 ? 0 : -1;
    });
}
