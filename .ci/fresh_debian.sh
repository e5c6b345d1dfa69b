#!/usr/bin/env bash
# Runs a command in a copy of this tree inside a fresh Debian 12 root made by debootstrap,
# as a newcomer's machine would run it: nothing is installed there beforehand, so a package
# missing from scripts/install-deps.sh fails the run here too. Needs root.
# usage: fresh_debian.sh <command run by bash in the copy>
# FRESH_ROOT_CACHE (default /var/cache/orvane-ci) keeps the root debootstrap made and the
# packages apt fetched, so a later run in any clone skips those downloads.
set -euo pipefail
command=${1:?usage: fresh_debian.sh <command>}
tree=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
cache=${FRESH_ROOT_CACHE:-/var/cache/orvane-ci}
[ "$(id -u)" -eq 0 ] || { echo "fresh root: needs root" >&2; exit 1; }

# The machine's apt sources as one-line entries ("deb URI suite components"), from both forms.
debian_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && awk '$1 == "deb" { sub(/ *\[[^]]*\]/, ""); print }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && awk '
      function flush(  i) {
        if (u != "" && c != "" && t ~ /deb( |$)/) for (i in su) print "deb " u " " su[i] " " c
        u = ""; c = ""; t = ""; delete su
      }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { t = $0 }
      /^URIs:/ { u = $2 }
      /^Components:/ { c = $2; for (i = 3; i <= NF; i++) c = c " " $i }
      /^Suites:/ { for (i = 2; i <= NF; i++) su[i] = $i }
      END { flush() }' "$f"
  done
  return 0
}
# The machine's own Debian mirror: the first configured source of the suite itself.
mirror=$(debian_sources | awk -v s="$suite" '$3 == s { print $2; exit }')
[ -n "$mirror" ] || { echo "fresh root: no $suite source in /etc/apt to take a mirror from" >&2; exit 1; }

command -v debootstrap >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}

# The root debootstrap makes is kept as a tarball, made once under a lock and replaced whole,
# so later runs skip both the download and debootstrap's own set-up.
mkdir -p "$cache"
tarball=$cache/$suite-minbase-root.tar.gz
(
  flock 9
  if [ ! -s "$tarball" ] || ! tar -tzf "$tarball" >/dev/null 2>&1; then
    work=$(mktemp -d "$cache/make-XXXXXX")
    trap 'rm -rf --one-file-system -- "$work"' EXIT
    echo "fresh root: debootstrap $suite from $mirror into $tarball"
    debootstrap --variant=minbase "$suite" "$work/root" "$mirror" >"$work/log" 2>&1 ||
      { cat "$work/log" >&2; exit 1; }
    rm -rf "$work/root/var/cache/apt/archives/"*.deb
    tar -C "$work/root" -czf "$work/root.tar.gz" .
    mv "$work/root.tar.gz" "$tarball"
  fi
) 9>"$cache/.lock"

# On disk, not in memory: the build takes about 4 GB.
root=$(mktemp -d /var/tmp/orvane-fresh-root-XXXXXX)
mounted() { grep -c " $root[/ ]" /proc/self/mountinfo || true; }
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  # What the command left running in the root would keep its mounts busy.
  local p pids=()
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && pids+=("${p#/proc/}")
  done
  [ ${#pids[@]} -gt 0 ] && kill -KILL "${pids[@]}" 2>/dev/null && sleep 1
  umount -R "$root" 2>/dev/null || umount -R -l "$root" 2>/dev/null
  # Never delete through a mount that is still there: it could reach the machine's /dev.
  if [ "$(mounted)" -eq 0 ]; then
    rm -rf --one-file-system -- "$root"
  else
    echo "fresh root: $root is still mounted; left in place" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "fresh root: unpacking $tarball into $root"
tar -C "$root" -xzf "$tarball"

# The Debian sources of this machine (the suite, its updates, its security archive); other
# sources it may have are not Debian's and a newcomer would not have them.
debian_sources | awk -v s="$suite" '$3 ~ "^" s "(-updates|-security|/updates)?$"' >"$root/etc/apt/sources.list.new"
grep -q . "$root/etc/apt/sources.list.new" && mv "$root/etc/apt/sources.list.new" "$root/etc/apt/sources.list"
rm -f "$root/etc/apt/sources.list.new"

# Outbound HTTPS may pass a proxy that signs with this machine's own authority: apt and npm
# in the root trust what the machine trusts.
ca=/etc/host-ca-certificates.crt
cp /etc/ssl/certs/ca-certificates.crt "$root$ca"
echo "Acquire::https::CAInfo \"$ca\";" >"$root/etc/apt/apt.conf.d/99host-ca"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# debootstrap leaves out what the installer writes: without it "localhost" has no address.
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\nff02::1\t\tip6-allnodes\nff02::2\t\tip6-allrouters\n' \
  "$(hostname)" >"$root/etc/hosts"
# Services the packages bring are not started: the root shares the machine's network.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"

# The tree, without build folders or installed modules.
mkdir "$root/src"
(cd "$tree" && git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$root/src"

# The root is a mount point of its own, so `ip netns exec` can make it a slave; /run is
# fresh, so the root's network namespace names stay apart from the machine's.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs -o ro sysfs "$root/sys"
# A /dev of the root's own: the machine's, bound in, let a package's scripts change the
# machine's /dev/null.
mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$node"
  mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "$root/run"
# Downloaded packages are kept beside the tarball: a later run still installs every one
# itself, from scripts/install-deps.sh's list, but fetches only what changed.
mkdir -p "$cache/archives/partial"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
chown "$(chroot "$root" id -u _apt)" "$cache/archives/partial"

env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
     TERM=dumb NODE_EXTRA_CA_CERTS=$ca)
for v in CI TEST_CMAKE_ARGS BUILD_JOBS TEST_JOBS http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -n "${!v:-}" ] && env+=("$v=${!v}")
done
set +e
chroot "$root" /usr/bin/env -i "${env[@]}" bash -c "cd /src && $command" </dev/null
status=$?
set -e
exit "$status"
