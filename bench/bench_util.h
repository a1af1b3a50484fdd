// Helpers shared by the benchmark programs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kp_bench
{

inline std::vector<std::string> &scratch_files()
{
    static std::vector<std::string> files;
    return files;
}

inline void remove_scratch_files()
{
    for (const auto &p : scratch_files())
        unlink(p.c_str());
}

// Path of a scratch file in $KP_BENCH_TMP (else /tmp), removed when the
// program ends.
inline std::string scratch_path(const std::string &name)
{
    const char *t = getenv("KP_BENCH_TMP");
    std::string p = std::string(t && *t ? t : "/tmp") + "/" + name;
    if (scratch_files().empty())
        atexit(remove_scratch_files);
    scratch_files().push_back(p);
    return p;
}

} // namespace kp_bench
