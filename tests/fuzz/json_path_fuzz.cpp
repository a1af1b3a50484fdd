// A path expression (first line) and a JSON document (the rest) through the
// lexer, the parser, the matcher and the filter.
#include <json-c/json_object.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jsonfilter/json_path.h"
#include "libjson/json_util.h"
#include "libpal/basic/pl_alloc.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

void count_cb(json_object *v, void *priv)
{
    (void)json_object_to_json_string(v);
    ++*static_cast<int *>(priv);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in(reinterpret_cast<const char *>(data), size);
    in = in.substr(0, strlen(in.c_str())); // texts end at a NUL byte
    size_t nl = in.find('\n');
    std::string expr = in.substr(0, nl);
    std::string doc = nl == std::string::npos ? "{}" : in.substr(nl + 1);

    // Every token the lexer gives moves forward, and errors stay inside the text.
    int pos = 0;
    for (;;) {
        char text[JP_TEXT_MAX + 1];
        int len;
        int64_t num;
        int before = pos;
        int t = jp_get_token(expr.c_str(), &pos, text, &len, &num);
        check(pos >= 0 && (size_t)pos <= expr.size());
        if (t <= 0)
            break;
        check(pos > before && len <= JP_TEXT_MAX);
    }

    jp_state_t *st = jp_parse(expr.c_str());
    check(st != nullptr);
    check((st->error_code == 0) == (st->path != nullptr));
    check(st->error_pos >= 0 && (size_t)st->error_pos <= expr.size());
    json_object *root = parse_json(doc.c_str(), nullptr);
    if (st->path && root) {
        int n = 0;
        json_object *first = jp_match(st->path, root, count_cb, &n);
        check(n > 0 || first == nullptr);
        char *text = filter_json(root, expr.c_str(), 5);
        check((text != nullptr) == (n > 0));
        os_free(text);
    }
    json_object_put(root);
    jp_free(st);
    return 0;
}
