// CurrentRun: the one run of a kind of work (a separation, an audio or a
// MIDI export) whose signals its owner listens to. A run that was let go of
// (a new song took its place) or replaced goes on to its end unheard, so a
// late result never lands on a song it does not belong to.
//
// Thread-safety: GUI thread only. The workers' signals arrive queued; the
// check that a run is still the current one happens on delivery.
#pragma once

#include <utility>

#include <QObject>
#include <QThread>

namespace morvelin::gui {

template <typename Worker>
class CurrentRun {
 public:
  CurrentRun() = default;
  CurrentRun(const CurrentRun&) = delete;
  CurrentRun& operator=(const CurrentRun&) = delete;

  Worker* get() const { return run_; }
  Worker* operator->() const { return run_; }
  explicit operator bool() const { return run_ != nullptr; }
  // Whether there is a current run and its thread has not returned yet.
  bool running() const { return run_ != nullptr && run_->isRunning(); }

  // Makes `run` the current run. A previous one must have been released or
  // let go of first.
  void begin(Worker* run) {
    Q_ASSERT(run_ == nullptr);
    run_ = run;
  }

  // Delivers `signal` of the current run to `handler` (in `receiver`'s
  // thread) for as long as that run stays the current one.
  template <typename... Args, typename Handler>
  void hear(void (Worker::*signal)(Args...), const QObject* receiver, Handler handler) {
    Worker* run = run_;
    QObject::connect(run, signal, receiver, [this, run, handler = std::move(handler)](Args... args) {
      if (run == run_) handler(std::forward<Args>(args)...);
    });
  }

  // The current run ended and its end was handled: it is deleted once its
  // thread has returned (it may still be returning from run()).
  void release() {
    if (run_ == nullptr) return;
    run_->deleteLater();
    run_ = nullptr;
  }

  // Stops hearing the current run without ending it and hands it back (or
  // null); its owner decides what becomes of it.
  Worker* let_go() { return std::exchange(run_, nullptr); }

 private:
  Worker* run_ = nullptr;
};

}  // namespace morvelin::gui
