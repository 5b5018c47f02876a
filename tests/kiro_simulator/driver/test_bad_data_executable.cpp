// Bad data in the tables of a run, through the real executable: each case
// damages one table of a private copy of the example data set (a NaN, an
// infinity, a negative or out-of-order value, a wrong stored type, a table
// cut short) and the run must stop while reading it: exit status 1, not a
// signal, the message naming the file and the dataset and index or the line
// (and column), and nothing in the result folder. The stops come at the
// start-up, so each case takes a few seconds at most.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "executable_run.hpp"
#include "foundation/fortran_format.hpp"
#include "whole_run_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using vrt::test::ProcessResult;
using vrt::test::ScenarioRun;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Damage to HDF5 files, through the library's C interface.

class H5Edit {
 public:
  // Opens read-write even when a caller only reads. Throwing here means the destructor never
  // closes an invalid handle.
  explicit H5Edit(const fs::path& file) : f_(H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT)) {
    if (f_ < 0) throw std::runtime_error("cannot open " + file.string());
  }
  // Closing is what hands the damage to the simulator: a temporary such as H5Edit(path).set(...)
  // closes the file at the end of its statement, before the run starts.
  ~H5Edit() { H5Fclose(f_); }
  H5Edit(const H5Edit&) = delete;
  H5Edit& operator=(const H5Edit&) = delete;

  // Value at one index, in the dataset's own floating-point type (so that
  // a NaN or an infinity is stored as it is, not converted).
  void set(const std::string& name, const std::vector<hsize_t>& index, double v) { access(name, index, &v, true); }
  // Returns a 4-byte value widened to double, so messages can quote the number as stored and not
  // as it was computed.
  double get(const std::string& name, const std::vector<hsize_t>& index) {
    double v = 0.0;
    access(name, index, &v, false);
    return v;
  }
  // The dataset's values (row-major) and extents.
  std::vector<double> values(const std::string& name, std::vector<hsize_t>* dims = nullptr) {
    const hid_t d = H5Dopen2(f_, name.c_str(), H5P_DEFAULT);
    const hid_t space = H5Dget_space(d);
    // The rank sizes the extents; the last dimension varies fastest in the values read below,
    // which is the layout the flat indexing in the cases relies on.
    std::vector<hsize_t> ext(static_cast<std::size_t>(H5Sget_simple_extent_ndims(space)));
    H5Sget_simple_extent_dims(space, ext.data(), nullptr);
    std::vector<double> v(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    // HDF5 converts from the stored type, so a float dataset arrives as exact doubles.
    H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
    H5Sclose(space);
    H5Dclose(d);
    if (dims != nullptr) *dims = ext;
    return v;
  }
  // The dataset's values replaced (row-major, in its extents).
  void write_values(const std::string& name, const std::vector<double>& v) {
    // The vector must hold as many values as the dataset has points, because H5Dwrite takes the
    // count from the dataset and not from v. Callers get this by editing what values() returned.
    const hid_t d = H5Dopen2(f_, name.c_str(), H5P_DEFAULT);
    if (d < 0) throw std::runtime_error("no dataset " + name);
    const herr_t status = H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
    H5Dclose(d);
    if (status < 0) throw std::runtime_error("cannot write " + name);
  }
  // The dataset stored anew as 32-bit integers (its values truncated).
  void as_int32(const std::string& name) {
    // HDF5 cannot change the type of an existing dataset, so the values are read first, the link
    // is deleted and a new dataset takes the name. Attributes are not carried over. The values
    // must be finite and fit 32 bits for the cast to be defined.
    std::vector<hsize_t> dims;
    const std::vector<double> v = values(name, &dims);
    std::vector<std::int32_t> ints(v.size());
    std::transform(v.begin(), v.end(), ints.begin(), [](double x) { return static_cast<std::int32_t>(x); });
    H5Ldelete(f_, name.c_str(), H5P_DEFAULT);
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t d = H5Dcreate2(f_, name.c_str(), H5T_STD_I32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dwrite(d, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, ints.data());
    H5Dclose(d);
    H5Sclose(space);
  }

 private:
  // Shared path of set and get. The index needs one entry for each dimension of the dataset, since
  // the element selection reads as many coordinates as the rank.
  void access(const std::string& name, const std::vector<hsize_t>& index, double* v, bool write) {
    const hid_t d = H5Dopen2(f_, name.c_str(), H5P_DEFAULT);
    if (d < 0) throw std::runtime_error("no dataset " + name);
    const hid_t type = H5Dget_type(d);
    // Only the size is looked at: 4 bytes go through a float buffer, other sizes through the
    // caller's double.
    const bool single = H5Tget_size(type) == 4;
    const hid_t space = H5Dget_space(d);
    H5Sselect_elements(space, H5S_SELECT_SET, 1, index.data());
    const hsize_t one = 1;
    // The memory side is a single-element space, to match the one element selected in the file.
    const hid_t mem = H5Screate_simple(1, &one, nullptr);
    // On a read this merely gives f a defined start, because get passes 0.0.
    float f = static_cast<float>(*v);
    herr_t status = 0;
    if (write)
      status = single ? H5Dwrite(d, H5T_NATIVE_FLOAT, mem, space, H5P_DEFAULT, &f)
                      : H5Dwrite(d, H5T_NATIVE_DOUBLE, mem, space, H5P_DEFAULT, v);
    else
      status = single ? H5Dread(d, H5T_NATIVE_FLOAT, mem, space, H5P_DEFAULT, &f)
                      : H5Dread(d, H5T_NATIVE_DOUBLE, mem, space, H5P_DEFAULT, v);
    if (!write && single) *v = static_cast<double>(f);
    H5Sclose(mem);
    H5Sclose(space);
    H5Tclose(type);
    H5Dclose(d);
    // Checked after the handles are closed, so a failed transfer does not keep the dataset or its
    // spaces open.
    if (status < 0) throw std::runtime_error("cannot access " + name);
  }
  hid_t f_;
};

// The radiometer sample nearest the centre of band `band` of a group, where
// the example's responses peak.
hsize_t peak_sample(const fs::path& file, const std::string& group, hsize_t band) {
  // The band counts from 0. This may open a file that the caller already has open; HDF5 allows
  // that within one process when both ask for read-write access.
  H5Edit f(file);
  const double centre = f.get("/" + group + "/center_wavelength", {band});
  // The /blue wavelengths are used for every group, so the result is an index into that grid. With
  // two samples equally near, min_element takes the first.
  const std::vector<double> w = f.values("/blue/sampled_wavelength");
  const auto nearest = std::min_element(w.begin(), w.end(), [centre](double a, double b) {
    return std::fabs(a - centre) < std::fabs(b - centre);
  });
  return static_cast<hsize_t>(nearest - w.begin());
}

// ---------------------------------------------------------------------------
// Damage to text tables: a line (counted from 1) replaced or edited.

std::vector<std::string> read_lines(const fs::path& p) {
  // A file that cannot be opened gives an empty list, and line endings are stripped.
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void write_lines(const fs::path& p, const std::vector<std::string>& lines) {
  // Opening truncates the file, so the caller must have read the lines it needs beforehand.
  std::ofstream out(p);
  for (const auto& l : lines) out << l << '\n';
}

// The edit may change, add or drop lines in place; the whole file is rewritten afterwards.
void edit_lines(const fs::path& p, const std::function<void(std::vector<std::string>&)>& edit) {
  std::vector<std::string> lines = read_lines(p);
  edit(lines);
  write_lines(p, lines);
}

// The line with its blank-separated value `column` (from 1) replaced.
std::string with_value(const std::string& line, int column, const std::string& text) {
  // Column spacing is not kept: "10 2 3" with column 2 set to nan becomes "  10  nan  3". A column
  // past the end throws from at().
  std::istringstream in(line);
  std::vector<std::string> tokens;
  for (std::string t; in >> t;) tokens.push_back(t);
  tokens.at(static_cast<std::size_t>(column - 1)) = text;
  std::string out;
  for (const auto& t : tokens) out += "  " + t;
  return out;
}

void set_text_value(const fs::path& p, int line, int column, const std::string& text) {
  // Meant for blank-separated tables; a comma-separated row would count as one token unless its
  // commas are replaced first.
  edit_lines(p, [&](auto& l) { l.at(static_cast<std::size_t>(line - 1)) = with_value(l[line - 1], column, text); });
}

// Keeps the header lines and the rows whose first value is at most `last`.
void end_table_at(const fs::path& p, int header, double last) {
  // Header lines are copied unread, as stod would throw on text. In the rows stod stops at the
  // first character that is no part of a number, so comma-separated and blank-separated tables
  // both work. A limit of 500 keeps the row of 500 itself.
  edit_lines(p, [&](auto& lines) {
    std::vector<std::string> kept(lines.begin(), lines.begin() + header);
    for (std::size_t i = static_cast<std::size_t>(header); i < lines.size(); ++i)
      if (std::stod(lines[i]) <= last) kept.push_back(lines[i]);
    lines = kept;
  });
}

// A number as the HDF5 reading layer prints a value, and as a 4-byte float.
std::string text(double v) {
  // Nine significant digits tell any two floats apart. Short values stay short, as in -0.5, and a
  // NaN prints as nan.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// ---------------------------------------------------------------------------

struct BadData {
  // Becomes the test's name, so it must be unique and hold only letters, digits or underscores.
  const char* name;
  const char* example;  // the example input
  // Runs once on the case's own ScenarioRun, before the simulator starts.
  std::function<void(ScenarioRun&)> damage;
  // Called after the damage and before the run, so it can read the damaged values back from the
  // file and quote them.
  std::function<std::string(ScenarioRun&)> message;  // part of the output
};

// Lets the test library print a case by name in its listings and failures.
std::ostream& operator<<(std::ostream& os, const BadData& c) { return os << c.name; }

const char* land = "land_seg4.inp";
const char* ocean = "ocean_seg4.inp";
const char* swir = "ocean_swir.inp";

// Files count from 1, as component1.h5.
fs::path component(const ScenarioRun& r, int i) { return r.aerosol() / ("component" + std::to_string(i) + ".h5"); }
// The trailing blank lets callers append the finding directly.
std::string aerosol_dataset(const ScenarioRun& r, int i, const std::string& d) {
  return "DATASET " + d + " OF AEROSOL OPTICS FILE " + component(r, i).string() + " ";
}
// These helpers build paths from the run's own folders, so the same expression serves the damage
// and the expected text.
fs::path radiometer(const ScenarioRun& r) { return r.aux() / "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc"; }
fs::path polarimeter(const ScenarioRun& r) { return r.aux() / "meluvix_isrf.nc"; }
fs::path tavo2(const ScenarioRun& r) { return r.aux() / "TAVO2_RSR_Composite_v01b.csv"; }
fs::path profile(const ScenarioRun& r) { return r.gas() / "atmmod" / "afglus.dat"; }
fs::path h2o_table(const ScenarioRun& r) {
  return r.gas() / "H2O" / "HITRAN2020" / "KIRO_H2O_Abs_396to2300_Single_LUT2020.h5";
}
fs::path co2_table(const ScenarioRun& r) {
  return r.gas() / "CO2" / "HITRAN2020" / "KIRO_CO2_Abs_781to2300_Single_LUT2020.h5";
}
// Prefix of the text-table messages, which go on with LINE and perhaps COLUMN. The HDF5 tables
// follow the file name with DATASET instead, so those cases spell their text out.
std::string reading(const fs::path& p) { return "ERROR READING " + p.string() + " AT "; }

// A value of an aerosol file set and the message that names it.
BadData aerosol_value(const char* name, int file, const char* dataset, std::vector<hsize_t> index, double v,
                      const std::string& rule) {
  // Indices are printed from 0 without blanks: {0, 200, 1} gives (0,200,1). The copy of index is
  // needed because the lambda outlives the parameter.
  auto index_text = [index] {
    std::string s = "(";
    for (std::size_t d = 0; d < index.size(); ++d) s += (d ? "," : "") + std::to_string(index[d]);
    return s + ")";
  };
  // Both functions capture by value, as they run long after this call returns. The dataset name is
  // held as a pointer, so it must be a literal.
  return {name, land, [=](ScenarioRun& r) { H5Edit(component(r, file)).set(dataset, index, v); },
          [=](ScenarioRun& r) {
            // The value passes through float because the expected text quotes the number as a
            // 4-byte float holds it.
            return aerosol_dataset(r, file, dataset) + "HOLDS " + text(static_cast<float>(v)) + " AT INDEX " +
                   index_text() + ", " + rule;
          }};
}

// Building the list touches no file: each case only stores functions, which run inside its own
// test. A new case needs its damage, its expected text and an example that reads the damaged
// table.
std::vector<BadData> cases() {
  const std::string not_finite = "NOT A FINITE NUMBER";
  return {
      // Aerosol optics files: every element of every dataset.
      aerosol_value("AerosolNanInP11", 1, "Aerosol_Phmxmie_TAVO", {0, 200, 1}, nan, not_finite),
      aerosol_value("AerosolNanInElement2", 1, "Aerosol_Phmxmie_TAVO", {1, 200, 1}, nan, not_finite),
      aerosol_value("AerosolNanInP12", 2, "Aerosol_Phmxmie_TAVO", {4, 37, 3}, nan, not_finite),
      aerosol_value("AerosolInfinityInP33", 2, "Aerosol_Phmxmie_TAVO", {2, 300, 0}, inf, not_finite),
      aerosol_value("AerosolNegativeP11", 1, "Aerosol_Phmxmie_ZUL", {0, 10, 150}, -0.5, "A NEGATIVE PHASE FUNCTION P11"),
      aerosol_value("AerosolNegativeExtinction", 1, "Aerosol_Cext_TAVO", {2}, -0.5, "A NEGATIVE EXTINCTION"),
      aerosol_value("AerosolNanExtinction", 2, "Aerosol_Cext_ZUL", {100}, nan, not_finite),
      aerosol_value("AerosolNanRefractiveIndex", 1, "Aerosol_Mif_MELU", {7}, nan, not_finite),
      {"AerosolScatteringAboveExtinction", land,
       [](ScenarioRun& r) {
         // One and a half times the extinction is finite and positive, so only the comparison of
         // the two datasets can refuse it.
         H5Edit f(component(r, 1));
         f.set("Aerosol_Cscat_TAVO", {3}, 1.5 * f.get("Aerosol_Cext_TAVO", {3}));
       },
       [](ScenarioRun& r) {
         // Both numbers are read back, since the product was rounded when stored. No blank is
         // written before the free_format value; its spacing is whatever that function returns.
         H5Edit f(component(r, 1));
         return aerosol_dataset(r, 1, "Aerosol_Cscat_TAVO") + "HOLDS " + text(f.get("Aerosol_Cscat_TAVO", {3})) +
                " AT INDEX (3), ABOVE THE EXTINCTION" + vrt::free_format(f.get("Aerosol_Cext_TAVO", {3})) +
                " OF Aerosol_Cext_TAVO";
       }},
      // Phase matrices that light cannot have: an element above P11 in
      // magnitude. Element m, angle k, band j of a set at ((m n) + k) count + j.
      {"AerosolP11ScaledByFourMillionthsAtOneAngle", land,
       [](ScenarioRun& r) {
         // P11 stays positive and finite, so a check of single values passes it; only the ratio to
         // the other elements gives it away.
         H5Edit f(component(r, 1));
         f.set("Aerosol_Phmxmie_TAVO", {0, 100, 0}, 4e-6 * f.get("Aerosol_Phmxmie_TAVO", {0, 100, 0}));
       },
       [](ScenarioRun& r) {
         // Element 1, P22, is the one the message must name, at the same angle and band as the
         // reduced P11.
         H5Edit f(component(r, 1));
         return aerosol_dataset(r, 1, "Aerosol_Phmxmie_TAVO") + "HOLDS " + text(f.get("Aerosol_Phmxmie_TAVO", {1, 100, 0})) +
                " AT INDEX (1,100,0), AN ELEMENT P22 LARGER IN MAGNITUDE THAN P11 = " +
                text(f.get("Aerosol_Phmxmie_TAVO", {0, 100, 0})) + " AT INDEX (0,100,0) (NO PHASE MATRIX HAS ONE)";
       }},
      {"AerosolP12MinusOneAndAHalfP11", land,
       [](ScenarioRun& r) {
         H5Edit f(component(r, 2));
         std::vector<hsize_t> dims;
         std::vector<double> v = f.values("Aerosol_Phmxmie_TAVO", &dims);
         // One element fills angles times bands values, so element 4, P12, starts at 4 * plane and
         // element 0, P11, at 0. The same q then means the same angle and band in both.
         const std::size_t plane = dims[1] * dims[2];
         // The negative factor makes the case depend on the magnitude: a signed comparison with
         // P11 would let it through.
         for (std::size_t q = 0; q < plane; ++q) v[4 * plane + q] = -1.5 * v[q];
         f.write_values("Aerosol_Phmxmie_TAVO", v);
       },
       [](ScenarioRun& r) {
         // The whole plane is damaged, so the first offender, angle 0 and band 0, is the one
         // reported.
         H5Edit f(component(r, 2));
         return aerosol_dataset(r, 2, "Aerosol_Phmxmie_TAVO") + "HOLDS " + text(f.get("Aerosol_Phmxmie_TAVO", {4, 0, 0})) +
                " AT INDEX (4,0,0), AN ELEMENT P12 LARGER IN MAGNITUDE THAN P11 = " +
                text(f.get("Aerosol_Phmxmie_TAVO", {0, 0, 0})) + " AT INDEX (0,0,0)";
       }},
      {"AerosolP11OneInTenBillionAtOneAngle", land,
       [](ScenarioRun& r) { H5Edit(component(r, 1)).set("Aerosol_Phmxmie_TAVO", {0, 250, 2}, 1e-10); },
       [](ScenarioRun& r) {
         // P22 is read from the file, while P11 is the written 1e-10 rounded to float, the form in
         // which it is stored.
         H5Edit f(component(r, 1));
         return aerosol_dataset(r, 1, "Aerosol_Phmxmie_TAVO") + "HOLDS " + text(f.get("Aerosol_Phmxmie_TAVO", {1, 250, 2})) +
                " AT INDEX (1,250,2), AN ELEMENT P22 LARGER IN MAGNITUDE THAN P11 = " + text(static_cast<float>(1e-10)) +
                " AT INDEX (0,250,2)";
       }},
      {"AerosolWavelengthTableReversed", land,
       [](ScenarioRun& r) {
         // Every wavelength stays a valid number; only the order is wrong.
         H5Edit f(component(r, 1));
         std::vector<double> w = f.values("WaveLength_ZUL");
         std::reverse(w.begin(), w.end());
         f.write_values("WaveLength_ZUL", w);
       },
       [](ScenarioRun& r) {
         // Read after the reversal, so index 0 holds what was the last wavelength and index 1
         // already falls below it.
         H5Edit f(component(r, 1));
         return aerosol_dataset(r, 1, "WaveLength_ZUL") + "HOLDS " + text(f.get("WaveLength_ZUL", {1})) + " AT INDEX (1), AFTER " +
                text(f.get("WaveLength_ZUL", {0})) + " AT INDEX (0): THE WAVELENGTHS DO NOT RISE WHERE THE CENTRES OF BANDS 1 AND 2";
       }},
      // Values that the reader's own rules refuse, named at the file they
      // stand in (not later, where another table or the scene meets them).
      {"AerosolAngleCountAboveTheStore", land, [](ScenarioRun& r) { H5Edit(component(r, 1)).set("NUM_SCAT_ANG", {0}, 5000); },
       [](ScenarioRun& r) {
         // The expected text spans two output lines, joined by the newline, so both must appear
         // together.
         return "ERROR, NANGMIE_LOCAL>NUMMIEANGMAX\nNUM_SCAT_ANG = 5000 IN AEROSOL OPTICS FILE " + component(r, 1).string() +
                ": MORE THAN THE 4200 SCATTERING ANGLES";
       }},
      {"AerosolScatteringAnglesReversed", land,
       [](ScenarioRun& r) {
         // Turned round, the table starts at 180 degrees. The message gives the position twice, as
         // index 0 and as angle 1.
         H5Edit f(component(r, 1));
         std::vector<double> a = f.values("Aerosol_Phmxmie_Scatang");
         std::reverse(a.begin(), a.end());
         f.write_values("Aerosol_Phmxmie_Scatang", a);
       },
       [](ScenarioRun& r) {
         return aerosol_dataset(r, 1, "Aerosol_Phmxmie_Scatang") + "HOLDS 180 AT INDEX (0), SCATTERING ANGLE (1) IS NOT ZERO";
       }},
      {"AerosolZeroCrossSectionsAtTheReferenceBand", land,
       [](ScenarioRun& r) {
         // Both cross sections go to zero together: with the extinction alone at zero, the
         // scattering would exceed it and the other rule would speak first.
         H5Edit f(component(r, 1));
         f.set("Aerosol_Cext_TAVO", {1}, 0.0);
         f.set("Aerosol_Cscat_TAVO", {1}, 0.0);
       },
       [](ScenarioRun& r) {
         // The blanks inside the parentheses belong to the fixed-width wavelength and must match
         // exactly.
         return "HAS A ZERO EXTINCTION CROSS SECTION AT THE REFERENCE BAND 343 (   549.47 NM): " +
                aerosol_dataset(r, 1, "Aerosol_Cext_TAVO") + "HOLDS 0 AT INDEX (1)";
       }},
      {"AerosolZeroPhaseMatrixAtTheReferenceBand", land,
       [](ScenarioRun& r) {
         // Every element of band 343 (index 1 of the set) zero: P11 is no
         // phase function there, and no other element passes it.
         H5Edit f(component(r, 2));
         std::vector<hsize_t> dims;
         std::vector<double> v = f.values("Aerosol_Phmxmie_TAVO", &dims);
         // The band is the last and fastest dimension, so starting at 1 and stepping by the band
         // count visits band index 1 of each element and angle. With four bands that is 1, 5, 9
         // and so on.
         for (std::size_t q = 1; q < v.size(); q += dims[2]) v[q] = 0.0;
         f.write_values("Aerosol_Phmxmie_TAVO", v);
       },
       [](ScenarioRun& r) {
         // With each element zero none exceeds P11, so the text expected is the one for an
         // all-zero P11, quoted at its first angle.
         return aerosol_dataset(r, 2, "Aerosol_Phmxmie_TAVO") +
                "HOLDS 0 AT INDEX (0,0,1), THE FIRST VALUE OF P11 OF BAND 343, WHICH IS 0 AT EVERY ONE OF THE 401 "
                "SCATTERING ANGLES";
       }},
      {"AerosolExtinctionStoredAsIntegers", land, [](ScenarioRun& r) { H5Edit(component(r, 2)).as_int32("Aerosol_Cext_TAVO"); },
       [](ScenarioRun& r) {
         // Only the storage type is refused here, so the truncated numbers do not matter.
         return aerosol_dataset(r, 2, "Aerosol_Cext_TAVO") + "IS STORED AS 32-BIT INTEGERS, FLOATING-POINT VALUES EXPECTED";
       }},

      // Band responses of the three instruments.
      {"ResponseLiteralNanInPolarimeterTable", land,
       [](ScenarioRun& r) {
         edit_lines(tavo2(r), [](auto& l) {
           // The first field is kept and the rest replaced, so nan becomes column 2. The search
           // accepts a comma or a blank as separator.
           std::string& row = l.at(47);  // line 48
           const auto comma = row.find_first_of(", ");
           row = row.substr(0, comma) + ",nan,900,0,901,0,902,0,903,-7.5";
         });
       },
       [](ScenarioRun& r) { return reading(tavo2(r)) + "LINE 48: 'nan' is not a finite number"; }},
      {"ResponseNanAtShortWaveInfraredPeak", land,
       [](ScenarioRun& r) {
         // The NaN goes where the response is large, so a reader that looked only at significant
         // samples would still meet it.
         H5Edit(radiometer(r)).set("/SWIR/RSR", {5, peak_sample(radiometer(r), "SWIR", 5)}, nan);
       },
       [](ScenarioRun& r) {
         // The damage touches the responses and not the wavelengths, so searching again finds the
         // same sample.
         return "HDF5 FILE " + radiometer(r).string() + ", DATASET /SWIR/RSR: HOLDS nan AT INDEX (5," +
                std::to_string(peak_sample(radiometer(r), "SWIR", 5)) + "), NOT A FINITE NUMBER";
       }},
      {"ResponseNegativeRadiometerValue", land,
       [](ScenarioRun& r) { H5Edit(radiometer(r)).set("/red/RSR", {10, 3000}, -0.5); },
       [](ScenarioRun& r) {
         // -0.5 is exact in binary, so the text can be written out without reading the value back.
         return "HDF5 FILE " + radiometer(r).string() + ", DATASET /red/RSR: HOLDS -0.5 AT INDEX (10,3000), A NEGATIVE RESPONSE";
       }},
      {"ResponseNegativePolarimeterValue", land,
       [](ScenarioRun& r) { H5Edit(polarimeter(r)).set("/isrf", {3, 1000}, -0.25); },
       [](ScenarioRun& r) {
         return "HDF5 FILE " + polarimeter(r).string() + ", DATASET /isrf: HOLDS -0.25 AT INDEX (3,1000), A NEGATIVE RESPONSE";
       }},
      {"ResponseSampleWavelengthsOutOfOrder", land,
       [](ScenarioRun& r) { H5Edit(radiometer(r)).set("/blue/sampled_wavelength", {500}, 290.0); },
       [](ScenarioRun& r) {
         // 290 is below the sample before it, so index 500 itself is named and not its neighbour.
         return "HDF5 FILE " + radiometer(r).string() +
                ", DATASET /blue/sampled_wavelength: HOLDS 290 AT INDEX (500), A SAMPLE WAVELENGTH THAT DOES NOT RISE";
       }},
      // A corrupted band centre is the response table's fault, found there,
      // not in the aerosol optics files whose wavelengths follow the centres.
      {"ResponseRadiometerCentreOutsideItsResponse", land,
       [](ScenarioRun& r) { H5Edit(radiometer(r)).set("/blue/center_wavelength", {50}, 1000.0); },
       [](ScenarioRun& r) {
         // The index counts from 0 and the band from 1, so index 50 is band 51. A centre of 1000
         // nm lies far outside the 430.9 to 449.1 nm its response covers.
         return "HDF5 FILE " + radiometer(r).string() +
                ", DATASET /blue/center_wavelength: HOLDS 1000 AT INDEX (50), THE CENTRE OF BAND 51 OUTSIDE ITS RESPONSE, "
                "WHICH REACHES 1.0E-4 FROM 430.9 TO 449.1 NM IN /blue/RSR";
       }},
      {"ResponseLastRedCentreOutsideItsResponse", land,
       [](ScenarioRun& r) { H5Edit(radiometer(r)).set("/red/center_wavelength", {162}, 980.0); },
       [](ScenarioRun& r) {
         // Band numbers run through the whole set and not within a group: index 162 of /red is
         // band 282.
         return "HDF5 FILE " + radiometer(r).string() +
                ", DATASET /red/center_wavelength: HOLDS 980 AT INDEX (162), THE CENTRE OF BAND 282 OUTSIDE ITS RESPONSE";
       }},
      {"ResponsePolarimeterCentreCorrupted", land,
       [](ScenarioRun& r) { H5Edit(polarimeter(r)).set("/wavelength", {10}, 3000.0); },
       [](ScenarioRun& r) {
         // Index 10 is band 302 here. The text expected is about two neighbouring centres, 3000
         // and 490 nm, and must still name the file that holds the centres.
         return "THE WAVELENGTHS DO NOT FALL WHERE THE CENTRES OF BANDS 302 AND 303 (3000 AND 490 NM) FALL (THE CENTRES OF " +
                polarimeter(r).string() + ")";
       }},
      {"ResponseSecondPolarimeterBandWithoutResponse", land,
       [](ScenarioRun& r) {
         edit_lines(tavo2(r), [](auto& l) {
           for (std::size_t i = 18; i < l.size(); ++i) {
             std::string& row = l[i];
             std::replace(row.begin(), row.end(), ',', ' ');
             row = with_value(row, 4, "0");
           }
         });
       },
       [](ScenarioRun& r) {
         // No single row is at fault, so the first row of the table stands for the whole column.
         return reading(tavo2(r)) + "LINE 19, COLUMN 4: the response of band 343 reaches 1.0E-4 in no row of the table";
       }},
      {"ResponseBeyondTheLastRowOfPolarimeterTable", land,
       [](ScenarioRun& r) {
         // Column 8 is the 0.5, the response of band 345. A response still that high in the last
         // row means that the band goes on past the table.
         edit_lines(tavo2(r), [](auto& l) { l.back() = "1210.0,0,900,0,901,0,902,0.5,903,-7.5"; });
       },
       [](ScenarioRun& r) {
         return reading(tavo2(r)) +
                "LINE 181, COLUMN 8: the response of band 345 is 0.5 in the last row: the table does not cover the band";
       }},

      // The atmosphere profile and its CH4 file.
      {"ProfileNegativeOzoneDensity", land, [](ScenarioRun& r) { set_text_value(profile(r), 40, 5, "-6.5E+11"); },
       [](ScenarioRun& r) { return reading(profile(r)) + "LINE 40, COLUMN 5: O3 number density -6.5e+11 cm-3 is negative"; }},
      {"ProfileTemperatureMinus220K", land, [](ScenarioRun& r) { set_text_value(profile(r), 45, 3, "-220.0"); },
       [](ScenarioRun& r) { return reading(profile(r)) + "LINE 45, COLUMN 3: temperature -220 K is not positive"; }},
      {"ProfileInteriorLevelsSwapped", land,
       [](ScenarioRun& r) { edit_lines(profile(r), [](auto& l) { std::swap(l[29], l[30]); }); },
       [](ScenarioRun& r) {
         return reading(profile(r)) + "LINE 31, COLUMN 1: altitude 22 km does not fall below 21 km of the level before";
       }},
      {"ProfileNegativeWaterVapourDensity", land, [](ScenarioRun& r) { set_text_value(profile(r), 47, 7, "-1.0E+17"); },
       [](ScenarioRun& r) { return reading(profile(r)) + "LINE 47, COLUMN 7: H2O number density -1e+17 cm-3 is negative"; }},
      {"ProfileNegativePressure", land, [](ScenarioRun& r) { set_text_value(profile(r), 20, 2, "-5.0"); },
       [](ScenarioRun& r) { return reading(profile(r)) + "LINE 20, COLUMN 2: pressure -5 mb is not positive"; }},
      {"ProfileReversed", land,
       [](ScenarioRun& r) { edit_lines(profile(r), [](auto& l) { std::reverse(l.begin() + 2, l.end()); }); },
       [](ScenarioRun& r) {
         return reading(profile(r)) + "LINE 4, COLUMN 1: altitude 1 km does not fall below 0 km of the level before";
       }},
      // A mistyped exponent: the air density off the ideal gas's, a gas
      // density above the air's.
      {"ProfileAirDensityExponentFlipped", land, [](ScenarioRun& r) { set_text_value(profile(r), 50, 4, "2.092331E-19"); },
       [](ScenarioRun& r) {
         // The expected density can be checked by hand: 79500 Pa / (1.380649e-23 J/K * 275.2 K) is
         // about 2.0924e25 per cubic metre, or 2.0924e19 per cubic centimetre.
         return reading(profile(r)) +
                "LINE 50, COLUMN 4: air number density 2.092331e-19 cm-3 is not within a factor of 2 of 2.092355e+19 cm-3, "
                "the ideal gas's p / (k T) at 795 mb and 275.2 K";
       }},
      {"ProfileNo2DensityExponentFlipped", land, [](ScenarioRun& r) { set_text_value(profile(r), 50, 9, "4.816201E+78"); },
       [](ScenarioRun& r) {
         // The value is a finite, positive double, so only the comparison with the air density in
         // the same row refuses it.
         return reading(profile(r)) +
                "LINE 50, COLUMN 9: NO2 number density 4.816201e+78 cm-3 exceeds the air number density 2.092331e+19 cm-3";
       }},
      {"ProfileWithoutOzone", land,
       [](ScenarioRun& r) {
         edit_lines(profile(r), [](auto& l) {
           // Zero is not negative, so each row passes by itself; it is the column, the sum over
           // the levels, that cannot be scaled to 300 DU.
           for (std::size_t i = 2; i < l.size(); ++i) l[i] = with_value(l[i], 5, "0.0");
         });
       },
       [](ScenarioRun& r) {
         return "THE O3 COLUMN OF THE ATMOSPHERE PROFILE IS 0 DU: IT CANNOT BE RESCALED TO 300 DU\nTHE ATMOSPHERE PROFILE " +
                profile(r).string() + " HOLDS NO O3";
       }},
      {"ProfileNanInMethaneFile", land,
       [](ScenarioRun& r) { set_text_value(r.gas() / "atmmod" / "afglus_ch4_vmr.dat", 12, 2, "nan"); },
       [](ScenarioRun& r) {
         return reading(r.gas() / "atmmod" / "afglus_ch4_vmr.dat") + "LINE 12: 'nan' is not a finite number";
       }},

      // Solar spectra.
      {"SolarSpectrumEndingAt2000nmShortWaveInfrared", swir,
       [](ScenarioRun& r) { end_table_at(r.aux() / "tsis1_hsrs_binned_fs.csv", 1, 2000.0); },
       [](ScenarioRun& r) {
         // The text stops after the first digit of the wavelength, so the case does not depend on
         // which one beyond 2000 nm the run asks for.
         return "THE SOLAR SPECTRUM " + (r.aux() / "tsis1_hsrs_binned_fs.csv").string() +
                " COVERS 202 TO 2000 NM; THE RUN NEEDS IT AT 2";
       }},
      {"SolarSpectrumNegativeIrradiance", land,
       [](ScenarioRun& r) {
         edit_lines(r.aux() / "tsis1_hsrs_binned_fs.csv", [](auto& l) {
           // Only the wavelength before the first comma survives; the irradiance becomes column 2.
           std::string& row = l.at(999);  // line 1000
           row = row.substr(0, row.find(',')) + ",-1.5,0";
         });
       },
       [](ScenarioRun& r) {
         return reading(r.aux() / "tsis1_hsrs_binned_fs.csv") + "LINE 1000, COLUMN 2: irradiance -1.5 is negative";
       }},
      {"SolarFallbackSpectrumWithInfinity", land,
       [](ScenarioRun& r) {
         // The first spectrum has to be gone, since the case is about the run turning to f0.txt
         // and refusing what it finds there.
         fs::remove(r.aux() / "tsis1_hsrs_binned_fs.csv");
         set_text_value(r.aux() / "f0.txt", 20, 2, "inf");
       },
       [](ScenarioRun& r) { return reading(r.aux() / "f0.txt") + "LINE 20: 'inf' is not a finite number"; }},

      // Gas absorption tables.
      {"GasCrossSectionsStoredAsInt32", land, [](ScenarioRun& r) { H5Edit(h2o_table(r)).as_int32("/xsec"); },
       [](ScenarioRun& r) {
         // The type is expected to be refused before the values are used, so cross sections
         // truncated to integers never get a message of their own.
         return "ERROR READING " + h2o_table(r).string() +
                ", DATASET /xsec: IS STORED AS 32-BIT INTEGERS, FLOATING-POINT VALUES EXPECTED";
       }},
      {"GasNanInUsedCrossSectionRow", land,
       // Row 2300 of 4000 (about 1490 nm), inside the line-by-line grid.
       [](ScenarioRun& r) { H5Edit(h2o_table(r)).set("/xsec", {4, 1, 2300, 8}, nan); },
       [](ScenarioRun& r) {
         // The four numbers are the full index of one element, in the order the dataset stores its
         // dimensions.
         return "ERROR READING " + h2o_table(r).string() + ", DATASET /xsec: HOLDS nan AT INDEX (4,1,2300,8), " + "NOT A FINITE NUMBER";
       }},
      {"GasInfinitePressureNode", land, [](ScenarioRun& r) { H5Edit(co2_table(r)).set("/p_grid", {20}, inf); },
       [](ScenarioRun& r) {
         // An infinite node can still be in rising order after finite ones, so an order check
         // alone might not catch it.
         return "ERROR READING " + co2_table(r).string() + ", DATASET /p_grid: HOLDS inf AT INDEX (20), NOT A FINITE NUMBER";
       }},
      {"GasNanInOzoneTable", land,
       [](ScenarioRun& r) { set_text_value(r.gas() / "O3" / "Ozone_abs_x_wTemperatureFit.dat", 500, 3, "nan"); },
       [](ScenarioRun& r) {
         return reading(r.gas() / "O3" / "Ozone_abs_x_wTemperatureFit.dat") + "LINE 500: 'nan' is not a finite number";
       }},

      // Water tables and land spectra.
      {"PureWaterTableEndingAt500nm", ocean, [](ScenarioRun& r) { end_table_at(r.aux() / "water_coef.txt", 30, 500.0); },
       [](ScenarioRun& r) {
         // The first 30 lines are header and are kept. The text ends at the first digit of the
         // wavelength, as in the solar case.
         return "THE PURE-WATER ABSORPTION TABLE " + (r.aux() / "water_coef.txt").string() +
                " COVERS 200 TO 500 NM; THE RUN NEEDS IT AT 9";
       }},
      {"PureWaterNegativeAbsorption", land,
       [](ScenarioRun& r) { set_text_value(r.aux() / "aw_proctol_IOCCG2018.txt", 100, 2, "-0.01"); },
       [](ScenarioRun& r) {
         return reading(r.aux() / "aw_proctol_IOCCG2018.txt") + "LINE 100, COLUMN 2: coefficient -0.01 m-1 is negative";
       }},
      // Surfaces that reflect more than they receive, and negative kernel
      // weights (line 48 is the row of 760 nm).
      {"LandFisoFive", land,
       [](ScenarioRun& r) {
         edit_lines(r.land() / "land_reflectance_vegetation.txt", [](auto& l) {
           // All rows below the header get fiso 5, so the report does not depend on one row being
           // used.
           for (std::size_t i = 1; i < l.size(); ++i) l[i] = with_value(l[i], 2, "5.0");
         });
       },
       [](ScenarioRun& r) {
         // The line named belongs to the first simulation band refused and not to the first
         // damaged row. The text stops at the comma, leaving out the numbers that follow.
         return "ERROR IN " + (r.land() / "land_reflectance_vegetation.txt").string() +
                " AT LINE 14: simulation band 172 (440.159 nm) takes fiso 5, ";
       }},
      {"LandNegativeVolumetricWeight", land,
       [](ScenarioRun& r) { set_text_value(r.land() / "land_reflectance_vegetation.txt", 48, 3, "-0.1"); },
       [](ScenarioRun& r) {
         // Only the row of 760 nm is damaged, so the text names the table's own wavelength and no
         // simulation band.
         return reading(r.land() / "land_reflectance_vegetation.txt") +
                "LINE 48, COLUMN 3: fvol -0.1 at 760 nm is a negative kernel weight of the Ross-Li bottom";
       }},
      {"LandSpectrumWithNan", land,
       [](ScenarioRun& r) { set_text_value(r.land() / "land_reflectance_vegetation.txt", 50, 3, "nan"); },
       [](ScenarioRun& r) {
         return reading(r.land() / "land_reflectance_vegetation.txt") + "LINE 50: 'nan' is not a finite number";
       }},
  };
}

// Holds no shared state: each case builds its own ScenarioRun, so the order of the tests does not
// matter.
class BadDataRun : public ::testing::TestWithParam<BadData> {};

TEST_P(BadDataRun, StopsWhileReadingWithStatusOneAndNoResult) {
  // Both checks come before the ScenarioRun is built, so a machine without the executable or the
  // examples skips and does not fail.
  if (!vrt::test::have_simulator()) GTEST_SKIP() << "no simulator executable";
  if (!fs::exists(vrt::test::example_dir() / "inputs" / GetParam().example)) GTEST_SKIP() << "no example data";
  ScenarioRun run(GetParam().example);
  GetParam().damage(run);
  // Must sit between the damage and the run: several messages quote values read from the damaged
  // files.
  const std::string message = GetParam().message(run);
  const ProcessResult r = run.run();
  // These are expectations and not assertions, so a crash still reports the status, the text and
  // the leftover files together.
  EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
  // A substring search, because a case's message is only a part of what the program prints.
  EXPECT_NE(r.out.find(message), std::string::npos) << "expected: " << message << "\noutput:\n" << r.out;
  // An empty list shows that the stop came before any result file was created, partial ones
  // included.
  EXPECT_EQ(run.result_dir_entries(), std::vector<std::string>{});
}

// Each case becomes a test of its own, named after it, so a single table can be picked out with
// the test filter.
INSTANTIATE_TEST_SUITE_P(Tables, BadDataRun, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<BadData>& info) { return std::string(info.param.name); });

}  // namespace
