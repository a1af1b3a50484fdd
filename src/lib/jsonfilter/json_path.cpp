// Parser and matcher of the path language, and the filter handle.
#include "jsonfilter/json_path.h"

#include <json-c/json_object.h>
#include <json-c/linkhash.h>
#include <regex.h>

#include <cstring>
#include <new>
#include <string>

#include "libjson/json_util.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_whole_file.h"

namespace
{

// ---- parser: recursive descent that records, since the last token it
// consumed, every token it looked for; on a syntax error that set is the code.

struct parser {
    const char *s;
    int pos; // just after the current token
    int tok;
    int tok_pos;
    char text[JP_TEXT_MAX + 1];
    int len;
    int64_t num;
    u32 expected;
    int depth;
    bool failed;
    bool oom;
    jp_state_t *st;
};

void next(parser &p)
{
    if (p.failed)
        return;
    int at = p.pos;
    int t = jp_get_token(p.s, &at, p.text, &p.len, &p.num);
    if (t < 0) {
        p.failed = true;
        p.st->error_code = t;
        p.st->error_pos = at;
        p.tok = -1;
        return;
    }
    // The lexer skips blanks before the token: the token starts at the first
    // non-blank byte.
    p.tok_pos = p.pos;
    while (p.s[p.tok_pos] == ' ' || p.s[p.tok_pos] == '\t' || p.s[p.tok_pos] == '\n')
        p.tok_pos++;
    p.tok = t;
    p.pos = at;
    p.expected = 0;
}

bool is(parser &p, int t)
{
    p.expected |= 1u << t;
    return p.tok == t;
}

void fail(parser &p)
{
    if (p.failed)
        return;
    p.failed = true;
    p.st->error_code = (int)p.expected;
    p.st->error_pos = p.tok_pos;
}

jp_opcode_t *node(parser &p, int type, bool with_text)
{
    size_t tlen = with_text ? (size_t)p.len + 1 : 0;
    auto *n = static_cast<jp_opcode_t *>(calloc(1, sizeof(jp_opcode_t) + tlen));
    if (!n) {
        p.oom = p.failed = true;
        return nullptr;
    }
    n->type = type;
    n->num = p.num;
    if (with_text) {
        n->str = reinterpret_cast<char *>(n + 1);
        memcpy(n->str, p.text, tlen);
    }
    n->next = p.st->pool;
    p.st->pool = n;
    return n;
}

// The current token as a node, consumed.
jp_opcode_t *take(parser &p, bool with_text)
{
    jp_opcode_t *n = node(p, p.tok, with_text);
    if (n)
        next(p);
    return n;
}

void add_child(jp_opcode_t *parent, jp_opcode_t *child)
{
    jp_opcode_t **at = &parent->down;
    while (*at)
        at = &(*at)->sibling;
    *at = child;
}

jp_opcode_t *parse_union(parser &p);
jp_opcode_t *parse_or(parser &p);

jp_opcode_t *parse_path(parser &p)
{
    if (!is(p, JP_T_ROOT) && !is(p, JP_T_THIS)) {
        fail(p);
        return nullptr;
    }
    jp_opcode_t *path = take(p, false);
    jp_opcode_t *last = nullptr;
    while (path && !p.failed) {
        jp_opcode_t *seg = nullptr;
        if (is(p, JP_T_DOT)) {
            next(p);
            if (is(p, JP_T_LABEL) || is(p, JP_T_WILDCARD))
                seg = take(p, p.tok == JP_T_LABEL);
            else
                fail(p);
        } else if (is(p, JP_T_BROPEN)) {
            if (++p.depth > JP_DEPTH_MAX) {
                p.failed = true;
                p.st->error_code = JP_ERR_DEPTH;
                p.st->error_pos = p.tok_pos;
                return nullptr;
            }
            next(p);
            seg = parse_union(p);
            if (seg && !is(p, JP_T_BRCLOSE))
                fail(p);
            next(p);
            p.depth--;
        } else {
            break;
        }
        if (p.failed || !seg)
            return nullptr;
        if (last)
            last->sibling = seg;
        else
            path->down = seg;
        last = seg;
    }
    return p.failed ? nullptr : path;
}

jp_opcode_t *parse_unary(parser &p)
{
    if (is(p, JP_T_BOOL) || is(p, JP_T_NUMBER) || is(p, JP_T_WILDCARD))
        return take(p, false);
    if (is(p, JP_T_STRING) || is(p, JP_T_REGEXP))
        return take(p, true);
    bool group = is(p, JP_T_POPEN);
    bool negate = is(p, JP_T_NOT);
    if (group || negate) {
        if (++p.depth > JP_DEPTH_MAX) {
            p.failed = true;
            p.st->error_code = JP_ERR_DEPTH;
            p.st->error_pos = p.tok_pos;
            return nullptr;
        }
        jp_opcode_t *r;
        if (group) {
            next(p);
            r = parse_or(p);
            if (r && !is(p, JP_T_PCLOSE))
                fail(p);
            next(p);
        } else {
            r = take(p, false);
            jp_opcode_t *c = r ? parse_unary(p) : nullptr;
            if (c)
                r->down = c;
        }
        p.depth--;
        return p.failed ? nullptr : r;
    }
    return parse_path(p);
}

bool is_cmp(parser &p)
{
    static const int ops[] = {JP_T_EQ, JP_T_NE, JP_T_GT, JP_T_GE, JP_T_LT, JP_T_LE, JP_T_MATCH};
    bool any = false;
    for (int op : ops)
        any |= is(p, op);
    return any;
}

jp_opcode_t *parse_cmp(parser &p)
{
    jp_opcode_t *a = parse_unary(p);
    if (!a || !is_cmp(p))
        return a;
    jp_opcode_t *op = take(p, false);
    jp_opcode_t *b = op ? parse_unary(p) : nullptr;
    if (!b)
        return nullptr;
    op->down = a;
    a->sibling = b;
    return op;
}

// One level of a list joined by `sep`; two or more members make a node.
jp_opcode_t *parse_list(parser &p, int sep, jp_opcode_t *(*member)(parser &))
{
    jp_opcode_t *first = member(p);
    if (!first || !is(p, sep))
        return first;
    jp_opcode_t *list = node(p, sep, false);
    if (!list)
        return nullptr;
    list->down = first;
    jp_opcode_t *last = first;
    while (!p.failed && is(p, sep)) {
        next(p);
        jp_opcode_t *m = member(p);
        if (!m)
            return nullptr;
        last->sibling = m;
        last = m;
    }
    return p.failed ? nullptr : list;
}

jp_opcode_t *parse_and(parser &p)
{
    return parse_list(p, JP_T_AND, parse_cmp);
}
jp_opcode_t *parse_or(parser &p)
{
    return parse_list(p, JP_T_OR, parse_and);
}
jp_opcode_t *parse_union(parser &p)
{
    return parse_list(p, JP_T_UNION, parse_or);
}

jp_opcode_t *parse_input(parser &p)
{
    jp_opcode_t *root;
    if (is(p, JP_T_LABEL)) {
        root = take(p, true);
        if (root && !is(p, JP_T_EQ))
            fail(p);
        next(p);
        jp_opcode_t *path = p.failed ? nullptr : parse_path(p);
        if (!path)
            return nullptr;
        add_child(root, path);
    } else {
        root = parse_path(p);
    }
    if (root && !is(p, JP_T_EOF))
        fail(p);
    return p.failed ? nullptr : root;
}

// ---- matcher

struct walker {
    json_object *root;
    jp_match_cb cb;
    void *priv;
    json_object *first;
    bool found;
    bool first_only; // stop at the first selected value
};

bool expr_match(walker &w, const jp_opcode_t *e, const char *key, int idx, json_object *v);

void walk(walker &w, const jp_opcode_t *seg, json_object *cur)
{
    if (w.found && w.first_only)
        return;
    if (!seg) {
        if (!w.found)
            w.first = cur;
        w.found = true;
        if (w.cb)
            w.cb(cur, w.priv);
        return;
    }
    switch (seg->type) {
    case JP_T_LABEL:
    case JP_T_STRING: {
        json_object *v;
        if (json_object_is_type(cur, json_type_object) &&
            json_object_object_get_ex(cur, seg->str, &v))
            walk(w, seg->sibling, v);
        return;
    }
    case JP_T_NUMBER: {
        if (!json_object_is_type(cur, json_type_array))
            return;
        int64_t n = (int64_t)json_object_array_length(cur);
        int64_t i = seg->num < 0 ? n + seg->num : seg->num;
        if (i >= 0 && i < n)
            walk(w, seg->sibling, json_object_array_get_idx(cur, (size_t)i));
        return;
    }
    default:
        break;
    }
    if (json_object_is_type(cur, json_type_object)) {
        json_object_object_foreach(cur, k, v)
        {
            if (w.found && w.first_only)
                return;
            if (expr_match(w, seg, k, -1, v))
                walk(w, seg->sibling, v);
        }
    } else if (json_object_is_type(cur, json_type_array)) {
        size_t n = json_object_array_length(cur);
        for (size_t i = 0; i < n && !(w.found && w.first_only); i++) {
            json_object *v = json_object_array_get_idx(cur, i);
            if (expr_match(w, seg, nullptr, (int)i, v))
                walk(w, seg->sibling, v);
        }
    }
}

// The path node of a named path is its child.
const jp_opcode_t *path_of(const jp_opcode_t *path)
{
    return path && path->type == JP_T_LABEL ? path->down : path;
}

bool first_value(walker &outer, const jp_opcode_t *path, json_object *cur, json_object **out)
{
    walker w{outer.root, nullptr, nullptr, nullptr, false, true};
    walk(w, path->down, path->type == JP_T_ROOT ? outer.root : cur);
    *out = w.first;
    return w.found;
}

// An operand of a comparison resolved to a literal kind.
struct operand {
    int kind = -1; // JP_T_BOOL, JP_T_NUMBER, JP_T_STRING, JP_T_REGEXP; -1 none
    int64_t num = 0;
    const char *str = nullptr;
    size_t len = 0;
    char digits[24];
};

operand resolve(walker &w, const jp_opcode_t *e, json_object *cur)
{
    operand o;
    switch (e->type) {
    case JP_T_BOOL:
    case JP_T_NUMBER:
        o.kind = e->type;
        o.num = e->num;
        break;
    case JP_T_STRING:
    case JP_T_REGEXP:
        o.kind = e->type;
        o.num = e->num;
        o.str = e->str;
        o.len = strlen(e->str);
        break;
    case JP_T_ROOT:
    case JP_T_THIS: {
        json_object *v;
        if (!first_value(w, e, cur, &v))
            break;
        if (json_object_is_type(v, json_type_int)) {
            o.kind = JP_T_NUMBER;
            o.num = json_object_get_int64(v);
        } else if (json_object_is_type(v, json_type_boolean)) {
            o.kind = JP_T_BOOL;
            o.num = json_object_get_boolean(v) ? 1 : 0;
        } else if (json_object_is_type(v, json_type_string)) {
            o.kind = JP_T_STRING;
            o.str = json_object_get_string(v);
            o.len = (size_t)json_object_get_string_len(v);
        }
        break;
    }
    default:
        break;
    }
    return o;
}

// The text a non-Regexp operand gives to a match; NULL for none.
const char *operand_text(operand &o)
{
    switch (o.kind) {
    case JP_T_STRING:
        return o.str;
    case JP_T_NUMBER:
        snprintf(o.digits, sizeof o.digits, "%lld", (long long)o.num);
        return o.digits;
    case JP_T_BOOL:
        return o.num ? "true" : "false";
    default:
        return nullptr;
    }
}

bool regex_match(operand &a, operand &b)
{
    operand &pat = a.kind == JP_T_REGEXP ? a : b;
    operand &subj = a.kind == JP_T_REGEXP ? b : a;
    const char *subject = operand_text(subj);
    const char *pattern = pat.kind == JP_T_REGEXP ? pat.str : operand_text(pat);
    int flags = pat.kind == JP_T_REGEXP ? (int)pat.num : REG_NEWLINE | REG_NOSUB;
    if (!subject || !pattern)
        return false;
    regex_t re;
    if (regcomp(&re, pattern, flags) != 0)
        return false;
    bool hit = regexec(&re, subject, 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

bool compare(int op, operand &a, operand &b)
{
    if (a.kind != b.kind || a.kind < 0 || a.kind == JP_T_REGEXP)
        return false;
    int c;
    if (a.kind == JP_T_STRING) {
        c = memcmp(a.str, b.str, a.len < b.len ? a.len : b.len);
        if (c == 0)
            c = a.len < b.len ? -1 : a.len > b.len;
    } else {
        c = a.num < b.num ? -1 : a.num > b.num;
    }
    switch (op) {
    case JP_T_EQ:
        return c == 0;
    case JP_T_NE:
        return c != 0;
    case JP_T_GT:
        return c > 0;
    case JP_T_GE:
        return c >= 0;
    case JP_T_LT:
        return c < 0;
    case JP_T_LE:
        return c <= 0;
    default:
        return false;
    }
}

bool expr_match(walker &w, const jp_opcode_t *e, const char *key, int idx, json_object *v)
{
    switch (e->type) {
    case JP_T_AND:
        for (const jp_opcode_t *c = e->down; c; c = c->sibling)
            if (!expr_match(w, c, key, idx, v))
                return false;
        return true;
    case JP_T_OR:
    case JP_T_UNION:
        for (const jp_opcode_t *c = e->down; c; c = c->sibling)
            if (expr_match(w, c, key, idx, v))
                return true;
        return false;
    case JP_T_NOT:
        return !expr_match(w, e->down, key, idx, v);
    case JP_T_WILDCARD:
        return true;
    case JP_T_NUMBER:
        return idx >= 0 && e->num == idx;
    case JP_T_STRING:
        return key && !strcmp(key, e->str);
    case JP_T_ROOT:
    case JP_T_THIS: {
        json_object *first;
        return first_value(w, e, v, &first);
    }
    case JP_T_EQ:
    case JP_T_NE:
    case JP_T_GT:
    case JP_T_GE:
    case JP_T_LT:
    case JP_T_LE:
    case JP_T_MATCH: {
        operand a = resolve(w, e->down, v);
        operand b = resolve(w, e->down->sibling, v);
        return e->type == JP_T_MATCH ? regex_match(a, b) : compare(e->type, a, b);
    }
    default:
        return false;
    }
}

// ---- filter

struct collect {
    std::string out;
    int limit;
    int seen;
    bool any_text;
};

void collect_cb(json_object *v, void *priv)
{
    auto *c = static_cast<collect *>(priv);
    if (c->seen++ >= c->limit || !v)
        return;
    if (c->any_text)
        c->out += '\n';
    c->any_text = true;
    if (json_object_is_type(v, json_type_string))
        c->out.append(json_object_get_string(v), (size_t)json_object_get_string_len(v));
    else
        c->out += json_object_to_json_string(v);
}

} // namespace

jp_state_t *jp_parse(const char *expr)
{
    auto *st = static_cast<jp_state_t *>(calloc(1, sizeof(jp_state_t)));
    if (!st)
        return nullptr;
    parser p{};
    p.s = expr ? expr : "";
    p.st = st;
    next(p);
    jp_opcode_t *root = p.failed ? nullptr : parse_input(p);
    if (p.oom) {
        // A partial tree is of no use to anyone: the caller reports memory.
        jp_free(st);
        return nullptr;
    }
    st->path = p.failed ? nullptr : root;
    return st;
}

void jp_free(jp_state_t *s)
{
    if (!s)
        return;
    for (jp_opcode_t *n = s->pool; n;) {
        jp_opcode_t *next_node = n->next;
        free(n);
        n = next_node;
    }
    free(s);
}

json_object *jp_match(const jp_opcode_t *path, json_object *root, jp_match_cb cb, void *priv)
{
    path = path_of(path);
    if (!path)
        return nullptr;
    walker w{root, cb, priv, nullptr, false, false};
    walk(w, path->down, root);
    return w.first;
}

char *filter_json(json_object *json, const char *expr, int limit)
{
    jp_state_t *st = jp_parse(expr);
    if (!st) {
        LOGE("jp_parse out of memory\n");
        return nullptr;
    }
    if (st->error_code) {
        LOGE("jp_parse error_code=%d\n", st->error_code);
        jp_free(st);
        return nullptr;
    }
    char *res = nullptr;
    try {
        collect c{{}, limit, 0, false};
        jp_match(st->path, json, collect_cb, &c);
        if (c.seen > 0 && c.out.size() < UINT32_MAX) {
            res = static_cast<char *>(os_malloc((u32)c.out.size() + 1));
            if (res)
                memcpy(res, c.out.c_str(), c.out.size() + 1);
        }
    } catch (const std::bad_alloc &) {
        LOGE("filter_json out of memory\n");
    }
    jp_free(st);
    return res;
}

json_filter_t *json_filter_open_string(const char *text)
{
    if (!text)
        return nullptr;
    const char *err = nullptr;
    json_object *obj = parse_json(text, &err);
    if (!obj) {
        LOGD("parse_json Failed error: %s\n", err ? err : "");
        return nullptr;
    }
    auto *h = static_cast<json_filter_t *>(calloc(1, sizeof(json_filter_t)));
    if (!h) {
        json_object_put(obj);
        return nullptr;
    }
    h->obj = obj;
    return h;
}

json_filter_t *json_filter_open_file(const char *path)
{
    char *text = path ? os_cat(path) : nullptr;
    if (!text)
        return nullptr;
    json_filter_t *h = json_filter_open_string(text);
    os_free(text);
    return h;
}

const char *json_filter_get_string(json_filter_t *h, const char *expr)
{
    if (!h)
        return nullptr;
    os_free(h->last);
    h->last = filter_json(h->obj, expr, 1);
    return h->last;
}

str_map_t *json_filter_get_map(json_filter_t *h, const char *expr)
{
    if (!h)
        return nullptr;
    // One match only: several joined by line feeds are not one JSON value.
    char *text = filter_json(h->obj, expr, 1);
    if (!text)
        return nullptr;
    json_object *obj = parse_json(text, nullptr);
    os_free(text);
    if (!json_object_is_type(obj, json_type_object)) {
        json_object_put(obj);
        return nullptr;
    }
    str_map_t *m = str_map_new(STR_MAP_COPY);
    if (m) {
        json_object_object_foreach(obj, k, v)
        {
            if (str_map_add(m, k, json_object_to_json_string(v)) < 0) {
                str_map_free(m);
                m = nullptr;
                break;
            }
        }
    }
    json_object_put(obj);
    return m;
}

void json_filter_close(json_filter_t *h)
{
    if (!h)
        return;
    json_object_put(h->obj);
    os_free(h->last);
    free(h);
}

char *json_get_val(const char *json_text, const char *expr)
{
    const char *err = nullptr;
    json_object *obj = json_text ? parse_json(json_text, &err) : nullptr;
    if (!obj) {
        LOGE("Failed to parse json data: %s\n", err ? err : "");
        return nullptr;
    }
    char *res = filter_json(obj, expr, 1);
    json_object_put(obj);
    return res;
}
