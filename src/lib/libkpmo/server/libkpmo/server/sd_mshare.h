// Memory that users share: a total that all users' sessions draw on, a
// reserve of it that only users with the shell right may take, and a share
// per user. Each user without the shell right gets at most half of what
// lies outside the reserve, so that two of them together cannot leave the
// others nothing. A reserve of 0 keeps nothing back, and so does one that
// is not below the total (the settings refuse it: it would leave those
// users nothing). The listings and the data services each keep one.
//
// Threads: any; each pool has a lock of its own.
#pragma once

#include <stddef.h>

#include <string>

#include "libkpmo/server/sd_keyed.h"
#include "libpal/basic/pl_types.h"

typedef struct sd_mshare_t {
    sd_keyed_t<u64> users; // users holding anything; its lock guards total too
    u64 total = 0;
} sd_mshare_t;

typedef struct sd_mshare_limits_t {
    u64 total;         // all users together
    u64 admin_reserve; // of total, only for users with the shell right; 0: none
    u64 user_max;      // one user
} sd_mshare_limits_t;

// What refused a take.
enum sd_mshare_why {
    SD_MSHARE_OK = 0,
    SD_MSHARE_TOTAL,   // all users hold the total (a user with the shell right, or no reserve)
    SD_MSHARE_RESERVE, // all users hold what lies outside the reserve
    SD_MSHARE_USER,    // the user holds its share
    SD_MSHARE_NOMEM,
};

// Counts n bytes more for user (admin: it holds the shell right) when the
// limits allow, or whatever they say when anyway is set. A refusal counts
// nothing.
sd_mshare_why sd_mshare_take(sd_mshare_t *p, const sd_mshare_limits_t *l, const std::string &user,
                             int admin, u64 n, int anyway);
// Judges a total and its reserve as they would stand once one of them is
// set (setting_total: the total is; the names are the settings'): 0, or -1
// with a line in reply (size bytes) that names both and what to change. A
// reserve must be 0 (none) or below its total.
int sd_mshare_judge(const char *total_name, u64 total, const char *reserve_name, u64 reserve,
                    int setting_total, char *reply, size_t size);
// Gives back n bytes of user (at most what it holds).
void sd_mshare_give(sd_mshare_t *p, const std::string &user, u64 n);
// What user holds now, and all users together.
u64 sd_mshare_user_held(sd_mshare_t *p, const std::string &user);
u64 sd_mshare_total_held(sd_mshare_t *p);
