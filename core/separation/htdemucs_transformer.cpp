// The cross-domain transformer at the bottom of HTDemucs: alternating
// self-attention and cross-attention layers over the frequency tokens
// (frames x bins) and the time tokens, pre-norm, LayerScale, and a GroupNorm
// over the whole sequence after every layer.
#include <algorithm>
#include <cmath>
#include <vector>

#include <ATen/Parallel.h>

#include <ATen/ATen.h>

#include "core/separation/attention_kernels.h"
#include "core/separation/fused_ops.h"
#include "core/separation/htdemucs_layers.h"

namespace morvelin::htdemucs {

namespace {

// Query rows whose attention scores are computed at once: the scores of a
// block are a few MB instead of Nq x Nk (58 MB for the frequency tokens).
// Blocks of 64 rows, whose scores would stay in L2, ran the transformer 1.4x
// slower over two threads: every product packs the keys or values again.
constexpr std::int64_t ATTENTION_QUERY_BLOCK = 512;

Norm take_norm(WeightReader& reader, const std::string& p, std::int64_t dim) {
  return {reader.take(p + ".weight", {dim}), reader.take(p + ".bias", {dim})};
}

void load_layer(WeightReader& reader, const std::string& p, bool cross, std::int64_t dim, std::int64_t hidden,
                int heads, bool layer_scale, bool norm_out, TransformerLayer& l) {
  l.cross = cross;
  const std::string a = p + (cross ? "cross_attn" : "self_attn");
  l.attn.in_weight = reader.take(a + ".in_proj_weight", {3 * dim, dim});
  l.attn.in_bias = reader.take(a + ".in_proj_bias", {3 * dim});
  l.attn.out_weight = reader.take(a + ".out_proj.weight", {dim, dim});
  l.attn.out_bias = reader.take(a + ".out_proj.bias", {dim});
  l.attn.heads = heads;
  l.linear1 = {reader.take(p + "linear1.weight", {hidden, dim}), reader.take(p + "linear1.bias", {hidden})};
  l.linear2 = {reader.take(p + "linear2.weight", {dim, hidden}), reader.take(p + "linear2.bias", {dim})};
  l.norm1 = take_norm(reader, p + "norm1", dim);
  l.norm2 = take_norm(reader, p + "norm2", dim);
  if (cross) l.norm3 = take_norm(reader, p + "norm3", dim);
  if (norm_out) l.norm_out = take_norm(reader, p + "norm_out", dim);
  if (layer_scale) {
    l.gamma1 = reader.take(p + "gamma_1.scale", {dim});
    l.gamma2 = reader.take(p + "gamma_2.scale", {dim});
  }
}

at::Tensor layer_norm(const at::Tensor& x, const Norm& n) {
  return at::layer_norm(x, {x.size(-1)}, n.weight, n.bias, 1e-5);
}

// GroupNorm with one group over a (B, T, C) sequence: statistics over all
// tokens and channels of each batch item, affine per channel. Computed on
// the sequence as it lies (x * scale[c] + shift[c], GroupNorm's own form), so
// that neither the input nor the output goes through a transposed copy.
at::Tensor sequence_group_norm(const at::Tensor& x_in, const Norm& n) {
  const at::Tensor x = x_in.contiguous();
  const auto B = x.size(0);
  const auto [var, mean] = at::var_mean(x.view({B, -1}), {1}, /*unbiased=*/false, /*keepdim=*/true);
  const at::Tensor rstd = at::rsqrt(var + 1e-5);                     // (B, 1)
  const at::Tensor scale = (rstd * n.weight.view({1, -1})).unsqueeze(1);  // (B, 1, C)
  const at::Tensor shift = (n.bias.view({1, -1}) - scale.squeeze(1) * mean).unsqueeze(1);
  return at::addcmul(shift, x, scale);
}

at::Tensor feed_forward(const TransformerLayer& l, const at::Tensor& x, bool gelu) {
  at::Tensor h = linear(x, l.linear1);
  if (gelu && fused::applies_to(h) && h.dim() >= 2)
    fused::group_norm_gelu_(h, 0, {}, {});
  else if (gelu)
    at::gelu_(h);
  else
    at::relu_(h);
  return linear(h, l.linear2);
}

// x + gamma * branch (LayerScale; gamma undefined: none), one pass.
at::Tensor residual(const at::Tensor& x, const at::Tensor& gamma, const at::Tensor& branch) {
  return gamma.defined() ? at::addcmul(x, gamma, branch) : x + branch;
}

// Pre-norm layer; `other` is the other branch's sequence for cross layers.
at::Tensor run_layer(const TransformerLayer& l, const at::Tensor& x, const at::Tensor* other, bool gelu) {
  at::Tensor y;
  if (!l.cross) {
    const at::Tensor n = layer_norm(x, l.norm1);
    y = residual(x, l.gamma1, multi_head_attention(l.attn, n, n, true));
    y = residual(y, l.gamma2, feed_forward(l, layer_norm(y, l.norm2), gelu));
  } else {
    y = residual(x, l.gamma1, multi_head_attention(l.attn, layer_norm(x, l.norm1), layer_norm(*other, l.norm2), false));
    y = residual(y, l.gamma2, feed_forward(l, layer_norm(y, l.norm3), gelu));
  }
  if (l.norm_out.defined()) y = sequence_group_norm(y, l.norm_out);
  return y;
}

// Sinusoidal 2-D embedding of demucs (frequency rows, time columns), computed
// in float32 with the same operations so the phases round the same way.
// Returns (1, T1*Fr, C), token index t1*Fr + fr.
at::Tensor embedding_2d(std::int64_t C, std::int64_t Fr, std::int64_t T1, double max_period, const at::TensorOptions& o) {
  const auto f32 = at::TensorOptions().dtype(at::kFloat);
  at::Tensor pe = at::zeros({C, Fr, T1}, f32);
  const std::int64_t dm = C / 2;
  const at::Tensor div_term = at::exp(at::arange(0.0, static_cast<double>(dm), 2.0, f32) * (-(std::log(max_period) / static_cast<double>(dm))));
  const at::Tensor pos_w = at::arange(0.0, static_cast<double>(T1), f32).unsqueeze(1);
  const at::Tensor pos_h = at::arange(0.0, static_cast<double>(Fr), f32).unsqueeze(1);
  const at::Tensor w = pos_w * div_term;  // (T1, dm/2)
  const at::Tensor h = pos_h * div_term;  // (Fr, dm/2)
  pe.slice(0, 0, dm, 2).copy_(at::sin(w).t().unsqueeze(1).expand({-1, Fr, T1}));
  pe.slice(0, 1, dm, 2).copy_(at::cos(w).t().unsqueeze(1).expand({-1, Fr, T1}));
  pe.slice(0, dm, C, 2).copy_(at::sin(h).t().unsqueeze(2).expand({-1, Fr, T1}));
  pe.slice(0, dm + 1, C, 2).copy_(at::cos(h).t().unsqueeze(2).expand({-1, Fr, T1}));
  return pe.permute({2, 1, 0}).reshape({1, T1 * Fr, C}).to(o.device());
}

// 1-D sinusoidal embedding (cos half, then sin half). Returns (1, T, C).
at::Tensor embedding_1d(std::int64_t T, std::int64_t C, double max_period, const at::TensorOptions& o) {
  const auto i64 = at::TensorOptions().dtype(at::kLong);
  const std::int64_t half = C / 2;
  const at::Tensor pos = at::arange(T, i64).view({-1, 1, 1});
  const at::Tensor adim = at::arange(half, i64).view({1, 1, -1});
  const at::Tensor phase = pos / at::pow(at::Scalar(max_period), adim / (half - 1));
  return at::cat({at::cos(phase), at::sin(phase)}, -1).view({1, T, C}).to(o.device());
}

}  // namespace

// Multi-head attention as torch.nn.MultiheadAttention (batch first). The
// heads run in our attention kernels where they serve them, else as blocks
// of query rows through gemm(), else one head at a time through ATen: never
// more than one head's (Nq x Nk) scores at once.
at::Tensor multi_head_attention(const Attention& a, const at::Tensor& query, const at::Tensor& kv, bool self) {
  const auto B = query.size(0), Nq = query.size(1), E = query.size(2);
  const auto Nk = kv.size(1);
  const auto H = a.heads, hd = E / H;
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  at::Tensor q, k, v;
  if (self) {
    auto parts = linear(query, {a.in_weight, a.in_bias}).chunk(3, -1);
    q = parts[0];
    k = parts[1];
    v = parts[2];
  } else {
    q = linear(query, {a.in_weight.slice(0, 0, E), a.in_bias.slice(0, 0, E)});
    auto parts = linear(kv, {a.in_weight.slice(0, E, 3 * E), a.in_bias.slice(0, E, 3 * E)}).chunk(2, -1);
    k = parts[0];
    v = parts[1];
  }
  at::Tensor out = at::empty({B, Nq, E}, query.options());
  const auto products = bf16_products_on() ? attention::Products::bfloat16 : attention::Products::float32;
  if (query.is_cpu() && attention::applies(hd, products)) {
    // Our own kernels: each head's keys and values packed once, small
    // blocks of query rows whose scores stay in the core's cache.
    for (std::int64_t b = 0; b < B; ++b)
      attention::multi_head(q[b].data_ptr<float>(), q.stride(1), k[b].data_ptr<float>(), k.stride(1),
                            v[b].data_ptr<float>(), v.stride(1), Nq, Nk, H, hd, static_cast<float>(scale),
                            out[b].data_ptr<float>(), E, products);
    count_product_flop(static_cast<std::uint64_t>(4 * B * H * Nq * Nk * hd));
  } else if (fast_gemm() && query.is_cpu()) {
    // Heads read straight from the projections (row strides of 3E or 2E);
    // the 1/sqrt(hd) scale rides on the product. Each task is one head and
    // one block of query rows (each row's softmax is its own): its scores
    // are multiplied, normalised and multiplied again on one thread, and the
    // tasks (8 heads x 6 blocks for the frequency tokens) keep every thread
    // busy without a barrier between the three steps, where each small
    // product split over the threads waited at its end. Each task runs the
    // same way on any thread count.
    const std::int64_t ldq = q.stride(1), ldk = k.stride(1), ldv = v.stride(1);
    const std::int64_t rows = std::min<std::int64_t>(Nq, ATTENTION_QUERY_BLOCK);
    const std::int64_t blocks = (Nq + rows - 1) / rows;
    const float* qd = q.data_ptr<float>();
    const float* kd = k.data_ptr<float>();
    const float* vd = v.data_ptr<float>();
    float* od = out.data_ptr<float>();
    const bool fused_softmax = fused::available();
    at::parallel_for(0, B * H * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
      thread_local std::vector<float> scores;
      if (static_cast<std::int64_t>(scores.size()) < rows * Nk) scores.resize(static_cast<std::size_t>(rows * Nk));
      for (std::int64_t task = begin; task < end; ++task) {
        const std::int64_t b = task / (H * blocks), h = task / blocks % H, r0 = task % blocks * rows;
        const std::int64_t n = std::min(rows, Nq - r0);
        const float* kp = kd + b * k.stride(0) + h * hd;
        const float* vp = vd + b * v.stride(0) + h * hd;
        const float* qp = qd + b * q.stride(0) + r0 * ldq + h * hd;
        float* s = scores.data();
        gemm(false, true, n, Nk, hd, static_cast<float>(scale), qp, ldq, kp, ldk, 0.0f, s, Nk);
        if (fused_softmax) {
          for (std::int64_t r = 0; r < n; ++r) fused::softmax(s + r * Nk, Nk);
        } else {
          at::Tensor st = at::from_blob(s, {n, Nk}, query.options());
          at::_softmax_out(st, st, -1, false);
        }
        gemm(false, false, n, hd, Nk, 1.0f, s, Nk, vp, ldv, 0.0f, od + (b * Nq + r0) * E + h * hd, E);
      }
    });
  } else {
    // (B, H, N, hd), queries pre-scaled as torch does.
    q = (q.reshape({B, Nq, H, hd}).permute({0, 2, 1, 3}) / std::sqrt(static_cast<double>(hd))).contiguous();
    k = k.reshape({B, Nk, H, hd}).permute({0, 2, 1, 3}).contiguous();
    v = v.reshape({B, Nk, H, hd}).permute({0, 2, 1, 3}).contiguous();
    at::Tensor heads = out.view({B, Nq, H, hd});
    for (std::int64_t b = 0; b < B; ++b)
      for (std::int64_t h = 0; h < H; ++h)
        heads.select(0, b).select(1, h).copy_(at::mm(at::softmax(at::mm(q[b][h], k[b][h].t()), -1), v[b][h]));
  }
  return linear(out, {a.out_weight, a.out_bias});
}

