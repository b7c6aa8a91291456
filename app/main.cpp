#include "ui/StartOptions.h"
#include "ui/TForm1.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char* argv[])
{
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
    if (const auto error = ParseStartOptions(QApplication::arguments(), options)) {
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
