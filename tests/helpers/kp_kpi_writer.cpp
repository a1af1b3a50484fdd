// Test helper: a kpi session that a test kills at a random point.
//
//   kp_kpi_writer <kpi name> <seed> <count>
//
// Opens the name through the block layer for writing and makes the writes
// of libkpi/kpi_writes.h, printing "w <i>" before write i and "d <i>"
// after it, then "end". Exit 0, or 1 with the failure printed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "libblock/bd.h"
#include "libkpi/kpi.h"
#include "libkpi/kpi_writes.h"
#include "libpal/tframe/pl_init.h"

namespace
{

void say(const std::string &line)
{
    const std::string s = line + "\n";
    (void)!write(1, s.data(), s.size());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        say("usage: kp_kpi_writer <kpi name> <seed> <count>");
        return 2;
    }
    pl_init();
    libkpi_bd_init();
    bd_init(nullptr);
    verror_t err{};
    bd_dev_t *dev = bd_open(argv[1], OS_PF_RW | OS_PF_BDEV, &err);
    if (dev == nullptr) {
        say(std::string("open: ") + verror_msg(&err));
        return 1;
    }
    const uint64_t seed = strtoull(argv[2], nullptr, 10);
    const uint32_t count = (uint32_t)strtoul(argv[3], nullptr, 10);
    const uint64_t size = bd_size(dev);
    for (uint32_t i = 0; i < count; i++) {
        const kp_test::kpi_write_t w = kp_test::kpi_write_at(seed, i, size);
        std::string bytes = kp_test::kpi_write_bytes(w);
        say("w " + std::to_string(i));
        if (bd_pwrite(dev, bytes.data(), w.len, (i64)w.off) != (int)w.len) {
            say(std::string("write: ") + bd_last_error(dev));
            return 1;
        }
        say("d " + std::to_string(i));
    }
    bd_close(dev);
    say("end");
    return 0;
}