void load_transformer(WeightReader& reader, const std::string& prefix, std::int64_t dim, int layers, int heads,
                      double hidden_scale, bool layer_scale, bool norm_in, bool norm_out, bool gelu,
                      bool cross_first, double max_period, double weight_pos_embed, CrossTransformer& out) {
  out.dim = dim;
  out.gelu = gelu;
  out.max_period = max_period;
  out.weight_pos_embed = weight_pos_embed;
  const auto hidden = static_cast<std::int64_t>(static_cast<double>(dim) * hidden_scale);
  if (norm_in) {
    out.norm_in = take_norm(reader, prefix + ".norm_in", dim);
    out.norm_in_t = take_norm(reader, prefix + ".norm_in_t", dim);
  }
  const int classic_parity = cross_first ? 1 : 0;
  for (int idx = 0; idx < layers; ++idx) {
    const bool cross = idx % 2 != classic_parity;
    TransformerLayer l, lt;
    load_layer(reader, prefix + ".layers." + std::to_string(idx) + ".", cross, dim, hidden, heads, layer_scale,
               norm_out, l);
    load_layer(reader, prefix + ".layers_t." + std::to_string(idx) + ".", cross, dim, hidden, heads, layer_scale,
               norm_out, lt);
    out.layers.push_back(std::move(l));
    out.layers_t.push_back(std::move(lt));
  }
}

