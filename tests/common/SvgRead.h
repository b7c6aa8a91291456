// SPDX-License-Identifier: MIT
#pragma once
// Readers of the SVG charts velmora-batch draws: polygon points, and the cells of the
// triangle maps with their places and tooltips.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

namespace velmora::testing {

struct Point
{
    double x;
    double y;
};

// A pair without a comma gets y = 0: "1,2 3" gives (1,2) and (3,0).
inline QList<Point> PolygonPoints(const QString& points)
{
    QList<Point> list;
    for (const QString& pair : points.split(' ', Qt::SkipEmptyParts)) {
        const QStringList xy = pair.split(',');
        list.append({ xy.value(0).toDouble(), xy.value(1).toDouble() });
    }
    return list;
}

// The cells of a triangle chart: per face, each cell's condition, place and tooltip.
struct TriangleCell
{
    int condition = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    QString tip;
};
struct TriangleFace
{
    QString facet;
    QString name; // "C,D,TT"
    // Taken from the attribute as written; it is not checked here against the cells found.
    int declared = 0; // data-cells
    QList<TriangleCell> cells;
    int pathCells = 0; // cells drawn as subpaths (compact charts)
};

// `error` is written only when parsing fails, so the caller should pass it in empty; the faces
// read up to that point are still returned.
inline QList<TriangleFace> ReadTriangles(const QByteArray& svg, QString& error)
{
    QList<TriangleFace> faces;
    QXmlStreamReader xml(svg);
    QString facet;
    bool inCell = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto a = xml.attributes();
            if (xml.name() == u"g" && a.value("class") == u"facet")
                facet = a.value("data-facet").toString();
            if (xml.name() == u"g" && a.value("class") == u"face")
                faces.append(
                    { facet, a.value("data-face").toString(), a.value("data-cells").toInt(), {}, 0 });
            if (xml.name() == u"rect" && a.value("class") == u"cell" && !faces.isEmpty()) {
                faces.last().cells.append({ a.value("data-condition").toInt(), a.value("x").toInt(),
                    a.value("y").toInt(), a.value("width").toInt(), a.value("height").toInt(), QString() });
                inCell = true;
            }
            // Each closed subpath counts as one cell, so "M0 0h2v2zM4 0h2v2z" adds 2; only a
            // lowercase z counts.
            if (xml.name() == u"path" && a.value("class") == u"cells" && !faces.isEmpty())
                faces.last().pathCells += static_cast<int>(a.value("d").count(u'z'));
            // Titles outside a cell's rect are skipped, so they can't overwrite the last cell's
            // tooltip.
            if (xml.name() == u"title" && inCell)
                faces.last().cells.last().tip = xml.readElementText();
        }
        if (xml.isEndElement() && xml.name() == u"rect")
            inCell = false;
    }
    if (xml.hasError())
        error = xml.errorString();
    return faces;
}

} // namespace velmora::testing
