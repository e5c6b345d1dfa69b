#!/usr/bin/env bash
# Lays out the demo: a data folder of its own under demo/, so the demo never touches the
# machine's real settings.
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p demo/data
