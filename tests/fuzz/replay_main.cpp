// Main of a fuzz harness in the normal build: runs the harness once on the
// empty input and once per file named on the command line (a folder stands
// for the files in it, in name order), so the committed corpus replays under
// the sanitizers of that build. The platform starts first, as in the daemon.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "libpal/tframe/pl_init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace
{

bool read_file(const fs::path &p, std::vector<uint8_t> &out)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A missing or unreadable input fails the run: a corpus that silently
// replays nothing would pass for ever.
bool collect(const char *arg, std::vector<fs::path> &files)
{
    std::error_code ec;
    const fs::path p(arg);
    if (fs::is_directory(p, ec)) {
        std::vector<fs::path> here;
        for (const fs::directory_entry &e : fs::directory_iterator(p, ec))
            if (e.is_regular_file())
                here.push_back(e.path());
        if (ec || here.empty()) {
            fprintf(stderr, "replay: %s: no input files\n", arg);
            return false;
        }
        std::sort(here.begin(), here.end());
        files.insert(files.end(), here.begin(), here.end());
        return true;
    }
    if (!fs::is_regular_file(p, ec)) {
        fprintf(stderr, "replay: %s: not a file or folder\n", arg);
        return false;
    }
    files.push_back(p);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<fs::path> files;
    for (int i = 1; i < argc; i++)
        if (!collect(argv[i], files))
            return 2;
    pl_init();
    LLVMFuzzerTestOneInput(nullptr, 0);
    std::vector<uint8_t> buf;
    for (const fs::path &f : files) {
        if (!read_file(f, buf)) {
            fprintf(stderr, "replay: %s: cannot read\n", f.c_str());
            pl_exit();
            return 2;
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    printf("replay: %zu inputs\n", files.size() + 1);
    pl_exit();
    return 0;
}
