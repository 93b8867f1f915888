#!/usr/bin/env bash
# Runs a command on a virtual display of its own:
#
#     scripts/with-display.sh COMMAND [ARGS...]
#
# Xvfb picks a free display number itself (-displayfd) and skips any number
# another server holds, so programs started at the same moment never share a
# display, as they can with "xvfb-run -a". Only holders of this display's cookie
# may connect. The server ends with the command; its exit code is the command's.
set -uo pipefail

dir="$(mktemp -d -t korvane-display.XXXXXX)" || exit 1
auth="$dir/Xauthority"
server=""

clean_up() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap clean_up EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# The server takes every cookie of its file, whatever display an entry names;
# clients look theirs up by display number, added once the number is known.
cookie="$(mcookie)"
touch "$auth"
xauth -q -f "$auth" add :0 . "$cookie"

: > "$dir/display"
Xvfb -displayfd 3 -auth "$auth" -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
server=$!

# Xvfb writes the number once it takes connections.
number=""
while [ -z "$number" ]; do
    if ! kill -0 "$server" 2>/dev/null; then
        echo "with-display.sh: Xvfb did not start:" >&2
        cat "$dir/log" >&2
        exit 1
    fi
    read -r number < "$dir/display" || number=""
    [ -n "$number" ] || sleep 0.05
done
xauth -q -f "$auth" add ":$number" . "$cookie"

DISPLAY=":$number" XAUTHORITY="$auth" "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; exit 143' TERM
trap 'kill -INT "$child" 2>/dev/null; wait "$child"; exit 130' INT
wait "$child"
exit $?
