// The same selections through jq: for the forms both languages have, the
// values selected must be the same JSON values in the same order.
#include <gtest/gtest.h>
#include <json-c/json_object.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "jsonfilter/json_path.h"
#include "libjson/json_util.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace
{

const char *const kDoc = R"({"a": {"b": 1, "c": "x"},
  "list": [10, 20, 30, 40, 50, 60, 70],
  "disks": [{"name": "sda", "size": 200}, {"name": "SDB", "size": 150},
            {"name": "sdc", "size": 100.5}, {"name": "hdd", "size": 100},
            {"name": "sde", "size": "300"}],
  "m": {"a": 1, "b": "two", "c": [1, {"d": null}]}})";

std::vector<json_object *> ours(json_object *doc, const char *expr)
{
    std::vector<json_object *> out;
    jp_state_t *st = jp_parse(expr);
    EXPECT_TRUE(st && st->path) << expr;
    if (st && st->path)
        jp_match(
            st->path, doc,
            [](json_object *v, void *priv) {
                static_cast<std::vector<json_object *> *>(priv)->push_back(json_object_get(v));
            },
            &out);
    jp_free(st);
    return out;
}

TEST(JsonPathJq, SameValuesAsJq)
{
    if (access("/usr/bin/jq", X_OK) != 0)
        GTEST_SKIP() << "jq is not installed";
    kp_test::TempDir dir("jq");
    const std::string file = dir.path() + "/doc.json";
    ASSERT_TRUE(kp_test::write_file(file, kDoc));
    json_object *doc = parse_json(kDoc, nullptr);
    ASSERT_NE(doc, nullptr);
    // jq has no integer type: "an integer" is a number equal to its floor.
    const std::string is_int = "(type == \"number\" and . == floor)";
    struct row {
        const char *ours;
        std::string jq;
    } rows[] = {
        {"$", "."},
        {"$.a.b", ".a.b"},
        {"$.a.*", ".a[]"},
        {"$.list[2]", ".list[2]"},
        {"$.list[-1]", ".list[-1]"},
        {"$.list[*]", ".list[]"},
        {"$.list[0,2]", ".list[0,2]"},
        {"$['m']['c'][1]", ".[\"m\"][\"c\"][1]"},
        {"$.m['a','b']", ".m[\"a\",\"b\"]"},
        {"$.m.c[*].d", ".m.c[1].d"},
        {"$.disks[*].name", ".disks[].name"},
        {"$.disks[@.size > 100].name",
         ".disks[] | select((.size | " + is_int + ") and .size > 100) | .name"},
        {"$.disks[@.name = 'sda'].size", ".disks[] | select(.name == \"sda\") | .size"},
        {"$.disks[@.name ~ /^sd/].name", ".disks[] | select(.name | test(\"^sd\")) | .name"},
        {"$.disks[@.name ~ /^sd/i].name",
         ".disks[] | select(.name | test(\"^sd\"; \"i\")) | .name"},
        {"$.list[@ > 40 || @ < 20]", ".list[] | select(. > 40 or . < 20)"},
        {"$.list[@ >= 20 && !(@ = 30)]", ".list[] | select(. >= 20 and (. == 30 | not))"},
    };
    for (const row &r : rows) {
        kp_test::run_result_t jr = kp_test::run({"/usr/bin/jq", "-c", r.jq, file});
        ASSERT_TRUE(jr.exited(0)) << r.jq << ": " << jr.out;
        std::vector<json_object *> want;
        std::istringstream lines(jr.out);
        for (std::string line; std::getline(lines, line);) {
            const char *err = nullptr;
            json_object *v = parse_json(line.c_str(), &err);
            // jq's null is json-c's NULL, which the parser cannot tell from
            // failure: the description tells them apart.
            EXPECT_TRUE(v || line == "null") << line << ": " << (err ? err : "");
            want.push_back(v);
        }
        std::vector<json_object *> got = ours(doc, r.ours);
        EXPECT_EQ(got.size(), want.size()) << r.ours << " vs jq " << r.jq << ": " << jr.out;
        for (size_t i = 0; i < got.size() && i < want.size(); i++)
            EXPECT_TRUE(json_object_equal(got[i], want[i]))
                << r.ours << " value " << i << ": " << json_object_to_json_string(got[i])
                << " vs jq " << json_object_to_json_string(want[i]);
        for (json_object *v : got)
            json_object_put(v);
        for (json_object *v : want)
            json_object_put(v);
    }
    json_object_put(doc);
}

} // namespace
