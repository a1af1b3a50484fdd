#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sync.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_find.h"
#include "libpal/memory/mem_parr.h"
#include "libpal/os/os_timefmt.h"
#include "libpal/os/os_whole_file.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qexpr_internal.h"
#include "libpal/regex/os_regex.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_cmp.h"
#include "libpal/string/str_fmt.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/pl_map.h"

namespace
{

std::atomic<qexpr_day_fn> g_day_fn{nullptr};

// The filter reads the mode while a load in another thread may set it.
u32 load_mode(const qexpr_t *q)
{
    return std::atomic_ref<u32>(const_cast<qexpr_t *>(q)->rule_mode).load();
}
void store_mode(qexpr_t *q, u32 mode)
{
    std::atomic_ref<u32>(q->rule_mode).store(mode);
}

void rule_free(qexpr_rule_t *r)
{
    if (r == nullptr)
        return;
    os_free(r->var);
    os_free(r->value);
    os_free(r);
}

qexpr_rule_t *rule_new(u8 enabled, const char *var, u32 opcode, const char *value, u32 prefix)
{
    auto *r = static_cast<qexpr_rule_t *>(os_malloc0(sizeof(qexpr_rule_t)));
    if (r == nullptr)
        return nullptr;
    r->enabled = enabled;
    r->opcode = opcode;
    r->prefix = prefix;
    r->var = os_strdup(var != nullptr ? var : "");
    r->value = os_strdup(value != nullptr ? value : "");
    if (r->var == nullptr || r->value == nullptr) {
        rule_free(r);
        return nullptr;
    }
    return r;
}

qexpr_rule_t *rule_at(const mem_parr_t *list, u32 i)
{
    return static_cast<qexpr_rule_t *>(list->items[i]);
}

void list_free(mem_parr_t *list)
{
    if (list == nullptr)
        return;
    for (u32 i = 0; i < list->count; ++i)
        rule_free(rule_at(list, i));
    mem_parr_exit(list);
    os_free(list);
}

mem_parr_t *list_new()
{
    auto *list = static_cast<mem_parr_t *>(os_malloc0(sizeof(mem_parr_t)));
    if (list != nullptr && mem_parr_init(list) != 0) {
        os_free(list);
        return nullptr;
    }
    return list;
}

// Takes r; -1 (r freed) when memory runs out.
int list_append(mem_parr_t **list, qexpr_rule_t *r)
{
    if (r == nullptr)
        return -1;
    if (*list == nullptr)
        *list = list_new();
    if (*list == nullptr || mem_parr_add(*list, r) != 0) {
        rule_free(r);
        return -1;
    }
    return 0;
}

// A deep copy in *out; 0, or -1 when memory runs out.
int list_copy(const mem_parr_t *src, mem_parr_t **out)
{
    *out = nullptr;
    if (src == nullptr)
        return 0;
    mem_parr_t *list = list_new();
    if (list == nullptr)
        return -1;
    for (u32 i = 0; i < src->count; ++i) {
        const qexpr_rule_t *r = rule_at(src, i);
        if (list_append(&list, rule_new(r->enabled, r->var, r->opcode, r->value, r->prefix)) != 0) {
            list_free(list);
            return -1;
        }
    }
    *out = list;
    return 0;
}

void free_pending(qexpr_t *q)
{
    list_free(q->pending_main);
    list_free(q->pending_include);
    q->pending_main = nullptr;
    q->pending_include = nullptr;
}

// Installs new live lists under the mutex; the old ones are freed outside it.
void install(qexpr_t *q, mem_parr_t *main, mem_parr_t *include)
{
    mem_parr_t *old_main;
    mem_parr_t *old_include;
    {
        pl_mutex_guard g(q->mutex);
        old_main = q->main;
        old_include = q->include;
        q->main = main;
        q->include = include;
    }
    list_free(old_main);
    list_free(old_include);
}

bool is_day_word(const char *name)
{
    return std::strcmp(name, "today") == 0 || std::strcmp(name, "last_week") == 0 ||
           std::strcmp(name, "last_mon") == 0 || std::strcmp(name, "last_year") == 0;
}

char *expand_getter(const char *name, void *ctx)
{
    const auto *q = static_cast<const qexpr_t *>(ctx);
    if (q->owner != nullptr && q->owner->expand_map != nullptr) {
        const auto *v = static_cast<const char *>(pl_map_get(q->owner->expand_map, name));
        if (v != nullptr)
            return os_strdup(v);
    }
    if (is_day_word(name)) {
        char day[32] = "0000-00-00";
        qexpr_day_fn fn = g_day_fn.load();
        (fn != nullptr ? fn : os_time_day_str)(name, day, sizeof(day));
        return os_strdup(day);
    }
    const char *env = os_getenv(name);
    return env != nullptr ? os_strdup(env) : nullptr;
}

bool owner_has(const qexpr_owner_t *o, const char *name)
{
    return (o->typed_vars != nullptr && str_map_find(o->typed_vars, name) >= 0) ||
           (o->text_vars != nullptr && str_map_find(o->text_vars, name) >= 0);
}

// Stores one rule of a load into the pending list of the load level.
int load_rule(void *arg, u8 enabled, const char *name, u32 opcode, const char *value, int expand,
              u32 prefix)
{
    auto *q = static_cast<qexpr_t *>(arg);
    if (name == nullptr)
        return -1;
    if (value == nullptr)
        value = "";
    pl_unique<char, os_free> expanded;
    if (expand) {
        expanded.reset(str_expand_vars_imp(value, expand_getter, q));
        if (!expanded)
            return -1;
        value = expanded.get();
    }
    if (q->owner != nullptr && prefix != QEXPR_PREFIX_CMD && !owner_has(q->owner, name))
        return -2;
    qexpr_rule_t *r = rule_new(enabled, name, opcode, value, prefix);
    if (r == nullptr)
        return -1;
    return list_append(q->load_level != 0 ? &q->pending_include : &q->pending_main, r);
}

int run_commands(qexpr_t *q, const mem_parr_t *list, u32 from, char *errbuf);

int load_include(qexpr_t *q, const char *value, char *errbuf)
{
    pl_unique<char, os_free> path(str_expand_env(value));
    if (!path) {
        qexpr_set_err(errbuf, "expr malloc failed");
        return -1;
    }
    pl_unique<char, os_free> text(os_cat(path.get()));
    if (!text) {
        qexpr_set_err(errbuf, "include [%s][%s] error: %s", value, path.get(), os_errno_msg());
        return -1;
    }
    // Only the rules of this file: an earlier include's commands have run.
    const u32 from = q->pending_include != nullptr ? q->pending_include->count : 0;
    q->load_level = 1;
    int r = qexpr_tokenize(text.get(), load_rule, q, errbuf);
    if (r >= 0)
        r = run_commands(q, q->pending_include, from, errbuf);
    q->load_level = 0;
    return r < 0 ? -1 : 0;
}

int run_commands(qexpr_t *q, const mem_parr_t *list, u32 from, char *errbuf)
{
    if (list == nullptr)
        return 0;
    for (u32 i = from; i < list->count; ++i) {
        const qexpr_rule_t *r = rule_at(list, i);
        if (!r->enabled || r->prefix != QEXPR_PREFIX_CMD)
            continue;
        if (std::strcmp(r->var, "rule_mode") == 0) {
            if (std::strcmp(r->value, "or") == 0) {
                store_mode(q, QEXPR_MODE_OR);
            } else if (std::strcmp(r->value, "and") == 0) {
                store_mode(q, QEXPR_MODE_AND);
            } else {
                qexpr_set_err(errbuf, "rule_mode = %s error, [or and]", r->value);
                return -1;
            }
        } else if (std::strcmp(r->var, "include") == 0) {
            if (q->load_level != 0) {
                qexpr_set_err(errbuf, "Only one level of include is supported");
                return -1;
            }
            if (load_include(q, r->value, errbuf) != 0)
                return -1;
        } else {
            qexpr_set_err(errbuf, "unsupprot cmd [%s] error", r->var);
            return -1;
        }
    }
    return 0;
}

int commit(qexpr_t *q, char *errbuf)
{
    const mem_parr_t *list = q->load_level != 0 ? q->pending_include : q->pending_main;
    if (run_commands(q, list, 0, errbuf) != 0) {
        q->load_level = 0;
        free_pending(q);
        return -1;
    }
    if (q->load_level != 0)
        return 0;
    install(q, q->pending_main, q->pending_include);
    q->pending_main = nullptr;
    q->pending_include = nullptr;
    return 0;
}

bool is_number(i32 type)
{
    return type == QEXPR_TYPE_U8 || type == QEXPR_TYPE_U16 || type == QEXPR_TYPE_U32 ||
           type == QEXPR_TYPE_U64;
}

u32 number_width(i32 type)
{
    switch (type) {
    case QEXPR_TYPE_U8:
        return 1;
    case QEXPR_TYPE_U16:
        return 2;
    case QEXPR_TYPE_U32:
        return 4;
    default:
        return 8;
    }
}

u64 number_of(const qexpr_value_t *c)
{
    switch (c->type) {
    case QEXPR_TYPE_U8:
        return c->v.u8_val;
    case QEXPR_TYPE_U16:
        return c->v.u16_val;
    case QEXPR_TYPE_U32:
        return c->v.u32_val;
    default:
        return c->v.u64_val;
    }
}

// The number's text form into buf (128 bytes).
const char *number_text(const qexpr_value_t *c, char *buf, u32 size)
{
    if (c->type == QEXPR_TYPE_U64)
        std::snprintf(buf, size, "%llu", static_cast<unsigned long long>(c->v.u64_val));
    else
        std::snprintf(buf, size, "%u", static_cast<unsigned>(number_of(c)));
    return buf;
}

bool has_hex(const void *bytes, u32 len, const char *pattern)
{
    return mem_find_pattern(bytes, len, pattern) != nullptr;
}

int eval_text(const char *text, const char *value, u32 opcode)
{
    switch (opcode) {
    case QEXPR_OP_FINDHEX:
    case QEXPR_OP_NFINDHEX:
        return has_hex(text, u32(std::strlen(text)), value) == (opcode == QEXPR_OP_FINDHEX);
    case QEXPR_OP_EQ:
        return std::strcmp(text, value) == 0;
    case QEXPR_OP_NE:
        return std::strcmp(text, value) != 0;
    case QEXPR_OP_IEQ:
        return strcasecmp(text, value) == 0;
    case QEXPR_OP_INE:
        return strcasecmp(text, value) != 0;
    case QEXPR_OP_LT:
        return std::strcmp(text, value) < 0;
    case QEXPR_OP_GT:
        return std::strcmp(text, value) > 0;
    case QEXPR_OP_ILT:
        return strcasecmp(text, value) < 0;
    case QEXPR_OP_IGT:
        return strcasecmp(text, value) > 0;
    case QEXPR_OP_LE:
        return std::strcmp(text, value) <= 0;
    case QEXPR_OP_GE:
        return std::strcmp(text, value) >= 0;
    case QEXPR_OP_ILE:
        return strcasecmp(text, value) <= 0;
    case QEXPR_OP_IGE:
        return strcasecmp(text, value) >= 0;
    }
    bool hit;
    switch (opcode & ~1u) {
    case QEXPR_OP_FIND:
        hit = std::strstr(text, value) != nullptr;
        break;
    case QEXPR_OP_IFIND:
        hit = str_istr(text, value) != nullptr;
        break;
    case QEXPR_OP_GFIND:
        hit = str_find_word(text, value) != nullptr;
        break;
    case QEXPR_OP_IGFIND:
        hit = str_ifind_word(text, value) != nullptr;
        break;
    case QEXPR_OP_STARTS:
        hit = str_starts_with(text, value) != 0;
        break;
    case QEXPR_OP_ISTARTS:
        hit = str_istarts_with(text, value) != 0;
        break;
    case QEXPR_OP_ENDS:
        hit = str_ends_with(text, value) != 0;
        break;
    case QEXPR_OP_IENDS:
        hit = str_iends_with(text, value) != 0;
        break;
    case QEXPR_OP_GLOB:
        hit = pl_glob_match_list(text, value) != 0;
        break;
    case QEXPR_OP_IGLOB:
        hit = pl_glob_imatch_list(text, value) != 0;
        break;
    case QEXPR_OP_MATCH:
        hit = os_regmatch(text, value) != 0;
        break;
    case QEXPR_OP_IMATCH:
        hit = os_regmatch_icase(text, value) != 0;
        break;
    default:
        return 0;
    }
    // The odd code of each pair is the negation.
    return (opcode & 1u) ? !hit : hit;
}

int eval_number(const qexpr_value_t *c, const char *value, u32 opcode)
{
    const u32 width = number_width(c->type);
    if (opcode == QEXPR_OP_FINDHEX || opcode == QEXPR_OP_NFINDHEX)
        return has_hex(&c->v, width, value) == (opcode == QEXPR_OP_FINDHEX);
    // The rule's value is cut to the field's width.
    const u64 mask = width == 8 ? ~u64(0) : (u64(1) << (width * 8)) - 1;
    const u64 a = number_of(c) & mask;
    const u64 b = str_parse_number_u64(value) & mask;
    switch (opcode) {
    case QEXPR_OP_EQ:
        return a == b;
    case QEXPR_OP_NE:
        return a != b;
    case QEXPR_OP_LT:
        return a < b;
    case QEXPR_OP_GT:
        return a > b;
    case QEXPR_OP_LE:
        return a <= b;
    default:
        return a >= b;
    }
}

bool numeric_op(u32 opcode)
{
    return opcode <= QEXPR_OP_NE || opcode == QEXPR_OP_LT || opcode == QEXPR_OP_GT ||
           opcode == QEXPR_OP_LE || opcode == QEXPR_OP_GE;
}

} // namespace

