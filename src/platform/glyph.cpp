/*
 * Paints the toolbar pictures with QPainter and swaps their line colour to show them enabled or
 * disabled. DrawGlyph fills the face, then composes each picture from the shared shapes and single
 * lines. RecolorGlyph finds line pixels by exact colour, so it relies on DrawGlyph painting
 * without blended edges.
 */
#include "platform/glyph.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

namespace kel {

namespace {

// With a one-pixel pen drawRect reaches x + w and y + h, so the flap's second line starts on the
// right edge. The flap lines meet in the middle: for 12, 9, 17, 12 at (20, 15).
void Envelope(QPainter& p, int x, int y, int w, int h) {
    p.drawRect(x, y, w, h);
    p.drawLine(x, y, x + w / 2, y + h / 2);
    p.drawLine(x + w, y, x + w / 2, y + h / 2);
}

void Page(QPainter& p, int x, int y, int w, int h, int lines) {
    p.drawRect(x, y, w, h);
    // Seven lines on a page at y 3 lie at 7, 10 and so on to 25, clear of the bottom edge at 29.
    for (int i = 0; i < lines; ++i) p.drawLine(x + 3, y + 4 + 3 * i, x + w - 3, y + 4 + 3 * i);
}

// The shaft is two pixels thick, and each half of the head starts from its own shaft line, which
// keeps the head symmetric. From 20 to 3, dir is -1 and the barbs end at x 8, behind the tip.
void Arrow(QPainter& p, int fromX, int toX, int y) {
    const int dir = toX > fromX ? 1 : -1;
    p.drawLine(fromX, y, toX, y);
    p.drawLine(fromX, y + 1, toX, y + 1);
    p.drawLine(toX, y, toX - 5 * dir, y - 5);
    p.drawLine(toX, y + 1, toX - 5 * dir, y + 6);
}

}  // namespace

QImage DrawGlyph(Glyph glyph) {
    QImage image(kGlyphSize, kGlyphSize, QImage::Format_RGB32);
    image.fill(kGlyphFace);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(kGlyphInk, 1));
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
        case Glyph::Connect:
            // A plug reaching a mailbox.
            Envelope(p, 12, 9, 17, 12);
            p.drawRect(2, 13, 5, 5);
            p.drawLine(7, 15, 11, 15);
            p.drawLine(7, 16, 11, 16);
            break;
        case Glyph::Delete:
            // A letter crossed out.
            Envelope(p, 5, 8, 22, 15);
            p.drawLine(4, 4, 27, 27);
            p.drawLine(5, 4, 28, 27);
            p.drawLine(27, 4, 4, 27);
            p.drawLine(28, 4, 5, 27);
            break;
        case Glyph::ReadAll:
            // A full page.
            Page(p, 8, 3, 16, 26, 7);
            break;
        case Glyph::ViewTop:
            // A page with its top lines and a magnifier.
            Page(p, 5, 3, 15, 26, 3);
            p.drawEllipse(16, 15, 9, 9);
            p.drawLine(24, 24, 29, 29);
            p.drawLine(25, 24, 29, 28);
            break;
        case Glyph::Reply:
            Envelope(p, 11, 14, 18, 13);
            Arrow(p, 20, 3, 7);
            break;
        case Glyph::Forward:
            Envelope(p, 3, 14, 18, 13);
            Arrow(p, 12, 29, 7);
            break;
        case Glyph::Redirect:
            Envelope(p, 3, 16, 16, 11);
            p.drawLine(11, 4, 11, 12);
            p.drawLine(12, 4, 12, 12);
            Arrow(p, 11, 29, 4);
            break;
    }
    return image;
}

QImage RecolorGlyph(const QImage& image, bool enabled) {
    QImage out = image.convertToFormat(QImage::Format_RGB32);
    // The top byte of an RGB32 pixel is no part of its colour, so it is set to ff on both sides of
    // the comparison. Enabling turns ff808080 into ff000000 and leaves the face, ffc0c0c0, alone.
    const QRgb source = (enabled ? kGlyphDim : kGlyphInk).rgb() | 0xff000000u;
    const QRgb target = (enabled ? kGlyphInk : kGlyphDim).rgb() | 0xff000000u;
    for (int y = 0; y < out.height(); ++y) {
        // The non-const scanLine detaches shared pixels, so the caller's image stays unchanged
        // even when it was already RGB32.
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            if ((row[x] | 0xff000000u) == source) row[x] = target;
    }
    return out;
}

}  // namespace kel
