#include "libconf/dictionary.h"

#include <cstdint>
#include <cstring>

#include "libconf/conf.h"
#include "liblog/log.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/hash_fn.h"

namespace
{

// A renamed key is built in a buffer of this size.
constexpr u32 k_rename_buf = 4096;

// Largest slot count whose pointer arrays still fit a 32-bit allocation.
constexpr u32 k_max_size = UINT32_MAX / sizeof(char *);

// Keys are heap copies made by the u32-sized allocator: their length fits.
u32 hash_n(const char *key, size_t len)
{
    return hash_one_at_a_time(key, static_cast<u32>(len));
}

constexpr u32 k_removed = UINT32_MAX;

bool same_key(const char *stored, const char *key, size_t len)
{
    return strncmp(stored, key, len) == 0 && stored[len] == '\0';
}

// Slot of the key (its first len bytes) with hash h, or -1.
i32 find_hashed(const dictionary_t *d, const char *key, size_t len, u32 h)
{
    if (d->index) {
        const u32 mask = d->index_cap - 1;
        for (u32 p = h & mask, tries = 0; tries < d->index_cap; p = (p + 1) & mask, tries++) {
            const u32 e = d->index[p];
            if (e == 0)
                return -1;
            if (e != k_removed && d->hash[e - 1] == h && same_key(d->key[e - 1], key, len))
                return i32(e - 1);
        }
        return -1;
    }
    i32 seen = 0;
    for (u32 i = 0; i < d->size && seen < d->n; i++) {
        if (!d->key[i])
            continue;
        seen++;
        if (d->hash[i] == h && same_key(d->key[i], key, len))
            return i32(i);
    }
    return -1;
}

void index_put(dictionary_t *d, u32 slot)
{
    const u32 mask = d->index_cap - 1;
    u32 p = d->hash[slot] & mask;
    while (d->index[p] != 0 && d->index[p] != k_removed)
        p = (p + 1) & mask;
    if (d->index[p] == 0)
        d->index_used++;
    d->index[p] = slot + 1;
}

// Makes the index anew for the current slots. Without memory for it the
// dictionary goes on without an index.
void index_rebuild(dictionary_t *d)
{
    os_free(d->index);
    d->index = nullptr;
    d->index_cap = 0;
    d->index_used = 0;
    u32 cap = 256;
    while (cap < d->size * 2u) {
        if (cap > UINT32_MAX / 2 / sizeof(u32))
            return;
        cap *= 2;
    }
    d->index = static_cast<u32 *>(os_calloc(cap, sizeof(u32)));
    if (!d->index)
        return;
    d->index_cap = cap;
    for (u32 i = 0; i < d->size; i++) {
        if (d->key[i])
            index_put(d, i);
    }
}

void index_add(dictionary_t *d, u32 slot)
{
    if (!d->index)
        return;
    // Removed marks count: probes must always meet an empty mark.
    if (u64(d->index_used + 1) * 4 > u64(d->index_cap) * 3) {
        index_rebuild(d);
        return;
    }
    index_put(d, slot);
}

void index_remove(dictionary_t *d, u32 slot)
{
    if (!d->index)
        return;
    const u32 mask = d->index_cap - 1;
    for (u32 p = d->hash[slot] & mask; d->index[p] != 0; p = (p + 1) & mask) {
        if (d->index[p] == slot + 1) {
            d->index[p] = k_removed;
            return;
        }
    }
}

// Copy of text, or NULL for NULL. *ok turns false when the copy failed.
char *dup_or_null(const char *text, bool *ok)
{
    if (!text)
        return nullptr;
    char *c = os_strdup(text);
    if (!c)
        *ok = false;
    return c;
}

bool in_section(const char *key, const char *s, size_t slen)
{
    return strncmp(key, s, slen) == 0 && (key[slen] == '\0' || key[slen] == DICTIONARY_SEP);
}

void free_slot(dictionary_t *d, u32 i)
{
    index_remove(d, i);
    os_free(d->key[i]);
    os_free(d->val[i]);
    os_free(d->comment[i]);
    d->key[i] = nullptr;
    d->val[i] = nullptr;
    d->comment[i] = nullptr;
    d->hash[i] = 0;
    d->line[i] = 0;
    d->n--;
}

// Doubles the four slot arrays; all of them or none.
int grow(dictionary_t *d)
{
    if (d->size > k_max_size / 2)
        return -1;
    const u32 size = d->size * 2;
    auto **val = static_cast<char **>(os_calloc(size, sizeof(char *)));
    auto **key = static_cast<char **>(os_calloc(size, sizeof(char *)));
    auto **comment = static_cast<char **>(os_calloc(size, sizeof(char *)));
    auto *hash = static_cast<u32 *>(os_calloc(size, sizeof(u32)));
    auto *line = static_cast<u32 *>(os_calloc(size, sizeof(u32)));
    if (!val || !key || !comment || !hash || !line) {
        os_free(val);
        os_free(key);
        os_free(comment);
        os_free(hash);
        os_free(line);
        return -1;
    }
    memcpy(val, d->val, d->size * sizeof(char *));
    memcpy(key, d->key, d->size * sizeof(char *));
    memcpy(comment, d->comment, d->size * sizeof(char *));
    memcpy(hash, d->hash, d->size * sizeof(u32));
    memcpy(line, d->line, d->size * sizeof(u32));
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->line);
    d->val = val;
    d->key = key;
    d->comment = comment;
    d->hash = hash;
    d->line = line;
    d->size = size;
    index_rebuild(d);
    return 0;
}

} // namespace

