// HTDemucs, running the network: the two U-Net branches, the spectrogram
// front and back ends, device moves and forward(). Building it from a
// checkpoint is in htdemucs_load.cpp, the layer building blocks in
// htdemucs_layers.cpp, the cross-transformer at the bottom in
// htdemucs_transformer.cpp.
#include "core/separation/htdemucs.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <omp.h>
#include <c10/core/InferenceMode.h>

#include "core/separation/conv_gemm.h"
#include "core/separation/fused_ops.h"
#include "core/separation/htdemucs_impl.h"
#include "core/separation/htdemucs_layers.h"
#include "core/separation/parallel_tasks.h"

namespace morvelin {

using htdemucs::Conv;
using htdemucs::DecoderLayer;
using htdemucs::EncoderLayer;
using htdemucs::Norm;
using htdemucs::WeightReader;

// ---------------------------------------------------------------------------
// The network

namespace {

at::Tensor group_norm_or_identity(const at::Tensor& x, const Norm& n, std::int64_t groups) {
  if (!n.defined()) return x;
  return at::group_norm(x, groups, n.weight, n.bias, 1e-5);
}

// y = gelu(group_norm(y)) (no norm when `n` is empty), in place when fused.
void norm_gelu_(at::Tensor& y, const Norm& n, std::int64_t groups) {
  if (htdemucs::fused::applies_to(y)) {
    htdemucs::fused::group_norm_gelu_(y, n.defined() ? groups : 0, n.weight, n.bias);
    return;
  }
  y = group_norm_or_identity(y, n, groups);
  at::gelu_(y);
}

at::Tensor norm_glu(const at::Tensor& z, const Norm& n, std::int64_t groups) {
  if (htdemucs::fused::applies_to(z))
    return htdemucs::fused::group_norm_glu(z, n.defined() ? groups : 0, n.weight, n.bias);
  return at::glu(group_norm_or_identity(z, n, groups), 1);
}

// DConv over a frequency-branch tensor (B, C, Fr, T): every frequency row is
// one sequence of the batch. Rows are independent (the norms are per row).
// With the fused kernels every row runs the whole stack in place, straight
// from the (C, Fr, T) layout; otherwise the rows go through in blocks to
// keep the branch's wide intermediates small.
// Takes `y` by value (callers move it in) and returns a contiguous tensor,
// so that at most two copies of the layer's activations are alive.
at::Tensor dconv_freq(const std::vector<htdemucs::DConvLayer>& layers, at::Tensor y) {
  const auto B = y.size(0), C = y.size(1), Fr = y.size(2), T = y.size(3);
  if (htdemucs::fused::applies_to(y) && htdemucs::can_run_dconv_items(layers)) {
    for (std::int64_t b = 0; b < B; ++b)
      htdemucs::run_dconv_items(layers, y.data_ptr<float>() + b * C * Fr * T, Fr, C, T, T, Fr * T);
    return y;
  }
  at::Tensor rows = y.permute({0, 2, 1, 3}).reshape({B * Fr, C, T});
  y = at::Tensor();
  const std::int64_t block = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / std::max<std::int64_t>(1, C * T));
  for (std::int64_t r = 0; r < B * Fr; r += block) htdemucs::run_dconv(layers, rows.narrow(0, r, std::min(block, B * Fr - r)));
  return rows.view({B, Fr, C, T}).permute({0, 2, 1, 3}).contiguous();
}

at::Tensor run_encoder(const EncoderLayer& l, at::Tensor x) {
  if (!l.freq) {
    const auto le = x.size(-1);
    if (le % l.stride != 0) x = at::constant_pad_nd(x, {0, l.stride - le % l.stride});
  }
  at::Tensor y;
  if (l.freq)
    y = htdemucs::conv2d(x, l.conv.weight, l.conv.bias, l.stride, 1, l.pad, 0);
  else
    y = htdemucs::conv1d(x, l.conv.weight, l.conv.bias, l.stride, l.pad);
  x = at::Tensor();
  norm_gelu_(y, l.norm1, l.norm_groups);
  if (!l.dconv.empty()) y = l.freq ? dconv_freq(l.dconv, std::move(y)) : htdemucs::run_dconv(l.dconv, y);
  if (!l.rewrite.weight.defined()) return y;
  if (!l.norm2.defined())
    return l.freq ? htdemucs::conv2d_glu(y, l.rewrite.weight, l.rewrite.bias, 1, 1, l.context, l.context)
                  : htdemucs::conv1d_glu(y, l.rewrite.weight, l.rewrite.bias, 1, l.context);
  at::Tensor z = l.freq ? htdemucs::conv2d(y, l.rewrite.weight, l.rewrite.bias, 1, 1, l.context, l.context)
                        : htdemucs::conv1d(y, l.rewrite.weight, l.rewrite.bias, 1, l.context);
  return norm_glu(z, l.norm2, l.norm_groups);
}

// Returns the layer output; `length` is the time length to trim the time
// branch back to.
// Takes its input and the skip by value: the caller moves them in, so that
// both are freed as soon as they are summed.
at::Tensor run_decoder(const DecoderLayer& l, at::Tensor x, at::Tensor skip, std::int64_t length) {
  // In place when nothing else sees x's memory (without the transformer the
  // deepest x is its own skip).
  if (x.use_count() == 1 && x.storage().use_count() == 1 && x.is_contiguous() && x.sizes() == skip.sizes() &&
      !x.is_alias_of(skip))
    x.add_(skip);
  else
    x = x + skip;
  skip = at::Tensor();
  at::Tensor y = x;
  if (l.rewrite.weight.defined() && !l.norm1.defined()) {
    y = l.freq ? htdemucs::conv2d_glu(x, l.rewrite.weight, l.rewrite.bias, 1, 1, l.context, l.context)
               : htdemucs::conv1d_glu(x, l.rewrite.weight, l.rewrite.bias, 1, l.context);
  } else if (l.rewrite.weight.defined()) {
    at::Tensor r = l.freq ? htdemucs::conv2d(x, l.rewrite.weight, l.rewrite.bias, 1, 1, l.context, l.context)
                          : htdemucs::conv1d(x, l.rewrite.weight, l.rewrite.bias, 1, l.context);
    y = norm_glu(r, l.norm1, l.norm_groups);
  }
  x = at::Tensor();
  if (!l.dconv.empty()) y = l.freq ? dconv_freq(l.dconv, std::move(y)) : htdemucs::run_dconv(l.dconv, y);
  at::Tensor z;
  const std::int64_t full = (y.size(2) - 1) * l.stride + l.kernel;
  const std::int64_t keep = l.freq ? full - 2 * l.pad : length;
  if (htdemucs::fast_gemm() && y.is_cpu() && !l.norm2.defined()) {
    z = htdemucs::conv_transpose_rows(y, l.conv_tr, l.stride, l.pad, keep);
  } else if (htdemucs::fast_gemm() && y.is_cpu()) {
    // The norm sees every output row: trim after it.
    z = htdemucs::conv_transpose_rows(y, l.conv_tr, l.stride, 0, full);
    z = group_norm_or_identity(z, l.norm2, l.norm_groups).slice(2, l.pad, l.pad + keep);
  } else {
    z = l.freq ? at::conv_transpose2d(y, l.conv_tr.weight, l.conv_tr.bias, {l.stride, 1})
               : at::conv_transpose1d(y, l.conv_tr.weight, l.conv_tr.bias, l.stride);
    z = group_norm_or_identity(z, l.norm2, l.norm_groups).slice(2, l.pad, l.pad + keep);
  }
  y = at::Tensor();
  if (!l.last) norm_gelu_(z, Norm{}, 0);
  return z;
}

}  // namespace

