#include "scene/instrument_bands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/hdf5_read.hpp"
#include "foundation/text_table.hpp"

namespace vrt {

namespace kid = kiro_instrument_design;

std::filesystem::path join_directory(const std::string& dir, const std::string& name) {
  const auto end = dir.find_last_not_of(' ');
  const std::string trimmed = end == std::string::npos ? std::string() : dir.substr(0, end + 1);
  return std::filesystem::path(trimmed) / name;
}

int nearest_instrument_band(const InstrumentBands& bands, int first, int last,
                            double wavelength_nm) {
  int best = first;
  double dmin = std::abs(wavelength_nm - bands.wv_band(first));
  for (int k = first + 1; k <= last; ++k) {
    const double d = std::abs(wavelength_nm - bands.wv_band(k));
    if (d < dmin) {
      dmin = d;
      best = k;
    }
  }
  return best;
}

namespace {

// The responses of one radiometer group: per band its centre, width and the
// full row of responses on the shared sample wavelengths.
struct RadiometerGroup {
  const char* name;
  int first_band;
  int nband;
};

constexpr RadiometerGroup radiometer_groups[3] = {
    {"blue", 1, kid::nband_blue}, {"red", 1 + kid::nband_blue, kid::nband_red},
    {"SWIR", 1 + kid::nband_blue + kid::nband_red, kid::nband_swir}};

// The response level at which a band's response window starts and ends: a
// response that still reaches it at the first or the last sample of a table
// goes on beyond the table, which then does not cover the band.
const double response_threshold = single(1.0e-4f);

bool positive(double x) { return x > 0.0; }
bool not_negative(double x) { return x >= 0.0; }

// Stops unless the values rise strictly from one to the next.
void require_ascending(const h5::Dataset& d, const std::vector<double>& v, const std::string& rule) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!(v[i] > v[i - 1]))
      d.fail_value(i, v[i], rule + " (THE VALUE BEFORE IS" + free_format(v[i - 1]) + ")");
}

// Stops when row k of a response dataset [nb][ns] (its values at row)
// still reaches the threshold at its first or last sample (wavelengths
// first_nm, last_nm).
template <class T>
void require_band_covered(const h5::Dataset& d, const T* row, std::size_t k, std::size_t ns,
                          int band, double first_nm, double last_nm) {
  const std::size_t ends[2] = {0, ns - 1};
  const double at[2] = {first_nm, last_nm};
  for (int e = 0; e < 2; ++e)
    if (row[ends[e]] >= response_threshold)
      d.fail_value(k * ns + ends[e], row[ends[e]],
                   "THE RESPONSE OF BAND " + std::to_string(band) + " AT " +
                       (e == 0 ? "ITS FIRST" : "ITS LAST") + " SAMPLE," + free_format(at[e]) +
                       " NM: THE SAMPLES DO NOT COVER THE BAND");
}

// The radiometer's bands come first: blue, red and short-wave infrared.
constexpr int nrad = kid::nband_blue + kid::nband_red + kid::nband_swir;  // 291

// The radiometer's shared sample wavelengths and, per band (b at b), the
// first sample of its response window (0 when no sample reaches the
// threshold) and the responses over the window as stored, 32-bit floats: a
// float widens exactly to the double the band set holds.
struct RadiometerResponses {
  std::vector<double> sample_wavelength;
  std::vector<int> first_sample = std::vector<int>(nrad + 1, 0);
  std::vector<std::vector<float>> window = std::vector<std::vector<float>>(nrad + 1);
};

// The response window of band b from its row of ns responses: from the first
// to the last sample reaching the threshold, interior dips kept.
void keep_window(int b, const std::vector<float>& row, RadiometerResponses& out) {
  const int ns = static_cast<int>(row.size());
  int j1 = 0;
  int j2 = 0;
  for (int j = 1; j <= ns; ++j)
    if (static_cast<double>(row[static_cast<std::size_t>(j - 1)]) >= response_threshold) {
      j1 = j;
      break;
    }
  for (int j = ns; j >= 1; --j)
    if (static_cast<double>(row[static_cast<std::size_t>(j - 1)]) >= response_threshold) {
      j2 = j;
      break;
    }
  out.first_sample[static_cast<std::size_t>(b)] = j1;
  if (j1 > 0)
    out.window[static_cast<std::size_t>(b)].assign(row.begin() + (j1 - 1), row.begin() + j2);
}

