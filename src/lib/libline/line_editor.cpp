// The interactive editor: reads keys from the terminal, edits the line,
// redraws it, and runs history browsing, search and completion.
#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "liblog/log_ctx.h"
#include "liblog/log_out.h"
#include "line_help.h"
#include "line_internal.h"
#include "line_term.h"

namespace line
{

// Set once standard input is closed or fails: no further line will come.
std::atomic<bool> g_input_ended{false};

namespace
{

volatile sig_atomic_t g_resize = 0;
u32 g_prompt_color = 0;
line_completion_cb g_complete = nullptr;

void on_winch(int)
{
    g_resize = 1;
}

// Bytes of one key from the terminal: the first byte was read already.
struct tty_source : byte_source {
    int first;
    explicit tty_source(int c) : first(c) {}
    int next() override
    {
        if (first >= 0) {
            int c = first;
            first = -1;
            return c;
        }
        return read_byte(nullptr);
    }
};

std::string fmt(const char *f, int v)
{
    char b[32];
    snprintf(b, sizeof b, f, v);
    return b;
}

struct editor_t {
    std::string prompt;
    int plen = 0;
    edit_t e{};
    bool pattern = false;
    int cur_row = 0; // row of the cursor below the prompt's row, as drawn
    bool browsing = false;
    u32 index = 0;
    std::string saved;
    std::unique_ptr<line_completion_t> store;

    int cols() const
    {
        int c;
        line_screen_get(nullptr, &c);
        return c;
    }
    int last_row(int c) const { return (plen + e.len) / c; }

    void refresh()
    {
        int c = cols();
        std::string out;
        if (cur_row > 0)
            out += fmt("\x1b[%dA", cur_row);
        out += '\r';
        if (out_is_tty())
            out += color_seq(g_prompt_color);
        out += prompt;
        if (out_is_tty())
            out += "\x1b[m";
        out.append(e.buf, (size_t)e.len);
        int end = plen + e.len;
        if (end > 0 && end % c == 0)
            out += '\n';
        out += "\x1b[J";
        place_t to = place_of(plen, e.pos, c);
        int up = end / c - to.row;
        if (up > 0)
            out += fmt("\x1b[%dA", up);
        out += '\r';
        if (to.col > 0)
            out += fmt("\x1b[%dC", to.col);
        cur_row = to.row;
        out_write(out);
        fflush(stdout);
    }

    // Leaves the cursor on a fresh row below the line, for a listing.
    void break_below()
    {
        int c = cols();
        int down = (plen + e.len) / c - cur_row;
        if (down > 0)
            out_write(fmt("\x1b[%dB", down));
        out_write("\n");
        cur_row = 0;
    }

    // Ends the call without a line (Ctrl-G, Ctrl-C): shows it whole, writes
    // echo, empties it and says why in errno.
    char *drop_line(const char *echo, int why)
    {
        e.pos = e.len;
        refresh();
        out_write(echo);
        fflush(stdout);
        edit_set(e, "");
        errno = why;
        return nullptr;
    }

    // The same after a listing: the prompt starts on the row it is on.
    void redraw_fresh()
    {
        cur_row = 0;
        refresh();
    }

    // Takes the prompt and the line off the screen: the cursor stands at
    // the start of the prompt's row, for other text to take its place.
    void hide()
    {
        std::string out;
        if (cur_row > 0)
            out += fmt("\x1b[%dA", cur_row);
        out += "\r\x1b[J";
        out_write(out);
        fflush(stdout);
        cur_row = 0;
    }

    void resize()
    {
        g_resize = 0;
        // Terminals reflow the wrapped line, so the cursor stays on its
        // character: find its row for the new width, then draw from row 0.
        cur_row = place_of(plen, e.pos, cols()).row;
        refresh();
    }

    void set_line(std::string_view text)
    {
        edit_set(e, text);
        refresh();
    }

    void browse_start()
    {
        if (browsing)
            return;
        browsing = true;
        saved.assign(e.buf, (size_t)e.len);
        index = history_count();
    }

    void browse_to(u32 i)
    {
        index = i;
        if (index >= history_count())
            set_line(saved);
        else
            set_line(history_slot((int)(index % HIST_SLOTS)));
    }

    void history_prev()
    {
        browse_start();
        if (index > 0 && history_count() - index <= HIST_SLOTS - 1)
            browse_to(index - 1);
    }

    void history_next()
    {
        browse_start();
        if (index < history_count())
            browse_to(index + 1);
    }

    void history_first()
    {
        browse_start();
        u32 n = history_count();
        if (n > 0)
            browse_to(n >= HIST_SLOTS ? n - HIST_SLOTS : 0);
    }