// demucs' _spec: reflect-pad so that the frame count is exactly
// ceil(length / hop), normalised STFT, drop the Nyquist bin and the two
// frames of each edge; then the complex values as channels.
// x: (B, C, L) -> real (B, C*2, nfft/2, ceil(L/hop)), channel c*2 + {real,
// imag}.
//
// ATen's CPU transforms run on the thread that calls them: on the CPU each
// channel is one task, its transform and its copy into the channel layout
// on whichever thread takes it (the same arithmetic on any thread count).
at::Tensor HTDemucs::Impl::spectrogram(const at::Tensor& x) const {
  const std::int64_t nfft = config.nfft, hl = nfft / 4;
  const auto B = x.size(0), C = x.size(1), L = x.size(2);
  const std::int64_t le = (L + hl - 1) / hl;
  const std::int64_t pad = hl / 2 * 3;
  if (L <= pad + le * hl - L) throw std::runtime_error("HTDemucs: input too short for the spectrogram");
  const at::Tensor padded = at::reflection_pad1d(x, {pad, pad + le * hl - L}).reshape({B * C, -1});
  // rows (..., samples) -> complex (..., nfft/2, le)
  const auto kept_stft = [&](const at::Tensor& rows) {
    return at::stft(rows, nfft, hl, nfft, window, /*center=*/true, "reflect", /*normalized=*/true,
                    /*onesided=*/true, /*return_complex=*/true)
        .slice(-2, 0, nfft / 2)
        .slice(-1, 2, 2 + le);
  };
  if (!x.is_cpu()) {
    const at::Tensor z = kept_stft(padded).reshape({B, C, nfft / 2, le});
    return at::view_as_real(z).permute({0, 1, 4, 2, 3}).reshape({B, C * 2, nfft / 2, le});
  }
  at::Tensor out = at::empty({B * C, 2, nfft / 2, le}, x.options());
  htdemucs::parallel_tasks(B * C, [&](std::int64_t bc) {
    // OpenMP's workers do not share the caller's thread-local inference
    // mode, which writing into its tensors needs.
    c10::InferenceMode guard;
    out[bc].copy_(at::view_as_real(kept_stft(padded[bc])).permute({2, 0, 1}));
  });
  return out.view({B, C * 2, nfft / 2, le});
}

