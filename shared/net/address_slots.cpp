/*
 * Counts the places held per address under one mutex; each successful take needs one give_back,
 * and a refused take needs none.
 */
#include "shared/net/address_slots.h"

bool AddressSlots::take(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t& held = held_[address];
  if (held >= per_address_) return false;
  ++held;
  return true;
}

void AddressSlots::give_back(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(address);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}
