// A reader's filter: a rule set whose variables are the record's fields.
#include <cstdio>

#include "bsv_internal.h"

#include "libpal/qexpr/qexpr.h"

namespace
{

struct var_src_t {
    bsv_reader_t *rd;
    const void *rec;
    u32 len;
};

int record_var(const char *name, qexpr_value_t *cell, void *arg)
{
    const auto *s = static_cast<const var_src_t *>(arg);
    value2_t v = {};
    if (bsv_value_get_by_name(s->rd->value, s->rec, s->len, name, &v) != 0)
        return -1;
    cell->type = v.type;
    cell->v.u64_val = v.v.u64_val;
    return 0;
}

} // namespace

int bsv_filter_load(bsv_reader_t *rd, const char *rules, char *err)
{
    if (rd->filter == nullptr) {
        rd->filter = qexpr_new(nullptr);
        if (rd->filter == nullptr) {
            if (err)
                snprintf(err, BSV_ERR_SIZE, "memory allocation failed");
            return -1;
        }
    }
    return qexpr_load_rules(rd->filter, rules, err) == 0 ? 0 : -1;
}

int bsv_filter_drop(bsv_reader_t *rd, const void *rec, u32 len)
{
    if (rd->filter == nullptr || rd->value == nullptr)
        return 0;
    var_src_t s = {rd, rec, len};
    return qexpr_filter_drop(rd->filter, record_var, &s) == 1 ? 1 : 0;
}

void bsv_filter_free(bsv_reader_t *rd)
{
    if (rd->filter)
        qexpr_free(rd->filter);
    rd->filter = nullptr;
}
