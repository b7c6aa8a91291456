// SPDX-License-Identifier: MIT
#pragma once

#include <pybind11/pybind11.h>

namespace velmora::python {

// _velmora.tournament(options): a round robin's files as texts (experiment/Tournament.h).
void DefineTournament(pybind11::module_& m);

} // namespace velmora::python
