#include "gui/song_document.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <pthread.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <QTimer>

#include "core/classify/instrument_id.h"
#include "core/separation/models.h"
#include "core/notes_model/notes.h"
#include "gui/player.h"
#include "gui/texts.h"
#include "gui/theme.h"

namespace morvelin::gui {

static_assert(SongDocument::STEM_COUNT == static_cast<int>(STEM_COLORS.size()), "one stem per row");

SongDocument::SongDocument(QObject* parent) : QObject(parent), player_(new Player(this)) {
  forget_stem_files();
  warm_instrument_classifier();
}

SongDocument::~SongDocument() {
  shut_down();
  // Temporary files of drags: their writes end first.
  for (const auto& file : drag_files_) {
    if (file && file->written.valid()) file->written.wait();
  }
  if (!drag_folder_.isEmpty()) QDir(drag_folder_).removeRecursively();
}

QString SongDocument::stem_name(int index) {
  return QString::fromLatin1(STEM_COLORS[static_cast<std::size_t>(index)].name).toLower();
}

QString SongDocument::song_name() const { return song_name_of(path_.value_or(QString())); }

void SongDocument::shut_down() {
  // Cancel what can stop early, then wait for every thread, the ones whose
  // results were let go of included, so that none outlives the document. An
  // audio export cannot be cancelled; it finishes its current files.
  const auto threads = findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly);
  for (QThread* thread : threads) {
    if (auto* separation = qobject_cast<SeparationWorker*>(thread)) separation->cancel();
    if (auto* midi = qobject_cast<MidiWorker*>(thread)) midi->cancel();
  }
  for (QThread* thread : threads) thread->wait();
  player_->stop();
  if (classifier_warmup_.joinable()) classifier_warmup_.join();
}

void SongDocument::warm_instrument_classifier() {
  // Building the classifier stalls its thread for about 100 ms; doing it now,
  // while the user picks a file, keeps that out of the separation run. A
  // classifier that cannot be built only means "other" is not repaired, so
  // every failure is swallowed. The thread is joined at shut_down: a process
  // that ends while the inference runtime is still being set up on another
  // thread crashes in its static destructors.
  classifier_warmup_ = std::thread([] {
    try {
      (void)shared_classifier();
    } catch (...) {
    }
  });
  // "classifier-warmup" cut to the 15 characters Linux keeps.
  pthread_setname_np(classifier_warmup_.native_handle(), "classifier-warm");
}

// ---- The song and its stems -------------------------------------------------

void SongDocument::set_song(const QString& path, const LoadedAudio& loaded) {
  path_ = path;
  audio_ = loaded.audio;
  sample_rate_ = loaded.sample_rate;
  original_samples_ = loaded.audio ? loaded.audio->frames : 0;
  export_dir_.reset();
  discard_stems();
  give_memory_back();  // the previous song and its stems
}

void SongDocument::take_stems(const StemList& stems) {
  if (stems.size() != static_cast<std::size_t>(STEM_COUNT)) {
    throw std::runtime_error("expected " + std::to_string(STEM_COUNT) + " stems, got " + std::to_string(stems.size()));
  }
  for (const SharedChannels& stem : stems) {
    if (!stem) throw std::runtime_error("a stem is missing");
  }
  auto mixer = std::make_shared<StemMixer>(stems, MODEL_SAMPLERATE);
  player_->set_mixer(mixer, MODEL_SAMPLERATE);
  stems_ = stems;
  forget_stem_files();
  mixer_ = std::move(mixer);
  merged_other_into_ = separation_ ? separation_->merged_other_into() : std::nullopt;
  give_memory_back();  // the stems of an earlier run
}

void SongDocument::discard_stems() {
  // Playback ends and returns to the start before the mixer goes; the
  // player lets go of it too, so the stems' memory can be given back.
  player_->stop();
  player_->set_mixer(nullptr, MODEL_SAMPLERATE);
  mixer_.reset();
  stems_.reset();
  forget_stem_files();
  merged_other_into_.reset();
}

void SongDocument::forget_stem_files() {
  exported_files_.assign(static_cast<std::size_t>(STEM_COUNT), QString());
  midi_files_.assign(static_cast<std::size_t>(STEM_COUNT), QString());
  drag_files_.assign(static_cast<std::size_t>(STEM_COUNT), std::nullopt);
}

void SongDocument::give_memory_back() {
  // Coalesced and run from the event loop, after the handler that dropped
  // the arrays has returned and a released worker is gone; the trimming
  // itself (tens of ms over a large heap) runs on a pool thread, never on
  // this one.
  if (memory_release_queued_) return;
  memory_release_queued_ = true;
  QTimer::singleShot(0, this, [this] {
    memory_release_queued_ = false;
    // A running separation gives its own back when it ends; its pool's free
    // pages are about to be used again.
    if (separation_.running()) return;
    QThreadPool::globalInstance()->start([] { release_working_memory(); });
  });
}

