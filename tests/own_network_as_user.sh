#!/bin/sh
# The own-network helper for an ordinary user: the command runs in a network namespace of its own (it sees the
# loopback alone, and up) as the same user. As root the helper is run as the user "nobody". Skipped (77) where the
# system lets an ordinary user make no user namespace.
#
#   own_network_as_user.sh <tovik_own_network>
set -u
helper=$1
probe='echo "$(id -u) $(awk -F: "NR > 2 { gsub(/ /, \"\", \$1); print \$1 }" /proc/net/dev | paste -sd,) $(ip -o link show lo | grep -c "[<,]UP[,>]")"'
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
out=$($as_user "$helper" sh -c "$probe" 2>&1) || { echo "the helper failed: $out"; exit 1; }
# The same user, the loopback alone, and up.
if [ "$out" != "$uid lo 1" ]; then
  echo "expected '$uid lo 1', got '$out'"
  exit 1
fi
echo "ok: $out"
