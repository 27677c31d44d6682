#!/usr/bin/env bash
# Makes the three bundled fonts in assets/fonts/ from registry packages, the
# same bytes on every run:
#   SoraVariable.ttf           the variable Sora (wght 100..800), Latin subset,
#                              from the npm package @fontsource-variable/sora
#                              (ships WOFF2 only; unpacked to TrueType here)
#   JetBrainsMono-Regular.ttf  from Debian's fonts-jetbrains-mono, unchanged
#   NotoSansJP-Subset.ttf      the Japanese face of Debian's fonts-noto-cjk
#                              (NotoSansCJK-Regular.ttc), cut down to every
#                              character of JIS X 0208 (kana, symbols and the
#                              level 1 and 2 kanji, so that song titles draw
#                              in it too), the full- and half-width forms,
#                              printable ASCII and scripts/jp_texts.txt,
#                              outlines turned into TrueType curves and the
#                              family renamed "Noto Sans JP"
# and a licence text beside each. Needs: npm, fonts-jetbrains-mono,
# fonts-noto-cjk, python3-fonttools, python3-brotli (scripts/setup.sh installs
# them). Usage: scripts/make_fonts.sh [output-folder]   (default assets/fonts)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/assets/fonts}"
SORA_PACKAGE="@fontsource-variable/sora@5.3.0"
JETBRAINS_TTF=/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf
JETBRAINS_COPYRIGHT=/usr/share/doc/fonts-jetbrains-mono/copyright
NOTO_TTC=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
NOTO_COPYRIGHT=/usr/share/doc/fonts-noto-cjk/copyright
TEXTS="$root/scripts/jp_texts.txt"
# Debian's python3 carries fontTools; a python3 earlier on PATH may not.
PY=/usr/bin/python3

for f in "$JETBRAINS_TTF" "$NOTO_TTC" "$TEXTS"; do
  [ -f "$f" ] || { echo "make_fonts.sh: missing $f" >&2; exit 1; }
done
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

echo "== Sora from $SORA_PACKAGE"
(cd "$tmp" && npm pack --silent "$SORA_PACKAGE" >/dev/null)
tar -xzf "$tmp"/fontsource-variable-sora-*.tgz -C "$tmp" \
  package/files/sora-latin-wght-normal.woff2 package/LICENSE

echo "== JetBrains Mono Regular"
cp "$JETBRAINS_TTF" "$out/JetBrainsMono-Regular.ttf"

"$PY" - "$tmp/package/files/sora-latin-wght-normal.woff2" "$NOTO_TTC" "$TEXTS" "$out" <<'PYEOF'
import sys
from fontTools import subset
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTCollection, TTFont, newTable

sora_woff2, noto_ttc, texts_path, out = sys.argv[1:5]

# --- Sora: WOFF2 -> plain TrueType, keeping the variation tables.
sora = TTFont(sora_woff2, recalcTimestamp=False)
axes = [a.axisTag for a in sora["fvar"].axes] if "fvar" in sora else []
if "wght" not in axes or sora["name"].getDebugName(1) != "Sora":
    sys.exit("make_fonts.sh: the Sora package no longer holds the variable Sora")
sora.flavor = None
sora.save(f"{out}/SoraVariable.ttf")
print("   SoraVariable.ttf: axes", axes)

# --- Noto Sans JP subset.
def japanese_face(path):
    for face in TTCollection(path).fonts:
        if face["name"].getDebugName(1) == "Noto Sans CJK JP":
            return face
    sys.exit("make_fonts.sh: no 'Noto Sans CJK JP' face in " + path)

def jis_x_0208():
    """Every character of JIS X 0208: rows 1-94, cells 1-94 as EUC-JP."""
    chars = set()
    for row in range(1, 95):
        for cell in range(1, 95):
            try:
                chars.update(bytes((0xA0 + row, 0xA0 + cell)).decode("euc_jp"))
            except UnicodeDecodeError:
                pass
    return chars

def wanted_text(path):
    chars = {chr(c) for c in range(0x20, 0x7F)}
    chars.update(jis_x_0208())
    # Full-width ASCII forms, half-width katakana, the ideographic space.
    chars.update(chr(c) for c in range(0xFF01, 0xFFA0))
    chars.add("\u3000")
    with open(path, encoding="utf-8") as f:
        for line in f:
            chars.update(line.rstrip("\n"))
    chars.discard("\n")
    return "".join(sorted(chars))

