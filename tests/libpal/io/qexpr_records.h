// Records with a field of every cell type, and the variable source that
// gives their fields to a rule set: shared by the rule-language tests and
// their fuzz harness.
#pragma once

#include "libpal/qexpr/qexpr.h"

#include <cstring>

namespace qexpr_test
{

struct Rec {
    u8 level = 0;
    u16 port = 0;
    u32 pid = 0;
    u64 id = 0;
    const char *msg = "";
};

inline int rec_source(const char *name, qexpr_value_t *cell, void *arg)
{
    const auto *r = static_cast<const Rec *>(arg);
    if (std::strcmp(name, "level") == 0) {
        cell->type = QEXPR_TYPE_U8;
        cell->v.u8_val = r->level;
    } else if (std::strcmp(name, "port") == 0) {
        cell->type = QEXPR_TYPE_U16;
        cell->v.u16_val = r->port;
    } else if (std::strcmp(name, "pid") == 0) {
        cell->type = QEXPR_TYPE_U32;
        cell->v.u32_val = r->pid;
    } else if (std::strcmp(name, "id") == 0) {
        cell->type = QEXPR_TYPE_U64;
        cell->v.u64_val = r->id;
    } else if (std::strcmp(name, "msg") == 0) {
        cell->type = QEXPR_TYPE_TEXT;
        cell->v.str = r->msg;
    } else {
        return -1;
    }
    return 0;
}

} // namespace qexpr_test
