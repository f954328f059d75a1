// Single-precision division by 3 and by -3 without the divider.
#ifndef DRAVIKCLIENT_THIRDS_H
#define DRAVIKCLIENT_THIRDS_H

namespace dravik {

// x / 3 and x / -3 in single precision without the divider, which the
// elimination's chain needs. The double product x * (1/3) is within 2^-52 of
// x / 3 (relative), while x / 3 is never closer than 2^-27 (relative) to a
// point halfway between two floats, nor closer than 2^-150 / 3 among the
// subnormals: x is a multiple of a power of two and 3 times such a halfway
// point is an odd multiple of the next smaller one. So rounding the double to
// float gives the correctly rounded quotient for every float x.
inline float third(float x) { return static_cast<float>(static_cast<double>(x) * (1.0 / 3.0)); }
inline float minus_third(float x) { return static_cast<float>(static_cast<double>(x) * (-1.0 / 3.0)); }

}  // namespace dravik

#endif
