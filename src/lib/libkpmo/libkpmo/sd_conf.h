// The RPC server's settings. Only the fields the server core reads exist so
// far; the configuration loader extends the record.
#pragma once

#include "libpal/basic/pl_types.h"

// Defaults of a server started without a configuration file.
#define SD_KPP_PORT_DEF       6688u
#define SD_KPPS_PORT_DEF      6686u
#define SD_READ_TIMEOUT_DEF   10000u  // ms
#define SD_IDLE_TIMEOUT_DEF   600000u // ms
#define SD_LOGIN_TIMEOUT_DEF  30000u  // ms a session may stay without login
#define SD_MAX_CLIENTS_DEF    1024u
#define SD_PRELOGIN_FRAME_MAX 0x10000u // largest root a client may send before login

typedef struct sd_srv_conf_t {
    u32 kpp_server_port;   // 0: no kpp listener
    char *kpp_server_addr; // NULL or "": all addresses
    u32 kpps_server_port;  // 0: no kpps listener
    char *kpps_server_addr;
    char *kpps_crt_file;
    char *kpps_key_file;
    u32 read_timeout;         // ms, one read of a session
    u32 max_clients;          // 0: no limit
    u32 idle_session_timeout; // ms; 0: never
    u32 login_timeout;        // ms a session may take to log in; 0: never
} sd_srv_conf_t;

extern sd_srv_conf_t g_srv_conf;

// Fills g_srv_conf with the defaults (texts freed first).
void sd_srv_conf_defaults(void);
// Frees the texts of g_srv_conf; 0.
int kpmo_srv_conf_free(void);
// Replaces a text field by a copy of val (NULL clears it); 0 or -1.
int sd_conf_set_str(char **field, const char *val);
