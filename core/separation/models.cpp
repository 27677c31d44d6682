#include "core/separation/models.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include <ATen/Parallel.h>
#include <torch/cuda.h>

#include "core/audio/audio_io.h"
#include "core/checkpoint/checkpoint.h"
#include "core/separation/htdemucs.h"
#include "core/base/paths.h"

namespace morvelin {

std::string get_default_model_path() { return join_path(models_dir(), DEFAULT_MODEL_FILE); }

bool cuda_available() { return torch::cuda::is_available(); }

std::vector<std::string> SeparatorModel::sources() const { return model->sources(); }
int SeparatorModel::samplerate() const { return model->samplerate(); }
int SeparatorModel::audio_channels() const { return model->audio_channels(); }
double SeparatorModel::segment() const { return model->config().segment_seconds(); }

SeparatorModel load_demucs_model(const std::optional<std::string>& model_path, const std::optional<std::string>& device) {
  const std::string path = model_path ? *model_path : get_default_model_path();
  std::error_code ec;
  const auto status = std::filesystem::status(utf8_path(path), ec);
  if (std::filesystem::is_directory(status))  // exists, but is no weights file: say what it is
    throw FileNotFoundError("Model weight file not found: " + path + " (it is a directory)");
  if (!std::filesystem::is_regular_file(status)) throw FileNotFoundError("Model weight file not found: " + path);

  std::string dev = device ? *device : (cuda_available() ? "cuda" : "cpu");
  std::transform(dev.begin(), dev.end(), dev.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (dev.rfind("cuda", 0) == 0 && !cuda_available()) throw std::runtime_error(CUDA_UNAVAILABLE_MESSAGE);

  auto network = std::make_shared<HTDemucs>(load_checkpoint(path), path);
  network->to(dev);
  return SeparatorModel{std::move(network), dev};
}

void set_compute_threads(int threads) {
  if (threads > 0) at::set_num_threads(threads);
}

int compute_threads() { return at::get_num_threads(); }

}  // namespace morvelin
