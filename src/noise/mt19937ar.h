// MT19937 Mersenne Twister. The state lives in an mt_state that the caller
// owns; the unsuffixed functions work on one process-wide instance and are not
// thread-safe.
#ifndef MT19937AR_H
#define MT19937AR_H

#include <cstddef>

// A default-constructed state is unseeded: its first draw seeds it with 5489.
struct mt_state {
  unsigned long mt[624] = {};
  int mti = 625;
};

// (Re)seeds *st; only the low 32 bits of s count.
void mt_init_genrand_r(mt_state *st, unsigned long s);

// Uniform double in [0, 1), a multiple of 2^-53, from two 32-bit words of *st.
double mt_genrand_res53_r(mt_state *st);

// out[0..n) = n successive mt_genrand_res53_r(st), made a state at a time
// with vector code: the same numbers and the same state after them.
void mt_genrand_res53_block_r(mt_state *st, double *out, std::size_t n);

// The same over the process-wide instance, which starts unseeded.
void mt_init_genrand(unsigned long s);
double mt_genrand_res53(void);

#endif  // MT19937AR_H
