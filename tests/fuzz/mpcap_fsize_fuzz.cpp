// Size cap of the capture writer on any file. Input: one byte whose low bit
// picks the byte order, two bytes of cap (little-endian), then the file.
// The file is opened for appending (when the writer accepts it) and cut;
// what remains must be the file as it was, or its header followed by whole
// records that stood in it one after another from a record boundary on.
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "liblog/log.h"
#include "libpal/mpcap/mpcap.h"
#include "support/test_util.h"

namespace
{

// Formats every line (so a bad format still trips the sanitizers) and
// prints none: a refused file logs on every run.
void quiet(u32, const char *, const char *, int, const char *, int, const char *fmt, va_list va)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, va);
}

std::string scratch_path()
{
    const char *t = getenv("KP_TEST_TMP");
    return std::string(t && *t ? t : "/tmp") + "/mpcap_fsize_fuzz." + std::to_string(getpid()) +
           ".pcap";
}

u32 len_at(const std::string &s, size_t off, bool be)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data() + off);
    return be ? u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]
              : u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0];
}

// True when `body` stood in `s` from one of its record boundaries on.
bool slice_at_boundary(const std::string &s, const std::string &body, bool be)
{
    size_t off = 24;
    for (;;) {
        if (off + body.size() <= s.size() && s.compare(off, body.size(), body) == 0)
            return true;
        if (off + 16 > s.size())
            return false;
        off += 16 + size_t(len_at(s, off + 8, be));
    }
}

bool whole_records(const std::string &s, bool be)
{
    size_t off = 24;
    while (off + 16 <= s.size()) {
        const size_t next = off + 16 + size_t(len_at(s, off + 8, be));
        if (next > s.size())
            return false;
        off = next;
    }
    return off == s.size();
}

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "mpcap_fsize: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = scratch_path();
    if (log_get_hook(nullptr) != quiet)
        log_set_hook(nullptr, quiet);
    if (size < 3)
        return 0;
    const bool be = (data[0] & 1) != 0;
    const u64 cap = u64(data[1]) | u64(data[2]) << 8;
    const std::string before(reinterpret_cast<const char *>(data) + 3, size - 3);
    if (!kp_test::write_file(path, before))
        abort();

    mpcap_head_t *head = pcap_open_dead(147, 65536, be);
    check(head != nullptr, "no head");
    const std::string hdr(reinterpret_cast<const char *>(head), MPCAP_FILE_HEAD_SIZE);
    mpcap_dumper_t *d = pcap_dump_open_append(head, path.c_str());
    if (!d) {
        check(kp_test::read_file(path) == before, "a refused file was changed");
    } else {
        const std::string start = before.empty() ? hdr : before;
        const int rc = pcap_dump_set_fsize(d, cap);
        check(pcap_dump_close(d) == 0, "close failed");
        const std::string after = kp_test::read_file(path);
        if (after != start) {
            check(rc == 1, "changed without a cut");
            check(after.size() >= 24 && after.compare(0, 24, start, 0, 24) == 0, "header not kept");
            check(whole_records(after, be), "not whole records");
            check(slice_at_boundary(start, after.substr(24), be),
                  "records not taken from the file");
        }
    }
    pcap_close(head);
    unlink(path.c_str());
    return 0;
}
