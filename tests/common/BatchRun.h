// SPDX-License-Identifier: MIT
#pragma once
// velmora-batch run in-process, and readers of what it writes, for the tests of the
// program and of its results.

#include "batch/BatchMain.h"
#include "experiment/CsvFormat.h"
#include "tests/common/CsvColumns.h"

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

using namespace velmora::batch;
using namespace velmora::experiment;

struct Outcome
{
    int code = 0;
    std::string out;
    std::string err;
};

// Table arguments are separated by '|'; @DIR@ stands for the test's scratch folder.
inline QStringList Args(const QString& line, const QString& dir = QString())
{
    QString text = line;
    text.replace("@DIR@", dir);
    return text.isEmpty() ? QStringList() : text.split('|');
}

// `setUp` changes the environment the run gets (a signal, hooks on its temporary files).
inline Outcome RunBatchIn(const QStringList& args, const std::function<void(Environment&)>& setUp)
{
    std::vector<std::string> argv;
    for (const QString& a : args)
        argv.push_back(a.toStdString());
    std::ostringstream out;
    std::ostringstream err;
    Environment env;
    env.cores = 2;
    setUp(env);
    Outcome o;
    o.code = BatchMain(argv, out, err, env);
    o.out = out.str();
    o.err = err.str();
    return o;
}

inline Outcome RunBatch(const QStringList& args, long long writeLimit = -1)
{
    return RunBatchIn(args, [writeLimit](Environment& env) { env.writeLimit = writeLimit; });
}

inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// The rows of a part with each unit's digest made anew, as a writer of other rows would
// make it: a part edited this way passes the digest check, so the checks behind it show.
inline QByteArray Redigested(const QByteArray& text)
{
    QByteArray out;
    RowDigest digest;
    qsizetype start = text.indexOf('\n') + 1;
    out = text.left(start);
    while (start < text.size()) {
        const qsizetype end = text.indexOf('\n', start);
        QByteArray line = text.mid(start, end - start);
        start = end + 1;
        // The digest field stands before the six start_ fields.
        qsizetype after = line.size();
        for (int i = 0; i < StrategyCount; ++i)
            after = line.lastIndexOf(',', after - 1);
        const qsizetype before = line.lastIndexOf(',', after - 1);
        if (after == before + 1) {
            digest.add((line + '\n').toStdString());
        } else {
            line = line.left(before + 1) + line.mid(after);
            digest.add((line + '\n').toStdString());
            const std::array<char, 16> text16 = RowDigest::Text(digest.value());
            line.insert(before + 1, QByteArray(text16.data(), 16));
            digest = RowDigest();
        }
        out += line + '\n';
    }
    return out;
}

// CSV lines split into fields, header first; empty fields are kept, and a quoted
// field (the population) keeps its commas.
inline QList<QStringList> ParseCsv(const QByteArray& text)
{
    QList<QStringList> rows;
    for (const QString& line : QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts)) {
        QStringList fields;
        QString field;
        bool quoted = false;
        for (QChar c : line) {
            if (c == '"')
                quoted = !quoted;
            else if (c == ',' && !quoted)
                fields.append(std::exchange(field, QString()));
            else
                field += c;
        }
        fields.append(field);
        rows.append(fields);
    }
    return rows;
}

} // namespace velmora::testing
