#include "libpal/utils/pl_sort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"

namespace
{

// Exchanges two elements of `size` bytes, a word at a time where possible.
inline void swap_bytes(char *a, char *b, size_t size)
{
    while (size >= sizeof(u64)) {
        u64 x, y;
        memcpy(&x, a, sizeof(x));
        memcpy(&y, b, sizeof(y));
        memcpy(a, &y, sizeof(y));
        memcpy(b, &x, sizeof(x));
        a += sizeof(u64);
        b += sizeof(u64);
        size -= sizeof(u64);
    }
    while (size--) {
        char t = *a;
        *a++ = *b;
        *b++ = t;
    }
}

inline void reverse_bytes(char *lo, char *hi)
{
    while (lo < hi) {
        char t = *lo;
        *lo++ = *hi;
        *hi-- = t;
    }
}

// Moves the element at `last` down to `first`, shifting [first, last) up by
// one element, without a spare element.
void rotate_one_right(char *first, char *last, size_t size)
{
    if (first == last)
        return;
    char *end = last + size;
    reverse_bytes(first, end - 1);
    reverse_bytes(first, first + size - 1);
    reverse_bytes(first + size, end - 1);
}

struct SortCtx {
    size_t size;
    pl_cmp_r_fn cmp;
    void *ctx;
    int operator()(const char *a, const char *b) const { return cmp(a, b, ctx); }
};

// ---- three-way quicksort ----

void insertion_sort(char *base, size_t n, const SortCtx &c)
{
    const size_t w = c.size;
    for (size_t i = 1; i < n; i++)
        for (size_t j = i; j > 0 && c(base + (j - 1) * w, base + j * w) > 0; j--)
            swap_bytes(base + (j - 1) * w, base + j * w, w);
}

void sift_down(char *base, size_t root, size_t n, const SortCtx &c)
{
    const size_t w = c.size;
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= n)
            return;
        if (child + 1 < n && c(base + child * w, base + (child + 1) * w) < 0)
            child++;
        if (c(base + root * w, base + child * w) >= 0)
            return;
        swap_bytes(base + root * w, base + child * w, w);
        root = child;
    }
}

void heap_sort(char *base, size_t n, const SortCtx &c)
{
    for (size_t i = n / 2; i-- > 0;)
        sift_down(base, i, n, c);
    for (size_t end = n - 1; end > 0; end--) {
        swap_bytes(base, base + end * c.size, c.size);
        sift_down(base, 0, end, c);
    }
}

const char *median3(const char *x, const char *y, const char *z, const SortCtx &c)
{
    const char *lo = x, *hi = y;
    if (c(x, y) > 0)
        std::swap(lo, hi);
    if (c(hi, z) > 0)
        return c(lo, z) > 0 ? lo : z;
    return hi;
}

