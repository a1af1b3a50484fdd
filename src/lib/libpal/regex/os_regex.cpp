#include "libpal/regex/os_regex.h"

#include <regex.h>

#include <cstring>
#include <new>
#include <string>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"

namespace
{

// Owns a compiled expression.
class Regex
{
  public:
    Regex(const char *pattern, int flags) { rc_ = regcomp(&re_, pattern, flags); }
    ~Regex()
    {
        if (rc_ == 0)
            regfree(&re_);
    }
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;
    int rc() const { return rc_; }
    regex_t *get() { return &re_; }
    // The library's text for a failure code, in a buffer of the caller's.
    struct error_text {
        char text[256];
    };
    error_text error(int code) const
    {
        error_text msg;
        regerror(code, &re_, msg.text, sizeof(msg.text));
        return msg;
    }

  private:
    regex_t re_{};
    int rc_;
};

constexpr size_t MAX_SUB = 10;

} // namespace

int regmatch_imp(const char *pattern, const char *text, int icase)
{
    if (!pattern || !text)
        return 0;
    Regex re(pattern, REG_EXTENDED | REG_NEWLINE | (icase ? REG_ICASE : 0));
    if (re.rc() != 0) {
        LOGE("regcomp: %s", re.error(re.rc()).text);
        return 0;
    }
    return regexec(re.get(), text, 0, nullptr, 0) == 0 ? 1 : 0;
}

int os_regmatch(const char *text, const char *pattern)
{
    return regmatch_imp(pattern, text, 0);
}

int os_regmatch_icase(const char *text, const char *pattern)
{
    return regmatch_imp(pattern, text, 1);
}

char *cns_reg(const char *text, const char *pattern, const char *replacement)
{
    if (!text || !pattern || !replacement)
        return NULL;
    if (strcmp(pattern, replacement) == 0)
        return os_strdup(text);
    Regex re(pattern, REG_EXTENDED);
    if (re.rc() != 0) {
        LOGE("%s: regex '%s'", re.error(re.rc()).text, pattern);
        return NULL;
    }
    // The working copy grows with each replacement: out of memory there is
    // this call's failure, not an exception for its caller.
    try {
        std::string cur = text;
        const size_t rlen = strlen(replacement);
        size_t off = 0;
        while (off <= cur.size()) {
            regmatch_t m[MAX_SUB];
            // Past the start of the text "^" must not match again.
            int rc = regexec(re.get(), cur.c_str() + off, MAX_SUB, m, off > 0 ? REG_NOTBOL : 0);
            if (rc == REG_NOMATCH)
                break;
            if (rc != 0) {
                LOGE("%s: regcomp('%s')", re.error(rc).text, cur.c_str() + off);
                return NULL;
            }
            size_t start = off + size_t(m[0].rm_so);
            size_t end = off + size_t(m[0].rm_eo);
            cur.replace(start, end - start, replacement);
            off = start + rlen;
            // An empty match would be found again at the same place: step over
            // one character so that the replacement ends.
            if (end == start) {
                if (off >= cur.size())
                    break;
                off++;
            }
            if (cur.size() >= UINT32_MAX)
                return NULL;
        }
        return os_strdup(cur.c_str());
    } catch (const std::bad_alloc &) {
        LOGE("out of memory replacing '%s'", pattern);
        return NULL;
    }
}