void run_transformer(const CrossTransformer& t, at::Tensor& x, at::Tensor& xt,
                     const std::function<void(std::size_t)>& after_layer) {
  const auto B = x.size(0), C = x.size(1), Fr = x.size(2), T1 = x.size(3);
  const auto T2 = xt.size(2);

  at::Tensor seq = x.permute({0, 3, 2, 1}).reshape({B, T1 * Fr, C});
  x = at::Tensor();
  if (t.norm_in.defined()) seq = layer_norm(seq, t.norm_in);
  seq = seq + t.weight_pos_embed * embedding_2d(C, Fr, T1, t.max_period, seq.options());

  at::Tensor seq_t = xt.permute({0, 2, 1});
  xt = at::Tensor();
  if (t.norm_in_t.defined()) seq_t = layer_norm(seq_t, t.norm_in_t);
  seq_t = seq_t + t.weight_pos_embed * embedding_1d(T2, C, t.max_period, seq_t.options());

  for (std::size_t idx = 0; idx < t.layers.size(); ++idx) {
    if (!t.layers[idx].cross) {
      seq = run_layer(t.layers[idx], seq, nullptr, t.gelu);
      seq_t = run_layer(t.layers_t[idx], seq_t, nullptr, t.gelu);
    } else {
      at::Tensor old = seq;
      seq = run_layer(t.layers[idx], seq, &seq_t, t.gelu);
      seq_t = run_layer(t.layers_t[idx], seq_t, &old, t.gelu);
    }
    if (after_layer) after_layer(idx);
  }

  x = seq.view({B, T1, Fr, C}).permute({0, 3, 2, 1}).contiguous();
  xt = seq_t.permute({0, 2, 1}).contiguous();
}

void move(CrossTransformer& t, const at::Device& d) {
  move(t.norm_in, d);
  move(t.norm_in_t, d);
  for (auto* list : {&t.layers, &t.layers_t}) {
    for (auto& l : *list) {
      l.attn.in_weight = l.attn.in_weight.to(d);
      l.attn.in_bias = l.attn.in_bias.to(d);
      l.attn.out_weight = l.attn.out_weight.to(d);
      l.attn.out_bias = l.attn.out_bias.to(d);
      move(l.linear1, d);
      move(l.linear2, d);
      move(l.norm1, d);
      move(l.norm2, d);
      move(l.norm3, d);
      move(l.norm_out, d);
      if (l.gamma1.defined()) l.gamma1 = l.gamma1.to(d);
      if (l.gamma2.defined()) l.gamma2 = l.gamma2.to(d);
    }
  }
}

}  // namespace morvelin::htdemucs
