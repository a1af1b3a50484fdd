#include "libpal/value/dvar.h"

#include <cstring>
#include <memory>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_parr.h"
#include "libpal/string/str_array.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_split.h"
#include "libpal/string/str_vector.h"

struct dvar_mgr_t {
    mem_parr_t arr;
};
struct fvar_mgr_t {
    mem_parr_t arr;
};
struct rvar_mgr_t {
    mem_parr_t arr;
};

namespace
{

const char *or_empty(const char *s)
{
    return s ? s : "";
}

// A number held in the cell is storage even while it is 0, so that a
// variable set to 0 stays readable and settable.
bool has_storage(const dvar_t *v)
{
    return v->value.type == VALUE2_INT || v->value.v.u64_val != 0;
}

using buf_ptr = pl_unique<str_buf_t, str_buf_destroy>;

template <class Reg> Reg *reg_new()
{
    auto *reg = static_cast<Reg *>(os_malloc0(sizeof(Reg)));
    if (!reg)
        return NULL;
    if (mem_parr_init(&reg->arr) != 0) {
        os_free(reg);
        return NULL;
    }
    return reg;
}

template <class Reg> void reg_free(Reg *reg)
{
    if (!reg)
        return;
    mem_parr_exit(&reg->arr);
    os_free(reg);
}

template <class Var, class Reg> Var *reg_at(Reg *reg, u32 i)
{
    return static_cast<Var *>(reg->arr.items[i]);
}

template <class Var, class Reg> Var *reg_find(Reg *reg, const char *name)
{
    if (!reg || !name)
        return NULL;
    for (u32 i = 0; i < reg->arr.count; i++) {
        Var *v = reg_at<Var>(reg, i);
        if (v->name && strcmp(v->name, name) == 0)
            return v;
    }
    return NULL;
}

// Checks shared by the three kinds; `has_body` is the kind's own rule.
template <class Var, class Reg> int reg_add(Reg *reg, Var *var, bool has_body, const char *refusal)
{
    chk_assert(reg && var && var->name);
    if (reg_find<Var>(reg, var->name)) {
        LOGE("error: var=%s already exists\n", var->name);
        return -1;
    }
    if (!has_body) {
        LOGE(refusal, var->name);
        return -1;
    }
    return mem_parr_add(&reg->arr, var) == 0 ? 0 : -1;
}

template <class Var, class Reg> str_array_t *reg_names(Reg *reg)
{
    if (!reg)
        return NULL;
    str_array_t *a = str_array_new(reg->arr.count, 0);
    if (!a)
        return NULL;
    for (u32 i = 0; i < reg->arr.count; i++) {
        if (str_array_push(a, or_empty(reg_at<Var>(reg, i)->name)) != 0) {
            str_array_free(a);
            return NULL;
        }
    }
    return a;
}

char *finish(buf_ptr b, bool ok)
{
    if (!ok)
        return NULL;
    return str_buf_free_str(b.release());
}

// A JSON string body that may also stand inside a <script> element: the
// JSON escapes, and the characters that end a script or a JavaScript line.
bool json_append(str_buf_t *b, const char *text)
{
    pl_unique<char, os_free> esc(str_escape_json_dup(or_empty(text)));
    if (!esc)
        return false;
    bool ok = str_buf_append_char(b, '"') == 0;
    for (const char *p = esc.get(); ok && *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '<')
            ok = str_buf_append_cstr(b, "\\u003c") == 0;
        else if (c == '>')
            ok = str_buf_append_cstr(b, "\\u003e") == 0;
        else if (c == '&')
            ok = str_buf_append_cstr(b, "\\u0026") == 0;
        else if (c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                 (static_cast<unsigned char>(p[2]) == 0xA8 ||
                  static_cast<unsigned char>(p[2]) == 0xA9)) {
            ok = str_buf_append_cstr(b, static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028"
                                                                                 : "\\u2029") == 0;
            p += 2;
        } else {
            ok = str_buf_append_char(b, *p) == 0;
        }
    }
    return ok && str_buf_append_char(b, '"') == 0;
}

bool json_member(str_buf_t *b, const char *key, const char *value)
{
    return str_buf_printf(b, "\"%s\":", key) >= 0 && json_append(b, value);
}

} // namespace

dvar_mgr_t *dvar_mgr_new(void)
{
    return reg_new<dvar_mgr_t>();
}
void dvar_mgr_free(dvar_mgr_t *reg)
{
    reg_free(reg);
}
fvar_mgr_t *fvar_mgr_new(void)
{
    return reg_new<fvar_mgr_t>();
}
void fvar_mgr_free(fvar_mgr_t *reg)
{
    reg_free(reg);
}
rvar_mgr_t *rvar_mgr_new(void)
{
    return reg_new<rvar_mgr_t>();
}
void rvar_mgr_free(rvar_mgr_t *reg)
{
    reg_free(reg);
}

