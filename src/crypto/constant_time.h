#pragma once
// Branch-free comparisons on secret values: each returns an all-ones mask for true and zero
// for false. Operands are below 2^31.
namespace certnook::crypto::ct {

inline unsigned mask_from_bit(unsigned bit) {
    return 0u - (bit & 1u);
}
inline unsigned msb_mask(unsigned a) {
    return 0u - (a >> 31);
}
inline unsigned is_zero(unsigned a) {
    return msb_mask(~a & (a - 1));
}
inline unsigned eq(unsigned a, unsigned b) {
    return is_zero(a ^ b);
}
inline unsigned lt(unsigned a, unsigned b) {
    return msb_mask(a - b);
}
inline unsigned select(unsigned mask, unsigned a, unsigned b) {
    return (mask & a) | (~mask & b);
}

}  // namespace certnook::crypto::ct
