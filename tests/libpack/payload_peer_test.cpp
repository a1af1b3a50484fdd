// The C++ codec and the Python peer (tests/peer/kpp_payload.py, written from
// the byte format alone) agree on a table of payloads both ways: Python
// decodes what C++ built, C++ parses what Python built, the bytes are the
// same, and both refuse the same malformed payloads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpack/pack_util.h"
#include "support/spawn.h"

using namespace pack_test;

namespace
{

// This test's folder in the source tree: __FILE__ is absolute, or relative
// to the build folder (a compiler cache rewrites it), then found from the
// working folder or one above it.
std::string source_dir()
{
    std::string rel = __FILE__;
    while (rel.rfind("../", 0) == 0)
        rel.erase(0, 3);
    const std::string dir = rel.substr(0, rel.rfind('/'));
    if (!dir.empty() && dir[0] == '/')
        return dir;
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd)))
        return dir;
    std::string base = cwd;
    for (;;) {
        const std::string cand = base + "/" + dir;
        if (access((cand + "/payload_peer.py").c_str(), R_OK) == 0)
            return cand;
        const size_t slash = base.rfind('/');
        if (slash == std::string::npos || base.empty())
            return dir;
        base.erase(slash);
    }
}

std::vector<std::string> peer(const std::string &mode, const std::vector<std::string> &items)
{
    std::vector<std::string> args = {"/usr/bin/python3", source_dir() + "/payload_peer.py", mode};
    args.insert(args.end(), items.begin(), items.end());
    const kp_test::run_result_t r = kp_test::run(args);
    EXPECT_TRUE(r.exited(0)) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines.size(), items.size()) << r.out;
    lines.resize(items.size());
    return lines;
}

std::string json_text(const char *p, size_t n)
{
    std::string s = "\"";
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            s += esc;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

bool render_fields(const void *data, u32 len, std::string *out);

// The Python bridge's JSON form of one checked attribute's value.
bool render_value(const blob_attr_t *a, std::string *out)
{
    const void *d = blobmsg_data(a);
    const u32 n = blobmsg_data_len(a);
    switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_INT64:
        *out += std::to_string(blobmsg_get_i64(a));
        return true;
    case BLOBMSG_TYPE_INT32:
        *out += std::to_string(blobmsg_get_i32(a));
        return true;
    case BLOBMSG_TYPE_INT16:
        *out += std::to_string(static_cast<i16>(blobmsg_get_u16(a)));
        return true;
    case BLOBMSG_TYPE_INT8:
        *out += std::to_string(static_cast<i8>(blobmsg_get_u8(a)));
        return true;
    case BLOBMSG_TYPE_STRING:
        *out += json_text(static_cast<const char *>(d), n - 1);
        return true;
    case BLOBMSG_TYPE_TABLE:
        return render_fields(d, n, out);
    case BLOBMSG_TYPE_ARRAY: {
        *out += "[";
        blob_attr_t *m;
        u32 rem = n;
        bool first = true;
        blob_for_each_data(m, d, rem)
        {
            if (!blobmsg_check_attr(m, false))
                return false;
            *out += first ? "[" : ",[";
            first = false;
            *out += std::to_string(blobmsg_type(m)) + ",";
            if (!render_value(m, out))
                return false;
            *out += "]";
        }
        *out += "]";
        return true;
    }
    default:
        *out += "\"" + hex(d, n) + "\"";
        return true;
    }
}

bool render_fields(const void *data, u32 len, std::string *out)
{
    *out += "[";
    blob_attr_t *a;
    u32 rem = len;
    bool first = true;
    blob_for_each_data(a, data, rem)
    {
        if (!blobmsg_check_attr(a, false))
            return false;
        *out += first ? "[" : ",[";
        first = false;
        *out += blob_is_extended(a) ? json_text(blobmsg_name(a), blobmsg_namelen(a)) : "null";
        *out += "," + std::to_string(blobmsg_type(a)) + ",";
        if (!render_value(a, out))
            return false;
        *out += "]";
    }
    *out += "]";
    return true;
}

// The JSON of a whole payload (its root first), or "error".
std::string render_payload(const bytes_t &p)
{
    if (p.size() < 4)
        return "error";
    const auto *root = reinterpret_cast<const blob_attr_t *>(p.data());
    if (blob_is_extended(root) || blob_raw_len(root) < 4 || blob_raw_len(root) > p.size())
        return "error";
    std::string out;
    if (!render_fields(blob_data(root), blob_len(root), &out))
        return "error";
    return out;
}

struct agree_case {
    const char *label;
    std::function<void(blob_buf_t *)> build;
    std::string json;
};

