#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace library {

// Values by 64-bit id, kept in the order they were added, in chunks that never move
// (a reference stays valid while the table grows), with a small open-addressed index
// beside them. A library of large entries looked up by id in walk order then reads
// memory in order instead of chasing one heap node per entry, and iterating walks the
// chunks front to back. Values cannot be removed one by one.
template <typename T>
class IdTable {
 public:
  using key_type = uint64_t;
  using mapped_type = T;
  using value_type = std::pair<const uint64_t, T>;
  using size_type = size_t;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = IdTable::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using Table = std::conditional_t<Const, const IdTable, IdTable>;

    Iter() = default;
    Iter(Table* table, size_t pos) : table_(table), pos_(pos) {}
    template <bool C = Const, typename = std::enable_if_t<C>>
    Iter(const Iter<false>& other) : table_(other.table_), pos_(other.pos_) {}

    reference operator*() const { return table_->slot_value(pos_); }
    pointer operator->() const { return &table_->slot_value(pos_); }
    Iter& operator++() {
      ++pos_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++pos_;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.pos_ == b.pos_ && a.table_ == b.table_; }

   private:
    friend class IdTable;
    template <bool>
    friend class Iter;
    Table* table_ = nullptr;
    size_t pos_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  IdTable() = default;
  IdTable(const IdTable& other) {
    try {
      reserve(other.size());
      for (const value_type& v : other) append(v.first, v.second);
    } catch (...) {
      clear();  // no destructor runs for a constructor that throws
      throw;
    }
  }
  IdTable(IdTable&& other) noexcept { swap(other); }
  IdTable& operator=(const IdTable& other) {
    if (this != &other) {
      IdTable copy(other);
      swap(copy);
    }
    return *this;
  }
  IdTable& operator=(IdTable&& other) noexcept {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }
  ~IdTable() { clear(); }

  void swap(IdTable& other) noexcept {
    chunks_.swap(other.chunks_);
    slots_.swap(other.slots_);
    std::swap(size_, other.size_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    for (size_t i = size_; i-- > 0;) slot_value(i).~value_type();
    for (value_type* chunk : chunks_) std::allocator<value_type>().deallocate(chunk, kChunk);
    chunks_.clear();
    chunks_.shrink_to_fit();
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
  }

  // Room for n values without growing the index again.
  void reserve(size_t n) {
    if (wanted_slots(n) > slots_.size()) rehash(wanted_slots(n));
    chunks_.reserve((n + kChunk - 1) / kChunk);
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  iterator find(uint64_t id) {
    const Slot* s = find_slot(id);
    return s ? iterator{this, s->pos} : end();
  }
  const_iterator find(uint64_t id) const {
    const Slot* s = find_slot(id);
    return s ? const_iterator{this, s->pos} : end();
  }
  size_t count(uint64_t id) const { return find_slot(id) ? 1 : 0; }
  // Starts fetching the index slot of id, for a lookup or an insertion a little later:
  // in a large table nearly every slot is a cache miss. Inlined always: a call to it on
  // its own has no visible effect, and the compiler drops it.
  [[gnu::always_inline]] void prefetch(uint64_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(id)]);
  }

  T& at(uint64_t id) {
    const Slot* s = find_slot(id);
    if (!s) throw std::out_of_range("IdTable::at: unknown id");
    return slot_value(s->pos).second;
  }
  const T& at(uint64_t id) const {
    const Slot* s = find_slot(id);
    if (!s) throw std::out_of_range("IdTable::at: unknown id");
    return slot_value(s->pos).second;
  }
  T& operator[](uint64_t id) { return try_emplace(id).first->second; }

  // Where the value under id stands in the order added; npos when absent.
  static constexpr size_t npos = ~size_t{0};
  size_t position(uint64_t id) const {
    const Slot* s = find_slot(id);
    return s ? static_cast<size_t>(s->pos) : npos;
  }
  // The value at a position below size().
  const value_type& at_position(size_t pos) const { return slot_value(pos); }

  // Adds a value made from args unless the id is present; the value under the id and
  // whether it was added.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(uint64_t id, Args&&... args) {
    if (const Slot* s = find_slot(id)) return {iterator{this, s->pos}, false};
    return {iterator{this, append(id, std::forward<Args>(args)...)}, true};
  }
  template <typename V>
  std::pair<iterator, bool> emplace(uint64_t id, V&& value) {
    return try_emplace(id, std::forward<V>(value));
  }

  // Same ids with equal values, whatever the order they were added in.
  friend bool operator==(const IdTable& a, const IdTable& b) {
    if (a.size() != b.size()) return false;
    for (const value_type& v : a) {
      auto it = b.find(v.first);
      if (it == b.end() || !(it->second == v.second)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kChunkShift = 8;
  static constexpr size_t kChunk = size_t{1} << kChunkShift;

  struct Slot {
    uint64_t id = 0;
    uint64_t pos = kEmpty;
  };
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  // At most half of the slots are used: probes stay short and mostly in one cache line.
  static size_t wanted_slots(size_t n) {
    size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    return slots;
  }

  size_t home(uint64_t id) const {
    // Ids are hashes already, but small test ids and ids alike in their low bits must
    // spread too.
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> 32) & (slots_.size() - 1);
  }

  const Slot* find_slot(uint64_t id) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(id);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos == kEmpty) return nullptr;
      if (s.id == id) return &s;
    }
  }

  void rehash(size_t slot_count) {
    std::vector<Slot> fresh(slot_count);
    slots_.swap(fresh);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : fresh) {
      if (s.pos == kEmpty) continue;
      size_t i = home(s.id);
      while (slots_[i].pos != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  template <typename... Args>
  size_t append(uint64_t id, Args&&... args) {
    if (wanted_slots(size_ + 1) > slots_.size()) rehash(wanted_slots(size_ + 1));
    if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::allocator<value_type>().allocate(kChunk));
    value_type* place = chunks_[size_ >> kChunkShift] + (size_ & (kChunk - 1));
    ::new (static_cast<void*>(place))
        value_type(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple(std::forward<Args>(args)...));
    const size_t mask = slots_.size() - 1;
    size_t i = home(id);
    while (slots_[i].pos != kEmpty) i = (i + 1) & mask;
    slots_[i] = {id, size_};
    return size_++;
  }

  value_type& slot_value(size_t pos) { return chunks_[pos >> kChunkShift][pos & (kChunk - 1)]; }
  const value_type& slot_value(size_t pos) const { return chunks_[pos >> kChunkShift][pos & (kChunk - 1)]; }

  std::vector<value_type*> chunks_;
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace library
