#include "particle_setup/aerosol_files.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/hdf5_read.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"

namespace vrt::particle_setup {


namespace {

constexpr double deg_to_rad = 0.017453292519943295;
constexpr double tolerance = single(1e-4f);  // 9.999999747378752e-05
// How far a scattering cross section may exceed the extinction, relative:
// a few units of the last place of two 4-byte values (2^-23 = 1.2e-7 each).
constexpr double scattering_tolerance = 1e-6;
// How far an element of a phase matrix may exceed P11 in magnitude, relative.
constexpr double phase_matrix_tolerance = 1e-5;

std::string fnum(double v) { return vrt::free_format(v); }
std::string fint(long v) { return vrt::free_format(v); }
// A value as the HDF5 reading layer prints the values it stops on.
std::string gnum(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// One band set of the files: dataset suffix, first instrument band, count,
// and the name of its last band in the wavelength message.
struct BandSet {
  const char* suffix;
  int first;
  int count;
  const char* last_name;
};
constexpr BandSet band_sets[3] = {
    {"ZUL", 1, 291, "WV_BAND(NWV_BAND_SEG1P2)="},
    {"MELU", 292, 50, "WV_BAND(NWV_BAND_SEG1P2+NWV_BAND_SEG3)="},
    {"TAVO", 342, 4, "WV_BAND(NWV_BAND_SEG1P2+NWV_BAND_SEG3+NWV_SEG4)="}};
constexpr int files_band_count = 345;

// The aerosol optics files' wording of the stops of the HDF5 reading layer.
const h5::Wording& aerosol_wording() {
  static const h5::Wording w{
      .no_file = "AEROSOL OPTICS FILE {file} CANNOT BE OPENED AS AN HDF5 FILE",
      .not_hdf5 = "AEROSOL OPTICS FILE {file} CANNOT BE OPENED AS AN HDF5 FILE",
      .dataset = "DATASET {dataset} OF AEROSOL OPTICS FILE {file} {what}",
      .missing = "IS MISSING",
      .not_a_dataset = "CANNOT BE OPENED",
      .wrong_shape = "HAS SHAPE {found}, {expected} EXPECTED",
      .read_failed = "CANNOT BE READ",
      .shape = {.open = "(", .between = " x ", .close = ")", .scalar = "()"},
  };
  return w;
}

// An aerosol optics file: every dataset lies in the root group; a single
// value may be a scalar or a one-element dataset.
class AerosolFile {
 public:
  explicit AerosolFile(const std::string& name) : name_(name), file_(name, aerosol_wording()) {}
  int read_int(const char* dataset) const { return file_.dataset(dataset).read_int(); }
  double read_float(const char* dataset) const {
    return static_cast<double>(file_.dataset(dataset).read_float());
  }
  std::vector<float> read_floats(const std::string& dataset, const h5::Shape& shape) const {
    return file_.read_floats(dataset, shape);
  }
  h5::Dataset dataset(const std::string& name) const { return file_.dataset(name); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  h5::File file_;
};

// Scattering of every band between 0 and the extinction the file gave the
// same band (read just before, into the store), allowing the extinction to
// be exceeded by the rounding of two separately stored 4-byte values.
void require_scattering_within_extinction(const ParticleStore& st, const h5::Dataset& ds,
                                          const std::vector<float>& cscat, const BandSet& set,
                                          int component) {
  for (int j = 0; j < set.count; ++j) {
    const double sca = static_cast<double>(cscat[static_cast<std::size_t>(j)]);
    const double ext = st.cext_arsl_band(component, set.first + j);
    if (!(sca >= 0.0))
      ds.fail_value(static_cast<std::uint64_t>(j), sca, "A NEGATIVE SCATTERING CROSS SECTION");
    if (sca > ext * (1.0 + scattering_tolerance))
      ds.fail_value(static_cast<std::uint64_t>(j), sca,
                    "ABOVE THE EXTINCTION" + fnum(ext) + " OF Aerosol_Cext_" + set.suffix);
  }
}

// The wavelengths of a band set follow the instrument's band centres, whose
// places they take: where the centres rise from one band to the next, the
// file's wavelengths rise too, and where they fall (from the last band of
// one detector to the first of the next), they fall. A reversed or shuffled
// table would put every band's optics at another band's place.
void require_band_order(const h5::Dataset& ds, const std::vector<float>& wv, const BandSet& set,
                        std::span<const double> wv_band_nm, const std::string& centres_from) {
  for (int j = 1; j < set.count; ++j) {
    const double prev = static_cast<double>(wv[static_cast<std::size_t>(j - 1)]);
    const double here = static_cast<double>(wv[static_cast<std::size_t>(j)]);
    const double c0 = wv_band_nm[static_cast<std::size_t>(set.first + j - 2)];
    const double c1 = wv_band_nm[static_cast<std::size_t>(set.first + j - 1)];
    const bool rises = c1 > c0, falls = c1 < c0;
    if ((rises && !(here > prev)) || (falls && !(here < prev)))
      ds.fail_value(static_cast<std::uint64_t>(j), here,
                    "AFTER " + gnum(prev) + " AT INDEX (" + std::to_string(j - 1) +
                        "): THE WAVELENGTHS DO NOT " + (rises ? "RISE" : "FALL") +
                        " WHERE THE CENTRES OF BANDS " + std::to_string(set.first + j - 1) +
                        " AND " + std::to_string(set.first + j) + " (" + gnum(c0) + " AND " +
                        gnum(c1) + " NM) " + (rises ? "RISE" : "FALL") + centres_from);
  }
}

// The phase matrix of a band set, elements (m, k, j) at
// ((m-1) n + (k-1)) count + j: a P11 that is not negative, and no other
// element larger than P11 in magnitude. For every Stokes vector of light
// the scattered intensity must bound its polarised part, which requires
// |Pij| <= P11 for P22, P33, P44, P12 and P34 at every angle; a 4-byte value
// stored from a matrix on that bound may pass it by its rounding (1e-5
// relative allows for that with a wide margin).
void require_phase_matrix_bounds(const h5::Dataset& ds, const std::vector<float>& pm, int n,
                                 int count) {
  const std::size_t plane = static_cast<std::size_t>(n) * static_cast<std::size_t>(count);
  for (std::size_t q = 0; q < plane; ++q)
    if (!(pm[q] >= 0.0f)) ds.fail_value(q, pm[q], "A NEGATIVE PHASE FUNCTION P11");
  static constexpr const char* element[7] = {"", "P11", "P22", "P33", "P44", "P12", "P34"};
  for (int m = 2; m <= 6; ++m)
    for (std::size_t q = 0; q < plane; ++q) {
      const double p11 = static_cast<double>(pm[q]);
      const std::size_t at = static_cast<std::size_t>(m - 1) * plane + q;
      const double v = static_cast<double>(pm[at]);
      if (!(std::fabs(v) <= p11 * (1.0 + phase_matrix_tolerance)))
        ds.fail_value(at, v,
                      std::string("AN ELEMENT ") + element[m] + " LARGER IN MAGNITUDE THAN P11 = " +
                          gnum(p11) + " AT INDEX " + ds.index_text(q) +
                          " (NO PHASE MATRIX HAS ONE)");
    }
}

int checked_angle_count(const AerosolFile& f) {
  const int n = f.read_int("NUM_SCAT_ANG");
  if (n > mie_phmx_kiro::nummieangmax)
    fatal_stop("ERROR, NANGMIE_LOCAL>NUMMIEANGMAX\nNUM_SCAT_ANG =" + fint(n) +
               " IN AEROSOL OPTICS FILE " + f.name() + ": MORE THAN THE" +
               fint(mie_phmx_kiro::nummieangmax) +
               " SCATTERING ANGLES THE PARTICLE-OPTICS STORE HOLDS");
  if (n < 3)
    fatal_stop("NUM_SCAT_ANG =" + fint(n) + " IN AEROSOL OPTICS FILE " + f.name() +
               ": AT LEAST 3 SCATTERING ANGLES ARE NEEDED");
  return n;
}

}  // namespace

void AerosolMicrophysics::resize(int nwl) {
  for (auto* v : {&mrf, &mif, &mrc, &mic}) v->assign(2 * static_cast<std::size_t>(nwl), 0.0);
  for (auto* v : {&mrd, &mid}) v->assign(static_cast<std::size_t>(nwl), 0.0);
}

std::string aerosol_file_path(const std::string& line) {
  const std::size_t end = line.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

int aerosol_file_angle_count(const std::string& file) {
  const AerosolFile f(aerosol_file_path(file));
  return checked_angle_count(f);
}

void phmxmie_kiro_readin(ParticleStore& st, const std::vector<std::string>& file_names,
                         int ncomp, std::span<const double> wv_band_nm,
                         AerosolMicrophysics& micro, int wv_seg_flag,
                         const std::array<std::string, 3>& centre_sources) {
  const int nwl = static_cast<int>(wv_band_nm.size());
  if (!st.allocated() || st.nwv_band != nwl || ncomp < 1 || ncomp > st.ncomp ||
      ncomp > 2 || static_cast<int>(file_names.size()) < ncomp)
    fatal_stop("PHMXMIE_KIRO_READIN: THE STORE, THE FILE NAMES OR NCOMP =" + fint(ncomp) +
               " DO NOT MATCH");
  if (nwl != files_band_count)
    fatal_stop("PHMXMIE_KIRO_READIN: THE AEROSOL OPTICS FILES COVER" + fint(files_band_count) +
               " BANDS, THE BAND SET HAS" + fint(nwl));
  if (static_cast<int>(micro.mrf.size()) != 2 * nwl) micro.resize(nwl);

  // 1. The tables the reader fills start empty.
  st.cext_arsl_band.fill(0.0);
  st.cscat_arsl_band.fill(0.0);
  st.coeffmie_arsl.fill(0.0);
  for (int k = 1; k <= st.ncomp; ++k) st.numbetal(k) = 0;

  // Where the centres of each band set come from, for the stops that
  // compare the files' wavelengths with them.
  auto centres_from = [&](int set) {
    const std::string& source = centre_sources[static_cast<std::size_t>(set)];
    return source.empty() ? std::string() : " (THE CENTRES OF " + source + ")";
  };
  const auto [run_lo, run_hi] = mie_phmx_kiro::band_range(wv_seg_flag, nwl);
  std::vector<double> first_angles;
  for (int i = 1; i <= ncomp; ++i) {
    const AerosolFile f(aerosol_file_path(file_names[static_cast<std::size_t>(i - 1)]));
    // 2.1 The angle count, before anything else of the file.
    const int n = checked_angle_count(f);
    if (n > st.nrow_aerosol)
      fatal_stop("AEROSOL OPTICS FILE " + f.name() + " HAS" + fint(n) +
                 " SCATTERING ANGLES, THE STORE WAS CREATED FOR" + fint(st.nrow_aerosol));
    st.num_scat_ang(i) = n;
    // 2.2 The microphysics.
    micro.ndf[i - 1] = f.read_float("Aerosol_Ndf");
    micro.ndc[i - 1] = f.read_float("Aerosol_Ndc");
    micro.ndd = f.read_float("Aerosol_NdD");
    micro.rf[i - 1] = f.read_float("Aerosol_Rf");
    micro.rc[i - 1] = f.read_float("Aerosol_Rc");
    micro.rd = f.read_float("Aerosol_RD");
    micro.vf[i - 1] = f.read_float("Aerosol_Vf");
    micro.vc[i - 1] = f.read_float("Aerosol_Vc");
    micro.vd = f.read_float("Aerosol_VD");
    // 2.3 The band sets.
    for (int si = 0; si < 3; ++si) {
      const BandSet& set = band_sets[si];
      const hsize_t cnt = static_cast<hsize_t>(set.count);
      const std::string sfx = std::string("_") + set.suffix;
      const h5::Dataset wv_ds = f.dataset("WaveLength" + sfx);
      const std::vector<float> wv = wv_ds.read_floats({cnt});
      require_band_order(wv_ds, wv, set, wv_band_nm, centres_from(si));
      const int last = set.first + set.count - 1;
      const double file_last = static_cast<double>(wv.back());
      const double band_last = wv_band_nm[static_cast<std::size_t>(last - 1)];
      if (std::fabs(file_last - band_last) > tolerance)
        fatal_stop(" WAVELENGTH READ IN FROM AEROSOL FILE IS" + fnum(file_last) + "\n " +
                   set.last_name + fnum(band_last) + "\nDATASET WaveLength" + sfx +
                   " OF AEROSOL OPTICS FILE " + f.name() + " ENDS AT" + fnum(file_last) +
                   " NM, THE CENTRE OF BAND" + fint(last) + " IS" + fnum(band_last) + " NM" +
                   centres_from(si) + ": THEY DIFFER BY MORE THAN 1.0E-4 NM");
      const char* names[8] = {"Aerosol_Cext", "Aerosol_Cscat", "Aerosol_Mrf", "Aerosol_Mif",
                              "Aerosol_Mrc",  "Aerosol_Mic",   "Aerosol_MrD", "Aerosol_MiD"};
      for (int d = 0; d < 8; ++d) {
        const h5::Dataset ds = f.dataset(names[d] + sfx);
        const std::vector<float> v = ds.read_floats({cnt});
        if (d == 0) ds.require_each(v, [](float x) { return x >= 0.0f; }, "A NEGATIVE EXTINCTION");
        if (d == 1) require_scattering_within_extinction(st, ds, v, set, i);
        for (int j = 0; j < set.count; ++j) {
          const int b = set.first + j;
          const double x = static_cast<double>(v[static_cast<std::size_t>(j)]);
          switch (d) {
            case 0: st.cext_arsl_band(i, b) = x; break;
            case 1: st.cscat_arsl_band(i, b) = x; break;
            case 2: micro.at(micro.mrf, i, b) = x; break;
            case 3: micro.at(micro.mif, i, b) = x; break;
            case 4: micro.at(micro.mrc, i, b) = x; break;
            case 5: micro.at(micro.mic, i, b) = x; break;
            case 6: micro.mrd[static_cast<std::size_t>(b - 1)] = x; break;
            default: micro.mid[static_cast<std::size_t>(b - 1)] = x; break;
          }
        }
      }
    }
    // 2.4 The angles, into every band.
    const hsize_t hn = static_cast<hsize_t>(n);
    const h5::Dataset ang_ds = f.dataset("Aerosol_Phmxmie_Scatang");
    const std::vector<float> ang = ang_ds.read_floats({hn});
    std::vector<double> angles(ang.begin(), ang.end());
    // The angles run from the forward direction, 0, to the backward, 180
    // degrees (within the rounding of 4-byte values).
    if (angles[0] > tolerance)
      ang_ds.fail_value(0, angles[0],
                        "SCATTERING ANGLE (1) IS NOT ZERO: THE ANGLES RUN FROM 0 TO 180 DEGREES");
    if (std::fabs(angles[static_cast<std::size_t>(n - 1)] - 180.0) > tolerance)
      ang_ds.fail_value(static_cast<std::uint64_t>(n - 1), angles[static_cast<std::size_t>(n - 1)],
                        "LAST SCATTERING ANGLE IS NOT 180: THE ANGLES RUN FROM 0 TO 180 DEGREES");
    for (int a = 1; a < n; ++a)
      if (!(angles[static_cast<std::size_t>(a - 1)] < angles[static_cast<std::size_t>(a)]))
        fatal_stop("SCATTERING ANGLES OF AEROSOL OPTICS FILE " + f.name() +
                   " DO NOT ASCEND STRICTLY AT ANGLE" + fint(a + 1));
    if (i == 1) {
      first_angles = angles;
    } else {
      bool same = first_angles.size() == angles.size();
      for (std::size_t a = 0; same && a < angles.size(); ++a)
        same = std::fabs(angles[a] - first_angles[a]) <= tolerance;
      if (!same)
        fatal_stop("THE SCATTERING-ANGLE GRID OF AEROSOL OPTICS FILE " + f.name() +
                   " DIFFERS FROM THAT OF THE FIRST FILE");
    }
    for (int b = 1; b <= nwl; ++b)
      for (int a = 1; a <= n; ++a) st.phmxmie_arsl(i, b, a, 0) = angles[static_cast<std::size_t>(a - 1)];
    // 2.5 The phase matrices: element m, angle k, band j at ((m-1) n + (k-1)) count + j.
    for (const BandSet& set : band_sets) {
      const hsize_t cnt = static_cast<hsize_t>(set.count);
      const h5::Dataset ds = f.dataset(std::string("Aerosol_Phmxmie_") + set.suffix);
      const std::vector<float> pm = ds.read_floats({6, hn, cnt});
      require_phase_matrix_bounds(ds, pm, n, set.count);
      // A P11 of 0 at every angle of a band the run expands is no phase
      // function: it scatters nothing and integrates to 0.
      for (int j = 0; j < set.count; ++j) {
        const int b = set.first + j;
        if (b < run_lo || b > run_hi) continue;
        bool zero = true;
        for (std::size_t k = 0; zero && k < static_cast<std::size_t>(n); ++k)
          zero = pm[k * cnt + static_cast<std::size_t>(j)] == 0.0f;
        if (zero)
          ds.fail_value(static_cast<std::uint64_t>(j), 0.0,
                        "THE FIRST VALUE OF P11 OF BAND" + fint(b) + ", WHICH IS 0 AT EVERY ONE OF THE" +
                            fint(n) + " SCATTERING ANGLES: NO PHASE FUNCTION");
      }
      for (int m = 1; m <= 6; ++m)
        for (int k = 1; k <= n; ++k)
          for (int j = 0; j < set.count; ++j)
            st.phmxmie_arsl(i, set.first + j, k, m) = static_cast<double>(
                pm[(static_cast<std::size_t>(m - 1) * n + static_cast<std::size_t>(k - 1)) * cnt +
                   static_cast<std::size_t>(j)]);
    }
  }

  // 3. Legendre moments of P11 over the run's bands.
  const auto [b_lo, b_hi] = mie_phmx_kiro::band_range(wv_seg_flag, nwl);
  std::vector<double> coef(static_cast<std::size_t>(mie_phmx_kiro::maxlfull) + 1);
  for (int i = 1; i <= ncomp; ++i) {
    const int n = st.num_scat_ang(i);
    std::vector<double> mu(static_cast<std::size_t>(n)), p(static_cast<std::size_t>(n));
    for (int b = b_lo; b <= b_hi; ++b) {
      for (int a = 1; a <= n; ++a) {
        mu[static_cast<std::size_t>(a - 1)] = std::cos(st.phmxmie_arsl(i, b, a, 0) * deg_to_rad);
        p[static_cast<std::size_t>(a - 1)] = st.phmxmie_arsl(i, b, a, 1);
      }
      int count = 0;
      phase_matrix_truncation::fullbetal_mono(n, mu.data(), p.data(), count,
                                              mie_phmx_kiro::maxlfull, coef.data());
      for (int l = 0; l <= count; ++l) st.coeffmie_arsl(i, b, l) = coef[static_cast<std::size_t>(l)];
      st.numbetal(i) = std::max(st.numbetal(i), count);
    }
  }
}

}  // namespace vrt::particle_setup
