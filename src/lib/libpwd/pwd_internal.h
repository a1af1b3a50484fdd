// Shared by the authority and the tracker; not part of the interface.
#pragma once

#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/string/str_escape.h"

// A peer's text made safe for one log or audit line: control bytes, tabs and
// line feeds come out as backslash escapes, so a user name cannot forge
// fields or lines. Cut to 256 bytes before escaping.
class pwd_esc
{
  public:
    explicit pwd_esc(const char *text)
    {
        char cut[257];
        snprintf(cut, sizeof(cut), "%s", text ? text : "");
        p_.reset(str_escape_json_dup(cut));
    }
    const char *c_str() const { return p_ ? p_.get() : "?"; }

  private:
    pl_unique<char, os_free> p_;
};