// Recurses into the smaller side and loops on the larger, so the stack depth
// stays below log2(n) on any input. `budget` bounds the partition steps on
// one path; past it (crafted input against the pivot rule) heapsort finishes
// the segment, which keeps the time at n log n.
void quicksort3(char *base, size_t n, const SortCtx &c, u32 budget)
{
    const size_t w = c.size;
    while (n > 9) {
        if (budget == 0) {
            heap_sort(base, n, c);
            return;
        }
        budget--;
        auto at = [&](ptrdiff_t i) { return base + static_cast<size_t>(i) * w; };
        char *pv = at(static_cast<ptrdiff_t>(n - 1));
        const char *m =
            median3(at(1), at(static_cast<ptrdiff_t>(n / 2)), at(static_cast<ptrdiff_t>(n - 2)), c);
        swap_bytes(const_cast<char *>(m), pv, w);

        ptrdiff_t a = 0, b = 0, cc = static_cast<ptrdiff_t>(n) - 2, d = cc;
        for (;;) {
            while (b <= cc) {
                int r = c(at(b), pv);
                if (r > 0)
                    break;
                if (r == 0) {
                    if (a != b)
                        swap_bytes(at(a), at(b), w);
                    a++;
                }
                b++;
            }
            while (b <= cc) {
                int r = c(at(cc), pv);
                if (r < 0)
                    break;
                if (r == 0) {
                    if (cc != d)
                        swap_bytes(at(cc), at(d), w);
                    d--;
                }
                cc--;
            }
            if (b > cc)
                break;
            swap_bytes(at(b), at(cc), w);
            b++;
            cc--;
        }
        const ptrdiff_t nn = static_cast<ptrdiff_t>(n);
        ptrdiff_t s = std::min(a, b - a);
        if (s > 0)
            for (ptrdiff_t i = 0; i < s; i++)
                swap_bytes(at(i), at(b - s + i), w);
        s = std::min(d - cc, nn - 1 - d);
        if (s > 0)
            for (ptrdiff_t i = 0; i < s; i++)
                swap_bytes(at(b + i), at(nn - s + i), w);

        size_t lo_n = static_cast<size_t>(b - a);
        size_t hi_n = static_cast<size_t>(d - cc);
        char *hi_base = at(nn - static_cast<ptrdiff_t>(hi_n));
        if (lo_n < hi_n) {
            quicksort3(base, lo_n, c, budget);
            base = hi_base;
            n = hi_n;
        } else {
            quicksort3(hi_base, hi_n, c, budget);
            n = lo_n;
        }
    }
    insertion_sort(base, n, c);
}

u32 depth_budget(size_t n)
{
    u32 lg = 0;
    while (n > 1) {
        n >>= 1;
        lg++;
    }
    return 2 * lg + 2;
}

// ---- Timsort ----

constexpr size_t kMinMerge = 32;
constexpr int kMinGallop = 7;
constexpr size_t kRunStack = 85;

