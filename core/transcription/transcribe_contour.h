// Private to core/transcription/ (its sources, tests and benchmarks only).
// Sung pitch from the recogniser's pitch contour. The note posteriorgram
// names a pitch in whole semitones, and a voice that sings a note half a
// semitone or so sharp or flat, or with a wide vibrato, is often named a
// semitone off. The contour output resolves a third of a semitone per bin,
// so the pitch a note was sung at shows there, and its nearest semitone is
// the note.
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>

#include "core/notes_model/basic_pitch.h"
#include "core/notes_model/notes.h"

namespace morvelin {

// The contour peaks about a bin above the bin its layout names for a pitch
// (3 (p - 21) for MIDI p): on the recogniser's own reference recording it
// lies 0.36 semitone above the note the recogniser names, and on a rendered
// voice patch tuned within 1 cent, sung with vibrato at known bends, the
// median over every voiced frame lies 0.30 semitone (0.9 bin) above the
// pitch sung, evenly over the patch's range. The known pitch decides. With
// it, harmonic tones at exact pitches (MIDI 45 to 82, every few cents) read
// 0.8 cent high on average (-1 cent low in the range, +2 high in it), within
// 6 cents on average at any fraction of a bin: no offset is left to mend.
constexpr double CONTOUR_BIN_OFFSET = 0.9;

// Each frame the strongest contour bin within CONTOUR_REACH semitones of the
// note's pitch is taken (a wider reach would find the next sung note's
// scoop or a harmonic), and only frames whose strongest bin reaches
// CONTOUR_MIN_ACTIVATION (a voiced frame). A note's body leaves out
// CONTOUR_EDGE_SHARE of its frames at each end: the scoop into a note and
// the fall off it are not the pitch it holds.
constexpr double CONTOUR_REACH = 1.0;
constexpr double CONTOUR_MIN_ACTIVATION = 0.1;
constexpr double CONTOUR_EDGE_SHARE = 0.25;
// A note whose body has fewer voiced frames than this (70 ms) keeps the
// posteriorgram's pitch: a short piece of a run or of a note's start is
// mostly the glide between its neighbours in the contour.
constexpr std::size_t CONTOUR_MIN_FRAMES = 6;

// A note's pitch is the mean of its voiced frames within CONTOUR_CENTRE_SPAN
// semitone of their median. Of the rendered tuning lines' 100 notes sung 38
// to 62 cents off, the median alone names 65 at their nearest semitone, this
// mean 70, and 72 with each frame's peak placed as a Gaussian's (a span of
// 0.3 semitone 69, of 0.7 71); on the held-out line 44, 48 and 49 of 55.
constexpr double CONTOUR_CENTRE_SPAN = 0.5;

// The pitch (MIDI, in fractions of a semitone) the contour holds over the
// note's body: the centre (see CONTOUR_CENTRE_SPAN) of its voiced frames'
// pitches, each the strongest bin's (three bins a semitone, placed between
// its neighbours as the top of a Gaussian). None when fewer than
// CONTOUR_MIN_FRAMES frames of the body are voiced. `contour` is the
// unwrapped contour output (frames x CONTOUR_BINS) of the note's stem.
std::optional<double> contour_pitch(const basic_pitch::Activations& contour, const Note& note);

// Each note whose contour pitch, rounded half to even, is another semitone
// gets that pitch; everything else stays. Input order.
Notes name_by_contour(const Notes& notes, const basic_pitch::Activations& contour);

// The attack of a sung note often reaches the recogniser as a short piece of
// its own a semitone or two off (the voice's scoop into the note, or the
// glide from the note before), right before the note that holds the pitch.
// Counted as a note it takes the onset, the held note starts late and
// neither is named right. A piece shorter than SCOOP_MAX_DURATION that the
// next note follows within SCOOP_MAX_GAP, at most SCOOP_MAX_INTERVAL
// semitones from it and held longer than the piece, joins that note when the
// contour under the piece's later half (the median of at least
// SCOOP_MIN_FRAMES voiced frames; its first frames may still hold the note
// before) leans from the piece's semitone towards the held note by at least
// SCOOP_MIN_LEAN (or lies within SCOOP_MAX_STEP of the held note's contour
// pitch): one note from the piece's start to the held note's end, at
// the held note's pitch, with the louder velocity. A short note of a run
// holds its own pitch and stays, and so does a piece over which another
// note already sounds the held pitch.
// On the rendered sung lines such pieces last 70 to 175 ms; from 186 ms on,
// a short note before a held one was sung as such, and the later half of a
// rendered lead's true 209 ms note already reads the next pitch, so that the
// lean no longer tells the two apart.
constexpr double SCOOP_MAX_DURATION = 0.16;
// The pieces abut the held note or leave a frame or two (12 ms each) out.
constexpr double SCOOP_MAX_GAP = 0.035;
constexpr int SCOOP_MAX_INTERVAL = 2;
// Over their later halves, 9 of 11 rendered scoops lean 0.4 to 0.9 semitone
// towards the held note (the others 0.1 and 0.0), while the sixteenths of a
// rendered lead's runs lie on their semitone (within 0.03). Peaks read as
// Gaussians or as parabolas give the same leans to 0.03.
constexpr double SCOOP_MIN_LEAN = 0.1;
// A piece that holds its own semitone to its end joins too when its later
// half lies less than SCOOP_MAX_STEP semitone beyond the held note's
// contour pitch: a voice patch's attack sounds about 0.7 semitone above the
// pitch it then holds (on the rendered tuning lines the attacks that do not
// lean lie -0.1 to 0.75 beyond it), while the short notes of a clean sung
// run lie 0.95 to 1.01 from their neighbour. A piece right after a note of
// its own pitch is that note's end broken off, not an attack, and joins only
// by its lean (joined by its step, such ends moved held onsets early: the
// rendered low line's onset F fell from 0.522 to 0.515).
constexpr double SCOOP_MAX_STEP = 0.8;
constexpr std::size_t SCOOP_MIN_FRAMES = 2;

// A piece that starts with a held note instead (the onsets within
// SCOOP_MAX_GAP), a semitone or two from it, is the same attack heard twice
// (on the rendered voice lines, notes sung 30 to 37 cents sharp started
// with a 100 to 120 ms note a semitone above, exported as a false note): it
// joins the held note whatever the contour, since one voice sings one of
// the two.
// Joins each such piece to the note it leads into (repeatedly, so a chain of
// pieces joins too). Input order; a joined note takes its first piece's
// place. Without a contour nothing joins.
Notes join_scoops(const Notes& notes, const basic_pitch::Activations& contour);

}  // namespace morvelin
