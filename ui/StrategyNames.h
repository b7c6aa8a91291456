// SPDX-License-Identifier: MIT
#pragma once

#include "model/Types.h"

#include <QString>

#include <array>

// The strategies by code, as the companion window names them.
inline const std::array<QString, velmora::StrategyCount> StrategyNames
    = { QStringLiteral("Cooperate"), QStringLiteral("Defect"), QStringLiteral("Alternate"),
          QStringLiteral("Random"), QStringLiteral("tit for tat"), QStringLiteral("tit for two tats") };

// The agents that hold each strategy, as a plural noun: "no defectors are left".
inline const std::array<QString, velmora::StrategyCount> StrategyHolders = { QStringLiteral("cooperators"),
    QStringLiteral("defectors"), QStringLiteral("alternators"), QStringLiteral("random players"),
    QStringLiteral("tit for tat agents"), QStringLiteral("tit for two tats agents") };
