// What the separation can run on, for the window's device readout: whether a
// usable CUDA device exists and the name of device 0, asked through LibTorch
// (whose headers stay inside device_info.cpp). Thread-safety: any thread;
// gpu_name() asks once per process and caches the answer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QString>

namespace morvelin::gui {

// True only when the tensor library reports a usable CUDA device; any failure
// while asking counts as false. Asked anew at each call.
bool cuda_available();

// "CUDA / " + the name of CUDA device 0 with every "NVIDIA " removed, or
// "CUDA" when the name cannot be read. Computed on first use, then reused.
QString gpu_name();

// gpu_name() when `device` starts with "cuda", else "CPU". An absent device
// means "cuda" when cuda_available() and "cpu" otherwise.
QString describe_device(const std::optional<QString>& device = std::nullopt);

// The readout text for a device name asked through `ask_name`, which may
// throw: the formatting rule of gpu_name(), without the cache.
QString gpu_label(const std::function<std::string()>& ask_name);

// Replaces the LibTorch queries (tests only: lets a machine without a GPU
// build the window as it looks with one). Clears gpu_name()'s cache; pass
// std::nullopt to return to LibTorch.
struct DeviceProbe {
  std::function<bool()> available;
  std::function<std::string()> name;
};
void set_device_probe_for_testing(std::optional<DeviceProbe> probe);

}  // namespace morvelin::gui
