#!/bin/sh
# usage: run.sh RELEASE PACKAGES JOBS (see main.py)
# Debian's python3, the one the other script-driven checks run with.
[ -x /usr/bin/python3 ] || { echo "release checks: /usr/bin/python3 is missing (Debian package python3)"; exit 1; }
exec /usr/bin/python3 -B "$(dirname "$0")/main.py" "$@"
