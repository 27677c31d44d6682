// The player against a real PortAudio stream. A machine without a sound card
// gets one from JACK's dummy driver: each test process starts its own private
// jackd (a unique server name, so parallel test processes never share one)
// and stops it afterwards. The stems are silent, so a machine whose default
// output is a real card plays nothing audible.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <portaudio.h>

#include "gui/player.h"
#include "tests/qt_test_app.h"
#include "tests/test_support.h"

namespace morvelin::gui {
namespace {

// ---- a private JACK server ---------------------------------------------------

std::string find_program(const std::string& name) {
  // Only these three fixed directories are searched, not PATH; the empty string returned when none
  // holds an executable file of that name is what start() reports as jackd not being installed.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// True when PortAudio, initialised now, offers a JACK output as its default
// and a stream on it runs: a server that has just come up can list its ports
// a moment before a second client can use them.
bool portaudio_plays_on_jack() {
  // PortAudio is initialised and terminated on every call, so each probe enumerates devices afresh
  // and can see a JACK server that was not yet up at the previous attempt.
  if (Pa_Initialize() != paNoError) return false;
  bool ready = false;
  const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paJACK);
  const PaHostApiInfo* info = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
  // JACK's default output must also be PortAudio's overall default, so a machine whose default
  // device belongs to another host API makes this return false.
  if (info && info->defaultOutputDevice != paNoDevice && Pa_GetDefaultOutputDevice() == info->defaultOutputDevice) {
    PaStreamParameters params{};
    params.device = info->defaultOutputDevice;
    params.channelCount = 2;
    params.sampleFormat = paFloat32;
    params.suggestedLatency = Pa_GetDeviceInfo(params.device)->defaultLowOutputLatency;
    PaStream* stream = nullptr;
    // The rate of 44100 and the 512-frame buffer match the -r and -p given to jackd; with no
    // callback the stream is only started and stopped, which proves a second client can really
    // connect.
    if (Pa_OpenStream(&stream, nullptr, &params, 44100, 512, paNoFlag, nullptr, nullptr) == paNoError) {
      ready = Pa_StartStream(stream) == paNoError;
      if (ready) Pa_StopStream(stream);
      Pa_CloseStream(stream);
    }
  }
  Pa_Terminate();
  return ready;
}

// Owns at most one forked jackd child through pid_, where -1 means none; start() forks and waits
// for it, and stop() or the destructor ends it.
class JackServer {
 public:
  // Starts `jackd --no-realtime -d dummy -r 44100` under `name`; on failure
  // returns false with the reason in `problem`.
  bool start(const std::string& name, const std::string& log_path, std::string& problem) {
    const std::string jackd = find_program("jackd");
    if (jackd.empty()) {
      problem = "jackd is not installed (Debian package jackd2)";
      return false;
    }
    // Options before -d go to jackd itself (-n the server name, -p a port limit of 32); those
    // after it go to the dummy driver (-r the rate, -p a period of 512 frames).
    std::vector<std::string> args = {jackd, "--no-realtime", "-n", name, "-p", "32",
                                     "-d", "dummy", "-r", "44100", "-p", "512"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unresized until execv has
    // run.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before the fork so that the child can compare it with its own parent afterwards.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      problem = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      // Dies with the test process, whatever way that ends; its output goes to
      // a log so that it never holds the test runner's pipes open.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the test process died between fork and prctl, no death signal will ever come; a changed
      // parent pid catches that case and the child exits at once.
      if (getppid() != parent) _exit(1);
      const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // If the log cannot be opened, the child keeps the descriptors it inherited.
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execv(argv[0], argv.data());
      // Reached only when execv fails; the polling loop below then sees the child end and reports
      // the log.
      _exit(127);
    }
    // Set in the test process itself, so PortAudio's JACK client connects to this private server
    // name; it stays set for the rest of the process.
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    // 100 attempts with a 100 ms sleep each, plus the time each PortAudio probe takes.
    for (int attempt = 0; attempt < 100; ++attempt) {  // up to about 10 s
      int status = 0;
      // With WNOHANG, waitpid returns pid_ only once the child has exited; pid_ is reset so that
      // stop() never signals a pid that has already been reaped.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        problem = "jackd ended at start: " + read_log(log_path);
        return false;
      }
      if (portaudio_plays_on_jack()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    problem = "jackd did not come up within 10 s: " + read_log(log_path);
    // Ends a server that is still running but never became usable.
    stop();
    return false;
  }

  void stop() {
    // A pid of zero or less covers a server never started and one already reaped, so stop() may be
    // called repeatedly and from the destructor after a failed start.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // SIGTERM gets up to 50 polls of 50 ms, about 2.5 s, before SIGKILL and a blocking wait.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  ~JackServer() { stop(); }

 private:
  // Reads the whole log file into one string, used to explain why jackd failed.
  static std::string read_log(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  pid_t pid_ = -1;
};

// ---- event loop helpers -------------------------------------------------------

void ensure_application() { test::core_app(); }

// Runs the event loop for `ms` milliseconds.
void pump(int ms) {
  // A local loop that a single-shot timer quits after `ms`; queued player signals are delivered
  // while it runs.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `done` holds or `timeout_ms` has passed.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  // Polls every 2 ms; the deadline is checked before each pump, so a wait can overrun it by one
  // pump, and on timeout it returns false and leaves the assertion to the caller.
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    pump(2);
  }
  return true;
}

// Everything the player said, in order.
struct Recorder {
  // One kind for each of the three player signals that are connected below.
  enum Kind { position, stopped, failed };
  struct Event {
    Kind kind;
    double value;
    QString text;
  };
  std::vector<Event> events;

  explicit Recorder(Player& player) {
    // These connections have no context object, so they live as long as the player; each test
    // declares its Recorder after its Player and records only while both exist.
    QObject::connect(&player, &Player::position_changed, [this](double f) { events.push_back({position, f, {}}); });
    QObject::connect(&player, &Player::playback_stopped, [this] { events.push_back({stopped, 0.0, {}}); });
    QObject::connect(&player, &Player::output_failed, [this](const QString& m) { events.push_back({failed, 0.0, m}); });
  }
  int count(Kind kind) const {
    int n = 0;
    for (const Event& e : events) n += e.kind == kind;
    return n;
  }
  int count_position(double value) const {
    int n = 0;
    // Exact equality works because the player reports the fraction it was given, unchanged, as the
    // seek test checks.
    for (const Event& e : events) n += e.kind == position && e.value == value;
    return n;
  }
};

// Each stem is a two-channel ChannelMajor of `frames` frames, all mixed at 44100 Hz.
std::shared_ptr<StemMixer> silent_mixer(std::size_t frames, std::size_t stems = 6) {
  std::vector<SharedChannels> list;
  for (std::size_t s = 0; s < stems; ++s) list.push_back(std::make_shared<ChannelMajor>(2, frames));
  return std::make_shared<StemMixer>(list, 44100);
}

// Ten seconds at 44100 frames per second: 10 × 44100 = 441000.
constexpr std::size_t TEN_SECONDS = 441000;

// ---- fixtures -------------------------------------------------------------------

class PlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must be set before PortAudio first loads JACK, or a probe could spawn a default server
    // instead of using the private one.
    setenv("JACK_NO_START_SERVER", "1", 1);  // never let libjack start a server of its own
    log_dir_ = new test::TempDir();
    jack_ = new JackServer();
    // Runs once per suite, so each test process gets one server named by its own pid; if start
    // fails, ready_ stays false and every stream test skips with problem_ as the reason.
    const std::string name = "morvelin-test-" + std::to_string(getpid());
    ready_ = jack_->start(name, log_dir_->file("jackd.log"), problem_);
    ensure_application();
  }
  static void TearDownTestSuite() {
    // Deleting the server first runs stop() through the destructor, before the directory holding
    // its log is removed.
    delete jack_;
    jack_ = nullptr;
    delete log_dir_;
    log_dir_ = nullptr;
  }

