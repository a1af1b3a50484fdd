// Coloured console output: the logger's console lines and the debug shell client.
#pragma once

#include <cstdio>

#include "libpal/basic/pl_types.h"

// Colour codes: 2 inverse white, 3 green, 5 cyan, 7 bold yellow, 8 bold red,
// 9 bold inverse red; any other non-zero code white. 0 means no colour.
#define OS_COLOR_RESET "\033[0m"

// Escape sequence that starts colour `code`.
const char *os_color_seq(int code);
// Code 0 writes the text as it is; another code wraps it in the code's
// sequence and the reset sequence. Returns 0.
int os_fputs_color(FILE *stream, int code, const char *text);
// Formats into 8192 bytes (longer texts are cut), then os_fputs_color.
int os_fprintf_color(FILE *stream, int code, const char *fmt, ...) PL_PRINTF(3, 4);

// Reads one line from standard input into buf (newline kept, as fgets);
// buf, or NULL at end of input or on error.
char *os_fgets_stdin(char *buf, u32 size);
// Waits until standard input has a character ready, with echo and line mode
// off meanwhile; the character is left unread. Returns the result of
// restoring the terminal settings (0), or -1 when standard input is no
// terminal.
int os_wait_key(void);
