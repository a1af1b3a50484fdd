// Test helper: a kpz writer that a test kills at a random point.
//
//   kp_kpz_writer <image> <seed> <bytes> <block_len> [finish]
//
// Opens the image through the block layer for writing (a new one gets
// block_len) and appends the stream of libkpz/kpz_data.h from the image's
// length up to <bytes>, one block per write, printing "w <i>" before write
// i and "d <i>" after it; with "finish" the offset table is written at the
// end. Then "end" and exit 0, or 1 with the failure printed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libblock/bd.h"
#include "libkpz/kpz.h"
#include "libkpz/kpz_data.h"
#include "liblog/log.h"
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
    if (argc < 5) {
        say("usage: kp_kpz_writer <image> <seed> <bytes> <block_len> [finish [paced]]");
        return 2;
    }
    pl_init();
    // The test reads the lines below; log lines would come in between.
    log_set_level(nullptr, LOG_CRIT);
    libkpz_bd_init();
    bd_init(nullptr);
    verror_t err{};
    bd_dev_t *dev = bd_open(argv[1], OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV, &err);
    if (dev == nullptr) {
        say(std::string("open: ") + verror_msg(&err));
        return 1;
    }
    const uint64_t seed = strtoull(argv[2], nullptr, 10);
    const uint64_t total = strtoull(argv[3], nullptr, 10);
    const uint32_t bl = (uint32_t)strtoul(argv[4], nullptr, 10);
    bd_kpz_param_t p{};
    if (bd_kpz_param_get(dev, &p) != 0) {
        say(std::string("param: ") + bd_last_error(dev));
        return 1;
    }
    if (p.is_new) {
        p.block_len = bl;
        if (bd_ioctl(dev, BD_IOCTL_SET_KPZ_PARAM, &p, sizeof p) != 0) {
            say(std::string("param: ") + bd_last_error(dev));
            return 1;
        }
    }
    // Paced: each block waits for one byte on standard input, so a test can
    // hold the writer at the block it means to kill it in.
    bool paced = argc > 6 && strcmp(argv[6], "paced") == 0;
    for (uint64_t at = bd_size(dev); at < total; at += bl) {
        const uint64_t i = at / bl;
        char go;
        if (paced && read(0, &go, 1) != 1)
            paced = false;
        std::string b = kp_test::kpz_block(seed, i, bl);
        const uint32_t n = (uint32_t)std::min<uint64_t>(bl, total - at);
        say("w " + std::to_string(i));
        if (bd_pwrite(dev, b.data(), n, (i64)at) != (int)n) {
            say(std::string("write: ") + bd_last_error(dev));
            return 1;
        }
        say("d " + std::to_string(i));
    }
    if (argc > 5 && strcmp(argv[5], "finish") == 0 &&
        bd_ioctl(dev, BD_IOCTL_FINISH_WRITE, nullptr, 0) != 0) {
        say(std::string("finish: ") + bd_last_error(dev));
        return 1;
    }
    bd_close(dev);
    say("end");
    return 0;
}