// The response rows of one group, one row at a time (the rows are the
// file's chunks): every value finite and not negative, every band inside
// the samples; each band's window kept.
void read_group_responses(const h5::File& f, const RadiometerGroup& g, RadiometerResponses& out) {
  const std::vector<double>& wl = out.sample_wavelength;
  const hsize_t ns = wl.size();
  const h5::Dataset d = f.dataset(std::string("/") + g.name + "/RSR");
  d.require_shape({static_cast<hsize_t>(g.nband), ns});
  std::vector<float> row(static_cast<std::size_t>(ns));
  for (int k = 0; k < g.nband; ++k) {
    const std::size_t kk = static_cast<std::size_t>(k);
    d.read_float_hyperslab({static_cast<hsize_t>(k), 0}, {}, {1, ns}, {}, row.data(), ns);
    for (std::size_t j = 0; j < row.size(); ++j)
      if (!not_negative(row[j])) d.fail_value(kk * ns + j, row[j], "A NEGATIVE RESPONSE");
    require_band_covered(d, row.data(), kk, ns, g.first_band + k, wl.front(), wl.back());
    keep_window(g.first_band + k, row, out);
  }
}

// A wavelength widened from a 4-byte value, with the digits it was stored
// with ("430.9", not "430.8999938964844").
std::string short_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.7g", v);
  return buf;
}

// A band's centre lies where the band responds: within its response
// window, or between the window's end and the sample beyond it, where the
// response is below the threshold (on coarse samples the response between
// two samples is not known). A centre elsewhere (a corrupted value) would
// put the band's light, and every table read by band centre, at another
// band's place.
void require_centres_in_windows(const h5::Dataset& d, const RadiometerGroup& g,
                                const RadiometerResponses& r, const InstrumentBands& bands) {
  const std::vector<double>& wl = r.sample_wavelength;
  for (int k = 0; k < g.nband; ++k) {
    const int b = g.first_band + k;
    const int j1 = r.first_sample[static_cast<std::size_t>(b)];
    if (j1 == 0) continue;  // no response at all: response_windows names the band
    const std::size_t first = static_cast<std::size_t>(j1 - 1);
    const std::size_t last = first + r.window[static_cast<std::size_t>(b)].size() - 1;
    const double lo = wl[first > 0 ? first - 1 : first];
    const double hi = wl[last + 1 < wl.size() ? last + 1 : last];
    const double c = bands.wv_band(b);
    if (!(c >= lo && c <= hi))
      d.fail_value(static_cast<std::uint64_t>(k), c,
                   "THE CENTRE OF BAND " + std::to_string(b) + " OUTSIDE ITS RESPONSE, WHICH REACHES " +
                       "1.0E-4 FROM " + short_number(wl[first]) + " TO " + short_number(wl[last]) +
                       " NM IN /" + g.name + "/RSR");
  }
}

// Reads the radiometer table: centres and widths of the three groups (into
// the band set), then the shared sample wavelengths and the response rows,
// every value read as a 32-bit float (the centres, widths and wavelengths
// widened); of each row only its response window is kept. Every centre
// lies inside its band's window.
RadiometerResponses read_radiometer(const std::filesystem::path& path, InstrumentBands& bands) {
  RadiometerResponses out;
  const h5::File f(path);
  auto read_widened = [](const h5::Dataset& d, const h5::Shape& shape) {
    const std::vector<float> v = d.read_floats(shape);
    return std::vector<double>(v.begin(), v.end());
  };
  std::vector<h5::Dataset> centres;
  for (const auto& g : radiometer_groups) {
    const hsize_t n = static_cast<hsize_t>(g.nband);
    const h5::Dataset width = f.dataset(std::string("/") + g.name + "/bandwidth");
    const auto fwhm = read_widened(width, {n});
    width.require_each(fwhm, positive, "A BANDWIDTH THAT IS NOT POSITIVE");
    centres.push_back(f.dataset(std::string("/") + g.name + "/center_wavelength"));
    const auto centre = read_widened(centres.back(), {n});
    for (int k = 0; k < g.nband; ++k) {
      bands.kiro_fwhm(g.first_band + k) = fwhm[static_cast<std::size_t>(k)];
      bands.wv_band(g.first_band + k) = centre[static_cast<std::size_t>(k)];
    }
  }
  const h5::Dataset samples = f.dataset("/blue/sampled_wavelength");
  const h5::Shape ext = samples.shape();
  if (ext.size() != 1 || ext[0] < 1)
    samples.fail("SHAPE " + h5::shape_text(ext) + ", EXPECTED ONE DIMENSION OF AT LEAST 1");
  out.sample_wavelength = read_widened(samples, {ext[0]});
  require_ascending(samples, out.sample_wavelength, "A SAMPLE WAVELENGTH THAT DOES NOT RISE");
  for (const auto& g : radiometer_groups) read_group_responses(f, g, out);
  for (std::size_t i = 0; i < centres.size(); ++i)
    require_centres_in_windows(centres[i], radiometer_groups[i], out, bands);
  return out;
}

