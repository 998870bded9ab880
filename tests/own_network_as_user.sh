#!/bin/sh
# The own-network helper for an ordinary user: the command runs in a network namespace of its own (it sees the
# loopback alone, and up) as the same user. As root the helper is run as the user "nobody". Skipped (77) where the
# system lets an ordinary user make no user namespace.
#
#   own_network_as_user.sh <tovik_own_network> <python3>
set -u
helper=$1
python=$2
probe='import os, socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
socket.create_connection(s.getsockname()).close()
devices = [l.split(":")[0].strip() for l in open("/proc/net/dev").read().splitlines()[2:]]
print(os.getuid(), ",".join(devices))'
if [ "$(id -u)" = 0 ]; then
  as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  uid=$(id -u nobody)
else
  as_user=""
  uid=$(id -u)
fi
if ! $as_user unshare --user true 2>/dev/null; then
  echo "this system lets an ordinary user make no user namespace: skipped"
  exit 77
fi
out=$($as_user "$helper" "$python" -c "$probe") || { echo "the helper failed: $out"; exit 1; }
if [ "$out" != "$uid lo" ]; then
  echo "expected '$uid lo', got '$out'"
  exit 1
fi
echo "ok: $out"
