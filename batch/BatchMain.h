// SPDX-License-Identifier: MIT
#pragma once

#include "batch/Environment.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace velmora::batch {

// The whole of velmora-batch: arguments without the program name; summary, help and
// version on `out`, messages and progress on `err`. Returns the exit status: 0 done,
// 1 an output failed while being written, 2 bad options, an unwritable output path
// or parts that merge refuses.
int BatchMain(
    const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Environment& env = {});

} // namespace velmora::batch
