// The terminal underneath the editor: raw-mode sections, byte reads, output.
#pragma once

#include <signal.h>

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

inline constexpr int READ_INTERRUPTED = -2;
// One byte from standard input; -1 at end of input or on an error,
// READ_INTERRUPTED when a signal set *interrupted.
int read_byte(volatile sig_atomic_t *interrupted);

void out_write(std::string_view s);
bool out_is_tty();
// Writes the colour's sequences when standard output is a terminal.
void color_set(u32 color);

} // namespace line
