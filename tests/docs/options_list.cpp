// SPDX-License-Identifier: MIT
// velmora-options --list: velmora-batch's table of options as tab-separated lines, for
// the test that holds the manual page, the guide and the programs' help to it
// (option_table.py): name, Python keyword, metavar, form, merge, window.

#include "experiment/Options.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    using namespace velmora::experiment;
    if (argc != 2 || std::strcmp(argv[1], "--list") != 0) {
        std::fputs("usage: velmora-options --list\n", stderr);
        return 2;
    }
    for (const OptionEntry& e : Options()) {
        const char* form = e.form == OptionForm::Value ? "value"
            : e.form == OptionForm::OptionalValue      ? "optional"
            : e.form == OptionForm::Flag               ? "flag"
                                                       : "alone";
        const std::string line = std::string(e.name) + '\t' + std::string(e.keyword) + '\t'
            + std::string(e.metavar) + '\t' + form + '\t' + (e.merge ? "merge" : "-") + '\t'
            + (e.window ? "window" : "-") + '\n';
        std::fputs(line.c_str(), stdout);
    }
    return 0;
}
