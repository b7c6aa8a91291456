// SPDX-License-Identifier: MIT
#pragma once

// The settings of the main window's Control panel that a run reads when it starts, as
// plain values: what the companion window shows and what the start-up options set.
struct ControlSettings
{
    int gamesItem = -1; // item of the Games group, 0 (1k) to 8 (500k); -1: none checked
    int memoryItem = -1; // item of the Memory group, 0 Local, 1 Global; -1: none checked
    bool evolve = false;
    bool render = true;
};