// The window length of every radiometer band into the band set; a band whose
// response never reaches the threshold stops.
void response_windows(const RadiometerResponses& r, const std::filesystem::path& path,
                      InstrumentBands& bands) {
  for (int b = 1; b <= nrad; ++b) {
    if (r.first_sample[static_cast<std::size_t>(b)] == 0)
      fatal_stop("NO RESPONSE OF RADIOMETER BAND " + std::to_string(b) + " (CENTRE" +
                 free_format(bands.wv_band(b)) + " NM) REACHES 1.0E-4 IN " + path.string());
    bands.nils_kiro(b) = static_cast<int>(r.window[static_cast<std::size_t>(b)].size());
  }
}

// The radiometer's bands: centres, widths and responses on their windows;
// the response arrays are sized here for the widest window of all bands.
void radiometer_setup(const std::filesystem::path& path, InstrumentBands& bands) {
  const RadiometerResponses r = read_radiometer(path, bands);
  response_windows(r, path, bands);
  int widest = 0;
  for (int b = 1; b <= nrad; ++b)
    if (bands.nils_kiro(b) > widest) widest = bands.nils_kiro(b);
  std::cout << "NILS_KIRO_RAW,NILS_MAX="
            << free_format(static_cast<long>(r.sample_wavelength.size()))
            << free_format(static_cast<long>(widest)) << '\n'
            << std::flush;

  bands.nils_dim = widest > kid::nsample_melu ? widest : kid::nsample_melu;
  bands.ils_deltawavelength.allocate(bands.nwv_band, bands.nils_dim);
  bands.ils_kiro.allocate(bands.nwv_band, bands.nils_dim);
  for (int b = 1; b <= nrad; ++b) {
    const int j1 = r.first_sample[static_cast<std::size_t>(b)];
    const std::vector<float>& window = r.window[static_cast<std::size_t>(b)];
    for (int k = 1; k <= bands.nils_kiro(b); ++k) {
      const std::size_t j = static_cast<std::size_t>(j1 + k - 2);
      bands.ils_deltawavelength(b, k) = r.sample_wavelength[j] - bands.wv_band(b);
      bands.ils_kiro(b, k) = static_cast<double>(window[static_cast<std::size_t>(k - 1)]);
    }
  }
}

// The multi-angle polarimeter: 50 centres sharing one set of 2001 offsets.
void polarimeter_setup(const std::filesystem::path& path, InstrumentBands& bands) {
  const h5::File f(path);
  constexpr hsize_t nm = kid::nband_melu;
  constexpr hsize_t nk = kid::nsample_melu;
  const auto centre = f.read_doubles("/wavelength", {nm});
  const h5::Dataset offsets = f.dataset("/delta_wavelength");
  const auto offset = offsets.read_doubles({nk});
  require_ascending(offsets, offset, "AN OFFSET THAT DOES NOT RISE");
  const h5::Dataset responses = f.dataset("/isrf");
  const auto isrf = responses.read_doubles({nm, nk});
  responses.require_each(isrf, not_negative, "A NEGATIVE RESPONSE");
  for (std::size_t m = 0; m < nm; ++m) {
    const int band = nrad + 1 + static_cast<int>(m);
    require_band_covered(responses, isrf.data() + m * nk, m, nk, band, centre[m] + offset.front(),
                         centre[m] + offset.back());
    // A band without response would have no light to average.
    const double* row = isrf.data() + m * nk;
    if (!std::any_of(row, row + nk, [](double x) { return x >= response_threshold; }))
      responses.fail("NO RESPONSE OF POLARIMETER BAND " + std::to_string(band) + " (ROW " +
                     std::to_string(m) + ", CENTRE" + free_format(centre[m]) +
                     " NM) REACHES 1.0E-4: THE BAND HAS NO RESPONSE");
  }
  for (int m = 1; m <= kid::nband_melu; ++m) {
    const int b = nrad + m;
    bands.wv_band(b) = centre[static_cast<std::size_t>(m - 1)];
    bands.kiro_fwhm(b) = 5.0;
    for (int k = 1; k <= kid::nsample_melu; ++k) {
      bands.ils_deltawavelength(b, k) = offset[static_cast<std::size_t>(k - 1)];
      bands.ils_kiro(b, k) = isrf[static_cast<std::size_t>((m - 1) * kid::nsample_melu + k - 1)];
    }
  }
}

