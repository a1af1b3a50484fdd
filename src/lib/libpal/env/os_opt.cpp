#include "libpal/env/os_opt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_num.h"

namespace
{

constexpr size_t KV_PART_MAX = OS_OPT_PART_MAX;

os_opt_t *find_row(os_opt_t *table, const char *key)
{
    for (os_opt_t *r = table; r && r->name; r++) {
        if (strcmp(r->name, key) == 0)
            return r;
    }
    return nullptr;
}

int write_target(os_opt_t *row, const char *value)
{
    if (!row->target)
        return -1;
    if (row->type == OS_OPT_INT) {
        *static_cast<i32 *>(row->target) = str_atoi(value);
        return 0;
    }
    char *copy = os_strdup(value);
    if (!copy)
        return -1;
    char **slot = static_cast<char **>(row->target);
    // The target may hold the program's built-in default (not heap), so an
    // earlier value is not freed here.
    *slot = copy;
    return 0;
}

} // namespace

int os_opt_kv_get(os_opt_t *table, const char *text)
{
    if (!table || !text)
        return -1;
    if (strcmp(text, "list") == 0) {
        fprintf(stderr, "support the following key settings\n");
        for (os_opt_t *r = table; r->name; r++)
            fprintf(stderr, "%s\n", r->name);
        exit(0);
    }
    const char *eq = strchr(text, '=');
    if (!eq) {
        LOGE("%s syntax error Example: k=v", text);
        return -1;
    }
    size_t klen = size_t(eq - text);
    size_t vlen = strlen(eq + 1);
    char key[KV_PART_MAX + 1];
    // Longer keys and values are cut to the limit, as the command line
    // reader always did.
    klen = klen > KV_PART_MAX ? KV_PART_MAX : klen;
    vlen = vlen > KV_PART_MAX ? KV_PART_MAX : vlen;
    memcpy(key, text, klen);
    key[klen] = '\0';
    os_opt_t *row = find_row(table, key);
    if (!row) {
        LOGE("unsupported key [%s]", key);
        return -1;
    }
    char *value = os_strndup(eq + 1, u32(vlen));
    if (!value)
        return -1;
    os_free(row->value);
    row->value = value;
    return 0;
}

int os_opt_apply(os_opt_t *table)
{
    for (os_opt_t *r = table; r && r->name; r++) {
        if (r->value)
            write_target(r, r->value);
    }
    return 0;
}

int os_opt_kv_set2(os_opt_t *table, const char *key, const char *value)
{
    os_opt_t *row = key && value ? find_row(table, key) : nullptr;
    if (!row || write_target(row, value) != 0) {
        LOGD("unsupported key=[%s] val=[%s]", key ? key : "", value ? value : "");
        return -1;
    }
    return 0;
}

int os_opt_free(os_opt_t *table)
{
    for (os_opt_t *r = table; r && r->name; r++) {
        os_free(r->value);
        r->value = nullptr;
    }
    return 0;
}
