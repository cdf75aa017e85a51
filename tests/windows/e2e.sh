#!/usr/bin/env bash
# End-to-end test of the 32-bit Windows trawler.exe under Wine.
#
#   tests/windows/e2e.sh path/to/trawler.exe path/to/trawler.manifest
#
# Expects a ready Wine (WINEPREFIX etc. set by scripts/build-windows) and
# python3-pefile for reading the exe's resources back. Prints one line per
# check and closes with "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail

EXE=$(realpath "$1")
MANIFEST=$(realpath "$2")
PY=/usr/bin/python3           # Debian's, which has python3-pefile
WORK="$(dirname "$EXE")/e2e"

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
# letter and backslashes throughout (Z:\work\dir\file.txt), as winepath gives it.
listed() { winpath "$1"; }
tw() { wine "$EXE" "$@" </dev/null; }

# ------------------------------------------------------------- the tree
rm -rf "$WORK"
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

# (c) -i: pattern bytes from a file (CR LF inside must survive)
search_file_pattern() {
    tw -p "$(winpath "$T")" -i "$(winpath "$WORK/pattern.bin")" \
        -o "$(winpath "$WORK")\\found-i.txt" || return
    results_ok "$WORK/found-i.txt" "$T/g.txt"
}
check "-p -i -o: pattern read from a file" search_file_pattern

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

echo "$passed passed, $failed failed"
((failed == 0))
