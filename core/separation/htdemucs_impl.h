// Private to core/separation/ (included only by core/separation/htdemucs*.cpp).
// The network's state behind HTDemucs' pimpl, shared by the file that builds
// it from a checkpoint (htdemucs_load.cpp) and the one that runs it
// (htdemucs.cpp).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <ATen/ATen.h>

#include "core/separation/htdemucs.h"
#include "core/separation/htdemucs_layers.h"
#include "core/separation/layer_threads.h"

namespace morvelin {

struct HTDemucs::Impl {
  HTDemucsConfig config;
  at::Device device{at::kCPU};
  std::vector<htdemucs::EncoderLayer> encoder, tencoder;
  std::vector<htdemucs::DecoderLayer> decoder, tdecoder;
  at::Tensor freq_emb;  // (1, C, Fr, 1): already scaled, added after encoder 0
  htdemucs::Conv up, down, up_t, down_t;  // bottom_channels projections
  bool has_transformer = false;
  htdemucs::CrossTransformer transformer;
  at::Tensor window;  // periodic Hann, nfft
  // Thread count per encoder and decoder layer: time encoders, frequency
  // encoders, time decoders, frequency decoders, in that order.
  std::unique_ptr<htdemucs::LayerThreads> layer_threads;

  void load(htdemucs::WeightReader& reader);
  at::Tensor run(const at::Tensor& mix, const std::function<void(double)>& progress) const;
  at::Tensor spectrogram(const at::Tensor& x) const;
  void add_inverse_spectrogram(const at::Tensor& x, const at::Tensor& mean, const at::Tensor& std,
                               std::int64_t length, at::Tensor& out) const;
};

}  // namespace morvelin
