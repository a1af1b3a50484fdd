// Base start and stop, and the system identity.
#include "libpal/tframe/pl_init.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_time.h"
#include "libpal/memory/mem_util.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread_name.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/kpfile.h"

app_frame_t g_app;

namespace
{

std::atomic<bool> g_started{false};
std::atomic<bool> g_stopped{false};

struct arch_row {
    const char *name;
    u8 id;
};

// The build's row of the architecture table that the binary log records use.
constexpr arch_row build_arch()
{
#if defined(__x86_64__)
    return {"x64", 2};
#elif defined(__i386__)
    return {"x86", 1};
#elif defined(__aarch64__)
    return {"arm64", 10};
#elif defined(__s390x__)
    return {"s390x", 27};
#elif defined(__loongarch64)
    return {"loongarch64", 25};
#elif defined(__mips__)
    return {"mips", 20};
#else
    return {"unknown", 0};
#endif
}

void fill_hostname(char *buf, size_t size, int (*get)(char *, size_t))
{
    if (get(buf, size) != 0)
        buf[0] = '\0';
    buf[size - 1] = '\0';
    if (buf[0] == '\0' || strcmp(buf, "(none)") == 0)
        snprintf(buf, size, "none");
}

} // namespace

u64 pl_sysid_mac(void)
{
    return os_get_mac_u64();
}

void pl_sysid_fill(app_frame_t *app, const pl_sysid_src_t *src)
{
    if (!app)
        return;
    const pl_sysid_src_t none{};
    if (!src)
        src = &none;
    constexpr arch_row arch = build_arch();
    app->os_name = "linux";
    app->os_id = 2;
    app->arch_name = arch.name;
    app->arch_id = arch.id;
    app->mac = src->mac ? src->mac() : pl_sysid_mac();
    fill_hostname(app->hostname, sizeof(app->hostname),
                  src->hostname ? src->hostname : gethostname);
    app->boot_time = src->boot_time ? src->boot_time() : os_boot_time();
    app->start_time = os_time_sec();
    app->start_ms = os_clock_ms();
    app->sys_filled = 1;
}

int pl_init(void)
{
    LOGV("==>");
    if (g_started.exchange(true, std::memory_order_acq_rel))
        return 0;
    // The layers below reach up only through what is registered here.
    log_set_thread_name_fn(os_thread_name_get);
    log_set_thread_name_set_fn(
        [](const char *name) { return name ? os_thread_name_set(name) : os_thread_name_del(); });
    pl_file_set_std_bind(kpfile_set_std_handle);

    os_init();
    if (os_socket_init_env() == 0)
        LOGE("os_socket_init_env failed\n");
    mem_init();
    pl_file_init();
    if (kpfile_init() != 0)
        LOGE("kpfile_init failed\n");
    pl_sysid_fill(&g_app, nullptr);
    g_app.exit_on_signal = 1;
    return 0;
}

int pl_exit(void)
{
    if (g_stopped.exchange(true, std::memory_order_acq_rel))
        return 0;
    os_exit();
    os_thread_name_exit();
    // Closed for good: later lines of the steps below are dropped.
    log2_exit(nullptr);
    kpfile_exit();
    // The descriptor table closes the standard handles that the kpfile
    // streams wrote through, so it goes after them.
    pl_file_exit();
    // The allocator keeps nothing to release, and the logger it would close
    // once more is closed for good already.
    return 0;
}
