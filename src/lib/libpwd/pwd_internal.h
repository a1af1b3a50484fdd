// Shared by the authority and the tracker; not part of the interface.
#pragma once

#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_unique.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/string/str_escape.h"
#include "libpwd/ipchk.h"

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

// A login's peer as the tracker and the log see it: the host its failures
// count for, and its address without brackets or port ("ip=[%s]" shows it
// as is; the audit brackets an IPv6 one).
struct pwd_peer {
    char host[IPCHECK_HOST_SIZE];
    char addr[OS_IPADDR_CSTR_MAXN];
    bool v6;
    explicit pwd_peer(const os_ipaddr_t *a);
    explicit pwd_peer(const char *ip);
};

// The tracker's calls on a peer made once (ipchk.h says what they do).
int ipcheck_check_peer(ipcheck_t *h, const pwd_peer &peer, const char *user, char *err);
void ipcheck_ok_peer(ipcheck_t *h, const pwd_peer &peer, const char *user);
void ipcheck_failed_peer(ipcheck_t *h, const pwd_peer &peer, const char *user);