qexpr_day_fn qexpr_set_day_fn(qexpr_day_fn fn)
{
    return g_day_fn.exchange(fn);
}

qexpr_t *qexpr_new(qexpr_owner_t *owner)
{
    auto *q = static_cast<qexpr_t *>(os_malloc0(sizeof(qexpr_t)));
    if (q == nullptr)
        return nullptr;
    q->mutex = mutex_malloc();
    if (q->mutex == nullptr) {
        os_free(q);
        return nullptr;
    }
    q->owner = owner;
    return q;
}

int qexpr_free(qexpr_t *q)
{
    if (q == nullptr)
        return 0;
    list_free(q->main);
    list_free(q->include);
    free_pending(q);
    mutex_free(q->mutex);
    os_free(q);
    return 0;
}

int qexpr_load_rules(qexpr_t *q, const char *text, char *errbuf)
{
    char local[QEXPR_ERRBUF_SIZE];
    if (errbuf == nullptr)
        errbuf = local;
    errbuf[0] = '\0';
    if (q == nullptr)
        return -1;
    q->load_level = 0;
    if (qexpr_tokenize(text, load_rule, q, errbuf) < 0) {
        free_pending(q);
        return -1;
    }
    return commit(q, errbuf);
}

int qexpr_load_file(qexpr_t *q, const char *path, char *errbuf)
{
    pl_unique<char, os_free> text(os_cat(path));
    if (!text)
        return 0;
    if (qparser_check(text.get(), errbuf) < 0)
        return -1;
    return qexpr_load_rules(q, text.get(), errbuf);
}

