// SPDX-License-Identifier: MIT
#pragma once

#include "model/Types.h"

#include <cstdint>
#include <string>

namespace velmora {

// Display fields the model and the run controller write.
enum class Field {
    NextAgent, // EditNextAgent
    TotalScore, // EditTotalScore
    Iterations, // EditIterations
    CellX, // EditX
    CellY, // EditY
    Tag, // EditTag
    Name, // EditName
    Score, // EditScore
};

struct TokenPos
{
    int Left = 0;
    int Top = 0;
};

// The operations of the main window that the model and the run controller use.
// Implemented by the Qt window and, in the tests, by a recording fake.
class WindowPort
{
public:
    virtual ~WindowPort() = default;

    // Tokens, by agent index 0..24.
    virtual void setTokenRing(int agent, TColor color) = 0;
    virtual void setTokenFill(int agent, TColor color) = 0;
    virtual void setTokenHint(int agent, const std::string& hint) = 0;
    virtual void setTokenPosition(int agent, int left, int top) = 0;
    virtual TokenPos tokenPosition(int agent) const = 0;

    // Display fields.
    virtual void showText(Field field, const std::string& text) = 0;
    virtual void showNumber(Field field, std::int64_t value) = 0;

    // Settings of the Control panel.
    virtual bool renderChecked() const = 0;
    virtual void tickRender() = 0;
    virtual bool evolveChecked() const = 0;
    virtual int memoryIndex() const = 0; // item index of the Memory group, -1 for none
    virtual int stopAtIndex() const = 0; // item index of the Games group, -1 for none

    // Erase the window and paint it before returning; wipes out the game's line.
    virtual void repaintNow() = 0;
    // The line of the latest game, 2 px black, in window client coordinates.
    virtual void drawGameLine(int x1, int y1, int x2, int y2) = 0;

    // Handle pending window events; their handlers run nested inside this call.
    virtual void letEventsThrough() = 0;

    // Close the main window now (a close deferred until the outermost run returned).
    virtual void closeWindow() = 0;
};

} // namespace velmora
