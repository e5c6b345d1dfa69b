#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// Connections held at once per client address, so that one host of the LAN cannot take
// every place a listener has.
class AddressSlots {
 public:
  explicit AddressSlots(size_t per_address) : per_address_(per_address) {}
  // Takes a place for `address`; false when it holds all of its own already.
  bool take(const std::string& address);
  void give_back(const std::string& address);

 private:
  const size_t per_address_;
  std::mutex mutex_;
  std::map<std::string, size_t> held_;
};