  // Starts playback and waits until the stream has moved the mixer.
  void play_until_moving(Player& player, StemMixer& mixer) {
    QString failure;
    // Listens only for the duration of play(), so a failed open puts PortAudio's reason into the
    // assertion message.
    const QMetaObject::Connection watch =
        QObject::connect(&player, &Player::output_failed, [&failure](const QString& m) { failure = m; });
    player.play();
    // The lambda holds `failure` by reference, so it must be disconnected before this frame
    // returns; a later failure would otherwise write to a dead variable.
    QObject::disconnect(watch);
    ASSERT_TRUE(player.is_playing()) << failure.toStdString();
    const std::int64_t from = mixer.position();
    // 4096 frames, about 93 ms at 44.1 kHz, past the starting point shows that the callback really
    // pulls audio, not merely that the stream started.
    ASSERT_TRUE(pump_until([&] { return mixer.position() > from + 4096; })) << "the stream does not pull";
  }

  static inline JackServer* jack_ = nullptr;
  static inline test::TempDir* log_dir_ = nullptr;
  static inline bool ready_ = false;
  static inline std::string problem_;
};

// The do/while(0) makes the macro a single statement; GTEST_SKIP returns from the test body, so
// nothing after it runs.
#define REQUIRE_OUTPUT()                                                                        \
  do {                                                                                          \
    if (!ready_) GTEST_SKIP() << "no audio output for the stream tests: " << problem_;           \
  } while (0)

// ---- tests without a stream -------------------------------------------------------

TEST_F(PlayerTest, WithoutMixerPlayStopAndSeekDoNothing) {
  Player player;
  Recorder rec(player);
  player.play();
  player.seek(0.5);
  player.stop();
  player.pause();
  pump(80);
  EXPECT_FALSE(player.is_playing());
  EXPECT_FALSE(player.has_stream());
  EXPECT_EQ(player.streams_opened(), 0);
  // Not even the seek produces a position report when there is no mixer.
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(PlayerTest, SeekTruncatesClampsAndReportsTheFractionAsGiven) {
  Player player;
  auto mixer = silent_mixer(1000, 1);
  player.set_mixer(mixer, 44100);
  Recorder rec(player);
  struct Case {
    double fraction;
    std::int64_t frame;
  };
  // Traced against a 1000-frame mixer: 0.5 gives 500; 1.5 clamps to 1000; 0.9999 gives 999.9,
  // truncated to 999; -0.25 clamps to 0; 1e300 clamps to 1000; the reported value stays the
  // unclamped fraction.
  const Case cases[] = {{0.5, 500}, {1.5, 1000}, {0.9999, 999}, {-0.25, 0}, {1e300, 1000}};
  for (const Case& c : cases) {
    mixer->read(200);  // let the previous fade finish
    rec.events.clear();
    player.seek(c.fraction);
    EXPECT_EQ(mixer->position(), c.frame) << c.fraction;
    EXPECT_EQ(mixer->fade_state(), FadeState::in) << c.fraction;
    ASSERT_EQ(rec.events.size(), 1u) << c.fraction;
    EXPECT_EQ(rec.events[0].value, c.fraction);
  }
  EXPECT_FALSE(player.has_stream()) << "seeking opens no stream";
}

TEST_F(PlayerTest, RefusesAMixerThatIsNotStereo) {
  Player player;
  // A single one-channel stem, which set_mixer must refuse.
  auto mono = std::make_shared<StemMixer>(std::vector<SharedChannels>{std::make_shared<ChannelMajor>(1, 100)}, 44100);
  EXPECT_THROW(player.set_mixer(mono, 44100), std::invalid_argument);
  // After the exception the player still holds no mixer.
  EXPECT_EQ(player.mixer(), nullptr);
}

// ---- tests on a real stream -------------------------------------------------------

TEST_F(PlayerTest, PlayPausePlayReusesOneStreamAndContinues) {
  REQUIRE_OUTPUT();
  Player player;
  auto mixer = silent_mixer(TEN_SECONDS);
  player.set_mixer(mixer, 44100);
  Recorder rec(player);

  play_until_moving(player, *mixer);
  EXPECT_TRUE(player.has_stream());
  EXPECT_TRUE(player.stream_active());
  EXPECT_EQ(player.stream_sample_rate(), 44100.0);
  ASSERT_TRUE(pump_until([&] { return rec.count(Recorder::position) >= 2; })) << "no position ticks";
  // Every tick is above zero because the stream had already moved the mixer before ticks were
  // counted.
  for (const auto& e : rec.events) EXPECT_GT(e.value, 0.0);

  player.pause();
  EXPECT_FALSE(player.is_playing());
  // The fade-out begins at once, but the stream halts only later, hence the wait below.
  EXPECT_EQ(mixer->fade_state(), FadeState::out);
  ASSERT_TRUE(pump_until([&] { return !player.stream_active(); }, 2000)) << "the pause never halted";
  const std::int64_t paused_at = mixer->position();
  rec.events.clear();
  pump(100);
  // An unchanged position after 100 ms shows that the callback no longer runs.
  EXPECT_EQ(mixer->position(), paused_at) << "a halted stream still pulls";
  EXPECT_TRUE(rec.events.empty()) << "a pause reports nothing";

  player.play();
  // The counter stays at one because the halted stream is started again rather than reopened.
  EXPECT_EQ(player.streams_opened(), 1) << "the second play reuses the stream";
  EXPECT_TRUE(player.stream_active());
  ASSERT_TRUE(pump_until([&] { return mixer->position() > paused_at + 4096; }));
  ASSERT_TRUE(pump_until([&] { return rec.count(Recorder::position) >= 1; }));
  // The first tick after resuming lies at or past the paused fraction, paused_at divided by
  // 441000.
  EXPECT_GE(rec.events.front().value, double(paused_at) / TEN_SECONDS) << "resumed before the pause point";
  player.pause();
  pump(60);
}

TEST_F(PlayerTest, StopDuringPlayFadesOutHaltsThenRewindsOnce) {
  REQUIRE_OUTPUT();
  Player player;
  auto mixer = silent_mixer(TEN_SECONDS);
  player.set_mixer(mixer, 44100);
  Recorder rec(player);
  play_until_moving(player, *mixer);

  rec.events.clear();
  QElapsedTimer since_stop;
  since_stop.start();
  // Stop fades out but leaves the position alone; the rewind to zero is deferred until the stream
  // has halted.
  player.stop();
  EXPECT_FALSE(player.is_playing());
  EXPECT_EQ(mixer->fade_state(), FadeState::out);
  EXPECT_GT(mixer->position(), 0) << "no rewind before the halt";
  EXPECT_TRUE(rec.events.empty());

  ASSERT_TRUE(pump_until([&] { return rec.count(Recorder::position) > 0; }, 2000)) << "never rewound";
  // The rewind must not come before STOP_DELAY_MS has passed since the stop.
  EXPECT_GE(since_stop.elapsed(), STOP_DELAY_MS);
  EXPECT_FALSE(player.stream_active());
  EXPECT_EQ(mixer->position(), 0);
  pump(100);
  // After another 100 ms there is still exactly one event, the rewind to 0.0, so the rewind
  // happens only once.
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].kind, Recorder::position);
  EXPECT_EQ(rec.events[0].value, 0.0);
  EXPECT_EQ(mixer->position(), 0);
}

TEST_F(PlayerTest, StopAfterAHaltedPauseRewindsAtOnceAndLeavesNothingPending) {
  REQUIRE_OUTPUT();
  Player player;
  auto mixer = silent_mixer(TEN_SECONDS);
  player.set_mixer(mixer, 44100);
  Recorder rec(player);
  play_until_moving(player, *mixer);
  player.pause();
  ASSERT_TRUE(pump_until([&] { return !player.stream_active(); }, 2000));
  ASSERT_GT(mixer->position(), 0);

  rec.events.clear();
  // With the stream already halted there is nothing to wait for, so the rewind and its report
  // happen inside stop() itself.
  player.stop();
  EXPECT_EQ(mixer->position(), 0);
  ASSERT_EQ(rec.events.size(), 1u) << "the rewind is reported at once";
  EXPECT_EQ(rec.events[0].value, 0.0);

  // The next play starts from the beginning (the stream may already have
  // pulled its first blocks, fade-in included, before start returns) ...
  player.play();
  // One second of frames is the bound on what the stream may already have pulled before play()
  // returned.
  EXPECT_LT(mixer->position(), 44100) << "did not start from the beginning";
  ASSERT_TRUE(pump_until([&] { return mixer->position() > 4096; }));
  // ... and a later pause stays where it stands: no rewind is left over.
  player.pause();
  ASSERT_TRUE(pump_until([&] { return !player.stream_active(); }, 2000));
  rec.events.clear();
  const std::int64_t paused_at = mixer->position();
  pump(100);
  // A position that stays put here shows that no deferred rewind from the earlier stop is still
  // waiting.
  EXPECT_EQ(mixer->position(), paused_at);
  EXPECT_GT(paused_at, 0);
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(PlayerTest, EndOfSongStopsThenRewinds) {
  REQUIRE_OUTPUT();
  Player player;
  // 8820 frames is 0.2 × 44100.
  auto mixer = silent_mixer(8820);  // 0.2 s
  player.set_mixer(mixer, 44100);
  Recorder rec(player);
  std::int64_t position_at_end = -1;
  // Connected after the Recorder, so it runs second and reads the position at the moment of the
  // stop report, before any rewind.
  QObject::connect(&player, &Player::playback_stopped, [&] { position_at_end = mixer->position(); });
  player.play();
  ASSERT_TRUE(pump_until([&] { return rec.count(Recorder::stopped) > 0; })) << "the end was never reported";
  EXPECT_EQ(position_at_end, 8820);
  EXPECT_FALSE(player.is_playing());
  ASSERT_GE(rec.events.size(), 2u);
  // The second-to-last event is the tick that reached the end, reporting 1.0 just before
  // playback_stopped.
  const auto& before = rec.events[rec.events.size() - 2];
  EXPECT_EQ(before.kind, Recorder::position);
  EXPECT_EQ(before.value, 1.0) << "the tick that saw the end reports it first";

  // The rewind arrives later, as a final position of 0.0.
  ASSERT_TRUE(pump_until([&] { return rec.events.back().kind == Recorder::position; }, 2000)) << "no rewind";
  EXPECT_EQ(rec.events.back().value, 0.0);
  EXPECT_EQ(mixer->position(), 0);
  EXPECT_FALSE(player.stream_active());
  EXPECT_EQ(rec.count(Recorder::stopped), 1);
}

TEST_F(PlayerTest, ZeroLengthMixerStopsAtTheFirstTickWithoutAPosition) {
  REQUIRE_OUTPUT();
  Player player;
  // An empty stem list gives a mixer of zero frames, so no fraction can be reported before the
  // stop.
  player.set_mixer(std::make_shared<StemMixer>(std::vector<SharedChannels>{}, 44100), 44100);
  Recorder rec(player);
  player.play();
  ASSERT_TRUE(pump_until([&] { return rec.count(Recorder::stopped) > 0; })) << "the end was never reported";
  EXPECT_EQ(rec.events.front().kind, Recorder::stopped) << "a position was reported first";
  ASSERT_TRUE(pump_until([&] { return !player.stream_active(); }, 2000));
  pump(50);
  // Exactly two events, the stop and then the rewind to 0.0.
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].kind, Recorder::position);
  EXPECT_EQ(rec.events[1].value, 0.0);
}

