// What the processor can run, for the few kernels written with vector
// instructions beyond the baseline. One function per question, each with
// its platform's own way of asking.
// Thread-safety: any thread; answers are computed once.
#pragma once

namespace morvelin {

// AVX2 and FMA, with the operating system saving the 256-bit registers.
bool cpu_has_avx2_fma();

}  // namespace morvelin
