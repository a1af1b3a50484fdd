// Server settings: defaults, the server and user files, the run-time changes
// of ioctl2 11 and the -p dump.
#include "libkpmo/server/sd_conf.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libconf/conf.h"
#include "libkpmo/server/sd_conf_keys.h"
#include "libkpmo/server/sd_ctx.h"
#include "libkpmo/server/sd_ns.h"
#include "libkpmo/wire/sd_codes.h"
#include "liblog/log.h"
#include "libpal/basic/pl_nothrow.h"
#include "liblogsink/log_setup.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/path.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_edit.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/app_frame.h"
#include "libpwd/libpwd.h"

#include "libkpmo/server/sd_rules.h"
#include "libkpmo/server/sd_secrets.h"
#include "sd_secrets_int.h"

sd_srv_conf_t g_srv_conf;

int (*g_sd_vdev_init)(const char *conf_file);
int (*g_sd_lsblk_set_blacklist)(const char *list);
static void rules_free(sd_path_rules_t *rules)
{
    path_rules_free(rules);
}
void (*g_sd_rules_free)(sd_path_rules_t *rules) = rules_free;

namespace
{

// Guards user, passwd and readonly once the server runs.
std::mutex g_conf_mu;
bool g_adding; // a first user is being added (under g_conf_mu)

const char k_forbidden[] = "; / \\ \" ' ? : @ # or a blank";

// Replaces a text field with a copy, wiping the old text first (passwords).
// A secret's new text (NULL: none), had before g_conf_mu is taken; take()
// swaps it into its field under the lock, and the old text is wiped and
// freed with this record, after the lock. Declared before the lock's guard.
class secret_swap
{
  public:
    explicit secret_swap(const char *val)
        : copy_(val != nullptr ? strdup(val) : nullptr), ok_(val == nullptr || copy_ != nullptr)
    {
    }
    ~secret_swap()
    {
        str_wipe(copy_);
        free(copy_);
    }
    secret_swap(const secret_swap &) = delete;
    secret_swap &operator=(const secret_swap &) = delete;
    bool ok() const { return ok_; }
    // After take(): the field's old text.
    const char *held() const { return copy_; }
    // REQUIRES: g_conf_mu held. 0, or -1 (the field kept) when the copy
    // could not be had.
    int take(char **field)
    {
        if (!ok_)
            return -1;
        std::swap(*field, copy_);
        return 0;
    }

