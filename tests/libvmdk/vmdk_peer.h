// The independent readers of the images the writer makes: qemu-img (check,
// convert, compare) and libvmdk, and a few byte-level looks at the file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pl_coding.h"
#include "libvmdk/vmdk.h"
#include "support/spawn.h"
#include "support/test_util.h"

namespace vmdk_test
{

inline kp_test::run_result_t qemu_img(const std::vector<std::string> &args)
{
    std::vector<std::string> cmd = {"qemu-img"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return kp_test::run(cmd, std::chrono::milliseconds(300000));
}

// Random bytes with whole zero grains and a grain zero but for one byte.
inline std::string make_source(u64 size, u32 seed)
{
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (u64 g = 0; g * VMDK_GRAIN_BYTES < size; g++) {
        const u64 start = g * VMDK_GRAIN_BYTES;
        const u64 end = std::min<u64>(size, start + VMDK_GRAIN_BYTES);
        if (g % 4 == 1)
            continue;
        if (g % 4 == 2) {
            s[start + (end - start) / 2] = 'z';
            continue;
        }
        // Half random, half text: deflate has something to squeeze.
        for (u64 i = start; i < end; i++)
            s[i] = (i & 0x400) ? (char)rng() : (char)('a' + i % 26);
    }
    return s;
}

// Writes src[from, to) in pieces of `chunk`; false on a short or failed write.
inline bool write_range(vmdk_t *h, const std::string &src, u64 from, u64 to, u32 chunk)
{
    for (u64 off = from; off < to;) {
        const u32 n = (u32)std::min<u64>(chunk, to - off);
        if (vmdk_pwrite(h, src.data() + off, n, off) != (int)n)
            return false;
        off += n;
    }
    return true;
}

// Windows {offset, length} of the image as libvmdk reads them (cut at the
// disk's end), from one open in a process of its own; on a failure the
// text says why and the list is empty.
inline std::vector<std::string> libvmdk_read_windows(const std::string &path,
                                                     const std::vector<std::pair<u64, u64>> &wins,
                                                     std::string *why)
{
    std::vector<std::string> cmd = {KP_VMDK_READ, path};
    for (auto [off, len] : wins) {
        cmd.push_back(std::to_string(off));
        cmd.push_back(std::to_string(len));
    }
    auto r = kp_test::run(cmd, std::chrono::milliseconds(300000));
    std::vector<std::string> out;
    if (!r.exited(0)) {
        *why = r.out;
        return out;
    }
    size_t at = 0;
    for (auto [off, len] : wins) {
        (void)off;
        const size_t n = std::min<size_t>(len, r.out.size() - at);
        out.push_back(r.out.substr(at, n));
        at += n;
    }
    return out;
}

inline std::string libvmdk_read(const std::string &path, u64 off, u64 len, std::string *why)
{
    auto r = libvmdk_read_windows(path, {{off, len}}, why);
    return r.empty() ? std::string() : r[0];
}

// A window of the image as qemu-img reads it: qemu's raw driver over the
// VMDK driver, cut to the window.
inline std::string qemu_read_window(const std::string &image, u64 off, u64 len,
                                    const std::string &out)
{
    const std::string opts = "driver=raw,offset=" + std::to_string(off) +
                             ",size=" + std::to_string(len) +
                             ",file.driver=vmdk,file.file.filename=" + image;
    auto r = qemu_img({"convert", "-O", "raw", "--image-opts", opts, out});
    EXPECT_TRUE(r.exited(0)) << r.out;
    return kp_test::read_file(out);
}

inline u64 libvmdk_media_size(const std::string &path)
{
    auto r = kp_test::run({KP_VMDK_READ, path, "size"});
    return r.exited(0) ? std::stoull(r.out) : 0;
}

// The three readers agree with src: qemu-img check, qemu-img convert back
// to raw, and libvmdk.
inline void expect_peers_read(const std::string &image, const std::string &src,
                              const std::string &dir)
{
    auto chk = qemu_img({"check", "-f", "vmdk", image});
    EXPECT_TRUE(chk.exited(0)) << chk.out;
    auto info = qemu_img({"info", "-f", "vmdk", image});
    EXPECT_TRUE(info.has("create type: streamOptimized")) << info.out;
    const std::string raw = dir + "/back.raw";
    auto conv = qemu_img({"convert", "-f", "vmdk", "-O", "raw", image, raw});
    ASSERT_TRUE(conv.exited(0)) << conv.out;
    // The readers show whole sectors: a source of another size ends in zeros.
    std::string padded = src;
    padded.resize((src.size() + 511) / 512 * 512, '\0');
    EXPECT_TRUE(kp_test::read_file(raw) == padded) << "qemu-img convert differs from the source";
    std::string why;
    EXPECT_TRUE(libvmdk_read(image, 0, padded.size(), &why) == padded) << "libvmdk: " << why;
    EXPECT_EQ(libvmdk_media_size(image), (src.size() + 511) / 512 * 512);
}

inline std::string file_bytes(const std::string &path, u64 off, u64 len)
{
    std::string out(len, '\0');
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    const ssize_t got = pread(fd, out.data(), len, (off_t)off);
    close(fd);
    out.resize(got > 0 ? (size_t)got : 0);
    return out;
}

inline u64 file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (u64)st.st_size : 0;
}

} // namespace vmdk_test
