#!/bin/sh
# Runs a command in a private mount namespace where the system's fixed paths are folders of
# a test's sandbox, so nothing of the host's own /etc or /run is read or written.
#   zv_sandbox.sh SANDBOX -- COMMAND [ARG...]
# SANDBOX/backup_system appears as /etc/backup_system, SANDBOX/run as /run (and /var/run).
# Each line "SOURCE TARGET" of SANDBOX/binds is bind-mounted (e.g. stand-in tools). With a file
# SANDBOX/overlay_dev, /dev is an overlay whose changes land in SANDBOX/.dev_upper. Each line
# TARGET of SANDBOX/overlays makes the host folder TARGET an overlay whose upper layer is
# SANDBOX/overlay/TARGET: what a test puts there appears in TARGET, and changes land there.
# A bind target the host lacks (e.g. /root/.ssh) is made inside an overlay of its folder,
# so the host's folder stays as it is.
# The box must lie outside every folder the sandbox mounts over, and the bind sources and the
# program outside those it hides (its /etc/backup_system, /run and the bind targets): a mask
# over the sandbox's own files would leave it running on nothing. Such a box is refused with
# exit code 125 before anything is mounted.
set -e
box=$1
shift
[ "$1" = "--" ] && shift
refuse() {
  echo "zv_sandbox: $1" >&2
  exit 125
}
[ -d "$box" ] || refuse "no sandbox folder $box"
# under PATH FOLDER: PATH is FOLDER or lies below it (both resolved as far as they exist).
under() {
  p=$(realpath -m -- "$1")
  f=$(realpath -m -- "$2")
  case "$p/" in "$f"/*) return 0 ;; esac
  return 1
}
hidden="/etc/backup_system /run /var/run"
[ -f "$box/binds" ] && hidden="$hidden $(while read -r src dst; do [ -n "$dst" ] && echo "$dst"; done < "$box/binds")"
layered="/etc /dev"
[ -f "$box/overlays" ] && layered="$layered $(cat "$box/overlays")"
for folder in $hidden $layered; do
  if under "$box" "$folder"; then refuse "the sandbox $box lies under $folder, which it mounts over"; fi
done
program=$(command -v "$1" 2>/dev/null || echo "$1")
for folder in $hidden; do
  if under "$program" "$folder"; then refuse "the program $program lies under $folder, which the sandbox hides"; fi
  if [ -f "$box/binds" ]; then
    while read -r src dst; do
      if [ -n "$src" ] && under "$src" "$folder"; then
        refuse "the bind source $src lies under $folder, which the sandbox hides"
      fi
    done < "$box/binds"
  fi
done
exec unshare --mount --propagation private -- /bin/sh -c '
set -e
box=$1; shift
mkdir -p "$box/.etc_upper" "$box/.etc_work" "$box/backup_system" "$box/run"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$box/.etc_upper,workdir=$box/.etc_work" /etc
mkdir -p /etc/backup_system
mount --bind "$box/backup_system" /etc/backup_system
# Device nodes a test makes (logical volumes of a stand-in) go into an overlay, never into the host /dev.
if [ -f "$box/overlay_dev" ]; then
  mkdir -p "$box/.dev_upper" "$box/.dev_work"
  mount -t overlay overlay -o "lowerdir=/dev,upperdir=$box/.dev_upper,workdir=$box/.dev_work" /dev
fi
mount --bind "$box/run" /run
if [ -f "$box/overlays" ]; then
  while read -r dst; do
    [ -n "$dst" ] || continue
    mkdir -p "$box/overlay$dst" "$box/.overlay_work$dst"
    mount -t overlay overlay -o "lowerdir=$dst,upperdir=$box/overlay$dst,workdir=$box/.overlay_work$dst" "$dst"
  done < "$box/overlays"
fi
if [ -f "$box/binds" ]; then
  overlaid=
  while read -r src dst; do
    [ -n "$src" ] || continue
    if [ ! -e "$dst" ]; then
      parent=$(dirname "$dst")
      case " $overlaid " in
      *" $parent "*) ;;
      *)
        # A fresh upper folder per run: the box may serve several runs.
        upper=$(mktemp -d "$box/.bind_upper.XXXXXX")
        mkdir "$upper/u" "$upper/w"
        mount -t overlay overlay -o "lowerdir=$parent,upperdir=$upper/u,workdir=$upper/w" "$parent"
        overlaid="$overlaid $parent"
        ;;
      esac
      if [ -d "$src" ]; then mkdir "$dst"; else : > "$dst"; fi
    fi
    mount --bind "$src" "$dst"
  done < "$box/binds"
fi
exec "$@"
' zv_sandbox "$box" "$@"