// Element moves: W bytes per element, or c.size when W is 0.
template <size_t W> struct Tim {
    char *a;
    size_t n;
    size_t w;
    SortCtx c;
    char *tmp = nullptr;
    size_t tmp_cap = 0; // in elements
    int min_gallop = kMinGallop;
    size_t run_base[kRunStack] = {};
    size_t run_len[kRunStack] = {};
    size_t stack_size = 0;
    int err = 0;

    size_t width() const { return W ? W : w; }
    char *A(size_t i) const { return a + i * width(); }
    char *T(size_t i) const { return tmp + i * width(); }
    void move(char *dst, const char *src, size_t count) const
    {
        memmove(dst, src, count * width());
    }
    void one(char *dst, const char *src) const { memcpy(dst, src, width()); }

    // a[lo, start) is sorted; inserts the rest, equal elements after their equals.
    void binary_sort(size_t lo, size_t hi, size_t start)
    {
        if (start == lo)
            start++;
        for (; start < hi; start++) {
            const char *pivot = A(start);
            size_t left = lo, right = start;
            while (left < right) {
                size_t mid = left + (right - left) / 2;
                if (c(pivot, A(mid)) < 0)
                    right = mid;
                else
                    left = mid + 1;
            }
            if (left == start)
                continue;
            if constexpr (W != 0) {
                char save[W];
                memcpy(save, A(start), W);
                move(A(left + 1), A(left), start - left);
                memcpy(A(left), save, W);
            } else {
                rotate_one_right(A(left), A(start), w);
            }
        }
    }

    void reverse_range(size_t lo, size_t hi)
    {
        for (hi--; lo < hi; lo++, hi--)
            swap_bytes(A(lo), A(hi), width());
    }

    size_t count_run(size_t lo, size_t hi)
    {
        size_t run_hi = lo + 1;
        if (run_hi == hi)
            return 1;
        if (c(A(run_hi++), A(lo)) < 0) {
            while (run_hi < hi && c(A(run_hi), A(run_hi - 1)) < 0)
                run_hi++;
            reverse_range(lo, run_hi);
        } else {
            while (run_hi < hi && c(A(run_hi), A(run_hi - 1)) >= 0)
                run_hi++;
        }
        return run_hi - lo;
    }

    // Leftmost place for key in the sorted range [base, base+len).
    size_t gallop_left(const char *key, char *(Tim::*at)(size_t) const, size_t base, size_t len,
                       size_t hint)
    {
        size_t last_ofs = 0, ofs = 1;
        if (c(key, (this->*at)(base + hint)) > 0) {
            size_t max_ofs = len - hint;
            while (ofs < max_ofs && c(key, (this->*at)(base + hint + ofs)) > 0) {
                last_ofs = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs)
                ofs = max_ofs;
            last_ofs += hint;
            ofs += hint;
        } else {
            size_t max_ofs = hint + 1;
            while (ofs < max_ofs && c(key, (this->*at)(base + hint - ofs)) <= 0) {
                last_ofs = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs)
                ofs = max_ofs;
            size_t t = last_ofs;
            // last_ofs may become "-1"; the +1 below brings it back.
            last_ofs = hint - ofs;
            ofs = hint - t;
        }
        last_ofs++;
        while (last_ofs < ofs) {
            size_t m = last_ofs + ((ofs - last_ofs) >> 1);
            if (c(key, (this->*at)(base + m)) > 0)
                last_ofs = m + 1;
            else
                ofs = m;
        }
        return ofs;
    }

    // Rightmost place for key in the sorted range [base, base+len).
    size_t gallop_right(const char *key, char *(Tim::*at)(size_t) const, size_t base, size_t len,
                        size_t hint)
    {
        size_t last_ofs = 0, ofs = 1;
        if (c(key, (this->*at)(base + hint)) < 0) {
            size_t max_ofs = hint + 1;
            while (ofs < max_ofs && c(key, (this->*at)(base + hint - ofs)) < 0) {
                last_ofs = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs)
                ofs = max_ofs;
            size_t t = last_ofs;
            last_ofs = hint - ofs;
            ofs = hint - t;
        } else {
            size_t max_ofs = len - hint;
            while (ofs < max_ofs && c(key, (this->*at)(base + hint + ofs)) >= 0) {
                last_ofs = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs)
                ofs = max_ofs;
            last_ofs += hint;
            ofs += hint;
        }
        last_ofs++;
        while (last_ofs < ofs) {
            size_t m = last_ofs + ((ofs - last_ofs) >> 1);
            if (c(key, (this->*at)(base + m)) < 0)
                ofs = m;
            else
                last_ofs = m + 1;
        }
        return ofs;
    }

    bool alloc_tmp(size_t cap)
    {
        if (cap == 0)
            cap = 1;
        if (cap > UINT32_MAX / width()) {
            err = ENOMEM;
            return false;
        }
        char *p = static_cast<char *>(os_malloc(static_cast<u32>(cap * width())));
        if (!p) {
            err = ENOMEM;
            return false;
        }
        os_free(tmp);
        tmp = p;
        tmp_cap = cap;
        return true;
    }

    bool ensure_capacity(size_t need)
    {
        if (tmp_cap >= need)
            return true;
        size_t new_size = 1;
        while (new_size <= need && new_size != 0)
            new_size <<= 1;
        if (new_size == 0 || new_size > n / 2)
            new_size = n / 2;
        if (new_size < need)
            new_size = need;
        return alloc_tmp(new_size);
    }

    void merge_lo(size_t base1, size_t len1, size_t base2, size_t len2)
    {
        if (!ensure_capacity(len1))
            return;
        size_t cur1 = 0, cur2 = base2, dest = base1;
        move(T(0), A(base1), len1);
        one(A(dest++), A(cur2++));
        if (--len2 == 0) {
            move(A(dest), T(cur1), len1);
            return;
        }
        if (len1 == 1) {
            move(A(dest), A(cur2), len2);
            one(A(dest + len2), T(cur1));
            return;
        }
        int mg = min_gallop;
        for (;;) {
            size_t count1 = 0, count2 = 0;
            do {
                if (c(A(cur2), T(cur1)) < 0) {
                    one(A(dest++), A(cur2++));
                    count2++;
                    count1 = 0;
                    if (--len2 == 0)
                        goto done;
                } else {
                    one(A(dest++), T(cur1++));
                    count1++;
                    count2 = 0;
                    if (--len1 == 1)
                        goto done;
                }
            } while ((count1 | count2) < static_cast<size_t>(mg));
            do {
                count1 = gallop_right(A(cur2), &Tim::T, cur1, len1, 0);
                if (count1 != 0) {
                    move(A(dest), T(cur1), count1);
                    dest += count1;
                    cur1 += count1;
                    len1 -= count1;
                    if (len1 <= 1)
                        goto done;
                }
                one(A(dest++), A(cur2++));
                if (--len2 == 0)
                    goto done;
                count2 = gallop_left(T(cur1), &Tim::A, cur2, len2, 0);
                if (count2 != 0) {
                    move(A(dest), A(cur2), count2);
                    dest += count2;
                    cur2 += count2;
                    len2 -= count2;
                    if (len2 == 0)
                        goto done;
                }
                one(A(dest++), T(cur1++));
                if (--len1 == 1)
                    goto done;
                if (mg > 0)
                    mg--;
            } while (count1 >= kMinGallop || count2 >= kMinGallop);
            mg += 2;
        }
    done:
        min_gallop = mg < 1 ? 1 : mg;
        if (len1 == 1) {
            move(A(dest), A(cur2), len2);
            one(A(dest + len2), T(cur1));
        } else if (len1 == 0) {
            // Every buffered element is back in the array; only the order is lost.
            err = EINVAL;
        } else {
            move(A(dest), T(cur1), len1);
        }
    }

    void merge_hi(size_t base1, size_t len1, size_t base2, size_t len2)
    {
        if (!ensure_capacity(len2))
            return;
        move(T(0), A(base2), len2);
        // Cursors count one past the element they name, so they never go below 0.
        size_t cur1 = base1 + len1, cur2 = len2, dest = base2 + len2;
        one(A(--dest), A(--cur1));
        if (--len1 == 0) {
            move(A(dest - len2), T(0), len2);
            return;
        }
        if (len2 == 1) {
            dest -= len1;
            cur1 -= len1;
            move(A(dest), A(cur1), len1);
            one(A(dest - 1), T(cur2 - 1));
            return;
        }
        int mg = min_gallop;
        for (;;) {
            size_t count1 = 0, count2 = 0;
            do {
                if (c(T(cur2 - 1), A(cur1 - 1)) < 0) {
                    one(A(--dest), A(--cur1));
                    count1++;
                    count2 = 0;
                    if (--len1 == 0)
                        goto done;
                } else {
                    one(A(--dest), T(--cur2));
                    count2++;
                    count1 = 0;
                    if (--len2 == 1)
                        goto done;
                }
            } while ((count1 | count2) < static_cast<size_t>(mg));
            do {
                count1 = len1 - gallop_right(T(cur2 - 1), &Tim::A, base1, len1, len1 - 1);
                if (count1 != 0) {
                    dest -= count1;
                    cur1 -= count1;
                    len1 -= count1;
                    move(A(dest), A(cur1), count1);
                    if (len1 == 0)
                        goto done;
                }
                one(A(--dest), T(--cur2));
                if (--len2 == 1)
                    goto done;
                count2 = len2 - gallop_left(A(cur1 - 1), &Tim::T, 0, len2, len2 - 1);
                if (count2 != 0) {
                    dest -= count2;
                    cur2 -= count2;
                    len2 -= count2;
                    move(A(dest), T(cur2), count2);
                    if (len2 <= 1)
                        goto done;
                }
                one(A(--dest), A(--cur1));
                if (--len1 == 0)
                    goto done;
                if (mg > 0)
                    mg--;
            } while (count1 >= kMinGallop || count2 >= kMinGallop);
            mg += 2;
        }
    done:
        min_gallop = mg < 1 ? 1 : mg;
        if (len2 == 1) {
            dest -= len1;
            cur1 -= len1;
            move(A(dest), A(cur1), len1);
            one(A(dest - 1), T(cur2 - 1));
        } else if (len2 == 0) {
            err = EINVAL;
        } else {
            move(A(dest - len2), T(0), len2);
        }
    }

    void merge_at(size_t i)
    {
        size_t base1 = run_base[i], len1 = run_len[i];
        size_t base2 = run_base[i + 1], len2 = run_len[i + 1];
        run_len[i] = len1 + len2;
        if (i + 3 == stack_size) {
            run_base[i + 1] = run_base[i + 2];
            run_len[i + 1] = run_len[i + 2];
        }
        stack_size--;
        size_t k = gallop_right(A(base2), &Tim::A, base1, len1, 0);
        base1 += k;
        len1 -= k;
        if (len1 == 0)
            return;
        len2 = gallop_left(A(base1 + len1 - 1), &Tim::A, base2, len2, len2 - 1);
        if (len2 == 0)
            return;
        if (len1 <= len2)
            merge_lo(base1, len1, base2, len2);
        else
            merge_hi(base1, len1, base2, len2);
    }

    void merge_collapse()
    {
        while (stack_size > 1 && !err) {
            size_t k = stack_size - 2;
            if ((k > 0 && run_len[k - 1] <= run_len[k] + run_len[k + 1]) ||
                (k > 1 && run_len[k - 2] <= run_len[k] + run_len[k - 1])) {
                if (run_len[k - 1] < run_len[k + 1])
                    k--;
            } else if (run_len[k] > run_len[k + 1]) {
                break;
            }
            merge_at(k);
        }
    }

    void merge_force_collapse()
    {
        while (stack_size > 1 && !err) {
            size_t k = stack_size - 2;
            if (k > 0 && run_len[k - 1] < run_len[k + 1])
                k--;
            merge_at(k);
        }
    }

    int sort()
    {
        if (n < 2 || width() == 0)
            return 0;
        if (n < kMinMerge) {
            binary_sort(0, n, count_run(0, n));
            return 0;
        }
        if (!alloc_tmp(n < 2 * 256 ? n / 2 : 256)) {
            errno = err;
            return -1;
        }
        size_t min_run = pl_timsort_minrun(n);
        size_t lo = 0, remaining = n;
        do {
            size_t run = count_run(lo, n);
            if (run < min_run) {
                size_t force = remaining <= min_run ? remaining : min_run;
                binary_sort(lo, lo + force, lo + run);
                run = force;
            }
            // The invariants keep the stack far below its size; merging
            // first keeps even a broken invariant in bounds.
            if (stack_size == kRunStack)
                merge_at(stack_size - 2);
            run_base[stack_size] = lo;
            run_len[stack_size] = run;
            stack_size++;
            merge_collapse();
            lo += run;
            remaining -= run;
        } while (remaining != 0 && !err);
        if (!err)
            merge_force_collapse();
        os_free(tmp);
        tmp = nullptr;
        if (err) {
            errno = err;
            return -1;
        }
        return 0;
    }
};

