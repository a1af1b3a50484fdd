// The raid command and opening a set from a configuration through the
// block layer.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libblock/bd.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_fmt.h"
#include "libraid2/raid_cmd.h"

namespace
{

void *bops_open(const char *name, u32 flags, void *hook, verror_t *err)
{
    return bd_open2s(name, flags, (bd_hook_t *)hook, err);
}
int bops_close(void *h)
{
    return bd_close((bd_dev_t *)h);
}
int bops_get_verror(void *h, verror_t *err)
{
    return bd_get_verror((bd_dev_t *)h, err);
}
int bops_get_finfo(void *h, os_file_info_t *info)
{
    return bd_get_info((bd_dev_t *)h, info) < 0 ? -1 : 0;
}
int bops_pwrite(void *h, void *buf, u32 len, u64 off)
{
    return bd_pwrite((bd_dev_t *)h, buf, len, (i64)off);
}
int bops_pread(void *h, void *buf, u32 len, u64 off)
{
    return bd_pread((bd_dev_t *)h, buf, len, (i64)off);
}
int bops_fsync(void *h)
{
    return bd_fsync((bd_dev_t *)h) < 0 ? -1 : 0;
}

void append_info(raid_ctx_t *r, str_buf_t *out)
{
    raid_info_t info;
    raid_get_info(r, &info);
    str_buf_printf(out, "\n%s\n%s\t%s\t%d\t%d\t%s\n", "RAID_INFO", info.meta, info.level,
                   info.chunk, info.ndisks, str_fmt_size(info.size, 0));
}

void append_disks(raid_param_t *p, str_buf_t *out, bool show)
{
    if (p->disk_info == nullptr)
        return;
    if (show)
        str_buf_printf(out, "\n%s\n%s", "DISK_INFO", p->disk_info);
    os_free(p->disk_info);
    p->disk_info = nullptr;
}

} // namespace

void raid_dev_ops_block(raid_dev_ops_t *ops)
{
    ops->open = bops_open;
    ops->close = bops_close;
    ops->get_verror = bops_get_verror;
    ops->get_finfo = bops_get_finfo;
    ops->pwrite = bops_pwrite;
    ops->pread = bops_pread;
    ops->fsync = bops_fsync;
}

raid_ctx_t *raid_conf_open(const char *type, conf_t *conf, const char *conf_path, u32 flags,
                           void *hook, verror_t *err)
{
    (void)hook;
    raid_param_t *p = new (std::nothrow) raid_param_t{};
    if (p == nullptr)
        return nullptr;
    raid_dev_ops_block(&p->ops);
    p->flags = flags;
    p->verror = err;
    raid_ctx_t *r = nullptr;
    if (raid_init_type_conf(conf, conf_path, type, p) == 0)
        r = raid_open(p);
    raid_param_free_disks(p);
    os_free(p->disk_info);
    delete p;
    return r;
}

void raid_cmd(const char *conf_path, const char *args, const char *mode, str_buf_t *out)
{
    mode = mode ? mode : "";
    conf_t *conf = conf_load(conf_path);
    if (conf == nullptr) {
        str_buf_printf(out, "%s\n-1\tconf_load [%s] failed", "RESULT", conf_path);
        LOGE("conf_load [%s] failed\n", conf_path);
        return;
    }
    verror_t err{};
    raid_param_t *p = new (std::nothrow) raid_param_t{};
    if (p == nullptr) {
        conf_close(conf);
        return;
    }
    const bool create = strcmp(mode, "create_mdadm") == 0;
    p->flags = (create ? OS_PF_RW : OS_PF_RO) | OS_PF_BDEV;
    p->want_disk_info = 1;
    raid_dev_ops_block(&p->ops);
    p->verror = &err;
    if (raid_init_type_conf(conf, conf_path, conf_get(conf, "base", "type", ""), p) < 0) {
        str_buf_printf(out, "%s\n-1\t%s", "RESULT", verror_msg(&err));
    } else if (strcmp(mode, "show_info") == 0) {
        raid_ctx_t *r = raid_open(p);
        if (r == nullptr) {
            str_buf_printf(out, "%s\n-1\t%s\n", "RESULT", verror_msg(&err));
        } else {
            str_buf_printf(out, "%s\n0\tOK\n", "RESULT");
            append_info(r, out);
            raid_close(r);
        }
        append_disks(p, out, true);
    } else if (create) {
        std::string a = args ? args : "";
        std::string f[4];
        int nf = 0;
        for (size_t pos = 0; nf < 4;) {
            const size_t bar = a.find('|', pos);
            f[nf++] = a.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
            if (bar == std::string::npos)
                break;
            pos = bar + 1;
        }
        if (nf != 3) {
            str_buf_printf(out, "%s\n-1\tneed 3 args\n", "RESULT");
        } else if (f[0] != "1.2") {
            str_buf_printf(out, "%s\n-1\tmdadm 1.2 only support\n", "RESULT");
        } else if (raid_init_option(f[1].c_str(), p) < 0) {
            str_buf_printf(out, "%s\n-1\t%s\n", "RESULT", verror_msg(&err));
        } else {
            const u64 chunk = str_parse_size(f[2].c_str());
            p->chunk = chunk > 0x7FFFFFFF ? 0 : (i32)chunk;
            if (mdadm_create(p) < 0) {
                str_buf_printf(out, "%s\n-1\t%s\n", "RESULT", verror_msg(&err));
                append_disks(p, out, true);
            } else {
                str_buf_printf(out, "%s\n0\tOK\n", "RESULT");
                append_disks(p, out, true);
                raid_ctx_t *r = raid_open(p);
                if (r != nullptr) {
                    append_info(r, out);
                    raid_close(r);
                }
                append_disks(p, out, false);
            }
        }
    } else {
        LOGE("error: invalid mode=[%s]\n", mode);
    }
    raid_param_free_disks(p);
    os_free(p->disk_info);
    delete p;
    conf_close(conf);
}

int raid_main(int argc, char **argv)
{
    const char *mode = nullptr, *args = nullptr;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "m:p:h")) != -1) {
        if (c == 'm')
            mode = optarg;
        else if (c == 'p')
            args = optarg;
        else if (c == 'h') {
            fputs(
                "Usage: raid [options] <url>\n\nOptions:\n  -p            Show raid info\n  -h    "
                "        Show this help\n\n",
                stderr);
            return 1;
        }
    }
    if (optind >= argc) {
        LOGE("error: need url\n");
        return 1;
    }
    str_buf_t *out = str_buf_new();
    if (out == nullptr)
        return 1;
    raid_cmd(argv[optind], args, mode ? mode : "", out);
    if (out->len > 0)
        fwrite(out->data, 1, out->len, stdout);
    fflush(stdout);
    str_buf_destroy(out);
    return 0;
}
