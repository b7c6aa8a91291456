#!/bin/bash
# SPDX-License-Identifier: MIT
# Keeps the guides true to the programs. One step per test, so a failure names its kind:
#   links     every relative link and image in README.md, CONTRIBUTING.md and docs/*.md
#             reaches a file, and its #fragment a heading of that file
#   runnable  every ```sh block after a "<!-- runnable -->" line runs (exit 0) in a
#             temporary folder, with the built velmora-batch on PATH; after a
#             "<!-- runnable, output -->" line, what it prints (standard output and
#             error) must also be the ```text block that follows it, byte for byte
#   commands  every velmora-batch and velmora command in any ```sh block uses only
#             options its --help lists (merge's for merge, tournament's for tournament
#             and its merge), and every scripts/ or
#             examples/ file a block calls exists
#   options   the long options of --help, of the manual page and of the guide's option
#             table are one set: velmora-batch (run, merge and tournament) against
#             dist/velmora-batch.1.in and docs/batch.md, velmora against
#             dist/velmora.1.in and docs/window.md
#   model     docs/model.md is what dist/man2md.awk makes of dist/model.man
# Each fault prints one line: the file (and line), the link or command, what is wrong.
#
# Usage: docs_test.sh STEP SOURCE_DIR VELMORA_BATCH VELMORA
set -u -o pipefail

