// Private to core/separation/.
// The DConv branch's two narrow convolutions (channels -> an eighth of them
// with a dilated kernel of 3, and back to twice the channels with a kernel
// of 1) as direct products over rows of floats. Their shapes (6 to 48 output
// rows, or 6 to 48 inputs) leave a general matrix product packing its
// operands far longer than it multiplies; here every input row is read
// once per block of output rows, straight from where it lies.
//
//   out[r][t] = bias[r] + sum over j of w[j * R + r] * in[j][t]
//
// with the inputs given as row pointers, so that a dilated kernel of 3 is
// three shifted views of each channel's (zero-padded) row. Every output is
// summed in the same order (the bias, then one fused multiply-add per input
// in order), whatever its position, its block or the thread running it.
//
// Sixteen-float (AVX-512) kernels serve where the processor has them, else
// eight-float (AVX2) ones; both sum every output in the same order and so
// give the same bits. Available where fused::available() (AVX2 and FMA);
// callers keep the general path otherwise.
// Thread-safety: pure over their arguments, single-threaded; the kernel
// setting is process-wide and meant for tests and benchmarks.
#pragma once

#include <cstdint>

namespace morvelin::htdemucs::dconv_kernels {

// Which kernels serve: the widest the processor has (`automatic`, the
// default) or the 8-float ones even where 16 are there (`avx2`: tests run
// them on any machine).
enum class Kernels { automatic, avx2 };
// Process-wide; returns the previous setting.
Kernels set_kernels(Kernels kernels);

// out[r * ld_out + t] for r < R, t < n; `in` holds J row pointers, each
// readable for n floats; `w` is J x R (input j's weights for every output
// row, contiguous); `bias` has R values.
void rows_product(const float* const* in, std::int64_t J, std::int64_t n, const float* w, const float* bias,
                  std::int64_t R, float* out, std::int64_t ld_out);

// The branch's gated residual add, out[t] += layer_scale * (a[t] * sa + ta)
// * sigmoid(g[t] * sg + tg) for t < n: fused::affine_glu's arithmetic (the
// same bits) on the widest vectors the setting allows.
void gated_residual(const float* a, const float* g, std::int64_t n, float sa, float ta, float sg, float tg, float* out,
                    float layer_scale);

}  // namespace morvelin::htdemucs::dconv_kernels
