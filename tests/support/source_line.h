// Test helper: the text of one line of a source file named by __FILE__, so
// that a test can check that a recorded place (an error record's file and
// line) points at the statement that made it. __FILE__ may be absolute or
// relative to the build folder (a compiler cache rewrites it): a relative
// name is looked up from the working folder and each folder above it.
#pragma once

#include <fstream>
#include <string>
#include <unistd.h>

inline std::string kp_source_line(const char *file, unsigned line)
{
    if (file == nullptr || line == 0)
        return {};
    std::string rel = file;
    while (rel.rfind("../", 0) == 0)
        rel.erase(0, 3);
    while (rel.rfind("./", 0) == 0)
        rel.erase(0, 2);
    std::string dir;
    if (rel[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr)
            return {};
        dir = cwd;
    }
    for (;;) {
        std::ifstream in(dir.empty() ? rel : dir + "/" + rel);
        if (in) {
            std::string text;
            for (unsigned i = 0; i < line && std::getline(in, text); ++i) {
            }
            return in ? text : std::string();
        }
        const size_t cut = dir.find_last_of('/');
        if (dir.empty() || cut == std::string::npos)
            return {};
        dir.erase(cut);
    }
}
