// SPDX-License-Identifier: MIT
#pragma once

#include "model/Types.h"

#include <QColor>
#include <QString>

#include <optional>

// Cues beyond colour, on request (--letters, --palette okabe-ito, the companion's check
// box). Without them the window draws the ring colours the model gives, as specified.
struct Cues
{
    bool letters = false; // each token carries its strategy's letter
    bool okabeIto = false; // rings and companion lines in Okabe and Ito's palette
};

// The colour strategy `code` is drawn in: its ring colour, or its colour in Okabe and
// Ito's palette, whose six stay apart under protanopia, deuteranopia and tritanopia.
QColor StrategyColor(const Cues& cues, int code);
// The strategy whose ring colour the model gives as `ring`; none for black (no strategy).
std::optional<int> StrategyOfRing(velmora::TColor ring);
// The colour a ring the model sets to `ring` is drawn in.
QColor RingColor(const Cues& cues, velmora::TColor ring);
// The letter a token of that ring carries when letters are asked for; empty otherwise.
QString RingLetter(const Cues& cues, velmora::TColor ring);
