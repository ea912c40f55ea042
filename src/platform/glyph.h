// The toolbar's glyph pictures, drawn by the program, and their greying.
#pragma once

#include <QColor>
#include <QImage>

namespace kel {

enum class Glyph { Connect, Delete, ReadAll, ViewTop, Reply, Forward, Redirect };

// Size of every glyph, in pixels.
inline constexpr int kGlyphSize = 32;

// The face colour the glyphs are drawn on, and their line colours.
inline const QColor kGlyphFace(192, 192, 192);
inline const QColor kGlyphInk(0, 0, 0);
inline const QColor kGlyphDim(128, 128, 128);

// A 32 x 32 picture of `glyph`, in black lines on the light grey face, without
// anti-aliasing, so that every line pixel is exactly black.
QImage DrawGlyph(Glyph glyph);

// `image` with every pixel of exactly the source colour painted in the target colour:
// black to dark grey when disabling, dark grey to black when enabling. Other pixels are kept.
QImage RecolorGlyph(const QImage& image, bool enabled);

}  // namespace kel
