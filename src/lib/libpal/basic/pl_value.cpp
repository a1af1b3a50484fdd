#include "libpal/basic/pl_value.h"

#include <cmath>

#include "liblog/log.h"
#include "libpal/basic/verr.h"

namespace
{

constexpr double TWO_63 = 9223372036854775808.0;
constexpr double TWO_64 = 18446744073709551616.0;

// Truncation toward zero without the undefined conversions of out-of-range
// doubles.
i64 dbl_to_i64(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= TWO_63)
        return INT64_MAX;
    if (d < -TWO_63)
        return INT64_MIN;
    return i64(d);
}

u64 dbl_to_u64(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= TWO_64)
        return UINT64_MAX;
    if (d >= 0)
        return u64(d);
    return u64(dbl_to_i64(d));
}

void log_unsupported(i32 type)
{
    LOGE("unsupport type=%d\n", type);
    pl_dump_stack();
}

} // namespace

u64 value2_get_u64(const value2_t *cell)
{
    chk_assert_ret(cell, u64(-1));
    switch (cell->type) {
    case VALUE2_I32:
        return u64(i64(cell->v.i32_val));
    case VALUE2_U32:
        return cell->v.u32_val;
    case VALUE2_I64:
        return u64(cell->v.i64_val);
    case VALUE2_U64:
        return cell->v.u64_val;
    case VALUE2_DOUBLE:
        return dbl_to_u64(cell->v.dbl);
    default:
        log_unsupported(cell->type);
        return u64(-1);
    }
}

i64 value2_get_i64(const value2_t *cell)
{
    chk_assert_ret(cell, -1);
    switch (cell->type) {
    case VALUE2_I32:
        return cell->v.i32_val;
    case VALUE2_U32:
        return cell->v.u32_val;
    case VALUE2_I64:
        return cell->v.i64_val;
    case VALUE2_U64:
        return i64(cell->v.u64_val);
    case VALUE2_DOUBLE:
        return dbl_to_i64(cell->v.dbl);
    default:
        log_unsupported(cell->type);
        return -1;
    }
}

double value2_get_double(const value2_t *cell)
{
    chk_assert_ret(cell, -1.0);
    switch (cell->type) {
    case VALUE2_I32:
        return cell->v.i32_val;
    case VALUE2_U32:
        return cell->v.u32_val;
    case VALUE2_I64:
        return double(cell->v.i64_val);
    case VALUE2_U64:
        return double(cell->v.u64_val);
    case VALUE2_DOUBLE:
        return cell->v.dbl;
    default:
        log_unsupported(cell->type);
        return -1.0;
    }
}

int value2_minus(value2_t *cell)
{
    chk_assert(cell);
    int was_negative = 0;
    // Negation through the unsigned types: the most negative value maps to
    // itself instead of overflowing.
    switch (cell->type) {
    case VALUE2_I32:
        was_negative = cell->v.i32_val < 0;
        cell->v.u32_val = 0u - cell->v.u32_val;
        break;
    case VALUE2_U32:
        cell->v.u32_val = 0u - cell->v.u32_val;
        break;
    case VALUE2_I64:
        was_negative = cell->v.i64_val < 0;
        cell->v.u64_val = 0ull - cell->v.u64_val;
        break;
    case VALUE2_U64:
        cell->v.u64_val = 0ull - cell->v.u64_val;
        break;
    case VALUE2_DOUBLE:
        was_negative = cell->v.dbl < 0;
        cell->v.dbl = -cell->v.dbl;
        break;
    default:
        LOGE("unsupport type=%d\n", cell->type);
        return -1;
    }
    return was_negative ? -2 : 0;
}