def cff_to_glyf(font):
    """Replaces the cubic CFF outlines by quadratic TrueType ones."""
    order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    glyphs = {}
    for name in order:
        pen = TTGlyphPen(glyph_set)
        # 1 font unit of error on a 1000-unit em; TrueType wants the
        # outer contours clockwise, CFF has them counter-clockwise.
        glyph_set[name].draw(Cu2QuPen(pen, 1.0, reverse_direction=True))
        glyphs[name] = pen.glyph()
    for tag in ("CFF ", "VORG"):
        if tag in font:
            del font[tag]
    glyf = newTable("glyf")
    glyf.glyphOrder = order
    glyf.glyphs = glyphs
    font["glyf"] = glyf
    font["loca"] = newTable("loca")
    maxp = newTable("maxp")
    maxp.tableVersion = 0x00010000
    for field in ("maxZones",):
        setattr(maxp, field, 1)
    for field in ("maxTwilightPoints", "maxStorage", "maxFunctionDefs",
                  "maxInstructionDefs", "maxStackElements",
                  "maxSizeOfInstructions", "maxComponentElements",
                  "maxPoints", "maxContours", "maxCompositePoints",
                  "maxCompositeContours", "maxComponentDepth"):
        setattr(maxp, field, 0)
    maxp.numGlyphs = len(order)
    font["maxp"] = maxp
    post = font["post"]
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = order
    font["head"].glyphDataFormat = 0
    font.sfntVersion = "\x00\x01\x00\x00"

def rename(font, family):
    name = font["name"]
    name.names = [n for n in name.names if n.nameID not in (1, 2, 3, 4, 6, 16, 17)]
    postscript = family.replace(" ", "") + "-Regular"
    for value, name_id in ((family, 1), ("Regular", 2),
                           (postscript + ";subset", 3),
                           (family + " Regular", 4), (postscript, 6)):
        name.setName(value, name_id, 3, 1, 0x409)
        name.setName(value, name_id, 1, 0, 0)

face = japanese_face(noto_ttc)
options = subset.Options()
# What horizontal Japanese text uses: kerning, composition and marks. The
# locale forms ("locl", for Chinese and Korean text in this Japanese face)
# and the vertical and historical forms would double the glyph count.
options.layout_features = ["kern", "ccmp", "liga", "calt", "clig", "rlig", "mark", "mkmk"]
options.name_IDs = ["*"]
options.name_languages = ["*"]
options.notdef_outline = True
options.recalc_timestamp = False
subsetter = subset.Subsetter(options)
subsetter.populate(text=wanted_text(texts_path))
# Variation sequences select rare variants of the kanji (another 1 200
# glyphs); a title that asks for one draws the plain form.
face["cmap"].tables = [t for t in face["cmap"].tables if t.format != 14]
subsetter.subset(face)
cff_to_glyf(face)
rename(face, "Noto Sans JP")
face.recalcTimestamp = False
path = f"{out}/NotoSansJP-Subset.ttf"
face.save(path)
# Read back once: fills maxp and loca as a fresh load sees them.
check = TTFont(path)
print("   NotoSansJP-Subset.ttf:", len(check.getGlyphOrder()), "glyphs,",
      len(check.getBestCmap()), "characters")
PYEOF

echo "== licences"
# The OFL text itself is the same for the three fonts; each file starts with
# its own font's copyright lines.
ofl_body="$tmp/ofl_body.txt"
sed -n '/^This Font Software is licensed/,$p' "$tmp/package/LICENSE" > "$ofl_body"
{
  sed -n '1p' "$tmp/package/LICENSE"
  echo
  cat "$ofl_body"
} > "$out/SoraVariable-OFL.txt"
{
  echo "Copyright 2020 The JetBrains Mono Project Authors (https://github.com/JetBrains/JetBrainsMono)"
  echo
  cat "$ofl_body"
} > "$out/JetBrainsMono-OFL.txt"
{
  echo "Copyright 2014-2021 Adobe (http://www.adobe.com/)."
  echo "NotoSansJP-Subset.ttf is a subset of Noto Sans CJK JP Regular (Debian fonts-noto-cjk),"
  echo "renamed \"Noto Sans JP\"; see $NOTO_COPYRIGHT on a Debian system."
  echo
  cat "$ofl_body"
} > "$out/NotoSansJP-OFL.txt"
ls -l "$out"