int qexpr_add_rules(qexpr_t *q, u8 enabled, const char *var, const char *op_name, const char *value,
                    u32 prefix)
{
    if (q == nullptr || var == nullptr || prefix > QEXPR_PREFIX_CMD)
        return -1;
    u32 opcode = 0;
    if (prefix != QEXPR_PREFIX_CMD) {
        i32 code = qexpr_opcode_from_name(op_name);
        if (code < 0) {
            LOGE("opcode=[%s] Unsupported", op_name != nullptr ? op_name : "");
            return -1;
        }
        opcode = u32(code);
    }
    return load_rule(q, enabled, var, opcode, value, prefix != QEXPR_PREFIX_CMD, prefix);
}

int qexpr_commit(qexpr_t *q, char *errbuf)
{
    char local[QEXPR_ERRBUF_SIZE];
    if (errbuf == nullptr)
        errbuf = local;
    errbuf[0] = '\0';
    return q != nullptr ? commit(q, errbuf) : -1;
}

int qexpr_clear_pending(qexpr_t *q)
{
    if (q == nullptr)
        return 0;
    q->load_level = 0;
    free_pending(q);
    return 0;
}

int qexpr_copy(qexpr_t *dst, const qexpr_t *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    if (dst == src)
        return 0;
    mem_parr_t *main = nullptr;
    mem_parr_t *include = nullptr;
    if (list_copy(src->main, &main) != 0 || list_copy(src->include, &include) != 0) {
        list_free(main);
        return -1;
    }
    store_mode(dst, load_mode(src));
    install(dst, main, include);
    return 0;
}