  private:
    char *copy_;
    bool ok_;
};

void user_conf_free(void *data)
{
    sd_user_conf_t *uc = static_cast<sd_user_conf_t *>(data);
    if (uc == nullptr)
        return;
    if (uc->rules != nullptr && g_sd_rules_free != nullptr)
        g_sd_rules_free(uc->rules);
    free(uc);
}

sd_user_conf_t *user_conf_new(const sd_srv_conf_t *s)
{
    sd_user_conf_t *uc = static_cast<sd_user_conf_t *>(calloc(1, sizeof(sd_user_conf_t)));
    if (uc == nullptr)
        return nullptr;
    uc->upload_max_rate = s->upload_max_rate;
    uc->download_max_rate = s->download_max_rate;
    uc->trace_file_access_enable = s->trace_file_access_enable != 0;
    return uc;
}

// The first character of text a user or password cannot hold, or 0.
char forbidden_char(const char *text)
{
    if (text == nullptr)
        return 0;
    const size_t at = strcspn(text, ";/\\\"'?:@# ");
    return text[at];
}

// The character shown in a message: a blank is named, others quoted.
std::string shown_char(char c)
{
    return c == ' ' ? std::string("a blank") : std::string("'") + c + "'";
}

// One line for an unusable user or password: where, which key, what it
// holds (never the value) and how to mend it.
void report_credential(conf_t *c, const char *file, const char *key, const std::string &cause)
{
    LOGE("%s:%u: %s: %s; %s: %s -s create_user_pwd=1\n", file,
         conf_get_line(c, SD_CONF_SECTION, key), key, cause.c_str(),
         strcmp(key, "passwd") == 0 ? "write a new one with"
                                    : "choose another name, or write user root with a new password",
         app_self_cmd());
}

// The file reader ends a value at '#' or ';' (a comment), so "passwd=pw#1"
// would serve the password "pw". The comment sign the line of key in
// section holds after its '=', or 0: the value read is not the one meant.
char cut_by_comment(const char *file, const char *section, const char *want)
{
    std::ifstream in(file);
    std::string line;
    bool in_section = false;
    while (std::getline(in, line)) {
        const size_t b = line.find_first_not_of(" \t\r\xEF\xBB\xBF");
        if (b == std::string::npos || line[b] == '#' || line[b] == ';')
            continue;
        if (line[b] == '[') {
            const size_t e = line.find(']', b);
            std::string name = line.substr(b + 1, e == std::string::npos ? 0 : e - b - 1);
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t") + 1);
            in_section = name == section;
            continue;
        }
        const size_t eq = line.find('=', b);
        if (!in_section || eq == std::string::npos)
            continue;
        std::string key = line.substr(b, eq - b);
        key.erase(key.find_last_not_of(" \t") + 1);
        const size_t sign = line.find_first_of("#;", eq + 1);
        if (key == want && sign != std::string::npos)
            return line[sign];
    }
    return 0;
}

// A user or password with a forbidden character cannot be served safely.
// Dropping it quietly would leave the server without the credential its
// owner configured (and the first-user door open), so the caller is told and
// must not serve; the fields are left empty meanwhile. True when both are
// usable; each that is not gets one line.
bool check_clean_credentials(sd_srv_conf_t *s, conf_t *c, const char *file)
{
    bool ok = true;
    for (const char *key : {"user", "passwd"}) {
        const char *v = strcmp(key, "user") == 0 ? s->user : s->passwd;
        const char *kind = strcmp(key, "user") == 0 ? "user name" : "password";
        std::string cause;
        if (const char bad = forbidden_char(v))
            cause = "holds " + shown_char(bad) + ", which a " + kind + " cannot hold (" +
                    k_forbidden + ")";
        else if (const char sign = cut_by_comment(file, SD_CONF_SECTION, key))
            cause = "holds " + shown_char(sign) + ", which starts a comment in this file";
        if (cause.empty())
            continue;
        report_credential(c, file, key, cause);
        ok = false;
    }
    if (ok)
        return true;
    secret_swap user(""), passwd("");
    std::lock_guard<std::mutex> g(g_conf_mu);
    user.take(&s->user);
    passwd.take(&s->passwd);
    return false;
}

// A user file that cannot be taken as written: a line that is no section,
// setting or comment, or a header that names no user, a setting above every
// section (nobody's), a user given twice (the reader would merge the two),
// a key given twice in one user (the reader keeps the last), an unknown key
// or a value that does not parse, a name or password the login authority
// cannot take, a user that is the [kpmo] user (who holds every right, so
// this one's rules would be dropped), and rule items that match nothing.
// Each is one error line "<file>:<line>: [<user>] <key>: <cause>; <hint>"
// ("[<user>]:" for the user itself), in the order of the file; the number
// of them. A user without a password, who can never log in, is warned of.
u32 check_users(const sd_srv_conf_t *s, conf_t *c, const char *file)
{
    std::vector<std::pair<u32, std::string>> faults;
    const auto fault = [&](u32 line, const char *user, const char *key, const std::string &why) {
        std::string text = std::string(file) + ":" + std::to_string(line) + ": ";
        if (user != nullptr)
            text += std::string("[") + user + "]" + (key != nullptr ? " " : "");
        text += std::string(key != nullptr ? key : "") + ": " + why;
        faults.emplace_back(line, std::move(text));
    };
    const conf_line_fault_t *lines = nullptr;
    const u32 nlines = conf_get_line_faults(c, &lines);
    for (u32 i = 0; i < nlines; i++) {
        char text[1024];
        sd_conf_line_fault_text(&lines[i], file, 1, text, sizeof(text));
        faults.emplace_back(lines[i].line, text);
    }
    pl_unique<str_vector_t, str_vector_free> top(conf_get_keys(c, ""));
    for (u32 i = 0; top && i < top->count; i++)
        fault(conf_get_line(c, "", top->items[i]), nullptr, top->items[i],
              "stands above every [user] section and belongs to no user; move it into the "
              "section of its user");
    const char *root = s->permit_root_login != 0 && s->user != nullptr ? s->user : "";
    pl_unique<str_vector_t, str_vector_free> secs(conf_get_sections(c));
    for (u32 i = 0; secs && i < secs->count; i++) {
        const char *name = secs->items[i];
        const u32 at = conf_get_line(c, name, nullptr);
        const u32 first = conf_get_first_line(c, name, nullptr);
        if (first != 0)
            fault(at, name, nullptr,
                  "user given twice (first on line " + std::to_string(first) +
                      "), and the two would be merged into one; keep one section for this user");
        if (const char bad = forbidden_char(name))
            fault(at, name, nullptr,
                  "the user name holds " + shown_char(bad) + ", which a user name cannot hold (" +
                      k_forbidden + "); name the user otherwise");
        if (root[0] != '\0' && strcmp(name, root) == 0)
            fault(at, name, nullptr,
                  std::string("is the user of [") + SD_CONF_SECTION +
                      "], who holds every right and no path rule, so this section would not "
                      "count; name this user otherwise, or the one of [" +
                      SD_CONF_SECTION + "]");
        // The login refuses an empty password: such a user is there in vain.
        const char *pw = conf_get(c, name, "passwd", "");
        if (pw[0] == '\0') {
            const u32 pw_at = conf_get_line(c, name, "passwd");
            LOGW("%s:%u: [%s]: %s, so this user can never log in; give it a password "
                 "(passwd=)\n",
                 file, pw_at != 0 ? pw_at : at, name, pw_at != 0 ? "passwd is empty" : "no passwd");
        }
        pl_unique<str_vector_t, str_vector_free> keys(conf_get_keys(c, name));
        for (u32 j = 0; keys && j < keys->count; j++) {
            const char *key = keys->items[j];
            const char *v = conf_get(c, name, key, "");
            const u32 line = conf_get_line(c, name, key);
            char why[1024];
            const int judged = sd_conf_user_key_judge(key, v, why, sizeof(why));
            if (judged < 0) {
                fault(line, name, key, why);
                continue;
            }
            // The reader keeps the last. A user given twice is one fault,
            // not one for each key its two sections share.
            if (const u32 key_first = conf_get_first_line(c, name, key);
                key_first != 0 && first == 0) {
                fault(line, name, key,
                      "given twice in this user (first on line " + std::to_string(key_first) +
                          "), and only this one would count; keep the one you mean");
                continue;
            }
            if (judged == 0) {
                fault(line, name, key, why);
                continue;
            }
            if (strcmp(key, "passwd") == 0) {
                std::string cause;
                if (const char bad = forbidden_char(v))
                    cause = "holds " + shown_char(bad) + ", which a password cannot hold (" +
                            k_forbidden + ")";
                else if (const char sign = cut_by_comment(file, name, key))
                    cause = "holds " + shown_char(sign) + ", which starts a comment in this file";
                if (!cause.empty())
                    fault(line, name, key, cause + "; choose another password");
            } else if (strcmp(key, "path_allow_rule") == 0 || strcmp(key, "path_deny_rule") == 0) {
                pl_unique<str_vector_t, str_vector_free> dead(path_rules_unmatchable(v));
                for (u32 k = 0; dead && k < dead->count; k++)
                    fault(line, name, key,
                          std::string("\"") + dead->items[k] +
                              "\" can never match, as paths are judged whole from /; begin it "
                              "with /");
            }
        }
    }
    std::stable_sort(faults.begin(), faults.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &[line, text] : faults)
        LOGE("%s\n", text.c_str());
    return u32(faults.size());
}

// The admin right: what may change the users and the server-wide switches.
bool is_admin(const sd_ctx_t *ctx)
{
    const sd_user_conf_t *uc = static_cast<const sd_user_conf_t *>(ctx->user);
    return ctx->logged_in && uc != nullptr && uc->shell_enable != 0;
}

bool peer_is_loopback(const sd_ctx_t *ctx)
{
    os_ipaddr_t a{};
    return os_ipaddr_ip_cstr_set(&a, ctx->ip, 0) == 1 && os_ipaddr_ip_is_loopback(&a) != 0;
}

// Writes the changes into the configuration file, readable by its owner only
// since it holds a password.
void save_changes(const sd_srv_conf_t *s, const char *user, const char *passwd, bool set_user,
                  bool set_ro)
{
    const char *file = s->conf_file;
    if (file == nullptr || file[0] == '\0') {
        LOGE("load conf failed [no configuration file]\n");
        return;
    }
    conf_t *c = conf_load(file);
    if (c == nullptr) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "load conf failed [%s] ", file);
        return;
    }
    int rc = 0;
    if (set_user) {
        rc |= conf_set_path(c, SD_CONF_SECTION ":user", user);
        rc |= conf_set_path(c, SD_CONF_SECTION ":passwd", passwd);
    }
    if (set_ro)
        rc |= conf_set_path(c, SD_CONF_SECTION ":readonly", "1");
    // The saved copy takes the file's mode: narrow it before the save.
    if (chmod(file, 0600) != 0)
        LOG_X(LOG_ERR | LOG_F_ERRNO, "chmod [%s] ", file);
    if (rc != 0 || conf_save(c) != 0)
        LOG_X(LOG_ERR | LOG_F_ERRNO, "save conf failed [%s] ", file);
    conf_close(c);
    // The save wrote a new file in the old one's place.
    sd_secrets_record(s);
}

