// SPDX-License-Identifier: MIT
#include "ui/Cues.h"

#include <array>

using namespace velmora;

namespace {

// Okabe and Ito's colours, by strategy code, near the hues of the ring colours: vermillion
// for red, blue, sky blue for aqua, bluish green for lime, orange, yellow.
const std::array<QColor, StrategyCount> OkabeIto
    = { QColor(213, 94, 0), QColor(0, 114, 178), QColor(86, 180, 233), QColor(0, 158, 115), QColor(230, 159, 0),
          QColor(240, 228, 66) };

// A TColor (0x00BBGGRR) as Qt's colour.
QColor ToQ(TColor color)
{
    return QColor(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

} // namespace

QColor StrategyColor(const Cues& cues, int code)
{
    return cues.okabeIto ? OkabeIto[static_cast<std::size_t>(code)]
                         : ToQ(StrategyRingColors[static_cast<std::size_t>(code)]);
}

std::optional<int> StrategyOfRing(TColor ring)
{
    for (int code = 0; code < StrategyCount; ++code) {
        if (StrategyRingColors[static_cast<std::size_t>(code)] == ring)
            return code;
    }
    return std::nullopt;
}

QColor RingColor(const Cues& cues, TColor ring)
{
    const std::optional<int> code = StrategyOfRing(ring);
    return code && cues.okabeIto ? OkabeIto[static_cast<std::size_t>(*code)] : ToQ(ring);
}

QString RingLetter(const Cues& cues, TColor ring)
{
    const std::optional<int> code = StrategyOfRing(ring);
    if (!cues.letters || !code)
        return {};
    const std::string_view letter = StrategyLetters[static_cast<std::size_t>(*code)];
    return QString::fromLatin1(letter.data(), qsizetype(letter.size()));
}
