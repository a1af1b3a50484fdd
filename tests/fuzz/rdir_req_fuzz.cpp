// The request texts of listing and multi-file sessions: the open texts, the
// list texts of every list command, the entry filter and the record of an
// entry named by the input. The first byte picks the decoder; whatever the
// text, a decoder stays inside its bytes and its results hold together.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "librdir/mfile.h"
#include "librdir/rdir.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

bool inside(const char *p, const std::string &buf)
{
    return p >= buf.data() && p <= buf.data() + buf.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    const u8 pick = data[0] % 4;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string buf = text;
    buf.push_back('\0');
    switch (pick) {
    case 0: {
        rdir_open_text_t ot;
        if (rdir_parse_open_text(buf.data(), &ot) >= 8) {
            check(inside(ot.root, buf) && inside(ot.p.fil, buf) && inside(ot.p.del, buf));
            rdir_filter_t *f = rdir_filter_new(ot.p.fil, ot.p.fel, ot.p.dil, ot.p.del);
            check(f != nullptr);
            (void)rdir_entry_keep(f, "/a", "b", 1, 0);
            (void)rdir_entry_keep(f, "", "b.tmp", 0, 0);
            rdir_filter_free(f);
        }
        break;
    }
    case 1: {
        mfile_options_t o;
        // Without a third field the removal flag keeps its default.
        const int r = mfile_parse_open_text(buf.data(), &o);
        if (r == 2)
            check(o.remove_flag == 1);
        break;
    }
    case 2: {
        for (u32 cmd : {MFILE_CMD_READ, MFILE_CMD_WRITE, MFILE_CMD_HARDLINK}) {
            std::string t = text;
            t.push_back('\0');
            mfile_list_text_t lt;
            if (mfile_parse_list_text(t.data(), (u32)t.size(), cmd, &lt) == 0) {
                check(inside(lt.list, t));
                check(lt.base == nullptr || inside(lt.base, t));
                check(lt.link_dir == nullptr ||
                      (cmd == MFILE_CMD_HARDLINK && inside(lt.link_dir, t)));
            }
        }
        break;
    }
    default: {
        // The input as a name, a link target and an attribute text: the
        // record keeps 17 fields on one line whatever the bytes.
        os_dirent_t e{};
        const size_t n = std::min(text.size(), sizeof e.name - 1);
        memcpy(e.name, text.data(), n);
        memcpy(e.link_target, text.data(), std::min(text.size(), sizeof e.link_target - 1));
        std::string x = text;
        e.xattr = x.data();
        e.stat.type = 0x102;
        rdir_line_t l{};
        const int r = rdir_format_entry(&e, data[0] & 4, &l);
        if (r > 0) {
            const std::string line(l.data, l.len);
            check(line.back() == '\n');
            check(line.find('\n') == line.size() - 1);
            size_t tabs = 0;
            for (char c : line)
                tabs += c == '\t';
            check(tabs == 16);
        }
        rdir_line_free(&l);
    }
    }
    return 0;
}
