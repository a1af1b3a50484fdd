// Frame header codec, shared by the server and the client.
#include "libkpmo/wire/sd_frame.h"

#include "libpal/basic/pl_coding.h"

void kpmo_frame_head_put(u8 out[KPMO_FRAME_HEAD_LEN], u8 version, u8 cmd, u32 root_word)
{
    out[0] = 'K';
    out[1] = 'P';
    out[2] = version;
    out[3] = cmd;
    pl_put_be32(out + 4, root_word);
}

u32 kpmo_frame_root_len(u32 root_word)
{
    return ((root_word & KPMO_ROOT_LEN_MASK) + 3u) & ~3u;
}
