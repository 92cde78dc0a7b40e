#!/bin/bash
# Runs a shell command line on a pseudo-terminal of its own, which wine makes
# the console of the Windows programs it runs (script(1)). The terminal's
# input stays open while the command runs: an input that ends would reach the
# console as one more key (a NUL), which the console tests would take for a
# key of their own.
#   on_console.sh 'COMMAND LINE'
set -u
exec 3< <(exec sleep 3600 2> /dev/null)
holder=$!
script -qec "$1" /dev/null <&3
status=$?
kill "$holder" 2> /dev/null
exit $status
