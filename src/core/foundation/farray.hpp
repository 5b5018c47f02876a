// The one array type of the module state groups.
//
// Column-major storage (the first index runs fastest), an arbitrary lower
// bound per dimension, and an explicit allocation state: creating an array
// that exists, or releasing one that does not, stops the run with a message
// naming the array. Sizes are computed with overflow checks, and every element
// is value-initialised on creation (zero for numbers and for the Stokes and
// Mueller records), also when the creation reuses the memory of an earlier
// release that kept it. An array whose creator writes every element before
// any is read is created uncleared instead (allocate_written_whole): its
// elements hold what the memory held until they are written.
//
// Index checks are compiled in when VRT_BOUNDS_CHECK is defined (the
// sanitizer build of the tests); a wrong index then stops the run with the
// array's name instead of reading or writing outside it.
#pragma once

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"

namespace vrt {

// Index range lo..hi (inclusive) of one dimension; a plain count n means 1..n.
struct Dim {
  long lo;
  long hi;
  Dim(long n) : lo(1), hi(n) {}  // NOLINT(google-explicit-constructor)
  Dim(long l, long h) : lo(l), hi(h) {}
};

namespace detail {
[[noreturn]] void index_out_of_range(const std::string& name, int dim, long index, long lo,
                                     long hi);
[[noreturn]] void not_allocated(const std::string& name);

// A block of bytes to be set to zero.
struct ByteBlock {
  void* p;
  std::size_t n;
};
// Sets the blocks to zero, in pieces spread over the threads that pay for
// them: one core clears only a few GB/s, and the arrays of a solver call
// come to tens of MB.
void clear_blocks(const std::vector<ByteBlock>& blocks);
}  // namespace detail

// Test hook: while set, every uncleared creation (allocate_written_whole)
// fills its storage with all-ones bytes (a NaN in every double), so that an
// element its creator fails to write shows in what is computed from it. Set
// from the start in the index-checked build (the sanitizer build of the
// tests), so that every run there shows that nothing reads such storage
// before writing it; off otherwise. Set and cleared only between loops.
inline bool& poison_uncleared_storage() {
#ifdef VRT_BOUNDS_CHECK
  static bool on = true;
#else
  static bool on = false;
#endif
  return on;
}

// Zero-initialised storage of trivially copyable elements. New memory comes
// from calloc, so large arrays get pages the system has already cleared and
// nothing is written until an element is first touched; element types whose
// value-initialised form is not all zero bits are initialised explicitly.
// Storage that was retired (kept after its array was released) is reused by
// the next request it can hold and cleared then, which spares a repeated
// array of the same size its fresh pages and their faults. A request that
// its caller overwrites whole (clear = false) is neither cleared on reuse
// nor taken from calloc, which clears memory the process has used before.
template <class T>
class ZeroedStorage {
  static_assert(std::is_trivially_copyable_v<T>, "array elements are plain values");

 public:
  ZeroedStorage() = default;
  ZeroedStorage(const ZeroedStorage& o) { copy_from(o); }
  ZeroedStorage& operator=(const ZeroedStorage& o) {
    if (this != &o) {
      ZeroedStorage tmp(o);
      swap(tmp);
    }
    return *this;
  }
  ZeroedStorage(ZeroedStorage&& o) noexcept { swap(o); }
  ZeroedStorage& operator=(ZeroedStorage&& o) noexcept {
    swap(o);
    return *this;
  }
  ~ZeroedStorage() { std::free(ptr_); }