template <size_t W> int timsort_w(void *base, size_t n, size_t size, const SortCtx &c)
{
    Tim<W> t{static_cast<char *>(base), n, size, c};
    return t.sort();
}

} // namespace

size_t pl_timsort_minrun(size_t n)
{
    size_t r = 0;
    while (n >= kMinMerge) {
        r |= n & 1;
        n >>= 1;
    }
    return n + r;
}

int pl_timsort(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    if (n < 2 || size == 0)
        return 0;
    SortCtx c{size, cmp, ctx};
    switch (size) {
    case 4:
        return timsort_w<4>(base, n, size, c);
    case 8:
        return timsort_w<8>(base, n, size, c);
    case 16:
        return timsort_w<16>(base, n, size, c);
    default:
        return timsort_w<0>(base, n, size, c);
    }
}

int pl_qsort_adapter(const void *a, const void *b, void *cmp)
{
    return reinterpret_cast<pl_cmp_fn>(cmp)(a, b);
}

void pl_sort_nop(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    (void)base, (void)n, (void)size, (void)cmp, (void)ctx;
}

void pl_quicksort3(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    if (n < 2 || size == 0)
        return;
    quicksort3(static_cast<char *>(base), n, SortCtx{size, cmp, ctx}, depth_budget(n));
}