int qexpr_set_rule_mode(qexpr_t *q, u32 mode)
{
    if (q != nullptr)
        store_mode(q, mode);
    return 0;
}

int qexpr_main_count(const qexpr_t *q)
{
    return q != nullptr && q->main != nullptr ? int(q->main->count) : 0;
}

int qexpr_has_filter_rules(qexpr_t *q)
{
    if (q == nullptr)
        return 0;
    pl_mutex_guard g(q->mutex);
    for (const mem_parr_t *list : {q->main, q->include}) {
        if (list == nullptr)
            continue;
        for (u32 i = 0; i < list->count; ++i) {
            const qexpr_rule_t *r = rule_at(list, i);
            if (r->enabled && r->prefix != QEXPR_PREFIX_CMD)
                return 1;
        }
    }
    return 0;
}

int qexpr_foreach_main_rule(qexpr_t *q, qexpr_foreach_fn fn, void *arg)
{
    if (q == nullptr || fn == nullptr)
        return 0;
    pl_mutex_guard g(q->mutex);
    if (q->main == nullptr)
        return 0;
    for (u32 i = 0; i < q->main->count; ++i) {
        const qexpr_rule_t *r = rule_at(q->main, i);
        const int cmd = r->prefix == QEXPR_PREFIX_CMD;
        fn(r->enabled, cmd, r->var, cmd ? 0 : r->opcode, r->value, cmd ? 0 : r->prefix, arg, r);
    }
    return 0;
}

