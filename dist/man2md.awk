# Makes docs/model.md from dist/model.man, the one text of the model that both manual
# pages include:   awk -f dist/man2md.awk dist/model.man > docs/model.md
# The test docs_model fails when docs/model.md is not what this makes.
#
# It knows the few requests model.man uses and no more: comments, .SH, .PP, .TP, .IP,
# .EX/.EE, the font requests .B .I .BI .BR .IB .IR .RB .RI and the escapes \- \(mu \fR
# \fB \fI \fP. Any other request stops it with an error, so a new one in model.man is
# noticed here rather than dropped from the guide.
# Lines map to lines: markdown joins a paragraph's lines with spaces, as man does.

BEGIN {
    blank = 1       # the last line written was empty (or nothing was written yet)
    list = ""       # "", "tp" (a .TP list) or "ip" (a numbered .IP list)
    item = ""       # what goes before the next line written: a list item's start
    tag = 0         # the next line is a .TP item's tag
    verbatim = 0    # inside .EX ... .EE
    print "<!-- Made from dist/model.man by dist/man2md.awk: edit that file, then run"
    print "     awk -f dist/man2md.awk dist/model.man > docs/model.md -->"
}

function fail(why) {
    printf "man2md.awk: %s:%d: %s\n", FILENAME, FNR, why > "/dev/stderr"
    failed = 1
    exit 1
}

function unescape(s) {
    gsub(/\\-/, "-", s)
    gsub(/\\\(mu/, "x", s)
    if (s ~ /\\/)
        fail("an escape this script does not know: " s)
    return s
}

# emph(TEXT, FONT): TEXT in FONT ("B", "I" or "R"). Spaces and punctuation alone stay
# plain, and spaces at the ends go outside the markers, which markdown requires.
function emph(s, font,    lead, trail, mark) {
    if (font == "R" || s !~ /[A-Za-z0-9]/)
        return s
    mark = font == "B" ? "**" : "*"
    match(s, /^ */); lead = substr(s, 1, RLENGTH); s = substr(s, RLENGTH + 1)
    match(s, / *$/); trail = substr(s, RSTART); s = substr(s, 1, RSTART - 1)
    return lead mark s mark trail
}

# args(LINE, A): splits a request's arguments as man does (spaces, or "quoted
# strings"); returns their count.
function args(line, a,    n, word) {
    n = 0
    sub(/^\.[A-Z]+ */, "", line)
    while (line != "") {
        if (substr(line, 1, 1) == "\"") {
            match(line, /^"[^"]*"/)
            if (RSTART == 0)
                fail("an unclosed quote")
            word = substr(line, 2, RLENGTH - 2)
        } else {
            match(line, /^[^ ]+/)
            word = substr(line, 1, RLENGTH)
        }
        a[++n] = word
        line = substr(line, RLENGTH + 1)
        sub(/^ +/, "", line)
    }
    return n
}

# fonts(LINE): a font request; .BI alternates bold and italic, and so on.
function fonts(line,    req, n, a, i, j, out, f, parts, k, font, rest) {
    req = substr(line, 2, 2); sub(/ .*/, "", req)
    n = args(line, a)
    # A one-font request sets all its arguments, with the spaces between, in that font.
    if (length(req) == 1 && n > 1) {
        for (i = 2; i <= n; ++i)
            a[1] = a[1] " " a[i]
        n = 1
    }
    out = ""
    for (i = 1; i <= n; ++i) {
        f = length(req) == 1 ? req : substr(req, 2 - i % 2, 1)
        # \fR, \fB, \fI and \fP inside an argument switch the font for the rest of it.
        k = split(a[i], parts, /\\f/)
        out = out emph(unescape(parts[1]), f)
        for (j = 2; j <= k; ++j) {
            font = substr(parts[j], 1, 1); rest = substr(parts[j], 2)
            out = out emph(unescape(rest), font == "P" ? f : font)
        }
    }
    return out
}

function emit(s) {
    if (verbatim) { print s; blank = 0; return }
    if (tag) {
        item = "- " s ":"
        tag = 0
        return
    }
    if (item != "") {
        print item (list == "tp" ? "" : " " s)
        if (list == "tp")
            print "  " s
        item = ""
    } else if (list == "tp") {
        print "  " s
    } else if (list == "ip") {
        print "   " s
    } else {
        print s
    }
    blank = 0
}

function paragraph() {
    if (!blank) print ""
    blank = 1
}

/^\.\\"/ { next }

verbatim && /^\.EE$/ { print "```"; verbatim = 0; blank = 0; next }
verbatim { emit($0); next }

/^\.SH / {
    paragraph()
    title = unescape(substr($0, 5))
    print "# " substr(title, 1, 1) tolower(substr(title, 2))
    blank = 0
    paragraph()
    next
}
/^\.PP$/ { list = ""; paragraph(); next }
/^\.TP$/ {
    if (list != "tp") paragraph()
    list = "tp"; tag = 1
    next
}
/^\.IP / {
    if (list != "ip") paragraph()
    list = "ip"
    split($0, w, " ")
    item = w[2]
    next
}
/^\.EX$/ { list = ""; paragraph(); print "```"; verbatim = 1; next }
/^\.(B|I|BI|BR|IB|IR|RB|RI)( |$)/ { emit(fonts($0)); next }
/^\./ { fail("a request this script does not know: " $0) }
{ emit(unescape($0)) }

END {
    if (failed) exit 1
    if (verbatim) fail(".EX without .EE")
}
