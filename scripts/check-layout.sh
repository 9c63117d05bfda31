#!/bin/sh
# Checks the dependency rule of src/ (docs/architecture.md): every #include "..." of a file
# below src/ that names a folder of src/ must name the file's own folder or a folder that the
# file's folder may use:
#
#   util  <-  http, net, adb  <-  device  <-  automation, remote_command, screen, workbench  <-  rest  <-  gateway
#
# automation may also use remote_command and screen; src/main.cpp may use every folder. Every
# include names a folder: nothing but main.cpp lies at the top of src/. The includes in KNOWN below
# break the rule today and are still allowed, each with its reason; take a line out when its
# include goes. Prints each include against the rule and
# fails when there is one. Run by CTest (label unit).
#
#   scripts/check-layout.sh [source folder]     (default: the src/ beside this script)
set -eu
src=${1:-$(dirname "$0")/../src}
cd "$src"

KNOWN='
'

find . \( -name '*.cpp' -o -name '*.hpp' \) -print | sort | KNOWN="$KNOWN" awk '
function allowed(from, to) {
    return from == to || index(" " uses[from] " ", " " to " ") > 0
}
BEGIN {
    uses["util"] = ""
    uses["http"] = "util"
    uses["net"] = "util"
    uses["adb"] = "util"
    uses["device"] = "util http net adb"
    uses["automation"] = "util http net adb device remote_command screen"
    uses["remote_command"] = "util http net adb device"
    uses["screen"] = "util http net adb device"
    uses["workbench"] = "util http net adb device"
    uses["rest"] = "util http net adb device automation remote_command screen workbench"
    uses["gateway"] = "util http net adb device automation remote_command screen workbench rest"
    uses["."] = "util http net adb device automation remote_command screen workbench rest gateway"
    n = split(ENVIRON["KNOWN"], lines, "\n")
    for (i = 1; i <= n; i++) {
        if (split(lines[i], words, " ") >= 2) known[words[1] " " words[2]] = 1
    }
    bad = 0
}
{
    file = substr($0, 3)
    folder = (index(file, "/") > 0) ? substr(file, 1, index(file, "/") - 1) : "."
    if (!(folder in uses)) {
        printf "src/%s: the folder %s/ is not in the rule of scripts/check-layout.sh\n", file, folder
        bad = 1
        next
    }
    line_number = 0
    while ((getline line < file) > 0) {
        line_number++
        if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
        target = line
        sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", target)
        sub(/".*$/, "", target)
        if (index(target, "/") == 0) {
            printf "src/%s:%d: include \"%s\" names no folder (includes are written from src/)\n", file, line_number, target
            bad = 1
            continue
        }
        to = substr(target, 1, index(target, "/") - 1)
        if (!(to in uses)) {
            printf "src/%s:%d: include \"%s\" names no folder of src/\n", file, line_number, target
            bad = 1
            continue
        }
        if (!allowed(folder, to) && !((file " " target) in known)) {
            printf "src/%s:%d: %s/ may not include %s\n", file, line_number, folder, target
            bad = 1
        }
    }
    close(file)
}
END { exit bad }
'
