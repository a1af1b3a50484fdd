// POSIX extended regular expressions: matching and replace-all.
#pragma once

// 1 when the pattern matches anywhere in the text, else 0. Compiled
// extended and newline-sensitive; a pattern that does not compile is
// logged ("regcomp") and gives 0.
[[nodiscard]] int regmatch_imp(const char *pattern, const char *text, int icase);
[[nodiscard]] int os_regmatch(const char *text, const char *pattern);
[[nodiscard]] int os_regmatch_icase(const char *text, const char *pattern);

// New heap text (free with os_free) with every match of the pattern
// replaced; replaced text is never searched again. NULL when the pattern
// does not compile or matching fails (logged).
[[nodiscard]] char *cns_reg(const char *text, const char *pattern, const char *replacement);
