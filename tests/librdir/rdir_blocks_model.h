// The walk's block containers driven by a byte string of operations, each
// step checked against a standard container doing the same. The fuzz
// harness and the unit test share it. Returns "" or the first difference.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rdir_blocks_internal.h"
#include "rdir_mem_internal.h"
#include "rdir_queue_internal.h"

namespace rdir_model
{

class ops
{
  public:
    ops(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool more() const { return i_ < n_; }
    uint32_t byte() { return i_ < n_ ? p_[i_++] : 0; }
    uint32_t u16() { return byte() | byte() << 8; }
    // 1 byte to past 64 KiB, mostly around the block sizes.
    uint32_t size()
    {
        switch (byte() % 5) {
        case 0:
            return 1 + byte() % 64;
        case 1:
            return 1000 + u16() % 64; // around the first block of 1 KiB
        case 2:
            return 1 + u16() % 5000;
        case 3:
            return 4080 + byte() % 32; // around a queue block of 4 KiB
        default:
            return 60000 + u16() % 10000; // past the largest block
        }
    }

  private:
    const uint8_t *p_;
    size_t n_, i_ = 0;
};

// Bytes that tell one piece from another.
inline std::string pattern(uint32_t len, uint32_t seq)
{
    std::string s(len, '\0');
    for (uint32_t i = 0; i < len; i++)
        s[i] = (char)((seq * 131 + i * 7) & 0xff);
    return s;
}

// Most bytes pushed in one run: a long input stays quick.
constexpr uint64_t k_budget = 2u << 20;

inline std::string check_fifo(ops &o, rdir::tally &parent)
{
    rdir::tally t(&parent, 1ull << 40, "bound");
    std::deque<std::pair<std::string, uint32_t>> ref;
    uint64_t pushed = 0;
    uint32_t seq = 0;
    {
        rdir::path_fifo f(&t);
        while (o.more()) {
            const uint32_t op = o.byte() % 3;
            if (op != 2) {
                const uint32_t n = o.size();
                if ((pushed += n) > k_budget)
                    break;
                const std::string path = pattern(n, ++seq);
                if (const char *why = f.push(path, seq))
                    return std::string("fifo push refused: ") + why;
                ref.emplace_back(path, seq);
            } else {
                std::string got;
                uint32_t depth = 0;
                const bool any = f.pop(got, &depth);
                if (any != !ref.empty())
                    return "fifo pop: emptiness differs";
                if (any) {
                    if (got != ref.front().first || depth != ref.front().second)
                        return "fifo pop: path " + std::to_string(ref.front().second) +
                               " came back wrong";
                    ref.pop_front();
                }
            }
            if (f.size() != ref.size())
                return "fifo size differs";
        }
    }
    if (t.held() != 0)
        return "fifo: blocks not given back";
    return "";
}

inline std::string check_texts(ops &o, rdir::tally &parent)
{
    rdir::tally t(&parent, 1ull << 40, "bound");
    std::vector<std::pair<const char *, std::string>> ref;
    uint64_t added = 0;
    uint32_t seq = 0;
    {
        rdir::text_blocks tb(&t);
        while (o.more()) {
            const uint32_t op = o.byte() % 8;
            if (op == 7) {
                tb.clear();
                ref.clear();
                continue;
            }
            const uint32_t n = o.size();
            if ((added += n) > k_budget)
                break;
            const std::string text = pattern(n, ++seq);
            const size_t cut = n * (op % 4) / 4;
            const char *why = nullptr;
            const char *at = tb.add(text.data(), cut, text.data() + cut, n - cut, &why);
            if (at == nullptr)
                return std::string("texts add refused: ") + (why ? why : "?");
            ref.emplace_back(at, text);
            if (op == 6 || !o.more()) {
                // Texts never move.
                for (const auto &r : ref)
                    if (memcmp(r.first, r.second.data(), r.second.size()) != 0)
                        return "texts: an earlier text changed";
            }
        }
    }
    if (t.held() != 0)
        return "texts: blocks not given back";
    return "";
}

struct rec {
    uint64_t a;
    uint32_t b;
};

inline std::string check_vec(ops &o, rdir::tally &parent)
{
    rdir::tally t(&parent, 1ull << 40, "bound");
    std::vector<rec> ref;
    uint32_t seq = 0;
    {
        rdir::held_vec<rec> v(&t);
        while (o.more()) {
            const uint32_t op = o.byte() % 8;
            if (op == 7) {
                const uint32_t keep = o.size();
                v.clear(keep);
                ref.clear();
            } else {
                const uint32_t k = o.size() / 16 + 1;
                if (ref.size() + k > k_budget / sizeof(rec))
                    break;
                if (const char *why = v.room(k))
                    return std::string("vec room refused: ") + why;
                std::vector<rec> add(k);
                for (rec &r : add)
                    r = rec{++seq, seq * 3u};
                v.append(add.data(), k);
                ref.insert(ref.end(), add.begin(), add.end());
            }
            if (v.size() != ref.size() ||
                (v.size() != 0 && memcmp(v.data(), ref.data(), ref.size() * sizeof(rec)) != 0))
                return "vec: records differ";
        }
    }
    if (t.held() != 0)
        return "vec: blocks not given back";
    return "";
}

inline bool ends_cr(std::string_view m)
{
    return !m.empty() && m[0] == '\r';
}

inline std::string check_queue(ops &o, rdir::tally &parent)
{
    rdir::tally t(&parent, 1ull << 40, "bound");
    std::deque<std::string> ref;
    uint64_t written = 0;
    uint32_t seq = 0;
    {
        const uint64_t max = 1 + o.u16() * 16u; // 16 B to 1 MiB: block sizes 4 to 64 KiB
        rdir::msg_queue q(max, &t);
        std::vector<char> out;
        while (o.more()) {
            const uint32_t op = o.byte() % 4;
            if (op <= 1) {
                const uint32_t n = o.size() - 1; // empty messages too
                if ((written += n) > k_budget)
                    break;
                std::string m = pattern(n, ++seq);
                if (n != 0 && seq % 5 == 0)
                    m[0] = '\r';
                const bool force = op == 1;
                const int r = q.write(m.data(), n, 0, force);
                if (r == 0)
                    ref.push_back(m);
                else if (r != -2 || force || ref.empty())
                    return "queue write refused with nothing queued or forced: " +
                           std::to_string(r);
            } else {
                const uint32_t size = o.size();
                out.assign(size, '\0');
                bool stopped = false;
                const int n = q.read(out.data(), size, 0, ends_cr, &stopped);
                // What the reader should get: whole messages, up to one
                // starting with a carriage return.
                std::string want;
                size_t k = 0;
                bool want_stop = false;
                while (k < ref.size() && want.size() + ref[k].size() <= size) {
                    want += ref[k];
                    if (ends_cr(ref[k++])) {
                        want_stop = true;
                        break;
                    }
                }
                if (!ref.empty() && k == 0) {
                    if (n != -1)
                        return "queue read: an oversized message was not refused";
                    continue;
                }
                if (n < 0 || std::string(out.data(), (size_t)n) != want || stopped != want_stop)
                    return "queue read of " + std::to_string(size) + ": " + std::to_string(n) +
                           " bytes, stop " + std::to_string(stopped) + "; want " +
                           std::to_string(want.size()) + ", stop " + std::to_string(want_stop) +
                           " of " + std::to_string(ref.size()) + " queued";
                ref.erase(ref.begin(), ref.begin() + (long)k);
            }
        }
    }
    if (t.held() != 0)
        return "queue: blocks not given back";
    return "";
}

// The first byte picks the container.
inline std::string check(const uint8_t *data, size_t size)
{
    if (size == 0)
        return "";
    rdir::tally root("model", false);
    ops o(data + 1, size - 1);
    std::string r;
    switch (data[0] % 4) {
    case 0:
        r = check_fifo(o, root);
        break;
    case 1:
        r = check_texts(o, root);
        break;
    case 2:
        r = check_vec(o, root);
        break;
    default:
        r = check_queue(o, root);
        break;
    }
    if (r.empty() && root.held() != 0)
        r = "memory not given back to the user's share";
    return r;
}

} // namespace rdir_model
