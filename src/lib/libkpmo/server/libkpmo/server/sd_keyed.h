// Values by name behind one lock, for what sessions take and give back
// (a user's share, a host's connections not yet logged in). A new name's
// entry is made before the lock is taken and an emptied one is freed after
// it is let go: nothing allocates or frees while the lock is held.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "libpal/basic/pl_nothrow.h"

template <class V> struct sd_keyed_t {
    using map_t = std::map<std::string, V, std::less<>>;
    std::mutex mu;
    map_t map;
};

// Runs fn(value) with the lock held, on name's entry; when name has none,
// one is made (V{}) if `make`, else fn does not run. An entry that empty()
// finds empty afterwards leaves the map. false when no entry could be made
// (no memory): nothing ran.
template <class V, class Fn, class Empty>
bool sd_keyed_update(sd_keyed_t<V> &k, std::string_view name, bool make, Fn &&fn, Empty &&empty)
{
    typename sd_keyed_t<V>::map_t::node_type spare, gone; // freed after the lock
    for (;;) {
        {
            std::lock_guard<std::mutex> g(k.mu);
            auto it = k.map.find(name);
            if (it == k.map.end() && !spare.empty())
                it = k.map.insert(std::move(spare)).position;
            if (it == k.map.end() && !make)
                return true;
            if (it != k.map.end()) {
                fn(it->second);
                if (empty(it->second))
                    gone = k.map.extract(it);
                return true;
            }
        }
        spare = pl_nothrow_node<typename sd_keyed_t<V>::map_t>(name, V{});
        if (spare.empty())
            return false;
    }
}

// name's value (V{} when it has none), read under the lock.
template <class V> V sd_keyed_get(sd_keyed_t<V> &k, std::string_view name)
{
    std::lock_guard<std::mutex> g(k.mu);
    auto it = k.map.find(name);
    return it != k.map.end() ? it->second : V{};
}

// Empties the map; its entries are freed after the lock.
template <class V> void sd_keyed_clear(sd_keyed_t<V> &k)
{
    typename sd_keyed_t<V>::map_t old;
    std::lock_guard<std::mutex> g(k.mu);
    old.swap(k.map);
}