int load_users(sd_srv_conf_t *s, conf_t *c, const char *file);

// The name a mend command takes: absolute, as the daemon found the file.
std::string full_path(const char *file)
{
    path_buf_t full;
    return file[0] == '/' || path_realpath(file, full) == nullptr ? file : full;
}

std::string user_name(u32 uid, bool with_uid);

// How a mode is mended: the chmod, or where that cannot work, what can. A
// read-only mount refuses every chmod. A daemon without root that does not
// own the file reads it by its group's or others' bits, which "600" would
// take away: the file goes to the daemon's user first.
std::string chmod_mend(const std::string &path, u32 owner, const char *mode)
{
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
        return std::string("it lies on a read-only mount, where chmod fails: remount that "
                           "read-write for chmod ") +
               mode + " " + path + ", or move the file to a folder writable by its owner alone";
    if (strcmp(mode, "600") == 0 && geteuid() != 0 && owner != u32(geteuid()))
        return "as root: chown " + user_name(u32(geteuid()), false) + " " + path +
               " && chmod 600 " + path;
    return std::string("chmod ") + mode + " " + path;
}

// A file that holds secrets and that others than its owner may open: one
// warning that says how to close it; what names the secrets.
void warn_open_to_others(const char *file, const std::string &what)
{
    struct stat st;
    if (file == nullptr || file[0] == '\0' || stat(file, &st) != 0 || (st.st_mode & 077) == 0)
        return;
    LOGW("%s: mode %04o lets other users read %s; make it its owner's alone: %s\n", file,
         unsigned(st.st_mode & 07777), what.c_str(),
         chmod_mend(full_path(file), u32(st.st_uid), "600").c_str());
}

// Whether a user of c has a password.
bool users_have_passwords(conf_t *c)
{
    pl_unique<str_vector_t, str_vector_free> secs(c ? conf_get_sections(c) : nullptr);
    for (u32 i = 0; secs && i < secs->count; i++) {
        const char *v = conf_get(c, secs->items[i], "passwd", "");
        if (v != nullptr && v[0] != '\0')
            return true;
    }
    return false;
}

bool users_have_passwords(const char *file)
{
    pl_unique<conf_t, conf_close> c(conf_file_check(file, nullptr, 0) == 0 ? conf_load_strict(file)
                                                                           : nullptr);
    return users_have_passwords(c.get());
}

// "name (uid)", or the number alone for a user without a name.
std::string user_name(u32 uid, bool with_uid)
{
    struct passwd pw;
    struct passwd *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid_t(uid), &pw, buf, sizeof(buf), &found) != 0 || found == nullptr)
        return std::to_string(uid);
    return with_uid ? std::string(pw.pw_name) + " (uid " + std::to_string(uid) + ")"
                    : std::string(pw.pw_name);
}

// A file that says who logs in and with which rights: only root and the
// daemon's user may change it, judged on the file as it was read. One error
// for each way others could, naming the command that mends it (secrets: the
// file holds passwords, so others must not read it either); their number.
u32 check_file_rights(conf_t *c, const char *file, bool secrets)
{
    u32 uid = 0;
    u32 mode = 0;
    if (c == nullptr || conf_file_owner_mode(c, &uid, &mode) != 0)
        return 0;
    const u32 faults = os_trust_judge(uid, mode);
    const std::string full = full_path(file);
    if (faults & OS_TRUST_WRITABLE)
        LOGE("%s: mode %04o lets other users change it, and with it who logs in and with which "
             "rights; make it %s: %s\n",
             file, mode & 07777u, secrets ? "its owner's alone" : "writable by its owner alone",
             chmod_mend(full, uid, secrets ? "600" : "go-w").c_str());
    if (faults & OS_TRUST_OWNER)
        LOGE("%s: owned by %s, who is neither root nor the daemon's user and may change who logs "
             "in and with which rights; give it to the daemon's user: chown %s %s\n",
             file, user_name(uid, true).c_str(), user_name(u32(geteuid()), false).c_str(),
             full.c_str());
    return u32((faults & OS_TRUST_WRITABLE) != 0) + u32((faults & OS_TRUST_OWNER) != 0);
}

