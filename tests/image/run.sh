#!/bin/sh
# usage: run.sh <source tree> <directory for the build and the image>; exit status 77 means skipped.
# Debian's python3, the one the Docker test fixture runs with.
[ -x /usr/bin/python3 ] || { echo "SKIPPED: container image: /usr/bin/python3 is missing (Debian package python3)"; exit 77; }
exec /usr/bin/python3 -B "$(dirname "$0")/main.py" "$@"
