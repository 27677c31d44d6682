// Private to core/separation/.
// Multi-head scaled dot-product attention in our own vector kernels, for the
// cross-transformer's heads (48 floats wide, thousands of tokens).
//
// Each head's keys and values are packed once: the keys transposed into
// panels of one vector of keys by the head's width, the values into
// contiguous rows. Each task then takes one head and a block of 64 query
// rows: its scores (64 x keys, about 0.7 MB for the frequency tokens) are
// multiplied, turned into exp(s - max) and multiplied by the values without
// leaving the core's L2, and every product reads its operands from
// L1-sized tiles. Through sgemm the same work packed the keys or the values
// again for every block, which made small blocks slow and large ones spill
// their scores out of L2.
//
// The arithmetic is a softmax as ATen's (exp(s - max) / sum, the 1/sum
// applied to the product's rows rather than to the scores); the queries
// carry the 1/sqrt(width) scale. Every sum runs in one fixed order, so the
// result has the same bits on any thread count; it differs between the
// 16-float (AVX-512) and the 8-float (AVX2) kernels by rounding only.
//
// Thread-safety: multi_head() parallelises internally over LibTorch's
// threads; the kernel setting is process-wide and meant for tests and
// benchmarks.
#pragma once

#include <cstdint>

namespace morvelin::htdemucs::attention {

// Which kernels serve the attention: the widest the processor has
// (`automatic`, the default), the 8-float ones even where 16 are there
// (`avx2`: tests run them on any AVX2 machine), or none (`off`: the caller
// multiplies through gemm()).
enum class Kernels { automatic, avx2, off };
// Process-wide; returns the previous setting.
Kernels set_kernels(Kernels kernels);

// The precision of the two products: float32, or the operands rounded to
// bfloat16 with float32 sums (processors with AVX512_BF16; the softmax
// between them stays in float32).
enum class Products { float32, bfloat16 };

// Whether multi_head() serves heads `head_dim` floats wide in `products` on
// this processor under the current setting.
bool applies(std::int64_t head_dim, Products products = Products::float32);

// For one batch item: out[i, h*hd .. h*hd+hd) = softmax(scale * q_h k_h^T) v_h
// for every head h, where row i of q_h is the hd floats at q + i*ldq + h*hd
// (likewise k and v over Nk rows). Only when applies(hd, products).
void multi_head(const float* q, std::int64_t ldq, const float* k, std::int64_t ldk, const float* v,
                std::int64_t ldv, std::int64_t Nq, std::int64_t Nk, std::int64_t heads, std::int64_t hd, float scale,
                float* out, std::int64_t ldo, Products products = Products::float32);

}  // namespace morvelin::htdemucs::attention
