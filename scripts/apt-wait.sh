# Sourced by scripts/install-deps.sh: runs an apt-get command, and while another package manager holds apt's or
# dpkg's lock (an unattended upgrade, a second install), waits for it instead of failing at once.
#
#   apt_get_waiting <command> [argument...]
#
# The wait is bounded: TOVIK_APT_LOCK_WAIT seconds in all (default 600), trying again every TOVIK_APT_LOCK_INTERVAL
# seconds (default 5; a fraction is allowed). Any other failure, or a lock still held at the end, fails as apt-get did.

apt_get_waiting() {
  local limit="${TOVIK_APT_LOCK_WAIT:-600}" interval="${TOVIK_APT_LOCK_INTERVAL:-5}"
  local started=$SECONDS said="" errors status lock_timeout="${interval%%.*}"
  errors="$(mktemp)"
  while :; do
    # dpkg's own lock is waited for by apt itself; the package lists' lock is not, hence the loop.
    status=0
    "$@" -o DPkg::Lock::Timeout="${lock_timeout:-0}" 2>"$errors" || status=$?
    if [ "$status" -eq 0 ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return 0
    fi
    if ! grep -qE "Could not get lock|Unable to lock directory|Unable to acquire the dpkg frontend lock" "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    # SECONDS counts whole seconds, so it may tick right after the first try: a held lock is always waited for
    # at least once before the limit is looked at.
    if [ -n "$said" ] && [ $((SECONDS - started)) -ge "$limit" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      echo "install-deps: gave up waiting for the package manager's lock after $((SECONDS - started)) s" >&2
      return "$status"
    fi
    if [ -z "$said" ]; then
      said=1
      echo "install-deps: another package manager is running ($(grep -m1 -oE 'held by process [0-9]+( \([^)]*\))?' "$errors" || echo 'its lock is held')); waiting up to $limit s for it to finish" >&2
    fi
    sleep "$interval"
  done
}
