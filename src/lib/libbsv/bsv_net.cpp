// Binary log packets: header, CRC, encipherment, session header.
#include "libbsv/bsv_net.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bsv_internal.h"
#include "libpal/basic/pl_coding.h"
#include "libpal/env/os_env.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/rc4.h"
#include "libpal/string/str_hex.h"
#include "libpal/tframe/app_frame.h"
#include "liblog/log.h"

namespace
{

constexpr bool k_host_big = !PL_HOST_LITTLE_ENDIAN;

// The key every sender and receiver holds unless a setting names another.
constexpr u8 k_default_key[16] = {0x6b, 0x70, 0x6d, 0x6f, 0x2e, 0x62, 0x73, 0x76,
                                  0x2e, 0x73, 0x74, 0x72, 0x65, 0x61, 0x6d, 0x31};

std::atomic<int> g_cipher{0};
std::mutex g_key_lock;
u8 g_key[BSV_NET_KEY_MAX];
u32 g_key_len;
std::once_flag g_key_once;

void key_from_env()
{
    memcpy(g_key, k_default_key, sizeof(k_default_key));
    g_key_len = sizeof(k_default_key);
    const char *hex = os_getenv("KP_BSV_KEY");
    if (hex == nullptr || *hex == '\0')
        return;
    u8 key[16];
    if (strlen(hex) != 32 || str_hex_decode(hex, 0, key, sizeof(key)) != int(sizeof(key))) {
        // The value itself is a secret: only its shape is reported.
        LOGW("KP_BSV_KEY is not 32 hex digits; the built-in packet key stays\n");
        return;
    }
    memcpy(g_key, key, sizeof(key));
    explicit_bzero(key, sizeof(key));
}

template <class T> void put_host(u8 *p, T v)
{
    memcpy(p, &v, sizeof(v));
}

} // namespace

void bsv_net_crypt(u8 *p, u32 n)
{
    std::call_once(g_key_once, key_from_env);
    if (p == nullptr || n == 0)
        return;
    u8 key[BSV_NET_KEY_MAX];
    u32 key_len;
    {
        std::lock_guard<std::mutex> g(g_key_lock);
        key_len = g_key_len;
        memcpy(key, g_key, key_len);
    }
    // A state per packet: packets are built on many threads at once.
    rc4_state_t st;
    rc4_init(&st, key, key_len);
    rc4_crypt(&st, p, p, n);
    rc4_wipe(&st);
    explicit_bzero(key, sizeof(key));
}

void bsv_net_set_cipher(int on)
{
    std::call_once(g_key_once, key_from_env);
    g_cipher.store(on ? 1 : 0, std::memory_order_relaxed);
}

int bsv_net_set_key(const void *key, size_t len)
{
    // An empty RC4 key has no schedule (it would divide by zero).
    if (key == nullptr || len == 0 || len > BSV_NET_KEY_MAX)
        return -1;
    std::call_once(g_key_once, key_from_env);
    std::lock_guard<std::mutex> g(g_key_lock);
    explicit_bzero(g_key, sizeof(g_key));
    memcpy(g_key, key, len);
    g_key_len = u32(len);
    return 0;
}

int bsv_net_hdr_init(void *pkt, int type_id)
{
    if (pkt == nullptr)
        return -1;
    u8 *p = static_cast<u8 *>(pkt);
    memcpy(p, "bsv", 3);
    p[3] = u8((k_host_big ? BSV_NET_F_BE : 0) | BSV_NET_F_CRC |
              (g_cipher.load(std::memory_order_relaxed) ? BSV_NET_F_CIPHER : 0));
    pl_put_uint(p + 4, 2, k_host_big, 0);
    pl_put_uint(p + 6, 2, k_host_big, u16(type_id + (k_host_big ? 1 : 0)));
    return 0;
}

int bsv_net_hdr_finish(void *pkt, u32 len)
{
    if (pkt == nullptr || len < BSV_NET_HDR)
        return -1;
    u8 *p = static_cast<u8 *>(pkt);
    const u8 flags = p[3];
    const bool big = flags & BSV_NET_F_BE;
    u32 stored = len;
    if (flags & BSV_NET_F_CRC) {
        if (len > BSV_NET_BODY_MAX)
            return -1;
        stored = len + 1;
        pl_put_uint(p + 4, 2, big, u16(stored));
        p[len] = hash_crc8(p + 3, len - 3, 0);
    } else {
        if (len > 0xFFFF)
            return -1;
        pl_put_uint(p + 4, 2, big, u16(stored));
    }
    if (flags & BSV_NET_F_CIPHER)
        bsv_net_crypt(p + 4, stored - 4);
    return int(stored);
}