dvar_t *dvar_mgr_find(dvar_mgr_t *reg, const char *name)
{
    return reg_find<dvar_t>(reg, name);
}
fvar_t *fvar_mgr_find(fvar_mgr_t *reg, const char *name)
{
    return reg_find<fvar_t>(reg, name);
}
rvar_t *rvar_mgr_find(rvar_mgr_t *reg, const char *name)
{
    return reg_find<rvar_t>(reg, name);
}
int dvar_mgr_exists(dvar_mgr_t *reg, const char *name)
{
    return dvar_mgr_find(reg, name) ? 1 : 0;
}
int fvar_mgr_exists(fvar_mgr_t *reg, const char *name)
{
    return fvar_mgr_find(reg, name) ? 1 : 0;
}
int rvar_mgr_exists(rvar_mgr_t *reg, const char *name)
{
    return rvar_mgr_find(reg, name) ? 1 : 0;
}

int dvar_mgr_add(dvar_mgr_t *reg, dvar_t *var)
{
    bool has_body = var && (var->set || has_storage(var));
    return reg_add(reg, var, has_body, "var=%s set error\n");
}
int fvar_mgr_add(fvar_mgr_t *reg, fvar_t *var)
{
    return reg_add(reg, var, var && var->func, "var=%s init error\n");
}
int rvar_mgr_add(rvar_mgr_t *reg, rvar_t *var)
{
    return reg_add(reg, var, var && var->show, "var=%s init error\n");
}

int dvar_mgr_get(const dvar_t *var, char *buf)
{
    chk_assert(var && buf);
    buf[0] = '\0';
    if (var->get)
        return var->get(buf, DVAR_VALUE_SIZE);
    if (has_storage(var))
        return value2_get_str(&var->value, buf, DVAR_VALUE_SIZE);
    str_safecopy2(buf, DVAR_VALUE_SIZE, "error: not support");
    LOGE("error: var.name %s get=NULL error\n", or_empty(var->name));
    return -1;
}

int dvar_mgr_set(dvar_mgr_t *reg, const char *name, const char *value, char *reply)
{
    chk_assert(reply);
    reply[0] = '\0';
    chk_assert(reg && value);
    dvar_t *var = dvar_mgr_find(reg, or_empty(name));
    if (!var) {
        str_sprintf_s2(reply, DVAR_REPLY_SIZE, "The set variable '%s' does not exist",
                       or_empty(name));
        return VERR_NOT_IMPLEMENTED;
    }
    if (var->set)
        return var->set(value, reply);
    if (has_storage(var)) {
        int rc = value2_set_str(&var->value, value);
        if (rc != 0)
            str_safecopy2(reply, DVAR_REPLY_SIZE, "error: not support");
        return rc;
    }
    str_safecopy2(reply, DVAR_REPLY_SIZE, "error: not support");
    return -1;
}

int fvar_mgr_call(fvar_mgr_t *reg, const char *name, uintptr_t a1, uintptr_t a2, uintptr_t a3)
{
    fvar_t *var = fvar_mgr_find(reg, name);
    if (!var)
        return VERR_NOT_IMPLEMENTED;
    return var->func(a1, a2, a3);
}

char *rvar_mgr_show(rvar_mgr_t *reg, const char *name)
{
    rvar_t *var = rvar_mgr_find(reg, name);
    return var ? var->show() : NULL;
}

char *dvar_mgr_help(dvar_mgr_t *reg)
{
    chk_assert_null(reg);
    buf_ptr b(str_buf_new());
    if (!b)
        return NULL;
    bool ok = true;
    for (u32 i = 0; ok && i < reg->arr.count; i++) {
        const dvar_t *v = reg_at<dvar_t>(reg, i);
        ok = str_buf_printf(b.get(), "set %s [%s] -- %s\n", or_empty(v->name), or_empty(v->values),
                            or_empty(v->desc)) >= 0;
    }
    return finish(std::move(b), ok);
}

char *fvar_mgr_help(fvar_mgr_t *reg, const char *word)
{
    chk_assert_null(reg);
    buf_ptr b(str_buf_new());
    if (!b)
        return NULL;
    bool ok = true;
    for (u32 i = 0; ok && i < reg->arr.count; i++) {
        const fvar_t *v = reg_at<fvar_t>(reg, i);
        ok = str_buf_printf(b.get(), "%s %s -- %s\n", or_empty(word), or_empty(v->name),
                            or_empty(v->desc)) >= 0;
    }
    return finish(std::move(b), ok);
}

