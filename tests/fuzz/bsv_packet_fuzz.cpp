// A received binary log packet: validation, the session header and the
// record inside it, read through the value descriptors of their types.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libbsv/bsv_net.h"
#include "liblog/log.h"

namespace
{

bool known_type(int t)
{
    return t == 1 || t == 2 || t == 3 || t == 5 || t == 6;
}

// Every field through every getter of its kind, and by name.
void read_all(bsv_value_t *d, const u8 *rec, u32 len)
{
    const int n = bsv_value_get_count(d);
    for (int i = 0; i < n; ++i) {
        const bsv_field_t *f = bsv_value_get_name(d, i);
        value2_t v;
        (void)bsv_value_get_by_name(d, rec, len, f->name, &v);
        bsv_val_t out;
        (void)bsv_value_get(d, rec, len, i, &out);
        if (f->type == VALUE_TYPE_STRING) {
            if (const char *s = bsv_value_get_str(d, rec, len, i))
                (void)strlen(s);
            continue;
        }
        (void)bsv_value_get_u8(d, rec, len, i);
        (void)bsv_value_get_u16(d, rec, len, i);
        (void)bsv_value_get_u32(d, rec, len, i);
        (void)bsv_value_get_u64(d, rec, len, i);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        log_set_level(nullptr, LOG_ERR);
        return true;
    }();
    (void)quiet;
    if (size > 0xFFFF)
        return 0;
    // Exactly the received bytes: a read past them is caught.
    std::vector<u8> pkt(data, data + size);
    const int type = bsv_parse_net_type(pkt.data(), u32(size));
    if (!known_type(type))
        return 0;
    bsv_value_t *d = bsv_type_open_value(type);
    if (d == nullptr)
        return 0;
    if (type == 5 || type == 6) {
        bsv_session_t s;
        if (bsv_session_packet_parse(pkt.data(), u32(size), d, &s) == 0) {
            std::vector<u8> inner(s.data, s.data + s.data_len);
            if (known_type(s.type_id)) {
                if (bsv_value_t *id = bsv_type_open_value(s.type_id)) {
                    read_all(id, inner.data(), u32(inner.size()));
                    bsv_log_t r;
                    if (s.type_id == 3)
                        (void)bsv_kernel_record_parse(id, inner.data(), u32(inner.size()), &r);
                    else
                        (void)bsv_log_record_parse(id, inner.data(), u32(inner.size()), &r);
                    bsv_value_exit(id);
                }
            }
        }
    }
    // The payload as a record of the packet's own type.
    const u32 tail = (pkt[3] & BSV_NET_F_CRC) ? 1 : 0;
    std::vector<u8> payload(pkt.begin() + BSV_NET_HDR, pkt.end() - tail);
    read_all(d, payload.data(), u32(payload.size()));
    bsv_value_exit(d);
    return 0;
}