// ---- Separation ---------------------------------------------------------------

void SongDocument::start_separation(int shifts, double overlap, const QString& device_choice) {
  // A run whose thread has ended but whose end signal is still on its way.
  if (separation_) let_go_of_separation();
  if (separator_device_ != device_choice) {
    separator_.reset();
    separator_device_ = device_choice;
  }
  // The song goes over as loaded: the worker converts it to 44.1 kHz on its
  // own thread, so a long song does not freeze the window first.
  SeparationJob job;
  job.song = audio_;
  job.song_rate = sample_rate_.value_or(0);
  job.separator = separator_;
  job.model_path = model_path_;
  job.device = device_from_choice(device_choice);
  job.shifts = shifts;
  job.overlap = overlap;
  auto* run = new SeparationWorker(std::move(job), this);
  separation_.begin(run);
  separation_.hear(&SeparationWorker::separator_ready, this, [this](const SeparatorHandle& built) {
    separator_ = built;
    Q_EMIT separator_ready(built);
  });
  separation_.hear(&SeparationWorker::progress_changed, this,
                   [this](double fraction) { Q_EMIT separation_progress(fraction); });
  separation_.hear(&SeparationWorker::finished_successfully, this,
                   [this](const StemList& stems) { Q_EMIT separation_finished(stems); });
  separation_.hear(&SeparationWorker::cancelled, this, [this] { Q_EMIT separation_cancelled(); });
  separation_.hear(&SeparationWorker::error_occurred, this,
                   [this](const QString& message) { Q_EMIT separation_failed(message); });
  run->start();
}

void SongDocument::cancel_separation() {
  if (separation_) separation_->cancel();
}

void SongDocument::let_go_of_separation() {
  SeparationWorker* run = separation_.let_go();
  if (run == nullptr) return;
  disconnect(run, nullptr, this, nullptr);
  run->cancel();
  // Deleted once its thread has ended (at once when it already has).
  connect(run, &QThread::finished, run, &QObject::deleteLater);
  connect(run, &QThread::finished, this, &SongDocument::give_memory_back);
  if (run->isFinished()) run->deleteLater();
}

void SongDocument::release_separation() { separation_.release(); }

// ---- Audio export ---------------------------------------------------------------

QStringList SongDocument::export_file_names(const std::vector<int>& indices, ExportFormat format) const {
  QStringList names;
  for (int index : indices) {
    if (!valid_stem(index)) continue;
    names << song_name() + QLatin1Char('_') + stem_name(index) + QLatin1Char('.') +
                 QLatin1String(export_format_extension(format));
  }
  return names;
}

void SongDocument::start_export(const std::vector<int>& indices, const QString& folder, ExportFormat format,
                                bool keep_source_rate) {
  if (!stems_ || !sample_rate_ || !original_samples_) return;
  std::vector<SharedChannels> selected;
  QStringList names;
  for (int index : indices) {
    if (!valid_stem(index)) continue;
    selected.push_back((*stems_)[static_cast<std::size_t>(index)]);
    names << stem_name(index);
  }
  export_.release();  // ended, its end still on its way
  auto* run = new ExportWorker(std::move(selected), folder, song_name(), names, format, keep_source_rate,
                               *sample_rate_, *original_samples_, this);
  export_.begin(run);
  export_.hear(&ExportWorker::progress_changed, this, [this](const QString& text) { Q_EMIT export_progress(text); });
  export_.hear(&ExportWorker::finished_successfully, this, [this](const QString& out_dir) {
    note_exported_files(out_dir);
    export_.release();
    Q_EMIT export_finished(out_dir);
    give_memory_back();  // what the run worked with
  });
  export_.hear(&ExportWorker::error_occurred, this, [this](const QString& message) {
    export_.release();
    Q_EMIT export_failed(message);
    give_memory_back();  // what the run worked with
  });
  run->start();
}

void SongDocument::note_exported_files(const QString& out_dir) {
  // The files just written are what a drag of their rows carries from now
  // on (only when they belong to the stems shown).
  const ExportWorker* run = export_.get();
  if (run == nullptr || !stems_ || run->stems().size() != static_cast<std::size_t>(run->stem_names().size())) return;
  const QDir dir(out_dir);
  for (int k = 0; k < run->stem_names().size(); ++k) {
    for (int i = 0; i < STEM_COUNT; ++i) {
      if (stem_name(i) != run->stem_names().at(k)) continue;
      if (run->stems()[static_cast<std::size_t>(k)] != (*stems_)[static_cast<std::size_t>(i)]) continue;
      exported_files_[static_cast<std::size_t>(i)] =
          dir.filePath(run->song_name() + QLatin1Char('_') + stem_name(i) + QLatin1Char('.') +
                       QLatin1String(export_format_extension(run->format_option())));
    }
  }
}

