#include "gui/texts.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/audio/audio_io.h"

namespace morvelin::gui {

namespace {

// The extensions the loader is known to read (the open dialog offers them).
constexpr const char* AUDIO_EXTENSIONS[] = {"wav", "flac", "mp3", "aiff", "aif", "ogg", "oga"};

// Stem names as the status line shows them: "BASS / GUITAR".
QString display_names(const QStringList& names) {
  QStringList upper;
  for (const QString& name : names) upper << name.toUpper();
  return upper.join(QStringLiteral(" / "));
}

QString without_trailing_space(QString text) {
  int end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  text.truncate(end);
  return text;
}

// libsndfile's reasons for a file it cannot decode, as a user reads them.
// Anything else is quoted as the decoder gave it.
QString decoder_reason(const QString& cause) {
  struct Reason {
    const char* needle;  // part of the decoder's text, case ignored
    const char* text;
  };
  static const Reason REASONS[] = {
      {"unknown format", "中身が音声データとして認識できません"},
      {"not recognised", "中身が音声データとして認識できません"},
      {"not recognized", "中身が音声データとして認識できません"},
      {"truncated", "ファイルが途中で切れています"},
      {"unexpected end", "ファイルが途中で切れています"},
      {"end of file", "ファイルが途中で切れています"},
      {"no channels", "チャンネルがありません"},
      {"malformed", "ヘッダーが壊れています"},
      {"header", "ヘッダーが壊れています"},
      {"corrupt", "データが壊れています"},
  };
  for (const Reason& reason : REASONS) {
    if (cause.contains(QLatin1String(reason.needle), Qt::CaseInsensitive)) return QString::fromUtf8(reason.text);
  }
  return cause.trimmed();
}

// The system's reason for a file that cannot be opened, in Japanese.
QString open_failure(int code, const QString& shown) {
  switch (code) {
    case EISDIR: return QStringLiteral("フォルダは開けません。曲のファイルを選んでください: ") + shown;
    case EACCES:
    case EPERM: return QStringLiteral("このファイルを読む権限がありません: ") + shown;
    default: return QStringLiteral("ファイルを開けませんでした: ") + shown;
  }
}

}  // namespace

const QString EMPTY_PROMPT = QStringLiteral("ここにファイルをドロップしてください");
const QString DROP_AREA_TEXT = QStringLiteral("ここに曲をドロップ（Ctrl+O で開く）");
const QString DROP_AREA_HINT =
    QStringLiteral("曲のファイルをここにドロップするか、Ctrl+O で開きます（WAV / FLAC / MP3 / AIFF / OGG）");
const QString LOADING_TEXT = QStringLiteral("ファイルを読み込み中...");
const QString READY_TEXT = QStringLiteral("準備完了");
const QString SEPARATING_TEXT = QStringLiteral("分離中...");
const QString CANCELLING_TEXT = QStringLiteral("キャンセル中...");
const QString CANCELLED_TEXT = QStringLiteral("キャンセルしました");
const QString EXPORT_CANCELLED_TEXT = QStringLiteral("書き出しを中止しました");
const QString NOT_TRANSCRIBABLE_TEXT = QStringLiteral("このパートは MIDI にできません");
const QString REPAIR_SKIPPED_MESSAGE = QStringLiteral(
    "分離完了（楽器を判定するモデルが無いため、OTHER にピアノやギターが混ざっていないかの確認はしていません）");
const QString SEPARATE_HINT = QStringLiteral("読み込んだ曲を 6 つのステムに分けます");
const QString CANCEL_HINT = QStringLiteral("分離を中止します（Esc キー）");

const QString STEM_DRAG_HINT =
    QStringLiteral("名前をドラッグすると、このステムを音声ファイルとして DAW やフォルダに持っていけます");

const QString AUDIO_FILE_FILTER = [] {
  // Both cases: the dialog matches names case-sensitively on this system.
  QStringList patterns;
  for (const char* ext : AUDIO_EXTENSIONS) {
    patterns << QStringLiteral("*.") + QLatin1String(ext) << QStringLiteral("*.") + QString::fromLatin1(ext).toUpper();
  }
  return QStringLiteral("音声ファイル (%1);;すべてのファイル (*)").arg(patterns.join(QLatin1Char(' ')));
}();

QString song_name_of(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  int leading_dots = 0;
  while (leading_dots < name.size() && name.at(leading_dots) == QLatin1Char('.')) ++leading_dots;
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  return dot > leading_dots ? name.left(dot) : name;
}

QString format_minutes_seconds(double seconds) {
  if (!(seconds > 0.0)) seconds = 0.0;
  const auto minutes = static_cast<long long>(std::floor(seconds / 60.0));
  const auto rest = static_cast<int>(std::floor(std::fmod(seconds, 60.0)));
  return QStringLiteral("%1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

QString format_sample_rate(int sample_rate) {
  // Whole kHz, the rest dropped: 44100 Hz reads "44kHz".
  return QString::number(sample_rate / 1000) + QStringLiteral("kHz");
}

QString file_info_tail(double seconds, int sample_rate, std::size_t channels) {
  return QStringLiteral("  ") + format_minutes_seconds(seconds) + QLatin1Char(' ') + format_sample_rate(sample_rate) +
         QLatin1Char(' ') + QString::number(channels) + QStringLiteral("ch");
}

QString file_info_line(const QString& file_name, double seconds, int sample_rate, std::size_t channels) {
  // Joined rather than filled in with arg(), which would also fill a "%1"
  // inside the file name.
  return file_name + file_info_tail(seconds, sample_rate, channels);
}

QString short_path(const QString& path) {
  const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
  const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.size() <= 2) return QDir::toNativeSeparators(clean);
  return QDir::toNativeSeparators(QStringLiteral("…/") + parts[parts.size() - 2] + QLatin1Char('/') + parts.back());
}

QString progress_message(const QString& base, double fraction, const std::optional<double>& remaining_s) {
  const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
  QString text = base + QStringLiteral(" %1%").arg(percent);
  if (remaining_s) text += QStringLiteral("（残り 約 %1）").arg(format_minutes_seconds(std::ceil(*remaining_s)));
  return text;
}

QString separation_done_message(const std::optional<QString>& merged_into) {
  if (!merged_into) return QStringLiteral("分離完了");
  return QStringLiteral("分離完了（OTHER は %1 と判定し、%1 に合流）").arg(merged_into->toUpper());
}

QString midi_done_message(const QString& path, const QStringList& skipped, const QStringList& no_notes,
                          const QStringList& exported) {
  QString note;
  if (!skipped.isEmpty()) note += QStringLiteral("（%1 は音が入っていないため除外）").arg(display_names(skipped));
  if (!no_notes.isEmpty()) note += QStringLiteral("（%1 は音符を読み取れなかったため除外）").arg(display_names(no_notes));

  if (path.isEmpty()) {
    if (!no_notes.isEmpty() && skipped.isEmpty()) {
      return QStringLiteral("%1 は音符を読み取れなかったため、MIDI は書き出していません").arg(display_names(no_notes));
    }
    if (!no_notes.isEmpty()) {
      return QStringLiteral("%1 は音が入っていないため、%2 は音符を読み取れなかったため、MIDI は書き出していません")
          .arg(display_names(skipped), display_names(no_notes));
    }
    const QString names = skipped.isEmpty() ? QStringLiteral("対象") : display_names(skipped);
    return QStringLiteral("%1 は音が入っていないため、MIDI は書き出していません").arg(names);
  }
  if (exported.size() >= 2) {
    // Several files: the folder comes last, where the status line keeps it
    // in view, as the audio export's message has it.
    return QStringLiteral("MIDI を書き出しました: %1（%2ファイル）%3 書き出し先: %4")
        .arg(display_names(exported))
        .arg(exported.size())
        .arg(note, path);
  }
  return without_trailing_space(QStringLiteral("MIDI を書き出しました: %1 %2").arg(path, note));
}

bool has_audio_extension(const QString& path) {
  const QString suffix = QFileInfo(path).suffix().toLower();
  return std::any_of(std::begin(AUDIO_EXTENSIONS), std::end(AUDIO_EXTENSIONS),
                     [&](const char* ext) { return suffix == QLatin1String(ext); });
}

QString load_failure_text(const std::exception& failure, const QString& path) {
  // A missing file (an empty path included) is named by the loader itself,
  // with the path exactly as it was given.
  if (dynamic_cast<const FileNotFoundError*>(&failure) != nullptr) return QString::fromUtf8(failure.what());
  const QString shown = short_path(path);
  if (const auto* format = dynamic_cast<const AudioFormatError*>(&failure)) {
    // An extension the loader does not read: the loader's own advice. A
    // supported one that does not decode is a damaged or misnamed file.
    if (!has_audio_extension(path)) return QString::fromUtf8(format->what());
    return QStringLiteral("ファイルを読み取れませんでした（%1）。壊れているか、拡張子と中身の形式が違います: %2")
        .arg(decoder_reason(QString::fromStdString(format->cause())), shown);
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    if (system->code().category() == std::generic_category() || system->code().category() == std::system_category()) {
      return open_failure(system->code().value(), shown);
    }
  }
  return QString::fromUtf8(failure.what());
}

QString separation_failure_text(const QString& message, const std::optional<QString>& weights_missing) {
  if (weights_missing) {
    const QFileInfo weights(*weights_missing);
    return QStringLiteral("エラー: 分離モデルのファイル %1 が見つかりません。%2 に置くか、MORVELIN を入れ直してください")
        .arg(weights.fileName(), QDir::toNativeSeparators(weights.absolutePath()));
  }
  return QStringLiteral("エラー: ") + message;
}

QString export_failure_text(const QString& prefix, const QString& message) {
  // The engine's writer says "Error writing '<path>': <reason>" or "Error
  // opening '<path>': <reason>"; the reason stays as the system gave it.
  static const QRegularExpression engine_text(QStringLiteral("^Error (writing|opening) '(.*)': (.*)$"),
                                              QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch match = engine_text.match(message);
  if (!match.hasMatch()) return prefix + message;
  const QString what = match.captured(1) == QLatin1String("writing") ? QStringLiteral("書き込めませんでした")
                                                                     : QStringLiteral("作れませんでした");
  return prefix + QStringLiteral("%1 を%2（%3）。書き出し先の空き容量と書き込み権限を確かめてください")
                      .arg(short_path(match.captured(2)), what, match.captured(3));
}

}  // namespace morvelin::gui
