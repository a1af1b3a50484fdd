// JSON texts and files into json-c values.
#include "libjson/json_util.h"

#include <json-c/json_tokener.h>
#include <json-c/printbuf.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"

namespace
{

struct tokener_del {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};
struct printbuf_del {
    void operator()(printbuf *p) const { printbuf_free(p); }
};
struct file_del {
    void operator()(os_file_t *f) const { (void)os_file_close(f); }
};

// Parses len bytes as one value; the text is complete, so a value still
// waiting for more input (a bare number) is finished by the end.
json_object *parse_text(const char *text, size_t len, const char **err)
{
    if (len > INT32_MAX - 1) {
        if (err)
            *err = "JSON text too long";
        return nullptr;
    }
    std::unique_ptr<json_tokener, tokener_del> tok(json_tokener_new());
    if (!tok) {
        if (err)
            *err = "out of memory";
        return nullptr;
    }
    json_object *v = json_tokener_parse_ex(tok.get(), text, (int)len);
    enum json_tokener_error e = json_tokener_get_error(tok.get());
    if (!v && e == json_tokener_continue)
        v = json_tokener_parse_ex(tok.get(), "", 1);
    e = json_tokener_get_error(tok.get());
    if (v && e == json_tokener_success)
        return v;
    json_object_put(v);
    if (err)
        *err =
            json_tokener_error_desc(e == json_tokener_success ? json_tokener_error_parse_eof : e);
    return nullptr;
}

json_object *parse_stdin(const char **err)
{
    std::unique_ptr<json_tokener, tokener_del> tok(json_tokener_new());
    if (!tok) {
        if (err)
            *err = "out of memory";
        return nullptr;
    }
    char buf[256];
    size_t total = 0;
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, stdin);
        total += n;
        if (total > JSON_TEXT_MAX_SIZE) {
            if (err)
                *err = "JSON text too long";
            return nullptr;
        }
        // At the end a NUL byte finishes a value that is still open (a number).
        json_object *v = n ? json_tokener_parse_ex(tok.get(), buf, (int)n)
                           : json_tokener_parse_ex(tok.get(), "", 1);
        enum json_tokener_error e = json_tokener_get_error(tok.get());
        if (v && e == json_tokener_success)
            return v;
        json_object_put(v);
        if (e != json_tokener_continue) {
            if (err)
                *err = json_tokener_error_desc(e);
            return nullptr;
        }
        if (!n)
            break;
    }
    if (err)
        *err = json_tokener_error_desc(json_tokener_error_parse_eof);
    return nullptr;
}

} // namespace

json_object *parse_json(const char *text, const char **err)
{
    if (!text)
        return parse_stdin(err);
    return parse_text(text, strlen(text), err);
}

json_object *kp_json_object_from_file(const char *path)
{
    if (!path)
        return nullptr;
    std::unique_ptr<os_file_t, file_del> f(os_file_open(path, OS_PF_RO));
    if (!f) {
        LOGD("opening file %s: error: %s\n", path, os_strerror(errno));
        return nullptr;
    }
    std::unique_ptr<printbuf, printbuf_del> pb(printbuf_new());
    if (!pb) {
        LOGD("printbuf_new failed\n");
        return nullptr;
    }
    char buf[4096];
    for (;;) {
        int n = os_file_read(f.get(), buf, sizeof buf);
        if (n < 0) {
            LOGD("reading file %s error: %s\n", path, os_strerror(errno));
            return nullptr;
        }
        if (n == 0)
            break;
        if ((u32)printbuf_length(pb.get()) + (u32)n > JSON_TEXT_MAX_SIZE) {
            LOGD("reading file %s error: %s\n", path, os_strerror(EFBIG));
            return nullptr;
        }
        if (printbuf_memappend(pb.get(), buf, n) < 0) {
            LOGD("reading file %s error: %s\n", path, os_strerror(ENOMEM));
            return nullptr;
        }
    }
    const char *err = nullptr;
    json_object *v = parse_text(pb->buf, (size_t)printbuf_length(pb.get()), &err);
    if (!v)
        LOGD("parsing file %s error: %s\n", path, err);
    return v;
}
