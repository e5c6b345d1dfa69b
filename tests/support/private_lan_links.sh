#!/usr/bin/env bash
# Lays out the links of a private network namespace, run inside it: loopback up, and a veth
# pair whose both ends stay inside, the first carrying <address>/24 with a default route via
# .254 and the multicast route, so the programs see a LAN with a gateway while nothing
# reaches the real network: private_lan_links.sh <address>
set -euo pipefail
ip="$1"
ip link set lo up
ip link add v0 type veth peer name v1
ip addr add "$ip/24" dev v0
ip link set v0 multicast on
ip link set v0 up
ip link set v1 up
ip route add default via "${ip%.*}.254" dev v0
ip route add 224.0.0.0/4 dev v0