// demucs' _ispec for the complex-as-channels output, with the frequency
// branch's normalisation undone first. x: (B, S*C*2, Fr, T) real, channel
// index (s*C + c)*2 + {real, imag}. Adds the waveforms to `out` (B, S, C,
// length). One source (on the CPU one source's channel per thread) at a
// time keeps the inverse's buffers small.
//
// On the CPU the inverse is torch.istft's arithmetic (a zero Nyquist bin and
// two empty frames on each side, inverse real FFTs with 1/sqrt(nfft), frames
// times the window, overlap-added and divided by the overlap-added squared
// window, centred), with the overlap-add as a plain loop over the samples
// the output keeps: ATen's general column-folding kernel took a tenth of
// the whole forward.
void HTDemucs::Impl::add_inverse_spectrogram(const at::Tensor& x, const at::Tensor& mean, const at::Tensor& std,
                                             std::int64_t length, at::Tensor& out) const {
  const std::int64_t nfft = config.nfft, hl = nfft / 4;
  const auto B = x.size(0), Fr = x.size(2), T = x.size(3);
  const auto S = static_cast<std::int64_t>(config.sources.size());
  const std::int64_t C = config.audio_channels;
  const std::int64_t pad = hl / 2 * 3;
  const std::int64_t le = hl * ((length + hl - 1) / hl) + 2 * pad;
  const at::Tensor per_source = x.view({B, S, C, 2, Fr, T});
  if (!x.is_cpu() || out.scalar_type() != at::kFloat || !out.is_contiguous()) {
    for (std::int64_t s = 0; s < S; ++s) {
      at::Tensor z = at::zeros({B, C, Fr + 1, T + 4}, x.options().dtype(at::kComplexFloat));
      at::view_as_real(z).slice(2, 0, Fr).slice(3, 2, 2 + T).copy_(
          (per_source.select(1, s) * std.view({B, 1, 1, 1, 1}) + mean.view({B, 1, 1, 1, 1})).permute({0, 1, 3, 4, 2}));
      at::Tensor wave = at::istft(z.view({B * C, Fr + 1, T + 4}), nfft, hl, nfft, window, /*center=*/true,
                                  /*normalized=*/true, c10::nullopt, le, false);
      out.select(1, s).add_(wave.slice(1, pad, pad + length).reshape({B, C, length}));
    }
    return;
  }
  const std::int64_t frames = T + 4;
  // Output sample i of the kept range is sample first + i of the
  // overlap-added signal (istft's centring trim plus demucs' padding).
  const std::int64_t first = nfft / 2 + pad;
  const at::Tensor win = window.contiguous();
  const float* wp = win.data_ptr<float>();
  // The squared window overlap-added over the kept range: the same for
  // every channel.
  std::vector<float> envelope(static_cast<std::size_t>(length), 0.0f);
  for (std::int64_t f = 0; f < frames; ++f) {
    const std::int64_t lo = std::max<std::int64_t>(0, f * hl - first), hi = std::min(length, f * hl + nfft - first);
    for (std::int64_t i = lo; i < hi; ++i) {
      const float w = wp[i + first - f * hl];
      envelope[static_cast<std::size_t>(i)] += w * w;
    }
  }
  for (float e : envelope)
    if (!(std::fabs(e) > 1e-11f)) throw std::runtime_error("HTDemucs: the window does not overlap enough to invert");
  // One task per source and channel: its frames built straight from the
  // channel layout (normalisation undone on the way), their inverse
  // transform (ATen's CPU transforms run on the calling thread) and the
  // overlap-add, on whichever thread takes it.
  const at::Tensor xc = x.contiguous();
  const at::Tensor mean_c = mean.reshape({B}).contiguous(), std_c = std.reshape({B}).contiguous();
  const float* xp = xc.data_ptr<float>();
  const float* mp = mean_c.data_ptr<float>();
  const float* sp = std_c.data_ptr<float>();
  float* op = out.data_ptr<float>();
  const std::int64_t bins = Fr + 1;
  htdemucs::parallel_tasks(S * B * C, [&](std::int64_t task) {
    c10::InferenceMode guard;  // as the caller's, on OpenMP's workers too
    const std::int64_t s = task / (B * C), b = task / C % B, c = task % C;
    const float sd = sp[b], m = mp[b];
    const float* re = xp + ((b * S + s) * C + c) * 2 * Fr * T;
    const float* im = re + Fr * T;
    // (frames, bins) complex, frame f = column f - 2 of the channel; the
    // edge frames and the Nyquist bin are zero.
    at::Tensor z = at::empty({frames, bins}, x.options().dtype(at::kComplexFloat));
    float* zp = static_cast<float*>(z.data_ptr());
    std::fill(zp, zp + 2 * 2 * bins, 0.0f);
    std::fill(zp + (2 + T) * 2 * bins, zp + frames * 2 * bins, 0.0f);
    // Columns in blocks, so that the block's frames stay in cache while
    // every bin's row segment is read once.
    constexpr std::int64_t COLUMNS = 16;
    for (std::int64_t t0 = 0; t0 < T; t0 += COLUMNS) {
      const std::int64_t t1 = std::min(T, t0 + COLUMNS);
      for (std::int64_t k = 0; k < Fr; ++k) {
        for (std::int64_t t = t0; t < t1; ++t) {
          float* v = zp + ((t + 2) * bins + k) * 2;
          v[0] = re[k * T + t] * sd + m;
          v[1] = im[k * T + t] * sd + m;
        }
      }
      for (std::int64_t t = t0; t < t1; ++t) std::fill_n(zp + ((t + 2) * bins + Fr) * 2, 2, 0.0f);
    }
    const at::Tensor time_frames = at::fft_irfft(z, nfft, -1, "ortho").contiguous();  // (frames, nfft)
    z = at::Tensor();
    const float* fr = time_frames.data_ptr<float>();
    std::vector<float> acc(static_cast<std::size_t>(length), 0.0f);
    for (std::int64_t f = 0; f < frames; ++f) {
      const std::int64_t lo = std::max<std::int64_t>(0, f * hl - first);
      const std::int64_t hi = std::min(length, f * hl + nfft - first);
      // Kept sample i is sample i + first - f * hl of frame f.
      const std::int64_t k0 = lo + first - f * hl;
      const float* src = fr + f * nfft + k0;
      const float* w = wp + k0;
      float* a = acc.data() + lo;
      for (std::int64_t n = 0; n < hi - lo; ++n) a[n] += src[n] * w[n];
    }
    float* dst = op + ((b * S + s) * C + c) * length;
    for (std::int64_t i = 0; i < length; ++i) dst[i] += acc[static_cast<std::size_t>(i)] / envelope[static_cast<std::size_t>(i)];
  });
}

