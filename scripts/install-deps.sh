#!/usr/bin/env bash
# Installs every Debian package the build, the product and the tests need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  clang libclang-rt-14-dev libfuzzer-14-dev clang-format \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libx11-dev \
  nlohmann-json3-dev libplist-dev libplist-utils libboost1.74-dev libssl-dev libidn2-dev \
  xvfb xauth x11-apps x11-utils imagemagick dbus-x11 at-spi2-core xdotool \
  procps psmisc iproute2 util-linux attr xdg-utils desktop-file-utils libglib2.0-bin \
  wrk nginx-light curl haproxy libarchive-dev libxml2-dev \
  tinyproxy dante-server nodejs openssl \
  openssh-client openssh-server stunnel4 libsecret-1-dev libsecret-tools gnome-keyring dbus \
  chromium firefox-esr unzip
