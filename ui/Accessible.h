// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

class QLabel;
class QWidget;

// What a screen reader reads of the companion's figures. A label's accessible name is
// fixed unless set again, and a reader reads the name rather than the text: a figure
// keeps its name ("tit for tat agents") and its value ("12") together in its name.

// Marks `label` as a figure called `name`; its accessible name follows SetFigure.
void MakeFigure(QLabel* label, const QString& name);
// Shows `text` on the figure, and names it "name: text" (just `text` where the text
// begins with the name already, as "Cooperation in recent games: 53% ..." does).
void SetFigure(QLabel* label, const QString& text);

// Draws a frame in the highlight colour round `view` (a table, a text, a chart) while it
// has the keyboard's focus: the style draws none round such views.
void ShowFocusFrame(QWidget* view);

// A chart view is told to assistive technologies as a chart (not as a filler without
// a name), named by its accessible name and described by its accessible description,
// its text alternative. Installed once per process; later calls do nothing.
void InstallChartAccessibility();
