/*
 * Tests the ONNX Runtime wrapper: the library and API version checks, how a session describes its
 * inputs and outputs, and runs checked against recorded outputs. One model takes a [1, 1024, 128]
 * float input and gives 527 logits. A note model with an open batch dimension is fed windows cut
 * from a recording, and its three outputs are unwrapped and compared. Other tests cover runs into
 * caller buffers, error codes and messages for bad files and arguments, concurrent runs on one
 * session, and moved sessions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/onnx/onnx.h"
#include "tests/test_support.h"

namespace morvelin {
namespace {

using test::fixture_path;
using test::max_abs_diff;
using test::read_f32;

const char* const AST_INPUT = "input_values";
const char* const AST_OUTPUT = "logits";
const std::vector<std::int64_t> AST_SHAPE = {1, 1024, 128};
// 1024 × 128 = 131072 values, the element count of AST_SHAPE.
constexpr std::size_t AST_VALUES = 1024 * 128;
constexpr std::size_t AST_CLASSES = 527;

std::string stand_in_path() { return fixture_path("ast/ast_stand_in.onnx"); }
// Comes from the shared model directory, not from the test fixtures.
std::string nmp_path() { return test::shared_dir() + "/models/basic_pitch/nmp.onnx"; }

// The runtime's message and category come through unchanged.
template <typename F>
OnnxError capture(F&& f) {
  try {
    f();
  } catch (const OnnxError& e) {
    // Returned by copy so the code and message can still be checked after the handler ends.
    return e;
  }
  ADD_FAILURE() << "no OnnxError";
  // Gives the caller an error object to inspect even after the failure is recorded.
  return OnnxError("none");
}

TEST(OnnxRuntime, ReportsPinnedVersionAndServesRequestedApi) {
  EXPECT_EQ(onnx_runtime_version(), "1.20.1");
  EXPECT_EQ(onnx_api_version_requested(), 20u);
  // Asking for exactly the requested API level must pass.
  EXPECT_NO_THROW(require_onnx_api(onnx_api_version_requested()));
}

TEST(OnnxRuntime, ApiNewerThanTheLibraryFailsClearly) {
  // 999 is beyond what the library serves, so the message must name both the library version and
  // the level asked for.
  const OnnxError e = capture([] { require_onnx_api(999); });
  const std::string message = e.what();
  EXPECT_NE(message.find("1.20.1"), std::string::npos) << message;
  EXPECT_NE(message.find("999"), std::string::npos) << message;
  EXPECT_NE(message.find("too old"), std::string::npos) << message;
}

TEST(OnnxSession, DescribesStandInInputsAndOutputs) {
  MORVELIN_NEEDS_SHARED();
  const OnnxSession session(stand_in_path());
  EXPECT_EQ(session.model_path(), stand_in_path());
  ASSERT_EQ(session.inputs().size(), 1u);
  EXPECT_EQ(session.inputs()[0].name, AST_INPUT);
  EXPECT_TRUE(session.inputs()[0].is_float);
  EXPECT_EQ(session.inputs()[0].element_type, "float32");
  EXPECT_EQ(session.inputs()[0].shape, AST_SHAPE);
  ASSERT_EQ(session.outputs().size(), 1u);
  EXPECT_EQ(session.output(AST_OUTPUT).shape, (std::vector<std::int64_t>{1, 527}));
}

TEST(OnnxSession, DescribesNoteModelWithOpenBatch) {
  MORVELIN_NEEDS_SHARED();
  const OnnxSession session(nmp_path());
  const OnnxTensorInfo& in = session.input("serving_default_input_2:0");
  EXPECT_EQ(in.shape, (std::vector<std::int64_t>{-1, 43844, 1}));
  // An open dimension, stored as -1, prints as '?'.
  EXPECT_EQ(shape_text(in.shape), "[?, 43844, 1]");
  EXPECT_EQ(session.output("StatefulPartitionedCall:0").shape, (std::vector<std::int64_t>{-1, 172, 264}));
  EXPECT_EQ(session.output("StatefulPartitionedCall:1").shape, (std::vector<std::int64_t>{-1, 172, 88}));
  EXPECT_EQ(session.output("StatefulPartitionedCall:2").shape, (std::vector<std::int64_t>{-1, 172, 88}));
}

// Stand-in classifier: every documented input against its recorded logits.
TEST(OnnxSession, StandInMatchesRecordedLogits) {
  MORVELIN_NEEDS_SHARED();
  struct Case {
    const char* input;  // nullptr: all zeros
    const char* logits;
  };
  const Case cases[] = {
      {nullptr, "ast/logits_zero.f32"},
      {"ast/input_pattern.f32", "ast/logits_pattern.f32"},
      {"ast/input_values_fbank_163840.f32", "ast/logits_fbank_163840.f32"},
      {"ast/input_values_fbank_16000.f32", "ast/logits_fbank_16000.f32"},
  };
  // Four intra-op threads and one inter-op thread, as the classifier runs it.
  const OnnxSession session(stand_in_path(), OnnxSessionOptions{4, 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logits);
    // A null input means a zero vector of the full size.
    const std::vector<float> input = c.input ? read_f32(fixture_path(c.input)) : std::vector<float>(AST_VALUES);
    const std::vector<float> expected = read_f32(fixture_path(c.logits));
    ASSERT_EQ(input.size(), AST_VALUES);
    ASSERT_EQ(expected.size(), AST_CLASSES);
    const auto out = session.run(AST_INPUT, input.data(), input.size(), AST_SHAPE, {AST_OUTPUT});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, AST_OUTPUT);
    EXPECT_EQ(out[0].shape, (std::vector<std::int64_t>{1, 527}));
    ASSERT_EQ(out[0].data.size(), AST_CLASSES);
    // Recorded logits are matched within 1e-4 rather than exactly.
    EXPECT_LT(max_abs_diff(out[0].data.data(), expected.data(), AST_CLASSES), 1e-4);
  }
}

// Basic Pitch's windows of the reference recording, as its framing cuts them:
// 3840 zeros in front, 43844-sample windows every 36164 samples.
struct NoteWindows {
  std::size_t count = 0;
  std::vector<float> samples;  // count x 43844
};

NoteWindows vocadito_windows() {
  // Successive windows overlap by 43844 − 36164 = 7680 samples, twice the front padding.
  constexpr std::size_t WINDOW = 43844, HOP = 36164, PAD = 3840;
  const std::vector<float> audio = read_f32(fixture_path("basic_pitch/vocadito_10_22050.f32"));
  std::vector<float> padded(PAD, 0.0f);
  padded.insert(padded.end(), audio.begin(), audio.end());
  NoteWindows w;
  // A window starts at each hop while its start lies inside the padded audio; the part past the
  // end is zero-filled.
  for (std::size_t start = 0; start < padded.size(); start += HOP) {
    ++w.count;
    for (std::size_t i = 0; i < WINDOW; ++i)
      w.samples.push_back(start + i < padded.size() ? padded[start + i] : 0.0f);
  }
  return w;
}

// Drops 15 frames at each end of every window and keeps the first `frames`.
std::vector<float> unwrap(const std::vector<float>& batch, std::size_t windows, std::size_t bins,
                          std::size_t frames) {
  constexpr std::size_t PER_WINDOW = 172, EDGE = 15;
  std::vector<float> out;
  // Each 172-frame window keeps frames 15 to 156, 142 frames; six windows give 852, which the
  // resize trims to the requested count.
  for (std::size_t w = 0; w < windows; ++w)
    for (std::size_t f = EDGE; f < PER_WINDOW - EDGE; ++f)
      for (std::size_t b = 0; b < bins; ++b) out.push_back(batch[(w * PER_WINDOW + f) * bins + b]);
  out.resize(frames * bins);
  return out;
}

TEST(OnnxSession, NoteModelMatchesRecordedOutputsAsOneBatch) {
  MORVELIN_NEEDS_SHARED();
  const NoteWindows w = vocadito_windows();
  // The recording gives exactly six windows, which the expected output shapes below rely on.
  ASSERT_EQ(w.count, 6u);
  const OnnxSession session(nmp_path());
  // Asked in an order of our own: outputs come back by name, not position.
  const auto out = session.run("serving_default_input_2:0", w.samples.data(), w.samples.size(),
                               {static_cast<std::int64_t>(w.count), 43844, 1},
                               {"StatefulPartitionedCall:1", "StatefulPartitionedCall:2", "StatefulPartitionedCall:0"});
  ASSERT_EQ(out.size(), 3u);
  struct Expect {
    const char* file;
    std::size_t bins;
  };
  // Listed in the order the outputs were requested: :1 and :2 carry 88 bins, :0 carries 264.
  const Expect expect[] = {{"basic_pitch/ort_note.f32", 88}, {"basic_pitch/ort_onset.f32", 88},
                           {"basic_pitch/ort_contour.f32", 264}};
  // Frames kept after unwrapping, the length of each recorded reference.
  constexpr std::size_t FRAMES = 787;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expect[i].file);
    EXPECT_EQ(out[i].shape, (std::vector<std::int64_t>{6, 172, static_cast<std::int64_t>(expect[i].bins)}));
    const std::vector<float> got = unwrap(out[i].data, w.count, expect[i].bins, FRAMES);
    const std::vector<float> want = read_f32(fixture_path(expect[i].file));
    ASSERT_EQ(want.size(), got.size());
    EXPECT_LT(max_abs_diff(got.data(), want.data(), got.size()), 1e-4);
  }
}

TEST(OnnxSession, RunIntoCallerBuffersEqualsCopiedRun) {
  MORVELIN_NEEDS_SHARED();
  const NoteWindows w = vocadito_windows();
  const OnnxSession session(nmp_path(), OnnxSessionOptions{2, 1});
  const std::vector<std::int64_t> in_shape = {1, 43844, 1};
  // The second window, run on its own as a batch of 1.
  const float* second = w.samples.data() + 43844;  // one window, batch 1
  const auto copied = session.run("serving_default_input_2:0", second, 43844, in_shape,
                                  {"StatefulPartitionedCall:2", "StatefulPartitionedCall:0"});
  // Prefilled with -1 so any value run_into failed to write would show in the comparison.
  std::vector<float> onset(172 * 88, -1.0f), contour(172 * 264, -1.0f);
  session.run_into({{"serving_default_input_2:0", second, 43844, in_shape}},
                   {{"StatefulPartitionedCall:2", onset.data(), onset.size(), {1, 172, 88}},
                    {"StatefulPartitionedCall:0", contour.data(), contour.size(), {1, 172, 264}}});
  // Exact equality: both paths must give the same floats.
  EXPECT_EQ(onset, copied[0].data);
  EXPECT_EQ(contour, copied[1].data);
}

TEST(OnnxSession, MissingAndDamagedModelsGiveTheRuntimeMessage) {
  MORVELIN_NEEDS_SHARED();
  test::TempDir dir;
  const std::string missing = dir.file("absent.onnx");
  const OnnxError e1 = capture([&] { OnnxSession s(missing); });
  // The runtime's own code and text come through, including the missing path.
  EXPECT_EQ(e1.code(), OnnxErrorCode::NO_SUCHFILE);
  EXPECT_NE(std::string(e1.what()).find(missing), std::string::npos) << e1.what();
  EXPECT_NE(std::string(e1.what()).find("doesn't exist"), std::string::npos) << e1.what();

  // The stand-in cut short in the middle of its weights.
  const std::string damaged = dir.file("damaged.onnx");
  {
    std::ifstream in(stand_in_path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(damaged, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
  }
  const OnnxError e2 = capture([&] { OnnxSession s(damaged); });
  EXPECT_EQ(e2.code(), OnnxErrorCode::INVALID_PROTOBUF) << e2.what();
  EXPECT_NE(std::string(e2.what()).find("Protobuf parsing failed"), std::string::npos) << e2.what();
}

TEST(OnnxSession, WrongNamesAndShapesAreClearErrors) {
  MORVELIN_NEEDS_SHARED();
  const OnnxSession session(stand_in_path());
  // 128 values beyond one input, so the 1025-row case is not refused for buffer size.
  const std::vector<float> zeros(AST_VALUES + 128);
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::int64_t> shape;
    std::size_t size;
    std::string output;
    std::vector<std::string> message_parts;
  };
  // All cases must come back as INVALID_ARGUMENT, with messages naming the bad value and what the
  // model accepts.
  const Case cases[] = {
      {"unknown input", "input", AST_SHAPE, AST_VALUES, AST_OUTPUT, {"no input named 'input'", "'input_values'"}},
      {"unknown output", AST_INPUT, AST_SHAPE, AST_VALUES, "probs", {"no output named 'probs'", "'logits'"}},
      {"fixed size differs", AST_INPUT, {1, 1025, 128}, AST_VALUES + 128, AST_OUTPUT,
       {"takes shape [1, 1024, 128]", "got [1, 1025, 128]"}},
      {"rank differs", AST_INPUT, {1024, 128}, AST_VALUES, AST_OUTPUT, {"got [1024, 128]"}},
      {"buffer smaller than shape", AST_INPUT, AST_SHAPE, AST_VALUES - 1, AST_OUTPUT,
       {"holds 131072 values", "buffer has 131071"}},
      {"negative size", AST_INPUT, {1, -1024, 128}, AST_VALUES, AST_OUTPUT, {"negative size"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OnnxError e = capture([&] { session.run(c.input, zeros.data(), c.size, c.shape, {c.output}); });
    EXPECT_EQ(e.code(), OnnxErrorCode::INVALID_ARGUMENT);
    for (const std::string& part : c.message_parts)
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
  // Inputs given twice and no output at all.
  const OnnxInput in{AST_INPUT, zeros.data(), AST_VALUES, AST_SHAPE};
  // The same input given twice, and an empty output list, are refused as well.
  EXPECT_THROW(session.run({in, in}, {AST_OUTPUT}), OnnxError);
  EXPECT_THROW(session.run({in}, {}), OnnxError);
}

TEST(OnnxSession, RuntimeRefusalDuringRunIsAnOnnxError) {
  MORVELIN_NEEDS_SHARED();
  // The batch size is open, so our checks accept a 2-item output buffer for
  // a 1-item input; the runtime itself finds the mismatch.
  const OnnxSession session(nmp_path());
  const std::vector<float> audio(43844);
  std::vector<float> onset(2 * 172 * 88);
  const OnnxError e = capture([&] {
    session.run_into({{"serving_default_input_2:0", audio.data(), audio.size(), {1, 43844, 1}}},
                     {{"StatefulPartitionedCall:2", onset.data(), onset.size(), {2, 172, 88}}});
  });
  // Any code other than INVALID_ARGUMENT shows the refusal came from the runtime, not from the
  // wrapper's checks.
  EXPECT_NE(e.code(), OnnxErrorCode::INVALID_ARGUMENT);
  EXPECT_FALSE(std::string(e.what()).empty());
}

TEST(OnnxSession, ConcurrentRunsOnOneSessionAgree) {
  MORVELIN_NEEDS_SHARED();
  const OnnxSession session(stand_in_path());
  const std::vector<float> pattern = read_f32(fixture_path("ast/input_pattern.f32"));
  const auto reference = session.run(AST_INPUT, pattern.data(), pattern.size(), AST_SHAPE, {AST_OUTPUT});
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  // Four threads each run five times on the one const session; each last result must equal the
  // single-threaded reference exactly.
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        results[t] = session.run(AST_INPUT, pattern.data(), pattern.size(), AST_SHAPE, {AST_OUTPUT})[0].data;
    });
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, reference[0].data);
}

TEST(OnnxSession, MovedSessionKeepsWorking) {
  MORVELIN_NEEDS_SHARED();
  OnnxSession first(stand_in_path());
  // The session moved into must still run; first is not used again.
  OnnxSession second = std::move(first);
  const std::vector<float> zeros(AST_VALUES);
  const auto out = second.run(AST_INPUT, zeros.data(), zeros.size(), AST_SHAPE, {AST_OUTPUT});
  EXPECT_FLOAT_EQ(out[0].data[137], -2.0f);  // "Music" wins on silence
}

}  // namespace
}  // namespace morvelin
