// Hex dumps and C array dumps.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/basic/pl_alloc.h"
#include "libpal/memory/mem_util.h"

namespace
{

struct DumpLine {
    unsigned long offset = 0;
    std::vector<unsigned> bytes;
    std::string text; // between the bars
};

// Parses "OFFSET  xx xx ...  |text|" as both our dump and `hexdump -C` print it.
bool parse_line(const std::string &line, DumpLine *out)
{
    const size_t bar = line.find('|');
    const size_t end = line.rfind('|');
    if (bar == std::string::npos || end == bar)
        return false;
    std::istringstream in(line.substr(0, bar));
    in >> std::hex >> out->offset;
    unsigned b;
    while (in >> b)
        out->bytes.push_back(b);
    out->text = line.substr(bar + 1, end - bar - 1);
    return true;
}

std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> lines;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::string run_hexdump(const std::vector<u8> &data)
{
    const char *dir = std::getenv("KP_TEST_TMP");
    if (dir != nullptr)
        mkdir(dir, 0700); // may exist already
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/mem_dump_XXXXXX";
    std::vector<char> tmpl(path.begin(), path.end());
    tmpl.push_back(0);
    const int fd = mkstemp(tmpl.data());
    if (fd < 0)
        return {};
    const bool wrote = write(fd, data.data(), data.size()) == ssize_t(data.size());
    close(fd);
    std::string out;
    if (wrote) {
        FILE *p = popen(("hexdump -C -v " + std::string(tmpl.data())).c_str(), "r");
        if (p != nullptr) {
            char chunk[4096];
            size_t n;
            while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0)
                out.append(chunk, n);
            pclose(p);
        }
    }
    unlink(tmpl.data());
    return out;
}

} // namespace

TEST(mem_dump, hexdump_line_of_three_bytes)
{
    const u8 b[] = {0x41, 0x42, 0x0A};
    char out[128];
    EXPECT_EQ(mem_hexdump_line(b, 3, 0, out, sizeof(out)), 3u);
    const std::string want = "00000000  41 42 0a" + std::string(60 - 18, ' ') + "|AB.|\n";
    EXPECT_EQ(std::string(out), want);
    EXPECT_EQ(mem_hexdump_line(b, 3, 3, out, sizeof(out)), 0u);
}

TEST(mem_dump, hexdump_line_cut_to_the_callers_buffer)
{
    std::vector<u8> data(40, 'a');
    char out[20];
    std::memset(out, 'Z', sizeof(out));
    EXPECT_EQ(mem_hexdump_line(data.data(), 40, 16, out, sizeof(out)), 32u);
    EXPECT_EQ(std::strlen(out), sizeof(out) - 1);
    EXPECT_EQ(std::string(out, 9), "00000010 ");
}

TEST(mem_dump, hexdump_matches_hexdump_C_field_by_field)
{
    std::vector<u8> data(277);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = u8(i * 37 + (i >> 3));
    const std::string ref = run_hexdump(data);
    ASSERT_FALSE(ref.empty()) << "hexdump -C did not run";
    char *ours = mem_hexdump_str(data.data(), u32(data.size()));
    ASSERT_NE(ours, nullptr);
    const auto our_lines = split_lines(ours);
    os_free(ours);

    std::vector<DumpLine> ref_lines;
    for (const auto &l : split_lines(ref)) {
        DumpLine d;
        if (parse_line(l, &d))
            ref_lines.push_back(d);
    }
    ASSERT_EQ(our_lines.size(), (data.size() + 15) / 16);
    ASSERT_EQ(ref_lines.size(), our_lines.size());
    for (size_t i = 0; i < our_lines.size(); i++) {
        DumpLine d;
        ASSERT_TRUE(parse_line(our_lines[i], &d)) << our_lines[i];
        EXPECT_EQ(our_lines[i].find('|'), 60u) << our_lines[i];
        EXPECT_EQ(d.offset, ref_lines[i].offset) << i;
        EXPECT_EQ(d.bytes, ref_lines[i].bytes) << i;
        EXPECT_EQ(d.text, ref_lines[i].text) << i;
    }
    EXPECT_EQ(mem_hexdump_str(data.data(), 0), nullptr);
}

TEST(mem_dump, to_c_array_layouts)
{
    const struct {
        u32 len;
        const char *name;
        const char *want;
    } cases[] = {
        {2, "t", "uint8_t t[2] = {\n    0x01, 0x02\n};\n"},
        {16, "sixteen",
         "uint8_t sixteen[16] = {\n"
         "    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, "
         "0x0f, 0x10\n};\n"},
        {17, "x",
         "uint8_t x[17] = {\n"
         "    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, "
         "0x0f, 0x10, \n"
         "    0x11\n};\n"},
    };
    u8 bytes[17];
    for (int i = 0; i < 17; i++)
        bytes[i] = u8(i + 1);
    for (const auto &c : cases) {
        char *s = mem_to_c_array(bytes, c.len, c.name);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, c.want) << c.len;
        os_free(s);
    }
    EXPECT_EQ(mem_to_c_array(bytes, 0, "t"), nullptr);
}
