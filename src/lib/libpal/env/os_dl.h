// Dynamic loading: block-device plug-ins and optional libraries.
// REQUIRES: the paths come from a root-owned configuration.
#pragma once

// Opens with lazy symbol binding; NULL on failure (message: os_dlerror).
[[nodiscard]] void *os_dlopen(const char *path);
// Address of the symbol or NULL.
[[nodiscard]] void *os_dlsym(void *handle, const char *symbol);
// The loader's last message (NULL when none).
const char *os_dlerror(void);
// 0, or -1 when the loader refuses (logged with its message).
int os_dlclose(void *handle);
// os_dlopen with log lines at level verb.
[[nodiscard]] void *os_dlopen2(const char *path);
// os_dlopen then os_dlsym; NULL when either fails (the library is closed again).
[[nodiscard]] void *os_dlopen_sym(const char *path, const char *symbol);