  // n value-initialised elements, or with clear = false n elements left as
  // the memory holds them; false when the memory cannot be had.
  bool reset(std::size_t n, bool clear_elements = true) {
    const T zero{};
    static const unsigned char zero_bytes[sizeof(T)] = {};
    const bool zero_bits = std::memcmp(&zero, zero_bytes, sizeof(T)) == 0;
    if (ptr_ != nullptr && n > 0 && n <= capacity_) {
      n_ = n;
      if (!clear_elements)
        poison_if_asked();
      else if (zero_bits)
        std::memset(static_cast<void*>(ptr_), 0, n * sizeof(T));
      else
        for (std::size_t i = 0; i < n; ++i) ptr_[i] = zero;
      return true;
    }
    clear();
    if (n == 0) return true;
    void* p = clear_elements ? std::calloc(n, sizeof(T)) : std::malloc(n * sizeof(T));
    if (p == nullptr) return false;
    ptr_ = static_cast<T*>(p);
    n_ = capacity_ = n;
    if (!clear_elements)
      poison_if_asked();
    else if (!zero_bits)
      for (std::size_t i = 0; i < n; ++i) ptr_[i] = zero;
    return true;
  }
  // Gives the memory back.
  void clear() {
    std::free(ptr_);
    ptr_ = nullptr;
    n_ = capacity_ = 0;
  }
  // Holds no elements but keeps the memory for the next reset.
  void retire() { n_ = 0; }
  void swap(ZeroedStorage& o) noexcept {
    std::swap(ptr_, o.ptr_);
    std::swap(n_, o.n_);
    std::swap(capacity_, o.capacity_);
  }
  T& operator[](std::size_t i) { return ptr_[i]; }
  const T& operator[](std::size_t i) const { return ptr_[i]; }
  T* data() { return ptr_; }
  const T* data() const { return ptr_; }
  std::size_t size() const { return n_; }

 private:
  void copy_from(const ZeroedStorage& o) {
    if (o.n_ == 0) return;
    ptr_ = static_cast<T*>(std::malloc(o.n_ * sizeof(T)));
    if (ptr_ == nullptr) fatal_stop("Allocation would exceed memory limit");
    std::memcpy(static_cast<void*>(ptr_), o.ptr_, o.n_ * sizeof(T));
    n_ = capacity_ = o.n_;
  }
  void poison_if_asked() {
    if (poison_uncleared_storage()) std::memset(static_cast<void*>(ptr_), 0xff, n_ * sizeof(T));
  }
  T* ptr_ = nullptr;
  std::size_t n_ = 0;
  std::size_t capacity_ = 0;
};

template <class T, int R>
class FArray {
  static_assert(R >= 1 && R <= 6, "rank 1 to 6");

 public:
  explicit FArray(std::string name) : name_(std::move(name)) {}
  FArray() : name_("unnamed") {}

  const std::string& name() const { return name_; }
  bool allocated() const { return allocated_; }

  template <class... D>
  void allocate(D... dims) {
    static_assert(sizeof...(D) == R, "one range per dimension");
    allocate_dims(std::array<Dim, R>{Dim(dims)...});
  }

  // Creates the array without clearing it, for a caller that writes every
  // element before any element is read (the elements hold what the memory
  // held until then).
  template <class... D>
  void allocate_written_whole(D... dims) {
    static_assert(sizeof...(D) == R, "one range per dimension");
    allocate_dims(std::array<Dim, R>{Dim(dims)...}, false);
  }

  void allocate_dims(const std::array<Dim, R>& dims, bool clear_elements = true) {
    if (allocated_) fatal_stop("Attempting to allocate already allocated variable '" + name_ + "'");
    std::size_t count = 1;
    for (int d = 0; d < R; ++d) {
      const long lo = dims[d].lo;
      const long hi = dims[d].hi;
      long ext = 0;
      if (hi >= lo) {
        if (__builtin_sub_overflow(hi, lo, &ext) || __builtin_add_overflow(ext, 1L, &ext))
          fatal_stop("Integer overflow when calculating the amount of memory to allocate ('" +
                     name_ + "')");
      }
      lo_[d] = lo;
      ext_[d] = ext;
      std::size_t next = 0;
      if (__builtin_mul_overflow(count, static_cast<std::size_t>(ext), &next))
        fatal_stop("Integer overflow when calculating the amount of memory to allocate ('" +
                   name_ + "')");
      count = next;
    }
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes) ||
        bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
      fatal_stop("Integer overflow when calculating the amount of memory to allocate ('" + name_ +
                 "')");
    // No machine holds more than this; larger requests fail here rather than
    // in the allocator.
    constexpr std::size_t max_allocation_bytes = std::size_t{1} << 44;
    if (bytes > max_allocation_bytes)
      fatal_stop("Allocation would exceed memory limit ('" + name_ + "')");
    if (!data_.reset(count, clear_elements)) fatal_stop("Allocation would exceed memory limit ('" + name_ + "')");
    long stride = 1;
    for (int d = 0; d < R; ++d) {
      stride_[d] = stride;
      stride *= (ext_[d] > 0 ? ext_[d] : 1);
    }
    offset0_ = 0;
    for (int d = 0; d < R; ++d) offset0_ += lo_[d] * stride_[d];
    allocated_ = true;
  }

