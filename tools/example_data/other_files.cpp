// The aerosol optics files, the land reflectance spectra, the UV
// phytoplankton shape, the example input files, the copies of the real
// tables, and the whole data set.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "example_data.hpp"
#include "text_write.hpp"
#include "foundation/fatal.hpp"
#include "foundation/text_table.hpp"
#include "h5_write.hpp"
#include "surface/snow_brdf.hpp"

namespace vrt::example_data {

namespace {

namespace fs = std::filesystem;

// Henyey-Greenstein phase function, average over the sphere 1.
double hg(double g, double mu) { return (1.0 - g * g) / std::pow(1.0 + g * g - 2.0 * g * mu, 1.5); }

// The optics of one aerosol component at one wavelength (um): cross
// sections per particle (um^2), asymmetry and the polarisation parameters,
// smooth in wavelength.
struct Optics {
  double cext, cscat, g, pol, circ;
};

Optics optics(int variant, double lam) {
  const double l = std::log(lam / 0.55);
  Optics o{};
  if (variant == 0) {  // fine mode: strong spectral slope, weakly absorbing
    o.cext = 0.0785 * std::pow(lam / 0.55, -1.6);
    o.cscat = o.cext * std::clamp(0.955 - 0.035 * l, 0.85, 0.99);
    o.g = std::clamp(0.70 - 0.12 * l, 0.40, 0.80);
    o.pol = 0.35;
    o.circ = 0.05;
  } else if (variant == 1) {  // coarse sea-salt-like mode: flat, hardly absorbing
    o.cext = 12.0 * std::pow(lam / 0.55, -0.1);
    o.cscat = o.cext * std::clamp(0.99 - 0.008 * l, 0.95, 0.999);
    o.g = std::clamp(0.78 + 0.01 * l, 0.70, 0.85);
    o.pol = 0.15;
    o.circ = 0.08;
  } else {  // coarse non-spherical dust-like mode: absorbing in the blue
    o.cext = 8.0 * std::pow(lam / 0.55, -0.2);
    o.cscat = o.cext * std::clamp(0.94 + 0.05 * l, 0.88, 0.99);
    o.g = std::clamp(0.72 - 0.02 * l, 0.65, 0.80);
    o.pol = 0.10;
    o.circ = 0.06;
  }
  return o;
}

// The six elements P11, P22, P33, P44, P12, P34 at cosine mu. P11 is a
// two-term Henyey-Greenstein function (a forward lobe and a weak backward
// lobe of asymmetry g overall), normalised to an average of 1 over the
// sphere; the ratios to P11 are smooth, vanish or reach +-1 where the
// symmetry of forward and backward scattering demands it, and keep the
// matrix physically realisable.
void elements(int variant, const Optics& o, double mu, double e[6]) {
  const double w = 0.96, g_back = 0.35;
  const double g_fwd = (o.g + (1.0 - w) * g_back) / w;
  const double p11 = w * hg(g_fwd, mu) + (1.0 - w) * hg(-g_back, mu);
  const double s2 = 1.0 - mu * mu;
  const double ray12 = -s2 / (1.0 + mu * mu), ray33 = 2.0 * mu / (1.0 + mu * mu);
  double r22 = 1.0, r33 = ray33 * (1.0 - 0.1 * s2), r44 = r33;
  if (variant == 2) {
    r22 = 1.0 - 0.35 * (1.0 - mu) / 2.0;
    r33 = r33 * (1.0 - 0.3 * (1.0 - mu) / 2.0);
    r44 = r33 + 0.15 * (1.0 - mu) / 2.0;
  }
  e[0] = p11;
  e[1] = r22 * p11;
  e[2] = r33 * p11;
  e[3] = r44 * p11;
  e[4] = o.pol * ray12 * p11;
  e[5] = o.circ * s2 * p11;
}

// The 401 scattering angles: 0 to 5 degrees by 0.025, then to 180 by 0.875.
std::vector<float> scattering_angles() {
  std::vector<float> a(401);
  for (int k = 0; k < 401; ++k) a[k] = static_cast<float>(k <= 200 ? 0.025 * k : 5.0 + 0.875 * (k - 200));
  return a;
}

}  // namespace

void write_aerosol_file(const fs::path& file, int variant) {
  struct Micro {
    float ndf, ndc, ndd, rf, rc, rd, vf, vc, vd;
  };
  const Micro micro[3] = {{0.9995f, 0.0005f, 0.0f, 0.15f, 2.0f, 1.5f, 0.20f, 0.60f, 0.50f},
                          {0.02f, 0.98f, 0.0f, 0.15f, 2.0f, 1.5f, 0.20f, 0.60f, 0.50f},
                          {0.0f, 0.0f, 1.0f, 0.15f, 2.0f, 1.5f, 0.20f, 0.60f, 0.50f}};
  const Micro& m = micro[variant];
  const std::vector<float> angles = scattering_angles();
  const int n = static_cast<int>(angles.size());

  H5NewFile f(file);
  const char* kind[3] = {"fine-mode", "coarse spherical", "coarse non-spherical"};
  text_attribute(f, "title", std::string("Synthetic aerosol optics of a ") + kind[variant] +
                                 " component (example data set; smooth analytic model, not Mie output)");
  write_int32(f, "NUM_SCAT_ANG", {n});
  const std::pair<const char*, float> scalars[9] = {{"Aerosol_Ndf", m.ndf}, {"Aerosol_Ndc", m.ndc},
                                                    {"Aerosol_NdD", m.ndd}, {"Aerosol_Rf", m.rf},
                                                    {"Aerosol_Rc", m.rc},   {"Aerosol_RD", m.rd},
                                                    {"Aerosol_Vf", m.vf},   {"Aerosol_Vc", m.vc},
                                                    {"Aerosol_VD", m.vd}};
  for (const auto& [name, value] : scalars) write_floats(f, name, {value});

  struct Set {
    const char* suffix;
    std::vector<double> centres;
  };
  std::vector<double> zul;
  for (float c : zul_centres()) zul.push_back(c);
  const Set sets[3] = {{"ZUL", zul}, {"MELU", melu_centres()}, {"TAVO", tavo2_centres()}};
  for (const Set& s : sets) {
    const std::size_t nb = s.centres.size();
    std::vector<float> wl(nb), cext(nb), cscat(nb), mrf(nb), mif(nb), mrc(nb), mic(nb), mrd(nb), mid(nb);
    for (std::size_t b = 0; b < nb; ++b) {
      const double lam = s.centres[b] / 1000.0;
      const Optics o = optics(variant, lam);
      wl[b] = static_cast<float>(s.centres[b]);
      cext[b] = static_cast<float>(o.cext);
      cscat[b] = static_cast<float>(o.cscat);
      mrf[b] = static_cast<float>(1.45 - 0.01 * std::log(lam / 0.55));
      mif[b] = static_cast<float>(0.005 * std::pow(lam / 0.55, 0.3));
      mrc[b] = static_cast<float>(1.50 - 0.01 * std::log(lam / 0.55));
      mic[b] = static_cast<float>(2.0e-4 + 1.0e-4 * lam);
      mrd[b] = static_cast<float>(1.53);
      mid[b] = static_cast<float>(0.0015 * std::pow(lam / 0.55, -2.0) + 5.0e-4);
    }
    const std::string sfx = s.suffix;
    write_floats(f, "WaveLength_" + sfx, wl, {}, "nm");
    write_floats(f, "Aerosol_Cext_" + sfx, cext, {}, "um^2");
    write_floats(f, "Aerosol_Cscat_" + sfx, cscat, {}, "um^2");
    write_floats(f, "Aerosol_Mrf_" + sfx, mrf);
    write_floats(f, "Aerosol_Mif_" + sfx, mif);
    write_floats(f, "Aerosol_Mrc_" + sfx, mrc);
    write_floats(f, "Aerosol_Mic_" + sfx, mic);
    write_floats(f, "Aerosol_MrD_" + sfx, mrd);
    write_floats(f, "Aerosol_MiD_" + sfx, mid);
  }
  write_floats(f, "Aerosol_Phmxmie_Scatang", angles, {}, "degree");
  for (const Set& s : sets) {
    const std::size_t nb = s.centres.size();
    // Element index slowest, then angle, band fastest.
    std::vector<float> ph(6 * n * nb);
    for (std::size_t b = 0; b < nb; ++b) {
      const Optics o = optics(variant, s.centres[b] / 1000.0);
      for (int k = 0; k < n; ++k) {
        double e[6];
        elements(variant, o, std::cos(static_cast<double>(angles[k]) * 0.017453292519943295), e);
        for (int el = 0; el < 6; ++el) ph[(static_cast<std::size_t>(el) * n + k) * nb + b] = static_cast<float>(e[el]);
      }
    }
    write_floats(f, std::string("Aerosol_Phmxmie_") + s.suffix, ph, {6, hsize_t(n), hsize_t(nb)});
  }
}

// Row count, then rows of wavelength (nm), fiso, fvol, fgeo, bpol.
// Vegetation: low visible reflectance with a green peak and chlorophyll
// absorption in the red, the red edge near 715 nm, the near-infrared
// plateau with the liquid-water dips at 1200, 1450 and 1940 nm. Flat: a
// Lambertian albedo of 0.3 and no polarisation.
void write_land_spectra(const fs::path& file, bool vegetation) {
  std::ofstream out = open_text(file);
  const int rows = 211;  // 300 to 2400 nm by 10 nm
  out << rows << '\n';
  char buf[160];
  for (int k = 0; k < rows; ++k) {
    const double lam = 300.0 + 10.0 * k;
    double fiso = 0.3, fvol = 0.0, fgeo = 0.0, bpol = 0.0;
    if (vegetation) {
      const double visible = 0.04 + 0.035 * std::exp(-std::pow((lam - 550.0) / 35.0, 2)) -
                             0.015 * std::exp(-std::pow((lam - 670.0) / 20.0, 2));
      const double edge = 0.40 / (1.0 + std::exp(-(lam - 715.0) / 12.0));
      double water = 1.0 - 0.2 * std::exp(-std::pow((lam - 1200.0) / 50.0, 2)) -
                     0.5 * std::exp(-std::pow((lam - 1450.0) / 60.0, 2)) -
                     0.7 * std::exp(-std::pow((lam - 1940.0) / 80.0, 2));
      if (lam > 1300.0) water *= 1.0 - 0.4 * (lam - 1300.0) / 1100.0;
      fiso = visible + edge * water;
      fvol = 0.55 * fiso;
      fgeo = 0.12 * fiso;
      bpol = 6.0;
    }
    std::snprintf(buf, sizeof buf, "%7.1f %10.6f %10.6f %10.6f %8.4f\n", lam, fiso, fvol, fgeo, bpol);
    out << buf;
  }
  close_text(out, file);
}

// 5 header lines, then 226 rows (300 to 750 nm by 2 nm) of wavelength,
// absorption at 1 mg m^-3 of chlorophyll (m^-1), the shape U normalised to 1
// at 440 nm, and a relative uncertainty. From 400 nm on, U follows the
// phytoplankton table's A column divided by A(440), so it joins the table;
// below 400 nm a smooth quadratic continues it with the table's slope at
// 400 nm, through a minimum near 356 nm, rising again toward 300 nm as
// UV-absorbing pigments do; above 700 nm it decays exponentially.
void write_uv_phytoplankton(const fs::path& file, const fs::path& table) {
  std::vector<double> wl, a;
  TextTable t(table);
  std::string line;
  while (t.next_line(line)) {
    const auto tok = split_free_format(line);
    if (tok.empty() || tok[0][0] == '#') continue;
    double w = 0.0, av = 0.0;
    if (tok.size() < 3 || !parse_real(tok[0], w) || !parse_real(tok[1], av)) t.fail("expected wavelength, A, E");
    wl.push_back(w);
    a.push_back(av);
  }
  if (wl.size() != 151 || wl.front() != 400.0 || wl.back() != 700.0)
    t.fail("expected 151 rows from 400 to 700 nm");
  const double a440 = a[(440 - 400) / 2];
  const double u400 = a[0] / a440, slope = (a[1] - a[0]) / 2.0 / a440;  // per nm
  std::ofstream out = open_text(file);
  out << "# UV-visible phytoplankton absorption shape: SYNTHETIC example data (not measured),\n"
         "# written by the project's example data generator (tools/example_data). From 400 to 700 nm\n"
         "# the shape is the built-in phytoplankton table's A(lambda)/A(440); below 400 nm a smooth quadratic.\n"
         "# 226 rows, 300 to 750 nm by 2 nm\n"
         "# wavelength_nm  a_chl1(m-1)  shape_U(=1 at 440 nm)  relative_uncertainty\n";
  char buf[128];
  for (int k = 0; k < 226; ++k) {
    const double lam = 300.0 + 2.0 * k;
    double u;
    if (lam < 400.0) {
      const double s = (400.0 - lam) / 100.0;
      const double c1 = -100.0 * slope, c2 = 0.9 - u400 - c1;  // U(300) = 0.9
      u = u400 + c1 * s + c2 * s * s;
    } else if (lam <= 700.0) {
      u = a[static_cast<std::size_t>((lam - 400.0) / 2.0 + 0.5)] / a440;
    } else {
      u = a.back() / a440 * std::exp(-(lam - 700.0) / 20.0);
    }
    std::snprintf(buf, sizeof buf, "%6.1f %12.6e %12.6e %6.3f\n", lam, u * a440, u, 0.1);
    out << buf;
  }
  close_text(out, file);
}

// The example inputs, one value per line with a comment, then the
// directory and file lines: a land scene (Ross-Li bottom with the vegetation
// spectra) and an ocean scene over the four bands of band segment 4, the
// ocean scene over the nine short-wave infrared bands of band segment 2
// (gas absorption strong enough for several k points per band), and the
// ocean scene of segment 4 with Raman scattering in the water (the
// excitation pre-pass, then the bands with the Raman source).
void write_example_inputs(const fs::path& out_dir) {
  const fs::path root = fs::absolute(out_dir).lexically_normal();
  fs::create_directories(root / "inputs");
  fs::create_directories(root / "output");
  struct Value {
    const char* v;
    const char* what;
    bool ocean_only;
  };
  const Value values[52] = {
      {"5.0", "wind speed (m/s)", false}, {"30.0", "solar zenith angle (deg)", false},
      {"550", "reference wavelength of the aerosol optical depths (nm)", false},
      {"0.10", "optical depth of aerosol component 1", false}, {"2.0", "centre height of layer 1 (km)", false},
      {"1.0", "width of layer 1 (km)", false}, {"0.05", "optical depth of aerosol component 2", false},
      {"1.0", "centre height of layer 2 (km)", false}, {"0.5", "width of layer 2 (km)", false},
      {"-2", "aerosol model: the two aerosol optics files", false}, {"0.5", "fine-mode fraction", false},
      {"0.8", "relative humidity", false}, {"1", "ocean case (chlorophyll model)", false},
      {"0.0", "bottom albedo (not used)", true}, {"50.0", "water depth (m)", true},
      {"0.3", "chlorophyll (mg m-3)", true}, {"1.05", "phytoplankton refractive index", true},
      {"4.0", "phytoplankton size-distribution slope", true}, {"1.15", "sediment refractive index", true},
      {"4.0", "sediment size-distribution slope", true}, {"0.0", "sediment concentration (g m-3)", true},
      {"0.02", "case 3: adg440 (m-1)", true}, {"0.005", "case 3: bbp660 (m-1)", true},
      {"0.015", "case 3: backscattering fraction at 660 nm", true}, {"0.015", "case 3: Sdg", true},
      {"1.0", "case 3: Sbp", true}, {"0.0", "case 3: S_Bp", true}, {"20", "orders of scattering", false},
      {"12", "atmosphere streams", false}, {"16", "ocean streams", false}, {"12", "highest Fourier order", false},
      {"4", "view zenith directions", false}, {"3", "view azimuths", false},
      {"1", "chlorophyll homogeneous with depth", true}, {"0", "Raman scattering", true},
      {"0", "chlorophyll fluorescence", true}, {"0", "CDOM fluorescence", true},
      {"1", "phytoplankton absorption model (built-in table)", true}, {"0", "monochromatic mode", false},
      {"0", "hyperspectral excitation grid", false}, {"0", "non-photochemical quenching", true},
      {"1", "one phase-matrix slot for the ocean", true}, {"0", "no atmosphere", false},
      {"0", "sun glint line (0: glint on)", true}, {"1", "gas absorption", false},
      {"300", "ozone column (DU)", false}, {"1.5", "water vapour column (cm)", false},
      {"0.3", "NO2 column (DU)", false}, {"1013.25", "surface pressure (mb)", false},
      {"4", "band segment", false}, {"2.0", "airborne sensor height (km)", false},
      {"0", "spherical-shell correction", false}};
  // The land layout is the ocean layout without the ocean-only lines.
  constexpr int line_surface = 12, line_raman = 34, line_segment = 49;
  auto write = [&](const std::string& name, bool ocean, const char* segment, bool raman) {
    const fs::path file = root / "inputs" / (name + ".inp");
    std::ofstream out = open_text(file);
    char buf[160];
    for (int i = 0; i < 52; ++i) {
      if (!ocean && values[i].ocean_only) continue;
      const char* v = values[i].v;
      const char* what = values[i].what;
      if (!ocean && i == line_surface) {
        v = "-203";
        what = "surface: Ross-Li land";
      }
      if (i == line_raman && raman) v = "1";
      if (i == line_segment) v = segment;
      std::snprintf(buf, sizeof buf, "%-10s %s\n", v, what);
      out << buf;
    }
    out << (root / "aux").string() << '\n';
    out << (root / "gas").string() << '\n';
    out << "afglus.dat\n";
    out << (root / "aerosol" / "component1.h5").string() << '\n';
    out << (root / "aerosol" / "component2.h5").string() << '\n';
    if (!ocean) out << (root / "land" / "land_reflectance_vegetation.txt").string() << '\n';
    out << (root / "output" / (name + ".h5")).string() << '\n';
    close_text(out, file);
  };
  if (std::string(values[line_raman].what) != "Raman scattering" ||
      std::string(values[line_segment].what) != "band segment")
    fatal_stop("example data: the example input layout lost its Raman or segment line");
  write("ocean_seg4", true, "4", false);
  write("land_seg4", false, "4", false);
  write("ocean_swir", true, "2", false);
  write("ocean_raman", true, "4", true);
}

void copy_real_tables(const fs::path& real_dir, const fs::path& out, bool progress) {
  const char* files[] = {"gas/atmmod/afglus.dat",
                         "gas/atmmod/afglus_ch4_vmr.dat",
                         "gas/O3/Ozone_abs_x_wTemperatureFit.dat",
                         "gas/NO2/crs_NO2_UBremen_cf.dat",
                         "aux/tsis1_hsrs_binned_fs.csv",
                         "aux/f0.txt",
                         "aux/water_coef.txt",
                         "aux/aw_seawater.txt",
                         "aux/mason_2015.txt",
                         "aux/aw_proctol_IOCCG2018.txt",
                         "aux/ap_PicoMicro.txt"};
  for (const char* name : files) {
    const fs::path from = real_dir / name, to = out / name;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (!fs::is_regular_file(from)) fatal_stop("example data: the real table " + from.string() + " is missing");
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) fatal_stop("example data: cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
  }
  std::error_code ec;
  fs::copy_file(real_dir / "README.md", out / "PROVENANCE.md", fs::copy_options::overwrite_existing, ec);
  if (ec) fatal_stop("example data: cannot copy the provenance of the real tables: " + ec.message());
  if (progress) std::printf("example data: copied the real tables from %s\n", real_dir.string().c_str());
}

void generate(const Options& o) {
  const fs::path out = o.out;
  for (const char* sub : {"aux", "gas", "aerosol", "land"}) fs::create_directories(out / sub);
  if (!o.gas_tables_only) copy_real_tables(o.real_dir, out, o.progress);
  write_gas_tables(out / "gas", o.real_dir / "gas" / "atmmod", o.size, o.chunked_xsec, o.progress);
  if (o.gas_tables_only) return;
  auto done = [&](const fs::path& p) {
    if (o.progress) std::printf("example data: %s\n", p.string().c_str());
  };
  const fs::path aux = out / "aux";
  write_zul_responses(aux / "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc");
  done(aux / "KIRO_ZUL_L1B_LUT_RSR_baseline_1.1.1.nc");
  write_melu_isrf(aux / "meluvix_isrf.nc");
  done(aux / "meluvix_isrf.nc");
  write_tavo2_csv(aux / "TAVO2_RSR_Composite_v01b.csv");
  done(aux / "TAVO2_RSR_Composite_v01b.csv");
  write_uv_phytoplankton(aux / "ap_UV_biosope.dat", o.phytoplankton_table);
  done(aux / "ap_UV_biosope.dat");
  const char* aerosol[3] = {"component1.h5", "component2.h5", "component2_nonspherical.h5"};
  for (int v = 0; v < 3; ++v) {
    write_aerosol_file(out / "aerosol" / aerosol[v], v);
    done(out / "aerosol" / aerosol[v]);
  }
  write_snow_tables(snowbrdf::snow_brdf_dir(aux));
  done(snowbrdf::snow_brdf_dir(aux));
  write_land_spectra(out / "land" / "land_reflectance_vegetation.txt", true);
  write_land_spectra(out / "land" / "land_reflectance_flat.txt", false);
  write_snow_spectra(out / "land" / "land_reflectance_snow.txt");
  done(out / "land");
  write_example_inputs(out);
  done(out / "inputs");
}

}  // namespace vrt::example_data
