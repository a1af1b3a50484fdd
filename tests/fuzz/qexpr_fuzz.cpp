// Rule texts through the checker, a load (with filtering over fixed records,
// a dump and a copy) and the normalizer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/io/qexpr_records.h"
#include "libpal/string/str_map.h"
#include "libpal/utils/pl_map.h"

namespace
{

using qexpr_test::Rec;
using qexpr_test::rec_source;

const Rec k_recs[] = {
    {7, 80, 3120, 0, "disk error"},
    {0, 65535, 0, ~u64(0), ""},
    {255, 8080, 12, 42, "Debug: net down\t2026-03-15"},
};

std::string g_dir;
int g_home_fd = -1;    // where the run started: libFuzzer reads its files from there
int g_fixture_fd = -1; // where includes are looked up

void remove_fixture()
{
    unlink((g_dir + "/inc").c_str());
    unlink((g_dir + "/nested").c_str());
    rmdir(g_dir.c_str());
}

void write(const std::string &path, const char *text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f != nullptr) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

// Included files are looked up in a folder of our own: "inc" holds rules,
// "nested" includes again.
void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    log_set_level(nullptr, LOG_CRIT);
    const char *t = std::getenv("KP_TEST_TMP");
    std::string tmpl = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/qexpr_fuzz_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return;
    g_dir = tmpl;
    g_home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_fixture_fd = open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    write(g_dir + "/inc", "msg find disk\n!level > 3\n@rule_mode and\n");
    write(g_dir + "/nested", "@include inc\n");
    std::atexit(remove_fixture);
}

// An include may name only a file of the fixture folder: no path, no
// expansion or escape that could make one (a device would block the run).
bool loadable(const std::string &text)
{
    return text.find("include") == std::string::npos ||
           text.find_first_of("/$\\") == std::string::npos;
}

int count_rule(u8, int, const char *, u32, const char *, u32, void *arg, const qexpr_rule_t *)
{
    ++*static_cast<int *>(arg);
    return 0;
}

void load_and_filter(const std::string &text)
{
    char errbuf[QEXPR_ERRBUF_SIZE];
    qexpr_t *q = qexpr_new(nullptr);
    if (q == nullptr)
        return;
    if (qexpr_load_rules(q, text.c_str(), errbuf) == 0) {
        for (const Rec &r : k_recs) {
            Rec rec = r;
            qexpr_filter_drop(q, rec_source, &rec);
        }
        os_free(qexpr_dump(q, 1));
        qexpr_dump_crc64(q);
        int n = 0;
        qexpr_foreach_main_rule(q, count_rule, &n);
        if (n != qexpr_main_count(q))
            std::abort();
        qexpr_has_filter_rules(q);
    }
    qexpr_t *copy = qexpr_new(nullptr);
    if (copy != nullptr) {
        if (qexpr_copy(copy, q) == 0)
            qexpr_filter_drop(copy, rec_source, const_cast<Rec *>(&k_recs[0]));
        qexpr_free(copy);
    }
    qexpr_free(q);

    // With an owner the variables come from its maps.
    str_map_t *text_vars = str_map_new(STR_MAP_COPY);
    str_map_t *typed_vars = str_map_new(STR_MAP_KEY_IN);
    pl_map_t *expand = pl_map_new_simple(PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_COPY);
    qexpr_value_t level{};
    level.type = QEXPR_TYPE_U8;
    level.v.u8_val = 7;
    if (text_vars != nullptr && typed_vars != nullptr && expand != nullptr &&
        str_map_add(text_vars, "msg", "disk error") == 0 &&
        str_map_add(typed_vars, "level", &level) == 0 &&
        pl_map_set(expand, "word", const_cast<char *>("disk")) == 0) {
        qexpr_owner_t owner = {text_vars, typed_vars, expand, 0, 0};
        q = qexpr_new(&owner);
        if (q != nullptr && qexpr_load_rules(q, text.c_str(), errbuf) == 0)
            qexpr_filter_drop(q, nullptr, nullptr);
        qexpr_free(q);
    }
    str_map_free(text_vars);
    str_map_free(typed_vars);
    pl_map_free(expand);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    const std::string text(data != nullptr ? reinterpret_cast<const char *>(data) : "",
                           data != nullptr ? size : 0);
    char errbuf[QEXPR_ERRBUF_SIZE];
    const int checked = qparser_check(text.c_str(), errbuf);
    if (loadable(text) && g_home_fd >= 0 && g_fixture_fd >= 0 && fchdir(g_fixture_fd) == 0) {
        load_and_filter(text);
        if (fchdir(g_home_fd) != 0)
            std::abort();
    }
    char *norm = qparser_normalize(text.c_str(), errbuf);
    // The normalizer accepts exactly what the checker accepts.
    if ((norm != nullptr) != (checked >= 0))
        std::abort();
    os_free(norm);
    return 0;
}