  void deallocate() {
    if (!allocated_) fatal_stop("Attempt to DEALLOCATE unallocated '" + name_ + "'");
    data_.clear();
    allocated_ = false;
  }

  // Releases the array as deallocate does (the array no longer exists and
  // a second release stops the run) but keeps its memory: the next creation
  // that fits reuses it, cleared. For the arrays of a solver run, which the
  // next run creates again at the same sizes.
  void deallocate_keep_storage() {
    if (!allocated_) fatal_stop("Attempt to DEALLOCATE unallocated '" + name_ + "'");
    data_.retire();
    allocated_ = false;
  }

  // Releases the array when it exists (for clean-up paths and test resets).
  void release_if_allocated() {
    if (allocated_) deallocate();
  }

  // Gives back the memory that a release kept; an existing array keeps its
  // memory.
  void release_kept_storage() {
    if (!allocated_) data_.clear();
  }

  template <class... I>
  T& operator()(I... idx) {
    return data_[static_cast<std::size_t>(offset(static_cast<long>(idx)...))];
  }
  template <class... I>
  const T& operator()(I... idx) const {
    return data_[static_cast<std::size_t>(offset(static_cast<long>(idx)...))];
  }

  long lbound(int d) const { return lo_[d - 1]; }
  long ubound(int d) const { return lo_[d - 1] + ext_[d - 1] - 1; }
  long extent(int d) const { return ext_[d - 1]; }
  std::size_t size() const { return data_.size(); }

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  T* begin() { return data_.data(); }
  T* end() { return data_.data() + data_.size(); }
  const T* begin() const { return data_.data(); }
  const T* end() const { return data_.data() + data_.size(); }

  void fill(const T& value) {
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = value;
  }

  // Position of an element in storage order, for kernels that walk an
  // array contiguously.
  template <class... I>
  long linear_index(I... idx) const {
    return offset(static_cast<long>(idx)...);
  }

 private:
  template <class... I>
  long offset(I... idx) const {
    static_assert(sizeof...(I) == R, "one index per dimension");
    const long ix[R] = {idx...};
#ifdef VRT_BOUNDS_CHECK
    if (!allocated_) detail::not_allocated(name_);
    for (int d = 0; d < R; ++d)
      if (ix[d] < lo_[d] || ix[d] >= lo_[d] + ext_[d])
        detail::index_out_of_range(name_, d + 1, ix[d], lo_[d], lo_[d] + ext_[d] - 1);
#endif
    long off = -offset0_;
    for (int d = 0; d < R; ++d) off += ix[d] * stride_[d];
    return off;
  }

  std::string name_;
  ZeroedStorage<T> data_;
  std::array<long, R> lo_{};
  std::array<long, R> ext_{};
  std::array<long, R> stride_{};
  long offset0_ = 0;
  bool allocated_ = false;
};

// Sets every element of the given arrays (created uncleared, of elements
// whose zero is all zero bits) to zero, all of them in one parallel region.
template <class T, int R>
void clear_together(const std::vector<FArray<T, R>*>& arrays) {
  static_assert(std::is_trivially_copyable_v<T>, "cleared bytewise");
  std::vector<detail::ByteBlock> blocks;
  blocks.reserve(arrays.size());
  for (FArray<T, R>* a : arrays) blocks.push_back({a->data(), a->size() * sizeof(T)});
  detail::clear_blocks(blocks);
}

}  // namespace vrt
