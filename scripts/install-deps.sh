#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: it only
# calls apt-get when something is missing.
#   install-deps.sh          what building, running and testing need (make test, make bench)
#   install-deps.sh --run    only what building and running the program need (make run, make install)
set -euo pipefail

RUN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # core libraries
  nlohmann-json3-dev libexpected-dev libyaml-dev libcurl4-openssl-dev libboost-dev libssl-dev
  libpcre2-dev libicu-dev libspdlog-dev libfmt-dev uuid-dev libbrotli-dev
  libzip-dev libpugixml-dev libpoppler-cpp-dev libfreexl-dev libpng-dev libstb-dev
  libavformat-dev libavcodec-dev libswresample-dev libsoxr-dev libspeexdsp-dev libcmark-gfm-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libxi-dev libxtst-dev
  libxfixes-dev libxss-dev libxkbcommon-x11-dev libxrandr-dev libpulse-dev libsecret-1-dev
  # speech: noise suppression, the local speech server's recogniser and its English model, its HTTP side
  libwebrtc-audio-processing-dev libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us libcpp-httplib-dev
  # audio playback in pages (WebKitGTK's GStreamer back end, with the PulseAudio sink)
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio
  # front end
  nodejs npm
  # the icon (rendered at build time), the desktop entry's check, the icon theme it goes into
  librsvg2-bin desktop-file-utils hicolor-icon-theme
  # the licence page: its generator and the Debian package tools it asks
  python3 dpkg
)

TEST_PACKAGES=(
  # tests
  googletest libgtest-dev libgmock-dev xvfb openbox xdotool xclip dbus dbus-x11
  gnome-keyring libsecret-tools webkit2gtk-driver xauth libglib2.0-bin
  # a Japanese font, so the screens check in Japanese measures real glyphs rather than boxes
  fonts-ipafont-gothic
  # audio tests: a private sound server with a virtual microphone, the test voice, real speech
  pulseaudio pulseaudio-utils flite sox pocketsphinx-testdata
  # paste targets and keyboard layouts for the X11 clipboard and key tests
  xterm lxterminal mousepad x11-xkb-utils x11-utils
  # fuzz targets (clang's libFuzzer)
  clang libfuzzer-14-dev libclang-rt-14-dev
)

case "${1:-}" in
  --run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  "") PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: install-deps.sh [--run]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodejs/npm may come from elsewhere on a developer machine; accept working binaries.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: missing packages and no root or sudo: ${missing[*]}" >&2; exit 1
  fi
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
