// Raw serial-port reads and writes with a time-out.
#pragma once

#include "libpal/basic/pl_types.h"

// Opens the port read-write in raw mode at one of the speeds 38400, 19200,
// 9600, 4800, 2400, 1200 or 300 and returns the descriptor; -1 (logged) when
// the open fails, the port is no terminal or the speed is not in the table.
int os_serial_open(const char *path, int baud);
// Waits up to timeout_ms for data, then reads until len bytes have come, the
// time is up, the end of input or an error. Bytes read; 0 when nothing came
// in time; -1 when the wait fails.
int os_serial_read(int fd, void *buf, u32 len, u32 timeout_ms);
// len, or -1.
int os_serial_write(int fd, const void *buf, u32 len);
int os_serial_close(int fd);
