// Codes of the ioctl (command 20) and ioctl2 (command 8) operations that both
// the server and the client name.
#pragma once

#define SD_IOCTL_CMD 20u

// Sub-codes built so far; every other one answers as unsupported.
#define KPMO_IOCTL_PACK 10001u // selects the compressor of the session's data
#define KPMO_IOCTL_PING 10002u // does nothing, always succeeds

#define SD_IOCTL2_CMD      8u
#define SD_IOCTL2_OLEN_MAX 0x100000u // largest answer a client may ask for

// Recovery sub-codes.
#define KPMO_IOCTL2_SET_FREE_ON_END  101
#define KPMO_IOCTL2_GET_CTX_ID       102
#define KPMO_IOCTL2_GET_LAST_CMD_IDX 103
#define KPMO_IOCTL2_ATTACH_CTX       104
#define KPMO_IOCTL2_ATTACH_CTX_REPLY 105
#define KPMO_IOCTL2_CTX_RUN_STATUS   106
#define KPMO_IOCTL2_CTX_REQ_STOP     107
