#include "libpal/os/os_console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

const char *os_color_seq(int code)
{
    switch (code) {
    case 2:
        return "\033[07;37m";
    case 3:
        return "\033[32m";
    case 5:
        return "\033[36m";
    case 7:
        return "\033[01;33m";
    case 8:
        return "\033[01;31m";
    case 9:
        return "\033[01;07;31m";
    default:
        return "\033[37m";
    }
}

int os_fputs_color(FILE *stream, int code, const char *text)
{
    if (!stream || !text)
        return 0;
    if (code == 0)
        fputs(text, stream);
    else
        fprintf(stream, "%s%s%s", os_color_seq(code), text, OS_COLOR_RESET);
    return 0;
}

int os_fprintf_color(FILE *stream, int code, const char *fmt, ...)
{
    char buf[8192];
    va_list va;
    va_start(va, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, va);
    va_end(va);
    if (n < 0)
        buf[0] = '\0';
    return os_fputs_color(stream, code, buf);
}

char *os_fgets_stdin(char *buf, u32 size)
{
    if (!buf || size == 0 || size > u32(INT32_MAX))
        return NULL;
    return fgets(buf, int(size), stdin);
}

int os_wait_key(void)
{
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return -1;
    struct termios raw = saved;
    raw.c_lflag &= ~tcflag_t(ECHO | ICANON);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    for (;;) {
        struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        int r = poll(&pfd, 1, 0);
        if (r > 0 || (r < 0 && errno != EINTR))
            break;
        usleep(10 * 1000);
    }
    return tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}
