#include "batch/Outputs.h"

#include "report/AtlasPage.h"
#include "report/Chart.h"
#include "report/Summary.h"

#include <filesystem>

#include <sys/stat.h>

namespace velmora::batch {

using namespace velmora::report;

std::optional<std::string> ResolveLinks(std::vector<std::pair<const char*, std::string*>> outputs)
{
    namespace fs = std::filesystem;
    for (auto& [option, path] : outputs) {
        if (path->empty() || *path == "-")
            continue;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(*path, ec)))
            continue;
        const fs::file_status target = fs::status(*path, ec);
        if (ec || !fs::exists(target))
            return std::string(option) + ": " + Quoted(*path)
                + " is a symbolic link to a file that is not there; allowed: a link to an existing file, or "
                  "a path";
        if (!fs::is_regular_file(target))
            continue; // a pipe's /dev/fd/N, a device: written through the link as a stream
        *path = fs::canonical(*path, ec).string();
    }
    return std::nullopt;
}

FileIdentity IdentityOf(const std::string& path)
{
    FileIdentity id;
    struct stat st = {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        return id;
    }
    std::error_code ec;
    id.path = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
    if (ec)
        id.path = path;
    return id;
}

std::optional<std::string> SameFiles(
    const std::vector<std::pair<std::string, std::string>>& outputs, const std::vector<std::string>& inputs)
{
    std::vector<FileIdentity> ids;
    for (const auto& [option, path] : outputs)
        ids.push_back(path.empty() || path == "-" ? FileIdentity { false, 0, 0, {} } : IdentityOf(path));
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].second.empty() || outputs[i].second == "-")
            continue;
        for (std::size_t j = 0; j < i; ++j) {
            if (!outputs[j].second.empty() && outputs[j].second != "-" && ids[i] == ids[j])
                return outputs[i].first + ": " + Quoted(outputs[i].second) + " is the same file as "
                    + outputs[j].first + " " + Quoted(outputs[j].second) + "; allowed: a different file";
        }
        for (const std::string& input : inputs) {
            if (IdentityOf(input) == ids[i])
                return outputs[i].first + ": " + Quoted(outputs[i].second) + " is the same file as the part "
                    + Quoted(input) + "; allowed: a different file";
        }
    }
    return std::nullopt;
}

int Outputs::finish(const Experiment& e, const std::vector<Aggregate>& aggregates, const std::string& summaryPath,
    std::ostream& out, std::ostream& err, const std::function<int()>& rowsWritten)
{
    std::string opening;
    if (!svg.reopen(opening) || !summary.reopen(opening) || !html.reopen(opening)) {
        err << Program << opening << "\n";
        return 1;
    }
    if (svg.isOpen())
        svg.write(SvgChart(e, aggregates));
    if (summary.isOpen())
        WriteSummaryCsv(e, aggregates, [&](std::string_view piece) { summary.write(piece); });
    if (html.isOpen())
        html.write(AtlasPage(e, aggregates));
    if (rowsWritten) {
        if (const int status = rowsWritten(); status != 0)
            return status;
    }
    std::string message;
    // The rows last: were the process to end while the others are renamed, their
    // partial file would still be complete, for --resume to finish.
    for (OutputFile* f : { &svg, &summary, &html, &csv }) {
        if (!f->commit(message)) {
            if (f->readerGone())
                return ReaderGoneStatus;
            err << Program << message << "\n";
            return 1;
        }
    }
    std::ostream& table = csv.toStandardOutput() ? err : out;
    table << SummaryText(e, aggregates, summaryPath) << std::flush;
    if (!table) {
        err << Program << "writing the summary to standard output failed\n";
        return 1;
    }
    return 0;
}

} // namespace velmora::batch