    void history_end()
    {
        browse_start();
        browse_to(history_count());
    }

    bool row_up()
    {
        int c = cols();
        if (place_of(plen, e.pos, c).row == 0)
            return false;
        e.pos = e.pos >= c ? e.pos - c : 0;
        refresh();
        return true;
    }

    bool row_down()
    {
        int c = cols();
        if (place_of(plen, e.pos, c).row >= last_row(c))
            return false;
        e.pos = std::min(e.pos + c, e.len);
        refresh();
        return true;
    }

    void search(bool from_line);
    void complete(int key);
    void list_history();
    void clear_history();
    void key_debug();
};

char *run(editor_t &ed);

// The editor whose prompt and line are on the screen while it waits for a
// key; guarded by the screen lock.
editor_t *g_waiting = nullptr;

// The console's log output, in place of the logger's own row: a line logged
// while the editor waits for a key goes above the prompt, which is drawn
// again below it with the line typed so far.
bool console_shows(log_ctx_t *ctx, const log_line_t *ln)
{
    return ctx->shell_on.load(std::memory_order_relaxed) &&
           i32(ln->level) <= ctx->shell_level.load(std::memory_order_relaxed);
}

void console_write(log_ctx_t *ctx, const log_line_t *ln)
{
    const log_output_t *plain = log_output_console();
    if (!console_shows(ctx, ln))
        return;
    // The editor's own thread logs while it holds the screen.
    if (screen_held()) {
        plain->write(ctx, ln);
        return;
    }
    std::lock_guard g(screen_mutex());
    // In the background the shell has the screen: no prompt is drawn there.
    editor_t *ed = g_waiting != nullptr && !term_in_background() ? g_waiting : nullptr;
    if (ed != nullptr)
        ed->hide();
    plain->write(ctx, ln);
    if (ed != nullptr)
        ed->redraw_fresh();
}

const log_output_t k_console_row = {"console", console_write, nullptr, nullptr, nullptr};

// A program that ends while its console waits for a key (a stop signal)
// takes the prompt off the screen: no line will be read from it, and what
// the terminal prints next starts on a row of its own.
void hide_waiting_at_exit()
{
    std::unique_lock g(screen_mutex(), std::try_to_lock);
    if (g.owns_lock() && g_waiting != nullptr && !term_in_background()) {
        g_waiting->hide();
        g_waiting = nullptr;
    }
}

void console_row_install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Added first: a line logged meanwhile may show twice, never not at all.
        if (log_output_add(&k_console_row) == 0)
            log_output_del(log_output_console());
        atexit(hide_waiting_at_exit);
    });
}

// A nested call for the editor's own prompts: no history, no completion.
char *run_pattern(const char *prompt, char *buf, int size)
{
    editor_t sub;
    sub.prompt = prompt;
    sub.plen = visible_len(prompt);
    sub.pattern = true;
    edit_init(sub.e, buf, size, true);
    return run(sub);
}

void editor_t::search(bool from_line)
{
    std::string before(e.buf, (size_t)e.len);
    break_below();
    char pat[HIST_LINE];
    pat[0] = '\0';
    if (from_line)
        snprintf(pat, sizeof pat, "%s", before.c_str());
    if (run_pattern("Input Patterns <F1> help: ", pat, sizeof pat) == nullptr) {
        set_line(before);
        return;
    }
    snprintf(shared().cut, CUT_SIZE, "%s", pat);
    int matches = line_history_show(stdout, pat, 1, 0, 1);
    if (matches == 0) {
        set_line(before);
        return;
    }
    char id[8] = "";
    if (matches == 1)
        snprintf(id, sizeof id, "1");
    if (run_pattern("Input history id: ", id, sizeof id) == nullptr) {
        set_line(before);
        return;
    }
    char *end = nullptr;
    long n = strtol(id, &end, 10);
    // An empty or unreadable id is no line of the list.
    if (id[0] == '\0' || *end != '\0' || n <= 0 || n > matches) {
        printf("Invalid history id: %s\n", id);
        set_line(before);
        return;
    }
    int slot = line_history_show(nullptr, pat, 0, (int)n, 0);
    if (slot <= 0) {
        set_line(before);
        return;
    }
    set_line(history_slot(slot - 1));
}

