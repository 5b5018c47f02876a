// An array over phase-matrix slots that stores only some of them.
//
// The phase-matrix Fourier components of a run are indexed (..., slot,
// order): the slot, the last index but one, runs over the whole
// phase-matrix store, while the layers of a medium point to a few of its
// slots. A SlotArray keeps the index ranges of the whole store, so every
// reader indexes it by the layer's own slot, and holds storage for the listed
// slots only. Indexing a slot that is not stored stops the run naming the
// array and the slot, in every build: a component that was never computed
// can not be read as zero.
#pragma once

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/farray.hpp"

namespace vrt {

namespace detail {
[[noreturn]] void slot_not_stored(const std::string& name, long slot);
}  // namespace detail

template <class T, int R>
class SlotArray {
  static_assert(R >= 2, "a slot index and an order index at least");
  static constexpr int kSlot = R - 2;  // position of the slot index

 public:
  explicit SlotArray(std::string name) : store_(std::move(name)) {}

  const std::string& name() const { return store_.name(); }
  bool allocated() const { return store_.allocated(); }

  // Creates the array with every slot of the slot range stored.
  template <class... D>
  void allocate(D... dims) {
    static_assert(sizeof...(D) == R, "one range per dimension");
    const std::array<Dim, R> d{Dim(dims)...};
    std::vector<int> every;
    for (long k = d[kSlot].lo; k <= d[kSlot].hi; ++k) every.push_back(static_cast<int>(k));
    allocate_dims(every, d);
  }

  // Creates the array over the given index ranges with storage for the
  // listed slots only; they must lie in the slot range, ascending, each once.
  template <class... D>
  void allocate_slots(const std::vector<int>& slots, D... dims) {
    static_assert(sizeof...(D) == R, "one range per dimension");
    allocate_dims(slots, std::array<Dim, R>{Dim(dims)...});
  }
  // The same uncleared, for a caller that writes every element of the
  // stored slots before any is read (FArray::allocate_written_whole).
  template <class... D>
  void allocate_slots_written_whole(const std::vector<int>& slots, D... dims) {
    static_assert(sizeof...(D) == R, "one range per dimension");
    allocate_dims(slots, std::array<Dim, R>{Dim(dims)...}, false);
  }

  // Releases the array; with kept storage (see FArray) the next creation of
  // the same size reuses it.
  void deallocate() { store_.deallocate(); }
  void deallocate_keep_storage() { store_.deallocate_keep_storage(); }
  void release_if_allocated() {
    if (allocated()) deallocate();
  }
  void release_kept_storage() { store_.release_kept_storage(); }

  // Sets every element of the stored slots.
  void fill(const T& value) { store_.fill(value); }

  // The stored slots, ascending.
  const std::vector<int>& slots() const { return slots_; }
  bool stored(long slot) const {
    const long at = slot - slot_lo_;
    return allocated() && at >= 0 && at < static_cast<long>(position_.size()) &&
           position_[static_cast<std::size_t>(at)] != 0;
  }

  template <class... I>
  T& operator()(I... idx) {
    std::array<long, R> ix{static_cast<long>(idx)...};
    ix[kSlot] = position(ix[kSlot]);
    return std::apply([this](auto... i) -> T& { return store_(i...); }, ix);
  }
  template <class... I>
  const T& operator()(I... idx) const {
    std::array<long, R> ix{static_cast<long>(idx)...};
    ix[kSlot] = position(ix[kSlot]);
    return std::apply([this](auto... i) -> const T& { return store_(i...); }, ix);
  }

  // Bounds of the whole index ranges (the slot dimension over every slot,
  // stored or not).
  long lbound(int d) const { return d - 1 == kSlot ? slot_lo_ : store_.lbound(d); }
  long ubound(int d) const { return d - 1 == kSlot ? slot_hi_ : store_.ubound(d); }
  long extent(int d) const {
    return d - 1 == kSlot ? (slot_hi_ >= slot_lo_ ? slot_hi_ - slot_lo_ + 1 : 0) : store_.extent(d);
  }

 private:
  void allocate_dims(const std::vector<int>& slots, std::array<Dim, R> dims,
                     bool clear_elements = true) {
    if (allocated())
      fatal_stop("Attempting to allocate already allocated variable '" + name() + "'");
    const long lo = dims[kSlot].lo, hi = dims[kSlot].hi;
    for (std::size_t s = 0; s < slots.size(); ++s)
      if (slots[s] < lo || slots[s] > hi || (s > 0 && slots[s] <= slots[s - 1]))
        fatal_stop("Slots of '" + name() + "' are not ascending inside " + std::to_string(lo) +
                   ":" + std::to_string(hi));
    slot_lo_ = lo;
    slot_hi_ = hi;
    slots_ = slots;
    position_.assign(hi >= lo ? static_cast<std::size_t>(hi - lo + 1) : 0, 0);
    for (std::size_t s = 0; s < slots.size(); ++s)
      position_[static_cast<std::size_t>(slots[s] - lo)] = static_cast<int>(s + 1);
    dims[kSlot] = Dim(1, static_cast<long>(slots.size()));
    store_.allocate_dims(dims, clear_elements);
  }

  // Position of a slot in the storage (1-based).
  long position(long slot) const {
    if (!allocated()) detail::not_allocated(name());
    if (slot < slot_lo_ || slot > slot_hi_)
      detail::index_out_of_range(name(), kSlot + 1, slot, slot_lo_, slot_hi_);
    const int at = position_[static_cast<std::size_t>(slot - slot_lo_)];
    if (at == 0) detail::slot_not_stored(name(), slot);
    return at;
  }

  FArray<T, R> store_;
  long slot_lo_ = 1, slot_hi_ = 0;
  std::vector<int> position_;  // by slot - slot_lo_: position in the storage, 0 when not stored
  std::vector<int> slots_;
};

}  // namespace vrt
