#include "smif_refuse.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "libpal/basic/pl_coding.h"
#include "libpal/basic/pl_nothrow.h"

namespace
{

constexpr u32 k_qcow_magic = 0x514649fb; // "QFI\xfb"
constexpr u32 k_ext_end = 0;
constexpr u32 k_ext_data_file = 0x44415441; // the external data file's name
// Incompatible feature bits.
constexpr u64 k_dirty = 1u << 0; // read alike: only the refcounts are stale
constexpr u64 k_corrupt = 1u << 1;
constexpr u64 k_data_file = 1u << 2;
constexpr u64 k_compression = 1u << 3;
constexpr u64 k_extended_l2 = 1u << 4;
constexpr size_t k_name_shown = 256;

// The external data file's name from the header extensions, shown; "" when
// the extensions do not name it (or cannot be read).
std::string data_file_name(const u8 *head, size_t len, u32 version, u32 header_len)
{
    const u8 *const limit = head + len;
    const size_t start = version >= 3 ? header_len : 72u;
    if (start < 72 || start > len)
        return "";
    const u8 *p = head + start;
    // A bounded walk: every extension takes at least 8 bytes.
    while (p != nullptr && p < limit) {
        u32 type = 0, n = 0;
        p = pl_read_be32(p, limit, &type);
        p = pl_read_be32(p, limit, &n);
        if (p == nullptr || type == k_ext_end || n > size_t(limit - p))
            return "";
        if (type == k_ext_data_file) {
            char shown[k_name_shown];
            smif_show_name(reinterpret_cast<const char *>(p), n, shown, sizeof shown);
            return shown;
        }
        const size_t padded = (size_t(n) + 7) & ~size_t(7);
        p = padded <= size_t(limit - p) ? p + padded : limit;
    }
    return "";
}

std::string join_and(const std::string *parts, size_t n)
{
    std::string all;
    for (size_t i = 0; i < n; i++) {
        if (i > 0)
            all += i + 1 == n ? " and " : ", ";
        all += parts[i];
    }
    return all;
}

} // namespace

int qhead_refusal(const u8 *head, size_t len, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return 0;
    out[0] = '\0';
    if (head == nullptr || len < 104 || pl_get_be32(head) != k_qcow_magic)
        return 0;
    const u32 version = pl_get_be32(head + 4);
    if (version < 3)
        return 0; // no feature bits
    const u64 features = pl_get_be64(head + 72);
    const u32 header_len = pl_get_be32(head + 100);
    if ((features & ~k_dirty) == 0)
        return 0;
    return pl_nothrow(0, [&] {
        if (features & k_corrupt) {
            snprintf(out, size,
                     "is marked corrupt, which the image library does not read: check and repair "
                     "it (qemu-img check -r all) and open it again");
            return 1;
        }
        std::string uses[64];
        size_t n = 0;
        if (features & k_extended_l2)
            uses[n++] = "extended L2 entries";
        if (features & k_compression) {
            const u32 type = header_len > 104 && len > 104 ? head[104] : 0;
            uses[n++] = type == 1 ? "zstd compression" : "compression type " + std::to_string(type);
        }
        if (features & k_data_file) {
            const std::string name = data_file_name(head, len, version, header_len);
            uses[n++] = name.empty() ? "an external data file" : "the external data file " + name;
        }
        for (u32 bit = 5; bit < 64; bit++)
            if (features & (u64(1) << bit))
                uses[n++] = "the incompatible feature bit " + std::to_string(bit);
        snprintf(out, size,
                 "uses %s, which the image library does not read: convert it to a plain qcow2 "
                 "image (qemu-img convert -O qcow2) and open that",
                 join_and(uses, n).c_str());
        return 1;
    });
}

void smif_show_name(const char *name, size_t name_len, char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return;
    const size_t nul = name != nullptr ? strnlen(name, name_len) : 0;
    size_t keep = nul;
    const bool cut = keep >= size;
    if (cut)
        keep = size > 4 ? size - 4 : size - 1;
    for (size_t i = 0; i < keep; i++) {
        const u8 c = u8(name[i]);
        out[i] = c < 0x20 || c == 0x7f ? '?' : char(c);
    }
    if (cut && size > 4) {
        memcpy(out + keep, "...", 3);
        keep += 3;
    }
    out[keep] = '\0';
}
