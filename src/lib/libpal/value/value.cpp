#include "libpal/value/value.h"

#include "liblog/log.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

int value2_set_str(value2_t *cell, const char *text)
{
    chk_assert(cell);
    chk_assert(text);
    switch (cell->type) {
    case VALUE2_INT:
        cell->v.i32_val = str_atoi(text);
        return 0;
    case VALUE2_INT_P:
        chk_assert(cell->v.i32_ptr);
        *cell->v.i32_ptr = str_atoi(text);
        return 0;
    default:
        LOGE("unsupport type=%d\n", cell->type);
        return -1;
    }
}

int value2_get_str(const value2_t *cell, char *buf, u32 size)
{
    chk_assert(cell);
    chk_assert(buf && size);
    switch (cell->type) {
    case VALUE2_INT:
        str_sprintf_s2(buf, size, "%d", cell->v.i32_val);
        return 0;
    case VALUE2_INT_P:
        chk_assert(cell->v.i32_ptr);
        str_sprintf_s2(buf, size, "%d", *cell->v.i32_ptr);
        return 0;
    default:
        LOGE("unsupport type=%d\n", cell->type);
        return -1;
    }
}
