#include "core/separation/dnnl_conv.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <ATen/Parallel.h>
#include <c10/util/intrusive_ptr.h>

#include "core/separation/fused_ops.h"
#include "core/separation/htdemucs_layers.h"

#ifdef MORVELIN_HAVE_DNNL
#include <dnnl.h>
#include <dnnl.hpp>
#endif

namespace morvelin::htdemucs {

#ifdef MORVELIN_HAVE_DNNL

namespace {

using dnnl::memory;
using Tag = memory::format_tag;

dnnl::engine& cpu_engine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// Primitives take their scratch memory from the caller, per run: oneDNN's
// own keeps the largest one any primitive asked for on its heap for the rest
// of the process (125 MB after one segment of the six-source network).
dnnl::primitive_attr scratch_by_caller() {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

// One shape's primitive with the layouts it chose, and the reorders from and
// to the tensors' plain layouts (empty where the primitive takes them as they
// are).
struct Built {
  dnnl::primitive compute;
  memory::desc src, weights, dst;              // as the primitive wants them
  memory::desc scratch;
  memory::desc plain_src, plain_weights, plain_dst;
  bool reorder_src = false, reorder_dst = false;
  dnnl::reorder src_in, dst_out;
};

// Convolution or transposed convolution, geometry, thread count.
using ShapeKey = std::array<std::int64_t, 16>;

std::mutex built_mutex;
std::map<ShapeKey, std::shared_ptr<const Built>> built;

// A weight tensor reordered into a primitive's layout. The weak reference
// keeps the tensor's address from being reused while the entry exists, so
// an entry found by address is the same tensor; its data address and (outside
// inference mode) its version counter say whether it was changed since.
// The network's weights are read-only after loading.
struct Prepared {
  c10::weak_intrusive_ptr<c10::TensorImpl, c10::UndefinedTensorImpl> source;
  const void* data_address;
  std::uint32_t version;
  memory::desc layout;
  // Outside the tensor pool: blocks kept for the process would pin the
  // pool's address range wherever the first segment happened to free one.
  std::shared_ptr<const std::vector<float>> reordered;  // null: the tensor's own layout
};

std::mutex prepared_mutex;
std::multimap<const void*, Prepared> prepared;

void finish_layouts(Built& b, const dnnl::primitive_desc& pd) {
  b.src = pd.src_desc();
  b.weights = pd.weights_desc();
  b.dst = pd.dst_desc();
  b.scratch = pd.scratchpad_desc();
  b.reorder_src = b.src != b.plain_src;
  b.reorder_dst = b.dst != b.plain_dst;
  if (b.reorder_src) b.src_in = dnnl::reorder(dnnl::reorder::primitive_desc(cpu_engine(), b.plain_src, cpu_engine(), b.src));
  if (b.reorder_dst) b.dst_out = dnnl::reorder(dnnl::reorder::primitive_desc(cpu_engine(), b.dst, cpu_engine(), b.plain_dst));
}

std::shared_ptr<const Built> find_or_build(const ShapeKey& key, const std::function<std::shared_ptr<Built>()>& make) {
  {
    std::lock_guard<std::mutex> lock(built_mutex);
    const auto it = built.find(key);
    if (it != built.end()) return it->second;
  }
  std::shared_ptr<const Built> b = make();
  std::lock_guard<std::mutex> lock(built_mutex);
  return built.emplace(key, std::move(b)).first->second;  // the first one stored stands
}

// Floats a tensor of this layout needs (blocked layouts pad channels).
std::int64_t floats_of(const memory::desc& md) {
  return static_cast<std::int64_t>((md.get_size() + sizeof(float) - 1) / sizeof(float));
}

// `weight` in the layout `layout`, reordered on first use and kept while
// the tensor lives. The result stays valid while `keep` holds it.
const float* weights_in(const at::Tensor& weight, const memory::desc& plain, const memory::desc& layout,
                        std::shared_ptr<const std::vector<float>>& keep) {
  const void* address = weight.unsafeGetTensorImpl();
  const void* data_address = weight.data_ptr();
  const std::uint32_t version = weight.is_inference() ? 0 : weight._version();
  std::lock_guard<std::mutex> lock(prepared_mutex);
  const auto range = prepared.equal_range(address);
  for (auto it = range.first; it != range.second; ++it)
    if (!it->second.source.expired() && it->second.data_address == data_address && it->second.version == version &&
        it->second.layout == layout) {
      keep = it->second.reordered;
      return keep ? keep->data() : weight.data_ptr<float>();
    }
  // Entries of tensors that have since been freed go now.
  for (auto it = prepared.begin(); it != prepared.end();) it = it->second.source.expired() ? prepared.erase(it) : std::next(it);
  TORCH_CHECK(weight.is_contiguous(), "convolution weights must be contiguous");
  if (layout != plain) {
    auto data = std::make_shared<std::vector<float>>(static_cast<std::size_t>(floats_of(layout)));
    memory from(plain, cpu_engine(), const_cast<float*>(weight.data_ptr<float>()));
    memory to(layout, cpu_engine(), data->data());
    dnnl::stream stream(cpu_engine());
    dnnl::reorder(from, to).execute(stream, from, to);
    stream.wait();
    keep = std::move(data);
  }
  prepared.emplace(address, Prepared{c10::weak_intrusive_ptr<c10::TensorImpl, c10::UndefinedTensorImpl>(
                                         weight.getIntrusivePtr()),
                                     data_address, version, layout, keep});
  return keep ? keep->data() : weight.data_ptr<float>();
}

// Floats rounded up to whole cache lines.
std::int64_t lines_of(std::int64_t floats) { return (floats + 15) / 16 * 16; }

// Floats of working memory execute() needs for `b`.
std::int64_t work_floats(const Built& b) {
  return (b.reorder_src ? lines_of(floats_of(b.src)) : 0) + (b.reorder_dst ? lines_of(floats_of(b.dst)) : 0) +
         lines_of(floats_of(b.scratch));
}

// The calling thread's working memory for the blocked copies and the
// primitives' scratch, cache-line aligned, kept for the next call. Kept
// apart from the tensor pool: chunk-sized blocks allocated and freed between
// the network's long-lived tensors left holes there that raised the
// separation's peak by more than this buffer holds (a few chunks, 16-20 MB).
float* workspace(std::int64_t floats) {
  thread_local std::vector<float> buffer;
  if (static_cast<std::int64_t>(buffer.size()) < floats + 16) buffer.assign(static_cast<std::size_t>(floats + 16), 0.0f);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer.data());
  return buffer.data() + ((64 - address % 64) % 64) / sizeof(float);
}

// Runs a built primitive on raw plain tensors (their layouts as in
// b.plain_src and b.plain_dst, strides included), its blocked copies and
// scratch in `work` (work_floats(b) floats).
void execute(const Built& b, const float* x, float* out, const at::Tensor& weight, const at::Tensor& bias,
             float* work) {
  dnnl::engine& engine = cpu_engine();
  dnnl::stream stream(engine);
  memory plain_src(b.plain_src, engine, const_cast<float*>(x));
  memory src = plain_src;
  if (b.reorder_src) {
    src = memory(b.src, engine, work);
    work += lines_of(floats_of(b.src));
    b.src_in.execute(stream, plain_src, src);
  }
  memory plain_dst(b.plain_dst, engine, out);
  memory dst = plain_dst;
  if (b.reorder_dst) {
    dst = memory(b.dst, engine, work);
    work += lines_of(floats_of(b.dst));
  }
  std::shared_ptr<const std::vector<float>> keep;
  const float* w = weights_in(weight, b.plain_weights, b.weights, keep);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src},
                                       {DNNL_ARG_WEIGHTS, memory(b.weights, engine, const_cast<float*>(w))},
                                       {DNNL_ARG_DST, dst}};
  at::Tensor bias_c;
  if (bias.defined()) {
    bias_c = bias.contiguous();
    args.emplace(DNNL_ARG_BIAS, memory({{bias_c.size(0)}, memory::data_type::f32, Tag::x}, engine,
                                       bias_c.data_ptr<float>()));
  }
  if (b.scratch.get_size() > 0) args.emplace(DNNL_ARG_SCRATCHPAD, memory(b.scratch, engine, work));
  b.compute.execute(stream, args);
  if (b.reorder_dst) b.dst_out.execute(stream, dst, plain_dst);
  stream.wait();
}