// Every lookup of file's name, links followed as the system follows them
// (the walk the secrets' record makes). Ends where the name cannot be
// followed (the load says why the file is missing).
std::vector<sd_secrets::lookup_t> lookups_on_the_way(const char *file)
{
    std::string name = file != nullptr ? file : "";
    if (name.empty())
        return {};
    if (name[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr)
            return {};
        name = std::string(cwd) + "/" + name;
    }
    return sd_secrets::walk(name).lookups;
}

// Every folder a lookup is made in: the folders that hold a link on the way
// as well as every folder above the file where the links lead. Whoever may
// write one of them may put another file at the name.
std::vector<std::string> folders_of(const std::vector<sd_secrets::lookup_t> &way)
{
    std::vector<std::string> seen;
    for (const sd_secrets::lookup_t &l : way)
        if (std::find(seen.begin(), seen.end(), l.folder) == seen.end())
            seen.push_back(l.folder);
    return seen;
}

// What a file that says who logs in decides, as the messages name it.
constexpr const char *k_rights = "who logs in and with which rights";

// A link on the way to a file that says who logs in is judged as a folder
// there is: whoever owns it may put another in its place where the folder
// lets owners of entries do so (a sticky folder), and so reach another
// file. One that root or the daemon's user does not own stops the start.
u32 check_links(const char *file, const std::vector<sd_secrets::lookup_t> &way,
                std::vector<std::string> *judged, const char *stake)
{
    u32 faults = 0;
    for (const sd_secrets::lookup_t &l : way) {
        const std::string link = sd_secrets::join(l.folder, l.name);
        struct stat st;
        if (!l.there || std::find(judged->begin(), judged->end(), link) != judged->end() ||
            lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        judged->push_back(link);
        if ((os_trust_judge(u32(st.st_uid), 0) & OS_TRUST_OWNER) == 0)
            continue;
        LOGE("%s: the link %s on the way is owned by %s, who is neither root nor the daemon's "
             "user and can swap it, and with it %s; give it to root or the daemon's user (chown "
             "-h %s %s), or name the file without it\n",
             file, link.c_str(), user_name(u32(st.st_uid), true).c_str(), stake,
             user_name(u32(geteuid()), false).c_str(), link.c_str());
        faults++;
    }
    return faults;
}

// The folders on the way to a file that says who logs in, judged as the
// file is: a folder that others may write stops the start (a sticky one of
// root's or the daemon's user's, as /tmp, keeps their entries from them),
// and one that another account owns is warned of, since that account can
// swap the file. The links on the way are judged as well. Folders and
// links in `judged` are not judged again; the number of faults.
u32 check_folder_rights(const char *file, std::vector<std::string> *judged,
                        const char *stake = k_rights)
{
    const std::vector<sd_secrets::lookup_t> way = lookups_on_the_way(file);
    u32 faults = 0;
    for (const std::string &dir : folders_of(way)) {
        if (std::find(judged->begin(), judged->end(), dir) != judged->end())
            continue;
        judged->push_back(dir);
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0)
            continue;
        const u32 mode = u32(st.st_mode) & 07777u;
        const bool kept =
            (mode & S_ISVTX) != 0 && (os_trust_judge(u32(st.st_uid), 0) & OS_TRUST_OWNER) == 0;
        if ((mode & (S_IWGRP | S_IWOTH)) != 0 && !kept) {
            LOGE("%s: mode %04o of the folder %s lets other users put another file at that name, "
                 "and with it change %s; make the folder writable by its owner alone: %s\n",
                 file, mode, dir.c_str(), stake, chmod_mend(dir, u32(st.st_uid), "go-w").c_str());
            faults++;
        }
        if (os_trust_judge(u32(st.st_uid), 0) & OS_TRUST_OWNER)
            LOGW("%s: the folder %s is owned by %s, who is neither root nor the daemon's user and "
                 "can swap the file, and with it %s; keep it in folders that root or the "
                 "daemon's user owns\n",
                 file, dir.c_str(), user_name(u32(st.st_uid), true).c_str(), stake);
    }
    return faults + check_links(file, way, judged, stake);
}

} // namespace

u32 sd_conf_judge_way(const char *file, const char *stake)
{
    std::vector<std::string> judged;
    return check_folder_rights(file, &judged, stake);
}

u32 sd_conf_file_wait_ms(const sd_srv_conf_t *s)
{
    constexpr u32 k_max = 600000; // the longest the file layer allows
    const u32 rt = s != nullptr ? s->read_timeout : 0;
    return rt == 0 ? k_max : std::clamp(rt, 1000u, k_max);
}

int sd_conf_set_str(char **field, const char *val)
{
    char *copy = nullptr;
    if (val != nullptr && (copy = strdup(val)) == nullptr)
        return -1;
    free(*field);
    *field = copy;
    return 0;
}

