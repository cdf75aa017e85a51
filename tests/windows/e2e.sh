#!/usr/bin/env bash
# End-to-end test of the 32-bit Windows trawler.exe under Wine.
#
#   tests/windows/e2e.sh path/to/trawler.exe path/to/trawler.manifest [CODE_PAGE]
#
# Expects a ready Wine (WINEPREFIX etc. set by scripts/build-windows) and
# python3-pefile for reading the exe's resources back. Prints one line per
# check and closes with "N passed, N failed"; exits non-zero on a failure.
# CODE_PAGE is the prefix's ANSI code page: 1252 (the default) runs every
# check; any other runs only the checks whose outcome depends on it.
set -uo pipefail

EXE=$(realpath "$1")
MANIFEST=$(realpath "$2")
CODE_PAGE=${3:-1252}
PY=/usr/bin/python3           # Debian's, which has python3-pefile
WORK="$(dirname "$EXE")/e2e-$CODE_PAGE"

passed=0 failed=0
check() {  # check NAME COMMAND...: runs COMMAND, records its outcome
    local name=$1; shift
    local output ok=1
    output=$("$@" 2>&1) || ok=0
    if ((ok)); then
        passed=$((passed + 1)); echo "ok - $name"
    else
        failed=$((failed + 1)); echo "not ok - $name"
    fi
    if [[ -n $output ]] && ((!ok)) || [[ -n ${VERBOSE:-} ]]; then
        sed 's/^/    /' <<<"$output"
    fi
    return 0
}
winpath() { winepath -w "$1" 2>/dev/null; }
# How a results line names a file: its absolute Windows path, with a drive
# letter and backslashes throughout (Z:\work\dir\file.txt), as winepath gives
# it; below $WORK spelled out here, since winepath trims a name's trailing dots
# and spaces and cuts a path at 260 characters.
listed() {
    local path=$1
    if [[ $path == "$WORK"/* ]]; then
        path=${path#"$WORK"}
        printf '%s%s\n' "$WORK_WINDOWS" "${path//\//\\}"
    else
        winpath "$path"
    fi
}
tw() { wine "$EXE" "$@" </dev/null; }

# ------------------------------------------------------------- the tree
rm -rf "$WORK"
mkdir -p "$WORK"
WORK_WINDOWS=$(winpath "$WORK")
mkdir -p "$WORK/tree/sub/deeper" "$WORK/tree/dir with space"
T="$WORK/tree"
printf 'hello needle world\n'         >"$T/a.txt"
printf '\x00\x01needle\xff\x00'        >"$T/sub/b.bin"
printf 'no match here\n'               >"$T/sub/deeper/c.txt"
printf 'needle'                        >"$T/sub/deeper/d.txt"
printf 'needl'                         >"$T/e.txt"
printf 'x needle'                      >"$T/dir with space/f.txt"
printf 'first\r\nline one\r\nline two' >"$T/g.txt"  # CR LF inside: -i pattern
printf 'line one\nline two'            >"$T/h.txt"  # LF only: not the pattern
: >"$T/empty.txt"
printf 'line one\r\nline two' >"$WORK/pattern.bin"  # binary read, kept intact

# results_ok FILE UNIX_PATH...: FILE lists exactly the given paths as listed()
# (any order), each line ends in CR LF, the last is "Found: N".
results_ok() {
    local file=$1; shift
    local expected=() p
    for p in "$@"; do expected+=("$(listed "$p")"); done
    "$PY" - "$file" "${expected[@]}" <<'EOF'
import re, sys
path, expected = sys.argv[1], sys.argv[2:]
data = open(path, "rb").read()
problems = []
body = data[:-2] if data.endswith(b"\r\n") else data
lines = body.split(b"\r\n")
if b"\n" in body.replace(b"\r\n", b"") or b"\r" in body.replace(b"\r\n", b""):
    problems.append("a line ends in something other than CR LF")
if lines[-1] != b"Found: %d" % len(expected):
    problems.append("last line %r, expected 'Found: %d'" % (lines[-1], len(expected)))
got = sorted(l.decode("latin-1") for l in lines[:-1])
for l in got:
    if not re.match(r"^[A-Za-z]:\\[^/]*$", l):
        problems.append("not an absolute Windows path: %r" % l)
if got != sorted(expected):
    problems.append("paths differ:\n  got      %s\n  expected %s" % (got, sorted(expected)))
if problems:
    print("results file %r:" % data)
    print("\n".join(problems))
    sys.exit(1)
EOF
}

if [[ $CODE_PAGE == 1252 ]]; then
# (a) no arguments: the usage line on stdout, exit status 1; standard output is
# a text-mode stream, so its line end is CR LF as for any console program here
usage_ok() {
    local out status
    out=$(tw; echo "rc=$?")   # keeps the trailing newline of the output
    status=${out##*rc=}; out=${out%rc=*}
    local want=$'Usage: tw.exe -p <path> -m <mask> -i <input file> -s <input string> -o <output file>\r\n'
    [[ $out == "$want" && $status == 1 ]] && return 0
    printf 'status %s, stdout: ' "$status"; printf '%s' "$out" | od -c | head -n 8
    return 1
}
check "no arguments: usage on stdout, exit status 1" usage_ok

# (b) -is: literal pattern from the command line
search_string() {
    tw -p "$(winpath "$T")" -is needle -o "$(winpath "$WORK")\\found-s.txt" || return
    results_ok "$WORK/found-s.txt" \
        "$T/a.txt" "$T/sub/b.bin" "$T/sub/deeper/d.txt" "$T/dir with space/f.txt"
}
check "-p -is -o: CR LF results, absolute paths, Found: N" search_string

# -o -: standard output holds the bytes of the results file, CR LF included
stdout_results() {
    tw -p "$(winpath "$T")" -is needle -o - >"$WORK/stdout.txt" || return
    cmp "$WORK/stdout.txt" "$WORK/found-s.txt"
}
check "-o -: standard output equals the results file" stdout_results

# -o - into a pipe whose reader leaves after a little (a pager quit): the run
# stops quietly with the status a broken pipe gives on Linux, 141. The results
# (some 1 MB of paths) are far more than any pipe holds, so trawler is still
# writing when the reader goes.
reader_leaves() {
    local many="$WORK/many" name
    name=$(printf 'n%.0s' {1..180})
    rm -rf "$many"
    mkdir -p "$many"
    "$PY" -c '
import os, sys
for i in range(5000):
    with open(os.path.join(sys.argv[1], "%s%05d" % (sys.argv[2], i)), "w") as f:
        f.write("needle")
' "$many" "$name"
    wine "$(dirname "$EXE")/pipe_reader_probe.exe" "$@" "$(winpath "$EXE")" \
        -p "$(winpath "$many")" -is needle -o - </dev/null
}
check "-o - into a pipe whose reader leaves: status 141, nothing said" reader_leaves
# Started with no input handle at all (by a service, from a window): it runs.
check "no input handle, reader leaves: status 141, nothing said" reader_leaves --no-input

# --null: each path ends in a NUL byte, no count line
null_results() {
    tw -p "$(winpath "$T")" -is needle -o - --null >"$WORK/null.bin" || return
    "$PY" - "$WORK/null.bin" "$WORK/found-s.txt" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
lines = open(sys.argv[2], "rb").read().split(b"\r\n")[:-2]  # the paths, without the count
if data != b"".join(l + b"\0" for l in lines):
    print("got %r, expected the paths of %r each ended by NUL" % (data, lines))
    sys.exit(1)
EOF
}
check "--null: NUL-ended paths, no count line" null_results

# -q: no results file; 0 found, 1 not found, 2 for a missing root
quiet_statuses() {
    local found none missing
    tw -p "$(winpath "$T")" -is needle -q -o "$(winpath "$WORK")\\quiet.txt"; found=$?
    tw -p "$(winpath "$T")" -is absent -q; none=$?
    tw -p "$(winpath "$WORK")\\missing" -is needle -q 2>/dev/null; missing=$?
    [[ $found == 0 && $none == 1 && $missing == 2 && ! -e $WORK/quiet.txt ]] && return 0
    echo "statuses $found $none $missing"; ls "$WORK"
    return 1
}
check "-q: statuses 0, 1 and 2, no results file" quiet_statuses

# A root that cannot be searched: status 2, the reason, and still Found: 0
missing_root() {
    local out status
    out=$(tw -p "$(winpath "$WORK")\\missing" -is x -o "$(winpath "$WORK")\\none.txt" 2>&1)
    status=$?
    [[ $status == 2 && $out == "trawler: "?* && $(<"$WORK/none.txt") == $'Found: 0\r' ]] && return 0
    printf 'status %s, stderr %q, results %q\n' "$status" "$out" "$(<"$WORK/none.txt")"
    return 1
}
check "missing root: status 2, Found: 0" missing_root

# (c) -i: pattern bytes from a file (CR LF inside must survive)
search_file_pattern() {
    tw -p "$(winpath "$T")" -i "$(winpath "$WORK/pattern.bin")" \
        -o "$(winpath "$WORK")\\found-i.txt" || return
    results_ok "$WORK/found-i.txt" "$T/g.txt"
}
check "-p -i -o: pattern read from a file" search_file_pattern

# Name globs compare names as the file system does: case-insensitively
mkdir -p "$WORK/case/Node_Modules"
printf 'needle' >"$WORK/case/README.TXT"
printf 'needle' >"$WORK/case/notes.md"
printf 'needle' >"$WORK/case/Node_Modules/x.md"
include_any_case() {
    tw -p "$(winpath "$WORK/case")" -is needle --include='*.txt' \
        -o "$(winpath "$WORK")\\case-include.txt" || return
    results_ok "$WORK/case-include.txt" "$WORK/case/README.TXT"
}
check "--include=*.txt finds README.TXT" include_any_case
exclude_dir_any_case() {
    tw -p "$(winpath "$WORK/case")" -is needle --exclude-dir=node_modules \
        -o "$(winpath "$WORK")\\case-exclude.txt" || return
    results_ok "$WORK/case-exclude.txt" "$WORK/case/README.TXT" "$WORK/case/notes.md"
}
check "--exclude-dir=node_modules skips Node_Modules" exclude_dir_any_case

# A pattern file that cannot be opened ends the run (status 2) with the
# system's reason on standard error, before the results file is touched.
missing_pattern_file() {
    local missing out status
    missing="$(winpath "$WORK")\\missing.bin"
    printf 'keep' >"$WORK/kept.txt"
    out=$(tw -p "$(winpath "$T")" -i "$missing" -o "$(winpath "$WORK")\\kept.txt" 2>&1 >/dev/null)
    status=$?
    [[ $status == 2 && $out == "trawler: $missing: "?* && $(<"$WORK/kept.txt") == keep ]] && return 0
    printf 'status %s, stderr %q, results file %q\n' "$status" "$out" "$(<"$WORK/kept.txt")"
    return 1
}
check "-i of a missing file: status 2, reason on stderr" missing_pattern_file

# Refusals: a command line that cannot be run as given ends with status 2 and
# one line, before any file is created, truncated or replaced. Each row runs in
# $WORK/refuse and compares the status, standard error and every file's bytes.
R="$WORK/refuse"
mkdir -p "$R/t" "$R/dir"
printf 'needle' >"$R/t/a"
printf 'needle\n' >"$R/pats"
printf 'absent\r\nneedle\r\n' >"$R/crlf-pats"
: >"$R/empty"
printf 'previous\r\n' >"$R/out.txt"
printf '# A precious file\r\n' >"$R/README.md"
ln "$R/pats" "$R/pats-link"
# refused NAME STATUS MESSAGE ARGS...: MESSAGE is the whole of standard error
# (empty: none); no file below $R changes, and none appears.
refused() {
    local name=$1 status=$2 message=$3; shift 3
    check "$name" refusal_ok "$status" "$message" "$@"
}
refusal_ok() {
    local want_status=$1 want=$2; shift 2
    local before after err status
    before=$(cd "$R" && find . -type f -print0 | sort -z | xargs -0 md5sum)
    err=$(cd "$R" && tw -p t "$@" 2>&1 >/dev/null | tr -d '\r'; exit "${PIPESTATUS[0]}")
    status=$?
    after=$(cd "$R" && find . -type f -print0 | sort -z | xargs -0 md5sum)
    [[ $status == "$want_status" && $err == "$want" && $before == "$after" ]] && return 0
    printf 'status %s (want %s)\nstderr %q\n  want %q\n' "$status" "$want_status" "$err" "$want"
    diff <(echo "$before") <(echo "$after")
    return 1
}
refused "refused: --index of a README" 2 \
    "trawler: README.md: exists and is not a trawler index, so it is left as it is" \
    -is needle --index README.md
refused "refused: --index of a directory" 2 "trawler: dir: a directory, not a trawler index" \
    -is needle --index=dir
refused "refused: -o and --index one file" 2 \
    "trawler: --index=out.txt: the same file as -o out.txt" -is needle -o out.txt --index=out.txt
refused "refused: -f and --index one file, spelt .\\" 2 \
    "trawler: -f pats: the same file as --index=.\\pats" -f pats '--index=.\pats'
refused "refused: -f and -o one file" 2 "trawler: -f pats: the same file as -o ./pats" \
    -f pats -o ./pats
refused "refused: two -f, one a hard link of the other" 2 \
    "trawler: -f pats-link: the same file as -f pats" -f pats -f pats-link
refused "refused: -o and --index one new file" 2 \
    "trawler: --index=./new.txt: the same file as -o new.txt" -is needle -o new.txt --index ./new.txt
refused "refused: a mistyped long option" 2 \
    "trawler: --exlude-dir=x: unknown option (--help lists them)" -is needle --exlude-dir=x
refused "refused: --help=x" 2 "trawler: --help: takes no value" --help=x
refused "refused: -q and a malformed number: 2" 2 \
    "trawler: --max-depth: 'abc' is not a number of levels (0 to 4294967295)" -q --max-depth=abc
refused "refused: an empty --hex" 2 "trawler: --hex=: no hex digits (the empty pattern is -is '')" \
    --hex=
refused "refused: a glob holding /" 2 \
    "trawler: --exclude-dir=build_dir/: a glob matches a name, never a path: it holds '/'" \
    --exclude-dir build_dir/
refused "refused: a glob's [ left open" 2 \
    "trawler: --include=*.[ch: unbalanced '[' (a literal one is \"\\[\")" '--include=*.[ch'
refused "-q -f of an empty list: status 1" 1 "" -q -f empty
refused "-f of an empty list to standard output: status 0" 0 "" -f empty -o -
# Results named for a device would be lost in it, and a name ending in a dot
# or a space becomes a file Windows' tools cannot open: both are refused before
# anything is searched. NUL alone, in any folder, discards the results.
device_note="not a file (-o NUL discards the results)"
for name in aux.txt '.\nul.txt' CON com1.log LPT9 'conout$' 'CONIN$.txt' "$(winpath "$R")\\Aux.txt"; do
    device=$(basename "${name//\\//}"); device=${device%%.*}; device=${device^^}
    refused "refused: -o $name, a device" 2 "trawler: $name: names the device $device, $device_note" \
        -is needle -o "$name"
done
for name in r. 'r '; do
    refused "refused: -o '$name', trimmed by Windows" 2 \
        "trawler: $name: a name ending in a dot or a space, which Windows trims, so its own tools cannot open the file" \
        -is needle -o "$name"
done
refused "-o NUL discards the results: status 0, no file" 0 "" -is needle -o NUL
refused "-o <folder>\\nul discards the results too" 0 "" -is needle -o "$(winpath "$R")\\nul"
# Pattern lists as grep reads them: CR LF ends a line; no line, no pattern.
pattern_lists() {
    (cd "$R" && tw -p t -f crlf-pats -o found.txt) || return
    results_ok "$R/found.txt" "$R/t/a" || return
    (cd "$R" && tw -p t -f empty -o none.txt) || return
    [[ $(<"$R/none.txt") == $'Found: 0\r' ]] || { echo "$(<"$R/none.txt")"; return 1; }
    rm -f "$R/found.txt" "$R/none.txt"
}
check "-f: CR LF ends a line; a list without lines matches nothing" pattern_lists

# (d) the version record and manifest read back from the exe
resources_ok() {
    "$PY" - "$EXE" "$MANIFEST" <<'EOF'
import sys, pefile
exe, manifest_path = sys.argv[1], sys.argv[2]
pe = pefile.PE(exe)
problems = []

if pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
    problems.append("not a 32-bit x86 image")
if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]:
    problems.append("not a console program")

fixed = pe.VS_FIXEDFILEINFO[0]
def quad(ms, ls):
    return "%d,%d,%d,%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
record = {
    "FILEVERSION": quad(fixed.FileVersionMS, fixed.FileVersionLS),
    "PRODUCTVERSION": quad(fixed.ProductVersionMS, fixed.ProductVersionLS),
}
for info in pe.FileInfo[0]:
    if info.Key == b"StringFileInfo":
        for table in info.StringTable:
            for k, v in table.entries.items():
                record[k.decode()] = v.decode()
for k, v in record.items():
    print("%-17s %s" % (k, v))

expected = {
    "FILEVERSION": "1,0,0,1",
    "PRODUCTVERSION": "1,0,0,1",
    "FileVersion": "1.0.0.1",
    "ProductVersion": "1.0.0.1",
    "FileDescription": "Find pattern in files and folders",
    "ProductName": "Trawler",
    "InternalName": "Trawler.exe",
    "OriginalFilename": "Trawler.exe",
    "CompanyName": "Trawler developers",
}
for k, v in expected.items():
    if record.get(k) != v:
        problems.append("%s is %r, expected %r" % (k, record.get(k), v))
if not record.get("LegalCopyright"):
    problems.append("no LegalCopyright")

manifests = [
    pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries
    if rtype.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]
    for rid in rtype.directory.entries if rid.id == 1
    for lang in rid.directory.entries
]
want = open(manifest_path, "rb").read()
if manifests != [want]:
    problems.append("RT_MANIFEST 1 is %r, expected the bytes of %s" % (manifests, manifest_path))
text = want.decode()
if 'level="asInvoker"' not in text or 'uiAccess="false"' not in text:
    problems.append("manifest does not request asInvoker without uiAccess")
for unwanted in ("<dependency", "<compatibility"):
    if unwanted in text:
        problems.append("manifest has %s" % unwanted)
if problems:
    print("\n".join(problems))
    sys.exit(1)
EOF
}
VERBOSE=1 check "version record and manifest" resources_ok

# The exe ships without debug sections, which it names in trawler.exe.debug.
stripped_ok() {
    local sections
    sections=$(i686-w64-mingw32-objdump -h "$EXE" | awk '/^ *[0-9]+ / {print $2}')
    if grep -q '^\.debug' <<<"$sections" || ! grep -qx '\.gnu_debuglink' <<<"$sections"; then
        echo "sections:" $sections
        return 1
    fi
    i686-w64-mingw32-objdump -h "$EXE.debug" | grep -q ' \.debug_info ' ||
        { echo "no .debug_info in $EXE.debug"; return 1; }
}
check "stripped, debug sections in trawler.exe.debug" stripped_ok
fi

# ------------------------------------------------- the ANSI code page
# run OUT ARGS...: runs trawler with -o OUT (a Unix path) and the arguments;
# its standard error goes to $WORK/err, its status to $WORK/status.
run() {
    local out=$1; shift
    tw "$@" -o "$(winpath "$(dirname "$out")")\\$(basename "$out")" >/dev/null 2>"$WORK/err"
    echo $? >"$WORK/status"
}
# outcome_ok OUT STATUS ERR_LINES RESULT_PATHS...: the last run() ended with
# STATUS; its standard error held exactly the lines of ERR_LINES (text, one per
# line, in any order); OUT, unless STATUS is 2, listed exactly the given Unix
# paths as Windows paths (any order), with CR LF line ends and "Found: N" last.
# Expected text is compared in the code page's bytes, with '?' for each
# character it lacks; with STATUS 2, OUT must not exist.
outcome_ok() {
    local out=$1 status=$2 err=$3; shift 3
    local expected=() p
    for p in "$@"; do expected+=("$(listed "$p")"); done
    "$PY" - "$CODE_PAGE" "$out" "$(<"$WORK/status")" "$status" "$WORK/err" "$err" \
        "${expected[@]}" <<'EOF2'
import os, sys
codec = "cp" + sys.argv[1]
out, status, want_status, err_path, want_err = sys.argv[2:7]
expected = [p.encode(codec, errors="replace") for p in sys.argv[7:]]
problems = []
if status != want_status:
    problems.append("status %s, expected %s" % (status, want_status))
err = open(err_path, "rb").read()
err_lines = sorted(err.replace(b"\r\n", b"\n").splitlines())
want_lines = sorted(l.encode(codec, errors="replace") for l in want_err.splitlines())
if err_lines != want_lines:
    problems.append("stderr %r\n  expected %r" % (err_lines, want_lines))
if want_status == "2":
    if os.path.exists(out):
        problems.append("a results file was made: %r" % open(out, "rb").read())
else:
    data = open(out, "rb").read()
    if not data.endswith(b"\r\n"):
        problems.append("no CR LF at the end")
    lines = data[:-2].split(b"\r\n")
    if lines[-1] != b"Found: %d" % len(expected):
        problems.append("last line %r, expected 'Found: %d'" % (lines[-1], len(expected)))
    if sorted(lines[:-1]) != sorted(expected):
        problems.append("lines %r\n  expected %r" % (sorted(lines[:-1]), sorted(expected)))
if problems:
    print("\n".join(problems))
    sys.exit(1)
EOF2
}
# row NAME STATUS ERR_LINES PATHS ARGS...: one case of a table below; PATHS
# holds the Unix paths listed, one per line. Runs in $ROW_CWD when it is set.
row() {
    local name=$1 status=$2 err=$3 paths=$4; shift 4
    local out="$WORK/rows/$((++rows)).txt" listed_paths=()
    mkdir -p "$WORK/rows"
    [[ -n $paths ]] && mapfile -t listed_paths <<<"$paths"
    (cd "${ROW_CWD:-.}" && run "$out" "$@")
    check "$name" outcome_ok "$out" "$status" "$err" "${listed_paths[@]}"
}
rows=0

# A pattern the code page cannot hold is searched for as its UTF-8 bytes, with
# one warning; one it holds is its bytes in the code page, as before. Files
# hold the text as UTF-8, as code page 1252, 932 or GBK, or as look-alikes.
P="$WORK/patterns"
mkdir -p "$P"
printf '\xe4\xb8\xad\xe6\x96\x87' >"$P/zh-utf8"
printf '\xd6\xd0\xce\xc4' >"$P/zh-gbk"
printf '\x92\x86\x95\xb6' >"$P/zh-932"
printf '??' >"$P/qq"
printf 'caf\xc3\xa9' >"$P/cafe-utf8"
printf 'caf\xe9' >"$P/cafe-1252"
printf 'cafe' >"$P/cafe-ascii"
# -is and -e take one rule: the code page's bytes where it holds the text, else
# the UTF-8 bytes; either way one line says which, and how to give the others.
cp="the ANSI code page ($CODE_PAGE)"
utf8_warning() {
    echo "trawler: $1: $cp cannot hold the pattern: searching for its UTF-8 bytes (give other bytes with --hex, or in a file with -i or -f)"
}
code_page_note() {
    echo "trawler: $1: searching for its bytes in $cp; for its UTF-8 bytes give --hex='$2'"
}
for opt in -is -e; do
    if [[ $opt == -is ]]; then zh=-is cafe=-is; else zh="-e 中文" cafe="-e café"; fi
    if [[ $CODE_PAGE == 1252 ]]; then
        row "$opt 中文 (not in 1252): its UTF-8 bytes, one warning" 0 "$(utf8_warning "$zh")" \
            "$P/zh-utf8" -p "$(winpath "$P")" "$opt" 中文
        row "$opt café (in 1252): its 1252 bytes, said" 0 \
            "$(code_page_note "$cafe" "63 61 66 c3 a9")" "$P/cafe-1252" \
            -p "$(winpath "$P")" "$opt" café
    else
        row "$opt 中文 (in $CODE_PAGE): its $CODE_PAGE bytes, said" 0 \
            "$(code_page_note "$zh" "e4 b8 ad e6 96 87")" "$P/zh-$CODE_PAGE" \
            -p "$(winpath "$P")" "$opt" 中文
        row "$opt café (not in $CODE_PAGE): its UTF-8 bytes, one warning" 0 \
            "$(utf8_warning "$cafe")" "$P/cafe-utf8" -p "$(winpath "$P")" "$opt" café
    fi
done

# Names the code page lacks are written with '?', never with a best-fit
# look-alike that spells another file (Apple.txt) or another path (a\b.txt).
N="$WORK/names"
mkdir -p "$N"
names=(Āpple.txt café.txt)
[[ $CODE_PAGE == 1252 ]] && names+=(a＼b.txt x∕y.txt)
found="" warnings=""
for name in "${names[@]}"; do
    printf 'needle' >"$N/$name"
    found+="$N/$name"$'\n'
    if ! "$PY" -c 'import sys; sys.argv[1].encode(sys.argv[2])' "$name" "cp$CODE_PAGE" 2>/dev/null; then
        warnings+="trawler: $(listed "$N/$name"): name cannot be shown exactly in the ANSI code page"$'\n'
    fi
done
printf 'no match' >"$N/Apple.txt"
printf 'no match' >"$N/cafe.txt"
row "names outside $CODE_PAGE: '?' for each missing character, one warning each" 0 \
    "$warnings" "${found%$'\n'}" -p "$(winpath "$N")" -is needle

if [[ $CODE_PAGE == 1252 ]]; then
    # Roots of every form: names ending in a dot or a space, the long form, any
    # spelling of the case (listed as the disk spells it), beyond MAX_PATH.
    R="$WORK/roots"
    long=$R
    for level in $(seq 10 21); do long+="/level-$level-xxxxxxxxxxxxxxxxxxxx"; done
    mkdir -p "$R/dir." "$R/sp " "$R/MixedCase" "$long" "$R/Ключ"
    for d in "$R/dir." "$R/sp " "$R/MixedCase" "$long" "$R/Ключ"; do printf 'needle' >"$d/f.txt"; done
    Rw=$(winpath "$R")
    row "root ending in a dot" 0 "" "$R/dir./f.txt" -p "$Rw\\dir." -is needle
    row "root ending in a space" 0 "" "$R/sp /f.txt" -p "$Rw\\sp " -is needle
    row "root ending in a dot, long form" 0 "" "$R/dir./f.txt" -p "\\\\?\\$Rw\\dir." -is needle
    row "root ending in a space, long form" 0 "" "$R/sp /f.txt" -p "\\\\?\\$Rw\\sp " -is needle
    row "root with '..' after a name ending in a dot" 0 "" "$R/sp /f.txt" \
        -p "$Rw\\dir.\\..\\sp " -is needle
    ROW_CWD=$R row "relative root ending in a dot" 0 "" "$R/dir./f.txt" -p "dir." -is needle
    ROW_CWD=$R row "relative root ending in a space" 0 "" "$R/sp /f.txt" -p "sp " -is needle
    row "root in lower case: listed in the disk's case" 0 "" "$R/MixedCase/f.txt" \
        -p "${Rw,,}\\mixedcase" -is needle
    row "root in upper case: listed in the disk's case" 0 "" "$R/MixedCase/f.txt" \
        -p "${Rw^^}\\MIXEDCASE" -is needle
    Lw=$(listed "$long")
    if ((${#Lw} > 300)); then
        row "root of ${#Lw} characters" 0 "" "$long/f.txt" -p "$Lw" -is needle
        row "root of ${#Lw} characters, long form" 0 "" "$long/f.txt" -p "\\\\?\\$Lw" -is needle
    else
        check "root of more than 300 characters (${#Lw})" false
    fi
    # Paths the code page cannot hold: status 2, and no search of a '?' path.
    row "-p outside 1252: status 2" 2 \
        "trawler: $Rw\\Ключ: the ANSI code page (1252) cannot hold this path" "" \
        -p "$Rw\\Ключ" -is needle
    cannot_write() {
        local status
        tw -p "$Rw" -is needle -o "$(winpath "$WORK")\\Ключ.txt" >/dev/null 2>"$WORK/err"
        status=$?
        [[ $status == 2 && ! -e $WORK/Ключ.txt && ! -e $WORK/????.txt ]] &&
            grep -q 'cannot hold this path' "$WORK/err" && return 0
        printf 'status %s, stderr %s\n' "$status" "$(<"$WORK/err")"
        ls "$WORK"
        return 1
    }
    check "-o outside 1252: status 2, nothing written" cannot_write
fi

if [[ $CODE_PAGE == 1252 ]]; then
    # The index: whatever changes after indexing, made here on the Unix side
    # (which makes the links Wine cannot), a search with --index writes what
    # one without it writes. Each row is its own directory of the one tree.
    I="$WORK/index"
    IT="$I/t"
    mkdir -p "$I/outside"
    ITw=$(winpath "$IT")
    idx="$(winpath "$I")\\the.index"
    pad() { local text=$1 size=$2; printf '%s' "$text"; printf '%*s' $((size - ${#text})) '' | tr ' ' .; }
    # Same size, the modification time put back: only the change time tells.
    rewrite_keeping_times() { cp -p "$1" "$1.times"; pad "$2" "$(stat -c %s "$1")" >"$1"; touch -r "$1.times" "$1"; rm "$1.times"; }
    index_rows=(same-size appended truncated renamed-over new-file deleted dir-renamed hard-link link-retargeted)
    mkdir -p "${index_rows[@]/#/$IT/}" "$IT/bulk" "$IT/racy" "$IT/dir-renamed/sub"
    pad nothing 40 >"$IT/same-size/f"
    pad nothing 100 >"$IT/appended/f"
    pad "a needle" 100 >"$IT/truncated/f"
    pad nothing 50 >"$IT/renamed-over/f"
    pad nothing 20 >"$IT/new-file/old"
    pad "a needle" 20 >"$IT/deleted/f"
    pad "a needle" 20 >"$IT/dir-renamed/sub/f"
    pad "a needle" 20 >"$IT/hard-link/f"
    pad nothing 30 >"$IT/link-retargeted/plain"
    pad "a needle" 30 >"$I/outside/target"
    ln -s plain "$IT/link-retargeted/link"
    for f in $(seq 50); do pad nothing 200 >"$IT/bulk/f$f"; done
    sleep 2.2  # past the index's margin: every file is trusted
    indexed() { tw -p "$ITw" -s needle --index="$idx" -o "$(winpath "$I")\\$1" 2>"$I/$1.err"; }
    plain() { tw -p "$ITw" -s needle -o "$(winpath "$I")\\$1"; }
    # Built by a search, then refreshed by one.
    indexed built.txt && indexed refreshed.txt
    # Written just before indexing again: within the margin, never trusted.
    pad nothing 60 >"$IT/racy/f"
    tw -p "$ITw" --index="$idx" --build-index
    rewrite_keeping_times "$IT/racy/f" "a needle"
    rewrite_keeping_times "$IT/same-size/f" "a needle"
    printf needle >>"$IT/appended/f"
    truncate -s 3 "$IT/truncated/f"
    pad "a needle" 50 >"$I/new" && mv "$I/new" "$IT/renamed-over/f"
    pad "a needle" 20 >"$IT/new-file/new"
    rm "$IT/deleted/f"
    mv "$IT/dir-renamed/sub" "$IT/dir-renamed/moved"
    ln "$IT/hard-link/f" "$IT/hard-link/g"
    ln -sfn ../../outside/target "$IT/link-retargeted/link"
    index_exact() {
        plain plain.txt && indexed after.txt || return
        cmp "$I/plain.txt" "$I/after.txt" || return
        [[ ! -s $I/after.txt.err ]] || { cat "$I/after.txt.err"; return 1; }
        # Every change is in the answer; Wine shows a Unix link to a file as
        # the file itself, by the link's name, which now leads to the target.
        results_ok "$I/plain.txt" "$IT/racy/f" "$IT/same-size/f" "$IT/appended/f" \
            "$IT/renamed-over/f" "$IT/new-file/new" "$IT/dir-renamed/moved/f" \
            "$IT/hard-link/f" "$IT/hard-link/g" "$IT/link-retargeted/link" || return
        # And again, from the index the last search refreshed.
        indexed again.txt && cmp "$I/plain.txt" "$I/again.txt"
    }
    check "--index: every change after indexing gives the answer without it" index_exact
    # A damaged index is one warning and a full search, then written anew.
    damaged_index() {
        local name=$1 warning=$2
        shift 2
        indexed good.txt || return
        "$@" "$I/the.index"
        indexed damaged.txt || return
        cmp "$I/plain.txt" "$I/damaged.txt" || return
        [[ $(wc -l <"$I/damaged.txt.err") == 1 ]] && grep -q "$warning" "$I/damaged.txt.err" ||
            { echo "$name: $(cat "$I/damaged.txt.err")"; return 1; }
        indexed rewritten.txt && [[ ! -s $I/rewritten.txt.err ]] ||
            { echo "$name, then: $(cat "$I/rewritten.txt.err")"; return 1; }
    }
    flip_bit() {
        "$PY" -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[-20] ^= 0x10; open(sys.argv[1], "wb").write(b)' "$1"
    }
    check "--index: zero-length index: warning, full search" damaged_index zero "not an index" truncate -s 0
    check "--index: truncated index: warning, full search" damaged_index cut "damaged" truncate -s -9
    check "--index: bit-flipped index: warning, full search" damaged_index flipped "checksum" flip_bit
fi

echo "$passed passed, $failed failed"
((failed == 0))