void pl_quicksort_stack(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    if (n == 0 || size == 0)
        return;
    const SortCtx c{size, cmp, ctx};
    char *const base_ptr = static_cast<char *>(base);
    const size_t max_thresh = 4 * size;

    if (n > 4) {
        struct seg_t {
            char *lo, *hi;
        } stack[32];
        size_t top = 0;
        char *lo = base_ptr, *hi = base_ptr + (n - 1) * size;
        for (;;) {
            char *mid = lo + size * ((static_cast<size_t>(hi - lo) / size) >> 1);
            if (c(mid, lo) < 0)
                swap_bytes(mid, lo, size);
            if (c(hi, mid) < 0) {
                swap_bytes(mid, hi, size);
                if (c(mid, lo) < 0)
                    swap_bytes(mid, lo, size);
            }
            char *left = lo + size, *right = hi - size;
            // The scans are bounded by the segment: a comparator that is not a
            // strict order (NaN keys) must not walk them off the array.
            do {
                while (left < hi && c(left, mid) < 0)
                    left += size;
                while (right > lo && c(mid, right) < 0)
                    right -= size;
                if (left < right) {
                    swap_bytes(left, right, size);
                    if (mid == left)
                        mid = right;
                    else if (mid == right)
                        mid = left;
                    left += size;
                    right -= size;
                } else if (left == right) {
                    left += size;
                    right -= size;
                    break;
                }
            } while (left <= right);

            bool small_lo = right < lo || static_cast<size_t>(right - lo) <= max_thresh;
            bool small_hi = left > hi || static_cast<size_t>(hi - left) <= max_thresh;
            if (small_lo && small_hi) {
                if (top == 0)
                    break;
                top--;
                lo = stack[top].lo;
                hi = stack[top].hi;
            } else if (small_lo) {
                lo = left;
            } else if (small_hi) {
                hi = right;
            } else if (right - lo > hi - left) {
                // Pushing the larger side keeps the depth below log2(n); a full
                // stack leaves the side to the final insertion pass.
                if (top < PL_ARRAY_SIZE(stack))
                    stack[top++] = {lo, right};
                lo = left;
            } else {
                if (top < PL_ARRAY_SIZE(stack))
                    stack[top++] = {left, hi};
                hi = right;
            }
        }
    }

    // Insertion pass behind a sentinel: the smallest of the first five at 0.
    char *const end = base_ptr + (n - 1) * size;
    char *tmp = base_ptr;
    char *thresh = std::min(end, base_ptr + max_thresh);
    for (char *run = tmp + size; run <= thresh; run += size)
        if (c(run, tmp) < 0)
            tmp = run;
    if (tmp != base_ptr)
        swap_bytes(tmp, base_ptr, size);
    for (char *run = base_ptr + size; run <= end; run += size) {
        // Bounded at the start too: a comparator that is not a strict order
        // (NaN keys) can defeat the sentinel.
        char *ins = run;
        while (ins > base_ptr && c(run, ins - size) < 0)
            ins -= size;
        if (ins != run)
            rotate_one_right(ins, run, size);
    }
}

