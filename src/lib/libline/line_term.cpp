// Terminal handling: raw mode and its restore, single keys, the cursor, the
// screen size, colours and the pager.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "line_internal.h"
#include "line_term.h"

namespace line
{

namespace
{

// The settings a raw-mode section found, restored when it ends and at exit.
struct term_state_t {
    struct termios saved;
    int depth = 0;
    bool atexit_set = false;
};

term_state_t &term()
{
    static term_state_t t;
    return t;
}

int g_pager = 0; // rows since the last pause, or -1 when off

void report_tc_error()
{
    fprintf(stderr, "tcsetattr: %s\n", strerror(errno));
}

void restore_at_exit()
{
    term_state_t &t = term();
    if (t.depth > 0 && !term_in_background()) {
        tcsetattr(STDIN_FILENO, TCSADRAIN, &t.saved);
        t.depth = 0;
    }
}

bool ignored(int sig)
{
    struct sigaction sa;
    return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

} // namespace

bool term_in_background()
{
    if (!ignored(SIGTTIN) && !ignored(SIGTTOU))
        return false;
    const pid_t fg = tcgetpgrp(STDIN_FILENO);
    return fg > 0 && fg != getpgrp();
}

bool raw_enter(bool editor)
{
    term_state_t &t = term();
    if (t.depth > 0) {
        t.depth++;
        return true;
    }
    wait_foreground();
    struct termios raw;
    if (tcgetattr(STDIN_FILENO, &t.saved) < 0) {
        report_tc_error();
        return false;
    }
    if (!t.atexit_set) {
        atexit(restore_at_exit);
        t.atexit_set = true;
    }
    raw = t.saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG);
    if (editor) {
        // Ctrl-S, Ctrl-V and Enter reach the editor as the keys they are.
        raw.c_lflag &= ~(tcflag_t)IEXTEN;
        raw.c_iflag &= ~(tcflag_t)(IXON | ICRNL | INLCR | IGNCR);
    }
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) < 0) {
        report_tc_error();
        return false;
    }
    t.depth = 1;
    return true;
}

void raw_leave()
{
    term_state_t &t = term();
    if (t.depth == 0)
        return;
    if (--t.depth > 0)
        return;
    // In the background the terminal has the shell's modes, which stay.
    if (!term_in_background() && tcsetattr(STDIN_FILENO, TCSADRAIN, &t.saved) < 0)
        report_tc_error();
}

void raw_suspend()
{
    term_state_t &t = term();
    if (t.depth > 0 && !term_in_background() && tcsetattr(STDIN_FILENO, TCSADRAIN, &t.saved) < 0)
        report_tc_error();
}

void raw_resume()
{
    term_state_t &t = term();
    if (t.depth == 0)
        return;
    int depth = t.depth;
    t.depth = 0;
    if (raw_enter(true))
        t.depth = depth;
}

namespace
{

thread_local bool t_screen_held = false;

// Lets the screen go for a wait on input when this thread holds it.
struct screen_pause_t {
    const bool was = t_screen_held;
    screen_pause_t()
    {
        if (!was)
            return;
        fflush(stdout);
        t_screen_held = false;
        screen_mutex().unlock();
    }
    ~screen_pause_t()
    {
        if (!was)
            return;
        screen_mutex().lock();
        t_screen_held = true;
    }
    screen_pause_t(const screen_pause_t &) = delete;
    screen_pause_t &operator=(const screen_pause_t &) = delete;
};

} // namespace

std::mutex &screen_mutex()
{
    static std::mutex m;
    return m;
}

bool screen_held()
{
    return t_screen_held;
}

screen_hold_t::screen_hold_t()
{
    screen_mutex().lock();
    t_screen_held = true;
}

screen_hold_t::~screen_hold_t()
{
    fflush(stdout);
    t_screen_held = false;
    screen_mutex().unlock();
}

void wait_foreground()
{
    if (!term_in_background())
        return;
    screen_pause_t pause;
    // Nothing tells of the move to the foreground (fg hands the terminal
    // over, then lets the job go on): it is looked at five times a second.
    while (term_in_background())
        (void)poll(nullptr, 0, 200);
}

