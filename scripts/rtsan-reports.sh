#!/usr/bin/env bash
# Reads the RealtimeSanitizer reports in the output of a verbose ctest run
# (ctest -V --output-log LOG, with RTSAN_OPTIONS=halt_on_error=false) and tells
# them apart by their stacks: RTSan itself prints only how many calls it
# suppressed, not which stacks.
#     scripts/rtsan-reports.sh SUPPRESSIONS LOG           counts; fails on a report not suppressed
#     scripts/rtsan-reports.sh --list SUPPRESSIONS LOG    every distinct report: tests, call, frames
# A report counts as suppressed when one of its frames matches a
# call-stack-contains entry, or its call a function-name-matches entry, as RTSan
# matches them (a substring, * for any run of characters). A stack is told
# apart by its frames down to the real-time entry.
set -euo pipefail
list=0
if [ "${1:-}" = "--list" ]; then list=1; shift; fi
supp="$1"
log="$2"

awk -v list="$list" -v supp="$supp" '
function pattern(text) {
    gsub(/[][.^$+?(){}|\\]/, "\\\\&", text)
    gsub(/\*/, ".*", text)
    return text
}
BEGIN {
    while ((getline line < supp) > 0) {
        sub(/#.*/, "", line)
        gsub(/^[ \t]+|[ \t]+$/, "", line)
        if (line ~ /^call-stack-contains:/) { sub(/^call-stack-contains:/, "", line); stackPatterns[++numStack] = pattern(line) }
        else if (line ~ /^function-name-matches:/) { sub(/^function-name-matches:/, "", line); callPatterns[++numCall] = pattern(line) }
    }
}
# ctest -V prefixes every line of a test with its number; tests run at once interleave.
function finish(s,   key, suppressed, i, f, n) {
    if (call[s] == "") return
    key = call[s] "\n" frames[s]
    if (!(key in seen)) {
        seen[key] = ++numKeys
        order[numKeys] = key
        suppressed = 0
        for (i = 1; i <= numCall && !suppressed; ++i)
            if (callName[s] ~ callPatterns[i]) suppressed = 1
        n = split(frames[s], f, "\n")
        for (j = 1; j <= n && !suppressed; ++j)
            for (i = 1; i <= numStack && !suppressed; ++i)
                if (f[j] ~ stackPatterns[i]) suppressed = 1
        isSuppressed[key] = suppressed
        if (suppressed) ++numSuppressed; else ++numReported
    }
    if (index(" " tests[key] " ", " " testName[s] " ") == 0)
        tests[key] = tests[key] " " testName[s]
    call[s] = ""; frames[s] = ""
}
{
    s = "-"
    line = $0
    if (match(line, /^[0-9]+: /)) { s = substr(line, 1, RLENGTH - 2); line = substr(line, RLENGTH + 1) }
}
line ~ /^Test command: / || line ~ /^\[ RUN      \] / {
    name = line; sub(/.*\[ RUN      \] /, "", name); sub(/.*--gtest_filter=/, "", name); sub(/ .*/, "", name)
    testName[s] = name
}
line ~ /==ERROR: RealtimeSanitizer:/ { finish(s); c = line; sub(/.*RealtimeSanitizer: /, "", c); call[s] = c; inReport[s] = 1; pastEntry[s] = 0; next }
inReport[s] && line ~ /real-time context/ {
    n = line; sub(/^[^`]*`/, "", n); sub(/`.*/, "", n)
    callName[s] = n; call[s] = call[s] ": " n
    next
}
inReport[s] && line ~ /^ *#[0-9]+ / {
    # Frames below the real-time entry belong to its caller (a test, the host):
    # the same fault reached from two tests is one stack.
    if (pastEntry[s]) next
    n = line
    sub(/^ *#[0-9]+ 0x[0-9a-f]+ in /, "", n)
    sub(/ \(BuildId: [0-9a-f]+\)$/, "", n)
    sub(/ \/[^ ]*$/, "", n)
    sub(/ \([^ ]*\)$/, "", n)
    frames[s] = frames[s] n "\n"
    if (n ~ /^korvane::(PluginProcessor::renderBlockInRealTime|callInRealTime)/) pastEntry[s] = 1
    next
}
inReport[s] && line ~ /^SUMMARY:/ { finish(s); inReport[s] = 0 }
END {
    for (s in call) finish(s)
    for (k = 1; k <= numKeys; ++k) {
        key = order[k]
        if (list || !isSuppressed[key])
            printf "%s%s\n  tests:%s\n", (isSuppressed[key] ? "[suppressed] " : ""), key, tests[key]
    }
    printf "%d distinct stacks suppressed, %d reported\n", numSuppressed, numReported
    exit (numReported > 0 && !list)
}
' "$log"
