#include "libpal/memory/mem_disk.h"

#include <algorithm>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"

namespace
{

constexpr u64 KiB = 1024;
constexpr u64 MiB = KiB * 1024;
constexpr u64 GiB = MiB * 1024;
constexpr u64 TiB = GiB * 1024;
constexpr u64 PiB = TiB * 1024;

// The sizing rule counts 4 bytes a table entry; the table itself holds
// pointers, so it may take up to twice that.
constexpr u64 kTableLimit = GiB;
constexpr u64 kRuleEntryBytes = 4;
constexpr u64 kPageSizeLimit = u64(1) << 31;

u64 pages_for(u64 size, u64 page_size)
{
    return size / page_size + (size % page_size != 0 ? 1 : 0);
}

} // namespace

u32 mem_disk_page_size(u64 size)
{
    u64 page_size = size < GiB ? 64 * KiB : size < TiB ? 256 * KiB : size < PiB ? MiB : 16 * MiB;
    while (pages_for(size, page_size) * kRuleEntryBytes > kTableLimit) {
        page_size *= 2;
        if (page_size >= kPageSizeLimit)
            return 0;
    }
    return u32(page_size);
}

mem_disk_t *mem_disk_alloc(u64 size)
{
    const u32 page_size = mem_disk_page_size(size);
    if (page_size == 0) {
        LOGD("size=%lld page_size overflow", (long long)size);
        return nullptr;
    }
    LOGD("size=%lld disk->page_size=%d", (long long)size, int(page_size));

    auto *disk = static_cast<mem_disk_t *>(os_malloc0(sizeof(mem_disk_t)));
    if (disk == nullptr)
        return nullptr;
    disk->size = size;
    disk->page_size = page_size;
    disk->page_count = pages_for(size, page_size);
    if (disk->page_count > 0) {
        // At most 2^28 entries (the rule above), so the byte count fits a u32.
        static_assert((kTableLimit / kRuleEntryBytes) * sizeof(u8 *) <= UINT32_MAX);
        disk->pages = static_cast<u8 **>(os_calloc(u32(disk->page_count), sizeof(u8 *)));
        if (disk->pages == nullptr) {
            os_free(disk);
            return nullptr;
        }
    }
    return disk;
}

void mem_disk_free(mem_disk_t *disk)
{
    if (disk == nullptr)
        return;
    for (u64 i = 0; i < disk->page_count; i++)
        os_free(disk->pages[i]);
    os_free(disk->pages);
    os_free(disk);
}

i64 mem_disk_read(mem_disk_t *disk, void *buf, u64 len, u64 offset)
{
    chk_assert(disk != nullptr);
    chk_assert(buf != nullptr || len == 0);
    if (offset >= disk->size)
        return -1;
    const u64 end = offset + std::min(len, disk->size - offset);
    auto *out = static_cast<u8 *>(buf);
    for (u64 pos = offset; pos < end;) {
        const u64 page = pos / disk->page_size;
        const u64 in_page = pos % disk->page_size;
        const u64 piece = std::min(disk->page_size - in_page, end - pos);
        if (disk->pages[page] != nullptr)
            std::memcpy(out, disk->pages[page] + in_page, piece);
        else
            std::memset(out, 0, piece);
        out += piece;
        pos += piece;
    }
    return i64(end - offset);
}

i64 mem_disk_write(mem_disk_t *disk, const void *buf, u64 len, u64 offset)
{
    chk_assert(disk != nullptr);
    chk_assert(buf != nullptr || len == 0);
    if (offset >= disk->size)
        return -1;
    const u64 end = offset + std::min(len, disk->size - offset);
    const auto *in = static_cast<const u8 *>(buf);
    for (u64 pos = offset; pos < end;) {
        const u64 page = pos / disk->page_size;
        const u64 in_page = pos % disk->page_size;
        const u64 piece = std::min(disk->page_size - in_page, end - pos);
        if (disk->pages[page] == nullptr) {
            disk->pages[page] = static_cast<u8 *>(os_malloc0(disk->page_size));
            if (disk->pages[page] == nullptr)
                return -1;
        }
        std::memcpy(disk->pages[page] + in_page, in, piece);
        in += piece;
        pos += piece;
    }
    return i64(end - offset);
}
