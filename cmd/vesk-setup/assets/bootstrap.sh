#!/bin/sh
# First install and repair of the WSL distribution "Vesk", run as root by the installer with the
# stage folder (where it put the Linux programs) as the only argument: the programs, the packages
# the daemon runs, the group that owns the daemon's socket, root as the default user, and the
# marker by which the installer knows this distribution as its own. Stops at the first failure.
set -eu

if [ "$(id -u)" != 0 ]; then
  echo "bootstrap must run as root" >&2
  exit 1
fi

stage=${1:?usage: bootstrap.sh staging directory}

if [ ! -f "$stage/vesk" ] || [ ! -f "$stage/veskd" ]; then
  echo "missing linux binaries in $stage" >&2
  exit 1
fi

mkdir -p /usr/local/bin
cp "$stage/vesk" /usr/local/bin/vesk
cp "$stage/veskd" /usr/local/bin/veskd
chmod 755 /usr/local/bin/vesk /usr/local/bin/veskd

apk update
apk add iptables iproute2 util-linux util-linux-misc iputils ca-certificates

# Without the group the daemon's socket stays root's alone.
if ! grep -q '^vesk:' /etc/group 2>/dev/null; then
  addgroup -S vesk
fi

printf '[user]\ndefault=root\n' >/etc/wsl.conf
echo alpine-3.24.4 >/etc/vesk-distro
echo "Vesk distro is ready"
