// HTDemucs, building the network: the configuration read from a checkpoint's
// kwargs, the weights taken from its state into the layers, and the
// constructor (which also sets the process-wide allocator policy, see below).
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "core/checkpoint/checkpoint.h"
#include "core/separation/htdemucs.h"
#include "core/separation/htdemucs_impl.h"
#include "core/separation/htdemucs_layers.h"
#include "core/separation/tensor_pool.h"

namespace morvelin {

using htdemucs::Conv;
using htdemucs::DecoderLayer;
using htdemucs::EncoderLayer;
using htdemucs::Norm;
using htdemucs::WeightReader;

// ---------------------------------------------------------------------------
// Configuration

namespace {

// Reads one optional kwarg. A missing key and a JSON null both give the fallback, so a checkpoint
// that stores None acts like one that omits the key. A value of the wrong type makes get<T>()
// throw a nlohmann::json exception, which from_kwargs turns into an unsupported-configuration
// error.
template <typename T>
T kwarg(const nlohmann::json& kwargs, const char* key, T fallback) {
  auto it = kwargs.find(key);
  if (it == kwargs.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Every configuration rejection goes through here, so each message carries the same prefix.
// [[noreturn]] lets callers stop without a return value.
[[noreturn]] void unsupported(const std::string& what) {
  throw std::runtime_error("Unsupported HTDemucs configuration: " + what);
}

}  // namespace

// Defaults fill absent keys, options that would change inference beyond the built layers are
// refused, and sizes are checked last. JSON type errors raised inside the try become
// runtime_errors that carry the JSON message.
HTDemucsConfig HTDemucsConfig::from_kwargs(const nlohmann::json& kwargs) {
  if (!kwargs.is_object()) unsupported("kwargs is not a dictionary");
  HTDemucsConfig c;
  try {
    auto src = kwargs.find("sources");
    // At least one source name is required, and each must be a JSON string or get throws.
    if (src == kwargs.end() || !src->is_array() || src->empty()) unsupported("no sources");
    for (const auto& s : *src) c.sources.push_back(s.get<std::string>());
    c.audio_channels = kwarg<int>(kwargs, "audio_channels", 2);
    c.samplerate = kwarg<int>(kwargs, "samplerate", 44100);
    // segment is accepted as missing (10 s), as a {numerator, denominator} object, as whole
    // seconds, or as a float.
    auto seg = kwargs.find("segment");
    if (seg == kwargs.end() || seg->is_null()) {
      c.segment_numerator = 10;
      c.segment_denominator = 1;
    } else if (seg->is_object()) {
      c.segment_numerator = seg->at("numerator").get<std::int64_t>();
      c.segment_denominator = seg->at("denominator").get<std::int64_t>();
    } else if (seg->is_number_integer()) {
      c.segment_numerator = seg->get<std::int64_t>();
      c.segment_denominator = 1;
    } else if (seg->is_number()) {
      // A float segment: keep it as a fraction over a large power of ten;
      // int(samplerate * segment) below still truncates like Python.
      const double s = seg->get<double>();
      // Example: segment 7.8 gives 7800000/1000000, and with samplerate 44100 segment_length() is
      // 44100 * 7800000 / 1000000 = 343980.
      c.segment_denominator = 1000000;
      c.segment_numerator = static_cast<std::int64_t>(std::llround(s * 1e6));
    } else {
      unsupported("segment");
    }
    // A float that rounds to zero millionths also lands here. This also keeps segment_length()
    // from dividing by zero.
    if (c.segment_numerator <= 0 || c.segment_denominator <= 0) unsupported("segment <= 0");
    c.use_train_segment = kwarg<bool>(kwargs, "use_train_segment", true);

    c.channels = kwarg<int>(kwargs, "channels", 48);
    c.growth = kwarg<int>(kwargs, "growth", 2);
    c.nfft = kwarg<int>(kwargs, "nfft", 4096);
    c.depth = kwarg<int>(kwargs, "depth", 4);
    c.rewrite = kwarg<bool>(kwargs, "rewrite", true);
    c.freq_emb = kwarg<double>(kwargs, "freq_emb", 0.2);
    c.emb_scale = kwarg<double>(kwargs, "emb_scale", 10.0);
    c.kernel_size = kwarg<int>(kwargs, "kernel_size", 8);
    c.stride = kwarg<int>(kwargs, "stride", 4);
    c.context = kwarg<int>(kwargs, "context", 1);
    c.context_enc = kwarg<int>(kwargs, "context_enc", 0);
    c.norm_starts = kwarg<int>(kwargs, "norm_starts", 4);
    c.norm_groups = kwarg<int>(kwargs, "norm_groups", 4);
    c.dconv_mode = kwarg<int>(kwargs, "dconv_mode", 1);
    c.dconv_depth = kwarg<int>(kwargs, "dconv_depth", 2);
    c.dconv_comp = kwarg<double>(kwargs, "dconv_comp", 8.0);
    c.bottom_channels = kwarg<int>(kwargs, "bottom_channels", 0);
    c.t_layers = kwarg<int>(kwargs, "t_layers", 5);
    c.t_hidden_scale = kwarg<double>(kwargs, "t_hidden_scale", 4.0);
    c.t_heads = kwarg<int>(kwargs, "t_heads", 8);
    c.t_norm_in = kwarg<bool>(kwargs, "t_norm_in", true);
    c.t_norm_out = kwarg<bool>(kwargs, "t_norm_out", true);
    c.t_layer_scale = kwarg<bool>(kwargs, "t_layer_scale", true);
    c.t_gelu = kwarg<bool>(kwargs, "t_gelu", true);
    c.t_cross_first = kwarg<bool>(kwargs, "t_cross_first", false);
    c.t_max_period = kwarg<double>(kwargs, "t_max_period", 10000.0);
    c.t_weight_pos_embed = kwarg<double>(kwargs, "t_weight_pos_embed", 1.0);

    // Options whose other values change inference in ways not built here.
    if (!kwarg<bool>(kwargs, "cac", true)) unsupported("cac=False (masking / Wiener filtering)");
    // multi_freqs passes only when it is missing, null or an empty list.
    auto mf = kwargs.find("multi_freqs");
    if (mf != kwargs.end() && !mf->is_null() && !(mf->is_array() && mf->empty())) unsupported("multi_freqs");
    auto ct = kwargs.find("channels_time");
    if (ct != kwargs.end() && !ct->is_null()) unsupported("channels_time");
    if (kwarg<std::string>(kwargs, "t_emb", "sin") != "sin") unsupported("t_emb");
    if (kwarg<bool>(kwargs, "t_sparse_self_attn", false) || kwarg<bool>(kwargs, "t_sparse_cross_attn", false))
      unsupported("sparse attention");
    if (kwarg<bool>(kwargs, "t_norm_in_group", false)) unsupported("t_norm_in_group");
    if (kwarg<bool>(kwargs, "t_group_norm", false)) unsupported("t_group_norm");
    if (!kwarg<bool>(kwargs, "t_norm_first", true)) unsupported("t_norm_first=False");
    if (kwarg<int>(kwargs, "t_sin_random_shift", 0) != 0) unsupported("t_sin_random_shift");
  } catch (const nlohmann::json::exception& e) {
    // Also catches at() on a segment object that lacks numerator or denominator.
    unsupported(std::string("malformed kwargs (") + e.what() + ")");
  }
  // These checks run after the try, so they also cover defaults. kernel_size >= 4 makes the
  // padding K / 4 used in load() at least 1.
  if (c.audio_channels < 1 || c.samplerate < 1 || c.channels < 1 || c.growth < 1 || c.depth < 1 ||
      c.kernel_size < 4 || c.stride < 1 || c.nfft < 16 || c.nfft % 4 != 0 || c.t_heads < 1)
    unsupported("out-of-range sizes");
  // Every encoder layer must still act on frequencies: the layer that merges
  // the branches (reached only by deeper or narrower-FFT models) is not built.
  std::int64_t freqs = c.nfft / 2;
  // Follows the bin count through the encoders. With nfft 4096, kernel 8 and stride 4, the checks
  // see 2048, 512, 128 and 32, so depth 4 passes; depth 5 would see 8 at its fifth check and be
  // rejected.
  for (int i = 0; i < c.depth; ++i) {
    if (freqs <= c.kernel_size) unsupported("depth merges the time and frequency branches");
    freqs /= c.stride;
  }
  return c;
}

// Multiplies before dividing, in 64 bits, so the result is truncated once; the default 44100 * 10
// / 1 gives 441000.
std::int64_t HTDemucsConfig::segment_length() const {
  return static_cast<std::int64_t>(samplerate) * segment_numerator / segment_denominator;
}

double HTDemucsConfig::segment_seconds() const {
  return static_cast<double>(segment_numerator) / static_cast<double>(segment_denominator);
}

// ---------------------------------------------------------------------------
// Weights into layers

namespace {

// The frequency branch uses 2-D kernels of K x 1, spanning frequency only; the time branch uses
// 1-D kernels.
std::vector<std::int64_t> kernel_shape(std::int64_t out, std::int64_t in, std::int64_t k, bool freq) {
  if (freq) return {out, in, k, 1};
  return {out, in, k};
}

// Square kernel for the 1+2*context "rewrite" convolutions of the frequency
// branch (demucs passes an int kernel to Conv2d), a line for the time branch.
std::vector<std::int64_t> rewrite_shape(std::int64_t out, std::int64_t in, std::int64_t k, bool freq) {
  if (freq) return {out, in, k, k};
  return {out, in, k};
}

// Process-wide, once, when the first network is built (declared in
// htdemucs.h). Every forward allocates and frees the same few hundred MB of
// tensors. By default glibc serves blocks above 32 MB with fresh mmap()s and
// returns them on free, so each segment pays for zeroing new pages again (a
// third of the CPU time went to page faults). The large tensors go to the
// tensor pool, which keeps their pages for the next segment without glibc's
// fragmentation; the rest stays in glibc's heap, kept too (no mmap, no
// trimming), so that the peak stays that of one segment.
void keep_freed_memory_for_reuse() {
  // The pool is enabled on every construction; only the mallopt settings below are guarded by the
  // once flag.
  htdemucs::use_tensor_pool();
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    // A limit of 0 stops glibc from serving any block through mmap. The 1 GiB trim threshold and
    // 64 MiB top pad keep freed heap memory in the process.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 64 << 20);
  });
#endif
}

}  // namespace

// Each encoder index loads its frequency and time encoders and the decoders that mirror them, so
// both directions share the running channel counts. chin/chout are time-branch widths and
// chin_z/chout_z frequency-branch widths. Example with stereo, 4 sources and 48 channels: encoder
// 0 maps 4 to 48 (frequency) and 2 to 48 (time). Its mirror decoder maps 48 to 16 and 48 to 8.
void HTDemucs::Impl::load(WeightReader& reader) {
  const HTDemucsConfig& c = config;
  const auto S = static_cast<std::int64_t>(c.sources.size());
  std::int64_t chin = c.audio_channels, chin_z = 2 * chin;
  std::int64_t chout = c.channels, chout_z = c.channels;
  std::int64_t freqs = c.nfft / 2;
  const std::int64_t K = c.kernel_size;
  // The decoders are sized first because they are filled out of order, by position, while the
  // encoders are appended in order.
  decoder.resize(c.depth);
  tdecoder.resize(c.depth);

  for (int index = 0; index < c.depth; ++index) {
    // Norms exist only from index norm_starts on. With the defaults (4 and depth 4), no layer
    // takes norm tensors and every Norm stays undefined.
    const bool norm = index >= c.norm_starts;
    const std::string e = "encoder." + std::to_string(index);
    const std::string te = "tencoder." + std::to_string(index);
    // The decoder that mirrors encoder index i sits at depth-1-i, so decoder 0 takes the deepest
    // encoder's output.
    const int dec_pos = c.depth - 1 - index;
    const std::string d = "decoder." + std::to_string(dec_pos);
    const std::string td = "tdecoder." + std::to_string(dec_pos);

    for (int branch = 0; branch < 2; ++branch) {
      const bool freq = branch == 0;
      const std::string& p = freq ? e : te;
      const std::int64_t in = freq ? chin_z : chin, out = freq ? chout_z : chout;
      EncoderLayer l;
      l.freq = freq;
      l.kernel = K;
      l.stride = c.stride;
      // K / 4 padding: a kernel of 8 gives 2.
      l.pad = K / 4;
      l.context = c.context_enc;
      l.norm_groups = c.norm_groups;
      l.conv = {reader.take(p + ".conv.weight", kernel_shape(out, in, K, freq)), reader.take(p + ".conv.bias", {out})};
      if (norm) l.norm1 = {reader.take(p + ".norm1.weight", {out}), reader.take(p + ".norm1.bias", {out})};
      if (c.rewrite) {
        // The rewrite doubles the channels. Its kernel is 1 + 2 * context_enc, which is 1 with the
        // default context_enc 0.
        l.rewrite = {reader.take(p + ".rewrite.weight", rewrite_shape(2 * out, out, 1 + 2 * c.context_enc, freq)),
                     reader.take(p + ".rewrite.bias", {2 * out})};
        if (norm) l.norm2 = {reader.take(p + ".norm2.weight", {2 * out}), reader.take(p + ".norm2.bias", {2 * out})};
      }
      if (c.dconv_mode & 1) htdemucs::load_dconv(reader, p + ".dconv", out, c.dconv_depth, c.dconv_comp, l.dconv);
      (freq ? encoder : tencoder).push_back(std::move(l));
    }

    // After the first index, the decoder outputs widen to audio_channels * sources, so the
    // outermost decoder emits every source together; 2 channels and 4 sources give 8 time and 16
    // frequency channels.
    if (index == 0) {
      chin = static_cast<std::int64_t>(c.audio_channels) * S;
      chin_z = 2 * chin;
    }
    for (int branch = 0; branch < 2; ++branch) {
      const bool freq = branch == 0;
      const std::string& p = freq ? d : td;
      // Decoder widths are the mirror encoder's widths swapped. conv_tr weights are laid out (in,
      // out, K) as for transposed convolutions. The rewrite acts on the input, so norm1 has 2 * in
      // channels, while norm2 follows conv_tr with out.
      const std::int64_t in = freq ? chout_z : chout, out = freq ? chin_z : chin;
      DecoderLayer l;
      l.freq = freq;
      l.last = index == 0;
      l.kernel = K;
      l.stride = c.stride;
      l.pad = K / 4;
      l.context = c.context;
      l.norm_groups = c.norm_groups;
      l.conv_tr = {reader.take(p + ".conv_tr.weight", kernel_shape(in, out, K, freq)),
                   reader.take(p + ".conv_tr.bias", {out})};
      if (norm) l.norm2 = {reader.take(p + ".norm2.weight", {out}), reader.take(p + ".norm2.bias", {out})};
      if (c.rewrite) {
        l.rewrite = {reader.take(p + ".rewrite.weight", rewrite_shape(2 * in, in, 1 + 2 * c.context, freq)),
                     reader.take(p + ".rewrite.bias", {2 * in})};
        if (norm) l.norm1 = {reader.take(p + ".norm1.weight", {2 * in}), reader.take(p + ".norm1.bias", {2 * in})};
      }
      if (c.dconv_mode & 2) htdemucs::load_dconv(reader, p + ".dconv", in, c.dconv_depth, c.dconv_comp, l.dconv);
      (freq ? decoder : tdecoder)[dec_pos] = std::move(l);
    }

    // Sets up the next index: its encoder input is this output, the outputs grow by growth, and
    // freqs becomes the bin count after this encoder's stride.
    chin = chout;
    chin_z = chout_z;
    chout *= c.growth;
    chout_z *= c.growth;
    freqs /= c.stride;
    // Loaded once, sized to the first encoder's output. With nfft 4096 and stride 4, the (512, 48)
    // table is scaled, transposed and viewed as (1, 48, 512, 1), which broadcasts over batch and
    // time.
    if (index == 0 && c.freq_emb != 0.0) {
      at::Tensor w = reader.take("freq_emb.embedding.weight", {freqs, chin_z});
      // As demucs: embedding * emb_scale, then * freq_emb, in float32.
      freq_emb = ((w * c.emb_scale) * c.freq_emb).t().contiguous().view({1, chin_z, freqs, 1});
    }
  }

  // tdim is the deepest encoder's width, channels * growth^(depth-1): 48 * 2^3 = 384 with the
  // defaults.
  std::int64_t tdim = static_cast<std::int64_t>(c.channels);
  for (int i = 1; i < c.depth; ++i) tdim *= c.growth;
  // With bottom_channels set, 1x1 convolutions map both branches between tdim and that width, and
  // the transformer runs at the narrower width.
  if (c.bottom_channels) {
    const std::int64_t b = c.bottom_channels;
    up = {reader.take("channel_upsampler.weight", {b, tdim, 1}), reader.take("channel_upsampler.bias", {b})};
    down = {reader.take("channel_downsampler.weight", {tdim, b, 1}), reader.take("channel_downsampler.bias", {tdim})};
    up_t = {reader.take("channel_upsampler_t.weight", {b, tdim, 1}), reader.take("channel_upsampler_t.bias", {b})};
    down_t = {reader.take("channel_downsampler_t.weight", {tdim, b, 1}),
              reader.take("channel_downsampler_t.bias", {tdim})};
    tdim = b;
  }
  if (c.t_layers > 0) {
    // The heads need equal integer widths. The 2-D embedding splits channels into halves
    // interleaved in sin/cos pairs, which needs a multiple of 4.
    if (tdim % c.t_heads != 0 || tdim % 4 != 0) throw std::runtime_error("Unsupported HTDemucs configuration: transformer width");
    has_transformer = true;
    htdemucs::load_transformer(reader, "crosstransformer", tdim, c.t_layers, c.t_heads, c.t_hidden_scale,
                               c.t_layer_scale, c.t_norm_in, c.t_norm_out, c.t_gelu, c.t_cross_first,
                               c.t_max_period, c.t_weight_pos_embed, transformer);
  }
  // A periodic Hann window (ATen's default) of nfft samples, in float32.
  window = at::hann_window(c.nfft, at::TensorOptions().dtype(at::kFloat));
  // One entry per layer across all four stacks: 16 for depth 4.
  layer_threads = std::make_unique<htdemucs::LayerThreads>(encoder.size() + tencoder.size() + decoder.size() +
                                                           tdecoder.size());
}

// The order matters. The allocator policy comes first, then the class and argument checks and the
// config parse. The weights load under InferenceMode. Finally check_all_taken refuses a checkpoint
// that holds tensors no layer claimed.
HTDemucs::HTDemucs(const Checkpoint& checkpoint, const std::string& origin) : impl_(std::make_unique<Impl>()) {
  keep_freed_memory_for_reuse();  // process-wide allocator setting, see above
  const std::string& klass = checkpoint.klass;
  const std::string suffix = "HTDemucs";
  // Accepts a class that is exactly HTDemucs or ends in it after a dot or a space, such as
  // demucs.htdemucs.HTDemucs. MyHTDemucs is refused because 'y' precedes the suffix.
  const bool is_htdemucs = klass.size() >= suffix.size() && klass.compare(klass.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                           (klass.size() == suffix.size() || klass[klass.size() - suffix.size() - 1] == '.' ||
                            klass[klass.size() - suffix.size() - 1] == ' ');
  if (!is_htdemucs)
    throw std::runtime_error("Unsupported model class '" + klass + "' in " + origin + " (expected demucs.htdemucs.HTDemucs)");
  // Only kwargs are read, so any positional arguments are rejected rather than ignored.
  if (checkpoint.args.is_array() && !checkpoint.args.empty())
    throw std::runtime_error("Unsupported HTDemucs configuration: positional arguments in " + origin);
  impl_->config = HTDemucsConfig::from_kwargs(checkpoint.kwargs);
  // Covers the loading below, so the taken weights carry no autograd tracking.
  c10::InferenceMode guard;
  WeightReader reader(checkpoint, origin);
  impl_->load(reader);
  // Runs only after every layer has taken its tensors. A mismatch between the kwargs and the
  // stored weights shows up either here or as a shape error in take().
  reader.check_all_taken();
}

}  // namespace morvelin
