// SPDX-License-Identifier: MIT
#include "app/WindowSystem.h"
#include "ui/StartOptions.h"
#include "ui/TForm1.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QMessageBox>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

// Answers --help, --version and a wrong option; nullopt when the arguments ask for
// the window.
std::optional<int> AnswerWithoutWindow(const StartOptions& options, const std::optional<QString>& error)
{
    if (error) {
        std::fprintf(stderr, "velmora: %s\n", qPrintable(*error));
        return 2;
    }
    if (options.help) {
        std::fputs(qPrintable(options.helpText), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("velmora %s\n", VELMORA_VERSION);
        return 0;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[])
{
    if (const std::optional<std::string> missing = WindowSystemMissing(argc, argv)) {
        // On a server, over ssh, with a display that has gone, in a package check: the
        // options are still answered, Qt's own ones left to Qt as QApplication would.
        QCoreApplication core(argc, argv);
        StartOptions options;
        const auto error = ParseStartOptions(WithoutQtOptions(QCoreApplication::arguments()), options);
        if (const auto status = AnswerWithoutWindow(options, error))
            return *status;
        std::fprintf(stderr, "velmora: %s\n", missing->c_str());
        return 1;
    }
    QApplication app(argc, argv);
    // The name the window system groups the window under, and the error box's caption.
    // Not a display name: Qt would append that to the window's caption.
    QApplication::setApplicationName(QStringLiteral("Velmora 2005"));
    QApplication::setApplicationVersion(QStringLiteral(VELMORA_VERSION));
    // The installed theme icon, for the title bar and the task switchers; where the
    // theme lacks it the window keeps the platform's default, as before.
    const QIcon icon = QIcon::fromTheme(QStringLiteral(VELMORA_APP_ID));
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);

    // QApplication has taken out Qt's own options (-platform, -display, ...) already.
    StartOptions options;
    const auto error = ParseStartOptions(QApplication::arguments(), options);
    if (const auto status = AnswerWithoutWindow(options, error))
        return *status;
    try {
        auto form = options.seed ? std::make_unique<TForm1>(*options.seed) : std::make_unique<TForm1>();
        form->show();
        ApplyStartOptions(*form, options);
        QApplication::exec();
    } catch (const std::exception& error) {
        QMessageBox::critical(nullptr, QStringLiteral("Velmora 2005"), QString::fromLocal8Bit(error.what()));
    }
    return 0;
}
