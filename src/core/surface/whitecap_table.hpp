// Spectral reflectance of whitecaps (sea foam): 34 wavelengths in
// micrometres and the reflectance in percent at each. The values were fixed
// in single precision; they are held as the doubles equal to those
// single-precision values, so every user of the table sees the same numbers.
#pragma once

namespace vrt::whitecap {

// Length shared by both arrays, so a sample added to or removed from one must be matched in the
// other and here. A list longer than this does not compile, but a shorter one does, and its
// missing tail entries silently become 0.
inline constexpr int ntable = 34;

inline constexpr double wavelength_table[ntable] = {
    static_cast<double>(0.50370276f), static_cast<double>(0.5952831f),
    static_cast<double>(0.6917419f),  static_cast<double>(0.798816f),
    static_cast<double>(0.8975653f),  static_cast<double>(0.997943f),
    static_cast<double>(1.1239566f),  static_cast<double>(1.2031331f),
    static_cast<double>(1.2663367f),  static_cast<double>(1.3131998f),
    static_cast<double>(1.3678833f),  static_cast<double>(1.4158939f),
    static_cast<double>(1.4502579f),  static_cast<double>(1.4754046f),
    static_cast<double>(1.5007071f),  static_cast<double>(1.5423814f),
    static_cast<double>(1.5748259f),  static_cast<double>(1.5979905f),
    static_cast<double>(1.6773717f),  static_cast<double>(1.7648292f),
    static_cast<double>(1.8182523f),  static_cast<double>(1.8655739f),
    static_cast<double>(1.9061852f),  static_cast<double>(1.939516f),
    static_cast<double>(1.9733444f),  static_cast<double>(2.0117533f),
    static_cast<double>(2.0544548f),  static_cast<double>(2.0978518f),
    static_cast<double>(2.1742997f),  static_cast<double>(2.3021932f),
    static_cast<double>(2.3972335f),  static_cast<double>(2.4593408f),
    static_cast<double>(2.523311f),   static_cast<double>(2.5615673f)};

inline constexpr double awc[ntable] = {
    static_cast<double>(21.956684f), static_cast<double>(22.034372f),
    static_cast<double>(21.981167f), static_cast<double>(21.671972f),
    static_cast<double>(20.975f),    static_cast<double>(20.190916f),
    static_cast<double>(18.77288f),  static_cast<double>(17.598787f),
    static_cast<double>(16.2938f),   static_cast<double>(15.155457f),
    static_cast<double>(13.338937f), static_cast<double>(11.393753f),
    static_cast<double>(9.276571f),  static_cast<double>(8.473746f),
    static_cast<double>(8.222665f),  static_cast<double>(8.5255575f),
    static_cast<double>(9.506181f),  static_cast<double>(10.103489f),
    static_cast<double>(10.58061f),  static_cast<double>(10.379109f),
    static_cast<double>(9.748729f),  static_cast<double>(8.820364f),
    static_cast<double>(7.678897f),  static_cast<double>(6.4516544f),
    static_cast<double>(5.351737f),  static_cast<double>(4.634242f),
    static_cast<double>(5.063122f),  static_cast<double>(5.789094f),
    static_cast<double>(6.2635384f), static_cast<double>(6.105818f),
    static_cast<double>(5.307901f),  static_cast<double>(4.71907f),
    static_cast<double>(3.8331463f), static_cast<double>(3.114759f)};

}  // namespace vrt::whitecap