void pl_qsort(void *base, size_t n, size_t size, pl_cmp_fn cmp)
{
    pl_quicksort3(base, n, size, pl_qsort_adapter, reinterpret_cast<void *>(cmp));
}

void pl_qsort_r1(void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    pl_quicksort3(base, n, size, cmp, ctx);
}

void pl_qsort_r(int type, void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    switch (type) {
    case PL_SORT_NOP:
        pl_sort_nop(base, n, size, cmp, ctx);
        break;
    case PL_SORT_QUICK3:
        pl_quicksort3(base, n, size, cmp, ctx);
        break;
    case PL_SORT_QUICK_STACK:
        pl_quicksort_stack(base, n, size, cmp, ctx);
        break;
    case PL_SORT_TIM:
        pl_timsort(base, n, size, cmp, ctx);
        break;
    default:
        LOGC("type=%d invalid type", type);
        break;
    }
}

i64 pl_bsearch_r(const void *key, const void *base, size_t n, size_t size, pl_cmp_r_fn cmp,
                 void *ctx)
{
    const char *p = static_cast<const char *>(base);
    size_t lo = 0;
    while (n > 0) {
        size_t mid = lo + n / 2;
        int r = cmp(key, p + mid * size, ctx);
        if (r == 0)
            return static_cast<i64>(mid);
        if (r < 0) {
            n /= 2;
        } else {
            lo = mid + 1;
            n -= n / 2 + 1;
        }
    }
    return -1;
}