int sd_conf_free(sd_srv_conf_t *c)
{
    libpwd_t *pwd = nullptr;
    {
        secret_swap passwd(nullptr), user(nullptr), shell(nullptr);
        std::lock_guard<std::mutex> g(g_conf_mu);
        passwd.take(&c->passwd);
        user.take(&c->user);
        shell.take(&c->debug.shell_server_secret);
        pwd = c->pwd;
        c->pwd = nullptr;
    }
    sd_debug_conf_t *d = &c->debug;
    for (char **f : {&c->section, &c->conf_file, &c->kpp_server_addr, &c->kpps_server_addr,
                     &c->kpps_crt_file, &c->kpps_key_file, &c->vdev_conf_file, &c->login_file,
                     &c->lsblk_blacklist, &c->user_conf, &c->version, &d->shell_server_addr,
                     &d->debug_pipe_name, &d->http_server_addr, &d->panic_dump_dir}) {
        free(*f);
        *f = nullptr;
    }
    // The user records go with their entries (the authority's data_free).
    libpwd_exit(pwd);
    return 0;
}

void sd_srv_conf_defaults(sd_srv_conf_t *s)
{
    sd_conf_free(s);
    // The shell-line procedure is the program's, not a setting.
    const sd_shell_exec_fn shell = s->shell_exec;
    *s = sd_srv_conf_t{};
    s->shell_exec = shell;
    // What a file without the keys gives, so that a start without one runs
    // (and -p shows) the same caps and pace; only the listeners differ.
    if (sd_conf_keys_defaults(s) != 0)
        LOGE("no memory for the built-in settings\n");
    s->kpp_server_port = SD_KPP_PORT_DEF;
    s->kpps_server_port = SD_KPPS_PORT_DEF;
}

namespace
{

// Decimal digits alone, at most SD_STARTUPS_MAX: no sign, no wrap.
bool startups_num(std::string_view t, u32 *out)
{
    if (t.empty() || t.size() > 7)
        return false;
    u32 v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + u32(c - '0');
    }
    if (v > SD_STARTUPS_MAX)
        return false;
    *out = v;
    return true;
}

} // namespace

int sd_conf_parse_startups(const char *text, sd_srv_conf_t *s)
{
    if (text == nullptr)
        return -1;
    std::string_view t(text);
    u32 n[3] = {};
    size_t count = 0;
    for (;;) {
        const size_t colon = t.find(':');
        if (count == 3 || !startups_num(t.substr(0, colon), &n[count]))
            return -1;
        count++;
        if (colon == std::string_view::npos)
            break;
        t.remove_prefix(colon + 1);
    }
    if (count == 3 && n[1] <= 100 && n[0] <= n[2]) {
        s->startups_begin = n[0], s->startups_rate = n[1], s->startups_full = n[2];
        return 0;
    }
    // A lone number is a hard cap, as start and full.
    if (count == 1) {
        s->startups_begin = n[0], s->startups_rate = 100, s->startups_full = n[0];
        return 0;
    }
    return -1;
}

int sd_conf_load(sd_srv_conf_t *s, const char *file)
{
    if (file == nullptr || sd_conf_set_str(&s->conf_file, file) != 0)
        return -1;
    conf_t *c = conf_load_strict(file);
    if (c == nullptr) {
        LOGD("load [%s] error\n", file);
        return -1;
    }
    const int rc = sd_conf_load_conf(s, c, file);
    conf_close(c);
    return rc;
}

int sd_conf_load_conf(sd_srv_conf_t *s, conf_t *c, const char *file)
{
    if (file == nullptr || c == nullptr || sd_conf_set_str(&s->conf_file, file) != 0)
        return -1;
    sd_conf_set_str(&s->section, SD_CONF_SECTION);
    u32 errors = sd_conf_keys_check_names(c, file);
    bool secrets = false;
    {
        std::lock_guard<std::mutex> g(g_conf_mu);
        errors += sd_conf_keys_read(s, c, file);
        for (const char *v : {s->passwd, s->debug.shell_server_secret})
            secrets = secrets || (v != nullptr && v[0] != '\0');
    }
    errors += check_file_rights(c, file, secrets);
    std::vector<std::string> judged;
    errors += check_folder_rights(file, &judged);
    const bool creds_ok = check_clean_credentials(s, c, file);
    pl_unique<conf_t, conf_close> users;
    if (s->user_conf != nullptr && s->user_conf[0] != '\0') {
        char why[256];
        users.reset(conf_file_check(s->user_conf, why, sizeof(why)) == 0
                        ? conf_load_strict(s->user_conf)
                        : nullptr);
        if (!users) {
            if (why[0] == '\0')
                snprintf(why, sizeof(why), "it does not load");
            // A relative name is taken from where the program stands.
            std::string where;
            char cwd[4096];
            if (s->user_conf[0] != '/' && getcwd(cwd, sizeof(cwd)) != nullptr)
                where = std::string(" in ") + cwd;
            LOGE("%s:%u: user_conf: cannot read [%s]%s: %s; name a readable ini file of users\n",
                 file, conf_get_line(c, SD_CONF_SECTION, "user_conf"), s->user_conf, where.c_str(),
                 why);
            errors++;
        } else {
            const u32 faults =
                check_users(s, users.get(), s->user_conf) +
                check_file_rights(users.get(), s->user_conf, users_have_passwords(users.get())) +
                check_folder_rights(s->user_conf, &judged);
            // Nobody of a file that cannot be taken as written: the start
            // stops, and no half of it is served meanwhile.
            if (faults != 0)
                users.reset();
            errors += faults;
        }
    }
    load_users(s, users.get(), s->user_conf);
    if (errors != 0)
        return SD_CONF_BAD_VALUE;
    return creds_ok ? 0 : SD_CONF_BAD_CREDENTIAL;
}

int sd_conf_load_users(sd_srv_conf_t *s, const char *file)
{
    pl_unique<conf_t, conf_close> c((file != nullptr && file[0] != '\0') ? conf_load(file)
                                                                         : nullptr);
    return load_users(s, c.get(), file);
}