void list_candidates(const line_completion_t &s, int cols)
{
    paging_reset();
    if (s.hint[0] != '\0') {
        out_write("Please input: ");
        color_set(s.hint_color);
        out_write(s.hint);
        color_set(0);
        out_write("\n");
    }
    int longest = 0;
    bool helps = false;
    for (int i = 0; i < s.count; i++) {
        longest = std::max(longest, (int)strlen(s.cand[i].word));
        helps = helps || s.cand[i].help[0] != '\0';
    }
    if (helps) {
        for (int i = 0; i < s.count; i++) {
            const candidate_t &c = s.cand[i];
            color_set(c.word_color);
            printf("%-*s", longest + 4, c.word);
            color_set(c.help_color);
            out_write(c.help);
            color_set(0);
            out_write("\n");
            if (line_paging_check(longest + 4 + (int)strlen(c.help)) == 1)
                break;
        }
        return;
    }
    int per_row = (cols - 1 - longest) / (longest + 4) + 1;
    if (per_row < 1)
        per_row = 1;
    for (int i = 0; i < s.count; i++) {
        int col = i % per_row;
        bool last_of_row = col == per_row - 1 || i == s.count - 1;
        color_set(s.cand[i].word_color);
        printf("%-*s", last_of_row ? longest : longest + 4, s.cand[i].word);
        color_set(0);
        if (col == per_row - 1) {
            out_write("\n");
            if (line_paging_check(per_row * (longest + 4) - 4) == 1)
                return;
        }
    }
    if (s.count % per_row != 0)
        out_write("\n");
}

void editor_t::complete(int key)
{
    if (pattern || g_complete == nullptr || e.pos != e.len)
        return;
    if (!store)
        store = std::make_unique<line_completion_t>();
    completion_reset(*store);
    g_complete(e.buf, store.get());
    if (key == KEY_TAB && store->count > 0 && completion_apply(e, *store))
        refresh();
    if ((key != KEY_TAB || store->count != 1) && (store->hint[0] != '\0' || store->count > 0)) {
        break_below();
        list_candidates(*store, cols());
        fflush(stdout);
        redraw_fresh();
    }
}

void editor_t::list_history()
{
    if (history_count() == 0)
        return;
    break_below();
    line_history_show(stdout, nullptr, 1, 0, isatty(STDIN_FILENO));
    redraw_fresh();
}

void editor_t::clear_history()
{
    break_below();
    out_write("!!! Confirm to clear history [y]: ");
    fflush(stdout);
    int c = read_byte(nullptr);
    if (c == 'y') {
        out_write("\nHistory are cleared!");
        line_history_clear();
    }
    out_write("\n");
    redraw_fresh();
}

void editor_t::key_debug()
{
    break_below();
    out_write("Enter keyboard debug mode, <Ctrl-C> to exit debug\n");
    fflush(stdout);
    for (;;) {
        int c = read_byte(nullptr);
        if (c < 0 || c == ctrl('C'))
            break;
        printf("%3d 0x%02x (%c)\n", c, c, (c >= 32 && c < 127) ? c : ' ');
        fflush(stdout);
    }
    redraw_fresh();
}

// Ctrl-Z as the terminal gives it when it is not raw: the whole foreground
// job stops (a program that started this one and waits for it too), and
// the shell's fg resumes it. In an orphaned process group (no shell with
// job control above it) the kernel drops the signal and nothing happens.
void suspend_process()
{
    raw_suspend();
    out_write("\n");
    fflush(stdout);
    // Stopped here, whatever the program set for the signal.
    struct sigaction dfl = {}, was = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &dfl, &was);
    sigset_t tstp, mask;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &tstp, &mask);
    // The main thread, where the editor runs, takes it first: the process
    // stops before the call returns, and goes on from here after fg.
    kill(0, SIGTSTP);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGTSTP, &was, nullptr);
    raw_resume();
}

} // namespace