// The second polarimeter: built-in centres and widths, responses from the
// table, one row of ten values per line (a missing value must not shift
// the columns), on wavelengths that rise from row to row. Negative values
// are noise of the wings and count as 0; a band that still responds in
// the first or the last row goes on beyond the table.
void second_polarimeter_setup(const std::filesystem::path& path, InstrumentBands& bands) {
  const int first_tavo2 = nrad + kid::nband_melu + 1;  // 342
  for (int i = 0; i < 4; ++i) {
    bands.wv_band(first_tavo2 + i) = map_instrument_design::wv_band_seg4[i];
    bands.kiro_fwhm(first_tavo2 + i) = map_instrument_design::kiro_fwhm_seg4[i];
  }
  TextTable t(path);
  t.skip_lines(18);
  double previous_wavelength = 0.0;
  // Per band the wavelengths and lines of its first and last rows that reach
  // the response threshold.
  std::array<double, 4> first_nm{}, last_nm{};
  std::array<long, 4> first_line{}, last_line{};
  long first_row_line = 0;
  for (int k = 1; k <= kid::nsample_tavo2; ++k) {
    std::string line;
    if (!t.next_line(line))
      t.fail("unexpected end of file, " + std::to_string(kid::nsample_tavo2 - k + 1) + " of " +
             std::to_string(kid::nsample_tavo2) + " response rows missing");
    const auto tokens = split_free_format(line);
    if (tokens.size() != 10)
      t.fail("a response row holds 10 values, this one " + std::to_string(tokens.size()));
    double v[10] = {};
    for (int c = 0; c < 10; ++c) {
      v[c] = t.finite_real(tokens[static_cast<std::size_t>(c)]);
      if (c >= 1 && v[c] < 0.0) v[c] = 0.0;
    }
    if (k > 1 && !(v[0] > previous_wavelength))
      t.fail_column(1, "wavelength" + free_format(v[0]) + " nm does not rise above" +
                           free_format(previous_wavelength) + " nm of the row before");
    previous_wavelength = v[0];
    if (k == 1 || k == kid::nsample_tavo2)
      for (int i = 0; i < 4; ++i)
        if (v[2 * i + 1] >= response_threshold)
          t.fail_column(2 * i + 2, "the response of band " + std::to_string(first_tavo2 + i) +
                                       " is" + free_format(v[2 * i + 1]) + " in the " +
                                       (k == 1 ? "first" : "last") +
                                       " row: the table does not cover the band");
    for (int i = 0; i < 4; ++i) {
      bands.ils_kiro(first_tavo2 + i, k) = v[2 * i + 1];
      bands.ils_deltawavelength(first_tavo2 + i, k) = v[0] - map_instrument_design::wv_band_seg4[i];
      if (v[2 * i + 1] >= response_threshold) {
        if (first_line[static_cast<std::size_t>(i)] == 0) {
          first_line[static_cast<std::size_t>(i)] = t.line_number();
          first_nm[static_cast<std::size_t>(i)] = v[0];
        }
        last_line[static_cast<std::size_t>(i)] = t.line_number();
        last_nm[static_cast<std::size_t>(i)] = v[0];
      }
    }
    if (k == 1) first_row_line = t.line_number();
  }
  // Every band responds, and around its centre: a band whose response lies
  // elsewhere would average no light over its window.
  for (int i = 0; i < 4; ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    const double c = map_instrument_design::wv_band_seg4[i];
    if (first_line[u] == 0)
      t.fail_at(first_row_line, 2 * i + 2,
                "the response of band " + std::to_string(first_tavo2 + i) +
                    " reaches 1.0E-4 in no row of the table: the band has no response");
    if (!(c >= first_nm[u] && c <= last_nm[u]))
      t.fail_at(first_line[u], 2 * i + 2,
                "the response of band " + std::to_string(first_tavo2 + i) + " reaches 1.0E-4 from" +
                    free_format(first_nm[u]) + " to" + free_format(last_nm[u]) +
                    " nm (lines " + std::to_string(first_line[u]) + " to " +
                    std::to_string(last_line[u]) + "), away from the band's centre" +
                    free_format(c) + " nm");
  }
}

}  // namespace

