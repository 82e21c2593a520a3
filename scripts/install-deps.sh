#!/usr/bin/env bash
# Installs the Debian 12 packages that Corvantis needs to build, test and run.
# Idempotent: quick when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ccache
  libvulkan-dev mesa-vulkan-drivers glslc spirv-tools vulkan-validationlayers vulkan-tools
  libavformat-dev libavcodec-dev libavfilter-dev libavutil-dev libswscale-dev ffmpeg
  colmap
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libstb-dev
  libgtest-dev libgmock-dev googletest
  libglfw3-dev libimgui-dev xvfb xauth fonts-dejavu-core zenity xdotool xdg-utils libx11-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The machine may carry Node.js from another source that bundles npm; only add Debian's when npm is absent.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -y
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
