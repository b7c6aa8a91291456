#include "ui/TForm1.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The name the window system groups the window under, and the error box's caption.
    // Not a display name: Qt would append that to the window's caption.
    QApplication::setApplicationName(QStringLiteral("Velmora 2005"));
    try {
        TForm1 form;
        form.show();
        QApplication::exec();
    } catch (const std::exception& error) {
        QMessageBox::critical(nullptr, QStringLiteral("Velmora 2005"), QString::fromLocal8Bit(error.what()));
    }
    return 0;
}
