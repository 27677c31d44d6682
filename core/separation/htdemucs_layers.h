// Private to core/separation/ (included only by core/separation/htdemucs*.cpp,
// which are the only files paying for LibTorch headers).
// Building blocks of the HTDemucs network in ATen: weight holders and the
// functions that run them, defined in htdemucs_layers.cpp (the transformer's
// in htdemucs_transformer.cpp).
// Thread-safety: the weights are read-only after loading; every function is
// pure over its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <ATen/ATen.h>

namespace morvelin {

struct Checkpoint;

namespace htdemucs {

// Takes named tensors out of a checkpoint state, checking shapes, and keeps
// count so that tensors nobody asked for can be reported.
class WeightReader {
 public:
  WeightReader(const Checkpoint& checkpoint, std::string origin);
  at::Tensor take(const std::string& name, const std::vector<std::int64_t>& shape);
  // Throws when the state holds tensors that no layer took.
  void check_all_taken() const;
  [[noreturn]] void fail(const std::string& what) const;

 private:
  const Checkpoint& checkpoint_;
  std::string origin_;
  std::set<std::string> taken_;
};

struct Conv {
  at::Tensor weight, bias;
};

struct Norm {  // GroupNorm or LayerNorm affine parameters
  at::Tensor weight, bias;
  bool defined() const { return weight.defined(); }
};

// One residual branch of DConv: dilated conv -> GN -> GELU -> 1x1 conv -> GN
// -> GLU -> LayerScale.
struct DConvLayer {
  Conv conv1, conv2;
  Norm norm1, norm2;
  at::Tensor scale;
  std::int64_t dilation = 1;
};

struct EncoderLayer {
  bool freq = true;
  std::int64_t kernel = 8, stride = 4, pad = 2, context = 0, norm_groups = 4;
  Conv conv, rewrite;
  Norm norm1, norm2;  // empty when the layer has no normalisation
  std::vector<DConvLayer> dconv;
};

struct DecoderLayer {
  bool freq = true, last = false;
  std::int64_t kernel = 8, stride = 4, pad = 2, context = 1, norm_groups = 4;
  Conv conv_tr, rewrite;
  Norm norm1, norm2;
  std::vector<DConvLayer> dconv;
};

struct Attention {
  at::Tensor in_weight, in_bias, out_weight, out_bias;
  std::int64_t heads = 8;
};

struct TransformerLayer {
  bool cross = false;
  Attention attn;
  Conv linear1, linear2;
  Norm norm1, norm2, norm3, norm_out;  // norm3 only for cross layers
  at::Tensor gamma1, gamma2;           // LayerScale, undefined when off
};

struct CrossTransformer {
  std::int64_t dim = 384;
  bool gelu = true;
  double max_period = 10000.0;
  double weight_pos_embed = 1.0;
  Norm norm_in, norm_in_t;
  std::vector<TransformerLayer> layers, layers_t;
};

void load_dconv(WeightReader& reader, const std::string& prefix, std::int64_t channels, int depth,
                double compress, std::vector<DConvLayer>& out);
void load_transformer(WeightReader& reader, const std::string& prefix, std::int64_t dim, int layers,
                      int heads, double hidden_scale, bool layer_scale, bool norm_in, bool norm_out,
                      bool gelu, bool cross_first, double max_period, double weight_pos_embed,
                      CrossTransformer& out);

// C = alpha * op(A) * op(B) + beta * C on row-major CPU float matrices, through
// oneDNN's sgemm when the build found it (LibTorch's own BLAS may be the slow
// reference one), else through ATen.
void gemm(bool trans_a, bool trans_b, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A,
          std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc);
// Whether gemm() and the layers below bypass ATen's matrix products.
bool fast_gemm();
// Whether gemm() multiplies in bfloat16 (operands rounded to bfloat16, sums
// in float32); process-wide, off by default. See set_compute_precision().
bool bf16_supported();
bool set_bf16_products(bool on);  // false (and unchanged) when unsupported
bool bf16_products_on();
// Adds to the count matrix_product_flop() reports; gemm() counts itself,
// paths that multiply through ATen count here.
void count_product_flop(std::uint64_t flop);
// Takes back products that were only run to time a choice of path.
void discount_product_flop(std::uint64_t flop);

// y = x W^T + b over the last dimension of x.
at::Tensor linear(const at::Tensor& x, const Conv& p);

// Transposed convolution along the frequency axis of (B, Ci, F, T) (or the
// time axis of (B, Ci, T), weight (Ci, Co, K[, 1])), keeping only output rows
// [first, first + count): the trim that follows every decoder layer.
at::Tensor conv_transpose_rows(const at::Tensor& x, const Conv& p, std::int64_t stride, std::int64_t first,
                               std::int64_t count);

// x: (N, C, T). Adds every residual branch in turn.
at::Tensor run_dconv(const std::vector<DConvLayer>& layers, at::Tensor x);
// The same in place on raw floats, one item per task: item i's channel c is
// the `length` floats at x + i * item_stride + c * channel_stride (so the
// frequency rows of a (C, Fr, T) plane go through without a transpose).
// Each item runs the whole stack on one thread, its intermediates in cache.
// Only when can_run_dconv_items() (the fused kernels and the fast products
// are there, CPU weights).
bool can_run_dconv_items(const std::vector<DConvLayer>& layers);
void run_dconv_items(const std::vector<DConvLayer>& layers, float* x, std::int64_t items, std::int64_t channels,
                     std::int64_t length, std::int64_t item_stride, std::int64_t channel_stride);
// Multi-head attention as torch.nn.MultiheadAttention (batch first) of
// `query` (B, Nq, E) over `kv` (B, Nk, E); `self`: kv is the query itself
// (one projection of all three).
at::Tensor multi_head_attention(const Attention& a, const at::Tensor& query, const at::Tensor& kv, bool self);
// x: (B, C, Fr, T1) frequency branch, xt: (B, C, T2) time branch.
// `after_layer`, when given, is called with the index of every finished layer.
void run_transformer(const CrossTransformer& transformer, at::Tensor& x, at::Tensor& xt,
                     const std::function<void(std::size_t)>& after_layer = {});

// Moves every tensor of the structure to a device.
void move(Conv& c, const at::Device& d);
void move(Norm& n, const at::Device& d);
void move(std::vector<DConvLayer>& layers, const at::Device& d);
void move(CrossTransformer& t, const at::Device& d);

}  // namespace htdemucs
}  // namespace morvelin
