#include "libpal/os/os_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "liblog/log.h"

namespace
{

i64 now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return i64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

speed_t baud_to_speed(int baud)
{
    static const struct {
        int baud;
        speed_t speed;
    } table[] = {{38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
                 {2400, B2400},   {1200, B1200},   {300, B300}};
    for (const auto &row : table)
        if (row.baud == baud)
            return row.speed;
    return B0;
}

} // namespace

int os_serial_open(const char *path, int baud)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "open %s error: ", path);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "fcntl %s error: ", path);
        close(fd);
        return -1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "tcgetattr error: ");
        close(fd);
        return -1;
    }
    speed_t speed = baud_to_speed(baud);
    if (speed == B0) {
        LOGE("BaudRate=%d invaild\n", baud);
        close(fd);
        return -1;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        LOG_X(LOG_ERR | LOG_F_ERRNO, "tcsetattr error: ");
        close(fd);
        return -1;
    }
    return fd;
}

int os_serial_read(int fd, void *buf, u32 len, u32 timeout_ms)
{
    // poll, unlike select, takes descriptors of any number. The time-out
    // covers the whole read, so a port that stops sending mid-way cannot
    // hold the caller.
    const i64 deadline = now_ms() + timeout_ms;
    u32 got = 0;
    while (got < len) {
        i64 left = deadline - now_ms();
        struct pollfd pfd = {fd, POLLIN, 0};
        int ret = poll(&pfd, 1, left > 0 ? int(left) : 0);
        if (ret < 0) {
            if (errno == EINTR)
                continue;
            LOG_X(LOG_ERR | LOG_F_ERRNO, "select error: ");
            return got ? int(got) : -1;
        }
        if (ret == 0)
            break;
        if (pfd.revents & POLLNVAL) {
            errno = EBADF;
            LOG_X(LOG_ERR | LOG_F_ERRNO, "select error: ");
            return got ? int(got) : -1;
        }
        ssize_t n = read(fd, static_cast<char *>(buf) + got, len - got);
        if (n > 0) {
            got += u32(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        break;
    }
    return int(got);
}

int os_serial_write(int fd, const void *buf, u32 len)
{
    u32 done = 0;
    while (done < len) {
        ssize_t n = write(fd, static_cast<const char *>(buf) + done, len - done);
        if (n > 0) {
            done += u32(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, 10);
            continue;
        }
        return -1;
    }
    return int(len);
}

int os_serial_close(int fd)
{
    return close(fd);
}
