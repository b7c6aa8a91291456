// SPDX-License-Identifier: MIT
#pragma once

#include "model/Types.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

class TForm1;

// What the command line asks of the window at start-up. Nothing given: the window
// starts as it always did.
struct StartOptions
{
    // The random source starts from it (the tokens' first places), and again from it
    // just before the population is made: with the population given in strategy-code
    // order, the games are velmora-batch's replicate of that seed.
    std::optional<std::uint32_t> seed;
    std::vector<std::int32_t> population; // strategy codes, slot by slot
    std::optional<int> gamesItem; // item of the Games group, 0 (1k) to 8 (500k)
    std::optional<int> memoryItem; // 0 Local, 1 Global
    bool evolve = false;
    // The model's knobs; not given: the window's game.
    std::optional<velmora::TPayoffs> payoffs;
    std::optional<double> noise;
    std::vector<std::int32_t> evolvePool; // strategy codes in code order; empty: all six
    std::optional<std::int32_t> evolveEvery;
    std::optional<bool> render;
    bool companion = false;
    bool fullscreen = false; // the companion full-screen, with large type
    bool letters = false; // strategy letters on the tokens
    bool okabeIto = false; // --palette okabe-ito: rings and companion in that palette
    bool help = false;
    bool version = false;
    QString helpText; // what --help prints
};

// Parses `arguments` (the program's name first; Qt's own options, such as -platform,
// already taken out by QApplication). Returns the error in one line, without the
// program's name, or nothing when the arguments are good. The values are read by the
// readers velmora-batch reads them with (experiment/), and the error shows what was
// typed as velmora-batch shows it: quoted, its control characters escaped.
std::optional<QString> ParseStartOptions(const QStringList& arguments, StartOptions& options);

// Gives a window built with options.seed (when given) the rest of the options, as the
// same clicks would: the seed, the population's Create Agents clicks in slot order,
// the Games, Memory, Evolve and Render settings, the knobs, and the companion window.
void ApplyStartOptions(TForm1& form, const StartOptions& options);
