#!/usr/bin/env bash
# Installs the Debian package in a fresh minimal Debian 12 (bookworm) with apt, as a new user's
# machine would have it, and analyses the example project there with java-provider-client.
#
# Usage: scripts/try-deb-in-chroot.sh [--deb FILE] [--with DIR]... [-- client arguments...]
#   --deb FILE   the package to try (default: built by scripts/package-deb.sh)
#   --with DIR   copy DIR into the chroot at the same path (a language server to try, say)
#   client arguments are added to the analyze command (--setting lspServerPath=..., say)
# Needs root, debootstrap (scripts/install-deps.sh) and the Debian mirror that this machine's
# apt uses (MIRROR overrides it). Not part of the test suite. Leaves nothing behind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=""
withs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --deb) deb=$(realpath "$2"); shift 2 ;;
    --with) withs+=("$(realpath "$2")"); shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--deb FILE] [--with DIR]... [-- client arguments...]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (debootstrap, chroot)" >&2; exit 2; }
"$root/scripts/install-deps.sh"
[ -n "$deb" ] || deb=$("$root/scripts/package-deb.sh" | tail -n 1)

# The mirror of this machine's apt sources (deb822 or one-line form).
mirror=${MIRROR:-$(
  { grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null || true; } |
    awk '{print $2}' | grep -v security | head -n 1)}
[ -n "$mirror" ] || { echo "$0: no Debian mirror found; set MIRROR" >&2; exit 2; }

work=$(mktemp -d /var/tmp/java-provider-chroot.XXXXXX)
chroot_dir="$work/root"
cleanup() {
  umount "$chroot_dir/proc" 2>/dev/null || true
  umount "$chroot_dir/dev" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== debootstrap --variant=minbase bookworm ($mirror)" >&2
debootstrap --variant=minbase bookworm "$chroot_dir" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
mount -t proc proc "$chroot_dir/proc"
mount --bind /dev "$chroot_dir/dev"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf" 2>/dev/null || true
cp "$deb" "$chroot_dir/tmp/"
for d in "${withs[@]}"; do
  mkdir -p "$chroot_dir$(dirname "$d")"
  cp -a "$d" "$chroot_dir$d"
done

in_chroot() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive "$@"; }

echo "== apt-get install ./$(basename "$deb")" >&2
in_chroot apt-get update -q >&2
# The example's libraries, so that Maven resolves it offline from Debian's repository.
in_chroot apt-get install -y -q "/tmp/$(basename "$deb")" \
  libcommons-lang3-java libcommons-text-java junit4 >"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log" >&2; exit 1; }
echo "package size: $(stat -c %s "$deb") bytes ($(basename "$deb"))" >&2
echo "installed size: $(in_chroot dpkg-query -W -f='${Installed-Size} KiB' java-provider)" >&2

# No "lspServerPath": the provider starts its built-in analysis server, as a new user's would.
echo "== java-provider-client analyze (the example, built-in analysis server)" >&2
examples=/usr/share/doc/java-provider/examples
in_chroot cp -r "$examples/library" /tmp/library
set +e
in_chroot java-provider-client analyze /tmp/library --rules "$examples/rules.yaml" \
  --setting "mavenSettingsFile=$examples/offline-settings.xml" "$@"
status=$?
set -e
echo "== exit status $status" >&2
exit $status
