// The filter handle and the JSON text and file readers.
#include <gtest/gtest.h>
#include <json-c/json_object.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "jsonfilter/json_path.h"
#include "libjson/json_util.h"
#include "libpal/basic/pl_alloc.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace
{

const char *const kVdev = R"({"name": "vd0", "size": 4096, "ro": false,
  "disks": [{"path": "/a", "opts": {"cache": "wb", "q": 8}}],
  "packed": "{\"k\": [1, 2], \"s\": \"t\"}", "list": [1, 2]})";

TEST(JsonFilter, HandleReadsSingleValues)
{
    LogCapture cap; // the bad expression's error line
    json_filter_t *h = json_filter_open_string(kVdev);
    ASSERT_NE(h, nullptr);
    struct row {
        const char *expr;
        const char *want;
    } rows[] = {
        {"$.name", "vd0"},         {"$.size", "4096"},  {"$.ro", "false"}, {"$.list[*]", "1"},
        {"$.disks[0].path", "/a"}, {"$.nope", nullptr}, {"$.a#", nullptr},
    };
    for (const row &r : rows) {
        const char *got = json_filter_get_string(h, r.expr);
        if (!r.want)
            EXPECT_EQ(got, nullptr) << r.expr;
        else
            EXPECT_STREQ(got, r.want) << r.expr;
        EXPECT_EQ(got, h->last);
    }
    json_filter_close(h);
    json_filter_close(nullptr);
}

TEST(JsonFilter, MapOfAnObjectOrOfAnObjectText)
{
    json_filter_t *h = json_filter_open_string(kVdev);
    ASSERT_NE(h, nullptr);
    str_map_t *m = json_filter_get_map(h, "$.disks[0].opts");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 2u);
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "cache")), "\"wb\"");
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "q")), "8");
    str_map_free(m);
    // A string holding an object's JSON text is read as that object.
    m = json_filter_get_map(h, "$.packed");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "s")), "\"t\"");
    json_object *k = parse_json(static_cast<const char *>(str_map_get(m, "k")), nullptr);
    ASSERT_TRUE(json_object_is_type(k, json_type_array));
    EXPECT_EQ(json_object_array_length(k), 2u);
    json_object_put(k);
    str_map_free(m);
    for (const char *none : {"$.name", "$.list", "$.nope"})
        EXPECT_EQ(json_filter_get_map(h, none), nullptr) << none;
    json_filter_close(h);

    // Several matches: the first is used, not a joined text that is no JSON.
    h = json_filter_open_string("{\"x\": {\"a\": 1}, \"y\": {\"b\": 2}}");
    ASSERT_NE(h, nullptr);
    m = json_filter_get_map(h, "$.*");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 1u);
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "a")), "1");
    str_map_free(m);
    json_filter_close(h);
}

TEST(JsonFilter, OpenRefusesTextThatIsNotJson)
{
    for (const char *bad : {"", "{", "[1,", "{\"a\" 1}", "tru"}) {
        LogCapture cap;
        EXPECT_EQ(json_filter_open_string(bad), nullptr) << bad;
        EXPECT_TRUE(cap.contains(LOG_DBG, "jsonpath", "parse_json Failed error: ")) << bad;
    }
    EXPECT_EQ(json_filter_open_string(nullptr), nullptr);
}

TEST(JsonFilter, GetValParsesFiltersAndReleases)
{
    char *v = json_get_val("{\"a\": [\"x\", \"y\"]}", "$.a[-1]");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "y");
    os_free(v);
    LogCapture cap;
    EXPECT_EQ(json_get_val("{oops", "$"), nullptr);
    EXPECT_TRUE(cap.contains(LOG_ERR, "jsonpath", "Failed to parse json data: "));
}

