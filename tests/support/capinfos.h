// capinfos, the capture-file summary tool, run on a file a test wrote.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "support/spawn.h"

namespace kp_test
{

// The packet count and the encapsulation name ("user0", ...) of a capture file.
inline std::pair<int, std::string> capinfos(const std::string &path)
{
    run_result_t r = run({"capinfos", "-c", "-E", "-M", path});
    EXPECT_TRUE(r.exited(0)) << r.out;
    int count = -1;
    std::string encap;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Number of packets:", 0) == 0)
            count = std::stoi(line.substr(line.find(':') + 1));
        if (line.rfind("File encapsulation:", 0) == 0) {
            encap = line.substr(line.find(':') + 1);
            encap.erase(0, encap.find_first_not_of(' '));
        }
    }
    return {count, encap};
}

} // namespace kp_test