bool edit_apply_key(edit_t &e, int k)
{
    switch (k) {
    case ctrl('B'):
    case KEY_LEFT:
        edit_left(e);
        break;
    case ctrl('F'):
    case KEY_RIGHT:
        edit_right(e);
        break;
    case KEY_ALT | 'b':
    case KEY_ALT | KEY_LEFT:
    case KEY_CTRL | KEY_LEFT:
        edit_word_left(e);
        break;
    case KEY_ALT | 'f':
    case KEY_ALT | KEY_RIGHT:
    case KEY_CTRL | KEY_RIGHT:
        edit_word_right(e);
        break;
    case ctrl('A'):
    case KEY_HOME:
        e.pos = 0;
        break;
    case ctrl('E'):
    case KEY_END:
        e.pos = e.len;
        break;
    case KEY_BACKSPACE:
        edit_backspace(e);
        break;
    case KEY_DELETE:
        edit_delete(e);
        break;
    case KEY_ALT | 'u':
        edit_upper_word(e);
        break;
    case KEY_ALT | 'l':
        edit_lower_word(e);
        break;
    case KEY_ALT | 'c':
        edit_capitalize_word(e);
        break;
    case KEY_ALT | '\\':
        edit_delete_blanks(e);
        break;
    case ctrl('T'):
        edit_transpose(e);
        break;
    case ctrl('K'):
    case KEY_ALT | KEY_END:
    case KEY_CTRL | KEY_END:
        edit_cut_to_end(e);
        break;
    case ctrl('U'):
    case KEY_ALT | KEY_HOME:
    case KEY_CTRL | KEY_HOME:
        edit_cut_to_start(e);
        break;
    case ctrl('X'):
        edit_cut_line(e);
        break;
    case KEY_ALT | KEY_BACKSPACE:
    case ctrl('_'):
        edit_cut_word_left(e);
        break;
    case KEY_ALT | 'd':
    case KEY_ALT | KEY_DELETE:
    case KEY_CTRL | KEY_DELETE:
        edit_cut_word_right(e);
        break;
    case ctrl('W'):
        edit_cut_to_blank(e);
        break;
    case ctrl('Y'):
    case ctrl('V'):
    case KEY_INSERT:
        edit_paste(e);
        break;
    case KEY_ALT | 'r':
        edit_set(e, "");
        break;
    default:
        return false;
    }
    return true;
}

namespace
{

int normalize(int code)
{
    // Alt with a letter is the same key whether Shift was held or not.
    if ((code & KEY_ALT) && (code & ~KEY_ALT) < 128)
        return KEY_ALT | tolower(code & ~KEY_ALT);
    return code;
}

char *run(editor_t &ed)
{
    edit_t &e = ed.e;
    ed.refresh();
    for (;;) {
        if (g_resize)
            ed.resize();
        g_waiting = &ed;
        int c = read_byte(&g_resize);
        g_waiting = nullptr;
        if (c == READ_INTERRUPTED)
            continue;
        keypress_t key{-1, false};
        if (c >= 0) {
            tty_source src(c);
            key = key_decode(src);
        }
        int k = normalize(key.code);
        if (k < 0) {
            // End of input.
            g_input_ended.store(true);
            ed.break_below();
            fflush(stdout);
            return nullptr;
        }
        if (edit_apply_key(e, k)) {
            ed.refresh();
            continue;
        }
        switch (k) {
        case KEY_F1:
            ed.break_below();
            help_print(ed.pattern);
            ed.redraw_fresh();
            continue;
        case ctrl('^'):
            ed.key_debug();
            continue;
        case KEY_UP:
            if (e.pos != e.len && ed.row_up())
                continue;
            if (!ed.pattern)
                ed.history_prev();
            continue;
        case KEY_DOWN:
            if (e.pos != e.len && ed.row_down())
                continue;
            if (!ed.pattern)
                ed.history_next();
            continue;
        case KEY_ALT | KEY_UP:
        case KEY_CTRL | KEY_UP:
            ed.row_up();
            continue;
        case KEY_ALT | KEY_DOWN:
        case KEY_CTRL | KEY_DOWN:
            ed.row_down();
            continue;
        case ctrl('L'):
            if (system("clear") < 0)
                out_write("\n");
            ed.redraw_fresh();
            continue;
        case ctrl('D'):
            if (e.len == 0) {
                ed.break_below();
                fflush(stdout);
                return nullptr;
            }
            edit_delete(e);
            ed.refresh();
            continue;
        case KEY_TAB:
        case KEY_ALT | '=':
        case KEY_ALT | '?':
            ed.complete(k);
            continue;
        case ctrl('P'):
            if (!ed.pattern)
                ed.history_prev();
            continue;
        case ctrl('N'):
            if (!ed.pattern)
                ed.history_next();
            continue;
        case KEY_ALT | '<':
        case KEY_PGUP:
            if (!ed.pattern)
                ed.history_first();
            continue;
        case KEY_ALT | '>':
        case KEY_PGDN:
            if (!ed.pattern)
                ed.history_end();
            continue;
        case ctrl('R'):
        case ctrl('S'):
        case KEY_F4:
            if (!ed.pattern)
                ed.search(k == KEY_F4);
            continue;
        case KEY_F2:
            if (!ed.pattern)
                ed.list_history();
            continue;
        case KEY_F3:
            if (!ed.pattern)
                ed.clear_history();
            continue;
        case '\r':
        case '\n':
            e.pos = e.len;
            ed.refresh();
            out_write("\n");
            fflush(stdout);
            edit_accept_trim(e);
            if (!ed.pattern)
                history_add(e.buf);
            return e.buf;
        case ctrl('G'):
            return ed.drop_line("\n", EAGAIN);
        case ctrl('C'):
            // Raw mode keeps the key from becoming a signal: the caller is
            // told, and stops the way an interrupt would.
            return ed.drop_line("^C\n", EINTR);
        case ctrl('Z'):
            suspend_process();
            ed.redraw_fresh();
            continue;
        default:
            break;
        }
        if (!key.seq && k >= 32 && k <= 126 && edit_insert(e, (char)k))
            ed.refresh();
    }
}

// The editor draws only where a person both types and reads what it draws:
// output sent to a file or a pipe must not take its escape codes.
bool interactive()
{
    if (isatty(STDIN_FILENO) != 1 || isatty(STDOUT_FILENO) != 1)
        return false;
    const char *term = getenv("TERM");
    if (term == nullptr)
        return true;
    return strcmp(term, "dumb") != 0 && strcmp(term, "cons25") != 0 && strcmp(term, "emacs") != 0;
}

// One line with the standard read: no prompt, no editing. A line longer than
// the buffer is cut, and its rest is read away rather than taken for the
// next line.
char *read_plain(char *buf, int size)
{
    for (;;) {
        wait_foreground();
        // The wait for a line is a poll: a stop signal that comes meanwhile
        // is taken there at once by every build, ThreadSanitizer's too,
        // which delivers a signal only at a call it knows to block, and
        // fgets' own read is none.
        if (stdin->_IO_read_ptr >= stdin->_IO_read_end) {
            pollfd p = {STDIN_FILENO, POLLIN, 0};
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            // Keys typed at the shell, which has the terminal now.
            if (term_in_background())
                continue;
        }
        errno = 0;
        if (fgets(buf, size, stdin) != nullptr)
            break;
        // Sent to the background since the look: the read failed.
        if (ferror(stdin) && errno == EIO && term_in_background()) {
            clearerr(stdin);
            continue;
        }
        g_input_ended.store(true);
        return nullptr;
    }
    size_t n = strlen(buf);
    if (n == (size_t)size - 1 && buf[n - 1] != '\n') {
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
        buf[--n] = '\0';
    return buf;
}

// A person types at a terminal while the output goes elsewhere: the prompt
// goes to the terminal on standard error, as shells put it, so the output
// holds only what the commands print. True when it was shown.
bool prompt_beside_output(const char *prompt)
{
    if (prompt == nullptr || prompt[0] == '\0' || isatty(STDIN_FILENO) != 1 ||
        isatty(STDOUT_FILENO) == 1 || isatty(STDERR_FILENO) != 1)
        return false;
    fputs(prompt, stderr);
    fflush(stderr);
    return true;
}

} // namespace

} // namespace line