TEST_F(PlayerTest, SetMixerDuringPlaybackClosesTheStreamAndReleasesTheOldMixer) {
  REQUIRE_OUTPUT();
  Player player;
  auto first = silent_mixer(TEN_SECONDS);
  std::weak_ptr<StemMixer> first_alive = first;
  player.set_mixer(first, 44100);
  play_until_moving(player, *first);
  // This leaves the player as the mixer's only owner.
  first.reset();  // the window lets go of it too

  auto second = silent_mixer(TEN_SECONDS);
  player.set_mixer(second, 44100);
  EXPECT_FALSE(player.is_playing());
  EXPECT_FALSE(player.has_stream()) << "the old stream must close at once";
  // The old mixer expires inside set_mixer, so the player released it with its stream already
  // closed.
  EXPECT_TRUE(first_alive.expired()) << "no callback can use the old mixer any more";
  EXPECT_EQ(player.retired_mixers(), 0u);
  pump(80);
  // After 80 ms the new mixer is still at frame zero.
  EXPECT_EQ(second->position(), 0) << "the old stream moved the new mixer";

  player.play();
  // Two opens: the first mixer's stream and this new one.
  EXPECT_EQ(player.streams_opened(), 2);
  EXPECT_EQ(player.stream_sample_rate(), 44100.0);
  ASSERT_TRUE(pump_until([&] { return second->position() > 4096; })) << "the new stream does not pull";

  // The rate given with a mixer is the rate the next stream asks for: a
  // 44.1 kHz JACK server refuses 48 kHz, a device that takes it runs at it.
  Recorder rec(player);
  player.set_mixer(silent_mixer(TEN_SECONDS), 48000);
  player.play();
  // Either outcome is accepted: a device that takes 48 kHz runs at it; otherwise exactly one
  // failure is reported and playback stays off.
  if (player.has_stream()) {
    EXPECT_EQ(player.stream_sample_rate(), 48000.0);
  } else {
    ASSERT_EQ(rec.count(Recorder::failed), 1);
    EXPECT_FALSE(player.is_playing());
  }
  player.stop();
  pump(60);
}

