// What the window says to the user, in one place: the fixed status and hint
// texts, the formatters that build the changing ones (file line, times,
// progress, results), and the translation of the engine's failures into
// Japanese messages an end user can act on. The engine and the command-line
// tool keep their own (English) messages; only the window turns them into
// these, except the loader's message for a missing file, which the window
// shows as it is. Paths in the window's own messages are shortened to their
// last folder and file name: the status line's tooltip keeps the full text,
// the message keeps what a user recognises.
// Thread-safety: plain functions over values; the constants are built before
// main() and only read afterwards.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>

#include <QString>
#include <QStringList>

namespace morvelin::gui {

// ---- Fixed texts -------------------------------------------------------------

// The dynamic property a control keeps its hover hint in (a QString): the
// window shows it in the hint bar while the pointer rests on the control.
inline constexpr const char* HINT_PROPERTY = "hint";

// The status line before the first song.
extern const QString EMPTY_PROMPT;
// The empty input waveform's own text and its hover hint: both ways to open
// a song.
extern const QString DROP_AREA_TEXT;
extern const QString DROP_AREA_HINT;
extern const QString LOADING_TEXT;
extern const QString READY_TEXT;
extern const QString SEPARATING_TEXT;
extern const QString CANCELLING_TEXT;
extern const QString CANCELLED_TEXT;
extern const QString EXPORT_CANCELLED_TEXT;
extern const QString NOT_TRANSCRIBABLE_TEXT;
extern const QString REPAIR_SKIPPED_MESSAGE;
// The action button's hints: what SEPARATE and CANCEL do.
extern const QString SEPARATE_HINT;
extern const QString CANCEL_HINT;
// A stem row's name: the handle it is dragged out of the window by.
extern const QString STEM_DRAG_HINT;
// The open dialog's filter: the formats the loader reads, then any file.
extern const QString AUDIO_FILE_FILTER;

// ---- Formatters ------------------------------------------------------------------

// The song name files are named after: the base name without its last
// extension; leading dots never start an extension ("take.01.wav" gives
// "take.01", ".hidden" stays whole).
QString song_name_of(const QString& path);
// "m:ss" with minutes not folded into hours; fractions of a second dropped.
QString format_minutes_seconds(double seconds);
// A sample rate in whole kHz, the rest dropped: "48kHz", "44kHz", "22kHz".
QString format_sample_rate(int sample_rate);
// The file line: name, two spaces, length, rate and the channel count of the
// loaded samples ("song.wav  3:05 44kHz 2ch"; a mono file is read as two).
QString file_info_line(const QString& file_name, double seconds, int sample_rate, std::size_t channels);
// The part of the file line after the name ("  3:05 44kHz 2ch"), which
// stays whole when a long name is shortened.
QString file_info_tail(double seconds, int sample_rate, std::size_t channels);
// A path as messages show it: the file name with the folder that holds it
// ("…/Music/song.wav"); a path of one or two parts stays whole.
QString short_path(const QString& path);
// A running job's status: `base`, the whole percent done, and the time left
// when known ("分離中... 37%（残り 約 2:05）").
QString progress_message(const QString& base, double fraction, const std::optional<double>& remaining_s);
// The status after a separation, naming the stem that took "other" if any.
QString separation_done_message(const std::optional<QString>& merged_into);
// The status after a MIDI export: what was written, and the parts left out
// as silent or without notes (lower-case names in the worker's order). A
// message naming several files names the folder they are in (`path`).
QString midi_done_message(const QString& path, const QStringList& skipped, const QStringList& no_notes,
                          const QStringList& exported);

// ---- Failures, in the user's words --------------------------------------------------

// Why a song could not be loaded, after the "読み込みエラー: " prefix: the
// loader's own message for a missing file (the path as given) and for an
// unsupported format; for a file of a supported format that cannot be
// decoded, that it could not be read and why; folders and unreadable files
// in Japanese with the path shortened.
QString load_failure_text(const std::exception& failure, const QString& path);
// Whether a file name's extension is one the loader reads (case ignored).
bool has_audio_extension(const QString& path);
// The status after a failed separation. `weights_missing` names the weights
// file a run needed and did not find: the message then says where it
// belongs and to reinstall.
QString separation_failure_text(const QString& message, const std::optional<QString>& weights_missing);
// The status after a failed audio or MIDI export: `prefix` and the worker's
// message, with a file the engine could not write named in Japanese.
QString export_failure_text(const QString& prefix, const QString& message);

}  // namespace morvelin::gui
