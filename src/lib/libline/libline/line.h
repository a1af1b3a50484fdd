// The interactive line editor of the consoles: a coloured prompt, emacs-style
// editing, history, search, completion and a pager. Off a terminal (or on a
// terminal that cannot take control sequences) it reads plain lines.
#pragma once

#include <stdio.h>

#include "libpal/basic/pl_types.h"

typedef struct line_completion_t line_completion_t;

// Completion callback: offers candidates for the line typed so far.
typedef void (*line_completion_cb)(const char *line, line_completion_t *store);

// One line into buf (size bytes); line_readline2 keeps buf's text as the
// initial line. buf, or NULL on a NULL buffer, a size below 2, end of input
// or an aborted line.
char *line_readline(const char *prompt, char *buf, int size);
char *line_readline2(const char *prompt, char *buf, int size);

int line_getch(void);
void line_prompt_color_set(u32 color);
void line_delimiter_set(const char *delims);
int line_paging_set(int on);
void line_cursor_hide(int hide);
int line_cursor_get(int *row, int *col);
void line_cursor_set(int row, int col);
void line_screen_get(int *rows, int *cols);

void line_completion_register(line_completion_cb cb);
void line_completion_add(line_completion_t *store, const char *word, u32 word_color,
                         const char *help, u32 help_color);
void line_completion_add2(line_completion_t *store, const char *word, const char *help);
void line_hint_set(line_completion_t *store, const char *text);
void line_hint_set_color(line_completion_t *store, const char *text, u32 color);

int line_history_show(FILE *out, const char *patterns, int with_numbers, int select, int paging);
void line_history_list(void);
void line_history_clear(void);
int line_paging_check(int len);