std::vector<int> swir_simulation_bands(const double* centre, const double* fwhm, int n) {
  // The windows taken so far, as closed intervals in nm.
  std::vector<std::pair<double, double>> taken;
  auto covered = [&](double lo, double hi) {
    // Sweep the windows in order of their lower ends: lo..hi is covered when
    // the windows reach from lo to hi without a gap.
    std::vector<std::pair<double, double>> w = taken;
    std::sort(w.begin(), w.end());
    double reach = lo;
    for (const auto& [a, b] : w) {
      if (a > reach) break;
      reach = std::max(reach, b);
      if (reach >= hi) return true;
    }
    return false;
  };
  std::vector<int> bands;
  for (int k = 0; k < n; ++k) {
    const double lo = centre[k] - fwhm[k], hi = centre[k] + fwhm[k];
    if (covered(lo, hi)) continue;
    bands.push_back(k + 1);
    taken.emplace_back(lo, hi);
  }
  return bands;
}

namespace {

// The simulation band list: the 5-nm grid from the first blue centre to
// just beyond the last red centre, the short-wave infrared bands whose
// windows the others do not cover, the polarimeter bands.
void simulation_bands(const std::filesystem::path& radiometer_path, InstrumentBands& bands) {
  const int nb = bands.nwv_band;
  const double s_real =
      (bands.wv_band(kid::nband_blue + kid::nband_red) - bands.wv_band(1)) / 5.0 + 2.0;
  if (!(s_real >= 1.0 && s_real < 1.0e6))
    fatal_stop("RADIOMETER CENTRES" + free_format(bands.wv_band(1)) + " AND" +
               free_format(bands.wv_band(kid::nband_blue + kid::nband_red)) + " NM IN " +
               radiometer_path.string() + " GIVE NO 5-NM SIMULATION GRID");
  const int s = static_cast<int>(s_real);
  constexpr int first_swir = kid::nband_blue + kid::nband_red + 1;  // 283
  const std::vector<int> swir = swir_simulation_bands(&bands.wv_band(first_swir),
                                                      &bands.kiro_fwhm(first_swir), kid::nband_swir);
  const int n_swir = static_cast<int>(swir.size());
  bands.nwv_band_seg1_hypo = s;
  bands.nwv_band_seg2_hypo = n_swir;
  bands.nwv_band_seg1p2_hypo = s + n_swir;
  bands.nwv_band_hypo = s + n_swir + nb - nrad;
  bands.wv_band_hypo.allocate(bands.nwv_band_hypo);
  bands.kiro_fwhm_hypo.allocate(bands.nwv_band_hypo);
  for (int i = 1; i <= s; ++i) {
    bands.wv_band_hypo(i) = bands.wv_band(1) + 5.0 * (i - 1);
    bands.kiro_fwhm_hypo(i) = 5.0;
  }
  for (int i = 0; i < n_swir; ++i) {
    const int b = first_swir - 1 + swir[static_cast<std::size_t>(i)];
    bands.wv_band_hypo(s + 1 + i) = bands.wv_band(b);
    bands.kiro_fwhm_hypo(s + 1 + i) = bands.kiro_fwhm(b);
  }
  for (int b = nrad + 1; b <= nb; ++b) {
    bands.wv_band_hypo(s + n_swir + b - nrad) = bands.wv_band(b);
    bands.kiro_fwhm_hypo(s + n_swir + b - nrad) = bands.kiro_fwhm(b);
  }
}

}  // namespace

void wv_kiro_setup(const std::string& aux_dir, InstrumentBands& bands) {
  bands.nwv_band = kid::nwv_band_fixed;
  const int nb = bands.nwv_band;
  bands.wv_band.allocate(nb);
  bands.kiro_fwhm.allocate(nb);
  bands.nils_kiro.allocate(nb);
  const auto radiometer_path = join_directory(aux_dir, radiometer_response_file);
  radiometer_setup(radiometer_path, bands);
  polarimeter_setup(join_directory(aux_dir, polarimeter_response_file), bands);
  second_polarimeter_setup(join_directory(aux_dir, tavo2_response_file), bands);
  simulation_bands(radiometer_path, bands);
}

void kiro_fwhm_deallo(InstrumentBands& bands) {
  bands.ils_deltawavelength.deallocate();
  bands.ils_kiro.deallocate();
  bands.wv_band_hypo.deallocate();
  bands.kiro_fwhm_hypo.deallocate();
  bands.wv_band.deallocate();
  bands.kiro_fwhm.deallocate();
  bands.nils_kiro.deallocate();
}

}  // namespace vrt
