// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

#include <optional>
#include <string>

// Whether QApplication would find a window system to start on, asked before it is
// made: when none of the platforms Qt would try can start, QApplication aborts at once
// (status 134, "Reinstalling the application may fix this problem"), before --help or
// --version could be answered. nullopt: it can start, or only Qt can tell (a platform
// other than X11 and Wayland, such as offscreen). Otherwise the one line that says
// why not, without the program's name, its names with control characters escaped.
//
// The platforms are Qt's: the last -platform on the command line, else QT_QPA_PLATFORM,
// each of a ';'-separated list in turn; with neither, the displays DISPLAY and
// WAYLAND_DISPLAY name. An X display (-display, else DISPLAY) is opened as Qt's xcb
// platform opens it, with libxcb, handshake and authorisation included; a Wayland
// display is a socket to connect to (WAYLAND_DISPLAY, else wayland-0, under
// XDG_RUNTIME_DIR unless it is a path).
std::optional<std::string> WindowSystemMissing(int argc, char* argv[]);

// `arguments` (the program's name first) without the options every QApplication takes
// out of its command line (-platform NAME, -display D, -style S, -reverse, ...), for a
// start without one: they are Qt's, not velmora's, and must not be refused as unknown.
QStringList WithoutQtOptions(const QStringList& arguments);