char *rvar_mgr_help(rvar_mgr_t *reg)
{
    chk_assert_null(reg);
    buf_ptr b(str_buf_new());
    if (!b)
        return NULL;
    bool ok = true;
    for (u32 i = 0; ok && i < reg->arr.count; i++) {
        const rvar_t *v = reg_at<rvar_t>(reg, i);
        ok = str_buf_printf(b.get(), "show %s -- %s\n", or_empty(v->name), or_empty(v->desc)) >= 0;
    }
    return finish(std::move(b), ok);
}

str_array_t *dvar_mgr_names(dvar_mgr_t *reg)
{
    return reg_names<dvar_t>(reg);
}
str_array_t *fvar_mgr_names(fvar_mgr_t *reg)
{
    return reg_names<fvar_t>(reg);
}
str_array_t *rvar_mgr_names(rvar_mgr_t *reg)
{
    return reg_names<rvar_t>(reg);
}

str_vector_t *dvar_mgr_enum_values(dvar_mgr_t *reg, const char *name)
{
    dvar_t *var = dvar_mgr_find(reg, name);
    if (!var || !var->values)
        return NULL;
    str_vector_t *v = str_vector_new(0);
    if (!v)
        return NULL;
    if (str_split(var->values, "|", v) != 0) {
        str_vector_free(v);
        return NULL;
    }
    return v;
}

char *dvar_mgr_dump(dvar_mgr_t *reg)
{
    chk_assert_null(reg);
    buf_ptr b(str_buf_new());
    if (!b)
        return NULL;
    pl_unique<char, os_free> value(static_cast<char *>(os_malloc(DVAR_VALUE_SIZE)));
    pl_unique<char, os_free> quoted(static_cast<char *>(os_malloc(DVAR_VALUE_SIZE + 2)));
    if (!value || !quoted)
        return NULL;
    bool ok = true;
    for (u32 i = 0; ok && i < reg->arr.count; i++) {
        const dvar_t *v = reg_at<dvar_t>(reg, i);
        // A value that cannot be read is listed with the text the read left.
        static_cast<void>(dvar_mgr_get(v, value.get()));
        str_quote_sq_buf(value.get(), quoted.get(), DVAR_VALUE_SIZE + 2);
        ok = str_buf_printf(b.get(), "%s=%s\n", or_empty(v->name), quoted.get()) >= 0;
    }
    return finish(std::move(b), ok);
}

char *dvar_mgr_json(dvar_mgr_t *reg)
{
    chk_assert_null(reg);
    buf_ptr b(str_buf_new());
    if (!b)
        return NULL;
    pl_unique<char, os_free> value(static_cast<char *>(os_malloc(DVAR_VALUE_SIZE)));
    if (!value)
        return NULL;
    bool ok = str_buf_append_char(b.get(), '[') == 0;
    for (u32 i = 0; ok && i < reg->arr.count; i++) {
        const dvar_t *v = reg_at<dvar_t>(reg, i);
        // A value that cannot be read is listed with the text the read left.
        static_cast<void>(dvar_mgr_get(v, value.get()));
        bool is_enum = v->kind == DVAR_KIND_ENUM;
        ok = str_buf_append_char(b.get(), '{') == 0 && json_member(b.get(), "desc", v->desc) &&
             str_buf_append_char(b.get(), ',') == 0 && json_member(b.get(), "name", v->name) &&
             str_buf_append_char(b.get(), ',') == 0 && json_member(b.get(), "value", value.get()) &&
             str_buf_append_char(b.get(), ',') == 0 &&
             json_member(b.get(), "type", is_enum ? "enum" : "string");
        if (ok && is_enum) {
            pl_unique<char, os_free> range(os_strdup(or_empty(v->values)));
            for (char *c = range.get(); c != nullptr && *c != '\0'; c++)
                if (*c == '|')
                    *c = '/';
            ok = range != nullptr && str_buf_append_char(b.get(), ',') == 0 &&
                 json_member(b.get(), "range", range.get());
        }
        if (ok && v->unit != nullptr)
            ok = str_buf_append_char(b.get(), ',') == 0 && json_member(b.get(), "unit", v->unit);
        if (ok && v->key != nullptr)
            ok = str_buf_append_char(b.get(), ',') == 0 && json_member(b.get(), "key", v->key);
        ok = ok && str_buf_append_cstr(b.get(), "},") == 0;
    }
    // The comma behind the last object becomes a blank; an empty listing
    // keeps its '[' instead.
    if (ok && reg->arr.count)
        b->data[b->len - 1] = ' ';
    else if (ok)
        ok = str_buf_append_char(b.get(), ' ') == 0;
    ok = ok && str_buf_append_char(b.get(), ']') == 0;
    return finish(std::move(b), ok);
}
