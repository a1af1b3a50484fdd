// The terminal underneath the editor: raw-mode sections, byte reads, output.
#pragma once

#include <signal.h>

#include <mutex>
#include <string_view>

#include "libpal/basic/pl_types.h"

namespace line
{

// Raw mode for a section; sections nest, the outermost restores the settings
// it found (also at exit). editor: Ctrl-S, Ctrl-V and CR arrive unchanged.
bool raw_enter(bool editor);
void raw_leave();
// Puts the saved settings back for a while (suspend, "clear") and raw again.
void raw_suspend();
void raw_resume();

// Whether standard input is a terminal that belongs to another process
// group of its session now, while this program ignores the terminal's stop
// signals (a service, which must not stop in the background of a shell):
// such a program reads its terminal and changes its modes only from the
// foreground, as a read from the background would fail and a mode change
// would reach the shell's own. false for a program that stops as programs
// do, and off a terminal.
bool term_in_background();
// Waits while term_in_background, the screen let go meanwhile.
void wait_foreground();

inline constexpr int READ_INTERRUPTED = -2;
// One byte from standard input; -1 at end of input or on an error,
// READ_INTERRUPTED when a signal set *interrupted (looked at in the
// foreground). A thread that holds the screen lets it go (stdout flushed)
// while it waits.
int read_byte(volatile sig_atomic_t *interrupted);

// The screen: the editor holds it while it draws, so that a log line
// written by another thread never lands in the middle of a redraw. Only
// the editor's waits for a key let it go.
std::mutex &screen_mutex();
// Whether the calling thread holds it.
bool screen_held();
// Holds the screen for the calling thread while it lives.
struct screen_hold_t {
    screen_hold_t();
    ~screen_hold_t();
    screen_hold_t(const screen_hold_t &) = delete;
    screen_hold_t &operator=(const screen_hold_t &) = delete;
};

void out_write(std::string_view s);
bool out_is_tty();
// Writes the colour's sequences when standard output is a terminal.
void color_set(u32 color);

} // namespace line
