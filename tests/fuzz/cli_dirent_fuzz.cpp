// A listing batch from a peer walked by the client's directory reader: the
// first byte picks the record width, the rest is the unpacked batch. No
// entry may come from bytes past the batch or overrun its fields (a name
// decoded from the tab form included), and the walk always moves on or
// stops.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libkpmo/client/sd_client.h"
#include "sd_client_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 0x10000)
        return 0;
    verror_t err{};
    auto conn = std::make_unique<kpmo_cli_ctx_t>();
    conn->kind = KPMO_CLI_KIND_CTX;
    conn->err = &err;
    conn->ext_stat = data[0] & 1;
    auto dir = std::make_unique<kpmo_cli_dir_t>();
    dir->kind = KPMO_CLI_KIND_DIR;
    dir->conn = conn.get();
    // Exactly the batch: the sanitizer sees any read past it.
    std::vector<u8> batch(data + 1, data + size);
    batch.push_back(0);
    dir->batch = batch.data();
    dir->batch_size = (u32)batch.size() - 1;
    dir->batch_len = dir->batch_size;
    dir->parse_index = dir->batch_len > 0 ? 0 : -1;
    while (dir->parse_index >= 0) {
        const i32 before = dir->parse_index;
        os_dirent_t *e = kpmo_cli_readdir(dir.get());
        if (e != nullptr && (strlen(e->name) >= sizeof(e->name) ||
                             strlen(e->link_target) >= sizeof(e->link_target)))
            abort();
        if (dir->parse_index >= (i32)dir->batch_len)
            abort();
        if (dir->parse_index == before)
            break; // the end, or a record without its '\n'
        if (dir->parse_index >= 0 && dir->parse_index < before)
            abort();
    }
    dir->batch = nullptr;
    return 0;
}