namespace
{

// The login authority of s with the users of c (NULL: only the configured
// user); file names c in messages.
int load_users(sd_srv_conf_t *s, conf_t *c, const char *file)
{
    if (s->pwd != nullptr)
        return -1;
    libpwd_conf_t pc{};
    pc.user = s->user != nullptr ? s->user : "";
    pc.passwd = s->passwd != nullptr ? s->passwd : "";
    pc.no_default_user = s->permit_root_login == 0;
    pc.keep_copy = 1;
    // The audit file is made by the serving start (sd_conf_apply): a run
    // that only reads the file (-p, -x) makes nothing.
    pc.login_file = nullptr;
    pc.login_fail_count = s->login_fail_count;
    pc.login_fail_wait_m = s->login_fail_wait_m;
    pc.data_free = user_conf_free;
    // The pace is the process's: the debug shell and the web console share it.
    const ipcheck_pace_conf_t pace{s->login_guess_interval, s->login_guess_queue,
                                   s->login_fail_rate, 0};
    ipcheck_pace_set(&pace);
    libpwd_t *pwd = libpwd_init(&pc);
    if (s->permit_root_login && libpwd_user_exists(pwd, pc.user)) {
        sd_user_conf_t *uc = user_conf_new(s);
        if (uc != nullptr) {
            uc->lsblk_enable = 1;
            uc->shell_enable = 1;
            uc->write_enable = s->readonly == 0;
            if (libpwd_user_set_data(pwd, pc.user, uc) != 0)
                user_conf_free(uc);
        }
    }
    if (c != nullptr) {
        pl_unique<str_vector_t, str_vector_free> secs(conf_get_sections(c));
        const u32 n = secs ? secs->count : 0u;
        for (u32 i = 0; i < n; i++) {
            const char *name = secs->items[i];
            sd_user_conf_t *uc = user_conf_new(s);
            if (uc == nullptr)
                break;
            u32 found = 0;
            uc->path_rule_debug_enable =
                conf_get_bool(c, name, "path_rule_debug_enable", &found, 0) != 0;
            uc->lsblk_enable = conf_get_bool(c, name, "lsblk_enable", &found, 0) != 0;
            uc->shell_enable = conf_get_bool(c, name, "shell_enable", &found, 0) != 0;
            uc->write_enable =
                conf_get_bool(c, name, "write_enable", &found, 0) != 0 && s->readonly == 0;
            uc->trace_file_access_enable =
                conf_get_bool(c, name, "trace_file_access_enable", &found, 0) != 0 ||
                s->trace_file_access_enable != 0;
            uc->upload_max_rate = conf_get_size(c, name, "upload_max_rate", s->upload_max_rate);
            uc->download_max_rate =
                conf_get_size(c, name, "download_max_rate", s->download_max_rate);
            const char *allow = conf_get(c, name, "path_allow_rule", "");
            const char *deny = conf_get(c, name, "path_deny_rule", "");
            // A user whose rules cannot be built is left out, not let in unruled.
            if ((allow[0] != '\0' || deny[0] != '\0') &&
                (uc->rules = path_rules_new(allow, deny)) == nullptr) {
                LOGW("file=[%s] section=[%s] user=[%s] err: no memory for the path rules\n", file,
                     name, name);
                user_conf_free(uc);
                continue;
            }
            char err[LIBPWD_ERR_SIZE] = "";
            if (libpwd_user_add(pwd, name, conf_get(c, name, "passwd", ""), uc, err) != 0) {
                LOGW("file=[%s] section=[%s] user=[%s] err: %s\n", file, name, name, err);
                user_conf_free(uc);
            }
        }
    }
    std::lock_guard<std::mutex> g(g_conf_mu);
    s->pwd = pwd;
    return 0;
}

} // namespace

int sd_conf_apply(sd_srv_conf_t *s)
{
    {
        secret_swap user(""), passwd("");
        std::lock_guard<std::mutex> g(g_conf_mu);
        if (s->user == nullptr)
            user.take(&s->user);
        if (s->passwd == nullptr)
            passwd.take(&s->passwd);
    }
    libpwd_t *pwd = nullptr;
    {
        std::lock_guard<std::mutex> g(g_conf_mu);
        pwd = s->pwd;
    }
    // A file another account put at the audit's name would read every
    // login: the start stops (said, with the file and its owner).
    if (pwd != nullptr && ipcheck_audit_open(pwd->hipchk, s->login_file, s->login_file_size) == -2)
        return -1;
    if (s->vdev_conf_file != nullptr && s->vdev_conf_file[0] != '\0' && g_sd_vdev_init != nullptr)
        g_sd_vdev_init(s->vdev_conf_file);
    if (s->lsblk_blacklist != nullptr && s->lsblk_blacklist[0] != '\0' &&
        g_sd_lsblk_set_blacklist != nullptr)
        g_sd_lsblk_set_blacklist(s->lsblk_blacklist);
    return 0;
}

namespace
{

// The field's text into buf under the lock ("" when unset or too long).
char *copy_locked(char *const *field, char *buf, u32 size)
{
    if (size == 0)
        return buf;
    std::lock_guard<std::mutex> g(g_conf_mu);
    const char *v = *field != nullptr ? *field : "";
    buf[0] = '\0';
    if (strlen(v) < size)
        strcpy(buf, v);
    return buf;
}

} // namespace

int kpmo_load_conf(const char *file)
{
    return sd_conf_load(&g_srv_conf, file);
}

int kpmo_load_conf2(conf_t *c, const char *file)
{
    return sd_conf_load_conf(&g_srv_conf, c, file);
}

int kpmo_load_user_conf(const char *file)
{
    return sd_conf_load_users(&g_srv_conf, file);
}

int kpmo_srv_conf_apply(void)
{
    return sd_conf_apply(&g_srv_conf);
}

