// The interactive line editor of the consoles: a coloured prompt, emacs-style
// editing, history, search, completion and a pager. Where standard input or
// output is no terminal (or on a terminal that cannot take control
// sequences: TERM dumb, cons25, emacs) it reads plain lines and writes no
// escape code; typed at a terminal with the output sent elsewhere, the plain
// prompt goes to standard error when that is a terminal. The editor's state
// (history, cut buffer, settings) is process-wide and meant for the one
// console that owns the terminal; the history may also be listed from other
// threads.
#pragma once

#include <stdio.h>

#include "libpal/basic/pl_types.h"

// Candidates offered for one completion; filled by the callback.
typedef struct line_completion_t line_completion_t;

// Completion callback: offers candidates for the line typed so far.
typedef void (*line_completion_cb)(const char *line, line_completion_t *store);

// One line into buf (size bytes); line_readline2 keeps buf's text as the
// initial line. buf, or NULL on a NULL buffer, a size below 2, end of input,
// an aborted line (Ctrl-G: errno is EAGAIN) or an interrupt (Ctrl-C: errno is
// EINTR; the terminal is in raw mode, so the key raises no signal and the
// caller decides what an interrupt does).
char *line_readline(const char *prompt, char *buf, int size);
char *line_readline2(const char *prompt, char *buf, int size);
// 1 once a read found standard input closed or failing (not a key's abort).
int line_input_ended(void);

// One byte from standard input in raw mode (no echo, no signal keys); -1 at
// end of input.
int line_getch(void);
// Colour words: bits 0-6 foreground (1-8), bit 7 bright, bits 8-14
// background, bit 15 bright background, bit 16 underline; 0 the default.
void line_prompt_color_set(u32 color);
// The characters that end a word (at most 63).
void line_delimiter_set(const char *delims);
// Pager on or off; returns the previous state.
int line_paging_set(int on);
void line_cursor_hide(int hide);
// 0-based cursor position asked from the terminal; -1 when it does not answer.
int line_cursor_get(int *row, int *col);
void line_cursor_set(int row, int col);
// Size of the terminal on standard output (24 x 160 when it tells none).
void line_screen_get(int *rows, int *cols);

void line_completion_register(line_completion_cb cb);
// Adds a candidate (word at most 63, help at most 255 characters; help may be
// NULL); a full store (1024) takes no more.
void line_completion_add(line_completion_t *store, const char *word, u32 word_color,
                         const char *help, u32 help_color);
void line_completion_add2(line_completion_t *store, const char *word, const char *help);
// The text shown as "Please input: " above the candidates (at most 127).
void line_hint_set(line_completion_t *store, const char *text);
void line_hint_set_color(line_completion_t *store, const char *text, u32 color);

// The history lines that match patterns (blank-separated, case-insensitive,
// "quoted phrases", -excluded), oldest first. select 0: lists them on out
// (numbered when with_numbers, through the pager when paging; out may be
// NULL) and returns the number of matches. select n > 0: lists nothing and
// returns the ring slot of the n-th match plus one, or 0 when there is none.
int line_history_show(FILE *out, const char *patterns, int with_numbers, int select, int paging);
// Every history line, numbered, on standard output.
void line_history_list(void);
void line_history_clear(void);
// Counts the screen rows of an output line of len characters and pauses when
// the screen is full (standard input and output terminals, pager on); 1 when
// the user asked to stop the listing.
int line_paging_check(int len);
