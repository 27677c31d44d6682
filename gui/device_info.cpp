#include "gui/device_info.h"

#include <mutex>

#include <torch/cuda.h>

// The device name needs ATen's CUDA context, which only a CUDA build of
// LibTorch provides (the build defines MORVELIN_TORCH_CUDA for one).
#if defined(MORVELIN_TORCH_CUDA) && __has_include(<ATen/cuda/CUDAContext.h>)
#include <ATen/cuda/CUDAContext.h>
#define MORVELIN_HAVE_CUDA_NAME 1
#endif

namespace morvelin::gui {

namespace {

std::mutex probe_mutex;
std::optional<DeviceProbe> test_probe;
std::optional<QString> cached_gpu_name;

bool torch_cuda_available() {
  try {
    return torch::cuda::is_available();
  } catch (...) {
    return false;
  }
}

std::string torch_device_name() {
#ifdef MORVELIN_HAVE_CUDA_NAME
  const cudaDeviceProp* props = at::cuda::getDeviceProperties(0);
  if (props == nullptr) throw std::runtime_error("no CUDA device properties");
  return props->name;
#else
  throw std::runtime_error("this LibTorch cannot name CUDA devices");
#endif
}

}  // namespace

bool cuda_available() {
  std::function<bool()> ask;
  {
    std::lock_guard<std::mutex> lock(probe_mutex);
    if (test_probe) ask = test_probe->available;
  }
  if (!ask) return torch_cuda_available();
  try {
    return ask();
  } catch (...) {
    return false;
  }
}

QString gpu_label(const std::function<std::string()>& ask_name) {
  try {
    QString name = QString::fromStdString(ask_name());
    name.remove(QStringLiteral("NVIDIA "));
    return QStringLiteral("CUDA / ") + name;
  } catch (...) {
    return QStringLiteral("CUDA");
  }
}

QString gpu_name() {
  // Asked once: the readout is refreshed on the GUI thread right after a
  // separation, where another CUDA query would cost several milliseconds.
  std::lock_guard<std::mutex> lock(probe_mutex);
  if (!cached_gpu_name) {
    cached_gpu_name = gpu_label(test_probe ? test_probe->name : torch_device_name);
  }
  return *cached_gpu_name;
}

QString describe_device(const std::optional<QString>& device) {
  const QString text = device ? *device : (cuda_available() ? QStringLiteral("cuda") : QStringLiteral("cpu"));
  return text.startsWith(QStringLiteral("cuda")) ? gpu_name() : QStringLiteral("CPU");
}

void set_device_probe_for_testing(std::optional<DeviceProbe> probe) {
  std::lock_guard<std::mutex> lock(probe_mutex);
  test_probe = std::move(probe);
  cached_gpu_name.reset();
}

}  // namespace morvelin::gui