int bsv_session_packet_build(void *pkt, int type_id, const void *rec, u32 rec_len)
{
    if (pkt == nullptr || (rec == nullptr && rec_len != 0))
        return -1;
    const size_t host_len = strnlen(g_app.hostname, sizeof(g_app.hostname) - 1);
    if (host_len + 1 + u64(rec_len) > BSV_SESSION_TAIL_MAX)
        return -1;
    if (type_id == 0)
        type_id = bsv_get_log_type();
    u8 *p = static_cast<u8 *>(pkt);
    bsv_net_hdr_init(p, BSV_TYPE_SESSION_LE);
    u8 *s = p + BSV_NET_HDR;
    put_host<u64>(s, g_app.mac);
    put_host<u64>(s + 8, g_app.boot_time);
    put_host<u64>(s + 16, g_app.start_time);
    put_host<u32>(s + 24, bsv_app_ver());
    put_host<u16>(s + 28, bsv_app_id());
    s[30] = g_app.os_id;
    s[31] = g_app.arch_id;
    put_host<u16>(s + 32, u16(type_id));
    u8 *t = s + BSV_SESSION_FIXED;
    memcpy(t, g_app.hostname, host_len);
    t[host_len] = '\0';
    if (rec_len)
        memcpy(t + host_len + 1, rec, rec_len);
    return bsv_net_hdr_finish(p, u32(BSV_NET_HDR + BSV_SESSION_FIXED + host_len + 1 + rec_len));
}

int bsv_session_packet_parse(const void *pkt, u32 len, bsv_value_t *desc, bsv_session_t *out)
{
    if (pkt == nullptr || desc == nullptr || out == nullptr || len < BSV_NET_HDR)
        return -1;
    *out = {};
    if (bsv_value_get_count(desc) != 10 || desc->first_str != 8)
        return -1;
    const u8 *p = static_cast<const u8 *>(pkt);
    const u32 tail = (p[3] & BSV_NET_F_CRC) ? 1 : 0;
    if (len < BSV_NET_HDR + BSV_SESSION_FIXED + tail)
        return -1;
    const u8 *s = p + BSV_NET_HDR;
    const u32 slen = len - BSV_NET_HDR - tail;
    out->sid = bsv_value_get_u64(desc, s, slen, 0);
    out->bid = bsv_value_get_u64(desc, s, slen, 1);
    out->stime = bsv_value_get_u64(desc, s, slen, 2);
    out->ver_id = bsv_value_get_u32(desc, s, slen, 3);
    out->app_id = bsv_value_get_u16(desc, s, slen, 4);
    out->os_id = bsv_value_get_u8(desc, s, slen, 5);
    out->arch_id = bsv_value_get_u8(desc, s, slen, 6);
    out->type_id = bsv_value_get_u16(desc, s, slen, 7);
    out->hostname = bsv_value_get_str(desc, s, slen, 8);
    const i32 off = bsv_value_str_offset(desc, s, slen, 9);
    if (out->hostname == nullptr || off < 0)
        return -1;
    out->data = s + off;
    out->data_len = slen - u32(off);
    return 0;
}

int bsv_parse_net_type(void *pkt, u32 len)
{
    if (pkt == nullptr)
        return -1;
    u8 *p = static_cast<u8 *>(pkt);
    if (len < BSV_NET_MIN) {
        LOGD("len=%d error: len<16 \n", int(len));
        return -1;
    }
    if (memcmp(p, "bsv", 3) != 0) {
        LOGD("magic 0x%x-0x%x-0x%x error\n", p[0], p[1], p[2]);
        return -1;
    }
    const u8 flags = p[3];
    if ((flags >> 4) != 0) {
        LOGD("ver=%d not supportd\n", flags >> 4);
        return -1;
    }
    if (flags & BSV_NET_F_CIPHER)
        bsv_net_crypt(p + 4, len - 4);
    if ((flags & BSV_NET_F_CRC) && hash_crc8(p + 3, len - 4, 0) != p[len - 1]) {
        LOGD("crc check failed\n");
        return -1;
    }
    const bool big = flags & BSV_NET_F_BE;
    const u32 dlen = u16(pl_get_uint(p + 4, 2, big));
    if (dlen != len) {
        LOGD("len=%d dlen=%d endian=%d error: len!=dlen\n", int(len), int(dlen), int(big));
        return -1;
    }
    return u16(pl_get_uint(p + 6, 2, big));
}
