// Plain-line reading; the interactive editor replaces the terminal path.
#include "libline/line.h"

#include <string.h>

struct line_completion_t {
    int n;
};

namespace
{
line_completion_cb g_complete = nullptr;
}

char *line_readline2(const char *, char *buf, int size)
{
    if (buf == nullptr || size < 2)
        return nullptr;
    if (fgets(buf, size, stdin) == nullptr)
        return nullptr;
    size_t n = strlen(buf);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
        buf[--n] = '\0';
    return buf;
}

char *line_readline(const char *prompt, char *buf, int size)
{
    if (buf != nullptr && size >= 2)
        buf[0] = '\0';
    return line_readline2(prompt, buf, size);
}

int line_getch(void)
{
    return getchar();
}
void line_prompt_color_set(u32) {}
void line_delimiter_set(const char *) {}
int line_paging_set(int)
{
    return 0;
}
void line_cursor_hide(int) {}
int line_cursor_get(int *, int *)
{
    return -1;
}
void line_cursor_set(int, int) {}
void line_screen_get(int *rows, int *cols)
{
    *rows = 24;
    *cols = 160;
}
void line_completion_register(line_completion_cb cb)
{
    g_complete = cb;
}
void line_completion_add(line_completion_t *, const char *, u32, const char *, u32) {}
void line_completion_add2(line_completion_t *, const char *, const char *) {}
void line_hint_set(line_completion_t *, const char *) {}
void line_hint_set_color(line_completion_t *, const char *, u32) {}
int line_history_show(FILE *, const char *, int, int, int)
{
    return 0;
}
void line_history_list(void) {}
void line_history_clear(void) {}
int line_paging_check(int)
{
    return 0;
}