// ---- MIDI export ------------------------------------------------------------------

QStringList SongDocument::midi_file_names(const std::optional<QStringList>& only) const {
  // Every part this export may write; which of them hold notes is only
  // known at its end.
  QStringList names;
  for (int i = 0; i < STEM_COUNT; ++i) {
    const QString name = stem_name(i);
    if (!is_transcribable(name.toStdString())) continue;
    if (only && !only->contains(name)) continue;
    if (name == QLatin1String("other") && merged_other_into_) continue;
    names << song_name() + QLatin1Char('_') + name + QStringLiteral(".mid");
  }
  return names;
}

void SongDocument::start_midi_export(const QString& folder, const std::optional<QStringList>& only) {
  if (!stems_) return;
  // All six stems always go: a part is judged silent against the sum of all
  // of them, and a stem measured against itself alone never would be.
  NamedStems named;
  for (int i = 0; i < STEM_COUNT; ++i) named.emplace_back(stem_name(i), (*stems_)[static_cast<std::size_t>(i)]);
  midi_.release();  // ended, its end still on its way
  MidiJob job;
  job.stems = std::move(named);
  job.output_dir = folder;
  job.song_name = song_name();
  job.sample_rate = MODEL_SAMPLERATE;
  job.drums = (*stems_)[0];
  job.only = only;
  job.merged_other_into = merged_other_into_;
  auto* run = new MidiWorker(std::move(job), this);
  midi_.begin(run);
  midi_.hear(&MidiWorker::progress_changed, this, [this](const QString& text) { Q_EMIT midi_progress(text); });
  midi_.hear(&MidiWorker::fraction_changed, this, [this](double fraction) { Q_EMIT midi_fraction(fraction); });
  midi_.hear(&MidiWorker::finished_successfully, this, [this](const QString& path) {
    const QStringList skipped = midi_->skipped();
    const QStringList no_notes = midi_->no_notes();
    const QStringList exported = midi_->exported();
    note_midi_files();
    midi_.release();
    Q_EMIT midi_finished(path, skipped, no_notes, exported);
    give_memory_back();  // what the run worked with
  });
  midi_.hear(&MidiWorker::error_occurred, this, [this](const QString& message) {
    midi_.release();
    Q_EMIT midi_failed(message);
    give_memory_back();  // what the run worked with
  });
  run->start();
}

void SongDocument::note_midi_files() {
  // The MIDI files just written are what a drag of their rows' MIDI buttons
  // carries (only when they belong to the stems shown).
  const MidiWorker* run = midi_.get();
  if (run == nullptr || !stems_ || run->stems().empty()) return;
  const QStringList& exported = run->exported();
  const QStringList& written = run->written();
  for (int k = 0; k < exported.size() && k < written.size(); ++k) {
    for (int i = 0; i < STEM_COUNT; ++i) {
      const auto row = static_cast<std::size_t>(i);
      if (stem_name(i) != exported.at(k) || row >= run->stems().size()) continue;
      if (run->stems()[row].second != (*stems_)[row]) continue;
      midi_files_[row] = written.at(k);
    }
  }
}

// ---- Dragging stems out -------------------------------------------------------------

std::optional<DragFile> SongDocument::drag_file(int index) {
  if (!stems_ || !path_ || !sample_rate_ || !original_samples_ || !valid_stem(index)) return std::nullopt;
  const auto i = static_cast<std::size_t>(index);
  if (!exported_files_[i].isEmpty() && QFileInfo::exists(exported_files_[i])) return DragFile{exported_files_[i], {}};
  if (!drag_files_[i]) {
    if (drag_folder_.isEmpty()) {
      drag_folder_ =
          QDir(QDir::tempPath()).filePath(QStringLiteral("morvelin-drag-%1").arg(QCoreApplication::applicationPid()));
    }
    // One folder per set of stems, so a file of earlier stems is never
    // written over while a drop target may still read it.
    const QString folder =
        QDir(drag_folder_).filePath(QString::number(reinterpret_cast<quintptr>((*stems_)[0].get()), 16));
    const QString path = QDir(folder).filePath(song_name() + QLatin1Char('_') + stem_name(index) + QStringLiteral(".wav"));
    drag_files_[i] = write_stem_for_drag((*stems_)[i], path, *sample_rate_, *original_samples_);
  }
  return drag_files_[i];
}

QString SongDocument::midi_file(int index) const {
  if (!stems_ || !valid_stem(index)) return QString();
  const QString& path = midi_files_[static_cast<std::size_t>(index)];
  return QFileInfo::exists(path) ? path : QString();
}

}  // namespace morvelin::gui
