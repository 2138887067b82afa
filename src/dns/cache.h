// The DNS server's answer cache: wire-format replies by "<name>:<type>", each kept for a fixed
// time. Readers share the lock; stores and removals take it alone. Stored messages are private
// copies and are never changed in place. The buckets are reserved up front, so that the age list
// can hold the table's iterators (one key lookup per store), and the stored keys are counted for
// each of four slots a key by hash, so that a name asked the first time is told a miss from one
// small array instead of the table's scattered nodes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::dns {

class Cache {
 public:
  using Clock = std::chrono::steady_clock;

  /// At most `capacity` entries: a store into a full cache first drops the entry that expires
  /// soonest (with one lifetime for all, that is the oldest, expired ones first), so a client
  /// that asks for endless distinct names cannot grow the daemon without limit.
  explicit Cache(std::chrono::nanoseconds ttl = std::chrono::seconds(30),
                 std::size_t capacity = 10000, std::function<Clock::time_point()> now = Clock::now);

  /// The stored message while it has not expired. An expired entry is removed and not found.
  std::optional<std::string> getCache(const std::string& key);
  /// Stores a copy, replacing any entry of the key, to expire after the lifetime.
  void setCache(const std::string& key, std::string msg);
  void deleteCache(const std::string& key);
  std::size_t size() const;

 private:
  struct Entry;
  using Entries = std::unordered_map<std::string, Entry>;
  struct Entry {
    std::string msg;
    Clock::time_point expiresAt;
    std::list<Entries::iterator>::iterator order;
  };

  std::chrono::nanoseconds ttl_;
  std::size_t capacity_;
  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex cacheMu_;
  // Buckets for one entry more than the capacity are reserved up front, so the table never
  // rehashes and the age list can hold its iterators: a store looks its key up once, and the
  // eviction erases without a second lookup.
  Entries entries_;
  std::list<Entries::iterator> byAge_;  // oldest store first
  // How many stored keys fall on each slot by their hash (none when the capacity could make a
  // count overflow). A key whose slot counts none is surely not stored: a miss, the common case
  // for a name asked the first time, is told from one small array without walking the table's
  // nodes scattered through memory.
  std::vector<std::uint16_t> keysInSlot_;
  std::size_t slotOf(const std::string& key) const;
  // Removes an entry from the table, the age list and its slot's count together.
  void drop(Entries::iterator it);
};

}  // namespace vesk::dns