int read_byte(volatile sig_atomic_t *interrupted)
{
    screen_pause_t pause;
    unsigned char c;
    for (;;) {
        wait_foreground();
        while (interrupted != nullptr) {
            // poll() returns on a signal even under SA_RESTART, read()
            // would not.
            struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
            int r = poll(&pfd, 1, -1);
            if (r > 0)
                break;
            if (r < 0 && errno != EINTR)
                return -1;
            if (*interrupted)
                return READ_INTERRUPTED;
        }
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        if (n == 0)
            return -1;
        // Sent to the background since the look: the read failed, and
        // the keys are the shell's.
        if (errno == EIO && term_in_background())
            continue;
        if (errno != EINTR)
            return -1;
        if (interrupted != nullptr && *interrupted)
            return READ_INTERRUPTED;
    }
}

void out_write(std::string_view s)
{
    fwrite(s.data(), 1, s.size(), stdout);
}

bool out_is_tty()
{
    return isatty(STDOUT_FILENO) == 1;
}

void color_set(u32 color)
{
    if (out_is_tty())
        out_write(color_seq(color));
}

void paging_reset()
{
    if (g_pager >= 0)
        g_pager = 0;
}

} // namespace line

using namespace line;

int line_getch(void)
{
    fflush(stdout);
    if (!raw_enter(false))
        return read_byte(nullptr);
    int c = read_byte(nullptr);
    raw_leave();
    return c;
}

int line_paging_set(int on)
{
    int was = g_pager >= 0;
    g_pager = on ? 0 : -1;
    return was;
}

int line_paging_check(int len)
{
    if (g_pager < 0 || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return 0;
    int rows, cols;
    line_screen_get(&rows, &cols);
    // An empty line still takes a row.
    g_pager += std::max(1, (std::max(len, 0) + cols - 1) / cols);
    if (g_pager < rows - 1)
        return 0;
    static const char msg[] = "*** Press <Space> or <Enter> to continue . . .";
    out_write(msg);
    int c = line_getch();
    if (c == 0)
        c = line_getch();
    std::string erase;
    erase.append(sizeof msg - 1, '\b');
    erase.append(sizeof msg - 1, ' ');
    erase.append(sizeof msg - 1, '\b');
    out_write(erase);
    fflush(stdout);
    g_pager = 0;
    return (c == ' ' || c == '\r' || c == '\n') ? 0 : 1;
}

void line_cursor_hide(int hide)
{
    printf("\x1b[?25%c", hide ? 'l' : 'h');
    fflush(stdout);
}

int line_cursor_get(int *row, int *col)
{
    char reply[32];
    size_t n = 0;
    // Off a terminal nobody answers, and the reply would eat real input.
    if (isatty(STDIN_FILENO) != 1 || !out_is_tty())
        return -1;
    out_write("\x1b[6n");
    fflush(stdout);
    bool raw = raw_enter(false);
    while (n < sizeof reply - 1) {
        int c = read_byte(nullptr);
        if (c < 0)
            break;
        reply[n++] = (char)c;
        if (c == 'R')
            break;
    }
    if (raw)
        raw_leave();
    reply[n] = '\0';
    int r, c;
    if (sscanf(reply, "\x1b[%d;%dR", &r, &c) != 2)
        return -1;
    if (row != nullptr)
        *row = r - 1;
    if (col != nullptr)
        *col = c - 1;
    return 0;
}

void line_cursor_set(int row, int col)
{
    printf("\x1b[%d;%dH", row + 1, col + 1);
    fflush(stdout);
}

void line_screen_get(int *rows, int *cols)
{
    struct winsize ws;
    memset(&ws, 0, sizeof ws);
    ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
    if (rows != nullptr)
        *rows = ws.ws_row < 2 ? 24 : ws.ws_row;
    if (cols != nullptr)
        *cols = ws.ws_col < 2 ? 160 : ws.ws_col;
}
