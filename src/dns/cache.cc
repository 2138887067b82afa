/*
 * Implements the cache's lookup, store and eviction under one reader-writer lock. Reads hold the
 * shared lock and release it, then lock exclusively, only to remove an expired entry. A new key
 * goes to the back of the age list, and a repeated store moves its entry there.
 */
#include "dns/cache.h"

#include <bit>
#include <limits>
#include <mutex>

namespace vesk::dns {

Cache::Cache(std::chrono::nanoseconds ttl, std::size_t capacity,
             std::function<Clock::time_point()> now)
    : ttl_(ttl), capacity_(capacity == 0 ? 1 : capacity), now_(std::move(now)) {
  entries_.reserve(capacity_ + 1);
  // Four slots a key or more: about one miss in seven still walks the table.
  if (capacity_ < std::numeric_limits<std::uint16_t>::max()) {
    keysInSlot_.assign(std::bit_ceil(capacity_ * 4), 0);
  }
}

std::size_t Cache::slotOf(const std::string& key) const {
  // Masking picks a slot only because the slot count is a power of two.
  return entries_.hash_function()(key) & (keysInSlot_.size() - 1);
}

void Cache::drop(Entries::iterator it) {
  byAge_.erase(it->second.order);
  if (!keysInSlot_.empty()) --keysInSlot_[slotOf(it->first)];
  entries_.erase(it);
}

std::optional<std::string> Cache::getCache(const std::string& key) {
  const std::size_t slot = keysInSlot_.empty() ? 0 : slotOf(key);
  {
    std::shared_lock lock(cacheMu_);
    if (!keysInSlot_.empty() && keysInSlot_[slot] == 0) return std::nullopt;
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now_() <= it->second.expiresAt) return it->second.msg;
  }
  // Expired: remove it unless a fresh store replaced it meanwhile.
  std::unique_lock lock(cacheMu_);
  const auto it = entries_.find(key);
  if (it != entries_.end() && now_() > it->second.expiresAt) drop(it);
  return std::nullopt;
}

void Cache::setCache(const std::string& key, std::string msg) {
  const auto expires = now_() + ttl_;
  std::unique_lock lock(cacheMu_);
  const auto [it, inserted] = entries_.try_emplace(key);
  it->second.msg = std::move(msg);
  it->second.expiresAt = expires;
  if (!inserted) {
    byAge_.splice(byAge_.end(), byAge_, it->second.order);
    return;
  }
  it->second.order = byAge_.insert(byAge_.end(), it);
  if (!keysInSlot_.empty()) ++keysInSlot_[slotOf(key)];
  // At most one entry over, so dropping the front, the oldest store, restores the bound.
  if (entries_.size() > capacity_) drop(byAge_.front());
}

void Cache::deleteCache(const std::string& key) {
  std::unique_lock lock(cacheMu_);
  if (const auto it = entries_.find(key); it != entries_.end()) drop(it);
}

std::size_t Cache::size() const {
  std::shared_lock lock(cacheMu_);
  return entries_.size();
}

}  // namespace vesk::dns
