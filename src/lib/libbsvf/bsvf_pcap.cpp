#include "libbsvf/bsvf_pcap.h"

#include "libbsv/bsv_value.h"
#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/mpcap/mpcap.h"

#include <stdlib.h>

namespace
{

constexpr u32 kSnapLen = 65536;
// The record's u64 seconds and u32 microseconds lead every record type; the
// packet carries what follows them.
constexpr size_t kTimeBytes = 12;

void bsvf_free(bsvf_pcap_t *w)
{
    if (w->desc)
        bsv_value_exit(w->desc);
    if (w->dumper)
        pcap_dump_close(w->dumper);
    if (w->head)
        pcap_close(w->head);
    free(w);
}

bsvf_pcap_t *bsvf_open(const char *path, u32 type_id, bool append)
{
    int link = bsvf_link_type(type_id);
    if (link < 0) {
        LOGE("type=%d error\n", (int)type_id);
        return NULL;
    }
    auto *w = (bsvf_pcap_t *)calloc(1, sizeof(bsvf_pcap_t));
    if (!w)
        return NULL;
    w->desc = bsv_type_open_value((int)type_id);
    if (!w->desc) {
        LOGD("bsv_value_init_form_type failed.\n");
        bsvf_free(w);
        return NULL;
    }
    w->head = pcap_open_dead(link, kSnapLen, bsv_type_get_os_endian((int)type_id));
    if (!w->head) {
        LOGD("pcap_open_dead failed.\n");
        bsvf_free(w);
        return NULL;
    }
    w->dumper = append ? pcap_dump_open_append(w->head, path) : pcap_dump_open(w->head, path);
    if (!w->dumper) {
        LOGD("pcap_dump_open failed.\n");
        bsvf_free(w);
        return NULL;
    }
    return w;
}

} // namespace

int bsvf_link_type(u32 type_id)
{
    return type_id >= 1 && type_id <= 15 ? (int)(146 + type_id) : -1;
}

bsvf_pcap_t *bsvf_pcap_create(const char *path, u32 type_id)
{
    return bsvf_open(path, type_id, false);
}

bsvf_pcap_t *bsvf_pcap_open_append(const char *path, u32 type_id)
{
    return bsvf_open(path, type_id, true);
}

int bsvf_pcap_write(bsvf_pcap_t *w, const void *rec, size_t len)
{
    chk_assert(w != NULL);
    mpcap_pkthdr_t hdr = {};
    if (len == 0) {
        pcap_dump(w->dumper, &hdr, (const u8 *)"");
        return 0;
    }
    chk_assert_msg(len > kTimeBytes, "len > 12", -1);
    if (len - kTimeBytes > kSnapLen) {
        // Readers refuse packets above the snapshot length in the file header.
        LOGE("len=%zu error: record larger than the snapshot length\n", len);
        return -1;
    }
    hdr.sec = (u32)bsv_value_get_u64(w->desc, rec, (u32)len, 0);
    hdr.usec = bsv_value_get_u32(w->desc, rec, (u32)len, 1);
    hdr.caplen = hdr.len = (u32)(len - kTimeBytes);
    pcap_dump(w->dumper, &hdr, (const u8 *)rec + kTimeBytes);
    return 0;
}

int bsvf_pcap_set_fsize(bsvf_pcap_t *w, u64 bytes)
{
    chk_assert(w != NULL);
    return pcap_dump_set_fsize(w->dumper, bytes);
}

int bsvf_pcap_flush(bsvf_pcap_t *w)
{
    chk_assert(w != NULL);
    return pcap_dump_flush(w->dumper);
}

int bsvf_pcap_close(bsvf_pcap_t *w)
{
    if (w)
        bsvf_free(w);
    return 0;
}

int bsvf_pcap_mem_reset(bsvf_pcap_t *w)
{
    chk_assert(w != NULL);
    return pcap_dump_mem_reset(w->dumper);
}

int bsvf_pcap_mem_check(bsvf_pcap_t *w)
{
    chk_assert(w != NULL);
    return pcap_dump_mem_check(w->dumper);
}
