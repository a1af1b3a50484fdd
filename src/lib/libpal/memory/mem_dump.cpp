// Hex dumps and dumps as a C array literal.
#include <cstdio>
#include <cstring>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/memory/mem_util.h"

namespace
{

constexpr u32 kBytesPerLine = 16;
constexpr u32 kTextColumn = 60;
// "%08X " + 16 x " %02x" + 1 + padding to 60, "|", 16 characters, "|\n".
constexpr u32 kLineMax = kTextColumn + 1 + kBytesPerLine + 2;

// Formats one line into line[kLineMax + 1]; returns its length.
u32 format_line(const u8 *bytes, u32 n, u32 offset, char *line)
{
    u32 at = u32(std::snprintf(line, kLineMax + 1, "%08X ", offset));
    for (u32 i = 0; i < n; i++) {
        at += u32(std::snprintf(line + at, kLineMax + 1 - at, " %02x", bytes[i]));
        if (i == 7)
            line[at++] = ' ';
    }
    while (at < kTextColumn)
        line[at++] = ' ';
    line[at++] = '|';
    for (u32 i = 0; i < n; i++)
        line[at++] = (bytes[i] >= 0x20 && bytes[i] <= 0x7E) ? char(bytes[i]) : '.';
    line[at++] = '|';
    line[at++] = '\n';
    line[at] = 0;
    return at;
}

} // namespace

u32 mem_hexdump_line(const void *buf, u32 len, u32 offset, char *out, u32 out_size)
{
    chk_assert_ret(out != nullptr && out_size > 0, 0);
    out[0] = 0;
    if (offset >= len)
        return 0;
    chk_assert_ret(buf != nullptr, 0);
    const u32 n = len - offset < kBytesPerLine ? len - offset : kBytesPerLine;
    char line[kLineMax + 1];
    const u32 line_len = format_line(static_cast<const u8 *>(buf) + offset, n, offset, line);
    const u32 copy = line_len < out_size ? line_len : out_size - 1;
    std::memcpy(out, line, copy);
    out[copy] = 0;
    return offset + n;
}

char *mem_hexdump_str(const void *buf, u32 len)
{
    if (len == 0)
        return nullptr;
    chk_assert_null(buf != nullptr);
    const u64 lines = (u64(len) + kBytesPerLine - 1) / kBytesPerLine;
    const u64 size = lines * kLineMax + 1;
    if (size > UINT32_MAX)
        return nullptr;
    auto *text = static_cast<char *>(os_malloc(u32(size)));
    if (text == nullptr)
        return nullptr;
    const auto *bytes = static_cast<const u8 *>(buf);
    u64 at = 0;
    for (u32 off = 0; off < len; off += kBytesPerLine) {
        const u32 n = len - off < kBytesPerLine ? len - off : kBytesPerLine;
        at += format_line(bytes + off, n, off, text + at);
        if (len - off <= kBytesPerLine)
            break;
    }
    text[at] = 0;
    return text;
}

char *mem_to_c_array(const void *buf, u32 len, const char *name)
{
    if (len == 0)
        return nullptr;
    chk_assert_null(buf != nullptr && name != nullptr);
    static constexpr char kHead[] = "uint8_t %s[%d] = {\n    ";
    static constexpr char kByte[] = "0x%02x, "; // 6 characters
    static constexpr char kBreak[] = "\n    ";  // after every 16th byte
    static constexpr char kTail[] = "\n};\n";
    const u64 size = sizeof(kHead) + std::strlen(name) + 10 + u64(len) * 6 +
                     (u64(len) / 16) * (sizeof(kBreak) - 1) + sizeof(kTail);
    if (size > UINT32_MAX)
        return nullptr;
    auto *text = static_cast<char *>(os_malloc(u32(size)));
    if (text == nullptr)
        return nullptr;
    const auto *bytes = static_cast<const u8 *>(buf);
    u64 at = u64(std::snprintf(text, size, kHead, name, int(len)));
    for (u32 i = 0; i < len; i++) {
        at += u64(std::snprintf(text + at, size - at, kByte, bytes[i]));
        if ((i + 1) % 16 == 0) {
            std::memcpy(text + at, kBreak, sizeof(kBreak) - 1);
            at += sizeof(kBreak) - 1;
        }
    }
    // Drop the last separator: ", " and, after a 16th byte, the line break too.
    at -= (len % 16 == 0) ? 2 + (sizeof(kBreak) - 1) : 2;
    std::memcpy(text + at, kTail, sizeof(kTail));
    return text;
}
