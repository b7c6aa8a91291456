// SPDX-License-Identifier: MIT
#include "app/WindowSystem.h"

#include "experiment/Experiment.h"

#include <xcb/xcb.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using velmora::experiment::Quoted;

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// An argument as Qt matches its own options: one dash or two.
std::string_view WithOneDash(std::string_view arg)
{
    if (arg.starts_with("--"))
        arg.remove_prefix(1);
    return arg;
}

// The value after the last -NAME (or --NAME) on the command line, as Qt reads -platform
// and -display: the next argument, never NAME=VALUE. Empty when not given.
std::string QtOptionValue(int argc, char* argv[], std::string_view dashedName)
{
    std::string value;
    for (int i = 1; i + 1 < argc; ++i) {
        if (WithOneDash(argv[i]) == dashedName)
            value = argv[++i];
    }
    return value;
}

// Opens the display as Qt's xcb platform does (libxcb reads DISPLAY when `name` is
// empty), so that a display that answers but refuses this user counts as closed too.
bool XDisplayOpens(const std::string& name)
{
    xcb_connection_t* connection = xcb_connect(name.empty() ? nullptr : name.c_str(), nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection); // also frees the connection that failed
    return opened;
}

// The compositor's socket, found as libwayland-client finds it.
bool WaylandDisplayAnswers(const std::string& name)
{
    if (!Environment("WAYLAND_SOCKET").empty())
        return true; // a connection handed over by the parent: only Qt can use it
    std::string path = name.empty() ? std::string("wayland-0") : name;
    if (path.front() != '/') {
        const std::string runtime = Environment("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = runtime + '/' + path;
    }
    sockaddr_un address {};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return true; // cannot tell: Qt will
    const bool answers = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return answers;
}

std::string XDisplayName(const std::string& name)
{
    return name.empty() ? std::string("an X display (DISPLAY is not set)") : "the X display " + Quoted(name);
}

std::string WaylandDisplayName(const std::string& name)
{
    return "the Wayland display " + Quoted(name.empty() ? std::string("wayland-0") : name);
}

} // namespace

std::optional<std::string> WindowSystemMissing(int argc, char* argv[])
{
    std::string platforms = QtOptionValue(argc, argv, "-platform");
    if (platforms.empty())
        platforms = Environment("QT_QPA_PLATFORM");
    std::string xDisplay = QtOptionValue(argc, argv, "-display"); // read by the xcb platform alone
    if (xDisplay.empty())
        xDisplay = Environment("DISPLAY");
    const std::string waylandDisplay = Environment("WAYLAND_DISPLAY");

    std::vector<std::string> closed; // what was tried, in Qt's order
    if (platforms.empty()) {
        // Qt's own choice, which changes between its versions, is among these two.
        if (xDisplay.empty() && waylandDisplay.empty())
            return std::string(
                "no window system to show the window on: set DISPLAY or WAYLAND_DISPLAY, or start "
                "it in a desktop session (velmora-batch plays the model without a window)");
        if (!waylandDisplay.empty()) {
            if (WaylandDisplayAnswers(waylandDisplay))
                return std::nullopt;
            closed.push_back(WaylandDisplayName(waylandDisplay));
        }
        if (!xDisplay.empty()) {
            if (XDisplayOpens(xDisplay))
                return std::nullopt;
            closed.push_back(XDisplayName(xDisplay));
        }
    } else {
        std::string_view rest = platforms;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find(';'), rest.size());
            const std::string_view entry = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            const std::string_view plugin = entry.substr(0, entry.find(':')); // "xcb:option" names xcb
            if (plugin.empty())
                continue;
            if (plugin == "xcb") {
                if (XDisplayOpens(xDisplay))
                    return std::nullopt;
                closed.push_back(XDisplayName(xDisplay));
            } else if (plugin.starts_with("wayland")) {
                if (WaylandDisplayAnswers(waylandDisplay))
                    return std::nullopt;
                closed.push_back(WaylandDisplayName(waylandDisplay));
            } else {
                return std::nullopt; // offscreen, vnc, eglfs, ...: Qt tells
            }
        }
        if (closed.empty())
            return std::nullopt;
    }
    std::string line = "cannot open " + closed.front();
    for (std::size_t k = 1; k < closed.size(); ++k)
        line += " nor " + closed[k];
    return line + " to show the window on (velmora-batch plays the model without a window)";
}

QStringList WithoutQtOptions(const QStringList& arguments)
{
    // The options Qt documents for QGuiApplication, QApplication and its X11 platform.
    static const std::array<QLatin1String, 12> withValue
        = { QLatin1String("-platform"), QLatin1String("-platformpluginpath"), QLatin1String("-platformtheme"),
              QLatin1String("-plugin"), QLatin1String("-qwindowgeometry"), QLatin1String("-qwindowicon"),
              QLatin1String("-qwindowtitle"), QLatin1String("-session"), QLatin1String("-display"),
              QLatin1String("-geometry"), QLatin1String("-style"), QLatin1String("-stylesheet") };
    static const std::array<QLatin1String, 5> joined
        = { QLatin1String("-style="), QLatin1String("-stylesheet="), QLatin1String("-qmljsdebugger="),
              QLatin1String("-dialogs="), QLatin1String("-fontengine=") };
    static const std::array<QLatin1String, 2> flags
        = { QLatin1String("-reverse"), QLatin1String("-widgetcount") };

    QStringList kept;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        const QStringView name
            = i > 0 && arg.startsWith(QLatin1String("--")) ? QStringView(arg).mid(1) : QStringView(arg);
        const auto is = [name](QLatin1String option) { return name == option; };
        const auto starts = [name](QLatin1String prefix) { return name.startsWith(prefix); };
        if (i > 0 && std::any_of(withValue.begin(), withValue.end(), is) && i + 1 < arguments.size()) {
            ++i;
            continue;
        }
        if (i > 0
            && (std::any_of(joined.begin(), joined.end(), starts)
                || std::any_of(flags.begin(), flags.end(), is)))
            continue;
        kept << arg;
    }
    return kept;
}