char *qexpr_dump(qexpr_t *q, int with_include)
{
    if (q == nullptr)
        return nullptr;
    str_buf_t *out = str_buf_new();
    if (out == nullptr)
        return nullptr;
    int r;
    {
        pl_mutex_guard g(q->mutex);
        r = str_buf_printf(out, "# rule_mode=%s\n", load_mode(q) == QEXPR_MODE_AND ? "and" : "or");
        r |= str_buf_append_cstr(out, "#main----------------------\n");
        if (q->main != nullptr) {
            for (u32 i = 0; i < q->main->count; ++i) {
                const qexpr_rule_t *x = rule_at(q->main, i);
                r |= qexpr_rule_line(out, x->enabled, x->var, x->opcode, x->value, x->prefix, 0);
            }
            if (with_include) {
                r |= str_buf_append_cstr(out, "#include-------------------\n");
                for (u32 i = 0; q->include != nullptr && i < q->include->count; ++i) {
                    const qexpr_rule_t *x = rule_at(q->include, i);
                    r |=
                        qexpr_rule_line(out, x->enabled, x->var, x->opcode, x->value, x->prefix, 0);
                }
            }
        }
        r |= str_buf_append_cstr(out, "#end-----------------------\n");
    }
    if (r < 0) {
        str_buf_destroy(out);
        return nullptr;
    }
    return str_buf_free_str(out);
}

u64 qexpr_dump_crc64(qexpr_t *q)
{
    pl_unique<char, os_free> text(qexpr_dump(q, 1));
    if (!text)
        return 0;
    return hash_crc64(text.get(), u32(std::strlen(text.get())), 0);
}

int qexpr_eval(const qexpr_value_t *cell, const qexpr_value_t *comparand, u32 opcode)
{
    if (cell == nullptr || comparand == nullptr || opcode > QEXPR_OP_INMATCH)
        return 0;
    const char *value = comparand->type == QEXPR_TYPE_TEXT ? comparand->v.str : comparand->text;
    if (value == nullptr)
        value = "";
    if (is_number(cell->type)) {
        if (numeric_op(opcode))
            return eval_number(cell, value, opcode);
        char buf[128];
        const char *text = cell->text != nullptr ? cell->text : number_text(cell, buf, sizeof(buf));
        return eval_text(text, value, opcode);
    }
    if (cell->type == QEXPR_TYPE_TEXT)
        return eval_text(cell->v.str != nullptr ? cell->v.str : "", value, opcode);
    return 0;
}

int expr_operate_str(const char *text, const char *value, u32 opcode, int icase, int trace)
{
    if (text == nullptr)
        text = "";
    if (value == nullptr)
        value = "";
    if (trace)
        LOGD("%s [%s] [%s]\n", qexpr_opcode_name(opcode), text, value);
    if (icase && opcode > QEXPR_OP_NFINDHEX)
        opcode += 2;
    qexpr_value_t cell{};
    cell.type = QEXPR_TYPE_TEXT;
    cell.v.str = text;
    qexpr_value_t cmp{};
    cmp.type = QEXPR_TYPE_TEXT;
    cmp.v.str = value;
    cmp.text = value;
    return qexpr_eval(&cell, &cmp, opcode);
}

