#include "dns/cache.h"

#include <mutex>

namespace vesk::dns {

Cache::Cache(std::chrono::nanoseconds ttl, std::size_t capacity,
             std::function<Clock::time_point()> now)
    : ttl_(ttl), capacity_(capacity == 0 ? 1 : capacity), now_(std::move(now)) {
  entries_.reserve(capacity_ + 1);
}

std::optional<std::string> Cache::getCache(const std::string& key) {
  {
    std::shared_lock lock(cacheMu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now_() <= it->second.expiresAt) return it->second.msg;
  }
  // Expired: remove it unless a fresh store replaced it meanwhile.
  std::unique_lock lock(cacheMu_);
  const auto it = entries_.find(key);
  if (it != entries_.end() && now_() > it->second.expiresAt) {
    byAge_.erase(it->second.order);
    entries_.erase(it);
  }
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
  if (entries_.size() > capacity_) {
    entries_.erase(byAge_.front());
    byAge_.pop_front();
  }
}

void Cache::deleteCache(const std::string& key) {
  std::unique_lock lock(cacheMu_);
  if (const auto it = entries_.find(key); it != entries_.end()) {
    byAge_.erase(it->second.order);
    entries_.erase(it);
  }
}

std::size_t Cache::size() const {
  std::shared_lock lock(cacheMu_);
  return entries_.size();
}

}  // namespace vesk::dns
