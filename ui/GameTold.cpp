// SPDX-License-Identifier: MIT
#include "ui/GameTold.h"

#include "lesson/LessonTexts.h"

using namespace velmora;

std::vector<TGameRecord> LatestGames(const SimState& s)
{
    return lesson::LatestGames(s);
}

QString GameTold(const TGameRecord& g, bool noise)
{
    // The sentence is the lesson library's, which the lesson page says too.
    return QString::fromStdString(lesson::GameTold(g, noise));
}