u32 dictionary_hash(const char *key)
{
    return hash_n(key, strlen(key));
}

dictionary_t *dictionary_new(u32 size)
{
    if (size < DICTIONARY_MIN_SIZE)
        size = DICTIONARY_MIN_SIZE;
    if (size > k_max_size)
        return nullptr;
    auto *d = static_cast<dictionary_t *>(os_malloc0(sizeof(dictionary_t)));
    if (!d)
        return nullptr;
    d->size = size;
    d->val = static_cast<char **>(os_calloc(size, sizeof(char *)));
    d->key = static_cast<char **>(os_calloc(size, sizeof(char *)));
    d->comment = static_cast<char **>(os_calloc(size, sizeof(char *)));
    d->hash = static_cast<u32 *>(os_calloc(size, sizeof(u32)));
    d->line = static_cast<u32 *>(os_calloc(size, sizeof(u32)));
    if (!d->val || !d->key || !d->comment || !d->hash || !d->line) {
        dictionary_del(d);
        return nullptr;
    }
    index_rebuild(d);
    return d;
}

void dictionary_del(dictionary_t *d)
{
    if (!d)
        return;
    for (u32 i = 0; i < d->size && d->key; i++) {
        if (!d->key[i])
            continue;
        os_free(d->key[i]);
        os_free(d->val[i]);
        os_free(d->comment[i]);
    }
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->line);
    os_free(d->index);
    os_free(d->tail);
    dictionary_del(d->repeats);
    for (u32 i = 0; i < d->nfaults; i++) {
        os_free(d->faults[i].section);
        os_free(d->faults[i].word);
        os_free(d->faults[i].joined);
    }
    os_free(d->faults);
    os_free(d);
}

i32 dictionary_find(const dictionary_t *d, const char *key)
{
    if (!key)
        return -1;
    return dictionary_find_len(d, key, u32(strnlen(key, UINT32_MAX)));
}

i32 dictionary_find_len(const dictionary_t *d, const char *key, u32 len)
{
    if (!d || !key || d->n <= 0)
        return -1;
    return find_hashed(d, key, len, hash_n(key, len));
}

const char *dictionary_get(const dictionary_t *d, const char *key, const char *def)
{
    const i32 i = dictionary_find(d, key);
    return i < 0 ? def : d->val[i];
}

const char *dictionary_get_comment(const dictionary_t *d, const char *key)
{
    const i32 i = dictionary_find(d, key);
    return i < 0 ? nullptr : d->comment[i];
}

int dictionary_set_with_comment(dictionary_t *d, const char *key, const char *val,
                                const char *comment)
{
    if (!d || !key)
        return -1;
    const size_t klen = strlen(key);
    const u32 h = hash_n(key, klen);
    bool ok = true;
    if (d->n > 0) {
        const i32 i = find_hashed(d, key, klen, h);
        if (i >= 0) {
            char *v = dup_or_null(val, &ok);
            if (!ok)
                return -1;
            os_free(d->val[i]);
            d->val[i] = v;
            d->line[i] = 0;
            return 0;
        }
    }
    if (u32(d->n) >= d->size && grow(d) != 0)
        return -1;
    char *k = dup_or_null(key, &ok);
    char *v = dup_or_null(val, &ok);
    char *c = dup_or_null(comment, &ok);
    if (!ok) {
        os_free(k);
        os_free(v);
        os_free(c);
        return -1;
    }
    u32 slot = u32(d->n);
    while (d->key[slot])
        slot = slot + 1 == d->size ? 0 : slot + 1;
    d->key[slot] = k;
    d->val[slot] = v;
    d->comment[slot] = c;
    d->hash[slot] = h;
    d->n++;
    index_add(d, slot);
    return 0;
}