step=$1
src=$(realpath "$2")
batch=$(realpath "$3")
window=$(realpath "$4")
guides=("$src/README.md" "$src/CONTRIBUTING.md" "$src"/docs/*.md)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
faults=0
fault() { echo "$*" >&2; faults=$((faults + 1)); }
rel() { echo "${1#"$src"/}"; }

# long_options: the --options on standard input, one a line, sorted and unique.
long_options() { grep -oE -- '(^|[^[:alnum:]-])--[a-z][a-z-]*' | grep -oE -- '--[a-z][a-z-]*' | sort -u; }

help_of() {
    # Qt wants a private runtime folder (mode 700) even for --help.
    [[ -d $scratch/runtime ]] || mkdir -m 700 "$scratch/runtime"
    QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$scratch/runtime" "$@" --help 2>/dev/null
}

# blocks FILE DIR: writes each ```sh block of FILE to DIR/N.sh and prints
# "N<TAB>LINE<TAB>RUNNABLE" for it: LINE its first line in FILE, RUNNABLE 1 after a
# "<!-- runnable -->" line. A mark not followed by a ```sh block prints "0<TAB>LINE<TAB>1".
blocks() {
    mkdir -p "$2"
    awk -v dir="$2" '
        inside && /^```/ { close(out); inside = 0; next }
        inside { print > out; next }
        /^```sh$/ {
            out = dir "/" ++n ".sh"; printf "" > out
            printf "%d\t%d\t%d\n", n, NR + 1, marked ? 1 : 0
            inside = 1; marked = 0; next
        }
        marked { printf "0\t%d\t1\n", marked; marked = 0 }
        /^<!-- runnable(, output)? -->$/ { marked = NR }
    ' "$1"
}

# expected FILE DIR: for each ```sh block after a "<!-- runnable, output -->" line, the
# ```text block after it as DIR/N.expected (N counts the ```sh blocks as blocks() does).
expected() {
    awk -v dir="$2" '
        text && /^```$/ { close(out); text = 0; next }
        text { print > out; next }
        inside && /^```/ { inside = 0; if (wanted) { want = n }; wanted = 0; next }
        inside { next }
        /^```sh$/ { ++n; inside = 1; wanted = marked; marked = 0; next }
        want && /^```text$/ { out = dir "/" want ".expected"; printf "" > out; text = 1; want = 0; next }
        want && !/^$/ { want = 0 }
        /^<!-- runnable, output -->$/ { marked = 1; next }
        { marked = 0 }
    ' "$1"
}

# anchors FILE: the fragment of each heading of FILE, as GitHub makes them.
anchors() {
    awk '/^```/ { code = !code } !code && /^#+ / {
        h = tolower($0); sub(/^#+ /, "", h); gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h); print h }' "$1"
}

step_links() {
    local file dir target path fragment line
    for file in "${guides[@]}"; do
        dir=$(dirname "$file")
        # Links outside code blocks and code spans; web addresses are not ours to check.
        while IFS=$'\t' read -r line target; do
            case $target in http:* | https:* | mailto:*) continue ;; esac
            path=${target%%#*}
            fragment=
            [[ $target == *#* ]] && fragment=${target#*#}
            [[ -z $path ]] && path=$(basename "$file")
            if [[ ! -e $dir/$path ]]; then
                fault "$(rel "$file"):$line: link $target: $path does not exist"
            elif [[ -n $fragment ]] && ! anchors "$dir/$path" | grep -qxF -- "$fragment"; then
                fault "$(rel "$file"):$line: link $target: $path has no heading #$fragment"
            fi
        done < <(awk '/^```/ { code = !code; next } !code {
                    line = $0; gsub(/`[^`]*`/, "", line)
                    while (match(line, /\]\([^)]*\)/)) {
                        printf "%d\t%s\n", NR, substr(line, RSTART + 2, RLENGTH - 3)
                        line = substr(line, RSTART + RLENGTH)
                    } }' "$file")
    done
}

step_runnable() {
    local file n line runnable blocks status ran=0
    for file in "${guides[@]}"; do
        blocks=$scratch/$(rel "$file")
        mkdir -p "$blocks"
        expected "$file" "$blocks"
        while IFS=$'\t' read -r n line runnable; do
            [[ $runnable == 1 ]] || continue
            if [[ $n == 0 ]]; then
                fault "$(rel "$file"):$line: a runnable mark not followed by a \`\`\`sh block"
                continue
            fi
            ran=$((ran + 1))
            mkdir -p "$blocks/run-$n"
            (cd "$blocks/run-$n" && PATH="$(dirname "$batch"):$PATH" \
                bash -e -o pipefail "$blocks/$n.sh" > output.txt 2>&1)
            status=$?
            ((status == 0)) ||
                fault "$(rel "$file"):$line: runnable block exits with $status: $(head -n 1 "$blocks/$n.sh") ...: last output: $(tail -n 1 "$blocks/run-$n/output.txt")"
            if [[ -e $blocks/$n.expected ]] && ! cmp -s "$blocks/$n.expected" "$blocks/run-$n/output.txt"; then
                fault "$(rel "$file"):$line: the block prints what the text block after it does not say: $(diff "$blocks/$n.expected" "$blocks/run-$n/output.txt" | grep -m 1 '^[<>]')"
            fi
        done < <(blocks "$file" "$blocks")
    done
    ((ran > 0)) || fault "no runnable blocks found: has the mark changed?"
}

# commands FILE: the commands of a block file, one a line: continuation lines joined,
# prompts ("$ ") dropped.
commands() {
    sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$1" | sed 's/^\$ //'
}

step_commands() {
    local run_options merge_options tournament_options window_options file blocks n line command word
    local program name option allowed path
    local -a words
    run_options=$(help_of "$batch" | long_options)
    merge_options=$(help_of "$batch" merge | long_options)
    tournament_options=$(help_of "$batch" tournament | long_options)
    window_options=$(help_of "$window" | long_options)
    [[ -n $run_options && -n $merge_options && -n $window_options ]] ||
        { fault "velmora-batch --help, velmora-batch merge --help or velmora --help listed no options"; return; }
    for file in "${guides[@]}"; do
        blocks=$scratch/$(rel "$file")
        while IFS=$'\t' read -r n line _; do
            [[ $n != 0 ]] || continue
            while IFS= read -r command; do
                read -ra words <<<"$command"
                program=
                for word in "${words[@]}"; do
                    word=${word#[\'\"]}
                    case $word in
                        \#*) break ;; # a comment, or a line of #SBATCH requests
                        '|' | '||' | '&&' | ';') program= ;;
                        velmora-batch | */velmora-batch) program=run name="velmora-batch" ;;
                        velmora | */velmora) program=window name=velmora ;;
                        merge) [[ $program == run ]] && program=merge name="velmora-batch merge" ;;
                        tournament) [[ $program == run ]] && program=tournament name="velmora-batch tournament" ;;
                        --[a-z]*)
                            option=${word%%=*}
                            case $program in
                                run) allowed=$run_options ;;
                                merge) allowed=$merge_options ;;
                                tournament) allowed=$tournament_options ;;
                                window) allowed=$window_options ;;
                                *) continue ;;
                            esac
                            grep -qxF -- "$option" <<<"$allowed" ||
                                fault "$(rel "$file"):$line: $option is not an option of $name (its --help): ${command:0:100}"
                            ;;
                        scripts/* | */scripts/* | examples/* | */examples/*)
                            path=$(sed -E 's#^(.*/)?((scripts|examples)/)#\2#' <<<"$word")
                            [[ -e $src/$path ]] ||
                                fault "$(rel "$file"):$line: $word: the project has no $path" ;;
                    esac
                done
            done < <(commands "$blocks/$n.sh")
        done < <(blocks "$file" "$blocks")
    done
}

