// Reads lines with the line editor until end of input or an interrupt (exit
// code 3) and prints each one numbered, for the tests that type at it in a
// terminal. A fixed completion offers a few commands, option names after
// "set" and levels after "set log.level". kp_line_demo [buffer size |
// --terminal | --log FIFO]: with --log, each line written to the FIFO is
// logged from a thread of its own while the editor waits.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log.h"
#include "libline/line.h"

namespace
{

struct row_t {
    const char *name;
    const char *help;
};

const row_t k_cmds[] = {
    {"show", "Show a registry item."},       {"set", "Set an option."},
    {"system", "Run a system command."},     {"stop", "Stop the program."},
    {"call", "Call a registered function."}, {"help", "List the commands."},
};
const char *const k_options[] = {"log.level", "log.file", "log.size", "prompt"};
const char *const k_levels[] = {"none", "fatal", "error", "warn", "info", "debug", "trace"};

bool begins(const std::string &s, const char *prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

void complete(const char *line, line_completion_t *store)
{
    std::string l(line);
    if (begins(l, "set log.level ")) {
        std::string p = l.substr(14);
        for (const char *v : k_levels)
            if (begins(v, p.c_str()))
                line_completion_add(store, v, 0x86, nullptr, 0);
        return;
    }
    if (begins(l, "set ")) {
        std::string p = l.substr(4);
        for (const char *v : k_options)
            if (begins(v, p.c_str()))
                line_completion_add2(store, v, nullptr);
        return;
    }
    if (begins(l, "call ")) {
        line_hint_set_color(store, "<function> [arguments]", 0x83);
        return;
    }
    int i = 0;
    for (const row_t &r : k_cmds) {
        if (begins(r.name, l.c_str()))
            line_completion_add(store, r.name, i < 3 ? 0x84 : 0x87, r.help, (i % 2) ? 8 : 7);
        i++;
    }
}

} // namespace

// The terminal calls one by one: the cursor set and read back, the screen
// size, one raw key.
int terminal_calls()
{
    int rows = 0, cols = 0, r = -1, c = -1;
    line_screen_get(&rows, &cols);
    line_cursor_set(3, 7);
    int got = line_cursor_get(&r, &c);
    printf("\nscreen %d %d cursor %d %d %d\n", rows, cols, got, r, c);
    printf("key? ");
    int k = line_getch();
    printf("\nkey %d\n", k);
    return 0;
}

// Logs each line of the FIFO, as a service's threads log while a person
// types at its console.
void log_lines_of(std::string fifo)
{
    for (;;) {
        std::ifstream in(fifo);
        std::string line;
        while (std::getline(in, line))
            LOGW("%s\n", line.c_str());
    }
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--terminal") == 0)
        return terminal_calls();
    if (argc > 2 && strcmp(argv[1], "--log") == 0) {
        std::thread(log_lines_of, std::string(argv[2])).detach();
        argc = 1;
    }
    int size = argc > 1 ? atoi(argv[1]) : 1024;
    if (size < 2 || size > 65536)
        size = 1024;
    std::vector<char> buf((size_t)size);
    line_prompt_color_set(0x83);
    line_completion_register(complete);
    for (int n = 1;; n++) {
        errno = 0;
        if (line_readline("demo> ", buf.data(), size) == nullptr) {
            if (errno == EAGAIN) {
                printf("aborted %d\n", n);
                fflush(stdout);
                continue;
            }
            if (errno == EINTR) {
                printf("interrupted %d\n", n);
                return 3;
            }
            printf("eof\n");
            return 0;
        }
        printf("got %d [%s]\n", n, buf.data());
        fflush(stdout);
    }
}