i64 pl_bsearch(const void *key, const void *base, size_t n, size_t size, pl_cmp_fn cmp)
{
    return pl_bsearch_r(key, base, n, size, pl_qsort_adapter, reinterpret_cast<void *>(cmp));
}

i64 pl_lfind_r(const void *key, const void *base, size_t n, size_t size, pl_cmp_r_fn cmp, void *ctx)
{
    const char *p = static_cast<const char *>(base);
    for (size_t i = 0; i < n; i++)
        if (cmp(key, p + i * size, ctx) == 0)
            return static_cast<i64>(i);
    return -1;
}

i64 pl_lfind(const void *key, const void *base, size_t n, size_t size, pl_cmp_fn cmp)
{
    return pl_lfind_r(key, base, n, size, pl_qsort_adapter, reinterpret_cast<void *>(cmp));
}

size_t pl_lcount_r(const void *key, const void *base, size_t n, size_t size, pl_cmp_r_fn cmp,
                   void *ctx)
{
    const char *p = static_cast<const char *>(base);
    size_t count = 0;
    for (size_t i = 0; i < n; i++)
        if (cmp(key, p + i * size, ctx) == 0)
            count++;
    return count;
}

size_t pl_lcount(const void *key, const void *base, size_t n, size_t size, pl_cmp_fn cmp)
{
    return pl_lcount_r(key, base, n, size, pl_qsort_adapter, reinterpret_cast<void *>(cmp));
}

i64 pl_ptr_find(void *const *arr, size_t n, const void *p)
{
    for (size_t i = 0; i < n; i++)
        if (arr[i] == p)
            return static_cast<i64>(i);
    return -1;
}

int pl_sort_order(const void *base, size_t n, size_t size, pl_cmp_fn cmp)
{
    const char *p = static_cast<const char *>(base);
    bool up = false, down = false;
    for (size_t i = 1; i < n; i++) {
        int r = cmp(p + (i - 1) * size, p + i * size);
        if (r < 0)
            up = true;
        else if (r > 0)
            down = true;
        if (up && down)
            return PL_ORDER_NONE;
    }
    if (up)
        return PL_ORDER_ASC;
    return down ? PL_ORDER_DESC : PL_ORDER_EQUAL;
}

size_t pl_unique_swap(void *base, size_t n, size_t size, pl_cmp_fn cmp)
{
    if (n < 2)
        return n;
    char *p = static_cast<char *>(base);
    size_t kept = 0;
    for (size_t i = 1; i < n; i++) {
        if (cmp(p + kept * size, p + i * size) != 0) {
            kept++;
            if (kept != i)
                swap_bytes(p + kept * size, p + i * size, size);
        }
    }
    return kept + 1;
}

int pl_is_distinct(const void *base, size_t n, size_t size, pl_cmp_fn cmp)
{
    if (n < 2)
        return 1;
    if (size == 0 || n > UINT32_MAX / size) {
        LOGE("array too large to copy: n=%zu size=%zu\n", n, size);
        return -1;
    }
    char *copy = static_cast<char *>(os_memdup(base, static_cast<u32>(n * size)));
    if (!copy)
        return -1;
    pl_qsort(copy, n, size, cmp);
    int distinct = 1;
    for (size_t i = 1; i < n && distinct; i++)
        if (cmp(copy + (i - 1) * size, copy + i * size) == 0)
            distinct = 0;
    os_free(copy);
    return distinct;
}
