#include "libpal/utils/pl_rand.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "liblog/log.h"
#include "libpal/basic/verr.h"

namespace
{

// Non-zero from the start so that draws made before the start-up seeding do
// not stick at 0; also the stand-in for a seed that would give 0.
constexpr u32 xorshift_fallback_state = 2463534242u;

// Relaxed atomics: the generator tolerates lost updates, not torn ones.
std::atomic<u32> g_xorshift{xorshift_fallback_state};

constexpr char alnum_chars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char hex_chars[] = "0123456789abcdef";
constexpr char printable_chars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
static_assert(sizeof(printable_chars) - 1 == 94);

// Additive generator of degree 31. Its two indexes must stay in step and in
// bounds, so draws take a lock; the sequence itself is the lock-free one.
struct additive_state_t {
    std::mutex mu;
    u32 x[31] = {};
    u32 i = 3;
    u32 j = 0;
};

additive_state_t &additive()
{
    static additive_state_t s;
    return s;
}

void seed_additive(additive_state_t &st, u64 seed)
{
    u64 s = seed;
    for (u32 &w : st.x) {
        s = s * 6364136223846793005ull + 1;
        w = u32(s >> 32);
    }
    st.x[0] |= 1;
    st.i = 3;
    st.j = 0;
}

int read_urandom(u8 *p, size_t len)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        p += n;
        len -= size_t(n);
    }
    close(fd);
    return 0;
}

// Uniform index below n from strong words: words in the short top slice of
// the 32-bit range would favour the low indexes, so they are drawn again.
class strong_picker
{
  public:
    explicit strong_picker(u32 n) : n_(n), limit_((u64(1) << 32) - (u64(1) << 32) % n) {}
    ~strong_picker() { explicit_bzero(words_, sizeof(words_)); }
    strong_picker(const strong_picker &) = delete;
    strong_picker &operator=(const strong_picker &) = delete;

    // 0 with *idx set, -1 when the strong source fails.
    int next(u32 *idx)
    {
        for (;;) {
            if (pos_ == PL_ARRAY_SIZE(words_)) {
                if (pl_rand_strong(words_, sizeof(words_)) != 0)
                    return -1;
                pos_ = 0;
            }
            u32 w = words_[pos_];
            words_[pos_++] = 0;
            if (w < limit_) {
                *idx = w % n_;
                return 0;
            }
        }
    }

  private:
    u32 n_;
    u64 limit_;
    u32 words_[64] = {};
    size_t pos_ = PL_ARRAY_SIZE(words_);
};

} // namespace

void pl_xorshift32_seed(u64 seed)
{
    u32 s = u32(seed) - 1;
    g_xorshift.store(s ? s : xorshift_fallback_state, std::memory_order_relaxed);
}

u32 pl_xorshift32(void)
{
    u32 x = g_xorshift.load(std::memory_order_relaxed);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    g_xorshift.store(x, std::memory_order_relaxed);
    return x;
}

i32 pl_rand_fast(void)
{
    return i32(pl_xorshift32());
}

u32 pl_rand32(void)
{
    u32 r1 = u32(rand());
    u32 r2 = u32(rand());
    return ((r1 & 0xFFFF) << 16) | (r2 & 0xFFFF);
}

i32 pl_rand(void)
{
    return i32(pl_rand32());
}

i32 pl_rand_range(i32 lo, i32 hi)
{
    if (lo < 0 || hi <= lo) {
        LOGE("invalid range lo=%d hi=%d\n", lo, hi);
        return VERR_INVALID_PARAMETER;
    }
    u32 span = u32(hi) - u32(lo);
    // Largest multiple of span within 2^32: below it every residue is equally likely.
    u64 limit = (u64(1) << 32) - (u64(1) << 32) % span;
    u32 v;
    do {
        v = pl_rand32();
    } while (v >= limit);
    return lo + i32(v % span);
}

char *pl_rand_text(const char *alphabet, char *buf, u32 size)
{
    chk_assert_null(buf);
    chk_assert_null(alphabet && alphabet[0]);
    if (size < 2)
        return buf;
    size_t n = strlen(alphabet);
    for (u32 k = 0; k + 1 < size; k++)
        buf[k] = alphabet[pl_xorshift32() % n];
    buf[size - 1] = 0;
    return buf;
}

char *pl_rand_alnum(char *buf, u32 size)
{
    return pl_rand_text(alnum_chars, buf, size);
}

char *pl_rand_hex(char *buf, u32 size)
{
    return pl_rand_text(hex_chars, buf, size);
}

void pl_srandom(u64 seed)
{
    additive_state_t &st = additive();
    std::lock_guard<std::mutex> g(st.mu);
    seed_additive(st, seed);
}

u32 pl_random(void)
{
    additive_state_t &st = additive();
    std::lock_guard<std::mutex> g(st.mu);
    st.x[st.i] += st.x[st.j];
    u32 r = st.x[st.i] >> 1;
    st.i = st.i == 30 ? 0 : st.i + 1;
    st.j = st.j == 30 ? 0 : st.j + 1;
    return r;
}

int pl_rand_strong(void *buf, u32 len)
{
    chk_assert(buf || len == 0);
    u8 *p = static_cast<u8 *>(buf);
    size_t left = len;
    while (left > 0) {
        ssize_t n = getrandom(p, left, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOSYS) {
            if (read_urandom(p, left) == 0)
                return 0;
            n = -1;
        }
        if (n <= 0) {
            LOG_X(LOG_ERR | LOG_F_ERRNO, "no strong random bytes\n");
            return -1;
        }
        p += n;
        left -= size_t(n);
    }
    return 0;
}

char *pl_rand_text_strong(const char *alphabet, char *buf, u32 size)
{
    chk_assert_null(buf);
    chk_assert_null(alphabet && alphabet[0]);
    if (size < 2)
        return buf;
    size_t n = strlen(alphabet);
    chk_assert_null(n <= 0xFFFFFFFFu);
    strong_picker pick{u32(n)};
    for (u32 k = 0; k + 1 < size; k++) {
        u32 idx;
        if (pick.next(&idx) != 0) {
            explicit_bzero(buf, k);
            buf[0] = 0;
            return NULL;
        }
        buf[k] = alphabet[idx];
    }
    buf[size - 1] = 0;
    return buf;
}

char *pl_rand_printable(char *buf, u32 size)
{
    return pl_rand_text_strong(printable_chars, buf, size);
}
