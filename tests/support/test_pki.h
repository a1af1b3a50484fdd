// Certificates made once per test binary with openssl: a trusted authority;
// one key with two leaves signed by it, one for "localhost" (name and
// subjectAltName) and one for 127.0.0.1 (common name only); the key in PEM
// and DER; a chain file (localhost leaf + authority); a second, untrusted
// authority with its key.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/spawn.h"
#include "support/test_util.h"

namespace kp_test
{

struct test_pki_t {
    std::string dir, ca, leaf, ip_leaf, chain, key_pem, key_der, other_ca, other_key;
};

// An empty dir (and a test failure) when openssl failed.
inline const test_pki_t &test_pki()
{
    static TempDir tmp("pki");
    static test_pki_t c;
    if (!c.dir.empty())
        return c;
    const std::string d = tmp.path();
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3"
        " -subj /CN=Test-CA 2>&1"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -days 3"
        " -subj /CN=Other-CA 2>&1"
        " && openssl genrsa -traditional -out leaf.key 2048 2>&1"
        " && openssl rsa -in leaf.key -outform DER -traditional -out leaf.der 2>&1"
        " && openssl req -new -key leaf.key -subj /CN=localhost -out leaf.csr 2>&1"
        " && printf 'subjectAltName=DNS:localhost\\n' > ext"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 3"
        " -extfile ext -out leaf.pem 2>&1"
        " && openssl req -new -key leaf.key -subj /CN=127.0.0.1 -out ip.csr 2>&1"
        " && openssl x509 -req -in ip.csr -CA ca.pem -CAkey ca.key -set_serial 3 -days 3"
        " -out ip.pem 2>&1"
        " && cat leaf.pem ca.pem > chain.pem";
    const run_result_t r = run({"/bin/sh", "-c", cmd});
    if (r.exited(0))
        c = {d,
             d + "/ca.pem",
             d + "/leaf.pem",
             d + "/ip.pem",
             d + "/chain.pem",
             d + "/leaf.key",
             d + "/leaf.der",
             d + "/ca2.pem",
             d + "/ca2.key"};
    else
        ADD_FAILURE() << cmd << "\n" << r.out;
    return c;
}

} // namespace kp_test