namespace
{

// What a filter pass logs, kept while the rules' lock is held and written
// once it is let go: the first variable the source did not give, and the
// trace's lines as far as they fit.
struct filter_log_t {
    char missing[64];
    char trace[2048];
    size_t used = 0;
    bool cut = false;

    // Only the first bytes: the rest is written before it is read.
    filter_log_t() { missing[0] = trace[0] = '\0'; }
    void add(const char *fmt, ...) PL_PRINTF(2, 3)
    {
        // Once a line did not fit, none after it is shown either.
        if (cut)
            return;
        va_list va;
        va_start(va, fmt);
        const int n = std::vsnprintf(trace + used, sizeof(trace) - used, fmt, va);
        va_end(va);
        if (n < 0 || size_t(n) >= sizeof(trace) - used) {
            trace[used] = '\0';
            cut = true;
            return;
        }
        used += size_t(n);
    }
    ~filter_log_t()
    {
        if (*missing)
            LOGE("var_proc get_arg1 [%s] failed\n", missing);
        if (used != 0 || cut)
            LOGD("%s%s", trace, cut ? "(more rules, not shown)\n" : "");
    }
};

} // namespace

int qexpr_filter_drop(qexpr_t *q, qexpr_var_fn source, void *arg)
{
    // No set is no filter.
    if (q == nullptr)
        return 0;
    filter_log_t said; // written after the lock is let go
    pl_mutex_guard g(q->mutex);
    const qexpr_owner_t *owner = q->owner;
    const bool icase = owner == nullptr || owner->icase != 0;
    const bool trace = owner != nullptr && owner->trace != 0;
    const u32 mode = load_mode(q);
    u32 counted = 0;
    bool evaluated = false;
    int verdict = 0;
    for (const mem_parr_t *list : {q->main, q->include}) {
        if (list == nullptr)
            continue;
        for (u32 i = 0; i < list->count; ++i) {
            const qexpr_rule_t *r = rule_at(list, i);
            if (!r->enabled || r->prefix == QEXPR_PREFIX_CMD)
                continue;
            ++counted;
            qexpr_value_t cell{};
            if (source != nullptr) {
                if (source(r->var, &cell, arg) < 0) {
                    if (!*said.missing)
                        std::snprintf(said.missing, sizeof(said.missing), "%s", r->var);
                    continue;
                }
            } else if (owner != nullptr) {
                void *typed =
                    owner->typed_vars != nullptr ? str_map_get(owner->typed_vars, r->var) : nullptr;
                void *text =
                    owner->text_vars != nullptr ? str_map_get(owner->text_vars, r->var) : nullptr;
                if (typed != nullptr) {
                    cell = *static_cast<const qexpr_value_t *>(typed);
                } else if (text != nullptr) {
                    cell.type = QEXPR_TYPE_TEXT;
                    cell.v.str = static_cast<const char *>(text);
                } else {
                    continue;
                }
            } else {
                break;
            }
            char buf[128];
            if (is_number(cell.type) && cell.text == nullptr)
                cell.text = number_text(&cell, buf, sizeof(buf));
            qexpr_value_t cmp{};
            cmp.type = QEXPR_TYPE_TEXT;
            cmp.v.str = r->value;
            cmp.text = r->value;
            u32 code = r->opcode;
            if (icase && ((cell.type == QEXPR_TYPE_TEXT && code > QEXPR_OP_NFINDHEX) ||
                          (is_number(cell.type) && code > QEXPR_OP_IGE)))
                code += 2;
            const int held = qexpr_eval(&cell, &cmp, code);
            if (trace) {
                const char *shown = cell.type == QEXPR_TYPE_TEXT ? cell.v.str : cell.text;
                said.add("%s%s %s[%s] [%s] = %d\n", r->prefix == QEXPR_PREFIX_NOT ? "!" : "",
                         qexpr_opcode_name(r->opcode), r->var, shown != nullptr ? shown : "",
                         r->value, held);
            }
            const bool negated = r->prefix == QEXPR_PREFIX_NOT;
            verdict = (held != 0) != negated ? 0 : 1;
            evaluated = true;
            if ((mode == QEXPR_MODE_AND) ? held == 0 : held != 0)
                return verdict;
        }
    }
    if (counted == 0 && mode != QEXPR_MODE_AND)
        return 1;
    return evaluated ? verdict : 0;
}