TEST(JsonFilter, FilesThroughBothReaders)
{
    kp_test::TempDir dir("json");
    const std::string good = dir.path() + "/vdev.json", big = dir.path() + "/big.json",
                      bad = dir.path() + "/bad.json";
    // Longer than one read piece, so the text is put together from several.
    std::string text = "{\"pad\": \"" + std::string(10000, 'p') + "\", \"v\": 7}";
    ASSERT_TRUE(kp_test::write_file(good, text));
    ASSERT_TRUE(kp_test::write_file(bad, "{\"v\": 7"));

    json_object *o = kp_json_object_from_file(good.c_str());
    ASSERT_NE(o, nullptr);
    json_object *v;
    ASSERT_TRUE(json_object_object_get_ex(o, "v", &v));
    EXPECT_EQ(json_object_get_int(v), 7);
    json_object_put(o);

    json_filter_t *h = json_filter_open_file(good.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(json_filter_get_string(h, "$.v"), "7");
    json_filter_close(h);

    LogCapture cap;
    EXPECT_EQ(kp_json_object_from_file((dir.path() + "/missing").c_str()), nullptr);
    EXPECT_TRUE(cap.contains(LOG_DBG, "json", "opening file "));
    EXPECT_EQ(json_filter_open_file((dir.path() + "/missing").c_str()), nullptr);
    EXPECT_EQ(kp_json_object_from_file(bad.c_str()), nullptr);
    EXPECT_EQ(json_filter_open_file(bad.c_str()), nullptr);

    // A file over the size bound is refused before it is parsed.
    FILE *f = fopen(big.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), JSON_TEXT_MAX_SIZE + 1), 0);
    fclose(f);
    EXPECT_EQ(kp_json_object_from_file(big.c_str()), nullptr);
    EXPECT_TRUE(cap.contains(LOG_DBG, "json", "reading file "));
}

TEST(JsonFilter, DeepDocumentsAreRefusedByTheParser)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const char *err = nullptr;
    EXPECT_EQ(parse_json(deep.c_str(), &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("too deep"), std::string::npos) << err;
}

TEST(JsonFilter, ParseJsonTextsAndErrors)
{
    struct row {
        const char *text;
        bool ok;
    } rows[] = {{"12", true}, {" \"s\" ", true}, {"[1, {\"a\": null}] trailing", true},
                {"", false},  {"[1,", false},    {"{\"a\":}", false}};
    for (const row &r : rows) {
        const char *err = nullptr;
        json_object *o = parse_json(r.text, &err);
        EXPECT_EQ(o != nullptr, r.ok) << r.text;
        EXPECT_EQ(err == nullptr, r.ok) << r.text;
        json_object_put(o);
    }
}

// The virtual-device loader reads its description this way: formatted paths,
// an index loop that ends at the first missing item.
TEST(JsonFilter, IndexLoopsEndAtTheFirstMissingItem)
{
    json_filter_t *h = json_filter_open_string(R"({"ver": "1.2", "dev": [
        {"name": "z0", "type": "zero", "size": "1G", "sector_bytes": 4096},
        {"name": "b0", "type": "bad_zero", "size": 65536,
         "bad_sector_ranges": ["8-2", "0x40-1"]}]})");
    ASSERT_NE(h, nullptr);
    std::string seen;
    for (int i = 0;; i++) {
        char path[128];
        snprintf(path, sizeof path, "$.dev[%d].name", i);
        const char *name = json_filter_get_string(h, path);
        if (!name)
            break;
        seen += name;
        snprintf(path, sizeof path, "$.dev[%d].size", i);
        seen += std::string(":") + json_filter_get_string(h, path);
        for (int j = 0;; j++) {
            snprintf(path, sizeof path, "$.dev[%d].bad_sector_ranges[%d]", i, j);
            const char *range = json_filter_get_string(h, path);
            if (!range)
                break;
            seen += std::string(",") + range;
        }
        seen += ";";
    }
    EXPECT_EQ(seen, "z0:1G;b0:65536,8-2,0x40-1;");
    EXPECT_STREQ(json_filter_get_string(h, "$.ver"), "1.2");
    EXPECT_EQ(json_filter_get_string(h, "$.dev[0].info"), nullptr);
    json_filter_close(h);
}

// Standard input is read in pieces until one value is complete.
TEST(JsonFilter, ParseJsonFromStandardInput)
{
    kp_test::TempDir dir("stdin");
    const std::string file = dir.path() + "/in.json";
    std::string text = "[";
    for (int i = 0; i < 300; i++)
        text += std::to_string(i) + (i < 299 ? ", " : "]");
    ASSERT_TRUE(kp_test::write_file(file, text + " [\"after\"]"));
    ASSERT_NE(freopen(file.c_str(), "r", stdin), nullptr);
    const char *err = nullptr;
    json_object *v = parse_json(nullptr, &err);
    ASSERT_NE(v, nullptr) << (err ? err : "");
    EXPECT_EQ(json_object_array_length(v), 300u);
    json_object_put(v);

    ASSERT_TRUE(kp_test::write_file(file, "{\"a\": [1, 2"));
    ASSERT_NE(freopen(file.c_str(), "r", stdin), nullptr);
    EXPECT_EQ(parse_json(nullptr, &err), nullptr);
    EXPECT_NE(err, nullptr);
    ASSERT_NE(freopen("/dev/null", "r", stdin), nullptr);
}

} // namespace