// ---- no output at all -----------------------------------------------------------

TEST(PlayerNoDevice, PlayReportsTheFailureAndTheTransportStaysUsable) {
  ensure_application();
  // Names a server that no process runs, and forbids auto-start, so the JACK host API has no
  // server to connect to.
  setenv("JACK_NO_START_SERVER", "1", 1);
  const char* before = std::getenv("JACK_DEFAULT_SERVER");
  const std::string saved = before ? before : "";
  setenv("JACK_DEFAULT_SERVER", ("morvelin-absent-" + std::to_string(getpid())).c_str(), 1);
  // The destructor restores the previous value, or unsets it, on every exit from the test,
  // including skips and failed assertions.
  struct Restore {
    std::string value;
    bool had;
    ~Restore() { had ? setenv("JACK_DEFAULT_SERVER", value.c_str(), 1) : unsetenv("JACK_DEFAULT_SERVER"); }
  } restore{saved, before != nullptr};

  Player player;
  auto mixer = silent_mixer(TEN_SECONDS, 1);
  player.set_mixer(mixer, 44100);
  Recorder rec(player);
  player.play();
  // A machine with its own default output opens a stream here, so the failure path cannot be
  // shown.
  if (player.has_stream()) GTEST_SKIP() << "this machine has an audio output of its own; no-device path not shown";

  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].kind, Recorder::failed);
  // The message must start with this fixed prefix and carry PortAudio's text after it.
  const QString prefix = QStringLiteral("音声出力を開けませんでした: ");
  EXPECT_TRUE(rec.events[0].text.startsWith(prefix)) << rec.events[0].text.toStdString();
  EXPECT_GT(rec.events[0].text.size(), prefix.size()) << "PortAudio's own text is missing";
  EXPECT_FALSE(player.is_playing());
  pump(100);
  EXPECT_EQ(rec.events.size(), 1u) << "no ticks without a stream";

  // Everything else keeps working, and a new play tries again.
  player.seek(0.5);
  // Seeking still works without a stream: 441000 / 2 = 220500.
  EXPECT_EQ(mixer->position(), TEN_SECONDS / 2);
  player.stop();
  EXPECT_EQ(mixer->position(), 0);
  // Pausing with nothing playing does nothing; the play that follows tries to open the device
  // again and fails a second time.
  player.pause();
  player.play();
  EXPECT_EQ(rec.count(Recorder::failed), 2);
  // One report of 0.5 from the seek and one of 0.0 from the stop; neither the pause nor the failed
  // plays add a position.
  EXPECT_EQ(rec.count_position(0.5), 1);
  EXPECT_EQ(rec.count_position(0.0), 1);
  EXPECT_FALSE(player.is_playing());
}

}  // namespace
}  // namespace morvelin::gui
