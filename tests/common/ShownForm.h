// SPDX-License-Identifier: MIT
#pragma once

#include "ui/TForm1.h"

#include <QtTest>

#include <cstdint>
#include <memory>

namespace velmora::test {

// The main window, shown and exposed, its tokens placed from `seed`. Every game lets
// events through (no pump interval), so that tests are deterministic.
inline std::unique_ptr<TForm1> ShownForm(std::uint32_t seed)
{
    auto form = std::make_unique<TForm1>(seed);
    form->port().setPumpInterval(0);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        qWarning("window not exposed");
    return form;
}

} // namespace velmora::test
