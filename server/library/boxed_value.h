#pragma once
#include <memory>

namespace library {

// A value held on the heap only once something is written to it: most tracks carry none
// of the rarer tags, and an empty box costs one pointer instead of their full size.
// Copies are deep; an empty box reads as a default-made value.
template <typename T>
class BoxedValue {
 public:
  BoxedValue() = default;
  BoxedValue(const BoxedValue& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  BoxedValue(BoxedValue&&) noexcept = default;
  BoxedValue& operator=(const BoxedValue& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  BoxedValue& operator=(BoxedValue&&) noexcept = default;

  const T& get() const { return p_ ? *p_ : empty_value(); }
  // The value to write to, made on first use.
  T& edit() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  bool held() const { return p_ != nullptr; }
  // Frees a value that holds nothing but defaults.
  void drop_if_empty() {
    if (p_ && *p_ == empty_value()) p_.reset();
  }

  friend bool operator==(const BoxedValue& a, const BoxedValue& b) { return a.get() == b.get(); }

 private:
  static const T& empty_value() {
    static const T empty{};
    return empty;
  }
  std::unique_ptr<T> p_;
};

}  // namespace library
