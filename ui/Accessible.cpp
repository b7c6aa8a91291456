// SPDX-License-Identifier: MIT
#include "ui/Accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QChart>
#include <QChartView>
#include <QEvent>
#include <QLabel>

namespace {

const char* const FigureName = "velmoraFigureName";

QAccessibleInterface* ChartFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String("QChartView") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Chart);
    return nullptr;
}

// Draws the chart's border in the highlight colour while its view has the focus.
class ChartFocusFrame : public QObject
{
public:
    explicit ChartFocusFrame(QChartView* view)
        : QObject(view)
        , m_view(view)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_view && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
            QChart* chart = m_view->chart();
            if (event->type() == QEvent::FocusIn) {
                m_pen = chart->backgroundPen();
                chart->setBackgroundPen(QPen(m_view->palette().color(QPalette::Highlight), 3));
            } else {
                chart->setBackgroundPen(m_pen);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QChartView* m_view;
    QPen m_pen;
};

} // namespace

void MakeFigure(QLabel* label, const QString& name)
{
    label->setProperty(FigureName, name);
    label->setAccessibleName(name);
}

void SetFigure(QLabel* label, const QString& text)
{
    label->setText(text);
    const QString name = label->property(FigureName).toString();
    // One line for a reader: the line breaks of a wrapped text are the layout's.
    const QString said = QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (text.isEmpty())
        label->setAccessibleName(name);
    else if (name.isEmpty() || said.startsWith(name))
        label->setAccessibleName(said);
    else
        label->setAccessibleName(name + QStringLiteral(": ") + said);
}

void ShowFocusFrame(QWidget* view)
{
    if (auto* chart = qobject_cast<QChartView*>(view)) {
        // A chart covers its view's frame: the chart's own border shows the focus.
        view->installEventFilter(new ChartFocusFrame(chart));
        return;
    }
    // Only the focused state has a rule: otherwise the view looks as the style draws it.
    view->setStyleSheet(QStringLiteral(":focus { border: 2px solid palette(highlight); }"));
}

void InstallChartAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(ChartFactory);
        return true;
    }();
    (void)installed;
}
