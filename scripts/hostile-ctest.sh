#!/bin/sh
# Runs ctest beside foreign services that hold the launcher's first ports
# (scripts/foreign-services.py), in the network namespace it is started in:
#
#   unshare --net scripts/hostile-ctest.sh READY_FILE CTEST_ARGUMENTS...
#
# Brings the namespace's loopback up, starts the services, waits until they
# have created READY_FILE (a scratch file), runs ctest with the arguments
# given and ends the services. Exits with ctest's verdict (0 or 1), or 1
# when the services do not start. Run outside a namespace of its own, the
# services would take the machine's ports.
set -u

if [ "$#" -lt 1 ]; then
  echo "usage: unshare --net $0 READY_FILE CTEST_ARGUMENTS..." >&2
  exit 2
fi
services=$(dirname "$0")/foreign-services.py
ready=$1
shift

ip link set lo up || exit 1
rm -f "$ready"
python3 "$services" "$ready" &
pid=$!
tries=0
until [ -e "$ready" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "foreign services did not start" >&2
    kill "$pid" 2>/dev/null
    exit 1
  fi
  sleep 0.1
done
status=0
ctest "$@" || status=1
kill "$pid"
wait "$pid" 2>/dev/null
rm -f "$ready"
exit "$status"
