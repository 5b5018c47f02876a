// The coefficients of the exponential-linear steps that the integrations of
// one order of scattering take at their Fourier orders m > 0, and the two
// sets of them that let the next order's be formed while the current
// order's are read.
//
// The coefficients of a step depend on the pair's fitted rate, its
// sub-layer thickness and the stream's cosine and transmission, not on m:
// they are formed once per order of scattering from the rates fitted on the
// order's m = 0 source, and read by every m > 0 of that order (possibly at
// the same time on several threads). A medium keeps two sets: the one the
// current order reads, and the other, into which the next order's are
// formed as soon as the current order has formed the next order's m = 0
// source, while the current order's Fourier orders still read theirs. At
// the start of the next order the two change places. Where nothing was
// formed ahead, the m = 0 integration of an order forms the set it reads in
// place, before its other Fourier orders read it. Either way every value
// read is the one forming in place gives: the forming reads only the
// source of m = 0 and the fixed optics of the medium.
#pragma once

#include <cstddef>
#include <vector>

#include "foundation/linexp.hpp"

namespace vrt {

// The coefficients of the m > 0 steps of every pair along every stream of
// one sweep direction. A downward pair is filed under its bottom level, an
// upward pair under its top level.
class SweepCoefficients {
 public:
  void shape(int first_level, int last_level, int first_stream, int last_stream) {
    first_level_ = first_level;
    levels_ = last_level - first_level + 1;
    first_stream_ = first_stream;
    streams_ = last_stream - first_stream + 1;
    table_.resize(static_cast<std::size_t>(levels_) * static_cast<std::size_t>(streams_));
  }
  void invalidate() { levels_ = streams_ = 0; }
  bool shaped_for(int first_level, int last_level, int first_stream, int last_stream) const {
    return first_level_ == first_level && levels_ == last_level - first_level + 1 &&
           first_stream_ == first_stream && streams_ == last_stream - first_stream + 1;
  }
  LinexpCoefficients& at(int level, int stream) { return table_[index(level, stream)]; }
  const LinexpCoefficients& at(int level, int stream) const { return table_[index(level, stream)]; }

 private:
  std::size_t index(int level, int stream) const {
    return static_cast<std::size_t>(level - first_level_) * static_cast<std::size_t>(streams_) +
           static_cast<std::size_t>(stream - first_stream_);
  }
  int first_level_ = 0, levels_ = 0, first_stream_ = 0, streams_ = 0;
  std::vector<LinexpCoefficients> table_;
};

// One medium's coefficients of one order: its down-going streams' and its
// up-going streams'.
struct OrderCoefficientSet {
  SweepCoefficients down, up;
};

// The two sets of one medium and which of them holds what.
class OrderCoefficientSets {
 public:
  // The set the integrations of the current order read at m > 0.
  const OrderCoefficientSet& read() const { return set_[reading_]; }

  // For the m = 0 integration of the current order: the set it forms in
  // place (the one read), or nullptr where the set was formed ahead of the
  // order (the integration then only sweeps). The answer holds for one
  // m = 0 integration of the order: a second one forms the set again.
  OrderCoefficientSet* form_in_place() {
    if (read_formed_ahead_) {
      read_formed_ahead_ = false;
      return nullptr;
    }
    return &set_[reading_];
  }

  // Forms the next order's set, form(set) into the set not read, while the
  // integrations of the current order may read theirs.
  template <class Form>
  void form_next(const Form& form) {
    form(set_[1 - reading_]);
    next_formed_ = true;
  }

  // The start of the next order: its set (formed now where it was not
  // formed ahead) becomes the one read, and the order's m = 0 integration
  // then only sweeps.
  template <class Form>
  void start_next_order(const Form& form) {
    if (!next_formed_) form_next(form);
    reading_ = 1 - reading_;
    next_formed_ = false;
    read_formed_ahead_ = true;
  }

  // The start of a solver run: neither set holds coefficients.
  void reset() {
    for (OrderCoefficientSet& s : set_) {
      s.down.invalidate();
      s.up.invalidate();
    }
    reading_ = 0;
    next_formed_ = false;
    read_formed_ahead_ = false;
  }

 private:
  OrderCoefficientSet set_[2];
  int reading_ = 0;
  bool next_formed_ = false;       // the set not read holds the next order's
  bool read_formed_ahead_ = false;  // the set read was formed before its order's m = 0 integration
};

}  // namespace vrt