int kpmo_srv_conf_free(void)
{
    return sd_conf_free(&g_srv_conf);
}

char *sd_conf_user_copy(const sd_srv_conf_t *s, char *buf, u32 size)
{
    return copy_locked(&s->user, buf, size);
}

char *sd_conf_passwd_copy(const sd_srv_conf_t *s, char *buf, u32 size)
{
    return copy_locked(&s->passwd, buf, size);
}

char *kpmo_conf_user_copy(char *buf, u32 size)
{
    return sd_conf_user_copy(sd_srv_conf(), buf, size);
}

char *kpmo_conf_passwd_copy(char *buf, u32 size)
{
    return sd_conf_passwd_copy(sd_srv_conf(), buf, size);
}

u8 sd_conf_readonly(const sd_srv_conf_t *s)
{
    std::lock_guard<std::mutex> g(g_conf_mu);
    return s->readonly;
}

u8 kpmo_conf_readonly(void)
{
    return sd_conf_readonly(sd_srv_conf());
}

namespace
{

struct perms {
    int allow_add_user;
    int allow_set_readonly;
};

// What this session may change: nothing without the admin right.
perms perms_now(const sd_ctx_t *ctx)
{
    const bool admin = is_admin(ctx);
    const sd_srv_conf_t *s = sd_ctx_conf(ctx);
    std::lock_guard<std::mutex> g(g_conf_mu);
    const bool no_user = s->user == nullptr || s->user[0] == '\0';
    const bool no_pwd = s->passwd == nullptr || s->passwd[0] == '\0';
    return perms{admin && no_user && no_pwd && s->permit_root_login != 0,
                 admin && s->readonly == 0};
}

} // namespace

int srv_conf_get(sd_ctx_t *ctx, sd_ns_out_t *out)
{
    const perms p = perms_now(ctx);
    return sd_ioctl2_text(out, "allow_add_user=%d\nallow_set_readonly=%d", p.allow_add_user,
                          p.allow_set_readonly);
}

namespace
{

// Adds the first user; 0 when it was added (user and passwd replaced).
int add_first_user(sd_ctx_t *ctx, const char *text, char *user, char *passwd)
{
    char enc[LIBPWD_PWD_SIZE];
    if (str_kv_get_sep(text, "\r\n\t", '=', "user", enc, sizeof(enc)) != 0 ||
        libpwd_pwd_decode(enc, ctx->lkey, user, LIBPWD_PWD_SIZE) != 0)
        return -1;
    if (str_kv_get_sep(text, "\r\n\t", '=', "passwd", enc, sizeof(enc)) != 0 ||
        libpwd_pwd_decode(enc, ctx->lkey, passwd, LIBPWD_PWD_SIZE) != 0) {
        str_wipe(enc);
        return -1;
    }
    str_wipe(enc);
    sd_srv_conf_t *s = sd_ctx_conf(ctx);
    // Claimed under the lock, so that two requests do not both add; the
    // user is made and added without it (allocation, the password's hash,
    // a log line), and the names are swapped in under it.
    libpwd_t *pwd;
    bool readonly;
    {
        std::lock_guard<std::mutex> g(g_conf_mu);
        if ((s->user != nullptr && s->user[0] != '\0') ||
            (s->passwd != nullptr && s->passwd[0] != '\0') || s->pwd == nullptr || g_adding)
            return -1;
        g_adding = true;
        pwd = s->pwd;
        readonly = s->readonly != 0;
    }
    int r = pl_nothrow(-1, [&] {
        secret_swap new_user(user), new_passwd(passwd);
        if (!new_user.ok() || !new_passwd.ok())
            return -1;
        sd_user_conf_t *uc = user_conf_new(s);
        if (uc == nullptr)
            return -1;
        uc->lsblk_enable = 1;
        uc->shell_enable = 1;
        uc->write_enable = !readonly;
        char err[LIBPWD_ERR_SIZE] = "";
        if (libpwd_user_add(pwd, user, passwd, uc, err) != 0) {
            LOGW("user=[%s] add err: %s\n", user, err);
            user_conf_free(uc);
            return -1;
        }
        {
            std::lock_guard<std::mutex> g(g_conf_mu);
            new_user.take(&s->user);
            new_passwd.take(&s->passwd);
        }
        const char *old = new_user.held();
        if (old != nullptr && strcmp(old, user) != 0)
            libpwd_user_del(pwd, old);
        return 0;
    });
    std::lock_guard<std::mutex> g(g_conf_mu);
    g_adding = false;
    return r;
}

} // namespace

int srv_conf_set(sd_ctx_t *ctx, const char *data, u32 len)
{
    // The request carries a password enciphered with a key that crossed the
    // wire: only a protected or local link. It changes who may log in and
    // what everyone may write: only an admin.
    if (!ctx->tls && !peer_is_loopback(ctx)) {
        VERROR_SET(&ctx->err, VERR_PERMISSION_DENIED, "configuration changes need kpps");
        LOGW("ip=[%s] configuration change over plain kpp refused\n", ctx->ip);
        return -1;
    }
    if (!is_admin(ctx)) {
        VERROR_SET(&ctx->err, VERR_PERMISSION_DENIED, "configuration changes need the admin right");
        LOGW("ip=[%s] configuration change by a user without the admin right refused\n", ctx->ip);
        return -1;
    }
    sd_srv_conf_t *s = sd_ctx_conf(ctx);
    if (sd_conf_readonly(s)) {
        VERROR_SET(&ctx->err, VERR_PERMISSION_DENIED, "the server is read-only");
        return -1;
    }
    // The text may not end with a NUL inside len.
    const size_t tlen = data != nullptr ? strnlen(data, len) : 0u;
    pl_unique<char, free> text(static_cast<char *>(malloc(tlen + 1)));
    if (!text) {
        VERROR_SET(&ctx->err, VERR_NO_MEMORY, "no memory");
        return -1;
    }
    if (tlen != 0)
        memcpy(text.get(), data, tlen);
    text.get()[tlen] = '\0';
    const perms p = perms_now(ctx);
    char user[LIBPWD_PWD_SIZE] = "";
    char passwd[LIBPWD_PWD_SIZE] = "";
    bool set_user = false;
    bool set_ro = false;
    if (p.allow_add_user && add_first_user(ctx, text.get(), user, passwd) == 0)
        set_user = true;
    char ro[8] = "";
    if (p.allow_set_readonly &&
        str_kv_get_sep(text.get(), "\r\n\t", '=', "readonly", ro, sizeof(ro)) == 0 &&
        strcmp(ro, "1") == 0) {
        std::lock_guard<std::mutex> g(g_conf_mu);
        s->readonly = 1;
        set_ro = true;
    }
    if (set_user || set_ro)
        save_changes(s, user, passwd, set_user, set_ro);
    str_wipe(user);
    str_wipe(passwd);
    explicit_bzero(text.get(), tlen);
    return 0;
}

