#pragma once
// Bounds on the connections the remote holds in one phase (waiting for a request head, or
// having an answer written), without any toolkit. Every new connection is taken in; when its
// own address already holds its share, that address's oldest goes; when the pool is full, the
// oldest of the address that holds most goes. One address can thus never crowd out another,
// and whoever waits longest at the busiest address is the one let go.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kolibri::remote {

class ConnectionPool {
 public:
  ConnectionPool(size_t capacity, size_t perPeer) : capacity_(capacity), perPeer_(perPeer) {}

  // Takes connection `id` from `peer` in; returns the one to end to make room, if any (it is
  // no longer in the pool).
  std::optional<uint64_t> Admit(uint64_t id, const std::string& peer);
  // The connection left the phase (or ended); unknown ids are ignored.
  void Remove(uint64_t id);
  bool Contains(uint64_t id) const;
  size_t Size() const { return entries_.size(); }
  size_t FromPeer(const std::string& peer) const;

 private:
  struct Entry {
    uint64_t id;
    std::string peer;
  };
  // The oldest connection of `peer`: entries_ are kept in the order they came.
  uint64_t TakeOldest(const std::string& peer);

  size_t capacity_;
  size_t perPeer_;
  std::vector<Entry> entries_;
};

}  // namespace kolibri::remote
