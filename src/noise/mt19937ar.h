// MT19937 Mersenne Twister: one process-wide generator, not thread-safe.
#ifndef MT19937AR_H
#define MT19937AR_H

// (Re)seeds the generator; only the low 32 bits of s count. A generator
// drawn from before any seeding behaves as if seeded with 5489.
void mt_init_genrand(unsigned long s);

// Uniform double in [0, 1), a multiple of 2^-53, from two 32-bit words.
double mt_genrand_res53(void);

#endif  // MT19937AR_H