namespace
{

int ioctl2_conf_get(sd_ctx_t *ctx, const sd_ns_in_t *, sd_ns_out_t *out)
{
    return srv_conf_get(ctx, out);
}

int ioctl2_conf_set(sd_ctx_t *ctx, const sd_ns_in_t *in, sd_ns_out_t *)
{
    return srv_conf_set(ctx, reinterpret_cast<const char *>(in->data), in->len);
}

struct dump_user_arg {
    str_buf_t *b;
    const char *default_user;
};

int dump_user(void *arg, const char *user, void *data)
{
    dump_user_arg *a = static_cast<dump_user_arg *>(arg);
    if (strcmp(user, a->default_user) == 0)
        return 0;
    sd_user_conf_t none{};
    const sd_user_conf_t *uc = data != nullptr ? static_cast<const sd_user_conf_t *>(data) : &none;
    str_buf_printf(a->b,
                   "[%s]\nlsblk_enable=[%d]\nwrite_enable=[%d]\nshell_enable=[%d]\n"
                   "upload_max_rate=[%u]\ndownload_max_rate=[%u]\n"
                   "trace_file_access_enable=[%d]\npath_rule_debug_enable=[%d]\n",
                   user, uc->lsblk_enable, uc->write_enable, uc->shell_enable, uc->upload_max_rate,
                   uc->download_max_rate, uc->trace_file_access_enable, uc->path_rule_debug_enable);
    if (char *rules = path_rules_dump(uc->rules, user)) {
        str_buf_printf(a->b, "%s", rules);
        os_free(rules);
    }
    str_buf_printf(a->b, "\n");
    return 0;
}

} // namespace

namespace
{
const sd_ns_op_t k_conf_ops[] = {
    {KPMO_IOCTL2_CONF_GET, "conf_get", SD_NS_IOCTL2, 0, ioctl2_conf_get},
    {KPMO_IOCTL2_CONF_SET, "conf_set", SD_NS_IOCTL2, 0, ioctl2_conf_set},
};
} // namespace

const sd_ns_slice_t sd_conf_ns = {k_conf_ops, 2};

void sd_conf_warn_open_files(const sd_srv_conf_t *s)
{
    bool held[2];
    {
        std::lock_guard<std::mutex> g(g_conf_mu);
        held[0] = s->passwd != nullptr && s->passwd[0] != '\0';
        held[1] =
            s->debug.shell_server_secret != nullptr && s->debug.shell_server_secret[0] != '\0';
    }
    std::string keys;
    const char *const names[] = {"passwd", "shell_server_secret"};
    for (int i = 0; i < 2; i++)
        if (held[i])
            keys += (keys.empty() ? "" : ", ") + std::string(names[i]);
    if (!keys.empty())
        warn_open_to_others(s->conf_file, "the secrets it holds (" + keys + ")");
    if (s->user_conf != nullptr && users_have_passwords(s->user_conf))
        warn_open_to_others(s->user_conf, "the passwords it holds");
}

char *kpmo_conf_dump(void)
{
    return sd_conf_dump(sd_srv_conf());
}

char *sd_conf_dump(const sd_srv_conf_t *s)
{
    pl_unique<str_buf_t, str_buf_destroy> b(str_buf_new());
    if (!b)
        return nullptr;
    char user[LIBPWD_PWD_SIZE];
    sd_conf_user_copy(s, user, sizeof(user));
    int rc = 0;
    if (s->conf_file != nullptr)
        rc = str_buf_printf(b.get(), "# %s\n", s->conf_file);
    else
        rc = str_buf_printf(b.get(), "# no configuration file: built-in defaults\n");
    {
        // user and readonly change at run time.
        std::lock_guard<std::mutex> g(g_conf_mu);
        if (rc < 0 || sd_conf_keys_dump(s, b.get()) != 0)
            return nullptr;
    }
    libpwd_t *pwd = nullptr;
    {
        std::lock_guard<std::mutex> g(g_conf_mu);
        pwd = s->pwd;
    }
    if (pwd != nullptr) {
        // The users come from their own file: shown as comments, so that
        // the dump, saved, reads back as a server file without a word.
        pl_unique<str_buf_t, str_buf_destroy> users(str_buf_new());
        if (!users)
            return nullptr;
        dump_user_arg a{users.get(), user};
        libpwd_user_foreach(pwd, dump_user, &a);
        const char *text = str_buf_cstr(users.get());
        std::string_view rest(text != nullptr ? text : "");
        while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (str_buf_printf(b.get(), "%s%.*s\n", line.empty() ? "" : "# ", int(line.size()),
                               line.data()) < 0)
                return nullptr;
        }
    }
    return str_buf_free_str(b.release());
}