memory::desc f32(const memory::dims& dims, Tag tag) { return memory::desc(dims, memory::data_type::f32, tag); }
// A window of rows of a plain (N, C, H, W) tensor.
memory::desc rows_of(std::int64_t N, std::int64_t C, std::int64_t H, std::int64_t W, std::int64_t rows) {
  return memory::desc({N, C, rows, W}, memory::data_type::f32, memory::dims{C * H * W, H * W, W, 1});
}

// Output floats a chunk of rows holds at most. The primitives work in
// channel-blocked layouts, so a chunk's input and output exist twice (plain
// and blocked) while it runs: chunks of 16 MB keep that small beside the
// network's own tensors, and still give both threads hundreds of rows'
// work. The split depends only on the shape, never on the thread count.
constexpr std::int64_t CHUNK_FLOATS = std::int64_t{1} << 20;

std::int64_t rows_per_chunk(std::int64_t rows, std::int64_t floats_per_row) {
  const std::int64_t chunks = std::max<std::int64_t>(1, (rows * floats_per_row + CHUNK_FLOATS - 1) / CHUNK_FLOATS);
  return (rows + chunks - 1) / chunks;
}

// glu over dim 1 of a dense (N, 2C, rows, W) chunk into rows [r0, r0 + rows)
// of out (N, C, Ho, W), each output row gated on its own.
void gate_rows(const float* cp, std::int64_t rows, at::Tensor& out, std::int64_t r0) {
  const std::int64_t N = out.size(0), C = out.size(1), W = out.size(3);
  if (!fused::available()) {
    const at::Tensor chunk = at::from_blob(const_cast<float*>(cp), {N, 2 * C, rows, W}, out.options());
    out.narrow(2, r0, rows).copy_(at::glu(chunk, 1));
    return;
  }
  const std::int64_t P = rows * W, Ho = out.size(2);
  float* op = out.data_ptr<float>();
  at::parallel_for(0, N * C, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t n = i / C, c = i % C;
      const float* a = cp + (n * 2 * C + c) * P;
      fused::affine_glu(a, a + C * P, P, 1.0f, 0.0f, 1.0f, 0.0f, op + (i * Ho + r0) * W, false, 1.0f);
    }
  });
}

}  // namespace