int dictionary_set(dictionary_t *d, const char *key, const char *val)
{
    return dictionary_set_with_comment(d, key, val, nullptr);
}

int dictionary_set_line(dictionary_t *d, const char *key, u32 line)
{
    const i32 i = dictionary_find(d, key);
    if (i < 0)
        return -1;
    d->line[i] = line;
    return 0;
}

u32 dictionary_get_line(const dictionary_t *d, const char *key)
{
    const i32 i = dictionary_find(d, key);
    return i < 0 ? 0 : d->line[i];
}

u32 dictionary_get_first_line(const dictionary_t *d, const char *key)
{
    return d != nullptr ? dictionary_get_line(d->repeats, key) : 0;
}

int dictionary_set_tail_comment(dictionary_t *d, const char *text)
{
    if (!d)
        return -1;
    bool ok = true;
    char *t = dup_or_null(text, &ok);
    if (!ok)
        return -1;
    os_free(d->tail);
    d->tail = t;
    return 0;
}

int dictionary_unset(dictionary_t *d, const char *key)
{
    const i32 i = dictionary_find(d, key);
    if (i < 0)
        return -1;
    free_slot(d, u32(i));
    return 0;
}

int dictionary_secdel(dictionary_t *d, const char *s)
{
    if (!d || !s)
        return -2;
    const size_t slen = strlen(s);
    bool any = false;
    for (u32 i = 0; i < d->size && d->n > 0; i++) {
        if (d->key[i] && in_section(d->key[i], s, slen)) {
            free_slot(d, i);
            any = true;
        }
    }
    return any ? 0 : -2;
}

int dictionary_secrename(dictionary_t *d, const char *s, const char *t)
{
    if (!d || !s || !t)
        return -1;
    if (dictionary_find(d, t) >= 0) {
        LOGE("nsec=%s exist error\n", t);
        return -1;
    }
    // Every new key is built before any is replaced, so that a name too
    // long or a failed allocation leaves the dictionary as it was.
    auto **fresh = static_cast<char **>(os_calloc(d->size, sizeof(char *)));
    if (!fresh)
        return -1;
    const size_t slen = strlen(s);
    const size_t tlen = strlen(t);
    bool any = false;
    bool ok = true;
    char buf[k_rename_buf];
    for (u32 i = 0; i < d->size && ok; i++) {
        if (!d->key[i] || !in_section(d->key[i], s, slen))
            continue;
        any = true;
        // Names may come from outside: too long is a failure, not a case
        // for the strict print's stack dump.
        const char *rest = d->key[i] + slen;
        const size_t rl = strlen(rest);
        if (tlen + rl >= sizeof(buf)) {
            LOGE("nsec=%.64s too long: %zu bytes, max %u\n", t, tlen + rl, k_rename_buf - 1);
            ok = false;
            continue;
        }
        memcpy(buf, t, tlen);
        memcpy(buf + tlen, rest, rl + 1);
        if (dictionary_find(d, buf) >= 0) {
            // A setting of t without its section entry would be doubled.
            LOGE("nsec=%s exist error\n", t);
            ok = false;
        } else if (!(fresh[i] = os_strdup(buf))) {
            ok = false;
        }
    }
    if (ok) {
        for (u32 i = 0; i < d->size; i++) {
            if (!fresh[i])
                continue;
            os_free(d->key[i]);
            d->key[i] = fresh[i];
            d->hash[i] = dictionary_hash(fresh[i]);
        }
        index_rebuild(d);
    } else {
        for (u32 i = 0; i < d->size; i++)
            os_free(fresh[i]);
    }
    os_free(fresh);
    if (!ok)
        return -1;
    return any ? 0 : -2;
}

void dictionary_dump(const dictionary_t *d, FILE *out)
{
    if (!out)
        return;
    if (!d || d->n < 1) {
        fprintf(out, "empty dictionary\n");
        return;
    }
    for (u32 i = 0; i < d->size; i++) {
        if (d->key[i])
            fprintf(out, "%20s\t[%s]\n", d->key[i], d->val[i] ? d->val[i] : "UNDEF");
    }
}