namespace {
StageObserver stage_observer;

void stage_done(const char* name) {
  if (stage_observer) stage_observer(name);
}
void stage_done(const char* branch, std::size_t index) {
  if (stage_observer) stage_observer(std::string(branch) + " " + std::to_string(index));
}
}  // namespace

void set_stage_observer(StageObserver observer) { stage_observer = std::move(observer); }

at::Tensor HTDemucs::Impl::run(const at::Tensor& input, const std::function<void(double)>& progress) const {
  const HTDemucsConfig& c = config;
  // Rough shares of the work: the transformer about half, the encoders and
  // the decoders a quarter each.
  const double layer_share = (has_transformer ? 0.25 : 0.5) / static_cast<double>(std::max<std::size_t>(1, encoder.size()));
  const double transformer_share = has_transformer ? 0.5 / static_cast<double>(std::max<std::size_t>(1, transformer.layers.size())) : 0.0;
  double done = 0.0;
  const auto advance = [&](double share) {
    done += share;
    if (progress) progress(std::min(done, 0.999));
  };
  const auto S = static_cast<std::int64_t>(c.sources.size());
  at::Tensor mix = input;
  const std::int64_t length = mix.size(-1);
  const std::int64_t training_length = c.segment_length();
  std::int64_t length_pre_pad = 0;
  std::int64_t run_length = length;
  if (c.use_train_segment) {
    if (length > training_length)
      throw std::runtime_error("Given length " + std::to_string(length) + " is longer than training length " +
                               std::to_string(training_length));
    if (length < training_length) {
      length_pre_pad = length;
      mix = at::constant_pad_nd(mix, {0, training_length - length});
    }
    run_length = training_length;
  }
  const auto B = mix.size(0);

  stage_done("start");
  const std::size_t E = encoder.size(), D = decoder.size();
  const std::size_t forward = layer_threads->begin_forward(omp_get_max_threads());
  const auto timed = [&](std::size_t index, auto&& layer) {
    return htdemucs::run_layer_timed(*layer_threads, forward, index, layer);
  };
  // Frequency branch input: complex as channels, normalised.
  // x is the spectrogram's own fresh tensor: normalised in place.
  at::Tensor x = spectrogram(mix);
  const at::Tensor mean = x.mean({1, 2, 3}, true);
  const at::Tensor std = x.std({1, 2, 3}, true, true);
  x.sub_(mean).div_(std + 1e-5);

  // Time branch input, normalised.
  const at::Tensor meant = mix.mean({1, 2}, true);
  const at::Tensor stdt = mix.std({1, 2}, true, true);
  at::Tensor xt = (mix - meant) / (stdt + 1e-5);
  mix = at::Tensor();
  stage_done("input");

  std::vector<at::Tensor> saved, saved_t;
  std::vector<std::int64_t> lengths_t;
  for (std::size_t idx = 0; idx < encoder.size(); ++idx) {
    lengths_t.push_back(xt.size(-1));
    xt = timed(idx, [&] { return run_encoder(tencoder[idx], std::move(xt)); });
    stage_done("time encoder", idx);
    saved_t.push_back(xt);
    x = timed(E + idx, [&] { return run_encoder(encoder[idx], std::move(x)); });
    if (idx == 0 && freq_emb.defined()) x = x + freq_emb;
    stage_done("frequency encoder", idx);
    saved.push_back(x);
    advance(layer_share);
  }

  if (has_transformer) {
    if (up.weight.defined()) {
      const auto b = x.size(0), ch = x.size(1), f = x.size(2), t = x.size(3);
      x = htdemucs::conv1d(x.reshape({b, ch, f * t}), up.weight, up.bias).view({b, -1, f, t});
      xt = htdemucs::conv1d(xt, up_t.weight, up_t.bias);
      htdemucs::run_transformer(transformer, x, xt, [&](std::size_t) { advance(transformer_share); });
      x = htdemucs::conv1d(x.reshape({b, x.size(1), f * t}), down.weight, down.bias).view({b, -1, f, t});
      xt = htdemucs::conv1d(xt, down_t.weight, down_t.bias);
    } else {
      htdemucs::run_transformer(transformer, x, xt, [&](std::size_t) { advance(transformer_share); });
    }
  }

  if (has_transformer) stage_done("transformer");

  // The time branch first at every level: its peak then meets the frequency
  // branch's smaller input rather than its output, which the last level
  // makes the largest tensor of the network.
  for (std::size_t idx = 0; idx < decoder.size(); ++idx) {
    at::Tensor skip = std::move(saved_t.back());
    saved_t.pop_back();
    const std::int64_t length_t = lengths_t.back();
    lengths_t.pop_back();
    xt = timed(2 * E + idx, [&] { return run_decoder(tdecoder[idx], std::move(xt), std::move(skip), length_t); });
    stage_done("time decoder", idx);
    skip = std::move(saved.back());
    saved.pop_back();
    x = timed(2 * E + D + idx, [&] { return run_decoder(decoder[idx], std::move(x), std::move(skip), 0); });
    stage_done("frequency decoder", idx);
    advance(layer_share);
  }

  // Both branches back to waveforms, summed: time branch first, then the
  // frequency branch source by source.
  // The last time decoder's output is nobody else's: denormalised in place.
  at::Tensor out = xt.view({B, S, -1, run_length});
  xt = at::Tensor();
  out.mul_(stdt.unsqueeze(1)).add_(meant.unsqueeze(1));
  add_inverse_spectrogram(x, mean, std, run_length, out);
  x = at::Tensor();
  if (length_pre_pad) out = out.slice(3, 0, length_pre_pad);
  stage_done("output");
  return out;
}

