/*
 * Keeps connections in arrival order and picks the one to go when a new one comes in. Admit
 * appends the newcomer and evicts at most one entry, by the per-address share first, else by the
 * total. Ending the connection whose id it returns is up to the caller.
 */
#include "remote/connection_pool.h"

#include <algorithm>
#include <map>

namespace kolibri::remote {

size_t ConnectionPool::FromPeer(const std::string& peer) const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [&](const Entry& e) { return e.peer == peer; }));
}

uint64_t ConnectionPool::TakeOldest(const std::string& peer) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.peer == peer; });
  // The peer must have an entry, as both calls in Admit ensure. It may refer to a string inside
  // entries_, so it must not be read after the erase.
  const uint64_t id = it->id;
  entries_.erase(it);
  return id;
}

std::optional<uint64_t> ConnectionPool::Admit(uint64_t id, const std::string& peer) {
  std::optional<uint64_t> evicted;
  // A limit of 0 switches its check off.
  if (perPeer_ > 0 && FromPeer(peer) >= perPeer_) {
    evicted = TakeOldest(peer);
  } else if (capacity_ > 0 && entries_.size() >= capacity_) {
    // The busiest address; between equals, the one whose oldest came first.
    std::map<std::string, size_t> counts;
    for (const Entry& e : entries_) ++counts[e.peer];
    const Entry* busiest = nullptr;
    for (const Entry& e : entries_) {
      if (busiest == nullptr || counts[e.peer] > counts[busiest->peer]) busiest = &e;
    }
    evicted = TakeOldest(busiest->peer);
  }
  entries_.push_back({id, peer});
  return evicted;
}

bool ConnectionPool::Contains(uint64_t id) const {
  return std::any_of(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
}

void ConnectionPool::Remove(uint64_t id) {
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

}  // namespace kolibri::remote