bool dnnl_convolutions() { return fast_gemm(); }

at::Tensor dnnl_conv2d(const at::Tensor& x_in, const at::Tensor& weight, const at::Tensor& bias, std::int64_t sh,
                       std::int64_t sw, std::int64_t ph, std::int64_t pw, std::int64_t dh, std::int64_t dw, bool glu) {
  const at::Tensor x = x_in.contiguous();
  const std::int64_t N = x.size(0), Ci = x.size(1), H = x.size(2), W = x.size(3);
  const std::int64_t Co = weight.size(0), Kh = weight.size(2), Kw = weight.size(3);
  TORCH_CHECK(weight.size(1) == Ci, "conv2d: weight expects ", weight.size(1), " input channels, got ", Ci);
  const std::int64_t Ho = (H + 2 * ph - dh * (Kh - 1) - 1) / sh + 1;
  const std::int64_t Wo = (W + 2 * pw - dw * (Kw - 1) - 1) / sw + 1;
  TORCH_CHECK(Ho > 0 && Wo > 0, "conv2d: input too small for the kernel");
  TORCH_CHECK(!glu || Co % 2 == 0, "conv2d: GLU needs an even channel count");
  at::Tensor out = at::empty({N, glu ? Co / 2 : Co, Ho, Wo}, x.options());
  const int threads = omp_get_max_threads();
  // Chunks of output rows, each from the input rows its kernels reach (the
  // padding of the first and last chunks is the convolution's own).
  const std::int64_t chunk = rows_per_chunk(Ho, N * std::max(Co * Wo, Ci * W * sh));
  for (std::int64_t r0 = 0; r0 < Ho; r0 += chunk) {
    const std::int64_t rows = std::min(chunk, Ho - r0);
    const std::int64_t lo = r0 * sh - ph, hi = (r0 + rows - 1) * sh - ph + (Kh - 1) * dh + 1;
    const std::int64_t pad_top = std::max<std::int64_t>(0, -lo), pad_bottom = std::max<std::int64_t>(0, hi - H);
    const std::int64_t in_first = std::max<std::int64_t>(lo, 0), in_rows = std::min(hi, H) - in_first;
    const ShapeKey key{N, Ci, H, W, in_rows, Co, Kh, Kw, sh, sw, pad_top, pad_bottom, pw, dh * 64 + dw,
                       (glu ? 2 : 0) + (bias.defined() ? 1 : 0), threads};
    const auto b = find_or_build(key, [&] {
      auto made = std::make_shared<Built>();
      made->plain_src = rows_of(N, Ci, H, W, in_rows);
      made->plain_weights = f32({Co, Ci, Kh, Kw}, Tag::oihw);
      // Gated chunks go through a dense buffer; the rest straight into the
      // output's rows.
      made->plain_dst = glu ? f32({N, Co, rows, Wo}, Tag::nchw) : rows_of(N, Co, Ho, Wo, rows);
      const memory::desc bias_md = bias.defined() ? f32({Co}, Tag::x) : memory::desc();
      // oneDNN counts dilation from 0 (no gaps).
      const dnnl::convolution_forward::desc d(
          dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, f32({N, Ci, in_rows, W}, Tag::any),
          f32({Co, Ci, Kh, Kw}, Tag::any), bias_md, f32({N, Co, rows, Wo}, Tag::any), {sh, sw}, {dh - 1, dw - 1},
          {pad_top, pw}, {pad_bottom, pw});
      const dnnl::convolution_forward::primitive_desc pd(d, scratch_by_caller(), cpu_engine());
      made->compute = dnnl::convolution_forward(pd);
      finish_layouts(*made, pd);
      return made;
    });
    const float* src = x.data_ptr<float>() + in_first * W;
    if (glu) {
      const std::int64_t dense_floats = lines_of(N * Co * rows * Wo);
      float* dense = workspace(dense_floats + work_floats(*b));
      execute(*b, src, dense, weight, bias, dense + dense_floats);
      gate_rows(dense, rows, out, r0);
    } else {
      execute(*b, src, out.data_ptr<float>() + r0 * Wo, weight, bias, workspace(work_floats(*b)));
    }
  }
  count_product_flop(static_cast<std::uint64_t>(2 * N * Co * Ho * Wo * Ci * Kh * Kw));
  return out;
}