# same_set WHAT NAME_A SET_A NAME_B SET_B: each option of one set is in the other.
same_set() {
    local what=$1 a=$2 b=$4 option
    for option in $(comm -23 <(echo "$3") <(echo "$5")); do
        fault "$b lacks $option, which $a has ($what)"
    done
    for option in $(comm -13 <(echo "$3") <(echo "$5")); do
        fault "$a lacks $option, which $b has ($what)"
    done
}

# man_options PAGE: the options of the paragraphs (.TP) of a manual page source.
man_options() {
    awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$1" | sed 's/\\-/-/g' | long_options
}

# table_options GUIDE: the options in the first column of the guide's tables.
table_options() {
    grep -E '^\| `--' "$1" | cut -d '|' -f 2 | long_options
}

step_options() {
    local help
    help=$( (help_of "$batch"; help_of "$batch" merge; help_of "$batch" tournament) | long_options)
    [[ -n $help ]] || fault "velmora-batch --help lists no options"
    same_set velmora-batch "velmora-batch --help" "$help" \
        dist/velmora-batch.1.in "$(man_options "$src/dist/velmora-batch.1.in")"
    same_set velmora-batch "velmora-batch --help" "$help" \
        docs/batch.md "$(table_options "$src/docs/batch.md")"
    help=$(help_of "$window" | long_options)
    [[ -n $help ]] || fault "velmora --help lists no options"
    same_set velmora "velmora --help" "$help" dist/velmora.1.in "$(man_options "$src/dist/velmora.1.in")"
    same_set velmora "velmora --help" "$help" docs/window.md "$(table_options "$src/docs/window.md")"
}

step_model() {
    awk -f "$src/dist/man2md.awk" "$src/dist/model.man" > "$scratch/model.md" ||
        { fault "dist/man2md.awk failed on dist/model.man"; return; }
    if ! diff -u "$src/docs/model.md" "$scratch/model.md" > "$scratch/model.diff"; then
        head -n 20 "$scratch/model.diff" >&2
        fault "docs/model.md is not what dist/man2md.awk makes of dist/model.man; run: awk -f dist/man2md.awk dist/model.man > docs/model.md"
    fi
}

case $step in
    links | runnable | commands | options | model) "step_$step" ;;
    *) echo "docs_test.sh: unknown step '$step'" >&2; exit 2 ;;
esac
((faults == 0)) || { echo "docs $step: $faults fault(s)" >&2; exit 1; }
echo "docs $step: passed"