TEST(PayloadPeer, CppAndPythonAgreeBothWays)
{
    const std::string big(20000, 'b');
    const std::string long_name(300, 'n');
    const std::vector<agree_case> cases = {
        {"empty message", [](blob_buf_t *) {}, "[]"},
        {"pread request",
         [](blob_buf_t *b) {
             blobmsg_add_u64(b, "fd", 3);
             blobmsg_add_u32(b, "len", 4096);
             blobmsg_add_u64(b, "offset", 1ull << 40);
         },
         "[[\"fd\",5,3],[\"len\",6,4096],[\"offset\",5,1099511627776]]"},
        {"error reply",
         [](blob_buf_t *b) {
             blobmsg_add_i32(b, "errno", -2);
             blobmsg_add_string(b, "errno_str", "Invalid parameter.");
         },
         "[[\"errno\",6,-2],[\"errno_str\",4,\"Invalid parameter.\"]]"},
        {"read reply with data",
         [](blob_buf_t *b) {
             blobmsg_add_u32(b, "errno", 0);
             blobmsg_add_string(b, "errno_str", "");
             blobmsg_add_u32(b, "len", 3);
             void *d;
             blob_attr_t *a = blobmsg_alloc_binary_buffer(b, "data", 64, &d);
             memcpy(d, "\x00\xff\x10", 3);
             blobmsg_set_binary_len(b, a, 3);
         },
         "[[\"errno\",6,0],[\"errno_str\",4,\"\"],[\"len\",6,3],[\"data\",3,\"00ff10\"]]"},
        {"signed small integers and type 0",
         [](blob_buf_t *b) {
             blobmsg_add_u16(b, "h", 0x8000);
             blobmsg_add_u8(b, "c", 0xff);
             blobmsg_add_i64(b, "q", -1);
             blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "u", "xyz", 3);
         },
         "[[\"h\",7,-32768],[\"c\",8,-1],[\"q\",5,-1],[\"u\",0,\"78797a\"]]"},
        {"empty name, printf, long name and large binary",
         [&](blob_buf_t *b) {
             blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "", "a", 1);
             blobmsg_printf(b, "p", "%s=%d", "k", 42);
             blobmsg_add_u8(b, long_name.c_str(), 1);
             blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "big", big.data(), u32(big.size()));
         },
         "[[\"\",3,\"61\"],[\"p\",4,\"k=42\"],[\"" + long_name + "\",8,1],[\"big\",3,\"" +
             hex(big.data(), big.size()) + "\"]]"},
        {"nested table and array",
         [](blob_buf_t *b) {
             void *t = blobmsg_open_table(b, "st");
             blobmsg_add_u64(b, "size", 10);
             void *a = blobmsg_open_array(b, "names");
             blobmsg_add_string(b, nullptr, "a");
             blobmsg_add_string(b, nullptr, "bc");
             blobmsg_close_array(b, a);
             blobmsg_close_table(b, t);
             void *e = blobmsg_open_array(b, "empty");
             blobmsg_close_array(b, e);
         },
         "[[\"st\",2,[[\"size\",5,10],[\"names\",1,[[4,\"a\"],[4,\"bc\"]]]]],[\"empty\",1,[]]]"},
    };

    std::vector<std::string> ours, jsons;
    for (const agree_case &c : cases) {
        blob_buf_t b{};
        ASSERT_EQ(blob_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
        c.build(&b);
        const bytes_t p = root_bytes(b);
        blob_buf_free(&b);
        // Our own parse first, so a disagreement below is the peer's or ours
        // and not the table's.
        EXPECT_EQ(render_payload(p), c.json) << c.label;
        ours.push_back(hex(p));
        jsons.push_back(c.json);
    }
    const std::vector<std::string> decoded = peer("decode", ours);
    const std::vector<std::string> theirs = peer("encode", jsons);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].label);
        EXPECT_EQ(decoded[i], cases[i].json);
        EXPECT_EQ(theirs[i], ours[i]);
        EXPECT_EQ(render_payload(unhex(theirs[i])), cases[i].json);
    }
}

TEST(PayloadPeer, BothRefuseTheSameMalformedPayloads)
{
    const struct {
        const char *label;
        bytes_t payload;
        bool good;
    } cases[] = {
        {"well formed", unnamed(2, named(BLOBMSG_TYPE_INT32, "a", be(1, 4))), true},
        {"string without NUL", unnamed(2, named(BLOBMSG_TYPE_STRING, "s", text("ab", false))),
         false},
        {"int32 of 2 bytes", unnamed(2, named(BLOBMSG_TYPE_INT32, "a", be(1, 2))), false},
        {"type 9", unnamed(2, named(9, "a", be(1, 4))), false},
        {"data offset past the raw length", unnamed(2, named(BLOBMSG_TYPE_BINARY, "abcd", {}, 10)),
         false},
        {"name without NUL", unnamed(2, named(BLOBMSG_TYPE_BINARY, "abXX", be(1, 4), -1, 2)),
         false},
        {"no room for the name length", unnamed(2, named(BLOBMSG_TYPE_BINARY, "", {}, 5)), false},
        {"named root", named(2, "r", {}), false},
        {"root longer than the bytes", unhex("02000010 00000000"), false},
        {"member cut short: ignored by both",
         unnamed(2, named(BLOBMSG_TYPE_INT32, "a", be(1, 4)) + unhex("86000040")), true},
    };
    std::vector<std::string> items;
    for (const auto &c : cases)
        items.push_back(hex(c.payload));
    const std::vector<std::string> decoded = peer("decode", items);
    for (size_t i = 0; i < PL_ARRAY_SIZE(cases); i++) {
        SCOPED_TRACE(cases[i].label);
        const std::string ours = render_payload(cases[i].payload);
        EXPECT_EQ(ours != "error", cases[i].good) << ours;
        EXPECT_EQ(decoded[i].rfind("error", 0) != 0, cases[i].good) << decoded[i];
        if (cases[i].good) {
            EXPECT_EQ(decoded[i], ours);
        }
    }
}

} // namespace
