// Identifier tables of the session header: tools, systems, architectures.
#include "libbsv/bsv_net.h"

#include "libpal/basic/pl_sys.h"
#include "libpal/string/str_num.h"

namespace
{

// Rows in id order.
const id_name_t k_tools[] = {
    {1, "kpmo"}, {2, "tobu"}, {3, "mova"}, {4, "mova-gui"}, {5, "mova-mnt"}, {6, "mova-setup"},
    {7, "lipa"}, {8, "zeno"}, {9, "quib"}, {10, "dravo"},   {11, "hoxa"},    {12, "wemi"},
};
const id_name_t k_systems[] = {
    {1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"},
};
const id_name_t k_archs[] = {
    {1, "x86"},   {2, "x64"},          {10, "arm64"},       {12, "armv4tl"},
    {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"}, {27, "s390x"},
};

template <size_t N> const char *name_of(const char *id, const id_name_t (&table)[N])
{
    return id_name_find_sorted(id ? str_atoi(id) : 0, table, u32(N));
}

} // namespace

int bsv_tool_id(const char *name)
{
    if (name == nullptr || *name == '\0')
        return 0;
    const i32 id = id_name_to_id(name, k_tools, u32(sizeof(k_tools) / sizeof(k_tools[0])));
    return id < 0 ? 0 : id;
}

const char *bsv_tool_name(const char *id)
{
    return name_of(id, k_tools);
}

const char *bsv_os_name(const char *id)
{
    return name_of(id, k_systems);
}

const char *bsv_arch_name(const char *id)
{
    return name_of(id, k_archs);
}
