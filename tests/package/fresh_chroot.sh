# What the by-hand chroot checks share (sourced by fresh_debian.sh and
# fresh_install.sh): a fresh Debian 12 (bookworm, minbase) made by
# debootstrap into $root, with /proc mounted and the host's resolver, and
# removed with everything mounted in it on every way out.
#   fresh_chroot_begin NAME ROOT   checks root and debootstrap, makes it
#   fresh_chroot_mount ARGS...     a mount in it, undone at the end (the
#                                  last argument is the mount point)
#   in_root COMMAND                runs COMMAND in it with a clean environment

mounts=()
fresh_chroot_cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  rm -rf --one-file-system "$root"
}

fresh_chroot_mount() {
  mount "$@"
  mounts+=("${!#}")
}

fresh_chroot_begin() {
  name="$1" root="$2"
  [ "$(id -u)" -eq 0 ] || { echo "$name: needs root (debootstrap, chroot)" >&2; exit 1; }
  command -v debootstrap >/dev/null || { echo "$name: debootstrap is missing" >&2; exit 1; }
  [ ! -e "$root" ] || { echo "$name: $root exists; remove it first" >&2; exit 1; }
  trap fresh_chroot_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mkdir -p "$root"
  log="$(dirname "$root")/debootstrap.log"
  echo "$name: debootstrap bookworm into $root (output in $log)..."
  debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian >"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; echo "$name: debootstrap failed" >&2; exit 1; }
}

# /proc and the resolver, once the root itself is mounted as wanted.
fresh_chroot_ready() {
  fresh_chroot_mount -t proc proc "$root/proc"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

in_root() { chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 bash -c "$1"; }