HTDemucs::~HTDemucs() = default;

const HTDemucsConfig& HTDemucs::config() const { return impl_->config; }

void HTDemucs::to(const std::string& device) {
  const at::Device d(device);
  c10::InferenceMode guard;
  Impl& m = *impl_;
  for (auto* list : {&m.encoder, &m.tencoder}) {
    for (auto& l : *list) {
      htdemucs::move(l.conv, d);
      htdemucs::move(l.rewrite, d);
      htdemucs::move(l.norm1, d);
      htdemucs::move(l.norm2, d);
      htdemucs::move(l.dconv, d);
    }
  }
  for (auto* list : {&m.decoder, &m.tdecoder}) {
    for (auto& l : *list) {
      htdemucs::move(l.conv_tr, d);
      htdemucs::move(l.rewrite, d);
      htdemucs::move(l.norm1, d);
      htdemucs::move(l.norm2, d);
      htdemucs::move(l.dconv, d);
    }
  }
  if (m.freq_emb.defined()) m.freq_emb = m.freq_emb.to(d);
  htdemucs::move(m.up, d);
  htdemucs::move(m.down, d);
  htdemucs::move(m.up_t, d);
  htdemucs::move(m.down_t, d);
  if (m.has_transformer) htdemucs::move(m.transformer, d);
  m.window = m.window.to(d);
  m.device = d;
}

std::string HTDemucs::device() const { return impl_->device.str(); }

void HTDemucs::forward(const float* mix, std::int64_t batch, std::int64_t length, float* out,
                       const std::function<void(double)>& progress) const {
  c10::InferenceMode guard;
  const std::int64_t C = impl_->config.audio_channels;
  const auto S = static_cast<std::int64_t>(impl_->config.sources.size());
  at::Tensor input = at::from_blob(const_cast<float*>(mix), {batch, C, length}, at::kFloat);
  if (!impl_->device.is_cpu()) input = input.to(impl_->device);
  at::Tensor result = impl_->run(input, progress);
  if (!impl_->device.is_cpu()) result = result.to(at::kCPU);
  at::from_blob(out, {batch, S, C, length}, at::kFloat).copy_(result);
}

}  // namespace morvelin
