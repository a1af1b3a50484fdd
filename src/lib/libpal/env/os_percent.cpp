#include "libpal/env/os_percent.h"

double os_percent_of(os_percent_t *rec)
{
    if (!rec || rec->whole == 0)
        return 0;
    if (rec->part > rec->whole)
        rec->part = rec->whole;
    return 100.0 * double(rec->whole - rec->part) / double(rec->whole);
}