using namespace line;

int line_input_ended(void)
{
    return g_input_ended.load() ? 1 : 0;
}

char *line_readline2(const char *prompt, char *buf, int size)
{
    if (buf == nullptr || size < 2)
        return nullptr;
    // A service started in the background of a shell shows its prompt,
    // and takes the screen, once it is brought to the foreground.
    wait_foreground();
    if (!interactive()) {
        buf[size - 1] = '\0';
        const bool shown = prompt_beside_output(prompt);
        char *r = read_plain(buf, size);
        // As the editor does at the end of input: what the terminal shows
        // next starts on a row of its own, not behind the prompt.
        if (r == nullptr && shown) {
            fputs("\n", stderr);
            fflush(stderr);
        }
        return r;
    }
    console_row_install();
    screen_hold_t hold;
    editor_t ed;
    ed.prompt = prompt != nullptr ? prompt : "";
    ed.plen = visible_len(ed.prompt.c_str());
    edit_init(ed.e, buf, size, true);

    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    // Other threads' calls restart; the editor's poll() still wakes for it.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &old);
    fflush(stdout);
    raw_enter(true);
    paging_reset();
    char *r = run(ed);
    raw_leave();
    sigaction(SIGWINCH, &old, nullptr);
    return r;
}

char *line_readline(const char *prompt, char *buf, int size)
{
    if (buf == nullptr || size < 2)
        return nullptr;
    buf[0] = '\0';
    return line_readline2(prompt, buf, size);
}

void line_prompt_color_set(u32 color)
{
    g_prompt_color = color;
}

void line_delimiter_set(const char *delims)
{
    if (delims == nullptr)
        return;
    snprintf(shared().delims, DELIM_SIZE, "%s", delims);
}

void line_completion_register(line_completion_cb cb)
{
    g_complete = cb;
}
