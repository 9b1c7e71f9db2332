#!/usr/bin/env bash
# Runs a command in a network namespace of its own, where only loopback leads anywhere, so a
# browser's peer connection in it can address nothing but the machine's loopback. Chromium
# gathers no host candidate without a default route through an interface that is not
# loopback, so the namespace also holds a veth pair whose two ends both stay in it:
# everything not addressed to the namespace itself goes into that pair and is lost.
# Where no namespace can be made (user namespaces turned off), the command runs as it is,
# and says so.
set -euo pipefail
setup='ip link set lo up && ip link add velmo0 type veth peer name velmo1 &&
  ip addr add 10.233.0.1/24 dev velmo0 && ip link set velmo1 up && ip link set velmo0 up &&
  ip route add default dev velmo0'
if unshare -rn sh -c "$setup" 2> /dev/null; then
  exec unshare -rn sh -c "$setup && exec \"\$@\"" sh "$@"
fi
echo "in_loopback_namespace: no network namespace could be made here; running without one" >&2
exec "$@"
