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