at::Tensor dnnl_conv_transpose_rows(const at::Tensor& x_in, const at::Tensor& weight, const at::Tensor& bias,
                                    std::int64_t stride, std::int64_t first, std::int64_t count) {
  const at::Tensor x = x_in.contiguous();
  const std::int64_t B = x.size(0), Ci = x.size(1), F = x.size(2), T = x.size(3);
  const std::int64_t Co = weight.size(1), K = weight.size(2);
  TORCH_CHECK(weight.size(0) == Ci && weight.size(3) == 1, "conv_transpose: weight does not fit the input");
  TORCH_CHECK(K >= stride, "conv_transpose: a stride beyond the kernel leaves rows without input");
  const std::int64_t full = (F - 1) * stride + K;
  TORCH_CHECK(first >= 0 && count > 0 && first + count <= full, "conv_transpose: rows out of range");
  at::Tensor out = at::empty({B, Co, count, T}, x.options());
  const int threads = omp_get_max_threads();
  // Chunks of output rows (a multiple of the stride, so that the middle
  // chunks share one primitive). Output row r (of the full output) sums the
  // input rows f with f * stride <= r < f * stride + K; a chunk runs on those
  // rows, its padding trimming the rows of the full output the chunk does
  // not keep.
  const std::int64_t chunk = std::max<std::int64_t>(stride, rows_per_chunk(count, B * std::max(Co, Ci) * T) / stride * stride);
  for (std::int64_t r0 = 0; r0 < count; r0 += chunk) {
    const std::int64_t rows = std::min(chunk, count - r0);
    const std::int64_t g0 = first + r0, g1 = g0 + rows;  // rows [g0, g1) of the full output
    const std::int64_t f0 = std::max<std::int64_t>(0, g0 - K + stride > 0 ? (g0 - K + stride) / stride : 0);
    const std::int64_t f1 = std::min(F, (g1 - 1) / stride + 1);  // exclusive
    const std::int64_t pad_l = g0 - f0 * stride, pad_r = ((f1 - 1) * stride + K) - g1;
    const std::int64_t in_rows = f1 - f0;
    const ShapeKey key{-1, B, Ci, F, T, in_rows, Co, K, stride, pad_l, pad_r, rows, bias.defined() ? 1 : 0, threads, 0, 0};
    const auto b = find_or_build(key, [&] {
      auto made = std::make_shared<Built>();
      made->plain_src = rows_of(B, Ci, F, T, in_rows);
      made->plain_weights = f32({Co, Ci, K, 1}, Tag::iohw);  // stored (Ci, Co, K, 1)
      made->plain_dst = rows_of(B, Co, count, T, rows);
      const memory::desc bias_md = bias.defined() ? f32({Co}, Tag::x) : memory::desc();
      const dnnl::deconvolution_forward::desc d(
          dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
          f32({B, Ci, in_rows, T}, Tag::any), f32({Co, Ci, K, 1}, Tag::any), bias_md, f32({B, Co, rows, T}, Tag::any),
          {stride, 1}, {pad_l, 0}, {pad_r, 0});
      const dnnl::deconvolution_forward::primitive_desc pd(d, scratch_by_caller(), cpu_engine());
      made->compute = dnnl::deconvolution_forward(pd);
      finish_layouts(*made, pd);
      return made;
    });
    execute(*b, x.data_ptr<float>() + f0 * T, out.data_ptr<float>() + r0 * T, weight, bias, workspace(work_floats(*b)));
  }
  // Counted as the blocked path counts it: every input sample times every tap.
  count_product_flop(static_cast<std::uint64_t>(2 * B * Ci * F * T * Co * K));
  return out;
}

#else  // no oneDNN headers: never called (dnnl_convolutions() is false)

bool dnnl_convolutions() { return false; }

at::Tensor dnnl_conv2d(const at::Tensor&, const at::Tensor&, const at::Tensor&, std::int64_t, std::int64_t,
                       std::int64_t, std::int64_t, std::int64_t, std::int64_t, bool) {
  throw std::logic_error("oneDNN convolutions are not in this build");
}

at::Tensor dnnl_conv_transpose_rows(const at::Tensor&, const at::Tensor&, const at::Tensor&, std::int64_t,
                                    std::int64_t, std::int64_t) {
  throw std::logic_error("oneDNN convolutions are not in this build");
}

#endif

}  // namespace morvelin::htdemucs
